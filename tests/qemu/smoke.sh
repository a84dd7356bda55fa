#!/bin/sh
# The guest's kernel WireGuard works between two namespaces, set up with `ip` and `wg` alone:
# a tunnel "zelk" in "client" and "node" over a veth pair, and a ping through it.
set -eu
cleanup() {
  ip netns del client 2>/dev/null || true
  ip netns del node 2>/dev/null || true
}
trap cleanup EXIT
cleanup
ip netns add client
ip netns add node
ip link add veth-c netns client type veth peer name veth-n netns node
ip -n client addr add 192.0.2.1/24 dev veth-c
ip -n node addr add 192.0.2.2/24 dev veth-n
for ns in client node; do
  ip -n $ns link set lo up
done
ip -n client link set veth-c up
ip -n node link set veth-n up

ck=$(wg genkey)
nk=$(wg genkey)
cpub=$(echo "$ck" | wg pubkey)
npub=$(echo "$nk" | wg pubkey)
echo "$ck" >/tmp/client.key
echo "$nk" >/tmp/node.key

ip -n client link add zelk type wireguard
ip -n node link add zelk type wireguard
ip netns exec client wg set zelk private-key /tmp/client.key \
  peer "$npub" endpoint 192.0.2.2:51820 allowed-ips 10.77.0.0/24 persistent-keepalive 25
ip netns exec node wg set zelk private-key /tmp/node.key listen-port 51820 \
  peer "$cpub" allowed-ips 10.77.0.2/32
ip -n client addr add 10.77.0.2/24 dev zelk
ip -n node addr add 10.77.0.1/24 dev zelk
# The node first: the client's keepalive starts a handshake as soon as its link is up, and an
# initiation the node drops is only sent again 5 s later.
ip -n node link set zelk up
ip -n client link set zelk up

ip netns exec client ping -c 3 -W 5 10.77.0.1
hs=$(ip netns exec node wg show zelk latest-handshakes | awk '{ print $2 }')
[ "${hs:-0}" -gt 0 ] || { echo "smoke: no handshake on the node"; exit 1; }
ip netns exec client wg show zelk
echo "smoke: ok"
