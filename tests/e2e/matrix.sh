#!/usr/bin/env bash
# One call of the codec and keying matrix between the example softphone and baresip:
# matrix.sh PHONE CODEC KEYING WAY [ice], or matrix.sh PHONE change.
#   CODEC   pcmu, g722 or opus
#   KEYING  plain, sdes (AES_CM_128_HMAC_SHA1_80) or dtls (DTLS-SRTP)
#   WAY     calls (the phone calls baresip, which answers by itself) or called (the reverse)
#   ice     both sides run ICE (the phone --ice required, baresip's ice module)
#   change  the phone calls baresip with PCMU and, a second and a half in, offers PCMA alone
#
# Each side sends a sox tone (the phone 1004 Hz, baresip 1511 Hz: frequencies whose period
# is no short number of samples, or G.711's quantisation error would fall on the tone itself) at the codec's rate and
# records what it decodes; matrix_audio.py measures both recordings for frequency (within
# 1 Hz), level (within 1 dB of what was sent) and, for G.711 and G.722, SNR (35 and 20 dB).
# The codec and keying must be the ones asked for by the phone's summary, by baresip's log
# and, for the payload type, by tshark reading the RTP headers on loopback (an SRTP packet's
# header is in the clear). The change row wants tshark to show the phone's one SSRC carrying
# PT 0 then PT 8 with no gap in its sequence numbers.
#
# Each row runs in a network namespace of its own where one can be had (other calls on
# the machine then neither take its ports nor show in its capture). ICE takes no loopback
# address as a host candidate, so an ice row needs that namespace, whose loopback then
# also carries 198.18.0.2 (baresip's SIP) and, after it, 198.18.0.1 (the phone's). baresip's
# ice module offers both as host candidates, 198.18.0.2 first and as its default (c=)
# address, but its media socket answers from 198.18.0.1 whatever it was sent to: a pair to
# 198.18.0.2 gets its response from the wrong address and fails, as ICE wants, and the
# pair that carries the call is not the c= line's, so media sent there would show. There
# matrix_ice.py wants tshark to show both sides' connectivity checks answered with
# success, the offerer ICE-CONTROLLING and nominating a pair with USE-CANDIDATE, the other
# ICE-CONTROLLED, all RTP and RTCP after the nomination on the nominated pair, and the
# phone to report that pair as its media path; baresip's log must say its checks completed
# and its media went to the phone's end of that pair.
# Exit 0 passes, 77 skips (a peer or a baresip module is missing, said why), 1 fails with
# the logs printed.
set -uo pipefail
PHONE=$1
codec=$2
keying=${3:-plain}
way=${4:-calls}
ice=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
row="$codec${3:+.$keying.$way}${ice:+.$ice}"
WORK=$(mktemp -d /tmp/brenvo-matrix-XXXXXX)
BARESIP_PID=
PHONE_PID=
CAPTURE_PID=
VERDICT=

show_logs() { e2e_show_logs; }
E2E_ROW="matrix $row"
fail() { e2e_row_fail "$@"; }
skip() { e2e_row_skip "$@"; }
stop() { e2e_stop_pid "$1"; }
cleanup() {
  e2e_row_unfinished $? matrix.sh
  stop "$PHONE_PID"
  stop "$BARESIP_PID"
  stop "$CAPTURE_PID"
  e2e_row_files_done
}
trap cleanup EXIT

# Where the phone and baresip listen (SIP and media).
phone_host=127.0.0.1 bare_host=127.0.0.1
[ "$ice" = ice ] && phone_host=198.18.0.1 bare_host=198.18.0.2

# The table: the phone's codec order, baresip's (its account takes name/rate/channels) and
# the encoder it must report, the rate, the static payload type (empty for a dynamic one,
# which is then the one the phone reports) and the SNR floor.
case $codec in
  pcmu) phone_codecs=PCMU bare_codecs=PCMU encoder=PCMU rate=8000 pt=0 min_snr=35 ;;
  g722) phone_codecs=G722 bare_codecs=G722/16000/1 encoder=G722 rate=16000 pt=9 min_snr=20 ;;
  opus) phone_codecs=opus bare_codecs=opus/48000/2 encoder=opus rate=48000 pt='' min_snr='' ;;
  # PCMU first, then the phone offers PCMA alone: PCMA is what both end with.
  change) phone_codecs=PCMU,PCMA bare_codecs=PCMU,PCMA encoder=PCMA rate=8000 pt=8 min_snr=35 ;;
  *) echo "unknown codec $codec"; VERDICT=usage; exit 2 ;;
