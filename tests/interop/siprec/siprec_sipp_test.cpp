// A call recorded to sipp playing the recording server, through the C
// interface alone. Alice (our stack) calls Bob (our stack) with SDES-SRTP and
// records the call to sipp over a real loopback socket: sipp answers the
// leg's INVITE with two receive-only SRTP streams on sockets the test owns,
// follows the leg's re-INVITE when the call changes codec, and takes the BYE.
// What it checks on what went between them:
//   - the metadata part of the INVITE validates against the RFC 7865 schema
//     (xmllint, the schema in tests/data);
//   - every copy unprotects with libsrtp2 under the key the leg offered for
//     its stream, comes from the stream's socket, and each stream keeps one
//     source and numbers without a gap across the codec change, in the new
//     payload type after it.

#include <srtp2/srtp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../command.h"
#include "../sip_harness.h"
#include "base/base64.h"
#include "brenvo.h"

extern "C" {
#include "capi/harness.h"
}

namespace {

namespace sh = brenvo::test::sip;

constexpr const char* kSuite = "AES_CM_128_HMAC_SHA1_80";
// The server's own key on both streams (30 bytes: RFC 3711 appendix B.3's key and salt); it sends nothing, so
// only its form matters.
constexpr const char* kServerKey = "4fl6DT4Bi+DWT6MsBt5BOQ7Gda1Jiv7rtpYLOqvm";

// The leg's first offer names PCMU and the re-INVITE after the codec change PCMA: the server answers each with
// the same format on both streams.
std::string server_sdp(std::uint16_t one, std::uint16_t two, int payload, const char* rtpmap) {
    std::string sdp = "v=0\no=srs 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n";
    for (int stream = 1; stream <= 2; ++stream) {
        sdp += "m=audio " + std::to_string(stream == 1 ? one : two) + " RTP/SAVP " + std::to_string(payload) + "\n";
        sdp += "a=rtpmap:" + std::to_string(payload) + " " + rtpmap + "\na=recvonly\na=label:" +
               std::to_string(stream) + "\n";
        sdp += std::string("a=crypto:1 ") + kSuite + " inline:" + kServerKey + "\n";
    }
    return sdp;
}

std::string server_scenario(std::uint16_t one, std::uint16_t two) {
    std::string body = "  <recv request=\"INVITE\"/>\n";
    body += sh::sipp_reply_with_sdp("200 OK", server_sdp(one, two, 0, "PCMU/8000"));
    body += "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n";
    body += sh::sipp_reply_with_sdp("200 OK", server_sdp(one, two, 8, "PCMA/8000"), false);
    body += "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n";
    body += sh::sipp_reply("200 OK", {}, false);
    return sh::sipp_scenario("recording_server", body);
}

struct Peer {
    capi_peer p{};
    std::vector<brenvo_event_t> events;  // records only: their pointers are gone after the callback
    bool saw(std::uint32_t kind, BrenvoHandle call) const {
        for (const auto& e : events) {
            if (e.kind == kind && e.call == call) return true;
        }
        return false;
    }
    BrenvoHandle last_call(std::uint32_t kind) const {
        for (auto e = events.rbegin(); e != events.rend(); ++e) {
            if (e->kind == kind) return e->call;
        }
        return BRENVO_HANDLE_NONE;
    }
};

void on_event(const brenvo_event_t* event, void* user_data) {
    static_cast<Peer*>(user_data)->events.push_back(*event);
}

// One stream as the server's socket sees it.
struct Heard {
    srtp_t srtp = nullptr;
    std::vector<std::uint8_t> key;
    int packets = 0;
    int refused = 0;  // did not unprotect under the offered key
    int gaps = 0;
    std::string first_gap;
    int other_source = 0;
    int wrong_sender = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t last_sequence = 0;
    std::vector<std::uint8_t> payload_types;  // in arrival order, each change once
    std::string sender;
    std::vector<std::pair<std::vector<std::uint8_t>, std::string>> early;

