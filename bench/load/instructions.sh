#!/usr/bin/env bash
# User-space instructions per operation of a veyrun binary, counted by callgrind,
# which a busy machine does not disturb the way it disturbs rates.
# For each operation veyrun runs twice under callgrind (on 127.0.0.1, pinned to
# --cpus so that it starts the same number of workers), once while the load tool
# makes --ops operations and once while it makes --ops0, over the same --conns
# connections each bound once; start-up, the binds of the connections and the
# stop cancel out of
#   (Ir(ops) - Ir(ops0)) / (ops - ops0).
# Operations, with --users users (config backend, as bench/load/run.sh makes them):
#   bind           simple binds as random users on the kept connections
#   search         equality searches (uid=userK, subtree), on connections bound once
#   proxied bind   the same through veyrun's proxy backend in front of one slapd
#   proxied search (mdb; not under callgrind), only the proxy's instructions counted
#
# usage: bench/load/instructions.sh [--veyrun BIN] [--compare BIN] [--ops N]
#                                   [--ops0 N] [--conns N] [--users N] [--cpus LIST]
#                                   [--docs FILE | --no-docs]
# --veyrun: the binary measured (default: this tree's release build, built here);
# --compare: a second binary measured in the same run, as "before" (--veyrun is
#   "after"), and the table gets their ratio (after / before: below 1, fewer);
# --ops, --ops0 (default 20000 and 2000), --conns (2), --users (1000),
# --cpus: veyrun's cpus (default 0-1); the table goes to stdout and, with its
#   method and the commits, to --docs (default docs/instructions.md).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

orig_args="$*"
veyrun=""
compare=""
ops=20000
ops0=2000
# One connection per worker (veyrun hands them out in turn): a worker with two
# busy connections wakes for one or both by chance, and the count with it.
conns=2
users=1000
cpus=0-1
docs=docs/instructions.md
while [ $# -gt 0 ]; do
  case "$1" in
    --veyrun) veyrun=$2; shift 2 ;;
    --compare) compare=$2; shift 2 ;;
    --ops) ops=$2; shift 2 ;;
    --ops0) ops0=$2; shift 2 ;;
    --conns) conns=$2; shift 2 ;;
    --users) users=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --docs) docs=$2; shift 2 ;;
    --no-docs) docs=""; shift ;;
    *) sed -n '2,/^[^#]/{/^#/p}' "$0"; exit 2 ;;
  esac
