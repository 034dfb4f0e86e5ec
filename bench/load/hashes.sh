# shellcheck shell=bash
# The bind rows per stored hash kind of bench/load/run.sh, sourced by it: veyrun
# and slapd with the same few users whose passwords are stored as one kind,
# bound to over 16 connections, beside the rate the server's cpus allow for
# that kind (cpus / one verification's time); then searches at 16 connections
# alone and while 16 others bind with argon2id as fast as they can. Expects
# run.sh's measure, median, ratio, out, docSection, startVeyrun, startSlapd,
# stopServers, freePort and cpuCount.

hash_users=16
hash_kinds="argon2id bcrypt10 sha512crypt ssha passsha256"

# makeHashData DIR KIND: veyrun.toml and data.ldif in DIR for $hash_users users
# user0.. with the password passN stored as KIND (slapd gets the same value in
# its own scheme; for PassSHA256, which it lacks, {SSHA}); hash.txt holds
# "KIND HASH PASSWORD" of user0 for hash_cost.
makeHashData() {
  /usr/bin/python3 -W ignore::DeprecationWarning - "$1" "$2" "$hash_users" "$VEYRUN_PORT" <<'PY'
import base64, crypt, hashlib, os, sys
import argon2
out, kind, n, port = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
def ssha(pw):
    salt = os.urandom(8)
    return "{SSHA}" + base64.b64encode(hashlib.sha1(pw.encode() + salt).digest() + salt).decode()
# RFC 9106's second recommended option, what veyrun-passwd makes by default.
argon = argon2.PasswordHasher(time_cost=3, memory_cost=65536, parallelism=4, hash_len=32, salt_len=16)
make = {  # kind: (veyrun's PassHash, slapd's userPassword)
    "argon2id": lambda pw: (lambda h: (h, "{ARGON2}" + h))(argon.hash(pw)),
    "bcrypt10": lambda pw: (lambda h: (h, "{CRYPT}" + h))(crypt.crypt(pw, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024))),
    "sha512crypt": lambda pw: (lambda h: (h, "{CRYPT}" + h))(crypt.crypt(pw, crypt.mksalt(crypt.METHOD_SHA512))),
    "ssha": lambda pw: (lambda h: (h, h))(ssha(pw)),
    "passsha256": lambda pw: (hashlib.sha256(pw.encode()).hexdigest(), ssha(pw)),
}[kind]
base = "dc=example,dc=com"
key = "PassSHA256" if kind == "passsha256" else "PassHash"
toml = f'[Frontend]\nTLS = false\nListen = "127.0.0.1:{port}"\n[Backend]\nBaseDN = "{base}"\n'
toml += '[[Groups]]\nName = "users"\nUnixID = 19999\n'
ldif = (f"dn: {base}\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n"
        f"dn: ou=people,{base}\nobjectClass: organizationalUnit\nou: people\n\n")
for i in range(n):
    mine, theirs = make(f"pass{i}")
    if i == 0:
        with open(os.path.join(out, "hash.txt"), "w") as f:
            f.write(f"{kind} {mine if key == 'PassHash' else theirs} pass0\n")
    toml += f"[[Users]]\nName = \"user{i}\"\nUnixID = {10000 + i}\nPrimaryGroup = 19999\n{key} = '{mine}'\n"
    ldif += (f"dn: uid=user{i},ou=people,{base}\nobjectClass: account\nobjectClass: posixAccount\n"
             f"uid: user{i}\ncn: user{i}\nuidNumber: {10000 + i}\ngidNumber: 19999\n"
             f"homeDirectory: /home/user{i}\nuserPassword: {theirs}\n\n")
