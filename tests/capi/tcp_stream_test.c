/*
 * Garbage on a real TCP connection, through the C interface alone. The test
 * plays both ends: a far end that connects to the application's listening
 * socket and writes, and the application that accepts, binds the connection
 * to the stack as a stream transport and hands the stack each read. What the
 * stack answers goes back over the same connection. Bytes no message starts
 * with are refused at once (status 1, "malformed message: ...") and reported
 * as a "transport failed" event on the connection's transport at the next
 * poll; whatever the stack answered before the garbage reached the far end;
 * and a new connection afterwards is served as before.
 */
#include <stdio.h>
#include <string.h>

#include "harness.h"

#define TS_MAX_FAILURES 16

typedef struct ts_failure {
    uint32_t transport;
    uint32_t protocol;
    uint32_t error;
    char detail[256];
} ts_failure;

typedef struct ts_seen {
    int failures;
    ts_failure failure[TS_MAX_FAILURES];
} ts_seen;

static uint64_t ts_now = 1000;

static void ts_on_event(const brenvo_event_t *event, void *user_data) {
    ts_seen *seen = (ts_seen *)user_data;
    const brenvo_transport_failed_event_t *f = &event->payload.transport_failed;
    ts_failure *kept;
    size_t n;
    if (event->kind != BRENVO_EVENT_KIND_TRANSPORT_FAILED || seen->failures >= TS_MAX_FAILURES) return;
    kept = &seen->failure[seen->failures++];
    kept->transport = f->transport;
    kept->protocol = f->protocol;
    kept->error = f->error;
    n = f->detail_len < sizeof kept->detail - 1 ? f->detail_len : sizeof kept->detail - 1;
    if (f->detail != NULL && n > 0) memcpy(kept->detail, f->detail, n);
    kept->detail[f->detail != NULL ? n : 0] = '\0';
}

static int ts_starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

/* What the stack has to write, written to the connection of the transport it names; the count written. */
static int ts_write_out(BrenvoHandle stack, uint32_t transport, const capi_socket *connection) {
    int written = 0;
    for (;;) {
        uint8_t data[4096];
        char destination[BRENVO_ADDRESS_BYTES];
        brenvo_transmit_t t;
        capi_transmit_record(&t, data, sizeof data, destination);
        if (brenvo_stack_poll_transmit(stack, &t) != BRENVO_STATUS_OK || t.len == 0) break;
        CAPI_CHECK(t.transport == transport && t.protocol == BRENVO_TRANSPORT_TCP);
        if (t.transport == transport) CAPI_CHECK(capi_tcp_send(connection, data, t.len) == 0);
        ++written;
    }
    return written;
}

/* Everything the far end reads within `ms` (until the application closes its end), with a NUL. */
static size_t ts_far_end_reads(const capi_socket *far_end, char *out, size_t room, unsigned ms, int *closed) {
    size_t have = 0;
    *closed = 0;
    while (have + 1 < room) {
        int got = capi_tcp_read(far_end, (uint8_t *)out + have, room - 1 - have, ms);
        if (got == 0) *closed = 1;
        if (got <= 0) break;
        have += (size_t)got;
        ms = 50;
    }
    out[have] = '\0';
    return have;
}

static int ts_options(char *out, size_t room, const capi_socket *far_end, const char *branch) {
    return snprintf(out, room,
                    "OPTIONS sip:capi@127.0.0.1;transport=tcp SIP/2.0\r\n"
                    "Via: SIP/2.0/TCP %s;branch=z9hG4bK-%s\r\n"
                    "From: <sip:far@127.0.0.1>;tag=f-%s\r\n"
                    "To: <sip:capi@127.0.0.1>\r\n"
                    "Call-ID: tcp-%s\r\n"
                    "CSeq: 1 OPTIONS\r\n"
                    "Max-Forwards: 70\r\n"
                    "Content-Length: 0\r\n"
                    "\r\n",
                    far_end->address, branch, branch, branch);
}

/* One connection's story: the far end writes each chunk and the application reads it whole (in as many reads
 * as TCP gives) before the next is written, so every chunk reaches the stack on its own. */
typedef struct ts_row {
    const char *what;
    const char *chunks[3]; /* "@OPTIONS" stands for a whole OPTIONS request from the far end */
    int split_options;     /* the OPTIONS request in two writes, cut inside its headers */
    BrenvoStatus last;     /* the last chunk's status; every earlier one is accepted */
    const char *answer;    /* what the far end reads back first (a prefix), or null for nothing */
} ts_row;

static const ts_row ts_rows[] = {
    {"garbage in one read", {"\x01\x02 not a start line\r\n\r\n", NULL, NULL}, 0, BRENVO_STATUS_INVALID_ARGUMENT,
     NULL},
    {"garbage over three reads", {"\x01\x02 not", " a start", " line\r\n\r\n"}, 0, BRENVO_STATUS_INVALID_ARGUMENT,
     NULL},
    {"a request answered, then garbage", {"@OPTIONS", "\x7f\x03\x04 junk\r\n\r\n", NULL}, 0,
     BRENVO_STATUS_INVALID_ARGUMENT, "SIP/2.0 200 OK\r\n"},
    {"a keep-alive answered, then garbage", {"\r\n\r\n", "\x01 junk\r\n\r\n", NULL}, 0,
     BRENVO_STATUS_INVALID_ARGUMENT, "\r\n"},
    {"a new connection after the garbage", {"@OPTIONS", NULL, NULL}, 1, BRENVO_STATUS_OK, "SIP/2.0 200 OK\r\n"},
};

