#!/usr/bin/env python3
"""--proxy and --capture between emulators, as a developer uses them with a
real box.

    proxy_test.py SIM NOTIFY WORKDIR

Emulator A plays the real box (stubs with replies, a stream that ends with
an error, errors, header and trailer; the built-in EndDeviceService).  B
proxies to A over plain TCP and captures; C serves B's capture with A gone
and must answer as A did.  The application inside B (the real
zozurid-notify) notifies a device that A lists: the notification lands in
B's emulated device, never in A's, and C delivers it again.  Then once over
A's Unix socket with mutual TLS.  Other calls go through a console's
/api/try.  Exit status 77: cannot run here (not root).
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boxsim_harness import Box, module_workdir  # noqa: E402

SIM, NOTIFY, WORKDIR = sys.argv[1:4]

VERSION = "cloud.zozurid.apis.sys.VersionInfoService/Get"
QUERY_TASK = "cloud.zozurid.apis.common.FileTransferService/QueryTask"
DELETE_TASK = "cloud.zozurid.apis.common.FileTransferService/DeleteTask"
USER_INFO = "cloud.zozurid.apis.common.UserManager/QueryUserInfo"
LIST_DEVICES = "cloud.zozurid.apis.common.EndDeviceService/ListEndDevices"
SUBVOL_INFO = "cloud.zozurid.apis.sys.BtrfsUtil/SubvolInfo"
MOUNT_DISK = "cloud.zozurid.apis.common.PeripheralDeviceService/MountDisk"

USERS = [{"uid": "alice", "role": "admin", "devices": [{"id": "alice-tv", "name": "TV"}]},
         {"uid": "bob", "devices": []}]

# The "real box".
BOX = {
    "app": {"permissions": ["USER_DOCUMENT"]},
    "users": USERS,
    "stubs": [
        {"method": VERSION, "reply": {"version": "7.1.0"},
         "header": {"x-box": "a"}, "trailer": {"x-took": "3ms"}},
        {"method": QUERY_TASK, "match": {"id": "t1"},
         "replies": [{"fileName": "a.txt", "status": "Transmitting"},
                     {"fileName": "a.txt", "status": "Finished"}],
         "error": {"code": "ABORTED", "message": "queue closed"},
         "header": {"x-queue": "q1"}, "trailer": {"x-left": "0"}},
        # Answers only a call that carries alice's uid: the proxy forwards
        # it.  Templated: the capture keeps what it gave.
        {"method": USER_INFO, "metadata": {"x-zdlapi-uid": "alice"},
         "reply": {"uid": "{{request.uid}}", "nickname": "Alice ({{metadata.x-zdlapi-uid}})"}},
        {"method": USER_INFO, "error": {"code": "NOT_FOUND", "message": "no such user"},
         "header": {"x-why": "lookup"}, "trailer": {"x-retry": "no"}},
        {"method": DELETE_TASK, "delayMs": 20000},
        {"method": MOUNT_DISK, "reply": {}},
    ],
}

# The developer's own registry: no USER_DOCUMENT (MountDisk is refused),
# alice without devices, and one stub of its own.
LOCAL = {
    "app": {"permissions": []},
    "users": [{"uid": "alice", "role": "admin"}, {"uid": "bob"}],
    "stubs": [{"method": QUERY_TASK, "match": {"id": "local"},
               "replies": [{"fileName": "local.txt"}]}],
}

# What the application inside the proxy sends with zozurid-notify.
NOTE = {"uid": "alice", "title": "Dinner", "body": "at 7"}

# (method, request, caller): answered by the box.
CALLS = [
    (VERSION, {}, None),
    (QUERY_TASK, {"id": "t1"}, None),
    (USER_INFO, {"uid": "alice"}, "alice"),
    (USER_INFO, {"uid": "bob"}, "bob"),
    (LIST_DEVICES, {"uid": "alice"}, None),
    # Nothing answers it on the box: its error comes without a header.
    (SUBVOL_INFO, {}, None),
]


def answer(box, method, request, caller=None, timeout_ms=10000):
    status, out = box.post("/api/try", {"method": method, "request": request,
                                        "caller": caller, "timeoutMs": timeout_ms})
    assert status == 200, out
    return out


def seen(out):
    """What a caller sees of an answer."""
    return {k: out.get(k) for k in ("code", "message", "reply", "replies", "header", "trailer")}


def without_urls(seen_answer):
    """An answer with its devices' device API URLs left out, which differ by box."""
    out = json.loads(json.dumps(seen_answer))
    for device in (out.get("reply") or {}).get("devices", []):
        device.pop("deviceApiUrl", None)
    return out


