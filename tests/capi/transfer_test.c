/*
 * Transfers between three stacks on loopback through the C interface alone:
 * Alice transfers her call with Bob to Carol, blind and after a consultation
 * leg; Bob accepts or refuses; Alice follows the far end's progress. A REFER
 * outside any dialog (a referral) is handed to Bob from a socket the test
 * owns, accepted once and refused once, and its handle goes stale with the
 * answer. The test carries every datagram to the stack whose socket it names.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

/* An event past this limit is dropped in tx_on_event, and a peer's log runs on through all four
   scenarios without being cleared. Once a log is full, tx_find goes on returning older events and
   tx_count stops growing, so added scenarios may need a larger value. */
#define TX_MAX_EVENTS 96
/* Must equal the number of peers main opens: tx_keep reads through every entry of tx_peers, and an
   entry left unopened is a null pointer. */
#define TX_PEERS 3

/* One event flattened into storage of its own, so the checks can read it long after the callback
   has returned. Fields that do not belong to the event's kind stay zero. For a referral, `call`
   holds the handle of the referral itself, the one to accept or refuse. */
typedef struct tx_seen {
    uint32_t kind;
    BrenvoHandle call;
    uint32_t state;
    uint32_t end_reason;
    uint32_t status_code;
    uint32_t attended;
    char target[256];
    char referred_by[128];
} tx_seen;

/* A stack with the log of its events and copies of its latest datagrams. The peer's address is
   given to the stack as callback data, so the struct has to stay where it is until
   capi_peer_close. */
typedef struct tx_peer {
    capi_peer p;
    int count;
    tx_seen events[TX_MAX_EVENTS];
    char last_sent[4096];
    /* Kept apart from last_sent, which the next datagram overwrites; an INVITE can still be
       examined here after its ACK or a NOTIFY has gone out. */
    char last_invite[4096];
} tx_peer;

/* Indexed in step with tx_routes: entry i of both describes the same stack, and tx_carry depends
   on that. */
static tx_peer *tx_peers[TX_PEERS];
/* The single clock of the test, in the stack's milliseconds and starting above zero. tx_settle
   passes its address on, so settling can advance it, while tx_carry passes the value and leaves
   the time as it is. */
static uint64_t tx_now = 1000;
/* What a stack sent to the test's own socket (the far end of a referral). */
static char tx_outside[4096];
/* Filled in by tx_referrals for as long as its socket is open; tx_keep compares destinations with
   it as text. */
static char tx_outside_address[BRENVO_ADDRESS_BYTES];

/* Copies at most room - 1 bytes and terminates the result, cutting longer input: 300 bytes into a
   256-byte target keep 255, with the terminator at index 255. A null source gives an empty text.
   `room` must be at least 1, because room - 1 would otherwise wrap round. */
static void tx_copy(char *to, size_t room, const void *from, size_t len) {
    size_t n = len < room - 1 ? len : room - 1;
    if (from != NULL && n > 0) memcpy(to, from, n);
    to[from != NULL ? n : 0] = '\0';
}

/* Called by each stack with its own tx_peer as user_data. It only records; the scenarios look the
   events up afterwards through tx_find and tx_count. */
static void tx_on_event(const brenvo_event_t *event, void *user_data) {
    tx_peer *peer = (tx_peer *)user_data;
    tx_seen *seen;
    if (peer->count >= TX_MAX_EVENTS) return;
    seen = &peer->events[peer->count++];
    memset(seen, 0, sizeof *seen);
    seen->kind = event->kind;
    seen->call = event->call;
    switch (event->kind) {
        case BRENVO_EVENT_KIND_INCOMING_CALL:
        case BRENVO_EVENT_KIND_CALL_PROGRESS:
        case BRENVO_EVENT_KIND_CALL_CONFIRMED:
        case BRENVO_EVENT_KIND_CALL_ENDED:
            seen->state = event->payload.call.state;
            seen->end_reason = event->payload.call.end_reason;
            seen->status_code = event->payload.call.status_code;
            break;
        /* The three transfer kinds share one payload, so a request's target and the status in a
           later progress report land in the same fields. */
        case BRENVO_EVENT_KIND_TRANSFER_REQUESTED:
        case BRENVO_EVENT_KIND_TRANSFER_PROGRESS:
        case BRENVO_EVENT_KIND_TRANSFER_DONE:
            seen->status_code = event->payload.transfer.status_code;
            seen->attended = event->payload.transfer.attended;
            tx_copy(seen->target, sizeof seen->target, event->payload.transfer.target,
                    event->payload.transfer.target_len);
            break;
        case BRENVO_EVENT_KIND_REFERRAL:
            seen->status_code = event->payload.referral.status_code;
            seen->attended = event->payload.referral.attended;
            tx_copy(seen->target, sizeof seen->target, event->payload.referral.target,
                    event->payload.referral.target_len);
            tx_copy(seen->referred_by, sizeof seen->referred_by, event->payload.referral.referred_by,
                    event->payload.referral.referred_by_len);
            break;
        /* Other kinds are still logged, with their kind and handle alone. */
        default:
            break;
    }
}

