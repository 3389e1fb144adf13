/*
 * Gives the C interface tests their loopback sockets, check counts, stack set-up and a way to run
 * calls on a clock the test owns. A peer is prepared, started and given an account, and then its
 * signalling and its media travel differently. Signalling datagrams are polled from one stack and
 * handed straight to the stack whose address matches, in memory, while media packets go through
 * real UDP sockets. Sockets and peers are owned by the caller, and stacks keep pointers to
 * callback data, so peers must stay in place until closed. Failures are counted, not fatal, and
 * capi_finish turns the count into the exit code.
 */
#if !defined(_WIN32)
/* Has to come before the first system header, or it has no effect on what those headers declare,
   such as clock_gettime. */
#define _POSIX_C_SOURCE 200112L
#endif

#include "harness.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
/* Winsock takes address lengths as int where POSIX has socklen_t, and closes sockets with a call
   of its own. */
typedef int capi_socklen;
#define capi_close_fd closesocket
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
typedef socklen_t capi_socklen;
#define capi_close_fd close
#endif

int capi_failures = 0;
int capi_checks = 0;

/* Atomic because checks may run on several threads. Relaxed order is enough, as no other data is
   handed over through the count. */
void capi_count_check(void) { (void)__atomic_fetch_add(&capi_checks, 1, __ATOMIC_RELAXED); }

void capi_fail(const char *file, int line, const char *what) {
    char text[2048];
    size_t len = 0;
    (void)__atomic_fetch_add(&capi_failures, 1, __ATOMIC_RELAXED);
    /* Not capi_last_error's static buffer: the failing thread may not be the only one. */
    if (brenvo_last_error_message(text, sizeof text, &len) != BRENVO_STATUS_OK) strcpy(text, "<last error did not fit>");
    fprintf(stderr, "%s:%d: check failed: %s (last error: \"%s\")\n", file, line, what, text);
}

/* The text lives in one static buffer that the next call overwrites, so use or copy it first, and
   call this from one thread at a time. */
const char *capi_last_error(void) {
    static char text[2048];
    size_t len = 0;
    if (brenvo_last_error_message(text, sizeof text, &len) != BRENVO_STATUS_OK) {
        strcpy(text, "<last error did not fit>");
    }
    return text;
}

int capi_text_equal(const char *a, const char *b) { return strcmp(a, b) == 0; }

/* A socket of `type` bound to 127.0.0.1 on a port the system picks, its address written. */
static int capi_loopback_socket(capi_socket *s, int type) {
    struct sockaddr_in addr;
    capi_socklen len = (capi_socklen)sizeof addr;
#if defined(_WIN32)
    /* Winsock must be started before the first socket call. The harness creates its sockets here,
       so once is enough for the process. */
    static int started = 0;
    if (!started) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return -1;
        started = 1;
    }
#endif
    s->fd = (int)socket(AF_INET, type, 0);
    if (s->fd < 0) return -1;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Port 0 lets the system pick a free one, so tests running side by side do not collide.
       getsockname then reads back the port chosen. */
    addr.sin_port = 0;
    if (bind(s->fd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        getsockname(s->fd, (struct sockaddr *)&addr, &len) != 0) {
        capi_close_fd(s->fd);
        /* With fd at -1 a later capi_socket_close does nothing, so the descriptor is not closed
           twice. */
        s->fd = -1;
        return -1;
    }
    s->port = ntohs(addr.sin_port);
    /* This text is also the key by which capi_carry finds a stack, so it must match the form in
       which the stacks write destinations. */
    snprintf(s->address, sizeof s->address, "127.0.0.1:%u", (unsigned)s->port);
    return 0;
}

int capi_udp_open(capi_socket *s) { return capi_loopback_socket(s, SOCK_DGRAM); }

int capi_tcp_listen(capi_socket *s) {
    if (capi_loopback_socket(s, SOCK_STREAM) != 0) return -1;
    if (listen(s->fd, 4) != 0) {
        capi_socket_close(s);
        return -1;
    }
    return 0;
}

/* The connecting socket is bound to a port of its own first. Its address is thus known before the
   connection exists, and equals the remote text that capi_tcp_accept writes at the other end. */
