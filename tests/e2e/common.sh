# Shell helpers shared by scripts/demo.sh and the end-to-end tests: free ports,
# a kamailio registrar and proxy on loopback with a generated configuration,
# and two brenvo_phone processes calling each other.
#
# Source it with PHONE set to the brenvo_phone program and WORK to a scratch directory.

e2e_free_port() {
  # A port of 30100-30999, a multiple of four, free over TCP now and, with the three after it,
  # over UDP (a phone with a stream transport listens on both; sipp's -mp takes four). The window
  # lies below the kernel's ephemeral range, so no socket bound to port 0 elsewhere, another
  # test's peer among them, can take it before the program binds it. A script's calls walk the
  # window from a start its process id picks, the next slot kept in $WORK; the spacing leaves the
  # next port to a program that takes it too (baresip's TLS listener). The RTP range of the
  # phones lies elsewhere.
  python3 - "$WORK/.next-port" "$$" <<'PY'
import socket
import sys

state, pid = sys.argv[1], int(sys.argv[2])
first, slots, spacing = 30100, 225, 4
try:
    with open(state) as f:
        slot = int(f.read())
except (OSError, ValueError):
    slot = pid * 31


def can_bind(kind, port):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


port = 0
for _ in range(slots):
    base = first + spacing * (slot % slots)
    slot += 1
    if can_bind(socket.SOCK_STREAM, base) and all(can_bind(socket.SOCK_DGRAM, base + k) for k in range(4)):
        port = base
        break
with open(state, "w") as f:
    f.write(str(slot))
print(port)
PY
}

e2e_have() { command -v "$1" >/dev/null 2>&1; }

