#!/usr/bin/env bash
# Fetches the daemons, login modules and tools the tests run (slapd, SSSD,
# nslcd with their NSS and PAM modules, HAProxy, Dovecot, Postfix, fail2ban's
# fail2ban-regex, Prometheus's promtool) with apt-get download and unpacks them
# under DIR/root, never installing them: each brings a service, a system
# account or a login hook of its own. Safe to run again; prints DIR/root.
# Usage: scripts/unpacked-clients.sh DIR
set -euo pipefail

if [ $# -ne 1 ]; then echo "usage: $0 DIR" >&2; exit 2; fi
dir=$1
programs=(
  slapd
  sssd-common sssd-ldap sssd-krb5-common libnss-sss libpam-sss
  nslcd libnss-ldapd libpam-ldapd
  haproxy
  dovecot-core dovecot-ldap postfix postfix-ldap
  fail2ban prometheus
)
# The libraries they need that a Debian 12 machine with only scripts/deps.sh's
# packages lacks: what `apt-get -s install --no-install-recommends` adds for
# the programs over deps.sh's list, both resolved against an empty dpkg status,
# less what no program here loads.
libraries=(
  libargon2-1 libltdl7 libodbc2 libwrap0
  libbasicobjects0 libc-ares2 libcollection4 libdhash1 libini-config5 libldb2 liblmdb0
  libnfsidmap1 libnl-3-200 libnl-route-3-200 libpath-utils1 libpopt0 libref-array1
  libsss-certmap0 libsss-idmap0 libsss-nss-idmap0 libtalloc2 libtdb1 libtevent0
  libopentracing-c-wrapper0 libopentracing1
  libexttextcat-2.0-0 liblua5.4-0 libsodium23 libstemmer0d libapparmor1 libunwind8
)
packages=("${programs[@]}" "${libraries[@]}")
stamp="$dir/root/.unpacked"
mkdir -p "$dir"
# Tests running at the same time share the tree: one fetches, the others wait.
exec 9>"$dir/.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then
  echo "$dir/root"
  exit 0
fi

rm -rf "$dir/debs" "$dir/root"
mkdir -p "$dir/debs"
# Run as root, apt-get download would warn that its sandbox user cannot write here.
(cd "$dir/debs" && apt-get download -q -o APT::Sandbox::User=root "${packages[@]}" >&2)
for p in "${packages[@]}"; do
  deb=("$dir/debs/${p}"_*.deb)
  if [ ! -f "${deb[0]}" ]; then echo "$0: $p was not downloaded" >&2; exit 1; fi
  dpkg-deb -x "${deb[0]}" "$dir/root"
done
# Debian 12's /lib, /bin and /sbin are links into /usr, but packages still
# ship files there: moved under usr/, one overlay on /usr shows them all.
for top in lib bin sbin; do
  if [ -d "$dir/root/$top" ]; then
    mkdir -p "$dir/root/usr/$top"
    cp -a "$dir/root/$top/." "$dir/root/usr/$top/"
    rm -rf "${dir:?}/root/$top"
  fi
done
echo "${packages[*]}" >"$stamp"
echo "$dir/root"
