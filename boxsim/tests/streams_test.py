#!/usr/bin/env python3
"""Streams held open over the console's HTTP API: a stub with "hold" keeps
a server stream open after its replies; the test waits for it to open
(GET /api/calls?held=1&wait=1), writes more replies
(POST /api/calls/ID/messages) and ends it (POST /api/calls/ID/end), or its
client cancels it, or its box's reset or close ends it.

    streams_test.py SIM REGISTRY WORKDIR

Starts zozurid-boxsim serving REGISTRY with --console 127.0.0.1:0; the
streams' client is the console's own POST /api/try, which answers once the
stream ends.  Exit status 77: cannot run here (not root).
"""

import json
import os
import shutil
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxsim_harness import Box, module_workdir, registry_with_stubs  # noqa: E402

SIM, REGISTRY, WORKDIR = sys.argv[1:4]

TASK = "cloud.zozurid.apis.common.FileTransferService/QueryTask"
VERSION = "cloud.zozurid.apis.sys.VersionInfoService/Get"
RETRY = {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": "2s"}
HELD = {"method": TASK, "hold": True, "replies": [{"fileName": "a.txt", "status": "Paused"}]}


def setUpModule():
    global box, workdir
    workdir = module_workdir(WORKDIR, "streams-")
    with open(REGISTRY) as f:
        stubs = [HELD] + json.load(f).get("stubs", [])
    box = Box(SIM, workdir, registry_with_stubs(REGISTRY, stubs, workdir))


def tearDownModule():
    box.stop()
    shutil.rmtree(workdir, ignore_errors=True)


class Stream:
    """A QueryTask call through POST /api/try, open once it is journaled as
    held; `answer` is the try's answer once the stream has ended."""

    def __init__(self, prefix="", timeout_ms=30000):
        self.prefix = prefix
        self.answer = None
        self.thread = threading.Thread(target=self._try, args=(timeout_ms,))
        self.thread.start()
        status, listed = box.http(
            "GET", prefix + "/api/calls?method=QueryTask&held=1&wait=1&timeoutMs=10000",
            timeout=20)
        assert status == 200 and len(listed["calls"]) == 1, listed
        self.id = listed["calls"][0]["id"]

    def _try(self, timeout_ms):
        self.answer = box.post(self.prefix + "/api/try", {
            "method": TASK, "request": {"id": "t1"}, "timeoutMs": timeout_ms})

    def send(self, message):
        return box.post("%s/api/calls/%d/messages" % (self.prefix, self.id),
                        {"message": message})

    def end(self, body):
        return box.post("%s/api/calls/%d/end" % (self.prefix, self.id), body)

    def ended(self):
        self.thread.join(30)
        status, answer = self.answer
        assert status == 200, answer
        return answer

    def journaled(self):
        _, listed = box.http("GET", self.prefix + "/api/calls?method=QueryTask")
        return [c for c in listed["calls"] if c["id"] == self.id][0]


class HeldStreamTest(unittest.TestCase):

    def setUp(self):
        self.assertEqual(box.post("/api/reset", {})[0], 200)

    def test_fed_and_ended_by_the_test(self):
        for end, code, message, details in [
            ({"code": "OK"}, "OK", "", None),
            ({"code": "ABORTED", "message": "queue closed", "details": [RETRY]},
             "ABORTED", "queue closed", [RETRY]),
        ]:
            with self.subTest(code=code):
                self.assertEqual(box.post("/api/reset", {})[0], 200)
                s = Stream()
                self.assertEqual(s.send({"fileName": "a.txt", "status": "Transmitting"}), (200, {}))
                # The journal shows the stream in flight with its replies so far.
                call = s.journaled()
                self.assertEqual((call["inFlight"], call["held"]), (True, True))
                self.assertEqual([r["status"] for r in call["replies"]], ["Paused", "Transmitting"])
                self.assertEqual(s.send({"fileName": "a.txt", "status": "Finished"}), (200, {}))
                self.assertEqual(s.end(end), (200, {}))
                answer = s.ended()
                self.assertEqual((answer["code"], answer["message"]), (code, message))
                self.assertEqual([r["status"] for r in answer["replies"]],
                                 ["Paused", "Transmitting", "Finished"])
                call = s.journaled()
                self.assertEqual((call["inFlight"], call["held"], call["code"]),
                                 (False, True, code))
                self.assertEqual(call.get("details"), details)
                self.assertEqual(call["replyCount"], 3)
                # Once ended, the stream takes nothing more.
                self.assertEqual(s.send({})[0], 409)
                self.assertEqual(s.end({"code": "OK"}), (409, {"error": "call %d has ended" % s.id}))

    def test_its_client_cancels_it(self):
        s = Stream(timeout_ms=1500)
        answer = s.ended()
        self.assertEqual(answer["code"], "DEADLINE_EXCEEDED")
        call = s.journaled()
        # The client gave up at its deadline: journaled as the deadline.
        self.assertEqual((call["inFlight"], call["code"], call["message"]),
                         (False, "DEADLINE_EXCEEDED", "the client's deadline passed"))
        self.assertEqual(s.send({})[0], 409)

    def test_a_reset_or_closing_its_box_ends_it(self):
        s = Stream()
        self.assertEqual(box.post("/api/reset", {})[0], 200)
        self.assertEqual(s.ended()["code"], "CANCELLED")
        status, other = box.post("/api/boxes", {})
        self.assertEqual(status, 201, other)
        s = Stream("/boxes/" + other["id"])
        self.assertEqual(box.http("DELETE", "/api/boxes/" + other["id"])[0], 204)
        self.assertEqual(s.ended()["code"], "CANCELLED")

    def test_refusals(self):
        s = Stream()
        status, done = box.post("/api/try", {"method": VERSION, "request": {}})
        self.assertEqual(status, 200, done)
        version = done["call"]["id"]
        cases = [
            ("/api/calls/%d/messages" % s.id, {"message": {"fileNam": "a"}}, 400,
             'message: no field "fileNam" in cloud.zozurid.apis.common.Task'),
            ("/api/calls/%d/messages" % s.id, {"message": {"status": "Lost"}}, 400,
             "message"),
            ("/api/calls/%d/messages" % s.id, {"reply": {}}, 400,
             'the body must be {"message": {...}}, a cloud.zozurid.apis.common.Task'),
            ("/api/calls/%d/end" % s.id, {"code": "BROKEN"}, 400,
             '"code" must name a gRPC status other than OK'),
            ("/api/calls/%d/end" % s.id, {"code": "ABORTED", "details": [{"retryDelay": "2s"}]},
             400, "details[0]"),
            ("/api/calls/%d/end" % s.id, {"code": "OK", "message": "x"}, 400, 'unknown key "message"'),
            ("/api/calls/%d/end" % version, {"code": "OK"}, 409, "call %d has ended" % version),
            ("/api/calls/999999/messages", {"message": {}}, 404, "no call 999999"),
            ("/api/calls/abc/end", {"code": "OK"}, 404, 'no call "abc"'),
        ]
        for path, body, status, error in cases:
            with self.subTest(path=path, body=body):
                got, answer = box.post(path, body)
                self.assertEqual(got, status, answer)
                self.assertIn(error, answer["error"])
        # The refusals left the stream as it was.
        self.assertEqual(s.end({"code": "OK"}), (200, {}))
        self.assertEqual([r["status"] for r in s.ended()["replies"]], ["Paused"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
