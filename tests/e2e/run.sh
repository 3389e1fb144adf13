#!/usr/bin/env bash
# One end-to-end scenario through the example softphone: run.sh PHONE SCENARIO.
# Two phone processes over loopback (directly, or through kamailio; over UDP, TCP or
# TLS; or relayed by coturn in a network namespace of the scenario's own), or the phone
# against a sipp, baresip or linphonec far end; presence and MESSAGE between the phone and
# baresip or linphonec at a kamailio presence server. Exit 0 passes, 77 skips (a peer is
# missing, said why), anything else fails with the logs printed. Each phone and far end
# takes its media ports from a range of its own, so that none binds a port another is
# still sending to.
set -uo pipefail
PHONE=$1
scenario=$2
here=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/brenvo-e2e-XXXXXX)
KAM_PID=
SIPP_PID=
BARESIP_PID=
BARESIP_CONS=
LINPHONE_PID=
TURN_PID=
XFER_CAPTURE_PID=
BACKGROUND_PHONES=()
VERDICT=
. "$here/common.sh"
cleanup() {
  local rc=$? pid
  # A script that stops without a verdict (an unset variable, a closed output) still
  # shows what the processes said.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] && [ -z "$VERDICT" ]; then
    echo "FAIL $scenario: run.sh stopped with status $rc before a verdict" >&2
    show_logs >&2
  fi
  for pid in "${BACKGROUND_PHONES[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  stop_linphonec
  if [ -n "$XFER_CAPTURE_PID" ]; then kill "$XFER_CAPTURE_PID" 2>/dev/null || true; wait "$XFER_CAPTURE_PID" 2>/dev/null || true; fi
  e2e_stop_kamailio
  if [ -n "$TURN_PID" ]; then kill "$TURN_PID" 2>/dev/null || true; wait "$TURN_PID" 2>/dev/null || true; fi
  if [ -n "$SIPP_PID" ]; then kill "$SIPP_PID" 2>/dev/null || true; wait "$SIPP_PID" 2>/dev/null || true; fi
  if [ -n "$BARESIP_PID" ]; then kill "$BARESIP_PID" 2>/dev/null || true; wait "$BARESIP_PID" 2>/dev/null || true; fi
  if [ -n "${E2E_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

show_logs() {
  e2e_show_logs
  # linphonec's own log is long: its SIP messages' first lines are what tell most.
  if [ -f "$WORK/linphonec/debug.txt" ]; then
    echo "---- linphonec's SIP messages"
    grep -E '^(SIP/2\.0 [0-9]+|[A-Z]+ sips?:[^ ]+ SIP/2\.0)' "$WORK/linphonec/debug.txt"
  fi
}

fail() {
  VERDICT=fail
  echo "FAIL $scenario: $*"
  show_logs
  exit 1
}
skip() { echo "SKIP $scenario: $*"; exit 77; }

# The received tone must be what the far end sent: the phone checks frequency and SNR
# itself (--expect-tone, --min-snr) and exits 8 when they are not met; the test also
# reads the summary line so that a phone that skipped the check cannot pass.
tone_line() { grep -E "^summary: received tone $2" "$1" >/dev/null; }

two_phones() { # name, extra options for both, extra for bob, extra for alice, duration
  local name=$1 both=$2 bob_extra=$3 alice_extra=$4 seconds=${5:-3}
  local bob_port
  bob_port=$(e2e_free_port)
  e2e_pair "$name" \
    "--bind 127.0.0.1:$bob_port --user bob --rtp-ports 21000-21999 $both $bob_extra --tone 1500 --expect-tone 1000 --min-snr 20 --timeout 20" \
    "--user alice --rtp-ports 20000-20999 $both --call ${TARGET:-sip:bob@127.0.0.1:$bob_port${TARGET_PARAMS:-}} $alice_extra --tone 1000 --expect-tone 1500 --min-snr 20 --duration $seconds --timeout 20" ||
    fail "alice exited $ALICE_RC, bob $BOB_RC"
  tone_line "$WORK/$name.alice.log" "1500" || fail "alice did not report hearing 1500 Hz"
  tone_line "$WORK/$name.bob.log" "1000" || fail "bob did not report hearing 1000 Hz"
}

keyed_by() { grep -q "^summary: keying $2, " "$1" || fail "$(basename "$1") was not keyed by $2"; }
codec_is() { grep -q "^summary: codec $2," "$1" || fail "$(basename "$1") did not run $2"; }

# Starts kamailio as registrar and proxy; given "tls", also over TLS on KAM_TLS_PORT, showing
# the certificate $WORK/kamailio.pem and verifying the phones' against $WORK/bob.pem and
# $WORK/alice.pem (made here).
with_kamailio() {
  e2e_have kamailio || skip "kamailio is not installed"
  KAM_PORT=$(e2e_free_port)
  if [ "${1:-}" = tls ]; then
    [ -f /usr/lib/x86_64-linux-gnu/kamailio/modules/tls.so ] || skip "kamailio has no tls module (kamailio-tls-modules)"
    make_certificate kamailio
    make_certificate bob
    make_certificate alice
    cat "$WORK/bob.pem" "$WORK/alice.pem" >"$WORK/phones.pem"
    KAM_TLS_PORT=$(e2e_free_port)
    e2e_start_kamailio "$KAM_PORT" "$KAM_TLS_PORT" "$WORK/kamailio.pem" "$WORK/kamailio.key" "$WORK/phones.pem" ||
      fail "kamailio did not start"
  else
    e2e_start_kamailio "$KAM_PORT" || fail "kamailio did not start"
  fi
  KAM="--domain example.com --registrar 127.0.0.1:$KAM_PORT --password s3cret"
  TARGET=sip:bob@example.com
}

# The phone calls a sipp far end playing $1; its exit code must be $2, its log must say
# $3 (the call-ended event), and the stack's counters must agree ($6, a pattern on the
# summary's counters line); sipp must have completed its scenario when $4 is 1.
against_sipp() {
  local xml=$1 want_rc=$2 want_text=$3 sipp_must_pass=$4 phone_opts=$5 want_counters=$6
  e2e_have sipp || skip "sipp is not installed"
  local sp mp rc=0 sipp_rc=0
  sp=$(e2e_free_port)
  mp=$(e2e_free_port)
  sipp -sf "$here/sipp/$xml" -i 127.0.0.1 -p "$sp" -mp "$mp" -m 1 -timeout 30 -nostdin \
    >"$WORK/sipp.log" 2>&1 &
  SIPP_PID=$!
  sleep 0.3
  # shellcheck disable=SC2086
  "$PHONE" --user alice --rtp-ports 20000-20999 --call "sip:sipp@127.0.0.1:$sp" --codecs PCMU --tone 1000 --timeout 20 $phone_opts \
    >"$WORK/phone.log" 2>&1 || rc=$?
  wait "$SIPP_PID" || sipp_rc=$?
  SIPP_PID=
  [ "$rc" -eq "$want_rc" ] || fail "the phone exited $rc, expected $want_rc"
  grep -qE -- "$want_text" "$WORK/phone.log" || fail "the phone's log does not say: $want_text"
  grep -E "^summary: counters: " "$WORK/phone.log" | grep -qE -- "$want_counters" ||
    fail "the stack's counters do not say: $want_counters"
  if [ "$sipp_must_pass" -eq 1 ] && [ "$sipp_rc" -ne 0 ]; then fail "sipp's scenario failed ($sipp_rc)"; fi
  [ -n "${E2E_SHOW:-}" ] && cat "$WORK/phone.log"
  return 0
}

# A baresip far end on 127.0.0.1:$1 with the account line $2, the rest its options: it
# sends a 1500 Hz sine (ausine) and plays what it gets into a bridge nobody reads. It
# traces its SIP into $WORK/baresip.log (sip_sdp.py reads the offers there), takes menu
# commands on a UDP console (baresip_do), and writes what each call decoded to
# $WORK/baresip/heard/dump-TIME-dec.wav (baresip_heard). BARESIP_EXTRA holds further
# config lines (more modules). Sets BARESIP_PID.
start_baresip() {
  local port=$1 account=$2
  shift 2
  e2e_have baresip || skip "baresip is not installed"
  local m
  for m in ausine cons sndfile; do
    [ -f /usr/lib/baresip/modules/$m.so ] || skip "baresip has no $m module"
  done
  mkdir -p "$WORK/baresip/heard"
  BARESIP_CONS=$(e2e_free_port)
  cat >"$WORK/baresip/config" <<CFG
poll_method epoll
sip_listen 127.0.0.1:$port
audio_player aubridge,nowhere
audio_source ausine,1500
ausrc_srate 48000
ausrc_channels 2
auplay_srate 48000
auplay_channels 2
rtp_ports 23000-23999
cons_listen 127.0.0.1:$BARESIP_CONS
snd_path $WORK/baresip/heard
module_path /usr/lib/baresip/modules
module g711.so
module opus.so
module ausine.so
module aubridge.so
module cons.so
module sndfile.so
module_app account.so
module_app menu.so
${BARESIP_EXTRA:-}
CFG
  echo "$account" >"$WORK/baresip/accounts"
  baresip -f "$WORK/baresip" -s "$@" >"$WORK/baresip.log" 2>&1 </dev/null &
  BARESIP_PID=$!
  e2e_wait_for "$WORK/baresip.log" 10 "baresip is ready" || fail "baresip did not start"
}

# A menu command line to baresip (such as "/hold"), by its UDP console. A baresip that is
# gone fails the scenario.
baresip_do() {
  kill -0 "$BARESIP_PID" 2>/dev/null || fail "baresip is not running any more"
  echo "$1" >"/dev/udp/127.0.0.1/$BARESIP_CONS" || fail "could not reach baresip's console"
}

# Waits for baresip's log to say $2 (a grep pattern) within $1 seconds.
baresip_wait() { e2e_wait_for "$WORK/baresip.log" "$1" "$2" || fail "baresip never said: $2"; }

# The audio baresip's call number $1 (1 the first it made or took) decoded, as a WAV file.
baresip_recording() { find "$WORK/baresip/heard" -name 'dump-*-dec.wav' | sort | sed -n "${1}p"; }

# That recording must hold the $2 Hz tone (wav_tone.py's marks go to $WORK/baresip.heard.log).
baresip_heard() {
  local wav
  wav=$(baresip_recording "$1")
  [ -n "$wav" ] || { echo "baresip recorded no call $1" >>"$WORK/baresip.heard.log"; return 1; }
  python3 "$here/wav_tone.py" "$wav" "$2" 20 >>"$WORK/baresip.heard.log" 2>&1
}

# The keys baresip reported receiving as RFC 4733 events, in order, on one line.
baresip_got_keys() { grep -ao "received event: '.' (end=1)" "$WORK/baresip.log" | cut -c18 | tr -d '\n'; }

# The SIP messages baresip received on ($1 in) or sent from ($1 out) its port $2, one line
# each as sip_trace.py prints them without the protocol and addresses: "INVITE sdp=2,sendonly".
baresip_messages() {
  local way=$1 port=$2
  python3 "$here/sip_trace.py" "$WORK/baresip.log" | uniq |
    awk -v p="127.0.0.1:$port" -v way="$way" '(way == "in" ? $4 : $2) == p { $1 = $2 = $3 = $4 = ""; sub(/^ +/, ""); print }'
}

# A linphonec far end on 127.0.0.1:$1, driven line by line through its standard input
# (linphonec_do), with a generated linphonerc: SIP over loopback only, on UDP alone or, with
# LINPHONE_TRANSPORT=tcp, on TCP alone (the other transport closed), media on
# loopback from ports $3, no sound device. Its file sound card sends a $2 Hz tone from a
# WAV file and records what it plays to $WORK/linphonec/heard.wav, written out when it
# quits. $4 holds further [sip] lines (such as use_info=1), $5 further [rtp] lines, $6 further
# sections. Sets LINPHONE_PID; its console is $WORK/linphonec.log.
start_linphonec() {
  local port=$1 hz=$2 rtp=$3 sip_extra=${4:-} rtp_extra=${5:-} sections=${6:-}
  local dir="$WORK/linphonec" transport=${LINPHONE_TRANSPORT:-udp} udp_port=$1 tcp_port=0
  # A port of 0 leaves that transport closed.
  [ "$transport" = tcp ] && udp_port=0 tcp_port=$port
  # Its HOME: linphonec keeps a database, a history and caches there, and starts no
  # SIP transport when it cannot open the database.
  mkdir -p "$dir/.local/share/linphone"
  python3 -c 'import math,struct,sys,wave
w=wave.open(sys.argv[1],"wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
hz=float(sys.argv[2])
w.writeframes(b"".join(struct.pack("<h",int(12000*math.sin(2*math.pi*hz*i/8000))) for i in range(8000*60)))' \
    "$dir/tone.wav" "$hz" || fail "could not write linphonec's tone file"
  e2e_linphonerc "$dir/linphonerc" "$udp_port" "$tcp_port" "$port" "$sip_extra" "$rtp" "$rtp_extra" "$sections"
  e2e_start_linphonec "$dir" "$port" "$transport" "$dir/tone.wav" "$dir/heard.wav"
}

# After linphonec quit: its recording must hold the $1 Hz tone (wav_tone.py's verdict and
# half second by half second marks go to $WORK/linphonec.heard.log).
linphonec_heard() {
  python3 "$here/wav_tone.py" "$WORK/linphonec/heard.wav" "$1" 20 >>"$WORK/linphonec.heard.log" 2>&1
}

# linphonec sends each of the digits $1 as a line of its own, as a person types them.
# linphonec takes one typed key a second and reads no SIP while it has keys to take, so
# that a key sent by INFO waits unanswered until the last is taken; given the phone's log
# $2, each key is typed only once the one before has reached the phone (within $3 seconds,
# default 10).
linphonec_keys() {
  local i
  for ((i = 0; i < ${#1}; i++)); do
    linphonec_do "${1:i:1}"
    if [ -n "${2:-}" ]; then
      e2e_wait_count "$2" "${3:-10}" "digit received: " $((i + 1)) ||
        fail "key ${1:i:1} from linphonec did not reach the phone within ${3:-10} s"
    fi
  done
}

# The keys linphonec reported receiving, in order, on one line.
linphonec_got_keys() { grep -o "Receiving tone ." "$WORK/linphonec.log" | cut -c16 | tr -d '\n'; }

# The phone's log $1 must report the keys $2, each arrived as $3 (event or INFO).
phone_got_keys() {
  local log=$1 keys=$2 how=$3 got
  got=$(grep -oE "digit received: . \($how\)" "$log" | cut -c17 | tr -d '\n')
  [ "$got" = "$keys" ] || fail "the phone received keys '$got' as $how, not $keys"
}

# The SIP messages linphonec sent and received, as its log tells of each read and write: one
# line each, "TCP in INVITE" or "UDP out 200/BYE", the protocol, the way and the method, or
# the status and its CSeq method. A read that holds more than one message shows as its first.
linphonec_messages() {
  awk '/(message sent to|new bytes from) \[(UDP|TCP|TLS):\/\// {
    match($0, /\[(UDP|TCP|TLS):\/\//)
    protocol = substr($0, RSTART + 1, 3)
    way = $0 ~ /message sent to/ ? "out" : "in"
    if ((getline line) > 0) {
      split(line, f, " ")
      kind = f[1]
      if (f[1] == "SIP/2.0") {
        kind = f[2]
        # The CSeq header names the request a response answers.
        while ((getline line) > 0 && line !~ /^\r?$/) {
          if (tolower(line) ~ /^cseq:/) { split(line, c, " "); sub(/\r$/, "", c[3]); kind = kind "/" c[3]; break }
        }
      }
      print protocol, way, kind
    }
  }' "$WORK/linphonec/debug.txt"
}

# Waits for linphonec's console to say $2 (a grep pattern) within $1 seconds.
linphonec_wait() { e2e_wait_for "$WORK/linphonec.log" "$1" "$2" || fail "linphonec never said: $2"; }

# The end of a call between the phone (log $WORK/phone.log, sending 1000 Hz) and linphonec
# (sending 1500 Hz): waits for both to be done, then wants each to have heard the other;
# given $1, also that linphonec got the keys 1234#* and the phone 9876#*, arrived as $1
# (event or INFO).
linphone_call_over() {
  phone_done phone
  linphonec_wait 10 "Call 1 with .* ended"
  stop_linphonec
  tone_line "$WORK/phone.log" 1500 || fail "the phone did not hear linphonec's tone"
  linphonec_heard 1000 || fail "linphonec did not hear the phone's tone"
  [ -n "${1:-}" ] || return 0
  [ "$(linphonec_got_keys)" = "1234#*" ] || fail "linphonec received keys '$(linphonec_got_keys)', not 1234#*"
  phone_got_keys "$WORK/phone.log" "9876#*" "$1"
}

# A call between the phone and linphonec with SRTP keyed by $3 (linphonec's media_encryption
# srtp or dtls, made mandatory on its side too), the phone asking for --srtp $4; $1 callee has
# the phone call linphonec, caller the reverse; $2 the codecs the phone offers or answers
# with. Both must hear the other's tone and the phone must report the keying $5. The phone
# keys DTLS-SRTP only with RTP and RTCP on one port, which linphonec does when told to.
linphone_secured() {
  local who=$1 codecs=$2 mode=$3 phone_srtp=$4 keying=$5 pp lp rtp_extra=
  [ "$mode" = dtls ] && rtp_extra=rtcp_mux=1
  lp=$(e2e_free_port)
  if [ "$who" = callee ]; then
    start_linphonec "$lp" 1500 24000-24999 $'media_encryption='"$mode"$'\nmedia_encryption_mandatory=1' "$rtp_extra"
    phone_bg "--user alice --rtp-ports 20000-20999 --call sip:linphone@127.0.0.1:$lp --codecs $codecs --srtp $phone_srtp
      --tone 1000 --expect-tone 1500 --duration 5 --timeout 30" phone
  else
    pp=$(e2e_free_port)
    phone_bg "--bind 127.0.0.1:$pp --user bob --rtp-ports 21000-21999 --codecs $codecs --srtp $phone_srtp
      --tone 1000 --expect-tone 1500 --duration 5 --timeout 30" phone
    e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never got ready"
    start_linphonec "$lp" 1500 24000-24999 $'media_encryption='"$mode"$'\nmedia_encryption_mandatory=1' "$rtp_extra"
    linphonec_do "call sip:bob@127.0.0.1:$pp"
  fi
  linphonec_wait 20 "Media streams established"
  linphone_call_over
  keyed_by "$WORK/phone.log" "$keying"
  grep -q "^summary: keying $keying, AES" "$WORK/phone.log" || fail "the phone's media was not encrypted"
  if [ "$mode" = dtls ]; then
    grep -q "^summary: keying .*, far end authenticated" "$WORK/phone.log" ||
      fail "linphonec's certificate was not matched against its fingerprint"
  fi
}

# linphonec registered as linphone@example.com with the kamailio that with_kamailio started
# (on $KAM_PORT), and the phone registered there too: $1 callee has the phone call
# sip:linphone@example.com, caller has linphonec call sip:bob@example.com. Every request
# goes through kamailio (it record-routes), INVITEs challenged by it; the tones must cross
# both ways.
linphone_proxied() {
  local who=$1 lp user=alice ports=20000-20999 call_opts=
  with_kamailio
  lp=$(e2e_free_port)
  start_linphonec "$lp" 1500 24000-24999 "default_proxy=0" "" "[proxy_0]
reg_proxy=<sip:127.0.0.1:$KAM_PORT;transport=udp>
reg_route=<sip:127.0.0.1:$KAM_PORT;transport=udp;lr>
reg_identity=sip:linphone@example.com
reg_expires=300
reg_sendregister=1
publish=0
[auth_info_0]
username=linphone
userid=linphone
passwd=s3cret
realm=example.com
domain=example.com"
  e2e_wait_for "$WORK/linphonec/debug.txt" 20 "to \[LinphoneRegistrationOk\]" || fail "linphonec never registered"
  if [ "$who" = callee ]; then
    call_opts="--call sip:linphone@example.com"
  else
    user=bob ports=21000-21999
  fi
  # shellcheck disable=SC2086
  phone_bg "$KAM --user $user --rtp-ports $ports --codecs PCMU --tone 1000 --expect-tone 1500 $call_opts
    --duration 5 --timeout 30" phone
  if [ "$who" = caller ]; then
    e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never registered"
    linphonec_do "call sip:bob@example.com"
  fi
  linphonec_wait 20 "Media streams established"
  linphone_call_over
  grep -q "registered as sip:$user@example.com" "$WORK/phone.log" || fail "the phone never registered"
  # linphonec answers with its GRUU as Contact: the phone's ACK reaches it only through
  # kamailio's look-up of what is registered behind it.
  if [ "$who" = callee ]; then
    grep -q "^ACK sip:linphone@127.0.0.1:$lp;" "$WORK/linphonec/debug.txt" || fail "the phone's ACK never reached linphonec"
  fi
  # The call went through kamailio: linphonec's INVITE or its answer carries kamailio's Record-Route.
  grep -q "^Record-Route: <sip:127.0.0.1:$KAM_PORT;lr" "$WORK/linphonec/debug.txt" ||
    fail "linphonec's call did not go through kamailio"
}

# A self-signed certificate and key for 127.0.0.1 (or the address $2) as $WORK/$1.pem and
# $WORK/$1.key, made by openssl; a TLS client given it with --tls-ca trusts that one server.
make_certificate() {
  e2e_have openssl || skip "openssl is not installed"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=$1" \
    -addext "subjectAltName=IP:${2:-127.0.0.1}" -keyout "$WORK/$1.key" -out "$WORK/$1.pem" >"$WORK/openssl.$1.out" 2>&1 ||
    fail "openssl could not make a certificate for $1"
}

# The SIP of a two-phone call went over connections of protocol $1 (TCP or TLS): alice opened
# one to bob's port and bob took it; neither sent SIP by UDP.
over_connections() {
  local name=$1 protocol=$2
  grep -q "connection 1 to 127.0.0.1:[0-9]* over $protocol is up" "$WORK/$name.alice.log" ||
    fail "alice did not connect to bob over $protocol"
  grep -q "connection 1 from 127.0.0.1:[0-9]* over $protocol" "$WORK/$name.bob.log" || fail "bob took no $protocol connection"
  ! grep -q " <- INVITE\| <- SIP/2.0" "$WORK/$name.alice.log" "$WORK/$name.bob.log" || fail "SIP went by UDP"
}

# The address the relay scenario's private network namespace gives its loopback: ICE uses no
# loopback address as a candidate, so the phones and coturn there speak from this one. It is
# reachable only inside that namespace.
RELAY_NET=198.18.0.1

# Runs this scenario again inside a network namespace of its own, whose loopback also carries
# $RELAY_NET; exits with what it exits with.
in_private_network() {
  if [ -n "${E2E_IN_NETNS:-}" ]; then
    ip link set lo up && ip addr add "$RELAY_NET/32" dev lo || fail "could not give the namespace's loopback $RELAY_NET"
    return 0
  fi
  e2e_have unshare && unshare -n true 2>/dev/null || skip "no network namespace of its own here (unshare -n needs CAP_SYS_ADMIN)"
  e2e_have ip || skip "ip (iproute2) is not installed"
  VERDICT=delegated
  local rc=0
  E2E_IN_NETNS=1 unshare -n bash "$0" "$PHONE" "$scenario" || rc=$?
  exit "$rc"
}

# coturn's turnserver on $RELAY_NET:$1 from a generated configuration: long-term credentials
# (user brenvo, password relay-pass), relays on $RELAY_NET, UDP only. Sets TURN_PID; its log,
# with each session's usage at its end, is $WORK/turnserver.log.
start_coturn() {
  local port=$1
  e2e_have turnserver || skip "coturn's turnserver is not installed (Debian package coturn)"
  cat >"$WORK/turnserver.conf" <<CFG
listening-ip=$RELAY_NET
relay-ip=$RELAY_NET
listening-port=$port
min-port=49152
max-port=49407
lt-cred-mech
user=brenvo:relay-pass
realm=test.brenvo
no-cli
no-tls
no-dtls
no-tcp-relay
no-software-attribute
log-file=stdout
simple-log
verbose
pidfile=$WORK/turnserver.pid
CFG
  turnserver -c "$WORK/turnserver.conf" >"$WORK/turnserver.log" 2>&1 &
  TURN_PID=$!
  e2e_wait_for "$WORK/turnserver.log" 10 "UDP listener opened on: $RELAY_NET:$port" || fail "coturn did not start"
}

# coturn's count of what one session relayed: "rp sp" of its peer usage line (packets from
# and to the far end's relay), one line per session.
coturn_peer_usage() { sed -n 's/.*peer usage: .*rp=\([0-9]*\),.*sp=\([0-9]*\),.*/\1 \2/p' "$WORK/turnserver.log"; }

# Carol, the target of a transfer: a phone on 127.0.0.1:$1 that answers with 2000 Hz and
# wants to hear 1500 Hz, with the further options $2; returns once she waits for calls,
# with CAROL_PID set.
start_carol() {
  phone_bg "--bind 127.0.0.1:$1 --user carol --rtp-ports 22000-22999 --codecs PCMU --tone 2000 --expect-tone 1500
    --timeout 30 $2" carol
  CAROL_PID=$PHONE_PID
  e2e_wait_for "$WORK/carol.log" 10 "waiting for calls" || fail "carol never got ready"
}

# Runs the phone in the background with the options $1, its log $WORK/$2.log; sets PHONE_PID.
phone_bg() {
  # shellcheck disable=SC2086
  "$PHONE" $1 >"$WORK/$2.log" 2>&1 &
  PHONE_PID=$!
  BACKGROUND_PHONES+=("$PHONE_PID")
}

# Waits for the phone $1 (log $WORK/$1.log; its process $2, else PHONE_PID) and wants
# exit code 0.
phone_done() {
  local rc=0
  wait "${2:-$PHONE_PID}" || rc=$?
  [ "$rc" -eq 0 ] || fail "the phone ($1) exited $rc"
}

# baresip sends each of the digits $1 as RFC 4733 events, one /sndcode at a time, each once
# the one before has reached the phone (log $WORK/phone.log) within 10 s.
baresip_keys() {
  local i
  for ((i = 0; i < ${#1}; i++)); do
    baresip_do "/sndcode ${1:i:1}"
    e2e_wait_count "$WORK/phone.log" 10 "digit received: " $((i + 1)) ||
      fail "key ${1:i:1} from baresip did not reach the phone within 10 s"
  done
}

# The end of a call between the phone (log $WORK/phone.log, sending 1000 Hz) and baresip
# (sending 1500 Hz): waits for both to be done, then wants each to have heard the other;
# given "keys", also that baresip got the keys 1234#* and the phone 9876#*, all as events.
baresip_call_over() {
  phone_done phone
  baresip_wait 10 "terminated"
  tone_line "$WORK/phone.log" 1500 || fail "the phone did not hear baresip's tone"
  baresip_heard 1 1000 || fail "baresip did not hear the phone's tone"
  [ -n "${1:-}" ] || return 0
  [ "$(baresip_got_keys)" = "1234#*" ] || fail "baresip received keys '$(baresip_got_keys)', not 1234#*"
  phone_got_keys "$WORK/phone.log" "9876#*" event
}

# Decimal $1 above decimal $2 (o= versions may not fit the shell's arithmetic).
decimal_above() { [ ${#1} -gt ${#2} ] || { [ ${#1} -eq ${#2} ] && [[ "$1" > "$2" ]]; }; }

# The directions of the SDP bodies in messages of kind $3 (INVITE, 200/INVITE) that baresip
# received ($1 in) or sent ($1 out) on its port $2, in order, into DIRECTIONS ("sendrecv
# sendonly ..."); each body's o= version must be above the one before (RFC 3264 section 8).
baresip_directions() {
  local way=$1 port=$2 kind=$3 k body v d last=
  DIRECTIONS=
  while read -r k body; do
    [ "$k" = "$kind" ] && [[ "$body" == sdp=* ]] || continue
    v=${body#sdp=}
    d=${v#*,}
    v=${v%%,*}
    [ -z "$last" ] || decimal_above "$v" "$last" ||
      fail "an SDP body in a $kind $way baresip kept or lowered its o= version ($last, then $v)"
    last=$v
    DIRECTIONS="${DIRECTIONS:+$DIRECTIONS }$d"
  done < <(baresip_messages "$way" "$port")
}

# A call between the phone and baresip with keys both ways as RFC 4733 events: $1 callee has
# the phone call baresip (which answers by itself), caller the reverse. The phone sends
# 1234#* a second after the answer, baresip 9876#* one key at a time once the call is up.
baresip_dtmf() {
  local who=$1 bp pp
  bp=$(e2e_free_port)
  if [ "$who" = callee ]; then
    start_baresip "$bp" "<sip:bob@127.0.0.1:$bp>;regint=0;answermode=auto;audio_codecs=PCMU"
    phone_bg "--user alice --rtp-ports 20000-20999 --call sip:bob@127.0.0.1:$bp --codecs PCMU --tone 1000
      --expect-tone 1500 --dtmf 1234#* --dtmf-at 1 --duration 8 --timeout 30" phone
  else
    pp=$(e2e_free_port)
    phone_bg "--bind 127.0.0.1:$pp --user bob --rtp-ports 21000-21999 --codecs PCMU --tone 1000 --expect-tone 1500
      --dtmf 1234#* --dtmf-at 1 --duration 8 --timeout 30" phone
    e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never got ready"
    start_baresip "$bp" "<sip:carol@127.0.0.1:$bp>;regint=0;audio_codecs=PCMU" -e "/dial sip:bob@127.0.0.1:$pp"
  fi
  baresip_wait 20 "Call established"
  baresip_keys "9876#*"
  baresip_call_over keys
}

# The SIP of the phone's call went over $2 (udp or tcp) alone, as the phone's trace (its log
# $1, --trace) shows it: the INVITE went that way and no SIP message the other. The trace
# gives one line per datagram, but per read on a connection (what arrives together shows as
# its first message), so it cannot list every message over TCP: the far end's log must.
phone_sip_over() {
  local log=$1 transport=$2 way other
  if [ "$transport" = tcp ]; then way='<=|=>' other='<-|->'; else way='<-|->' other='<=|=>'; fi
  ! grep -qE "^\[ *[0-9.]+\] sip [^ ]+ ($other) " "$log" ||
    fail "the phone's SIP did not all go over $transport: $(grep -m1 -E "^\[ *[0-9.]+\] sip [^ ]+ ($other) " "$log")"
  grep -qE "^\[ *[0-9.]+\] sip [^ ]+ ($way) INVITE sip:" "$log" || fail "the phone's trace shows no INVITE over $transport"
}

# Who ended the call between the phone (log $1, --trace) and a far end ($2 phone or far), as
# each side tells it: the far end's SIP in $3, one "in KIND" or "out KIND" line per message
# (KIND a method, or a status and its CSeq method: 200/BYE). The side hanging up sent the one
# BYE and the other answered it 200; the phone's call-ended event and summary give the reason.
hangup_by() {
  local log=$1 ender=$2 messages=$3 sent received reason
  if [ "$ender" = phone ]; then sent=in received=out reason="local hangup"; else sent=out received=in reason="remote hangup"; fi
  grep -q "^$sent BYE$" "$messages" || fail "the far end's log shows no BYE $sent"
  ! grep -q "^$received BYE$" "$messages" || fail "the far end's log shows a BYE $received too"
  grep -q "^$received 200/BYE$" "$messages" || fail "the far end's log shows no 200 to the BYE $received"
  grep -q "call ended: $reason, " "$log" || fail "the phone did not say the call ended by $reason: $(grep -m1 'call ended: ' "$log")"
  grep -q "^summary: call answered, ended by $reason, " "$log" || fail "the phone's summary does not say $reason"
  if [ "$ender" = far ]; then
    ! grep -qE "^\[ *[0-9.]+\] sip [^ ]+ (<-|<=) BYE " "$log" || fail "the phone sent a BYE of its own"
    sed -n -E '/^\[ *[0-9.]+\] sip [^ ]+ (->|=>) BYE /,$p' "$log" | grep -qE "^\[ *[0-9.]+\] sip [^ ]+ (<-|<=) SIP/2.0 200 " ||
      fail "the phone's trace shows no 200 sent after the far end's BYE came"
  fi
}

# A call between the phone and baresip over $2 (udp or tcp): $1 callee has the phone call
# baresip (which answers by itself), caller the reverse; $3 phone has the phone hang up after
# 3 s, far has baresip hang up 3 s after the call is up (/hangup), the phone waiting for it.
# Each must hear the other's tone, the call's SIP must have gone over $2 alone, by the
# phone's trace and by baresip's, and the BYE must have come from the side hanging up and its
# 200 from the other. baresip listens on both; a ;transport=tcp on its account's URI goes
# onto the URIs it dials.
baresip_call() {
  local who=$1 transport=$2 ender=$3 bp pp kind params= hangup="--duration 3"
  [ "$transport" = tcp ] && params=";transport=tcp"
  [ "$ender" = far ] && hangup=
  bp=$(e2e_free_port)
  pp=$(e2e_free_port)
  if [ "$who" = callee ]; then
    start_baresip "$bp" "<sip:bob@127.0.0.1:$bp$params>;regint=0;answermode=auto;audio_codecs=PCMU"
    phone_bg "--user alice --rtp-ports 20000-20999 --transport $transport --trace --call sip:bob@127.0.0.1:$bp$params
      --codecs PCMU --tone 1000 --expect-tone 1500 $hangup --timeout 20" phone
  else
    phone_bg "--bind 127.0.0.1:$pp --user bob --rtp-ports 21000-21999 --transport $transport --trace --codecs PCMU
      --tone 1000 --expect-tone 1500 $hangup --timeout 20" phone
    e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never got ready"
    start_baresip "$bp" "<sip:carol@127.0.0.1:$bp$params>;regint=0;audio_codecs=PCMU" -e "/dial sip:bob@127.0.0.1:$pp"
  fi
  if [ "$ender" = far ]; then
    baresip_wait 20 "Call established"
    sleep 3
    baresip_do "/hangup"
  fi
  baresip_call_over
  phone_sip_over "$WORK/phone.log" "$transport"
  # baresip heads each message it traces with the protocol it went by.
  python3 "$here/sip_trace.py" "$WORK/baresip.log" | uniq >"$WORK/baresip.trace"
  ! grep -v "^${transport^^} " "$WORK/baresip.trace" >"$WORK/baresip.elsewhere.log" ||
    fail "baresip's SIP did not all go over ${transport^^}"
  for kind in INVITE 200/INVITE ACK BYE 200/BYE; do
    grep -qE "^${transport^^} [^ ]+ -> [^ ]+ $kind( |$)" "$WORK/baresip.trace" ||
      fail "baresip's trace shows no $kind over ${transport^^}"
  done
  # A connection's far port is an ephemeral one: baresip's own port is known where the phone
  # calls it, the phone's where baresip calls.
  awk -v me="127.0.0.1:$bp" -v phone="127.0.0.1:$pp" -v who="$who" \
    '{ print ((who == "callee" ? $2 == me : $4 == phone) ? "out" : "in"), $5 }' "$WORK/baresip.trace" >"$WORK/baresip.ways"
  hangup_by "$WORK/phone.log" "$ender" "$WORK/baresip.ways"
}

# A call between the phone and linphonec over $2 (udp or tcp), linphonec listening on that
# transport alone: $1 callee has the phone call linphonec, which answers by itself with PCMU;
# caller has linphonec call the phone with its own offer (opus first), which the phone must
# take. Each hears the other's tone, each sends the other keys as RFC 4733 events once the
# call is up, and the call's SIP must have gone over $2 alone, by the phone's trace and by
# linphonec's log. $3 phone has the phone hang up 8 s after the answer; far has linphonec
# hang up (terminate) once both have all their keys, the phone waiting for it; the BYE
# must have come from the side hanging up and its 200 from the other.
linphone_call() {
  local who=$1 transport=$2 ender=$3 lp pp params= hangup="--duration 8"
  [ "$transport" = tcp ] && params=";transport=tcp"
  [ "$ender" = far ] && hangup=
  lp=$(e2e_free_port)
  if [ "$who" = callee ]; then
    LINPHONE_TRANSPORT=$transport start_linphonec "$lp" 1500 24000-24999
    phone_bg "--user alice --rtp-ports 20000-20999 --transport $transport --trace --call sip:linphone@127.0.0.1:$lp$params
      --codecs PCMU --tone 1000 --expect-tone 1500 --dtmf 1234#* --dtmf-at 1 $hangup --timeout 30" phone
    linphonec_wait 20 "Media streams established"
    # Regression: the phone reported a received key only at the stack's next deadline,
    # seconds after it came; linphonec types a key a second, each must be reported in time.
    linphonec_keys "9876#*" "$WORK/phone.log" 4
  else
    pp=$(e2e_free_port)
    phone_bg "--bind 127.0.0.1:$pp --user bob --rtp-ports 21000-21999 --transport $transport --trace --tone 1000
      --expect-tone 1500 --dtmf 1234#* --dtmf-at 1 $hangup --timeout 30" phone
    e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never got ready"
    LINPHONE_TRANSPORT=$transport start_linphonec "$lp" 1500 24000-24999
    linphonec_do "call sip:bob@127.0.0.1:$pp$params"
    linphonec_wait 20 "Media streams established"
    linphonec_keys "9876#*"
  fi
  if [ "$ender" = far ]; then
    e2e_wait_count "$WORK/phone.log" 10 "digit received: " 6 || fail "the phone did not get linphonec's keys"
    e2e_wait_count "$WORK/linphonec.log" 10 "Receiving tone" 6 || fail "linphonec did not get the phone's keys"
    linphonec_do "terminate"
  fi
  linphone_call_over event
  [ "$who" = callee ] || codec_is "$WORK/phone.log" opus
  phone_sip_over "$WORK/phone.log" "$transport"
  linphonec_messages >"$WORK/linphonec.trace"
  ! grep -v "^${transport^^} " "$WORK/linphonec.trace" >"$WORK/linphonec.elsewhere.log" ||
    fail "linphonec's SIP did not all go over ${transport^^}"
  for kind in INVITE 200 ACK BYE; do
    grep -qE "^${transport^^} [a-z]* $kind(/[A-Z]+)?$" "$WORK/linphonec.trace" || fail "linphonec's log shows no $kind over ${transport^^}"
  done
  cut -d' ' -f2- "$WORK/linphonec.trace" >"$WORK/linphonec.ways"
  hangup_by "$WORK/phone.log" "$ender" "$WORK/linphonec.ways"
}

# Attended transfers (RFC 5589 section 6.1) run through kamailio, which record-routes, so that
# the INVITE with Replaces reaches the target from the replaced call's own source: the
# transferee's INVITE goes by kamailio too, kamailio finding the target behind the contact
# the REFER named (its location look-up goes by user name).

# The SIP to and from kamailio (every message of these scenarios), captured by dumpcap on the
# loopback into $WORK/sip.pcapng until xfer_capture_stop; sets XFER_CAPTURE_PID.
xfer_capture_start() {
  e2e_have dumpcap && e2e_have tshark || skip "tshark and dumpcap are not installed"
  dumpcap -i lo -f "udp port $KAM_PORT" -w "$WORK/sip.pcapng" >"$WORK/dumpcap.log" 2>&1 &
  XFER_CAPTURE_PID=$!
  e2e_wait_for "$WORK/dumpcap.log" 10 "Capturing on" || fail "dumpcap did not start capturing"
}

xfer_capture_stop() {
  [ -n "$XFER_CAPTURE_PID" ] || return 0
  sleep 0.5 # what was sent last is written out
  kill -INT "$XFER_CAPTURE_PID" 2>/dev/null || true
  wait "$XFER_CAPTURE_PID" 2>/dev/null || true
  XFER_CAPTURE_PID=
}

# The fields $2... of the captured SIP messages that tshark's display filter $1 selects, one
# message a line, fields separated by tabs; a header that repeats gives its values joined by ",".
xfer_sip() {
  local filter=$1 f args=()
  shift
  for f in "$@"; do args+=(-e "$f"); done
  tshark -r "$WORK/sip.pcapng" -Y "$filter" -T fields -E separator=/t -E occurrence=a "${args[@]}" 2>/dev/null
}

# A linphonec far end registered with kamailio as $3@example.com, listening on 127.0.0.1:$1 and
# sending $2 Hz, answering by itself; kamailio is its route for every request.
xfer_start_linphonec() {
  e2e_have linphonec || skip "linphonec is not installed (Debian package linphone-cli)"
  start_linphonec "$1" "$2" 24000-24999 "default_proxy=0" "" "[proxy_0]
reg_proxy=<sip:127.0.0.1:$KAM_PORT;transport=udp>
reg_route=<sip:127.0.0.1:$KAM_PORT;transport=udp;lr>
reg_identity=sip:$3@example.com
reg_expires=300
reg_sendregister=1
publish=0
[auth_info_0]
username=$3
userid=$3
passwd=s3cret
realm=example.com
domain=example.com"
  e2e_wait_for "$WORK/linphonec/debug.txt" 20 "to \[LinphoneRegistrationOk\]" || fail "linphonec never registered"
}

# Percent-decoding of $1 (the Replaces carried in a Refer-To URI).
xfer_unescape() { python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1]))' "$1"; }

# The progress the REFER's NOTIFYs told, as the capture shows them arriving at kamailio from
# the transferee on port $1: one line each, "Subscription-State<TAB>sipfrag status line".
xfer_notifies() {
  xfer_sip "sip.Method == \"NOTIFY\" && sip.Event contains \"refer\" && udp.srcport == $1 && udp.dstport == $KAM_PORT" \
    sip.Subscription-State sipfrag.line | cut -d, -f1
}

# The wire of an attended transfer the phone (log $WORK/phone.log, --trace) performed from its
# call with the transferee on 127.0.0.1:$1 to its consultation call with the target $3 on
# 127.0.0.1:$2, as the capture shows it: the REFER's Refer-To is the consultation's far end
# (the Contact of its 200) with the consultation dialog escaped into it in the form of RFC 5589 section 7.2's example;
# the transferee answered it 202 and sent NOTIFYs of Event refer whose sipfrag bodies (RFC
# 3420, read by tshark's dissector) start with "SIP/2.0 100 Trying" and end, terminated, with
# a 200; the INVITE with Replaces naming that dialog reached the target from kamailio; the
# phone's consultation ended by the target's hangup and its call by its own BYE after the
# last NOTIFY.
xfer_check_wire() {
  local transferee_port=$1 target_port=$2 target_user=$3 consult callid from_tag to_tag contact refer_to want replaces
  consult=$(xfer_sip "sip.Method == \"INVITE\" && sip.r-uri.user == \"$target_user\" && sip.from.user == \"alice\" && udp.dstport == $KAM_PORT" sip.Call-ID | head -1)
  [ -n "$consult" ] || fail "the capture holds no consultation INVITE from the phone to $target_user"
  read -r callid from_tag to_tag < <(xfer_sip "sip.Status-Code == 200 && sip.CSeq.method == \"INVITE\" && sip.Call-ID == \"$consult\"" \
    sip.Call-ID sip.from.tag sip.to.tag | head -1 | tr '\t' ' ')
  [ -n "$to_tag" ] || fail "the capture holds no 200 to the consultation INVITE"
  contact=$(xfer_sip "sip.Status-Code == 200 && sip.CSeq.method == \"INVITE\" && sip.Call-ID == \"$consult\"" sip.contact.uri | head -1)
  refer_to=$(xfer_sip "sip.Method == \"REFER\" && udp.dstport == $KAM_PORT && sip.from.user == \"alice\"" sip.Refer-To | head -1)
  [ -n "$refer_to" ] || fail "the capture holds no REFER from the phone"
  echo "$refer_to" >"$WORK/refer-to.txt"
  # RFC 5589 section 7.2: <URI?Replaces=CALL-ID%3Bto-tag%3DTAG%3Bfrom-tag%3DTAG>, the
  # separators escaped and nothing else after the URI's own parameters.
  [[ "$refer_to" =~ ^\<sip:[^?\>]+\?Replaces=[^?\;=\>]+%3Bto-tag%3D[^%\;=\>]+%3Bfrom-tag%3D[^%\;=\>]+\>$ ]] ||
    fail "the REFER's Refer-To is not in the form of RFC 5589's example: $refer_to"
  [[ "$refer_to" == "<$contact?Replaces="* ]] ||
    fail "the REFER's Refer-To does not name the consultation's far end (its Contact $contact): $refer_to"
  want="$callid;to-tag=$to_tag;from-tag=$from_tag"
  replaces=$(xfer_unescape "${refer_to#*\?Replaces=}")
  replaces=${replaces%>}
  [ "$replaces" = "$want" ] || fail "the Refer-To's Replaces is $replaces, not the consultation dialog $want"
  xfer_sip "sip.Status-Code == 202 && sip.CSeq.method == \"REFER\" && udp.srcport == $transferee_port" sip.Status-Line |
    grep -q . || fail "the transferee did not answer the REFER 202"
  xfer_notifies "$transferee_port" >"$WORK/notifies.txt"
  [ -s "$WORK/notifies.txt" ] || fail "the transferee sent no NOTIFY of Event refer"
  head -1 "$WORK/notifies.txt" | grep -qE $'^active(;expires=[0-9]+)?\tSIP/2.0 100 Trying' ||
    fail "the first NOTIFY is not an active subscription with SIP/2.0 100 Trying: $(head -1 "$WORK/notifies.txt")"
  # linphonec 5 writes "terminated;reason=reason=noresource"; the phone "terminated;reason=noresource".
  tail -1 "$WORK/notifies.txt" | grep -q $'^terminated;reason=[a-z=]*noresource\tSIP/2.0 200' ||
    fail "the last NOTIFY does not end the subscription with a 200: $(tail -1 "$WORK/notifies.txt")"
  # The Replaces INVITE, as kamailio passed it on to the target.
  replaces=$(xfer_sip "sip.Method == \"INVITE\" && sip.Replaces && udp.srcport == $KAM_PORT && udp.dstport == $target_port" sip.Replaces | head -1)
  [ -n "$replaces" ] || fail "no INVITE with Replaces reached the target from kamailio"
  python3 - "$replaces" "$want" <<'PY' || fail "the target's INVITE replaces $replaces, not the consultation dialog $want"
import sys
def parts(v):
    call_id, *params = [p.strip() for p in v.split(";")]
    return call_id, sorted(p for p in params if not p.startswith("early-only"))
sys.exit(0 if parts(sys.argv[1]) == parts(sys.argv[2]) else 1)
PY
  grep -q "^summary: consultation with .* answered, ended by remote hangup" "$WORK/phone.log" ||
    fail "the target did not end the replaced consultation call: $(grep '^summary: consultation with' "$WORK/phone.log")"
  grep -q "transfer done: status 200" "$WORK/phone.log" || fail "the phone never heard the transfer succeed"
  grep -q "transfer progress: status 100" "$WORK/phone.log" || fail "the phone never reported the transfer's progress"
  grep -q "^summary: call answered, ended by local hangup" "$WORK/phone.log" ||
    fail "the phone did not hang up its call once the transfer succeeded"
}

# One party of a transfer the phone performs, registered with kamailio as $3@example.com on
# 127.0.0.1:$2: $1 linphone or phone (a second phone, which follows the transfer
# asked of it and hangs up its call six seconds after it is answered); it sends $4 Hz.
xfer_start_party() {
  local who=$1 port=$2 user=$3 hz=$4 ports=21000-21999
  case "$who" in
    linphone) xfer_start_linphonec "$port" "$hz" "$user" ;;
    phone)
      [ "$user" = carol ] && ports=22000-22999
      phone_bg "$KAM --bind 127.0.0.1:$port --user $user --rtp-ports $ports --codecs PCMU --tone $hz --accept-transfer
        --duration 6 --trace --timeout 40" "$user"
      XFER_PHONE_PIDS+=("$PHONE_PID")
      e2e_wait_for "$WORK/$user.log" 10 "waiting for calls" || fail "$user never registered" ;;
  esac
}

# Whether the party $1 (as xfer_start_party, user $3) heard $2 Hz in the call it made or took
# after the transfer (linphonec's recording, once it quit, holds all its
# calls; a phone's summary is of its last call).
xfer_party_heard() {
  case "$1" in
    linphone) linphonec_heard "$2" ;;
    phone) tone_line "$WORK/$3.log" "$2" ;;
  esac
}

# The phone (Alice, registered with kamailio) calls the transferee $1 (linphone or phone) as bob@example.com, consults the target $2 as carol@example.com a second on and, a
# second and a half after that one answers, transfers Bob to Carol (attended). Bob sends
# 1500 Hz and Carol 2000 Hz: the phone must hear Bob on its call and Carol on the
# consultation; after the transfer, Bob and Carol each other. The wire is checked by
# xfer_check_wire.
xfer_attended_by_phone() {
  local transferee=$1 target=$2 ep tp pid
  XFER_PHONE_PIDS=()
  with_kamailio
  xfer_capture_start
  ep=$(e2e_free_port)
  tp=$(e2e_free_port)
  xfer_start_party "$target" "$tp" carol 2000
  xfer_start_party "$transferee" "$ep" bob 1500
  phone_bg "$KAM --user alice --rtp-ports 20000-20999 --codecs PCMU --tone 1000 --expect-tone 1500 --trace
    --call sip:bob@example.com --consult sip:carol@example.com --consult-at 1 --attended-transfer-at 1.5 --timeout 40" phone
  phone_done phone
  # Bob and Carol talk on, then Bob hangs up (a phone by itself).
  sleep 3
  case "$transferee" in
    linphone) linphonec_do "terminate" ;;
  esac
  for pid in "${XFER_PHONE_PIDS[@]}"; do phone_done "phone $pid" "$pid"; done
  sleep 1
  stop_linphonec
  xfer_capture_stop
  xfer_check_wire "$ep" "$tp" carol
  grep -q "^summary: consultation received tone 2000" "$WORK/phone.log" || fail "the phone did not hear the target on the consultation"
  xfer_party_heard "$transferee" 2000 bob || fail "the transferee ($transferee) did not hear the target after the transfer"
  xfer_party_heard "$target" 1500 carol || fail "the target ($target) did not hear the transferee after the transfer"
}

# linphonec (registered as linphone@example.com, sending 1000 Hz) calls the phone Bob, then
# the phone Carol, and transfers Bob to Carol (attended: "transfer 1 --to-call 2"): Bob gets a
# REFER whose Refer-To names Carol with the dialog to replace, and calls her through kamailio
# with Replaces; Carol takes that call in place of linphonec's, and Bob and Carol hear each
# other. Bob's NOTIFYs tell linphonec the transfer succeeded.
xfer_attended_by_linphone() {
  local lp bob_pid carol_pid
  with_kamailio
  xfer_capture_start
  lp=$(e2e_free_port)
  phone_bg "$KAM --user carol --rtp-ports 22000-22999 --codecs PCMU --tone 2000 --expect-tone 1500 --trace --timeout 40" carol
  carol_pid=$PHONE_PID
  phone_bg "$KAM --user bob --rtp-ports 21000-21999 --codecs PCMU --tone 1500 --expect-tone 2000 --accept-transfer
    --duration 8 --trace --timeout 40" bob
  bob_pid=$PHONE_PID
  e2e_wait_for "$WORK/carol.log" 10 "waiting for calls" || fail "carol never registered"
  e2e_wait_for "$WORK/bob.log" 10 "waiting for calls" || fail "bob never registered"
  xfer_start_linphonec "$lp" 1000 linphone
  linphonec_do "call sip:bob@example.com"
  linphonec_wait 20 "Call 1 with .* connected"
  # linphonec places a second call only while it holds the first.
  linphonec_do "pause"
  linphonec_wait 10 "Call 1 with .* is now paused"
  linphonec_do "call sip:carol@example.com"
  linphonec_wait 20 "Call 2 with .* connected"
  sleep 2
  linphonec_do "transfer 1 --to-call 2"
  phone_done bob "$bob_pid"
  phone_done carol "$carol_pid"
  stop_linphonec
  xfer_capture_stop
  grep -q "transfer requested: status 0, target sip:carol@[^ ]* (attended)$" "$WORK/bob.log" ||
    fail "bob was not asked for an attended transfer to carol: $(grep -m1 'transfer requested' "$WORK/bob.log")"
  grep -q "following the transfer: calling sip:carol@" "$WORK/bob.log" || fail "bob did not follow"
  grep -q "incoming call from sip:bob@example.com replaces the call with sip:linphone@example.com" "$WORK/carol.log" ||
    fail "carol did not take bob's call in place of linphonec's"
  # The Replaces INVITE came to Carol from kamailio, the source of the call it replaced.
  grep -qE "^\[ *[0-9.]+\] sip 127.0.0.1:$KAM_PORT -> INVITE sip:carol@" "$WORK/carol.log" ||
    fail "carol's trace shows no INVITE from kamailio"
  [ "$(grep -c -E "^\[ *[0-9.]+\] sip 127.0.0.1:$KAM_PORT -> INVITE sip:carol@" "$WORK/carol.log")" -ge 2 ] ||
    fail "carol's trace shows only one INVITE from kamailio"
  xfer_sip "sip.Method == \"INVITE\" && sip.Replaces && sip.from.user == \"bob\" && udp.srcport == $KAM_PORT" sip.Replaces |
    grep -q . || fail "the capture shows no INVITE with Replaces passed on by kamailio"
  # Bob's REFER subscription: 202, then NOTIFYs whose sipfrag bodies run to his call's 200.
  xfer_sip "sip.Status-Code == 202 && sip.CSeq.method == \"REFER\" && sip.to.user == \"bob\" && udp.dstport == $KAM_PORT" sip.Status-Line |
    grep -q . || fail "bob did not answer linphonec's REFER 202"
  xfer_sip "sip.Method == \"NOTIFY\" && sip.from.user == \"bob\" && udp.dstport == $KAM_PORT" sip.Subscription-State sipfrag.line \
    >"$WORK/notifies.txt"
  tail -1 "$WORK/notifies.txt" | grep -q $'^terminated;reason=noresource\tSIP/2.0 200' ||
    fail "bob's last NOTIFY does not end the subscription with a 200: $(tail -1 "$WORK/notifies.txt")"
  grep -q "has been transfered" "$WORK/linphonec.log" || fail "linphonec never heard that the transfer succeeded"
  tone_line "$WORK/bob.log" 2000 || fail "bob did not hear carol"
  tone_line "$WORK/carol.log" 1500 || fail "carol did not hear bob"
  ! grep -q "refused with 403" "$WORK/carol.log" || fail "carol refused the Replaces"
}

# The presence and message scenarios: kamailio, the phone and its far end on ports of their own.
PRES_KAM=43100
PRES_PHONE=43101
PRES_PEER=43102

# kamailio as registrar, proxy and presence server for example.com on 127.0.0.1:$PRES_KAM;
# the phone's options for it in KAM.
with_presence_server() {
  e2e_have kamailio || skip "kamailio is not installed"
  local m
  for m in presence presence_xml; do
    [ -f /usr/lib/x86_64-linux-gnu/kamailio/modules/$m.so ] || skip "kamailio has no $m module (kamailio-presence-modules)"
  done
  KAM_PORT=$PRES_KAM
  E2E_KAMAILIO_PRESENCE=1 e2e_start_kamailio "$KAM_PORT" || fail "kamailio did not start"
  KAM="--domain example.com --registrar 127.0.0.1:$KAM_PORT --password s3cret --bind 127.0.0.1:$PRES_PHONE --user bob"
}

# baresip as carol@example.com, registered at that kamailio and sending every request through it,
# publishing its presence there; bob@example.com is its one contact, watched (presence=p2p sends
# the SUBSCRIBE to his address of record, which kamailio takes) and the one /message writes to.
# The rest are baresip's options. Returns once it is registered.
baresip_at_presence_server() {
  local m
  for m in presence contact; do
    [ -f /usr/lib/baresip/modules/$m.so ] || skip "baresip has no $m module"
  done
  mkdir -p "$WORK/baresip"
  echo '"Bob" <sip:bob@example.com>;presence=p2p' >"$WORK/baresip/contacts"
  echo 'sip:bob@example.com' >"$WORK/baresip/current_contact"
  BARESIP_EXTRA="module_app contact.so
module_app presence.so"
  start_baresip "$PRES_PEER" "<sip:carol@example.com>;auth_pass=s3cret;outbound=\"sip:127.0.0.1:$PRES_KAM\";regint=300;pubint=300;audio_codecs=PCMU" "$@"
  baresip_wait 10 "carol@example.com: .*200 OK"
}

# linphonec as linphone@example.com, registered at the presence server's kamailio with every
# request routed through it, publishing its presence there (publish=1). Returns once registered.
linphonec_at_presence_server() {
  start_linphonec "$PRES_PEER" 1500 43200-43299 "default_proxy=0" "" "[proxy_0]
reg_proxy=<sip:127.0.0.1:$PRES_KAM;transport=udp>
reg_route=<sip:127.0.0.1:$PRES_KAM;transport=udp;lr>
reg_identity=sip:linphone@example.com
reg_expires=300
reg_sendregister=1
publish=1
[auth_info_0]
username=linphone
userid=linphone
passwd=s3cret
realm=example.com
domain=example.com"
  e2e_wait_for "$WORK/linphonec/debug.txt" 20 "to \[LinphoneRegistrationOk\]" || fail "linphonec never registered"
}

# Stops baresip at once. Told to quit, baresip 1.0.0 withdraws its publication by a PUBLISH
# with no Content-Length, which kamailio drops, and resends it for half a minute first.
baresip_kill() {
  kill -KILL "$BARESIP_PID" 2>/dev/null || true
  wait "$BARESIP_PID" 2>/dev/null || true
  BARESIP_PID=
}

# baresip's console writes what it shows (a MESSAGE it took among it) to where its last
# command came from: this sends it the command $1 from a socket of its own and keeps what
# comes back for $2 seconds in $WORK/baresip.console.log, in the background.
baresip_console() {
  python3 - "$BARESIP_CONS" "$1" "$2" "$WORK/baresip.console.log" <<'PY' &
import socket, sys, time
port, command, seconds, path = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.sendto((command + "\n").encode(), ("127.0.0.1", port))
end = time.time() + seconds
with open(path, "ab") as out:
    while time.time() < end:
        s.settimeout(max(0.05, end - time.time()))
        try:
            out.write(s.recv(65535))
            out.flush()
        except socket.timeout:
            pass
PY
}

# Sends kamailio one MESSAGE for bob@example.com from 127.0.0.1:$PRES_PEER, its body $1 bytes
# with the Content-Type $2, and prints the final answer's status and its Accept ("-" for none).
raw_message() {
  python3 - "$PRES_KAM" "$PRES_PEER" "$1" "$2" <<'PY'
import os, socket, sys
kam, port, size, ctype = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", port))
s.settimeout(5)
head = (f"MESSAGE sip:bob@example.com SIP/2.0\r\n"
        f"Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bK{os.urandom(8).hex()};rport\r\n"
        f"Max-Forwards: 70\r\nFrom: <sip:sender@example.com>;tag={os.urandom(4).hex()}\r\n"
        f"To: <sip:bob@example.com>\r\nCall-ID: {os.urandom(8).hex()}@127.0.0.1\r\nCSeq: 1 MESSAGE\r\n"
        f"Content-Type: {ctype}\r\nContent-Length: {size}\r\n\r\n")
s.sendto(head.encode() + b"m" * size, ("127.0.0.1", kam))
while True:
    lines = s.recv(65535).decode(errors="replace").split("\r\n")
    code = lines[0].split(" ")[1]
    if code.startswith("1"):
        continue
    accept = [l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("accept:")]
    print(code, accept[0] if accept else "-")
    break
PY
}

case "$scenario" in
  linphone_*) e2e_have linphonec || skip "linphonec is not installed (Debian package linphone-cli)" ;;
esac

case "$scenario" in
  direct_pcmu_sdes)
    two_phones "$scenario" "--codecs PCMU --srtp sdes-required" "" "" 3
    codec_is "$WORK/$scenario.alice.log" PCMU
    keyed_by "$WORK/$scenario.alice.log" SDES
    keyed_by "$WORK/$scenario.bob.log" SDES ;;
  direct_opus_dtls)
    two_phones "$scenario" "--codecs opus --srtp dtls-required" "" "" 3
    codec_is "$WORK/$scenario.bob.log" opus
    keyed_by "$WORK/$scenario.alice.log" DTLS-SRTP
    keyed_by "$WORK/$scenario.bob.log" DTLS-SRTP ;;
  direct_tcp)
    # Alice connects to Bob's port over TCP when the stack asks for a connection, and the
    # whole call's SIP goes over it both ways.
    TARGET_PARAMS=";transport=tcp"
    two_phones "$scenario" "--transport tcp --codecs PCMU --trace" "" "" 3
    over_connections "$scenario" TCP ;;
  direct_tls)
    # The same over TLS: Bob shows a self-signed certificate, Alice trusts that one alone
    # and checks it names 127.0.0.1; SDES keys travel inside the TLS connection.
    make_certificate bob
    TARGET_PARAMS=";transport=tls"
    two_phones "$scenario" "--transport tls --codecs PCMU --srtp sdes-required --trace" \
      "--tls-cert $WORK/bob.pem --tls-key $WORK/bob.key" "--tls-ca $WORK/bob.pem" 3
    over_connections "$scenario" TLS
    grep -q "TLS with 127.0.0.1:[0-9]*: .*, the server's certificate verified" "$WORK/$scenario.alice.log" ||
      fail "alice did not verify bob's certificate"
    keyed_by "$WORK/$scenario.alice.log" SDES ;;
  tls_refused)
    # Alice must not call Bob over TLS when his certificate is not one she trusts, or
    # names another address: she leaves with 6 and names the reason, Bob sees no call.
    make_certificate bob
    make_certificate stranger
    make_certificate elsewhere 127.0.0.2
    for row in "stranger bob self-signed certificate" "elsewhere elsewhere IP address mismatch"; do
      read -r trusted shown reason <<<"$row"
      bob_port=$(e2e_free_port)
      e2e_pair "$scenario.$trusted" \
        "--bind 127.0.0.1:$bob_port --user bob --transport tls --tls-cert $WORK/$shown.pem --tls-key $WORK/$shown.key --timeout 4" \
        "--user alice --transport tls --tls-ca $WORK/$trusted.pem --call sip:bob@127.0.0.1:$bob_port;transport=tls --timeout 10"
      [ "$ALICE_RC" -eq 6 ] || fail "alice exited $ALICE_RC calling a server whose certificate she does not trust ($trusted), expected 6"
      grep -q "^summary: no connection to 127.0.0.1:$bob_port: TLS refused the server's certificate: $reason" \
        "$WORK/$scenario.$trusted.alice.log" || fail "alice did not say why she refused bob's certificate ($reason)"
      ! grep -q "incoming call" "$WORK/$scenario.$trusted.bob.log" || fail "bob got a call over a refused connection"
    done ;;
  kamailio_tcp)
    # Both phones register with kamailio and call through it over TCP.
    with_kamailio
    two_phones "$scenario" "$KAM --transport tcp --codecs PCMU --srtp sdes-required --trace" "" "" 3
    grep -q "registered as sip:bob@example.com" "$WORK/$scenario.bob.log" || fail "bob never registered"
    grep -q "connection 1 to 127.0.0.1:$KAM_PORT over TCP is up" "$WORK/$scenario.alice.log" ||
      fail "alice did not reach kamailio over TCP"
    grep -q "=> INVITE sip:bob@" "$WORK/$scenario.bob.log" || fail "bob's INVITE did not come over a connection" ;;
  turn_relay)
    # Two phones whose media sockets reach nothing but coturn (--block-direct, as behind a
    # firewall): ICE must settle on coturn's relays at both ends, keyed by DTLS-SRTP over
    # them, and each tone must arrive. coturn must have relayed the call both ways: its log
    # counts each session's packets to and from the other relay at the session's end.
    in_private_network
    turn_port=$(e2e_free_port)
    start_coturn "$turn_port"
    bob_port=$(e2e_free_port)
    relay="--turn $RELAY_NET:$turn_port --turn-user brenvo --turn-password relay-pass --block-direct --codecs PCMU --srtp dtls-required"
    e2e_pair "$scenario" \
      "--bind $RELAY_NET:$bob_port --user bob --rtp-ports 21000-21999 $relay --tone 1500 --expect-tone 1000 --timeout 20" \
      "--bind $RELAY_NET:0 --user alice --rtp-ports 20000-20999 $relay --call sip:bob@$RELAY_NET:$bob_port --tone 1000 --expect-tone 1500 --duration 4 --timeout 20" ||
      fail "alice exited $ALICE_RC, bob $BOB_RC"
    for who in alice bob; do
      grep -q "^summary: media path: relayed $RELAY_NET:[0-9]* to relayed $RELAY_NET:[0-9]*$" "$WORK/$scenario.$who.log" ||
        fail "$who's call did not settle on a path from relay to relay"
      keyed_by "$WORK/$scenario.$who.log" DTLS-SRTP
      grep -qE "^summary: datagrams kept from or to an address other than the TURN server's: [1-9]" "$WORK/$scenario.$who.log" ||
        fail "$who's direct path was never tried, so its blocking shows nothing"
    done
    tone_line "$WORK/$scenario.alice.log" 1500 || fail "alice did not hear bob through the relays"
    tone_line "$WORK/$scenario.bob.log" 1000 || fail "bob did not hear alice through the relays"
    # The relays are released as each phone leaves, and coturn then writes each session's usage.
    e2e_wait_count "$WORK/turnserver.log" 10 "peer usage: " 2 || fail "coturn did not close both relays"
    coturn_peer_usage | while read -r from_peer to_peer; do
      [ "$from_peer" -ge 150 ] && [ "$to_peer" -ge 150 ] ||
        fail "a relay carried $from_peer packets in and $to_peer out; four seconds of audio are 200 each way"
    done || exit 1 ;;
  kamailio_tls)
    # Both phones register with kamailio over TLS (each verifies kamailio's certificate) and
    # call through it; kamailio reaches Bob over a TLS connection of its own, verifying his.
    with_kamailio tls
    tls_kam="--domain example.com --registrar 127.0.0.1:$KAM_TLS_PORT --password s3cret --transport tls --tls-ca $WORK/kamailio.pem"
    two_phones "$scenario" "$tls_kam --codecs PCMU --srtp sdes-required --trace" \
      "--tls-cert $WORK/bob.pem --tls-key $WORK/bob.key" "--tls-cert $WORK/alice.pem --tls-key $WORK/alice.key" 3
    for who in alice bob; do
      grep -q "registered as sip:$who@example.com" "$WORK/$scenario.$who.log" || fail "$who never registered"
      grep -q "TLS with 127.0.0.1:$KAM_TLS_PORT: .*, the server's certificate verified" "$WORK/$scenario.$who.log" ||
        fail "$who did not verify kamailio's certificate"
    done
    grep -q "connection [0-9]* from 127.0.0.1:[0-9]* over TLS" "$WORK/$scenario.bob.log" || fail "kamailio did not connect to bob over TLS"
    grep -q "=> INVITE sip:bob@127.0.0.1:[0-9]*;transport=tls" "$WORK/$scenario.bob.log" || fail "bob's INVITE did not come over TLS"
    keyed_by "$WORK/$scenario.bob.log" SDES ;;
  kamailio_pcmu_dtls)
    with_kamailio
    two_phones "$scenario" "$KAM --codecs PCMU --srtp dtls-required" "" "" 3
    grep -q "registered as sip:bob@example.com" "$WORK/$scenario.bob.log" || fail "bob never registered"
    keyed_by "$WORK/$scenario.alice.log" DTLS-SRTP ;;
  kamailio_opus_sdes)
    with_kamailio
    two_phones "$scenario" "$KAM --codecs opus --srtp sdes-required" "" "" 3
    codec_is "$WORK/$scenario.alice.log" opus
    keyed_by "$WORK/$scenario.bob.log" SDES ;;
  wrong_tone)
    # The check itself: bob sends 1500 Hz and alice is told to expect 1200 Hz; she must fail with 8.
    bob_port=$(e2e_free_port)
    e2e_pair "$scenario" "--bind 127.0.0.1:$bob_port --user bob --rtp-ports 21000-21999 --codecs PCMU --tone 1500 --timeout 20 --no-audio-check" \
      "--user alice --rtp-ports 20000-20999 --call sip:bob@127.0.0.1:$bob_port --codecs PCMU --tone 1000 --expect-tone 1200 --duration 2 --timeout 20"
    [ "$ALICE_RC" -eq 8 ] || fail "alice exited $ALICE_RC with the wrong tone, expected 8"
    tone_line "$WORK/$scenario.alice.log" "1500" || fail "alice did not measure the 1500 Hz she got" ;;
  hold_resume)
    # Alice holds for two seconds: Bob's audio must stop reaching her while held (a second
    # heard as nothing) and come back after the resume (his tone in a later second).
    two_phones "$scenario" "--codecs PCMU --srtp sdes" "" "--hold-at 1 --resume-at 3" 5
    grep -q "session changed: held here 0, held there 1" "$WORK/$scenario.bob.log" || fail "bob never saw the hold"
    grep -q "session changed: held here 0, held there 0" "$WORK/$scenario.bob.log" || fail "bob never saw the resume"
    grep -qE "^summary: heard by second:.* - .*1500" "$WORK/$scenario.alice.log" ||
      fail "alice did not hear bob stop while held and come back after the resume" ;;
  dtmf_digits)
    # Alice sends keys a second after the answer; Bob prints them as they arrive.
    two_phones "$scenario" "--codecs PCMU" "" "--dtmf 1234#* --dtmf-at 0.5" 5
    grep -q "^summary: digits received 1234#\*$" "$WORK/$scenario.bob.log" || fail "bob did not receive 1234#*" ;;
  transfer_refused)
    # Alice transfers Bob to Carol by REFER; Bob is not told to follow transfers and refuses
    # with 603; Alice hears of it and hangs up. Both heard each other until then.
    bob_port=$(e2e_free_port)
    e2e_pair "$scenario" "--bind 127.0.0.1:$bob_port --user bob --rtp-ports 21000-21999 --codecs PCMU --tone 1500 --expect-tone 1000 --timeout 20" \
      "--user alice --rtp-ports 20000-20999 --call sip:bob@127.0.0.1:$bob_port --codecs PCMU --tone 1000 --expect-tone 1500 --transfer sip:carol@127.0.0.1:5 --transfer-at 2.5 --timeout 20" ||
      fail "alice exited $ALICE_RC, bob $BOB_RC"
    grep -q "transfer requested: status 0, target sip:carol@127.0.0.1:5" "$WORK/$scenario.bob.log" || fail "bob never saw the REFER's target"
    grep -q "transfer done: status 603" "$WORK/$scenario.alice.log" || fail "alice never heard the transfer was refused" ;;
  transfer_blind)
    # Alice transfers Bob to Carol; Bob follows the REFER and calls Carol from new media
    # sockets. Bob's summary is of his call with Carol: he must hear her 2000 Hz, she his 1500 Hz.
    bob_port=$(e2e_free_port)
    carol_port=$(e2e_free_port)
    "$PHONE" --bind 127.0.0.1:$carol_port --user carol --rtp-ports 22000-22999 --codecs PCMU --tone 2000 --expect-tone 1500 --timeout 25 \
      >"$WORK/$scenario.carol.log" 2>&1 &
    carol_pid=$!
    e2e_wait_for "$WORK/$scenario.carol.log" 10 "waiting for calls" || fail "carol never got ready"
    e2e_pair "$scenario" \
      "--bind 127.0.0.1:$bob_port --user bob --rtp-ports 21000-21999 --codecs PCMU --tone 1500 --expect-tone 2000 --accept-transfer --duration 3 --timeout 25" \
      "--user alice --rtp-ports 20000-20999 --call sip:bob@127.0.0.1:$bob_port --codecs PCMU --tone 1000 --expect-tone 1500 --transfer sip:carol@127.0.0.1:$carol_port --transfer-at 2.5 --timeout 25" ||
      fail "alice exited $ALICE_RC, bob $BOB_RC"
    carol_rc=0
    wait "$carol_pid" || carol_rc=$?
    [ "$carol_rc" -eq 0 ] || fail "carol exited $carol_rc"
    grep -q "transfer done: status 200" "$WORK/$scenario.alice.log" || fail "alice never heard the transfer succeed"
    grep -q "following the transfer: calling sip:carol@127.0.0.1:$carol_port" "$WORK/$scenario.bob.log" || fail "bob did not follow"
    tone_line "$WORK/$scenario.bob.log" "2000" || fail "bob did not hear carol"
    tone_line "$WORK/$scenario.carol.log" "1500" || fail "carol did not hear bob" ;;
  # Where baresip calls, it hangs up; where it is called, the phone does. linphonec the
  # other way round: between the two, each role of the phone both hangs up and is hung up
  # on, over each transport.
  baresip_callee)
    baresip_call callee udp phone ;;
  baresip_caller)
    baresip_call caller udp far ;;
  baresip_tcp_callee)
    baresip_call callee tcp phone ;;
  baresip_tcp_caller)
    baresip_call caller tcp far ;;
  baresip_dtmf_callee)
    baresip_dtmf callee ;;
  baresip_dtmf_caller)
    baresip_dtmf caller ;;
  baresip_held)
    # The phone holds baresip a second after the answer and resumes it two seconds on, by
    # re-INVITEs: baresip must be offered sendonly and then sendrecv and answer recvonly and
    # then sendrecv, every body with a higher o= version than the one before; its sine must
    # stop reaching the phone while held and come back after the resume.
    bp=$(e2e_free_port)
    start_baresip "$bp" "<sip:bob@127.0.0.1:$bp>;regint=0;answermode=auto;audio_codecs=PCMU"
    phone_bg "--user alice --rtp-ports 20000-20999 --call sip:bob@127.0.0.1:$bp --codecs PCMU --tone 1000
      --expect-tone 1500 --hold-at 1 --resume-at 3 --duration 5 --timeout 30" phone
    baresip_call_over
    baresip_directions in "$bp" INVITE
    [ "$DIRECTIONS" = "sendrecv sendonly sendrecv" ] || fail "the phone's offers to baresip were $DIRECTIONS"
    baresip_directions out "$bp" 200/INVITE
    [ "$DIRECTIONS" = "sendrecv recvonly sendrecv" ] || fail "baresip's answers were $DIRECTIONS"
    grep -q "session changed: held here 1, held there 0" "$WORK/phone.log" || fail "the phone never saw its hold agreed"
    grep -qE "^summary: heard by second:.* - .*1500" "$WORK/phone.log" ||
      fail "the phone did not hear baresip stop while held and come back after the resume" ;;
  baresip_pauses)
    # baresip calls the phone, holds the call a second after the answer and resumes it two
    # seconds on: the phone must see itself held and then not, answer recvonly and then
    # sendrecv with rising o= versions, and stop sending while held; the tones must cross
    # both ways.
    pp=$(e2e_free_port)
    bp=$(e2e_free_port)
    phone_bg "--bind 127.0.0.1:$pp --user bob --rtp-ports 21000-21999 --codecs PCMU --tone 1000 --expect-tone 1500
      --duration 7 --timeout 30" phone
    e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never got ready"
    start_baresip "$bp" "<sip:carol@127.0.0.1:$bp>;regint=0;audio_codecs=PCMU" -e "/dial sip:bob@127.0.0.1:$pp"
    baresip_wait 20 "Call established"
    sleep 1
    baresip_do "/hold"
    e2e_wait_for "$WORK/phone.log" 10 "held here 0, held there 1" || fail "the phone never saw itself held"
    sleep 2
    baresip_do "/resume"
    e2e_wait_for "$WORK/phone.log" 10 "held here 0, held there 0" || fail "the phone never saw the resume"
    baresip_call_over
    baresip_directions out "$bp" INVITE
    [ "$DIRECTIONS" = "sendrecv sendonly sendrecv" ] || fail "baresip's offers were $DIRECTIONS"
    baresip_directions in "$bp" 200/INVITE
    [ "$DIRECTIONS" = "sendrecv recvonly sendrecv" ] || fail "the phone's answers to baresip were $DIRECTIONS"
    # baresip 1.0.0 records nothing it decodes after its own hold, though a capture shows the
    # phone's RTP reaching it again with the next sequence number, so its recording cannot
    # show the hold: the phone's own count must. 7 s of 20 ms frames are 350; a hold of over two seconds leaves out 100.
    sent=$(sed -n 's/^summary: packets sent \([0-9]*\),.*/\1/p' "$WORK/phone.log")
    [ -n "$sent" ] && [ "$sent" -lt 290 ] || fail "the phone sent ${sent:-no} packets in a 7 s call: it did not stop while held"
    [ "$sent" -gt 150 ] || fail "the phone sent $sent packets in a 7 s call: it did not send again after the resume" ;;
  baresip_transfers)
    # baresip calls Bob, then transfers him to Carol (a blind transfer, REFER); Bob follows
    # and talks to Carol from new media sockets: he must hear her 2000 Hz, she his 1500 Hz;
    # Bob's NOTIFYs must tell baresip the transfer succeeded.
    bp=$(e2e_free_port)
    cp=$(e2e_free_port)
    xp=$(e2e_free_port)
    start_carol "$cp" ""
    phone_bg "--bind 127.0.0.1:$bp --user bob --rtp-ports 21000-21999 --codecs PCMU --tone 1500 --expect-tone 2000
      --accept-transfer --duration 3 --timeout 30" bob
    bob_pid=$PHONE_PID
    e2e_wait_for "$WORK/bob.log" 10 "waiting for calls" || fail "bob never got ready"
    start_baresip "$xp" "<sip:xavier@127.0.0.1:$xp>;regint=0;audio_codecs=PCMU" -e "/dial sip:bob@127.0.0.1:$bp"
    baresip_wait 20 "Call established"
    baresip_do "/transfer sip:carol@127.0.0.1:$cp"
    phone_done bob "$bob_pid"
    phone_done carol "$CAROL_PID"
    grep -q "transfer requested: status 0, target sip:carol@127.0.0.1:$cp" "$WORK/bob.log" || fail "bob never saw the REFER's target"
    grep -q "following the transfer: calling sip:carol@127.0.0.1:$cp" "$WORK/bob.log" || fail "bob did not follow"
    # Bob's last NOTIFY ends the subscription with his call's 200, and baresip then hangs up.
    baresip_messages in "$xp" | grep -q "^NOTIFY state=terminated;reason=noresource sipfrag=200$" ||
      fail "baresip never heard from bob that the transfer succeeded"
    baresip_messages out "$xp" | sed -n '/^200\/NOTIFY/,$p' | grep -q "^BYE$" ||
      fail "baresip did not hang up once the transfer succeeded"
    tone_line "$WORK/bob.log" 2000 || fail "bob did not hear carol"
    tone_line "$WORK/carol.log" 1500 || fail "carol did not hear bob" ;;
  baresip_transferred)
    # The phone (Alice) calls baresip and transfers it to Carol; baresip follows the REFER
    # and calls Carol: each of Alice and Carol must hear baresip's 1500 Hz and baresip each of
    # them (1000 Hz in its first call, 2000 Hz in its second); Alice hears the transfer succeed.
    bp=$(e2e_free_port)
    cp=$(e2e_free_port)
    start_carol "$cp" "--duration 3"
    start_baresip "$bp" "<sip:bob@127.0.0.1:$bp>;regint=0;answermode=auto;audio_codecs=PCMU"
    phone_bg "--user alice --rtp-ports 20000-20999 --call sip:bob@127.0.0.1:$bp --codecs PCMU --tone 1000
      --expect-tone 1500 --transfer sip:carol@127.0.0.1:$cp --transfer-at 2 --timeout 30" alice
    phone_done alice
    phone_done carol "$CAROL_PID"
    grep -q "transfer done: status 200" "$WORK/alice.log" || fail "alice never heard the transfer succeed"
    baresip_wait 10 "Call established: sip:carol@127.0.0.1:$cp"
    baresip_wait 10 "Call with sip:carol@127.0.0.1:$cp terminated"
    tone_line "$WORK/alice.log" 1500 || fail "alice did not hear baresip before the transfer"
    baresip_heard 1 1000 || fail "baresip did not hear alice before the transfer"
    tone_line "$WORK/carol.log" 1500 || fail "carol did not hear baresip"
    baresip_heard 2 2000 || fail "baresip did not hear carol" ;;
  baresip_presence)
    # Each watches the other at kamailio. baresip publishes open once registered and closed
    # on /presence_offline: the phone must see both. The phone publishes open with a note and
    # an activity, then closed: baresip must report bob busy, then offline.
    # baresip 1.0.0 also publishes before its registration is answered, a tuple whose basic
    # is "unknown", as a publication of its own. kamailio refuses that one and answers
    # REGISTERs late enough that baresip does not race itself (see e2e_start_kamailio):
    # merged into each NOTIFY it would make carol's document one the phone's stack refuses,
    # since RFC 3863 knows only open and closed.
    with_presence_server
    baresip_at_presence_server
    phone_bg "$KAM --trace --watch sip:carol@example.com --publish open:At_my_desk --activity busy --republish closed:Gone
      --republish-at 3 --timeout 8" phone
    e2e_wait_for "$WORK/phone.log" 10 "presence of sip:carol@example.com: open" || fail "the phone never saw carol open"
    baresip_do "/presence_offline"
    e2e_wait_for "$WORK/phone.log" 10 "presence of sip:carol@example.com: closed" || fail "the phone never saw carol closed"
    phone_done phone
    # baresip prints a watched contact's change from the second notification on (in colour):
    # busy is the activity of the phone's first publication, offline its closed second.
    e2e_wait_for "$WORK/baresip.log" 5 "<sip:bob@example.com> changed status from .*Busy.* to .*Offline" ||
      fail "baresip did not see the phone's presence go from busy to offline"
    baresip_kill ;;
  baresip_messages)
    # A MESSAGE each way through kamailio: baresip must show the phone's text, and the phone
    # must report baresip's with its type; the phone's own send ends in baresip's 200.
    with_presence_server
    baresip_at_presence_server
    baresip_console "/contacts" 8
    e2e_wait_for "$WORK/baresip.console.log" 5 "Contacts (1)" || fail "baresip's console did not answer"
    phone_bg "$KAM --trace --message sip:carol@example.com --message-text Hello_carol,_brenvo_here --timeout 5" phone
    e2e_wait_for "$WORK/phone.log" 10 "message sent: " || fail "the phone's MESSAGE was never answered"
    e2e_wait_for "$WORK/baresip.console.log" 5 'sip:bob@example.com: "Hello_carol,_brenvo_here"' ||
      fail "baresip did not show the phone's text"
    baresip_do "/message Hello_bob,_baresip_here"
    phone_done phone
    grep -q '^summary: message status 200' "$WORK/phone.log" || fail "baresip did not take the phone's MESSAGE"
    baresip_kill
    grep -q 'message received: type text/plain, 23 bytes: "Hello_bob,_baresip_here"' "$WORK/phone.log" ||
      fail "the phone did not report baresip's text" ;;
  message_limits)
    # No peer sends a large or odd-typed MESSAGE: a raw sender does, through kamailio. The
    # phone takes a body of 32768 bytes, refuses one of 32769 with 413, and a type it does not
    # read with 415 and Accept; only the one it took reaches it as an event.
    with_presence_server
    phone_bg "$KAM --timeout 15" phone
    e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never registered"
    while read -r size type want; do
      got=$(raw_message "$size" "$type")
      [ "$got" = "$want" ] || fail "a MESSAGE of $size bytes of $type was answered '$got', not '$want'"
    done <<'CASES'
