#!/usr/bin/env bash
# Times whole processes side by side: `vesk version` against /bin/true (goal: within 3 ms).
# Usage: bench/startup.sh path/to/vesk [--short]. Prints the figures; never fails on a time.
set -euo pipefail
vesk=${1:?path to vesk}
runs=200
[[ ${2:-} == --short ]] && runs=20
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config

bench() { # name, command...
  local name=$1; shift
  if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 5 --runs "$runs" --export-json "$tmp/$name.json" "$@" >/dev/null 2>&1
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(" ".join("%.3f" % (x["mean"]*1000) for x in r))' "$tmp/$name.json"
  else
    local cmd
    for cmd in "$@"; do
      local start end
      start=$(date +%s%N)
      for ((i = 0; i < runs; i++)); do $cmd >/dev/null 2>&1 || true; done
      end=$(date +%s%N)
      printf '%s ' "$(python3 -c "print(f'{($end-$start)/$runs/1e6:.3f}')")"
    done
    echo
  fi
}

report() { # label, goal ms, "base ours"
  local label=$1 goal=$2 base ours
  read -r base ours <<<"$3"
  python3 - "$label" "$goal" "$base" "$ours" <<'PY'
import sys
label, goal, base, ours = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
d = ours - base
print(f"{label}: {ours:.3f} ms vs {base:.3f} ms, +{d:.3f} ms (ratio {ours/base:.2f}, goal +{goal:g} ms: {'met' if d <= goal else 'missed'})")
PY
}

report "vesk version vs /bin/true" 3 "$(bench version "/bin/true" "$vesk version")"
for extra in "$(dirname "$0")"/startup.d/*.sh; do
  [[ -e $extra ]] || continue
  # shellcheck source=/dev/null
  source "$extra"
done
