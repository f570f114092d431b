#!/usr/bin/env python3
"""Verification and what a test forgot, over the console's HTTP API:
POST /api/verify (counts, waits, sequences, near misses, bad patterns),
GET /api/calls?unanswered=1 and GET /api/stubs?unused=1.

    verify_api_test.py SIM NOTIFY REGISTRY WORKDIR

Starts zozurid-boxsim serving REGISTRY with --console 127.0.0.1:0; runs the
real zozurid-notify inside the emulator's private namespace (nsenter, as
root).  Exit status 77: cannot run here (not root).
"""

import os
import shutil
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxsim_harness import Box, module_workdir  # noqa: E402

SIM, NOTIFY, REGISTRY, WORKDIR = sys.argv[1:5]

INFO = "cloud.zozurid.apis.common.UserManager/QueryUserInfo"
VERSION = "cloud.zozurid.apis.sys.VersionInfoService/Get"
LIST = "cloud.zozurid.apis.common.EndDeviceService/ListEndDevices"
TOKEN = "cloud.zozurid.apis.localdevice.PermissionManager/RequestAuthToken"
NOTIFY_METHOD = "cloud.zozurid.apis.localdevice.NotificationService/Notify"
# The event streams, journal waits and tries open at once, of all boxes.
PLACES = 64


def setUpModule():
    global box, workdir
    workdir = module_workdir(WORKDIR, "verify-api-")
    box = Box(SIM, workdir, REGISTRY, notify=NOTIFY)


def tearDownModule():
    box.stop()
    shutil.rmtree(workdir, ignore_errors=True)


def call(method, request=None, caller=None):
    body = {"method": method, "request": request or {}}
    if caller is not None:
        body["caller"] = caller
    status, answer = box.post("/api/try", body)
    assert status == 200, answer
    return answer["call"]["id"]


class VerifyTest(unittest.TestCase):

    def setUp(self):
        self.assertEqual(box.post("/api/reset", {})[0], 200)

    def test_counts_and_near_misses(self):
        bob = call(INFO, {"uid": "bob"}, "bob")
        alice = call(INFO, {"uid": "alice"}, "alice")
        call(VERSION)
        cases = [
            # (pattern, status, answer)
            ({"method": INFO, "match": {"uid": "alice"}}, 200, {"count": 1}),
            ({"method": INFO, "uid": "bob", "count": 1}, 200, {"count": 1}),
            ({"method": INFO, "atMost": 2}, 200, {"count": 2}),
            ({"method": VERSION, "uid": "", "atLeast": 1}, 200, {"count": 1}),
            ({"method": INFO, "match": {"uid": "alice"}, "uid": "carol"}, 409, {
                "error": 'expected at least 1 call of %s with match.uid "alice", metadata '
                         'x-zdlapi-uid "carol", got 0 (2 calls of the method did not match)'
                         % INFO,
                "count": 0, "matched": [],
                "closest": [
                    {"id": alice, "differences": [
                        'metadata x-zdlapi-uid is "carol", the call has "alice"']},
                    {"id": bob, "differences": [
                        'match.uid is "alice", the request has "bob"',
                        'metadata x-zdlapi-uid is "carol", the call has "bob"']}]}),
            ({"method": INFO, "atMost": 1}, 409, {
                "error": "expected at most 1 call of %s, got 2" % INFO,
                "count": 2, "matched": [alice, bob], "closest": []}),
        ]
        for pattern, status, answer in cases:
            with self.subTest(pattern):
                self.assertEqual(box.post("/api/verify", pattern), (status, answer))

    def test_a_wait_ends_with_a_call_that_comes_or_at_its_time(self):
        answers = []
        waiting = threading.Thread(target=lambda: answers.append(box.post(
            "/api/verify", {"method": VERSION, "uid": "alice", "waitMs": 20000})))
        started = time.monotonic()
        waiting.start()
        time.sleep(0.3)
        call(VERSION, caller="bob")  # not it
        call(VERSION, caller="alice")
        waiting.join(30)
        self.assertEqual(answers, [(200, {"count": 1})])
        self.assertLess(time.monotonic() - started, 5)
        started = time.monotonic()
        status, answer = box.post("/api/verify", {"method": VERSION, "uid": "carol",
                                                  "waitMs": 400})
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        self.assertEqual((status, answer["count"]), (409, 0))
        self.assertIn('"carol" within 400 ms, got 0 (2 calls of the method did not match)',
                      answer["error"])

    def test_the_sequence_of_a_notification(self):
        status, summary, err = box.notify({"uid": "alice", "deviceId": "alice-phone",
                                           "title": "Backup done"})
        self.assertEqual(status, 0, err)
        run = [{"method": LIST, "match": {"uid": "alice"}},
               {"method": TOKEN, "uid": "alice", "deviceId": "alice-phone"},
               {"method": NOTIFY_METHOD, "deviceId": "alice-phone",
                "match": {"title": "Backup done"}}]
        status, answer = box.post("/api/verify", {"sequence": run, "waitMs": 10000})
        self.assertEqual(status, 200, answer)
        listed, token, notified = answer["matched"]
        self.assertLess(listed, token)
        self.assertLess(token, notified)
        # Calls between do not matter; the order does.
        self.assertEqual(box.post("/api/verify", {"sequence": [run[0], run[2]]}),
                         (200, {"matched": [listed, notified]}))
        status, answer = box.post("/api/verify", {"sequence": [run[2], run[1]]})
        self.assertEqual((status, answer["index"], answer["matched"]), (409, 1, [notified]))
        self.assertEqual(answer["error"],
                         'expected sequence[1], a call of %s with metadata x-zdlapi-uid '
                         '"alice", deviceId "alice-phone", after call %d (sequence[0]), got none '
                         '(the journal holds no call of the method after it)'
                         % (TOKEN, notified))
        # A near miss on a device: what differed.
        status, answer = box.post("/api/verify", {
            "method": NOTIFY_METHOD, "deviceId": "alice-tv", "match": {"title": "Backup"}})
        self.assertEqual(status, 409)
        self.assertEqual(answer["closest"], [{"id": notified, "differences": [
            'match.title is "Backup", the request has "Backup done"',
            'deviceId is "alice-tv", the call has "alice-phone"']}])

    def test_bad_patterns_name_the_place(self):
        for pattern, error in (
                ({"method": INFO, "match": {"uidd": "x"}},
                 'match: no field "uidd" in cloud.zozurid.apis.common.UserID'),
                ({"method": INFO + "s"}, "did you mean"),
                ({"method": INFO, "count": -1}, "count: must be a whole number of calls"),
                ({"method": INFO, "count": 1, "atLeast": 1}, "atLeast: give one of"),
                ({"method": INFO, "reply": {}}, 'unknown key "reply"'),
                ({"method": "cloud.zozurid.apis.common.UserManager/CheckPassword",
                  "match": {"password": "x"}}, "match.password: cannot be verified"),
                ({"sequence": [{"method": INFO}, {"method": INFO, "uid": 1}]},
                 "sequence[1].uid: must be a text"),
                ({"method": INFO, "waitMs": 90000}, "waitMs: must be")):
            with self.subTest(pattern):
                status, answer = box.post("/api/verify", pattern)
                self.assertEqual(status, 400, answer)
                self.assertIn(error, answer["error"])

    def test_a_wait_holds_a_place_until_its_client_leaves(self):
        body = '{"method": "%s", "uid": "nobody", "waitMs": 60000}' % VERSION
        request = ("POST /api/verify HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
                   "Content-Length: %d\r\n\r\n%s" % (box.authority, len(body), body)).encode()
        held = box.hold_every_place(request, PLACES)
        try:
            status, answer = box.post("/api/verify", {"method": VERSION, "waitMs": 10})
            self.assertEqual(status, 503, answer)
            # One that does not wait needs no place.
            self.assertEqual(box.post("/api/verify", {"method": VERSION, "atLeast": 0})[0], 200)
        finally:
            for s in held:
                s.close()
        started = time.monotonic()
        while (box.post("/api/verify", {"method": VERSION, "atLeast": 0, "waitMs": 10})[0]
               != 200 and time.monotonic() - started < 10):
            time.sleep(0.1)
        self.assertLess(time.monotonic() - started, 3)


