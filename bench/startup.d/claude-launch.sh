# Sourced by bench/startup.sh: `vesk claude --list` with eight ready providers, and a whole
# `vesk claude` run up to a stub claude that exits at once (gateway start, settings file, the
# child, clean-up), each against /bin/true. Goal: under 50 ms each. The keys sit in the file
# credential store of the temp data folder (no session bus here).
mkdir -p "$tmp/data/Vesk/keyring" "$tmp/claude-bin"
python3 - "$tmp/data/Vesk" <<'PY'
import json, os, sys
data = sys.argv[1]
ids = ["anthropic", "minimax", "zai", "moonshot", "openai", "openrouter", "deepseek", "gw"]
models = lambda p: [{"id": f"{p}-model-{i}", "name": f"Model {i}", "context": 200000, "inMenu": True} for i in range(6)]
section = {"custom": [{"id": "gw", "name": "Gateway", "style": "openai", "baseUrl": "http://127.0.0.1:9/v1", "models": None,
                       "custom": True, "hasKey": False}],
           "fetched": {p: models(p) for p in ids}, "hidden": ["codex"]}
with open(os.path.join(data, "config.json"), "w") as f:
    json.dump({"version": 2, "projects": [], "providers": section}, f)
item = lambda p: "anthropic-api-key" if p == "anthropic" else f"provider-{p}-api-key"
keys = {"dev.vesk.Vesk": {item(p): "bench-key".encode().hex() for p in ids}}
path = os.path.join(data, "keyring", "credentials.json")
with open(path, "w") as f:
    json.dump(keys, f)
os.chmod(path, 0o600)
os.chmod(os.path.dirname(path), 0o700)
PY
printf '#!/bin/sh\nexit 0\n' >"$tmp/claude-bin/claude"
chmod +x "$tmp/claude-bin/claude"
lines=$(env -u DBUS_SESSION_BUS_ADDRESS "$vesk" claude --list | grep -c '^  ' || true)
echo "vesk claude --list prints $lines models"
report "vesk claude --list (8 providers) vs /bin/true" 50 \
  "$(bench claude-list "/bin/true" "env -u DBUS_SESSION_BUS_ADDRESS $vesk claude --list")"
report "vesk claude up to a stub claude vs the stub alone" 50 \
  "$(bench claude-run "env PATH=$tmp/claude-bin:/usr/bin:/bin $tmp/claude-bin/claude" \
    "env -u DBUS_SESSION_BUS_ADDRESS PATH=$tmp/claude-bin:/usr/bin:/bin TMPDIR=$tmp $vesk claude")"
