/*
 * Real-time text agreed by the call's own offer and answer, through the C interface alone.
 * Each stack has a SIP socket, an audio socket and a text socket on loopback. The caller offers
 * text by giving its text socket in the call record, the callee answers with its own; each end's
 * typing goes out as datagrams from its text socket and is handed to the far end's text export as
 * an application would, and arrives as "text received" events. Text is offered only on calls in the clear
 * without ICE; these calls are. A callee that gives no text socket
 * refuses the stream: both ends then answer that no text stream was agreed.
 * Regression: the text section was offered and answered, but the call's media never set up the agreed
 * stream, so every call answered "the call negotiated no real-time text stream" and has_text read 0.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

#define TC_TEXT_ROOM 256

typedef struct tc_peer {
    capi_peer p;
    capi_socket text;
    BrenvoHandle incoming;
    int confirmed;
    char heard[TC_TEXT_ROOM];
    size_t heard_len;
    uint32_t missing;
} tc_peer;

static uint64_t tc_now = 1000;
static capi_route tc_routes[2];

static void tc_on_event(const brenvo_event_t *event, void *user_data) {
    tc_peer *peer = (tc_peer *)user_data;
    if (event->kind == BRENVO_EVENT_KIND_INCOMING_CALL) peer->incoming = event->call;
    if (event->kind == BRENVO_EVENT_KIND_CALL_CONFIRMED) peer->confirmed = 1;
    if (event->kind == BRENVO_EVENT_KIND_TEXT_RECEIVED) {
        const brenvo_text_event_t *t = &event->payload.text;
        if (t->text_len <= sizeof peer->heard - peer->heard_len) {
            memcpy(peer->heard + peer->heard_len, t->text, t->text_len);
            peer->heard_len += t->text_len;
        } else {
            CAPI_CHECK(!"the text heard fits the test's buffer");
        }
        peer->missing += t->missing;
    }
}

static int tc_peer_open(tc_peer *peer, int index, const char *name, uint8_t seed) {
    memset(peer, 0, sizeof *peer);
    if (capi_peer_open(&peer->p, name, seed, tc_on_event, peer) != 0) return -1;
    if (capi_udp_open(&peer->text) != 0) return -1;
    tc_routes[index] = peer->p.route;
    return 0;
}

static void tc_peer_close(tc_peer *peer) {
    capi_peer_close(&peer->p);
    capi_socket_close(&peer->text);
}

/* TC_TRACE=1 prints the signalling carried. */
static void tc_trace(const capi_route *from, const char *destination, const uint8_t *data, size_t len, void *user_data) {
    (void)from;
    (void)user_data;
    fprintf(stderr, "---- to %s\n%.*s\n", destination, (int)len, (const char *)data);
}

static void tc_settle(void) { capi_settle(tc_routes, 2, &tc_now, 20, getenv("TC_TRACE") != NULL ? tc_trace : NULL, NULL); }

static void tc_call_config(brenvo_call_config_t *c, const tc_peer *self, const char *target, int with_text) {
    capi_peer_call_config(c, &self->p, target, "PCMU");
    /* Text is offered only on a call in the clear without ICE. */
    c->srtp = BRENVO_SRTP_NOT_OFFERED;
    if (with_text) {
        c->text_address = self->text.address;
        c->text_address_len = strlen(self->text.address);
    }
}

/* Hands what arrived on `to`'s text socket to its media; the count taken as the call's text. */
static int tc_take_text(const tc_peer *to, BrenvoHandle media) {
    uint8_t data[2048];
    char from[BRENVO_ADDRESS_BYTES];
    int taken = 0;
    for (;;) {
        uint32_t was_taken = 9;
        int got = capi_udp_take(&to->text, data, sizeof data, from, sizeof from);
        if (got <= 0) break;
        CAPI_CHECK_STATUS(brenvo_media_receive_text(media, data, (uint64_t)got, from, strlen(from), tc_now, &was_taken),
                          BRENVO_STATUS_OK);
        if (was_taken == 1) ++taken;
    }
    return taken;
}

