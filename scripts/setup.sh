#!/usr/bin/env bash
# Installs, non-interactively and only when missing, every Debian package that the build
# (and, without --build-only, the tests) need. Nothing comes from anywhere else.
#
# Never listed here: systemd-resolved, network-manager, resolvconf, openresolv. Their
# packages rewire the host's /etc/resolv.conf; the tests that need them extract them with
# `apt-get download` + `dpkg -x` into the build tree instead.
set -euo pipefail

BUILD_PKGS=(
  cmake ninja-build g++ pkg-config git ca-certificates
  libssl-dev libboost-dev nlohmann-json3-dev libfmt-dev
  libcli11-dev zlib1g-dev libc-ares-dev libsystemd-dev
  # `cpack -G DEB`: dpkg-shlibdeps computes the package's Depends, file picks the binaries.
  dpkg-dev file
)
TEST_PKGS=(
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping procps util-linux kmod
  nftables iptables conntrack
  openssh-server openssh-client
  golang-go golang-golang-x-crypto-dev golang-golang-x-sys-dev
  dnsmasq-base bind9-dnsutils dnsperf libldns-dev openssl
  iperf3 wireguard-tools wireguard-go
  # wireguard-go's library: the cookie front of the WireGuard probe's tests is built on it.
  golang-golang.zx2c4-wireguard-dev
  dbus python3 python3-dbusmock
  # What the extracted firewalld and ufw run on (tests/support/fetch_debs.sh fetches them), and
  # the conntrack tool of the exit tests.
  python3-gi python3-dbus gir1.2-glib-2.0 conntrack
  # What the extracted systemd-resolved and NetworkManager link and the tests drive them with
  # (busctl); the daemons themselves are fetched at test time (tests/tundns/host/fetch_debs.sh).
  systemd libglib2.0-0 libcurl3-gnutls libpsl5
  clang-14 libclang-rt-14-dev
  qemu-user g++-mips-linux-gnu libc6-dev-mips-cross
  # The kernel WireGuard plane runs in a qemu guest (this kernel has no WireGuard): TCG, a
  # busybox initramfs packed with cpio, dash as its shell; the guest kernel itself is only
  # downloaded into the build tree (tests/qemu/fetch_kernel.sh).
  qemu-system-x86 busybox-static cpio dash
  # scripts/router-build.sh: OpenSSL's Configure and make, Debian's source packages (fetched
  # with apt-get source, unpacked by dpkg-source from dpkg-dev, checked against the keyring).
  make perl xz-utils debian-archive-keyring
)

pkgs=("${BUILD_PKGS[@]}")
if [ "${1:-}" != "--build-only" ]; then
  pkgs+=("${TEST_PKGS[@]}")
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # policy-rc.d keeps package scripts from starting services (sshd, dnsmasq) on the host.
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [ -e "$policy" ] && had_policy=1
  if [ $had_policy -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ $had_policy -eq 0 ] && rm -f "$policy"
fi
exit 0
