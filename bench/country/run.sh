#!/usr/bin/env bash
# SetCountrySplit with 100,000 prefixes (first install and a 1% refresh) beside nft -f of the
# script it produced, with time and memory ratios; nft given the raw list; the chain from a
# cached preset through 1,000 overrides. Needs root; every measurement runs in a network
# namespace of its own, so the host's rules and tables are never touched.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" --target country_bench >/dev/null
exec "$BUILD/bench/country/country_bench"
