/*
 * A call recorded to a recording server through the C interface alone. Two
 * stacks on loopback: alice calls bob with audio, then records the call to a
 * recording server the test plays by hand (a stack serves no recording
 * sessions): it answers the leg's INVITE with two receive-only streams on
 * sockets of its own. Alice takes the copies
 * with brenvo_media_poll_recording and sends each from the socket of its
 * stream; the server's sockets see two RTP streams, each with its own source
 * and continuous numbering, in the call's codec. Then the refusals of the two
 * record exports, and stopping: the leg ends at the server, and the copies
 * stop while the call goes on.
 */
#include <stdio.h>
#include <string.h>

#include "harness.h"

#define RS_MAX_EVENTS 256

typedef struct rs_seen {
    uint32_t kind;
    BrenvoHandle call;
} rs_seen;

typedef struct rs_peer {
    capi_peer p;
    int count;
    rs_seen events[RS_MAX_EVENTS];
} rs_peer;

static uint64_t rs_now = 1000;

/* The recording server is played by hand: this stack serves no recording sessions. What alice sends to its SIP
   socket is kept here, the last INVITE and whether a BYE came. */
static char rs_server_address[BRENVO_ADDRESS_BYTES];
static char rs_invite[16384];
static int rs_invites;
static int rs_byes;

static void rs_on_event(const brenvo_event_t *event, void *user_data) {
    rs_peer *peer = (rs_peer *)user_data;
    if (peer->count >= RS_MAX_EVENTS) return;
    peer->events[peer->count].kind = event->kind;
    peer->events[peer->count].call = event->call;
    ++peer->count;
}

static BrenvoHandle rs_last_call(const rs_peer *peer, uint32_t kind) {
    int i;
    for (i = peer->count - 1; i >= 0; --i) {
        if (peer->events[i].kind == kind) return peer->events[i].call;
    }
    return BRENVO_HANDLE_NONE;
}

static int rs_seen_kind(const rs_peer *peer, uint32_t kind, BrenvoHandle call) {
    int i;
    for (i = 0; i < peer->count; ++i) {
        if (peer->events[i].kind == kind && peer->events[i].call == call) return 1;
    }
    return 0;
}

static int rs_open(rs_peer *peer, const char *name, uint8_t seed) {
    capi_stack_setup setup;
    memset(peer, 0, sizeof *peer);
    if (capi_peer_init(&peer->p, name, seed, rs_on_event, peer, &setup) != 0) return -1;
    /* Loopback carries large datagrams: the INVITE with its metadata goes over UDP. */
    setup.config.path_mtu = 9000;
    return capi_peer_start(&peer->p, &setup);
}



/* What alice sends to the server's SIP socket: the last INVITE kept, the BYEs counted. */
static void rs_watch(const capi_route *from, const char *destination, const uint8_t *data, size_t len,
                     void *user_data) {
    (void)from;
    (void)user_data;
    if (strcmp(destination, rs_server_address) != 0 || len >= sizeof rs_invite) return;
    if (strncmp((const char *)data, "INVITE ", 7) == 0) {
        memcpy(rs_invite, data, len);
        rs_invite[len] = '\0';
        ++rs_invites;
    } else if (strncmp((const char *)data, "BYE ", 4) == 0) {
        ++rs_byes;
    }
}

static void rs_settle(const rs_peer *alice, const rs_peer *bob) {
    capi_route routes[2];
    routes[0].stack = alice->p.stack;
    routes[0].address = alice->p.sip.address;
    routes[1].stack = bob->p.stack;
    routes[1].address = bob->p.sip.address;
    capi_settle(routes, 2, &rs_now, 20, rs_watch, NULL);
}

/* One 20 ms frame of one end: captured, sent, what arrived handed to its media. */
static void rs_frame(const rs_peer *peer, BrenvoHandle media) {
    int16_t mic[160];
    int16_t out[160];
    size_t i;
    for (i = 0; i < 160; ++i) mic[i] = (int16_t)((i % 16) < 8 ? 4000 : -4000);
    (void)capi_media_frame(&peer->p.media, media, rs_now, mic, 160, out, 160);
}