# Starts kamailio on 127.0.0.1:$1 (UDP and TCP), and over TLS on 127.0.0.1:$2 when given
# (its certificate $3 and key $4; the certificates of the servers it connects to, $5), as registrar (digest, password s3cret for every user)
# and as proxy (INVITEs challenged with 407, then sent to the registered contact, and
# record-routed so that the whole dialog goes through it). With E2E_KAMAILIO_PRESENCE=1 it is
# also the presence server (RFC 3856, 3903) for example.com: it takes every PUBLISH and
# SUBSCRIBE itself, unchallenged, keeps them in memory, lets every watcher watch and refuses
# a document whose basic status is neither open nor closed; it answers a REGISTER only
# after 300 ms (baresip then publishes once, not twice), and it hands
# out no GRUUs then, since its NOTIFYs could not reach one (example.com has no address).
# Sets KAM_PID.
e2e_start_kamailio() {
  local port=$1 tls_port=${2:-} dir="$WORK/kamailio" tls_lines= presence_lines= presence_route=
  local mpath=/usr/lib/x86_64-linux-gnu/kamailio/modules/
  mkdir -p "$dir"
  if [ -n "$tls_port" ]; then
    # Connections it takes show its certificate; those it opens verify the far end's.
    cat >"$dir/tls.cfg" <<TLS
[server:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
certificate = $3
private_key = $4

[client:default]
method = TLSv1.2+
verify_certificate = yes
require_certificate = yes
ca_list = $5
TLS
    tls_lines="enable_tls=yes
listen=tls:127.0.0.1:$tls_port
loadmodule \"tls.so\"
modparam(\"tls\", \"config\", \"$dir/tls.cfg\")"
  fi
  if [ "${E2E_KAMAILIO_PRESENCE:-}" = 1 ]; then
    presence_lines="loadmodule \"presence.so\"
loadmodule \"presence_xml.so\"
modparam(\"presence\", \"subs_db_mode\", 0)
modparam(\"presence\", \"publ_cache\", 2)
modparam(\"presence\", \"clean_period\", 1)
modparam(\"presence\", \"server_address\", \"sip:127.0.0.1:$port\")
modparam(\"presence_xml\", \"force_active\", 1)
loadmodule \"cfgutils.so\"
modparam(\"registrar\", \"gruu_enabled\", 0)"
    # RFC 3903 section 6 step 6: a body the server cannot take is refused 400. Here that is a
    # basic other than open or closed (RFC 3863 section 4.1.4), which presence_xml would
    # merge into every NOTIFY of the presentity.
    # baresip 1.0.0 publishes as it starts and again once registered, the second before the
    # first is answered when its registration is quick: two publications of its own, the
    # older of which stays open whatever it publishes next.
    presence_route="if (is_method(\"REGISTER\")) usleep(\"300000\");
  if (is_method(\"PUBLISH\") && search_body(\"<basic>[[:space:]]*([^oc[:space:]]|o[^p]|c[^l])\")) {
    sl_send_reply(\"400\", \"Bad Presence\");
    exit;
  }
  if (is_method(\"PUBLISH|SUBSCRIBE\")) {
    if (!t_newtran()) { sl_reply_error(); exit; }
    if (is_method(\"PUBLISH\")) handle_publish(); else handle_subscribe();
    t_release();
    exit;
  }"
  fi
  cat >"$dir/kamailio.cfg" <<CFG
#!KAMAILIO
debug=1
log_stderror=yes
children=1
auto_aliases=no
listen=udp:127.0.0.1:$port
listen=tcp:127.0.0.1:$port
alias="example.com"
mpath="$mpath"
loadmodule "kex.so"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "rr.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
$tls_lines
$presence_lines
modparam("usrloc", "db_mode", 0)
request_route {
  if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
  $presence_route
  if (has_totag()) {
    if (loose_route()) {
      # A request to a GRUU this registrar handed out (linphonec's Contact) goes to
      # the contact registered behind it.
      if (uri == myself && !lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
      t_relay();
      exit;
    }
    if (is_method("ACK")) { if (t_check_trans()) t_relay(); exit; }
    sl_send_reply("404", "Not here");
    exit;
  }
  if (is_method("CANCEL")) { if (t_check_trans()) t_relay(); exit; }
  if (is_method("REGISTER")) {
    if (!pv_www_authenticate("example.com", "s3cret", "0")) { www_challenge("example.com", "0"); exit; }
    if (!save("location")) sl_reply_error();
    exit;
  }
  if (is_method("INVITE")) {
    if (!pv_proxy_authenticate("example.com", "s3cret", "0")) { proxy_challenge("example.com", "0"); exit; }
    consume_credentials();
  }
  record_route();
  if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
  t_relay();
}
CFG
  kamailio -f "$dir/kamailio.cfg" -DD -E -w "$dir" >"$dir/kamailio.log" 2>&1 &
  KAM_PID=$!
  # Ready once the port is taken.
  local i
  for i in $(seq 1 50); do
    if ! python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', $port))" 2>/dev/null; then
      return 0
    fi
    kill -0 "$KAM_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "kamailio did not start; its log:" >&2
  cat "$dir/kamailio.log" >&2
  return 1
}

e2e_stop_kamailio() {
  if [ -n "${KAM_PID:-}" ]; then
    kill "$KAM_PID" 2>/dev/null || true
    wait "$KAM_PID" 2>/dev/null || true
    KAM_PID=
  fi
}

# Waits up to $2 seconds for at least $4 lines with the text $3 in file $1.
e2e_wait_count() {
  local file=$1 seconds=$2 text=$3 count=$4 i
  for i in $(seq 1 $((seconds * 10))); do
    [ "$(grep -c -- "$text" "$file" 2>/dev/null)" -ge "$count" ] && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to $2 seconds for the text $3 in file $1.
e2e_wait_for() { e2e_wait_count "$1" "$2" "$3" 1; }

# e2e_pair NAME "CALLEE OPTIONS" "CALLER OPTIONS": bob waits (registered first when the
# options name a registrar), alice calls; both must leave with 0. The logs are
# $WORK/NAME.bob.log and $WORK/NAME.alice.log; sets BOB_RC and ALICE_RC.
e2e_pair() {
  local name=$1 callee=$2 caller=$3 bob_pid
  local blog="$WORK/$name.bob.log" alog="$WORK/$name.alice.log"
  # shellcheck disable=SC2086
  "$PHONE" $callee >"$blog" 2>&1 &
  bob_pid=$!
  if ! e2e_wait_for "$blog" 10 "waiting for calls"; then
    echo "$name: the callee never got ready; its log:" >&2
    cat "$blog" >&2
    kill "$bob_pid" 2>/dev/null || true
    wait "$bob_pid" 2>/dev/null || true
    BOB_RC=99 ALICE_RC=99
    return 1
  fi
  ALICE_RC=0
  # shellcheck disable=SC2086
  "$PHONE" $caller >"$alog" 2>&1 || ALICE_RC=$?
  BOB_RC=0
  wait "$bob_pid" || BOB_RC=$?
  [ "$ALICE_RC" -eq 0 ] && [ "$BOB_RC" -eq 0 ]
}

# Captures the UDP of the phone's media ports 20000-20999 and the far end's 23000-23999 on
# the loopback into $WORK/rtp.pcapng, tshark's log $WORK/tshark.log; sets CAPTURE_PID, and
# calls fail when tshark does not capture. tshark says it is capturing a little before it
# is, and an ICE call wants its first checks in the capture: it returns once a datagram
# sent now (to a port of the phone's range that nothing listens on, from one outside both
# ranges) is in it.
e2e_start_capture() {
  tshark -i lo -l -P -f "udp and (portrange 20000-20999 or portrange 23000-23999)" -w "$WORK/rtp.pcapng" \
    >"$WORK/tshark.log" 2>&1 &
  CAPTURE_PID=$!
  e2e_wait_for "$WORK/tshark.log" 10 "Capturing on" || fail "tshark did not start capturing"
  local _
  for _ in $(seq 1 50); do
    python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"capture probe", ("127.0.0.1", 20999))'
    grep -q " → 20999 " "$WORK/tshark.log" && return 0
    sleep 0.1
  done
  fail "tshark captured nothing sent to it within 5 s"
}

# Runs the calling script ($1, its arguments after it) again in a network namespace of its
# own, whose loopback is up and also carries the addresses in E2E_NETNS_ADDRESSES (each as
# a /32), and exits with what it exits with: nothing else on the machine then sends to its
# ports or shows in its captures. Inside that namespace it sets the loopback up and returns
# 0, or 1 when it cannot; where no namespace can be had (unshare -n needs CAP_SYS_ADMIN) it
# returns 2 and the script runs where it is.
e2e_own_network() {
  if [ -n "${E2E_IN_NETNS:-}" ]; then
    ip link set lo up || return 1
    local a
    for a in ${E2E_NETNS_ADDRESSES:-}; do ip addr add "$a/32" dev lo || return 1; done
    return 0
  fi
  e2e_have unshare && e2e_have ip && unshare -n true 2>/dev/null || return 2
  local rc=0
  VERDICT=delegated
  E2E_IN_NETNS=1 unshare -n bash "$@" || rc=$?
  exit "$rc"
}

# Stops the process $1 (none when empty) and waits for it.
e2e_stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Prints each log in $WORK under a line with its name.
e2e_show_logs() {
  local f
  for f in "$WORK"/*.log; do
    [ -f "$f" ] || continue
    echo "---- $(basename "$f")"
    cat "$f"
  done
}

# Writes linphonec's configuration $1: SIP on 127.0.0.1 alone, over UDP on port $2 and TCP
# on port $3 (0 leaves that transport closed), its Contact on port $4, then the [sip] lines
# $5; media on 127.0.0.1 from the ports $6, then the [rtp] lines $7; no video, no echo
# canceller; then the sections $8.
e2e_linphonerc() {
  cat >"$1" <<CFG
[sip]
sip_port=$2
sip_tcp_port=$3
sip_tls_port=0
bind_address=127.0.0.1
use_ipv6=0
guess_hostname=0
contact=sip:linphone@127.0.0.1:$4
inc_timeout=30
$5
[rtp]
audio_rtp_port=$6
bind_address=127.0.0.1
$7
[video]
capture=0
display=0
[sound]
echocancellation=0
$8
CFG
}

# Starts linphonec with the configuration $1/linphonerc (its HOME $1, its log $1/debug.txt,
# its console $WORK/linphonec.log), taking its commands line by line from a pipe
# (linphonec_do): its file sound card sends the WAV file $4 and records what it plays to $5
# (written out when it quits), and it answers calls by itself. Returns once it listens on
# 127.0.0.1:$2 over $3 (udp or tcp), and fails the caller's run otherwise. Sets
# LINPHONE_PID and LINPHONE_FD.
e2e_start_linphonec() {
  local dir=$1 port=$2 transport=$3 play=$4 record=$5
  mkfifo "$dir/commands"
  # A linphonec that is gone fails the run (linphonec_do) rather than killing it by SIGPIPE.
  trap '' PIPE
  HOME="$dir" linphonec -c "$dir/linphonerc" -d 6 -l "$dir/debug.txt" <"$dir/commands" >"$WORK/linphonec.log" 2>&1 &
  LINPHONE_PID=$!
  exec {LINPHONE_FD}>"$dir/commands"
  linphonec_do "soundcard use files"
  linphonec_do "play $play"
  linphonec_do "record $record"
  linphonec_do "autoanswer enable"
  e2e_wait_for "$WORK/linphonec.log" 20 "Auto answer enabled" || fail "linphonec did not take its commands"
  e2e_wait_for "$dir/debug.txt" 20 "listening point .* on \[sip:127.0.0.1:$port;transport=${transport^^}\]" ||
    fail "linphonec did not listen on 127.0.0.1:$port over ${transport^^}"
}

# A line to linphonec. A linphonec that is gone fails the run (with its console printed)
# rather than killing the script by SIGPIPE.
linphonec_do() { echo "$1" >&"$LINPHONE_FD" 2>/dev/null || fail "linphonec is not running any more"; }

# Asks linphonec to quit, which writes its recording out, and waits for it (killed after
# 15 s); idempotent.
stop_linphonec() {
  [ -n "${LINPHONE_PID:-}" ] || return 0
  if [ -n "${LINPHONE_FD:-}" ]; then
    echo quit >&"$LINPHONE_FD" 2>/dev/null || true
    exec {LINPHONE_FD}>&-
    LINPHONE_FD=
  fi
  local _
  for _ in $(seq 1 150); do
    kill -0 "$LINPHONE_PID" 2>/dev/null || break
    sleep 0.1
  done
  e2e_stop_pid "$LINPHONE_PID"
  LINPHONE_PID=
}

# The matrix rows (matrix.sh with baresip, matrix_linphone.sh with linphonec) share what
# follows; $WORK holds each row's files, E2E_ROW names the row in its verdicts ("matrix
# pcmu.plain.calls"), show_logs (the script's) prints what tells of a failure, and VERDICT
# is set once a verdict is given.

e2e_row_fail() {
  VERDICT=fail
  echo "FAIL $E2E_ROW: $*"
  show_logs
  exit 1
}
e2e_row_skip() { echo "SKIP $E2E_ROW: $*"; exit 77; }
# For the script's exit trap, with the status $1 it exits with and its name $2: a script
# that stops without a verdict (an unset variable, a closed output) still shows the logs.
e2e_row_unfinished() {
  if [ "$1" -ne 0 ] && [ "$1" -ne 77 ] && [ -z "$VERDICT" ]; then
    echo "FAIL $E2E_ROW: $2 stopped with status $1 before a verdict"
    show_logs
  fi
}
# The row's scratch files go when it ends, unless E2E_KEEP is set.
e2e_row_files_done() { if [ -n "${E2E_KEEP:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi; }

# The tones, at the codec's rate $1 so that neither side resamples what it sends: 30 s, more
# than any call. The phone's 1004 Hz goes to $WORK/phone.wav, the far end's 1511 Hz to $2
# (the far end named $3 in a failure).
e2e_matrix_tones() {
  sox -n -r "$1" -c 1 -b 16 "$WORK/phone.wav" synth 30 sine 1004 vol 0.3 || fail "sox could not write the phone's tone"
  sox -n -r "$1" -c 1 -b 16 "$2" synth 30 sine 1511 vol 0.3 || fail "sox could not write $3's tone"
}

# The phone's options for a row offering or answering the codecs $1, its media keyed as
# --srtp $2 says: it sends its tone, records what it hears and wants the far end's tone in
# it, for three seconds of call. Sets phone_opts.
e2e_matrix_phone_opts() {
  phone_opts="--user alice --rtp-ports 20000-20999 --codecs $1 --srtp $2 --play $WORK/phone.wav
  --record $WORK/phone.heard.wav --expect-tone 1511 --min-snr 20 --duration 3 --timeout 30"
}

# The phone's summary in $WORK/phone.log must name the codec $1 and the keying $2 and, when
# $3 is given, the payload type $3. Sets phone_pt to the payload type it reports.
e2e_matrix_phone_summary() {
  grep -qi "^summary: codec $1," "$WORK/phone.log" ||
    fail "the phone did not report $1: $(grep '^summary: codec' "$WORK/phone.log")"
  grep -q "^summary: keying $2" "$WORK/phone.log" ||
    fail "the phone was not keyed $2: $(grep '^summary: keying' "$WORK/phone.log")"
  phone_pt=$(sed -n 's/^summary: codec [^,]*, payload type \([0-9]*\),.*/\1/p' "$WORK/phone.log")
  [ -z "$3" ] || [ "$phone_pt" = "$3" ] || fail "the phone reports payload type $phone_pt, not $3"
}

# The recording $1 measured for the tone $2 at the level of the tone as sent ($3), plus $4 dB
# when given, and for the SNR $min_snr when that is set; matrix_audio.py's lines go to
# $WORK/audio.log. Returns its verdict.
e2e_matrix_measure() {
  local here sent want
  here=$(dirname "${BASH_SOURCE[0]}")
  sent=$(python3 "$here/matrix_audio.py" "$3" "$2" --first 3 | sed -n 's/.*, level \(-*[0-9.]*\) dBFS,.*/\1/p')
  [ -n "$sent" ] || fail "could not measure $3"
  want=$sent
  [ -z "${4:-}" ] || want=$(awk -v a="$sent" -v b="$4" 'BEGIN { print a + b }')
  python3 "$here/matrix_audio.py" "$1" "$2" --hz-tol 1 --level "$want" --level-tol 1 ${min_snr:+--min-snr $min_snr} \
    >>"$WORK/audio.log" 2>&1
}