with open(os.open(os.path.join(out, "veyrun.toml"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
    f.write(toml)
with open(os.path.join(out, "data.ldif"), "w") as f:
    f.write(ldif)
PY
}

hashBinds() {
  local c=16 kind dir vport sport cpus
  local duration=3 warmup=1  # these rows only: a slow hash reaches its steady rate at once
  cpus=$(cpuCount "$server_cpus")
  out '# %s UTC; servers on cpus %s, load on cpus %s, %s users, %s connections, median of %s x (%ss warm-up + %ss)\n' \
      "$(date -u '+%F %T')" "$server_cpus" "$client_cpus" "$hash_users" "$c" "$repeat" "$warmup" "$duration"
  out '%-12s %10s %10s %6s %10s %10s %9s %9s %9s %6s\n' kind veyrun/s slapd/s ratio veyrun-p99 slapd-p99 \
      hash-us bound/s veyrun/bound
  for kind in $hash_kinds; do
    dir=$work/hash-$kind
    mkdir -p "$dir"
    vport=$(freePort); sport=$(freePort)
    VEYRUN_PORT=$vport makeHashData "$dir" "$kind"
    startVeyrun "$dir" "$vport"
    slapd_extra="moduleload argon2" startSlapd "$dir" "$sport"
    local vs=() ss=() vp=() sp=() hs=() r p hash_us bound
    for _ in $(seq "$repeat"); do
      read -r r _ p < <(measure "ldap://127.0.0.1:$vport" bind "$c" "$hash_users" "$veyrun_dn" "$veyrun_base" "$veyrun_pid")
      vs+=("$r"); vp+=("$p")
      read -r r _ p < <(measure "ldap://127.0.0.1:$sport" bind "$c" "$hash_users" "$slapd_dn" "$slapd_base" "$slapd_pid")
      ss+=("$r"); sp+=("$p")
      # In turn with the rows, on a server cpu: the machine's other load slows both alike.
      hs+=("$(taskset -c "${server_cpus%%[-,]*}" "$release/bench/credentials/hash_cost" <"$dir/hash.txt" | awk '{ print $2 }')")
    done
    hash_us=$(median "${hs[@]}")
    # Only a slow kind's rate is set by its hash; a fast one's by the requests around it.
    bound=$(awk -v n="$cpus" -v us="$hash_us" 'BEGIN { if (us >= 100) printf "%.0f", n * 1e6 / us; else print "-" }')
    local v s
    v=$(median "${vs[@]}"); s=$(median "${ss[@]}")
    out '%-12s %10s %10s %6s %8sus %8sus %9s %9s %9s\n' "$kind" "$v" "$s" "$(ratio "$v" "$s")" \
        "$(median "${vp[@]}")" "$(median "${sp[@]}")" "$hash_us" "$bound" "$(ratio "$v" "$bound")"
    [ "$kind" = argon2id ] && searchesDuringStorm "$vport" "$c"
    stopServers
  done
  out '%s\n' "$storm_line"
  docSection "Binds per stored hash kind" \
"veyrun and slapd with the same $hash_users users, each password stored as one kind (slapd: the same
value as {ARGON2} or {CRYPT}; for PassSHA256, which slapd lacks, {SSHA}), bound to over $c connections.
hash-us: one verification of that kind on one of the server's cpus (bench/credentials/hash_cost, in turn
with the rows, median); bound/s: the server's
$cpus cpus divided by it, the most binds a server could answer; veyrun/bound: the share of it reached.
argon2id has RFC 9106's second recommended parameters (64 MiB, 3 passes, 4 lanes), bcrypt cost 10,
SHA-512-crypt 5,000 rounds. The last line: searches over $c connections alone and while $c other
connections bind with argon2id as fast as they can, the p99 of each and their ratio."
}

# replaceDocSection DOCS SECTIONS: DOCS with its "Binds per stored hash kind"
# section replaced by the one in SECTIONS (added after the load table's if absent).
replaceDocSection() {
  python3 - "$1" "$2" <<'PY'
import re, sys
docs, sections = sys.argv[1], sys.argv[2]
new = open(sections).read()
text = open(docs).read()
title = "## Binds per stored hash kind"
pattern = re.compile(re.escape(title) + r"\n.*?(?=^## |\Z)", re.S | re.M)
if pattern.search(text):
    text = pattern.sub(lambda _: new, text, count=1)
else:
    at = text.find("\n## ", text.find("## Binds and searches beside slapd") + 1)
    text = text[:at + 1] + new + text[at + 1:] if at >= 0 else text + "\n" + new
open(docs, "w").write(text)
print(f"# written to {docs}")
PY
}

# searchesDuringStorm PORT CONNS: sets storm_line.
searchesDuringStorm() {
  local port=$1 c=$2 alone=() storm=() r p storm_rate=()
  for _ in $(seq "$repeat"); do
    read -r r _ p < <(measure "ldap://127.0.0.1:$port" search "$c" "$hash_users" "$veyrun_dn" "$veyrun_base" "$veyrun_pid")
    alone+=("$p")
    taskset -c "$client_cpus" "$tool" -H "ldap://127.0.0.1:$port" -m bind -c "$c" -t "$client_threads" \
      -d "$(( duration + warmup + 2 ))" -w 0 -n "$hash_users" -D "$veyrun_dn" -B "$veyrun_base" \
      >"$work/storm.txt" 2>>"$work/tool.log" &
    local binder=$!
    sleep 1
    read -r r _ p < <(measure "ldap://127.0.0.1:$port" search "$c" "$hash_users" "$veyrun_dn" "$veyrun_base" "$veyrun_pid")
    storm+=("$p")
    wait "$binder" || true
    storm_rate+=("$(sed -n 's/.*ops_s=\([0-9.]*\).*/\1/p' "$work/storm.txt")")
  done
  local a s
  a=$(median "${alone[@]}"); s=$(median "${storm[@]}")
  storm_line=$(printf '# searches at %s connections, p99: %sus alone, %sus while %s connections bind with argon2id (%s binds/s): ratio %s' \
    "$c" "$a" "$s" "$c" "$(median "${storm_rate[@]}")" "$(ratio "$s" "$a")")
}