/* The last event of `kind` on `call` (any call when BRENVO_HANDLE_NONE), or null. */
static const tx_seen *tx_find(const tx_peer *peer, uint32_t kind, BrenvoHandle call) {
    int i;
    /* Searching from the end lets the newest match win. Earlier scenarios leave their events in
       the log, so a forward search for an incoming call at Carol would find one that ended long
       ago. */
    for (i = peer->count - 1; i >= 0; --i) {
        if (peer->events[i].kind == kind && (call == BRENVO_HANDLE_NONE || peer->events[i].call == call)) {
            return &peer->events[i];
        }
    }
    return NULL;
}

/* Counts over the whole log, earlier scenarios included. Callers therefore take a count before the
   step under test and compare with that count plus one, unless the handle already narrows the
   search to one call. */
static int tx_count(const tx_peer *peer, uint32_t kind, BrenvoHandle call) {
    int i, n = 0;
    for (i = 0; i < peer->count; ++i) {
        if (peer->events[i].kind == kind && (call == BRENVO_HANDLE_NONE || peer->events[i].call == call)) ++n;
    }
    return n;
}

/* Serves as offer and as answer, for every call here. Its length is taken with strlen, which
   leaves out the terminator; sizeof would count it. */
static const char tx_sdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

/* Copies of the peers' routes, laid out as the plain array that capi_carry and capi_settle take. */
static capi_route tx_routes[TX_PEERS];

/* Brings up one stack: prepare the setup, adjust it, start, add the account, then enter the peer
   in the shared tables. Any failure returns -1 before the tables are touched. The index gives each
   peer its own byte for capi_peer_init: 9, 49 and 89 for 0, 1 and 2. */
static int tx_open(tx_peer *peer, const char *name, int index) {
    capi_stack_setup setup;
    memset(peer, 0, sizeof *peer);
    if (capi_peer_init(&peer->p, name, (uint8_t)(9 + 40 * index), tx_on_event, peer, &setup) != 0) return -1;
    /* Has to be set between init, which fills the setup, and start, which takes it. tx_referrals
       relies on Bob's stack reporting a REFER that belongs to no call. */
    setup.config.referrals = BRENVO_TOGGLE_ON;
    if (capi_peer_start(&peer->p, &setup) != 0) return -1;
    /* Every call names its next hop in `destination`; the account never registers. */
    if (capi_peer_account(&peer->p, &peer->p) != BRENVO_STATUS_OK) return -1;
    tx_peers[index] = peer;
    tx_routes[index] = peer->p.route;
    return 0;
}

/* Keeps what each stack sent last (and its last INVITE), and what reached the test's own socket. */
static void tx_keep(const capi_route *from, const char *destination, const uint8_t *data, size_t len,
                    void *user_data) {
    int i;
    (void)user_data;
    for (i = 0; i < TX_PEERS; ++i) {
        tx_peer *peer = tx_peers[i];
        /* The sender is recognised by its stack handle, so each datagram is filed under one peer. */
        if (peer->p.stack != from->stack) continue;
        tx_copy(peer->last_sent, sizeof peer->last_sent, data, len);
        /* The length test comes first so that memcmp does not read past a short datagram.
           Responses to an INVITE begin with SIP/2.0 and so do not replace the stored request. */
        if (len > 7 && memcmp(data, "INVITE ", 7) == 0) tx_copy(peer->last_invite, sizeof peer->last_invite, data, len);
    }
    if (strcmp(destination, tx_outside_address) == 0) tx_copy(tx_outside, sizeof tx_outside, data, len);
}

/* Hands every datagram the peer has to send to the stack it names; the count carried. */
static int tx_carry(const tx_peer *from) {
    int i;
    /* The empty loop looks up the peer's index. The peer must have been through tx_open: for an
       unknown one i would end at TX_PEERS, outside tx_routes. Unlike tx_settle, this carries for
       one stack and leaves the clock alone, which lets a check see exactly what the preceding call
       sent. */
    for (i = 0; i < TX_PEERS && tx_peers[i] != from; ++i) {
    }
    return capi_carry(&tx_routes[i], tx_routes, TX_PEERS, tx_now, tx_keep, NULL);
}

/* Polls every stack and carries their datagrams until nothing moves. */
static void tx_settle(void) { capi_settle(tx_routes, TX_PEERS, &tx_now, 30, tx_keep, NULL); }

/* Builds a valid record that a test then spoils in one field, calling this again to undo the
   damage. The record borrows its texts: target and next_hop must outlive its use. A null target
   suits brenvo_call_accept_transfer, where the REFER supplies the target. */
