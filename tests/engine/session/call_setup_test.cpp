// A call's media session from creation to running media: placing, answering
// and ringing through a stand-in call logic, then the agreed pair applied.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "engine/session/answer.h"
#include "engine/session/apply.h"
#include "engine/session/create.h"
#include "fake_calls.h"
#include "engine/engine.h"

namespace brenvo::engine::session {
namespace {

using testing::FakeCalls;
using testing::make_session_engine;

// This end's address in all tests. Answers are expected to carry its port 40000, and the RTCP
// cname is expected to hold its host without the port.
const SocketAddress kMedia = *SocketAddress::parse("192.0.2.1:40000");

// A text that fails to parse marks the test failed but does not stop it; the caller then gets an
// empty description, so a later index into `media` relies on the text being valid.
sdp::SessionDescription parse(const std::string& text) {
    auto d = sdp::parse_default(as_bytes(text));
    EXPECT_TRUE(d) << text;
    return d ? *d : sdp::SessionDescription{};
}

// Builds the key parameter of an `a=crypto` line: base64 over master key and salt joined together.
// The length must fit the suite: 30 bytes for AES_CM_128 (16 key + 14 salt), 28 for
// AEAD_AES_128_GCM (16 + 12).
std::string key(std::size_t bytes, std::uint8_t fill) {
    return "inline:" + base64_encode(std::vector<std::uint8_t>(bytes, fill));
}

// A well-formed SHA-256 fingerprint value.
std::string fingerprint() {
    std::string out = "sha-256 ";
    // SHA-256 gives 32 octets, so 32 hex pairs are written; the first has no colon before it,
    // which leaves 31 colons and none at either end.
    for (int i = 0; i < 32; ++i) out += i == 0 ? "AB" : ":AB";
    return out;
}

const std::string kHead = "v=0\r\no=- 9 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n";

// googletest builds a new fixture for each test, so engine, fake call logic and event queue start
// fresh and call numbers may repeat between tests. Within one test they carry over from step to
// step, and `now` stands still unless a test moves it.
struct Fixture : ::testing::Test {
    Engine engine = make_session_engine();
    FakeCalls calls;
    Instant now = Instant::from_millis(5000);

    // Starts from the default codec configuration and sets just the two keying choices; a test
    // that needs other suites, codecs or addresses changes the returned copy before passing it on.
    MediaPolicy policy(SrtpMode mode, IceMode ice = IceMode::Off) {
        MediaPolicy p;
        p.config = default_codec_config();
        p.config.srtp = mode;
        p.config.ice = ice;
        return p;
    }
    // Returns the events of one call but empties the queue for all calls. Calling it after each
    // `apply_negotiation` keeps events of an earlier step out of the next check; calling it twice
    // in a row gives an empty second result.
    std::vector<MediaEvent> events_of(std::uint32_t call) {
        std::vector<MediaEvent> out;
        for (auto& [id, e] : engine.media_events) {
            if (id == call) out.push_back(e);
        }
        engine.media_events.clear();
        return out;
    }
    static MediaEventKind kind(const MediaEvent& e) { return media_event_kind(e); }
    // An incoming call's record as the INVITE leaves it.
    void incoming(std::uint32_t call, const std::string& offer, CodecConfig config = default_codec_config()) {
        CallSession s;
        s.codec_config = std::move(config);
        s.far_end = parse(offer);
        // The session id, SSRC and first sequence number must exist before the answer is written,
        // since the answer and later the RTP stream both take them from this record.
        s.numbers = draw_session_numbers(calls.identifiers());
        insert_session(engine, call, std::move(s));
    }
    // `at` throws for an unknown call instead of creating an empty record, so a wrong id fails the
    // test at once.
    CallSession& session(std::uint32_t call) { return engine.media_sessions.calls.at(call); }
    // Usable only once media has been built; before that, `engine.calls` has no entry and `at`
    // throws.
    call_media::CallMedia& media(std::uint32_t call) { return *engine.calls.at(call); }
};

// Placing a call only sends an offer and records the session. Media appears when the far end's
// description is put into the record and `apply_negotiation` runs, which the test does by hand in
// place of the signalling.
TEST_F(Fixture, PlacedSdesCallRunsOnTheFarEndsAnswer) {
    auto placed = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, policy(SrtpMode::Offered), now);
    ASSERT_TRUE(placed) << placed.error().message();
    const std::uint32_t id = *placed;
    const auto offer = parse(*calls.last("place")->body);
    EXPECT_EQ(offer.media[0].proto, "RTP/SAVP");
    ASSERT_TRUE(engine.media_sessions.calls.contains(id));
    EXPECT_EQ(session(id).version, 1U);
    EXPECT_EQ(engine.setup_records.at(id).local_media, kMedia);
    EXPECT_FALSE(engine.calls.contains(id)) << "no media before the answer";