int capi_tcp_connect(capi_socket *s, const capi_socket *listener) {
    struct sockaddr_in to;
    if (capi_loopback_socket(s, SOCK_STREAM) != 0) return -1;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(listener->port);
    if (connect(s->fd, (const struct sockaddr *)&to, sizeof to) != 0) {
        capi_socket_close(s);
        return -1;
    }
    return 0;
}

int capi_tcp_accept(const capi_socket *listener, capi_socket *accepted, char *remote, size_t remote_room) {
    struct sockaddr_in addr;
    capi_socklen len = (capi_socklen)sizeof addr;
    uint32_t host;
    /* A listener turns readable when a connection is waiting, so the wait made for UDP serves here
       too. After 5 s without one the test fails instead of hanging in accept. */
    if (!capi_udp_wait(listener, 5000)) return -1;
    accepted->fd = (int)accept(listener->fd, (struct sockaddr *)&addr, &len);
    if (accepted->fd < 0) return -1;
    /* In host order the top byte comes first: 0x7F000001 is written as 127.0.0.1. */
    host = ntohl(addr.sin_addr.s_addr);
    snprintf(remote, remote_room, "%u.%u.%u.%u:%u", (unsigned)(host >> 24), (unsigned)((host >> 16) & 255),
             (unsigned)((host >> 8) & 255), (unsigned)(host & 255), (unsigned)ntohs(addr.sin_port));
    /* The accepted socket shares the listener's local address; the far end's goes to `remote`. */
    accepted->port = listener->port;
    snprintf(accepted->address, sizeof accepted->address, "%s", listener->address);
    return 0;
}

int capi_tcp_send(const capi_socket *s, const uint8_t *data, size_t len) {
    size_t sent = 0;
    /* send may take only part of the data on a stream, so the rest is offered again until all is
       gone. */
    while (sent < len) {
        int n = (int)send(s->fd, (const char *)data + sent, (int)(len - sent), 0);
        if (n <= 0) return -1;
        sent += (size_t)n;
    }
    return 0;
}

/* Returns the bytes read, 0 when the far end has closed the connection, and -1 for an error or
   when nothing came within `ms`. */
int capi_tcp_read(const capi_socket *s, uint8_t *data, size_t room, unsigned ms) {
    int got;
    if (!capi_udp_wait(s, ms)) return -1;
    got = (int)recv(s->fd, (char *)data, (int)room, 0);
    return got < 0 ? -1 : got;
}

/* May be called again, or on a socket that was never opened as long as its fd is -1, which is why
   capi_peer_init sets that first. */
void capi_socket_close(capi_socket *s) {
    if (s->fd >= 0) capi_close_fd(s->fd);
    s->fd = -1;
}