    ~Heard() {
        if (srtp != nullptr) srtp_dealloc(srtp);
    }
    bool keyed(const std::vector<std::uint8_t>& material) {
        key = material;
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        policy.ssrc.type = ssrc_any_inbound;
        policy.key = key.data();
        policy.window_size = 128;
        if (key.size() != 30 || srtp_create(&srtp, &policy) != srtp_err_status_ok) return false;
        for (auto& [packet, from] : early) take(std::move(packet), from);
        early.clear();
        return true;
    }
    // Copies may come before the test has read the keys from the offer: those wait.
    void take(std::vector<std::uint8_t> packet, const std::string& from) {
        if (srtp == nullptr) {
            early.emplace_back(std::move(packet), from);
            return;
        }
        int length = static_cast<int>(packet.size());
        if (length < 12 || (packet[0] >> 6) != 2) return;
        if (srtp_unprotect(srtp, packet.data(), &length) != srtp_err_status_ok) {
            ++refused;
            return;
        }
        const std::uint32_t source = (std::uint32_t{packet[8]} << 24) | (std::uint32_t{packet[9]} << 16) |
                                     (std::uint32_t{packet[10]} << 8) | packet[11];
        const auto sequence = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
        const auto payload_type = static_cast<std::uint8_t>(packet[1] & 0x7f);
        if (packets == 0) {
            ssrc = source;
            sender = from;
        } else {
            if (source != ssrc) ++other_source;
            if (sequence != static_cast<std::uint16_t>(last_sequence + 1)) {
                if (gaps++ == 0) {
                    first_gap = "after copy " + std::to_string(packets) + ": " + std::to_string(last_sequence) +
                                " then " + std::to_string(sequence) + " in payload type " +
                                std::to_string(payload_type);
                }
            }
            if (from != sender) ++wrong_sender;
        }
        if (payload_types.empty() || payload_types.back() != payload_type) payload_types.push_back(payload_type);
        last_sequence = sequence;
        ++packets;
    }
};

// The crypto keys of the offer's media sections, in section order: the master key and salt of each section's
// first "a=crypto" line.
std::vector<std::vector<std::uint8_t>> offered_keys(const std::string& invite) {
    std::vector<std::vector<std::uint8_t>> keys;
    std::size_t at = 0;
    while ((at = invite.find("\nm=audio ", at)) != std::string::npos) {
        const std::size_t next = invite.find("\nm=", at + 1);
        const std::size_t crypto = invite.find("a=crypto:", at);
        if (crypto == std::string::npos || (next != std::string::npos && crypto > next)) {
            keys.emplace_back();
        } else {
            const std::size_t inline_at = invite.find("inline:", crypto) + 7;
            const std::size_t end = invite.find_first_of("|\r\n", inline_at);
            auto key = brenvo::base64_decode(std::string_view(invite).substr(inline_at, end - inline_at));
            keys.push_back(key ? *key : std::vector<std::uint8_t>{});
        }
        at += 1;
    }
    return keys;
}

// The body part of a multipart message whose Content-Type is `type`.
std::string body_part(const std::string& message, const std::string& type) {
    const std::size_t at = message.find("Content-Type: " + type);
    if (at == std::string::npos) return {};
    const std::size_t start = message.find("\r\n\r\n", at);
    if (start == std::string::npos) return {};
    const std::size_t end = message.find("\r\n--", start + 4);
    return message.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4);
}

