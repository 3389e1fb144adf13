/*
 * DTLS-SRTP through the C interface against `openssl s_server`, which the test
 * starts. Bob's stack offers Alice a DTLS-SRTP call whose media address is a
 * UDP socket of the test's: the bridge. Bob's offer reaches Alice with the
 * a=fingerprint of openssl's certificate in place of Bob's own, so Alice, who
 * answers as the active end, runs her handshake with openssl: every datagram
 * her media hands out (brenvo_media_poll_transmit, brenvo_media_capture) goes
 * from the bridge to openssl's port, and every one openssl sends to the bridge
 * goes into brenvo_media_receive. The handshake completes; the keying material
 * openssl prints (EXTRACTOR-dtls_srtp, RFC 5764 section 4.2) decrypts Alice's
 * SRTP with libsrtp2 to the tone she captured, and SRTP libsrtp2 makes with the
 * server's half of it is taken by Alice's media for playout. With Bob's own
 * fingerprint left in the offer, openssl's certificate matches nothing and the
 * media never keys.
 */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <srtp2/srtp.h>

#include "harness.h"

#define DO_MAX_EVENTS 128
#define DO_FRAME 160
#define DO_PI 3.14159265358979323846

static const char *do_openssl = BRENVO_OPENSSL_TOOL;

typedef struct do_peer {
    capi_peer p;
    int count;
    uint32_t kinds[DO_MAX_EVENTS];
    BrenvoHandle calls[DO_MAX_EVENTS];
    char failure[200]; /* the reason of the last media-failed event */
} do_peer;

static void do_on_event(const brenvo_event_t *event, void *user_data) {
    do_peer *peer = (do_peer *)user_data;
    if (peer->count >= DO_MAX_EVENTS) return;
    peer->kinds[peer->count] = event->kind;
    peer->calls[peer->count] = event->call;
    ++peer->count;
    if (event->kind == BRENVO_EVENT_KIND_MEDIA_FAILED) {
        const brenvo_media_event_t *m = &event->payload.media;
        size_t n = m->reason_len < sizeof peer->failure - 1 ? m->reason_len : sizeof peer->failure - 1;
        if (m->reason != NULL) memcpy(peer->failure, m->reason, n);
        peer->failure[m->reason != NULL ? n : 0] = '\0';
    }
}

static int do_seen(const do_peer *peer, uint32_t kind) {
    int i;
    for (i = 0; i < peer->count; ++i) {
        if (peer->kinds[i] == kind) return 1;
    }
    return 0;
}

static BrenvoHandle do_find(const do_peer *peer, uint32_t kind) {
    int i;
    for (i = peer->count - 1; i >= 0; --i) {
        if (peer->kinds[i] == kind) return peer->calls[i];
    }
    return BRENVO_HANDLE_NONE;
}

/* openssl's certificate and its SHA-256 fingerprint as an a=fingerprint value. */
typedef struct do_files {
    char dir[64];
    char key[96];
    char cert[96];
    char log[96];
    char fingerprint[128];
} do_files;

static int do_make_files(do_files *f) {
    char command[512];
    char line[256];
    FILE *out;
    char *eq;
    size_t n;
    strcpy(f->dir, "/tmp/capi_dtls_XXXXXX");
    if (mkdtemp(f->dir) == NULL) return -1;
    snprintf(f->key, sizeof f->key, "%s/key.pem", f->dir);
    snprintf(f->cert, sizeof f->cert, "%s/cert.pem", f->dir);
    snprintf(f->log, sizeof f->log, "%s/s_server.log", f->dir);
    snprintf(command, sizeof command,
             "%s req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout %s -out %s -subj /CN=far "
             "-days 2 2>/dev/null",
             do_openssl, f->key, f->cert);
    if (system(command) != 0) return -1;
    snprintf(command, sizeof command, "%s x509 -in %s -noout -fingerprint -sha256", do_openssl, f->cert);
    out = popen(command, "r");
    if (out == NULL) return -1;
    if (fgets(line, sizeof line, out) == NULL) line[0] = '\0';
    pclose(out);
    eq = strchr(line, '=');
    if (eq == NULL) return -1;
    n = strcspn(eq + 1, "\r\n");
    if (n + 9 > sizeof f->fingerprint) return -1;
    memcpy(f->fingerprint, "sha-256 ", 8);
    memcpy(f->fingerprint + 8, eq + 1, n);
    f->fingerprint[8 + n] = '\0';
    return 0;
}

