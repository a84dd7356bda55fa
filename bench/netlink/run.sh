#!/usr/bin/env bash
# 10,000 routes through the netlink layer beside `ip -batch`, one run. Needs root; the
# benchmark makes its own network namespace, so the host's routes are never touched.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" --target netlink_routes_bench >/dev/null
exec "$BUILD/bench/netlink/netlink_routes_bench"
