#!/usr/bin/env bash
# The router build: one small static daemon, native (x86-64) or for 32-bit big-endian MIPS
# (mips32r2, Debian's hard-float g++-mips-linux-gnu). OpenSSL, c-ares and zlib are built from
# Debian 12's own source packages (apt-get source through a private deb-src list that this script
# writes and removes), configured small, and cached outside the source tree by package version,
# configuration and target. The daemon is linked with LTO, gc-sections, static libstdc++/libgcc,
# without sd-bus. The last line printed is the path of the binary.
#
#   scripts/router-build.sh native|mips
#
# ROUTER_CACHE (default ${XDG_CACHE_HOME:-/var/cache}/vover-router-deps) holds the built
# dependencies; ROUTER_BUILD_DIR (default build-router-TARGET) the daemon's build tree; JOBS the
# parallel jobs (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
TARGET=${1:-}
case "$TARGET" in
native | mips) ;;
*)
  echo "usage: $0 native|mips" >&2
  exit 2
  ;;
esac
CACHE=${ROUTER_CACHE:-${XDG_CACHE_HOME:-/var/cache}/vover-router-deps}
BUILD=${ROUTER_BUILD_DIR:-$SRC/build-router-$TARGET}
JOBS=${JOBS:-$(nproc)}
mkdir -p "$CACHE"
log() { echo "router-build: $*" >&2; }
die() {
  echo "router-build: error: $*" >&2
  exit 1
}

if [ "$TARGET" = mips ]; then
  CC=mips-linux-gnu-gcc
  CXX=mips-linux-gnu-g++
  TFLAGS="-march=mips32r2 -EB"
  OSSL_TARGET=linux-mips32
else
  CC=gcc
  CXX=g++
  # Position-independent, so the daemon can be a static PIE (its address still randomised).
  TFLAGS="-fPIE"
  OSSL_TARGET=linux-x86_64
fi
command -v "$CC" >/dev/null || die "$CC is missing (bash scripts/setup.sh installs it)"
DEP_CFLAGS="-Os -ffunction-sections -fdata-sections $TFLAGS"
TOOLCHAIN_ID="$($CC -dumpmachine)-$($CC -dumpfullversion)"

# OpenSSL's configuration. Kept: X25519, Ed25519, ChaCha20-Poly1305, AES (GCM, CTR), SHA-1/2,
# HMAC, BLAKE2s, RSA and ECDSA verification, ECDHE, a TLS 1.2/1.3 client. DH and the deprecated
# interfaces stay because Boost.Asio's SSL context calls DH_free, SSL_CTX_set_tmp_dh and
# RSA_free. The certificate folder is Debian's, so the default trust paths are the system's.
OSSL_OPTS=(no-shared no-tests no-legacy no-engine no-module no-dso no-async no-autoload-config
  no-aria no-bf no-camellia no-cast no-des no-dsa no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rc5
  no-rmd160 no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-scrypt no-siphash no-siv no-ocb no-gost
  no-srp no-cmp no-cms no-ts no-ct no-ocsp no-rfc3779 no-comp no-ssl3 no-dtls no-srtp no-sctp
  no-nextprotoneg no-ec2m no-weak-ssl-ciphers no-ui-console no-filenames no-ssl-trace
  no-afalgeng no-padlockeng no-capieng --openssldir=/usr/lib/ssl)

# A private apt configuration with Debian 12's deb-src entries: the host's own apt lists and
# sources stay as they are. Removed on exit.
APTDIR=$(mktemp -d "$CACHE/apt.XXXXXX")
trap 'rm -rf "$APTDIR"' EXIT
mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial"
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
{
  for suite in bookworm bookworm-updates; do
    echo "deb-src [signed-by=$KEYRING] http://deb.debian.org/debian $suite main"
  done
  echo "deb-src [signed-by=$KEYRING] http://deb.debian.org/debian-security bookworm-security main"
} >"$APTDIR/sources.list"
APT_OPTS=(-o "Dir::Etc::SourceList=$APTDIR/sources.list" -o Dir::Etc::SourceParts=/nonexistent
  -o "Dir::State::Lists=$APTDIR/lists" -o "Dir::Cache=$APTDIR/cache" -o APT::Sandbox::User=root)
