#!/usr/bin/env bash
# The benchmark command. Load comparison: veyrun (config backend) against OpenLDAP's
# slapd (mdb backend) with the same users and groups, both on 127.0.0.1, driven by
# the same load tool in the same run. Prints simple binds/s, equality searches/s by
# uid and by mail at each connection count and user count, and the veyrun/slapd
# ratio, and per user count each server's start-up and RSS; with a tool
# that reports it (-P), also each server's CPU time per operation and the
# slapd/veyrun ratio of those (above 1: veyrun spends less CPU per operation).
# Then binds per stored hash kind at 16 connections beside slapd, and searches
# while argon2id binds storm (bench/load/hashes.sh). Then, unless --load-only:
# - the micro-benchmarks: BER encode/decode beside liblber (bench/ber), filters
#   (bench/filter), the client library beside libldap at 1 and 64 outstanding
#   (bench/client); medians of --repeat runs, on the load cpus;
# - the loopback floor: one request at a time on one connection (server_roundtrip)
#   to an echo server (bench/server/echo_server, on the server cpus), to slapd and
#   to veyrun, and from it the best ratio over slapd on the 1-connection rows that
#   a server costing nothing could reach (slapd's round trip / the echo's);
# - syscalls per search on busy connections: strace -c -f on veyrun while the
#   load tool searches over 256 connections for --duration seconds;
# - memory per idle connection, 5,000 of them, and what is left after they close
#   (bench/server/idle_rss on the server library's test server).
#
# usage: bench/load/run.sh [--full] [--proxy] [--load-only] [--hashes] [--tool PATH]
#                          [--users "1000"] [--conns "1 16 256"] [--many-conns N]
#                          [--duration S] [--warmup S] [--server-cpus LIST]
#                          [--client-cpus LIST] [--upstream-cpus LIST]
#                          [--client-threads N] [--repeat N] [--docs FILE]
#                          [--baseline BIN]
#
# The default run takes about nine minutes. --full adds the heavy rows: 100,000
# and 1,000,000 users beside the 1,000, searches over 10,000 concurrent connections (--many-conns
# sets that count for any run; 0 leaves the row out) and the proxy comparison.
# Each figure is the median of --repeat measurements (default 3), taken in turn
# with the other server's, so that a busy moment of the machine hits both.
# Every row also shows the p99 latency, and each user count the time from start
# to listening. What is printed, and the machine it ran on, goes to --docs
# (default docs/performance.md).
# --tool: a load tool taking -H uri -m bind|search -c conns -t threads -d seconds
#   -w warmup -n users -D dn-template -B search-base -P server-pid and printing a
#   line with ops_s=N, errors=N and optionally server_cpu_us_per_op=N and p99_us=N
#   (default: bench/load/ldapload, built here on libldap).
# Users are user0..user(N-1) with the password passN, mail userN@example.com, a
# given name, surname and display name, all in the primary group "users" and in
# two of 100 further groups (groupN%100 and group(N/100)%100).
# --baseline BIN: a second veyrun binary in the load table, on the same data and
#   cpus, measured in turn with the other two; each row is followed by one with
#   its figures in veyrun's columns (against the same slapd figures), and the
#   last column says which binary a row is.
#
# --hashes: the rows per stored hash kind alone (about two minutes), their
#   section replaced in --docs (default docs/performance.md), the rest kept.
#
# --proxy: the proxy comparison instead: one slapd (mdb) upstream on
#   --upstream-cpus (default 8-11, twice the proxies' cpus, so that it keeps
#   cpus to spare and the proxies' own cost sets the rates; 8-9 on 10 or 11
#   cpus), and in front of it
#   veyrun's proxy backend and slapd's own proxy (back-ldap), each on the server
#   cpus in turn, beside slapd direct; each row shows the cpus the upstream kept
#   busy.
#   Rows: searches (nslcd's shape, on a connection bound once) and rebinds
#   (every operation a bind as another user on a kept connection); then each
#   proxy's RSS per client connection (256 connections against 1), and the
#   loopback floor of the 1-connection rows: a proxy adds one loopback round
#   trip, so the best ratio over back-ldap is back-ldap's round trip / (slapd
#   direct's + the echo's). --docs FILE writes it there (--full adds it to the
#   default run's file).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