int capi_udp_send(const capi_socket *s, const char *destination, const uint8_t *data, size_t len) {
    struct sockaddr_in to;
    unsigned a = 0, b = 0, c = 0, d = 0, port = 0;
    /* Takes dotted IPv4 with a port only; names and IPv6 addresses fail here. The range checks
       keep each part within its own byte when they are shifted together below. */
    if (sscanf(destination, "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port) != 5 || a > 255 || b > 255 || c > 255 ||
        d > 255 || port > 65535) {
        return -1;
    }
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl((uint32_t)((a << 24) | (b << 16) | (c << 8) | d));
    to.sin_port = htons((uint16_t)port);
    return sendto(s->fd, (const char *)data, (int)len, 0, (const struct sockaddr *)&to, sizeof to) == (int)len ? 0
                                                                                                                : -1;
}

/* Returns the datagram's length, 0 when none is waiting and -1 on a read error, so callers can
   loop until the result is no longer positive. */
int capi_udp_take(const capi_socket *s, uint8_t *data, size_t room, char *from, size_t from_room) {
    fd_set readable;
    struct timeval none;
    struct sockaddr_in source;
    capi_socklen source_len = (capi_socklen)sizeof source;
    int got;
    uint32_t host;
    FD_ZERO(&readable);
    FD_SET(s->fd, &readable);
    none.tv_sec = 0;
    none.tv_usec = 0;
    /* A zero timeout makes select a mere look, so recvfrom below is reached only with something to
       read and does not block. */
    if (select(s->fd + 1, &readable, NULL, NULL, &none) <= 0) return 0;
    got = (int)recvfrom(s->fd, (char *)data, (int)room, 0, (struct sockaddr *)&source, &source_len);
    if (got < 0) return -1;
    host = ntohl(source.sin_addr.s_addr);
    snprintf(from, from_room, "%u.%u.%u.%u:%u", (unsigned)(host >> 24), (unsigned)((host >> 16) & 255),
             (unsigned)((host >> 8) & 255), (unsigned)(host & 255), (unsigned)ntohs(source.sin_port));
    return got;
}

int capi_udp_wait(const capi_socket *s, unsigned ms) {
    fd_set readable;
    struct timeval wait;
    FD_ZERO(&readable);
    FD_SET(s->fd, &readable);
    /* The microseconds must stay under a million, hence the split: 1250 ms becomes 1 s and 250000
       us. */
    wait.tv_sec = (long)(ms / 1000);
    wait.tv_usec = (long)(ms % 1000) * 1000;
    return select(s->fd + 1, &readable, NULL, NULL, &wait) > 0;
}

/* Meant as the return value of main: 0 only when no check failed. */
int capi_finish(const char *name) {
    printf("%s: %d checks, %d failed\n", name, capi_checks, capi_failures);
    return capi_failures == 0 ? 0 : 1;
}

void capi_sleep_ms(unsigned ms) {
#if defined(_WIN32)
    Sleep(ms);
#else
    /* select with no descriptors simply waits out its timeout. */
    struct timeval wait;
    wait.tv_sec = (long)(ms / 1000);
    wait.tv_usec = (long)(ms % 1000) * 1000;
    (void)select(0, NULL, NULL, NULL, &wait);
#endif
}

/* Counts from an arbitrary start, so only differences between two readings mean anything. Setting
   the system's clock does not disturb it. */
uint64_t capi_monotonic_ms(void) {
#if defined(_WIN32)
    return (uint64_t)GetTickCount64();
#else
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* 2 s and 345678901 ns give 2345; the fraction of a millisecond is cut off. */
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
#endif
}

/* The config points into `setup` and at `bind_address`, without copying either. Both must stay in
   place until capi_peer_start has created the stack, and a copy of `setup` would still point at
   the original's bytes. */
void capi_stack_setup_init(capi_stack_setup *setup, const char *bind_address, uint8_t seed,
                           BrenvoEventCallback on_event, void *user_data) {
    brenvo_stack_config_t *c = &setup->config;
    int i;
    for (i = 0; i < 32; ++i) {
        /* Fixed bytes in place of random ones, so a run can be repeated. Seed 3 gives 3, 4, 5 here
           and 9, 16, 23 for the media; sums past 255 wrap. Stacks that talk to each other need
           different seeds. */
        setup->entropy[i] = (uint8_t)(seed + i);
        setup->media_seed[i] = (uint8_t)(seed * 3 + 7 * i);
    }
    memset(c, 0, sizeof *c);
    c->size = sizeof *c;
    c->event_callback = on_event;
    c->event_user_data = user_data;
    c->transport = BRENVO_TRANSPORT_UDP;
    c->bind_address = bind_address;
    c->bind_address_len = strlen(bind_address);
    c->entropy = setup->entropy;
    c->entropy_len = sizeof setup->entropy;
    c->media_seed = setup->media_seed;
    c->media_seed_len = sizeof setup->media_seed;
}

BrenvoStatus capi_account_add(BrenvoHandle stack, const char *aor, const char *next_hop, BrenvoHandle *out_account) {
    brenvo_account_config_t a;
    memset(&a, 0, sizeof a);
    a.size = sizeof a;
    a.aor = aor;
    a.aor_len = strlen(aor);
    /* The address of record serves as the contact too, as it already holds the peer's own socket
       address. */
    a.contact = aor;
    a.contact_len = strlen(aor);
    a.registrar_address = next_hop;
    a.registrar_address_len = strlen(next_hop);
    return brenvo_account_add(stack, &a, out_account);
}

/* Stops short of creating the stack, so that a test can still change the config, for instance with
   capi_setup_device_mode, before capi_peer_start. */
int capi_peer_init(capi_peer *peer, const char *name, uint8_t seed, BrenvoEventCallback on_event, void *user_data,
                   capi_stack_setup *setup) {
    memset(peer, 0, sizeof *peer);
    peer->name = name;
    /* Marked closed before either is opened, so that if the second fails, closing both is still
       correct. */
    peer->sip.fd = -1;
    peer->media.fd = -1;
    if (capi_udp_open(&peer->sip) != 0 || capi_udp_open(&peer->media) != 0) return -1;
    capi_stack_setup_init(setup, peer->sip.address, seed, on_event, user_data);
    return 0;
}

int capi_peer_start(capi_peer *peer, const capi_stack_setup *setup) {
    if (brenvo_stack_create(&setup->config, &peer->stack) != BRENVO_STATUS_OK) return -1;
    sprintf(peer->aor, "sip:%s@%s", peer->name, peer->sip.address);
    peer->route.stack = peer->stack;
    /* Points at the text inside the peer, so a copied route is good only while the peer itself
       exists. */
    peer->route.address = peer->sip.address;
    return 0;
}

int capi_peer_open(capi_peer *peer, const char *name, uint8_t seed, BrenvoEventCallback on_event, void *user_data) {
    capi_stack_setup setup;
    if (capi_peer_init(peer, name, seed, on_event, user_data, &setup) != 0) return -1;
    return capi_peer_start(peer, &setup);
}

void capi_peer_close(capi_peer *peer) {
    /* The stack goes first, while the sockets it was set up with are still open. */
    CAPI_CHECK_STATUS(brenvo_stack_destroy(peer->stack), BRENVO_STATUS_OK);
    capi_socket_close(&peer->sip);
    capi_socket_close(&peer->media);
}

void capi_peer_call_config(brenvo_call_config_t *c, const capi_peer *peer, const char *target, const char *codecs) {
    memset(c, 0, sizeof *c);
    c->size = sizeof *c;
    c->target = target;
    /* A NULL target is for answering, where there is nobody to call; it and NULL codecs are passed
       with length 0. */
    c->target_len = target != NULL ? strlen(target) : 0;
    /* Where the other end is to send its audio: this peer's media socket, not its SIP one. The
       record borrows the text, so the peer must outlive it. */
    c->media_address = peer->media.address;
    c->media_address_len = strlen(peer->media.address);
    c->codecs = codecs;
    c->codecs_len = codecs != NULL ? strlen(codecs) : 0;
}

BrenvoStatus capi_peer_account(capi_peer *peer, const capi_peer *next_hop) {
    return capi_account_add(peer->stack, peer->aor, next_hop->sip.address, &peer->account);
}

/* Counts one check for the status and another for the text when one is given. Both are made even
   if the first fails, and `row` names the table row in the output. Call it before any other
   library call can replace the last error. */
void capi_expect_at(const char *file, int line, BrenvoStatus got, BrenvoStatus status, const char *text,
                    const char *row) {
    int wrong_text;
    ++capi_checks;
    if (got != status) capi_fail(file, line, "the status");
    if (text == NULL) {
        wrong_text = 0;
    } else {
        ++capi_checks;
        wrong_text = !capi_text_equal(capi_last_error(), text);
        if (wrong_text) capi_fail(file, line, "the last error's text");
    }
    if (got != status || wrong_text) {
        fprintf(stderr, "  %s%sstatus %d (wanted %d), last error \"%s\"\n", row != NULL ? row : "", row != NULL ? ": " : "",
                (int)got, (int)status, capi_last_error());
    }
}

static void capi_engine_transmit(const brenvo_audio_transmit_t *t, void *user_data) {
    capi_engine_sender *sender = (capi_engine_sender *)user_data;
    char destination[BRENVO_ADDRESS_BYTES];
    /* The destination comes with a length, and capi_udp_send needs a terminated string. One byte
       is kept for the terminator, and a longer address is cut to fit. */
    size_t n = t->destination_len < sizeof destination - 1 ? t->destination_len : sizeof destination - 1;
    memcpy(destination, t->destination, n);
    destination[n] = '\0';
    /* The tests run left to right, so a record of the wrong size or protocol is counted as a
       failure and not sent. transmitted below counts such records as well. */
    if (t->size != sizeof *t || t->protocol != BRENVO_TRANSPORT_UDP ||
        capi_udp_send(sender->media, destination, t->payload, t->payload_len) != 0) {
        ++sender->failures;
    }
    ++sender->transmitted;
}

/* Call it between capi_peer_init, which clears the config, and capi_peer_start, which reads it.
   The stack keeps a pointer to `sender`, and that one to `media`, so both must outlive the stack. */
void capi_setup_device_mode(capi_stack_setup *setup, capi_engine_sender *sender, const capi_socket *media) {
    memset(sender, 0, sizeof *sender);
    sender->media = media;
    setup->config.audio = BRENVO_AUDIO_DEVICE;
    setup->config.audio_transmit_callback = capi_engine_transmit;
    setup->config.audio_transmit_user_data = sender;
    setup->config.audio_probe_ms = 2000;
}

void capi_transmit_record(brenvo_transmit_t *t, uint8_t *data, size_t room, char *destination) {
    memset(t, 0, sizeof *t);
    t->size = sizeof *t;
    t->data = data;
    t->capacity = room;
    t->destination = destination;
    t->destination_capacity = BRENVO_ADDRESS_BYTES;
}

/* Empties one stack's queue of outgoing signalling and returns how many datagrams it held. One
   whose destination matches no other stack in `to` is dropped, yet still shown to the hook and
   counted. */
int capi_carry(const capi_route *from, const capi_route *to, size_t count, uint64_t now_ms, capi_carry_hook hook,
               void *user_data) {
    uint8_t data[16384];
    char destination[BRENVO_ADDRESS_BYTES];
    int carried = 0;
    for (;;) {
        brenvo_transmit_t t;
        size_t i;
        capi_transmit_record(&t, data, sizeof data, destination);
        if (brenvo_stack_poll_transmit(from->stack, &t) != BRENVO_STATUS_OK || t.len == 0) break;
        /* The hook runs before delivery, so it sees each datagram ahead of any event it causes at
           the receiver. */
        if (hook != NULL) hook(from, destination, data, t.len, user_data);
        for (i = 0; i < count; ++i) {
            /* A stack is not handed its own datagrams, and the break below lets one receiver at
               most have each. */
            if (to[i].stack != from->stack && strcmp(destination, to[i].address) == 0) {
                CAPI_CHECK_STATUS(brenvo_stack_receive_datagram(to[i].stack, BRENVO_TRANSPORT_MAIN, data, t.len,
                                                                from->address, strlen(from->address), NULL, 0,
                                                                now_ms),
                                  BRENVO_STATUS_OK);
                break;
            }
        }
        ++carried;
    }
    return carried;
}

int capi_signal(const capi_route *stacks, size_t count, uint64_t now_ms, capi_carry_hook hook, void *user_data) {
    size_t i;
    int moved = 0;
    /* Every stack is polled before any is emptied, so whatever falls due at now_ms goes out in
       this same round. The order of `stacks` matters afterwards: an answer from the second to the
       first is carried at once, but the first's reply to it waits for the next round. */
    for (i = 0; i < count; ++i) CAPI_CHECK_STATUS(brenvo_stack_poll(stacks[i].stack, now_ms, NULL), BRENVO_STATUS_OK);
    for (i = 0; i < count; ++i) moved += capi_carry(&stacks[i], stacks, count, now_ms, hook, user_data);
    return moved;
}

void capi_settle(const capi_route *stacks, size_t count, uint64_t *now_ms, int rounds, capi_carry_hook hook,
                 void *user_data) {
    int round;
    for (round = 0; round < rounds; ++round) {
        *now_ms += 5;
        /* A quiet round ends the loop only from the third on, since the first two may pass before
           a timer has anything to send. */
        if (capi_signal(stacks, count, *now_ms, hook, user_data) == 0 && round > 1) break;
    }
}

void capi_media_packet(brenvo_media_packet_t *p, uint8_t *data, size_t room, char *destination) {
    memset(p, 0, sizeof *p);
    p->size = sizeof *p;
    p->data = data;
    p->capacity = room;
    p->destination = destination;
    p->destination_capacity = BRENVO_ADDRESS_BYTES;
}

/* Returns 1 for a packet that was there to send and 0 for an empty record, which is how
   capi_media_drain knows to stop. */
int capi_media_send(const capi_socket *media, const brenvo_media_packet_t *p) {
    if (p->len == 0) return 0;
    CAPI_CHECK(p->protocol == BRENVO_TRANSPORT_UDP);
    CAPI_CHECK(capi_udp_send(media, p->destination, p->data, p->len) == 0);
    return 1;
}

int capi_media_drain(const capi_socket *socket, BrenvoHandle m, uint64_t now_ms, capi_packet_poll poll) {
    uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    int sent = 0;
    for (;;) {
        /* The record is built afresh for each poll, so no length or destination is left over from
           the packet before. */
        capi_media_packet(&p, data, sizeof data, destination);
        CAPI_CHECK_STATUS(poll(m, now_ms, &p), BRENVO_STATUS_OK);
        if (!capi_media_send(socket, &p)) break;
        ++sent;
    }
    return sent;
}

int capi_media_flush(const capi_socket *media, BrenvoHandle m, uint64_t now_ms) {
    uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    int sent = capi_media_drain(media, m, now_ms, brenvo_media_poll_transmit);
    capi_media_packet(&p, data, sizeof data, destination);
    /* RTCP is polled once, after the queued packets are gone, so a flush sends at most one such
       report. */
    CAPI_CHECK_STATUS(brenvo_media_poll_rtcp(m, now_ms, &p), BRENVO_STATUS_OK);
    sent += capi_media_send(media, &p);
    return sent;
}

int capi_media_take(const capi_socket *media, BrenvoHandle m, uint64_t now_ms) {
    uint8_t data[2048];
    char from[BRENVO_ADDRESS_BYTES];
    int rtp = 0;
    for (;;) {
        /* 99 is a filler: an outcome that was not written cannot be mistaken for the 1 counted as
           RTP below. */
        uint32_t outcome = 99;
        int got = capi_udp_take(media, data, sizeof data, from, sizeof from);
        if (got <= 0) break;
        CAPI_CHECK_STATUS(brenvo_media_receive(m, data, (size_t)got, from, strlen(from), now_ms, &outcome),
                          BRENVO_STATUS_OK);
        if (outcome == 1) ++rtp;
    }
    return rtp;
}

/* One frame for one end, in a fixed order: capture and send, flush what else is queued, take in
   what has arrived, then play. Taking before playing gives packets that are already here the
   chance to be heard in this frame. */
capi_frame capi_media_frame(const capi_socket *media, BrenvoHandle m, uint64_t now_ms, const int16_t *mic,
                            size_t samples, int16_t *out, size_t out_room) {
    uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    capi_frame done;
    uint32_t source = 0;
    memset(&done, 0, sizeof done);
    capi_media_packet(&p, data, sizeof data, destination);
    CAPI_CHECK_STATUS(brenvo_media_capture(m, now_ms, mic, samples, &p), BRENVO_STATUS_OK);
    /* Capture can hand back a packet directly; the flush on the next line fetches the others. */
    done.sent += capi_media_send(media, &p);
    done.sent += capi_media_flush(media, m, now_ms);
    done.rtp_in = capi_media_take(media, m, now_ms);
    CAPI_CHECK_STATUS(brenvo_media_playback(m, out, out_room, &done.played, &source), BRENVO_STATUS_OK);
    return done;
}

/* Measures a single frequency with the Goertzel recurrence and compares its power with all the
   rest. n must be above zero, and the result is most exact when n holds whole cycles of hz, since
   otherwise some of the tone counts as rest. */
double capi_tone_snr_db(const int16_t *x, size_t n, double hz, double rate) {
    const double pi = 3.14159265358979323846;
    const double k = 2.0 * cos(2.0 * pi * hz / rate);
    double s1 = 0.0, s2 = 0.0, total = 0.0, tone, rest;
    size_t i;
    for (i = 0; i < n; ++i) {
        double s = (double)x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
        total += (double)x[i] * (double)x[i];
    }
    /* Scaled to the tone's mean square: an amplitude of 1000 over whole cycles gives 500000, in
       the same units as total / n, so the two can be subtracted. */
    tone = 2.0 * (s1 * s1 + s2 * s2 - k * s1 * s2) / ((double)n * (double)n);
    rest = total / (double)n - tone;
    /* Silence has no tone to take a logarithm of, so a very low figure stands for it. The floor on
       `rest` below likewise keeps a pure tone from dividing by zero or by a tiny negative
       remainder. */
    if (tone <= 0.0) return -200.0;
    return 10.0 * log10(tone / (rest > 1e-9 ? rest : 1e-9));
}

double capi_mean_square(const int16_t *x, size_t n) {
    double total = 0.0;
    size_t i;
    for (i = 0; i < n; ++i) total += (double)x[i] * (double)x[i];
    /* The samples 3 and 4 give 12.5; an empty buffer gives 0 and not a division by zero. */
    return n > 0 ? total / (double)n : 0.0;
}
