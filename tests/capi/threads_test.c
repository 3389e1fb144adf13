/*
 * The C interface from several threads at once, as an application uses it:
 *   - a call's media moved on a thread for each end while another thread polls the stacks, holds, resumes and
 *     hangs up the call, and mints and releases media handles of it;
 *   - a media handle released while another thread works on it, beside a second handle of the same media;
 *   - one pair of calls mixed on two threads, each naming the pair in the other order through its own handles;
 *   - a local conference ticked on one thread while another sends what the ticks queued and takes in what the
 *     members send, until the conference is destroyed under both;
 *   - the audio exports of a device-mode stack on one thread while another polls its call.
 * Each case's threads keep their own counts and the main thread checks them once they are joined. A watchdog
 * ends the program when a case runs far past its time, so a deadlock fails the run instead of hanging it. The
 * clock is the real one: the threads of a case read it each for itself.
 *
 * Under valgrind (helgrind) the threads run one at a time and every export is tens of times slower. There a thread
 * that spins on the exports would keep the one it waits for from running, so every spinning or paced loop gives
 * the others a turn after each round, and the watchdog allows more time. What each case races, and what it checks
 * once its threads are joined, stay the same; helgrind orders the accesses by happens-before, not by when they ran.
 */
#define _POSIX_C_SOURCE 200112L

#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "audio_script.h"
#include "harness.h"

#if defined(BRENVO_HAVE_VALGRIND_H)
#include <valgrind/valgrind.h>
#endif

#define TH_MAX_EVENTS 256
#define TH_FRAME 160 /* 20 ms at 8 kHz: every call here speaks PCMU */
/* How long one case may take, sanitizers and a loaded machine included; under valgrind, three times that (a case
 * there takes a few seconds to a quarter of a minute on a loaded machine). */
#define TH_CASE_SECONDS 120u
#define TH_VALGRIND_SLOWDOWN 3u

/* ---- clock, stop flag and watchdog ---- */

static uint64_t th_origin;
static pthread_mutex_t th_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t th_changed = PTHREAD_COND_INITIALIZER;
/* Under th_lock: the case the watchdog guards (null between cases), its deadline, and its stop request. */
static const char *th_case;
static uint64_t th_begun, th_deadline;
static int th_stopping;
/* Set once, before any thread starts: the program runs under valgrind. */
static int th_valgrind;
static unsigned th_case_seconds = TH_CASE_SECONDS;

/* valgrind.h's client request where the build found it; else the variable the test's helgrind entry sets. */
static void th_detect_valgrind(void) {
    const char *named = getenv("CAPI_UNDER_VALGRIND");
#if defined(BRENVO_HAVE_VALGRIND_H)
    if (RUNNING_ON_VALGRIND) th_valgrind = 1;
#endif
    if (named != NULL && strcmp(named, "1") == 0) th_valgrind = 1;
    if (th_valgrind) th_case_seconds = TH_CASE_SECONDS * TH_VALGRIND_SLOWDOWN;
}

/* Between two rounds of a loop that does not wait: under valgrind, the other threads of the case run first. A
 * yield is not enough there: valgrind's lock passes straight back to a thread that only yields, and a thread
 * waking from a system call waits behind it. */
static void th_relax(void) {
    if (th_valgrind) capi_sleep_ms(1);
}

/* now_ms for every export: one real clock, read by each thread for itself. */
static uint64_t th_now(void) { return 1000u + capi_monotonic_ms() - th_origin; }

static int th_stop_requested(void) {
    int stop;
    pthread_mutex_lock(&th_lock);
    stop = th_stopping;
    pthread_mutex_unlock(&th_lock);
    return stop;
}

static void th_request_stop(void) {
    pthread_mutex_lock(&th_lock);
    th_stopping = 1;
    pthread_mutex_unlock(&th_lock);
}

static void th_begin(const char *name) {
    pthread_mutex_lock(&th_lock);
    th_case = name;
    th_begun = capi_monotonic_ms();
    th_deadline = th_begun + th_case_seconds * 1000u;
    th_stopping = 0;
    pthread_cond_signal(&th_changed);
    pthread_mutex_unlock(&th_lock);
}

static void th_end(void) {
    pthread_mutex_lock(&th_lock);
    printf("threads: case \"%s\" took %llu ms\n", th_case, (unsigned long long)(capi_monotonic_ms() - th_begun));
    fflush(stdout);
    th_case = NULL;
    pthread_mutex_unlock(&th_lock);
}

static void *th_watchdog(void *unused) {
    (void)unused;
    pthread_mutex_lock(&th_lock);
    for (;;) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        (void)pthread_cond_timedwait(&th_changed, &th_lock, &until);
        if (th_case != NULL && capi_monotonic_ms() > th_deadline) {
            fprintf(stderr, "threads: case \"%s\" is still running after %u s: its threads wait on each other\n",
                    th_case, th_case_seconds);
            fflush(stderr);
            _exit(3);
        }
    }
    return NULL;
}

