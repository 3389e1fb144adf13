/*
 * speexdsp's echo canceller as a call's media processor, through the C
 * interface alone. Bob talks (broadband noise) to Alice over a PCMU call;
 * Alice's loudspeaker, simulated by the test, feeds what she plays back into
 * her microphone, delayed and attenuated, with her own voice silent. Her
 * processor runs speex_echo_cancellation on each captured frame with the
 * frame's far-end reference, and the test measures the echo return loss
 * enhancement (ERLE) in the callback and at Bob's ear. With the echo inside
 * the canceller's filter it must remove the echo; with the reference held
 * back behind the echo by more than the filter length, or with the echo
 * further behind the reference than the filter reaches, it cannot.
 *
 * In application-frame mode the call's render delay is zero (the C interface
 * has no setting for it; device mode takes it from the devices' latency), so
 * the reference is the audio last played back: the test checks that too.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

#ifdef BRENVO_HAVE_SPEEXDSP
#include <speex/speex_echo.h>

#define EP_FRAME 160         /* 20 ms of PCMU */
#define EP_FILTER 512        /* the canceller's tail: 64 ms at 8 kHz */
#define EP_FRAMES 400        /* eight seconds of talk */
#define EP_MEASURED 100      /* ERLE over the last two */
#define EP_HISTORY 16000     /* two seconds of what Alice played */
#define EP_MAX_EVENTS 64

typedef struct ep_peer {
    capi_peer p;
    int count;
    uint32_t kinds[EP_MAX_EVENTS];
    BrenvoHandle calls[EP_MAX_EVENTS];
} ep_peer;

static void ep_on_event(const brenvo_event_t *event, void *user_data) {
    ep_peer *peer = (ep_peer *)user_data;
    if (peer->count >= EP_MAX_EVENTS) return;
    peer->kinds[peer->count] = event->kind;
    peer->calls[peer->count] = event->call;
    ++peer->count;
}

static BrenvoHandle ep_find(const ep_peer *peer, uint32_t kind) {
    int i;
    for (i = peer->count - 1; i >= 0; --i) {
        if (peer->kinds[i] == kind) return peer->calls[i];
    }
    return BRENVO_HANDLE_NONE;
}

/* What the processor keeps between frames. */
typedef struct ep_canceller {
    SpeexEchoState *echo;
    int16_t lag[EP_HISTORY]; /* a delay line for the reference, when the row holds it back */
    size_t lag_samples;
    size_t lag_at;
    const int16_t *last_played; /* what Alice played back last, to compare with the reference */
    int frames;
    int resets;
    int bad_frames;       /* a frame whose lengths or buffers were not as the header says */
    int reference_misses; /* a frame whose reference was not the audio last played */
    double near_energy;   /* over the measured frames */
    double out_energy;
} ep_canceller;

static void ep_process(const brenvo_processor_frame_t *frame, void *user_data) {
    ep_canceller *c = (ep_canceller *)user_data;
    int16_t reference[EP_FRAME];
    const int16_t *far;
    size_t i;
    if (frame->reset) {
        ++c->resets;
        speex_echo_state_reset(c->echo);
        return;
    }
    if (frame->size < sizeof *frame || frame->near_end_len != EP_FRAME || frame->far_end_len != EP_FRAME ||
        frame->out_len != EP_FRAME || frame->near_end == NULL || frame->far_end == NULL || frame->out == NULL) {
        ++c->bad_frames;
        if (frame->out != NULL) memset(frame->out, 0, frame->out_len * sizeof frame->out[0]);
        return;
    }
    if (c->last_played != NULL && memcmp(frame->far_end, c->last_played, EP_FRAME * sizeof(int16_t)) != 0) {
        ++c->reference_misses;
    }
    far = frame->far_end;
    if (c->lag_samples > 0) {
        for (i = 0; i < EP_FRAME; ++i) {
            size_t at = (c->lag_at + i) % c->lag_samples;
            reference[i] = c->lag[at];
            c->lag[at] = frame->far_end[i];
        }
        c->lag_at = (c->lag_at + EP_FRAME) % c->lag_samples;
        far = reference;
    }
    speex_echo_cancellation(c->echo, frame->near_end, far, frame->out);
    if (++c->frames > EP_FRAMES - EP_MEASURED) {
        c->near_energy += capi_mean_square(frame->near_end, EP_FRAME);
        c->out_energy += capi_mean_square(frame->out, EP_FRAME);
    }
}

