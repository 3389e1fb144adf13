/*
 * The C-interface test harness: checks that count failures, and loopback
 * sockets the test owns, as an application owns every socket of a stack.
 * Plain C99 over brenvo.h alone.
 */
#ifndef BRENVO_CAPI_HARNESS_H
#define BRENVO_CAPI_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include "brenvo.h"

/* Counted atomically: a program's threads may check at once. Read them once those threads are joined. */
extern int capi_failures;
extern int capi_checks;

void capi_count_check(void);
/* Counts a failure and says what failed, with the calling thread's last error. */
void capi_fail(const char *file, int line, const char *what);
/* The thread's last error, in a static buffer. */
const char *capi_last_error(void);

#define CAPI_CHECK(cond)                                      \
    do {                                                      \
        capi_count_check();                                   \
        if (!(cond)) capi_fail(__FILE__, __LINE__, #cond);    \
    } while (0)
#define CAPI_CHECK_STATUS(expr, status) CAPI_CHECK((expr) == (status))
#define CAPI_CHECK_ERROR(text) CAPI_CHECK(capi_text_equal(capi_last_error(), (text)))

int capi_text_equal(const char *a, const char *b);

/* A UDP socket bound to 127.0.0.1 on a port the system picks. */
typedef struct capi_socket {
    int fd;
    uint16_t port;
    char address[BRENVO_ADDRESS_BYTES]; /* "127.0.0.1:port" */
} capi_socket;

int capi_udp_open(capi_socket *s);
void capi_socket_close(capi_socket *s);
/* Sends `len` bytes from `s` to an "a.b.c.d:port" destination; 0 when it went. */
int capi_udp_send(const capi_socket *s, const char *destination, const uint8_t *data, size_t len);
/* One datagram that waits on `s`, without blocking: its length (0 when none waits, -1 on error), its source as
 * "a.b.c.d:port" in `from`. */
int capi_udp_take(const capi_socket *s, uint8_t *data, size_t room, char *from, size_t from_room);

/* Waits up to `ms` milliseconds for a datagram (or a connection, or bytes) on `s`; 1
 * when one waits. */
int capi_udp_wait(const capi_socket *s, unsigned ms);

/* TCP on loopback: a listening socket on a port the system picks; a connection to it; the next connection it
 * accepts (waiting up to 5 s), its far end's "a.b.c.d:port" in `remote` and the listener's address as its own.
 * 0 when it went. */
int capi_tcp_listen(capi_socket *s);
int capi_tcp_connect(capi_socket *s, const capi_socket *listener);
int capi_tcp_accept(const capi_socket *listener, capi_socket *accepted, char *remote, size_t remote_room);
/* Writes all `len` bytes; 0 when they went. */
int capi_tcp_send(const capi_socket *s, const uint8_t *data, size_t len);
/* One read of up to `room` bytes, waiting up to `ms` for them: how many came, 0 when the far end closed, -1 when
 * nothing came in time. */
int capi_tcp_read(const capi_socket *s, uint8_t *data, size_t room, unsigned ms);

/* Sleeps about `ms` milliseconds of real time. */
void capi_sleep_ms(unsigned ms);
/* A monotonic clock in milliseconds. */
uint64_t capi_monotonic_ms(void);

/* ---- Stacks the tests run, and what they carry between them ---- */

/* A stack configuration over the test's own socket, with entropy and a media seed of its own drawn from `seed`:
 * two stacks in one test take different seeds, as two applications on two machines would (else both pick the
 * same tags and SDES keys). Fill it in place: the record points at its own seeds. */
typedef struct capi_stack_setup {
    brenvo_stack_config_t config;
    uint8_t entropy[32];
    uint8_t media_seed[32];
} capi_stack_setup;

void capi_stack_setup_init(capi_stack_setup *setup, const char *bind_address, uint8_t seed,
                           BrenvoEventCallback on_event, void *user_data);

/* An account whose AOR is also its contact, its requests to `next_hop` (an "a.b.c.d:port" address). */
BrenvoStatus capi_account_add(BrenvoHandle stack, const char *aor, const char *next_hop, BrenvoHandle *out_account);

/* A stack and the address of its SIP socket: where the datagrams it sends come from and those for it go. */
typedef struct capi_route {
    BrenvoHandle stack;
    const char *address;
} capi_route;

/* One stack a test runs: its SIP socket and a media socket of its own, the stack over the SIP one, its AOR
 * "sip:name@address", its account once added, and its route. A program's own peer record holds one, beside the
 * events it keeps. */
typedef struct capi_peer {
    const char *name;
    capi_socket sip;
    capi_socket media;
    BrenvoHandle stack;
    BrenvoHandle account;
    char aor[96];
    capi_route route;
} capi_peer;

/* Opens the peer's sockets and fills `setup` for a stack over the SIP one (seeds from `seed`, events to
 * `on_event` with `user_data`); the program may change setup->config before capi_peer_start. 0 when it went. */
int capi_peer_init(capi_peer *peer, const char *name, uint8_t seed, BrenvoEventCallback on_event, void *user_data,
                   capi_stack_setup *setup);
/* Creates the stack from `setup`, then the peer's AOR and route. 0 when it went. */
int capi_peer_start(capi_peer *peer, const capi_stack_setup *setup);
/* capi_peer_init then capi_peer_start, for a stack as the harness sets it up. */
int capi_peer_open(capi_peer *peer, const char *name, uint8_t seed, BrenvoEventCallback on_event, void *user_data);
/* Destroys the stack (a checked success) and closes both sockets. */
void capi_peer_close(capi_peer *peer);
/* The peer's account (capi_account_add): its AOR, its requests to `next_hop`'s SIP socket. */
BrenvoStatus capi_peer_account(capi_peer *peer, const capi_peer *next_hop);
/* A call record with the peer's media socket: `target` to place a call (NULL
 * to answer one), `codecs` when given (NULL: the stack's own list). */
void capi_peer_call_config(brenvo_call_config_t *c, const capi_peer *peer, const char *target, const char *codecs);

/* Where a device-mode stack's audio engine sends from: its transmit callback sends each packet from `media`, as an
 * application's does. The counts are the engine thread's: read them once the stack's devices are closed. */
typedef struct capi_engine_sender {
    const capi_socket *media;
    int transmitted;
    int failures; /* a record of the wrong size or protocol, or a send that did not go */
} capi_engine_sender;

/* Sets `setup` for device mode, the engine's packets sent through `sender` from `media`. */
void capi_setup_device_mode(capi_stack_setup *setup, capi_engine_sender *sender, const capi_socket *media);

/* Sees every datagram a stack hands out, delivered or not. */
typedef void (*capi_carry_hook)(const capi_route *from, const char *destination, const uint8_t *data, size_t len,
                                void *user_data);

/* The transmit record over `data`, its destination written to `destination` (BRENVO_ADDRESS_BYTES). */
void capi_transmit_record(brenvo_transmit_t *t, uint8_t *data, size_t room, char *destination);
/* Hands every datagram `from` has to send to the route among `to` its destination names (never back to itself);
 * the count handed out. */
int capi_carry(const capi_route *from, const capi_route *to, size_t count, uint64_t now_ms, capi_carry_hook hook,
               void *user_data);
/* One poll of every stack, then what each has to send carried; the count carried. */
int capi_signal(const capi_route *stacks, size_t count, uint64_t now_ms, capi_carry_hook hook, void *user_data);
/* Steps the clock 5 ms a round and signals, until nothing moves (after the second round) or `rounds` pass. */
void capi_settle(const capi_route *stacks, size_t count, uint64_t *now_ms, int rounds, capi_carry_hook hook,
                 void *user_data);

/* ---- Media through the application's own socket ---- */

/* The media-packet record over `data`, its destination written to `destination` (BRENVO_ADDRESS_BYTES). */
void capi_media_packet(brenvo_media_packet_t *p, uint8_t *data, size_t room, char *destination);
/* Sends what one packet record holds (UDP) from `media`; 1 when something went. */
int capi_media_send(const capi_socket *media, const brenvo_media_packet_t *p);
/* Everything the media has to send besides captured audio (checks, DTLS, queued packets), then its RTCP; the
 * count sent. */
int capi_media_flush(const capi_socket *media, BrenvoHandle m, uint64_t now_ms);
/* A media export that hands out the next datagram to send (brenvo_media_poll_transmit, brenvo_media_poll_text). */
typedef BrenvoStatus (*capi_packet_poll)(BrenvoHandle m, uint64_t now_ms, brenvo_media_packet_t *packet);
/* Sends from `socket` every datagram `poll` hands out until it has none; the count sent. */
int capi_media_drain(const capi_socket *socket, BrenvoHandle m, uint64_t now_ms, capi_packet_poll poll);
/* Hands every datagram waiting on `media` to the media; how many were RTP taken for playout. */
int capi_media_take(const capi_socket *media, BrenvoHandle m, uint64_t now_ms);

/* What one 20 ms media frame did. */
typedef struct capi_frame {
    int sent;              /* datagrams sent */
    int rtp_in;            /* RTP datagrams taken for playout */
    uint64_t played;       /* samples the playback gave */
} capi_frame;

/* One end's frame: `samples` of `mic` captured and sent, what waits sent, what arrived taken, a frame of up to
 * `out_room` samples played into `out`. */
capi_frame capi_media_frame(const capi_socket *media, BrenvoHandle m, uint64_t now_ms, const int16_t *mic,
                            size_t samples, int16_t *out, size_t out_room);

/* ---- Measuring what was heard ---- */

/* Power of `hz` (Goertzel, exact for whole cycles) against the rest of the signal at `rate`, in dB. */
double capi_tone_snr_db(const int16_t *x, size_t n, double hz, double rate);
double capi_mean_square(const int16_t *x, size_t n);

/* ---- Refusal tables ---- */

/* Checks that an export gave `status` and, where `text` is not null, that the thread's last error reads `text`;
 * a failure names the caller's line, `row` (when not null) and what came. */
void capi_expect_at(const char *file, int line, BrenvoStatus got, BrenvoStatus status, const char *text,
                    const char *row);
#define CAPI_EXPECT(got, status, text) capi_expect_at(__FILE__, __LINE__, (got), (status), (text), NULL)
#define CAPI_EXPECT_ROW(got, status, text, row) capi_expect_at(__FILE__, __LINE__, (got), (status), (text), (row))

/* Ends the run: prints the counts, returns the process status. */
int capi_finish(const char *name);

#endif