static void th_start(pthread_t *thread, void *(*body)(void *), void *arg) {
    CAPI_CHECK(pthread_create(thread, NULL, body, arg) == 0);
}

/* Paces a loop to one round per 20 ms of real time from `start`; false once the case asks its threads to stop. */
static int th_pace(uint64_t start, int round) {
    th_relax(); /* a round behind its time does not wait */
    while (capi_monotonic_ms() < start + 20u * (uint64_t)round) {
        if (th_stop_requested()) return 0;
        capi_sleep_ms(1);
    }
    return !th_stop_requested();
}

/* Whether the thread that drives a case runs round `round` (from 1) of its loop: 100 rounds of 20 ms; under
 * valgrind, where the other threads of the case may have had few turns in them, more while what it took in itself
 * (`got`) is short of `wanted`, up to ten times as many. */
static int th_driving(int round, int got, int wanted) {
    if (round <= 100) return 1;
    return th_valgrind && round <= 1000 && got < wanted;
}

/* ---- stacks and calls ---- */

typedef struct th_seen {
    uint32_t kind;
    BrenvoHandle call;
} th_seen;

typedef struct th_peer {
    capi_peer p;
    int count;
    th_seen events[TH_MAX_EVENTS];
    /* A device-mode stack's engine sends through it. */
    capi_engine_sender sender;
} th_peer;

/* Events arrive on whichever thread polls the stack; the main thread reads them once that thread is joined. */
static void th_on_event(const brenvo_event_t *event, void *user_data) {
    th_peer *peer = (th_peer *)user_data;
    if (peer->count >= TH_MAX_EVENTS) return;
    peer->events[peer->count].kind = event->kind;
    peer->events[peer->count].call = event->call;
    ++peer->count;
}

static int th_open(th_peer *peer, const char *name, uint8_t seed, uint32_t audio) {
    capi_stack_setup setup;
    memset(peer, 0, sizeof *peer);
    if (capi_peer_init(&peer->p, name, seed, th_on_event, peer, &setup) != 0) return -1;
    setup.config.audio = audio;
    if (audio == BRENVO_AUDIO_DEVICE) capi_setup_device_mode(&setup, &peer->sender, &peer->p.media);
    return capi_peer_start(&peer->p, &setup);
}

static int th_seen_kind(const th_peer *peer, uint32_t kind, BrenvoHandle call) {
    int i;
    for (i = 0; i < peer->count; ++i) {
        if (peer->events[i].kind == kind && peer->events[i].call == call) return 1;
    }
    return 0;
}

/* Polls until nothing moves for three rounds in a row. */
static void th_settle(const capi_route *routes, size_t count) {
    int round, quiet = 0;
    for (round = 0; round < 300 && quiet < 3; ++round) {
        quiet = capi_signal(routes, count, th_now(), NULL, NULL) == 0 ? quiet + 1 : 0;
        capi_sleep_ms(2);
    }
}

/* One call from `caller`'s current account to `callee`, answered, with a media handle at each end. */
typedef struct th_call {
    th_peer *callee;
    BrenvoHandle call, incoming;
    BrenvoHandle media, far_media; /* the caller's, the callee's */
} th_call;

/* Drops what earlier cases left waiting on a media socket: a new call's media latches onto the first source its
 * RTP comes from, and a late packet of the last call would take the far end's place. */
static void th_drain(const capi_socket *socket) {
    uint8_t data[2048];
    char from[BRENVO_ADDRESS_BYTES];
    while (capi_udp_take(socket, data, sizeof data, from, sizeof from) > 0) {
    }
}

static int th_connect(th_peer *caller, th_peer *callee, uint32_t srtp, const capi_route *routes, size_t count,
                      th_call *out) {
    brenvo_call_config_t c;
    int i, before = callee->count;
    th_drain(&caller->p.media);
    th_drain(&callee->p.media);
    memset(out, 0, sizeof *out);
    out->callee = callee;
    capi_peer_call_config(&c, &caller->p, callee->p.aor, "PCMU");
    c.srtp = srtp;
    CAPI_CHECK_STATUS(brenvo_call_place(caller->p.stack, caller->p.account, &c, &out->call, th_now()),
                      BRENVO_STATUS_OK);
    th_settle(routes, count);
    for (i = before; i < callee->count; ++i) {
        if (callee->events[i].kind == BRENVO_EVENT_KIND_INCOMING_CALL) out->incoming = callee->events[i].call;
    }
    if (out->incoming == BRENVO_HANDLE_NONE) return -1;
    capi_peer_call_config(&c, &callee->p, NULL, "PCMU");
    c.srtp = srtp;
    CAPI_CHECK_STATUS(brenvo_call_answer_with(callee->p.stack, out->incoming, &c, th_now()), BRENVO_STATUS_OK);
    th_settle(routes, count);
    if (brenvo_call_media(caller->p.stack, out->call, &out->media) != BRENVO_STATUS_OK) return -1;
    if (brenvo_call_media(callee->p.stack, out->incoming, &out->far_media) != BRENVO_STATUS_OK) return -1;
    return 0;
}

