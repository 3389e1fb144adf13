/*
 * Two stacks calling each other with audio through the C interface alone.
 * Each stack has its own SIP socket and its own media socket on loopback; the
 * test carries SIP datagrams between the stacks and sends every media datagram
 * with sendto from the media socket, taking what arrives with recvfrom, as an
 * application owning its sockets does. A tone goes each way (a different
 * frequency each way) and is measured at the far end by its frequency and its
 * signal-to-noise ratio and its level; the call runs in the clear, with SDES
 * keys and with DTLS-SRTP, in PCMU, PCMA, G.722 and the stack's default order
 * (Opus), at the codec's rate and at 16 and 48 kHz application rates; it is
 * held and resumed by re-INVITE with the media's direction following; after
 * the hang-up the media handles answer 9.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

#define MC_MAX_EVENTS 128
#define MC_MAX_FRAME 960 /* 20 ms at 48 kHz */
#define MC_MAX_RATE 48000

typedef struct mc_seen {
    uint32_t kind;
    BrenvoHandle call;
    uint32_t direction;
    uint32_t key_exchange;
    uint32_t encrypted;
    uint32_t fault;
    char reason[160];
} mc_seen;

typedef struct mc_peer {
    capi_peer p;
    int count;
    mc_seen events[MC_MAX_EVENTS];
} mc_peer;

static uint64_t mc_now = 1000;
/* The rate and frame the running case's media takes and gives samples at. */
static double mc_rate = 8000.0;
static size_t mc_frame_samples = 160;

static void mc_on_event(const brenvo_event_t *event, void *user_data) {
    mc_peer *peer = (mc_peer *)user_data;
    mc_seen *seen;
    if (peer->count >= MC_MAX_EVENTS) return;
    seen = &peer->events[peer->count++];
    memset(seen, 0, sizeof *seen);
    seen->kind = event->kind;
    seen->call = event->call;
    if (event->kind == BRENVO_EVENT_KIND_MEDIA_STARTED || event->kind == BRENVO_EVENT_KIND_MEDIA_CHANGED ||
        event->kind == BRENVO_EVENT_KIND_MEDIA_SECURED || event->kind == BRENVO_EVENT_KIND_MEDIA_FAILED) {
        const brenvo_media_event_t *m = &event->payload.media;
        size_t n = m->reason_len < sizeof seen->reason - 1 ? m->reason_len : sizeof seen->reason - 1;
        seen->direction = m->direction;
        seen->key_exchange = m->key_exchange;
        seen->encrypted = m->encrypted;
        seen->fault = m->fault;
        if (m->reason != NULL && n > 0) memcpy(seen->reason, m->reason, n);
        seen->reason[m->reason != NULL ? n : 0] = '\0';
        if (getenv("MC_TRACE") != NULL) {
            fprintf(stderr, "%s: event %u call %llu dir %u kx %u enc %u\n", peer->p.name, (unsigned)event->kind,
                    (unsigned long long)event->call, (unsigned)m->direction, (unsigned)m->key_exchange,
                    (unsigned)m->encrypted);
        }
        if (event->kind == BRENVO_EVENT_KIND_MEDIA_FAILED) {
            fprintf(stderr, "%s: media failed: %s\n", peer->p.name, seen->reason);
        }
    }
}

/* The last event of `kind` about `call`, or null. */
static const mc_seen *mc_find(const mc_peer *peer, uint32_t kind, BrenvoHandle call) {
    int i;
    for (i = peer->count - 1; i >= 0; --i) {
        if (peer->events[i].kind == kind && peer->events[i].call == call) return &peer->events[i];
    }
    return NULL;
}

static capi_route mc_routes[2];

static int mc_peer_open(mc_peer *peer, int index, const char *name, uint8_t seed) {
    memset(peer, 0, sizeof *peer);
    if (capi_peer_open(&peer->p, name, seed, mc_on_event, peer) != 0) return -1;
    mc_routes[index] = peer->p.route;
    return 0;
}


static void mc_settle(void) { capi_settle(mc_routes, 2, &mc_now, 20, NULL, NULL); }

/* What one end heard and sent over a stretch of talking. */
typedef struct mc_ear {
    int16_t heard[MC_MAX_RATE]; /* the last second played out: whole cycles of both tones */
    size_t heard_len;
    int rtp_in;
    int sent;
    uint64_t phase;
} mc_ear;

