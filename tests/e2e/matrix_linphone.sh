#!/usr/bin/env bash
# One call of the codec and keying matrix between the example softphone and linphonec:
# matrix_linphone.sh PHONE CODEC KEYING WAY.
#   CODEC   pcmu, g722 or opus
#   KEYING  plain, sdes (AES_CM_128_HMAC_SHA1_80) or dtls (DTLS-SRTP)
#   WAY     calls (the phone calls linphonec, which answers by itself) or called (the reverse)
#
# The phone offers or answers with CODEC alone; linphonec offers what it has on (its own
# order) and keys its media as KEYING asks, mandatorily. Each side sends a sox tone at the
# codec's rate (the phone 1004 Hz, linphonec 1511 Hz, as in matrix.sh) and records what it
# decodes; matrix_audio.py measures both recordings for frequency (within 1 Hz), level
# (within 1 dB of what was sent) and, for G.711 and G.722, SNR (35 and 20 dB). The codec
# and keying must be the ones asked for by the phone's summary and by linphonec's log; the
# payload type each side sends by tshark reading the RTP headers. The call runs in a
# network namespace of its own where one can be had.
# Exit 0 passes, 77 skips (a peer is missing, said why), 1 fails with the logs printed.
set -uo pipefail
PHONE=$1
codec=$2
keying=$3
way=$4
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
row="$codec.$keying.$way"
WORK=$(mktemp -d /tmp/brenvo-matrix-XXXXXX)
LINPHONE_PID=
LINPHONE_FD=
PHONE_PID=
CAPTURE_PID=
VERDICT=

