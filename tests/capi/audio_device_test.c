/*
 * Device mode through the C interface, on the scripted backend of the test
 * build: the audio exports' frame and checks, the kind-43 events the stack's
 * poll delivers, and a real call between two stacks over loopback where
 * alice's stack runs its audio in device mode and bob's in application mode.
 * The scripted microphone's 440 Hz tone must be heard by bob, and bob's
 * 1000 Hz tone must come out of alice's scripted speaker, each measured by its
 * frequency against everything else; the engine carries the call's own gain
 * and meter while its media runs and lets them go when it ends.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audio_script.h"
#include "harness.h"

#define AD_MAX_EVENTS 256
#define AD_DEVICE_RATE 48000
#define AD_FRAME 160 /* bob's 20 ms at 8 kHz */

typedef struct ad_seen {
    uint32_t kind;
    BrenvoHandle call;
    brenvo_audio_event_t audio;
} ad_seen;

typedef struct ad_peer {
    capi_peer p;
    int count;
    ad_seen events[AD_MAX_EVENTS];
    /* A device-mode stack's engine sends through it. */
    capi_engine_sender sender;
} ad_peer;

static uint64_t ad_now = 1000;

static void ad_on_event(const brenvo_event_t *event, void *user_data) {
    ad_peer *peer = (ad_peer *)user_data;
    ad_seen *seen;
    if (peer->count >= AD_MAX_EVENTS) return;
    seen = &peer->events[peer->count++];
    memset(seen, 0, sizeof *seen);
    seen->kind = event->kind;
    seen->call = event->call;
    if (event->kind == BRENVO_EVENT_KIND_AUDIO_DEVICES_CHANGED) seen->audio = event->payload.audio;
}

/* In device mode the engine's packets leave from the peer's own media socket, as an application's callback sends
 * them. */
static int ad_peer_open(ad_peer *peer, const char *name, uint8_t seed, uint32_t audio) {
    capi_stack_setup setup;
    memset(peer, 0, sizeof *peer);
    if (capi_peer_init(&peer->p, name, seed, ad_on_event, peer, &setup) != 0) return -1;
    setup.config.audio = audio;
    if (audio == BRENVO_AUDIO_DEVICE) capi_setup_device_mode(&setup, &peer->sender, &peer->p.media);
    return capi_peer_start(&peer->p, &setup);
}



/* One round of signalling among the peers: each polled, then each datagram carried to the peer it names. */
static int ad_signal_all(ad_peer **peers, int n) {
    capi_route routes[3];
    int i;
    for (i = 0; i < n && i < 3; ++i) {
        routes[i].stack = peers[i]->p.stack;
        routes[i].address = peers[i]->p.sip.address;
    }
    return capi_signal(routes, (size_t)i, ad_now, NULL, NULL);
}

static int ad_signal3(ad_peer **peers) { return ad_signal_all(peers, 3); }

static int ad_signal(ad_peer *a, ad_peer *b) {
    ad_peer *two[2];
    two[0] = a;
    two[1] = b;
    return ad_signal_all(two, 2);
}

static void ad_settle(ad_peer *a, ad_peer *b) {
    int round;
    for (round = 0; round < 20; ++round) {
        ad_now += 5;
        if (ad_signal(a, b) == 0 && round > 1) break;
    }
}

static const ad_seen *ad_find(const ad_peer *peer, uint32_t kind, BrenvoHandle call) {
    int i;
    for (i = peer->count - 1; i >= 0; --i) {
        if (peer->events[i].kind == kind && (call == BRENVO_HANDLE_NONE || peer->events[i].call == call)) {
            return &peer->events[i];
        }
    }
    return NULL;
}

/* How many kind-43 events with this change and role arrived. */
static int ad_audio_events(const ad_peer *peer, uint32_t change, uint32_t role) {
    int i, n = 0;
    for (i = 0; i < peer->count; ++i) {
        const ad_seen *e = &peer->events[i];
        if (e->kind == BRENVO_EVENT_KIND_AUDIO_DEVICES_CHANGED && e->audio.change == change && e->audio.role == role) {
            ++n;
        }
    }
    return n;
}

/* The cleanest stretch of `window` samples, stepping a quarter window: a loaded machine may delay the engine's
 * threads and leave a gap or two in a second of real-time audio, while a fault in the path shows everywhere. */
static double ad_best_snr_db(const int16_t *x, size_t n, double hz, double rate, size_t window) {
    double best = -200.0;
    size_t at;
    for (at = 0; at + window <= n; at += window / 4) {
        double snr = capi_tone_snr_db(x + at, window, hz, rate);
        if (snr > best) best = snr;
    }
    return best;
}

/* ---- the exports' frame and checks ---- */

