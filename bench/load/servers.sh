# shellcheck shell=bash disable=SC2034  # sets variables for the script that sources it
# The servers that bench/load/run.sh and bench/load/instructions.sh start, sourced
# by both. Expects the caller's pids array (each started server is added to it)
# and server_cpus (startSlapd's default cpus).

freePort() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitPort() {  # up to 60 s: 100,000 users take a while to load
  for _ in $(seq 6000); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  echo "${0##*/}: nothing listens on port $1" >&2; return 1
}

# Writes veyrun.toml and data.ldif for N users into $1. With a third argument
# "identity", each user also has mail, names and a second other group, in both
# (the LDIF's people are then inetOrgPerson entries).
makeData() {
  python3 - "$1" "$2" "${3:-}" <<'PY'
import base64, hashlib, os, sys
out, n, identity = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "identity"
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
        others = [20000 + i % groups] + ([20000 + (i // groups) % groups] if identity else [])
        f.write(f'[[Users]]\nName = "user{i}"\nUnixID = {10000 + i}\nPrimaryGroup = 19999\n'
                f'OtherGroups = [{", ".join(map(str, others))}]\nPassSHA256 = "{digest}"\n')
        if identity:
            f.write(f'Mail = "user{i}@example.com"\nGivenName = "Given{i}"\nSN = "Family{i}"\n'
                    f'DisplayName = "Given{i} Family{i}"\n')
with open(os.path.join(out, "data.ldif"), "w") as f:
    f.write(f"dn: {base}\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n")
    f.write(f"dn: ou=people,{base}\nobjectClass: organizationalUnit\nou: people\n\n")
    f.write(f"dn: ou=groups,{base}\nobjectClass: organizationalUnit\nou: groups\n\n")
    for i in range(n):
        salt = os.urandom(8)
        ssha = base64.b64encode(hashlib.sha1(f"pass{i}".encode() + salt).digest() + salt).decode()
        structural = "inetOrgPerson" if identity else "account"
        f.write(f"dn: uid=user{i},ou=people,{base}\nobjectClass: {structural}\nobjectClass: posixAccount\n"
                f"uid: user{i}\ncn: user{i}\nuidNumber: {10000 + i}\ngidNumber: 19999\n"
                f"homeDirectory: /home/user{i}\nloginShell: /bin/bash\nuserPassword: {{SSHA}}{ssha}\n")
        if identity:
            f.write(f"mail: user{i}@example.com\ngivenName: Given{i}\nsn: Family{i}\n"
                    f"displayName: Given{i} Family{i}\n")
        f.write("\n")
    f.write(f"dn: cn=users,ou=groups,{base}\nobjectClass: posixGroup\ncn: users\ngidNumber: 19999\n")
    f.write("".join(f"memberUid: user{i}\n" for i in range(n)) + "\n")
    members = [set(range(g, n, groups)) for g in range(groups)]
    if identity:
        for i in range(n):
            members[(i // groups) % groups].add(i)
    for g in range(groups):
        f.write(f"dn: cn=group{g},ou=groups,{base}\nobjectClass: posixGroup\ncn: group{g}\ngidNumber: {20000 + g}\n")
        f.write("".join(f"memberUid: user{i}\n" for i in sorted(members[g])) + "\n")
PY
}

# slapd is the unpacked package's (scripts/unpacked-clients.sh), never installed.
# env execs, so a started slapd keeps the pid that $! names.
slapd_tree=$(scripts/unpacked-clients.sh build/release/client-packages)
slapd_env=(env "LD_LIBRARY_PATH=$(echo "$slapd_tree"/usr/lib/*-linux-*)")

# The lines every slapd.conf here starts with; $2 is the backend module.
slapdConfHead() {  # slapdConfHead DIR MODULE
  cat <<CONF
include $slapd_tree/etc/ldap/schema/core.schema
include $slapd_tree/etc/ldap/schema/cosine.schema
include $slapd_tree/etc/ldap/schema/nis.schema
include $slapd_tree/etc/ldap/schema/inetorgperson.schema
pidfile $1/slapd.pid
modulepath $slapd_tree/usr/lib/ldap
moduleload $2
loglevel 0
CONF
}

runSlapd() {  # runSlapd DIR PORT CPUS: starts it and sets started_pid and slapd_start_ms
  local t0
  t0=$(date +%s%N)
  taskset -c "$3" "${slapd_env[@]}" "$slapd_tree/usr/sbin/slapd" -d 0 -f "$1/slapd.conf" -h "ldap://127.0.0.1:$2/" \
    >"$1/slapd.log" 2>&1 &
  pids+=($!)
  started_pid=$!
  waitPort "$2"
  slapd_start_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
}

startSlapd() {  # startSlapd DIR PORT [CPUS]; slapd_extra: global lines, such as another moduleload
  local dir=$1 port=$2 cpus=${3:-$server_cpus}
  mkdir -p "$dir/db"
  { slapdConfHead "$dir" back_mdb; [ -z "${slapd_extra:-}" ] || echo "$slapd_extra"; cat <<CONF
database mdb
maxsize 8589934592
suffix "dc=example,dc=com"
directory $dir/db
index objectClass eq
index uid,cn,memberUid,mail eq
index uidNumber,gidNumber eq
access to attrs=userPassword by anonymous auth by self read by * none
access to * by * read
CONF
  } >"$dir/slapd.conf"
  "${slapd_env[@]}" "$slapd_tree/usr/sbin/slapadd" -q -f "$dir/slapd.conf" -l "$dir/data.ldif"
  runSlapd "$dir" "$port" "$cpus"
  slapd_pid=$started_pid
}

# veyrun.toml in DIR for a proxy on PORT in front of one upstream.
writeProxyConfig() {  # writeProxyConfig DIR PORT UPSTREAM-PORT
  mkdir -p "$1"
  printf '[Frontend]\nTLS = false\nListen = "127.0.0.1:%s"\n[Backend]\nDatastore = "ldap"\nServers = ["ldap://127.0.0.1:%s"]\n' \
    "$2" "$3" >"$1/veyrun.toml"
}