def device_urls(box, uid):
    """{device id: device API URL} of the user's devices as the box has them."""
    status, state = box.http("GET", "/api/state")
    assert status == 200, state
    return {d["id"]: d["deviceApiUrl"] for u in state["users"] if u["uid"] == uid
            for d in u["devices"]}


def notifications(box):
    status, state = box.http("GET", "/api/state")
    assert status == 200, state
    return [(n["uid"], n["deviceId"], n["title"]) for n in state["notifications"]]


def calls(box, method):
    status, out = box.http("GET", "/api/calls?method=" + method)
    assert status == 200, out
    return out["calls"]


def write(path, doc):
    with open(path, "w") as f:
        json.dump(doc, f)
    return path


def read_capture(path, stubs, timeout=10):
    """The capture once it holds `stubs` stubs (or whatever it holds at the timeout)."""
    deadline = time.monotonic() + timeout
    while True:
        with open(path) as f:
            captured = json.load(f)
        if len(captured["stubs"]) >= stubs or time.monotonic() > deadline:
            return captured
        time.sleep(0.05)


def tcp_address(box):
    with open(box.err_path) as f:
        for line in f:
            if "gateway also at " in line:
                return line.split("gateway also at ")[1].split()[0]
    raise AssertionError("no TCP gateway")


def setUpModule():
    global workdir
    workdir = module_workdir(WORKDIR, "proxy-")


def tearDownModule():
    shutil.rmtree(workdir, ignore_errors=True)