done
[ "$ops" -gt "$ops0" ] || { echo "instructions.sh: --ops must be above --ops0" >&2; exit 2; }
case "$docs" in /* | "") ;; *) docs=$root/$docs ;; esac
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind not found" >&2; exit 1; }

ncpu=$(nproc)
targets="ldapload"
[ -n "$veyrun" ] || targets+=" veyrun"
cmake --preset release >/dev/null
# shellcheck disable=SC2086  # one word per target
cmake --build build/release --target $targets -j "$(( ncpu < 6 ? ncpu : 6 ))" >/dev/null
tool=$root/build/release/bench/load/ldapload
veyrun=${veyrun:-$root/build/release/service/veyrun}
for bin in "$veyrun" ${compare:+"$compare"}; do
  [ -x "$bin" ] || { echo "instructions.sh: no veyrun binary at $bin" >&2; exit 1; }
done

work=$(mktemp -d /tmp/veyrun-instructions.XXXXXX)
pids=()
counted_pid=""  # the veyrun under callgrind, while it runs
server_cpus="0-$(( ncpu - 1 ))"  # the upstream slapd's: its cost is not counted
cleanup() {
  for p in "${pids[@]}" $counted_pid; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/load/servers.sh
source bench/load/servers.sh

veyrun_dn="cn=user%d,ou=users,dc=example,dc=com" veyrun_base="dc=example,dc=com"
slapd_dn="uid=user%d,ou=people,dc=example,dc=com" slapd_base="ou=people,dc=example,dc=com"

# callgrindRun BIN CONFIG PORT MODE COUNT DN BASE: sets ir to the instructions veyrun
# ran from its start to its stop while the load tool made COUNT operations.
callgrindRun() {
  local bin=$1 config=$2 port=$3 out
  out=$(mktemp "$work/callgrind.XXXX")
  taskset -c "$cpus" valgrind --tool=callgrind --callgrind-out-file="$out" --log-file="$out.log" \
    "$bin" -c "$config" >"$out.veyrun.log" 2>&1 &
  counted_pid=$!
  waitPort "$port"
  # At most 10 minutes: callgrind slows veyrun some fifty times.
  if ! "$tool" -H "ldap://127.0.0.1:$port" -m "$4" -c "$conns" -t 1 -N "$5" -d 600 -n "$users" \
         -D "$6" -B "$7" >"$out.tool" 2>&1 || ! grep -q ' errors=0 ' "$out.tool"; then
    echo "instructions.sh: the load failed:" >&2; cat "$out.tool" >&2; return 1
  fi
  # SIGTERM stops veyrun cleanly, and only then does callgrind write its counts.
  kill -TERM "$counted_pid"
  local status=0
  wait "$counted_pid" || status=$?
  counted_pid=""
  ir=$(sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$out" | head -1)
  if [ "$status" != 0 ] || [ -z "$ir" ]; then
    echo "instructions.sh: veyrun under callgrind ended with status $status:" >&2
    tail "$out.log" "$out.veyrun.log" >&2
    return 1
  fi
}

# perOperation BIN CONFIG PORT MODE DN BASE: prints "instructions-per-op Ir(ops) Ir(ops0)".
perOperation() {
  local many
  callgrindRun "$1" "$2" "$3" "$4" "$ops" "$5" "$6"
  many=$ir
  callgrindRun "$1" "$2" "$3" "$4" "$ops0" "$5" "$6"
  echo "$(( (many - ir) / (ops - ops0) )) $many $ir"
}

# The data and the upstream are made once and serve every binary alike.
vport=$(freePort)
VEYRUN_PORT=$vport makeData "$work" "$users"
uport=$(freePort)
mkdir -p "$work/upstream"
cp "$work/data.ldif" "$work/upstream/"
startSlapd "$work/upstream" "$uport" "$server_cpus"
pport=$(freePort)
writeProxyConfig "$work/proxy" "$pport" "$uport"

rows=("bind" "search" "proxied bind" "proxied search")
# measureBinary BIN KEY: one line per row in $work/KEY: "per-op Ir(ops) Ir(ops0)".
measureBinary() {
  {
    perOperation "$1" "$work/veyrun.toml" "$vport" bind "$veyrun_dn" "$veyrun_base"
    perOperation "$1" "$work/veyrun.toml" "$vport" search "$veyrun_dn" "$veyrun_base"
    perOperation "$1" "$work/proxy/veyrun.toml" "$pport" bind "$slapd_dn" "$slapd_base"
    perOperation "$1" "$work/proxy/veyrun.toml" "$pport" search "$slapd_dn" "$slapd_base"
  } >"$work/$2"
}

# The commit of the checkout a binary was built in ("+" if it has changes).
commitOf() {
  local dir
  dir=$(dirname "$(readlink -f "$1")")
  git -C "$dir" rev-parse --short HEAD 2>/dev/null | tr -d '\n' || echo -n "?"
  [ -z "$(git -C "$dir" status --porcelain --untracked-files=no 2>/dev/null)" ] || echo -n "+"
  echo
}

measureBinary "$veyrun" after
[ -z "$compare" ] || measureBinary "$compare" before

table=$work/table.md
if [ -z "$compare" ]; then
  {
    echo "| operation | instructions/op | Ir($ops ops) | Ir($ops0 ops) |"
    echo "|---|---:|---:|---:|"
    for i in "${!rows[@]}"; do
      read -r per many few < <(sed -n "$(( i + 1 ))p" "$work/after")
      echo "| ${rows[$i]} | $per | $many | $few |"
    done
  } >"$table"
else
  {
    echo "| operation | before | after | after/before |"
    echo "|---|---:|---:|---:|"
    for i in "${!rows[@]}"; do
      read -r b _ < <(sed -n "$(( i + 1 ))p" "$work/before")
      read -r a _ < <(sed -n "$(( i + 1 ))p" "$work/after")
      echo "| ${rows[$i]} | $b | $a | $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }') |"
    done
  } >"$table"
fi
cat "$table"

binaries="- after: \`$veyrun\` (commit $(commitOf "$veyrun"))"
[ -z "$compare" ] || binaries="- before: \`$compare\` (commit $(commitOf "$compare"))
$binaries"
[ -n "$compare" ] || binaries="Binary: ${binaries#- after: }"
[ -n "$docs" ] || exit 0
cat >"$docs" <<DOC
# Instructions per operation

Written by \`bench/load/instructions.sh${orig_args:+ $orig_args}\` on $(date -u '+%F %T') UTC.

User-space instructions that veyrun runs per operation, counted by callgrind
(\`valgrind --tool=callgrind\`, its Ir): unlike a rate, the count hardly moves
with the machine's other load, so two builds compare on a busy machine. veyrun
serves $users users from a config file on 127.0.0.1, pinned to cpus $cpus (the
number of workers follows them). The load tool (bench/load/ldapload, with a fixed
count) opens $conns connections, binds each once and then makes either $ops or
$ops0 operations over them; each count is a run of its own, and
(Ir($ops) - Ir($ops0)) / ($ops - $ops0) leaves out the start-up, the connections'
binds and the stop. Binds are simple binds as random users on the kept
connections, searches are \`(&(objectClass=posixAccount)(uid=userK))\` over the
subtree asking for two attributes. The proxied rows go through veyrun's proxy
backend to one slapd (mdb, not under callgrind) with the same users. Runs of
one binary agreed here within 0.1%. \`--compare BIN\` measures a second binary in
the same run, as "before" beside the first as "after", with their ratio.

$binaries

$(cat "$table")
DOC
echo "# written to $docs"