/* The copies waiting in alice's media, each sent from the socket of its stream; how many of each stream. */
static void rs_forward(BrenvoHandle media, const capi_socket *this_end, const capi_socket *far_end, int counts[2]) {
    uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    for (;;) {
        uint32_t far = 7;
        capi_media_packet(&p, data, sizeof data, destination);
        CAPI_CHECK_STATUS(brenvo_media_poll_recording(media, &p, &far), BRENVO_STATUS_OK);
        if (p.len == 0) {
            CAPI_CHECK(far == 0);
            break;
        }
        CAPI_CHECK(far == 0 || far == 1);
        if (far > 1) break;
        (void)capi_media_send(far == 0 ? this_end : far_end, &p);
        ++counts[far];
    }
}

/* The server's 200 to the kept INVITE, with `sdp`, handed to alice's stack as if from the server's socket. */
static void rs_server_answers(const rs_peer *alice, const char *sdp) {
    static char response[16384];
    const char *line = rs_invite;
    size_t used;
    used = (size_t)sprintf(response, "SIP/2.0 200 OK\r\n");
    while (line != NULL && *line != '\0' && strncmp(line, "\r\n", 2) != 0) {
        const char *end = strstr(line, "\r\n");
        size_t len = end != NULL ? (size_t)(end - line) : strlen(line);
        if (strncmp(line, "Via:", 4) == 0 || strncmp(line, "From:", 5) == 0 || strncmp(line, "Call-ID:", 8) == 0 ||
            strncmp(line, "CSeq:", 5) == 0) {
            memcpy(response + used, line, len);
            used += len;
            used += (size_t)sprintf(response + used, "\r\n");
        } else if (strncmp(line, "To:", 3) == 0) {
            memcpy(response + used, line, len);
            used += len;
            used += (size_t)sprintf(response + used, ";tag=srs1\r\n");
        }
        line = end != NULL ? end + 2 : NULL;
    }
    used += (size_t)sprintf(response + used,
                            "Contact: <sip:srs@%s>\r\nContent-Type: application/sdp\r\nContent-Length: %u\r\n\r\n%s",
                            rs_server_address, (unsigned)strlen(sdp), sdp);
    CAPI_CHECK_STATUS(
        brenvo_stack_receive_datagram(alice->p.stack, BRENVO_TRANSPORT_MAIN, (const uint8_t *)response, used,
                                      rs_server_address, strlen(rs_server_address), NULL, 0, rs_now),
        BRENVO_STATUS_OK);
}

typedef struct rs_stream {
    int packets;
    uint32_t ssrc;
    uint16_t last_sequence;
    int gaps;
    int other_source;
    uint8_t payload_type;
    char from[BRENVO_ADDRESS_BYTES];
} rs_stream;

/* The RTP arriving at one of the server's sockets. */
static void rs_listen(const capi_socket *s, rs_stream *stream) {
    uint8_t data[2048];
    char from[BRENVO_ADDRESS_BYTES];
    for (;;) {
        uint32_t ssrc;
        uint16_t sequence;
        int got = capi_udp_take(s, data, sizeof data, from, sizeof from);
        if (got <= 0) break;
        if (got < 12 || (data[0] >> 6) != 2) continue;
        ssrc = ((uint32_t)data[8] << 24) | ((uint32_t)data[9] << 16) | ((uint32_t)data[10] << 8) | data[11];
        sequence = (uint16_t)((data[2] << 8) | data[3]);
        if (stream->packets == 0) {
            stream->ssrc = ssrc;
            strcpy(stream->from, from);
        } else {
            if (ssrc != stream->ssrc) ++stream->other_source;
            if (sequence != (uint16_t)(stream->last_sequence + 1)) ++stream->gaps;
        }
        stream->payload_type = (uint8_t)(data[1] & 0x7f);
        stream->last_sequence = sequence;
        ++stream->packets;
    }
}

