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

extern int capi_failures;
extern int capi_checks;

void capi_fail(const char *file, int line, const char *what);
/* The thread's last error, in a static buffer. */
const char *capi_last_error(void);

#define CAPI_CHECK(cond)                                      \
    do {                                                      \
        ++capi_checks;                                        \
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

/* Sleeps about `ms` milliseconds of real time. */
void capi_sleep_ms(unsigned ms);
/* A monotonic clock in milliseconds. */
uint64_t capi_monotonic_ms(void);

/* Ends the run: prints the counts, returns the process status. */
int capi_finish(const char *name);

#endif
