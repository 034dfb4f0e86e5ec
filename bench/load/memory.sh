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
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
port=$(freePort)
VEYRUN_PORT=$port makeData "$work" "$users" identity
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
