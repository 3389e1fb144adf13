# Shell helpers shared by scripts/demo.sh and the end-to-end tests: free ports,
# a kamailio registrar and proxy on loopback with a generated configuration,
# and two brenvo_phone processes calling each other.
#
# Source it with PHONE set to the brenvo_phone program and WORK to a scratch directory.

e2e_free_port() {
  # A UDP port the system hands out now that is free over TCP too (a phone with a stream
  # transport listens on both); the RTP range of the phones lies elsewhere.
  python3 -c '
import socket
for _ in range(50):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        t.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break
'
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