static void ad_application_mode(void) {
    ad_peer app;
    uint32_t value = 7;
    brenvo_audio_info_t info;
    brenvo_audio_device_t device;
    char name[8];
    if (ad_peer_open(&app, "app", 40, BRENVO_AUDIO_APPLICATION) != 0) {
        CAPI_CHECK(!"application-mode stack opens");
        return;
    }
    CAPI_EXPECT(brenvo_audio_activate(app.p.stack), BRENVO_STATUS_WRONG_STATE,
                "this stack runs its audio in application mode: it was created with audio left at "
                "BRENVO_AUDIO_APPLICATION, and pumps its own frames");
    CAPI_CHECK_STATUS(brenvo_audio_set_system_echo_cancellation(app.p.stack, 0), BRENVO_STATUS_WRONG_STATE);
    /* An argument check comes before the stack is looked at. */
    CAPI_EXPECT(brenvo_audio_gain(app.p.stack, 3, &value), BRENVO_STATUS_INVALID_ARGUMENT,
                "direction is 3, which names no direction");
    CAPI_EXPECT(brenvo_audio_gain(app.p.stack, 3, NULL), BRENVO_STATUS_INVALID_ARGUMENT, "out_gain is null");
    memset(&info, 0, sizeof info);
    info.size = 40;
    CAPI_CHECK_STATUS(brenvo_audio_info(app.p.stack, &info), BRENVO_STATUS_UNSUPPORTED_VERSION);
    /* The buffer is examined after the engine work, which application mode never reaches. */
    memset(&device, 0, sizeof device);
    device.size = sizeof device;
    CAPI_CHECK_STATUS(brenvo_audio_device_at(app.p.stack, 0, &device, NULL, 5, NULL), BRENVO_STATUS_WRONG_STATE);
    device.size = 24;
    CAPI_CHECK_STATUS(brenvo_audio_device_at(app.p.stack, 0, &device, name, sizeof name, NULL),
                      BRENVO_STATUS_UNSUPPORTED_VERSION);
    CAPI_CHECK(value == 7);
    capi_peer_close(&app.p);
    CAPI_CHECK_STATUS(brenvo_audio_activate(app.p.stack), BRENVO_STATUS_STALE_HANDLE);
}

