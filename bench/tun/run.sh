#!/usr/bin/env bash
# iperf3 through the frame relay (tun_relay_bench against the fake node's TUN) beside
# OpenSSH's own tunnel forwarding (ssh -w, point-to-point) over the same veth between two
# network namespaces, both directions, with the CPU time of the relay process (and of the
# ssh client) per gigabyte moved. Then the same for the whole daemon, the figure a user sees:
# the built vover, stripped, runs `Up` on the relay against the fake node (and the fake control
# plane) of tests/e2e, beside `ssh -w` over the same veth in the same run, with the daemon's
# CPU seconds per GB; it offers the cipher that is fastest on this CPU first. Needs root;
# leaves nothing behind.
# Both tunnels use the same cipher: aes128-gcm by default, since the fake node's Go
# chacha20 has no assembly on amd64 and would be the bottleneck of the relay's path.
#   bench/tun/run.sh [--seconds N] [--mtu N] [--cipher NAME]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD_DIR:-build}
SECONDS_PER_RUN=10
MTU=1400
CIPHER=aes128-gcm@openssh.com
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_PER_RUN=$2; shift 2 ;;
    --mtu) MTU=$2; shift 2 ;;
    --cipher) CIPHER=$2; shift 2 ;;
    *) echo "unknown flag $1" >&2; exit 2 ;;
  esac
done
cmake --build "$BUILD" --target tun_relay_bench fakenode footprint_bench vover >/dev/null
BENCH=$PWD/$BUILD/bench/tun/tun_relay_bench
NODE=$PWD/$BUILD/tests/fixtures/fakenode/fakenode

work=$(mktemp -d /tmp/vover-tun-bench.XXXXXX)
C=vbc$$ N=vbn$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$N" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${BENCH_DEBUG:-}" ] && set -x

ip netns add "$C"
ip netns add "$N"
ip -n "$C" link set lo up
ip -n "$N" link set lo up
ip link add vbc$$ netns "$C" type veth peer name vbn$$ netns "$N"
ip -n "$C" addr add 10.200.0.1/24 dev vbc$$
ip -n "$N" addr add 10.200.0.2/24 dev vbn$$
ip -n "$C" link set vbc$$ up
ip -n "$N" link set vbn$$ up

q() { ssh-keygen -q "$@" >/dev/null; }
q -t ed25519 -N '' -f "$work/host_ca"
q -t ed25519 -N '' -f "$work/user_ca"
q -t ed25519 -N '' -f "$work/user"
q -s "$work/user_ca" -I bench -n zelk,root -V -5m:+1h "$work/user.pub"
q -t ed25519 -N '' -f "$work/host"

# CPU seconds (user + system) of a process so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }

ip netns exec "$N" iperf3 -s -D -I "$work/iperf.pid" >/dev/null
pids+=("$(cat "$work/iperf.pid" 2>/dev/null || true)")
sleep 0.3

# One iperf3 run from the client namespace: "<direction> <Gbit/s> <bytes>".
iperf() {
  local target=$1 dir=$2 flag=""
  [ "$dir" = "node->client" ] && flag="-R"
  ip netns exec "$C" iperf3 -c "$target" -t "$SECONDS_PER_RUN" -J $flag >"$work/iperf.json"
  /usr/bin/python3 - "$work/iperf.json" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
s = j["end"]["sum_received"]
print("%.3f %d" % (s["bits_per_second"] / 1e9, s["bytes"]))
PY
}

report() {  # name direction pid target
  local before after
  before=$(cpu "$3")
  read -r gbps bytes < <(iperf "$4" "$2")
  after=$(cpu "$3")
  awk -v n="$1" -v d="$2" -v g="$gbps" -v b="$bytes" -v c0="$before" -v c1="$after" \
    'BEGIN { printf "%-10s %-13s %8.3f Gbit/s %8.2f CPU s/GB\n", n, d, g, (c1 - c0) / (b / 1e9) }'
}

