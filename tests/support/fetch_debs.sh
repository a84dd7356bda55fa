#!/usr/bin/env bash
# Downloads Debian packages the interop tests run but the host never installs (their
# maintainer scripts rewire /etc/resolv.conf or the host's firewall) and extracts each into
# DEST/<package>.
# Usage: fetch_debs.sh DEST PACKAGE...   Safe to run from parallel tests; done once per tree.
set -euo pipefail
dest=$1
shift
mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9

download() {
  local pkg=$1 want=""
  # systemd-resolved must match the host's libsystemd-shared, which it links.
  if [ "$pkg" = systemd-resolved ]; then
    want=$(dpkg-query -W -f='${Version}' libsystemd-shared 2>/dev/null || true)
  fi
  if [ -n "$want" ] && apt-get -q -o APT::Sandbox::User=root download "$pkg=$want"; then
    return 0
  fi
  apt-get -q -o APT::Sandbox::User=root download "$pkg"
}

for pkg in "$@"; do
  [ -e "$dest/$pkg/.done" ] && continue
  tmp=$(mktemp -d "$dest/.dl.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  if ! (cd "$tmp" && download "$pkg"); then
    # A fresh machine may have no package lists yet.
    apt-get update -qq
    (cd "$tmp" && download "$pkg")
  fi
  rm -rf "${dest:?}/$pkg"
  mkdir -p "$dest/$pkg"
  dpkg -x "$tmp"/*.deb "$dest/$pkg"
  touch "$dest/$pkg/.done"
  rm -rf "$tmp"
  trap - EXIT
done