static void ad_device_table_and_controls(void) {
    ad_peer dev;
    unsigned char bytes[64];
    brenvo_audio_info_t *info = (brenvo_audio_info_t *)bytes;
    brenvo_audio_device_t device;
    char name[32];
    size_t count = 0, len = 0;
    uint32_t selected = 9, running = 9, value = 0;
    int16_t tone[4] = {1, 2, 3, 4};
    size_t i;
    const ad_seen *e;
    if (ad_peer_open(&dev, "dev", 50, BRENVO_AUDIO_DEVICE) != 0) {
        CAPI_CHECK(!"device-mode stack opens on the scripted backend");
        return;
    }
    /* Closed: nothing open, all zero; a longer record gets its tail zeroed. */
    memset(bytes, 0xAB, sizeof bytes);
    info->size = sizeof bytes;
    CAPI_CHECK_STATUS(brenvo_audio_info(dev.p.stack, info), BRENVO_STATUS_OK);
    CAPI_CHECK(info->size == 48 && info->active == 0 && info->render_delay_ms == 0 && info->microphone_rate_hz == 0 &&
               info->speaker == 0 && info->reserved == 0);
    for (i = 48; i < sizeof bytes; ++i) CAPI_CHECK(bytes[i] == 0);

    CAPI_CHECK_STATUS(brenvo_audio_device_count(dev.p.stack, &count), BRENVO_STATUS_OK);
    CAPI_CHECK(count == 2);
    memset(&device, 0, sizeof device);
    device.size = sizeof device;
    CAPI_CHECK_STATUS(brenvo_audio_device_at(dev.p.stack, 0, &device, NULL, 0, &len), BRENVO_STATUS_BUFFER_TOO_SMALL);
    CAPI_CHECK(len == sizeof "Headset Microphone" && device.id == 0);
    CAPI_CHECK_STATUS(brenvo_audio_device_at(dev.p.stack, 0, &device, name, sizeof name, &len), BRENVO_STATUS_OK);
    CAPI_CHECK(strcmp(name, "Headset Microphone") == 0 && device.id == 1 && device.input_channels == 1 &&
               device.output_channels == 0 && device.default_input == 1 && device.default_output == 0 &&
               device.present == 1);
    CAPI_CHECK_STATUS(brenvo_audio_device_at(dev.p.stack, 1, &device, name, sizeof name, &len), BRENVO_STATUS_OK);
    CAPI_CHECK(strcmp(name, "Headset Earphones") == 0 && device.id == 2 && device.input_channels == 0 &&
               device.output_channels == 2 && device.default_output == 1);
    len = 99;
    CAPI_EXPECT(brenvo_audio_device_at(dev.p.stack, 2, &device, name, sizeof name, &len),
                BRENVO_STATUS_INVALID_ARGUMENT, "index is 2 and the list holds 2");
    CAPI_CHECK(len == 99);

    /* Selection: refusals leave it; a change with the devices closed reaches the poll as an event. */
    CAPI_EXPECT(brenvo_audio_select(dev.p.stack, 4, 1), BRENVO_STATUS_INVALID_ARGUMENT,
                "role is 4, which names no role");
    CAPI_EXPECT(brenvo_audio_select(dev.p.stack, BRENVO_AUDIO_ROLE_MICROPHONE, 99), BRENVO_STATUS_NO_SUCH_DEVICE,
                "no device has the id 99: brenvo_audio_device_at lists them");
    CAPI_EXPECT(brenvo_audio_select(dev.p.stack, BRENVO_AUDIO_ROLE_MICROPHONE, 2), BRENVO_STATUS_DEVICE_UNUSABLE,
                "device 2 has no channels in the microphone's direction");
    CAPI_CHECK_STATUS(brenvo_audio_select(dev.p.stack, BRENVO_AUDIO_ROLE_MICROPHONE, 1), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_audio_selection(dev.p.stack, BRENVO_AUDIO_ROLE_MICROPHONE, &selected, &running),
                      BRENVO_STATUS_OK);
    CAPI_CHECK(selected == 1 && running == 0);
    CAPI_CHECK_STATUS(brenvo_stack_poll(dev.p.stack, ad_now, NULL), BRENVO_STATUS_OK);
    e = ad_find(&dev, BRENVO_EVENT_KIND_AUDIO_DEVICES_CHANGED, BRENVO_HANDLE_NONE);
    CAPI_CHECK(e != NULL && e->audio.change == BRENVO_AUDIO_CHANGE_SELECTION_CHANGED &&
               e->audio.origin == BRENVO_AUDIO_ORIGIN_ENGINE && e->audio.role == BRENVO_AUDIO_ROLE_MICROPHONE &&
               e->audio.direction == 0 && e->audio.device == 1);

    /* Device gains: unity at first, capped at 1024; mute keeps the gain. */
    CAPI_CHECK_STATUS(brenvo_audio_gain(dev.p.stack, BRENVO_AUDIO_DIRECTION_OUTPUT, &value), BRENVO_STATUS_OK);
    CAPI_CHECK(value == 256);
    CAPI_CHECK_STATUS(brenvo_audio_set_gain(dev.p.stack, BRENVO_AUDIO_DIRECTION_OUTPUT, 2000), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_audio_gain(dev.p.stack, BRENVO_AUDIO_DIRECTION_OUTPUT, &value), BRENVO_STATUS_OK);
    CAPI_CHECK(value == 1024);
    CAPI_CHECK_STATUS(brenvo_audio_set_muted(dev.p.stack, BRENVO_AUDIO_DIRECTION_INPUT, 7), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_audio_muted(dev.p.stack, BRENVO_AUDIO_DIRECTION_INPUT, &value), BRENVO_STATUS_OK);
    CAPI_CHECK(value == 1);
    CAPI_CHECK_STATUS(brenvo_audio_level(dev.p.stack, BRENVO_AUDIO_DIRECTION_INPUT, &value), BRENVO_STATUS_OK);
    CAPI_CHECK(value == 0);
    /* A handle the engine carries no call for is status 9, naming it in decimal, whatever the handle is. */
    CAPI_EXPECT(brenvo_audio_call_gain(dev.p.stack, 12345, BRENVO_AUDIO_DIRECTION_INPUT, &value),
                BRENVO_STATUS_WRONG_STATE,
                "the engine is not carrying call 12345: a call's own gain, mute and meter exist from the moment "
                "its media starts until it ends");
    CAPI_EXPECT(brenvo_audio_set_system_echo_cancellation(dev.p.stack, 3), BRENVO_STATUS_INVALID_ARGUMENT,
                "on is 3, and a toggle is 0 to leave it, 1 for on or 2 for off");
    CAPI_EXPECT(brenvo_audio_ring(dev.p.stack, tone, 0, 8000, 0), BRENVO_STATUS_INVALID_ARGUMENT, "the tone is empty");
    CAPI_EXPECT(brenvo_audio_ring(dev.p.stack, tone, 4, 0, 0), BRENVO_STATUS_INVALID_ARGUMENT,
                "sample_rate_hz is zero");

    /* Activate opens both roles at the device rate; twice is once; deactivate closes them. */
    CAPI_CHECK_STATUS(brenvo_audio_activate(dev.p.stack), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_audio_activate(dev.p.stack), BRENVO_STATUS_OK);
    memset(bytes, 0, sizeof bytes);
    info->size = 48;
    CAPI_CHECK_STATUS(brenvo_audio_info(dev.p.stack, info), BRENVO_STATUS_OK);
    CAPI_CHECK(info->active == 1 && info->microphone_rate_hz == AD_DEVICE_RATE &&
               info->speaker_rate_hz == AD_DEVICE_RATE && info->microphone == 1 && info->speaker == 2 &&
               info->ringer == 0 && info->render_delay_ms == 20);
    CAPI_CHECK_STATUS(brenvo_audio_selection(dev.p.stack, BRENVO_AUDIO_ROLE_MICROPHONE, &selected, &running),
                      BRENVO_STATUS_OK);
    CAPI_CHECK(selected == 1 && running == 1);
    CAPI_CHECK_STATUS(brenvo_stack_poll(dev.p.stack, ad_now, NULL), BRENVO_STATUS_OK);
    CAPI_CHECK(ad_audio_events(&dev, BRENVO_AUDIO_CHANGE_OPENED, BRENVO_AUDIO_ROLE_MICROPHONE) == 1);
    CAPI_CHECK(ad_audio_events(&dev, BRENVO_AUDIO_CHANGE_OPENED, BRENVO_AUDIO_ROLE_SPEAKER) == 1);
    CAPI_CHECK_STATUS(brenvo_audio_deactivate(dev.p.stack), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_audio_info(dev.p.stack, info), BRENVO_STATUS_OK);
    CAPI_CHECK(info->active == 0 && info->speaker == 0);
    capi_peer_close(&dev.p);
}