echo "MTU $MTU, cipher $CIPHER, $SECONDS_PER_RUN s per run, veth between two namespaces"

# --- the frame relay ---
echo '{"channels":{"tun@zelk.io":{"mode":"tun"}}}' >"$work/script.json"
ip netns exec "$N" "$NODE" -listen 10.200.0.2:2222 -script "$work/script.json" \
  -hostca "$work/host_ca" -userca "$work/user_ca.pub" -tun vbnt >"$work/node.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/node.log" && break; sleep 0.1; done
ip -n "$N" link set vbnt mtu "$MTU"
ip -n "$N" addr add 100.90.0.1 peer 100.90.0.2 dev vbnt
ip -n "$N" link set vbnt up
ip netns exec "$C" "$BENCH" --connect 10.200.0.2:2222 --user-key "$work/user" \
  --user-cert "$work/user-cert.pub" --host-ca "$work/host_ca.pub" --tun vbct --mtu "$MTU" --cipher "$CIPHER" \
  >"$work/relay.log" 2>&1 &
relay=$!
pids+=($relay)
for _ in $(seq 50); do grep -q ready "$work/relay.log" && break; sleep 0.1; done
grep ready "$work/relay.log" >/dev/null || { cat "$work/relay.log"; exit 1; }
sleep 0.2; ip -n "$C" addr add 100.90.0.2 peer 100.90.0.1 dev vbct || { cat "$work/relay.log" "$work/node.log"; exit 1; }
ip -n "$C" link set vbct up
ip netns exec "$C" ping -c1 -W2 100.90.0.1 >/dev/null
echo "relay: $(grep ready "$work/relay.log")"
report relay "client->node" "$relay" 100.90.0.1
report relay "node->client" "$relay" 100.90.0.1
kill -TERM "$relay"
wait "$relay" 2>/dev/null || true
sed 's/^/  /' "$work/relay.log" | grep -v ready

# --- OpenSSH tunnel forwarding ---
mkdir -p /run/sshd
cp "$work/user.pub" "$work/authorized_keys"
cat >"$work/sshd_config" <<CFG
Port 2223
ListenAddress 10.200.0.2
HostKey $work/host
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PermitTunnel point-to-point
UsePAM no
StrictModes no
PidFile $work/sshd.pid
CFG
ip netns exec "$N" /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
sleep 0.5
ip netns exec "$C" ssh -N -w 7:7 -c "$CIPHER" -o Tunnel=point-to-point -o BatchMode=yes \
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
  -i "$work/user" -p 2223 root@10.200.0.2 &
sshc=$!
pids+=($sshc)
for _ in $(seq 50); do ip -n "$N" link show tun7 >/dev/null 2>&1 && ip -n "$C" link show tun7 >/dev/null 2>&1 && break; sleep 0.1; done
ip -n "$C" link set tun7 mtu "$MTU"
ip -n "$N" link set tun7 mtu "$MTU"
ip -n "$N" addr add 100.91.0.1 peer 100.91.0.2 dev tun7
ip -n "$C" addr add 100.91.0.2 peer 100.91.0.1 dev tun7
ip -n "$N" link set tun7 up
ip -n "$C" link set tun7 up
ip netns exec "$C" ping -c1 -W2 100.91.0.1 >/dev/null
report "ssh -w" "client->node" "$sshc" 100.91.0.1
report "ssh -w" "node->client" "$sshc" 100.91.0.1

# --- the whole daemon, beside ssh -w, in the mesh world ---
echo
out="$(cd "$BUILD" && pwd)/bench/footprint"
mkdir -p "$out/stripped"
strip -o "$out/stripped/vover" "$BUILD/src/cmd/vover/vover"
"$out/footprint_bench" --gtest_filter='Throughput.*' --gtest_brief=1 \
  --daemon "$out/stripped/vover" --seconds "$SECONDS_PER_RUN"