static void th_hang_up(th_peer *caller, th_call *call, const capi_route *routes, size_t count) {
    if (call->call != BRENVO_HANDLE_NONE) {
        CAPI_CHECK_STATUS(brenvo_call_hangup(caller->p.stack, call->call, th_now()), BRENVO_STATUS_OK);
        th_settle(routes, count);
    }
    if (call->media != BRENVO_HANDLE_NONE) CAPI_CHECK_STATUS(brenvo_media_release(call->media), BRENVO_STATUS_OK);
    if (call->far_media != BRENVO_HANDLE_NONE) {
        CAPI_CHECK_STATUS(brenvo_media_release(call->far_media), BRENVO_STATUS_OK);
    }
    memset(call, 0, sizeof *call);
}

/* Alice calls bob, then carol, each from an account of her own toward them; 0 when both calls have media (on a
 * failure the calls made are hung up). */
static int th_connect_both(th_peer *alice, th_peer *bob, th_peer *carol, uint32_t srtp, const capi_route *routes,
                           th_call *to_bob, th_call *to_carol) {
    CAPI_CHECK_STATUS(capi_peer_account(&alice->p, &bob->p), BRENVO_STATUS_OK);
    if (th_connect(alice, bob, srtp, routes, 3, to_bob) != 0) {
        CAPI_CHECK(!"the call to bob has media");
        th_hang_up(alice, to_bob, routes, 3);
        return -1;
    }
    CAPI_CHECK_STATUS(capi_peer_account(&alice->p, &carol->p), BRENVO_STATUS_OK);
    if (th_connect(alice, carol, srtp, routes, 3, to_carol) != 0) {
        CAPI_CHECK(!"the call to carol has media");
        th_hang_up(alice, to_bob, routes, 3);
        th_hang_up(alice, to_carol, routes, 3);
        return -1;
    }
    return 0;
}

static void th_tone(int16_t *mic, size_t n, double hz, uint64_t *phase) {
    const double pi = 3.14159265358979323846;
    size_t i;
    for (i = 0; i < n; ++i) mic[i] = (int16_t)(6000.0 * sin(2.0 * pi * hz * (double)(*phase + i) / 8000.0));
    *phase += n;
}

/* ---- what one thread's exports answered ---- */

typedef struct th_tally {
    int ok;
    int ended;          /* status 9: the media has ended */
    int gone;           /* status 3: the handle's object is gone */
    int back_after_end; /* a success after a 9 or a 3: an end that did not hold */
    const char *odd;    /* the first export that answered anything else */
    BrenvoStatus odd_status;
} th_tally;

static void th_note(th_tally *t, const char *what, BrenvoStatus status) {
    if (status == BRENVO_STATUS_OK) {
        ++t->ok;
        if (t->ended > 0 || t->gone > 0) ++t->back_after_end;
    } else if (status == BRENVO_STATUS_WRONG_STATE) {
        ++t->ended;
    } else if (status == BRENVO_STATUS_STALE_HANDLE) {
        ++t->gone;
    } else if (t->odd == NULL) {
        t->odd = what;
        t->odd_status = status;
    }
}

static void th_check_tally(const char *who, const th_tally *t) {
    if (t->odd != NULL || t->back_after_end != 0) {
        fprintf(stderr, "%s: %d ok, %d ended, %d gone, %d successes after the end; %s answered %u\n", who, t->ok,
                t->ended, t->gone, t->back_after_end, t->odd != NULL ? t->odd : "nothing", (unsigned)t->odd_status);
    }
    CAPI_CHECK(t->odd == NULL);
    CAPI_CHECK(t->back_after_end == 0);
}

/* One end's 20 ms through its media handle: a frame captured and sent, whatever else waits sent, what arrived
 * taken in, a frame played, and the reports read. */
typedef struct th_end_state {
    const capi_socket *socket;
    BrenvoHandle media;
    double hz;
    uint64_t phase;
    int rtp_in;
    th_tally tally;
} th_end_state;

static void th_send(const capi_socket *socket, const brenvo_media_packet_t *p) {
    if (p->len > 0) (void)capi_udp_send(socket, p->destination, p->data, p->len);
}

