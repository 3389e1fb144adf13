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
  e2e_show_logs
  if [ -f "$WORK/linphonec/debug.txt" ]; then
    echo "---- linphonec's SIP messages and media lines"
    grep -aE '^(SIP/2\.0 [0-9]+|[A-Z]+ sips?:[^ ]+ SIP/2\.0|m=|a=(crypto|fingerprint|setup|rtcp-mux))' "$WORK/linphonec/debug.txt"
    echo "---- the end of linphonec's log"
    tail -40 "$WORK/linphonec/debug.txt"
  fi
}
E2E_ROW="matrix linphonec $row"
fail() { e2e_row_fail "$@"; }
skip() { e2e_row_skip "$@"; }
stop() { e2e_stop_pid "$1"; }
cleanup() {
  e2e_row_unfinished $? matrix_linphone.sh
  stop "$PHONE_PID"
  stop_linphonec
  stop "$CAPTURE_PID"
  e2e_row_files_done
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
e2e_matrix_tones "$rate" "$WORK/linphonec.wav" linphonec

lp=$(e2e_free_port)
pp=$(e2e_free_port)
e2e_linphonerc "$WORK/linphonec/linphonerc" "$lp" 0 "$lp" \
  "media_encryption=$encryption"$'\n'"media_encryption_mandatory=$([ "$encryption" = none ] && echo 0 || echo 1)" \
  23000-23999 "$rtp_extra" "$codec_section"

e2e_start_capture

e2e_matrix_phone_opts "$phone_codecs" "$phone_srtp"
if [ "$way" = called ]; then
  # shellcheck disable=SC2086
  "$PHONE" $phone_opts --bind "127.0.0.1:$pp" >"$WORK/phone.log" 2>&1 &
  PHONE_PID=$!
  e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never got ready"
fi
e2e_start_linphonec "$WORK/linphonec" "$lp" udp "$WORK/linphonec.wav" "$WORK/linphonec.heard.wav"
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
e2e_matrix_phone_summary "$phone_codecs" "$phone_keying" "$pt"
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
# The recordings are measured against the level sent, moved by linphonec's G.722 step.
e2e_matrix_measure "$WORK/phone.heard.wav" 1511 "$WORK/linphonec.wav" "-$gain" ||
  fail "the phone's recording of linphonec's tone: $(tail -1 "$WORK/audio.log")"
e2e_matrix_measure "$WORK/linphonec.heard.wav" 1004 "$WORK/phone.wav" "$gain" ||
  fail "linphonec's recording of the phone's tone: $(tail -1 "$WORK/audio.log")"
VERDICT=pass
echo "PASS matrix linphonec $row"
sed 's/^/  /' "$WORK/audio.log"
sed 's/^/  /' "$WORK/rtp.streams.log"
