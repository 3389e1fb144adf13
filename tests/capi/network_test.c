/*
 * What a C99 application reads of a running stack and tells it about the
 * machine: the counters and settings records with their size rules, a request
 * refused at the server-transaction limit counted, and the network lifecycle
 * notices with the "recovery" event the user agent raises when it runs again.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

/* Drives stacks through the C interface with hand-picked times: a check feeds a datagram or a
   network notice in, polls, and compares the returned status, error text, record or event. The
   socket only lends its address to the stacks; requests are handed over from memory and replies
   are polled back into memory. Events reach this record through the callback during a poll, so a
   check resets its count before the poll it wants to judge. Its count goes on past 64 while the
   arrays stop there, so readers must bound their index by both. */
typedef struct capi_seen {
    int count;
    uint32_t kinds[64];
    uint32_t recovery_state[64];
} capi_seen;

/* Runs with the record given at stack creation as its user data, so that record must outlive the
   stack. The recovery state is read only for recovery events, since the payload member in use
   depends on the kind; other kinds store 0. */
static void capi_on_event(const brenvo_event_t *event, void *user_data) {
    capi_seen *seen = (capi_seen *)user_data;
    if (seen->count < 64) {
        seen->kinds[seen->count] = event->kind;
        seen->recovery_state[seen->count] =
            event->kind == BRENVO_EVENT_KIND_RECOVERY ? event->payload.recovery.state : 0;
    }
    ++seen->count;
}

/* Creates a stack at the shared socket's address. The seed is static and steps by 50, so the four
   stacks made in this run get 3, 53, 103 and 153. The caller owns the handle and destroys it. */
static BrenvoHandle capi_stack(const capi_socket *s, capi_seen *seen, uint32_t transport, uint32_t max_server) {
    static uint8_t seed = 3;
    capi_stack_setup setup;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    capi_stack_setup_init(&setup, s->address, seed, capi_on_event, seen);
    seed = (uint8_t)(seed + 50);
    /* These two fields are set after the setup helper has filled the config and before the stack
       is created from it. A limit of 0 asks for the default, which the settings check reads back
       as 256. */
    setup.config.transport = transport;
    setup.config.max_server_transactions = max_server;
    CAPI_CHECK_STATUS(brenvo_stack_create(&setup.config, &stack), BRENVO_STATUS_OK);
    return stack;
}

/* The branch text goes into the Via branch, the From tag and the Call-ID, so two calls with
   different texts are two separate requests and not a retransmission of one. It is copied three
   times into a 512-byte buffer, so it has to stay short. */
static void capi_options(BrenvoHandle stack, const char *branch, uint64_t now_ms) {
    char request[512];
    int n = sprintf(request,
                    "OPTIONS sip:capi@127.0.0.1 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-%s\r\n"
                    "From: <sip:peer@127.0.0.1>;tag=p-%s\r\n"
                    "To: <sip:capi@127.0.0.1>\r\n"
                    "Call-ID: capi-%s\r\n"
                    "CSeq: 1 OPTIONS\r\n"
                    "Max-Forwards: 70\r\n"
                    "Content-Length: 0\r\n"
                    "\r\n",
                    branch, branch, branch);
    CAPI_CHECK_STATUS(brenvo_stack_receive_datagram(stack, BRENVO_TRANSPORT_MAIN, (const uint8_t *)request,
                                                    (size_t)n, "127.0.0.1:5999", 14, NULL, 0, now_ms),
                      BRENVO_STATUS_OK);
}

/* The status line of the next write, or "" when nothing waits. */
static void capi_next_write(BrenvoHandle stack, char *line, size_t room) {
    uint8_t data[2048];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_transmit_t t;
    size_t i = 0;
    capi_transmit_record(&t, data, sizeof data, destination);
    line[0] = '\0';
    CAPI_CHECK_STATUS(brenvo_stack_poll_transmit(stack, &t), BRENVO_STATUS_OK);
    /* Copying ends at the carriage return, at the end of the write, or one byte short of the room,
       which leaves a place for the terminator. The room must therefore be at least 1. */
    while (i < t.len && i + 1 < room && data[i] != '\r') {
        line[i] = (char)data[i];
        ++i;
    }
    line[i] = '\0';
}

/* Checks the size rule from three sides: a null record, one of 100 bytes that is too small, and
   one of 300 bytes that is larger than the 232 the library fills. */
