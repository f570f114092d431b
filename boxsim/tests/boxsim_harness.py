"""A serving zozurid-boxsim for the Python tests of its console and API."""

import http.client
import json
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time


class Box:
    """A serving emulator with its console, started as a developer starts it."""

    def __init__(self, sim, workdir, registry=None, args=(), console="127.0.0.1:0",
                 notify=None, name="boxsim"):
        self.notify_path = notify
        self.err_path = os.path.join(workdir, name + ".err")
        self.out_path = os.path.join(workdir, name + ".out")
        cmd = [sim, "--console", console] + list(args)
        if registry:
            cmd += ["--registry", registry]
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=err)
        deadline = time.monotonic() + 30
        err = ""
        while time.monotonic() < deadline:
            with open(self.err_path) as f:
                err = f.read()
            m = re.search(r"console: (http://([^/]+)/)\n", err)
            if m and "serving until" in err:
                self.url, self.authority = m.group(1), m.group(2)
                self.host, _, port = self.authority.rpartition(":")
                self.port = int(port)
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.proc.kill()
        raise AssertionError("the emulator did not serve its console:\n" + err)

    def stop(self):
        self.proc.terminate()
        return self.proc.wait(timeout=20)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def notify(self, request, gateway=None):
        """Runs the real zozurid-notify inside the box: (status, summary, stderr).
        With `gateway`, it dials that address (VUZUZI_API_GATEWAY_ADDRESS)."""
        env = ["env", "VUZUZI_API_GATEWAY_ADDRESS=" + gateway] if gateway else []
        r = subprocess.run(["nsenter", "-m", "-t", str(self.proc.pid), "--"] + env +
                           [self.notify_path],
                           input=json.dumps(request), capture_output=True, text=True,
                           timeout=40)
        summary = json.loads(r.stdout) if r.stdout.strip() else None
        return r.returncode, summary, r.stderr

    def http(self, method, path, body=None, headers=None, timeout=10):
        """(status, JSON answer) of one request; Host is the console's own by default."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        h = {"Host": self.authority}
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        if res.getheader("Content-Type", "").startswith("application/json"):
            return res.status, json.loads(data)
        return res.status, data

    def post(self, path, doc):
        """(status, JSON answer) of a POST of `doc` as the page sends it."""
        return self.http("POST", path, json.dumps(doc),
                         {"Content-Type": "application/json", "Origin": "http://" + self.authority})

    def raw(self, request, timeout=10):
        """A socket that has sent the bytes `request` to the console."""
        s = socket.create_connection((self.host, self.port), timeout=timeout)
        s.sendall(request)
        return s

    def hold_every_place(self, request, places):
        """Sockets whose requests `request` (each one that waits, as a wait
        or a try does) hold every one of the `places` the console gives
        such requests, all of its boxes together."""
        probe = {"method": "cloud.zozurid.apis.sys.VersionInfoService/Get",
                 "uid": "probe", "waitMs": 1}
        held = [self.raw(request) for _ in range(places)]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.post("/api/verify", probe)[0] == 503:
                return held
            # A request that came while a probe, or a client that had left,
            # still held a place was refused at once: it is sent again.
            ready, _, _ = select.select(held, [], [], 0.05)
            for s in ready:
                held[held.index(s)] = self.raw(request)
                s.close()
        for s in held:
            s.close()
        raise AssertionError("%d requests did not come to hold every place" % places)

    def sanitized(self):
        """Whether the emulator runs under AddressSanitizer, whose quarantine
        of freed memory makes its resident set say nothing of leaks."""
        with open("/proc/%d/maps" % self.proc.pid) as f:
            return "libasan" in f.read()

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def module_workdir(parent, prefix):
    """A fresh folder under `parent` for a test module whose box needs
    root; when not root, says the module is skipped and exits with 77."""
    if os.geteuid() != 0:
        print("skipped: needs root", file=sys.stderr)
        sys.exit(77)
    os.makedirs(parent, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=parent)


def registry_with_stubs(registry, stubs, workdir):
    """The path of a copy of the registry file `registry`, written into
    `workdir`, whose "stubs" are `stubs`."""
    with open(registry) as f:
        doc = json.load(f)
    doc["stubs"] = stubs
    path = os.path.join(workdir, "registry.json")
    with open(path, "w") as f:
        json.dump(doc, f)
    return path


def read_head(sock):
    """The status code and the header block of the response on `sock`."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    return status, head.decode("latin-1"), rest
