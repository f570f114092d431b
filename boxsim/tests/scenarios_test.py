#!/usr/bin/env python3
"""Scenarios over the console's HTTP API: stubs that take turns as calls
move a scenario's state, GET and PUT /api/scenarios, a reset, a box of its
own, and the closest stub's words when only the state keeps a stub out.

    scenarios_test.py SIM REGISTRY WORKDIR

Starts zozurid-boxsim serving REGISTRY with --console 127.0.0.1:0 and calls
its gateway through POST /api/try.  Exit status 77: cannot run here (not
root).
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

VERSION = "cloud.zozurid.apis.sys.VersionInfoService/Get"
TASK = "cloud.zozurid.apis.common.FileTransferService/QueryTask"

# A job that goes Started -> Queued -> Running -> Done, one step per call.
STEPS = [
    {"method": VERSION, "scenario": "job", "state": "Started", "newState": "Queued",
     "reply": {"version": "queued"}},
    {"method": VERSION, "scenario": "job", "state": "Queued", "newState": "Running",
     "reply": {"version": "running"}},
    {"method": VERSION, "scenario": "job", "state": "Running", "newState": "Done",
     "reply": {"version": "done"}},
]


def setUpModule():
    global box, workdir
    workdir = module_workdir(WORKDIR, "scenarios-")
    box = Box(SIM, workdir, registry_with_stubs(REGISTRY, STEPS, workdir))


def tearDownModule():
    box.stop()
    shutil.rmtree(workdir, ignore_errors=True)


def put(path, doc):
    return box.http("PUT", path, json.dumps(doc), {"Content-Type": "application/json"})


class ScenarioTest(unittest.TestCase):

    def setUp(self):
        self.assertEqual(box.post("/api/reset", {})[0], 200)

    def version(self, prefix=""):
        status, answer = box.post(prefix + "/api/try", {"method": VERSION, "request": {}})
        self.assertEqual(status, 200, answer)
        return answer["reply"]["version"] if answer["code"] == "OK" else answer["message"]

    def states(self, prefix=""):
        status, answer = box.http("GET", prefix + "/api/scenarios")
        self.assertEqual(status, 200, answer)
        return {s["name"]: s["state"] for s in answer["scenarios"]}

    def test_calls_put_and_reset_move_the_scenario(self):
        self.assertEqual(self.states(), {"job": "Started"})
        self.assertEqual([self.version() for _ in range(3)], ["queued", "running", "done"])
        self.assertEqual(self.states(), {"job": "Done"})
        # In "Done" no stub applies: the closest says which state it needs.
        self.assertEqual(self.version(), VERSION + ': no stub applies; closest: reg-0 (scenario '
                         '"job" is in state "Done", the stub needs "Started")')
        self.assertEqual(put("/api/scenarios/job", {"state": "Running"}),
                         (200, {"name": "job", "state": "Running"}))
        self.assertEqual(self.version(), "done")
        self.assertEqual(box.post("/api/reset", {})[0], 200)
        self.assertEqual(self.states(), {"job": "Started"})
        self.assertEqual(self.version(), "queued")

    def test_the_closest_stub_names_the_state_it_needs(self):
        upload = {"method": TASK, "scenario": "upload", "state": "Queued", "replies": []}
        status, added = box.post("/api/stubs", {"stubs": [upload]})
        self.assertEqual(status, 201, added)
        status, answer = box.post("/api/try", {"method": TASK, "request": {}})
        self.assertEqual((status, answer["code"]), (200, "UNIMPLEMENTED"), answer)
        self.assertEqual(answer["message"], TASK + ': no stub applies; closest: ' +
                         added["ids"][0] + ' (scenario "upload" is in state "Started", the stub '
                         'needs "Queued")')
        self.assertEqual(put("/api/scenarios/upload", {"state": "Queued"})[0], 200)
        status, answer = box.post("/api/try", {"method": TASK, "request": {}})
        self.assertEqual(answer["code"], "OK", answer)

    def test_added_stubs_and_export_keep_the_keys(self):
        extra = {"method": VERSION, "scenario": "late", "state": "Late", "reply": {"version": "x"}}
        status, answer = box.post("/api/stubs", {"stubs": [extra]})
        self.assertEqual(status, 201, answer)
        self.assertEqual(self.states(), {"job": "Started", "late": "Started"})
        _, listed = box.http("GET", "/api/stubs")
        self.assertEqual({k: listed["stubs"][0][k] for k in ("scenario", "state")},
                         {"scenario": "late", "state": "Late"})
        _, exported = box.http("GET", "/api/export")
        self.assertEqual(exported["stubs"][:4], [extra] + STEPS)

    def test_calls_at_once_move_a_scenario_once(self):
        race = [{"method": VERSION, "scenario": "race", "state": "Started", "newState": "Gone",
                 "reply": {"version": "first"}},
                {"method": VERSION, "scenario": "race", "state": "Gone",
                 "reply": {"version": "later"}}]
        self.assertEqual(box.post("/api/stubs", {"stubs": race})[0], 201)
        got = []
        threads = [threading.Thread(target=lambda: got.append(self.version()))
                   for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(sorted(got), ["first"] + ["later"] * 15)

    def test_each_box_has_its_own_states(self):
        status, other = box.post("/api/boxes", {})
        self.assertEqual(status, 201, other)
        prefix = "/boxes/" + other["id"]
        try:
            self.assertEqual(self.version(prefix), "queued")
            self.assertEqual(self.states(prefix), {"job": "Queued"})
            self.assertEqual(self.states(), {"job": "Started"})
            self.assertEqual(put(prefix + "/api/scenarios/job", {"state": "Done"})[0], 200)
            self.assertEqual(self.states(), {"job": "Started"})
        finally:
            box.http("DELETE", "/api/boxes/" + other["id"])

    def test_refusals(self):
        cases = [
            ("/api/scenarios/jobb", {"state": "Done"}, 404,
             'no stub names scenario "jobb"'),
            ("/api/scenarios/job", {"state": ""}, 400,
             "state must be 1 to 200 printable characters"),
            ("/api/scenarios/job", {}, 400, "state must be 1 to 200 printable characters"),
            ("/api/scenarios/job", {"state": 3}, 400, '"state" must be a text, not a number'),
            ("/api/scenarios/job", {"state": "Done", "x": 1}, 400, 'unknown key "x"'),
            ("/api/scenarios/job/x", {"state": "Done"}, 404, "write PUT /api/scenarios/NAME"),
        ]
        for path, body, status, error in cases:
            with self.subTest(path=path, body=body):
                got, answer = put(path, body)
                self.assertEqual(got, status, answer)
                self.assertIn(error, answer["error"])
        self.assertEqual(self.states(), {"job": "Started"})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
