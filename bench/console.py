"""The console's API as a suite in another language meets it, and one test
of a C++ suite, against the emulator whose console ZOZURID_BOXSIM_CONSOLE
names (bench/console runs it inside one).

  python3 bench/console.py [--requests N] [--tests N] [--cycle PROGRAM]

Per kind of request, N of them (default 20) on one kept-alive connection
and N each on a connection of its own: the median and the slowest, in ms.
The client sends each request in one write with Nagle's algorithm off,
as curl, Node's fetch and Go's http.Client do, so that what is measured is
the console's side. Then PROGRAM (zozurid-bench-cycle) with --tests.

With --resources, what the emulator (this program's parent) holds:
descriptors after 200 rounds of adding and deleting a device; threads and
descriptors with 200 idle connections to one device's port; resident set
after --quota-calls calls (default 20,000) from as many callers to a stub
with a quota by uid (once 1,500 calls of one caller have filled the
journal); and how long a waiting verification takes to answer
after its call comes when the journal is full of the method's calls.
"""

import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
from urllib.parse import urlparse

VERSION = "cloud.zozurid.apis.sys.VersionInfoService/Get"


class Console:
    def __init__(self, url, keep):
        u = urlparse(url)
        self.host, self.port, self.keep = u.hostname, u.port, keep
        self.conn = None

    def request(self, method, path, doc=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
            self.conn.connect()
            self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        body = None if doc is None else json.dumps(doc).encode()
        headers = {"Content-Type": "application/json"} if body is not None else {}
        start = time.perf_counter()
        self.conn.request(method, path, body=body, headers=headers)
        res = self.conn.getresponse()
        data = res.read()
        took = (time.perf_counter() - start) * 1000
        if res.status >= 300:
            sys.exit("bench/console.py: %s %s: %d %s" % (method, path, res.status, data[:200]))
        if not self.keep:
            self.conn.close()
            self.conn = None
        return took, (json.loads(data) if data else None)


def kinds(console, box):
    """Each kind of request: (name, a function that makes one and returns its ms)."""
    b = "/boxes/" + box
    stub = {"stubs": [{"method": VERSION, "reply": {"version": "1"}}]}
    verify = {"method": VERSION, "atMost": 5}

    def new_box():
        took, made = console.request("POST", "/api/boxes", {})
        console.request("DELETE", "/api/boxes/" + made["id"])
        return took

    def add_stub():
        took, _ = console.request("POST", b + "/api/stubs", stub)
        console.request("DELETE", b + "/api/stubs")
        return took

    return [("GET /api/state", lambda: console.request("GET", b + "/api/state")[0]),
            ("POST /api/boxes", new_box),
            ("POST /api/stubs", add_stub),
            ("POST /api/verify", lambda: console.request("POST", b + "/api/verify", verify)[0])]


def proc(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resources(url, quota_calls):
    pid = os.getppid()
    console = Console(url, True)
    _, made = console.request("POST", "/api/boxes", {})
    b = "/boxes/" + made["id"]
    print("\nwhat the emulator holds (pid %d)\n" % pid)

    before = descriptors(pid)
    for _ in range(200):
        console.request("POST", b + "/api/users/bob/devices", {"id": "tmp"})
        console.request("DELETE", b + "/api/users/bob/devices/tmp")
    print("  descriptors, 200 devices added and deleted: %d before, %d after"
          % (before, descriptors(pid)))

    _, state = console.request("GET", b + "/api/state")
    url_of = [d["deviceApiUrl"] for u in state["users"] for d in u["devices"]
              if d["deviceApiUrl"]][0]
    host, port = urlparse(url_of).hostname, urlparse(url_of).port
    threads, fds = proc(pid, "Threads"), descriptors(pid)
    idle = [socket.create_connection((host, port)) for _ in range(200)]
    time.sleep(0.5)
    print("  200 idle connections to a device's port: threads %d -> %d, descriptors %d -> %d"
          % (threads, proc(pid, "Threads"), fds, descriptors(pid)))
    for s in idle:
        s.close()

    console.request("POST", b + "/api/stubs", {"stubs": [
        {"method": VERSION, "reply": {"version": "q"},
         "quota": {"calls": 1, "perMs": 1, "by": "uid"}}]})
    # The journal full first (1000 calls by default), so that what grows
    # after is the quota's.
    for _ in range(1500):
        console.request("POST", b + "/api/try", {"method": VERSION, "request": {}, "caller": "one"})
    rss = proc(pid, "VmRSS")
    for i in range(quota_calls):
        console.request("POST", b + "/api/try",
                        {"method": VERSION, "request": {}, "caller": "caller-%d" % i})
    print("  resident set, %d calls from as many callers (quota by uid): %.1f MiB -> %.1f MiB"
          % (quota_calls, rss / 1024, proc(pid, "VmRSS") / 1024))
    console.request("DELETE", "/api/boxes/" + made["id"])

    # A box whose journal is full of the method's calls (1000, the default).
    _, made = console.request("POST", "/api/boxes", {})
    b = "/boxes/" + made["id"]
    console.request("POST", b + "/api/stubs", {"stubs": [{"method": VERSION, "reply": {}}]})
    for _ in range(1000):
        console.request("POST", b + "/api/try", {"method": VERSION, "request": {}, "caller": "x"})
    answered = {}

    def wait():
        waiter = Console(url, False)
        waiter.request("POST", b + "/api/verify",
                       {"method": VERSION, "uid": "late", "waitMs": 5000})
        answered["at"] = time.perf_counter()

    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.2)
    console.request("POST", b + "/api/try", {"method": VERSION, "request": {}, "caller": "late"})
    called = time.perf_counter()
    t.join()
    print("  a waiting verification, journal full: answered %.1f ms after its call"
          % ((answered["at"] - called) * 1000))
    console.request("DELETE", "/api/boxes/" + made["id"])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--requests", type=int, default=20)
    p.add_argument("--tests", type=int, default=40)
    p.add_argument("--cycle")
    p.add_argument("--resources", action="store_true")
    p.add_argument("--quota-calls", type=int, default=20000)
    a = p.parse_args()
    url = os.environ.get("ZOZURID_BOXSIM_CONSOLE")
    if not url:
        sys.exit("bench/console.py: run it inside zozurid-boxsim --console 127.0.0.1:0 -- ...")
    _, made = Console(url, False).request("POST", "/api/boxes", {})
    box = made["id"]
    print("console requests, %d of each, ms (median, slowest)\n" % a.requests)
    print("  %-18s %21s %21s" % ("", "kept-alive connection", "a connection each"))
    consoles = {keep: Console(url, keep) for keep in (True, False)}
    for name, _ in kinds(consoles[True], box):
        times = {True: [], False: []}
        for _ in range(a.requests):
            # The two take turns, so that other load weighs on both alike.
            for keep in (True, False):
                make = dict(kinds(consoles[keep], box))[name]
                times[keep].append(make())
        print("  %-18s %10.2f %10.2f %10.2f %10.2f" % (
            name, statistics.median(times[True]), max(times[True]),
            statistics.median(times[False]), max(times[False])))
    Console(url, False).request("DELETE", "/api/boxes/" + box)
    if a.resources:
        resources(url, a.quota_calls)
    if a.cycle:
        print("\none test (open a box, add a stub, dial through the kit, call, verify, "
              "close), %d of them\n" % a.tests)
        sys.stdout.flush()
        subprocess.run([a.cycle, str(a.tests)], check=True)
        print("\na test with a 600 ms outage: from its start to the next answered call "
              "of a connection made before it (5 of each)\n")
        sys.stdout.flush()
        subprocess.run([a.cycle, "--outage", "5"], check=True)


main()