    // The far end takes the second line (AES_CM_128_HMAC_SHA1_80, tag 2) and PCMU.
    session(id).far_end = parse(kHead + "m=audio 6000 RTP/SAVP 0\r\na=crypto:2 AES_CM_128_HMAC_SHA1_80 " +
                                key(30, 0x33) + "\r\n");
    apply_negotiation(engine, id, now);
    auto events = events_of(id);
    // The count is asserted, not just expected, because the next lines index the first event.
    ASSERT_EQ(events.size(), 1U);
    ASSERT_EQ(kind(events[0]), MediaEventKind::Started) << (kind(events[0]) == MediaEventKind::Failed
                                                                  ? events[0].get<MediaEventKinds::Failed>()->error.message()
                                                                  : "");
    EXPECT_EQ(events[0].get<MediaEventKinds::Started>()->codec, media::CodecKind::Pcmu);
    call_media::CallMedia& m = media(id);
    // The far end answered with tag 2, so the suite in use must come from that line of the offer
    // and not simply from the first one.
    EXPECT_EQ(std::get<call_media::SdesKeyed>(m.keying).suite, srtp::SrtpSuite::AesCm80);
    EXPECT_TRUE(std::holds_alternative<srtp::SrtpSession>(m.stream.srtp));
    EXPECT_EQ(m.stream.remote, *SocketAddress::parse("198.51.100.5:6000"));
    // SSRC and first sequence number are those drawn when the call was created; the stream must
    // not draw its own.
    EXPECT_EQ(m.stream.ssrc, session(id).numbers.ssrc);
    EXPECT_EQ(m.stream.next_sequence, session(id).numbers.sequence);
    EXPECT_EQ(m.stream.cname, "brenvo@192.0.2.1");

