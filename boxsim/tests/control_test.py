#!/usr/bin/env python3
"""A box changed while it runs through the console: the app's permissions,
users and their devices, stubs replaced in place; each change checked as
the registry is, shown in the state, undone by a reset and kept by an
export; the emulator's own box and a box of its own (/boxes/ID) alike.

    control_test.py SIM NOTIFY REGISTRY WORKDIR

Starts zozurid-boxsim serving REGISTRY with --console 127.0.0.1:0 and talks
HTTP to it; runs the real zozurid-notify inside the emulator's private
namespace (nsenter, as root).  Exit status 77: cannot run here (not root).
"""

import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxsim_harness import Box, module_workdir  # noqa: E402

SIM, NOTIFY, REGISTRY, WORKDIR = sys.argv[1:5]

VERSION = "cloud.zozurid.apis.sys.VersionInfoService/Get"
LIST = "cloud.zozurid.apis.common.EndDeviceService/ListEndDevices"
MOUNT = "cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk"
DELETE_USER = "cloud.zozurid.apis.common.UserManager/DeleteUser"


def setUpModule():
    global box, workdir, bases
    workdir = module_workdir(WORKDIR, "control-")
    box = Box(SIM, workdir, REGISTRY, notify=NOTIFY, args=["--max-boxes", "3"])
    status, made = box.post("/api/boxes", {})
    assert status == 201, made
    # The emulator's own box, and a box of its own.
    bases = ("", "/boxes/%s" % made["id"])


def tearDownModule():
    box.stop()
    shutil.rmtree(workdir, ignore_errors=True)


def send(method, path, doc):
    return box.http(method, path, json.dumps(doc),
                    {"Content-Type": "application/json", "Origin": "http://" + box.authority})


def state(base):
    return box.http("GET", base + "/api/state")[1]


def users(base):
    """Each user as (uid, role, nickname, device ids)."""
    return [(u["uid"], u["role"], u.get("nickname"), [d["id"] for d in u["devices"]])
            for u in state(base)["users"]]


def try_call(base, method, request=None, caller=None):
    body = {"method": method, "request": request or {}}
    if caller:
        body["caller"] = caller
    status, answer = box.post(base + "/api/try", body)
    assert status == 200, answer
    return answer


