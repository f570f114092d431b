#!/usr/bin/env python3
"""Start-up of the emulator: the sample box around a command that ends at once.

    bench/startup.py PROGRAM [PROGRAM...] [--runs N] [--warmup N] [--budget MS]

Each run is `PROGRAM --quiet -- true`: the built-in sample registry's box
(its PKI, the gateway, a device API for each of its eight devices that
serve one) in a private /vuzuzi, `true` run inside it, the box stopped; and
the same with the web console, `PROGRAM --quiet --console 0 -- true`. What
is timed is the whole process, from posix_spawn to its exit status: wall
time on the monotonic clock and CPU (user+sys, from wait4). Programs and
cases take turns run by run, after WARMUP runs of each that are not
counted, so that a change in the machine's load falls on all of them
alike. Every run must end with status 0 and print nothing but, with the
console, the console's address.

Prints per case and program the median wall time, the least, the quartiles
and the greatest, the median CPU, and whether the median is within the
budget (50 ms unless --budget says otherwise); with more than one program,
each one's wall time over the first's, run by run, as median, least and
greatest. Needs root or unprivileged user namespaces, as zozurid-boxsim
does for its private /vuzuzi.
"""
import argparse
import os
import re
import statistics
import sys
import tempfile
import time

CASES = [
    ("sample box", [], re.compile(rb"")),
    ("--console 0", ["--console", "0"],
     re.compile(rb"zozurid-boxsim: console: http://127\.0\.0\.1:[0-9]+/\n")),
]


def run_once(program, options, printed_ok, out_path):
    """Wall seconds and CPU seconds of one run; exits on a run that fails."""
    argv = [program, "--quiet"] + options + ["--", "true"]
    with open(out_path, "wb") as out:
        start = time.monotonic()
        pid = os.posix_spawn(program, argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                                           (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                           (os.POSIX_SPAWN_DUP2, out.fileno(), 2)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.monotonic() - start
    with open(out_path, "rb") as f:
        printed = f.read()
    code = os.waitstatus_to_exitcode(status)
    if code != 0 or not printed_ok.fullmatch(printed):
        sys.exit("%s: exit %d, %r" % (" ".join(argv), code, printed[:500]))
    return wall, usage.ru_utime + usage.ru_stime


def spread(values):
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return median, min(values), q1, q3, max(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("programs", nargs="+", metavar="PROGRAM")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--budget", type=float, default=50, help="ms of wall time")
    args = parser.parse_args()
    if args.runs < 2:
        sys.exit("--runs: at least 2")

    walls = {(c, p): [] for c, _, _ in CASES for p in args.programs}
    cpus = {(c, p): [] for c, _, _ in CASES for p in args.programs}
    with tempfile.TemporaryDirectory(prefix="zozurid-startup-") as directory:
        out = os.path.join(directory, "output")
        for i in range(args.warmup + args.runs):
            for case, options, printed_ok in CASES:
                for program in args.programs:
                    wall, cpu = run_once(program, options, printed_ok, out)
                    if i >= args.warmup:
                        walls[case, program].append(wall * 1000)
                        cpus[case, program].append(cpu * 1000)

    name = {p: chr(ord("A") + n) for n, p in enumerate(args.programs)}
    print("load average %.2f %.2f %.2f; %d runs of each after %d not counted, in turn; "
          "ms" % (*os.getloadavg(), args.runs, args.warmup))
    print("%-12s %-3s %7s | %7s %7s %7s %7s | %7s | %s"
          % ("case", "", "wall", "least", "q1", "q3", "most", "CPU", "budget"))
    for case, _, _ in CASES:
        for program in args.programs:
            median, least, q1, q3, most = spread(walls[case, program])
            print("%-12s %-3s %7.1f | %7.1f %7.1f %7.1f %7.1f | %7.1f | %s"
                  % (case, name[program], median, least, q1, q3, most,
                     statistics.median(cpus[case, program]),
                     "within %g" % args.budget if median <= args.budget
                     else "OVER %g" % args.budget))
    first = args.programs[0]
    for case, _, _ in CASES:
        for program in args.programs[1:]:
            ratios = [b / a for a, b in zip(walls[case, first], walls[case, program])]
            print("%s: %s/A wall, run by run: median %.3f, least %.3f, most %.3f"
                  % (case, name[program], statistics.median(ratios), min(ratios),
                     max(ratios)))
    for program in args.programs:
        print("%s = %s" % (name[program], program))
    return 0


if __name__ == "__main__":
    sys.exit(main())