typedef struct ep_case {
    const char *name;
    size_t echo_delay;     /* samples from the reference the processor is handed to the echo in the microphone */
    size_t reference_lag;  /* samples the processor holds the reference back before the canceller sees it */
    double min_erle_db;    /* in the callback; at Bob's ear, this less 10 dB */
    double max_erle_db;
} ep_case;

static const ep_case ep_cases[] = {
    /* 40 ms of acoustic path, inside the 64 ms filter. */
    {"echo-inside-filter", 320, 0, 20.0, 200.0},
    /* The reference reaches the canceller 200 ms after the echo it would explain. */
    {"reference-lags-echo", 80, 1600, -200.0, 3.0},
    /* The echo comes 200 ms after its reference, past the filter's reach. */
    {"echo-beyond-filter", 1600, 0, -200.0, 3.0},
};

static uint64_t ep_now = 1000;
static capi_route ep_routes[2];

/* Bob's voice: broadband noise at about -16 dBFS, from a fixed generator. */
static void ep_voice(uint32_t *state, int16_t *out, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) {
        *state = *state * 1664525u + 1013904223u;
        out[i] = (int16_t)((int32_t)(*state >> 16) / 8 - 4096);
    }
}

static void ep_run(const ep_case *k) {
    static int16_t played[EP_HISTORY]; /* Alice's loudspeaker, newest at the end */
    static ep_canceller canceller;
    ep_peer alice, bob;
    brenvo_call_config_t c;
    BrenvoHandle call, incoming, a_media = BRENVO_HANDLE_NONE, b_media = BRENVO_HANDLE_NONE;
    uint32_t voice = 7, attached = 0;
    double sent_echo = 0.0, heard_echo = 0.0, callback_erle, ear_erle;
    int16_t mic[EP_FRAME], bob_mic[EP_FRAME], out[EP_FRAME], bob_out[EP_FRAME];
    int f, bob_rtp = 0;
    int rate = 8000;
    size_t i;

    memset(played, 0, sizeof played);
    memset(&canceller, 0, sizeof canceller);
    canceller.echo = speex_echo_state_init(EP_FRAME, EP_FILTER);
    speex_echo_ctl(canceller.echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    canceller.lag_samples = k->reference_lag;
    canceller.last_played = k->reference_lag == 0 ? played + EP_HISTORY - EP_FRAME : NULL;

    memset(&alice, 0, sizeof alice);
    memset(&bob, 0, sizeof bob);
    if (capi_peer_open(&alice.p, "alice", 3, ep_on_event, &alice) != 0 ||
        capi_peer_open(&bob.p, "bob", 77, ep_on_event, &bob) != 0) {
        CAPI_CHECK(!"stacks and sockets open");
        speex_echo_state_destroy(canceller.echo);
        return;
    }
    ep_routes[0] = alice.p.route;
    ep_routes[1] = bob.p.route;
    CAPI_CHECK_STATUS(capi_peer_account(&alice.p, &bob.p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&bob.p, &alice.p), BRENVO_STATUS_OK);
    capi_peer_call_config(&c, &alice.p, bob.p.aor, "PCMU");
    CAPI_CHECK_STATUS(brenvo_call_place(alice.p.stack, alice.p.account, &c, &call, ep_now), BRENVO_STATUS_OK);
    capi_settle(ep_routes, 2, &ep_now, 20, NULL, NULL);
    incoming = ep_find(&bob, BRENVO_EVENT_KIND_INCOMING_CALL);
    CAPI_CHECK(incoming != BRENVO_HANDLE_NONE);
    capi_peer_call_config(&c, &bob.p, NULL, "PCMU");
    CAPI_CHECK_STATUS(brenvo_call_answer_with(bob.p.stack, incoming, &c, ep_now), BRENVO_STATUS_OK);
    capi_settle(ep_routes, 2, &ep_now, 20, NULL, NULL);
    CAPI_CHECK_STATUS(brenvo_call_media(alice.p.stack, call, &a_media), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_media(bob.p.stack, incoming, &b_media), BRENVO_STATUS_OK);
    if (a_media == BRENVO_HANDLE_NONE || b_media == BRENVO_HANDLE_NONE) goto done;
    CAPI_CHECK_STATUS(brenvo_media_attach_processor(a_media, ep_process, &canceller), BRENVO_STATUS_OK);
    /* A reset reaches the callback at once, on this thread. */
    CAPI_CHECK_STATUS(brenvo_media_reset_processor(a_media, &attached), BRENVO_STATUS_OK);
    CAPI_CHECK(attached == 1 && canceller.resets == 1);

    for (f = 0; f < EP_FRAMES; ++f) {
        capi_frame done;
        ep_now += 20;
        (void)capi_signal(ep_routes, 2, ep_now, NULL, NULL);
        /* Alice's microphone: her loudspeaker `echo_delay` samples behind the reference, at -6 dB. The reference
           of this capture is the frame last played, so the echo reaches back a frame further. */
        for (i = 0; i < EP_FRAME; ++i) {
            size_t back = k->echo_delay + EP_FRAME - i;
            mic[i] = (int16_t)(played[EP_HISTORY - back] / 2);
        }
        done = capi_media_frame(&alice.p.media, a_media, ep_now, mic, EP_FRAME, out, EP_FRAME);
        CAPI_CHECK(done.played == EP_FRAME);
        memmove(played, played + EP_FRAME, (EP_HISTORY - EP_FRAME) * sizeof played[0]);
        memcpy(played + EP_HISTORY - EP_FRAME, out, sizeof out);
        if (f >= EP_FRAMES - EP_MEASURED) sent_echo += capi_mean_square(mic, EP_FRAME);

        ep_voice(&voice, bob_mic, EP_FRAME);
        done = capi_media_frame(&bob.p.media, b_media, ep_now, bob_mic, EP_FRAME, bob_out, EP_FRAME);
        bob_rtp += done.rtp_in;
        /* What Alice sent this frame reaches Bob's playout a frame or two later; over 100 frames it evens out. */
        if (f >= EP_FRAMES - EP_MEASURED) heard_echo += capi_mean_square(bob_out, EP_FRAME);
    }
    callback_erle = 10.0 * log10(canceller.near_energy / (canceller.out_energy > 1e-9 ? canceller.out_energy : 1e-9));
    ear_erle = 10.0 * log10(sent_echo / (heard_echo > 1e-9 ? heard_echo : 1e-9));
    fprintf(stderr, "%s: ERLE %.1f dB in the processor, %.1f dB at the far end (%d frames, %d RTP at Bob)\n", k->name,
            callback_erle, ear_erle, canceller.frames, bob_rtp);
    CAPI_CHECK(canceller.frames == EP_FRAMES && canceller.bad_frames == 0);
    CAPI_CHECK(canceller.reference_misses == 0);
    /* Alice heard Bob at his level: the loudspeaker had something to echo. */
    CAPI_CHECK(capi_mean_square(played + EP_HISTORY - 8000, 8000) > 1e6);
    CAPI_CHECK(bob_rtp >= EP_FRAMES - 10);
    CAPI_CHECK(callback_erle >= k->min_erle_db && callback_erle <= k->max_erle_db);
    CAPI_CHECK(ear_erle >= k->min_erle_db - 10.0 && ear_erle <= k->max_erle_db + 1.0);

    CAPI_CHECK_STATUS(brenvo_media_detach_processor(a_media, &attached), BRENVO_STATUS_OK);
    CAPI_CHECK(attached == 1 && canceller.resets == 1);

done:
    CAPI_CHECK_STATUS(brenvo_call_hangup(alice.p.stack, call, ep_now), BRENVO_STATUS_OK);
    capi_settle(ep_routes, 2, &ep_now, 20, NULL, NULL);
    if (a_media != BRENVO_HANDLE_NONE) CAPI_CHECK_STATUS(brenvo_media_release(a_media), BRENVO_STATUS_OK);
    if (b_media != BRENVO_HANDLE_NONE) CAPI_CHECK_STATUS(brenvo_media_release(b_media), BRENVO_STATUS_OK);
    capi_peer_close(&alice.p);
    capi_peer_close(&bob.p);
    speex_echo_state_destroy(canceller.echo);
}

int main(void) {
    size_t i;
    for (i = 0; i < sizeof ep_cases / sizeof ep_cases[0]; ++i) ep_run(&ep_cases[i]);
    return capi_finish("echo_processor");
}

#else

int main(void) {
    printf("skipped: speexdsp is not installed (pkg-config speexdsp)\n");
    return 77;
}

#endif
