#!/bin/sh
# `cmake --install` lays out exactly the daemon and its unit, and the installed unit passes
# `systemd-analyze verify` without a word about it.
# Usage: install_test.sh BUILD_DIR
set -eu
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

DESTDIR=$tmp/dest cmake --install "$build" --prefix /usr >/dev/null
got=$(cd "$tmp/dest" && find . -mindepth 1 \( -type f -o -type l \) -printf '%p %m\n' | sort)
want="./usr/lib/systemd/system/vover.service 644
./usr/sbin/vover 755"
if [ "$got" != "$want" ]; then
  printf 'installed files:\n%s\nwant:\n%s\n' "$got" "$want"
  fail=1
fi
unit=$tmp/dest/usr/lib/systemd/system/vover.service
if ! grep -qx 'ExecStart=/usr/sbin/vover --state-dir /var/lib/zelk --socket /run/zelk/vover.sock' "$unit"; then
  echo "ExecStart= does not name the installed daemon:"; grep '^Exec' "$unit"
  fail=1
fi

# Verified where it was installed for real, so the daemon it names exists; the host's own
# units give the targets it refers to.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
unit=$tmp/prefix/lib/systemd/system/vover.service
grep -q "^ExecStart=$tmp/prefix/sbin/vover " "$unit" || { echo "prefix not in ExecStart="; fail=1; }
if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1); then
  printf 'systemd-analyze verify failed:\n%s\n' "$out"
  fail=1
elif printf '%s\n' "$out" | grep -q 'vover'; then
  printf 'systemd-analyze verify warns about the unit:\n%s\n' "$out"
  fail=1
fi
exit $fail