class ForgottenTest(unittest.TestCase):
    """What a test's TearDown asks: calls nothing answered, stubs never used."""

    def setUp(self):
        self.assertEqual(box.post("/api/reset", {})[0], 200)

    def test_unanswered_calls_and_unused_stubs(self):
        status, answer = box.post("/api/stubs", {"stubs": [
            {"method": INFO, "match": {"uid": "bob"}, "reply": {"uid": "bob"}},
            {"method": INFO, "match": {"uid": "dave"}}]})
        self.assertEqual(status, 201)
        used, unused = answer["ids"]
        call(INFO, {"uid": "bob"}, "bob")                 # a stub
        forgotten = call("cloud.zozurid.apis.common.UserManager/CheckPassword",
                         {"uid": "carol"}, "carol")        # no stub applies
        call(LIST, {"uid": "bob"})                         # built in
        call("cloud.zozurid.apis.common.UserManager/DeleteUser", {"uid": "bob"},
             "bob")                                        # refused: bob is no admin
        status, answer = box.notify({"uid": "alice", "deviceId": "alice-phone"})[:2]
        self.assertEqual(status, 0, answer)                # device API calls
        status, answer = box.http("GET", "/api/calls?unanswered=1")
        self.assertEqual(status, 200)
        self.assertEqual([(c["id"], c["code"]) for c in answer["calls"]],
                         [(forgotten, "UNIMPLEMENTED")])
        # With the other filters and a wait.
        self.assertEqual(len(box.http(
            "GET", "/api/calls?unanswered=1&uid=carol&wait=1&timeoutMs=2000")[1]["calls"]), 1)
        self.assertEqual(box.http("GET", "/api/calls?unanswered=1&method=ListEnd")[1],
                         {"calls": []})
        status, answer = box.http("GET", "/api/stubs?unused=1")
        self.assertEqual(status, 200)
        ids = [s["id"] for s in answer["stubs"]]
        self.assertIn(unused, ids)
        self.assertNotIn(used, ids)
        self.assertTrue(all(s["hits"] == 0 for s in answer["stubs"]))
        self.assertEqual(len(box.http("GET", "/api/stubs?unused=0")[1]["stubs"]),
                         len(ids) + 1)
        for path, error in (("/api/calls?unanswered=yes", "unanswered must be 0 or 1"),
                            ("/api/stubs?unused=2", "unused must be 0 or 1")):
            with self.subTest(path):
                self.assertEqual(box.http("GET", path), (400, {"error": error}))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