class RecordingToSipp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sh::have_sipp()) GTEST_SKIP() << "sipp is not installed";
        if (std::string(BRENVO_XMLLINT).empty()) GTEST_SKIP() << "xmllint is not installed";
        ASSERT_EQ(srtp_init(), srtp_err_status_ok);
        ASSERT_EQ(open(alice, "alice", 1), 0);
        ASSERT_EQ(open(bob, "bob", 90), 0);
        for (capi_socket* s : {&this_end, &far_end, &server_one, &server_two}) ASSERT_EQ(capi_udp_open(s), 0);
        routes[0] = alice.p.route;
        routes[1] = bob.p.route;
        ASSERT_EQ(capi_peer_account(&alice.p, &bob.p), BRENVO_STATUS_OK) << capi_last_error();
        ASSERT_EQ(capi_peer_account(&bob.p, &alice.p), BRENVO_STATUS_OK) << capi_last_error();
        start = capi_monotonic_ms();
    }
    void TearDown() override {
        for (BrenvoHandle m : {a_media, b_media}) {
            if (m != BRENVO_HANDLE_NONE) {
                EXPECT_EQ(brenvo_media_release(m), BRENVO_STATUS_OK);
            }
        }
        for (Peer* peer : {&alice, &bob}) {
            if (peer->p.stack != BRENVO_HANDLE_NONE) capi_peer_close(&peer->p);
        }
        for (capi_socket* s : {&this_end, &far_end, &server_one, &server_two}) {
            if (s->fd >= 0) capi_socket_close(s);
        }
        EXPECT_EQ(capi_failures, 0) << "the C harness counted failures";
    }

    int open(Peer& peer, const char* name, std::uint8_t seed) {
        capi_stack_setup setup;
        if (capi_peer_init(&peer.p, name, seed, on_event, &peer, &setup) != 0) return -1;
        // The leg's INVITE with its metadata goes over UDP on loopback.
        setup.config.path_mtu = 9000;
        setup.config.srtp_suites = kSuite;
        setup.config.srtp_suites_len = std::strlen(kSuite);
        return capi_peer_start(&peer.p, &setup);
    }

    std::uint64_t now() const { return 1000 + capi_monotonic_ms() - start; }

    // What alice's stack sends to the server goes out of her SIP socket; the rest is carried between the stacks.
    static void carry_hook(const capi_route* from, const char* destination, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
        auto* self = static_cast<RecordingToSipp*>(user_data);
        if (from->stack != self->alice.p.stack || self->server_address != destination) return;
        const std::string text(reinterpret_cast<const char*>(data), len);
        if (text.rfind("INVITE ", 0) == 0 && self->invites.empty()) self->first_invite = text;
        if (text.rfind("INVITE ", 0) == 0) self->invites.push_back(text);
        EXPECT_EQ(capi_udp_send(&self->alice.p.sip, destination, data, len), 0);
    }

    // Real time passes for `ms`: both stacks polled and their messages carried, sipp's answers handed to alice,
    // and, once the call has media, a 20 ms frame each way with the copies forwarded to the server's sockets.
    void run_for(std::uint64_t ms) {
        const std::uint64_t until = now() + ms;
        std::uint64_t next_frame = now();
        std::array<std::uint8_t, 65536> data{};
        std::array<char, BRENVO_ADDRESS_BYTES> from{};
        while (now() < until) {
            capi_signal(routes, 2, now(), carry_hook, this);
            for (;;) {
                const int got = capi_udp_take(&alice.p.sip, data.data(), data.size(), from.data(), from.size());
                if (got <= 0) break;
                EXPECT_EQ(brenvo_stack_receive_datagram(alice.p.stack, BRENVO_TRANSPORT_MAIN, data.data(),
                                                        static_cast<std::size_t>(got), from.data(),
                                                        std::strlen(from.data()), nullptr, 0, now()),
                          BRENVO_STATUS_OK)
                    << capi_last_error();
            }
            if (a_media != BRENVO_HANDLE_NONE && now() >= next_frame) {
                next_frame += 20;
                frame(alice, a_media);
                frame(bob, b_media);
                forward_copies();
                listen(server_one, heard[0]);
                listen(server_two, heard[1]);
            }
            capi_sleep_ms(2);
        }
    }

    void frame(Peer& peer, BrenvoHandle media) {
        std::array<std::int16_t, 160> mic{};
        std::array<std::int16_t, 160> out{};
        for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<std::int16_t>((i % 16) < 8 ? 4000 : -4000);
        (void)capi_media_frame(&peer.p.media, media, now(), mic.data(), mic.size(), out.data(), out.size());
    }

    // The copies waiting in alice's media, each sent from the socket of its stream.
    void forward_copies() {
        std::array<std::uint8_t, BRENVO_MEDIA_PACKET_BYTES> data{};
        std::array<char, BRENVO_ADDRESS_BYTES> destination{};
        for (;;) {
            brenvo_media_packet_t p;
            std::uint32_t far = 7;
            capi_media_packet(&p, data.data(), data.size(), destination.data());
            ASSERT_EQ(brenvo_media_poll_recording(a_media, &p, &far), BRENVO_STATUS_OK) << capi_last_error();
            if (p.len == 0) break;
            ASSERT_LE(far, 1u);
            EXPECT_EQ(capi_media_send(far == 0 ? &this_end : &far_end, &p), 1);
            ++copies[far];
        }
    }

    static void listen(const capi_socket& socket, Heard& stream) {
        std::array<std::uint8_t, 2048> data{};
        std::array<char, BRENVO_ADDRESS_BYTES> from{};
        for (;;) {
            const int got = capi_udp_take(&socket, data.data(), data.size(), from.data(), from.size());
            if (got <= 0) break;
            stream.take(std::vector<std::uint8_t>(data.begin(), data.begin() + got), from.data());
        }
    }

    void answer_call() {
        brenvo_call_config_t c;
        capi_peer_call_config(&c, &alice.p, bob.p.aor, "PCMU,PCMA");
        c.srtp = BRENVO_SRTP_REQUIRED;
        ASSERT_EQ(brenvo_call_place(alice.p.stack, alice.p.account, &c, &call, now()), BRENVO_STATUS_OK)
            << capi_last_error();
        run_for(200);
        incoming = bob.last_call(BRENVO_EVENT_KIND_INCOMING_CALL);
        ASSERT_NE(incoming, BRENVO_HANDLE_NONE);
        capi_peer_call_config(&c, &bob.p, nullptr, "PCMU,PCMA");
        c.srtp = BRENVO_SRTP_REQUIRED;
        ASSERT_EQ(brenvo_call_answer_with(bob.p.stack, incoming, &c, now()), BRENVO_STATUS_OK) << capi_last_error();
        run_for(200);
        ASSERT_TRUE(alice.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call));
        ASSERT_EQ(brenvo_call_media(alice.p.stack, call, &a_media), BRENVO_STATUS_OK) << capi_last_error();
        ASSERT_EQ(brenvo_call_media(bob.p.stack, incoming, &b_media), BRENVO_STATUS_OK) << capi_last_error();
    }

    Peer alice, bob;
    capi_route routes[2]{};
    capi_socket this_end{-1, 0, {}}, far_end{-1, 0, {}}, server_one{-1, 0, {}}, server_two{-1, 0, {}};
    std::uint64_t start = 0;
    std::string server_address;
    std::string first_invite;
    std::vector<std::string> invites;
    BrenvoHandle call = BRENVO_HANDLE_NONE, incoming = BRENVO_HANDLE_NONE, leg = BRENVO_HANDLE_NONE;
    BrenvoHandle a_media = BRENVO_HANDLE_NONE, b_media = BRENVO_HANDLE_NONE;
    Heard heard[2];
    int copies[2] = {0, 0};
};

