#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12: programs and libraries
# that start no service, add no account and hook into no login. The daemons
# and login modules the tests run are never installed: the tests unpack them
# into the build tree (scripts/unpacked-clients.sh). Safe to run again.
# Usage: scripts/deps.sh [--no-i386] [--no-browser] [--build-only]
#   --build-only: only what building the server needs (scripts/demo.sh)
set -euo pipefail

want_i386=1
want_browser=1
build_only=0
for arg in "$@"; do
  case "$arg" in
    --no-i386) want_i386=0 ;;
    --no-browser) want_browser=0 ;;
    --build-only) build_only=1 ;;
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
  libcrypt-dev libargon2-dev
)
tools=(
  build-essential cmake ninja-build pkg-config git gzip xxd openssl
  libboost1.81-dev libbenchmark-dev libldap-dev
  clang-14 libclang-rt-14-dev
  ldap-utils python3 python3-ldap3 python3-pytest
  python3-argon2 python3-passlib
  python3-prometheus-client python3-yaml
  procps psmisc curl file
  mandoc sslscan
)
# Real clients the integration tests run; pamtester drives the unpacked PAM
# modules inside private mount namespaces (util-linux: unshare, nsenter).
clients=(
  pamtester apache2-bin ruby ruby-net-ldap openjdk-17-jdk-headless util-linux
  python3-django python3-django-auth-ldap
)

if [ "$build_only" = 1 ]; then
  build=(build-essential cmake ninja-build pkg-config libboost1.81-dev)
  for p in "${libs[@]}"; do
    case "$p" in
      libgtest-dev|libgmock-dev) ;;  # tests only
      *) build+=("$p") ;;
    esac
  done
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends "${build[@]}"
  echo "deps.sh: done"
  exit 0
fi

# systemd-analyze checks the unit's sandboxing; nothing of systemd is enabled.
if ! command -v systemd-analyze >/dev/null 2>&1; then tools+=(systemd); fi

if [ "$want_i386" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi

$SUDO apt-get update -q
$SUDO apt-get install -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends \
  "${tools[@]}" "${libs[@]}" "${clients[@]}"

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
