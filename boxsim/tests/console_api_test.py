#!/usr/bin/env python3
"""The console's JSON API as scripts and test suites meet it, and what it
refuses to anyone else.

    console_api_test.py SIM NOTIFY REGISTRY WORKDIR

Starts zozurid-boxsim serving REGISTRY with --console 127.0.0.1:0 and talks
HTTP to it; runs the real zozurid-notify inside the emulator's private
namespace (nsenter, as root).  Exit status 77: cannot run here (not root).
"""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxsim_harness import Box, read_head, module_workdir  # noqa: E402

SIM, NOTIFY, REGISTRY, WORKDIR = sys.argv[1:5]


def setUpModule():
    global box, workdir
    workdir = module_workdir(WORKDIR, "console-api-")
    box = Box(SIM, workdir, REGISTRY, notify=NOTIFY)


def tearDownModule():
    box.stop()
    shutil.rmtree(workdir, ignore_errors=True)


class ApiTest(unittest.TestCase):
    """The JSON API's answers, and what it refuses."""

    def test_state_lists_the_registry_and_nothing_secret(self):
        status, state = box.http("GET", "/api/state")
        self.assertEqual(status, 200)
        with open(REGISTRY) as f:
            registry = json.load(f)
        self.assertEqual([u["uid"] for u in state["users"]],
                         [u["uid"] for u in registry["users"]])
        self.assertEqual([d["id"] for d in state["users"][0]["devices"]],
                         [d["id"] for d in registry["users"][0]["devices"]])
        # What the registry grants: the app's permissions and each user's role.
        self.assertEqual(state["app"], {"permissions": registry["app"]["permissions"]})
        self.assertEqual([(u["uid"], u["role"]) for u in state["users"]],
                         [(u["uid"], u.get("role", "user")) for u in registry["users"]])
        tablet = state["users"][0]["devices"][3]
        self.assertEqual((tablet["id"], tablet["online"], tablet["fault"]),
                         ("alice-tablet", False, None))
        self.assertEqual(state["users"][1]["devices"][0]["fault"], {
            "refuseToken": {"code": "PERMISSION_DENIED", "message": "application not paired"}})
        text = json.dumps(state)
        self.assertNotIn("PRIVATE KEY", text)
        self.assertNotIn("CERTIFICATE", text)

    def test_refusals(self):
        own = {"Content-Type": "application/json"}
        cases = [
            # (what, method, path, body, headers, status, error text part)
            ("foreign Host, page", "GET", "/", None, {"Host": "evil.example:%d" % box.port},
             403, "Host"),
            ("foreign Host, API", "GET", "/api/state", None, {"Host": "localhost.evil:80"},
             403, "Host"),
            ("foreign Origin", "POST", "/api/devices/alice/alice-tv", '{"online": false}',
             dict(own, Origin="http://evil.example"), 403, "page at"),
            ("null Origin", "POST", "/api/devices/alice/alice-tv", '{"online": false}',
             dict(own, Origin="null"), 403, "page at"),
            ("not JSON type", "POST", "/api/devices/alice/alice-tv", '{"online": false}',
             {"Content-Type": "text/plain"}, 415, "application/json"),
            ("no type", "POST", "/api/devices/alice/alice-tv", '{"online": false}', {},
             415, "application/json"),
            ("unknown device", "POST", "/api/devices/alice/nope", '{"online": false}', own,
             404, 'no device "nope"'),
            ("unknown user", "POST", "/api/devices/zed/alice-tv", '{"online": false}', own,
             404, 'uid "zed"'),
            ("not JSON", "POST", "/api/devices/alice/alice-tv", "online=false", own,
             400, "JSON object"),
            ("empty object", "POST", "/api/devices/alice/alice-tv", "{}", own,
             400, "nothing to change"),
            ("online not boolean", "POST", "/api/devices/alice/alice-tv", '{"online": "no"}',
             own, 400, '"online" must be true or false'),
            ("unknown key", "POST", "/api/devices/alice/alice-tv", '{"colour": "red"}', own,
             400, 'unknown key "colour"'),
            ("bad fault", "POST", "/api/devices/alice/alice-tv", '{"fault": {"hang": "forever"}}',
             own, 400, 'fault: "hang" must be'),
            ("two faults", "POST", "/api/devices/alice/alice-tv",
             '{"fault": {"offline": true, "hang": "token"}}', own, 400, "exactly one"),
            ("fault without device API", "POST", "/api/devices/bob/bob-frame",
             '{"fault": {"offline": true}}', own, 409, "no device API"),
            ("unknown path", "GET", "/api/nothing", None, {}, 404, None),
        ]
        for what, method, path, body, headers, status, error in cases:
            with self.subTest(what):
                got, answer = box.http(method, path, body, headers)
                self.assertEqual(got, status)
                if error:
                    self.assertIn(error, answer["error"])
        # None of them changed anything.
        _, state = box.http("GET", "/api/state")
        self.assertTrue(state["users"][0]["devices"][1]["online"])

    def test_change_answers_the_new_state_and_takes_effect(self):
        path = "/api/devices/bob/bob-tv"
        own = {"Content-Type": "application/json; charset=utf-8",
               "Origin": "http://" + box.authority}
        status, tv = box.http("POST", path, '{"fault": null}', own)
        self.assertEqual(status, 200)
        self.assertEqual((tv["id"], tv["online"], tv["fault"]), ("bob-tv", True, None))
        status, summary, _ = box.notify({"uid": "bob", "deviceId": "bob-tv"})
        self.assertEqual(status, 0, summary)
        # Offline again: listed at another address, where nothing listens (a
        # run would wait there until its deadline).
        status, off = box.http("POST", path, '{"fault": {"offline": true}}', own)
        self.assertEqual((status, off["fault"]), (200, {"offline": True}))
        self.assertNotEqual(off["deviceApiUrl"], tv["deviceApiUrl"])