    // The same pair again changes nothing; a new far-end port is a change.
    apply_negotiation(engine, id, now);
    EXPECT_TRUE(events_of(id).empty());
    // Only the far end's half of the pair is edited. That is enough to make the pair differ from
    // the one applied last, and the running media is updated in place with a Changed event.
    session(id).far_end->media[0].port = 6002;
    apply_negotiation(engine, id, now);
    events = events_of(id);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(kind(events[0]), MediaEventKind::Changed);
    EXPECT_EQ(media(id).stream.remote.port(), 6002);
}

// Regression: a renegotiation that kept the codec left the running media on the
// payload numbers and telephone events of the first exchange.
TEST_F(Fixture, ARenegotiationKeepingTheCodecTakesItsNewNumbersAndEvents) {
    // The first exchange has Opus under 96 and no telephone-event line, so the later rows must
    // both renumber the codec and bring in events that were absent at the start.
    incoming(50, kHead + "m=audio 6000 RTP/AVP 96 0\r\na=rtpmap:96 opus/48000/2\r\n");
    ASSERT_TRUE(answer_offer(engine, calls, 50, kMedia, policy(SrtpMode::NotOffered), now));
    apply_negotiation(engine, 50, now);
    ASSERT_EQ(kind(events_of(50).at(0)), MediaEventKind::Started);
    ASSERT_EQ(media(50).codec, media::CodecKind::Opus);
    ASSERT_FALSE(media(50).events_agreed);

    struct Case {
        std::string name, reoffer;
        std::uint8_t codec;                  // the far end's number, now also this end's
        std::optional<std::uint8_t> events;  // the same on both sides
    };
    // The rows run in order on one call, each as a change from the row before: 96 to 111 with
    // events on 101, then events from 101 to 100 with Opus still on 111, then events gone.
    // Reordering them changes what is tested.
    const Case cases[] = {
        {"opus renumbered, events added",
         "m=audio 6000 RTP/AVP 111 0 101\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/48000\r\n",
         111, 101},
        {"events renumbered", "m=audio 6000 RTP/AVP 111 0 100\r\na=rtpmap:111 opus/48000/2\r\n"
                              "a=rtpmap:100 telephone-event/48000\r\n",
         111, 100},
        {"events dropped", "m=audio 6000 RTP/AVP 111 0\r\na=rtpmap:111 opus/48000/2\r\n", 111, std::nullopt},
    };
    // The session version counts up from 1, so the three answers carry 2, 3 and 4 while the
    // session id stays the same, as SDP requires of a changed description.
    std::uint64_t version = 1;
    for (const Case& c : cases) {
        // The re-offer and this end's answer to it, as the exchange leaves them.
        const auto offer = parse(kHead + c.reoffer);
        // The answer is negotiated directly, without `answer_offer`, so nothing passes through the
        // fake call logic here.
        auto answer = negotiate_answer(session(50).codec_config, offer, kMedia, session(50).numbers.session_id,
                                       ++version, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_TRUE(answer) << c.name;
        // Both halves of the pair have to be stored before `apply_negotiation`, which reads them
        // from the record.
        session(50).far_end = offer;
        session(50).local = std::move(*answer);
        apply_negotiation(engine, 50, now);
        const auto events = events_of(50);
        ASSERT_EQ(events.size(), 1U) << c.name;
        EXPECT_EQ(kind(events[0]), MediaEventKind::Changed) << c.name;
        const call_media::CallMedia& m = media(50);
        EXPECT_EQ(m.codec, media::CodecKind::Opus) << c.name;
        // Sending, the codec's own number and the accepted set are kept in separate fields, so
        // each is checked: updating one and leaving another at 96 would break one direction of the
        // audio.
        EXPECT_EQ(m.stream.payload_type, c.codec) << c.name << ": sent with the far end's number";
        EXPECT_EQ(m.wire_payload_type, c.codec) << c.name;
        EXPECT_EQ(m.codec_payload_type, c.codec) << c.name << ": played out under this end's number";
        EXPECT_TRUE(m.stream.accepted.contains(c.codec)) << c.name;
        EXPECT_EQ(m.events_agreed, c.events.has_value()) << c.name;
        if (c.events) {
            EXPECT_EQ(m.event_payload_type, *c.events) << c.name;
            EXPECT_TRUE(m.stream.accepted.contains(*c.events)) << c.name;
            ASSERT_TRUE(m.event_receiver) << c.name;
            EXPECT_EQ(m.event_receiver->payload_type, *c.events) << c.name;
        } else {
            EXPECT_FALSE(m.event_receiver) << c.name;
            // 100 was the events number of the row before. Finding it still accepted would mean
            // that the set had been added to and not rebuilt.
            EXPECT_FALSE(m.stream.accepted.contains(100)) << c.name;
        }
    }
}

// Regression: a renegotiation that kept the codec left RTCP going to the far
// end's first RTCP address, wherever its RTP had moved.
TEST_F(Fixture, ARenegotiationMovesTheRtcpDestinationWithTheFarEnd) {
    auto placed = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, policy(SrtpMode::NotOffered), now);
    ASSERT_TRUE(placed);
    const std::uint32_t id = *placed;
    session(id).far_end = parse(kHead + "m=audio 6000 RTP/AVP 0\r\n");
    apply_negotiation(engine, id, now);
    ASSERT_EQ(kind(events_of(id).at(0)), MediaEventKind::Started);
    ASSERT_EQ(media(id).rtcp_destination, call_media::RtcpDestination::Separate);
    // Without `a=rtcp` or multiplexing, RTCP goes to the port above RTP: 6000 gives 6001.
    ASSERT_EQ(media(id).rtcp_address.to_string(), "198.51.100.5:6001");

    struct Case {
        std::string name, connection, section;
        std::optional<std::string> rtcp;  // none: no RTCP sent
    };
    // Order matters here too: each row must differ from the one before to yield a Changed event.
    // The later rows alternate between payload types 0 and 8, so each of them changes the codec,
    // while the first five stay on 0 and cover the path that keeps it.
    const Case cases[] = {
        {"a new RTP port, RTCP on the port above it", "198.51.100.5", "m=audio 7000 RTP/AVP 0\r\n",
         "198.51.100.5:7001"},
        {"a new address", "203.0.113.4", "m=audio 7000 RTP/AVP 0\r\n", "203.0.113.4:7001"},
        {"a=rtcp with its own address (RFC 3605)", "203.0.113.4",
         "m=audio 7000 RTP/AVP 0\r\na=rtcp:7555 IN IP4 203.0.113.9\r\n", "203.0.113.9:7555"},
        {"hold by the null address", "0.0.0.0", "m=audio 7000 RTP/AVP 0\r\n", std::nullopt},
        {"resumed", "203.0.113.4", "m=audio 7000 RTP/AVP 0\r\n", "203.0.113.4:7001"},
        // A codec change rebuilds the codec, and RTCP must move with it too.
        {"a codec change with a new port", "203.0.113.4", "m=audio 8000 RTP/AVP 8\r\n", "203.0.113.4:8001"},
        {"a codec change with a=rtcp", "203.0.113.4", "m=audio 8000 RTP/AVP 0\r\na=rtcp:8555 IN IP4 203.0.113.7\r\n",
         "203.0.113.7:8555"},
        {"a codec change on hold by the null address", "0.0.0.0", "m=audio 8000 RTP/AVP 8\r\n", std::nullopt},
        {"a codec change resuming", "203.0.113.4", "m=audio 9000 RTP/AVP 0\r\n", "203.0.113.4:9001"},
    };
    for (const Case& c : cases) {
        // The header is written out and not taken from `kHead` because the connection address
        // differs from row to row.
        session(id).far_end = parse("v=0\r\no=- 9 2 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 " + c.connection +
                                    "\r\nt=0 0\r\n" + c.section);
        apply_negotiation(engine, id, now);
        ASSERT_EQ(kind(events_of(id).at(0)), MediaEventKind::Changed) << c.name;
        const call_media::CallMedia& m = media(id);
        if (!c.rtcp) {
            EXPECT_EQ(m.rtcp_destination, call_media::RtcpDestination::None) << c.name;
            continue;
        }
        EXPECT_EQ(m.rtcp_destination, call_media::RtcpDestination::Separate) << c.name;
        EXPECT_EQ(m.rtcp_address.to_string(), *c.rtcp) << c.name;
    }
}

// G.722 samples at 16000 Hz, but its RTP clock is fixed at 8000 Hz by the RTP audio profile. A far
// end that writes 16000 in its rtpmap must still be matched, and the written rate must not reach
// the timestamps.
TEST_F(Fixture, AFarEndWritingG722At16000RunsAn8000HzClock) {
    auto placed = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, policy(SrtpMode::NotOffered), now);
    ASSERT_TRUE(placed);
    session(*placed).far_end = parse(kHead + "m=audio 6000 RTP/AVP 9 101\r\na=rtpmap:9 G722/16000\r\n"
                                     "a=rtpmap:101 telephone-event/8000\r\n");
    apply_negotiation(engine, *placed, now);
    ASSERT_EQ(kind(events_of(*placed).at(0)), MediaEventKind::Started);
    const auto& m = media(*placed);
    EXPECT_EQ(m.codec, media::CodecKind::G722);
    EXPECT_EQ(m.rtp_clock, 8000U);
    EXPECT_EQ(m.stream.clock_rate, 8000U) << "RTCP timestamps and jitter count at 8000 Hz";
    // 20 ms at 8000 Hz is 160 ticks; taking the written 16000 would give 320 and make timestamps
    // run at twice the right speed.
    EXPECT_EQ(m.frame_ticks, 160U);
}

