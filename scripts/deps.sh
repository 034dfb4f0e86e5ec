#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12. Safe to run again.
# Usage: scripts/deps.sh [--no-i386] [--no-browser]
set -euo pipefail

want_i386=1
want_browser=1
for arg in "$@"; do
  case "$arg" in
    --no-i386) want_i386=0 ;;
    --no-browser) want_browser=0 ;;
    *) echo "deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Libraries needed by the native build; the i386 build needs the same ones for :i386.
libs=(
  libssl-dev libexpected-dev libfmt-dev libtomlplusplus-dev libdocopt-dev
  libutf8proc-dev nlohmann-json3-dev zlib1g-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev
)
tools=(
  build-essential cmake ninja-build pkg-config git gzip xxd openssl
  libboost1.81-dev libbenchmark-dev libldap-dev
  clang-14 libclang-rt-14-dev
  slapd ldap-utils python3 python3-ldap3 python3-pytest
  python3-prometheus-client python3-yaml
  procps psmisc
  haproxy mandoc sslscan
)
# Real clients the integration tests run inside private mount namespaces.
clients=(
  nslcd libnss-ldapd libpam-ldapd sssd-ldap sssd-tools libnss-sss libpam-sss libsss-sudo
  pamtester apache2-bin ruby ruby-net-ldap openjdk-17-jdk-headless util-linux
  python3-django python3-django-auth-ldap
)
# Dovecot and Postfix bring services and login hooks of their own: the tests
# fetch and unpack them into the build tree (scripts/unpacked-clients.sh) instead.

# systemd-analyze checks the unit's sandboxing; nothing of systemd is enabled.
if ! command -v systemd-analyze >/dev/null 2>&1; then tools+=(systemd); fi

if [ "$want_i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi

$SUDO apt-get update -q
# slapd must not ask questions nor keep a system instance: tests start their own.
echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
# Packages with a service (haproxy) must not start a system instance either.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
# No name-service or PAM hooks for nslcd and SSSD: the tests bring their own.
echo "libnss-ldapd libnss-ldapd/nsswitch multiselect" | $SUDO debconf-set-selections
new_clients=0
dpkg -s libnss-sss libpam-ldapd >/dev/null 2>&1 || new_clients=1
$SUDO apt-get install -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends \
  "${tools[@]}" "${libs[@]}" "${clients[@]}"
if [ "$new_clients" = 1 ]; then
  # Their postinst scripts wire them into the machine's own logins; take that back.
  $SUDO pam-auth-update --package --remove ldap sss pwquality
  $SUDO sed -i -E -e 's/^((passwd|group|shadow|services|netgroup):.*) sss$/\1/' \
    -e '/^(sudoers|automount): +(files +)?sss$/d' /etc/nsswitch.conf
fi

# The machine image may bring its own Node.js; Debian's conflicts with it.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi

if [ "$want_browser" = 1 ]; then
  $SUDO apt-get install -y -q --no-install-recommends chromium
fi

if [ "$want_i386" = 1 ]; then
  i386=(g++-multilib)
  for p in "${libs[@]}" libboost1.81-dev; do
    case "$p" in
      libexpected-dev|nlohmann-json3-dev) ;;  # architecture-independent
      *) i386+=("$p:i386") ;;
    esac
  done
  $SUDO apt-get install -y -q --no-install-recommends "${i386[@]}"
fi

# The S3-protocol test server, kept inside the build tree's tool folder.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$here/tools/node_modules/.bin/s3rver" ]; then
  mkdir -p "$here/tools"
  (cd "$here/tools" && npm install --no-audit --no-fund --loglevel=error s3rver@3 >/dev/null)
fi
echo "deps.sh: done"
