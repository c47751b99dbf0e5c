# Sourced by bench/startup.sh: the peak memory of `vesk mcp` answering one exec call whose
# command prints N MB of text, and N MB of NUL bytes (each escaped into 6 bytes twice in the
# answer). Goal: a small multiple of the output.
mcp_exec_memory() {
  local mb=$1 vesk_bin
  vesk_bin=$(realpath "$vesk")
  mkdir -p "$tmp/mcpmem/data/Vesk"
  echo '{}' >"$tmp/mcpmem/data/Vesk/config.json"
  HOME=$tmp/mcpmem XDG_DATA_HOME=$tmp/mcpmem/data python3 - "$vesk_bin" "$mb" "$tmp/mcpmem" <<'PY'
import json, subprocess, sys
vesk, mb, home = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def peak(command):
    calls = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "exec", "arguments": {"command": command, "directory": home}}},
    ]
    p = subprocess.Popen([vesk, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env={"HOME": home, "XDG_DATA_HOME": home + "/data", "PATH": "/usr/bin:/bin", "SHELL": "/bin/sh"})
    # The input stays open until the answer is in: a server whose input ends stops its calls.
    p.stdin.write("".join(json.dumps(c) + "\n" for c in calls).encode())
    p.stdin.flush()
    p.stdout.readline()
    answer = p.stdout.readline()
    with open(f"/proc/{p.pid}/status") as status:  # the peak is behind us once the answer is out
        hwm = next(int(l.split()[1]) for l in status if l.startswith("VmHWM:"))
    p.stdin.close()
    p.wait()
    if b'"exitCode":0' not in answer[-200:]:
        sys.exit(f"vesk mcp exec: the call failed: {answer[:200]!r}")
    return hwm / 1024, len(answer) / (1 << 20)
for label, cmd in (("text", f"head -c {mb}M /dev/zero | tr '\\0' x"), ("NUL bytes", f"head -c {mb}M /dev/zero")):
    rss, answer = peak(cmd)
    print(f"vesk mcp exec, {mb} MB of {label}: peak {rss:.0f} MB ({rss / mb:.1f} x the output; the answer is {answer:.0f} MB)")
PY
}
mcp_exec_memory "$([[ $runs -le 20 ]] && echo 10 || echo 300)"
