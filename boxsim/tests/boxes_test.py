#!/usr/bin/env python3
"""Many boxes in one emulator, as a test suite that runs its tests at once
meets them: a box per worker through POST /api/boxes, each driven at
/boxes/ID/api/... and called at its own gateway address.

    boxes_test.py SIM NOTIFY REGISTRY WORKDIR

Starts zozurid-boxsim serving REGISTRY with --console 127.0.0.1:0 and runs
the real zozurid-notify inside the emulator's private namespace (nsenter, as
root), dialling each box's gateway through VUZUZI_API_GATEWAY_ADDRESS.
Exit status 77: cannot run here (not root).
"""

import errno
import http.client
import json
import os
import shutil
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxsim_harness import Box, module_workdir  # noqa: E402

SIM, NOTIFY, REGISTRY, WORKDIR = sys.argv[1:5]

LIST = "cloud.zozurid.apis.common.EndDeviceService/ListEndDevices"
TOKEN = "cloud.zozurid.apis.localdevice.PermissionManager/RequestAuthToken"
NOTIFY_METHOD = "cloud.zozurid.apis.localdevice.NotificationService/Notify"
WORKERS = 8


def setUpModule():
    global workdir
    workdir = module_workdir(WORKDIR, "boxes-")


def tearDownModule():
    shutil.rmtree(workdir, ignore_errors=True)


def refused(address):
    """Whether a TCP connection to "host:port" is refused."""
    host, _, port = address.rpartition(":")
    try:
        socket.create_connection((host, int(port)), timeout=5).close()
        return False
    except OSError as e:
        return e.errno == errno.ECONNREFUSED


def read(path):
    with open(path) as f:
        return f.read()


def device(state, uid, id):
    user = [u for u in state["users"] if u["uid"] == uid][0]
    return [d for d in user["devices"] if d["id"] == id][0]


def targets(summary):
    return sorted(t["device"]["uniqueDeviceId"] for t in summary["targets"] if t["ok"])


