#!/bin/sh
# Builds the Debian package from the build tree's installed files into OUT_DIR (the binary is
# not rebuilt: cpack runs the install rules only).
# Usage: deb_build.sh BUILD_DIR OUT_DIR
set -eu
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  exit 1
}
n=$(find "$out" -maxdepth 1 -name 'vover_*.deb' | wc -l)
[ "$n" -eq 1 ] || { echo "want one package in $out, found $n"; exit 1; }
