# Sourced by bench/startup.sh: `vesk exec true` in a project with 50 secrets against
# `sh -c true` (goal: within 10 ms).
exec_project=$tmp/exec-project
exec_vesk=$(realpath "$vesk")
mkdir -p "$exec_project"
git -C "$exec_project" init -q
(
  cd "$exec_project"
  "$exec_vesk" init "Exec bench" >/dev/null
  for i in $(seq 1 50); do
    "$exec_vesk" add-secret "SECRET_$i" -v "sk_live_${i}_$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" >/dev/null
  done
)
pushd "$exec_project" >/dev/null
report "vesk exec true (50 secrets) vs sh -c true" 10 "$(SHELL=/bin/sh bench exec "sh -c true" "$exec_vesk exec true")"
popd >/dev/null