class ParallelTest(unittest.TestCase):
    """Eight workers at once, each in a box of its own."""

    @classmethod
    def setUpClass(cls):
        cls.box = Box(SIM, workdir, REGISTRY, notify=NOTIFY,
                      args=["--max-boxes", str(WORKERS), "--seed", "5"], name="parallel")

    @classmethod
    def tearDownClass(cls):
        cls.box.stop()

    def work(self, i, made):
        """What worker i does in its own box; `made` gets the box's answer."""
        box = self.box
        status, mine = box.post("/api/boxes", {})
        self.assertEqual(status, 201, mine)
        made[i] = mine
        base, gateway = "/boxes/%s" % mine["id"], mine["gateway"]
        _, state = box.http("GET", base + "/api/state")
        phone = device(state, "alice", "alice-phone")

        # The same method stubbed in every box, each with an answer of its
        # own: alice's phone alone, under a name that only this worker gives.
        status, answer = box.post(base + "/api/stubs", {"stubs": [
            {"method": LIST, "match": {"uid": "alice"},
             "reply": {"devices": [{"uniqueDeivceId": "alice-phone", "isOnline": True,
                                    "name": "phone of worker %d" % i,
                                    "deviceApiUrl": phone["deviceApiUrl"]}]}}]})
        self.assertEqual((status, answer), (201, {"ids": ["api-1"]}))
        rc, summary, err = box.notify({"uid": "alice", "title": "worker %d" % i}, gateway)
        self.assertEqual(rc, 0, err)
        self.assertEqual([d["name"] for d in summary["devices"]], ["phone of worker %d" % i])
        # Its journal: this run's calls and nothing else, the listing
        # answered by its own stub over its own gateway.
        status, answer = box.http("GET", base + "/api/calls?wait=3&timeoutMs=10000")
        calls = answer["calls"]
        self.assertEqual([c["method"] for c in calls], [LIST, TOKEN, NOTIFY_METHOD])
        self.assertEqual((calls[0]["transport"], calls[0]["stub"]), ("tcp", "api-1"))
        self.assertEqual(calls[2]["request"]["title"], "worker %d" % i)

        # The stub deleted and the phone switched offline: the built-in
        # listing again, without the phone.
        self.assertEqual(box.http("DELETE", base + "/api/stubs/api-1")[0], 200)
        status, off = box.post(base + "/api/devices/alice/alice-phone", {"online": False})
        self.assertEqual((status, off["online"]), (200, False))
        rc, summary, err = box.notify({"uid": "alice", "title": "worker %d, offline" % i},
                                      gateway)
        self.assertEqual(rc, 0, err)
        self.assertEqual(targets(summary), ["alice-tv"])
        _, state = box.http("GET", base + "/api/state")
        self.assertEqual(sorted(n["title"] for n in state["notifications"]),
                         ["worker %d" % i, "worker %d, offline" % i])

        # Reset: the box as the registry says, the phone online again.
        self.assertEqual(box.post(base + "/api/reset", {})[0], 200)
        _, state = box.http("GET", base + "/api/state")
        self.assertEqual((device(state, "alice", "alice-phone")["online"], state["calls"],
                          state["notifications"]), (True, [], []))
        rc, summary, err = box.notify({"uid": "alice", "deviceId": "alice-phone",
                                       "title": "worker %d, reset" % i}, gateway)
        self.assertEqual((rc, targets(summary)), (0, ["alice-phone"]), err)

    def test_workers_each_see_only_their_own_box(self):
        made, failures = [None] * WORKERS, []

        def run(i):
            try:
                self.work(i, made)
            except Exception as e:  # noqa: BLE001: reported below, with the worker
                failures.append("worker %d: %r" % (i, e))

        threads = [threading.Thread(target=run, args=(i,)) for i in range(WORKERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        box = self.box
        self.assertEqual(len({m["gateway"] for m in made}), WORKERS)
        # Each box holds its own worker's last notification; the emulator's
        # own box saw none of it.
        for i, mine in enumerate(made):
            _, state = box.http("GET", "/boxes/%s/api/state" % mine["id"])
            self.assertEqual([n["title"] for n in state["notifications"]],
                             ["worker %d, reset" % i])
        _, first = box.http("GET", "/api/state")
        self.assertEqual((first["calls"], first["notifications"]), ([], []))
        self.assertTrue(device(first, "alice", "alice-phone")["online"])
        _, listed = box.http("GET", "/api/boxes")
        self.assertEqual([b["id"] for b in listed["boxes"]],
                         ["b0"] + sorted((m["id"] for m in made), key=lambda b: int(b[1:])))
        self.assertEqual([b["calls"] for b in listed["boxes"][1:]], [3 + 5 + 3] * WORKERS)

        # One more than --max-boxes.
        status, answer = box.post("/api/boxes", {})
        self.assertEqual(status, 429, answer)
        self.assertIn("at most %d boxes at once" % WORKERS, answer["error"])

        # Closed: its gateway's and device APIs' ports refuse, and its
        # routes are gone.
        mine = made[0]
        _, state = box.http("GET", "/boxes/%s/api/state" % mine["id"])
        status, answer = box.http("DELETE", "/api/boxes/" + mine["id"])
        self.assertEqual((status, answer), (204, b""))
        self.assertTrue(refused(mine["gateway"]))
        for user in state["users"]:
            for d in user["devices"]:
                if d["deviceApi"] and not d["fault"]:
                    self.assertTrue(refused(d["deviceApiUrl"][len("https://"):]), d["id"])
        self.assertEqual(box.http("GET", "/boxes/%s/api/state" % mine["id"])[0], 404)
        # Its place is free again.
        status, again = box.post("/api/boxes", {})
        self.assertEqual(status, 201, again)
        for other in made[1:] + [again]:
            self.assertEqual(box.http("DELETE", "/api/boxes/" + other["id"])[0], 204)

    def test_refusals(self):
        box = self.box
        own = {"Content-Type": "application/json"}
        cases = [
            # (what, method, path, body, headers, status, error text part)
            ("unknown box, a route", "GET", "/boxes/b999/api/state", None, {}, 404,
             'no box "b999"'),
            ("unknown box, the page", "GET", "/boxes/nope/", None, {}, 404, 'no box "nope"'),
            ("unknown box, delete", "DELETE", "/api/boxes/b999", None, {}, 404, 'no box "b999"'),
            ("the emulator's own", "DELETE", "/api/boxes/b0", None, {}, 409, "emulator's own"),
            ("bad registry", "POST", "/api/boxes", json.dumps({"registry": {"users": [
                {"uid": "ann", "devices": [{"id": "a1", "online": "yes"}]}]}}), own, 400,
             'registry: users[0].devices[0] ("a1"): "online" must be true or false'),
            ("bad stub in the registry", "POST", "/api/boxes", json.dumps({"registry": {
                "users": [], "stubs": [{"method": LIST, "reply": {"devicez": []}}]}}), own, 400,
             'registry: stubs[0].reply: no field "devicez"'),
            ("other keys", "POST", "/api/boxes", json.dumps({"registr": {}}), own, 400,
             'unknown key "registr"'),
            ("foreign Origin, make", "POST", "/api/boxes", "{}",
             dict(own, Origin="http://evil.example"), 403, "page at"),
            ("foreign Origin, close", "DELETE", "/api/boxes/b1", None,
             {"Origin": "http://evil.example"}, 403, "page at"),
        ]
        ids = lambda: [b["id"] for b in box.http("GET", "/api/boxes")[1]["boxes"]]
        before = ids()
        for what, method, path, body, headers, status, error in cases:
            with self.subTest(what):
                got, answer = box.http(method, path, body, headers)
                self.assertEqual(got, status, answer)
                self.assertIn(error, answer["error"])
        self.assertEqual(ids(), before)
        # The emulator's own box answers at /boxes/b0/ too.
        self.assertEqual(box.http("GET", "/boxes/b0/api/state")[1], box.http("GET", "/api/state")[1])

    def test_a_box_of_its_own_registry(self):
        box = self.box
        status, mine = box.post("/api/boxes", {"registry": {
            "app": {"permissions": ["USER_DOCUMENT"]},
            "users": [{"uid": "zoe", "devices": [{"id": "zoe-tv", "tv": True}]}]}})
        self.assertEqual(status, 201, mine)
        try:
            self.assertEqual(mine["console"], "%sboxes/%s/" % (box.url, mine["id"]))
            _, state = box.http("GET", "/boxes/%s/api/state" % mine["id"])
            self.assertEqual(([u["uid"] for u in state["users"]], state["app"]),
                             (["zoe"], {"permissions": ["USER_DOCUMENT"]}))
            # Its device API takes the credentials in /vuzuzi/run/certs, as
            # every box's does.
            rc, summary, err = box.notify({"uid": "zoe"}, mine["gateway"])
            self.assertEqual((rc, targets(summary)), (0, ["zoe-tv"]), err)
        finally:
            box.http("DELETE", "/api/boxes/" + mine["id"])

    def test_faults_of_a_box_of_its_own(self):
        """A box's seed replays its draws, after a reset too, and another
        seed draws otherwise; its gateway's outage over HTTP."""
        box = self.box
        version = "cloud.zozurid.apis.sys.VersionInfoService/Get"
        stubs = {"stubs": [
            {"method": version, "chance": 0.5, "delayMs": {"min": 0, "max": 5},
             "reply": {"version": "lucky"}},
            {"method": version, "delayMs": {"median": 2, "sigma": 1, "max": 8}}]}

        def draws(base):
            """Which of the two stubs answered each of 12 calls, and what
            each drew."""
            _, added = box.post(base + "/api/stubs", stubs)
            for _ in range(12):
                self.assertEqual(box.post(base + "/api/try", {"method": version})[0], 200)
            _, answer = box.http("GET", base + "/api/calls")
            seen = []
            for c in answer["calls"]:
                drawn = dict(c["drawn"])
                # The skipped stubs by their place in the batch, as ids grow.
                drawn["skipped"] = {added["ids"].index(k): v
                                    for k, v in drawn.get("skipped", {}).items()}
                seen.append((added["ids"].index(c["stub"]), drawn))
            return seen

        made = []
        try:
            for seed in (42, 42, 43):
                status, mine = box.post("/api/boxes", {"seed": seed})
                self.assertEqual(status, 201, mine)
                made.append(mine)
            bases = ["/boxes/%s" % m["id"] for m in made]
            self.assertEqual(box.http("GET", bases[0] + "/api/state")[1]["seed"], 42)
            self.assertEqual(box.http("GET", "/api/state")[1]["seed"], 5)  # --seed
            first = draws(bases[0])
            self.assertEqual(draws(bases[1]), first)
            self.assertNotEqual(draws(bases[2]), first)
            self.assertEqual({stub for stub, _ in first}, {0, 1})
            box.post(bases[0] + "/api/reset", {})
            self.assertEqual(draws(bases[0]), first)

            # The outage: refused while it lasts, the same address after it.
            base, gateway = bases[0], made[0]["gateway"]
            self.assertFalse(refused(gateway))
            status, outage = box.post(base + "/api/outage", {"ms": 60000})
            self.assertEqual((status, outage["active"]), (200, True), outage)
            self.assertTrue(refused(gateway))
            _, state = box.http("GET", base + "/api/state")
            self.assertEqual(state["outage"]["startedAt"], outage["startedAt"])
            self.assertEqual(box.post(base + "/api/try", {"method": version})[0], 503)
            self.assertEqual(box.http("DELETE", base + "/api/outage")[0], 200)
            for _ in range(100):
                _, state = box.http("GET", base + "/api/state")
                if not state["outage"]["active"]:
                    break
                time.sleep(0.05)
            self.assertIsNotNone(state["outage"]["endedAt"])
            self.assertFalse(refused(gateway))
            self.assertEqual(box.post(base + "/api/try", {"method": version})[0], 200)
        finally:
            for m in made:
                box.http("DELETE", "/api/boxes/" + m["id"])
        own = {"Content-Type": "application/json"}
        for what, path, body, error in (
                ("seed not a number", "/api/boxes", {"seed": "7"}, "seed: must be a whole number"),
                ("seed too large", "/api/boxes", {"seed": 2 ** 53}, "seed: must be a whole number"),
                ("outage of 0 ms", "/api/outage", {"ms": 0}, "ms: must be a whole number"),
                ("outage too long", "/api/outage", {"ms": 600001}, "ms: must be a whole number"),
                ("outage, other key", "/api/outage", {"ms": 5, "s": 1}, 'unknown key "s"')):
            with self.subTest(what):
                status, answer = box.http("POST", path, json.dumps(body), own)
                self.assertEqual(status, 400, answer)
                self.assertIn(error, answer["error"])

    def test_each_box_has_users_of_its_own(self):
        box = self.box
        status, mine = box.post("/api/boxes", {"registry": {"users": [
            {"uid": "zoe", "role": "admin", "nickname": "Zoe"}, {"uid": "yan"}]}})
        self.assertEqual(status, 201, mine)
        base = "/boxes/%s" % mine["id"]
        users = lambda at: [(u["uid"], u["role"], u.get("nickname"))
                            for u in box.http("GET", at + "/api/state")[1]["users"]]
        own = users("")
        try:
            for method, request, code in (
                    ("QueryUserInfo", {"uid": "alice"}, "NOT_FOUND"),  # not this box's
                    ("ChangeRole", {"uid": "yan", "role": "ROLE_ADMIN"}, "OK"),
                    ("DeleteUser", {"uid": "zoe"}, "OK")):
                status, answer = box.post(base + "/api/try", {
                    "method": "cloud.zozurid.apis.common.UserManager/" + method,
                    "request": request, "caller": "zoe" if method != "DeleteUser" else "yan"})
                self.assertEqual((status, answer["code"]), (200, code), answer)
            self.assertEqual(users(base), [("yan", "admin", None)])
            self.assertEqual(users(""), own)
            self.assertEqual(box.post(base + "/api/reset", {})[0], 200)
            self.assertEqual(users(base), [("zoe", "admin", "Zoe"), ("yan", "user", None)])
        finally:
            box.http("DELETE", "/api/boxes/" + mine["id"])

    def test_closing_ends_the_boxs_streams_and_waits(self):
        box = self.box
        _, mine = box.post("/api/boxes", {})
        base = "/boxes/%s" % mine["id"]
        events = http.client.HTTPConnection(box.host, box.port, timeout=10)
        events.request("GET", base + "/api/events", headers={"Host": box.authority})
        stream = events.getresponse()
        self.assertEqual(stream.readline(), b"event: state\n")
        waited = {}

        def wait():
            started = time.monotonic()
            waited["status"] = box.http("GET", base + "/api/calls?wait=5&timeoutMs=60000",
                                        timeout=60)[0]
            waited["seconds"] = time.monotonic() - started

        waiting = threading.Thread(target=wait)
        waiting.start()
        time.sleep(0.5)
        started = time.monotonic()
        self.assertEqual(box.http("DELETE", "/api/boxes/" + mine["id"])[0], 204)
        while stream.readline():
            pass
        self.assertLess(time.monotonic() - started, 5)
        events.close()
        waiting.join()
        self.assertEqual(waited["status"], 200)
        self.assertLess(waited["seconds"], 10)


class IdleTest(unittest.TestCase):
    """Boxes that go unused close by themselves; a registry read again makes
    the next boxes."""

    def test_unused_boxes_close_and_used_ones_stay(self):
        registry = os.path.join(workdir, "watched.json")
        shutil.copy(REGISTRY, registry)
        box = Box(SIM, workdir, registry, notify=NOTIFY,
                  args=["--box-idle", "1s", "--watch"], name="idle")
        try:
            ids = {}
            for what in ("idle", "called", "watched"):
                status, made = box.post("/api/boxes", {})
                self.assertEqual(status, 201)
                ids[what] = made
            events = http.client.HTTPConnection(box.host, box.port, timeout=10)
            events.request("GET", "/boxes/%s/api/events" % ids["watched"]["id"],
                           headers={"Host": box.authority})
            self.assertEqual(events.getresponse().status, 200)

            def listed():
                return [b["id"] for b in box.http("GET", "/api/boxes")[1]["boxes"]]

            deadline = time.monotonic() + 15
            while ids["idle"]["id"] in listed() and time.monotonic() < deadline:
                # Used by calls through its gateway.
                rc, _, err = box.notify({"uid": "alice", "deviceId": "alice-phone"},
                                        ids["called"]["gateway"])
                self.assertEqual(rc, 0, err)
            self.assertEqual(listed(), ["b0", ids["called"]["id"], ids["watched"]["id"]])
            self.assertTrue(refused(ids["idle"]["gateway"]))
            self.assertIn("box %s closed: unused for 1s" % ids["idle"]["id"], read(box.err_path))
            # Left alone, the others close too once the page is closed.
            events.close()
            deadline = time.monotonic() + 15
            while listed() != ["b0"] and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertEqual(listed(), ["b0"])

            # A registry read again makes the boxes made from then on.
            with open(registry, "w") as f:
                json.dump({"users": [{"uid": "yann", "devices": []}]}, f)
            deadline = time.monotonic() + 15
            while "registry read again" not in read(box.err_path):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            _, made = box.post("/api/boxes", {})
            _, state = box.http("GET", "/boxes/%s/api/state" % made["id"])
            self.assertEqual([u["uid"] for u in state["users"]], ["yann"])
        finally:
            box.stop()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
