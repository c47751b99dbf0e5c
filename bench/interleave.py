#!/usr/bin/env python3
"""Times whole commands side by side, interleaved: each round runs every command once, in an order
that rotates from round to round, so a machine whose load drifts weighs on all of them alike.

usage: interleave.py [--runs N] [--warmup N] [--stdin FILE] [--json] -- CMD1 -- CMD2 ...
Each CMD is a shell-free argv. Prints, per command, the median and p90 wall time and the median
CPU time (user + system of the process and its children) in ms, and the median's ratio to the
first command's. --json prints the same figures as one JSON object instead.
"""
import json
import os
import statistics
import sys
import time


def run(argv, stdin_path):
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            fd = os.open(stdin_path or os.devnull, os.O_RDONLY)
            os.dup2(fd, 0)
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"interleave: {' '.join(argv)} failed (status {os.waitstatus_to_exitcode(status)})")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    args = sys.argv[1:]
    runs, warmup, stdin_path, as_json = 100, 5, None, False
    while args and args[0] != "--":
        opt = args.pop(0)
        if opt == "--runs":
            runs = int(args.pop(0))
        elif opt == "--warmup":
            warmup = int(args.pop(0))
        elif opt == "--stdin":
            stdin_path = args.pop(0)
        elif opt == "--json":
            as_json = True
        else:
            sys.exit(__doc__)
    cmds = []
    for a in args:
        if a == "--":
            cmds.append([])
        else:
            cmds[-1].append(a)
    cmds = [c for c in cmds if c]
    if not cmds:
        sys.exit(__doc__)
    for c in cmds:
        for _ in range(warmup):
            run(c, stdin_path)
    walls = [[] for _ in cmds]
    cpus = [[] for _ in cmds]
    for r in range(runs):
        order = list(range(len(cmds)))
        order = order[r % len(cmds):] + order[:r % len(cmds)]
        for i in order:
            w, c = run(cmds[i], stdin_path)
            walls[i].append(w)
            cpus[i].append(c)
    out = []
    for i, c in enumerate(cmds):
        w = sorted(walls[i])
        out.append({"command": " ".join(c), "runs": runs, "median": statistics.median(w),
                    "p90": w[int(len(w) * 0.9) - 1], "cpu": statistics.median(cpus[i])})
    if as_json:
        print(json.dumps(out))
        return
    base = out[0]["median"]
    for o in out:
        print(f"{o['median']:8.3f} ms median, p90 {o['p90']:8.3f} ms, cpu {o['cpu']:7.3f} ms,"
              f" {o['median'] / base:5.2f}x, +{o['median'] - base:7.3f} ms  {o['command']}  ({o['runs']} runs)")


if __name__ == "__main__":
    main()