VERSION = "cloud.zozurid.apis.sys.VersionInfoService/Get"
LIST = "cloud.zozurid.apis.common.EndDeviceService/ListEndDevices"
# The event streams, journal waits and tries open at once, of all boxes.
PLACES = 64


class TestBenchTest(unittest.TestCase):
    """What a test suite does through the API: stubs, the journal, reset."""

    def setUp(self):
        self.assertEqual(box.post("/api/reset", {})[0], 200)

    def stub_ids(self):
        status, answer = box.http("GET", "/api/stubs")
        self.assertEqual(status, 200)
        return [(s["id"], s["source"], s["hits"]) for s in answer["stubs"]]

    def test_stubs_are_added_listed_and_removed(self):
        registry = self.stub_ids()
        self.assertTrue(registry and all(src == "registry" for _, src, _ in registry))
        status, answer = box.post("/api/stubs", {"stubs": [
            {"method": VERSION, "reply": {"version": "1.0"}, "times": 2},
            {"method": "/" + VERSION, "metadata": {"x-zdlapi-uid": "bob"}}]})
        self.assertEqual(status, 201, answer)
        first = answer["ids"]
        status, answer = box.post("/api/stubs", {"stubs": [{"method": VERSION}]})
        self.assertEqual(status, 201)
        # Newest batch first, a batch in its own order, the registry's last;
        # each in the registry's form.
        self.assertEqual([i for i, _, _ in self.stub_ids()], answer["ids"] + first +
                         [i for i, _, _ in registry])
        listed = box.http("GET", "/api/stubs")[1]["stubs"][1]
        self.assertEqual(listed, {"id": first[0], "source": "api", "hits": 0, "method": VERSION,
                                  "reply": {"version": "1.0"}, "times": 2})
        # One added, one of the registry's: removed by id.
        for stub_id in (first[1], registry[0][0]):
            status, answer = box.http("DELETE", "/api/stubs/" + stub_id)
            self.assertEqual((status, answer), (200, {"removed": stub_id}))
        ids = [i for i, _, _ in self.stub_ids()]
        self.assertNotIn(first[1], ids)
        self.assertNotIn(registry[0][0], ids)
        status, answer = box.http("DELETE", "/api/stubs")
        self.assertEqual((status, answer), (200, {"removed": 2}))
        # Reset brings the registry's back.
        box.post("/api/reset", {})
        self.assertEqual(self.stub_ids(), registry)

    def test_refusals_change_nothing(self):
        before = self.stub_ids()
        own = {"Content-Type": "application/json"}
        good = json.dumps({"stubs": [{"method": VERSION}]})
        cases = [
            # (what, method, path, body, headers, status, error)
            ("bad stub, the batch whole", "POST", "/api/stubs",
             json.dumps({"stubs": [{"method": VERSION}, {"method": VERSION,
                                                         "reply": {"versionz": "1"}}]}),
             own, 400, 'stubs[1].reply: no field "versionz" in cloud.zozurid.apis.sys.VersionInfo'),
            ("bad placeholder", "POST", "/api/stubs",
             json.dumps({"stubs": [{"method": VERSION, "reply": {"version": "{{request.vers}}"}}]}),
             own, 400, 'stubs[0].reply.version: {{request.vers}}: no field "vers" in '
             'google.protobuf.Empty'),
            ("unknown method", "POST", "/api/stubs",
             json.dumps({"stubs": [{"method": "cloud.zozurid.apis.sys.VersionInfoService/get"}]}),
             own, 400, 'did you mean "cloud.zozurid.apis.sys.VersionInfoService/Get"?'),
            ("not a batch", "POST", "/api/stubs", json.dumps([{"method": VERSION}]), own, 400,
             '{"stubs": [...]}'),
            ("other keys", "POST", "/api/stubs", json.dumps({"stubs": [], "x": 1}), own, 400,
             'unknown key "x"'),
            ("not JSON", "POST", "/api/stubs", "{stubs", own, 400, "line 1"),
            ("foreign Origin, add", "POST", "/api/stubs", good,
             dict(own, Origin="http://evil.example"), 403, "page at"),
            ("foreign Origin, delete", "DELETE", "/api/stubs/" + before[0][0], None,
             {"Origin": "http://evil.example"}, 403, "page at"),
            ("foreign Origin, delete all", "DELETE", "/api/stubs", None,
             {"Origin": "http://evil.example"}, 403, "page at"),
            ("foreign Origin, reset", "POST", "/api/reset", None,
             {"Origin": "http://evil.example"}, 403, "page at"),
            ("foreign Origin, clear", "DELETE", "/api/calls", None,
             {"Origin": "http://evil.example"}, 403, "page at"),
            ("wrong type", "POST", "/api/stubs", good, {"Content-Type": "text/plain"}, 415,
             "application/json"),
            ("unknown id", "DELETE", "/api/stubs/api-999", None, {}, 404, 'no stub "api-999"'),
            ("bad wait", "GET", "/api/calls?wait=x", None, {}, 400, "wait must be"),
            ("long wait", "GET", "/api/calls?wait=1&timeoutMs=600000", None, {}, 400,
             "timeoutMs must be"),
            ("unknown query key", "GET", "/api/calls?metod=Get", None, {}, 400,
             'unknown query key "metod" (known keys: "method", "uid", "code", "stub", "since", '
             '"wait", "timeoutMs", "quietMs", "unanswered", "held")'),
            ("unknown code name", "GET", "/api/calls?code=NOTFOUND", None, {}, 400,
             'code "NOTFOUND" names no gRPC status (OK, CANCELLED, '),
            ("code by number", "GET", "/api/calls?code=5", None, {}, 400, 'code "5" names no'),
            ("bad since", "GET", "/api/calls?since=-1", None, {}, 400, "since must be"),
        ]
        for what, method, path, body, headers, status, error in cases:
            with self.subTest(what):
                got, answer = box.http(method, path, body, headers)
                self.assertEqual(got, status, answer)
                self.assertIn(error, answer["error"])
        self.assertEqual(self.stub_ids(), before)

    def test_journal_of_a_run_and_its_wait(self):
        self.assertEqual(box.http("GET", "/api/calls")[1], {"calls": []})
        status, summary, err = box.notify({"uid": "alice", "deviceId": "alice-phone"})
        self.assertEqual(status, 0, err)
        # Three calls of this run: listing, token, notification, in order.
        status, answer = box.http("GET", "/api/calls?wait=3&timeoutMs=10000")
        calls = answer["calls"]
        self.assertEqual([c["method"] for c in calls], [
            LIST, "cloud.zozurid.apis.localdevice.PermissionManager/RequestAuthToken",
            "cloud.zozurid.apis.localdevice.NotificationService/Notify"])
        self.assertEqual([c["id"] for c in calls], sorted(c["id"] for c in calls))
        listing, token, notify = calls
        self.assertEqual((listing["request"], listing["uid"], listing["answeredBy"]),
                         ({"uid": "alice"}, "", "built-in"))
        self.assertEqual(len(listing["reply"]["devices"]), 4)
        self.assertEqual((token["deviceId"], token["uid"], token["transport"]),
                         ("alice-phone", "alice", "device"))
        self.assertEqual(token["reply"]["token"], "[redacted]")
        self.assertEqual(token["request"]["signature"], "[redacted]")
        self.assertEqual(notify["request"]["title"], "Zirozozad notification")
        # The token a Notify carries in its metadata never reaches the journal.
        self.assertEqual(notify["metadata"]["raz_dapi_auth_token"], "[redacted]")
        self.assertIsNotNone(notify["deadlineMs"])
        # Filters, and a wait that times out with what there is.
        self.assertEqual(len(box.http("GET", "/api/calls?method=ListEnd")[1]["calls"]), 1)
        self.assertEqual(box.http("GET", "/api/calls?uid=alice")[1]["calls"], [token, notify])
        # By status code, by the stub that answered, after an entry.
        status, answer = box.post("/api/try", {"method": VERSION, "request": {}})
        self.assertEqual((status, answer["code"]), (200, "OK"), answer)
        version = answer["call"]
        for query, want in (("code=OK", [listing, token, notify, version]),
                            ("code=NOT_FOUND", []),
                            ("stub=reg-0", [version]),
                            ("stub=reg-1", []),
                            ("since=%d" % listing["id"], [token, notify, version]),
                            ("since=%d&uid=alice" % token["id"], [notify]),
                            ("since=%d" % version["id"], [])):
            with self.subTest(query):
                got = box.http("GET", "/api/calls?" + query)[1]["calls"]
                self.assertEqual([c["id"] for c in got], [c["id"] for c in want])
        # A wait for calls after an entry: those before it do not count.
        started = time.monotonic()
        status, answer = box.http("GET", "/api/calls?since=%d&wait=1&timeoutMs=300"
                                  % version["id"])
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(answer["calls"], [])
        started = time.monotonic()
        status, answer = box.http("GET", "/api/calls?method=%s&wait=2&timeoutMs=300" % LIST)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(len(answer["calls"]), 1)
        self.assertEqual(box.http("DELETE", "/api/calls")[0], 200)
        _, state = box.http("GET", "/api/state")
        self.assertEqual((state["calls"], state["notifications"]), ([], []))

    def test_a_state_over_4_mib_reaches_the_event_stream(self):
        # Calls with 45 KB requests: the first state of a stream is over
        # 4 MiB, and comes whole all the same.
        conn = http.client.HTTPConnection(box.host, box.port, timeout=10)
        body = json.dumps({"method": LIST, "request": {"uid": "x" * 45000}})
        for _ in range(100):
            conn.request("POST", "/api/try", body, {"Host": box.authority,
                                                    "Content-Type": "application/json"})
            self.assertEqual(conn.getresponse().read()[:9], b'{"code":"')
        conn.close()
        conn = http.client.HTTPConnection(box.host, box.port, timeout=20)
        conn.request("GET", "/api/events", headers={"Host": box.authority})
        res = conn.getresponse()
        self.assertEqual(res.status, 200)
        self.assertEqual(res.readline(), b"event: state\n")
        data = res.readline()
        conn.close()
        self.assertGreater(len(data), 4 << 20)
        state = json.loads(data[len(b"data: "):])
        self.assertEqual(len(state["calls"]), 100)

    def test_reset_puts_the_devices_back(self):
        box.post("/api/devices/alice/alice-tv", {"online": False, "fault": {"offline": True}})
        box.post("/api/stubs", {"stubs": [{"method": VERSION}]})
        status, _, _ = box.notify({"uid": "alice"})
        self.assertEqual(box.post("/api/reset", {})[0], 200)
        _, state = box.http("GET", "/api/state")
        tv = [d for d in state["users"][0]["devices"] if d["id"] == "alice-tv"][0]
        self.assertEqual((tv["online"], tv["fault"]), (True, None))
        self.assertEqual((state["calls"], state["notifications"]), ([], []))
        self.assertTrue(all(src == "registry" for _, src, _ in self.stub_ids()))
        # An empty POST needs no Content-Type.
        self.assertEqual(box.http("POST", "/api/reset")[0], 200)


