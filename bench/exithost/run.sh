#!/usr/bin/env bash
# iperf3 through an offered exit beside the same path without the exit: a peer (the fake node's
# TUN side) sends through the frame relay (tun_relay_bench) to the exit, which forwards to wan
# with its NAT table, Docker's rules and ufw in place; the baseline is the peer sending through
# the same relay to the exit's own mesh address. Both directions; the target is at least 0.9 of
# the baseline. Then firewalld is started beside Docker's rules and ufw, and one reconcile of the
# exit hosting is timed (wall and CPU, the programs it runs included). firewalld and ufw come
# from their Debian packages, extracted into the build tree, never installed. Needs root; runs
# in a private mount namespace and leaves nothing behind.
#   bench/exithost/run.sh [--seconds N] [--mtu N]
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${VOVER_EXITHOST_BENCH_NS:-}" ]; then
  # ufw's files are laid over /etc, /usr/lib and /usr/share of this mount namespace only.
  exec unshare -m --propagation private env VOVER_EXITHOST_BENCH_NS=1 bash "$0" "$@"
fi
BUILD=${BUILD_DIR:-build}
SECONDS_PER_RUN=10
MTU=1400
CIPHER=aes128-gcm@openssh.com
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_PER_RUN=$2; shift 2 ;;
    --mtu) MTU=$2; shift 2 ;;
    *) echo "unknown flag $1" >&2; exit 2 ;;
  esac
done
cmake --build "$BUILD" --target tun_relay_bench exithost_bench fakenode >/dev/null
RELAY=$PWD/$BUILD/bench/tun/tun_relay_bench
HELPER=$PWD/$BUILD/bench/exithost/exithost_bench
NODE=$PWD/$BUILD/tests/fixtures/fakenode/fakenode
DOCKER_RULES=$PWD/tests/fixtures/docker/rules-20.10
bash tests/support/fetch_debs.sh "$BUILD/exit-firewalls" firewalld python3-firewall \
  python3-nftables ufw >/dev/null
DEBS=$PWD/$BUILD/exit-firewalls
U=$DEBS/ufw
FW=$DEBS/firewalld

work=$(mktemp -d /tmp/vover-exithost-bench.XXXXXX)
mount -t tmpfs tmpfs "$work"
P=vxbp$$ E=vxbe$$ W=vxbw$$
pids=()
mounts=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in "$P" "$E" "$W"; do ip netns del "$n" 2>/dev/null || true; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[$i]}" 2>/dev/null || true; done
  umount -l "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT
[ -n "${BENCH_DEBUG:-}" ] && set -x

# --- peer (P), exit (E), wan (W)
for n in "$P" "$E" "$W"; do
  ip netns add "$n"
  ip -n "$n" link set lo up
done
ip link add vxp$$ netns "$P" type veth peer name vxe$$ netns "$E"
ip -n "$P" addr add 10.200.0.2/24 dev vxp$$
ip -n "$E" addr add 10.200.0.1/24 dev vxe$$
ip link add up0 netns "$E" type veth peer name w0 netns "$W"
ip -n "$E" addr add 192.0.2.1/24 dev up0
ip -n "$W" addr add 192.0.2.2/24 dev w0
for l in "$P vxp$$" "$E vxe$$" "$E up0" "$W w0"; do
  set -- $l
  ip -n "$1" link set "$2" up
done
ip netns exec "$E" sysctl -qw net.ipv4.ip_forward=0

q() { ssh-keygen -q "$@" >/dev/null; }
q -t ed25519 -N '' -f "$work/host_ca"
q -t ed25519 -N '' -f "$work/user_ca"
q -t ed25519 -N '' -f "$work/user"
q -s "$work/user_ca" -I bench -n zelk,root -V -5m:+1h "$work/user.pub"

# --- the relay: the peer's side is the fake node's TUN, the exit's side the TUN "zelk"
echo '{"channels":{"tun@zelk.io":{"mode":"tun"}}}' >"$work/script.json"
ip netns exec "$P" "$NODE" -listen 10.200.0.2:2222 -script "$work/script.json" \
  -hostca "$work/host_ca" -userca "$work/user_ca.pub" -tun vbnt >"$work/node.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q listening "$work/node.log" && break; sleep 0.1; done
ip -n "$P" link set vbnt mtu "$MTU"
ip -n "$P" addr add 100.64.0.1 peer 100.64.0.2 dev vbnt
ip -n "$P" link set vbnt up
ip -n "$P" route add 192.0.2.0/24 dev vbnt src 100.64.0.1
ip netns exec "$E" "$RELAY" --connect 10.200.0.2:2222 --user-key "$work/user" \
  --user-cert "$work/user-cert.pub" --host-ca "$work/host_ca.pub" --tun zelk --mtu "$MTU" \
  --cipher "$CIPHER" >"$work/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q ready "$work/relay.log" && break; sleep 0.1; done
grep -q ready "$work/relay.log" || { cat "$work/relay.log"; exit 1; }
sleep 0.2
ip -n "$E" addr add 100.64.0.2 peer 100.64.0.1 dev zelk
ip -n "$E" link set zelk up
ip -n "$E" route add 100.64.0.0/10 dev zelk src 100.64.0.2