static void tx_config(brenvo_call_config_t *c, const char *target, const tx_peer *next_hop) {
    memset(c, 0, sizeof *c);
    if (next_hop != NULL) {
        c->destination = next_hop->p.sip.address;
        c->destination_len = strlen(next_hop->p.sip.address);
    }
    c->size = sizeof *c;
    c->target = target;
    c->target_len = target != NULL ? strlen(target) : 0;
    c->sdp = (const uint8_t *)tx_sdp;
    c->sdp_len = strlen(tx_sdp);
}

/* Asks the stack for the state as it is now, where the log tells only what was reported along the
   way. */
static uint32_t tx_state(const tx_peer *peer, BrenvoHandle call) {
    uint32_t state = 0;
    CAPI_CHECK_STATUS(brenvo_call_state(peer->p.stack, call, &state), BRENVO_STATUS_OK);
    return state;
}

/* `from` calls `to`, `to` answers; the two handles. */
static void tx_connect(tx_peer *from, tx_peer *to, BrenvoHandle *out, BrenvoHandle *in) {
    brenvo_call_config_t c;
    const tx_seen *seen;
    tx_config(&c, to->p.aor, to);
    *out = BRENVO_HANDLE_NONE;
    CAPI_CHECK_STATUS(brenvo_call_place(from->p.stack, from->p.account, &c, out, tx_now), BRENVO_STATUS_OK);
    tx_settle();
    /* The settle above must have delivered the INVITE before this lookup. The newest incoming call
       is taken to be this one, which holds as long as nobody else is calling `to` at the same
       moment. */
    seen = tx_find(to, BRENVO_EVENT_KIND_INCOMING_CALL, BRENVO_HANDLE_NONE);
    CAPI_CHECK(seen != NULL);
    *in = seen != NULL ? seen->call : BRENVO_HANDLE_NONE;
    CAPI_CHECK_STATUS(brenvo_call_answer(to->p.stack, *in, (const uint8_t *)tx_sdp, strlen(tx_sdp), tx_now),
                      BRENVO_STATUS_OK);
    /* Carries the answer and its acknowledgement; both ends are expected to be confirmed only
       after this. */
    tx_settle();
    CAPI_CHECK(tx_state(from, *out) == BRENVO_CALL_STATE_CONFIRMED);
    CAPI_CHECK(tx_state(to, *in) == BRENVO_CALL_STATE_CONFIRMED);
}

/* The newest incoming call on `peer` that is not `except`. */
static BrenvoHandle tx_incoming(const tx_peer *peer, BrenvoHandle except) {
    const tx_seen *seen = tx_find(peer, BRENVO_EVENT_KIND_INCOMING_CALL, BRENVO_HANDLE_NONE);
    CAPI_CHECK(seen != NULL && seen->call != except);
    return seen != NULL ? seen->call : BRENVO_HANDLE_NONE;
}

/* Runs a blind transfer from end to end: refused arguments on Alice's side, the REFER, refused
   answers on Bob's side, the accepted transfer, then Carol's ringing and answer as reported back
   to Alice. The refused calls are placed midway on purpose, since the transfer must still succeed
   after them. */