class WorkbenchApiTest(unittest.TestCase):
    """Every gateway method, and a call sent from the console."""

    def setUp(self):
        self.assertEqual(box.post("/api/reset", {})[0], 200)

    def test_methods_carry_access_and_a_request_template(self):
        status, answer = box.http("GET", "/api/methods")
        self.assertEqual(status, 200)
        methods = {m["name"]: m for s in answer["services"] for m in s["methods"]}
        self.assertEqual(len(answer["services"]), 15)
        mount = methods["cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk"]
        self.assertEqual((mount["permissions"], mount["required"]),
                         (["USER_DOCUMENT"], "permission USER_DOCUMENT"))
        self.assertEqual(methods["cloud.zozurid.apis.common.UserManager/DeleteUser"]["userClass"],
                         "ADMIN_USER")
        self.assertTrue(methods["cloud.zozurid.apis.common.FileTransferService/QueryTask"]
                        ["serverStreaming"])
        # A template names every field of the request with a value of its type.
        self.assertEqual(methods[LIST]["template"], {"uid": "text"})

    def test_a_call_sent_from_the_console_is_judged_and_journaled(self):
        cases = [
            # (what, body, code, reply check, journal check)
            ("built in, with a caller",
             {"method": LIST, "request": {"uid": "bob"}, "caller": "bob"}, "OK",
             lambda r: len(r["reply"]["devices"]) == 5,
             lambda c: c["uid"] == "bob" and c["answeredBy"] == "built-in"),
            ("a stub", {"method": VERSION}, "OK", lambda r: r["reply"] == {"version": "1.9.3"},
             lambda c: c["answeredBy"] == "reg-0" and c["uid"] == ""),
            ("refused", {"method": "cloud.zozurid.apis.common.UserManager/DeleteUser",
                         "request": {"uid": "bob"}, "caller": "bob"}, "PERMISSION_DENIED",
             lambda r: 'caller "bob" is not an admin' in r["message"],
             lambda c: not c["allowed"]),
            ("no stub applies", {"method": "cloud.zozurid.apis.common.UserManager/CheckPassword",
                                 "request": {"uid": "zed"}}, "UNIMPLEMENTED",
             lambda r: "closest: reg-" in r["message"], lambda c: c["stub"] == ""),
        ]
        for what, body, code, reply_ok, call_ok in cases:
            with self.subTest(what):
                status, answer = box.post("/api/try", body)
                self.assertEqual((status, answer["code"]), (200, code), answer)
                self.assertTrue(reply_ok(answer), answer)
                self.assertEqual(answer["call"]["transport"], "console")
                self.assertEqual((answer["call"]["method"], answer["call"]["inFlight"],
                                  answer["call"]["code"]), (body["method"], False, code))
                self.assertTrue(call_ok(answer["call"]), answer["call"])
        # A stream's replies in order, with the stub's trailer.
        box.post("/api/stubs", {"stubs": [{
            "method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
            "replies": [{"fileName": "a"}, {"fileName": "b"}], "trailer": {"x-n": "2"},
            "error": {"code": "ABORTED", "message": "done"}}]})
        status, answer = box.post("/api/try", {
            "method": "cloud.zozurid.apis.common.FileTransferService/QueryTask",
            "request": {"id": "t"}})
        self.assertEqual((answer["code"], answer["message"]), ("ABORTED", "done"))
        self.assertEqual(answer["replies"], [{"fileName": "a"}, {"fileName": "b"}])
        self.assertEqual(answer["trailer"], {"x-n": "2"})

    def test_users_changed_through_the_gateway_show_as_they_are(self):
        users = "cloud.zozurid.apis.common.UserManager/"
        for method, request in (("CreateUser", {"uid": "dave", "role": "ROLE_ADMIN"}),
                                ("ChangeRole", {"uid": "bob", "role": "ROLE_ADMIN"}),
                                ("UpdateUserInfo", {"uid": "bob", "nickname": "Bobby"}),
                                ("DeleteUser", {"uid": "carol"})):
            status, answer = box.post("/api/try", {"method": users + method,
                                                   "request": request, "caller": "alice"})
            self.assertEqual((status, answer["code"]), (200, "OK"), answer)
            self.assertEqual(answer["call"]["answeredBy"], "built-in")
        shown = lambda: [(u["uid"], u["role"], u.get("nickname"))
                         for u in box.http("GET", "/api/state")[1]["users"]]
        self.assertEqual(shown(), [("alice", "admin", "Alice"), ("bob", "admin", "Bobby"),
                                   ("dave", "admin", None)])
        self.assertEqual(box.post("/api/reset", {})[0], 200)
        self.assertEqual(shown(), [("alice", "admin", "Alice"), ("bob", "user", None),
                                   ("carol", "user", None)])

    def test_bad_tries_are_refused(self):
        for what, body, error in (
                ("unknown method", {"method": "cloud.zozurid.apis.sys.VersionInfoService/get"},
                 "did you mean"),
                ("bad request", {"method": LIST, "request": {"uidd": "x"}},
                 'request: no field "uidd"'),
                ("caller not text", {"method": LIST, "caller": 5}, '"caller" must be'),
                ("other key", {"method": LIST, "body": {}}, 'unknown key "body"'),
                ("metadata not an object", {"method": LIST, "metadata": ["a"]},
                 '"metadata" must be an object of texts, not an array'),
                ("metadata key in capitals", {"method": LIST, "metadata": {"X-Trace": "1"}},
                 'metadata "X-Trace": a key is lower case letters'),
                ("gRPC's own entry", {"method": LIST, "metadata": {"grpc-timeout": "1S"}},
                 'metadata "grpc-timeout": cannot be given'),
                ("binary entry", {"method": LIST, "metadata": {"x-blob-bin": "AQI="}},
                 'metadata "x-blob-bin": cannot be given'),
                ("the caller's entry", {"method": LIST, "metadata": {"x-zdlapi-uid": "bob"}},
                 'metadata "x-zdlapi-uid": cannot be given'),
                ("value not text", {"method": LIST, "metadata": {"x-n": 5}},
                 'metadata "x-n": must be a text, not a number'),
                ("value with a line feed", {"method": LIST, "metadata": {"x-n": "a\nb"}},
                 'metadata "x-n": gRPC metadata carries printable ASCII only'),
                ("deadline of 0", {"method": LIST, "deadlineMs": 0},
                 '"deadlineMs" must be from 1 to 60000'),
                ("deadline and timeout", {"method": LIST, "deadlineMs": 5, "timeoutMs": 5},
                 'give "deadlineMs" or "timeoutMs", not both')):
            with self.subTest(what):
                status, answer = box.post("/api/try", body)
                self.assertEqual(status, 400, answer)
                self.assertIn(error, answer["error"])

    def test_a_try_carries_metadata_and_a_deadline(self):
        status, answer = box.post("/api/try", {
            "method": VERSION, "request": {}, "caller": "alice", "deadlineMs": 5000,
            "metadata": {"x-request-id": "r1", "authorization": "Bearer s3cret"}})
        self.assertEqual((status, answer["code"]), (200, "OK"), answer)
        call = answer["call"]
        self.assertEqual(call["metadata"], {"x-request-id": "r1", "authorization": "[redacted]",
                                            "x-zdlapi-uid": "alice"})
        self.assertTrue(4000 < call["deadlineMs"] <= 5100, call["deadlineMs"])
        self.assertNotIn("s3cret", json.dumps(answer))
        # A deadline shorter than the stub's delay: the call outlives it.
        status, answer = box.post("/api/stubs", {"stubs": [
            {"method": VERSION, "reply": {"version": "late"}, "delayMs": 2000}]})
        self.assertEqual(status, 201, answer)
        status, answer = box.post("/api/try", {"method": VERSION, "deadlineMs": 100})
        self.assertEqual((status, answer["code"]), (200, "DEADLINE_EXCEEDED"), answer)
        status, calls = box.http("GET", "/api/calls?code=DEADLINE_EXCEEDED&wait=1&timeoutMs=5000")
        self.assertEqual([c["message"] for c in calls["calls"]], ["the client's deadline passed"])


    def test_a_caller_that_grpc_cannot_send_is_refused(self):
        # The box answers 400 naming the caller, and goes on serving (a
        # fresh one: before, such a caller ended it).
        alone = Box(SIM, workdir, REGISTRY, name="callers")
        try:
            for caller, named in (("jos\u00e9", '"jos\u00e9"'), ("a\nb", r'"a\nb"'),
                                  ("a\x00b", r'"a\x00b"'), ("a\x7fb", r'"a\x7fb"'),
                                  ("\t", r'"\t"')):
                with self.subTest(named):
                    status, answer = alone.post("/api/try", {"method": LIST,
                                                             "request": {"uid": "bob"},
                                                             "caller": caller})
                    self.assertEqual(status, 400, answer)
                    self.assertEqual(answer["error"], '"caller": %s cannot be sent: gRPC '
                                     'metadata (x-zdlapi-uid) carries printable ASCII only'
                                     % named)
            status, answer = alone.post("/api/try", {"method": LIST, "caller": "bob ~!"})
            self.assertEqual((status, answer["call"]["uid"]), (200, "bob ~!"))
            self.assertIsNone(alone.proc.poll())
        finally:
            alone.stop()