static void capi_counters(const capi_socket *s) {
    capi_seen seen;
    BrenvoHandle stack;
    unsigned char big[300];
    brenvo_counters_t *counters = (brenvo_counters_t *)(void *)big;
    brenvo_counters_t small;
    char line[128];
    size_t i;
    int zeroed = 1;
    memset(&seen, 0, sizeof seen);
    stack = capi_stack(s, &seen, BRENVO_TRANSPORT_UDP, 1);

    CAPI_CHECK_STATUS(brenvo_stack_counters(stack, NULL), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("brenvo_counters is null");
    memset(&small, 0, sizeof small);
    small.size = 100;
    CAPI_CHECK_STATUS(brenvo_stack_counters(stack, &small), BRENVO_STATUS_UNSUPPORTED_VERSION);
    CAPI_CHECK_ERROR("brenvo_counters says it is 100 bytes and this build needs at least 232");

    /* One request holds the only server transaction; the next is refused with 503 and counted. */
    capi_options(stack, "one", 5);
    /* Both requests go in before any write is taken, so the first still occupies the single place
       when the second arrives. */
    capi_options(stack, "two", 6);
    capi_next_write(stack, line, sizeof line);
    /* The order in which the two replies come out is left open, so either status line is accepted
       here; the counter below is what proves the refusal. */
    CAPI_CHECK(capi_text_equal(line, "SIP/2.0 200 OK") || capi_text_equal(line, "SIP/2.0 503 Service Unavailable"));
    /* The non-zero fill makes the later zero checks meaningful. The size has to be written after
       it, or the fill would overwrite it. */
    memset(big, 0xAB, sizeof big);
    counters->size = sizeof big;
    CAPI_CHECK_STATUS(brenvo_stack_counters(stack, counters), BRENVO_STATUS_OK);
    CAPI_CHECK(counters->size == 232);
    /* Covers the 68 bytes from 232 to 299. One non-zero byte turns the flag to 0 and it stays
       there. */
    for (i = 232; i < sizeof big; ++i) zeroed = zeroed && big[i] == 0;
    CAPI_CHECK(zeroed);
    CAPI_CHECK(counters->requests_refused_at_limit == 1);
    CAPI_CHECK(counters->registrations_attempted == 0);
    CAPI_CHECK(counters->active_calls == 0);
    CAPI_CHECK(counters->events_dropped == 0);
    CAPI_CHECK_STATUS(brenvo_stack_destroy(stack), BRENVO_STATUS_OK);
}

/* Two stacks that differ in transport and seed show which settings follow the transport and which
   are defaults. */
static void capi_settings(const capi_socket *s) {
    capi_seen seen;
    BrenvoHandle udp;
    BrenvoHandle tcp;
    brenvo_stack_settings_t settings;
    /* Holds the 112 bytes of the first record version plus 24 guard bytes behind them. */
    unsigned char first[136];
    brenvo_stack_settings_t *old = (brenvo_stack_settings_t *)(void *)first;
    memset(&seen, 0, sizeof seen);
    udp = capi_stack(s, &seen, BRENVO_TRANSPORT_UDP, 0);
    tcp = capi_stack(s, &seen, BRENVO_TRANSPORT_TCP, 0);

    memset(&settings, 0, sizeof settings);
    settings.size = sizeof settings;
    CAPI_CHECK_STATUS(brenvo_stack_settings(udp, &settings), BRENVO_STATUS_OK);
    CAPI_CHECK(settings.size == sizeof settings);
    CAPI_CHECK(settings.transport == BRENVO_TRANSPORT_UDP);
    CAPI_CHECK(settings.retransmits == 1);
    CAPI_CHECK(settings.timer_t1_ms == 500 && settings.timer_t2_ms == 4000 && settings.timer_t4_ms == 5000);
    CAPI_CHECK(settings.max_server_transactions == 256 && settings.max_dialogs == 128);
    CAPI_CHECK(settings.pseudonym_salted == BRENVO_TOGGLE_OFF);
    CAPI_CHECK(settings.diagnostic_trace == BRENVO_TOGGLE_OFF);
    CAPI_CHECK(settings.registrar_keepalive_ms == 25000);
    CAPI_CHECK(settings.referrals == BRENVO_TOGGLE_OFF);
    CAPI_CHECK(settings.rtp_port_min == 0 && settings.rtp_port_max == 0);
    CAPI_CHECK(settings.frame_ms == 20);

    /* The trace is switched on a running stack, and a fresh read must show it. The same record can
       be reused because the previous call left its size at the full length. */
    CAPI_CHECK_STATUS(brenvo_stack_diagnostic_trace(udp, BRENVO_TOGGLE_ON), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_settings(udp, &settings), BRENVO_STATUS_OK);
    CAPI_CHECK(settings.diagnostic_trace == BRENVO_TOGGLE_ON);

    CAPI_CHECK_STATUS(brenvo_stack_settings(tcp, &settings), BRENVO_STATUS_OK);
    CAPI_CHECK(settings.transport == BRENVO_TRANSPORT_TCP);
    /* SIP leaves retransmission to a reliable transport, so this is 0 for TCP where the UDP stack
       reported 1. */
    CAPI_CHECK(settings.retransmits == 0);

    /* The first version of the record ends after rtp_port_max. */
    memset(first, 0xCD, sizeof first);
    old->size = 112;
    CAPI_CHECK_STATUS(brenvo_stack_settings(udp, old), BRENVO_STATUS_OK);
    CAPI_CHECK(old->size == 112);
    /* Looks at the first and last guard bytes: with a size of 112 the library may not write at
       offset 112 or beyond. A caller built against the shorter record would otherwise have its
       memory overwritten. */
    CAPI_CHECK(first[112] == 0xCD && first[135] == 0xCD);
    old->size = 100;
    CAPI_CHECK_STATUS(brenvo_stack_settings(udp, old), BRENVO_STATUS_UNSUPPORTED_VERSION);
    CAPI_CHECK_ERROR("brenvo_stack_settings says it is 100 bytes and this build needs at least 112");

    CAPI_CHECK_STATUS(brenvo_stack_destroy(udp), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_destroy(tcp), BRENVO_STATUS_OK);
}

/* Counts only events whose kind was stored, so anything after the 64th is left out. */
static int capi_count_kind(const capi_seen *seen, uint32_t kind) {
    int i;
    int n = 0;
    for (i = 0; i < seen->count && i < 64; ++i) n += seen->kinds[i] == kind;
    return n;
}

/* One stack goes through all the notices in sequence, and each step relies on the state left by
   the one before. The times must not run backwards, as the refused resumption near the end shows. */
static void capi_network(const capi_socket *s) {
    capi_seen seen;
    BrenvoHandle stack;
    brenvo_poll_result_t r;
    brenvo_suspending_t suspended;
    unsigned char wide[48];
    brenvo_suspending_t *wide_out = (brenvo_suspending_t *)(void *)wide;
    size_t i;
    int zeroed = 1;
    memset(&seen, 0, sizeof seen);
    stack = capi_stack(s, &seen, BRENVO_TRANSPORT_UDP, 0);
    memset(&r, 0, sizeof r);
    r.size = sizeof r;
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 0, &r), BRENVO_STATUS_OK);
    CAPI_CHECK(seen.count == 1 && seen.kinds[0] == BRENVO_EVENT_KIND_STARTED);
    CAPI_CHECK(r.has_deadline == 0);

    /* Refusals, with the agent untouched. */
    CAPI_CHECK_STATUS(brenvo_stack_network_changed(stack, 1, NULL, 0, NULL, 0, 1, 5, NULL, 0, NULL, 0, 1, 1),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    /* The first group of arguments describes the path being left and the second the path being
       taken, so the 5 in eighth place is reported as to_link. */
    CAPI_CHECK_ERROR("to_link is 5, which is not a BRENVO_LINK this library names");
    CAPI_CHECK_STATUS(
        brenvo_stack_network_changed(stack, 1, "10.0.0.1:5060", 13, NULL, 0, 1, 1, NULL, 0, NULL, 0, 1, 1),
        BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("from_address is \"10.0.0.1:5060\", which is not an IPv4 or IPv6 literal");
    CAPI_CHECK_STATUS(brenvo_stack_suspending(stack, 1, NULL), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("brenvo_suspending is null");
    memset(&suspended, 0, sizeof suspended);
    suspended.size = 24;
    CAPI_CHECK_STATUS(brenvo_stack_suspending(stack, 1, &suspended), BRENVO_STATUS_UNSUPPORTED_VERSION);
    CAPI_CHECK_ERROR("brenvo_suspending says it is 24 bytes and this build needs at least 32");
    /* The refused calls carried time 1, yet a resumption at 0 is accepted: a refusal does not move
       the stack's clock. */
    CAPI_CHECK_STATUS(brenvo_stack_resumed(stack, 0), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 1, &r), BRENVO_STATUS_OK);
    CAPI_CHECK(r.events_delivered == 0);

    /* A resumption's ladder: its steps have no kind, and it wants the poll back
       after half to all of 64 x T1. */
    CAPI_CHECK(r.events_unclaimed >= 1);
    CAPI_CHECK(r.has_deadline == 1);
    /* With the default T1 of 500 ms, 64 x 500 is 32000, and half of that is 16000. */
    CAPI_CHECK(r.next_poll_in_ms >= 16000 && r.next_poll_in_ms <= 32000);

    /* The same path on both sides, names resolving: the agent runs again. */
    CAPI_CHECK_STATUS(brenvo_stack_network_changed(stack, 1, "192.0.2.7", 9, "eth0", 4, 1, 1, "192.0.2.7", 9, "eth0",
                                                   4, 1, 2),
                      BRENVO_STATUS_OK);
    /* Resetting after the notice and before the poll means that index 0 below is the first event
       this poll delivers. Old array entries remain but lie beyond the count. */
    seen.count = 0;
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 3, &r), BRENVO_STATUS_OK);
    CAPI_CHECK(seen.count == 1);
    CAPI_CHECK(seen.kinds[0] == BRENVO_EVENT_KIND_RECOVERY);
    CAPI_CHECK(seen.recovery_state[0] == BRENVO_RECOVERY_OUTCOME_RUNNING);
    /* Running again also ends the ladder, so the deadline seen after the resumption is gone. */
    CAPI_CHECK(r.has_deadline == 0);

    /* Settled again: no change, no event. */
    CAPI_CHECK_STATUS(brenvo_stack_network_changed(stack, 1, "192.0.2.7", 9, NULL, 0, 1, 1, "192.0.2.7", 9, NULL, 0,
                                                   1, 4),
                      BRENVO_STATUS_OK);
    seen.count = 0;
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 5, &r), BRENVO_STATUS_OK);
    CAPI_CHECK(seen.count == 0);
    CAPI_CHECK(r.events_unclaimed == 0);

    /* Losing the interface, through either export, distrusts and retries nothing. */
    CAPI_CHECK_STATUS(brenvo_stack_network_changed(stack, 1, NULL, 0, NULL, 0, 1, 0, NULL, 0, NULL, 0, 0, 6),
                      BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 6, &r), BRENVO_STATUS_OK);
    CAPI_CHECK(r.events_unclaimed == 1);
    CAPI_CHECK(r.has_deadline == 0);
    CAPI_CHECK_STATUS(brenvo_stack_interface_lost(stack, 7), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_name_resolution_lost(stack, 8), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_cold_start(stack, 9), BRENVO_STATUS_OK);

    /* Suspension: nothing was live, and the record's tail is zeroed. */
    memset(wide, 0xEE, sizeof wide);
    wide_out->size = sizeof wide;
    CAPI_CHECK_STATUS(brenvo_stack_suspending(stack, 10, wide_out), BRENVO_STATUS_OK);
    CAPI_CHECK(wide_out->size == 32);
    CAPI_CHECK(wide_out->unverified == 0 && wide_out->subscriptions == 0 && wide_out->calls == 0);
    /* Bytes 32 to 47 lie past the record and were filled with 0xEE, so zeros here must have been
       written by the library. */
    for (i = 32; i < sizeof wide; ++i) zeroed = zeroed && wide[i] == 0;
    CAPI_CHECK(zeroed);
    CAPI_CHECK_STATUS(brenvo_stack_resumed(stack, 100), BRENVO_STATUS_OK);
    /* Time 9 lies behind the 100 just accepted, so the call is refused. */
    CAPI_CHECK_STATUS(brenvo_stack_resumed(stack, 9), BRENVO_STATUS_CLOCK_BEHIND);
    seen.count = 0;
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 101, &r), BRENVO_STATUS_OK);
    /* Counts one kind instead of requiring silence: the resumption may bring other events, but
       without a network notice it must not report a recovery. */
    CAPI_CHECK(capi_count_kind(&seen, BRENVO_EVENT_KIND_RECOVERY) == 0);
    CAPI_CHECK_STATUS(brenvo_stack_destroy(stack), BRENVO_STATUS_OK);
}

/* Without a socket there is no address to give the stacks, so the run fails at once. Otherwise the
   three checks run in turn, each destroying its own stacks before the shared socket is closed. */
int main(void) {
    capi_socket s;
    if (capi_udp_open(&s) != 0) {
        fprintf(stderr, "no loopback socket\n");
        return 1;
    }
    capi_counters(&s);
    capi_settings(&s);
    capi_network(&s);
    capi_socket_close(&s);
    return capi_finish("capi_network");
}
