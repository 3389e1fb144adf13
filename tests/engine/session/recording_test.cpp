// Recording a call to a recording server: the two streams' keys, the offer,
// the metadata a hold trims, and the server's answer read into targets.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "engine/engine.h"
#include "engine/session/siprec.h"
#include "fake_calls.h"

namespace brenvo::siprec {
namespace {

using srtp::SrtpSuite;

std::vector<SrtpSuite> suites_of(const std::vector<session::SdesKey>& keys) {
    std::vector<SrtpSuite> out;
    for (const auto& k : keys) out.push_back(k.suite);
    return out;
}

TEST(RecordingKeys, OnlySuitesAtLeastAsStrongAsTheCallsOwn) {
    endpoint::IdentifierGenerator g{endpoint::Identifier{8}, 0, true};
    session::CodecConfig settings = session::default_codec_config();
    settings.srtp_suites = std::vector<SrtpSuite>{SrtpSuite::AesCm32, SrtpSuite::AesCm80, SrtpSuite::AeadAes128Gcm,
                                                  SrtpSuite::AeadAes256Gcm};
    struct Case {
        std::optional<SrtpSuite> running;
        std::vector<SrtpSuite> offered;
    };
    const Case cases[] = {
        {SrtpSuite::AesCm32, {SrtpSuite::AesCm32, SrtpSuite::AesCm80, SrtpSuite::AeadAes128Gcm, SrtpSuite::AeadAes256Gcm}},
        {SrtpSuite::AesCm80, {SrtpSuite::AesCm80, SrtpSuite::AeadAes128Gcm, SrtpSuite::AeadAes256Gcm}},
        {SrtpSuite::AeadAes128Gcm, {SrtpSuite::AeadAes128Gcm, SrtpSuite::AeadAes256Gcm}},
        {SrtpSuite::AeadAes256Gcm, {SrtpSuite::AeadAes256Gcm}},
        {SrtpSuite::Aes256Cm80, {SrtpSuite::AeadAes256Gcm}},
        {std::nullopt, {SrtpSuite::AesCm32, SrtpSuite::AesCm80, SrtpSuite::AeadAes128Gcm, SrtpSuite::AeadAes256Gcm}},
    };
    for (const Case& c : cases) EXPECT_EQ(suites_of(sdes_keys(g, settings, c.running)), c.offered);
    // Nothing strong enough in the order: the running suite alone.
    settings.srtp_suites = std::vector<SrtpSuite>{SrtpSuite::AesCm32};
    EXPECT_EQ(suites_of(sdes_keys(g, settings, SrtpSuite::AeadAes256Gcm)),
              std::vector<SrtpSuite>{SrtpSuite::AeadAes256Gcm});
}

TEST(RecordingOffer, TwoSendOnlyStreamsAndTheServersAnswer) {
    endpoint::IdentifierGenerator g{endpoint::Identifier{8}, 0, true};
    const session::PayloadFormat pcmu{sdp::Rtpmap{0, "PCMU", 8000, std::nullopt}, std::nullopt};
    RecordingLeg::Configuration config{"sip:srs@example.com", std::nullopt, *SocketAddress::parse("192.0.2.1:30000"),
                                       *SocketAddress::parse("192.0.2.1:30002")};
    const auto plain = write_offer(pcmu, config, 5, std::nullopt);
    ASSERT_EQ(plain.media.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(plain.media[i].proto, "RTP/AVP");
        EXPECT_FALSE(plain.media[i].connection) << "same address as this end's: no connection line";
        EXPECT_TRUE(sdp::media_has_attribute(plain.media[i], "sendonly"));
        EXPECT_EQ(*sdp::media_attribute(plain.media[i], "label")->value, i == 0 ? "1" : "2");
    }
    EXPECT_EQ(plain.media[1].port, 30002);

    config.far = *SocketAddress::parse("192.0.2.9:30002");
    std::optional<std::array<std::vector<session::SdesKey>, 2>> keys;
    keys.emplace();
    (*keys)[0] = session::offer_sdes_keys(std::nullopt, g);
    (*keys)[1] = session::offer_sdes_keys(std::nullopt, g);
    const auto secure = write_offer(pcmu, config, 5, keys);
    EXPECT_EQ(secure.media[0].proto, "RTP/SAVP");
    EXPECT_EQ(sdp::attribute_values(secure.media[1].attributes, "crypto").size(), 2U);
    ASSERT_TRUE(secure.media[1].connection);
    EXPECT_EQ(secure.media[1].connection->address, "192.0.2.9");

    // The server answers stream "1" with tag 2 of its keys and stream "2" with an unknown tag.
    const std::string text =
        "v=0\r\no=- 1 1 IN IP4 198.51.100.2\r\ns=-\r\nc=IN IP4 198.51.100.2\r\nt=0 0\r\n"
        "m=audio 8000 RTP/SAVP 0\r\na=recvonly\r\na=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" +
        base64_encode(std::vector<std::uint8_t>(30, 7)) +
        "\r\nm=audio 8002 RTP/SAVP 0\r\na=recvonly\r\na=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:" +
        base64_encode(std::vector<std::uint8_t>(30, 8)) + "\r\n";
    const auto answer = *sdp::parse_default(as_bytes(text));
    EXPECT_TRUE(recording_stream_keys(answer, (*keys)[0], 0));
    EXPECT_FALSE(recording_stream_keys(answer, (*keys)[1], 1));

    engine::Engine engine = engine::session::testing::make_session_engine();
    auto leg = std::make_shared<RecordingLeg>();
    leg->recorded_call = 3;
    leg->keys = std::move(keys);
    engine.recording_legs[50] = leg;
    apply_answer(engine, 50, answer);
    EXPECT_EQ(leg->targets[0], *SocketAddress::parse("198.51.100.2:8000"));
    EXPECT_FALSE(leg->targets[1]) << "no keys answered for stream 2: nothing is sent to it";
    EXPECT_EQ(leg_of(engine, 3), std::optional<std::uint32_t>(50));

    engine::session::testing::FakeCalls calls;
    ASSERT_TRUE(stop(engine, calls, 3, Instant()));
    EXPECT_EQ(calls.last("hangup")->call, 50U);
    EXPECT_EQ(stop(engine, calls, 3, Instant()).error(), CallMediaError{CallMediaError::NotRecording{}});
}

TEST(RecordingMetadataForHold, AHoldTakesTheSilencedStreamOut) {
    RecordingMetadata m;
    m.participants = {RecordingParticipant{"p1", {}}, RecordingParticipant{"p2", {}}};
    m.streams = {RecordingStream{"s1", "rs", "1"}, RecordingStream{"s2", "rs", "2"}};
    m.participant_streams = {ParticipantStreamAssoc{"p1", {"s1"}, {"s2"}},
                             ParticipantStreamAssoc{"p2", {"s2"}, {"s1"}}};
    EXPECT_EQ(metadata_for_hold(m, 0), m);
    const auto far_held = metadata_for_hold(m, 2);  // the far end holds: this end's stream "1" goes
    EXPECT_EQ(far_held.participant_streams[0].send, std::vector<std::string>{});
    EXPECT_EQ(far_held.participant_streams[1].recv, std::vector<std::string>{});
    EXPECT_EQ(far_held.participant_streams[1].send, std::vector<std::string>{"s2"});
    const auto we_hold = metadata_for_hold(m, 1);  // this end holds: stream "2" goes
    EXPECT_EQ(we_hold.participant_streams[1].send, std::vector<std::string>{});
    EXPECT_EQ(we_hold.participant_streams[0].send, std::vector<std::string>{"s1"});
    const auto both = metadata_for_hold(m, 3);
    EXPECT_TRUE(both.participant_streams[0].send.empty() && both.participant_streams[1].send.empty());
}

}  // namespace
}  // namespace brenvo::siprec
