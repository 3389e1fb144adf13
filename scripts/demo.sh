#!/usr/bin/env bash
# Installs what is needed, builds the release library and the example softphone, and
# has two softphone processes call each other over loopback: registered with a kamailio
# registrar and proxy started here when kamailio is installed, else directly by address.
# Each sends a tone for a few seconds over SRTP, then the caller hangs up; what happened
# is printed, ending with a success or failure line and the exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
# ccache keeps its cache outside the clone, as scripts/test.sh does.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs" --target brenvo_info brenvo_phone
build/release/examples/brenvo_info

PHONE=$PWD/build/release/examples/brenvo_phone
WORK=$(mktemp -d /tmp/brenvo-demo-XXXXXX)
KAM_PID=
cleanup() {
  e2e_stop_kamailio
  rm -rf "$WORK"
}
# shellcheck source=../tests/e2e/common.sh
. tests/e2e/common.sh
trap cleanup EXIT

SRTP=${BRENVO_DEMO_SRTP:-dtls}
CODECS=${BRENVO_DEMO_CODECS:-PCMU}
SECONDS_OF_AUDIO=${BRENVO_DEMO_SECONDS:-6}
bob_port=$(e2e_free_port)
alice_port=$(e2e_free_port)
if e2e_have kamailio; then
  kam_port=$(e2e_free_port)
  e2e_start_kamailio "$kam_port"
  how="registered with kamailio on 127.0.0.1:$kam_port (digest 401 for REGISTER, 407 for INVITE)"
  bob_opts="--domain example.com --registrar 127.0.0.1:$kam_port --password s3cret"
  alice_opts="--domain example.com --registrar 127.0.0.1:$kam_port --password s3cret"
  target=sip:bob@example.com
else
  how="kamailio is not installed: calling directly by address"
  bob_opts=""
  alice_opts=""
  target=sip:bob@127.0.0.1:$bob_port
fi

echo
echo "== brenvo demo: alice calls bob over loopback, $how"
echo "== codec $CODECS, SRTP keyed by $SRTP; alice sends 1000 Hz, bob sends 1500 Hz for $SECONDS_OF_AUDIO s"
rc=0
e2e_pair demo \
  "--bind 127.0.0.1:$bob_port --user bob --rtp-ports 21000-21999 $bob_opts --codecs $CODECS --srtp $SRTP --tone 1500 --expect-tone 1000 --timeout 30 --trace" \
  "--bind 127.0.0.1:$alice_port --user alice --rtp-ports 20000-20999 $alice_opts --call $target --codecs $CODECS --srtp $SRTP --tone 1000 --expect-tone 1500 --duration $SECONDS_OF_AUDIO --timeout 30 --trace" ||
  rc=1

show() { # the SIP exchange in brief, the events, then the summary
  local who=$1 log=$2
  echo
  echo "-- $who: SIP exchange"
  grep -E '^\[.*\] sip ' "$log" | sed -E 's/^\[ *([0-9.]+)\] sip /  \1  /' || true
  echo "-- $who: events"
  grep -E '^\[' "$log" | grep -vE '\] sip ' | sed -E 's/^\[ *([0-9.]+)\] /  \1  /' || true
  echo "-- $who: what arrived"
  grep -E '^summary: ' "$log" | sed -E 's/^summary: /  /' || true
}
show "alice (caller)" "$WORK/demo.alice.log"
show "bob (callee)" "$WORK/demo.bob.log"
echo
if [ "$rc" -eq 0 ]; then
  echo "DEMO SUCCEEDED: both ends heard the other's tone over SRTP ($SRTP), the call was set up and hung up cleanly"
else
  echo "DEMO FAILED: alice's phone exited $ALICE_RC, bob's $BOB_RC (exit codes: brenvo_phone --help)"
fi
exit "$rc"
