#!/usr/bin/env python3
"""Includes run one way, floor by floor: each folder of src/ (a room) includes itself and the rooms
it names in MAY_INCLUDE, nothing else. The one exception: a room's binding files (<room>/bound/)
may also include shell/.
Prints every include that runs the wrong way, a room missing from the table, a circle in the
table itself and a row where README.md's copy of the table says otherwise, and fails when there is
one."""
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
    "agent": ["boards", "hosting", "buckets", "ai", "terminal", "dbbrowser", "library", "claude"] + GROUND,
    "boards": ["cloud", "terminal"] + GROUND,
    "hosting": ["buckets", "cloud", "dbbrowser"] + GROUND,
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


def readme_table():
    """The rooms above the ground in README.md's Layout table, each with the rooms it names."""
    rows = {}
    readme = os.path.join(SRC, "..", "README.md")
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("| room | may include |") if "| room | may include |" in lines else len(lines)
    for line in lines[start + 1:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or not cells[0].startswith("`"):
            continue
        room = re.match(r"`([a-z_]+)`", cells[0]).group(1)
        rows[room] = set(re.findall(r"`([a-z_]+)`", cells[1]))
    return rows


# The README shows the same table to people; say where the two part.
shown = readme_table()
for room, below in MAY_INCLUDE.items():
    if room in GROUND:
        continue
    if room not in shown:
        bad.append(f"README.md's Layout table has no row for {room}")
        continue
    want = {r for r in below if r not in GROUND}
    if room == "shell":
        continue  # "every room"
    if shown[room] != want:
        bad.append(f"README.md's Layout row for {room} names {sorted(shown[room])}, "
                   f"MAY_INCLUDE {sorted(want)}")
for room in shown:
    if room not in MAY_INCLUDE:
        bad.append(f"README.md's Layout table names {room}, which MAY_INCLUDE does not")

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