// Audio is at index 1 behind a video section that gets refused, so the keying, the port and the
// ICE lines of the answer must all follow the audio section's index and not assume the first one.
TEST_F(Fixture, AnswersAVideoThenAudioOfferWithEachKeying) {
    struct Case {
        SrtpMode mode;
        IceMode ice;
        std::string audio;  // the offered audio section (index 1)
        std::string expect; // "sdes", "dtls" or "ice"
    };
    // ICE asks for a ufrag of at least 4 characters and a password of at least 22; these have 4
    // and 24.
    const std::string ice_lines =
        "a=ice-ufrag:farU\r\na=ice-pwd:farpasswordfarpassword12\r\n"
        "a=candidate:1 1 UDP 2130706431 198.51.100.5 6000 typ host\r\n";
    const Case cases[] = {
        {SrtpMode::Offered, IceMode::Off,
         "m=audio 6000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + key(30, 0x44) + "\r\n", "sdes"},
        {SrtpMode::Dtls, IceMode::Off,
         "m=audio 6000 UDP/TLS/RTP/SAVP 0\r\na=rtcp-mux\r\na=setup:actpass\r\na=fingerprint:" + fingerprint() +
             "\r\n",
         "dtls"},
        {SrtpMode::NotOffered, IceMode::Offered, "m=audio 6000 RTP/AVP 0\r\na=rtcp-mux\r\n" + ice_lines, "ice"},
    };
    std::uint32_t call = 7;
    for (const Case& c : cases) {
        ++call;
        CodecConfig config = default_codec_config();
        // The mode is set both in the call's record and, below, in the policy handed to
        // `answer_offer`, so the two agree.
        config.srtp = c.mode;
        config.ice = c.ice;
        incoming(call, kHead + "m=video 7000 RTP/AVP 31\r\na=rtpmap:31 H261/90000\r\n" + c.audio, config);
        auto answered = answer_offer(engine, calls, call, kMedia, policy(c.mode, c.ice), now);
        ASSERT_TRUE(answered) << c.expect << ": " << answered.error().message();
        const auto answer = parse(*calls.last("answer")->body);
        ASSERT_EQ(answer.media.size(), 2U);
        // A refused section keeps its place with port 0, because an SDP answer must have as many
        // sections as the offer, in the same order.
        EXPECT_EQ(answer.media[0].port, 0) << c.expect;
        EXPECT_EQ(answer.media[1].port, 40000) << c.expect;
        apply_negotiation(engine, call, now);
        const auto events = events_of(call);
        // Only the first event is examined, so further events after Started do not fail the test.
        ASSERT_FALSE(events.empty()) << c.expect;
        ASSERT_EQ(kind(events[0]), MediaEventKind::Started)
            << c.expect << ": "
            << (kind(events[0]) == MediaEventKind::Failed ? events[0].get<MediaEventKinds::Failed>()->error.message() : "");
        const auto& m = media(call);
        if (c.expect == "sdes") {
            EXPECT_TRUE(sdp::media_has_attribute(answer.media[1], "crypto"));
            EXPECT_TRUE(std::holds_alternative<srtp::SrtpSession>(m.stream.srtp));
        } else if (c.expect == "dtls") {
            // The offer's `actpass` leaves the choice to the answerer, which takes the active role
            // and so starts the handshake.
            EXPECT_EQ(*sdp::media_attribute(answer.media[1], "setup")->value, "active");
            EXPECT_TRUE(m.link.has_value());
            // Media counts as started before the DTLS handshake has finished; until then the
            // stream holds a waiting state in place of an SRTP session.
            EXPECT_TRUE(std::holds_alternative<rtp::AwaitingKeys>(m.stream.srtp));
        } else {
            EXPECT_TRUE(sdp::media_has_attribute(answer.media[1], "ice-ufrag"));
            // The ICE lines belong to the accepted section alone.
            EXPECT_FALSE(sdp::media_has_attribute(answer.media[0], "ice-ufrag"));
            EXPECT_TRUE(std::holds_alternative<std::unique_ptr<call_media::FullIce>>(m.ice));
        }
    }
}

TEST_F(Fixture, SrtpRefusalsSend488) {
    CodecConfig required = default_codec_config();
    required.srtp = SrtpMode::Required;
    // Plain RTP/AVP without a crypto line offers no way to key SRTP, which a policy of Required
    // cannot accept.
    incoming(3, kHead + "m=audio 6000 RTP/AVP 0\r\n", required);
    auto r = answer_offer(engine, calls, 3, kMedia, policy(SrtpMode::Required), now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CallMediaError{CallMediaError::SrtpRequired{}});
    ASSERT_NE(calls.last("reject"), nullptr);
    EXPECT_EQ(calls.last("reject")->status, 488);
    // A refusal must leave the record without a local description, or a later step could take the
    // call as answered.
    EXPECT_FALSE(session(3).local) << "nothing recorded";

    // The offer has only a GCM suite while the policy below allows only AES_CM_128_HMAC_SHA1_80.
    // Even under BestEffort this is an error and not a fall back to plain RTP, since the far end
    // did offer keys.
    incoming(4, kHead + "m=audio 6000 RTP/AVP 0\r\na=crypto:1 AEAD_AES_128_GCM " + key(28, 1) + "\r\n");
    MediaPolicy best = policy(SrtpMode::BestEffort);
    best.config.srtp_suites = std::vector<srtp::SrtpSuite>{srtp::SrtpSuite::AesCm80};
    auto u = answer_offer(engine, calls, 4, kMedia, std::move(best), now);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), CallMediaError{CallMediaError::UnusableKeying{}});
}