/* ---- a call with one end in device mode ---- */

static void ad_call(void) {
    static int16_t heard[8000]; /* bob's last second at 8 kHz */
    static int16_t played[AD_DEVICE_RATE];
    const double pi = 3.14159265358979323846;
    const double alice_hz = 440.0, bob_hz = 1000.0;
    ad_peer alice, bob;
    brenvo_call_config_t c;
    BrenvoHandle call = BRENVO_HANDLE_NONE, incoming = BRENVO_HANDLE_NONE;
    BrenvoHandle a_media = BRENVO_HANDLE_NONE, b_media = BRENVO_HANDLE_NONE;
    uint64_t phase = 0, start_ms = 0;
    size_t heard_len = 0, played_len;
    uint32_t value = 0, capture_level = 0, playout_level = 0;
    int frame, rtp_at_bob = 0, i;
    brenvo_audio_info_t info;

    if (ad_peer_open(&alice, "alice", 1, BRENVO_AUDIO_DEVICE) != 0 ||
        ad_peer_open(&bob, "bob", 90, BRENVO_AUDIO_APPLICATION) != 0) {
        CAPI_CHECK(!"stacks and sockets open");
        return;
    }
    CAPI_CHECK_STATUS(capi_peer_account(&alice.p, &bob.p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&bob.p, &alice.p), BRENVO_STATUS_OK);

    capi_peer_call_config(&c, &alice.p, bob.p.aor, "PCMU");
    CAPI_CHECK_STATUS(brenvo_call_place(alice.p.stack, alice.p.account, &c, &call, ad_now), BRENVO_STATUS_OK);
    ad_settle(&alice, &bob);
    for (i = 0; i < bob.count; ++i) {
        if (bob.events[i].kind == BRENVO_EVENT_KIND_INCOMING_CALL) incoming = bob.events[i].call;
    }
    CAPI_CHECK(incoming != BRENVO_HANDLE_NONE);
    capi_peer_call_config(&c, &bob.p, NULL, "PCMU");
    CAPI_CHECK_STATUS(brenvo_call_answer_with(bob.p.stack, incoming, &c, ad_now), BRENVO_STATUS_OK);
    ad_settle(&alice, &bob);
    CAPI_CHECK(ad_find(&alice, BRENVO_EVENT_KIND_MEDIA_STARTED, call) != NULL);
    CAPI_CHECK_STATUS(brenvo_call_media(alice.p.stack, call, &a_media), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_media(bob.p.stack, incoming, &b_media), BRENVO_STATUS_OK);
    if (a_media == BRENVO_HANDLE_NONE || b_media == BRENVO_HANDLE_NONE) goto done;
    /* The engine takes alice's frames: her application rate is not hers to set. */
    CAPI_CHECK_STATUS(brenvo_media_set_app_rate(a_media, 16000), BRENVO_STATUS_WRONG_STATE);

    /* Three seconds of real time: alice's engine talks and listens on its own; bob pumps his frames. */
    start_ms = capi_monotonic_ms();
    for (frame = 0; frame < 150; ++frame) {
        int16_t mic[AD_FRAME], out[AD_FRAME];
        size_t k;
        /* Paced by the real clock, as the engine's pump is, however long a round takes. */
        while (capi_monotonic_ms() < start_ms + 20u * (uint64_t)(frame + 1)) capi_sleep_ms(1);
        ad_now += 20;
        (void)ad_signal(&alice, &bob);
        (void)capi_media_take(&alice.p.media, a_media, ad_now);
        (void)capi_media_flush(&alice.p.media, a_media, ad_now);
        for (k = 0; k < AD_FRAME; ++k) mic[k] = (int16_t)(8000.0 * sin(2.0 * pi * bob_hz * (double)(phase + k) / 8000.0));
        phase += AD_FRAME;
        rtp_at_bob += capi_media_frame(&bob.p.media, b_media, ad_now, mic, AD_FRAME, out, AD_FRAME).rtp_in;
        if (frame >= 100 && heard_len + AD_FRAME <= sizeof heard / sizeof heard[0]) {
            memcpy(heard + heard_len, out, sizeof out);
            heard_len += AD_FRAME;
        }
        if (frame == 120) {
            CAPI_CHECK_STATUS(
                brenvo_audio_call_level(alice.p.stack, call, BRENVO_AUDIO_DIRECTION_INPUT, &capture_level),
                BRENVO_STATUS_OK);
            CAPI_CHECK_STATUS(
                brenvo_audio_call_level(alice.p.stack, call, BRENVO_AUDIO_DIRECTION_OUTPUT, &playout_level),
                BRENVO_STATUS_OK);
        }
    }
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CAPI_CHECK_STATUS(brenvo_audio_info(alice.p.stack, &info), BRENVO_STATUS_OK);
    CAPI_CHECK(info.active == 1 && info.microphone_rate_hz == AD_DEVICE_RATE && info.speaker_rate_hz == AD_DEVICE_RATE);
    CAPI_CHECK(ad_audio_events(&alice, BRENVO_AUDIO_CHANGE_OPENED, BRENVO_AUDIO_ROLE_MICROPHONE) == 1);
    CAPI_CHECK(ad_audio_events(&alice, BRENVO_AUDIO_CHANGE_OPENED, BRENVO_AUDIO_ROLE_SPEAKER) == 1);
    CAPI_CHECK_STATUS(brenvo_audio_call_gain(alice.p.stack, call, BRENVO_AUDIO_DIRECTION_OUTPUT, &value),
                      BRENVO_STATUS_OK);
    CAPI_CHECK(value == 256);
    /* The call's meters saw both tones, near their amplitude of 8000. */
    CAPI_CHECK(capture_level > 6000 && capture_level <= 8200);
    CAPI_CHECK(playout_level > 6000 && playout_level <= 8600);

    /* Bob hears the scripted microphone's tone, clean. */
    CAPI_CHECK(rtp_at_bob >= 120);
    CAPI_CHECK(heard_len == 8000);
    {
        double snr = capi_tone_snr_db(heard, heard_len, alice_hz, 8000.0);
        double best = ad_best_snr_db(heard, heard_len, alice_hz, 8000.0, 1600);
        if (snr < 3.0 || best < 30.0) {
            fprintf(stderr, "bob hears alice's tone at %.1f dB, %.1f dB at best (%d RTP in)\n", snr, best, rtp_at_bob);
        }
        /* Over the whole second the tone carries most of what is heard, and some stretch of it is clean. */
        CAPI_CHECK(snr >= 3.0);
        CAPI_CHECK(best >= 30.0);
    }
    /* Alice's speaker played bob's tone at the device rate. */
    CAPI_CHECK(capi_audio_script_played_rate() == AD_DEVICE_RATE);
    played_len = capi_audio_script_played(played, AD_DEVICE_RATE);
    CAPI_CHECK(played_len == AD_DEVICE_RATE);
    {
        double snr = capi_tone_snr_db(played, played_len, bob_hz, (double)AD_DEVICE_RATE);
        double best = ad_best_snr_db(played, played_len, bob_hz, (double)AD_DEVICE_RATE, 9600);
        if (snr < 3.0 || best < 25.0) {
            fprintf(stderr, "alice's speaker plays bob's tone at %.1f dB, %.1f dB at best\n", snr, best);
        }
        CAPI_CHECK(snr >= 3.0);
        CAPI_CHECK(best >= 25.0);
        /* Her own microphone is not played back to her. */
        CAPI_CHECK(capi_tone_snr_db(played, played_len, alice_hz, (double)AD_DEVICE_RATE) < -20.0);
    }

done:
    CAPI_CHECK_STATUS(brenvo_call_hangup(alice.p.stack, call, ad_now), BRENVO_STATUS_OK);
    ad_settle(&alice, &bob);
    CAPI_CHECK(ad_find(&alice, BRENVO_EVENT_KIND_CALL_ENDED, call) != NULL);
    /* The call's own controls went with its media. */
    CAPI_CHECK_STATUS(brenvo_audio_call_gain(alice.p.stack, call, BRENVO_AUDIO_DIRECTION_OUTPUT, &value),
                      BRENVO_STATUS_WRONG_STATE);
    CAPI_CHECK_STATUS(brenvo_audio_deactivate(alice.p.stack), BRENVO_STATUS_OK);
    /* The engine's thread is done: its counts can be read. */
    CAPI_CHECK(alice.sender.transmitted >= 120 && alice.sender.failures == 0);
    if (a_media != BRENVO_HANDLE_NONE) CAPI_CHECK_STATUS(brenvo_media_release(a_media), BRENVO_STATUS_OK);
    if (b_media != BRENVO_HANDLE_NONE) CAPI_CHECK_STATUS(brenvo_media_release(b_media), BRENVO_STATUS_OK);
    capi_peer_close(&alice.p);
    capi_peer_close(&bob.p);
}

