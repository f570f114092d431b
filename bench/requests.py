#!/usr/bin/env python3
"""Cost of decoding large requests: zozurid-notify next to Python's json.load.

    bench/requests.py PROGRAM SPAWNER [--runs N] [--dir DIR] [--python PYTHON]

Writes three requests to a temporary directory (or DIR): a small one, one of
100 MB whose bulk is one string under an ignored key, and one of about 70 MB
made of a million small ignored objects with escapes and numbers. Each has
"uid":"" last, so zozurid-notify reads and decodes all of it and then ends
with "uid is required" before any network work: what is timed is reading
and decoding. Python reads the same file with json.load, which builds every
object: Debian's /usr/bin/python3, unless --python names another (other
builds of Python, such as one from pyenv first on PATH, can be a third
slower and would flatter the ratio). Runs alternate between the two,
started by the benchmark's spawner (SPAWNER, spawner.cc), which reports
each one's CPU (user+sys) and peak resident set. Prints medians, and the
two limits: CPU at most a quarter of Python's, peak RSS at most twice that
of the small request.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile


def write_requests(directory):
    small = os.path.join(directory, "small.json")
    with open(small, "w") as f:
        f.write('{"title":"Backup done","body":"3 files","uid":""}')
    string = os.path.join(directory, "string-100mb.json")
    with open(string, "w") as f:
        f.write('{"x":"')
        chunk = "a" * (1 << 20)
        for _ in range(100):
            f.write(chunk)
        f.write('","uid":""}')
    objects = os.path.join(directory, "objects-1m.json")
    with open(objects, "w") as f:
        f.write('{"x":[')
        for i in range(1000000):
            f.write('%s{"k":"caf\\u00e9 \\"%d\\"\\n","n":-%d.25e-3,"ok":[true,null],"z":0}'
                    % ("," if i else "", i, i))
        f.write('],"uid":""}')
    return [("small request", small), ("100 MB, one ignored string", string),
            ("~70 MB, 1M ignored objects", objects)]


class Spawner:
    """The benchmark's spawner (spawner.cc): the programs it starts report
    their own peak resident set, not this script's."""

    def __init__(self, path, directory):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.out = os.path.join(directory, "stdout")
        self.err = os.path.join(directory, "stderr")

    def run(self, program, stdin_path):
        """CPU seconds, peak RSS in KiB, exit status, stdout, stderr."""
        self.proc.stdin.write("%s\t%s\t%s\t%s\t%d\n"
                              % (program, stdin_path, self.out, self.err, 600000))
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().split()
        if not reply or reply[0] != "ok":
            sys.exit("spawner: %s" % " ".join(reply))
        exit_code, user_us, sys_us, maxrss = (int(reply[1]), int(reply[4]),
                                              int(reply[5]), int(reply[6]))
        self.last_wall = int(reply[3]) / 1e9  # seconds
        with open(self.out, "rb") as f:
            out = f.read()
        with open(self.err, "rb") as f:
            err = f.read()
        return (user_us + sys_us) / 1e6, maxrss, exit_code, out, err


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("spawner")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir")
    parser.add_argument("--python", default="/usr/bin/python3"
                        if os.path.exists("/usr/bin/python3") else sys.executable)
    args = parser.parse_args()

    tmp = None
    directory = args.dir
    if directory is None:
        tmp = tempfile.TemporaryDirectory(prefix="zozurid-requests-")
        directory = tmp.name
    cases = write_requests(directory)
    # The spawner takes a program without arguments.
    python = os.path.join(directory, "json-load")
    with open(python, "w") as f:
        f.write("#!%s\nimport json, sys\njson.load(sys.stdin.buffer)\n"
                % args.python)
    os.chmod(python, 0o755)
    spawner = Spawner(args.spawner, directory)

    rows = []
    for name, path in cases:
        cpu = {"notify": [], "python": []}
        rss = {"notify": [], "python": []}
        for _ in range(args.runs):
            seconds, maxrss, rc, out, err = spawner.run(args.program, path)
            if rc != 1 or out or err != b"uid is required\n":
                sys.exit("unexpected result of %s < %s: exit %d, %r %r"
                         % (args.program, path, rc, out[:200], err[:200]))
            cpu["notify"].append(seconds)
            rss["notify"].append(maxrss)
            seconds, maxrss, rc, out, err = spawner.run(python, path)
            if rc != 0:
                sys.exit("json.load failed on %s: %r" % (path, err[-300:]))
            cpu["python"].append(seconds)
            rss["python"].append(maxrss)
        rows.append((name, os.path.getsize(path),
                     {k: statistics.median(v) for k, v in cpu.items()},
                     {k: statistics.median(v) for k, v in rss.items()}))

    small_rss = rows[0][3]["notify"]
    version = subprocess.run([args.python, "--version"], capture_output=True,
                             text=True).stdout.strip()
    print("load average %.2f %.2f %.2f; medians of %d runs; CPU = user+sys; "
          "json.load of %s (%s)" % (*os.getloadavg(), args.runs, args.python, version))
    print("%-28s %11s | %8s %9s | %8s %9s | %9s %9s"
          % ("request", "bytes", "CPU ms", "RSS MiB", "py CPU", "py MiB",
             "CPU/py", "RSS/small"))
    failed = False
    for name, size, cpu, rss in rows:
        cpu_ratio = cpu["notify"] / cpu["python"] if cpu["python"] else 0
        rss_ratio = rss["notify"] / small_rss
        verdict = ""
        if size > 1 << 20:
            held = cpu_ratio <= 0.25 and rss_ratio <= 2
            failed |= not held
            verdict = "  limits held" if held else "  LIMIT EXCEEDED"
        print("%-28s %11d | %8.0f %9.1f | %8.0f %9.1f | %9.3f %9.2f%s"
              % (name, size, cpu["notify"] * 1000, rss["notify"] / 1024,
                 cpu["python"] * 1000, rss["python"] / 1024, cpu_ratio,
                 rss_ratio, verdict))
    print("limits: CPU/py at most 0.25, RSS/small at most 2")
    if tmp:
        tmp.cleanup()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
