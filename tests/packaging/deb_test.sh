#!/usr/bin/env bash
# Builds the Debian package with CPack, installs it with dpkg, runs the binary,
# removes it and purges it, and checks that the purge leaves no account and no
# file behind.
#
# dpkg and the maintainer scripts run in a private mount namespace, chrooted
# into an overlay of the root file system whose writable layer is a tmpfs: the
# package really installs (users made by adduser, files in /usr), yet nothing
# reaches the real system, and whatever is left after the purge is exactly what
# the writable layer holds. Needs root; skipped (77) otherwise.
#
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail

fail() { echo "deb_test: $*" >&2; exit 1; }

if [ "${1:-}" = --inside ]; then
  inside=1
  work=$2
else
  inside=0
  build=$1
fi

# --- Outside: build the package, then run the rest in a namespace of its own.
if [ "$inside" = 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "deb_test: skipped: needs root for a private mount namespace"
    exit 77
  fi
  work=$(mktemp -d)
  # The namespace's mounts end with it, so only the folder is left to remove.
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/out"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb=$(find "$work/out" -maxdepth 1 -name 'veyrun_*.deb' | head -n 1)
  [ -n "$deb" ] || fail "cpack made no veyrun_*.deb"
  mv "$deb" "$work/veyrun.deb"

  contents=$(dpkg-deb --contents "$work/veyrun.deb" | awk '{print $NF}')
  for path in ./usr/sbin/veyrun ./usr/lib/systemd/system/veyrun.service \
      ./usr/bin/veyrun-passwd ./usr/share/man/man1/veyrun-passwd.1 \
      ./usr/share/man/man8/veyrun.8 ./usr/share/man/man5/veyrun.toml.5 \
      ./usr/share/doc/veyrun/examples/demo.toml ./usr/share/doc/veyrun/examples/fail2ban/veyrun.conf; do
    grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
  done
  depends=$(dpkg-deb --field "$work/veyrun.deb" Depends)
  grep -q adduser <<<"$depends" || fail "Depends lacks adduser: $depends"
  grep -q libc6 <<<"$depends" || fail "Depends lacks the shared libraries: $depends"

  unshare --mount --propagation private "$0" --inside "$work"
  exit $?
fi

# --- Inside the private mount namespace.
mkdir -p "$work/layer"
mount -t tmpfs -o size=512m veyrun-deb-test "$work/layer"
mkdir "$work/layer/upper" "$work/layer/work" "$work/layer/root"
mount -t overlay veyrun-deb-test \
  -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$work/layer/root"
root=$work/layer/root
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
cp "$work/veyrun.deb" "$root/veyrun.deb"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

in_root getent passwd veyrun >/dev/null && fail "a veyrun account exists before the install"

in_root dpkg -i /veyrun.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
version=$(in_root /usr/sbin/veyrun --version) || fail "the installed binary does not run"
[ "$version" = 0.1 ] || fail "veyrun --version printed '$version'"
hash=$(printf 'correct horse' | in_root /usr/bin/veyrun-passwd --stdin) || fail "the installed veyrun-passwd does not run"
printf 'correct horse' | in_root /usr/bin/veyrun-passwd --stdin --check "$hash" ||
  fail "the installed veyrun-passwd does not check its own hash"

account=$(in_root getent passwd veyrun) || fail "the package made no veyrun account"
IFS=: read -r _ _ uid gid _ home shell <<<"$account"
[ "$uid" -lt 1000 ] || fail "veyrun is not a system account: uid $uid"
[ "$home" = /nonexistent ] || fail "veyrun's home is $home"
case "$shell" in */nologin | */false) ;; *) fail "veyrun may log in: shell $shell" ;; esac
[ "$(in_root getent group veyrun | cut -d: -f3)" = "$gid" ] || fail "veyrun's group is not its own"
[ "$(in_root stat -c '%a %U:%G' /etc/veyrun)" = "750 root:veyrun" ] ||
  fail "/etc/veyrun is $(in_root stat -c '%a %U:%G' /etc/veyrun)"

# Installing again (an upgrade to the same version) keeps the one account.
in_root dpkg -i /veyrun.deb >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "reinstall failed"; }
[ "$(in_root getent passwd veyrun)" = "$account" ] || fail "reinstalling changed the account"

in_root dpkg -r veyrun >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
[ ! -e "$root/usr/sbin/veyrun" ] || fail "dpkg -r left /usr/sbin/veyrun"
[ ! -e "$root/usr/bin/veyrun-passwd" ] || fail "dpkg -r left /usr/bin/veyrun-passwd"
in_root getent passwd veyrun >/dev/null || fail "dpkg -r removed the account (only purge should)"

in_root dpkg -P veyrun >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -P failed"; }
in_root getent passwd veyrun >/dev/null && fail "the purge left the veyrun account"
in_root getent group veyrun >/dev/null && fail "the purge left the veyrun group"

# Whatever differs from the real root now is a leftover, except dpkg's own
# records and logs, the manual index, and the account files' backup copies.
rm "$root/veyrun.deb"
umount "$root/proc"
umount -R "$root/dev"
leftovers=()
while IFS= read -r -d '' path; do
  rel=${path#"$work/layer/upper"}
  case "$rel" in
    /var/lib/dpkg/* | /var/log/* | /var/cache/man/* | /var/cache/debconf/* | \
      /etc/passwd- | /etc/group- | /etc/shadow- | /etc/gshadow- | /etc/subuid- | /etc/subgid-) continue ;;
  esac
  if [ -d "$path" ]; then
    [ -d "$rel" ] || leftovers+=("$rel/")
  elif [ -f "$path" ]; then
    cmp -s "$path" "$rel" || leftovers+=("$rel")
  else
    leftovers+=("$rel (removed or special)")
  fi
done < <(find "$work/layer/upper" -mindepth 1 -print0)
if [ ${#leftovers[@]} -gt 0 ]; then
  printf '  %s\n' "${leftovers[@]}" >&2
  fail "the purge left files behind"
fi
echo "deb_test: installed, ran, removed and purged cleanly"