static void tx_blind(tx_peer *alice, tx_peer *bob, tx_peer *carol) {
    BrenvoHandle ab = BRENVO_HANDLE_NONE, ba = BRENVO_HANDLE_NONE, placed = BRENVO_HANDLE_NONE;
    BrenvoHandle at_carol, bogus = BRENVO_HANDLE_NONE;
    brenvo_call_config_t c;
    const tx_seen *seen;
    int carol_calls = tx_count(carol, BRENVO_EVENT_KIND_INCOMING_CALL, BRENVO_HANDLE_NONE);

    tx_connect(alice, bob, &ab, &ba);

    /* The target is read only after the stack and the call: a bad stack is what is reported. */
    CAPI_CHECK_STATUS(brenvo_call_transfer(0, ab, NULL, 5, tx_now), BRENVO_STATUS_INVALID_HANDLE);
    /* The pointer is good, but a length of 0 counts as no target given. */
    CAPI_CHECK_STATUS(brenvo_call_transfer(alice->p.stack, ab, carol->p.aor, 0, tx_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("target is required and was not given");
    CAPI_CHECK_STATUS(brenvo_call_transfer(alice->p.stack, ab, "carol", 5, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    /* Only the first 39 characters are compared, up to and including the space after the colon;
       the detail that follows is left free. */
    CAPI_CHECK(strncmp(capi_last_error(), "target is \"carol\", which is not a URI: ", 39) == 0);
    /* The account's handle is live but of the wrong kind, and is refused just like a handle that
       names nothing. */
    CAPI_CHECK_STATUS(
        brenvo_call_transfer(alice->p.stack, alice->p.account, carol->p.aor, strlen(carol->p.aor), tx_now),
        BRENVO_STATUS_INVALID_HANDLE);

    CAPI_CHECK_STATUS(brenvo_call_transfer(alice->p.stack, ab, carol->p.aor, strlen(carol->p.aor), tx_now),
                      BRENVO_STATUS_OK);
    /* Carried rather than settled, so that the REFER is still Alice's last datagram when the next
       lines read it. */
    CAPI_CHECK(tx_carry(alice) == 1);
    CAPI_CHECK(strncmp(alice->last_sent, "REFER ", 6) == 0);
    CAPI_CHECK(strstr(alice->last_sent, "Refer-To: <") != NULL);
    /* One transfer at a time on a call. */
    CAPI_CHECK_STATUS(brenvo_call_transfer(alice->p.stack, ab, carol->p.aor, strlen(carol->p.aor), tx_now),
                      BRENVO_STATUS_WRONG_STATE);
    tx_settle();
    /* The event is looked up under `ba`, Bob's handle for the call. `ab` means something in
       Alice's stack alone. */
    seen = tx_find(bob, BRENVO_EVENT_KIND_TRANSFER_REQUESTED, ba);
    CAPI_CHECK(seen != NULL);
    if (seen != NULL) {
        CAPI_CHECK(seen->attended == 0);
        CAPI_CHECK(capi_text_equal(seen->target, carol->p.aor));
    }

    /* Refusals of the answer, each before anything is sent; the REFER keeps waiting. */
    CAPI_CHECK_STATUS(brenvo_call_reject_transfer(bob->p.stack, ba, 99, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("99 is not a SIP status code");
    /* 70000 does not fit in 16 bits and would shrink to 4464 there, so the message must show the
       number as it was passed in. */
    CAPI_CHECK_STATUS(brenvo_call_reject_transfer(bob->p.stack, ba, 70000, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("70000 is not a SIP status code");
    /* 200 is a real status code and passes the first test, but lies outside the 300 to 699 that
       can refuse. */
    CAPI_CHECK_STATUS(brenvo_call_reject_transfer(bob->p.stack, ba, 200, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("200 does not refuse anything: a refusal is 300 to 699");
    CAPI_CHECK_STATUS(brenvo_call_accept_transfer(bob->p.stack, ba, NULL, &placed, tx_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    tx_config(&c, NULL, carol);
    /* A length without a pointer is enough to be refused. The stack handle below is 0, yet the
       argument is what gets reported: here the record is checked before the stack, the reverse of
       brenvo_call_transfer above. */
    c.target_len = 3;
    CAPI_CHECK_STATUS(brenvo_call_accept_transfer(0, ba, &c, &placed, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "target is not read here: brenvo_call_accept_transfer places", 59) == 0);
    tx_config(&c, NULL, carol);
    c.focus = 1;
    CAPI_CHECK_STATUS(brenvo_call_accept_transfer(0, ba, &c, &placed, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "focus is not read here: a transferred call", 42) == 0);
    /* `c` still has focus set to 1, so this also shows that a missing out pointer is reported
       ahead of a bad field in the record. */
    CAPI_CHECK_STATUS(brenvo_call_accept_transfer(bob->p.stack, ba, &c, NULL, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("out_placed is null");
    tx_config(&c, NULL, carol);
    c.sdp_len = 0;
    CAPI_CHECK_STATUS(brenvo_call_accept_transfer(bob->p.stack, ba, &c, &placed, tx_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "a call placed from here carries an offer", 40) == 0);
    CAPI_CHECK(placed == BRENVO_HANDLE_NONE);
    /* Nothing is waiting to be sent, which proves that none of the refused answers reached the
       wire. */
    CAPI_CHECK(tx_carry(bob) == 0);

    /* A target pointer with no length is ignored; follow_redirects is not read. */
    tx_config(&c, "ignored", carol);
    c.target_len = 0;
    c.follow_redirects = 7;
    CAPI_CHECK_STATUS(brenvo_call_accept_transfer(bob->p.stack, ba, &c, &placed, tx_now), BRENVO_STATUS_OK);
    /* The new call to Carol has a handle of its own; the call that carried the REFER keeps `ba`. */
    CAPI_CHECK(placed != BRENVO_HANDLE_NONE && placed != ba);
    /* The transfer is answered: a second answer finds nothing to answer. */
    CAPI_CHECK(brenvo_call_accept_transfer(bob->p.stack, ba, &c, &bogus, tx_now) != BRENVO_STATUS_OK);
    CAPI_CHECK(bogus == BRENVO_HANDLE_NONE);
    tx_settle();
    CAPI_CHECK(tx_count(carol, BRENVO_EVENT_KIND_INCOMING_CALL, BRENVO_HANDLE_NONE) == carol_calls + 1);
    at_carol = tx_incoming(carol, BRENVO_HANDLE_NONE);
    /* Ringing without a body sends the 180 that Bob's stack passes on to Alice as progress. The
       settle after it covers both hops, Carol to Bob and Bob to Alice. */
    CAPI_CHECK_STATUS(brenvo_call_ring(carol->p.stack, at_carol, NULL, 0, tx_now), BRENVO_STATUS_OK);
    tx_settle();
    /* Alice hears how the far end's call goes: the ringing, then the answer. */
    seen = tx_find(alice, BRENVO_EVENT_KIND_TRANSFER_PROGRESS, ab);
    CAPI_CHECK(seen != NULL && seen->status_code == 180);
    /* A provisional status must not finish the transfer; the final answer does so, and the count
       below allows one such event. */
    CAPI_CHECK(tx_find(alice, BRENVO_EVENT_KIND_TRANSFER_DONE, ab) == NULL);
    CAPI_CHECK_STATUS(brenvo_call_answer(carol->p.stack, at_carol, (const uint8_t *)tx_sdp, strlen(tx_sdp), tx_now),
                      BRENVO_STATUS_OK);
    tx_settle();
    CAPI_CHECK(tx_state(bob, placed) == BRENVO_CALL_STATE_CONFIRMED);
    seen = tx_find(alice, BRENVO_EVENT_KIND_TRANSFER_DONE, ab);
    CAPI_CHECK(seen != NULL && seen->status_code == 200);
    CAPI_CHECK(tx_count(alice, BRENVO_EVENT_KIND_TRANSFER_DONE, ab) == 1);

    /* Ending what is left. */
    if (brenvo_call_hangup(alice->p.stack, ab, tx_now) == BRENVO_STATUS_OK) tx_settle();
    if (brenvo_call_hangup(bob->p.stack, placed, tx_now) == BRENVO_STATUS_OK) tx_settle();
    CAPI_CHECK(tx_find(carol, BRENVO_EVENT_KIND_CALL_ENDED, at_carol) != NULL);
}

/* Bob turns the transfer down. Carol is never called: she lends only her address as the target. */
static void tx_refused(tx_peer *alice, tx_peer *bob, tx_peer *carol) {
    BrenvoHandle ab = BRENVO_HANDLE_NONE, ba = BRENVO_HANDLE_NONE;
    const tx_seen *seen;
    tx_connect(alice, bob, &ab, &ba);
    CAPI_CHECK_STATUS(brenvo_call_transfer(alice->p.stack, ab, carol->p.aor, strlen(carol->p.aor), tx_now),
                      BRENVO_STATUS_OK);
    tx_settle();
    CAPI_CHECK(tx_find(bob, BRENVO_EVENT_KIND_TRANSFER_REQUESTED, ba) != NULL);
    CAPI_CHECK_STATUS(brenvo_call_reject_transfer(bob->p.stack, ba, 603, tx_now), BRENVO_STATUS_OK);
    /* One datagram, the response to the REFER. Settling first could let later traffic replace it
       in last_sent. */
    CAPI_CHECK(tx_carry(bob) == 1);
    CAPI_CHECK(strncmp(bob->last_sent, "SIP/2.0 603", 11) == 0);
    tx_settle();
    seen = tx_find(alice, BRENVO_EVENT_KIND_TRANSFER_DONE, ab);
    CAPI_CHECK(seen != NULL && seen->status_code == 603);
    /* The call goes on after a refused transfer, and another transfer may follow. */
    CAPI_CHECK(tx_state(alice, ab) == BRENVO_CALL_STATE_CONFIRMED);
    CAPI_CHECK(tx_state(bob, ba) == BRENVO_CALL_STATE_CONFIRMED);
    /* Ends the call so that the next scenario connects Alice and Bob afresh. */
    CAPI_CHECK_STATUS(brenvo_call_hangup(alice->p.stack, ab, tx_now), BRENVO_STATUS_OK);
    tx_settle();
}

/* Alice keeps her call with Bob, opens a second leg to Carol from it, and then asks Bob to replace
   that leg. It uses more handles than the blind case: `ab` and `leg` in Alice's stack, `ba` and
   `placed` in Bob's, `leg_at_carol` in Carol's. */
static void tx_attended(tx_peer *alice, tx_peer *bob, tx_peer *carol) {
    BrenvoHandle ab = BRENVO_HANDLE_NONE, ba = BRENVO_HANDLE_NONE, leg = BRENVO_HANDLE_NONE;
    BrenvoHandle second = BRENVO_HANDLE_NONE, placed = BRENVO_HANDLE_NONE, leg_at_carol;
    brenvo_call_config_t c;
    const tx_seen *seen;

    tx_connect(alice, bob, &ab, &ba);

    /* Checks of the consultation's record come before the stack. */
    CAPI_CHECK_STATUS(brenvo_call_consult(0, ab, NULL, &leg, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    tx_config(&c, carol->p.aor, carol);
    CAPI_CHECK_STATUS(brenvo_call_consult(0, ab, &c, NULL, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("out_consultation is null");
    /* The rest of the record is still valid, so srtp is the one thing left to complain about. */
    c.srtp = 9;
    CAPI_CHECK_STATUS(brenvo_call_consult(0, ab, &c, &leg, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "srtp is 9", 9) == 0);
    tx_config(&c, carol->p.aor, carol);
    /* With the offer removed and a media address given, the request is well formed but beyond this
       build, hence NOT_SUPPORTED and not INVALID_ARGUMENT. */
    c.sdp_len = 0;
    c.media_address = "127.0.0.1:40010";
    c.media_address_len = strlen(c.media_address);
    CAPI_CHECK_STATUS(brenvo_call_consult(0, ab, &c, &leg, tx_now), BRENVO_STATUS_NOT_SUPPORTED);
    CAPI_CHECK_ERROR("media_address is set and this build cannot manage the media of a consultation leg; place it "
                     "with sdp and run its audio in the application");
    tx_config(&c, carol->p.aor, carol);
    c.text_address = "";
    /* A non-null pointer counts as set even with length 0, unlike the target passed to
       brenvo_call_accept_transfer, where a zero length means ignored. */
    c.text_address_len = 0;
    CAPI_CHECK_STATUS(brenvo_call_consult(0, ab, &c, &leg, tx_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "text_address is set without media_address", 41) == 0);
    CAPI_CHECK(leg == BRENVO_HANDLE_NONE);

    tx_config(&c, carol->p.aor, carol);
    CAPI_CHECK_STATUS(brenvo_call_consult(alice->p.stack, ab, &c, &leg, tx_now), BRENVO_STATUS_OK);
    CAPI_CHECK(leg != BRENVO_HANDLE_NONE && leg != ab);
    /* One consultation at a time, from either call. */
    CAPI_CHECK_STATUS(brenvo_call_consult(alice->p.stack, ab, &c, &second, tx_now), BRENVO_STATUS_WRONG_STATE);
    CAPI_CHECK(second == BRENVO_HANDLE_NONE);
    /* A leg still calling cannot be the call to replace. */
    CAPI_CHECK_STATUS(brenvo_call_transfer_to(alice->p.stack, ab, leg, tx_now), BRENVO_STATUS_WRONG_STATE);
    CAPI_CHECK_ERROR("the call is calling");
    tx_settle();
    leg_at_carol = tx_incoming(carol, BRENVO_HANDLE_NONE);
    CAPI_CHECK_STATUS(brenvo_call_answer(carol->p.stack, leg_at_carol, (const uint8_t *)tx_sdp, strlen(tx_sdp), tx_now),
                      BRENVO_STATUS_OK);
    tx_settle();
    /* Consulting is Alice's own view of the leg. Carol's stack sees an ordinary confirmed call, as
       checked near the end. */
    CAPI_CHECK(tx_state(alice, leg) == BRENVO_CALL_STATE_CONSULTING);
    CAPI_CHECK(tx_state(alice, ab) == BRENVO_CALL_STATE_CONFIRMED);

    /* A bad `call` is reported before a bad `other`. */
    CAPI_CHECK_STATUS(brenvo_call_transfer_to(alice->p.stack, alice->p.account, alice->p.stack, tx_now),
                      BRENVO_STATUS_INVALID_HANDLE);
    CAPI_CHECK_ERROR("this handle names an account, and that is not what was asked for here");
    CAPI_CHECK_STATUS(brenvo_call_transfer_to(alice->p.stack, ab, leg, tx_now), BRENVO_STATUS_OK);
    CAPI_CHECK(tx_carry(alice) == 1);
    CAPI_CHECK(strncmp(alice->last_sent, "REFER ", 6) == 0);
    /* The leg's dialog travels as a Replaces header inside the Refer-To URI; Bob's event reports
       such a request as attended. */
    CAPI_CHECK(strstr(alice->last_sent, "?Replaces=") != NULL);
    tx_settle();
    seen = tx_find(bob, BRENVO_EVENT_KIND_TRANSFER_REQUESTED, ba);
    CAPI_CHECK(seen != NULL && seen->attended == 1);
    CAPI_CHECK(seen != NULL && strncmp(seen->target, "sip:carol@", 10) == 0);

    /* Bob's INVITE names the leg's dialog in Replaces. Carol lets only the replaced call's own peer replace
     * it, and Bob is not Alice: she refuses 403, and the far end's refusal comes back to Alice as the end of
     * her transfer, while her leg with Carol and her call with Bob stay up. */
    tx_config(&c, NULL, carol);
    CAPI_CHECK_STATUS(brenvo_call_accept_transfer(bob->p.stack, ba, &c, &placed, tx_now), BRENVO_STATUS_OK);
    CAPI_CHECK(placed != BRENVO_HANDLE_NONE);
    tx_settle();
    /* Read from last_invite because Bob has sent more since, at least the ACK for the 403. */
    CAPI_CHECK(strncmp(bob->last_invite, "INVITE sip:carol@", 17) == 0);
    CAPI_CHECK(strstr(bob->last_invite, "\r\nReplaces: ") != NULL);
    CAPI_CHECK(strstr(bob->last_invite, "\r\nReferred-By: ") != NULL);
    CAPI_CHECK(strncmp(carol->last_sent, "SIP/2.0 403", 11) == 0);
    seen = tx_find(bob, BRENVO_EVENT_KIND_CALL_ENDED, placed);
    CAPI_CHECK(seen != NULL && seen->status_code == 403);
    seen = tx_find(alice, BRENVO_EVENT_KIND_TRANSFER_DONE, ab);
    CAPI_CHECK(seen != NULL && seen->status_code == 403);
    CAPI_CHECK(tx_state(alice, leg) == BRENVO_CALL_STATE_CONSULTING);
    CAPI_CHECK(tx_state(carol, leg_at_carol) == BRENVO_CALL_STATE_CONFIRMED);

    /* Both calls survived the failed transfer, so both have to be hung up; a single settle
       delivers the two endings. */
    CAPI_CHECK_STATUS(brenvo_call_hangup(alice->p.stack, leg, tx_now), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_hangup(alice->p.stack, ab, tx_now), BRENVO_STATUS_OK);
    tx_settle();
    CAPI_CHECK(tx_find(carol, BRENVO_EVENT_KIND_CALL_ENDED, leg_at_carol) != NULL);
    CAPI_CHECK(tx_find(bob, BRENVO_EVENT_KIND_CALL_ENDED, ba) != NULL);
}

/* A REFER outside any dialog from the test's own socket: Bob answers it as a referral. */
static BrenvoHandle tx_referral(tx_peer *bob, const capi_socket *outside, const char *target, int number) {
    char request[2048];
    const tx_seen *seen;
    int before = tx_count(bob, BRENVO_EVENT_KIND_REFERRAL, BRENVO_HANDLE_NONE);
    /* `number` goes into the branch, the From tag and the Call-ID, so 1 gives z9hG4bK-referral-1,
       d1 and referral-1. Reusing a number would make the second REFER look like a retransmission
       of the first. The To header has no tag, which places the request outside any dialog, and Via
       and Contact name the test's socket so that replies and NOTIFYs are addressed there. */
    sprintf(request,
            "REFER %s SIP/2.0\r\n"
            "Via: SIP/2.0/UDP %s;branch=z9hG4bK-referral-%d\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:dave@%s>;tag=d%d\r\n"
            "To: <%s>\r\n"
            "Call-ID: referral-%d@127.0.0.1\r\n"
            "CSeq: 1 REFER\r\n"
            "Contact: <sip:dave@%s>\r\n"
            "Refer-To: <%s>\r\n"
            "Referred-By: <sip:dave@%s>\r\n"
            "Content-Length: 0\r\n\r\n",
            bob->p.aor, outside->address, number, outside->address, number, bob->p.aor, number, outside->address,
            target, outside->address);
    /* The request is put straight into Bob's stack with the socket's address as its source; it
       does not travel through the socket. */
    CAPI_CHECK_STATUS(
        brenvo_stack_receive_datagram(bob->p.stack, BRENVO_TRANSPORT_MAIN, (const uint8_t *)request, strlen(request),
                                      outside->address, strlen(outside->address), NULL, 0, tx_now),
        BRENVO_STATUS_OK);
    tx_settle();
    CAPI_CHECK(tx_count(bob, BRENVO_EVENT_KIND_REFERRAL, BRENVO_HANDLE_NONE) == before + 1);
    seen = tx_find(bob, BRENVO_EVENT_KIND_REFERRAL, BRENVO_HANDLE_NONE);
    if (seen == NULL) return BRENVO_HANDLE_NONE;
    CAPI_CHECK(seen->status_code == 0 && seen->attended == 0);
    CAPI_CHECK(capi_text_equal(seen->target, target));
    CAPI_CHECK(strncmp(seen->referred_by, "<sip:dave@", 10) == 0);
    CAPI_CHECK(seen->call != BRENVO_HANDLE_NONE);
    /* This handle names the waiting referral and not a call. It lasts until the referral is
       accepted or refused. */
    return seen->call;
}

static void tx_referrals(tx_peer *bob, tx_peer *carol, tx_peer *alice) {
    capi_socket outside;
    BrenvoHandle referral, placed = BRENVO_HANDLE_NONE, other = BRENVO_HANDLE_NONE, at_carol;
    brenvo_call_config_t c;
    brenvo_header_t replaces;
    int carol_calls;

    if (capi_udp_open(&outside) != 0) {
        CAPI_CHECK(0);
        return;
    }
    /* Must be in place before the first referral, or tx_keep would not recognise Bob's replies to
       it. */
    strcpy(tx_outside_address, outside.address);

    referral = tx_referral(bob, &outside, carol->p.aor, 1);
    /* No final response may have gone out yet: either nothing was captured or it is a 1xx. */
    CAPI_CHECK(strncmp(tx_outside, "SIP/2.0 ", 8) != 0 || strncmp(tx_outside, "SIP/2.0 1", 9) == 0);
    /* A referral is taken only by brenvo_call_accept_transfer. */
    tx_connect(alice, bob, &other, &placed);
    CAPI_CHECK_STATUS(brenvo_call_accept_transfer_placed(bob->p.stack, referral, placed, tx_now),
                      BRENVO_STATUS_WRONG_STATE);
    CAPI_CHECK_ERROR("a referral asks this end to place the call it names: take it with brenvo_call_accept_transfer");
    CAPI_CHECK_STATUS(brenvo_call_hangup(bob->p.stack, placed, tx_now), BRENVO_STATUS_OK);
    tx_settle();
    /* Cleared because the check after the refused accept expects to find the handle untouched. */
    placed = BRENVO_HANDLE_NONE;
    /* A Replaces of the application's own is refused, and the REFER still waits. */
    tx_config(&c, NULL, carol);
    replaces.name = "Replaces";
    replaces.name_len = 8;
    replaces.value = "abc;to-tag=1;from-tag=2";
    replaces.value_len = strlen(replaces.value);
    c.headers = &replaces;
    c.headers_len = 1;
    CAPI_CHECK_STATUS(brenvo_call_accept_transfer(bob->p.stack, referral, &c, &placed, tx_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(placed == BRENVO_HANDLE_NONE);

    carol_calls = tx_count(carol, BRENVO_EVENT_KIND_INCOMING_CALL, BRENVO_HANDLE_NONE);
    tx_config(&c, NULL, carol);
    CAPI_CHECK_STATUS(brenvo_call_accept_transfer(bob->p.stack, referral, &c, &placed, tx_now), BRENVO_STATUS_OK);
    CAPI_CHECK(placed != BRENVO_HANDLE_NONE && placed != referral);
    /* The answered referral's handle is gone at once. */
    CAPI_CHECK_STATUS(brenvo_call_reject_transfer(bob->p.stack, referral, 603, tx_now), BRENVO_STATUS_STALE_HANDLE);
    CAPI_CHECK_ERROR("what the handle named is gone");
    tx_settle();
    /* tx_outside holds just the latest datagram, so a NOTIFY here means Bob has moved on from
       answering the REFER to reporting on the call he placed. */
    CAPI_CHECK(strncmp(tx_outside, "NOTIFY ", 7) == 0);
    CAPI_CHECK(tx_count(carol, BRENVO_EVENT_KIND_INCOMING_CALL, BRENVO_HANDLE_NONE) == carol_calls + 1);
    at_carol = tx_incoming(carol, BRENVO_HANDLE_NONE);
    /* Carol has not answered, so this withdraws a call still being set up, and she must see it end
       all the same. */
    CAPI_CHECK_STATUS(brenvo_call_hangup(bob->p.stack, placed, tx_now), BRENVO_STATUS_OK);
    tx_settle();
    CAPI_CHECK(tx_find(carol, BRENVO_EVENT_KIND_CALL_ENDED, at_carol) != NULL);

    /* A second referral refused: the REFER gets the application's status and the handle goes stale. */
    referral = tx_referral(bob, &outside, carol->p.aor, 2);
    CAPI_CHECK_STATUS(brenvo_call_reject_transfer(bob->p.stack, referral, 603, tx_now), BRENVO_STATUS_OK);
    tx_carry(bob);
    CAPI_CHECK(strncmp(tx_outside, "SIP/2.0 603", 11) == 0);
    /* The CSeq ties the captured 603 to the REFER itself. */
    CAPI_CHECK(strstr(tx_outside, "CSeq: 1 REFER") != NULL);
    CAPI_CHECK_STATUS(brenvo_call_reject_transfer(bob->p.stack, referral, 603, tx_now), BRENVO_STATUS_STALE_HANDLE);
    /* Stops tx_keep from matching once the socket is gone. */
    tx_outside_address[0] = '\0';
    capi_socket_close(&outside);
}

int main(void) {
    tx_peer *alice = (tx_peer *)calloc(1, sizeof *alice);
    tx_peer *bob = (tx_peer *)calloc(1, sizeof *bob);
    tx_peer *carol = (tx_peer *)calloc(1, sizeof *carol);
    int i;
    /* The null checks come first because tx_open clears the struct it is given. The indexes 0, 1
       and 2 fill the shared tables completely, which must be done before the first tx_settle. */
    if (alice == NULL || bob == NULL || carol == NULL || tx_open(alice, "alice", 0) != 0 ||
        tx_open(bob, "bob", 1) != 0 || tx_open(carol, "carol", 2) != 0) {
        printf("cannot set up the three stacks: %s\n", capi_last_error());
        return 1;
    }
    tx_settle();

    /* The scenarios share the stacks, the clock and the logs, so each one hangs up its calls
       before it returns. */
    tx_blind(alice, bob, carol);
    tx_refused(alice, bob, carol);
    tx_attended(alice, bob, carol);
    tx_referrals(bob, carol, alice);

    for (i = 0; i < TX_PEERS; ++i) {
        /* Every stack is closed before any peer is freed, since the peer is both its callback data
           and the home of its capi_peer. */
        capi_peer_close(&tx_peers[i]->p);
    }
    free(alice);
    free(bob);
    free(carol);
    return capi_finish("capi_transfer");
}