TEST_F(Fixture, DtlsSetupChosenFromTheOffer) {
    // Two octets are enough because the test stops at the answer and never applies the pair, so no
    // handshake checks the value.
    const std::string fp = "a=fingerprint:sha-256 AB:CD\r\n";
    struct Case {
        std::string setup_line;
        std::optional<std::string> answer;  // none: DtlsRole
    };
    // The answer takes the opposite role to the offer. The value is matched without regard to
    // case, a missing line counts as active and so gives passive, holdconn is answered with
    // itself, and an unknown word is refused.
    const Case cases[] = {{"a=setup:ACTIVE\r\n", "passive"},
                          {"", "passive"},
                          {"a=setup:passive\r\n", "active"},
                          {"a=setup:holdconn\r\n", "holdconn"},
                          {"a=setup:sideways\r\n", std::nullopt}};
    std::uint32_t call = 20;
    for (const Case& c : cases) {
        ++call;
        incoming(call, kHead + "m=audio 6000 UDP/TLS/RTP/SAVP 0\r\n" + c.setup_line + fp);
        auto r = answer_offer(engine, calls, call, kMedia, policy(SrtpMode::Dtls), now);
        if (!c.answer) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CallMediaError{CallMediaError::DtlsRole{}});
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*sdp::media_attribute(parse(*calls.last("answer")->body).media[0], "setup")->value, *c.answer);
        EXPECT_EQ(session(call).setup, c.answer);
        // Set because this end answered an offer; it stays false when this end's 200 carries the
        // offer instead.
        EXPECT_TRUE(session(call).answered);
    }
    // Both allowed suites are AES-256 in counter mode, which leaves no protection profile to
    // propose for DTLS. The call must fail while the offer is being made, before anything goes
    // out.
    MediaPolicy only256 = policy(SrtpMode::Dtls);
    only256.config.srtp_suites = std::vector<srtp::SrtpSuite>{srtp::SrtpSuite::Aes256Cm80, srtp::SrtpSuite::Aes256Cm32};
    // The rows above have already sent answers through the same fake, so the count is compared
    // with its value here and not with zero.
    const std::size_t before = calls.sent.size();
    auto p = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(only256), now);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), CallMediaError{CallMediaError::DtlsProfile{}});
    EXPECT_EQ(calls.sent.size(), before) << "nothing sent";
}

