#!/usr/bin/env python3
"""Includes run one way, floor by floor: each folder of src/ (a room) includes itself and the rooms
it names in MAY_INCLUDE, nothing else. The one exception: a room's binding files (<room>/bound/)
may also include shell/.
Prints every include that runs the wrong way, a room missing from the table and a circle in the
table itself, and fails when there is one."""
import os
import re
import sys

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")

# The ground floors every room above them stands on.
GROUND = ["base", "platform", "store"]
# What each room may include besides itself, from the top floor down (README.md, Layout).
MAY_INCLUDE = {
    "shell": ["agent", "boards", "hosting", "ai", "cloud", "terminal", "dbbrowser", "library", "claude", "buckets"] + GROUND,
    "buckets": ["cloud", "terminal", "library", "claude"] + GROUND,
    "agent": ["boards", "hosting", "ai", "terminal", "dbbrowser", "library", "claude"] + GROUND,
    "boards": ["cloud", "terminal"] + GROUND,
    "hosting": ["cloud", "dbbrowser"] + GROUND,
    "ai": ["cloud"] + GROUND,
    "cloud": ["terminal", "library", "claude"] + GROUND,
    "terminal": ["library", "claude"] + GROUND,
    "library": ["claude"] + GROUND,
    "dbbrowser": GROUND,
    "claude": GROUND,
    "store": ["base", "platform"],
    "platform": ["base"],
    "base": [],
}


def table_circle():
    """A circle in MAY_INCLUDE as a list of rooms, or None."""
    state = {}

    def visit(room, path):
        state[room] = "open"
        for below in MAY_INCLUDE.get(room, []):
            if state.get(below) == "open":
                return path[path.index(below):] + [below]
            if below not in state:
                found = visit(below, path + [below])
                if found:
                    return found
        state[room] = "done"
        return None

    for room in MAY_INCLUDE:
        if room not in state:
            found = visit(room, [room])
            if found:
                return found
    return None


include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
bad = []

circle = table_circle()
if circle:
    bad.append("the table runs in a circle: " + " -> ".join(circle))
for room in sorted(os.listdir(SRC)):
    if os.path.isdir(os.path.join(SRC, room)) and room not in MAY_INCLUDE:
        bad.append(f"src/{room}/ has no line in MAY_INCLUDE: say which rooms it may include")

for root, _, files in os.walk(SRC):
    for name in files:
        if not name.endswith((".h", ".cpp")):
            continue
        path = os.path.join(root, name)
        rel = os.path.relpath(path, SRC)
        parts = rel.split(os.sep)
        if len(parts) < 2 or parts[0] not in MAY_INCLUDE:
            continue
        room = parts[0]
        allowed = set(MAY_INCLUDE[room]) | {room}
        if len(parts) > 2 and parts[1] == "bound":
            allowed.add("shell")
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = include.match(line)
                if not m:
                    continue
                top = m.group(1)
                if top not in MAY_INCLUDE and not os.path.isdir(os.path.join(SRC, top)):
                    continue  # not one of our folders
                if top not in allowed:
                    bad.append(f"src/{rel}:{n}: {line.strip()} ({room}/ may not include {top}/)")

for b in bad:
    print(b)
if bad:
    print(f"{len(bad)} fault(s) in the direction of includes (see README.md, Layout)")
    sys.exit(1)
