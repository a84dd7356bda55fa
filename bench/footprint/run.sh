#!/usr/bin/env bash
# The daemon's footprint, one table: VmRSS, RssAnon, RssFile and Pss (smaps_rollup), threads,
# open descriptors and mapped shared libraries, at each state a small router sees: idle and not
# enrolled; enrolled and stopped; running on the relay; the peak while iperf3 runs through the
# relay (sampled every 100 ms); after 100 Down/Up cycles; after 20 node-loss cycles; after 12
# API clients calling up, down and status at once for 20 s. wireguard-go idle is the reference
# line, and the targets stand beside the figures. The daemon is the built one, stripped, in the
# mesh world of tests/e2e (fake control plane and fake node in namespaces), driven only
# through its socket. With --router PATH (the router build, scripts/router-build.sh native prints
# it) the same run adds that build's rows, idle, running on the relay and its peak under iperf3,
# beside the normal build's and wireguard-go's. Needs root; leaves nothing behind. Takes about
# ten minutes: the node-loss cycles wait out the reconnect back-off.
#   bench/footprint/run.sh [--down-up N] [--node-loss N] [--api-clients N] [--api-seconds N]
#                          [--seconds N (iperf3 per direction)] [--daemon PATH (another build)]
#                          [--router PATH (the router build's daemon)]
#                          [--daemon-env K=V (for the daemon, e.g. GLIBC_TUNABLES=...)]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" --target footprint_bench vover fakenode >/dev/null
out="$(cd "$BUILD" && pwd)/bench/footprint"
mkdir -p "$out/stripped"
strip -o "$out/stripped/vover" "$BUILD/src/cmd/vover/vover"
exec "$out/footprint_bench" --gtest_filter='Footprint.*' --gtest_brief=1 \
  --daemon "$out/stripped/vover" "$@"
