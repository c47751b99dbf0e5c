# Sourced by bench/startup.sh: `vesk claude-hook` on a typical event (a tool call inside a tab),
# against /bin/true reading the same input. Both go through one `sh` so only the hook differs.
mkdir -p "$tmp/hook-repo/.git"
cat >"$tmp/hook-event.json" <<JSON
{"session_id":"0b8f6c2e-5d1a-4c3e-9f7a-2e6d8c4b1a90","transcript_path":"$tmp/.claude/projects/x/0b8f6c2e.jsonl","cwd":"$tmp/hook-repo","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"go test ./...","description":"Run the tests"}}
JSON
printf 'cd %s && VESK_TERMINAL_SESSION=0123456789abcdef CLAUDECODE=1 exec %s claude-hook <%s\n' \
  "$tmp/hook-repo" "$(realpath "$vesk")" "$tmp/hook-event.json" >"$tmp/hook.sh"
printf 'cd %s && VESK_TERMINAL_SESSION=0123456789abcdef CLAUDECODE=1 exec /bin/true <%s\n' \
  "$tmp/hook-repo" "$tmp/hook-event.json" >"$tmp/true.sh"
report "vesk claude-hook (PreToolUse in a tab) vs /bin/true" 3 "$(bench hook "sh $tmp/true.sh" "sh $tmp/hook.sh")"
