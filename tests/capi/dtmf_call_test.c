/*
 * Digits sent and heard through the C interface alone: two stacks call each
 * other over loopback (each with its own SIP and media socket and its own
 * entropy), one sends keys as tones in the audio and as RFC 4733 events with
 * brenvo_call_send_dtmf, the other reports them as in-band digit and digit
 * received events. The refusals of the digit, detection, progress and
 * consent-tone exports are checked on the live call.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

#define DC_MAX_EVENTS 256

typedef struct dc_seen {
    uint32_t kind;
    BrenvoHandle call;
    uint32_t digit;
    uint32_t source;
    uint64_t held_ms;
} dc_seen;

typedef struct dc_peer {
    const char *name;
    capi_socket sip;
    capi_socket media;
    BrenvoHandle stack;
    BrenvoHandle account;
    char aor[96];
    int count;
    dc_seen events[DC_MAX_EVENTS];
} dc_peer;

static uint64_t dc_now = 1000;

static void dc_on_event(const brenvo_event_t *event, void *user_data) {
    dc_peer *peer = (dc_peer *)user_data;
    dc_seen *seen;
    if (peer->count >= DC_MAX_EVENTS) return;
    seen = &peer->events[peer->count++];
    memset(seen, 0, sizeof *seen);
    seen->kind = event->kind;
    seen->call = event->call;
    if (event->kind == BRENVO_EVENT_KIND_DIGIT_RECEIVED || event->kind == BRENVO_EVENT_KIND_IN_BAND_DIGIT) {
        seen->digit = event->payload.media.digit;
        seen->source = event->payload.media.source;
        seen->held_ms = event->payload.media.held_ms;
    }
}

static int dc_peer_open(dc_peer *peer, const char *name, uint8_t seed) {
    brenvo_stack_config_t c;
    uint8_t entropy[32];
    uint8_t media_seed[32];
    int i;
    memset(peer, 0, sizeof *peer);
    peer->name = name;
    if (capi_udp_open(&peer->sip) != 0 || capi_udp_open(&peer->media) != 0) return -1;
    for (i = 0; i < 32; ++i) {
        entropy[i] = (uint8_t)(seed + i);
        media_seed[i] = (uint8_t)(seed * 5 + 3 * i);
    }
    memset(&c, 0, sizeof c);
    c.size = sizeof c;
    c.event_callback = dc_on_event;
    c.event_user_data = peer;
    c.transport = BRENVO_TRANSPORT_UDP;
    c.bind_address = peer->sip.address;
    c.bind_address_len = strlen(peer->sip.address);
    c.entropy = entropy;
    c.entropy_len = sizeof entropy;
    c.media_seed = media_seed;
    c.media_seed_len = sizeof media_seed;
    if (brenvo_stack_create(&c, &peer->stack) != BRENVO_STATUS_OK) return -1;
    sprintf(peer->aor, "sip:%s@%s", name, peer->sip.address);
    return 0;
}

static BrenvoStatus dc_account(dc_peer *peer, const dc_peer *next_hop) {
    brenvo_account_config_t a;
    memset(&a, 0, sizeof a);
    a.size = sizeof a;
    a.aor = peer->aor;
    a.aor_len = strlen(peer->aor);
    a.contact = peer->aor;
    a.contact_len = strlen(peer->aor);
    a.registrar_address = next_hop->sip.address;
    a.registrar_address_len = strlen(next_hop->sip.address);
    return brenvo_account_add(peer->stack, &a, &peer->account);
}

static int dc_carry(dc_peer *from, dc_peer *to) {
    uint8_t data[8192];
    char destination[BRENVO_ADDRESS_BYTES];
    int carried = 0;
    for (;;) {
        brenvo_transmit_t t;
        memset(&t, 0, sizeof t);
        t.size = sizeof t;
        t.data = data;
        t.capacity = sizeof data;
        t.destination = destination;
        t.destination_capacity = sizeof destination;
        if (brenvo_stack_poll_transmit(from->stack, &t) != BRENVO_STATUS_OK || t.len == 0) break;
        if (strcmp(destination, to->sip.address) == 0) {
            CAPI_CHECK_STATUS(brenvo_stack_receive_datagram(to->stack, BRENVO_TRANSPORT_MAIN, data, t.len,
                                                            from->sip.address, strlen(from->sip.address), NULL, 0,
                                                            dc_now),
                              BRENVO_STATUS_OK);
        }
        ++carried;
    }
    return carried;
}

static int dc_signal(dc_peer *a, dc_peer *b) {
    CAPI_CHECK_STATUS(brenvo_stack_poll(a->stack, dc_now, NULL), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_poll(b->stack, dc_now, NULL), BRENVO_STATUS_OK);
    return dc_carry(a, b) + dc_carry(b, a);
}

static void dc_settle(dc_peer *a, dc_peer *b) {
    int round;
    for (round = 0; round < 20; ++round) {
        dc_now += 5;
        if (dc_signal(a, b) == 0 && round > 1) break;
    }
}

static void dc_packet(brenvo_media_packet_t *p, uint8_t *data, size_t room, char *destination) {
    memset(p, 0, sizeof *p);
    p->size = sizeof *p;
    p->data = data;
    p->capacity = room;
    p->destination = destination;
    p->destination_capacity = BRENVO_ADDRESS_BYTES;
}

static void dc_send(const dc_peer *peer, const brenvo_media_packet_t *p) {
    if (p->len == 0) return;
    CAPI_CHECK(capi_udp_send(&peer->media, p->destination, p->data, p->len) == 0);
}

/* One end's 20 ms of silence from the microphone: captured, sent, what arrived taken, a frame played. */
static void dc_frame(const dc_peer *peer, BrenvoHandle media) {
    int16_t mic[160];
    int16_t out[160];
    uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
    char destination[BRENVO_ADDRESS_BYTES];
    char from[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    uint64_t frame_samples = 0;
    uint32_t source = 0;
    memset(mic, 0, sizeof mic);
    dc_packet(&p, data, sizeof data, destination);
    CAPI_CHECK_STATUS(brenvo_media_capture(media, dc_now, mic, 160, &p), BRENVO_STATUS_OK);
    dc_send(peer, &p);
    for (;;) {
        dc_packet(&p, data, sizeof data, destination);
        CAPI_CHECK_STATUS(brenvo_media_poll_transmit(media, dc_now, &p), BRENVO_STATUS_OK);
        if (p.len == 0) break;
        dc_send(peer, &p);
    }
    for (;;) {
        uint32_t outcome = 0;
        int got = capi_udp_take(&peer->media, data, sizeof data, from, sizeof from);
        if (got <= 0) break;
        CAPI_CHECK_STATUS(brenvo_media_receive(media, data, (size_t)got, from, strlen(from), dc_now, &outcome),
                          BRENVO_STATUS_OK);
    }
    CAPI_CHECK_STATUS(brenvo_media_playback(media, out, 160, &frame_samples, &source), BRENVO_STATUS_OK);
}

static void dc_talk(dc_peer *a, BrenvoHandle a_media, dc_peer *b, BrenvoHandle b_media, int frames) {
    int f;
    for (f = 0; f < frames; ++f) {
        dc_now += 20;
        (void)dc_signal(a, b);
        dc_frame(a, a_media);
        dc_frame(b, b_media);
    }
    dc_now += 20;
    (void)dc_signal(a, b);
}

/* The digits of `kind` the peer has heard since event `from`, as text. */
static void dc_digits(const dc_peer *peer, int from, uint32_t kind, char *out, size_t room) {
    size_t n = 0;
    int i;
    for (i = from; i < peer->count && n + 1 < room; ++i) {
        if (peer->events[i].kind == kind) out[n++] = (char)peer->events[i].digit;
    }
    out[n] = '\0';
}

static void dc_check_refusals(dc_peer *alice, BrenvoHandle call) {
    brenvo_progress_config_t progress;
    brenvo_consent_tone_t tone;
    char many[40];

    /* The way is checked before the stack: even a bad stack handle reports it. */
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(BRENVO_HANDLE_NONE, call, "1", 1, 5, 0, dc_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("5 is not a way to send a digit; they are 1 for the media, 2 for INFO with "
                     "application/dtmf-relay, 3 for INFO with application/dtmf and 4 for the tones in the audio");
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice->stack, call, "12x", 3, 4, 0, dc_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("digit 2 is not one of the sixteen a keypad has");
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice->stack, call, NULL, 0, 4, 0, dc_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("digits is required and was not given");
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice->stack, call, "1", 1, 4, 39, dc_now), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("a tone of 39 ms is shorter than the 40 ms equipment recognises");
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice->stack, call, "1", 1, 4, 10001, dc_now),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("a tone of 10001 ms is longer than any key is held");
    /* 30 waiting: 3 more are refused whole, 2 more are taken; then drop them all. */
    memset(many, '7', sizeof many);
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice->stack, call, many, 30, 4, 0, dc_now), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice->stack, call, many, 3, 4, 0, dc_now), BRENVO_STATUS_EXHAUSTED);
    CAPI_CHECK_ERROR("too many digits are already waiting to be sent");
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice->stack, call, many, 2, 4, 0, dc_now), BRENVO_STATUS_OK);

    CAPI_CHECK_STATUS(brenvo_call_dtmf_detection(BRENVO_HANDLE_NONE, call, 3), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("mode is 3; it is 0 for auto, 1 for off or 2 for always");

    memset(&progress, 0, sizeof progress);
    progress.size = sizeof progress;
    CAPI_CHECK_STATUS(brenvo_call_detect_progress(alice->stack, call, &progress), BRENVO_STATUS_OK);
    progress.listen = BRENVO_TOGGLE_OFF;
    progress.region = 7;
    CAPI_CHECK_STATUS(brenvo_call_detect_progress(alice->stack, call, &progress), BRENVO_STATUS_OK);
    progress.listen = 0;
    progress.region = 3;
    CAPI_CHECK_STATUS(brenvo_call_detect_progress(alice->stack, call, &progress), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("region is 3; it is 0 for Europe, 1 for North America or 2 for the United Kingdom");
    progress.region = 0;
    progress.tone_cycles = 5;
    CAPI_CHECK_STATUS(brenvo_call_detect_progress(alice->stack, call, &progress), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("tone_cycles is 5; it is one to four");
    progress.tone_cycles = 0;
    progress.beep_min_ms = 500;
    CAPI_CHECK_STATUS(brenvo_call_detect_progress(alice->stack, call, &progress), BRENVO_STATUS_OK);
    progress.beep_min_ms = 4000;
    CAPI_CHECK_STATUS(brenvo_call_detect_progress(alice->stack, call, &progress), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("beep_min_ms is 4000 and beep_max_ms 3000, so no beep can be heard");
    progress.size = 8;
    CAPI_CHECK_STATUS(brenvo_call_detect_progress(alice->stack, call, &progress), BRENVO_STATUS_UNSUPPORTED_VERSION);
    progress.size = sizeof progress;
    progress.listen = BRENVO_TOGGLE_OFF;
    CAPI_CHECK_STATUS(brenvo_call_detect_progress(alice->stack, call, &progress), BRENVO_STATUS_OK);

    memset(&tone, 0, sizeof tone);
    tone.size = sizeof tone;
    CAPI_CHECK_STATUS(brenvo_call_consent_tone(alice->stack, call, &tone), BRENVO_STATUS_OK);
    tone.enabled = BRENVO_TOGGLE_OFF;
    tone.attenuation_db = 99;
    CAPI_CHECK_STATUS(brenvo_call_consent_tone(alice->stack, call, &tone), BRENVO_STATUS_OK);
    tone.enabled = 3;
    CAPI_CHECK_STATUS(brenvo_call_consent_tone(alice->stack, call, &tone), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("enabled is 3, and a setting is 0 for the default, 1 for on or 2 for off");
    tone.enabled = 0;
    tone.attenuation_db = 2;
    CAPI_CHECK_STATUS(brenvo_call_consent_tone(alice->stack, call, &tone), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("attenuation_db is 2; it is 3 to 40");
    tone.attenuation_db = 40;
    tone.length_ms = 49;
    CAPI_CHECK_STATUS(brenvo_call_consent_tone(alice->stack, call, &tone), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("consent tone: length is outside 50 ms to 2 s");
    tone.length_ms = 2000;
    tone.interval_ms = 2000;
    CAPI_CHECK_STATUS(brenvo_call_consent_tone(alice->stack, call, &tone), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("consent tone: interval is not longer than a beep and at most ten minutes");
    tone.interval_ms = 600000;
    tone.frequency_hz = 3401;
    CAPI_CHECK_STATUS(brenvo_call_consent_tone(alice->stack, call, &tone), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("consent tone: frequency_hz is outside 300 to 3400");
    tone.frequency_hz = 3400;
    CAPI_CHECK_STATUS(brenvo_call_consent_tone(alice->stack, call, &tone), BRENVO_STATUS_OK);
}

int main(void) {
    dc_peer alice, bob;
    brenvo_call_config_t c;
    BrenvoHandle call = BRENVO_HANDLE_NONE, incoming = BRENVO_HANDLE_NONE;
    BrenvoHandle a_media = BRENVO_HANDLE_NONE, b_media = BRENVO_HANDLE_NONE;
    char digits[64];
    int mark, i;

    if (dc_peer_open(&alice, "alice", 3) != 0 || dc_peer_open(&bob, "bob", 77) != 0) {
        CAPI_CHECK(!"stacks and sockets open");
        return capi_finish("dtmf_call");
    }
    CAPI_CHECK_STATUS(dc_account(&alice, &bob), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(dc_account(&bob, &alice), BRENVO_STATUS_OK);
    memset(&c, 0, sizeof c);
    c.size = sizeof c;
    c.target = bob.aor;
    c.target_len = strlen(bob.aor);
    c.media_address = alice.media.address;
    c.media_address_len = strlen(alice.media.address);
    c.codecs = "PCMU";
    c.codecs_len = 4;
    CAPI_CHECK_STATUS(brenvo_call_place(alice.stack, alice.account, &c, &call, dc_now), BRENVO_STATUS_OK);
    dc_settle(&alice, &bob);
    for (i = 0; i < bob.count; ++i) {
        if (bob.events[i].kind == BRENVO_EVENT_KIND_INCOMING_CALL) incoming = bob.events[i].call;
    }
    CAPI_CHECK(incoming != BRENVO_HANDLE_NONE);
    c.target = NULL;
    c.target_len = 0;
    c.media_address = bob.media.address;
    c.media_address_len = strlen(bob.media.address);
    CAPI_CHECK_STATUS(brenvo_call_answer_with(bob.stack, incoming, &c, dc_now), BRENVO_STATUS_OK);
    dc_settle(&alice, &bob);
    CAPI_CHECK_STATUS(brenvo_call_media(alice.stack, call, &a_media), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_media(bob.stack, incoming, &b_media), BRENVO_STATUS_OK);
    if (a_media == BRENVO_HANDLE_NONE || b_media == BRENVO_HANDLE_NONE) {
        CAPI_CHECK(!"both calls have media");
        return capi_finish("dtmf_call");
    }
    dc_talk(&alice, a_media, &bob, b_media, 10);

    /* Tones in the audio: Bob listens always (telephone events were negotiated) and hears the keys upper-cased. */
    CAPI_CHECK_STATUS(brenvo_call_dtmf_detection(bob.stack, incoming, BRENVO_DTMF_DETECTION_ALWAYS), BRENVO_STATUS_OK);
    mark = bob.count;
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice.stack, call, "12ab#", 5, 4, 0, dc_now), BRENVO_STATUS_OK);
    dc_talk(&alice, a_media, &bob, b_media, 60);
    dc_digits(&bob, mark, BRENVO_EVENT_KIND_IN_BAND_DIGIT, digits, sizeof digits);
    CAPI_CHECK(strcmp(digits, "12AB#") == 0);
    if (strcmp(digits, "12AB#") != 0) fprintf(stderr, "in-band digits heard: \"%s\"\n", digits);
    for (i = mark; i < bob.count; ++i) {
        if (bob.events[i].kind == BRENVO_EVENT_KIND_IN_BAND_DIGIT) {
            CAPI_CHECK(bob.events[i].call == incoming);
            CAPI_CHECK(bob.events[i].source == BRENVO_DIGIT_SOURCE_IN_BAND);
            /* 100 ms tones, measured within a window's length. */
            CAPI_CHECK(bob.events[i].held_ms >= 80 && bob.events[i].held_ms <= 125);
        }
    }

    /* The media way with events agreed: RFC 4733 events, reported once, none as in-band digits. */
    mark = bob.count;
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice.stack, call, "90", 2, 1, 120, dc_now), BRENVO_STATUS_OK);
    dc_talk(&alice, a_media, &bob, b_media, 40);
    dc_digits(&bob, mark, BRENVO_EVENT_KIND_DIGIT_RECEIVED, digits, sizeof digits);
    CAPI_CHECK(strcmp(digits, "90") == 0);
    dc_digits(&bob, mark, BRENVO_EVENT_KIND_IN_BAND_DIGIT, digits, sizeof digits);
    CAPI_CHECK(strcmp(digits, "") == 0);

    /* Detection off: tones go unheard. */
    CAPI_CHECK_STATUS(brenvo_call_dtmf_detection(bob.stack, incoming, BRENVO_DTMF_DETECTION_OFF), BRENVO_STATUS_OK);
    mark = bob.count;
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice.stack, call, "5", 1, 4, 0, dc_now), BRENVO_STATUS_OK);
    dc_talk(&alice, a_media, &bob, b_media, 20);
    dc_digits(&bob, mark, BRENVO_EVENT_KIND_IN_BAND_DIGIT, digits, sizeof digits);
    CAPI_CHECK(strcmp(digits, "") == 0);

    dc_check_refusals(&alice, call);

    CAPI_CHECK_STATUS(brenvo_call_hangup(alice.stack, call, dc_now), BRENVO_STATUS_OK);
    dc_settle(&alice, &bob);
    CAPI_CHECK_STATUS(brenvo_media_release(a_media), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_media_release(b_media), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_destroy(alice.stack), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_destroy(bob.stack), BRENVO_STATUS_OK);
    capi_socket_close(&alice.sip);
    capi_socket_close(&alice.media);
    capi_socket_close(&bob.sip);
    capi_socket_close(&bob.media);
    return capi_finish("dtmf_call");
}