/* One second of both ends' text timers run, 100 ms at a time, with the stacks polled. */
static void tc_carry(tc_peer *a, BrenvoHandle a_media, tc_peer *b, BrenvoHandle b_media, int *a_took, int *b_took) {
    int step;
    for (step = 0; step < 10; ++step) {
        tc_now += 100;
        (void)capi_media_drain(&a->text, a_media, tc_now, brenvo_media_poll_text);
        (void)capi_media_drain(&b->text, b_media, tc_now, brenvo_media_poll_text);
        capi_sleep_ms(1);
        *b_took += tc_take_text(b, b_media);
        *a_took += tc_take_text(a, a_media);
        (void)capi_signal(tc_routes, 2, tc_now, NULL, NULL);
    }
}

typedef struct tc_call {
    tc_peer alice, bob;
    BrenvoHandle call, a_media, b_media;
} tc_call;

/* Alice calls Bob offering text; Bob answers with or without a text socket. 0 when both media are there. */
static int tc_open_call(tc_call *t, int bob_text) {
    brenvo_call_config_t c;
    memset(t, 0, sizeof *t);
    if (tc_peer_open(&t->alice, 0, "alice", 3) != 0 || tc_peer_open(&t->bob, 1, "bob", 70) != 0) {
        CAPI_CHECK(!"stacks and sockets open");
        return -1;
    }
    CAPI_CHECK_STATUS(capi_peer_account(&t->alice.p, &t->bob.p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&t->bob.p, &t->alice.p), BRENVO_STATUS_OK);
    tc_call_config(&c, &t->alice, t->bob.p.aor, 1);
    CAPI_CHECK_STATUS(brenvo_call_place(t->alice.p.stack, t->alice.p.account, &c, &t->call, tc_now), BRENVO_STATUS_OK);
    tc_settle();
    CAPI_CHECK(t->bob.incoming != BRENVO_HANDLE_NONE);
    if (t->bob.incoming == BRENVO_HANDLE_NONE) return -1;
    tc_call_config(&c, &t->bob, NULL, bob_text);
    CAPI_CHECK_STATUS(brenvo_call_answer_with(t->bob.p.stack, t->bob.incoming, &c, tc_now), BRENVO_STATUS_OK);
    tc_settle();
    CAPI_CHECK(t->alice.confirmed && t->bob.confirmed);
    CAPI_CHECK_STATUS(brenvo_call_media(t->alice.p.stack, t->call, &t->a_media), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_media(t->bob.p.stack, t->bob.incoming, &t->b_media), BRENVO_STATUS_OK);
    return t->a_media != BRENVO_HANDLE_NONE && t->b_media != BRENVO_HANDLE_NONE ? 0 : -1;
}

static uint32_t tc_has_text(BrenvoHandle media) {
    brenvo_media_info_t info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CAPI_CHECK_STATUS(brenvo_media_info(media, &info), BRENVO_STATUS_OK);
    return info.has_text;
}

static void tc_close_call(tc_call *t) {
    if (t->call != BRENVO_HANDLE_NONE) {
        CAPI_CHECK_STATUS(brenvo_call_hangup(t->alice.p.stack, t->call, tc_now), BRENVO_STATUS_OK);
        tc_settle();
    }
    if (t->a_media != BRENVO_HANDLE_NONE) CAPI_CHECK_STATUS(brenvo_media_release(t->a_media), BRENVO_STATUS_OK);
    if (t->b_media != BRENVO_HANDLE_NONE) CAPI_CHECK_STATUS(brenvo_media_release(t->b_media), BRENVO_STATUS_OK);
    tc_peer_close(&t->alice);
    tc_peer_close(&t->bob);
}