static void ts_run(BrenvoHandle stack, ts_seen *seen, const capi_socket *listener, const ts_row *row,
                   uint32_t transport) {
    capi_socket far_end, connection;
    char remote[BRENVO_ADDRESS_BYTES];
    char request[1024];
    char branch[16];
    char heard[2048];
    char refusal[256];
    const char *chunks[4];
    size_t lens[4];
    int count = 0, i, closed = 0, failures_before = seen->failures;
    refusal[0] = '\0';
    BrenvoStatus status = BRENVO_STATUS_OK;
    fprintf(stderr, "row: %s\n", row->what);
    if (capi_tcp_connect(&far_end, listener) != 0 || capi_tcp_accept(listener, &connection, remote, sizeof remote) != 0) {
        CAPI_CHECK(!"the far end connects");
        return;
    }
    CAPI_CHECK(capi_text_equal(remote, far_end.address));
    CAPI_CHECK_STATUS(brenvo_stack_transport_bind(stack, transport, BRENVO_TRANSPORT_TCP, connection.address,
                                                  strlen(connection.address), remote, strlen(remote), ts_now, NULL),
                      BRENVO_STATUS_OK);
    for (i = 0; i < 3 && row->chunks[i] != NULL; ++i) {
        if (strcmp(row->chunks[i], "@OPTIONS") == 0) {
            size_t n;
            snprintf(branch, sizeof branch, "t%u", (unsigned)transport);
            n = (size_t)ts_options(request, sizeof request, &far_end, branch);
            if (row->split_options) {
                chunks[count] = request;
                lens[count++] = 60;
                chunks[count] = request + 60;
                lens[count++] = n - 60;
            } else {
                chunks[count] = request;
                lens[count++] = n;
            }
        } else {
            chunks[count] = row->chunks[i];
            lens[count++] = strlen(row->chunks[i]);
        }
    }
    for (i = 0; i < count; ++i) {
        size_t have = 0;
        CAPI_CHECK(capi_tcp_send(&far_end, (const uint8_t *)chunks[i], lens[i]) == 0);
        while (have < lens[i]) {
            uint8_t data[2048];
            int got = capi_tcp_read(&connection, data, sizeof data, 5000);
            if (got <= 0) {
                CAPI_CHECK(!"the application reads what the far end wrote");
                break;
            }
            have += (size_t)got;
            ts_now += 5;
            status = brenvo_stack_receive_stream(stack, transport, data, (size_t)got, ts_now);
            /* Kept before the poll's success clears it. */
            snprintf(refusal, sizeof refusal, "%s", status != BRENVO_STATUS_OK ? capi_last_error() : "");
            if (have < lens[i] || i + 1 < count) {
                CAPI_EXPECT_ROW(status, BRENVO_STATUS_OK, NULL, row->what);
            }
        }
        CAPI_CHECK_STATUS(brenvo_stack_poll(stack, ts_now, NULL), BRENVO_STATUS_OK);
        (void)ts_write_out(stack, transport, &connection);
    }
    CAPI_EXPECT_ROW(status, row->last, NULL, row->what);
    if (row->last == BRENVO_STATUS_INVALID_ARGUMENT) {
        const ts_failure *f = &seen->failure[failures_before];
        CAPI_CHECK(ts_starts_with(refusal, "malformed message: "));
        /* The poll after the refusal reported the connection's transport as failed, once. */
        CAPI_CHECK(seen->failures == failures_before + 1);
        CAPI_CHECK(f->transport == transport && f->protocol == BRENVO_TRANSPORT_TCP && f->error == 0);
        CAPI_CHECK(ts_starts_with(f->detail, "the stream carried something no message starts with: "));
        if (!ts_starts_with(f->detail, "the stream carried something no message starts with: ")) {
            fprintf(stderr, "  detail: %s\n", f->detail);
        }
        /* The application ends the broken connection, as the event asks. */
        capi_socket_close(&connection);
    } else {
        CAPI_CHECK(seen->failures == failures_before);
    }
    ts_far_end_reads(&far_end, heard, sizeof heard, 500, &closed);
    if (row->answer != NULL) {
        CAPI_CHECK(ts_starts_with(heard, row->answer));
        if (!ts_starts_with(heard, row->answer)) fprintf(stderr, "  the far end read: %s\n", heard);
    } else {
        CAPI_CHECK(heard[0] == '\0');
    }
    if (row->last == BRENVO_STATUS_INVALID_ARGUMENT) {
        CAPI_CHECK(closed);
    } else {
        capi_socket_close(&connection);
    }
    capi_socket_close(&far_end);
}

int main(void) {
    capi_socket sip, listener;
    capi_stack_setup setup;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    ts_seen seen;
    size_t i;
    memset(&seen, 0, sizeof seen);
    if (capi_udp_open(&sip) != 0 || capi_tcp_listen(&listener) != 0) {
        printf("no loopback sockets\n");
        return 1;
    }
    capi_stack_setup_init(&setup, sip.address, 11, ts_on_event, &seen);
    if (brenvo_stack_create(&setup.config, &stack) != BRENVO_STATUS_OK) {
        printf("no stack: %s\n", capi_last_error());
        return 1;
    }
    for (i = 0; i < sizeof ts_rows / sizeof ts_rows[0]; ++i) ts_run(stack, &seen, &listener, &ts_rows[i], 2 + (uint32_t)i);
    CAPI_CHECK_STATUS(brenvo_stack_destroy(stack), BRENVO_STATUS_OK);
    capi_socket_close(&listener);
    capi_socket_close(&sip);
    return capi_finish("capi_tcp_stream");
}
