#!/usr/bin/env bash
# The dependency-free core, built statically for 32-bit big-endian MIPS (mips32r2), with its unit
# tests run under qemu-mips: catches host-endian, 64-bit-only and alignment assumptions.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${MIPS_BUILD_DIR:-build-mips}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mips32r2-be.cmake" \
  -DVOVER_CORE_ONLY=ON -DVOVER_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
ctest --test-dir "$BUILD" -L unit --output-on-failure -j"$(nproc)" --timeout 600
