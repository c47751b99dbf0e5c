# Sourced by bench/startup.sh: one `vesk exec`, then 50 `vesk version` back to back, at 1, 20 and
# 100 MB of vault: the copies those runs made, what backups/ holds, and the ms each run adds over
# /bin/true run the same way. The runs after the exec find a copy made seconds before, so they make
# none: a run that does fails the script.
vault_backups() {
  local vesk_bin sizes=(1 20 100) size rows=()
  vesk_bin=$(realpath "$vesk")
  [[ $runs -le 20 ]] && sizes=(1)
  for size in "${sizes[@]}"; do
    local home=$tmp/backups-$size
    mkdir -p "$home/project"
    (
      export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
      cd "$home/project" && git init -q && "$vesk_bin" init "Backups" >/dev/null
      for i in $(seq 1 5); do "$vesk_bin" add-secret "SECRET_$i" -v "sk_live_${i}_0123456789abcdef" >/dev/null; done
    )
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
    rows+=("$(cd "$home/project" && HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config SHELL=/bin/sh \
      python3 - "$vesk_bin" "$home/data/Vesk" "$size" <<'PY'
import fcntl, glob, os, subprocess, sys, time
vesk, data, size = sys.argv[1], sys.argv[2], sys.argv[3]
backups = os.path.join(data, "backups")
def settle():  # copies run in detached processes: wait until none holds the backups lock
    deadline = time.time() + 120
    while time.time() < deadline:
        try:
            fd = os.open(os.path.join(backups, ".lock"), os.O_RDWR)
        except FileNotFoundError:
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if not glob.glob(os.path.join(backups, ".vault-copy-*")):
                return
        except BlockingIOError:
            pass
        finally:
            os.close(fd)
        time.sleep(0.05)
def copies():
    return sorted(glob.glob(os.path.join(backups, "vault-*.db")))
def loop(argv, n=50):
    start = time.perf_counter()
    for _ in range(n):
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000 / n
subprocess.run([vesk, "exec", "true"], check=True)
settle()
before = copies()
base = loop(["/bin/true"])
ours = loop([vesk, "version"])
settle()
after = copies()
made = len(set(after) - set(before)) + max(0, len(before) - len(after))  # rotated-out copies count too
held = sum(os.path.getsize(p) for p in after) / (1 << 20)
print(f"{size}|{made}|{held:.0f}|{ours:.3f}|{base:.3f}")
PY
    )")
  done
  python3 - "${rows[@]}" <<'PY'
import sys
print("vault size | 50 vesk version after one exec: copies made, backups/ | ms a run vs /bin/true")
bad = False
for row in sys.argv[1:]:
    mb, made, held, ours, base = row.split("|")
    bad |= int(made) > 0
    print(f"{int(mb):>6} MB  | {made:>3} copies, {held:>5} MB held | {float(ours):7.3f} ms vs {float(base):6.3f} ms:"
          f" +{float(ours) - float(base):6.3f} ms")
if bad:
    sys.exit("vault backups: runs that found a fresh copy made another")
PY
}
vault_backups