static void do_remove_files(const do_files *f) {
    unlink(f->key);
    unlink(f->cert);
    unlink(f->log);
    rmdir(f->dir);
}

/* openssl s_server on `port`, its output to the log, its standard input a pipe the test holds: closing it ends
   the session, and with -naccept 1 the server, which then prints what it kept buffered. It asks for the client's
   certificate (RFC 5763 section 5), which it cannot verify (self-signed) and takes all the same. */
typedef struct do_server {
    pid_t pid;
    int input;
} do_server;

static int do_server_start(do_server *s, const do_files *f, unsigned port) {
    int fds[2];
    char accept[32];
    if (pipe(fds) != 0) return -1;
    snprintf(accept, sizeof accept, "127.0.0.1:%u", port);
    s->pid = fork();
    if (s->pid < 0) return -1;
    if (s->pid == 0) {
        FILE *log = freopen(f->log, "w", stdout);
        if (log == NULL) _exit(127);
        dup2(STDOUT_FILENO, STDERR_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        close(fds[1]);
        execlp(do_openssl, do_openssl, "s_server", "-dtls1_2", "-accept", accept, "-cert", f->cert, "-key", f->key,
               "-use_srtp", "SRTP_AES128_CM_SHA1_80", "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60",
               "-naccept", "1", "-verify", "1", (char *)NULL);
        _exit(127);
    }
    close(fds[0]);
    s->input = fds[1];
    return 0;
}

/* Ends the session and waits up to five seconds for the server to leave; 1 when it left by itself. */
static int do_server_stop(do_server *s) {
    int i, status = 0;
    if (s->input >= 0) close(s->input);
    s->input = -1;
    for (i = 0; i < 500; ++i) {
        if (waitpid(s->pid, &status, WNOHANG) == s->pid) return 1;
        capi_sleep_ms(10);
    }
    kill(s->pid, SIGKILL);
    waitpid(s->pid, &status, 0);
    return 0;
}

/* The 60 bytes of keying material the log names; 0 when it is there. */
static int do_read_material(const char *log_path, uint8_t material[60]) {
    static char text[65536];
    FILE *log = fopen(log_path, "r");
    size_t n;
    const char *at;
    int i;
    if (log == NULL) return -1;
    n = fread(text, 1, sizeof text - 1, log);
    fclose(log);
    text[n] = '\0';
    at = strstr(text, "Keying material: ");
    if (at == NULL) return -1;
    at += strlen("Keying material: ");
    for (i = 0; i < 60; ++i) {
        unsigned byte;
        if (sscanf(at + 2 * i, "%2x", &byte) != 1) return -1;
        material[i] = (uint8_t)byte;
    }
    return 0;
}

static const int16_t do_ulaw_segments[8] = {0, 132, 396, 924, 1980, 4092, 8316, 16764};

static int16_t do_ulaw_decode(uint8_t u) {
    int sign, exponent, mantissa, magnitude;
    u = (uint8_t)~u;
    sign = u & 0x80;
    exponent = (u >> 4) & 7;
    mantissa = u & 0x0F;
    magnitude = do_ulaw_segments[exponent] + (mantissa << (exponent + 3));
    return (int16_t)(sign ? -magnitude : magnitude);
}

/* SRTP of one direction under AES_CM_128_HMAC_SHA1_80 with a 16-byte key and 14-byte salt. */
static srtp_t do_srtp(const uint8_t *key, const uint8_t *salt, int inbound) {
    srtp_policy_t policy;
    uint8_t master[30];
    srtp_t session = NULL;
    memset(&policy, 0, sizeof policy);
    memcpy(master, key, 16);
    memcpy(master + 16, salt, 14);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = master;
    policy.window_size = 1024;
    if (srtp_create(&session, &policy) != srtp_err_status_ok) return NULL;
    return session;
}

static uint64_t do_now = 1000;
static capi_route do_routes[2];

/* Carries SIP between the stacks; Bob's offer, on its way to Alice, has its fingerprint's value replaced by
   `fingerprint` when not null (the same length: both are SHA-256). */
static void do_signal(const char *fingerprint) {
    int side;
    uint8_t data[16384];
    char destination[BRENVO_ADDRESS_BYTES];
    do_now += 5;
    for (side = 0; side < 2; ++side) CAPI_CHECK_STATUS(brenvo_stack_poll(do_routes[side].stack, do_now, NULL), BRENVO_STATUS_OK);
    for (side = 0; side < 2; ++side) {
        const capi_route *from = &do_routes[side], *to = &do_routes[1 - side];
        for (;;) {
            brenvo_transmit_t t;
            capi_transmit_record(&t, data, sizeof data - 1, destination);
            if (brenvo_stack_poll_transmit(from->stack, &t) != BRENVO_STATUS_OK || t.len == 0) break;
            if (strcmp(destination, to->address) != 0) continue;
            if (side == 1 && fingerprint != NULL) {
                char *at;
                data[t.len] = '\0';
                at = strstr((char *)data, "a=fingerprint:");
                if (at != NULL) {
                    size_t old = strcspn(at + 14, "\r\n");
                    CAPI_CHECK(old == strlen(fingerprint));
                    if (old == strlen(fingerprint)) memcpy(at + 14, fingerprint, old);
                }
            }
            CAPI_CHECK_STATUS(brenvo_stack_receive_datagram(to->stack, BRENVO_TRANSPORT_MAIN, data, t.len, from->address,
                                                            strlen(from->address), NULL, 0, do_now),
                              BRENVO_STATUS_OK);
        }
    }
}

/* What went through the bridge. */
typedef struct do_bridge {
    const capi_socket *socket; /* Bob's media socket, the address Alice's media sends to */
    char server[BRENVO_ADDRESS_BYTES];
    int to_server;     /* DTLS datagrams Alice sent openssl */
    int from_server;   /* datagrams openssl sent Alice */
    int client_hello;  /* Alice's first flight started a handshake (content type 22, ClientHello) */
    int rtp_seen;      /* SRTP datagrams Alice sent */
    int rtp_decrypted; /* of them, the ones libsrtp2 unprotected with openssl's keys */
    int failed;        /* Alice's media reported its failure */
    int16_t heard[8000];
    size_t heard_len;
} do_bridge;

/* One datagram from Alice's media: DTLS to openssl; SRTP decrypted when `srtp` is there. */
static void do_from_alice(do_bridge *b, const brenvo_media_packet_t *p, srtp_t srtp) {
    uint8_t copy[BRENVO_MEDIA_PACKET_BYTES];
    int len;
    size_t i;
    if (p->len == 0) return;
    CAPI_CHECK(strcmp(p->destination, b->socket->address) == 0);
    if (p->data[0] >= 20 && p->data[0] <= 63) {
        if (p->data[0] == 22 && p->len > 13 && p->data[13] == 1) b->client_hello = 1;
        CAPI_CHECK(capi_udp_send(b->socket, b->server, p->data, p->len) == 0);
        ++b->to_server;
        return;
    }
    if (p->data[0] < 128 || p->data[0] > 191 || (p->len > 1 && p->data[1] >= 192 && p->data[1] <= 223)) return;
    ++b->rtp_seen;
    if (srtp == NULL || p->len > sizeof copy) return;
    memcpy(copy, p->data, p->len);
    len = (int)p->len;
    if (srtp_unprotect(srtp, copy, &len) != srtp_err_status_ok) return;
    ++b->rtp_decrypted;
    /* PCMU after a 12-byte header: the tone Alice captured. */
    for (i = 12; i < (size_t)len && b->heard_len < sizeof b->heard / sizeof b->heard[0]; ++i) {
        b->heard[b->heard_len++] = do_ulaw_decode(copy[i]);
    }
}

/* Everything openssl sent the bridge, into Alice's media from the bridge's address. */
static void do_to_alice(do_bridge *b, BrenvoHandle media) {
    uint8_t data[4096];
    char from[BRENVO_ADDRESS_BYTES];
    BrenvoStatus st;
    for (;;) {
        uint32_t outcome = 0;
        int got = capi_udp_take(b->socket, data, sizeof data, from, sizeof from);
        if (got <= 0) break;
        if (strcmp(from, b->server) != 0) continue;
        ++b->from_server;
        st = brenvo_media_receive(media, data, (size_t)got, b->socket->address, strlen(b->socket->address), do_now,
                                  &outcome);
        CAPI_CHECK(st == BRENVO_STATUS_OK || (b->failed && st == BRENVO_STATUS_WRONG_STATE));
    }
}

/* One 20 ms frame of Alice's media over the bridge: a frame of 1 kHz captured, what else waits sent, what
   openssl sent taken. */
static void do_frame(do_bridge *b, BrenvoHandle media, uint64_t *phase, srtp_t srtp) {
    /* Media that failed may have ended with it: then its exports answer 9. */
    const int ended = b->failed;
    BrenvoStatus st;
    int16_t mic[DO_FRAME], out[DO_FRAME];
    uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    uint64_t played = 0;
    uint32_t source = 0;
    size_t i;
    for (i = 0; i < DO_FRAME; ++i) mic[i] = (int16_t)(8000.0 * sin(2.0 * DO_PI * 1000.0 * (double)(*phase + i) / 8000.0));
    *phase += DO_FRAME;
    capi_media_packet(&p, data, sizeof data, destination);
    st = brenvo_media_capture(media, do_now, mic, DO_FRAME, &p);
    CAPI_CHECK(st == BRENVO_STATUS_OK || (ended && st == BRENVO_STATUS_WRONG_STATE));
    if (st == BRENVO_STATUS_OK) do_from_alice(b, &p, srtp);
    for (i = 0; i < 16; ++i) {
        capi_media_packet(&p, data, sizeof data, destination);
        st = brenvo_media_poll_transmit(media, do_now, &p);
        CAPI_CHECK(st == BRENVO_STATUS_OK || (ended && st == BRENVO_STATUS_WRONG_STATE));
        if (st != BRENVO_STATUS_OK || p.len == 0) break;
        do_from_alice(b, &p, srtp);
    }
    (void)capi_udp_wait(b->socket, 5);
    do_to_alice(b, media);
    st = brenvo_media_playback(media, out, DO_FRAME, &played, &source);
    CAPI_CHECK(st == BRENVO_STATUS_OK || (ended && st == BRENVO_STATUS_WRONG_STATE));
}

/* An RTP packet of PCMU silence-free noise, protected by `srtp`, handed to Alice; her outcome for it. */
static uint32_t do_send_srtp(do_bridge *b, BrenvoHandle media, srtp_t srtp, uint16_t seq) {
    uint8_t packet[12 + DO_FRAME + 16];
    int len = 12 + DO_FRAME;
    uint32_t ts = (uint32_t)seq * DO_FRAME, outcome = 0;
    size_t i;
    memset(packet, 0, sizeof packet);
    packet[0] = 0x80;
    packet[1] = 0; /* PCMU */
    packet[2] = (uint8_t)(seq >> 8);
    packet[3] = (uint8_t)seq;
    packet[4] = (uint8_t)(ts >> 24);
    packet[5] = (uint8_t)(ts >> 16);
    packet[6] = (uint8_t)(ts >> 8);
    packet[7] = (uint8_t)ts;
    packet[8] = 0x5e;
    packet[9] = 0xed;
    packet[10] = 0x12;
    packet[11] = 0x34;
    for (i = 0; i < DO_FRAME; ++i) packet[12 + i] = (uint8_t)(0x10 + (i * 7) % 0x60);
    if (srtp_protect(srtp, packet, &len) != srtp_err_status_ok) return 0;
    CAPI_CHECK_STATUS(brenvo_media_receive(media, packet, (size_t)len, b->socket->address, strlen(b->socket->address),
                                           do_now, &outcome),
                      BRENVO_STATUS_OK);
    return outcome;
}

typedef struct do_case {
    const char *name;
    int openssl_fingerprint; /* Bob's offer carries openssl's fingerprint, else Bob's own */
} do_case;

static const do_case do_cases[] = {
    {"openssl-fingerprint", 1},
    {"wrong-fingerprint", 0},
};

static void do_run(const do_case *k, const do_files *files) {
    static do_bridge bridge;
    do_peer alice, bob;
    do_server server;
    brenvo_call_config_t c;
    BrenvoHandle call, incoming, media = BRENVO_HANDLE_NONE;
    capi_socket probe;
    uint8_t material[60];
    srtp_t outbound = NULL, inbound = NULL;
    uint64_t phase = 0;
    int f, secured = 0, exited, taken = 0;
    brenvo_stream_encryption_t enc;
    BrenvoStatus st;
    const int failures_before = capi_failures;

    memset(&bridge, 0, sizeof bridge);
    memset(&alice, 0, sizeof alice);
    memset(&bob, 0, sizeof bob);
    if (capi_peer_open(&alice.p, "alice", 5, do_on_event, &alice) != 0 ||
        capi_peer_open(&bob.p, "bob", 61, do_on_event, &bob) != 0) {
        CAPI_CHECK(!"stacks and sockets open");
        return;
    }
    do_routes[0] = alice.p.route;
    do_routes[1] = bob.p.route;
    bridge.socket = &bob.p.media;
    /* A port for openssl: one the system just handed out, given back. */
    if (capi_udp_open(&probe) != 0) {
        CAPI_CHECK(!"a port for openssl");
        return;
    }
    snprintf(bridge.server, sizeof bridge.server, "127.0.0.1:%u", (unsigned)probe.port);
    capi_socket_close(&probe);
    server.input = -1;
    if (do_server_start(&server, files, (unsigned)atoi(strchr(bridge.server, ':') + 1)) != 0) {
        CAPI_CHECK(!"openssl s_server started");
        return;
    }
    capi_sleep_ms(300); /* its socket bound */

    CAPI_CHECK_STATUS(capi_peer_account(&alice.p, &bob.p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&bob.p, &alice.p), BRENVO_STATUS_OK);
    capi_peer_call_config(&c, &bob.p, alice.p.aor, "PCMU");
    c.srtp = BRENVO_SRTP_DTLS_REQUIRED;
    CAPI_CHECK_STATUS(brenvo_call_place(bob.p.stack, bob.p.account, &c, &call, do_now), BRENVO_STATUS_OK);
    for (f = 0; f < 20; ++f) do_signal(k->openssl_fingerprint ? files->fingerprint : NULL);
    incoming = do_find(&alice, BRENVO_EVENT_KIND_INCOMING_CALL);
    CAPI_CHECK(incoming != BRENVO_HANDLE_NONE);
    capi_peer_call_config(&c, &alice.p, NULL, "PCMU");
    c.srtp = BRENVO_SRTP_DTLS_REQUIRED;
    CAPI_CHECK_STATUS(brenvo_call_answer_with(alice.p.stack, incoming, &c, do_now), BRENVO_STATUS_OK);
    for (f = 0; f < 20; ++f) do_signal(NULL);
    CAPI_CHECK(do_seen(&bob, BRENVO_EVENT_KIND_CALL_CONFIRMED));
    CAPI_CHECK_STATUS(brenvo_call_media(alice.p.stack, incoming, &media), BRENVO_STATUS_OK);
    if (media == BRENVO_HANDLE_NONE) goto done;

    /* Up to ten seconds of frames on the wall clock's pace while the handshake runs. */
    for (f = 0; f < 500 && !secured; ++f) {
        do_now += 20;
        do_signal(NULL);
        do_frame(&bridge, media, &phase, NULL);
        secured = do_seen(&alice, BRENVO_EVENT_KIND_MEDIA_SECURED);
        bridge.failed = do_seen(&alice, BRENVO_EVENT_KIND_MEDIA_FAILED);
        if (bridge.failed) break;
    }
    memset(&enc, 0, sizeof enc);
    enc.size = sizeof enc;
    st = brenvo_media_encryption_at(media, 0, &enc);
    CAPI_CHECK(st == BRENVO_STATUS_OK || (bridge.failed && st == BRENVO_STATUS_WRONG_STATE));
    fprintf(stderr, "%s: %d DTLS datagrams to openssl, %d back; %s%s\n", k->name, bridge.to_server, bridge.from_server,
            secured ? "secured" : "not secured", alice.failure[0] != '\0' ? alice.failure : "");
    /* Alice is the active end: her ClientHello started it, and openssl answered. */
    CAPI_CHECK(bridge.client_hello && bridge.from_server > 0);
    if (k->openssl_fingerprint) {
        CAPI_CHECK(secured);
        CAPI_CHECK(enc.encrypted == 1 && enc.key_exchange == BRENVO_KEY_EXCHANGE_DTLS_SRTP && enc.authenticated == 1 &&
                   enc.suite == BRENVO_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 && enc.awaiting_keys == 0);
    } else {
        /* openssl's certificate matches no a=fingerprint of the offer: the media fails and never keys. */
        CAPI_CHECK(!secured);
        CAPI_CHECK(do_seen(&alice, BRENVO_EVENT_KIND_MEDIA_FAILED));
        CAPI_CHECK(enc.encrypted == 0 && enc.authenticated == 0);
    }
    exited = 0;
    if (secured) {
        /* The session ends: openssl prints what it exported. */
        exited = do_server_stop(&server);
        CAPI_CHECK(exited);
        /* Its goodbye stays on the bridge: the association's end is not what is tested here. */
        {
            uint8_t drop[4096];
            char from[BRENVO_ADDRESS_BYTES];
            while (capi_udp_take(bridge.socket, drop, sizeof drop, from, sizeof from) > 0) {
            }
        }
        CAPI_CHECK(do_read_material(files->log, material) == 0);
        /* client key, server key, client salt, server salt; Alice is the client. */
        outbound = do_srtp(material, material + 32, 1);
        inbound = do_srtp(material + 16, material + 46, 0);
        CAPI_CHECK(outbound != NULL && inbound != NULL);
        bridge.rtp_seen = bridge.rtp_decrypted = 0;
        bridge.heard_len = 0;
        for (f = 0; f < 50; ++f) {
            do_now += 20;
            do_frame(&bridge, media, &phase, outbound);
            if (inbound != NULL && do_send_srtp(&bridge, media, inbound, (uint16_t)(100 + f)) == 1) ++taken;
        }
        fprintf(stderr, "%s: %d of %d SRTP datagrams decrypted with openssl's keys (tone %.1f dB), %d of 50 taken\n",
                k->name, bridge.rtp_decrypted, bridge.rtp_seen,
                capi_tone_snr_db(bridge.heard, bridge.heard_len, 1000.0, 8000.0), taken);
        CAPI_CHECK(bridge.rtp_seen >= 45 && bridge.rtp_decrypted == bridge.rtp_seen);
        CAPI_CHECK(bridge.heard_len >= 40 * DO_FRAME);
        CAPI_CHECK(capi_tone_snr_db(bridge.heard, bridge.heard_len, 1000.0, 8000.0) > 30.0);
        /* The first of a new source's packets may wait out its probation (RFC 3550 A.1). */
        CAPI_CHECK(taken >= 45);
    } else {
        /* No SRTP went out unkeyed. */
        for (f = 0; f < 10; ++f) {
            do_now += 20;
            do_frame(&bridge, media, &phase, NULL);
        }
        CAPI_CHECK(bridge.rtp_seen == 0);
    }
    if (outbound != NULL) srtp_dealloc(outbound);
    if (inbound != NULL) srtp_dealloc(inbound);

done:
    if (server.input >= 0) (void)do_server_stop(&server);
    /* A call whose media failed may have ended already. */
    st = brenvo_call_hangup(bob.p.stack, call, do_now);
    CAPI_CHECK(st == BRENVO_STATUS_OK || bridge.failed);
    for (f = 0; f < 10; ++f) do_signal(NULL);
    if (media != BRENVO_HANDLE_NONE) CAPI_CHECK_STATUS(brenvo_media_release(media), BRENVO_STATUS_OK);
    capi_peer_close(&alice.p);
    capi_peer_close(&bob.p);
    if (capi_failures != failures_before) {
        static char text[4096];
        FILE *log = fopen(files->log, "r");
        size_t n = log != NULL ? fread(text, 1, sizeof text - 1, log) : 0;
        if (log != NULL) fclose(log);
        text[n] = '\0';
        fprintf(stderr, "case %s failed; openssl said:\n%s\n", k->name, text);
    }
}

int main(void) {
    do_files files;
    size_t i;
    if (do_openssl[0] == '\0') {
        printf("skipped: the openssl tool is not installed\n");
        return 77;
    }
    signal(SIGPIPE, SIG_IGN);
    if (srtp_init() != srtp_err_status_ok || do_make_files(&files) != 0) {
        CAPI_CHECK(!"libsrtp2 and openssl's certificate ready");
        return capi_finish("dtls_openssl");
    }
    for (i = 0; i < sizeof do_cases / sizeof do_cases[0]; ++i) do_run(&do_cases[i], &files);
    do_remove_files(&files);
    srtp_shutdown();
    return capi_finish("dtls_openssl");
}