static void rs_config(brenvo_record_config_t *r, const char *server, const char *destination, const char *this_end,
                      const char *far_end) {
    memset(r, 0, sizeof *r);
    r->size = sizeof *r;
    r->server = server;
    r->server_len = server != NULL ? strlen(server) : 0;
    r->destination = destination;
    r->destination_len = destination != NULL ? strlen(destination) : 0;
    r->this_end = this_end;
    r->this_end_len = this_end != NULL ? strlen(this_end) : 0;
    r->far_end = far_end;
    r->far_end_len = far_end != NULL ? strlen(far_end) : 0;
}

/* The record's refusals, each before the stack is looked at (a null stack handle behind them). */
static void rs_refusals(const char *server, const char *this_end, const char *far_end) {
    struct {
        const char *what;
        size_t size;
        const char *server;
        const char *destination;
        uint32_t transport;
        const char *this_end;
        const char *far_end;
        BrenvoStatus status;
        const char *text;
    } cases[] = {
        {"small", 79, "sip:srs@example.com", NULL, 0, "127.0.0.1:1", "127.0.0.1:2", BRENVO_STATUS_UNSUPPORTED_VERSION,
         "brenvo_record_config says it is 79 bytes and this build needs at least 80"},
        {"no server", 80, NULL, NULL, 0, "127.0.0.1:1", "127.0.0.1:2", BRENVO_STATUS_INVALID_ARGUMENT,
         "server is required and was not given"},
        {"transport alone", 80, "sip:srs@example.com", NULL, 2, "127.0.0.1:1", "127.0.0.1:2",
         BRENVO_STATUS_INVALID_ARGUMENT,
         "transport is read together with destination; a recording session with no destination goes where the "
         "recorded call's account sends"},
        {"no far end", 80, "sip:srs@example.com", NULL, 0, "127.0.0.1:1", NULL, BRENVO_STATUS_INVALID_ARGUMENT,
         "far_end is required and was not given"},
        {"same socket", 80, "sip:srs@example.com", NULL, 0, "127.0.0.1:1", "127.0.0.1:1",
         BRENVO_STATUS_INVALID_ARGUMENT,
         "this_end and far_end are the same socket, and the server tells the two parties' audio apart by the stream "
         "each arrives on"},
    };
    size_t i;
    BrenvoHandle leg = BRENVO_HANDLE_NONE;
    brenvo_record_config_t r;
    CAPI_EXPECT(brenvo_call_record_to(BRENVO_HANDLE_NONE, BRENVO_HANDLE_NONE, NULL, NULL, rs_now),
                BRENVO_STATUS_INVALID_ARGUMENT, "out_recording is null");
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        rs_config(&r, cases[i].server, cases[i].destination, cases[i].this_end, cases[i].far_end);
        r.size = cases[i].size;
        r.transport = cases[i].transport;
        CAPI_EXPECT_ROW(brenvo_call_record_to(BRENVO_HANDLE_NONE, BRENVO_HANDLE_NONE, &r, &leg, rs_now),
                        cases[i].status, cases[i].text, cases[i].what);
        CAPI_CHECK(leg == BRENVO_HANDLE_NONE);
    }
    /* The same address with another port passes the record's checks and reaches the stack. */
    rs_config(&r, server, NULL, this_end, far_end);
    CAPI_CHECK(brenvo_call_record_to(BRENVO_HANDLE_NONE, BRENVO_HANDLE_NONE, &r, &leg, rs_now) !=
               BRENVO_STATUS_INVALID_ARGUMENT);
    CAPI_CHECK(leg == BRENVO_HANDLE_NONE);
    {
        uint8_t data[BRENVO_MEDIA_PACKET_BYTES];
        char destination[BRENVO_ADDRESS_BYTES];
        brenvo_media_packet_t p;
        capi_media_packet(&p, data, sizeof data, destination);
        CAPI_EXPECT(brenvo_media_poll_recording(BRENVO_HANDLE_NONE, NULL, NULL), BRENVO_STATUS_INVALID_ARGUMENT,
                    "out_far_end is null");
    }
}

