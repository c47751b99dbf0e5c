# Sourced by bench/startup.sh: `vesk version` against /bin/true and `vesk exec true` (50
# secrets) against `sh -c true` with a new, a 1 MB and a 100 MB vault, side by side. No step of a
# run may cost in proportion to the vault: the goals (+3 ms, +10 ms) hold at every size.
vault_sizes() {
  local vesk_bin sizes=(0 1 100) size rows=()
  vesk_bin=$(realpath "$vesk")
  [[ $runs -le 20 ]] && sizes=(0) # the short run only keeps the script working
  # One project with 50 secrets, copied for each size.
  local seed=$tmp/vault-seed
  mkdir -p "$seed/project"
  (
    export HOME=$seed XDG_DATA_HOME=$seed/data XDG_CONFIG_HOME=$seed/config
    cd "$seed/project" && git init -q && "$vesk_bin" init "Sizes" >/dev/null
    for i in $(seq 1 50); do
      "$vesk_bin" add-secret "SECRET_$i" -v "sk_live_${i}_$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" >/dev/null
    done
  )
  for size in "${sizes[@]}"; do
    local home=$tmp/vault-$size
    cp -a "$seed" "$home"
    # The configuration names the project's folder: the copy keeps the seed's path.
    sed -i "s|$seed/|$home/|g" "$home/data/Vesk/config.json"
    # Grow the vault with earlier context versions (random bytes, as sealed content is).
    python3 - "$home/data/Vesk/vault.db" "$size" <<'PY'
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for i in range(int(sys.argv[2])):
    db.execute("INSERT INTO context_versions (id, file_id, content, source, created_at) VALUES (?, 'f', ?, 'cli', 0)",
               (os.urandom(16).hex(), os.urandom(1 << 20)))
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
PY
    local mb
    mb=$(du -m "$home/data/Vesk/vault.db" | cut -f1)
    local version exec_
    version=$(cd "$home/project" && HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
      bench "version-$size" "/bin/true" "$vesk_bin version")
    exec_=$(cd "$home/project" && HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config SHELL=/bin/sh \
      bench "exec-$size" "sh -c true" "$vesk_bin exec true")
    # Syncs a run pays: the activity record is a light commit and closing leaves the write-ahead
    # file, so a run syncs at most once (when it trims that file). More fails the script.
    local syncs=-
    if command -v strace >/dev/null; then
      syncs=$(cd "$home/project" && HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config SHELL=/bin/sh \
        strace -f -c -e trace=fsync,fdatasync -o "$tmp/syncs-$size" "$vesk_bin" exec true >/dev/null &&
        awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$tmp/syncs-$size")
    fi
    rows+=("$mb|$version|$exec_|$syncs")
  done
  python3 - "${rows[@]}" <<'PY'
import sys
print("vault size | vesk version vs /bin/true (goal +3 ms) | vesk exec true, 50 secrets, vs sh -c true (goal +10 ms) | syncs")
bad = False
for row in sys.argv[1:]:
    mb, v, e, syncs = row.split("|")
    vb, vo = map(float, v.split()); eb, eo = map(float, e.split())
    bad |= syncs != "-" and int(syncs) > 1
    print(f"{int(mb):>6} MB  | {vo:7.3f} ms vs {vb:6.3f} ms: +{vo - vb:6.3f} ms ({'met' if vo - vb <= 3 else 'missed'})"
          f" | {eo:7.3f} ms vs {eb:6.3f} ms: +{eo - eb:6.3f} ms ({'met' if eo - eb <= 10 else 'missed'}) | {syncs}")
if bad:
    sys.exit("vesk exec: a run synced more than once")
PY
}
vault_sizes
