#!/usr/bin/env bash
# Downloads the kernel package that linux-image-amd64 points at (never installs it) and extracts
# only what the qemu guest boots and loads: the kernel image, modules.builtin and modules.order,
# and the modules for WireGuard, veth, TUN and fq with everything they depend on. The package
# ships no modules.dep (its postinst runs depmod), so the dependencies are read from each
# module's own "depends" field, and depmod then writes modules.dep and modules.alias for the
# extracted set, which is closed under those dependencies.
# Usage: fetch_kernel.sh DEST   Safe to run from parallel tests; done once per tree.
# Result: DEST/vmlinuz, DEST/version, DEST/lib/modules/VERSION/...
set -euo pipefail
dest=$1
want_modules=(wireguard veth tun sch_fq)

mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9
[ -e "$dest/.done" ] && exit 0

tmp=$(mktemp -d "$dest/.dl.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The versioned image package, e.g. linux-image-6.1.0-58-amd64.
image_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}
download() {
  local pkg
  pkg=$(image_package)
  [ -n "$pkg" ] || return 1
  (cd "$tmp" && apt-get -q -o APT::Sandbox::User=root download "$pkg")
}
if ! download; then
  # A fresh machine may have no package lists yet.
  apt-get update -qq
  download
fi
deb=$(ls "$tmp"/*.deb)

fsys() { dpkg-deb --fsys-tarfile "$deb"; }
fsys | tar -t >"$tmp/list"

kernel=$(grep -E '^\./boot/vmlinuz-' "$tmp/list" | head -n1)
[ -n "$kernel" ] || { echo "fetch_kernel: no kernel image in $deb" >&2; exit 1; }
version=${kernel#./boot/vmlinuz-}
moddir="lib/modules/$version"

out="$tmp/out"
mkdir -p "$out"
fsys | tar -x -C "$out" "$kernel" "./$moddir/modules.builtin" "./$moddir/modules.order" \
  $(grep -qxF "./$moddir/modules.builtin.modinfo" "$tmp/list" &&
    echo "./$moddir/modules.builtin.modinfo")

# Module names compare with "-" and "_" alike, as the kernel does.
norm() { tr - _; }
sed -e 's|.*/||' -e 's|\.ko.*$||' "$out/$moddir/modules.builtin" | norm | sort -u >"$tmp/builtin"
grep -E '\.ko(\.[a-z]+)?$' "$tmp/list" |
  awk '{ n = $0; sub(/.*\//, "", n); sub(/\.ko.*$/, "", n); gsub(/-/, "_", n); print n, $0 }' \
    >"$tmp/modules"

declare -A seen=()
todo=("${want_modules[@]}")
while [ ${#todo[@]} -gt 0 ]; do
  paths=()
  for m in "${todo[@]}"; do
    m=$(printf '%s' "$m" | norm)
    [ -n "${seen[$m]:-}" ] && continue
    seen[$m]=1
    grep -qxF "$m" "$tmp/builtin" && continue
    p=$(awk -v n="$m" '$1 == n { print $2; exit }' "$tmp/modules")
    [ -n "$p" ] || { echo "fetch_kernel: module $m is neither built in nor in $deb" >&2; exit 1; }
    paths+=("$p")
  done
  todo=()
  [ ${#paths[@]} -gt 0 ] || break
  fsys | tar -x -C "$out" "${paths[@]}"
  for p in "${paths[@]}"; do
    deps=$(modinfo -F depends "$out/$p")
    [ -n "$deps" ] && IFS=, read -r -a more <<<"$deps" && todo+=("${more[@]}")
  done
done

depmod -b "$out" "$version"
[ -s "$out/$moddir/modules.dep" ] || { echo "fetch_kernel: depmod wrote no modules.dep" >&2; exit 1; }
mv "$out/$kernel" "$out/vmlinuz"
rmdir "$out/boot"
echo "$version" >"$out/version"

rm -rf "$dest/vmlinuz" "$dest/version" "$dest/lib"
mv "$out/vmlinuz" "$out/version" "$out/lib" "$dest/"
touch "$dest/.done"
