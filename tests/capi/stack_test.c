/*
 * A stack driven through the C interface alone, as an application written in
 * C99 drives it: creation on a socket the test owns, the first poll's event,
 * the log callback, the readers, the state text, the recording, the policy
 * exports and destruction from inside the event callback.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

/* Runs stacks, one after another, on a single loopback UDP socket and checks the status, output
   and error text of the C calls made on them. Each scenario that needs a stack fills a config
   through capi_config, creates the stack and has it destroyed before the next scenario starts.
   Polling a stack runs the event callback, which writes into the record the config points at, and
   the scenario reads that record once the poll returns. The message readers need no stack and work
   on a fixed text. */
typedef struct capi_events {
    int count;
    uint32_t kinds[16];
    BrenvoHandle stacks[16];
    int destroy_inside;
    BrenvoStatus destroy_status;
} capi_events;

static void capi_on_event(const brenvo_event_t *event, void *user_data) {
    capi_events *seen = (capi_events *)user_data;
    if (seen->count < 16) {
        seen->kinds[seen->count] = event->kind;
        seen->stacks[seen->count] = event->stack;
    }
    /* Counts past the arrays' room as well: a 17th event leaves the arrays as they are and makes
       this 17, so a check on the count still notices surplus events. */
    ++seen->count;
    /* The callback returns nothing, so the status is kept here for the scenario to check after the
       poll. */
    if (seen->destroy_inside) seen->destroy_status = brenvo_stack_destroy(event->stack);
}

/* Holds the latest record only, while count covers them all, so a text has to be checked before
   another call logs over it. */
typedef struct capi_lines {
    int count;
    char last_target[32];
    char last_line[512];
} capi_lines;

static void capi_on_log(const brenvo_log_record_t *record, void *user_data) {
    capi_lines *lines = (capi_lines *)user_data;
    /* The text comes with a length, so the copy goes by that length and leaves one byte for the
       terminator: a 600-byte message is cut to 511 bytes, a 20-byte one is kept whole. */
    size_t n = record->message_len < sizeof lines->last_line - 1 ? record->message_len : sizeof lines->last_line - 1;
    size_t t = record->target_len < sizeof lines->last_target - 1 ? record->target_len : sizeof lines->last_target - 1;
    memcpy(lines->last_line, record->message, n);
    lines->last_line[n] = '\0';
    memcpy(lines->last_target, record->target, t);
    lines->last_target[t] = '\0';
    ++lines->count;
}

static const uint8_t capi_entropy[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
static const uint8_t capi_seed[32] = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                      16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

/* The config returned holds pointers, not copies: events has to outlive any stack that can still
   call back, and the socket record has to be there when the stack is created. */
static brenvo_stack_config_t capi_config(const capi_socket *s, capi_events *events) {
    brenvo_stack_config_t c;
    memset(&c, 0, sizeof c);
    /* Has to come after the memset, which would clear it. */
    c.size = sizeof c;
    c.event_callback = capi_on_event;
    c.event_user_data = events;
    c.transport = BRENVO_TRANSPORT_UDP;
    c.bind_address = s->address;
    c.bind_address_len = strlen(s->address);
    c.entropy = capi_entropy;
    c.entropy_len = sizeof capi_entropy;
    c.media_seed = capi_seed;
    c.media_seed_len = sizeof capi_seed;
    /* Four ports make two pairs, starting at 40000 and 40002. The port checks and the expected
       state text depend on this range. */
    c.rtp_port_min = 40000;
    c.rtp_port_max = 40003;
    return c;
}

static void capi_lifecycle(const capi_socket *s) {
    capi_events events;
    brenvo_stack_config_t c;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    brenvo_poll_result_t result;
    memset(&events, 0, sizeof events);
    c = capi_config(s, &events);

    /* Overrides the transport capi_config set, so the first create has to be refused and leave the
       handle at none. */
    c.transport = 0;
    CAPI_CHECK_STATUS(brenvo_stack_create(&c, &stack), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("a stack has to be told which transport it is speaking");
    CAPI_CHECK(stack == BRENVO_HANDLE_NONE);
    c.transport = BRENVO_TRANSPORT_UDP;
    CAPI_CHECK_STATUS(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK);
    CAPI_CHECK_ERROR("");

    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    /* The started event is delivered by this first poll, not by the create: the poll itself
       reports one event delivered. */
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 0, &result), BRENVO_STATUS_OK);
    CAPI_CHECK(events.count == 1);
    CAPI_CHECK(events.kinds[0] == BRENVO_EVENT_KIND_STARTED);
    CAPI_CHECK(events.stacks[0] == stack);
    CAPI_CHECK(result.events_delivered == 1);
    /* The result record is reused without a reset, so the zero expected below shows that each poll
       writes its own count. */
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 10, &result), BRENVO_STATUS_OK);
    CAPI_CHECK(result.events_delivered == 0);
    /* The time given goes back from 10 to 0, and the poll still has to succeed. */
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 0, &result), BRENVO_STATUS_OK);

    CAPI_CHECK_STATUS(brenvo_stack_destroy(stack), BRENVO_STATUS_OK);
    /* The variable still holds the old handle value, which must now be told apart from a live one. */
    CAPI_CHECK_STATUS(brenvo_stack_destroy(stack), BRENVO_STATUS_STALE_HANDLE);
    CAPI_CHECK_ERROR("what the handle named is gone");
}

