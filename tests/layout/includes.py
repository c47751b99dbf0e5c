#!/usr/bin/env python3
"""Includes run one way: base <- platform <- store <- the subsystems <- shell.

A file may include its own folder and the folders below it; the subsystems (agent, terminal, ai,
…) may include each other. The one exception: a subsystem's binding files (<area>/bound/) may
include shell/.
Prints every include that runs the wrong way and fails when there is one."""
import os
import re
import sys

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
LEVEL = {"base": 0, "platform": 1, "store": 2, "shell": 4}
SUBSYSTEM = 3  # agent, terminal, library, ai, dbbrowser, cloud, boards, hosting

include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
bad = []
for root, _, files in os.walk(SRC):
    for name in files:
        if not name.endswith((".h", ".cpp")):
            continue
        path = os.path.join(root, name)
        rel = os.path.relpath(path, SRC)
        parts = rel.split(os.sep)
        if len(parts) < 2:
            continue
        level = LEVEL.get(parts[0], SUBSYSTEM)
        binding = len(parts) > 2 and parts[1] == "bound"
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = include.match(line)
                if not m:
                    continue
                top = m.group(1)
                if top not in LEVEL and not os.path.isdir(os.path.join(SRC, top)):
                    continue  # not one of our folders
                want = LEVEL.get(top, SUBSYSTEM)
                if want <= level or (binding and top == "shell"):
                    continue
                bad.append(f"src/{rel}:{n}: {line.strip()}")

for b in bad:
    print(b)
if bad:
    print(f"{len(bad)} include(s) run the wrong way (see DESIGN.md, Layout)")
    sys.exit(1)
