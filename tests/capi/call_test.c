/*
 * Two stacks calling each other over loopback through the C interface alone:
 * each has its own socket and account; the test carries every datagram one
 * stack hands out to the other, as an application owning the sockets would.
 * Placing, ringing, answering, hanging up with a Reason, rejecting,
 * redirecting, the members of the events on both sides, the checks that come
 * before the stack is looked at, call handles going stale with the call, and
 * a signed call verified against the trust anchors the callee's stack was given.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

#define CAPI_MAX_EVENTS 256

typedef struct cl_seen {
    uint32_t kind;
    BrenvoHandle call;
    BrenvoHandle account;
    uint32_t state;
    uint32_t end_reason;
    uint32_t status_code;
    uint32_t cause_sip;
    uint32_t cause_q850;
    char cause_text[64];
    char from_uri[128];
    char to_uri[128];
    char first_line[64];
    /* Caller verification. */
    uint32_t stage;
    uint32_t outcome;
    uint32_t failure;
    uint32_t attestation;
    char orig[32];
    char certificate_url[96];
} cl_seen;

typedef struct cl_peer {
    capi_peer p;
    int count;
    cl_seen events[CAPI_MAX_EVENTS];
    /* The last message this stack sent, and the last response it was handed, with a NUL. */
    char last_sent[4096];
    char last_received[4096];
} cl_peer;

static uint64_t cl_now = 1000;

static void cl_copy(char *to, size_t room, const uint8_t *from, size_t len) {
    size_t n = len < room - 1 ? len : room - 1;
    if (from != NULL && n > 0) memcpy(to, from, n);
    to[from != NULL ? n : 0] = '\0';
}

static void cl_on_event(const brenvo_event_t *event, void *user_data) {
    cl_peer *peer = (cl_peer *)user_data;
    cl_seen *seen;
    if (peer->count >= CAPI_MAX_EVENTS) return;
    seen = &peer->events[peer->count++];
    memset(seen, 0, sizeof *seen);
    seen->kind = event->kind;
    seen->call = event->call;
    seen->account = event->account;
    if (event->message != NULL) {
        size_t n = 0;
        while (n < event->message_len && n < sizeof seen->first_line - 1 && event->message[n] != '\r') ++n;
        cl_copy(seen->first_line, sizeof seen->first_line, event->message, n);
    }
    if (event->kind == BRENVO_EVENT_KIND_INCOMING_CALL || event->kind == BRENVO_EVENT_KIND_CALL_PROGRESS ||
        event->kind == BRENVO_EVENT_KIND_CALL_CONFIRMED || event->kind == BRENVO_EVENT_KIND_CALL_ENDED) {
        const brenvo_call_event_t *c = &event->payload.call;
        seen->state = c->state;
        seen->end_reason = c->end_reason;
        seen->status_code = c->status_code;
        seen->cause_sip = c->cause_sip;
        seen->cause_q850 = c->cause_q850;
        cl_copy(seen->cause_text, sizeof seen->cause_text, c->cause_text, c->cause_text_len);
        cl_copy(seen->from_uri, sizeof seen->from_uri, c->from_uri, c->from_uri_len);
        cl_copy(seen->to_uri, sizeof seen->to_uri, c->to_uri, c->to_uri_len);
    }
    if (event->kind == BRENVO_EVENT_KIND_CALLER_VERIFICATION) {
        const brenvo_verification_event_t *v = &event->payload.verification;
        seen->stage = v->stage;
        seen->outcome = v->outcome;
        seen->failure = v->failure;
        seen->attestation = v->attestation;
        cl_copy(seen->orig, sizeof seen->orig, (const uint8_t *)v->orig, v->orig_len);
        cl_copy(seen->certificate_url, sizeof seen->certificate_url, (const uint8_t *)v->certificate_url,
                  v->certificate_url_len);
    }
}

/* The last event of `kind`, or null. */
static const cl_seen *cl_find(const cl_peer *peer, uint32_t kind) {
    int i;
    for (i = peer->count - 1; i >= 0; --i) {
        if (peer->events[i].kind == kind) return &peer->events[i];
    }
    return NULL;
}