int main(void) {
    rs_peer alice, bob;
    capi_socket srs_sip, this_end, far_end, srs_one, srs_two;
    brenvo_call_config_t c;
    brenvo_record_config_t r;
    BrenvoHandle call = BRENVO_HANDLE_NONE, incoming = BRENVO_HANDLE_NONE, leg = BRENVO_HANDLE_NONE;
    BrenvoHandle a_media = BRENVO_HANDLE_NONE, b_media = BRENVO_HANDLE_NONE;
    rs_stream heard[2];
    int counts[2] = {0, 0};
    int f;
    char server_uri[128];
    char answer[512];

    if (rs_open(&alice, "alice", 1) != 0 || rs_open(&bob, "bob", 90) != 0 || capi_udp_open(&srs_sip) != 0 ||
        capi_udp_open(&this_end) != 0 || capi_udp_open(&far_end) != 0 || capi_udp_open(&srs_one) != 0 ||
        capi_udp_open(&srs_two) != 0) {
        CAPI_CHECK(!"stacks and sockets open");
        return capi_finish("recording_server");
    }
    strcpy(rs_server_address, srs_sip.address);
    sprintf(server_uri, "sip:srs@%s", srs_sip.address);
    rs_refusals(server_uri, this_end.address, far_end.address);
    CAPI_CHECK_STATUS(capi_peer_account(&alice.p, &bob.p), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(capi_peer_account(&bob.p, &alice.p), BRENVO_STATUS_OK);

    /* Alice calls Bob, both with media this stack runs, PCMU in the clear. */
    capi_peer_call_config(&c, &alice.p, bob.p.aor, "PCMU");
    CAPI_CHECK_STATUS(brenvo_call_place(alice.p.stack, alice.p.account, &c, &call, rs_now), BRENVO_STATUS_OK);
    rs_settle(&alice, &bob);
    incoming = rs_last_call(&bob, BRENVO_EVENT_KIND_INCOMING_CALL);
    CAPI_CHECK(incoming != BRENVO_HANDLE_NONE);
    capi_peer_call_config(&c, &bob.p, NULL, NULL);
    CAPI_CHECK_STATUS(brenvo_call_answer_with(bob.p.stack, incoming, &c, rs_now), BRENVO_STATUS_OK);
    rs_settle(&alice, &bob);
    CAPI_CHECK(rs_seen_kind(&alice, BRENVO_EVENT_KIND_CALL_CONFIRMED, call));
    CAPI_CHECK_STATUS(brenvo_call_media(alice.p.stack, call, &a_media), BRENVO_STATUS_OK);
    CAPI_CHECK_STATUS(brenvo_call_media(bob.p.stack, incoming, &b_media), BRENVO_STATUS_OK);
    if (a_media == BRENVO_HANDLE_NONE || b_media == BRENVO_HANDLE_NONE) goto done;

    /* Not recorded yet: nothing waits, and stopping is refused. */
    rs_forward(a_media, &this_end, &far_end, counts);
    CAPI_CHECK(counts[0] == 0 && counts[1] == 0);
    CAPI_EXPECT(brenvo_call_stop_recording_to(alice.p.stack, call, rs_now), BRENVO_STATUS_WRONG_STATE,
                "nothing is being recorded on this call");

    /* Alice records the call to the server; its INVITE goes straight to the server's socket. */
    rs_config(&r, server_uri, srs_sip.address, this_end.address, far_end.address);
    CAPI_CHECK_STATUS(brenvo_call_record_to(alice.p.stack, call, &r, &leg, rs_now), BRENVO_STATUS_OK);
    CAPI_CHECK(leg != BRENVO_HANDLE_NONE && leg != call);
    {
        BrenvoHandle again = BRENVO_HANDLE_NONE;
        CAPI_EXPECT(brenvo_call_record_to(alice.p.stack, call, &r, &again, rs_now), BRENVO_STATUS_WRONG_STATE,
                    "this call is already being recorded");
        CAPI_CHECK(again == BRENVO_HANDLE_NONE);
        CAPI_EXPECT(brenvo_call_stop_recording_to(alice.p.stack, leg, rs_now), BRENVO_STATUS_WRONG_STATE,
                    "nothing is being recorded on this call");
    }
    rs_settle(&alice, &bob);
    /* The INVITE offers two send-only streams and carries the metadata beside them. */
    CAPI_CHECK(rs_invites == 1);
    CAPI_CHECK(strstr(rs_invite, "Require: siprec") != NULL);
    CAPI_CHECK(strstr(rs_invite, "application/rs-metadata+xml") != NULL);
    CAPI_CHECK(strstr(rs_invite, "a=label:1") != NULL && strstr(rs_invite, "a=label:2") != NULL);
    CAPI_CHECK(strstr(rs_invite, "a=sendonly") != NULL);
    sprintf(answer,
            "v=0\r\no=srs 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            "m=audio %u RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\na=label:1\r\n"
            "m=audio %u RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\na=label:2\r\n",
            (unsigned)srs_one.port, (unsigned)srs_two.port);
    rs_server_answers(&alice, answer);
    rs_settle(&alice, &bob);
    CAPI_CHECK(rs_seen_kind(&alice, BRENVO_EVENT_KIND_CALL_CONFIRMED, leg));

    /* A second of the call both ways, the copies forwarded as they come. */
    memset(heard, 0, sizeof heard);
    for (f = 0; f < 50; ++f) {
        rs_now += 20;
        rs_frame(&alice, a_media);
        rs_frame(&bob, b_media);
        rs_forward(a_media, &this_end, &far_end, counts);
        rs_listen(&srs_one, &heard[0]);
        rs_listen(&srs_two, &heard[1]);
    }
    CAPI_CHECK(counts[0] >= 45 && counts[1] >= 40);
    CAPI_CHECK(heard[0].packets == counts[0] && heard[1].packets == counts[1]);
    CAPI_CHECK(heard[0].ssrc != heard[1].ssrc);
    CAPI_CHECK(heard[0].other_source == 0 && heard[1].other_source == 0);
    CAPI_CHECK(heard[0].gaps == 0);
    CAPI_CHECK(heard[0].payload_type == 0 && heard[1].payload_type == 0);
    CAPI_CHECK(strcmp(heard[0].from, this_end.address) == 0 && strcmp(heard[1].from, far_end.address) == 0);

    /* Stopping hangs the leg up at the server; the call goes on, and nothing more is copied. */
    CAPI_CHECK_STATUS(brenvo_call_stop_recording_to(alice.p.stack, call, rs_now), BRENVO_STATUS_OK);
    rs_settle(&alice, &bob);
    CAPI_CHECK(rs_byes == 1);
    CAPI_CHECK(!rs_seen_kind(&alice, BRENVO_EVENT_KIND_CALL_ENDED, call));
    counts[0] = counts[1] = 0;
    for (f = 0; f < 5; ++f) {
        rs_now += 20;
        rs_frame(&alice, a_media);
        rs_frame(&bob, b_media);
        rs_forward(a_media, &this_end, &far_end, counts);
    }
    CAPI_CHECK(counts[0] == 0 && counts[1] == 0);
    CAPI_CHECK_STATUS(brenvo_call_stop_recording_to(alice.p.stack, call, rs_now), BRENVO_STATUS_WRONG_STATE);

done:
    if (a_media != BRENVO_HANDLE_NONE) CAPI_CHECK_STATUS(brenvo_media_release(a_media), BRENVO_STATUS_OK);
    if (b_media != BRENVO_HANDLE_NONE) CAPI_CHECK_STATUS(brenvo_media_release(b_media), BRENVO_STATUS_OK);
    capi_peer_close(&alice.p);
    capi_peer_close(&bob.p);
    capi_socket_close(&srs_sip);
    capi_socket_close(&this_end);
    capi_socket_close(&far_end);
    capi_socket_close(&srs_one);
    capi_socket_close(&srs_two);
    return capi_finish("recording_server");
}