show_logs() {
  local f
  for f in "$WORK"/*.log; do
    [ -f "$f" ] || continue
    echo "---- $(basename "$f")"
    cat "$f"
  done
  if [ -f "$WORK/linphonec/debug.txt" ]; then
    echo "---- linphonec's SIP messages and media lines"
    grep -aE '^(SIP/2\.0 [0-9]+|[A-Z]+ sips?:[^ ]+ SIP/2\.0|m=|a=(crypto|fingerprint|setup|rtcp-mux))' "$WORK/linphonec/debug.txt"
    echo "---- the end of linphonec's log"
    tail -40 "$WORK/linphonec/debug.txt"
  fi
}
fail() {
  VERDICT=fail
  echo "FAIL matrix linphonec $row: $*"
  show_logs
  exit 1
}
skip() { echo "SKIP matrix linphonec $row: $*"; exit 77; }
stop() { [ -n "$1" ] || return 0; kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Asks linphonec to quit, which writes its recording out, and waits for it (killed after
# 15 s); idempotent.
stop_linphonec() {
  [ -n "$LINPHONE_PID" ] || return 0
  if [ -n "$LINPHONE_FD" ]; then
    echo quit >&"$LINPHONE_FD" 2>/dev/null || true
    exec {LINPHONE_FD}>&-
    LINPHONE_FD=
  fi
  local _
  for _ in $(seq 1 150); do
    kill -0 "$LINPHONE_PID" 2>/dev/null || break
    sleep 0.1
  done
  stop "$LINPHONE_PID"
  LINPHONE_PID=
}
cleanup() {
  local rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] && [ -z "$VERDICT" ]; then
    echo "FAIL matrix linphonec $row: matrix_linphone.sh stopped with status $rc before a verdict"
    show_logs
  fi
  stop "$PHONE_PID"
  stop_linphonec
  stop "$CAPTURE_PID"
  if [ -n "${E2E_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# The table: the codec as the phone names it, the rate of the tones, the static payload
# type (empty for a dynamic one, which is then the one the phone reports) and the SNR floor.
# linphonec has G.722 but leaves it off unless its configuration turns it on (as 8000 Hz,
# the rate its SDP gives it); it has the others on. Its G.722 (mediastreamer2's) sends
# 6.02 dB (half) below what its source gives it and plays what it decodes 6.02 dB above:
# ffmpeg's G.722 decoder reads linphonec's packets of a -13.5 dBFS tone as -19.5 dBFS and
# the phone's as -13.5, and the phone and baresip (spandsp) meet at the level sent both
# ways. gain is that step, what each side's recording is measured against.
codec_section='' gain=0
case $codec in
  pcmu) phone_codecs=PCMU rate=8000 pt=0 min_snr=35 ;;
  g722) phone_codecs=G722 rate=16000 pt=9 min_snr=20 gain=6.02
    codec_section=$'[audio_codec_0]\nmime=G722\nrate=8000\nchannels=1\nenabled=1' ;;
  opus) phone_codecs=opus rate=48000 pt='' min_snr='' ;;
  *) echo "unknown codec $codec"; VERDICT=usage; exit 2 ;;
esac
rtp_extra=''
case $keying in
  plain) phone_srtp=none encryption=none phone_keying="none, not encrypted" ;;
  sdes) phone_srtp="sdes-required --srtp-suites AES_CM_128_HMAC_SHA1_80" encryption=srtp
    phone_keying="SDES, AES_CM_128_HMAC_SHA1_80" ;;
  # The phone's DTLS-SRTP wants RTP and RTCP on one port, which linphonec does when told to.
  dtls) phone_srtp=dtls-required encryption=dtls phone_keying="DTLS-SRTP, " rtp_extra=rtcp_mux=1 ;;
  *) echo "unknown keying $keying"; VERDICT=usage; exit 2 ;;
esac
case $way in calls | called) ;; *) echo "unknown way $way"; VERDICT=usage; exit 2 ;; esac
# The call runs in a network namespace of its own where it can, so that no other call on
# the machine takes its ports or shows in its capture.
e2e_own_network "$0" "$@"
[ $? -ne 1 ] || fail "could not set up the namespace's loopback"

e2e_have linphonec || skip "linphonec is not installed (Debian package linphone-cli)"
e2e_have sox || skip "sox is not installed"
e2e_have tshark || skip "tshark is not installed"

mkdir -p "$WORK/linphonec/.local/share/linphone"
sox -n -r "$rate" -c 1 -b 16 "$WORK/phone.wav" synth 30 sine 1004 vol 0.3 || fail "sox could not write the phone's tone"
sox -n -r "$rate" -c 1 -b 16 "$WORK/linphonec.wav" synth 30 sine 1511 vol 0.3 || fail "sox could not write linphonec's tone"

lp=$(e2e_free_port)
pp=$(e2e_free_port)
cat >"$WORK/linphonec/linphonerc" <<CFG
[sip]
sip_port=$lp
sip_tcp_port=0
sip_tls_port=0
bind_address=127.0.0.1
use_ipv6=0
guess_hostname=0
contact=sip:linphone@127.0.0.1:$lp
inc_timeout=30
media_encryption=$encryption
media_encryption_mandatory=$([ "$encryption" = none ] && echo 0 || echo 1)
[rtp]
audio_rtp_port=23000-23999
bind_address=127.0.0.1
$rtp_extra
[video]
capture=0
display=0
[sound]
echocancellation=0
$codec_section
CFG

e2e_start_capture

phone_opts="--user alice --rtp-ports 20000-20999 --codecs $phone_codecs --srtp $phone_srtp --play $WORK/phone.wav
  --record $WORK/phone.heard.wav --expect-tone 1511 --min-snr 20 --duration 3 --timeout 30"
if [ "$way" = called ]; then
  # shellcheck disable=SC2086
  "$PHONE" $phone_opts --bind "127.0.0.1:$pp" >"$WORK/phone.log" 2>&1 &
  PHONE_PID=$!
  e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never got ready"
fi
# linphonec reads its commands line by line from a pipe; a linphonec that is gone fails
# the row (with its console printed) rather than killing the script by SIGPIPE.
mkfifo "$WORK/linphonec/commands"
trap '' PIPE
HOME="$WORK/linphonec" linphonec -c "$WORK/linphonec/linphonerc" -d 6 -l "$WORK/linphonec/debug.txt" \
  <"$WORK/linphonec/commands" >"$WORK/linphonec.log" 2>&1 &
LINPHONE_PID=$!
exec {LINPHONE_FD}>"$WORK/linphonec/commands"
linphonec_do() { echo "$1" >&"$LINPHONE_FD" 2>/dev/null || fail "linphonec is not running any more"; }
linphonec_do "soundcard use files"
linphonec_do "play $WORK/linphonec.wav"
linphonec_do "record $WORK/linphonec.heard.wav"
linphonec_do "autoanswer enable"
e2e_wait_for "$WORK/linphonec.log" 20 "Auto answer enabled" || fail "linphonec did not take its commands"
e2e_wait_for "$WORK/linphonec/debug.txt" 20 "listening point .* on \[sip:127.0.0.1:$lp;transport=UDP\]" ||
  fail "linphonec did not listen on 127.0.0.1:$lp"
if [ "$way" = calls ]; then
  # shellcheck disable=SC2086
  "$PHONE" $phone_opts --call "sip:linphone@127.0.0.1:$lp" >"$WORK/phone.log" 2>&1 &
  PHONE_PID=$!
else
  linphonec_do "call sip:alice@127.0.0.1:$pp"
fi
rc=0
wait "$PHONE_PID" || rc=$?
PHONE_PID=
[ "$rc" -eq 0 ] || fail "the phone exited $rc"
e2e_wait_for "$WORK/linphonec.log" 10 "Call 1 with .* ended" || fail "linphonec never saw the call end"
stop_linphonec
stop "$CAPTURE_PID"
CAPTURE_PID=

# What the phone says it ran, and what linphonec's log says of its keys.
grep -qi "^summary: codec $phone_codecs," "$WORK/phone.log" ||
  fail "the phone did not report $phone_codecs: $(grep '^summary: codec' "$WORK/phone.log")"
grep -q "^summary: keying $phone_keying" "$WORK/phone.log" ||
  fail "the phone was not keyed $phone_keying: $(grep '^summary: keying' "$WORK/phone.log")"
phone_pt=$(sed -n 's/^summary: codec [^,]*, payload type \([0-9]*\),.*/\1/p' "$WORK/phone.log")
[ -z "$pt" ] || [ "$phone_pt" = "$pt" ] || fail "the phone reports payload type $phone_pt, not $pt"
lines() { grep -ac -- "$1" "$WORK/linphonec/debug.txt"; }
sdes_done="Negotiated media encryption is LinphoneMediaEncryptionSRTP"
dtls_done="DTLS Handshake on RTP channel successful"
case $keying in
  plain)
    [ "$(lines "$sdes_done")" = 0 ] && [ "$(lines "$dtls_done")" = 0 ] || fail "linphonec secured a call asked in the clear" ;;
  sdes)
    [ "$(lines "$sdes_done")" -ge 1 ] || fail "linphonec did not report SDES keys negotiated" ;;
  dtls)
    [ "$(lines "$dtls_done")" -ge 1 ] || fail "linphonec did not complete DTLS-SRTP"
    grep -q "^summary: keying .*, far end authenticated" "$WORK/phone.log" ||
      fail "linphonec's certificate was not matched against its fingerprint" ;;
