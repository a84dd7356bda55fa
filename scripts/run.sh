#!/usr/bin/env bash
# Sets up, builds and starts the daemon in the foreground. Arguments go to vover, e.g.
#   bash scripts/run.sh --state-dir /var/lib/zelk --socket /run/zelk/vover.sock
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-run}
bash scripts/setup.sh --build-only
bash scripts/build.sh -DVOVER_TESTS=OFF -DVOVER_BENCH=OFF
exec "$BUILD_DIR/src/cmd/vover/vover" "$@"
