#!/usr/bin/env bash
# Builds the qemu guest's initramfs: busybox-static with its applets, the host's `ip` and `wg`,
# the suites with the libraries `ldd` lists for them, the kernel modules fetch_kernel.sh
# extracted, and an init that runs the suites named on the kernel command line.
# Usage: make_initramfs.sh OUT.cpio.gz KERNEL_DIR [NAME=FILE...]
#   Each NAME=FILE becomes the suite /suites/NAME (an executable: a test binary or a script).
#   VOVER_QEMU_PROGRAMS (space separated): further programs (names on PATH or paths) to copy
#   into /usr/sbin with their libraries (nft, a fake node, ...).
set -euo pipefail
out=$1
kdir=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

version=$(cat "$kdir/version")
[ -d "$kdir/lib/modules/$version" ] || { echo "make_initramfs: no modules in $kdir" >&2; exit 1; }
busybox=$(command -v busybox) || { echo "make_initramfs: busybox-static is not installed" >&2; exit 1; }
if ! file -L "$busybox" 2>/dev/null | grep -q 'statically linked'; then
  [ -x /bin/busybox ] && file -L /bin/busybox | grep -q 'statically linked' && busybox=/bin/busybox
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/vover-initramfs.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,lib64,etc,proc,sys,dev,run,tmp,suites,newroot}

install -m 0755 "$busybox" "$root/bin/busybox"
# The applets' links are made in the guest (init): hundreds of `ln` here cost seconds.
# The kernel's module requests run /sbin/modprobe unless told otherwise.
ln -sf ../bin/busybox "$root/sbin/modprobe"

# Copies an ELF file and every library its loader would map, at the paths ldd names.
copy_libs() {
  local f=$1 lib
  # "name => /path (addr)", "/path (addr)" for the loader; the vDSO has no file.
  for lib in $(ldd "$f" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
    if [ ! -e "$root$lib" ]; then
      mkdir -p "$root$(dirname "$lib")"
      cp -L "$lib" "$root$lib"
    fi
  done
}
copy_program() {
  local src=$1 dst=$2
  mkdir -p "$root$(dirname "$dst")"
  cp -L "$src" "$root$dst"
  if file -L "$src" | grep -q ELF; then
    # Debug info only slows the compression and the guest's unpacking.
    strip --strip-debug "$root$dst" 2>/dev/null || true
    copy_libs "$src"
  fi
  chmod 0755 "$root$dst"
}

# busybox's own shell runs its applets ahead of PATH (`ip` would be its small one): /bin/sh is
# dash, and the guest's PATH puts the programs copied here ahead of the applets.
copy_program "$(command -v dash)" /bin/sh
for prog in ip wg ${VOVER_QEMU_PROGRAMS:-}; do
  p=$(command -v "$prog") || { echo "make_initramfs: $prog is not installed" >&2; exit 1; }
  copy_program "$p" "/usr/sbin/${prog##*/}"
done

for spec in "$@"; do
  name=${spec%%=*}
  file=${spec#*=}
  [ -n "$name" ] && [ "$name" != "$spec" ] || { echo "make_initramfs: want NAME=FILE, got $spec" >&2; exit 1; }
  [ -e "$file" ] || { echo "make_initramfs: suite $name: no file $file" >&2; exit 1; }
  copy_program "$file" "/suites/$name"
done

mkdir -p "$root/lib/modules"
cp -a "$kdir/lib/modules/$version" "$root/lib/modules/"

install -m 0755 "$here/init" "$root/init"
install -m 0755 "$here/init2" "$root/sbin/init2"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
: >"$root/etc/hosts"

tmpout="$out.tmp.$$"
(cd "$root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -1) >"$tmpout"
mv "$tmpout" "$out"