static const char cl_offer[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
static const char cl_answer_sdp[] =
    "v=0\r\no=- 2 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

static cl_peer *cl_peers[2];
static capi_route cl_routes[2];

/* A stack on the peer's own socket, with its own seeds and RTP ports. */
static int cl_peer_open(cl_peer *peer, int index, const char *name, uint32_t rtp_min, uint32_t rtp_max) {
    capi_stack_setup setup;
    memset(peer, 0, sizeof *peer);
    if (capi_peer_init(&peer->p, name, (uint8_t)(7 + 60 * index), cl_on_event, peer, &setup) != 0) return -1;
    setup.config.rtp_port_min = rtp_min;
    setup.config.rtp_port_max = rtp_max;
    if (capi_peer_start(&peer->p, &setup) != 0) return -1;
    cl_peers[index] = peer;
    cl_routes[index] = peer->p.route;
    return 0;
}

/* Keeps the last message each stack sent, and the last final response each was handed. */
static void cl_keep(const capi_route *from, const char *destination, const uint8_t *data, size_t len,
                    void *user_data) {
    int i;
    (void)user_data;
    for (i = 0; i < 2; ++i) {
        if (cl_peers[i]->p.stack == from->stack)
            cl_copy(cl_peers[i]->last_sent, sizeof cl_peers[i]->last_sent, data, len);
        if (strcmp(destination, cl_peers[i]->p.sip.address) == 0 && strncmp((const char *)data, "SIP/2.0 ", 8) == 0 &&
            strncmp((const char *)data, "SIP/2.0 1", 9) != 0) {
            cl_copy(cl_peers[i]->last_received, sizeof cl_peers[i]->last_received, data, len);
        }
    }
}

/* Hands every datagram `from` has to send to the other stack; the count carried. */
static int cl_carry(const cl_peer *from) {
    return capi_carry(&cl_routes[cl_peers[0] == from ? 0 : 1], cl_routes, 2, cl_now, cl_keep, NULL);
}

/* Polls both stacks and carries their datagrams until nothing moves. */
static void cl_settle(void) { capi_settle(cl_routes, 2, &cl_now, 20, cl_keep, NULL); }

static void cl_config(brenvo_call_config_t *c, const char *target) {
    memset(c, 0, sizeof *c);
    c->size = sizeof *c;
    c->target = target;
    c->target_len = target != NULL ? strlen(target) : 0;
    c->sdp = (const uint8_t *)cl_offer;
    c->sdp_len = strlen(cl_offer);
}

/* Alice calls Bob; Bob's handle for the call in *incoming. */
static BrenvoHandle cl_call(cl_peer *alice, cl_peer *bob, BrenvoHandle *incoming) {
    brenvo_call_config_t c;
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    const cl_seen *seen;
    cl_config(&c, bob->p.aor);
    CAPI_CHECK_STATUS(brenvo_call_place(alice->p.stack, alice->p.account, &c, &call, cl_now), BRENVO_STATUS_OK);
    CAPI_CHECK(call != BRENVO_HANDLE_NONE);
    cl_settle();
    seen = cl_find(bob, BRENVO_EVENT_KIND_INCOMING_CALL);
    CAPI_CHECK(seen != NULL);
    *incoming = seen != NULL ? seen->call : BRENVO_HANDLE_NONE;
    if (seen != NULL) {
        CAPI_CHECK(seen->state == BRENVO_CALL_STATE_INCOMING);
        CAPI_CHECK(seen->account == bob->p.account);
        CAPI_CHECK(strncmp(seen->first_line, "INVITE ", 7) == 0);
        CAPI_CHECK(capi_text_equal(seen->from_uri, alice->p.aor));
        CAPI_CHECK(capi_text_equal(seen->to_uri, bob->p.aor));
    }
    return call;
}

static uint32_t cl_state(const cl_peer *peer, BrenvoHandle call) {
    uint32_t state = 0;
    CAPI_CHECK_STATUS(brenvo_call_state(peer->p.stack, call, &state), BRENVO_STATUS_OK);
    return state;
}

static void cl_ring_answer_hangup_for(cl_peer *alice, cl_peer *bob) {
    BrenvoHandle incoming = BRENVO_HANDLE_NONE;
    BrenvoHandle call = cl_call(alice, bob, &incoming);
    const cl_seen *seen;
    uint32_t state = 0;
    CAPI_CHECK(cl_state(alice, call) == BRENVO_CALL_STATE_CALLING);

    CAPI_CHECK_STATUS(brenvo_call_ring(bob->p.stack, incoming, NULL, 0, cl_now), BRENVO_STATUS_OK);
    cl_settle();
    seen = cl_find(alice, BRENVO_EVENT_KIND_CALL_PROGRESS);
    CAPI_CHECK(seen != NULL && seen->status_code == 180 && seen->call == call);
    CAPI_CHECK(seen != NULL && seen->state == BRENVO_CALL_STATE_RINGING);

    /* An answer needs a description, and says so only once the handle is known good. */
    CAPI_CHECK_STATUS(brenvo_call_answer(bob->p.stack, incoming, NULL, 0, cl_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("answering a call needs a session description");
    CAPI_CHECK_STATUS(
        brenvo_call_answer(bob->p.stack, incoming, (const uint8_t *)cl_answer_sdp, strlen(cl_answer_sdp), cl_now),
        BRENVO_STATUS_OK);
    cl_settle();
    seen = cl_find(alice, BRENVO_EVENT_KIND_CALL_CONFIRMED);
    CAPI_CHECK(seen != NULL && seen->call == call && seen->state == BRENVO_CALL_STATE_CONFIRMED);
    CAPI_CHECK(cl_state(alice, call) == BRENVO_CALL_STATE_CONFIRMED);
    CAPI_CHECK(cl_state(bob, incoming) == BRENVO_CALL_STATE_CONFIRMED);

    /* A cause above 65535 is refused before the stack: even a bad stack handle reports it. */
    CAPI_CHECK_STATUS(brenvo_call_hangup_for(0, call, 65536, 0, NULL, 0, cl_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("sip_cause is 65536, and a cause is a number up to 65535");

    CAPI_CHECK_STATUS(brenvo_call_hangup_for(alice->p.stack, call, 480, 16, "gone away", 9, cl_now), BRENVO_STATUS_OK);
    /* A second hang-up while the BYE is out succeeds and sends nothing more. */
    CAPI_CHECK_STATUS(brenvo_call_hangup(alice->p.stack, call, cl_now), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_hangup_for(alice->p.stack, call, 0, 16, NULL, 0, cl_now), BRENVO_STATUS_OK);
    CAPI_CHECK(cl_carry(alice) == 1);
    /* One Reason header: the SIP value with the text first, then the Q.850 value without it. */
    CAPI_CHECK(strncmp(alice->last_sent, "BYE ", 4) == 0);
    CAPI_CHECK(strstr(alice->last_sent, "Reason: SIP;cause=480;text=\"gone away\", Q.850;cause=16\r\n") != NULL);
    cl_settle();
    seen = cl_find(bob, BRENVO_EVENT_KIND_CALL_ENDED);
    CAPI_CHECK(seen != NULL && seen->call == incoming);
    if (seen != NULL) {
        CAPI_CHECK(seen->state == BRENVO_CALL_STATE_TERMINATED);
        CAPI_CHECK(seen->end_reason == BRENVO_CALL_END_REASON_REMOTE_HANGUP);
        CAPI_CHECK(seen->cause_sip == 480 && seen->cause_q850 == 16);
        CAPI_CHECK(capi_text_equal(seen->cause_text, "gone away"));
    }
    seen = cl_find(alice, BRENVO_EVENT_KIND_CALL_ENDED);
    CAPI_CHECK(seen != NULL && seen->call == call && seen->end_reason == BRENVO_CALL_END_REASON_LOCAL_HANGUP);

    /* Once the end is delivered the handles name nothing. */
    CAPI_CHECK_STATUS(brenvo_call_state(alice->p.stack, call, &state), BRENVO_STATUS_STALE_HANDLE);
    CAPI_CHECK_ERROR("what the handle named is gone");
    CAPI_CHECK_STATUS(brenvo_call_hangup(bob->p.stack, incoming, cl_now), BRENVO_STATUS_STALE_HANDLE);
}

static void cl_reject_and_redirect(cl_peer *alice, cl_peer *bob) {
    BrenvoHandle incoming = BRENVO_HANDLE_NONE;
    BrenvoHandle call = cl_call(alice, bob, &incoming);
    const cl_seen *seen;
    char contact[256];

    CAPI_CHECK_STATUS(brenvo_call_reject(bob->p.stack, incoming, 700, cl_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("700 is not a SIP status code");
    CAPI_CHECK_STATUS(brenvo_call_reject(bob->p.stack, incoming, 486, cl_now), BRENVO_STATUS_OK);
    cl_settle();
    CAPI_CHECK(strncmp(alice->last_received, "SIP/2.0 486", 11) == 0);
    seen = cl_find(alice, BRENVO_EVENT_KIND_CALL_ENDED);
    CAPI_CHECK(seen != NULL && seen->call == call && seen->status_code == 486);
    CAPI_CHECK(seen != NULL && seen->end_reason == BRENVO_CALL_END_REASON_REFUSED);
    CAPI_CHECK(seen != NULL && strncmp(seen->first_line, "SIP/2.0 486", 11) == 0);

    call = cl_call(alice, bob, &incoming);
    /* A status outside 300 to 399 is refused before any stack check. */
    CAPI_CHECK_STATUS(brenvo_call_redirect(0, incoming, 486, NULL, 0, NULL, 0, cl_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("a 486 is not a redirection: those are 300 to 399");
    CAPI_CHECK_STATUS(brenvo_call_redirect(bob->p.stack, incoming, 302, " , ,", 4, NULL, 0, cl_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("a 302 with no Contact to name is not a redirection");
    CAPI_CHECK_STATUS(brenvo_call_redirect(bob->p.stack, incoming, 302, "sip:x@[::1", 10, NULL, 0, cl_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    sprintf(contact, "sip:carol@127.0.0.1:5070, sip:dave@127.0.0.1:5071");
    CAPI_CHECK_STATUS(
        brenvo_call_redirect(bob->p.stack, incoming, 302, contact, strlen(contact), "unconditional", 13, cl_now),
        BRENVO_STATUS_OK);
    cl_settle();
    seen = cl_find(alice, BRENVO_EVENT_KIND_CALL_ENDED);
    CAPI_CHECK(seen != NULL && seen->call == call && seen->status_code == 302);
    CAPI_CHECK(seen != NULL && strncmp(seen->first_line, "SIP/2.0 302", 11) == 0);
    /* Both targets, in order, in one Contact; the reason in Diversion with the To URI. */
    CAPI_CHECK(strstr(alice->last_received, "Contact: <sip:carol@127.0.0.1:5070>, <sip:dave@127.0.0.1:5071>\r\n") !=
               NULL);
    CAPI_CHECK(strstr(alice->last_received, ";reason=unconditional") != NULL);
}

/* Checks that come before the stack: each fires with a stack handle that names nothing. */
static void cl_refused_before_the_stack(cl_peer *alice, cl_peer *bob) {
    brenvo_call_config_t c;
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    BrenvoHandle incoming = BRENVO_HANDLE_NONE;
    struct {
        brenvo_call_config_t c;
        uint8_t tail[8];
    } longer;
    size_t count = 0;
    char buffer[8];
    size_t needed = 0;

    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, NULL, NULL, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("out_call is null");
    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, NULL, &call, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("brenvo_call_config is null");

    cl_config(&c, bob->p.aor);
    c.size = 151;
    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, &c, &call, 0), BRENVO_STATUS_UNSUPPORTED_VERSION);
    memset(&longer, 0, sizeof longer);
    cl_config(&longer.c, bob->p.aor);
    longer.c.size = sizeof longer.c + 8;
    longer.tail[3] = 1;
    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, &longer.c, &call, 0), BRENVO_STATUS_NOT_SUPPORTED);

    cl_config(&c, bob->p.aor);
    c.srtp = 8;
    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, &c, &call, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "srtp is 8, and srtp is 0 to leave it unspecified", 48) == 0);
    cl_config(&c, bob->p.aor);
    c.codecs = "PCMU,,PCMA";
    c.codecs_len = strlen(c.codecs);
    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, &c, &call, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("codecs names nothing at position 1, so the list has a stray comma");
    c.codecs = "PCMU,pcmu";
    c.codecs_len = strlen(c.codecs);
    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, &c, &call, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("codecs names pcmu twice, and an offer lists each format once");
    /* No trimming: a blank after the comma makes a name this build lacks. */
    c.codecs = "PCMU, PCMA";
    c.codecs_len = strlen(c.codecs);
    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, &c, &call, 0), BRENVO_STATUS_NOT_SUPPORTED);
    CAPI_CHECK_ERROR("this build has no codec called  PCMA; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000");
    cl_config(&c, bob->p.aor);
    c.text_address = "127.0.0.1:41000";
    c.text_address_len = strlen(c.text_address);
    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, &c, &call, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "text_address is set without media_address", 41) == 0);
    cl_config(&c, bob->p.aor);
    c.focus = 2;
    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, &c, &call, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("focus is 2, and it is 0 or 1");
    cl_config(&c, bob->p.aor);
    c.media_address = "127.0.0.1:40000";
    c.media_address_len = strlen(c.media_address);
    CAPI_CHECK_STATUS(brenvo_call_place(0, 0, &c, &call, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "media_address and sdp are both set", 34) == 0);

    /* After the stack: the account handle, the target, the offer, the transport. */
    cl_config(&c, bob->p.aor);
    CAPI_CHECK_STATUS(brenvo_call_place(alice->p.stack, alice->p.stack, &c, &call, cl_now),
                      BRENVO_STATUS_INVALID_HANDLE);
    CAPI_CHECK_ERROR("this handle names a stack, and that is not what was asked for here");
    c.sdp_len = 0;
    CAPI_CHECK_STATUS(brenvo_call_place(alice->p.stack, alice->p.account, &c, &call, cl_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "a call placed from here carries an offer", 40) == 0);
    cl_config(&c, "no scheme here");
    CAPI_CHECK_STATUS(brenvo_call_place(alice->p.stack, alice->p.account, &c, &call, cl_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "target is \"no scheme here\", which is not a URI: ", 48) == 0);
    cl_config(&c, bob->p.aor);
    c.transport = 3;
    CAPI_CHECK_STATUS(brenvo_call_place(alice->p.stack, alice->p.account, &c, &call, cl_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(strncmp(capi_last_error(), "transport is read together with destination", 43) == 0);
    cl_config(&c, bob->p.aor);
    CAPI_CHECK_STATUS(brenvo_call_place(alice->p.stack, alice->p.account, &c, &call, cl_now - 51),
                      BRENVO_STATUS_CLOCK_BEHIND);
    CAPI_CHECK(call == BRENVO_HANDLE_NONE);

    /* Identity kinds are checked before the stack; an outgoing call's lists are empty. */
    CAPI_CHECK_STATUS(brenvo_call_identity_count(0, 0, 16, &count), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("16 is not a BRENVO_IDENTITY_TEXT this library names");
    call = cl_call(alice, bob, &incoming);
    CAPI_CHECK_STATUS(brenvo_call_identity_count(bob->p.stack, incoming, BRENVO_IDENTITY_TEXT_DIVERSION_URI, &count),
                      BRENVO_STATUS_OK);
    CAPI_CHECK(count == 0);
    CAPI_CHECK_STATUS(
        brenvo_call_identity_text(bob->p.stack, incoming, 0, BRENVO_IDENTITY_TEXT_ORIG, buffer, sizeof buffer, &needed),
        BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("index 0 is past the 0 entries there are");
    /* The diagnostic record is asked for its length with a null buffer. */
    needed = 0;
    CAPI_CHECK_STATUS(brenvo_call_record_json(alice->p.stack, call, NULL, 0, &needed), BRENVO_STATUS_BUFFER_TOO_SMALL);
    CAPI_CHECK(needed >= 3);
    CAPI_CHECK_STATUS(brenvo_call_record_json(alice->p.stack, call, NULL, 5, &needed), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("buffer is null and capacity is not zero");
    /* A call without a media address of this stack's has no media to hand out. */
    CAPI_CHECK_STATUS(brenvo_call_media(alice->p.stack, call, &incoming), BRENVO_STATUS_WRONG_STATE);
    CAPI_CHECK(strncmp(capi_last_error(), "this call has no media", 22) == 0);
    /* Joining needs two calls whose media this stack runs: one call is refused first, then media it lacks. */
    CAPI_CHECK_STATUS(brenvo_call_join(alice->p.stack, call, call), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("a call cannot be joined to itself");
    CAPI_CHECK_STATUS(brenvo_call_join(alice->p.stack, call, alice->p.account), BRENVO_STATUS_INVALID_HANDLE);
    CAPI_CHECK_STATUS(brenvo_call_leave(alice->p.stack, call), BRENVO_STATUS_WRONG_STATE);
    CAPI_CHECK_ERROR("this call is not currently joined to another");
    CAPI_CHECK_STATUS(brenvo_call_hangup(alice->p.stack, call, cl_now), BRENVO_STATUS_OK);
    cl_settle();
}

/* A root, and a caller's certificate it signed covering 12155551212 (TNAuthList), with the caller's key;
 * made with openssl (ecparam prime256v1, req -x509, x509 -req, 100 years). */
static const char cl_stir_root[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBnTCCAUOgAwIBAgIUfumnTcfVa0XhxGoUT7OQNRgCBMwwCgYIKoZIzj0EAwIw\n"
    "GzEZMBcGA1UEAwwQYnJlbnZvIHRlc3Qgcm9vdDAgFw0yNjEyMTYwODMzMjdaGA8y\n"
    "MTI2MTEyMjA4MzMyN1owGzEZMBcGA1UEAwwQYnJlbnZvIHRlc3Qgcm9vdDBZMBMG\n"
    "ByqGSM49AgEGCCqGSM49AwEHA0IABOQTuTuEh4KCjAJ3TaWkr4ftpgxckYvIcNl6\n"
    "p797zu7yrGbspJ+RuLGHo6b7IjV1fnuo4+OQql+OsX1wghx6Rn6jYzBhMB0GA1Ud\n"
    "DgQWBBR+B6BibxkIi02ymfYevfW00P1eWTAfBgNVHSMEGDAWgBR+B6BibxkIi02y\n"
    "mfYevfW00P1eWTAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwICBDAKBggq\n"
    "hkjOPQQDAgNIADBFAiEAz2S6H4eNMG9Yr5PNNmvFEy5RBJElCG7ZpF7L+UBLaCkC\n"
    "ICYsUGo8Wdq74HEwNmHWjaGd0eLe/1/caqAaoFczV9zQ\n"
    "-----END CERTIFICATE-----\n";
static const char cl_stir_leaf[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBtzCCAV6gAwIBAgIUflUT/1rX/awK/vsi667msMuqUWQwCgYIKoZIzj0EAwIw\n"
    "GzEZMBcGA1UEAwwQYnJlbnZvIHRlc3Qgcm9vdDAgFw0yNjEyMTYwODMzMjdaGA8y\n"
    "MTI2MTEyMjA4MzMyN1owHTEbMBkGA1UEAwwSYnJlbnZvIHRlc3QgY2FsbGVyMFkw\n"
    "EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEH2sdJn2x2RjNh918u3PirHbDNIfsARmI\n"
    "s8zfHv7E7qm+OmweSmdZr7wVJ9qJvUzACk0IE7N8iOrRC8IWF0GHN6N8MHowCQYD\n"
    "VR0TBAIwADAOBgNVHQ8BAf8EBAMCB4AwHQYIKwYBBQUHARoEETAPog0WCzEyMTU1\n"
    "NTUxMjEyMB0GA1UdDgQWBBR7fRnRrBWfXjKhFLPhRYbHIBs62TAfBgNVHSMEGDAW\n"
    "gBR+B6BibxkIi02ymfYevfW00P1eWTAKBggqhkjOPQQDAgNHADBEAiAjsfXXLmWr\n"
    "J1rLMCeKq2EjOGNZr7lK7qYYDC5+h3GVTwIgU/8r1KCImZOL3dkjRdVpyGZFT4XN\n"
    "3/rCSd+oikwXeYs=\n"
    "-----END CERTIFICATE-----\n";
static const char cl_stir_key[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgSWTT90kA4c3C+4R5\n"
    "ymUMaHGBWBBlXnrJHs52aiIbxUKhRANCAAQfax0mfbHZGM2H3Xy7c+KsdsM0h+wB\n"
    "GYizzN8e/sTuqb46bB5KZ1mvvBUn2om9TMAKTQgTs3yI6tELwhYXQYc3\n"
    "-----END PRIVATE KEY-----\n";

static const char cl_stir_url[] = "https://certs.example.org/caller.pem";

static BrenvoStatus cl_stir(cl_peer *peer, const char *anchors) {
    brenvo_stir_config_t c;
    memset(&c, 0, sizeof c);
    c.size = sizeof c;
    c.anchors = (const uint8_t *)anchors;
    c.anchors_len = anchors != NULL ? strlen(anchors) : 0;
    c.unix_seconds = 1800000000; /* 2027, inside the certificates' years */
    return brenvo_stack_stir(peer->p.stack, &c, cl_now);
}

/* The first event of `kind` at or after index `from`, or null. */
static const cl_seen *cl_find_from(const cl_peer *peer, int from, uint32_t kind) {
    int i;
    for (i = from; i < peer->count; ++i) {
        if (peer->events[i].kind == kind) return &peer->events[i];
    }
    return NULL;
}

/* Alice signs her calls from a second account; Bob's stack judges them against the anchors it was given and
 * the certificate chain the application fetched for the URL the call names. */
static void cl_caller_verification(cl_peer *alice, cl_peer *bob) {
    struct {
        const char *what;
        const char *anchors;
        const char *chain; /* null: the application could not fetch it */
        uint32_t outcome;
        uint32_t failure;
        uint32_t attestation;
    } cases[] = {
        {"anchored", cl_stir_root, cl_stir_leaf, BRENVO_VERIFICATION_OUTCOME_VALID, 0, BRENVO_ATTESTATION_A},
        /* Reporting with nothing to judge by: the call is offered unverified. */
        {"no anchors", NULL, NULL, 0, 0, 0},
        {"anchored, the caller's own certificate as the root", cl_stir_leaf, cl_stir_leaf,
         BRENVO_VERIFICATION_OUTCOME_INVALID, BRENVO_VERIFICATION_FAILURE_UNTRUSTED, 0},
        {"not fetched", cl_stir_root, NULL, BRENVO_VERIFICATION_OUTCOME_INVALID,
         BRENVO_VERIFICATION_FAILURE_CERTIFICATE_UNAVAILABLE, 0},
    };
    brenvo_account_config_t a;
    BrenvoHandle signer = BRENVO_HANDLE_NONE;
    char aor[96];
    size_t i;

    CAPI_CHECK_STATUS(cl_stir(alice, NULL), BRENVO_STATUS_OK);
    sprintf(aor, "sip:12155551212@%s", alice->p.sip.address);
    memset(&a, 0, sizeof a);
    a.size = sizeof a;
    a.aor = aor;
    a.aor_len = strlen(aor);
    a.contact = aor;
    a.contact_len = strlen(aor);
    a.registrar_address = bob->p.sip.address;
    a.registrar_address_len = strlen(bob->p.sip.address);
    a.stir_key = (const uint8_t *)cl_stir_key;
    a.stir_key_len = strlen(cl_stir_key);
    a.stir_certificate_url = cl_stir_url;
    a.stir_certificate_url_len = strlen(cl_stir_url);
    CAPI_CHECK_STATUS(brenvo_account_add(alice->p.stack, &a, &signer), BRENVO_STATUS_OK);

    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        brenvo_call_config_t c;
        BrenvoHandle call = BRENVO_HANDLE_NONE;
        const cl_seen *wanted;
        const cl_seen *verdict;
        const cl_seen *incoming;
        const int from = bob->count;
        printf("caller verification: %s\n", cases[i].what);
        CAPI_CHECK_STATUS(cl_stir(bob, cases[i].anchors), BRENVO_STATUS_OK);
        cl_config(&c, bob->p.aor);
        CAPI_CHECK_STATUS(brenvo_call_place(alice->p.stack, signer, &c, &call, cl_now), BRENVO_STATUS_OK);
        cl_settle();
        wanted = cl_find_from(bob, from, BRENVO_EVENT_KIND_CALLER_VERIFICATION);
        if (cases[i].outcome == 0) {
            CAPI_CHECK(wanted == NULL);
            incoming = cl_find_from(bob, from, BRENVO_EVENT_KIND_INCOMING_CALL);
            CAPI_CHECK(incoming != NULL);
            CAPI_CHECK_STATUS(brenvo_call_hangup(alice->p.stack, call, cl_now), BRENVO_STATUS_OK);
            cl_settle();
            continue;
        }
        CAPI_CHECK(wanted != NULL && wanted->stage == BRENVO_VERIFICATION_STAGE_CERTIFICATE_WANTED);
        CAPI_CHECK(wanted != NULL && capi_text_equal(wanted->certificate_url, cl_stir_url));
        /* The call waits for the certificate: nobody is told of it yet. */
        CAPI_CHECK(cl_find_from(bob, from, BRENVO_EVENT_KIND_INCOMING_CALL) == NULL);
        if (wanted == NULL) continue;
        CAPI_CHECK_STATUS(brenvo_call_stir_certificate(bob->p.stack, wanted->call, (const uint8_t *)cases[i].chain,
                                                       cases[i].chain != NULL ? strlen(cases[i].chain) : 0, cl_now),
                          BRENVO_STATUS_OK);
        cl_settle();
        verdict = cl_find_from(bob, from + 1, BRENVO_EVENT_KIND_CALLER_VERIFICATION);
        CAPI_CHECK(verdict != NULL && verdict->stage == BRENVO_VERIFICATION_STAGE_VERDICT);
        if (verdict != NULL) {
            CAPI_CHECK(verdict->outcome == cases[i].outcome);
            CAPI_CHECK(verdict->failure == cases[i].failure);
            CAPI_CHECK(verdict->attestation == cases[i].attestation);
            if (cases[i].outcome == BRENVO_VERIFICATION_OUTCOME_VALID) {
                CAPI_CHECK(capi_text_equal(verdict->orig, "12155551212"));
            }
        }
        /* Reporting, not refusing: the call is offered either way. */
        incoming = cl_find_from(bob, from, BRENVO_EVENT_KIND_INCOMING_CALL);
        CAPI_CHECK(incoming != NULL && incoming->call == wanted->call);
        CAPI_CHECK_STATUS(brenvo_call_hangup(alice->p.stack, call, cl_now), BRENVO_STATUS_OK);
        cl_settle();
    }
}

int main(void) {
    cl_peer *alice = (cl_peer *)calloc(1, sizeof *alice);
    cl_peer *bob = (cl_peer *)calloc(1, sizeof *bob);
    if (alice == NULL || bob == NULL || cl_peer_open(alice, 0, "alice", 40000, 40099) != 0 ||
        cl_peer_open(bob, 1, "bob", 40100, 40199) != 0) {
        printf("cannot set up the two stacks\n");
        return 1;
    }
    CAPI_CHECK_STATUS(capi_peer_account(&alice->p, &bob->p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&bob->p, &alice->p), BRENVO_STATUS_OK);
    cl_settle();

    cl_ring_answer_hangup_for(alice, bob);
    cl_reject_and_redirect(alice, bob);
    cl_refused_before_the_stack(alice, bob);
    cl_caller_verification(alice, bob);

    capi_peer_close(&alice->p);
    capi_peer_close(&bob->p);
    free(alice);
    free(bob);
    return capi_finish("capi_call");
}