class ProxyCaptureReplayTest(unittest.TestCase):
    """A plays the box, B proxies and captures, C replays the capture."""

    @classmethod
    def setUpClass(cls):
        cls.a = Box(SIM, workdir, write(os.path.join(workdir, "box.json"), BOX),
                    args=["--tcp", "127.0.0.1:0"], name="a")
        cls.target = tcp_address(cls.a)
        cls.capture = os.path.join(workdir, "captured.json")
        cls.b = Box(SIM, workdir, write(os.path.join(workdir, "local.json"), LOCAL),
                    args=["--proxy", cls.target, "--capture", cls.capture], name="b",
                    notify=NOTIFY)
        cls.direct = [seen(answer(cls.a, *c)) for c in CALLS]
        cls.proxied = [answer(cls.b, *c) for c in CALLS]
        cls.notified = cls.b.notify(NOTE)

    @classmethod
    def tearDownClass(cls):
        for box in (cls.a, cls.b):
            if box.proc.poll() is None:
                box.stop()

    def test_1_proxy_passes_the_box_answers_back_unchanged(self):
        for call, direct, proxied in zip(CALLS, self.direct, self.proxied):
            with self.subTest(call=call):
                # A listing names the devices that B emulates (below).
                self.assertEqual(without_urls(seen(proxied)), without_urls(direct))
                self.assertEqual(proxied["call"]["answeredBy"], "proxy")
        # Sanity: the answers are the box's, not the local registry's.
        self.assertEqual(self.direct[1]["replies"][1]["status"], "Finished")
        self.assertEqual((self.direct[1]["code"], self.direct[1]["header"]["x-queue"],
                          self.direct[1]["trailer"]["x-left"]), ("ABORTED", "q1", "0"))
        self.assertEqual(self.direct[2]["reply"], {"uid": "alice", "nickname": "Alice (alice)"})
        self.assertEqual((self.direct[3]["code"], self.direct[3]["header"]["x-why"]),
                         ("NOT_FOUND", "lookup"))
        self.assertEqual(self.direct[4]["reply"]["devices"][0]["uniqueDeivceId"], "alice-tv")
        self.assertEqual(self.direct[5]["code"], "UNIMPLEMENTED")
        # The box saw each caller's uid.
        self.assertEqual([c["uid"] for c in calls(self.a, USER_INFO) if c["transport"] == "tcp"],
                         ["alice", "bob"])

    def test_2_listed_devices_are_emulated_and_notifications_stay_in_them(self):
        listed = self.proxied[CALLS.index((LIST_DEVICES, {"uid": "alice"}, None))]
        urls = device_urls(self.b, "alice")
        self.assertEqual(list(urls), ["alice-tv"])
        self.assertEqual([d["deviceApiUrl"] for d in listed["reply"]["devices"]],
                         [urls["alice-tv"]])
        self.assertNotEqual(urls["alice-tv"], device_urls(self.a, "alice")["alice-tv"])
        # The journal shows what the application got.
        for call in calls(self.b, LIST_DEVICES):
            self.assertEqual([d["deviceApiUrl"] for d in call["reply"]["devices"]],
                             [urls["alice-tv"]])

        rc, summary, err = self.notified
        self.assertEqual(rc, 0, err)
        self.assertEqual([(t["device"]["uniqueDeviceId"], t["ok"]) for t in summary["targets"]],
                         [("alice-tv", True)])
        self.assertEqual(notifications(self.b), [("alice", "alice-tv", "Dinner")])
        self.assertIn('notification on alice-tv ("TV", user alice): title "Dinner"',
                      self.b.output())
        # Nothing reached the box's own device.
        self.assertEqual(notifications(self.a), [])
        status, got = self.a.http("GET", "/api/calls")
        self.assertEqual([c for c in got["calls"] if c["transport"] == "device"], [])

    def test_3_local_stubs_and_refusals_stay_local(self):
        local = answer(self.b, QUERY_TASK, {"id": "local"})
        self.assertEqual((local["code"], local["replies"], local["call"]["answeredBy"]),
                         ("OK", [{"fileName": "local.txt"}], "reg-0"))
        refused = answer(self.b, MOUNT_DISK, {})
        self.assertEqual(refused["code"], "PERMISSION_DENIED")
        self.assertIn("USER_DOCUMENT", refused["message"])
        self.assertEqual([c["request"] for c in calls(self.a, QUERY_TASK)
                          if c["transport"] == "tcp"], [{"id": "t1"}])
        self.assertEqual(calls(self.a, MOUNT_DISK), [])

    def test_4_the_caller_deadline_ends_the_forwarded_call(self):
        out = answer(self.b, DELETE_TASK, {"id": "slow"}, timeout_ms=300)
        self.assertEqual(out["code"], "DEADLINE_EXCEEDED")
        # The box's call ended with the caller's, long before its 20 s delay:
        # the forwarded call carries the caller's deadline, which passed.
        status, got = self.a.http("GET", "/api/calls?method=%s&wait=1&timeoutMs=10000"
                                  % DELETE_TASK, timeout=15)
        self.assertEqual(status, 200)
        self.assertEqual([(c["inFlight"], c["code"]) for c in got["calls"]],
                         [(False, "DEADLINE_EXCEEDED")])

    def test_5_replay_answers_as_the_box_did(self):
        # Written off the calls' path, within a second.
        answered = [c for c in CALLS if c[0] != LIST_DEVICES]
        captured = read_capture(self.capture, stubs=1 + len(answered))
        # The local registry, its own stub first, then one stub per distinct
        # call the box answered: not the cancelled one, and no listing: the
        # devices it named are alice's devices now.
        self.assertEqual(captured["users"], [
            {"uid": "alice", "role": "admin", "devices": [
                {"id": "alice-tv", "name": "TV", "remarkName": "", "model": "", "online": True,
                 "mobile": False, "tv": False, "deviceApi": True}]},
            {"uid": "bob"}])
        self.assertEqual(captured["app"], LOCAL["app"])
        self.assertEqual(captured["stubs"][0], LOCAL["stubs"][0])
        self.assertEqual([s["method"] for s in captured["stubs"][1:]], [c[0] for c in answered])
        self.assertEqual(captured["stubs"][2]["match"], {"id": "t1"})
        self.assertEqual(captured["stubs"][3]["reply"], {"uid": "alice", "nickname": "Alice (alice)"})

        # A gone: B cannot reach it, at once and with the reason.
        self.a.stop()
        out = answer(self.b, VERSION, {}, timeout_ms=20000)
        self.assertEqual(out["code"], "UNAVAILABLE")
        self.assertTrue(out["message"].startswith("proxy %s: " % self.target), out["message"])
        self.assertEqual(self.b.stop(), 0)
        with open(self.capture) as f:
            self.assertEqual(json.load(f), captured)
        with open(self.b.err_path) as f:
            self.assertIn("%d stub(s) and 1 device(s) captured into %s" %
                          (len(answered), self.capture), f.read())

        c = Box(SIM, workdir, self.capture, name="c", notify=NOTIFY)
        try:
            for call, direct in zip(CALLS, self.direct):
                with self.subTest(call=call):
                    self.assertEqual(without_urls(seen(answer(c, *call))), without_urls(direct))
            self.assertEqual(answer(c, MOUNT_DISK, {})["code"], "PERMISSION_DENIED")
            rc, summary, err = c.notify(NOTE)
            self.assertEqual(rc, 0, err)
            self.assertEqual(notifications(c), [("alice", "alice-tv", "Dinner")])
        finally:
            c.stop()


