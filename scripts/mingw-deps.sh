#!/usr/bin/env bash
# Builds the static x86_64-w64-mingw32 libraries the Windows build links, from
# Debian's sources, since Debian ships no mingw builds of them:
#   libcrypto (OpenSSL 3) into ~/.cache/brenvo/mingw-openssl (or $BRENVO_MINGW_OPENSSL),
#   libopus into ~/.cache/brenvo/mingw-opus (or $BRENVO_MINGW_OPUS).
set -euo pipefail
cd "$(dirname "$0")/.."
top="$PWD"
prefix="${BRENVO_MINGW_OPENSSL:-$HOME/.cache/brenvo/mingw-openssl}"
opus_prefix="${BRENVO_MINGW_OPUS:-$HOME/.cache/brenvo/mingw-opus}"
have_openssl=0; have_opus=0
[ -f "$prefix/lib/libcrypto.a" ] && [ -f "$prefix/include/openssl/evp.h" ] && have_openssl=1
[ -f "$opus_prefix/lib/libopus.a" ] && [ -f "$opus_prefix/include/opus/opus.h" ] && have_opus=1
if [ $have_openssl = 1 ] && [ $have_opus = 1 ]; then
  exit 0
fi
jobs=$(nproc 2>/dev/null || echo 2)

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

# fetch <package>: the newest upstream tarball of a Debian source package, in the cwd.
fetch() {
  if ! ls "$1"_*.orig.tar.gz >/dev/null 2>&1; then
    # Only the upstream tarball is needed; a missing Debian patch file is not an error here.
    apt-get source --download-only "$1" >/dev/null 2>&1 || true
  fi
  local t
  t=$(ls "$1"_*.orig.tar.gz 2>/dev/null | sort -V | tail -n1)
  [ -n "$t" ] || { echo "could not fetch the $1 source" >&2; exit 1; }
  echo "$t"
}

if [ $have_opus = 0 ]; then
  work="$HOME/.cache/brenvo/mingw-opus-src"
  mkdir -p "$work" && cd "$work"
  tarball=$(fetch opus)
  rm -rf build && mkdir build
  tar xzf "$tarball" -C build --strip-components=1
  cd build
  log="$work/build.log"
  if ! { ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --disable-shared --enable-static \
           --disable-doc --disable-extra-programs --disable-stack-protector --prefix="$opus_prefix" &&
         make -j"$jobs" && make install; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "the mingw libopus build failed; the whole log is $log" >&2
    exit 1
  fi
  echo "mingw libopus installed in $opus_prefix"
fi
[ $have_openssl = 1 ] && exit 0

work="$HOME/.cache/brenvo/mingw-openssl-src"
mkdir -p "$work"
cd "$work"
tarball=$(fetch openssl)
rm -rf build && mkdir build
tar xzf "$tarball" -C build --strip-components=1
cd build
log="$work/build.log"
if ! { ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests no-engine no-module \
         no-dso --prefix="$prefix" --libdir=lib &&
       make -j"$jobs" build_libs && make install_dev; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "the mingw OpenSSL build failed; the whole log is $log" >&2
  exit 1
fi
echo "mingw libcrypto installed in $prefix"
