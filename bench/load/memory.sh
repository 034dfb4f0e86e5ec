#!/usr/bin/env bash
# Start-up to listening and RSS once listening of the config backend with many
# users that have mail, names and two other groups each: medians of RUNS starts.
# usage: bench/load/memory.sh BINARY [USERS] [RUNS]
set -euo pipefail
bin=$1 users=${2:-100000} runs=${3:-3}
pids=()
# shellcheck source=bench/load/servers.sh
source "$(dirname "$0")/servers.sh"
work=$(mktemp -d)
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
port=$(freePort)
python3 - "$work/veyrun.toml" "$users" "$port" <<'PY'
import hashlib, sys
path, n, port = sys.argv[1], int(sys.argv[2]), sys.argv[3]
groups = 100
with open(path, "w") as f:
    f.write(f'[Frontend]\nTLS = false\nListen = "127.0.0.1:{port}"\n[Backend]\nBaseDN = "dc=example,dc=com"\n')
    f.write('[[Groups]]\nName = "users"\nUnixID = 19999\n')
    for g in range(groups):
        f.write(f'[[Groups]]\nName = "group{g}"\nUnixID = {20000 + g}\n')
    for i in range(n):
        digest = hashlib.sha256(f"pass{i}".encode()).hexdigest()
        f.write(f'[[Users]]\nName = "user{i}"\nUnixID = {10000 + i}\nPrimaryGroup = 19999\n'
                f'OtherGroups = [{20000 + i % groups}, {20000 + (i // groups) % groups}]\n'
                f'PassSHA256 = "{digest}"\nMail = "user{i}@example.com"\n'
                f'GivenName = "Given{i}"\nSN = "Family{i}"\nDisplayName = "Given{i} Family{i}"\n')
PY
chmod 600 "$work/veyrun.toml"
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
ms=() kb=()
for _ in $(seq "$runs"); do
  t0=$(date +%s%N)
  "$bin" -c "$work/veyrun.toml" >"$work/log" 2>&1 &
  pid=$!; pids+=("$pid")
  waitPort "$port"
  ms+=($(( ($(date +%s%N) - t0) / 1000000 )))
  sleep 0.5  # what start-up freed is returned to the system
  kb+=("$(sed -n 's/^VmRSS:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$pid/status")")
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
printf 'users %s: start-up %s ms, RSS %s MB (runs: %s ms; %s kB)\n' "$users" "$(median "${ms[@]}")" \
  "$(( $(median "${kb[@]}") / 1024 ))" "${ms[*]}" "${kb[*]}"
