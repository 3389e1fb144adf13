#!/usr/bin/env bash
# Builds a static libcrypto for x86_64-w64-mingw32 from Debian's OpenSSL 3 source,
# into .cache/mingw-openssl (or $BRENVO_MINGW_OPENSSL). Debian ships no mingw OpenSSL.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="${BRENVO_MINGW_OPENSSL:-$PWD/.cache/mingw-openssl}"
if [ -f "$prefix/lib/libcrypto.a" ] && [ -f "$prefix/include/openssl/evp.h" ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
src_list=/etc/apt/sources.list.d/brenvo-deb-src.sources
if ! apt-get indextargets 2>/dev/null | grep -q "Created-By: Sources"; then
  $SUDO tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $SUDO apt-get update -qq
fi

work="$PWD/.cache/mingw-openssl-src"
mkdir -p "$work"
cd "$work"
if ! ls openssl_*.orig.tar.gz >/dev/null 2>&1; then
  # Only the upstream tarball is needed; a missing Debian patch file is not an error here.
  apt-get source --download-only openssl >/dev/null 2>&1 || true
fi
tarball=$(ls openssl_*.orig.tar.gz | sort -V | tail -n1)
[ -n "$tarball" ] || { echo "could not fetch the OpenSSL source" >&2; exit 1; }
rm -rf build && mkdir build
tar xzf "$tarball" -C build --strip-components=1
cd build
jobs=$(nproc 2>/dev/null || echo 2)
log="$work/build.log"
if ! { ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests no-engine no-module \
         no-dso --prefix="$prefix" --libdir=lib &&
       make -j"$jobs" build_libs && make install_dev; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "the mingw OpenSSL build failed; the whole log is $log" >&2
  exit 1
fi
echo "mingw libcrypto installed in $prefix"
