# Sourced by bench/startup.sh: `vesk version` against /bin/true and `vesk exec true` (50
# secrets) against `sh -c true` with a new vault and with vaults grown by other projects' rows:
# secrets, large context files and earlier versions. All commands run interleaved. No step of a
# run may cost in proportion to the vault: the goals (+3 ms, +10 ms) hold at every size, and the
# script fails when the pages a run reads from the vault grow with it.
vault_sizes() {
  local vesk_bin here sizes=(0 1 100) size rows=() cmds=()
  vesk_bin=$(realpath "$vesk")
  here=$(dirname "${BASH_SOURCE[0]}")
  local timed_runs=$runs
  [[ $runs -le 20 ]] && timed_runs=10 # the short run keeps the script and its page check working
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
    # Grow the vault by `size` MB: other projects' secrets (20 per MB), context files of 90 KB
    # (4 per MB) and earlier context versions of 1 MB for the rest. Contents are random bytes, as
    # sealed values are; rows carry client ids, as synced rows do.
    python3 - "$home/data/Vesk/vault.db" "$size" <<'PY'
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
mb = int(sys.argv[2])
def rid():
    return os.urandom(16).hex()
for i in range(20 * mb):
    i_d = rid()
    db.execute("INSERT INTO secrets (id, project_id, key, value, created_at, updated_at, dirty, client_id)"
               " VALUES (?, ?, ?, ?, 0, 0, 0, ?)", (i_d, f"other-{i % 40}", f"KEY_{i}", os.urandom(80), i_d))
for i in range(4 * mb):
    i_d = rid()
    db.execute("INSERT INTO context_files (id, project_id, name, content, created_at, updated_at, dirty, client_id)"
               " VALUES (?, ?, ?, ?, 0, 0, 0, ?)", (i_d, f"other-{i % 40}", f"notes-{i}.md", os.urandom(90 << 10), i_d))
for i in range(mb * 6 // 10):
    db.execute("INSERT INTO context_versions (id, file_id, content, source, created_at) VALUES (?, 'f', ?, 'cli', 0)",
               (rid(), os.urandom(1 << 20)))
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
PY
    local envs=(env -C "$home/project" HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" SHELL=/bin/sh)
    # Pages a run reads from the vault (its database and write-ahead file), counted by strace
    # after a first run has made what a new version adds to a vault once.
    "${envs[@]}" "$vesk_bin" exec true >/dev/null
    local reads=-
    if command -v strace >/dev/null; then
      "${envs[@]}" strace -f -y -e trace=pread64 -o "$tmp/reads-$size" "$vesk_bin" exec true >/dev/null
      reads=$(grep -c 'vault\.db' "$tmp/reads-$size" || true)
    fi
    # Syncs a run pays: the activity record is a light commit and closing leaves the write-ahead
    # file, so a run syncs at most once (when it trims that file). More fails the script.
    local syncs=-
    if command -v strace >/dev/null; then
      syncs=$("${envs[@]}" strace -f -c -e trace=fsync,fdatasync -o "$tmp/syncs-$size" "$vesk_bin" exec true >/dev/null &&
        awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$tmp/syncs-$size")
    fi
    rows+=("$(du -m "$home/data/Vesk/vault.db" | cut -f1)|$reads|$syncs")
    cmds+=(-- "${envs[@]}" /bin/true -- "${envs[@]}" "$vesk_bin" version
      -- "${envs[@]}" sh -c true -- "${envs[@]}" "$vesk_bin" exec true)
  done
  python3 "$here/../interleave.py" --runs "$timed_runs" --warmup 3 --json "${cmds[@]}" >"$tmp/sizes.json"
  python3 - "$tmp/sizes.json" "${rows[@]}" <<'PY'
import json, sys
times = [r["median"] for r in json.load(open(sys.argv[1]))]
runs = json.load(open(sys.argv[1]))[0]["runs"]
print(f"vault size | vesk version vs /bin/true (goal +3 ms) | vesk exec true, 50 secrets, vs sh -c true (goal +10 ms)"
      f" | pages read | syncs   ({runs} interleaved runs, medians)")
bad = []
first_reads = None
for n, row in enumerate(sys.argv[2:]):
    mb, reads, syncs = row.split("|")
    vb, vo, eb, eo = times[4 * n:4 * n + 4]
    if syncs != "-" and int(syncs) > 1:
        bad.append(f"vesk exec: a run synced {syncs} times")
    if reads != "-":
        if first_reads is None:
            first_reads = int(reads)
        # A deeper tree may cost a page or two; reads that follow the rows cost many more.
        elif int(reads) > first_reads + 4:
            bad.append(f"vesk exec: a run read {reads} pages at {mb} MB against {first_reads} at the smallest vault")
    print(f"{int(mb):>6} MB  | {vo:7.3f} ms vs {vb:6.3f} ms: +{vo - vb:6.3f} ms ({'met' if vo - vb <= 3 else 'missed'})"
          f" | {eo:7.3f} ms vs {eb:6.3f} ms: +{eo - eb:6.3f} ms ({'met' if eo - eb <= 10 else 'missed'}) | {reads} | {syncs}")
if bad:
    sys.exit("\n".join(bad))
PY
}
vault_sizes
