#!/usr/bin/env bash
# The desktop application's start to its page's first paint (the page calls FrontendReady right
# after its first render; a test build then says "first paint" and quits), beside a bare GTK +
# WebKitGTK window opened the same way on the same display, in rounds whose order alternates.
# Goal: within 1.1x of the bare window (medians). A run that fails, or does not paint within
# 60 s, fails the script with the run's last lines of errors; times never do.
# Usage: first_paint.sh path/to/vesk path/to/bare_window [--short]
set -euo pipefail
vesk=$(realpath "${1:?path to vesk}")
bare=$(realpath "${2:?path to bare_window}")
runs=20
[[ ${3:-} == --short ]] && runs=3
command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null || { echo "first paint: needs Xvfb and dbus-run-session" >&2; exit 1; }
tmp=$(mktemp -d)
xpid=
cleanup() {
  if [[ -n $xpid ]]; then kill "$xpid" 2>/dev/null || true; wait "$xpid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config XDG_CACHE_HOME=$tmp/home/.cache
mkdir -p "$HOME" "$tmp/bare-profile"
fifo=$tmp/display
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
xpid=$!
tries=0
while [[ ! -s $fifo && $tries -lt 200 ]]; do sleep 0.05; tries=$((tries + 1)); done
[[ -s $fifo ]] || { echo "first paint: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -1 "$fifo")" NO_AT_BRIDGE=1 VESK_QUIT_AFTER_READY=1 GDK_BACKEND=x11
# One session bus for both; each run is a process of its own on it.
dbus-run-session -- python3 - "$runs" "$bare" "$tmp/bare-profile" "$vesk" 2>/dev/null <<'PY'
import select, statistics, subprocess, sys, time
runs = int(sys.argv[1])
cmds = {"bare window": [sys.argv[2], sys.argv[3]], "vesk": [sys.argv[4]]}

def paint(argv):
    """Milliseconds from the start to the "first paint" line; the run must then end with status 0."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The line, or nothing within the limit: a page that never renders fails here, not at ctest's.
    ready, _, _ = select.select([p.stdout], [], [], 60)
    line = p.stdout.readline() if ready else b""
    at = (time.perf_counter() - start) * 1000
    try:
        _, err = p.communicate(timeout=60 if line else 0)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    if line.strip() != b"first paint" or p.returncode != 0:
        tail = "\n".join(err.decode(errors="replace").splitlines()[-15:])
        print(f"first paint: {argv[0]} did not paint (status {p.returncode})\n{tail}")
        sys.exit(1)
    return at

names = list(cmds)
for name in names:  # warm the caches and the web views' data folders
    for _ in range(2):
        paint(cmds[name])
times = {n: [] for n in names}
for r in range(runs):
    for name in (names if r % 2 == 0 else names[::-1]):
        times[name].append(paint(cmds[name]))
bare, ours = (statistics.median(times[n]) for n in names)
for n in names:
    t = sorted(times[n])
    print(f"{n}: median {statistics.median(t):.0f} ms, p90 {t[int(len(t) * 0.9) - 1]:.0f} ms ({len(t)} runs)")
ratio = ours / bare
print(f"first paint: vesk {ours:.0f} ms, bare window {bare:.0f} ms: {ratio:.2f}x (goal 1.10x: {'met' if ratio <= 1.10 else 'missed'})")
PY