// Ringing with a description builds media by itself: no `apply_negotiation` is called, yet the
// Started event is there. The later answer has to repeat the same text, since media already runs
// on it.
TEST_F(Fixture, RingingWithMediaBuildsMediaAtOnceAndTheAnswerRepeatsIt) {
    incoming(30, kHead + "m=audio 6000 RTP/AVP 0\r\n");
    ASSERT_TRUE(ring_media(engine, calls, 30, kMedia, policy(SrtpMode::NotOffered), now));
    EXPECT_TRUE(engine.calls.contains(30));
    EXPECT_EQ(kind(events_of(30).at(0)), MediaEventKind::Started);
    // Copied now because the following requests add more entries to the fake's record.
    const std::string early = *calls.last("ring")->body;
    auto again = ring_media(engine, calls, 30, kMedia, policy(SrtpMode::NotOffered), now);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "user agent: the call is ringing");
    ASSERT_TRUE(answer_offer(engine, calls, 30, kMedia, policy(SrtpMode::NotOffered), now));
    EXPECT_EQ(calls.last("answer")->body, early);
    // With reliable provisional responses the far end has already received the answer in the
    // ringing response, so the final response must not carry a second one.
    calls.rel100 = true;
    ASSERT_TRUE(answer_offer(engine, calls, 30, kMedia, policy(SrtpMode::NotOffered), now));
    EXPECT_EQ(calls.last("answer")->body, std::nullopt) << "100rel: the 200 carries no body";

    // A record without a far-end description has nothing to answer while ringing and gives
    // NoDescription; a call with no record at all, such as 99 below, gives NoSuchCall.
    CallSession none;
    insert_session(engine, 31, std::move(none));
    auto no_offer = ring_media(engine, calls, 31, kMedia, policy(SrtpMode::NotOffered), now);
    EXPECT_EQ(no_offer.error(), CallMediaError{CallMediaError::NoDescription{}});
    EXPECT_EQ(answer_offer(engine, calls, 99, kMedia, policy(SrtpMode::NotOffered), now).error(),
              CallMediaError{CallMediaError::NoSuchCall{}});
}

