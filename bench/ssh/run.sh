#!/usr/bin/env bash
# Bulk channel throughput through sshd's direct-tcpip: our client beside the OpenSSH client,
# per cipher, with and without "RekeyLimit 4M" on the server. Runs in a private network
# namespace (root), so nothing listens on the host's loopback.
#   bench/ssh/run.sh [--mib N] [--ciphers a,b]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" --target ssh_bench >/dev/null
work=$(mktemp -d /tmp/vover-ssh-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
unshare -n sh -c 'ip link set lo up && bin=$0 dir=$1 && shift && exec "$bin" --workdir "$dir" "$@"' \
  "$BUILD/bench/ssh/ssh_bench" "$work" "$@"