# --- Docker's rules and ufw on the exit
ip netns exec "$E" iptables-nft-restore <"$DOCKER_RULES"
overlay() {  # target, then read-only folders laid over it
  local target=$1 lower=""
  shift
  for d in "$@"; do lower+="$d:"; done
  local base=$work/ov${#mounts[@]}
  mkdir -p "$base/up" "$base/work"
  mount -t overlay overlay -o "lowerdir=$lower$target,upperdir=$base/up,workdir=$base/work" "$target"
  mounts+=("$target")
}
overlay /etc
overlay /usr/lib "$U/usr/lib" "$U/lib"
overlay /usr/share "$U/usr/share"
cp -r "$U/etc/ufw" /etc/ && cp "$U/etc/default/ufw" /etc/default/ufw
cp "$U"/usr/share/ufw/iptables/*.rules /etc/ufw/ && cp "$U/usr/share/ufw/ufw.conf" /etc/ufw/
chmod 640 /etc/ufw/*.rules
mkdir -p "$work/bin"
printf '#!/bin/sh\nexec /usr/bin/python3 %s/usr/sbin/ufw "$@"\n' "$U" >"$work/bin/ufw"
PY=$DEBS/python3-firewall/usr/lib/python3/dist-packages:$DEBS/python3-nftables/usr/lib/python3/dist-packages
BUS="unix:path=$work/bus.sock"
printf '#!/bin/sh\nDBUS_SYSTEM_BUS_ADDRESS=%s PYTHONPATH=%s exec /usr/bin/python3 %s/usr/bin/firewall-cmd "$@"\n' \
  "$BUS" "$PY" "$FW" >"$work/bin/firewall-cmd"
chmod 755 "$work/bin/ufw" "$work/bin/firewall-cmd"
export PATH=$work/bin:$PATH
# The baseline's iperf3 server listens on the exit itself.
ip netns exec "$E" ufw allow 5201/tcp 2>&1 | grep -v WARN || true
ip netns exec "$E" ufw --force enable 2>&1 | grep -v WARN || true

# --- the exit hosting, driven through a pipe
mkfifo "$work/cmd"
ip netns exec "$E" "$HELPER" --iface zelk --subnet 100.64.0.0/10 --state "$work/state" \
  <"$work/cmd" >"$work/helper.log" 2>&1 &
helper=$!
pids+=($helper)
exec 7>"$work/cmd"
await() {  # a text the helper prints
  for _ in $(seq 600); do grep -q "$1" "$work/helper.log" && return 0; sleep 0.1; done
  cat "$work/helper.log"
  exit 1
}
echo install >&7
await installed
grep installed "$work/helper.log" | sed 's/^/exit hosting: /'
ip netns exec "$P" ping -c1 -W2 192.0.2.2 >/dev/null

ip netns exec "$W" iperf3 -s -D -I "$work/iperf-w.pid" >/dev/null
ip netns exec "$E" iperf3 -s -D -I "$work/iperf-e.pid" >/dev/null
sleep 0.3
pids+=("$(cat "$work/iperf-w.pid")" "$(cat "$work/iperf-e.pid")")

gbps() {  # target, then "-R" for the other direction
  ip netns exec "$P" iperf3 -c "$1" -t "$SECONDS_PER_RUN" -J ${2:-} >"$work/iperf.json" || { cat "$work/iperf.json"; exit 1; }
  /usr/bin/python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print("%.3f" % (j["end"]["sum_received"]["bits_per_second"] / 1e9)) if "sum_received" in j.get("end", {}) else sys.exit("iperf3: " + j.get("error", "no result"))' "$work/iperf.json"
}
echo "MTU $MTU, cipher $CIPHER, $SECONDS_PER_RUN s per run; Docker's rules and ufw on the exit"
for dir in "peer->wan" "wan->peer"; do
  flag=""
  [ "$dir" = "wan->peer" ] && flag="-R"
  own=$(gbps 100.64.0.2 $flag)
  fwd=$(gbps 192.0.2.2 $flag)
  awk -v d="$dir" -v o="$own" -v f="$fwd" 'BEGIN {
    r = f / o
    printf "%-10s to the exit %7.3f Gbit/s, through the exit %7.3f Gbit/s, ratio %.2f (%s)\n",
      d, o, f, r, (r >= 0.9 ? "meets 0.9" : "below 0.9") }'
done

# --- firewalld beside them, and one reconcile
cat >"$work/bus.conf" <<CFG
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>$BUS</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/>
<allow receive_type="method_return"/><allow receive_type="error"/></policy></busconfig>
CFG
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --nosyslog 2>/dev/null &
pids+=($!)
cp -r "$FW/etc/firewalld" "$work/firewalld"
ip netns exec "$E" env DBUS_SYSTEM_BUS_ADDRESS="$BUS" PYTHONPATH="$PY" /usr/bin/python3 \
  "$FW/usr/sbin/firewalld" --nofork --nopid --system-config "$work/firewalld" \
  --default-config "$FW/usr/lib/firewalld" --log-target file --log-file "$work/firewalld.log" &
pids+=($!)
for _ in $(seq 600); do
  [ "$(ip netns exec "$E" firewall-cmd --state 2>/dev/null)" = running ] && break
  sleep 0.1
done
# firewalld's start drops the other programs' iptables rules, as dockerd and ufw see it: they
# put theirs back.
ip netns exec "$E" iptables-nft-restore --noflush <"$DOCKER_RULES"
ip netns exec "$E" ufw reload 2>&1 | grep -v WARN || true
echo reconcile >&7
await reconcile
echo reconcile >&7
for _ in $(seq 600); do [ "$(grep -c reconcile "$work/helper.log")" -ge 2 ] && break; sleep 0.1; done
grep reconcile "$work/helper.log" | sed -n '1s/^/first reconcile after the restarts: /p;2s/^/steady reconcile: /p'
echo quit >&7
exec 7>&-
wait "$helper" 2>/dev/null || true