orig_args="$*"
tool=""
users="1000"
conns="1 16 256"
many_conns=0
full=0
load_only=0
hashes_only=0
duration=5
warmup=1
ncpu=$(nproc)
server_cpus="0-$(( ncpu >= 4 ? 1 : 0 ))"
client_cpus="$(( ncpu >= 4 ? 2 : 1 ))-$(( ncpu >= 8 ? 7 : ncpu - 1 ))"
client_threads=4
repeat=3
proxy=0
docs=""
baseline=""
# The upstream gets more cpus than the proxies, so that their own cost sets the rate.
upstream_cpus="$(( ncpu >= 10 ? 8 : 0 ))-$(( ncpu >= 12 ? 11 : ncpu >= 10 ? 9 : 1 ))"
while [ $# -gt 0 ]; do
  case "$1" in
    --full) users="1000 100000 1000000"; many_conns=10000; full=1; shift ;;
    --load-only) load_only=1; shift ;;
    --hashes) hashes_only=1; shift ;;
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
    --baseline) baseline=$2; shift 2 ;;
    *) sed -n '2,/^[^#]/{/^#/p}' "$0"; exit 2 ;;
  esac
done
[ "$proxy" = 1 ] || docs=${docs:-docs/performance.md}
case "$docs" in /* | "") ;; *) docs=$root/$docs ;; esac

targets="veyrun server_roundtrip echo_server hash_cost"
[ -n "$tool" ] || targets+=" ldapload"
[ "$proxy" = 1 ] || [ "$load_only" = 1 ] || [ "$hashes_only" = 1 ] ||
  targets+=" ber_bench filter_bench client_bench server_idle_rss ldap_test_server"
cmake --preset release >/dev/null
# shellcheck disable=SC2086  # one word per target
cmake --build build/release --target $targets -j "$(( ncpu < 6 ? ncpu : 6 ))" >/dev/null
release=$root/build/release
veyrun=$release/service/veyrun
roundtrip=$release/bench/server/server_roundtrip
echo_server=$release/bench/server/echo_server
tool=${tool:-$release/bench/load/ldapload}
[ -x "$tool" ] || { echo "run.sh: no load tool at $tool" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "run.sh: no veyrun binary at $baseline" >&2; exit 1; }
ulimit -n 20000 2>/dev/null || true

# How each server is searched and bound to: the same users under its own names.
veyrun_dn="cn=user%d,ou=users,dc=example,dc=com" veyrun_base="dc=example,dc=com"
slapd_dn="uid=user%d,ou=people,dc=example,dc=com" slapd_base="ou=people,dc=example,dc=com"

work=$(mktemp -d /tmp/veyrun-load.XXXXXX)
pids=()
stopServers() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stopServers
  rm -rf "$work"
}
trap cleanup EXIT

# Every section is printed as it is measured; its lines also go to $block, which
# docSection then writes to the docs under a heading and a few lines of text.
block=$work/block.txt
sections=$work/sections.md
: >"$block"
: >"$sections"
out() { printf "$@" | tee -a "$block"; }
docSection() {  # docSection TITLE TEXT
  { echo "## $1"; echo; echo "$2"; echo; echo '```'; cat "$block"; echo '```'; echo; } >>"$sections"
  : >"$block"
}

# shellcheck source=bench/load/servers.sh
source bench/load/servers.sh
# shellcheck source=bench/load/hashes.sh
source bench/load/hashes.sh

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
  writeProxyConfig "$@"
  startVeyrun "$1" "$2"
}

startVeyrun() {  # startVeyrun DIR PORT [BIN]: sets veyrun_pid and veyrun_start_ms
  local t0
  t0=$(date +%s%N)
  taskset -c "$server_cpus" "${3:-$veyrun}" -c "$1/veyrun.toml" >"$1/veyrun.log" 2>&1 &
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
# The number of cpus in a taskset list such as "0-1" or "2,4-7".
cpuCount() {
  awk -v list="$1" 'BEGIN { n = split(list, part, ","); c = 0
    for (i = 1; i <= n; i++) { if (split(part[i], r, "-") == 2) c += r[2] - r[1] + 1; else c++ }
    print c }'
}
# The CPU time a process has used so far, in clock ticks (user + system).
cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The same, split: "user system".
cpuTicksSplit() { awk '{ print $14, $15 }' "/proc/$1/stat" 2>/dev/null || echo "0 0"; }
# kernelShare BEFORE AFTER (each "user system"): the percentage of the CPU time in between spent in the kernel.
kernelShare() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); u = y[1] - x[1]; k = y[2] - x[2]
    if (u + k > 0) printf "%.0f", 100 * k / (u + k); else print "-" }'
}
# busyCpus TICKS-BEFORE TICKS-AFTER: the cpus a process kept busy over one measurement.
busyCpus() {
  awk -v a="$1" -v b="$2" -v t="$(getconf CLK_TCK)" -v s="$(awk -v w="$warmup" -v d="$duration" 'BEGIN { print w + d }')" \
    'BEGIN { if (b > a) printf "%.2f", (b - a) / t / s; else print "-" }'
}
ratio() { awk -v a="${1%%(*}" -v b="${2%%(*}" 'BEGIN { if (a+0 > 0 && b+0 > 0) printf "%.2f", a/b; else print "-" }'; }
sum() { awk -v a="${1%%(*}" -v b="${2%%(*}" 'BEGIN { if (a+0 > 0 && b+0 > 0) printf "%.1f", a+b; else print "-" }'; }

# startPair USERS: veyrun and slapd with the same USERS, in a fresh folder; sets
# vport, sport, veyrun_pid, slapd_pid and the start-up times.
startPair() {
  local dir
  dir=$(mktemp -d "$work/n$1.XXXX")
  pair_dir=$dir
  vport=$(freePort); sport=$(freePort)
  VEYRUN_PORT=$vport makeData "$dir" "$1" identity
  startVeyrun "$dir" "$vport"
  startSlapd "$dir" "$sport"
  sleep 0.5  # what start-up freed is returned to the system
  veyrun_rss_mb=$(rssMB "$veyrun_pid"); slapd_rss_mb=$(rssMB "$slapd_pid")
}
rssMB() { awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo -; }

startEcho() {  # startEcho PORT
  taskset -c "$server_cpus" "$echo_server" "$1" >/dev/null 2>>"$work/tool.log" &
  pids+=($!)
  waitPort "$1"
}

# roundTrip NAME PORT MODE DN BASE USERS: one run of server_roundtrip on one
# connection; adds its mean microseconds per round trip to the list NAME
# (roundTripMedian NAME gives their median).
roundTrip() {
  local line ops
  line=$(taskset -c "$client_cpus" "$roundtrip" -p "$2" -m "$3" -c 1 -d "$duration" -w "$warmup" \
           -D "$4" -B "$5" -n "$6" 2>>"$work/tool.log" | grep -m1 'ops_s=' || true)
  ops=$(sed -n 's/.*ops_s=\([0-9.]*\).*/\1/p' <<<"$line")
  awk -v r="${ops:-0}" 'BEGIN { if (r > 0) printf "%.1f\n", 1e6 / r; else print "failed" }' >>"$work/rt-$1"
}
roundTripMedian() {
  local all
  mapfile -t all <"$work/rt-$1"
  median "${all[@]}"
}

