#!/usr/bin/env bash
# Sets up, builds and runs every test suite (ctest labels unit, netns, interop, e2e, qemu).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Line tables only: full debug info costs much build time and the tests need only backtraces.
bash scripts/build.sh -DVOVER_TESTS=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
BUILD=${BUILD_DIR:-build}
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 900
# Every decoder of outside input gets a bounded libFuzzer run.
bash scripts/fuzz.sh
# The dependency-free core on 32-bit big-endian MIPS under qemu-mips.
bash scripts/mips.sh