esac

# What went over the wire: each direction one RTP stream of the agreed payload type.
python3 "$here/matrix_rtp.py" "$WORK/rtp.pcapng" "$phone_pt" linphonec >"$WORK/rtp.streams.log" 2>&1 ||
  fail "the RTP on the wire is not what was agreed: $(tail -1 "$WORK/rtp.streams.log")"

# What each side heard, against what the other sent.
[ -s "$WORK/linphonec.heard.wav" ] || fail "linphonec recorded nothing"
measure() { # recording, tone, the tone as sent, dB the recording is above it
  local sent
  sent=$(python3 "$here/matrix_audio.py" "$3" "$2" --first 3 | sed -n 's/.*, level \(-*[0-9.]*\) dBFS,.*/\1/p')
  [ -n "$sent" ] || fail "could not measure $3"
  local want
  want=$(awk -v a="$sent" -v b="$4" 'BEGIN { print a + b }')
  python3 "$here/matrix_audio.py" "$1" "$2" --hz-tol 1 --level "$want" --level-tol 1 ${min_snr:+--min-snr $min_snr} \
    >>"$WORK/audio.log" 2>&1
}
measure "$WORK/phone.heard.wav" 1511 "$WORK/linphonec.wav" "-$gain" ||
  fail "the phone's recording of linphonec's tone: $(tail -1 "$WORK/audio.log")"
measure "$WORK/linphonec.heard.wav" 1004 "$WORK/phone.wav" "$gain" ||
  fail "linphonec's recording of the phone's tone: $(tail -1 "$WORK/audio.log")"
VERDICT=pass
echo "PASS matrix linphonec $row"
sed 's/^/  /' "$WORK/audio.log"
sed 's/^/  /' "$WORK/rtp.streams.log"