# measureRow USERS OP CONNS: both servers in turn, --repeat times; prints the row.
measureRow() {
  local n=$1 op=$2 c=$3 r c1 p
  local vs=() ss=() vc=() sc=() vp=() sp=() bs=() bc=() bp=()
  for _ in $(seq "$repeat"); do
    read -r r c1 p < <(measure "ldap://127.0.0.1:$vport" "$op" "$c" "$n" "$veyrun_dn" "$veyrun_base" "$veyrun_pid")
    vs+=("$r"); vc+=("$c1"); vp+=("$p")
    read -r r c1 p < <(measure "ldap://127.0.0.1:$sport" "$op" "$c" "$n" "$slapd_dn" "$slapd_base" "$slapd_pid")
    ss+=("$r"); sc+=("$c1"); sp+=("$p")
    [ -n "$baseline" ] || continue
    read -r r c1 p < <(measure "ldap://127.0.0.1:$baseline_port" "$op" "$c" "$n" "$veyrun_dn" "$veyrun_base" "$baseline_pid")
    bs+=("$r"); bc+=("$c1"); bp+=("$p")
  done
  local s scpu sp99
  s=$(median "${ss[@]}"); scpu=$(median "${sc[@]}"); sp99=$(median "${sp[@]}")
  loadRow "$n" "$op" "$c" "$(median "${vs[@]}")" "$s" "$(median "${vc[@]}")" "$scpu" "$(median "${vp[@]}")" "$sp99" \
    ${baseline:+veyrun}
  [ -z "$baseline" ] ||
    loadRow "$n" "$op" "$c" "$(median "${bs[@]}")" "$s" "$(median "${bc[@]}")" "$scpu" "$(median "${bp[@]}")" "$sp99" \
      "veyrun (baseline)"
}
# loadRow USERS OP CONNS VEYRUN/S SLAPD/S VEYRUN-US SLAPD-US VEYRUN-P99 SLAPD-P99 [BINARY]
loadRow() {
  out '%-7s %-7s %6s %10s %10s %6s %11s %11s %6s %9s %9s%s\n' "$1" "$2" "$3" "$4" "$5" "$(ratio "$4" "$5")" \
      "$6" "$7" "$(ratio "$7" "$6")" "$8us" "$9us" "${10:+  ${10}}"
}