static void th_media_round(th_end_state *e, uint64_t now) {
    uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
    char destination[BRENVO_ADDRESS_BYTES];
    char from[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    int16_t mic[TH_FRAME], out[TH_FRAME];
    uint64_t played = 0;
    uint32_t source = 0;
    brenvo_media_info_t info;
    brenvo_stream_stats_t stats;
    BrenvoStatus s;
    int n;
    th_tone(mic, TH_FRAME, e->hz, &e->phase);
    capi_media_packet(&p, data, sizeof data, destination);
    s = brenvo_media_capture(e->media, now, mic, TH_FRAME, &p);
    th_note(&e->tally, "capture", s);
    if (s == BRENVO_STATUS_OK) th_send(e->socket, &p);
    for (n = 0; n < 16; ++n) {
        capi_media_packet(&p, data, sizeof data, destination);
        s = brenvo_media_poll_transmit(e->media, now, &p);
        th_note(&e->tally, "poll_transmit", s);
        if (s != BRENVO_STATUS_OK || p.len == 0) break;
        th_send(e->socket, &p);
    }
    capi_media_packet(&p, data, sizeof data, destination);
    s = brenvo_media_poll_rtcp(e->media, now, &p);
    th_note(&e->tally, "poll_rtcp", s);
    if (s == BRENVO_STATUS_OK) th_send(e->socket, &p);
    for (;;) {
        uint32_t outcome = 0;
        int got = capi_udp_take(e->socket, data, sizeof data, from, sizeof from);
        if (got <= 0) break;
        s = brenvo_media_receive(e->media, data, (size_t)got, from, strlen(from), now, &outcome);
        th_note(&e->tally, "receive", s);
        if (s == BRENVO_STATUS_OK && outcome == 1) ++e->rtp_in;
    }
    th_note(&e->tally, "playback", brenvo_media_playback(e->media, out, TH_FRAME, &played, &source));
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    th_note(&e->tally, "info", brenvo_media_info(e->media, &info));
    memset(&stats, 0, sizeof stats);
    stats.size = sizeof stats;
    th_note(&e->tally, "statistics", brenvo_media_statistics(e->media, now, &stats));
}

static void *th_media_thread(void *arg) {
    th_end_state *e = (th_end_state *)arg;
    uint64_t start = capi_monotonic_ms();
    int round = 0;
    while (th_pace(start, ++round)) th_media_round(e, th_now());
    return NULL;
}

/* ---- 1: the media on threads of their own while another thread polls and changes the call ---- */

typedef struct th_signalling {
    th_peer *caller;
    th_call *call;
    const capi_route *routes;
    size_t count;
    unsigned phase_ms; /* how long each of talking, held and resumed lasts */
    BrenvoStatus hold, resume, hangup;
    th_tally handles; /* handles minted and released while the media threads run */
} th_signalling;

static void th_poll_for(const th_signalling *s, unsigned ms) {
    uint64_t until = capi_monotonic_ms() + ms;
    while (capi_monotonic_ms() < until) {
        (void)capi_signal(s->routes, s->count, th_now(), NULL, NULL);
        capi_sleep_ms(2);
    }
}

static void *th_signalling_thread(void *arg) {
    th_signalling *s = (th_signalling *)arg;
    BrenvoHandle stack = s->caller->p.stack;
    int i;
    for (i = 0; i < 5; ++i) {
        BrenvoHandle extra = BRENVO_HANDLE_NONE;
        th_note(&s->handles, "call_media", brenvo_call_media(stack, s->call->call, &extra));
        th_poll_for(s, s->phase_ms / 5);
        th_note(&s->handles, "release", brenvo_media_release(extra));
    }
    s->hold = brenvo_call_hold(stack, s->call->call, th_now());
    th_poll_for(s, s->phase_ms);
    s->resume = brenvo_call_resume(stack, s->call->call, th_now());
    th_poll_for(s, s->phase_ms);
    s->hangup = brenvo_call_hangup(stack, s->call->call, th_now());
    /* The media threads go on against ended media for a while. */
    th_poll_for(s, 400);
    th_request_stop();
    return NULL;
}

static void th_media_while_polled(th_peer *alice, th_peer *bob, const capi_route *routes) {
    th_call call;
    th_signalling s;
    th_end_state a, b;
    pthread_t threads[3];

    th_begin("media while polled");
    if (th_connect(alice, bob, BRENVO_SRTP_REQUIRED, routes, 2, &call) != 0) {
        CAPI_CHECK(!"the call has media at both ends");
        th_end();
        return;
    }
    memset(&s, 0, sizeof s);
    s.caller = alice;
    s.call = &call;
    s.routes = routes;
    s.count = 2;
    s.phase_ms = 1000;
    memset(&a, 0, sizeof a);
    a.socket = &alice->p.media;
    a.media = call.media;
    a.hz = 440.0;
    memset(&b, 0, sizeof b);
    b.socket = &bob->p.media;
    b.media = call.far_media;
    b.hz = 1000.0;
    th_start(&threads[0], th_media_thread, &a);
    th_start(&threads[1], th_media_thread, &b);
    th_start(&threads[2], th_signalling_thread, &s);
    pthread_join(threads[2], NULL);
    pthread_join(threads[0], NULL);
    pthread_join(threads[1], NULL);
    th_end();

    CAPI_CHECK_STATUS(s.hold, BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(s.resume, BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(s.hangup, BRENVO_STATUS_OK);
    th_check_tally("handles minted and released", &s.handles);
    CAPI_CHECK(s.handles.ok == 10);
    th_check_tally("alice's media", &a.tally);
    th_check_tally("bob's media", &b.tally);
    /* Both ends moved audio, and both saw their media end under them. */
    if (a.rtp_in < 20 || b.rtp_in < 20) fprintf(stderr, "RTP taken in: alice %d, bob %d\n", a.rtp_in, b.rtp_in);
    CAPI_CHECK(a.rtp_in >= 20 && b.rtp_in >= 20);
    CAPI_CHECK(a.tally.ended > 0 && b.tally.ended > 0);
    CAPI_CHECK(th_seen_kind(alice, BRENVO_EVENT_KIND_CALL_ENDED, call.call));
    CAPI_CHECK(th_seen_kind(bob, BRENVO_EVENT_KIND_CALL_ENDED, call.incoming));
    call.call = BRENVO_HANDLE_NONE; /* hung up already */
    th_hang_up(alice, &call, routes, 2);
}

/* ---- 2: a handle released while another thread works on it ---- */

typedef struct th_worker {
    BrenvoHandle media;
    int until_gone; /* ends at the first status 3; else runs until the case stops */
    th_tally tally;
} th_worker;

static void *th_worker_thread(void *arg) {
    th_worker *w = (th_worker *)arg;
    uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    brenvo_media_info_t info;
    brenvo_stream_stats_t stats;
    while (!th_stop_requested() && !(w->until_gone && w->tally.gone > 0)) {
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        th_note(&w->tally, "info", brenvo_media_info(w->media, &info));
        memset(&stats, 0, sizeof stats);
        stats.size = sizeof stats;
        th_note(&w->tally, "statistics", brenvo_media_statistics(w->media, th_now(), &stats));
        capi_media_packet(&p, data, sizeof data, destination);
        th_note(&w->tally, "poll_transmit", brenvo_media_poll_transmit(w->media, th_now(), &p));
        th_relax();
    }
    return NULL;
}

static void th_release_during_export(th_peer *alice, th_peer *bob, const capi_route *routes) {
    th_call call;
    th_worker keeper;
    pthread_t keeper_thread;
    int round, released = 0, worked = 0;

    th_begin("release during an export");
    if (th_connect(alice, bob, BRENVO_SRTP_NOT_OFFERED, routes, 2, &call) != 0) {
        CAPI_CHECK(!"the call has media at both ends");
        th_end();
        return;
    }
    /* Another handle of the same media is worked on all along: a release gives back its own handle only. */
    memset(&keeper, 0, sizeof keeper);
    keeper.media = call.media;
    th_start(&keeper_thread, th_worker_thread, &keeper);
    for (round = 0; round < 40; ++round) {
        th_worker w;
        pthread_t thread;
        memset(&w, 0, sizeof w);
        w.until_gone = 1;
        CAPI_CHECK_STATUS(brenvo_call_media(alice->p.stack, call.call, &w.media), BRENVO_STATUS_OK);
        th_start(&thread, th_worker_thread, &w);
        /* Most rounds race the worker's start; every fourth gives it 25 ms (100 under valgrind), so that some
         * releases come while it works however slowly a loaded machine starts threads. */
        capi_sleep_ms(round % 4 == 3 ? (th_valgrind ? 100u : 25u) : (unsigned)(round % 4));
        released += brenvo_media_release(w.media) == BRENVO_STATUS_OK;
        pthread_join(thread, NULL);
        th_check_tally("a worker on a released handle", &w.tally);
        CAPI_CHECK(w.tally.gone > 0 && w.tally.ended == 0);
        worked += w.tally.ok > 0;
        CAPI_CHECK_STATUS(brenvo_media_release(w.media), BRENVO_STATUS_STALE_HANDLE);
    }
    th_request_stop();
    pthread_join(keeper_thread, NULL);
    th_end();
    CAPI_CHECK(released == 40);
    /* Some releases came once the worker had begun, not all before it started. */
    CAPI_CHECK(worked > 0);
    th_check_tally("the other handle", &keeper.tally);
    CAPI_CHECK(keeper.tally.ok > 0 && keeper.tally.gone == 0 && keeper.tally.ended == 0);
    th_hang_up(alice, &call, routes, 2);
}

/* ---- 3: one pair mixed on two threads, in both orders, through different handles ---- */

typedef struct th_mixer {
    BrenvoHandle first, second;
    const capi_socket *socket;
    int rounds;
    th_tally tally;
} th_mixer;

static void *th_mixer_thread(void *arg) {
    th_mixer *m = (th_mixer *)arg;
    uint8_t d1[BRENVO_MEDIA_PACKET_BYTES], d2[BRENVO_MEDIA_PACKET_BYTES];
    char to1[BRENVO_ADDRESS_BYTES], to2[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p1, p2;
    int16_t mic[TH_FRAME], local[TH_FRAME];
    uint64_t phase = 0;
    int i;
    for (i = 0; i < m->rounds; ++i) {
        BrenvoStatus s;
        th_tone(mic, TH_FRAME, 700.0, &phase);
        capi_media_packet(&p1, d1, sizeof d1, to1);
        capi_media_packet(&p2, d2, sizeof d2, to2);
        s = brenvo_media_mix(m->first, m->second, th_now(), mic, TH_FRAME, local, TH_FRAME, &p1, &p2);
        th_note(&m->tally, "mix", s);
        if (s != BRENVO_STATUS_OK) break;
        th_send(m->socket, &p1);
        th_send(m->socket, &p2);
        th_relax();
    }
    return NULL;
}

static void *th_poll_thread(void *arg) {
    const th_signalling *s = (const th_signalling *)arg;
    while (!th_stop_requested()) {
        (void)capi_signal(s->routes, s->count, th_now(), NULL, NULL);
        capi_sleep_ms(2);
    }
    return NULL;
}

static void th_mix_crosswise(th_peer *alice, th_peer *bob, th_peer *carol, const capi_route *routes) {
    th_call to_bob, to_carol;
    th_mixer one, two;
    th_signalling poll;
    BrenvoHandle bob_again = BRENVO_HANDLE_NONE, carol_again = BRENVO_HANDLE_NONE;
    pthread_t threads[3];

    th_begin("one pair mixed crosswise");
    if (th_connect_both(alice, bob, carol, BRENVO_SRTP_NOT_OFFERED, routes, &to_bob, &to_carol) != 0) {
        th_end();
        return;
    }
    CAPI_CHECK_STATUS(brenvo_call_media(alice->p.stack, to_bob.call, &bob_again), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_media(alice->p.stack, to_carol.call, &carol_again), BRENVO_STATUS_OK);
    memset(&one, 0, sizeof one);
    one.first = to_bob.media;
    one.second = to_carol.media;
    one.socket = &alice->p.media;
    one.rounds = 150;
    two = one;
    two.first = carol_again;
    two.second = bob_again;
    memset(&poll, 0, sizeof poll);
    poll.routes = routes;
    poll.count = 3;
    th_start(&threads[0], th_mixer_thread, &one);
    th_start(&threads[1], th_mixer_thread, &two);
    th_start(&threads[2], th_poll_thread, &poll);
    pthread_join(threads[0], NULL);
    pthread_join(threads[1], NULL);
    th_request_stop();
    pthread_join(threads[2], NULL);
    th_end();
    th_check_tally("mixing bob then carol", &one.tally);
    th_check_tally("mixing carol then bob", &two.tally);
    CAPI_CHECK(one.tally.ok == 150 && two.tally.ok == 150);
    CAPI_CHECK_STATUS(brenvo_media_release(bob_again), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_media_release(carol_again), BRENVO_STATUS_OK);
    th_hang_up(alice, &to_bob, routes, 3);
    th_hang_up(alice, &to_carol, routes, 3);
}

/* ---- 4: a local conference ticked on one thread while another sends for it ---- */

typedef struct th_conference {
    BrenvoHandle conference;
    const capi_socket *socket; /* alice's, shared by both calls */
    th_call *calls[2];
    th_tally ticks, polls, receives;
    int packets[2]; /* sent from each call */
    int strangers;  /* packets naming a call that is not a member */
} th_conference;

static void *th_ticker_thread(void *arg) {
    th_conference *c = (th_conference *)arg;
    int16_t mic[320], speaker[320]; /* 20 ms at the conference's 16 kHz */
    uint64_t start = capi_monotonic_ms(), phase = 0, frame = 0;
    int round = 0;
    size_t i;
    const double pi = 3.14159265358979323846;
    while (th_pace(start, ++round)) {
        BrenvoStatus s;
        for (i = 0; i < 320; ++i) mic[i] = (int16_t)(6000.0 * sin(2.0 * pi * 440.0 * (double)(phase + i) / 16000.0));
        phase += 320;
        s = brenvo_local_conference_tick(c->conference, th_now(), mic, 320, speaker, 320, &frame);
        th_note(&c->ticks, "tick", s);
        if (s == BRENVO_STATUS_STALE_HANDLE) break;
    }
    return NULL;
}

static void *th_sender_thread(void *arg) {
    th_conference *c = (th_conference *)arg;
    uint8_t data[2048];
    char destination[BRENVO_ADDRESS_BYTES], from[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    int k, gone = 0;
    while (!th_stop_requested()) {
        for (;;) {
            BrenvoHandle call = BRENVO_HANDLE_NONE;
            BrenvoStatus s;
            capi_media_packet(&p, data, BRENVO_MEDIA_PACKET_BYTES, destination);
            s = brenvo_local_conference_poll_transmit(c->conference, &call, &p);
            th_note(&c->polls, "poll_transmit", s);
            if (s == BRENVO_STATUS_STALE_HANDLE) gone = 1;
            if (s != BRENVO_STATUS_OK || p.len == 0) break;
            for (k = 0; k < 2 && c->calls[k]->call != call; ++k) {
            }
            if (k == 2) {
                ++c->strangers;
            } else {
                ++c->packets[k];
                th_send(c->socket, &p);
            }
        }
        /* What the far ends send goes to the call of its sender, as the members' media take it in. */
        for (;;) {
            uint32_t outcome = 0;
            int got = capi_udp_take(c->socket, data, sizeof data, from, sizeof from);
            if (got <= 0) break;
            for (k = 0; k < 2; ++k) {
                if (strcmp(from, c->calls[k]->callee->p.media.address) == 0) {
                    th_note(&c->receives, "receive",
                            brenvo_media_receive(c->calls[k]->media, data, (size_t)got, from, strlen(from), th_now(),
                                                 &outcome));
                }
            }
        }
        if (gone) break;
        capi_sleep_ms(2);
    }
    return NULL;
}

static void th_conference_on_two_threads(th_peer *alice, th_peer *bob, th_peer *carol, const capi_route *routes) {
    th_call to_bob, to_carol;
    th_conference c;
    th_end_state far[2];
    brenvo_local_conference_config_t lc;
    pthread_t threads[2];
    uint64_t start;
    int round, k, rtp_before_destroy[2];

    th_begin("conference ticked and drained on two threads");
    if (th_connect_both(alice, bob, carol, BRENVO_SRTP_REQUIRED, routes, &to_bob, &to_carol) != 0) {
        th_end();
        return;
    }
    memset(&lc, 0, sizeof lc);
    lc.size = sizeof lc;
    memset(&c, 0, sizeof c);
    c.socket = &alice->p.media;
    c.calls[0] = &to_bob;
    c.calls[1] = &to_carol;
    CAPI_CHECK_STATUS(brenvo_local_conference_create(alice->p.stack, &lc, &c.conference), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_local_conference_add(c.conference, to_bob.call), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_local_conference_add(c.conference, to_carol.call), BRENVO_STATUS_OK);
    memset(far, 0, sizeof far);
    for (k = 0; k < 2; ++k) {
        far[k].socket = &c.calls[k]->callee->p.media;
        far[k].media = c.calls[k]->far_media;
        far[k].hz = k == 0 ? 1000.0 : 1633.0;
    }
    th_start(&threads[0], th_ticker_thread, &c);
    th_start(&threads[1], th_sender_thread, &c);
    /* This thread polls the stacks and runs the far ends; the conference goes away under the other two. */
    start = capi_monotonic_ms();
    for (round = 1; th_driving(round, far[0].rtp_in < far[1].rtp_in ? far[0].rtp_in : far[1].rtp_in, 30); ++round) {
        while (capi_monotonic_ms() < start + 20u * (uint64_t)round) capi_sleep_ms(1);
        (void)capi_signal(routes, 3, th_now(), NULL, NULL);
        for (k = 0; k < 2; ++k) th_media_round(&far[k], th_now());
    }
    for (k = 0; k < 2; ++k) rtp_before_destroy[k] = far[k].rtp_in;
    CAPI_CHECK_STATUS(brenvo_local_conference_destroy(c.conference), BRENVO_STATUS_OK);
    pthread_join(threads[0], NULL);
    pthread_join(threads[1], NULL);
    th_end();

    th_check_tally("the ticks", &c.ticks);
    th_check_tally("the conference's polls", &c.polls);
    th_check_tally("the members' receives", &c.receives);
    /* The destroyed conference answers 3 to both threads, and neither thread gets a success after it. */
    CAPI_CHECK(c.ticks.ok > 20 && c.ticks.gone == 1);
    CAPI_CHECK(c.polls.ok > 20 && c.polls.gone == 1);
    CAPI_CHECK(c.strangers == 0);
    for (k = 0; k < 2; ++k) {
        th_check_tally(k == 0 ? "bob's media" : "carol's media", &far[k].tally);
        if (c.packets[k] < 20 || rtp_before_destroy[k] < 20) {
            fprintf(stderr, "conference: %d packets sent from call %d, %d taken in at its far end\n", c.packets[k], k,
                    rtp_before_destroy[k]);
        }
        CAPI_CHECK(c.packets[k] >= 20 && rtp_before_destroy[k] >= 20);
    }
    th_hang_up(alice, &to_bob, routes, 3);
    th_hang_up(alice, &to_carol, routes, 3);
}

/* ---- 5: audio exports of a device-mode stack while another thread polls its call ---- */

typedef struct th_audio {
    BrenvoHandle stack, call;
    th_tally tally;
    int rounds;
} th_audio;

static void *th_audio_thread(void *arg) {
    th_audio *a = (th_audio *)arg;
    uint32_t value = 0, gain = 0;
    size_t count = 0;
    brenvo_audio_info_t info;
    while (!th_stop_requested()) {
        uint32_t direction = (a->rounds & 1) != 0 ? BRENVO_AUDIO_DIRECTION_INPUT : BRENVO_AUDIO_DIRECTION_OUTPUT;
        gain = (gain + 37) % 1025;
        th_note(&a->tally, "set_gain", brenvo_audio_set_gain(a->stack, direction, gain));
        th_note(&a->tally, "gain", brenvo_audio_gain(a->stack, direction, &value));
        th_note(&a->tally, "level", brenvo_audio_level(a->stack, direction, &value));
        th_note(&a->tally, "set_muted", brenvo_audio_set_muted(a->stack, direction, (uint32_t)(a->rounds & 2)));
        th_note(&a->tally, "muted", brenvo_audio_muted(a->stack, direction, &value));
        th_note(&a->tally, "call_set_gain", brenvo_audio_call_set_gain(a->stack, a->call, direction, gain));
        th_note(&a->tally, "call_level", brenvo_audio_call_level(a->stack, a->call, direction, &value));
        th_note(&a->tally, "call_set_muted",
                brenvo_audio_call_set_muted(a->stack, a->call, direction, (uint32_t)(a->rounds & 4)));
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        th_note(&a->tally, "info", brenvo_audio_info(a->stack, &info));
        th_note(&a->tally, "device_count", brenvo_audio_device_count(a->stack, &count));
        if (a->rounds % 25 == 0) th_note(&a->tally, "refresh", brenvo_audio_refresh(a->stack, &count));
        ++a->rounds;
        capi_sleep_ms(1);
    }
    return NULL;
}

static void th_audio_while_polled(th_peer *bob) {
    th_peer dave;
    th_call call;
    th_audio audio;
    th_end_state far;
    capi_route routes[2];
    pthread_t thread;
    uint64_t start;
    int round;

    th_begin("audio exports while polled");
    if (th_open(&dave, "dave", 33, BRENVO_AUDIO_DEVICE) != 0) {
        CAPI_CHECK(!"the device-mode stack opens");
        th_end();
        return;
    }
    routes[0] = dave.p.route;
    routes[1] = bob->p.route;
    CAPI_CHECK_STATUS(capi_peer_account(&dave.p, &bob->p), BRENVO_STATUS_OK);
    if (th_connect(&dave, bob, BRENVO_SRTP_NOT_OFFERED, routes, 2, &call) != 0) {
        CAPI_CHECK(!"the call has media at both ends");
        capi_peer_close(&dave.p);
        th_end();
        return;
    }
    memset(&audio, 0, sizeof audio);
    audio.stack = dave.p.stack;
    audio.call = call.call;
    memset(&far, 0, sizeof far);
    far.socket = &bob->p.media;
    far.media = call.far_media;
    far.hz = 1000.0;
    th_start(&thread, th_audio_thread, &audio);
    /* This thread polls both stacks, carries dave's media socket for his engine and runs bob's end. */
    start = capi_monotonic_ms();
    for (round = 1; th_driving(round, far.rtp_in, 30); ++round) {
        while (capi_monotonic_ms() < start + 20u * (uint64_t)round) capi_sleep_ms(1);
        (void)capi_signal(routes, 2, th_now(), NULL, NULL);
        (void)capi_media_take(&dave.p.media, call.media, th_now());
        (void)capi_media_flush(&dave.p.media, call.media, th_now());
        th_media_round(&far, th_now());
    }
    th_request_stop();
    pthread_join(thread, NULL);
    th_end();
    th_check_tally("the audio exports", &audio.tally);
    CAPI_CHECK(audio.tally.ok > 0 && audio.tally.ended == 0 && audio.tally.gone == 0);
    th_check_tally("bob's media", &far.tally);
    if (far.rtp_in < 20) fprintf(stderr, "bob took in %d RTP packets from dave's engine\n", far.rtp_in);
    CAPI_CHECK(far.rtp_in >= 20);
    th_hang_up(&dave, &call, routes, 2);
    CAPI_CHECK_STATUS(brenvo_audio_deactivate(dave.p.stack), BRENVO_STATUS_OK);
    CAPI_CHECK(dave.sender.transmitted > 0 && dave.sender.failures == 0);
    capi_peer_close(&dave.p);
}

int main(void) {
    th_peer alice, bob, carol;
    capi_route routes[3];
    pthread_t watchdog;

    th_origin = capi_monotonic_ms();
    th_detect_valgrind();
    if (pthread_create(&watchdog, NULL, th_watchdog, NULL) != 0 || pthread_detach(watchdog) != 0) {
        fprintf(stderr, "threads: no watchdog thread\n");
        return 1;
    }
    capi_audio_script_install(440.0, 8000, 48000);
    if (th_open(&alice, "alice", 1, BRENVO_AUDIO_APPLICATION) != 0 ||
        th_open(&bob, "bob", 90, BRENVO_AUDIO_APPLICATION) != 0 ||
        th_open(&carol, "carol", 170, BRENVO_AUDIO_APPLICATION) != 0) {
        fprintf(stderr, "threads: stacks and sockets do not open\n");
        return 1;
    }
    routes[0] = alice.p.route;
    routes[1] = bob.p.route;
    routes[2] = carol.p.route;
    CAPI_CHECK_STATUS(capi_peer_account(&bob.p, &alice.p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&carol.p, &alice.p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&alice.p, &bob.p), BRENVO_STATUS_OK);

    th_media_while_polled(&alice, &bob, routes);
    th_release_during_export(&alice, &bob, routes);
    th_mix_crosswise(&alice, &bob, &carol, routes);
    th_conference_on_two_threads(&alice, &bob, &carol, routes);
    th_audio_while_polled(&bob);

    capi_peer_close(&alice.p);
    capi_peer_close(&bob.p);
    capi_peer_close(&carol.p);
    capi_audio_script_remove();
    return capi_finish("threads");
}