// With no offer in the INVITE the roles swap: the 200 carries this end's offer and the far end
// answers it afterwards. In ICE the offering side is the controlling one, and `answered` stays
// false because this end has answered nothing.
TEST_F(Fixture, AnInviteWithoutOfferIsAnsweredWithAnOfferAsControllingIce) {
    CallSession s;
    s.codec_config = default_codec_config();
    insert_session(engine, 40, std::move(s));
    ASSERT_TRUE(answer_offer(engine, calls, 40, kMedia, policy(SrtpMode::NotOffered, IceMode::Offered), now));
    const auto offer = parse(*calls.last("answer")->body);
    EXPECT_TRUE(sdp::media_has_attribute(offer.media[0], "ice-ufrag"));
    ASSERT_TRUE(session(40).local_ice);
    EXPECT_TRUE(session(40).local_ice->controlling);
    EXPECT_FALSE(session(40).answered);
}

TEST_F(Fixture, AdvertisedAddressAndRelaysGoingBack) {
    MediaPolicy mapped = policy(SrtpMode::NotOffered);
    // The mapped address is what the far end must send to, so it goes into the description, while
    // `media_address` in the record stays the local one. The mapped call also offers rtcp-mux,
    // which the plain call below does not.
    mapped.mapped = *SocketAddress::parse("203.0.113.9:50000");
    auto placed = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(mapped), now);
    ASSERT_TRUE(placed);
    const auto offer = parse(*calls.last("place")->body);
    EXPECT_EQ(offer.connection->address, "203.0.113.9");
    EXPECT_EQ(offer.media[0].port, 50000);
    EXPECT_TRUE(sdp::media_has_attribute(offer.media[0], "rtcp-mux"));
    EXPECT_EQ(session(*placed).media_address, kMedia);

    const auto plain = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, policy(SrtpMode::NotOffered), now);
    EXPECT_FALSE(sdp::media_has_attribute(parse(*calls.last("place")->body).media[0], "rtcp-mux"));
    EXPECT_FALSE(session(*plain).advertised_address);

    // The call logic refuses: no record, and the relay comes back.
    MediaPolicy relayed = set_media_setup(policy(SrtpMode::NotOffered),
                                          MediaRelay{turn::TurnClient(turn::TurnSettings{}), kMedia,
                                                     *SocketAddress::parse("198.51.100.7:3478")});
    // Set only after the two calls above were placed, as it makes the next placement fail.
    calls.refuse = AgentError{1, "too many dialogs"};
    const std::size_t records = engine.media_sessions.calls.size();
    // The relay moves into the call along with the policy, so on a refusal the caller no longer
    // holds it. It must come back through `engine.call_setups`, or the TURN client would be lost.
    auto refused = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(relayed), now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "user agent: too many dialogs");
    EXPECT_EQ(engine.media_sessions.calls.size(), records);
    ASSERT_EQ(engine.call_setups.size(), 1U);
    EXPECT_TRUE(engine.call_setups.front().relay.has_value());
}