esac
bare_extra=''
case $keying in
  plain) phone_srtp=none mediaenc='' phone_keying="none, not encrypted" ;;
  # The phone would lead with AEAD_AES_256_GCM, which baresip takes too: the row is the
  # suite every SDES peer has.
  sdes) phone_srtp="sdes-required --srtp-suites AES_CM_128_HMAC_SHA1_80" mediaenc=srtp-mand
    phone_keying="SDES, AES_CM_128_HMAC_SHA1_80" ;;
  # The phone's DTLS-SRTP wants RTP and RTCP on one port (RFC 5761), which baresip does
  # only when told to.
  dtls) phone_srtp=dtls-required mediaenc=dtls_srtp phone_keying="DTLS-SRTP, " bare_extra='rtcp_mux yes' ;;
  *) echo "unknown keying $keying"; VERDICT=usage; exit 2 ;;
esac
case $way in calls | called) ;; *) echo "unknown way $way"; VERDICT=usage; exit 2 ;; esac
case $ice in '' | ice) ;; *) echo "unknown ICE mode $ice"; VERDICT=usage; exit 2 ;; esac
# The call runs in a network namespace of its own where it can; an ICE row needs one, with
# baresip's address added first (see above).
[ -n "$ice" ] && export E2E_NETNS_ADDRESSES="$bare_host $phone_host"
e2e_own_network "$0" "$@"
case $? in
  1) fail "could not set up the namespace's loopback${ice:+ with $phone_host and $bare_host}" ;;
  2) [ -z "$ice" ] || skip "no network namespace of its own here (unshare -n needs CAP_SYS_ADMIN, and ip)" ;;
esac

e2e_have baresip || skip "baresip is not installed"
e2e_have sox || skip "sox is not installed"
e2e_have tshark || skip "tshark is not installed"
modules="g711 aufile aubridge cons sndfile"
case $codec in g722) modules+=" g722" ;; opus) modules+=" opus" ;; esac
case $keying in sdes) modules+=" srtp" ;; dtls) modules+=" dtls_srtp" ;; esac
# baresip's ICE (1.0.0) wants candidates for RTCP's component too unless RTP and RTCP share
# one port, and the phone's ICE keeps them on one.
[ -n "$ice" ] && modules+=" ice" bare_extra='rtcp_mux yes'
for m in $modules; do
  [ -f "/usr/lib/baresip/modules/$m.so" ] || skip "baresip has no $m module"
done

# The tones, longer than any call since baresip's file source does not loop.
e2e_matrix_tones "$rate" "$WORK/baresip.wav" baresip

bp=$(e2e_free_port)
pp=$(e2e_free_port)
cons=$(e2e_free_port)
mkdir -p "$WORK/baresip/heard"
cat >"$WORK/baresip/config" <<CFG
poll_method epoll
sip_listen $bare_host:$bp
audio_player aubridge,nowhere
audio_source aufile,$WORK/baresip.wav
ausrc_srate $rate
ausrc_channels 1
auplay_srate $rate
auplay_channels 1
rtp_ports 23000-23999
cons_listen 127.0.0.1:$cons
snd_path $WORK/baresip/heard
module_path /usr/lib/baresip/modules
$(for m in $modules; do echo "module $m.so"; done)
module_app account.so
module_app menu.so
$bare_extra
CFG
account="<sip:bob@$bare_host:$bp>;regint=0;audio_codecs=$bare_codecs${mediaenc:+;mediaenc=$mediaenc}${ice:+;medianat=ice}"
[ "$way" = calls ] && account+=";answermode=auto"
echo "$account" >"$WORK/baresip/accounts"

# RTP of both sides on loopback: the phone's ports 20000-20999, baresip's 23000-23999.
e2e_start_capture

e2e_matrix_phone_opts "$phone_codecs" "$phone_srtp"
[ "$codec" = change ] && phone_opts+=" --change-codecs PCMA --change-at 1.5"
[ -n "$ice" ] && phone_opts+=" --ice required"
# baresip is told its address: a loopback one is none it would take by itself (in a
# namespace of its own it would have none), and DTLS must come from the address offered.
start_baresip() {
  baresip -f "$WORK/baresip" -s -v -n "$bare_host" "$@" >"$WORK/baresip.log" 2>&1 </dev/null &
  BARESIP_PID=$!
  e2e_wait_for "$WORK/baresip.log" 10 "baresip is ready" || fail "baresip did not start"
}
if [ "$way" = calls ]; then
  start_baresip
  # shellcheck disable=SC2086
  "$PHONE" $phone_opts --bind "$phone_host:0" --call "sip:bob@$bare_host:$bp" >"$WORK/phone.log" 2>&1 &
  PHONE_PID=$!
