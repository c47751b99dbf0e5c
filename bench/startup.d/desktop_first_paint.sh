# Sourced by bench/startup.sh: time from starting the desktop application to the page's first
# paint (the page calls FrontendReady right after its first render; a test build then quits).
# A run that fails (or never paints within 60 s) fails the script.
# Goal: 500 ms. Needs Xvfb and dbus-run-session; skipped without them.
desktop_first_paint() {
  local vesk=$1 n=$2
  command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null || { echo "desktop first paint: skipped (no Xvfb)"; return 0; }
  [[ -e $(dirname "$vesk")/libvesk-desktop.so ]] || { echo "desktop first paint: skipped (no desktop module)"; return 0; }
  local fifo=$tmp/xvfb.display
  Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
  local xpid=$!
  local tries=0
  while [[ ! -s $fifo && $tries -lt 100 ]]; do sleep 0.05; tries=$((tries + 1)); done
  local display=":$(head -1 "$fifo")"
  local status=0
  DISPLAY=$display NO_AT_BRIDGE=1 VESK_QUIT_AFTER_READY=1 dbus-run-session -- bash -c '
    vesk=$1 n=$2 total=0 best=999999
    timeout 60 "$vesk" >/dev/null 2>&1 # warm the caches and the web view profile
    for ((i = 0; i < n; i++)); do
      s=$(date +%s%N)
      timeout 60 "$vesk" >/dev/null 2>&1 || { echo "desktop first paint: the run failed (status $?)"; exit 1; }
      ms=$(( ($(date +%s%N) - s) / 1000000 ))
      total=$((total + ms)); ((ms < best)) && best=$ms
    done
    mean=$((total / n))
    echo "desktop start to first paint: mean ${mean} ms, best ${best} ms over ${n} runs (goal 500 ms: $([[ $mean -le 500 ]] && echo met || echo missed))"
  ' _ "$vesk" "$n" 2>/dev/null || status=$?
  kill "$xpid" 2>/dev/null
  wait "$xpid" 2>/dev/null || true
  return "$status"
}
desktop_first_paint "$vesk" "$([[ $runs -le 20 ]] && echo 3 || echo 10)"