/* One end's 20 ms: a frame of its tone captured and sent, what waits sent, what arrived taken, a frame played. */
static void mc_frame(const mc_peer *peer, BrenvoHandle media, double hz, mc_ear *ear, int keep) {
    const double pi = 3.14159265358979323846;
    int16_t mic[MC_MAX_FRAME];
    int16_t out[MC_MAX_FRAME];
    capi_frame done;
    size_t i;
    for (i = 0; i < mc_frame_samples; ++i) {
        mic[i] = (int16_t)(8000.0 * sin(2.0 * pi * hz * (double)(ear->phase + i) / mc_rate));
    }
    ear->phase += mc_frame_samples;
    done = capi_media_frame(&peer->p.media, media, mc_now, mic, mc_frame_samples, out, MC_MAX_FRAME);
    ear->sent += done.sent;
    ear->rtp_in += done.rtp_in;
    CAPI_CHECK(done.played == mc_frame_samples);
    if (keep && ear->heard_len + mc_frame_samples <= sizeof ear->heard / sizeof ear->heard[0]) {
        memcpy(ear->heard + ear->heard_len, out, mc_frame_samples * sizeof out[0]);
        ear->heard_len += mc_frame_samples;
    }
}

/* `frames` of 20 ms with both ends talking and the stacks polled; the last 50 frames are kept. */
static void mc_talk(mc_peer *a, BrenvoHandle a_media, mc_ear *a_ear, mc_peer *b, BrenvoHandle b_media, mc_ear *b_ear,
                    double a_hz, double b_hz, int frames) {
    int f;
    a_ear->heard_len = b_ear->heard_len = 0;
    a_ear->rtp_in = b_ear->rtp_in = 0;
    for (f = 0; f < frames; ++f) {
        mc_now += 20;
        (void)capi_signal(mc_routes, 2, mc_now, NULL, NULL);
        mc_frame(a, a_media, a_hz, a_ear, f >= frames - 50);
        mc_frame(b, b_media, b_hz, b_ear, f >= frames - 50);
    }
}

static uint32_t mc_direction(BrenvoHandle media) {
    brenvo_media_info_t info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CAPI_CHECK_STATUS(brenvo_media_info(media, &info), BRENVO_STATUS_OK);
    return info.direction;
}

typedef struct mc_case {
    const char *name;
    uint32_t srtp;         /* the call's BrenvoSrtp, on both ends */
    uint32_t key_exchange; /* what the media-started event names */
    uint32_t secured;      /* brenvo_media_info's secured */
    const char *codecs;    /* the call's codec order; null keeps the stack's (Opus first) */
    uint32_t app_rate;     /* brenvo_media_set_app_rate on both ends; 0 leaves the codec's rate */
    uint32_t codec;        /* the BrenvoCodec both ends settle on */
    double min_snr_db;     /* the far end's tone over everything else it hears */
} mc_case;

static const mc_case mc_cases[] = {
    {"plain", BRENVO_SRTP_NOT_OFFERED, BRENVO_KEY_EXCHANGE_NONE, 0, "PCMU", 0, BRENVO_CODEC_PCMU, 35.0},
    {"sdes", BRENVO_SRTP_REQUIRED, BRENVO_KEY_EXCHANGE_SDES, 1, "PCMU", 0, BRENVO_CODEC_PCMU, 35.0},
    {"dtls", BRENVO_SRTP_DTLS_REQUIRED, BRENVO_KEY_EXCHANGE_DTLS_SRTP, 1, "PCMU", 0, BRENVO_CODEC_PCMU, 35.0},
    {"pcma-16k", BRENVO_SRTP_NOT_OFFERED, BRENVO_KEY_EXCHANGE_NONE, 0, "PCMA", 16000, BRENVO_CODEC_PCMA, 35.0},
    {"g722", BRENVO_SRTP_REQUIRED, BRENVO_KEY_EXCHANGE_SDES, 1, "G722", 0, BRENVO_CODEC_G722, 30.0},
    {"default-opus-48k", BRENVO_SRTP_DTLS_REQUIRED, BRENVO_KEY_EXCHANGE_DTLS_SRTP, 1, NULL, 48000, BRENVO_CODEC_OPUS,
     25.0},
};

/* What `self`'s stack hands out for the ended call through the farewell export: first the call's RTCP goodbye,
 * with the call's handle, to the far end's media socket (its RTP port, or the port above for RTCP of its own),
 * a compound that starts with a report and, in the clear, carries a BYE; then whatever else the end of the media
 * sent (DTLS closing its association), and then nothing. */