class ControlTest(unittest.TestCase):

    def tearDown(self):
        for base in bases:
            self.assertEqual(box.post(base + "/api/reset", {})[0], 200)

    def test_app_permissions_change_the_policy_until_a_reset(self):
        for base in bases:
            with self.subTest(base=base or "/"):
                before = state(base)["app"]
                self.assertEqual(try_call(base, MOUNT)["code"], "PERMISSION_DENIED")
                for body, error in (
                        ({"permissions": ["NO_SUCH"]}, "app.permissions[0]: must name a permission"),
                        ({"permissions": "USER_DOCUMENT"}, '"permissions" must be a list'),
                        ({}, '"permissions" is missing'),
                        ({"permissions": [], "other": 1}, 'unknown key "other"')):
                    status, answer = send("PUT", base + "/api/app", body)
                    self.assertEqual(status, 400, answer)
                    self.assertIn(error, answer["error"])
                self.assertEqual(state(base)["app"], before)
                status, answer = send("PUT", base + "/api/app",
                                      {"permissions": ["USER_DOCUMENT"]})
                self.assertEqual((status, answer), (200, {"permissions": ["USER_DOCUMENT"]}))
                self.assertEqual(state(base)["app"], {"permissions": ["USER_DOCUMENT"]})
                self.assertNotEqual(try_call(base, MOUNT)["code"], "PERMISSION_DENIED")
                self.assertEqual(box.post(base + "/api/reset", {})[0], 200)
                self.assertEqual(state(base)["app"], before)
                self.assertEqual(try_call(base, MOUNT)["code"], "PERMISSION_DENIED")

    def test_users_and_devices_change_until_a_reset(self):
        for base in bases:
            with self.subTest(base=base or "/"):
                registry = users(base)
                status, dave = send("POST", base + "/api/users", {
                    "uid": "dave", "role": "admin", "nickname": "Dave",
                    "devices": [{"id": "dave-phone", "name": "Phone"},
                                {"id": "dave-tv", "tv": True, "deviceApi": False}]})
                self.assertEqual(status, 201, dave)
                self.assertEqual((dave["uid"], dave["role"], dave["nickname"]),
                                 ("dave", "admin", "Dave"))
                phone, tv = dave["devices"]
                self.assertTrue(phone["deviceApiUrl"].startswith("https://127.0.0.1:"), phone)
                self.assertEqual(tv["deviceApiUrl"], "")
                listed = try_call(base, LIST, {"uid": "dave"}, "dave")["reply"]["devices"]
                self.assertEqual([d["uniqueDeivceId"] for d in listed], ["dave-phone", "dave-tv"])
                # A device added later is listed too, with a device API.
                status, watch = send("POST", base + "/api/users/bob/devices",
                                     {"id": "bob-band", "remarkName": "Band"})
                self.assertEqual(status, 201, watch)
                self.assertEqual((watch["uid"], watch["id"], watch["remarkName"]),
                                 ("bob", "bob-band", "Band"))
                self.assertTrue(watch["deviceApiUrl"])
                # Roles judge callers at once: bob made admin may delete a user.
                self.assertEqual(try_call(base, DELETE_USER, {"uid": "dave"}, "bob")["code"],
                                 "PERMISSION_DENIED")
                status, bob = send("PUT", base + "/api/users/bob",
                                   {"role": "admin", "nickname": "Bobby"})
                self.assertEqual((status, bob["role"], bob["nickname"]), (200, "admin", "Bobby"))
                status, _ = send("DELETE", base + "/api/users/carol", None)
                self.assertEqual(status, 200)
                status, _ = send("DELETE", base + "/api/users/alice/devices/alice-tv", None)
                self.assertEqual(status, 200)
                now = users(base)
                self.assertEqual([u[0] for u in now], ["alice", "bob", "dave"])
                self.assertNotIn("alice-tv", now[0][3])
                self.assertEqual(now[1][:3], ("bob", "admin", "Bobby"))
                self.assertEqual(now[1][3][-1], "bob-band")
                self.assertEqual(try_call(base, DELETE_USER, {"uid": "dave"}, "bob")["code"], "OK")
                # A reset: the registry's users and devices, and nothing added.
                self.assertEqual(box.post(base + "/api/reset", {})[0], 200)
                self.assertEqual(users(base), registry)
                self.assertEqual(
                    try_call(base, LIST, {"uid": "bob"}, "bob")["reply"]["devices"][-1]
                    ["uniqueDeivceId"], "bob-frame")

    def test_refused_changes_change_nothing(self):
        base = bases[1]
        before = state(base)["users"]
        for what, method, path, body, status, error in (
                ("bad role", "POST", "/api/users", {"uid": "x", "role": "root"}, 400,
                 'user ("x"): "role" must be "user" or "admin"'),
                ("no uid", "POST", "/api/users", {"role": "user"}, 400,
                 'user: "uid" is missing or empty'),
                ("bad device of a new user", "POST", "/api/users",
                 {"uid": "x", "devices": [{"id": "d", "online": "yes"}]}, 400,
                 'user.devices[0] ("d"): "online" must be true or false'),
                ("uid taken", "POST", "/api/users", {"uid": "alice"}, 409,
                 'user "alice" exists'),
                ("unknown user changed", "PUT", "/api/users/zed", {"role": "admin"}, 404,
                 'no user "zed"'),
                ("bad role changed", "PUT", "/api/users/bob", {"role": "root"}, 400,
                 'user ("bob"): "role" must be'),
                ("uid changed", "PUT", "/api/users/bob", {"uid": "robert"}, 400,
                 'unknown key "uid"'),
                ("devices given to PUT", "PUT", "/api/users/bob", {"devices": []}, 400,
                 'unknown key "devices"'),
                ("unknown user deleted", "DELETE", "/api/users/zed", None, 404,
                 'no user "zed"'),
                ("device of an unknown user", "POST", "/api/users/zed/devices", {"id": "d"}, 404,
                 'no user "zed"'),
                ("device id taken", "POST", "/api/users/alice/devices", {"id": "alice-tv"}, 409,
                 'has a device "alice-tv" already'),
                ("bad device", "POST", "/api/users/alice/devices",
                 {"id": "d", "fault": {"offline": True}, "deviceApi": False}, 400,
                 'device ("d"): a "fault" needs a device API'),
                ("unknown device deleted", "DELETE", "/api/users/alice/devices/nope", None, 404,
                 'no device "nope" for uid "alice"'),
                ("device of an unknown user deleted", "DELETE", "/api/users/zed/devices/d", None,
                 404, 'no user "zed"')):
            with self.subTest(what):
                got, answer = send(method, base + path, body)
                self.assertEqual(got, status, answer)
                self.assertIn(error, answer["error"])
        self.assertEqual(state(base)["users"], before)

    def test_a_user_added_gets_notifications(self):
        status, _ = send("POST", "/api/users", {"uid": "erin", "devices": [
            {"id": "erin-phone", "remarkName": "Erin's phone"}]})
        self.assertEqual(status, 201)
        rc, summary, err = box.notify({"uid": "erin", "title": "Hi", "body": "there"})
        self.assertEqual(rc, 0, err)
        self.assertEqual([t["device"]["uniqueDeviceId"] for t in summary["targets"] if t["ok"]],
                         ["erin-phone"])
        delivered = state("")["notifications"]
        self.assertEqual((delivered[0]["uid"], delivered[0]["deviceId"]), ("erin", "erin-phone"))

    def test_an_export_keeps_the_changes(self):
        base = bases[1]
        send("PUT", base + "/api/app", {"permissions": ["USER_DOCUMENT", "INSTALL_PACKAGE"]})
        send("POST", base + "/api/users", {"uid": "dave", "phoneNumbers": ["+1 555 0199"],
                                           "devices": [{"id": "dave-tv", "tv": True}]})
        send("PUT", base + "/api/users/alice", {"nickname": "Al"})
        send("DELETE", base + "/api/users/bob/devices/bob-tv", None)
        status, exported = box.http("GET", base + "/api/export")
        self.assertEqual(status, 200)
        if not isinstance(exported, dict):
            exported = json.loads(exported)
        self.assertEqual(exported["app"]["permissions"], ["USER_DOCUMENT", "INSTALL_PACKAGE"])
        by_uid = {u["uid"]: u for u in exported["users"]}
        self.assertEqual(by_uid["dave"]["phoneNumbers"], ["+1 555 0199"])
        self.assertEqual([d["id"] for d in by_uid["dave"]["devices"]], ["dave-tv"])
        self.assertEqual(by_uid["alice"]["nickname"], "Al")
        self.assertNotIn("bob-tv", [d["id"] for d in by_uid["bob"]["devices"]])
        # Loaded again, it is the same box.
        status, again = box.post("/api/boxes", {"registry": exported})
        self.assertEqual(status, 201, again)
        try:
            self.assertEqual(users("/boxes/%s" % again["id"]), users(base))
            self.assertEqual(state("/boxes/%s" % again["id"])["app"], exported["app"])
        finally:
            box.http("DELETE", "/api/boxes/%s" % again["id"], None,
                     {"Origin": "http://" + box.authority})

    def test_a_stub_replaced_keeps_its_id_and_place(self):
        for base in bases:
            with self.subTest(base=base or "/"):
                status, added = box.post(base + "/api/stubs", {"stubs": [
                    {"method": VERSION, "match": {}, "reply": {"version": "first"}},
                    {"method": VERSION, "reply": {"version": "second"}}]})
                self.assertEqual(status, 201, added)
                first, second = added["ids"]
                self.assertEqual(try_call(base, VERSION)["reply"], {"version": "first"})
                order = [s["id"] for s in box.http("GET", base + "/api/stubs")[1]["stubs"]]
                status, answer = send("PUT", base + "/api/stubs/" + first,
                                      {"method": VERSION, "reply": {"version": "edited"},
                                       "times": 1})
                self.assertEqual((status, answer), (200, {"replaced": first}))
                listed = box.http("GET", base + "/api/stubs")[1]["stubs"]
                self.assertEqual([s["id"] for s in listed], order)
                self.assertEqual((listed[0]["hits"], listed[0]["reply"], listed[0]["times"]),
                                 (0, {"version": "edited"}, 1))
                self.assertEqual(try_call(base, VERSION)["reply"], {"version": "edited"})
                self.assertEqual(try_call(base, VERSION)["reply"], {"version": "second"})
                # A registry stub replaced comes back as the registry has it.
                status, _ = send("PUT", base + "/api/stubs/reg-0",
                                 {"method": VERSION, "reply": {"version": "0.0.1"}})
                self.assertEqual(status, 200)
                send("DELETE", base + "/api/stubs", None)
                self.assertEqual(try_call(base, VERSION)["reply"], {"version": "0.0.1"})
                self.assertEqual(box.post(base + "/api/reset", {})[0], 200)
                self.assertEqual(try_call(base, VERSION)["reply"], {"version": "1.9.3"})

    def test_bad_stub_replacements_are_refused(self):
        base = bases[1]
        before = box.http("GET", base + "/api/stubs")[1]
        send("DELETE", base + "/api/stubs/reg-1", None)
        for what, path, body, status, error in (
                ("unknown id", "/api/stubs/api-999", {"method": VERSION}, 404,
                 'no stub "api-999"'),
                ("a registry stub deleted", "/api/stubs/reg-1", {"method": VERSION}, 404,
                 'no stub "reg-1"'),
                ("unknown method", "/api/stubs/reg-0", {"method": "a.B/C"}, 400,
                 "stub.method: the gateway serves no method"),
                ("bad reply", "/api/stubs/reg-0", {"method": VERSION, "reply": {"versio": "x"}},
                 400, 'stub.reply: no field "versio"'),
                ("not JSON", "/api/stubs/reg-0", None, 400, "")):
            with self.subTest(what):
                got, answer = send("PUT", base + path, body) if body is not None else \
                    box.http("PUT", base + path, "{", {"Content-Type": "application/json"})
                self.assertEqual(got, status, answer)
                self.assertIn(error, answer["error"])
        box.post(base + "/api/reset", {})
        self.assertEqual(box.http("GET", base + "/api/stubs")[1], before)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