TEST_F(RecordingToSipp, CopiesUnprotectUnderTheOfferedKeysAndKeepTheirNumberingAcrossACodecChange) {
    const std::uint16_t port = sh::free_port();
    server_address = "127.0.0.1:" + std::to_string(port);
    sh::Sipp::Options options(server_scenario(server_one.port, server_two.port), port);
    options.limit_s = 30;
    sh::Sipp server("siprec", options);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(sh::wait_udp_bound(port));

    answer_call();
    brenvo_record_config_t r{};
    r.size = sizeof r;
    const std::string uri = "sip:srs@" + server_address;
    r.server = uri.data();
    r.server_len = uri.size();
    r.destination = server_address.data();
    r.destination_len = server_address.size();
    r.this_end = this_end.address;
    r.this_end_len = std::strlen(this_end.address);
    r.far_end = far_end.address;
    r.far_end_len = std::strlen(far_end.address);
    ASSERT_EQ(brenvo_call_record_to(alice.p.stack, call, &r, &leg, now()), BRENVO_STATUS_OK) << capi_last_error();
    run_for(300);
    ASSERT_TRUE(alice.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, leg)) << server.errors();

    // The offer: two SRTP streams, each with a key of its own for the call's suite.
    ASSERT_FALSE(first_invite.empty());
    const auto keys = offered_keys(first_invite);
    ASSERT_EQ(keys.size(), 2u) << first_invite;
    EXPECT_NE(keys[0], keys[1]);
    ASSERT_TRUE(heard[0].keyed(keys[0])) << first_invite;
    ASSERT_TRUE(heard[1].keyed(keys[1])) << first_invite;

    // The metadata beside it is a recording document the schema accepts.
    const std::string metadata = body_part(first_invite, "application/rs-metadata+xml");
    ASSERT_FALSE(metadata.empty()) << first_invite;
    const std::string path = ::testing::TempDir() + "siprec_metadata.xml";
    std::ofstream(path) << metadata;
    setenv("XML_CATALOG_FILES", BRENVO_TEST_DATA "/xml/schemas/catalog.xml", 1);
    const std::string verdict = brenvo::test::run_output(std::string("'") + BRENVO_XMLLINT +
                                                         "' --nonet --noout --schema '" BRENVO_TEST_DATA
                                                         "/xml/schemas/recording.xsd' '" + path + "' 2>&1");
    EXPECT_NE(verdict.find(" validates"), std::string::npos) << verdict << "\n" << metadata;
    std::filesystem::remove(path);

    // A second of the call in PCMU, then the change to PCMA (the leg follows with a re-INVITE), then a second more.
    run_for(1000);
    const int before_change[2] = {heard[0].packets, heard[1].packets};
    const std::string pcma = "PCMA";
    ASSERT_EQ(brenvo_call_change_codecs(alice.p.stack, call, pcma.data(), pcma.size(), now()), BRENVO_STATUS_OK)
        << capi_last_error();
    run_for(1500);
    EXPECT_EQ(invites.size(), 2u) << "the leg's re-INVITE after the codec change";
    if (invites.size() >= 2) {
        EXPECT_NE(invites[1].find("m=audio "), std::string::npos);
    }

    // Stopping: the BYE reaches the server, whose scenario then ends cleanly.
    ASSERT_EQ(brenvo_call_stop_recording_to(alice.p.stack, call, now()), BRENVO_STATUS_OK) << capi_last_error();
    run_for(300);
    const auto code = server.wait(5000);
    EXPECT_EQ(code, std::optional<int>(0)) << server.errors();
    EXPECT_FALSE(alice.saw(BRENVO_EVENT_KIND_CALL_ENDED, call));

    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s == 0 ? "this end's stream" : "the far end's stream");
        const Heard& h = heard[s];
        EXPECT_GE(h.packets, 100) << "copies forwarded: " << copies[s];
        EXPECT_GT(h.packets, before_change[s]) << "copies came after the change";
        EXPECT_EQ(h.refused, 0);
        EXPECT_EQ(h.gaps, 0) << h.first_gap;
        EXPECT_EQ(h.other_source, 0);
        EXPECT_EQ(h.wrong_sender, 0);
        EXPECT_EQ(h.sender, std::string(s == 0 ? this_end.address : far_end.address));
        EXPECT_EQ(h.payload_types, (std::vector<std::uint8_t>{0, 8}));
    }
    EXPECT_NE(heard[0].ssrc, heard[1].ssrc);
}

}  // namespace
