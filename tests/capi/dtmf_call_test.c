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

/* dc_on_event drops events past this count without a word, so a longer scenario that overruns it
   would look like digits that never arrived. */
#define DC_MAX_EVENTS 256

/* The fields of one event that the checks need. For kinds other than the two digit kinds, digit,
   source and held_ms stay zero. */
typedef struct dc_seen {
    uint32_t kind;
    BrenvoHandle call;
    uint32_t digit;
    uint32_t source;
    uint64_t held_ms;
} dc_seen;

/* The stack holds a pointer to this record as its callback data, and the route points at the
   address text inside p. It must therefore stay where it is, neither copied nor moved, from
   dc_peer_open until capi_peer_close. */
typedef struct dc_peer {
    capi_peer p;
    int count;
    dc_seen events[DC_MAX_EVENTS];
} dc_peer;

/* The only clock both stacks are given, in milliseconds. dc_settle and dc_talk move it forward, so
   how long the machine takes has no bearing on tone lengths or timers. */
static uint64_t dc_now = 1000;
/* Alice is at 0 and Bob at 1. These are copies taken once each peer is open, and dc_settle and
   dc_talk pass both, so both peers must be open before either is called. */
static capi_route dc_routes[2];

/* Appends to the peer's list in the order of arrival, which lets a test remember count as a mark
   and later look only at what came after it. */
static void dc_on_event(const brenvo_event_t *event, void *user_data) {
    dc_peer *peer = (dc_peer *)user_data;
    dc_seen *seen;
    if (peer->count >= DC_MAX_EVENTS) return;
    seen = &peer->events[peer->count++];
    memset(seen, 0, sizeof *seen);
    seen->kind = event->kind;
    seen->call = event->call;
    /* payload.media is read for these two kinds alone; the memset above gives the other kinds
       their zeros. */
    if (event->kind == BRENVO_EVENT_KIND_DIGIT_RECEIVED || event->kind == BRENVO_EVENT_KIND_IN_BAND_DIGIT) {
        seen->digit = event->payload.media.digit;
        seen->source = event->payload.media.source;
        seen->held_ms = event->payload.media.held_ms;
    }
}

static int dc_peer_open(dc_peer *peer, int index, const char *name, uint8_t seed) {
    memset(peer, 0, sizeof *peer);
    if (capi_peer_open(&peer->p, name, seed, dc_on_event, peer) != 0) return -1;
    /* The route can be copied only now, because opening the peer is what fills in its stack handle
       and address. */
    dc_routes[index] = peer->p.route;
    return 0;
}

/* At most 20 rounds of 5 ms, so up to 100 ms of call time, ending early once the signalling has
   gone quiet. */
static void dc_settle(void) { capi_settle(dc_routes, 2, &dc_now, 20, NULL, NULL); }

/* One end's 20 ms of silence from the microphone: captured, sent, what arrived taken, a frame played. */
static void dc_frame(const dc_peer *peer, BrenvoHandle media) {
    int16_t mic[160];
    int16_t out[160];
    /* With a silent microphone, whatever Bob detects comes from the tones the stack itself puts in
       the audio, not from the input. */
    memset(mic, 0, sizeof mic);
    (void)capi_media_frame(&peer->p.media, media, dc_now, mic, 160, out, 160);
}

/* Runs the call for `frames` frames in step: the clock moves, signalling is exchanged, then a has
   its turn before b. What a sends in a frame can so be picked up by b in the same frame, while b's
   audio waits for a's next turn. */
static void dc_talk(dc_peer *a, BrenvoHandle a_media, dc_peer *b, BrenvoHandle b_media, int frames) {
    int f;
    for (f = 0; f < frames; ++f) {
        dc_now += 20;
        (void)capi_signal(dc_routes, 2, dc_now, NULL, NULL);
        dc_frame(a, a_media);
        dc_frame(b, b_media);
    }
    /* One more step of signalling without audio. The clock thus moves (frames + 1) * 20 ms in all:
       10 frames take 220 ms. */
    dc_now += 20;
    (void)capi_signal(dc_routes, 2, dc_now, NULL, NULL);
}

/* The digits of `kind` the peer has heard since event `from`, as text. */
static void dc_digits(const dc_peer *peer, int from, uint32_t kind, char *out, size_t room) {
    size_t n = 0;
    int i;
    /* One place is kept for the terminator, so a 64-byte buffer takes at most 63 digits. room must
       be at least 1, since the terminator is written even when nothing matched. */
    for (i = from; i < peer->count && n + 1 < room; ++i) {
        if (peer->events[i].kind == kind) out[n++] = (char)peer->events[i].digit;
    }
    out[n] = '\0';
}

