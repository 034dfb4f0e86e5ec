#!/usr/bin/env bash
# Load comparison: veyrun (config backend) against OpenLDAP's slapd (mdb backend)
# with the same users and groups, both on 127.0.0.1, driven by the same load
# tool in the same run. Prints simple binds/s and equality searches/s at each
# connection count and user count, and the veyrun/slapd ratio; with a tool that
# reports it (-P), also each server's CPU time per operation and the slapd/veyrun
# ratio of those (above 1: veyrun spends less CPU per operation).
#
# usage: bench/load/run.sh [--full] [--proxy] [--tool PATH] [--users "1000"]
#                          [--conns "1 16 256"] [--many-conns N] [--duration S]
#                          [--warmup S] [--server-cpus LIST] [--client-cpus LIST]
#                          [--upstream-cpus LIST] [--client-threads N] [--repeat N]
#                          [--docs FILE]
#
# The default run takes a few minutes. --full adds the heavy rows: 100,000 users
# beside the 1,000, searches over 10,000 concurrent connections (--many-conns
# sets that count for any run; 0 leaves the row out) and the proxy comparison.
# Each figure is the median of --repeat measurements (default 3), taken in turn
# with the other server's, so that a busy moment of the machine hits both.
# Every row also shows the p99 latency, and each user count the time from start
# to listening. The table and the machine it ran on go to --docs (default
# docs/performance.md).
# --tool: a load tool taking -H uri -m bind|search -c conns -t threads -d seconds
#   -w warmup -n users -D dn-template -B search-base -P server-pid and printing a
#   line with ops_s=N, errors=N and optionally server_cpu_us_per_op=N
#   (default: bench/load/ldapload, built here on libldap).
# Users are user0..user(N-1) with the password passN, all in the primary group
# "users" and in one of 100 further groups (userN in groupN%100).
#
# --proxy: the proxy comparison instead: one slapd (mdb) upstream on
#   --upstream-cpus, and in front of it veyrun's proxy backend and slapd's own
#   proxy (back-ldap), each on the server cpus in turn, beside slapd direct.
#   Rows: searches (nslcd's shape, on a connection bound once) and rebinds
#   (every operation a bind as another user on a kept connection); then each
#   proxy's RSS per client connection (256 connections against 1).
#   --docs FILE also writes the table there as Markdown (--full adds it to the
#   same file).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

orig_args="$*"
tool=""
users="1000"
conns="1 16 256"
many_conns=0
full=0
duration=5
warmup=1
ncpu=$(nproc)
server_cpus="0-$(( ncpu >= 4 ? 1 : 0 ))"
client_cpus="$(( ncpu >= 4 ? 2 : 1 ))-$(( ncpu >= 8 ? 7 : ncpu - 1 ))"
client_threads=4
repeat=3
proxy=0
docs=""
upstream_cpus="$(( ncpu >= 10 ? 8 : 0 ))-$(( ncpu >= 10 ? 9 : 1 ))"
while [ $# -gt 0 ]; do
  case "$1" in
    --full) users="1000 100000"; many_conns=10000; full=1; shift ;;
    --tool) tool=$2; shift 2 ;;
    --many-conns) many_conns=$2; shift 2 ;;
    --users) users=$2; shift 2 ;;
    --conns) conns=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --server-cpus) server_cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --client-threads) client_threads=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --proxy) proxy=1; shift ;;
    --upstream-cpus) upstream_cpus=$2; shift 2 ;;
    --docs) docs=$2; shift 2 ;;
    *) sed -n '2,38p' "$0"; exit 2 ;;
  esac
done
[ "$proxy" = 1 ] || docs=${docs:-docs/performance.md}

if [ -z "$tool" ]; then
  cmake --preset release >/dev/null
  cmake --build build/release --target veyrun ldapload -j "$ncpu" >/dev/null
  tool=$root/build/release/bench/load/ldapload
else
  cmake --preset release >/dev/null
  cmake --build build/release --target veyrun -j "$ncpu" >/dev/null
fi
veyrun=$root/build/release/service/veyrun
[ -x "$tool" ] || { echo "run.sh: no load tool at $tool" >&2; exit 1; }
ulimit -n 20000 2>/dev/null || true

