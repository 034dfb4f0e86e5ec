#!/usr/bin/env bash
# cmake --install puts every file in its place and nothing else; the installed
# unit starts the installed binary and its sandboxing scores OK or better.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

expected=$(
  {
    echo bin/veyrun-passwd
    echo lib/systemd/system/veyrun.service
    echo sbin/veyrun
    echo share/man/man1/veyrun-passwd.1
    echo share/man/man5/veyrun.toml.5
    echo share/man/man8/veyrun.8
    (cd "$source/examples" && find . -type f | sed 's|^\./|share/doc/veyrun/examples/|')
    (cd "$source/packaging/fail2ban" && find . -type f | sed 's|^\./|share/doc/veyrun/examples/fail2ban/|')
  } | sort)
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$expected" != "$actual" ]; then
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail "installed files differ from the expected layout (< expected, > installed)"
fi

version=$("$prefix/sbin/veyrun" --version)
[ "$version" = "0.1" ] || fail "installed binary printed '$version' for --version"
version=$("$prefix/bin/veyrun-passwd" --version)
[ "$version" = "0.1" ] || fail "installed veyrun-passwd printed '$version' for --version"

unit=$prefix/lib/systemd/system/veyrun.service
grep -qx "ExecStart=$prefix/sbin/veyrun -c /etc/veyrun/veyrun.toml" "$unit" ||
  fail "the unit does not start the installed binary: $(grep ExecStart= "$unit")"
grep -qx "ExecReload=$prefix/sbin/veyrun --check -c /etc/veyrun/veyrun.toml" "$unit" ||
  fail "a reload does not check the configuration first: $(grep ExecReload= "$unit")"
# Unit syntax and the ExecStart binary; the manuals are not installed system-wide.
systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify refused the unit"

report=$(systemd-analyze security --offline=yes "$unit" 2>&1) || true
overall=$(grep 'Overall exposure level' <<<"$report" || true)
echo "$overall"
case "$overall" in
  *" SAFE"* | *" OK"*) ;;
  *) echo "$report" >&2; fail "the unit's sandboxing scores worse than OK" ;;
esac