static void mc_expect_farewell(const capi_peer *self, BrenvoHandle call, const capi_peer *far, const mc_case *k) {
    uint8_t data[1500];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    BrenvoHandle of = BRENVO_HANDLE_NONE;
    const char *colon;
    unsigned port = 0;
    size_t at = 0;
    int bye = 0, more = 0;
    capi_media_packet(&p, data, sizeof data, destination);
    CAPI_CHECK_STATUS(brenvo_stack_poll_farewell(self->stack, &of, &p), BRENVO_STATUS_OK);
    CAPI_CHECK(p.len >= 8);
    if (p.len < 8) return;
    CAPI_CHECK(of == call);
    colon = strrchr(destination, ':');
    if (colon != NULL) port = (unsigned)strtoul(colon + 1, NULL, 10);
    CAPI_CHECK(strncmp(destination, "127.0.0.1:", 10) == 0 && (port == far->media.port || port == far->media.port + 1u));
    CAPI_CHECK((data[0] >> 6) == 2 && (data[1] == 200 || data[1] == 201));
    if (k->srtp == BRENVO_SRTP_NOT_OFFERED) {
        while (at + 4 <= p.len) {
            if (data[at + 1] == 203) bye = 1;
            at += 4 * ((size_t)((data[at + 2] << 8) | data[at + 3]) + 1);
        }
        CAPI_CHECK(bye);
    }
    for (;;) {
        capi_media_packet(&p, data, sizeof data, destination);
        CAPI_CHECK_STATUS(brenvo_stack_poll_farewell(self->stack, &of, &p), BRENVO_STATUS_OK);
        if (p.len == 0 || ++more > 8) break;
        CAPI_CHECK(k->key_exchange == BRENVO_KEY_EXCHANGE_DTLS_SRTP && data[0] >= 20 && data[0] <= 63);
    }
    CAPI_CHECK(p.len == 0);
}

static void mc_call_config(brenvo_call_config_t *c, const char *target, const mc_peer *self, const mc_case *k) {
    memset(c, 0, sizeof *c);
    c->size = sizeof *c;
    c->target = target;
    c->target_len = target != NULL ? strlen(target) : 0;
    c->media_address = self->p.media.address;
    c->media_address_len = strlen(self->p.media.address);
    c->srtp = k->srtp;
    c->codecs = k->codecs;
    c->codecs_len = k->codecs != NULL ? strlen(k->codecs) : 0;
}

/* Both ways at once: each end hears the far end's tone, clean, and not its own. */
static void mc_check_both_ways(const mc_case *k, const mc_ear *a_ear, const mc_ear *b_ear, double a_hz, double b_hz) {
    double at_a = capi_tone_snr_db(a_ear->heard, a_ear->heard_len, b_hz, mc_rate);
    double at_b = capi_tone_snr_db(b_ear->heard, b_ear->heard_len, a_hz, mc_rate);
    if (at_a < k->min_snr_db || at_b < k->min_snr_db || getenv("MC_TRACE") != NULL) {
        fprintf(stderr, "%s: tone SNR at alice %.1f dB (%d RTP in), at bob %.1f dB (%d RTP in)\n", k->name, at_a,
                a_ear->rtp_in, at_b, b_ear->rtp_in);
    }
    CAPI_CHECK(a_ear->heard_len == (size_t)mc_rate && b_ear->heard_len == (size_t)mc_rate);
    CAPI_CHECK(a_ear->rtp_in >= 45 && b_ear->rtp_in >= 45);
    CAPI_CHECK(at_a >= k->min_snr_db);
    CAPI_CHECK(at_b >= k->min_snr_db);
    /* At the level it was sent (a sine of amplitude 8000), within 3 dB. */
    CAPI_CHECK(capi_mean_square(a_ear->heard, a_ear->heard_len) > 16e6 && capi_mean_square(a_ear->heard, a_ear->heard_len) < 64e6);
    CAPI_CHECK(capi_mean_square(b_ear->heard, b_ear->heard_len) > 16e6 && capi_mean_square(b_ear->heard, b_ear->heard_len) < 64e6);
    CAPI_CHECK(capi_tone_snr_db(a_ear->heard, a_ear->heard_len, a_hz, mc_rate) < -20.0);
    CAPI_CHECK(capi_tone_snr_db(b_ear->heard, b_ear->heard_len, b_hz, mc_rate) < -20.0);
}