apt_updated=0
apt_update() {
  [ $apt_updated = 1 ] && return
  log "reading Debian's source package lists"
  apt-get "${APT_OPTS[@]}" -qq update >&2 || die "apt-get update of the deb-src entries failed"
  apt_updated=1
}

# Every version of PACKAGE the source lists hold, newest first.
versions_of() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null | awk -v p="$1" \
    '/^Package:/ {ok = ($2 == p)} ok && /^Version:/ {print $2}' | sort -u | sort -r -V
}

# Fetches the newest version of PACKAGE (matching the upstream pattern) whose files all
# download, unpacks it with Debian's patches applied, and sets SRC_VER and SRC_TREE. Runs of
# both targets may share the cache at once: one fetch at a time.
fetch_source() {
  local pkg=$1 want=$2 v dir tried=()
  exec 9>"$CACHE/.fetch.lock"
  flock 9
  apt_update
  for v in $(versions_of "$pkg"); do
    [[ "$v" =~ $want ]] || continue
    dir="$CACHE/src/${pkg}_${v//:/_}"
    if [ -f "$dir/.complete" ]; then
      SRC_VER=$v SRC_TREE=$dir/tree
      exec 9>&-
      return
    fi
    tried+=("$v")
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt-get "${APT_OPTS[@]}" -qq source --download-only "$pkg=$v" >&2 2>"$dir/apt.err"); then
      (cd "$dir" && dpkg-source --no-check -x ./*.dsc tree >&2) || die "dpkg-source could not unpack $pkg $v"
      touch "$dir/.complete"
      SRC_VER=$v SRC_TREE=$dir/tree
      exec 9>&-
      return
    fi
    log "$pkg $v: not every file of it downloads ($(grep -m1 '^E:' "$dir/apt.err" | cut -c4-120)), trying an older version"
    rm -rf "$dir"
  done
  die "no version of Debian's source package $pkg downloads completely (tried: ${tried[*]:-none})"
}

# PREFIX of a built dependency: its package version, its configuration and the toolchain.
prefix_for() {
  local pkg=$1 ver=$2 conf=$3
  local key
  key=$(printf '%s\n' "$pkg" "$ver" "$conf" "$TOOLCHAIN_ID" | sha256sum | cut -c1-12)
  mkdir -p "$CACHE/$TARGET"
  echo "$CACHE/$TARGET/$pkg-${ver//:/_}-$key"
}

build_openssl() {
  local ver tree prefix
  fetch_source openssl '^3\.'
  ver=$SRC_VER tree=$SRC_TREE
  prefix=$(prefix_for openssl "$ver" "$OSSL_TARGET ${OSSL_OPTS[*]} $DEP_CFLAGS")
  if [ ! -f "$prefix/.complete" ]; then
    log "building OpenSSL $ver for $TARGET"
    local b="$prefix.build"
    rm -rf "$b" "$prefix" && cp -a "$tree" "$b"
    local cross=()
    [ "$TARGET" = mips ] && cross=(--cross-compile-prefix=mips-linux-gnu-)
    (cd "$b" && CC=gcc CFLAGS="$DEP_CFLAGS" ./Configure "$OSSL_TARGET" "${cross[@]}" \
      --prefix="$prefix" --libdir=lib "${OSSL_OPTS[@]}" >build.log 2>&1 &&
      make -j"$JOBS" build_libs >>build.log 2>&1 && make install_dev >>build.log 2>&1) ||
      die "OpenSSL $ver failed to build (log: $b/build.log)"
    rm -rf "$b" "$prefix/share"
    touch "$prefix/.complete"
  fi
  OPENSSL_PREFIX=$prefix
  OPENSSL_VER=$ver
}

build_cares() {
  local ver tree prefix
  fetch_source c-ares '.'
  ver=$SRC_VER tree=$SRC_TREE
  prefix=$(prefix_for c-ares "$ver" "static $DEP_CFLAGS")
  if [ ! -f "$prefix/.complete" ]; then
    log "building c-ares $ver for $TARGET"
    local b="$prefix.build"
    rm -rf "$b" "$prefix"
    cmake -S "$tree" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_C_COMPILER="$CC" \
      -DCMAKE_C_FLAGS="$DEP_CFLAGS" -DCMAKE_C_FLAGS_MINSIZEREL="-Os -DNDEBUG" \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCARES_STATIC=ON \
      -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF \
      -DCARES_STATIC_PIC=ON >"$b.log" 2>&1 &&
      cmake --build "$b" -j"$JOBS" >>"$b.log" 2>&1 && cmake --install "$b" >>"$b.log" 2>&1 ||
      die "c-ares $ver failed to build (log: $b.log)"
    rm -rf "$b" "$b.log" "$prefix/share" "$prefix/bin"
    touch "$prefix/.complete"
  fi
  CARES_PREFIX=$prefix
  CARES_VER=$ver
}

build_zlib() {
  local ver tree prefix
  fetch_source zlib '.'
  ver=$SRC_VER tree=$SRC_TREE
  prefix=$(prefix_for zlib "$ver" "static $DEP_CFLAGS")
  if [ ! -f "$prefix/.complete" ]; then
    log "building zlib $ver for $TARGET"
    local b="$prefix.build"
    rm -rf "$b" "$prefix" && cp -a "$tree" "$b"
    (cd "$b" && CC="$CC" CFLAGS="$DEP_CFLAGS" ./configure --static --prefix="$prefix" \
      >build.log 2>&1 && make -j"$JOBS" libz.a >>build.log 2>&1 &&
      make install >>build.log 2>&1) || die "zlib $ver failed to build (log: $b/build.log)"
    rm -rf "$b" "$prefix/share"
    touch "$prefix/.complete"
  fi
  ZLIB_PREFIX=$prefix
  ZLIB_VER=$ver
}

build_openssl
build_cares
build_zlib
log "OpenSSL $OPENSSL_VER, c-ares $CARES_VER, zlib $ZLIB_VER from Debian's source packages"
if [ "${ROUTER_DEPS_ONLY:-0}" = 1 ]; then
  echo "$OPENSSL_PREFIX"
  exit 0
fi

# The daemon.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ "$TARGET" = mips ]; then
  target_opts=(-DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/toolchain-mips32r2-be.cmake"
    -DVOVER_STATIC_LINK=static)
  STRIP=mips-linux-gnu-strip
else
  # A static PIE: no shared library at all, and its address still randomised. Static glibc
  # warns that getaddrinfo and getpwnam need "the shared libraries from the glibc version used
  # for linking" at run time: that is for NSS modules beyond files and dns, which glibc 2.36
  # carries inside itself. On a host whose nsswitch.conf names others (systemd, mdns, ...)
  # those are skipped, so names come from /etc/hosts and DNS only, as on a router.
  target_opts=(-DVOVER_STATIC_LINK=static-pie)
  STRIP=strip
fi
log "building the daemon for $TARGET in $BUILD"
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DVOVER_ROUTER=ON \
  -DVOVER_SDBUS=OFF -DVOVER_TESTS=OFF -DVOVER_BENCH=OFF \
  -DVOVER_DEPS_PREFIX="$OPENSSL_PREFIX;$CARES_PREFIX;$ZLIB_PREFIX" \
  "${target_opts[@]}" "${launcher[@]}" >"$BUILD.configure.log" 2>&1 ||
  die "configuring the daemon failed (log: $BUILD.configure.log)"
rm -f "$BUILD.configure.log"
cmake --build "$BUILD" -j"$JOBS" --target vover >&2 || die "building the daemon failed"
$STRIP -o "$BUILD/vover" "$BUILD/src/cmd/vover/vover"
file "$BUILD/vover" >&2
echo "$BUILD/vover"
