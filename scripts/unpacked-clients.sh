#!/usr/bin/env bash
# Fetches the peers the integration tests run (Dovecot, Postfix, fail2ban's
# fail2ban-regex, Prometheus's promtool) with apt-get download and unpacks them
# under DIR/root, never installing them: they bring services and login hooks.
# Safe to run again; prints DIR/root.
# Usage: scripts/unpacked-clients.sh DIR
set -euo pipefail

if [ $# -ne 1 ]; then echo "usage: $0 DIR" >&2; exit 2; fi
dir=$1
# The two libraries are the ones a Debian 12 machine with the other test
# dependencies lacks; the unpacked tree is laid over /usr, so they are found.
packages=(dovecot-core dovecot-ldap postfix postfix-ldap libexttextcat-2.0-0 liblua5.4-0 fail2ban prometheus)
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
echo "${packages[*]}" >"$stamp"
echo "$dir/root"
