#!/usr/bin/env bash
# Installs everything the build, the tests, the demo and the Windows cross-build need,
# from Debian 12's packages. Safe to run again; does nothing when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config python3 perl make
  clang-16 libclang-rt-16-dev lld-16
  libfmt-dev libssl-dev openssl
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  python3-ecdsa python3-cryptography python3-jwt secsipidx unicode-data
  libsrtp2-dev libspandsp-dev libopus-dev sox tshark
  coturn iproute2 libsofia-sip-ua-dev libosip2-dev libnice-dev libbcg729-dev gnutls-bin
  ffmpeg opus-tools vorbis-tools sndfile-programs espeak-ng jq sip-tester dnsmasq-base
  oggz-tools libspeexdsp-dev
  nftables valgrind
  libxml2-utils libxml2-dev
  python3-websockets kamailio kamailio-websocket-modules kamailio-tls-modules kamailio-outbound-modules
  baresip-core linphone-cli
  wine64
  kamailio-presence-modules
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