/* ---- a joined pair and a local conference in device mode ---- */

static int ad_compare_doubles(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

/* The share of the signal's power at `hz`, from 0 to 1: the median over its 100 ms windows. A 20 ms frame lost or
 * late on a loaded machine shifts the phase of a tone that is not a whole number of cycles per frame (440 and 1633 Hz,
 * unlike 1000 Hz), which one measure over the whole second reads as the tone fading; a window holding such a gap is
 * an outlier the median sets aside, while a party missing from a mix is missing from every window. */
static double ad_tone_share(const int16_t *x, size_t n, double hz, double rate) {
    double shares[16];
    size_t window = (size_t)(rate / 10.0), count = 0, at;
    for (at = 0; at + window <= n && count < sizeof shares / sizeof shares[0]; at += window) {
        double ratio = pow(10.0, capi_tone_snr_db(x + at, window, hz, rate) / 10.0);
        shares[count++] = ratio / (1.0 + ratio);
    }
    if (count == 0) return 0.0;
    qsort(shares, count, sizeof shares[0], ad_compare_doubles);
    return shares[count / 2];
}

typedef struct ad_far {
    ad_peer *peer;
    BrenvoHandle call;     /* on alice's stack */
    BrenvoHandle incoming; /* on the far stack */
    BrenvoHandle a_media, media;
    double hz;
    uint64_t phase;
    int16_t heard[8000];
    size_t heard_len;
    uint32_t level[2]; /* alice's call's own level toward it (input) and from it (output), near the end of a run */
} ad_far;

/* What one far end hears and alice's speaker plays of it in a stretch of the three-way test, and the gains of
 * alice's call to it (0 for muted) that its levels follow: alice's microphone at 8000 and the far tones at 6000. */
typedef struct ad_expect {
    int hears_alice;
    int hears_other;
    int on_speaker;
    uint32_t input_gain, output_gain;
} ad_expect;

/* alice (device mode) calls a far end with its own account toward it. */
static int ad_connect3(ad_peer **peers, ad_far *far, BrenvoHandle account) {
    brenvo_call_config_t c;
    int i;
    capi_peer_call_config(&c, &peers[0]->p, far->peer->p.aor, "PCMU");
    CAPI_CHECK_STATUS(brenvo_call_place(peers[0]->p.stack, account, &c, &far->call, ad_now), BRENVO_STATUS_OK);
    for (i = 0; i < 20; ++i) {
        ad_now += 5;
        if (ad_signal3(peers) == 0 && i > 1) break;
    }
    far->incoming = BRENVO_HANDLE_NONE;
    for (i = 0; i < far->peer->count; ++i) {
        if (far->peer->events[i].kind == BRENVO_EVENT_KIND_INCOMING_CALL) far->incoming = far->peer->events[i].call;
    }
    if (far->incoming == BRENVO_HANDLE_NONE) return -1;
    capi_peer_call_config(&c, &far->peer->p, NULL, "PCMU");
    CAPI_CHECK_STATUS(brenvo_call_answer_with(far->peer->p.stack, far->incoming, &c, ad_now), BRENVO_STATUS_OK);
    for (i = 0; i < 20; ++i) {
        ad_now += 5;
        if (ad_signal3(peers) == 0 && i > 1) break;
    }
    if (brenvo_call_media(peers[0]->p.stack, far->call, &far->a_media) != BRENVO_STATUS_OK) return -1;
    if (brenvo_call_media(far->peer->p.stack, far->incoming, &far->media) != BRENVO_STATUS_OK) return -1;
    return 0;
}

/* `frames` rounds of 20 ms real time: alice's engine runs on its own, both far ends send their tone and keep
 * their last second heard. */
static void ad_run3(ad_peer **peers, ad_far *far, int frames) {
    const double pi = 3.14159265358979323846;
    uint64_t start_ms = capi_monotonic_ms();
    int frame, k;
    for (k = 0; k < 2; ++k) far[k].heard_len = 0;
    for (frame = 0; frame < frames; ++frame) {
        uint8_t data[2048];
        char from[BRENVO_ADDRESS_BYTES];
        while (capi_monotonic_ms() < start_ms + 20u * (uint64_t)(frame + 1)) capi_sleep_ms(1);
        ad_now += 20;
        (void)ad_signal3(peers);
        /* Both calls share alice's media socket: each datagram goes to the call of its sender. */
        for (;;) {
            uint32_t outcome = 0;
            int got = capi_udp_take(&peers[0]->p.media, data, sizeof data, from, sizeof from);
            if (got <= 0) break;
            for (k = 0; k < 2; ++k) {
                if (strcmp(from, far[k].peer->p.media.address) == 0) {
                    CAPI_CHECK_STATUS(brenvo_media_receive(far[k].a_media, data, (size_t)got, from, strlen(from),
                                                           ad_now, &outcome),
                                      BRENVO_STATUS_OK);
                }
            }
        }
        for (k = 0; k < 2; ++k) {
            int16_t mic[AD_FRAME], out[AD_FRAME];
            size_t i;
            (void)capi_media_flush(&peers[0]->p.media, far[k].a_media, ad_now);
            for (i = 0; i < AD_FRAME; ++i) {
                mic[i] = (int16_t)(6000.0 * sin(2.0 * pi * far[k].hz * (double)(far[k].phase + i) / 8000.0));
            }
            far[k].phase += AD_FRAME;
            (void)capi_media_frame(&far[k].peer->p.media, far[k].media, ad_now, mic, AD_FRAME, out, AD_FRAME);
            if (frame >= frames - 50) {
                memcpy(far[k].heard + far[k].heard_len, out, sizeof out);
                far[k].heard_len += AD_FRAME;
            }
            if (frame == frames - 10) {
                CAPI_CHECK_STATUS(brenvo_audio_call_level(peers[0]->p.stack, far[k].call, BRENVO_AUDIO_DIRECTION_INPUT,
                                                          &far[k].level[0]),
                                  BRENVO_STATUS_OK);
                CAPI_CHECK_STATUS(brenvo_audio_call_level(peers[0]->p.stack, far[k].call,
                                                          BRENVO_AUDIO_DIRECTION_OUTPUT, &far[k].level[1]),
                                  BRENVO_STATUS_OK);
            }
        }
    }
}

/* A level that follows `gain` from `unity_level`: 0 when silenced, else close to the scaled amplitude. */
static int ad_level_fits(uint32_t level, uint32_t gain, double unity_level) {
    double expected = unity_level * (double)gain / 256.0;
    if (gain == 0) return level == 0;
    return (double)level > 0.75 * expected && (double)level <= 1.1 * expected;
}

/* What each far end and alice's speaker hear: each tone's share of the last second, window by window. The margins
 * leave room for the gaps a loaded machine puts into real-time audio; the faults this catches give shares of 0.25 or
 * more where none belongs and 0 where a tone should be (a mixed-in party reads 0.3-0.5 on a quiet machine). With
 * `levels`, each call's own meters on alice's stack must follow its gains. */
static void ad_check_three_way(const char *what, ad_far *far, const ad_expect *expect, int levels) {
    static int16_t played[AD_DEVICE_RATE];
    size_t played_len = capi_audio_script_played(played, AD_DEVICE_RATE);
    int k;
    for (k = 0; k < 2; ++k) {
        const ad_far *me = &far[k], *other = &far[1 - k];
        const ad_expect *e = &expect[k];
        double mine = ad_tone_share(me->heard, me->heard_len, me->hz, 8000.0);
        double alice = ad_tone_share(me->heard, me->heard_len, 440.0, 8000.0);
        double theirs = ad_tone_share(me->heard, me->heard_len, other->hz, 8000.0);
        double spoken = ad_tone_share(played, played_len, me->hz, (double)AD_DEVICE_RATE);
        int alice_ok = e->hears_alice ? alice >= 0.2 : alice <= 0.05;
        int theirs_ok = e->hears_other ? theirs >= 0.05 : theirs <= 0.05;
        int spoken_ok = e->on_speaker ? spoken >= 0.05 : spoken <= 0.05;
        int levels_ok = !levels || (ad_level_fits(me->level[0], e->input_gain, 8000.0) &&
                                    ad_level_fits(me->level[1], e->output_gain, 6000.0));
        if (!alice_ok || mine > 0.05 || !theirs_ok || !spoken_ok || !levels_ok) {
            fprintf(stderr,
                    "%s: %s hears alice %.3f, itself %.3f, %s %.3f; alice's speaker plays it at %.3f; "
                    "its call's levels %u in, %u out\n",
                    what, me->peer->p.name, alice, mine, other->peer->p.name, theirs, spoken, me->level[0],
                    me->level[1]);
        }
        CAPI_CHECK(me->heard_len == 8000);
        CAPI_CHECK(alice_ok);
        CAPI_CHECK(mine <= 0.05);
        CAPI_CHECK(theirs_ok);
        CAPI_CHECK(spoken_ok);
        CAPI_CHECK(levels_ok);
    }
    CAPI_CHECK(ad_tone_share(played, played_len, 440.0, (double)AD_DEVICE_RATE) <= 0.05);
}

/* Sets the gains and mutes of alice's call to a far end as `e` gives them (a gain of 0 mutes that direction). */
static void ad_set_controls(BrenvoHandle stack, const ad_far *far, const ad_expect *e) {
    uint32_t gains[2], d, value = 0;
    gains[0] = e->input_gain;
    gains[1] = e->output_gain;
    for (d = 0; d < 2; ++d) {
        uint32_t direction = d == 0 ? BRENVO_AUDIO_DIRECTION_INPUT : BRENVO_AUDIO_DIRECTION_OUTPUT;
        CAPI_CHECK_STATUS(brenvo_audio_call_set_muted(stack, far->call, direction, gains[d] == 0), BRENVO_STATUS_OK);
        if (gains[d] != 0) {
            CAPI_CHECK_STATUS(brenvo_audio_call_set_gain(stack, far->call, direction, gains[d]), BRENVO_STATUS_OK);
            CAPI_CHECK_STATUS(brenvo_audio_call_gain(stack, far->call, direction, &value), BRENVO_STATUS_OK);
            CAPI_CHECK(value == gains[d]);
        }
        CAPI_CHECK_STATUS(brenvo_audio_call_muted(stack, far->call, direction, &value), BRENVO_STATUS_OK);
        CAPI_CHECK(value == (gains[d] == 0));
    }
}

static void ad_pair_and_conference(void) {
    static ad_far far[2];
    ad_peer alice, bob, carol;
    ad_peer *peers[3];
    BrenvoHandle to_bob, to_carol, conference = BRENVO_HANDLE_NONE;
    brenvo_local_conference_config_t lc;
    /* bob first, carol second: what each hears, whether alice's speaker plays it, alice's call's gains to it. */
    static const ad_expect apart[2] = {{1, 0, 1, 256, 256}, {1, 0, 1, 256, 256}};
    static const ad_expect joined[2] = {{1, 1, 1, 256, 256}, {1, 1, 1, 256, 256}};
    static const ad_expect controlled[2] = {{1, 1, 0, 256, 0}, {0, 1, 1, 0, 512}};
    static const ad_expect left_controlled[2] = {{1, 0, 0, 256, 0}, {0, 0, 1, 0, 512}};
    int k;

    if (ad_peer_open(&alice, "alice", 21, BRENVO_AUDIO_DEVICE) != 0 ||
        ad_peer_open(&bob, "bob", 110, BRENVO_AUDIO_APPLICATION) != 0 ||
        ad_peer_open(&carol, "carol", 170, BRENVO_AUDIO_APPLICATION) != 0) {
        CAPI_CHECK(!"stacks and sockets open");
        return;
    }
    peers[0] = &alice;
    peers[1] = &bob;
    peers[2] = &carol;
    CAPI_CHECK_STATUS(capi_peer_account(&alice.p, &carol.p), BRENVO_STATUS_OK);
    to_carol = alice.p.account;
    CAPI_CHECK_STATUS(capi_peer_account(&alice.p, &bob.p), BRENVO_STATUS_OK);
    to_bob = alice.p.account;
    CAPI_CHECK_STATUS(capi_peer_account(&bob.p, &alice.p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&carol.p, &alice.p), BRENVO_STATUS_OK);
    memset(far, 0, sizeof far);
    far[0].peer = &bob;
    far[0].hz = 1000.0;
    far[1].peer = &carol;
    far[1].hz = 1633.0;
    if (ad_connect3(peers, &far[0], to_bob) != 0 || ad_connect3(peers, &far[1], to_carol) != 0) {
        CAPI_CHECK(!"both calls have media");
        goto done;
    }

    /* Each call on its own: the far ends hear alice, not each other. */
    ad_run3(peers, far, 75);
    ad_check_three_way("apart", far, apart, 1);

    /* Joined: the engine drives the pair, each far end hears alice and the other, and each call keeps its own
     * meters, the second one's too. */
    CAPI_CHECK_STATUS(brenvo_call_join(alice.p.stack, far[0].call, far[1].call), BRENVO_STATUS_OK);
    ad_run3(peers, far, 75);
    ad_check_three_way("joined", far, joined, 1);
    /* Each call of the pair answers to its own gain and mute: carol no longer hears alice but still bob, alice no
     * longer hears bob though carol does, and carol comes out twice as loud. */
    for (k = 0; k < 2; ++k) ad_set_controls(alice.p.stack, &far[k], &controlled[k]);
    ad_run3(peers, far, 75);
    ad_check_three_way("joined, with gains and mutes", far, controlled, 1);
    /* Leaving takes both apart again, each call with the controls it had in the pair. */
    CAPI_CHECK_STATUS(brenvo_call_leave(alice.p.stack, far[1].call), BRENVO_STATUS_OK);
    ad_run3(peers, far, 75);
    ad_check_three_way("left, with gains and mutes", far, left_controlled, 1);
    for (k = 0; k < 2; ++k) ad_set_controls(alice.p.stack, &far[k], &apart[k]);
    ad_run3(peers, far, 75);
    ad_check_three_way("left", far, apart, 1);

    /* A local conference with this end: the engine ticks it, everyone hears everyone else. Regression, seen by the
     * tsan preset's lock-order check: creating it took the conference's lock under the engine's, add the reverse. */
    memset(&lc, 0, sizeof lc);
    lc.size = sizeof lc;
    lc.sample_rate = 16000;
    CAPI_CHECK_STATUS(brenvo_local_conference_create(alice.p.stack, &lc, &conference), BRENVO_STATUS_OK);
    for (k = 0; k < 2; ++k) CAPI_CHECK_STATUS(brenvo_local_conference_add(conference, far[k].call), BRENVO_STATUS_OK);
    /* A member is not joined into a pair as well, nor ticked by the application. */
    CAPI_CHECK_STATUS(brenvo_call_join(alice.p.stack, far[0].call, far[1].call), BRENVO_STATUS_WRONG_STATE);
    CAPI_CHECK_STATUS(brenvo_local_conference_tick(conference, ad_now, NULL, 0, NULL, 0, NULL), BRENVO_STATUS_WRONG_STATE);
    ad_run3(peers, far, 75);
    /* Both members come out of alice's speaker. A member's capture meter reads its whole mix, not the microphone
     * alone, so levels are not held to the microphone's here. */
    ad_check_three_way("conference", far, joined, 0);
    /* Destroyed: each call is handed back to the engine on its own. */
    CAPI_CHECK_STATUS(brenvo_local_conference_destroy(conference), BRENVO_STATUS_OK);
    ad_run3(peers, far, 75);
    ad_check_three_way("after the conference", far, apart, 1);

done:
    for (k = 0; k < 2; ++k) {
        if (far[k].call != BRENVO_HANDLE_NONE) {
            CAPI_CHECK_STATUS(brenvo_call_hangup(alice.p.stack, far[k].call, ad_now), BRENVO_STATUS_OK);
        }
    }
    for (k = 0; k < 20; ++k) {
        ad_now += 5;
        (void)ad_signal3(peers);
    }
    CAPI_CHECK_STATUS(brenvo_audio_deactivate(alice.p.stack), BRENVO_STATUS_OK);
    CAPI_CHECK(alice.sender.failures == 0);
    for (k = 0; k < 2; ++k) {
        if (far[k].a_media != BRENVO_HANDLE_NONE) {
            CAPI_CHECK_STATUS(brenvo_media_release(far[k].a_media), BRENVO_STATUS_OK);
        }
        if (far[k].media != BRENVO_HANDLE_NONE) {
            CAPI_CHECK_STATUS(brenvo_media_release(far[k].media), BRENVO_STATUS_OK);
        }
    }
    capi_peer_close(&alice.p);
    capi_peer_close(&bob.p);
    capi_peer_close(&carol.p);
}

int main(void) {
    capi_audio_script_install(440.0, 8000, AD_DEVICE_RATE);
    ad_application_mode();
    ad_device_table_and_controls();
    ad_call();
    ad_pair_and_conference();
    capi_audio_script_remove();
    return capi_finish("audio_device");
}