work=$(mktemp -d /tmp/veyrun-load.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitPort() {  # up to 60 s: 100,000 users take a while to load
  for _ in $(seq 6000); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  echo "run.sh: nothing listens on port $1" >&2; return 1
}

# Writes veyrun.toml and data.ldif for N users into $1.
makeData() {
  python3 - "$1" "$2" <<'PY'
import base64, hashlib, os, sys
out, n = sys.argv[1], int(sys.argv[2])
groups = 100
base = "dc=example,dc=com"
with open(os.open(os.path.join(out, "veyrun.toml"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
    f.write(f'[Frontend]\nTLS = false\nListen = "127.0.0.1:{os.environ["VEYRUN_PORT"]}"\n')
    f.write(f'[Backend]\nBaseDN = "{base}"\n')
    f.write('[[Groups]]\nName = "users"\nUnixID = 19999\n')
    for g in range(groups):
        f.write(f'[[Groups]]\nName = "group{g}"\nUnixID = {20000 + g}\n')
    for i in range(n):
        digest = hashlib.sha256(f"pass{i}".encode()).hexdigest()
        f.write(f'[[Users]]\nName = "user{i}"\nUnixID = {10000 + i}\nPrimaryGroup = 19999\n'
                f'OtherGroups = [{20000 + i % groups}]\nPassSHA256 = "{digest}"\n')
with open(os.path.join(out, "data.ldif"), "w") as f:
    f.write(f"dn: {base}\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n")
    f.write(f"dn: ou=people,{base}\nobjectClass: organizationalUnit\nou: people\n\n")
    f.write(f"dn: ou=groups,{base}\nobjectClass: organizationalUnit\nou: groups\n\n")
    for i in range(n):
        salt = os.urandom(8)
        ssha = base64.b64encode(hashlib.sha1(f"pass{i}".encode() + salt).digest() + salt).decode()
        f.write(f"dn: uid=user{i},ou=people,{base}\nobjectClass: account\nobjectClass: posixAccount\n"
                f"uid: user{i}\ncn: user{i}\nuidNumber: {10000 + i}\ngidNumber: 19999\n"
                f"homeDirectory: /home/user{i}\nloginShell: /bin/bash\nuserPassword: {{SSHA}}{ssha}\n\n")
    f.write(f"dn: cn=users,ou=groups,{base}\nobjectClass: posixGroup\ncn: users\ngidNumber: 19999\n")
    f.write("".join(f"memberUid: user{i}\n" for i in range(n)) + "\n")
    for g in range(groups):
        f.write(f"dn: cn=group{g},ou=groups,{base}\nobjectClass: posixGroup\ncn: group{g}\ngidNumber: {20000 + g}\n")
        f.write("".join(f"memberUid: user{i}\n" for i in range(g, n, groups)) + "\n")
PY
}

# The lines every slapd.conf here starts with; $2 is the backend module.
slapdConfHead() {  # slapdConfHead DIR MODULE
  cat <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/nis.schema
pidfile $1/slapd.pid
modulepath /usr/lib/ldap
moduleload $2
loglevel 0
CONF
}

runSlapd() {  # runSlapd DIR PORT CPUS: starts it and sets started_pid and slapd_start_ms
  local t0
  t0=$(date +%s%N)
  taskset -c "$3" /usr/sbin/slapd -d 0 -f "$1/slapd.conf" -h "ldap://127.0.0.1:$2/" \
    >"$1/slapd.log" 2>&1 &
  pids+=($!)
  started_pid=$!
  waitPort "$2"
  slapd_start_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
}

startSlapd() {  # startSlapd DIR PORT [CPUS]
  local dir=$1 port=$2 cpus=${3:-$server_cpus}
  mkdir -p "$dir/db"
  { slapdConfHead "$dir" back_mdb; cat <<CONF
database mdb
maxsize 1073741824
suffix "dc=example,dc=com"
directory $dir/db
index objectClass eq
index uid,cn,memberUid eq
index uidNumber,gidNumber eq
access to attrs=userPassword by anonymous auth by self read by * none
access to * by * read
CONF
  } >"$dir/slapd.conf"
  slapadd -q -f "$dir/slapd.conf" -l "$dir/data.ldif"
  runSlapd "$dir" "$port" "$cpus"
  slapd_pid=$started_pid
}

# slapd's own proxy: a second slapd whose only database forwards to the upstream.
startBackLdap() {  # startBackLdap DIR PORT UPSTREAM-PORT
  local dir=$1 port=$2 upstream=$3
  mkdir -p "$dir"
  { slapdConfHead "$dir" back_ldap; cat <<CONF
database ldap
suffix "dc=example,dc=com"
uri "ldap://127.0.0.1:$upstream/"
rebind-as-user yes
idassert-bind bindmethod=none
access to * by * read
CONF
  } >"$dir/slapd.conf"
  runSlapd "$dir" "$port" "$server_cpus"
  backldap_pid=$started_pid
}

startVeyrunProxy() {  # startVeyrunProxy DIR PORT UPSTREAM-PORT
  mkdir -p "$1"
  printf '[Frontend]\nTLS = false\nListen = "127.0.0.1:%s"\n[Backend]\nDatastore = "ldap"\nServers = ["ldap://127.0.0.1:%s"]\n' \
    "$2" "$3" >"$1/veyrun.toml"
  startVeyrun "$1" "$2"
}

startVeyrun() {  # startVeyrun DIR PORT: sets veyrun_pid and veyrun_start_ms
  local t0
  t0=$(date +%s%N)
  taskset -c "$server_cpus" "$veyrun" -c "$1/veyrun.toml" >"$1/veyrun.log" 2>&1 &
  pids+=($!)
  veyrun_pid=$!
  waitPort "$2"
  veyrun_start_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
}

measure() {  # measure URI MODE CONNS USERS DN-TEMPLATE BASE PID -> "ops/s cpu-us/op p99-us"
  local threads=$client_threads
  [ "$3" -lt "$threads" ] && threads=$3
  # The server's resident size half-way through the window.
  (sleep "$(awk -v w="$warmup" -v d="$duration" 'BEGIN { print w + d / 2 }')"
   sed -n 's/^VmRSS:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$7/status" >"$work/rss" 2>/dev/null) &
  local sampler=$!
  local line
  line=$(taskset -c "$client_cpus" "$tool" -H "$1" -m "$2" -c "$3" -t "$threads" -d "$duration" \
           -w "$warmup" -n "$4" -D "$5" -B "$6" -P "$7" 2>>"$work/tool.log" | grep -m1 'ops_s=' || true)
  local ops errs cpu p99
  ops=$(sed -n 's/.*ops_s=\([0-9.]*\).*/\1/p' <<<"$line")
  errs=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<<"$line")
  cpu=$(sed -n 's/.*server_cpu_us_per_op=\([0-9.]*\).*/\1/p' <<<"$line")
  p99=$(sed -n 's/.*p99_us=\([0-9.]*\).*/\1/p' <<<"$line")
  wait "$sampler" 2>/dev/null || true
  if [ -z "$ops" ]; then echo "failed - -"; return; fi
  if [ "${errs:-0}" != 0 ]; then ops="${ops}(${errs}err)"; fi
  echo "$ops ${cpu:--} ${p99:--}"
}

# The median of the numbers given as arguments ("failed" if any failed, "-" if none).
median() {
  local all="$*"
  case "$all" in *failed*) echo failed; return ;; esac
  local nums
  nums=$(printf '%s\n' "$@" | grep -v '^-$' || true)
  [ -n "$nums" ] || { echo -; return; }
  local count m
  count=$(wc -l <<<"$nums")
  m=$(sed 's/(.*//' <<<"$nums" | sort -n | sed -n "$(( (count + 1) / 2 ))p")
  case "$all" in *err*) echo "${m}(errors)" ;; *) echo "$m" ;; esac
}
ratio() { awk -v a="${1%%(*}" -v b="${2%%(*}" 'BEGIN { if (a+0 > 0 && b+0 > 0) printf "%.2f", a/b; else print "-" }'; }

proxyComparison() {
  local n=${users%% *}
  local dir=$work/proxy
  mkdir -p "$dir/upstream"
  local uport vport bport
  uport=$(freePort); vport=$(freePort); bport=$(freePort)
  VEYRUN_PORT=0 makeData "$dir/upstream" "$n"
  startSlapd "$dir/upstream" "$uport" "$upstream_cpus"
  local upstream_pid=$slapd_pid
  startVeyrunProxy "$dir/veyrun" "$vport" "$uport"
  startBackLdap "$dir/backldap" "$bport" "$uport"
  local dn="uid=user%d,ou=people,dc=example,dc=com" base="ou=people,dc=example,dc=com"
  local header="# $(date -u '+%F %T') UTC, $(nproc) cpus; upstream slapd on cpus $upstream_cpus, proxies on cpus $server_cpus, load on cpus $client_cpus ($client_threads threads), $n users, median of $repeat x (${warmup}s warm-up + ${duration}s)"
  # Other work on the machine shares the pinned cpus: the load average says how much.
  local load_start
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "$header"
  printf '%-7s %6s %11s %11s %10s %6s %12s %12s %6s\n' op conns veyrun/s back-ldap/s direct/s ratio \
         veyrun-us/op backldap-us/op ratio
  local rows="" rss1v=0 rss1b=0 rssNv=0 rssNb=0 maxc=0
  for op in search rebind; do
    local mode=$op
    [ "$op" = rebind ] && mode=bind
    for c in $conns; do
      local vs=() bs=() ds=() vc=() bc=() vr=() br=()
      for _ in $(seq "$repeat"); do
        read -r r c1 _ < <(measure "ldap://127.0.0.1:$vport" "$mode" "$c" "$n" "$dn" "$base" "$veyrun_pid")
        vs+=("$r"); vc+=("$c1"); vr+=("$(cat "$work/rss" 2>/dev/null || echo 0)")
        read -r r c1 _ < <(measure "ldap://127.0.0.1:$bport" "$mode" "$c" "$n" "$dn" "$base" "$backldap_pid")
        bs+=("$r"); bc+=("$c1"); br+=("$(cat "$work/rss" 2>/dev/null || echo 0)")
        read -r r c1 _ < <(measure "ldap://127.0.0.1:$uport" "$mode" "$c" "$n" "$dn" "$base" "$upstream_pid")
        ds+=("$r")
      done
      local v b d vcpu bcpu
      v=$(median "${vs[@]}"); b=$(median "${bs[@]}"); d=$(median "${ds[@]}")
      vcpu=$(median "${vc[@]}"); bcpu=$(median "${bc[@]}")
      printf '%-7s %6s %11s %11s %10s %6s %12s %12s %6s\n' "$op" "$c" "$v" "$b" "$d" "$(ratio "$v" "$b")" \
             "$vcpu" "$bcpu" "$(ratio "$bcpu" "$vcpu")"
      rows+="| $op | $c | $v | $b | $d | $(ratio "$v" "$b") | $vcpu | $bcpu |"$'\n'
      if [ "$op" = search ]; then
        [ "$c" = 1 ] && { rss1v=$(median "${vr[@]}"); rss1b=$(median "${br[@]}"); }
        if [ "$c" -gt "$maxc" ]; then maxc=$c; rssNv=$(median "${vr[@]}"); rssNb=$(median "${br[@]}"); fi
      fi
    done
  done
  local perv perb
  perv=$(awk -v a="$rssNv" -v b="$rss1v" -v c="$maxc" 'BEGIN { if (c > 1) printf "%.1f", (a - b) / (c - 1); else print "-" }')
  perb=$(awk -v a="$rssNb" -v b="$rss1b" -v c="$maxc" 'BEGIN { if (c > 1) printf "%.1f", (a - b) / (c - 1); else print "-" }')
  local load_end
  load_end=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "# RSS per client connection (KiB, $maxc connections against 1, searching): veyrun $perv, back-ldap $perb"
  echo "# load average before/after: $load_start / $load_end"
  if [ -n "$docs" ]; then
    {
      echo "## Proxy: veyrun's proxy backend beside slapd's back-ldap"
      echo
      echo "Written by \`bench/load/run.sh --proxy\`, ${header#\# }; load average before/after $load_start / $load_end."
      echo "Searches are nslcd's shape on a connection bound once; rebinds are binds as another user on a"
      echo "kept connection. Rates in operations per second (errors in brackets), CPU in microseconds of"
      echo "the proxy's own CPU per operation; ratio is veyrun against back-ldap."
      echo
      echo "| op | connections | veyrun/s | back-ldap/s | slapd direct/s | ratio | veyrun us/op | back-ldap us/op |"
      echo "|---|---|---|---|---|---|---|---|"
      printf '%s' "$rows"
      echo
      echo "RSS per client connection ($maxc connections against 1, searching): veyrun $perv KiB, back-ldap $perb KiB."
    } >>"$root/$docs"
  fi
}

if [ "$proxy" = 1 ]; then
  [ -z "$docs" ] || : >"$root/$docs"
  proxyComparison
  exit 0
fi

table=$work/table.txt
out() { printf "$@" | tee -a "$table"; }
header="# $(date -u '+%F %T') UTC, $(nproc) cpus; servers on cpus $server_cpus, load on cpus $client_cpus"
header+=" ($client_threads threads), median of $repeat x (${warmup}s warm-up + ${duration}s)"
echo "$header"
echo "# tool: $tool"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
steal_before=$(awk '/^cpu /{print $9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat)
out '%-7s %-7s %6s %10s %10s %6s %11s %11s %6s %9s %9s\n' users op conns veyrun/s slapd/s ratio \
    veyrun-us/op slapd-us/op ratio veyrun-p99 slapd-p99

# measureRow USERS OP CONNS: both servers in turn, --repeat times; prints the row.
measureRow() {
  local n=$1 op=$2 c=$3 r c1 p
  local vs=() ss=() vc=() sc=() vp=() sp=()
  for _ in $(seq "$repeat"); do
    read -r r c1 p < <(measure "ldap://127.0.0.1:$vport" "$op" "$c" "$n" \
                         "cn=user%d,ou=users,dc=example,dc=com" "dc=example,dc=com" "$veyrun_pid")
    vs+=("$r"); vc+=("$c1"); vp+=("$p")
    read -r r c1 p < <(measure "ldap://127.0.0.1:$sport" "$op" "$c" "$n" \
                         "uid=user%d,ou=people,dc=example,dc=com" "ou=people,dc=example,dc=com" "$slapd_pid")
    ss+=("$r"); sc+=("$c1"); sp+=("$p")
  done
  local v s vcpu scpu
  v=$(median "${vs[@]}"); s=$(median "${ss[@]}")
  vcpu=$(median "${vc[@]}"); scpu=$(median "${sc[@]}")
  out '%-7s %-7s %6s %10s %10s %6s %11s %11s %6s %9s %9s\n' "$n" "$op" "$c" "$v" "$s" "$(ratio "$v" "$s")" \
      "$vcpu" "$scpu" "$(ratio "$scpu" "$vcpu")" "$(median "${vp[@]}")us" "$(median "${sp[@]}")us"
}

startups=()
first=1
for n in $users; do
  dir=$work/n$n
  mkdir -p "$dir"
  vport=$(freePort); sport=$(freePort)
  VEYRUN_PORT=$vport makeData "$dir" "$n"
  startVeyrun "$dir" "$vport"
  startSlapd "$dir" "$sport"
  startups+=("$n users: veyrun ${veyrun_start_ms} ms, slapd ${slapd_start_ms} ms (after slapadd)")
  for op in bind search; do
    for c in $conns; do measureRow "$n" "$op" "$c"; done
  done
  if [ "$first" = 1 ] && [ "$many_conns" -gt 0 ]; then measureRow "$n" search "$many_conns"; fi
  first=0
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
done
printf '# start-up to listening: %s\n' "${startups[@]}"

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
steal_after=$(awk '/^cpu /{print $9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat)
steal_pct=$(awk -v a="$steal_before" -v b="$steal_after" 'BEGIN {
  split(a, x, " "); split(b, y, " "); t = y[2] - x[2];
  if (t > 0) printf "%.1f", 100 * (y[1] - x[1]) / t; else print "-" }')
{
  echo "# Performance"
  echo
  echo "Written by \`bench/load/run.sh${orig_args:+ $orig_args}\`: veyrun (config backend) beside slapd"
  echo "(mdb backend) with the same users, driven by the same load tool in the same run. Absolute rates"
  echo "depend on the machine and its other load; compare the ratios. CPU ratio above 1: veyrun spends"
  echo "less CPU per operation. p99: latency of the 99th percentile operation."
  echo
  echo "Machine: $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(nproc) cpus,"
  echo "$(uname -sr); load average before/after $load_before / $load_after, steal ${steal_pct}%."
  echo
  echo '```'
  echo "$header"
  cat "$table"
  printf '# start-up to listening: %s\n' "${startups[@]}"
  echo '```'
} >"$root/$docs"
if [ "$full" = 1 ]; then
  echo >>"$root/$docs"
  proxyComparison
fi
echo "# written to $docs"
