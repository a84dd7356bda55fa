#!/bin/sh
# The package made by deb_build.sh: its control fields, its files, and an install, a removal
# and a purge into a scratch root.
# Usage: deb_test.sh BUILD_DIR DEB_DIR VERSION
set -eu
build=$1
deb=$(find "$2" -maxdepth 1 -name 'vover_*.deb')
version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
bad() {
  echo "$*"
  fail=1
}

field() { dpkg-deb -f "$deb" "$1"; }
# The package names of a relation field, one a line, without versions or alternatives' bars.
names() { field "$1" | tr ',|' '\n\n' | sed -e 's/(.*)//' -e 's/[[:space:]]//g' -e '/^$/d' | sort -u; }

[ "$(field Package)" = vover ] || bad "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || bad "Version: $(field Version), want $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || bad "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || bad "no Maintainer"
[ "$(names Suggests | tr '\n' ' ')" = "iptables resolvconf " ] || bad "Suggests: $(field Suggests)"
depends=$(names Depends)
for p in nftables iproute2 libssl3; do
  printf '%s\n' "$depends" | grep -qx "$p" || bad "Depends lacks $p: $(field Depends)"
done

# Every library the daemon itself links comes with a Depends on its package. dpkg knows a
# library by one of its paths: the one ldd gives, its target, or either with /usr merged away.
dpkg-deb -x "$deb" "$tmp/x"
bin=$tmp/x/usr/sbin/vover
[ -x "$bin" ] || bad "no /usr/sbin/vover in the package"
: >"$tmp/libs"
for lib in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  case "$lib" in ld-linux*) continue ;; esac
  path=$(ldd "$bin" | awk -v l="$lib" '$1 == l { print $3 }')
  [ -n "$path" ] || { bad "ldd does not resolve $lib"; continue; }
  for p in "$path" "$(readlink -f "$path")"; do
    printf '%s %s\n%s %s\n' "$lib" "$p" "$lib" "$(printf '%s' "$p" | sed 's|^/usr/|/|')"
  done >>"$tmp/libs"
done
# One query for all paths: dpkg reads its whole database each time.
dpkg -S $(awk '{ print $2 }' "$tmp/libs" | sort -u) 2>/dev/null | sed 's/:[^ ]*: / /' >"$tmp/owners" || true
for lib in $(awk '{ print $1 }' "$tmp/libs" | sort -u); do
  pkg=$(awk -v l="$lib" '$1 == l { print $2 }' "$tmp/libs" | while read -r p; do
    awk -v p="$p" '$2 == p { print $1 }' "$tmp/owners"
  done | head -n 1)
  if [ -z "$pkg" ]; then
    bad "no package owns $lib"
  elif ! printf '%s\n' "$depends" | grep -qx "$pkg"; then
    bad "$lib ($pkg) not in Depends: $(field Depends)"
  fi
done
[ -s "$tmp/owners" ] || bad "no library of the daemon found"

# The binary and the unit, nothing under /etc and no conffiles an upgrade would weigh against
# an administrator's edits.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
[ "$files" = "./usr/lib/systemd/system/vover.service ./usr/sbin/vover " ] || bad "package files: $files"
dpkg-deb -c "$deb" | awk '{ print $NF }' | grep -q '^\./etc' && bad "package holds /etc"
dpkg-deb -e "$deb" "$tmp/control"
[ ! -e "$tmp/control/conffiles" ] || bad "conffiles: $(cat "$tmp/control/conffiles")"
cmp -s "$tmp/x/usr/lib/systemd/system/vover.service" \
  "$(dirname "$0")/../../packaging/vover.service.in" && bad "the unit was not configured"
grep -q '^ExecStart=/usr/sbin/vover ' "$tmp/x/usr/lib/systemd/system/vover.service" ||
  bad "the unit does not start /usr/sbin/vover"

# An install into a scratch root. The scripts run outside it with DPKG_ROOT set and must
# leave both it and this machine's systemd alone.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkgr() { dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless "$@"; }
dpkgr -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; bad "dpkg -i failed"; }
[ "$(dpkg-query --root="$root" -W -f='${Status}' vover)" = "install ok installed" ] ||
  bad "not installed: $(dpkg-query --root="$root" -W -f='${Status}' vover)"
installed=$(cd "$root" && find . \( -type f -o -type l \) -not -path './var/lib/dpkg/*' | sort | tr '\n' ' ')
[ "$installed" = "./usr/lib/systemd/system/vover.service ./usr/sbin/vover " ] ||
  bad "installed into the root: $installed"
"$root/usr/sbin/vover" --version >/dev/null || bad "the installed daemon does not run"

# Removal takes the files; a purge also the state folder and the enablement link.
dpkgr -r vover >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; bad "dpkg -r failed"; }
[ ! -e "$root/usr/sbin/vover" ] || bad "dpkg -r left the daemon"
mkdir -p "$root/var/lib/zelk" "$root/etc/systemd/system/multi-user.target.wants"
echo '{}' >"$root/var/lib/zelk/vover.state"
ln -s /usr/lib/systemd/system/vover.service "$root/etc/systemd/system/multi-user.target.wants/vover.service"
dpkgr -P vover >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; bad "dpkg -P failed"; }
[ ! -e "$root/var/lib/zelk" ] || bad "purge left /var/lib/zelk"
[ ! -L "$root/etc/systemd/system/multi-user.target.wants/vover.service" ] || bad "purge left the enablement link"
exit $fail
