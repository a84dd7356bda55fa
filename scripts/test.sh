#!/usr/bin/env bash
# Sets up, builds and runs every test suite (ctest labels unit, netns, interop, e2e, qemu, mips),
# with both router builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The router builds, native and 32-bit big-endian MIPS: static daemons on OpenSSL, c-ares and
# zlib from Debian's source packages (built once, cached outside the tree). The mesh suite's
# main road runs again on the native one (ctest vover_mesh_e2e_router) and the MIPS one is
# smoke-tested under qemu-mips (label mips).
router_native=$(bash scripts/router-build.sh native | tail -n1)
router_mips=$(bash scripts/router-build.sh mips | tail -n1)
# Line tables only: full debug info costs much build time and the tests need only backtraces.
bash scripts/build.sh -DVOVER_TESTS=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DVOVER_ROUTER_DAEMON="$router_native" -DVOVER_MIPS_DAEMON="$router_mips"
BUILD=${BUILD_DIR:-build}
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 900
# Every decoder of outside input gets a bounded libFuzzer run.
bash scripts/fuzz.sh
# The dependency-free core on 32-bit big-endian MIPS under qemu-mips.
bash scripts/mips.sh
