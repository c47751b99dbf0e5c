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

# A PostToolUse of a tool that names no document (the hook reads it and writes nothing), and an
# Artifact publish whose 1 MB source file is copied beside its drop. Both sides empty the drop
# folder first, so the copies do not pile up across runs.
mkdir -p "$tmp/hook-drops"
head -c 1048576 /dev/zero | tr '\0' 'x' >"$tmp/hook-repo/page.html"
cat >"$tmp/hook-post.json" <<JSON
{"session_id":"0b8f6c2e-5d1a-4c3e-9f7a-2e6d8c4b1a90","cwd":"$tmp/hook-repo","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"},"tool_response":{"stdout":"README.md"},"tool_use_id":"toolu_1"}
JSON
cat >"$tmp/hook-publish.json" <<JSON
{"session_id":"0b8f6c2e-5d1a-4c3e-9f7a-2e6d8c4b1a90","cwd":"$tmp/hook-repo","hook_event_name":"PostToolUse","tool_name":"Artifact","tool_input":{"action":"publish","file_path":"$tmp/hook-repo/page.html","title":"Page"},"tool_response":"Published https://claude.ai/code/artifact/6f1c0a52-8e0b-4f7e-9a51-3b2c1d0e9f88","tool_use_id":"toolu_2"}
JSON
for event in post publish; do
  for prog in "$(realpath "$vesk") claude-hook" /bin/true; do
    name=$([[ $prog == /bin/true ]] && echo true || echo hook)
    printf 'rm -f %s/* && cd %s && VESK_TERMINAL_SESSION=0123456789abcdef VESK_DOCUMENTS_DIR=%s CLAUDECODE=1 exec %s <%s\n' \
      "$tmp/hook-drops" "$tmp/hook-repo" "$tmp/hook-drops" "$prog" "$tmp/hook-$event.json" >"$tmp/$event-$name.sh"
  done
done
report "vesk claude-hook (PostToolUse capturing nothing) vs /bin/true" 3 \
  "$(bench hook-post "sh $tmp/post-true.sh" "sh $tmp/post-hook.sh")"
report "vesk claude-hook (Artifact publish, 1 MB snapshot) vs /bin/true" 3 \
  "$(bench hook-publish "sh $tmp/publish-true.sh" "sh $tmp/publish-hook.sh")"