class HardeningTest(unittest.TestCase):
    """What a local attacker, or a careless script, can do to the console."""

    def test_event_streams_never_starve_the_console(self):
        # The places are the boxes' together: half the streams follow a box
        # made for the purpose.
        status, other = box.post("/api/boxes", {})
        self.assertEqual(status, 201, other)
        streams, statuses = [], []
        try:
            for i in range(PLACES + 8):
                path = "/boxes/%s/api/events" % other["id"] if i % 2 else "/api/events"
                s = box.raw(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n"
                            % (path.encode(), box.authority.encode()))
                status, head, _ = read_head(s)
                statuses.append(status)
                streams.append(s)
            self.assertEqual(statuses.count(200), PLACES, statuses)
            self.assertEqual(statuses.count(503), 8, statuses)
            # With every stream it allows open, the rest still answers at once.
            started = time.monotonic()
            status, answer = box.http("GET", "/api/events")
            self.assertEqual(status, 503)
            self.assertIn("too many open event streams", answer["error"])
            self.assertEqual(box.http("GET", "/api/state", timeout=5)[0], 200)
            self.assertEqual(box.http("GET", "/", timeout=5)[0], 200)
            self.assertEqual(box.post("/api/devices/alice/alice-tv", {"online": True})[0], 200)
            self.assertLess(time.monotonic() - started, 5)
        finally:
            for s in streams:
                s.close()
            box.http("DELETE", "/api/boxes/" + other["id"])
        # Closed streams free their places.
        for _ in range(100):
            s = box.raw(b"GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n"
                        % box.authority.encode())
            status = read_head(s)[0]
            s.close()
            if status == 200:
                break
            time.sleep(0.1)
        self.assertEqual(status, 200)

    def test_bodies_are_refused_on_their_headers(self):
        own = "http://" + box.authority
        cases = [
            # (what, extra headers, status, error part)
            ("foreign Origin", "Origin: http://evil.example\r\nContent-Type: text/plain",
             403, "page at"),
            ("wrong type", "Content-Type: text/plain", 415, "application/json"),
            ("too long", "Origin: %s\r\nContent-Type: application/json" % own, 413,
             "at most 65536 bytes"),
            ("bad length", "Content-Type: application/json\r\nContent-Length: x", 413,
             "at most"),
        ]
        rss = box.rss_kib()
        for what, extra, status, error in cases:
            with self.subTest(what):
                length = "" if "Content-Length" in extra else "Content-Length: 800000000\r\n"
                # Only the headers are sent: the answer must come without the body.
                s = box.raw(("POST /api/devices/alice/alice-tv HTTP/1.1\r\nHost: %s\r\n%s%s"
                             "\r\n\r\n" % (box.authority, length, extra)).encode(), timeout=5)
                got, head, rest = read_head(s)
                s.settimeout(2)
                try:
                    while len(rest) < 10 and b"}" not in rest:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        rest += chunk
                except socket.timeout:
                    pass
                s.close()
                self.assertEqual(got, status, head)
                self.assertIn("Connection: close", head)
                self.assertIn(error, json.loads(rest)["error"])
        # A body must come with its length: a chunked one is refused on its
        # headers, and a request without a length has no body, so a DELETE
        # sent as curl sends it answers at once.
        s = box.raw(("POST /api/devices/alice/alice-tv HTTP/1.1\r\nHost: %s\r\n"
                     "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                     % box.authority).encode(), timeout=5)
        status, head, _ = read_head(s)
        s.close()
        self.assertEqual(status, 411, head)
        s = box.raw(("DELETE /api/state HTTP/1.1\r\nHost: %s\r\n\r\n" % box.authority).encode(),
                    timeout=3)
        self.assertIn(read_head(s)[0], (404, 405))
        s.close()
        self.assertLess(box.rss_kib() - rss, 32 * 1024)

    def kept_alive(self):
        """A connection to the console kept alive, sending as curl does."""
        conn = http.client.HTTPConnection(box.host, box.port, timeout=10)
        conn.connect()
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        headers = {"Host": box.authority, "Content-Type": "application/json"}

        def request(method, path, doc=None):
            conn.request(method, path, body=None if doc is None else json.dumps(doc),
                         headers=headers)
            res = conn.getresponse()
            data = res.read()
            return res.status, json.loads(data) if data else None
        return conn, request

    def test_a_kept_alive_connection_answers_as_a_new_one_does(self):
        # An answer's body must not wait for the client to acknowledge its
        # head (some 40 ms on a connection kept alive): the two ways take
        # turns, and a kept-alive request is no slower by more than a hair.
        conn, request = self.kept_alive()
        kept, fresh = [], []
        for _ in range(15):
            start = time.monotonic()
            self.assertEqual(request("GET", "/api/state")[0], 200)
            kept.append(time.monotonic() - start)
            start = time.monotonic()
            self.assertEqual(box.http("GET", "/api/state")[0], 200)
            fresh.append(time.monotonic() - start)
        conn.close()
        kept.sort()
        fresh.sort()
        self.assertLess(kept[7], fresh[7] + 0.02, (kept, fresh))

    def test_tries_that_fail_hold_no_memory(self):
        # A call that the gateway ends with an error before the console's
        # client has said it is done sending kept both ends of the call in
        # memory for as long as the box ran.
        if box.sanitized():
            self.skipTest("AddressSanitizer keeps freed memory in quarantine")
        conn, request = self.kept_alive()
        status, made = request("POST", "/api/boxes", {})
        self.assertEqual(status, 201, made)
        b = "/boxes/" + made["id"]
        version = "cloud.zozurid.apis.sys.VersionInfoService/Get"
        request("POST", b + "/api/stubs", {"stubs": [
            {"method": version, "error": {"code": "RESOURCE_EXHAUSTED", "message": "busy"}}]})
        call = {"method": version, "request": {}, "caller": "alice"}
        for _ in range(300):
            request("POST", b + "/api/try", call)
        rss = box.rss_kib()
        for _ in range(2000):
            status, answer = request("POST", b + "/api/try", call)
        self.assertEqual((status, answer["code"]), (200, "RESOURCE_EXHAUSTED"))
        self.assertLess(box.rss_kib() - rss, 8 * 1024)
        request("DELETE", "/api/boxes/" + made["id"])
        conn.close()

    def test_deeply_nested_json_is_refused(self):
        # Refused with a clear 400, the box unchanged (a fresh one: before,
        # such a body ended it).
        alone = Box(SIM, workdir, REGISTRY, name="deep")
        try:
            before = alone.http("GET", "/api/stubs")[1]
            own = {"Content-Type": "application/json"}
            cases = [
                # (what, path, body)
                ("stubs", "/api/stubs", '{"stubs": [%s%s]}' % ("[" * 150000, "]" * 150000)),
                ("stubs, never closed", "/api/stubs", "[" * 150000),
                ("a reply", "/api/stubs", '{"stubs": [{"method": "%s", "reply": %s}]}'
                 % (VERSION, '{"a":' * 20000)),
                ("a device's fault", "/api/devices/alice/alice-tv",
                 '{"fault": %s}' % ("[" * 60000)),
                ("a try's request", "/api/try",
                 '{"method": "%s", "request": {"uid": %s}}' % (LIST, "[" * 60000)),
            ]
            for what, path, body in cases:
                with self.subTest(what):
                    status, answer = alone.http("POST", path, body, own)
                    self.assertEqual(status, 400, answer)
                    self.assertIn(": arrays and objects nested more than 128 deep",
                                  answer["error"])
            self.assertIsNone(alone.proc.poll())
            self.assertEqual(alone.http("GET", "/api/stubs")[1], before)
        finally:
            alone.stop()

    def test_slow_clients_do_not_stop_the_console(self):
        # 32 connections that send a request head a byte every 2 s: the
        # console answers meanwhile, and cuts each off once its time is up.
        head = ("GET /api/state HTTP/1.1\r\nHost: %s\r\n\r\n" % box.authority).encode()
        slow = [box.raw(head[:1]) for _ in range(32)]
        stop = threading.Event()

        def drip():
            for i in range(1, len(head)):
                if stop.wait(2):
                    return
                for s in slow:
                    try:
                        s.send(head[i:i + 1])
                    except OSError:
                        pass

        dripping = threading.Thread(target=drip)
        dripping.start()
        try:
            time.sleep(1)
            started = time.monotonic()
            self.assertEqual(box.http("GET", "/api/state", timeout=5)[0], 200)
            self.assertEqual(box.http("GET", "/", timeout=5)[0], 200)
            self.assertLess(time.monotonic() - started, 5)
            for s in slow:
                s.settimeout(30)
                answer = s.recv(4096)
                while answer and s.recv(4096):
                    pass
                # Cut off: with a refusal at most, never with the state.
                self.assertFalse(answer.startswith(b"HTTP/1.1 200"), answer)
            self.assertLess(time.monotonic() - started, 30)
        finally:
            stop.set()
            dripping.join()
            for s in slow:
                s.close()

    def test_places_of_clients_that_left_are_free_again(self):
        # Requests that hold a place (waits, tries; event streams above)
        # notice a client that left within about a second.
        box.post("/api/stubs", {"stubs": [{"method": VERSION, "delayMs": 60000}]})
        try_body = json.dumps({"method": VERSION, "timeoutMs": 60000})
        cases = [
            ("journal wait", "GET /api/calls?wait=1000&timeoutMs=60000 HTTP/1.1\r\n"
                             "Host: %s\r\n\r\n" % box.authority),
            ("try", "POST /api/try HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                    "Content-Length: %d\r\n\r\n%s" % (box.authority, len(try_body), try_body)),
        ]
        events = b"GET /api/events HTTP/1.1\r\nHost: %s\r\n\r\n" % box.authority.encode()

        def stream_status():
            s = box.raw(events)
            status = read_head(s)[0]
            s.close()
            return status

        try:
            for what, request in cases:
                with self.subTest(what):
                    held = box.hold_every_place(request.encode(), PLACES)
                    self.assertEqual(stream_status(), 503)
                    for s in held:
                        s.close()
                    started = time.monotonic()
                    while stream_status() != 200 and time.monotonic() - started < 10:
                        time.sleep(0.1)
                    self.assertLess(time.monotonic() - started, 3)
        finally:
            box.http("DELETE", "/api/stubs")

    def test_every_refusal_and_miss_answers_json(self):
        for method, path in (("GET", "/nope"), ("POST", "/api/devices/alice"),
                             ("POST", "/api/devices/alice/alice-tv/more"),
                             ("DELETE", "/api/state")):
            with self.subTest(method + " " + path):
                body = "{}" if method == "POST" else None
                status, answer = box.http(method, path, body,
                                          {"Content-Type": "application/json"})
                self.assertIn(status, (404, 405))
                self.assertTrue(answer["error"])


class OddIdsTest(unittest.TestCase):
    """Every id the registry accepts can be addressed through the API."""

    def test_ids_with_slash_and_dots(self):
        ids = ["a/b", ".", "..", "%41", "x y?#"]
        registry = os.path.join(workdir, "odd.json")
        with open(registry, "w") as f:
            json.dump({"users": [{"uid": "al/ice", "devices": [
                {"id": i, "deviceApi": False} for i in ids]}]}, f)
        odd = Box(SIM, workdir, registry, name="odd")
        try:
            quote = lambda t: "".join(c if c.isalnum() else "%%%02X" % ord(c) for c in t)
            for i in ids:
                with self.subTest(i):
                    status, dev = odd.post("/api/devices/%s/%s" % (quote("al/ice"), quote(i)),
                                           {"online": False})
                    self.assertEqual(status, 200, dev)
                    self.assertEqual((dev["uid"], dev["id"], dev["online"]),
                                     ("al/ice", i, False))
            _, state = odd.http("GET", "/api/state")
            self.assertEqual([d["online"] for d in state["users"][0]["devices"]],
                             [False] * len(ids))
        finally:
            odd.stop()


class DefaultPortTest(unittest.TestCase):
    """On port 80 clients leave the port out of Host and Origin."""

    def test_port_80(self):
        try:
            s = socket.socket()
            s.bind(("127.33.0.80", 80))
            s.close()
        except OSError as e:
            self.skipTest("127.33.0.80:80 is not free: %s" % e)
        on80 = Box(SIM, workdir, REGISTRY, console="127.33.0.80:80", name="port80")
        try:
            self.assertEqual(on80.url, "http://127.33.0.80:80/")
            for host in ("127.33.0.80", "127.33.0.80:80"):
                with self.subTest(host):
                    self.assertEqual(on80.http("GET", "/", headers={"Host": host})[0], 200)
                    status, _ = on80.http("POST", "/api/devices/alice/alice-tv",
                                          '{"online": true}',
                                          {"Host": host, "Origin": "http://" + host,
                                           "Content-Type": "application/json"})
                    self.assertEqual(status, 200)
            self.assertEqual(on80.http("GET", "/", headers={"Host": "127.33.0.81"})[0], 403)
        finally:
            on80.stop()


class JournalJsonTest(unittest.TestCase):
    """Every JSON output of the journal stays valid, whatever a call carries."""

    def test_a_uid_that_is_not_utf8_reaches_every_output_escaped(self):
        curl = shutil.which("curl")
        if not curl or "HTTP2" not in subprocess.run([curl, "-V"], capture_output=True,
                                                     text=True).stdout:
            self.skipTest("no curl with HTTP/2")
        log = os.path.join(workdir, "latin1.log")
        latin1 = Box(SIM, workdir, REGISTRY, args=["--tcp", "127.0.0.1:0", "--log", log],
                     name="latin1")
        try:
            with open(latin1.err_path) as f:
                tcp = re.search(r"VUZUZI_API_GATEWAY_ADDRESS=(\S+)", f.read()).group(1)
            events = http.client.HTTPConnection(latin1.host, latin1.port, timeout=10)
            events.request("GET", "/api/events", headers={"Host": latin1.authority})
            stream = events.getresponse()
            # A gRPC call as any HTTP/2 client may send it, its x-zdlapi-uid
            # in Latin-1 (the kit's own client refuses to).
            subprocess.run([curl, "-s", "--http2-prior-knowledge", "-o", "/dev/null",
                            "-H", "content-type: application/grpc", "-H", "te: trailers",
                            "-H", b"x-zdlapi-uid: caf\xe9", "--data-binary", "@-",
                            "http://%s/%s" % (tcp, VERSION)],
                           input=b"\0\0\0\0\0", check=True, timeout=10)
            # Each answer is read as strict JSON (the harness's json.loads).
            status, answer = latin1.http("GET", "/api/calls?wait=1&timeoutMs=10000")
            self.assertEqual([c["uid"] for c in answer["calls"]], ["caf\\xe9"])
            self.assertEqual(latin1.http("GET", "/api/state")[1]["calls"][0]["uid"], "caf\\xe9")
            calls = []
            while len(calls) < 2:  # the call started, then done
                line = stream.readline()
                if line.startswith(b"data: ") and b'"method"' in line:
                    calls.append(json.loads(line[len(b"data: "):]))
            self.assertEqual([(c["uid"], c["inFlight"]) for c in calls],
                             [("caf\\xe9", True), ("caf\\xe9", False)])
            events.close()
        finally:
            latin1.stop()
        with open(log, "rb") as f:
            logged = [json.loads(line) for line in f.read().splitlines()]
        self.assertEqual([c["uid"] for c in logged if "method" in c], ["caf\\xe9"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