else
  # shellcheck disable=SC2086
  "$PHONE" $phone_opts --bind "$phone_host:$pp" >"$WORK/phone.log" 2>&1 &
  PHONE_PID=$!
  e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never got ready"
  start_baresip -e "/dial sip:alice@$phone_host:$pp"
fi
rc=0
wait "$PHONE_PID" || rc=$?
PHONE_PID=
[ "$rc" -eq 0 ] || fail "the phone exited $rc"
e2e_wait_for "$WORK/baresip.log" 10 "terminated" || fail "baresip never saw the call end"
stop "$BARESIP_PID"
BARESIP_PID=
stop "$CAPTURE_PID"
CAPTURE_PID=

# What each side says it ran.
e2e_matrix_phone_summary "$encoder" "$phone_keying" "$pt"
bare_encoder=$(grep -a "audio: Set audio encoder: " "$WORK/baresip.log" | tail -1)
[[ "$bare_encoder" == *"encoder: $encoder "* ]] || fail "baresip's last encoder is not $encoder: ${bare_encoder:-none set}"
case $keying in
  plain)
    ! grep -qE "SRTP is Enabled|DTLS-SRTP complete" "$WORK/baresip.log" || fail "baresip secured a call asked in the clear" ;;
  sdes)
    grep -q "SRTP is Enabled (cryptosuite=AES_CM_128_HMAC_SHA1_80)" "$WORK/baresip.log" ||
      fail "baresip did not report SRTP with AES_CM_128_HMAC_SHA1_80" ;;
  dtls)
    grep -q "DTLS-SRTP complete" "$WORK/baresip.log" || fail "baresip did not complete DTLS-SRTP"
    grep -q "verified .* fingerprint OK" "$WORK/baresip.log" || fail "baresip did not verify the phone's fingerprint" ;;
esac

# What went over the wire: each direction one RTP stream of the agreed payload type.
wire_pts=$phone_pt
[ "$codec" = change ] && wire_pts=0,8
python3 "$here/matrix_rtp.py" "$WORK/rtp.pcapng" "$wire_pts" >"$WORK/rtp.streams.log" 2>&1 ||
  fail "the RTP on the wire is not what was agreed: $(tail -1 "$WORK/rtp.streams.log")"

# The connectivity checks, the nominated pair and the media on it.
if [ -n "$ice" ]; then
  path=$(sed -n 's/^summary: media path: [a-z ]* \([0-9.:]*\) to [a-z ]* \([0-9.:]*\)$/\1 \2/p' "$WORK/phone.log")
  [ -n "$path" ] || fail "the phone reports no media path"
  controlling=phone
  [ "$way" = called ] && controlling=baresip
  python3 "$here/matrix_ice.py" "$WORK/rtp.pcapng" "$controlling" "$path" >"$WORK/ice.checks.log" 2>&1 ||
    fail "the connectivity checks or the media path are not what ICE wants: $(tail -1 "$WORK/ice.checks.log")"
  # The row tells the pair from baresip's c= line only while they differ.
  bare_default=$(sed -n 's/.*ice: audio: Default local candidates: \([0-9.:]*\) .*/\1/p' "$WORK/baresip.log" | head -1)
  [ -n "$bare_default" ] && [ "$bare_default" != "${path#* }" ] ||
    fail "baresip's first default address '$bare_default' is its end of the pair: the row no longer tells them apart"
  # And baresip's own view: its checks done, its media sent to the phone's end of the pair.
  grep -aq "ice: audio: connectivity check is complete" "$WORK/baresip.log" || fail "baresip's ICE did not complete"
  grep -aq "mnat 'ice' connected: raddr ${path%% *}" "$WORK/baresip.log" ||
    fail "baresip's media is not connected to the phone's ${path%% *}: $(grep -a "mnat 'ice' connected" "$WORK/baresip.log")"
fi

# What each side heard, against what the other sent.
bare_heard=$(find "$WORK/baresip/heard" -name 'dump-*-dec.wav' | sort | head -1)
[ -n "$bare_heard" ] || fail "baresip recorded nothing"
e2e_matrix_measure "$WORK/phone.heard.wav" 1511 "$WORK/baresip.wav" ||
  fail "the phone's recording of baresip's tone: $(tail -1 "$WORK/audio.log")"
e2e_matrix_measure "$bare_heard" 1004 "$WORK/phone.wav" || fail "baresip's recording of the phone's tone: $(tail -1 "$WORK/audio.log")"
VERDICT=pass
echo "PASS matrix $row"
sed 's/^/  /' "$WORK/audio.log"
sed 's/^/  /' "$WORK/rtp.streams.log"
[ -z "$ice" ] || sed 's/^/  /' "$WORK/ice.checks.log"