32768 text/plain 200 -
32769 text/plain 413 -
12 application/json 415 text/plain
5 text/plain;charset=utf-8 200 -
CASES
    kill "$PHONE_PID" 2>/dev/null
    wait "$PHONE_PID" 2>/dev/null
    [ "$(grep -c '^\[.*\] message received: ' "$WORK/phone.log")" -eq 2 ] ||
      fail "the phone did not report exactly the two MESSAGEs it took"
    grep -q 'message received: type text/plain, 32768 bytes: "mmm' "$WORK/phone.log" ||
      fail "the phone did not report the body of 32768 bytes"
    grep -q 'message received: type text/plain;charset=utf-8, 5 bytes: "mmmmm"' "$WORK/phone.log" ||
      fail "the phone did not report the text with a charset" ;;
  linphone_presence)
    # Each watches the other at kamailio. linphonec publishes open once registered, and the
    # phone must see it; linphonec has no command to change its status, and kamailio refuses
    # the PUBLISH that would withdraw it when it quits (400: it has no Content-Length), so
    # open is all it shows. linphonec watches bob as a friend and must report the phone's
    # first publication (busy) and its second (closed).
    with_presence_server
    linphonec_at_presence_server
    phone_bg "$KAM --trace --watch sip:linphone@example.com --publish open:At_my_desk --activity busy
      --republish closed:Gone --republish-at 3 --timeout 8" phone
    e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never registered"
    linphonec_do 'friend add "bob" sip:bob@example.com'
    e2e_wait_for "$WORK/phone.log" 10 "presence of sip:linphone@example.com: open" || fail "the phone never saw linphonec open"
    linphonec_wait 10 "Friend .*bob@example.com.* is Busy"
    linphonec_wait 10 "Friend .*bob@example.com.* is Offline"
    phone_done phone ;;
  linphone_messages)
    # A MESSAGE each way through kamailio: linphonec must show the phone's text, and the
    # phone must report linphonec's with its type.
    with_presence_server
    linphonec_at_presence_server
    phone_bg "$KAM --trace --message sip:linphone@example.com --message-text Hello_linphone,_brenvo_here --timeout 6" phone
    e2e_wait_for "$WORK/phone.log" 10 "message sent: " || fail "the phone's MESSAGE was never answered"
    linphonec_wait 5 "Message received from .*bob@example.com.*: Hello_linphone,_brenvo_here"
    linphonec_do 'chat sip:bob@example.com "Hello bob, linphonec here"'
    phone_done phone
    grep -q '^summary: message status 200' "$WORK/phone.log" || fail "linphonec did not take the phone's MESSAGE"
    # linphonec sends the quotes of its command line too.
    grep -q 'message received: type text/plain, 27 bytes: ""Hello bob, linphonec here""' "$WORK/phone.log" ||
      fail "the phone did not report linphonec's text"
    # Its delivery notification (message/imdn+xml) is a type the phone does not read: 415 with Accept.
    grep -aq '^Content-Type: message/imdn+xml' "$WORK/linphonec/debug.txt" || fail "linphonec sent no delivery notification"
    grep -a -A12 '^SIP/2.0 415 ' "$WORK/linphonec/debug.txt" | grep -aq '^Accept: text/plain' ||
      fail "linphonec's delivery notification was not refused 415 with Accept: text/plain" ;;
  linphone_callee)
    linphone_call callee udp far
    # The check itself: the same recording must not pass for a tone a little off.
    ! linphonec_heard 1100 || fail "wav_tone.py took a 1000 Hz recording for 1100 Hz" ;;
  linphone_tcp_callee)
    linphone_call callee tcp far ;;
  linphone_info)
    # Keys by INFO with application/dtmf-relay both ways (linphonec told to use INFO and no
    # RFC 4733 events): the phone's first, then linphonec's, one at a time. linphonec
    # answers an INFO that comes while its own is unanswered with 491, and the phone then
    # drops the keys it still has queued.
    lp=$(e2e_free_port)
    start_linphonec "$lp" 1500 24000-24999 $'use_info=1\nuse_rfc2833=0'
    phone_bg "--user alice --rtp-ports 20000-20999 --call sip:linphone@127.0.0.1:$lp --codecs PCMU --tone 1000
      --expect-tone 1500 --dtmf 1234#* --dtmf-at 0.5 --dtmf-way info --duration 12 --timeout 30" phone
    linphonec_wait 20 "Media streams established"
    e2e_wait_count "$WORK/linphonec.log" 10 "Receiving tone" 6 ||
      fail "linphonec received keys '$(linphonec_got_keys)', not 1234#*"
    linphonec_keys "9876#*" "$WORK/phone.log"
    linphone_call_over INFO
    # linphonec reports a key the same whichever way it came: its log must hold the INFOs.
    [ "$(grep -c "^INFO sip:127.0.0.1:$lp;transport=udp SIP/2.0" "$WORK/linphonec/debug.txt")" -ge 6 ] ||
      fail "the phone's keys did not reach linphonec as INFO requests" ;;
  linphone_caller)
    linphone_call caller udp phone ;;
  linphone_tcp_caller)
    linphone_call caller tcp phone ;;
  linphone_held)
    # The phone holds linphonec a second after the answer and resumes it two seconds on,
    # by re-INVITEs: linphonec must see both, and its audio must stop reaching the phone
    # while held and come back after the resume.
    lp=$(e2e_free_port)
    start_linphonec "$lp" 1500 24000-24999
    phone_bg "--user alice --rtp-ports 20000-20999 --call sip:linphone@127.0.0.1:$lp --codecs PCMU --tone 1000
      --expect-tone 1500 --hold-at 1 --resume-at 3 --duration 5 --timeout 30" phone
    linphone_call_over
    grep -q "Call 1 has been paused by" "$WORK/linphonec.log" || fail "linphonec never saw the hold"
    # linphonec tells of a resume by its media starting again.
    sed -n '/Call 1 has been paused by/,$p' "$WORK/linphonec.log" | grep -q "Media streams established" ||
      fail "linphonec never saw the resume"
    grep -qE "^summary: heard by second:.* - .*1500" "$WORK/phone.log" ||
      fail "the phone did not hear linphonec stop while held and come back after the resume" ;;
  linphone_pauses)
    # linphonec calls the phone, pauses the call and resumes it: the phone must see itself
    # held and then not, and the tones must flow both ways. linphonec goes on sending its
    # sound file while it holds (it is its music on hold), and its recording leaves out the
    # time held, so neither shows the hold itself: the phone falling silent while held is
    # hold_resume's to check.
    pp=$(e2e_free_port)
    lp=$(e2e_free_port)
    phone_bg "--bind 127.0.0.1:$pp --user bob --rtp-ports 21000-21999 --codecs PCMU --tone 1000 --expect-tone 1500
      --duration 7 --timeout 30" phone
    e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never got ready"
    start_linphonec "$lp" 1500 24000-24999
    linphonec_do "call sip:bob@127.0.0.1:$pp"
    linphonec_wait 20 "Media streams established"
    linphonec_do "pause"
    linphonec_wait 10 "Call 1 with .* is now paused"
    e2e_wait_for "$WORK/phone.log" 10 "held here 0, held there 1" || fail "the phone never saw itself held"
    linphonec_do "resume"
    e2e_wait_for "$WORK/phone.log" 10 "held here 0, held there 0" || fail "the phone never saw the resume"
    linphone_call_over ;;
  linphone_transfers)
    # linphonec calls Bob, then transfers him to Carol (a blind transfer, REFER); Bob follows
    # and talks to Carol from new media sockets: he must hear her 2000 Hz, she his 1500 Hz.
    bp=$(e2e_free_port)
    cp=$(e2e_free_port)
    lp=$(e2e_free_port)
    start_carol "$cp" ""
    phone_bg "--bind 127.0.0.1:$bp --user bob --rtp-ports 21000-21999 --codecs PCMU --tone 1500 --expect-tone 2000
      --accept-transfer --duration 3 --timeout 30" bob
    e2e_wait_for "$WORK/bob.log" 10 "waiting for calls" || fail "bob never got ready"
    start_linphonec "$lp" 1000 24000-24999
    linphonec_do "call sip:bob@127.0.0.1:$bp"
    linphonec_wait 20 "Media streams established"
    linphonec_do "transfer sip:carol@127.0.0.1:$cp"
    phone_done bob
    phone_done carol "$CAROL_PID"
    stop_linphonec
    grep -q "transfer requested: status 0, target sip:carol@127.0.0.1:$cp" "$WORK/bob.log" || fail "bob never saw the REFER's target"
    grep -q "following the transfer: calling sip:carol@127.0.0.1:$cp" "$WORK/bob.log" || fail "bob did not follow"
    # Bob's NOTIFYs tell linphonec how his call to Carol went; the last says it succeeded.
    grep -q "The distant endpoint sip:bob@127.0.0.1:$bp of call 1 has been transfered" "$WORK/linphonec.log" ||
      fail "linphonec never heard that the transfer succeeded"
    tone_line "$WORK/bob.log" 2000 || fail "bob did not hear carol"
    tone_line "$WORK/carol.log" 1500 || fail "carol did not hear bob" ;;
  linphone_transferred)
    # The phone (Alice) calls linphonec and transfers it to Carol; linphonec follows the
    # REFER and calls Carol, who must hear its 1500 Hz; Alice hears the transfer succeed.
    lp=$(e2e_free_port)
    cp=$(e2e_free_port)
    start_carol "$cp" "--duration 3"
    start_linphonec "$lp" 1500 24000-24999
    phone_bg "--user alice --rtp-ports 20000-20999 --call sip:linphone@127.0.0.1:$lp --codecs PCMU --tone 1000
      --expect-tone 1500 --transfer sip:carol@127.0.0.1:$cp --transfer-at 2 --timeout 30" alice
    phone_done alice
    phone_done carol "$CAROL_PID"
    stop_linphonec
    grep -q "transfer done: status 200" "$WORK/alice.log" || fail "alice never heard the transfer succeed"
    grep -q "Call 2 with sip:carol@127.0.0.1:$cp connected" "$WORK/linphonec.log" || fail "linphonec never called carol"
    tone_line "$WORK/alice.log" 1500 || fail "alice did not hear linphonec before the transfer"
    linphonec_heard 1000 || fail "linphonec did not hear alice before the transfer"
    tone_line "$WORK/carol.log" 1500 || fail "carol did not hear linphonec"
    linphonec_heard 2000 || fail "linphonec did not hear carol" ;;
  # baresip 1.0.0 knows no Replaces: as transferee it puts the Refer-To's header part into the
  # Request-URI of its INVITE, and as target it takes a Replaces INVITE as a call of its own; it
  # has no command to transfer attended. It has no attended scenario.
  attended_linphone_phone)
    # The phone transfers linphonec to another phone, attended: linphonec as the transferee.
    xfer_attended_by_phone linphone phone ;;
  attended_phone_linphone)
    # The phone transfers another phone to linphonec, attended: linphonec as the target.
    xfer_attended_by_phone phone linphone ;;
  attended_by_linphone)
    # linphonec transfers one phone to another, attended: the phone as transferee and as target.
    xfer_attended_by_linphone ;;
  linphone_sdes_callee)
    # The phone calls linphonec with SDES keys required on both sides; linphonec answers.
    linphone_secured callee PCMU srtp sdes-required SDES ;;
  linphone_sdes_caller)
    # linphonec offers SDES (its own order of suites and codecs); the phone requires SRTP.
    linphone_secured caller PCMU,opus srtp sdes-required SDES ;;
  linphone_dtls_callee)
    linphone_secured callee PCMU dtls dtls-required DTLS-SRTP ;;
  linphone_dtls_caller)
    linphone_secured caller PCMU,opus dtls dtls-required DTLS-SRTP ;;
  linphone_kamailio_callee)
    linphone_proxied callee ;;
  linphone_kamailio_caller)
    linphone_proxied caller ;;
  sipp_busy)
    against_sipp uas_busy.xml 5 "call ended: refused, status 486" 1 "" "remote 0, refused 1, cancelled 0, unreachable 0" ;;
  sipp_unavailable)
    against_sipp uas_unavailable.xml 5 "call ended: refused, status 503" 1 "" "remote 0, refused 1, cancelled 0, unreachable 0" ;;
  sipp_cancel)
    against_sipp uas_ring_cancel.xml 7 "call ended: cancelled" 1 "--cancel-after 1" "refused 0, cancelled 1, unreachable 0" ;;
  sipp_challenge)
    against_sipp uas_challenge.xml 0 "call confirmed" 1 "--password s3cret --duration 1 --no-audio-check" "ended local 1, remote 0, refused 0" ;;
  sipp_no_answer)
    against_sipp uas_silent.xml 6 "call ended: unreachable" 0 "--t1 100" "refused 0, cancelled 0, unreachable 1; .*transactions timed out [1-9]" ;;
  sipp_no_ack)
    e2e_have sipp || skip "sipp is not installed"
    pp=$(e2e_free_port)
    mp=$(e2e_free_port)
    rc=0
    "$PHONE" --bind 127.0.0.1:$pp --user bob --rtp-ports 21000-21999 --codecs PCMU --t1 100 --timeout 20 --trace >"$WORK/phone.log" 2>&1 &
    phone_pid=$!
    e2e_wait_for "$WORK/phone.log" 10 "waiting for calls" || fail "the phone never got ready"
    sipp -sf "$here/sipp/uac_no_ack.xml" -i 127.0.0.1 -p "$(e2e_free_port)" -mp "$mp" -s bob -m 1 -timeout 30 \
      -nostdin "127.0.0.1:$pp" >"$WORK/sipp.log" 2>&1 || fail "sipp never got the BYE that ends an unacknowledged call"
    wait "$phone_pid" || rc=$?
    [ "$rc" -eq 6 ] || fail "the phone exited $rc, expected 6"
    grep -qE "call ended: unreachable" "$WORK/phone.log" || fail "the phone never reported the call's end"
    grep -qE "^summary: counters: .*unreachable 1; .*responses resent [1-9].*timed out [1-9]" "$WORK/phone.log" ||
      fail "the stack's counters do not show the unacknowledged 200 resent and timed out"
    [ -n "${E2E_SHOW:-}" ] && cat "$WORK/phone.log" ;;
  *)
    echo "unknown scenario $scenario"
    VERDICT=usage
    exit 2 ;;
esac
echo "PASS $scenario"
