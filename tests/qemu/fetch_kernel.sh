#!/usr/bin/env bash
# Downloads the kernel package that linux-image-amd64 points at (never installs it) and extracts
# only what the qemu guest boots and loads: the kernel image, modules.builtin and modules.order,
# and the modules for WireGuard, veth, TUN and fq with everything they depend on. The package
# ships no modules.dep (its postinst runs depmod), so the dependencies are read from each
# module's own "depends" field, and depmod then writes modules.dep and modules.alias for the
# extracted set, which is closed under those dependencies.
# Usage: fetch_kernel.sh DEST [MODULE...]   (default modules: wireguard veth tun sch_fq)
#   Safe to run from parallel tests; done once per tree and list of modules.
# Result: DEST/vmlinuz, DEST/version, DEST/lib/modules/VERSION/...
set -euo pipefail
dest=$1
shift
want_modules=("$@")
[ ${#want_modules[@]} -gt 0 ] || want_modules=(wireguard veth tun sch_fq)
stamp="modules: ${want_modules[*]}"

mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9
[ -e "$dest/.done" ] && [ "$(cat "$dest/.done")" = "$stamp" ] && exit 0
rm -f "$dest/.done"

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

# Each pass unpacks the whole archive (xz) once: the first takes the kernel, the module lists
# and the wanted modules by name, each further one the dependencies the last one revealed.
out="$tmp/out"
mkdir -p "$out"
# "sch_fq" matches sch_fq.ko and sch-fq.ko: module names compare with "-" and "_" alike.
pattern() { printf '*/%s.ko' "$(printf '%s' "$1" | sed 's/[-_]/[-_]/g')"; }
extract() {
  # Names that match nothing are told apart below (built in, or missing).
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$out" --wildcards "$@" 2>"$tmp/tar.err" || true
  grep -v -e 'Not found in archive' -e 'Exiting with failure status' "$tmp/tar.err" >&2 && exit 1
  return 0
}
norm() { tr - _; }
patterns=('./boot/vmlinuz-*' './lib/modules/*/modules.builtin' './lib/modules/*/modules.builtin.modinfo'
  './lib/modules/*/modules.order')
for m in "${want_modules[@]}"; do patterns+=("$(pattern "$m")"); done
extract "${patterns[@]}"

kernel=$(ls "$out"/boot/vmlinuz-* 2>/dev/null | head -n1)
[ -n "$kernel" ] || { echo "fetch_kernel: no kernel image in $deb" >&2; exit 1; }
version=${kernel##*/vmlinuz-}
moddir="lib/modules/$version"
[ -s "$out/$moddir/modules.builtin" ] || { echo "fetch_kernel: no modules.builtin in $deb" >&2; exit 1; }
sed -e 's|.*/||' -e 's|\.ko.*$||' "$out/$moddir/modules.builtin" | norm | sort -u >"$tmp/builtin"

# Extracted modules by name.
have() { find "$out/$moddir" -name '*.ko*' | sed -e 's|.*/||' -e 's|\.ko.*$||' | norm | sort -u; }
declare -A asked=()
for m in "${want_modules[@]}"; do asked[$(printf '%s' "$m" | norm)]=1; done
while :; do
  have >"$tmp/have"
  for m in "${!asked[@]}"; do
    grep -qxF "$m" "$tmp/have" || grep -qxF "$m" "$tmp/builtin" ||
      { echo "fetch_kernel: module $m is neither built in nor in $deb" >&2; exit 1; }
  done
  # What the extracted modules depend on and is not here yet.
  next=()
  while read -r f; do
    deps=$(modinfo -F depends "$f")
    [ -n "$deps" ] || continue
    IFS=, read -r -a more <<<"$deps"
    for d in "${more[@]}"; do
      d=$(printf '%s' "$d" | norm)
      [ -n "${asked[$d]:-}" ] && continue
      asked[$d]=1
      grep -qxF "$d" "$tmp/builtin" || next+=("$d")
    done
  done < <(find "$out/$moddir" -name '*.ko*')
  [ ${#next[@]} -gt 0 ] || break
  patterns=()
  for m in "${next[@]}"; do patterns+=("$(pattern "$m")"); done
  extract "${patterns[@]}"
done

depmod -b "$out" "$version"
[ -s "$out/$moddir/modules.dep" ] || { echo "fetch_kernel: depmod wrote no modules.dep" >&2; exit 1; }
mv "$kernel" "$out/vmlinuz"
rmdir "$out/boot"
echo "$version" >"$out/version"

rm -rf "$dest/vmlinuz" "$dest/version" "$dest/lib"
mv "$out/vmlinuz" "$out/version" "$out/lib" "$dest/"
echo "$stamp" >"$dest/.done"