# startBaseline DIR: the --baseline binary on startPair's data in DIR; sets
# baseline_port, baseline_pid and baseline_start_ms.
startBaseline() {
  local own_pid=$veyrun_pid own_ms=$veyrun_start_ms
  baseline_port=$(freePort)
  mkdir -p "$1/baseline"
  # The configuration holds password digests: veyrun refuses one that others may read.
  (umask 077 && sed "s/^Listen = .*/Listen = \"127.0.0.1:$baseline_port\"/" "$1/veyrun.toml" >"$1/baseline/veyrun.toml")
  startVeyrun "$1/baseline" "$baseline_port" "$baseline"
  baseline_pid=$veyrun_pid baseline_start_ms=$veyrun_start_ms
  veyrun_pid=$own_pid veyrun_start_ms=$own_ms
}

loadTable() {
  local header
  header="# $(date -u '+%F %T') UTC, $(nproc) cpus; servers on cpus $server_cpus, load on cpus $client_cpus"
  header+=" ($client_threads threads), median of $repeat x (${warmup}s warm-up + ${duration}s)"
  out '%s\n' "$header"
  echo "# tool: $tool"
  [ -z "$baseline" ] || out "# baseline: %s\n" "$baseline"
  out '%-7s %-7s %6s %10s %10s %6s %11s %11s %6s %9s %9s%s\n' users op conns veyrun/s slapd/s ratio \
      veyrun-us/op slapd-us/op ratio veyrun-p99 slapd-p99 "${baseline:+  binary}"
  local startups=() first=1 n op c
  for n in $users; do
    startPair "$n"
    [ -z "$baseline" ] || startBaseline "$pair_dir"
    startups+=("$n users: veyrun ${veyrun_start_ms} ms ${veyrun_rss_mb} MB,${baseline:+ baseline ${baseline_start_ms:-} ms,} slapd ${slapd_start_ms} ms ${slapd_rss_mb} MB (after slapadd)")
    for op in bind search mail; do
      for c in $conns; do measureRow "$n" "$op" "$c"; done
    done
    if [ "$first" = 1 ] && [ "$many_conns" -gt 0 ]; then measureRow "$n" search "$many_conns"; fi
    first=0
    stopServers
  done
  out '# start-up to listening, RSS once listening: %s\n' "${startups[@]}"
  docSection "Binds and searches beside slapd" \
"Rates in operations per second (errors in brackets); CPU in microseconds of the server's own CPU per
operation (ratio above 1: veyrun spends less); p99: latency of the 99th percentile operation.
Users have mail, names and two groups besides their primary one; search finds one by uid
(\`(&(objectClass=posixAccount)(uid=userN))\`), mail by address (\`(mail=userN@example.com)\`).
RSS is each server's resident size half a second after it listens.${baseline:+
Rows marked \"veyrun (baseline)\" are $baseline on the same data and cpus, measured in turn with the
other two, against the same slapd figures.}"
}

# Google Benchmark's own console output goes to $work/NAME.log; the tables come
# from its JSON.
microBenchmarks() {
  local name
  echo "# micro-benchmarks: median of $repeat, on cpus $client_cpus"
  for name in ber filter client; do
    taskset -c "$client_cpus" "$release/bench/$name/${name}_bench" --benchmark_repetitions="$repeat" \
      --benchmark_report_aggregates_only=true --benchmark_min_time=0.3 \
      --benchmark_out="$work/$name.json" --benchmark_out_format=json >"$work/$name.log" 2>&1 ||
      { echo "run.sh: ${name}_bench failed:" >&2; tail -5 "$work/$name.log" >&2; }
  done
  out '%s\n' "$(python3 bench/load/micro_tables.py "$work/ber.json" "$work/filter.json" "$work/client.json")"
  docSection "Micro-benchmarks" \
"Google Benchmark, median of $repeat repetitions of at least 0.3 s each, on cpus $client_cpus. The BER
messages are a 13-attribute POSIX account entry and a simple bind; veyrun's side encodes straight into
one buffer and decodes through views, the element tree's time (tree) is beside it. The client
benchmark runs against a slapd of its own, on the same cpus."
}

# The 1-connection rows can be no better than what the machine's loopback allows:
# a server that cost nothing would answer in the echo's round trip.
loopbackFloor() {
  local n=${users%% *} eport op
  eport=$(freePort)
  startPair "$n"
  startEcho "$eport"
  for _ in $(seq "$repeat"); do
    roundTrip echo "$eport" echo "$veyrun_dn" "$veyrun_base" "$n"
    for op in bind search; do
      roundTrip "slapd-$op" "$sport" "$op" "$slapd_dn" "$slapd_base" "$n"
      roundTrip "veyrun-$op" "$vport" "$op" "$veyrun_dn" "$veyrun_base" "$n"
    done
  done
  out '# loopback floor: 1 connection, one request at a time (server_roundtrip), us per round trip, median of %s x (%ss warm-up + %ss)\n' \
      "$repeat" "$warmup" "$duration"
  out '%-7s %8s %9s %10s %6s %6s\n' op echo-us slapd-us veyrun-us ratio bound
  local e s v
  e=$(roundTripMedian echo)
  for op in bind search; do
    s=$(roundTripMedian "slapd-$op"); v=$(roundTripMedian "veyrun-$op")
    out '%-7s %8s %9s %10s %6s %6s\n' "$op" "$e" "$s" "$v" "$(ratio "$s" "$v")" "$(ratio "$s" "$e")"
  done
  stopServers
  docSection "Loopback floor" \
"One request at a time on one connection, from a client that only sends pre-encoded requests and
reads the answers (bench/server/roundtrip.cpp), to an echo server (bench/server/echo_server.cpp),
slapd and veyrun, all servers on cpus $server_cpus, $n users. ratio: veyrun's rate over slapd's
measured by this client; bound: slapd's round trip over the echo's, the best ratio a server that
cost nothing could reach on the 1-connection rows."
}

# syscallTable SEARCHES STRACE-SUMMARY: the calls of strace -c's table ("% time,
# seconds, usecs/call, calls, [errors,] syscall") that serve the requests, per search.
syscallTable() {
  awk -v searches="$1" '
    BEGIN { split("recvfrom/read sendto/sendmsg/write epoll_wait epoll_ctl", order, " ") }
    $1 ~ /^[0-9.]+$/ && $NF != "total" {
      name = $NF
      if (name ~ /^(recvfrom|recvmsg|read|readv)$/) group = "recvfrom/read"
      else if (name ~ /^(sendto|sendmsg|write|writev)$/) group = "sendto/sendmsg/write"
      else if (name ~ /^epoll_(p?wait|pwait2)$/) group = "epoll_wait"
      else if (name == "epoll_ctl") group = "epoll_ctl"
      else next
      calls[group] += $4
    }
    END {
      for (i = 1; i <= 4; i++) {
        per = searches > 0 ? sprintf("%.2f", calls[order[i]] / searches) : "-"
        printf "%-26s %10d %11s\n", order[i], calls[order[i]], per
      }
      printf "%-26s %10d\n", "searches", searches
    }' "$2"
}

# strace is attached before the tool connects and detached after it ends, so the
# connections' set-up and close are counted too (a few calls per connection,
# against thousands of searches).
syscallsPerSearch() {
  local n=${users%% *} c=256 trace=$work/strace.txt
  out '# syscalls of veyrun per search, %s connections searching for %ss (strace -c -f; set-up included)\n' \
      "$c" "$duration"
  if ! command -v strace >/dev/null; then
    out 'strace not found\n'
  else
    startPair "$n"
    strace -c -f -p "$veyrun_pid" -o "$trace" 2>>"$work/tool.log" &
    local tracer=$!
    sleep 1  # attached to every thread before the load starts
    local line ops
    line=$(taskset -c "$client_cpus" "$tool" -H "ldap://127.0.0.1:$vport" -m search -c "$c" -t "$client_threads" \
             -d "$duration" -w 0 -n "$n" -D "$veyrun_dn" -B "$veyrun_base" 2>>"$work/tool.log" |
           grep -m1 'ops_s=' || true)
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
    ops=$(sed -n 's/.*ops_s=\([0-9.]*\).*/\1/p' <<<"$line")
    out '%-26s %10s %11s\n' syscall calls per-search
    out '%s\n' "$(syscallTable "$(awk -v r="${ops:-0}" -v d="$duration" 'BEGIN { printf "%d", r * d }')" "$trace")"
    stopServers
  fi
  docSection "Syscalls per search" \
"strace -c -f attached to the release veyrun while the load tool searches over $c connections for
${duration}s (no warm-up; the connections' set-up and close are counted too). strace slows the
server, so more requests wait for each wake-up than without it. Reads include recvmsg and readv,
writes sendmsg and writev (and the event loop's own eventfd writes)."
}

# server_idle_rss prints, per kind of idle connection, a line with the count, the
# RSS before and with them, bytes per connection, and a line of the RSS after
# they close; here as one table row per kind.
idleMemory() {
  local count=5000 raw
  raw=$(taskset -c "$server_cpus" "$release/bench/server/server_idle_rss" \
          "$release/tests/server/ldap_test_server" "$count" 2>>"$work/tool.log" || true)
  out '# RSS of the server with %s idle connections and after they close (kB), server_idle_rss\n' "$count"
  out '%-20s %9s %9s %10s %8s %8s %8s %8s\n' connection before with bytes/conn 0.5s 1s 2s 5s
  out '%s\n' "$(awk '
    / connections  RSS / {
      match($0, / +[0-9]+ connections/); kind = substr($0, 1, RSTART - 1)
      split($0, rest, "RSS"); n = split(rest[2], f, " ")
      before = f[1]; with = f[4]; per = f[6]
    }
    /after they close/ {
      n = split($0, f, " "); k = 0
      for (i = 1; i <= n; i++) if (f[i] == "kB" && f[i + 1] == "at") after[++k] = f[i - 1]
      printf "%-20s %9s %9s %10s %8s %8s %8s %8s\n", kind, before, with, per, after[1], after[2], after[3], after[4]
    }' <<<"$raw")"
  docSection "Memory per idle connection" \
"bench/server/idle_rss.cpp against the server library's test server (tests/server/ldap_test_server,
4 worker threads) on cpus $server_cpus: its RSS before and with $count idle connections of each kind,
the bytes per connection, and its RSS 0.5, 1, 2 and 5 s after they closed (two connections stay
open)."
}

proxyComparison() {
  local n=${users%% *}
  local dir=$work/proxy
  mkdir -p "$dir/upstream"
  local uport vport bport eport
  uport=$(freePort); vport=$(freePort); bport=$(freePort)
  VEYRUN_PORT=0 makeData "$dir/upstream" "$n"
  startSlapd "$dir/upstream" "$uport" "$upstream_cpus"
  local upstream_pid=$slapd_pid
  startVeyrunProxy "$dir/veyrun" "$vport" "$uport"
  startBackLdap "$dir/backldap" "$bport" "$uport"
  local header
  header="# $(date -u '+%F %T') UTC, $(nproc) cpus; upstream slapd on cpus $upstream_cpus, proxies on cpus $server_cpus, load on cpus $client_cpus ($client_threads threads), $n users, median of $repeat x (${warmup}s warm-up + ${duration}s)"
  # Other work on the machine shares the pinned cpus: the load average says how much.
  local load_start
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  out '%s\n' "$header"
  out '%-7s %6s %11s %11s %10s %6s %12s %12s %6s %9s %13s\n' op conns veyrun/s back-ldap/s direct/s ratio \
      veyrun-us/op backldap-us/op ratio kernel-% upstream-cpus
  local rss1v=0 rss1b=0 rssNv=0 rssNb=0 maxc=0 op mode c r c1 t0 s0
  for op in search rebind; do
    mode=$op
    [ "$op" = rebind ] && mode=bind
    for c in $conns; do
      local vs=() bs=() ds=() vc=() bc=() vr=() br=() vu=() du=() vk=() bk=()
      for _ in $(seq "$repeat"); do
        t0=$(cpuTicks "$upstream_pid"); s0=$(cpuTicksSplit "$veyrun_pid")
        read -r r c1 _ < <(measure "ldap://127.0.0.1:$vport" "$mode" "$c" "$n" "$slapd_dn" "$slapd_base" "$veyrun_pid")
        vs+=("$r"); vc+=("$c1"); vr+=("$(cat "$work/rss" 2>/dev/null || echo 0)")
        vu+=("$(busyCpus "$t0" "$(cpuTicks "$upstream_pid")")")
        vk+=("$(kernelShare "$s0" "$(cpuTicksSplit "$veyrun_pid")")")
        s0=$(cpuTicksSplit "$backldap_pid")
        read -r r c1 _ < <(measure "ldap://127.0.0.1:$bport" "$mode" "$c" "$n" "$slapd_dn" "$slapd_base" "$backldap_pid")
        bs+=("$r"); bc+=("$c1"); br+=("$(cat "$work/rss" 2>/dev/null || echo 0)")
        bk+=("$(kernelShare "$s0" "$(cpuTicksSplit "$backldap_pid")")")
        t0=$(cpuTicks "$upstream_pid")
        read -r r c1 _ < <(measure "ldap://127.0.0.1:$uport" "$mode" "$c" "$n" "$slapd_dn" "$slapd_base" "$upstream_pid")
        ds+=("$r")
        du+=("$(busyCpus "$t0" "$(cpuTicks "$upstream_pid")")")
      done
      local v b d vcpu bcpu
      v=$(median "${vs[@]}"); b=$(median "${bs[@]}"); d=$(median "${ds[@]}")
      vcpu=$(median "${vc[@]}"); bcpu=$(median "${bc[@]}")
      out '%-7s %6s %11s %11s %10s %6s %12s %12s %6s %9s %13s\n' "$op" "$c" "$v" "$b" "$d" "$(ratio "$v" "$b")" \
          "$vcpu" "$bcpu" "$(ratio "$bcpu" "$vcpu")" "$(median "${vk[@]}")/$(median "${bk[@]}")" \
          "$(median "${vu[@]}") / $(median "${du[@]}")"
      if [ "$op" = search ]; then
        [ "$c" = 1 ] && { rss1v=$(median "${vr[@]}"); rss1b=$(median "${br[@]}"); }
        if [ "$c" -gt "$maxc" ]; then maxc=$c; rssNv=$(median "${vr[@]}"); rssNb=$(median "${br[@]}"); fi
      fi
    done
  done
  local perv perb
  # Only against a 1-connection row: without one there is nothing to subtract.
  perv=$(awk -v a="$rssNv" -v b="$rss1v" -v c="$maxc" 'BEGIN { if (c > 1 && b > 0) printf "%.1f", (a - b) / (c - 1); else print "-" }')
  perb=$(awk -v a="$rssNb" -v b="$rss1b" -v c="$maxc" 'BEGIN { if (c > 1 && b > 0) printf "%.1f", (a - b) / (c - 1); else print "-" }')
  out '# RSS per client connection (KiB, %s connections against 1, searching): veyrun %s, back-ldap %s\n' \
      "$maxc" "$perv" "$perb"

  # The floor of the 1-connection rows, by one client for all: each forwarded
  # request costs a proxy one more loopback round trip than slapd direct.
  # Chosen only now: a port chosen before the load may since be a load connection's own.
  eport=$(freePort)
  startEcho "$eport"
  for _ in $(seq "$repeat"); do
    roundTrip proxy-echo "$eport" echo "$slapd_dn" "$slapd_base" "$n"
    for op in search rebind; do
      mode=$op
      [ "$op" = rebind ] && mode=bind
      roundTrip "proxy-direct-$op" "$uport" "$mode" "$slapd_dn" "$slapd_base" "$n"
      roundTrip "proxy-backldap-$op" "$bport" "$mode" "$slapd_dn" "$slapd_base" "$n"
      roundTrip "proxy-veyrun-$op" "$vport" "$mode" "$slapd_dn" "$slapd_base" "$n"
    done
  done
  out '# loopback floor: 1 connection, one request at a time (server_roundtrip), us per round trip; bound = back-ldap / (direct + echo)\n'
  out '%-7s %8s %10s %13s %10s %6s %6s\n' op echo-us direct-us back-ldap-us veyrun-us ratio bound
  local e
  e=$(roundTripMedian proxy-echo)
  for op in search rebind; do
    d=$(roundTripMedian "proxy-direct-$op"); b=$(roundTripMedian "proxy-backldap-$op")
    v=$(roundTripMedian "proxy-veyrun-$op")
    out '%-7s %8s %10s %13s %10s %6s %6s\n' "$op" "$e" "$d" "$b" "$v" "$(ratio "$b" "$v")" \
        "$(ratio "$b" "$(sum "$d" "$e")")"
  done
  stopServers
  local load_end
  load_end=$(cut -d' ' -f1-3 /proc/loadavg)
  out '# load average before/after: %s / %s\n' "$load_start" "$load_end"
  docSection "Proxy: veyrun's proxy backend beside slapd's back-ldap" \
"Written by \`bench/load/run.sh${orig_args:+ $orig_args}\`. Searches are nslcd's shape on a connection
bound once; rebinds are binds as another user on a kept connection. Rates in operations per second
(errors in brackets), CPU in microseconds of the proxy's own CPU per operation; ratio is veyrun
against back-ldap (CPU: above 1, veyrun spends less). kernel-% is the share of that CPU spent in
the kernel (veyrun/back-ldap): the sockets' own work and waking the processes at their other ends.
upstream-cpus is how many cpus the upstream slapd kept busy behind veyrun / when searched directly,
out of the $(cpuCount "$upstream_cpus") it has: where it has none to spare, the upstream and not the proxy sets the
rate. The loopback floor measures every server with one client (bench/server/roundtrip.cpp) and an
echo server on the proxies' cpus; bound is the best ratio over back-ldap that a proxy costing
nothing could reach on the 1-connection rows."
}

writeDocs() {  # writeDocs TITLE-AND-MACHINE-TEXT: the sections measured so far, after it
  [ -n "$docs" ] || return 0
  { [ -z "$1" ] || printf '%s\n\n' "$1"; cat "$sections"; } >"$docs"
  echo "# written to $docs"
}

if [ "$proxy" = 1 ]; then
  proxyComparison
  writeDocs ""
  exit 0
fi

if [ "$hashes_only" = 1 ]; then
  hashBinds
  [ -z "$docs" ] || replaceDocSection "$docs" "$sections"
  exit 0
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
steal_before=$(awk '/^cpu /{print $9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat)
loadTable
hashBinds
if [ "$load_only" = 0 ]; then
  microBenchmarks
  loopbackFloor
  syscallsPerSearch
  idleMemory
fi
[ "$full" = 0 ] || proxyComparison
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
steal_after=$(awk '/^cpu /{print $9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat)
steal_pct=$(awk -v a="$steal_before" -v b="$steal_after" 'BEGIN {
  split(a, x, " "); split(b, y, " "); t = y[2] - x[2];
  if (t > 0) printf "%.1f", 100 * (y[1] - x[1]) / t; else print "-" }')
extras=""
[ "$load_only" = 1 ] || extras=", then the micro-benchmarks, the machine's loopback floor, syscalls per search and memory per idle connection"
writeDocs "# Performance

Written by \`bench/load/run.sh${orig_args:+ $orig_args}\`: veyrun (config backend) beside slapd
(mdb backend) with the same users, driven by the same load tool in the same run$extras.
Absolute figures depend on the machine and its other load; compare the ratios.

Machine: $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(nproc) cpus,
$(uname -sr); load average before/after $load_before / $load_after, steal ${steal_pct}%."
