#!/usr/bin/env bash
# The suite must leave the machine's logins as they were. "record" (before
# every test) copies /etc/pam.d, /etc/nsswitch.conf and /usr/share/pam-configs
# into DIR; "compare" (after every test) fails, showing the difference, unless
# they are byte for byte what was recorded. ROOT (default /) is for trying
# the check itself on a copy.
# Usage: tests/machine_untouched.sh record|compare DIR [ROOT]
set -euo pipefail

if [ $# -lt 2 ]; then echo "usage: $0 record|compare DIR [ROOT]" >&2; exit 2; fi
mode=$1 dir=$2 root=${3:-/}
paths=(etc/pam.d etc/nsswitch.conf usr/share/pam-configs)
cd "$root"
case "$mode" in
  record)
    rm -rf "$dir"
    mkdir -p "$dir"
    for p in "${paths[@]}"; do
      if [ -e "$p" ]; then cp -a --parents "$p" "$dir"; fi
    done
    ;;
  compare)
    status=0
    for p in "${paths[@]}"; do
      if [ -e "$p" ] || [ -e "$dir/$p" ]; then
        diff -r --no-dereference "$dir/$p" "$p" || status=1
      fi
    done
    if [ "$status" != 0 ]; then echo "$0: the suite changed the machine's login configuration" >&2; fi
    exit "$status"
    ;;
  *) echo "usage: $0 record|compare DIR [ROOT]" >&2; exit 2 ;;
esac