static void mc_run(const mc_case *k) {
    static mc_ear a_ear, b_ear;
    const double a_hz = 440.0, b_hz = 1000.0;
    mc_peer alice, bob;
    brenvo_call_config_t c;
    BrenvoHandle call = BRENVO_HANDLE_NONE, incoming = BRENVO_HANDLE_NONE;
    BrenvoHandle a_media = BRENVO_HANDLE_NONE, b_media = BRENVO_HANDLE_NONE;
    const mc_seen *seen;
    brenvo_media_info_t info;
    uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    int16_t mic[MC_MAX_FRAME];
    int failures_before = capi_failures;

    memset(&a_ear, 0, sizeof a_ear);
    memset(&b_ear, 0, sizeof b_ear);
    if (mc_peer_open(&alice, 0, "alice", 1) != 0 || mc_peer_open(&bob, 1, "bob", 90) != 0) {
        CAPI_CHECK(!"stacks and sockets open");
        return;
    }
    CAPI_CHECK_STATUS(capi_peer_account(&alice.p, &bob.p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&bob.p, &alice.p), BRENVO_STATUS_OK);

    /* Alice places the call with her media socket; Bob answers with his. */
    mc_call_config(&c, bob.p.aor, &alice, k);
    CAPI_CHECK_STATUS(brenvo_call_place(alice.p.stack, alice.p.account, &c, &call, mc_now), BRENVO_STATUS_OK);
    mc_settle();
    {
        int i;
        for (i = 0; i < bob.count; ++i) {
            if (bob.events[i].kind == BRENVO_EVENT_KIND_INCOMING_CALL) incoming = bob.events[i].call;
        }
    }
    CAPI_CHECK(incoming != BRENVO_HANDLE_NONE);
    mc_call_config(&c, NULL, &bob, k);
    CAPI_CHECK_STATUS(brenvo_call_answer_with(bob.p.stack, incoming, &c, mc_now), BRENVO_STATUS_OK);
    mc_settle();
    CAPI_CHECK(mc_find(&alice, BRENVO_EVENT_KIND_CALL_CONFIRMED, call) != NULL);
    CAPI_CHECK(mc_find(&bob, BRENVO_EVENT_KIND_CALL_CONFIRMED, incoming) != NULL);
    seen = mc_find(&alice, BRENVO_EVENT_KIND_MEDIA_STARTED, call);
    CAPI_CHECK(seen != NULL && seen->key_exchange == k->key_exchange);
    CAPI_CHECK(seen != NULL && seen->direction == BRENVO_DIRECTION_SEND_RECEIVE);
    /* SDES keys the stream from its start; DTLS-SRTP only once the handshake has run over the media socket. */
    CAPI_CHECK(seen != NULL && seen->encrypted == (k->key_exchange == BRENVO_KEY_EXCHANGE_SDES ? 1u : 0u));
    seen = mc_find(&bob, BRENVO_EVENT_KIND_MEDIA_STARTED, incoming);
    CAPI_CHECK(seen != NULL && seen->key_exchange == k->key_exchange);
    CAPI_CHECK(mc_find(&alice, BRENVO_EVENT_KIND_MEDIA_FAILED, call) == NULL);
    CAPI_CHECK(mc_find(&bob, BRENVO_EVENT_KIND_MEDIA_FAILED, incoming) == NULL);

    CAPI_CHECK_STATUS(brenvo_call_media(alice.p.stack, call, &a_media), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_media(bob.p.stack, incoming, &b_media), BRENVO_STATUS_OK);
    if (a_media == BRENVO_HANDLE_NONE || b_media == BRENVO_HANDLE_NONE) {
        fprintf(stderr, "%s: no call media (alice %d, bob %d)\n", k->name, a_media != BRENVO_HANDLE_NONE,
                b_media != BRENVO_HANDLE_NONE);
        goto done;
    }
    if (k->app_rate != 0) {
        CAPI_CHECK_STATUS(brenvo_media_set_app_rate(a_media, k->app_rate), BRENVO_STATUS_OK);
        CAPI_CHECK_STATUS(brenvo_media_set_app_rate(b_media, k->app_rate), BRENVO_STATUS_OK);
    }
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CAPI_CHECK_STATUS(brenvo_media_info(a_media, &info), BRENVO_STATUS_OK);
    CAPI_CHECK(info.codec == k->codec && info.secured == k->secured);
    CAPI_CHECK(info.frame_ms == 20 && info.frame_samples == (uint64_t)info.sample_rate / 50);
    CAPI_CHECK(k->app_rate == 0 || info.sample_rate == k->app_rate);
    mc_rate = (double)info.sample_rate;
    mc_frame_samples = (size_t)info.frame_samples;
    if (mc_frame_samples == 0 || mc_frame_samples > MC_MAX_FRAME) goto done;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CAPI_CHECK_STATUS(brenvo_media_info(b_media, &info), BRENVO_STATUS_OK);
    CAPI_CHECK(info.codec == k->codec && info.frame_samples == mc_frame_samples);

    /* Two seconds both ways; DTLS handshakes on the way in the first frames. */
    mc_talk(&alice, a_media, &a_ear, &bob, b_media, &b_ear, a_hz, b_hz, 100);
    mc_check_both_ways(k, &a_ear, &b_ear, a_hz, b_hz);
    if (k->key_exchange == BRENVO_KEY_EXCHANGE_DTLS_SRTP) {
        seen = mc_find(&alice, BRENVO_EVENT_KIND_MEDIA_SECURED, call);
        CAPI_CHECK(seen != NULL && seen->encrypted == 1);
        seen = mc_find(&bob, BRENVO_EVENT_KIND_MEDIA_SECURED, incoming);
        CAPI_CHECK(seen != NULL && seen->encrypted == 1);
    }

    /* Alice holds: she still sends (sendonly), silence by the stack's default held audio, and Bob only
       receives; Alice hears nothing. */
    CAPI_CHECK_STATUS(brenvo_call_hold(alice.p.stack, call, mc_now), BRENVO_STATUS_OK);
    mc_settle();
    /* Bob's last frame from before the hold is still on its way to Alice. */
    (void)capi_media_take(&alice.p.media, a_media, mc_now);
    CAPI_CHECK(mc_direction(a_media) == BRENVO_DIRECTION_SEND_ONLY);
    CAPI_CHECK(mc_direction(b_media) == BRENVO_DIRECTION_RECEIVE_ONLY);
    mc_talk(&alice, a_media, &a_ear, &bob, b_media, &b_ear, a_hz, b_hz, 60);
    CAPI_CHECK(b_ear.rtp_in > 0);
    CAPI_CHECK(capi_mean_square(b_ear.heard, b_ear.heard_len) < 100.0);
    CAPI_CHECK(a_ear.rtp_in == 0);
    CAPI_CHECK(capi_mean_square(a_ear.heard, a_ear.heard_len) < 100.0);

    /* Resumed: both ways again. */
    CAPI_CHECK_STATUS(brenvo_call_resume(alice.p.stack, call, mc_now), BRENVO_STATUS_OK);
    mc_settle();
    CAPI_CHECK(mc_direction(a_media) == BRENVO_DIRECTION_SEND_RECEIVE);
    CAPI_CHECK(mc_direction(b_media) == BRENVO_DIRECTION_SEND_RECEIVE);
    mc_talk(&alice, a_media, &a_ear, &bob, b_media, &b_ear, a_hz, b_hz, 80);
    mc_check_both_ways(k, &a_ear, &b_ear, a_hz, b_hz);

done:
    /* Hanging up ends both media; their handles then answer 9 and only release is left. */
    CAPI_CHECK_STATUS(brenvo_call_hangup(alice.p.stack, call, mc_now), BRENVO_STATUS_OK);
    mc_settle();
    CAPI_CHECK(mc_find(&alice, BRENVO_EVENT_KIND_CALL_ENDED, call) != NULL);
    CAPI_CHECK(mc_find(&bob, BRENVO_EVENT_KIND_CALL_ENDED, incoming) != NULL);
    /* Regression: the goodbye of ended media never reached brenvo_stack_poll_farewell. */
    mc_expect_farewell(&alice.p, call, &bob.p, k);
    mc_expect_farewell(&bob.p, incoming, &alice.p, k);
    memset(mic, 0, sizeof mic);
    if (a_media != BRENVO_HANDLE_NONE) {
        capi_media_packet(&p, data, sizeof data, destination);
        CAPI_CHECK_STATUS(brenvo_media_capture(a_media, mc_now, mic, mc_frame_samples, &p), BRENVO_STATUS_WRONG_STATE);
        CAPI_CHECK_STATUS(brenvo_media_release(a_media), BRENVO_STATUS_OK);
    }
    if (b_media != BRENVO_HANDLE_NONE) {
        capi_media_packet(&p, data, sizeof data, destination);
        CAPI_CHECK_STATUS(brenvo_media_poll_transmit(b_media, mc_now, &p), BRENVO_STATUS_WRONG_STATE);
        CAPI_CHECK_STATUS(brenvo_media_release(b_media), BRENVO_STATUS_OK);
    }
    capi_peer_close(&alice.p);
    capi_peer_close(&bob.p);
    if (capi_failures != failures_before) fprintf(stderr, "case %s failed\n", k->name);
}

int main(void) {
    size_t i;
    for (i = 0; i < sizeof mc_cases / sizeof mc_cases[0]; ++i) mc_run(&mc_cases[i]);
    return capi_finish("media_call");
}