class MutualTlsTest(unittest.TestCase):
    """unix:PATH with the box's credential files, as on a real box."""

    def test_unix_socket_with_the_box_credentials(self):
        local = write(os.path.join(workdir, "local-tls.json"), LOCAL)
        a = Box(SIM, workdir, write(os.path.join(workdir, "box-tls.json"), BOX), name="tls-a")
        boxes = [a]
        try:
            # A's private /vuzuzi, seen from outside its mount namespace.
            root = "/proc/%d/root/vuzuzi/run" % a.proc.pid
            target = "unix:%s/sys/raz-apis.socket" % root
            b = Box(SIM, workdir, local, args=["--proxy", target, "--proxy-certs", root + "/certs",
                                        "--log", os.path.join(workdir, "tls-b.log")],
                    name="tls-b")
            boxes.append(b)
            out = answer(b, VERSION, {})
            self.assertEqual((out["code"], out["reply"], out["header"].get("x-box")),
                             ("OK", {"version": "7.1.0"}, "a"))

            # A box CA that did not sign A's gateway certificate: refused.
            wrong = os.path.join(workdir, "wrong-certs")
            os.makedirs(wrong, exist_ok=True)
            for name in ("app.crt", "app.key"):
                shutil.copy(os.path.join(root, "certs", name), wrong)
            shutil.copy("/proc/%d/root/vuzuzi/run/certs/box.crt" % b.proc.pid, wrong)
            w = Box(SIM, workdir, local, args=["--proxy", target, "--proxy-certs", wrong],
                    name="tls-wrong")
            boxes.append(w)
            out = answer(w, VERSION, {})
            self.assertEqual(out["code"], "UNAVAILABLE")
            self.assertTrue(out["message"].startswith("proxy %s: " % target), out["message"])
            self.assertRegex(out["message"].lower(), "ssl|tls|handshake|certificate")

            # The key goes nowhere.
            with open(os.path.join(wrong, "app.key")) as f:
                key = [l for l in f.read().splitlines() if l and not l.startswith("-----")]
            for box in (b, w):
                box.stop()
            for path in (b.out_path, b.err_path, w.out_path, w.err_path,
                         os.path.join(workdir, "tls-b.log")):
                with open(path) as f:
                    text = f.read()
                for line in key:
                    self.assertNotIn(line, text)
        finally:
            for box in boxes:
                if box.proc.poll() is None:
                    box.stop()

    def test_usage_and_credential_errors(self):
        empty = os.path.join(workdir, "no-certs")
        os.makedirs(empty, exist_ok=True)
        local = write(os.path.join(workdir, "watched.json"), LOCAL)
        notes = os.path.join(workdir, "notes.txt")
        with open(notes, "w") as f:
            f.write("not a registry\n")
        cases = [
            # (arguments, exit status, message part)
            (["--proxy", "unix:/x"], 2, "--proxy \"unix:/x\" needs --proxy-certs DIR"),
            (["--proxy", "nowhere"], 2, "give HOST:PORT"),
            (["--capture", "c.json"], 2, "--capture needs --proxy"),
            # A capture into the watched registry would feed on itself.
            (["--registry", local, "--watch", "--proxy", "127.0.0.1:9", "--capture", local], 2,
             "--capture needs another file"),
            # The export at exit would replace the capture, even by another
            # name of a file that does not exist yet.
            (["--proxy", "127.0.0.1:9", "--capture", local, "--export-on-exit", local], 2,
             "--export-on-exit writes its file over the --capture file"),
            (["--proxy", "127.0.0.1:9", "--capture", os.path.join(workdir, "new.json"),
              "--export-on-exit", os.path.join(workdir, ".", "new.json")], 2,
             "--export-on-exit writes its file over the --capture file"),
            (["--proxy", "unix:/x", "--proxy-certs", empty], 1, empty + "/app.crt"),
            (["--capture-ignore", "uid"], 2, "--capture-ignore and --capture-match need --capture"),
            (["--proxy", "127.0.0.1:9", "--capture", "c.json", "--capture-ignore", "uid,nope"], 2,
             'no request of the gateway has a field "nope"'),
            (["--proxy", "127.0.0.1:9", "--capture", "c.json", "--capture-match",
              "cloud.zozurid.apis.common.FileTransferService/QueryTask=idd"], 2,
             'no field "idd" in cloud.zozurid.apis.common.TaskID'),
            # A file that holds something else is never written over.
            (["--proxy", "127.0.0.1:9", "--capture", notes], 1, "holds no registry to add to"),
        ]
        for args, code, part in cases:
            with self.subTest(args=args):
                r = subprocess.run([SIM] + args + ["--", "true"], capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(part, r.stderr)
        with open(notes) as f:
            self.assertEqual(f.read(), "not a registry\n")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
