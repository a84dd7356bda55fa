#!/usr/bin/env bash
# The exit client's two figures, one run each. Needs root; everything happens in namespaces
# the benchmark makes, and nothing is left behind.
#  1. In the exit world (tests/e2e/exit_world.hpp): iperf3 TCP, both directions, through the
#     exit to the internet server, beside iperf3 to the exit peer's own mesh address over the
#     same relay; the exit path should keep at least 0.9 of it. With the daemon's CPU seconds
#     per GB.
#  2. The re-assert of the bypass with 134 addresses (what runs before every dial), 100 times,
#     beside as many re-asserts replacing the same routes in one `ip -batch` run (its start
#     subtracted); per re-assert at most 2x.
#   bench/exit/run.sh [--seconds N]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" --target exit_bench vover fakenode >/dev/null
exec "$BUILD/bench/exit/exit_bench" "$@"