/* Each table runs in order on the live call: a row may leave digits waiting for the next. */
static void dc_check_refusals(dc_peer *alice, BrenvoHandle call) {
    /* Forty sevens and a terminator. The rows use only a prefix, chosen by digits_len, so the text
       need not end where the digits do. */
    static const char many[41] = "7777777777777777777777777777777777777777";
    /* Ways and lengths just outside the limits, then the queue. 39 ms and 10001 ms each miss the
       accepted range by one. A NULL text marks a row with no message to compare. */
    static const struct {
        int no_stack; /* the way is checked before the stack: even a bad stack handle reports it */
        const char *digits;
        size_t digits_len;
        uint32_t way;
        uint32_t duration_ms;
        BrenvoStatus status;
        const char *text;
    } sends[] = {
        {1, "1", 1, 5, 0, BRENVO_STATUS_INVALID_ARGUMENT,
         "5 is not a way to send a digit; they are 1 for the media, 2 for INFO with application/dtmf-relay, 3 for "
         "INFO with application/dtmf and 4 for the tones in the audio"},
        {0, "12x", 3, 4, 0, BRENVO_STATUS_INVALID_ARGUMENT, "digit 2 is not one of the sixteen a keypad has"},
        {0, NULL, 0, 4, 0, BRENVO_STATUS_INVALID_ARGUMENT, "digits is required and was not given"},
        {0, "1", 1, 4, 39, BRENVO_STATUS_INVALID_ARGUMENT,
         "a tone of 39 ms is shorter than the 40 ms equipment recognises"},
        {0, "1", 1, 4, 10001, BRENVO_STATUS_INVALID_ARGUMENT, "a tone of 10001 ms is longer than any key is held"},
        /* 30 waiting: 3 more are refused whole, 2 more are taken. */
        {0, many, 30, 4, 0, BRENVO_STATUS_OK, NULL},
        {0, many, 3, 4, 0, BRENVO_STATUS_EXHAUSTED, "too many digits are already waiting to be sent"},
        {0, many, 2, 4, 0, BRENVO_STATUS_OK, NULL},
    };
    /* The row of size 8 also has a beep_min_ms that would be refused, yet expects the version
       status, so the size must be judged before the settings. The last row shows the same
       beep_min_ms passing when listening is off. */
    static const struct {
        uint32_t size; /* 0: the whole record */
        uint32_t listen, region, tone_cycles, beep_min_ms;
        BrenvoStatus status;
        const char *text;
    } progresses[] = {
        {0, 0, 0, 0, 0, BRENVO_STATUS_OK, NULL},
        /* Not listening: the rest is not read. */
        {0, BRENVO_TOGGLE_OFF, 7, 0, 0, BRENVO_STATUS_OK, NULL},
        {0, 0, 3, 0, 0, BRENVO_STATUS_INVALID_ARGUMENT,
         "region is 3; it is 0 for Europe, 1 for North America or 2 for the United Kingdom"},
        {0, 0, 0, 5, 0, BRENVO_STATUS_INVALID_ARGUMENT, "tone_cycles is 5; it is one to four"},
        {0, 0, 0, 0, 500, BRENVO_STATUS_OK, NULL},
        {0, 0, 0, 0, 4000, BRENVO_STATUS_INVALID_ARGUMENT,
         "beep_min_ms is 4000 and beep_max_ms 3000, so no beep can be heard"},
        {8, 0, 0, 0, 4000, BRENVO_STATUS_UNSUPPORTED_VERSION, NULL},
        {0, BRENVO_TOGGLE_OFF, 0, 0, 4000, BRENVO_STATUS_OK, NULL},
    };
    /* Each refused row keeps the earlier fields at accepted values, so only the field under test
       can be at fault: 2 dB, 49 ms, an interval equal to the 2000 ms beep, then 3401 Hz. The last
       row sits on the upper limits and passes. */
    static const struct {
        uint32_t enabled, attenuation_db, length_ms, interval_ms, frequency_hz;
        BrenvoStatus status;
        const char *text;
    } tones[] = {
        {0, 0, 0, 0, 0, BRENVO_STATUS_OK, NULL},
        /* Off: the rest is not read. */
        {BRENVO_TOGGLE_OFF, 99, 0, 0, 0, BRENVO_STATUS_OK, NULL},
        {3, 99, 0, 0, 0, BRENVO_STATUS_INVALID_ARGUMENT,
         "enabled is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
        {0, 2, 0, 0, 0, BRENVO_STATUS_INVALID_ARGUMENT, "attenuation_db is 2; it is 3 to 40"},
        {0, 40, 49, 0, 0, BRENVO_STATUS_INVALID_ARGUMENT, "consent tone: length is outside 50 ms to 2 s"},
        {0, 40, 2000, 2000, 0, BRENVO_STATUS_INVALID_ARGUMENT,
         "consent tone: interval is not longer than a beep and at most ten minutes"},
        {0, 40, 2000, 600000, 3401, BRENVO_STATUS_INVALID_ARGUMENT, "consent tone: frequency_hz is outside 300 to 3400"},
        {0, 40, 2000, 600000, 3400, BRENVO_STATUS_OK, NULL},
    };
    size_t i;

    for (i = 0; i < sizeof sends / sizeof sends[0]; ++i) {
        /* No frame runs between rows, so nothing drains the queue: 30 + 3 = 33 is refused, and 30
           + 2 = 32 still fits because the refused three left nothing behind. */
        CAPI_EXPECT(
            brenvo_call_send_dtmf(sends[i].no_stack ? BRENVO_HANDLE_NONE : alice->p.stack, call, sends[i].digits,
                                  sends[i].digits_len, sends[i].way, sends[i].duration_ms, dc_now),
            sends[i].status, sends[i].text);
    }
    /* The mode is checked before the stack. */
    CAPI_EXPECT(brenvo_call_dtmf_detection(BRENVO_HANDLE_NONE, call, 3), BRENVO_STATUS_INVALID_ARGUMENT,
                "mode is 3; it is 0 for auto, 1 for off or 2 for always");
    for (i = 0; i < sizeof progresses / sizeof progresses[0]; ++i) {
        brenvo_progress_config_t progress;
        /* beep_max_ms is not in the table and stays zero, which selects the default of 3000 that
           the refusal of 4000 quotes. */
        memset(&progress, 0, sizeof progress);
        progress.size = progresses[i].size != 0 ? progresses[i].size : (uint32_t)sizeof progress;
        progress.listen = progresses[i].listen;
        progress.region = progresses[i].region;
        progress.tone_cycles = progresses[i].tone_cycles;
        progress.beep_min_ms = progresses[i].beep_min_ms;
        CAPI_EXPECT(brenvo_call_detect_progress(alice->p.stack, call, &progress), progresses[i].status,
                    progresses[i].text);
    }
    for (i = 0; i < sizeof tones / sizeof tones[0]; ++i) {
        brenvo_consent_tone_t tone;
        memset(&tone, 0, sizeof tone);
        tone.size = sizeof tone;
        tone.enabled = tones[i].enabled;
        tone.attenuation_db = tones[i].attenuation_db;
        tone.length_ms = tones[i].length_ms;
        tone.interval_ms = tones[i].interval_ms;
        tone.frequency_hz = tones[i].frequency_hz;
        CAPI_EXPECT(brenvo_call_consent_tone(alice->p.stack, call, &tone), tones[i].status, tones[i].text);
    }
}

int main(void) {
    dc_peer alice, bob;
    brenvo_call_config_t c;
    BrenvoHandle call = BRENVO_HANDLE_NONE, incoming = BRENVO_HANDLE_NONE;
    BrenvoHandle a_media = BRENVO_HANDLE_NONE, b_media = BRENVO_HANDLE_NONE;
    char digits[64];
    int mark, i;

    /* The seeds must differ, since each stack's entropy is derived from its own: 3 gives the bytes
       3 to 34 and 77 gives 77 to 108. */
    if (dc_peer_open(&alice, 0, "alice", 3) != 0 || dc_peer_open(&bob, 1, "bob", 77) != 0) {
        /* A negated string literal is 0, so this check fails and prints the string as its reason. */
        CAPI_CHECK(!"stacks and sockets open");
        return capi_finish("dtmf_call");
    }
    /* Each account names the other peer's SIP address as its registrar, so both sockets must be
       bound before either account is added. */
    CAPI_CHECK_STATUS(capi_peer_account(&alice.p, &bob.p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&bob.p, &alice.p), BRENVO_STATUS_OK);
    capi_peer_call_config(&c, &alice.p, bob.p.aor, "PCMU");
    CAPI_CHECK_STATUS(brenvo_call_place(alice.p.stack, alice.p.account, &c, &call, dc_now), BRENVO_STATUS_OK);
    dc_settle();
    /* The call handle on Bob's side is known only from his event, which the settling above has
       delivered. Answering needs it. */
    for (i = 0; i < bob.count; ++i) {
        if (bob.events[i].kind == BRENVO_EVENT_KIND_INCOMING_CALL) incoming = bob.events[i].call;
    }
    CAPI_CHECK(incoming != BRENVO_HANDLE_NONE);
    capi_peer_call_config(&c, &bob.p, NULL, "PCMU");
    CAPI_CHECK_STATUS(brenvo_call_answer_with(bob.p.stack, incoming, &c, dc_now), BRENVO_STATUS_OK);
    dc_settle();
    CAPI_CHECK_STATUS(brenvo_call_media(alice.p.stack, call, &a_media), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_media(bob.p.stack, incoming, &b_media), BRENVO_STATUS_OK);
    /* Everything below runs on the two media handles, so there is nothing left to test without
       them. */
    if (a_media == BRENVO_HANDLE_NONE || b_media == BRENVO_HANDLE_NONE) {
        CAPI_CHECK(!"both calls have media");
        return capi_finish("dtmf_call");
    }
    /* 200 ms of silence each way, so that audio is already flowing when the first tone is sent. */
    dc_talk(&alice, a_media, &bob, b_media, 10);

    /* Tones in the audio: Bob listens always (telephone events were negotiated) and hears the keys upper-cased. */
    CAPI_CHECK_STATUS(brenvo_call_dtmf_detection(bob.p.stack, incoming, BRENVO_DTMF_DETECTION_ALWAYS),
                      BRENVO_STATUS_OK);
    mark = bob.count;
    /* Way 4 with a duration of 0 takes the default length, 100 ms. Five tones fill 500 ms of the
       1200 ms that follow, leaving 700 ms for the gaps and the way to Bob. */
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice.p.stack, call, "12ab#", 5, 4, 0, dc_now), BRENVO_STATUS_OK);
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
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice.p.stack, call, "90", 2, 1, 120, dc_now), BRENVO_STATUS_OK);
    dc_talk(&alice, a_media, &bob, b_media, 40);
    dc_digits(&bob, mark, BRENVO_EVENT_KIND_DIGIT_RECEIVED, digits, sizeof digits);
    CAPI_CHECK(strcmp(digits, "90") == 0);
    dc_digits(&bob, mark, BRENVO_EVENT_KIND_IN_BAND_DIGIT, digits, sizeof digits);
    /* Bob's detection is still set to always, so an empty text shows that the events did not come
       with tones he could hear as well. */
    CAPI_CHECK(strcmp(digits, "") == 0);

    /* Detection off: tones go unheard. */
    CAPI_CHECK_STATUS(brenvo_call_dtmf_detection(bob.p.stack, incoming, BRENVO_DTMF_DETECTION_OFF), BRENVO_STATUS_OK);
    mark = bob.count;
    CAPI_CHECK_STATUS(brenvo_call_send_dtmf(alice.p.stack, call, "5", 1, 4, 0, dc_now), BRENVO_STATUS_OK);
    /* 400 ms is ample for one 100 ms tone, so silence here is due to the setting and not to a lack
       of time. */
    dc_talk(&alice, a_media, &bob, b_media, 20);
    dc_digits(&bob, mark, BRENVO_EVENT_KIND_IN_BAND_DIGIT, digits, sizeof digits);
    CAPI_CHECK(strcmp(digits, "") == 0);

    /* Comes last because it leaves 32 digits waiting and detection settings changed on Alice's
       call, which would disturb the checks above. */
    dc_check_refusals(&alice, call);

    /* Only Alice hangs up; the settling carries it to Bob. */
    CAPI_CHECK_STATUS(brenvo_call_hangup(alice.p.stack, call, dc_now), BRENVO_STATUS_OK);
    dc_settle();
    /* The media handles are released on their own, after the call has ended and before
       capi_peer_close destroys the stacks. */
    CAPI_CHECK_STATUS(brenvo_media_release(a_media), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_media_release(b_media), BRENVO_STATUS_OK);
    capi_peer_close(&alice.p);
    capi_peer_close(&bob.p);
    return capi_finish("dtmf_call");
}