// SDES puts the SRTP keys into the SDP itself, so anyone who can read the signalling can read
// them. Over signalling that is not secure, the call is placed with its warning flag set, or
// refused when `sdes_tls_only` is on; over secure signalling no warning is due.
TEST_F(Fixture, SdesWarningIsLoggedOncePerCall) {
    auto placed = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, policy(SrtpMode::Offered), now);
    ASSERT_TRUE(placed);
    EXPECT_TRUE(session(*placed).sdes_warned);
    MediaPolicy tls_only = policy(SrtpMode::Offered);
    tls_only.config.sdes_tls_only = true;
    auto refused = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(tls_only), now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CallMediaError{CallMediaError::KeysWouldTravelInClear{}});
    calls.secure = true;
    auto secure = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, policy(SrtpMode::Offered), now);
    EXPECT_FALSE(session(*secure).sdes_warned);
}

TEST_F(Fixture, BuildRefusals) {
    struct Case {
        std::string codec;
        std::uint32_t frame_ms;
        Duration render_delay;
        std::optional<CallMediaError> error;
    };
    // The render delay limit includes its end: exactly 500 ms starts, one nanosecond more fails.
    // Opus has 20 and 40 ms frames but none of 30, so that row fails with the duration given in
    // microseconds, 30000.
    const Case cases[] = {
        {"PCMU", 20, Duration::from_millis(500), std::nullopt},
        {"PCMU", 20, Duration::from_nanos(500'000'001),
         CallMediaError{CallMediaError::RenderDelayTooLong{Duration::from_nanos(500'000'001), Duration::from_millis(500)}}},
        {"opus", 30, Duration(), CallMediaError{CallMediaError::Codec{media::CodecError::unsupported_frame(30000)}}},
    };
    for (const Case& c : cases) {
        MediaPolicy p = policy(SrtpMode::NotOffered);
        p.config.codecs = {c.codec == "opus" ? media::CodecKind::Opus : media::CodecKind::Pcmu};
        p.config.frame_ms = c.frame_ms;
        p.settings.render_delay = c.render_delay;
        auto placed = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(p), now);
        // Placing succeeds even for the bad settings; they come to light when `apply_negotiation`
        // builds the media, and are reported as a Failed event and not as a return value.
        ASSERT_TRUE(placed);
        // 96 is a dynamic payload type and means nothing without its rtpmap line, whereas 0 is
        // statically PCMU.
        const std::string format = c.codec == "opus" ? "96\r\na=rtpmap:96 opus/48000/2\r\n" : "0\r\n";
        session(*placed).far_end = parse(kHead + "m=audio 6000 RTP/AVP " + format);
        apply_negotiation(engine, *placed, now);
        const auto events = events_of(*placed);
        ASSERT_EQ(events.size(), 1U);
        if (!c.error) {
            EXPECT_EQ(kind(events[0]), MediaEventKind::Started);
        } else {
            ASSERT_EQ(kind(events[0]), MediaEventKind::Failed);
            EXPECT_EQ(events[0].get<MediaEventKinds::Failed>()->error, *c.error);
            // A failed build must leave no half-made media behind in the engine.
            EXPECT_FALSE(engine.calls.contains(*placed));
        }
    }
    EXPECT_EQ(CallMediaError{CallMediaError::Codec{media::CodecError::unsupported_frame(30000)}}.message(),
              "codec: 30000 us is not a frame duration Opus cuts");
}

TEST_F(Fixture, IceOfferedWithoutFarEndIceRunsWithoutRequiredRefuses) {
    for (const IceMode mode : {IceMode::Offered, IceMode::Required}) {
        auto placed = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, policy(SrtpMode::NotOffered, mode), now);
        ASSERT_TRUE(placed);
        // The far end's answer has no ICE lines at all. Offered then runs on the plain address
        // with no ICE state, while Required turns the same answer into a failure.
        session(*placed).far_end = parse(kHead + "m=audio 6000 RTP/AVP 0\r\n");
        apply_negotiation(engine, *placed, now);
        const auto events = events_of(*placed);
        ASSERT_EQ(events.size(), 1U);
        if (mode == IceMode::Offered) {
            EXPECT_EQ(kind(events[0]), MediaEventKind::Started);
            EXPECT_TRUE(std::holds_alternative<std::monostate>(media(*placed).ice));
        } else {
            EXPECT_EQ(events[0].get<MediaEventKinds::Failed>()->error, CallMediaError{CallMediaError::IceRequired{}});
        }
    }
}

}  // namespace
}  // namespace brenvo::engine::session