static void capi_logging_and_policy(const capi_socket *s) {
    capi_events events;
    capi_lines lines;
    brenvo_stack_config_t c;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    uint32_t port = 0;
    uint32_t codecs[8];
    size_t count = 0;
    memset(&events, 0, sizeof events);
    memset(&lines, 0, sizeof lines);
    c = capi_config(s, &events);
    CAPI_CHECK_STATUS(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK);

    /* Logging starts only after the create, so the line count begins at zero for the calls below. */
    CAPI_CHECK_STATUS(brenvo_stack_log(stack, BRENVO_LOG_LEVEL_DEBUG, capi_on_log, &lines), BRENVO_STATUS_OK);
    /* Port 9 was never reserved, which makes this a call sure to be refused, and the refusal is
       logged as exactly one line. */
    CAPI_CHECK_STATUS(brenvo_stack_rtp_port_release(stack, 9), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(lines.count == 1);
    CAPI_CHECK(capi_text_equal(lines.last_target, "api"));
    CAPI_CHECK(capi_text_equal(lines.last_line, "refused, InvalidArgument: port 9 is not one this stack has reserved"));

    CAPI_CHECK_STATUS(brenvo_stack_rtp_port_reserve(stack, &port), BRENVO_STATUS_OK);
    CAPI_CHECK(port == 40000);
    CAPI_CHECK_STATUS(brenvo_stack_rtp_port_reserve(stack, &port), BRENVO_STATUS_OK);
    CAPI_CHECK(port == 40002);
    CAPI_CHECK_STATUS(brenvo_stack_rtp_port_reserve(stack, &port), BRENVO_STATUS_EXHAUSTED);
    CAPI_CHECK_ERROR("every one of the 2 RTP port pairs in 40000..40003 is in use");
    /* Only the third, refused reserve added a line; the two that succeeded logged nothing at this
       level. */
    CAPI_CHECK(lines.count == 2);

    /* With no buffer the call still reports how many entries there are, here 4; the second call
       then has room for 8 and fills the first four. */
    CAPI_CHECK_STATUS(brenvo_stack_codec_order(stack, NULL, 0, &count), BRENVO_STATUS_BUFFER_TOO_SMALL);
    CAPI_CHECK(count == 4);
    CAPI_CHECK_STATUS(brenvo_stack_codec_order(stack, codecs, 8, &count), BRENVO_STATUS_OK);
    CAPI_CHECK(codecs[0] == 4 && codecs[1] == 3 && codecs[2] == 1 && codecs[3] == 2);
    CAPI_CHECK(capi_text_equal(brenvo_codec_name(codecs[0]), "opus"));

    /* Level 0 switches logging off even though a callback is passed, so the same refused release
       leaves the count at 2. */
    CAPI_CHECK_STATUS(brenvo_stack_log(stack, 0, capi_on_log, &lines), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_rtp_port_release(stack, 9), BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(lines.count == 2);
    CAPI_CHECK_STATUS(brenvo_stack_destroy(stack), BRENVO_STATUS_OK);
}

static void capi_texts(const capi_socket *s) {
    capi_events events;
    brenvo_stack_config_t c;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    size_t needed = 0;
    size_t got = 0;
    char *text;
    uint8_t *recording;
    memset(&events, 0, sizeof events);
    c = capi_config(s, &events);
    CAPI_CHECK_STATUS(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK);

    CAPI_CHECK_STATUS(brenvo_stack_state_text(stack, NULL, 0, &needed), BRENVO_STATUS_BUFFER_TOO_SMALL);
    /* The size includes the terminator, so more than 1 means there is some text, and malloc needs
       no extra byte. */
    CAPI_CHECK(needed > 1 && needed <= 16384);
    text = (char *)malloc(needed);
    CAPI_CHECK_STATUS(brenvo_stack_state_text(stack, text, needed, &got), BRENVO_STATUS_OK);
    CAPI_CHECK(got == needed && text[needed - 1] == '\0');
    CAPI_CHECK(strstr(text, "rtp ports: 40000..40003, 2 pairs, 0 reserved\n") != NULL);
    CAPI_CHECK(strstr(text, "brenvo engine state\n") != NULL);
    free(text);

    CAPI_CHECK_STATUS(brenvo_stack_recording_start(stack, "capi run", 8), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 5, NULL), BRENVO_STATUS_OK);
    /* A stop refused for lack of room keeps the recording, so the size can be asked first and the
       bytes fetched by a second stop. That successful stop ends it, and a third finds none
       running. */
    CAPI_CHECK_STATUS(brenvo_stack_recording_stop(stack, NULL, 0, &needed), BRENVO_STATUS_BUFFER_TOO_SMALL);
    recording = (uint8_t *)malloc(needed);
    CAPI_CHECK_STATUS(brenvo_stack_recording_stop(stack, recording, needed, &got), BRENVO_STATUS_OK);
    /* The strstr below reads up to a zero byte, so the last byte has to be one to keep it inside
       the buffer. */
    CAPI_CHECK(recording[needed - 1] == 0);
    CAPI_CHECK(strstr((const char *)recording, "capi run") != NULL);
    free(recording);
    CAPI_CHECK_STATUS(brenvo_stack_recording_stop(stack, NULL, 0, &needed), BRENVO_STATUS_WRONG_STATE);
    CAPI_CHECK_ERROR("no recording is running on this stack");

    CAPI_CHECK_STATUS(brenvo_stack_diagnostics_json(stack, NULL, 0, &needed), BRENVO_STATUS_BUFFER_TOO_SMALL);
    text = (char *)malloc(needed);
    CAPI_CHECK_STATUS(brenvo_stack_diagnostics_json(stack, text, needed, &got), BRENVO_STATUS_OK);
    /* 32 is the length of this opening, up to and including the bracket; the records after it are
       not compared. */
    CAPI_CHECK(strncmp(text, "{\"records_dropped\":0,\"records\":[", 32) == 0);
    free(text);
    CAPI_CHECK_STATUS(brenvo_stack_destroy(stack), BRENVO_STATUS_OK);
}

static void capi_readers(void) {
    /* Via stands on one line but carries two comma-separated elements, which is what separates the
       line count of 1 from the element count of 2. */
    static const char message[] =
        "SIP/2.0 200 OK\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKa, SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKb\r\n"
        "To: <sip:bob@example.com>;tag=2\r\n"
        "From: <sip:alice@example.com>;tag=1\r\n"
        "Call-ID: capi\r\n"
        "CSeq: 1 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n";
    const size_t len = sizeof message - 1;
    size_t offset = 0, value_len = 0, count = 0;
    /* The one-letter compact form has to find the header written out as Via, and the lower-case
       name below has to match too. */
    CAPI_CHECK_STATUS(brenvo_message_header_count((const uint8_t *)message, len, "v", 1, &count), BRENVO_STATUS_OK);
    CAPI_CHECK(count == 1);
    CAPI_CHECK_STATUS(brenvo_message_header_element_count((const uint8_t *)message, len, "via", 3, &count),
                      BRENVO_STATUS_OK);
    CAPI_CHECK(count == 2);
    /* Indexes start at 0, so 1 asks for the second element. The answer is an offset into the
       message and a length, with no terminator, hence the length check before the bounded compare. */
    CAPI_CHECK_STATUS(brenvo_message_header_element((const uint8_t *)message, len, "Via", 3, 1, &offset, &value_len),
                      BRENVO_STATUS_OK);
    CAPI_CHECK(value_len == strlen("SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKb"));
    CAPI_CHECK(strncmp(message + offset, "SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKb", value_len) == 0);
    /* Call-ID is on one line, so 0 is the only valid index and 1 is just past the end. */
    CAPI_CHECK_STATUS(brenvo_message_header((const uint8_t *)message, len, "Call-ID", 7, 1, &offset, &value_len),
                      BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK_ERROR("index is 1, and Call-ID is on 1 lines");
}

static void capi_destroy_inside_callback(const capi_socket *s) {
    capi_events events;
    brenvo_stack_config_t c;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    memset(&events, 0, sizeof events);
    events.destroy_inside = 1;
    /* A marker the callback has to overwrite; without it, a callback that never ran could go
       unnoticed. */
    events.destroy_status = 99;
    c = capi_config(s, &events);
    CAPI_CHECK_STATUS(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK);
    /* The stack is destroyed while this poll is still running on it, and the poll has to return OK
       all the same. Only the next call finds the handle stale. */
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 0, NULL), BRENVO_STATUS_OK);
    CAPI_CHECK(events.destroy_status == BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_stack_poll(stack, 1, NULL), BRENVO_STATUS_STALE_HANDLE);
}

int main(void) {
    capi_socket s;
    if (capi_udp_open(&s) != 0) {
        fprintf(stderr, "no loopback socket\n");
        return 1;
    }
    capi_lifecycle(&s);
    capi_logging_and_policy(&s);
    capi_texts(&s);
    capi_readers();
    capi_destroy_inside_callback(&s);
    /* Closed only here because the scenarios share the socket, and by now each of their stacks is
       gone. */
    capi_socket_close(&s);
    return capi_finish("capi_stack");
}