/* Both ends type at once; each hears exactly what the other typed, in order, with nothing missing. */
static void tc_text_both_ways(void) {
    static tc_call t;
    const char *from_alice = "hello bob, caf\xc3\xa9?";
    const char *from_bob = "hi alice \xe2\x9c\x93";
    const char *more = " and more";
    int a_took = 0, b_took = 0;
    int failures_before = capi_failures;
    if (tc_open_call(&t, 1) != 0) goto done;
    CAPI_CHECK(tc_has_text(t.a_media) == 1 && tc_has_text(t.b_media) == 1);

    CAPI_CHECK_STATUS(brenvo_media_send_text(t.a_media, from_alice, strlen(from_alice)), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_media_send_text(t.b_media, from_bob, strlen(from_bob)), BRENVO_STATUS_OK);
    tc_carry(&t.alice, t.a_media, &t.bob, t.b_media, &a_took, &b_took);
    CAPI_CHECK(a_took > 0 && b_took > 0);
    /* A second burst from Alice lands after the first. */
    CAPI_CHECK_STATUS(brenvo_media_send_text(t.a_media, more, strlen(more)), BRENVO_STATUS_OK);
    tc_carry(&t.alice, t.a_media, &t.bob, t.b_media, &a_took, &b_took);

    CAPI_CHECK(t.bob.heard_len == strlen(from_alice) + strlen(more));
    CAPI_CHECK(t.bob.heard_len >= strlen(from_alice) && memcmp(t.bob.heard, from_alice, strlen(from_alice)) == 0);
    CAPI_CHECK(t.bob.heard_len == strlen(from_alice) + strlen(more) &&
               memcmp(t.bob.heard + strlen(from_alice), more, strlen(more)) == 0);
    CAPI_CHECK(t.alice.heard_len == strlen(from_bob) && memcmp(t.alice.heard, from_bob, strlen(from_bob)) == 0);
    CAPI_CHECK(t.alice.missing == 0 && t.bob.missing == 0);

    /* Held and resumed by re-INVITE: the text stream is kept through both offers. */
    CAPI_CHECK_STATUS(brenvo_call_hold(t.alice.p.stack, t.call, tc_now), BRENVO_STATUS_OK);
    tc_settle();
    CAPI_CHECK_STATUS(brenvo_call_resume(t.alice.p.stack, t.call, tc_now), BRENVO_STATUS_OK);
    tc_settle();
    CAPI_CHECK(tc_has_text(t.a_media) == 1 && tc_has_text(t.b_media) == 1);
    t.alice.heard_len = 0;
    CAPI_CHECK_STATUS(brenvo_media_send_text(t.b_media, "back", 4), BRENVO_STATUS_OK);
    tc_carry(&t.alice, t.a_media, &t.bob, t.b_media, &a_took, &b_took);
    CAPI_CHECK(t.alice.heard_len == 4 && memcmp(t.alice.heard, "back", 4) == 0);
    if (capi_failures != failures_before) {
        fprintf(stderr, "alice heard %u bytes \"%.*s\", bob heard %u bytes \"%.*s\"\n", (unsigned)t.alice.heard_len,
                (int)t.alice.heard_len, t.alice.heard, (unsigned)t.bob.heard_len, (int)t.bob.heard_len, t.bob.heard);
    }
done:
    tc_close_call(&t);
}

/* The callee gives no text socket: the stream is refused in the answer, and neither end has text to send. */
static void tc_text_refused(void) {
    static tc_call t;
    uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    if (tc_open_call(&t, 0) != 0) goto done;
    CAPI_CHECK(tc_has_text(t.a_media) == 0 && tc_has_text(t.b_media) == 0);
    CAPI_CHECK_STATUS(brenvo_media_send_text(t.a_media, "x", 1), BRENVO_STATUS_NOT_NEGOTIATED);
    CAPI_CHECK_STATUS(brenvo_media_send_text(t.b_media, "x", 1), BRENVO_STATUS_NOT_NEGOTIATED);
    capi_media_packet(&p, data, sizeof data, destination);
    CAPI_CHECK_STATUS(brenvo_media_poll_text(t.a_media, tc_now, &p), BRENVO_STATUS_OK);
    CAPI_CHECK(p.len == 0);
done:
    tc_close_call(&t);
}

int main(void) {
    tc_text_both_ways();
    tc_text_refused();
    return capi_finish("text_call");
}
