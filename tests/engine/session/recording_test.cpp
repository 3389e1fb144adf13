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

// Order is kept, so comparing the result checks the order of the keys as well as which suites they
// use.
std::vector<SrtpSuite> suites_of(const std::vector<session::SdesKey>& keys) {
    std::vector<SrtpSuite> out;
    for (const auto& k : keys) out.push_back(k.suite);
    return out;
}

// sdes_keys takes the configured suites in their order and drops those weaker than the suite the
// recorded call runs with, so the recording is not protected less than the call itself.
TEST(RecordingKeys, OnlySuitesAtLeastAsStrongAsTheCallsOwn) {
    endpoint::IdentifierGenerator g{endpoint::Identifier{8}, 0, true};
    session::CodecConfig settings = session::default_codec_config();
    settings.srtp_suites = std::vector<SrtpSuite>{SrtpSuite::AesCm32, SrtpSuite::AesCm80, SrtpSuite::AeadAes128Gcm,
                                                  SrtpSuite::AeadAes256Gcm};
    struct Case {
        std::optional<SrtpSuite> running;
        std::vector<SrtpSuite> offered;
    };
    // AesCm32 ranks below AesCm80, and AesCm80 below the two GCM suites. A call on Aes256Cm80,
    // which the settings don't list, drops even AeadAes128Gcm and leaves one suite. A call with no
    // running suite filters nothing out.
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
    // Filtering {AesCm32} for a call on AeadAes256Gcm would leave an empty list, and so no key to
    // offer. The running suite is used instead, although the settings don't name it.
    EXPECT_EQ(suites_of(sdes_keys(g, settings, SrtpSuite::AeadAes256Gcm)),
              std::vector<SrtpSuite>{SrtpSuite::AeadAes256Gcm});
}

// The steps build on each other: the keys put in the offer are matched against the tags in the
// answer, then moved into the leg, whose targets the answer fills, and the stop at the end finds
// that leg through the recorded call.
TEST(RecordingOffer, TwoSendOnlyStreamsAndTheServersAnswer) {
    endpoint::IdentifierGenerator g{endpoint::Identifier{8}, 0, true};
    const session::PayloadFormat pcmu{sdp::Rtpmap{0, "PCMU", 8000, std::nullopt}, std::nullopt};
    RecordingLeg::Configuration config{"sip:srs@example.com", std::nullopt, 0, *SocketAddress::parse("192.0.2.1:30000"),
                                       *SocketAddress::parse("192.0.2.1:30002")};
    const auto plain = write_offer(pcmu, config, 5, std::nullopt);
    ASSERT_EQ(plain.media.size(), 2U);
    // Label "1" belongs to index 0 and label "2" to index 1; the same index later picks the key
    // list and the target.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(plain.media[i].proto, "RTP/AVP");
        EXPECT_FALSE(plain.media[i].connection) << "same address as this end's: no connection line";
        EXPECT_TRUE(sdp::media_has_attribute(plain.media[i], "sendonly"));
        EXPECT_EQ(*sdp::media_attribute(plain.media[i], "label")->value, i == 0 ? "1" : "2");
    }
    EXPECT_EQ(plain.media[1].port, 30002);

    // With the far stream on another host than this end's, the second media section needs a
    // connection line of its own.
    config.far = *SocketAddress::parse("192.0.2.9:30002");
    // The outer optional decides between plain and secured media: write_offer gives RTP/AVP
    // without it and RTP/SAVP with it. It must be emplaced before its lists are assigned, as
    // dereferencing an empty optional is undefined.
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
    // AES_CM_128_HMAC_SHA1_80 takes a 16-byte key and a 14-byte salt, hence the 30 bytes behind
    // each inline value.
    const auto answer = *sdp::parse_default(as_bytes(text));
    EXPECT_TRUE(recording_stream_keys(answer, (*keys)[0], 0));
    // The offer for this stream carried two crypto lines and tag 7 names neither, so there is no
    // offered key to pair the server's key with.
    EXPECT_FALSE(recording_stream_keys(answer, (*keys)[1], 1));

    engine::Engine engine = engine::session::testing::make_session_engine();
    auto leg = std::make_shared<RecordingLeg>();
    leg->recorded_call = 3;
    // The move takes the lists out of the local variable, so it has to come after the checks above
    // that read them.
    leg->keys = std::move(keys);
    // Legs are stored under the leg's own call id, 50, while recorded_call names the call being
    // recorded, 3.
    engine.recording_legs[50] = leg;
    apply_answer(engine, 50, answer);
    // The address comes from the session's connection line and the port from the media line, as
    // the media section has no connection line.
    EXPECT_EQ(leg->targets[0], *SocketAddress::parse("198.51.100.2:8000"));
    EXPECT_FALSE(leg->targets[1]) << "no keys answered for stream 2: nothing is sent to it";
    EXPECT_EQ(leg_of(engine, 3), std::optional<std::uint32_t>(50));

    engine::session::testing::FakeCalls calls;
    // stop is given the recorded call, 3, but the hangup goes to the leg, 50. A second stop finds
    // nothing recording call 3 and returns NotRecording.
    ASSERT_TRUE(stop(engine, calls, 3, Instant()));
    EXPECT_EQ(calls.last("hangup")->call, 50U);
    EXPECT_EQ(stop(engine, calls, 3, Instant()).error(), CallMediaError{CallMediaError::NotRecording{}});
}

// The hold argument works as two bits: 1 when this end holds, 2 when the far end does, 3 for both.
// The end that is put on hold falls silent, so its stream is the one removed.
TEST(RecordingMetadataForHold, AHoldTakesTheSilencedStreamOut) {
    RecordingMetadata m;
    m.participants = {RecordingParticipant{"p1", {}}, RecordingParticipant{"p2", {}}};
    m.streams = {RecordingStream{"s1", "rs", "1"}, RecordingStream{"s2", "rs", "2"}};
    // p1 sends s1 and receives s2, and p2 the reverse. Taking a stream out therefore touches two
    // lists: s1 leaves p1's send list and p2's recv list.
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

namespace ev = engine::session::call_events;

// Call 50 is the recording leg of call 3. The test and the engine share one RecordingLeg object,
// so a test sees what an event changed through leg, even once the engine has dropped its entry.
struct Following : ::testing::Test {
    engine::Engine engine = engine::session::testing::make_session_engine();
    engine::session::testing::FakeCalls calls;
    std::shared_ptr<RecordingLeg> leg = std::make_shared<RecordingLeg>();
    Following() {
        leg->recorded_call = 3;
        leg->metadata.participants = {RecordingParticipant{"p1", {}}, RecordingParticipant{"p2", {}}};
        leg->metadata.streams = {RecordingStream{"s1", "rs", "1"}, RecordingStream{"s2", "rs", "2"}};
        leg->metadata.participant_streams = {ParticipantStreamAssoc{"p1", {"s1"}, {"s2"}},
                                             ParticipantStreamAssoc{"p2", {"s2"}, {"s1"}}};
        engine.recording_legs[50] = leg;
    }
    void follow(engine::session::CallEvent e) { follow_event(engine, e, calls, Instant()); }
    static engine::session::SipBody body(std::string type, const std::string& text) {
        return {std::move(type), {text.begin(), text.end()}};
    }
};

// Neither section has a crypto line or needs one under RTP/AVP, so the targets depend on addresses
// alone: port 8000 for stream 1 and 8002 for stream 2.
const std::string kServerAnswer =
    "v=0\r\no=srs 1 1 IN IP4 198.51.100.2\r\ns=-\r\nc=IN IP4 198.51.100.2\r\nt=0 0\r\n"
    "m=audio 8000 RTP/AVP 0\r\na=recvonly\r\nm=audio 8002 RTP/AVP 0\r\na=recvonly\r\n";

TEST_F(Following, TheServersAnswerIsFoundInAPlainOrMultipartBodyAndNowhereElse) {
    // The boundary b1 here has to match the parameter in the content type below, or the SDP part
    // would not be found behind the metadata part.
    const std::string multipart = "--b1\r\nContent-Type: application/rs-metadata+xml\r\n\r\n<x/>\r\n"
                                  "--b1\r\nContent-Type: application/sdp\r\n\r\n" +
                                  kServerAnswer + "\r\n--b1--\r\n";
    struct Case {
        const char* name;
        std::optional<engine::session::SipBody> body;
        bool with_response;
        bool targets;
    };
    // The SDP is picked by its declared type: the same text without a content type gives no
    // targets. A usable body is also ignored when the event says there was no response.
    const Case cases[] = {
        {"sdp", body("application/sdp", kServerAnswer), true, true},
        {"multipart", body("multipart/mixed;boundary=b1", multipart), true, true},
        {"no content type", body("", kServerAnswer), true, false},
        {"multipart without sdp", body("multipart/mixed;boundary=b1", "--b1\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b1--\r\n"),
         true, false},
        {"no response", body("application/sdp", kServerAnswer), false, false},
    };
    for (const Case& c : cases) {
        // Without this reset, targets found in one case would still be there in the next, and the
        // cases that expect none would fail.
        leg->targets = {};
        follow(ev::CallConfirmed{50, c.with_response, c.body});
        EXPECT_EQ(leg->targets[0].has_value(), c.targets) << c.name;
        EXPECT_EQ(leg->targets[1].has_value(), c.targets) << c.name;
        if (c.targets) {
            EXPECT_EQ(leg->targets[1], *SocketAddress::parse("198.51.100.2:8002")) << c.name;
        }
    }
}

TEST_F(Following, AHoldChangeOfTheRecordedCallPushesTrimmedMetadataAndRetriesWhileAnOfferIsUnderWay) {
    // The fake refuses one request and then accepts again: nothing clears this before the retry
    // below succeeds.
    calls.refuse = engine::agent::AgentError{engine::session::kChangeInProgress, "a change is in progress"};
    follow(ev::SessionChanged{3, 1, std::nullopt, std::nullopt});
    EXPECT_TRUE(calls.metadata_sent.empty());
    EXPECT_TRUE(leg->metadata_pending) << "refused while another offer runs: still to send";
    EXPECT_EQ(leg->hold, 1);
    // The event names the leg, 50: its running offer is over, so the pending metadata can go out
    // now. It is trimmed for the stored hold, 1, while leg->metadata itself stays whole.
    follow(ev::SessionChangeFailed{50, std::nullopt});
    ASSERT_EQ(calls.metadata_sent.size(), 1U);
    EXPECT_EQ(calls.metadata_sent[0], metadata_for_hold(leg->metadata, 1));
    EXPECT_FALSE(leg->metadata_pending);
    // The same hold state again sends nothing; another one does.
    follow(ev::SessionChanged{3, 1, std::nullopt, std::nullopt});
    EXPECT_EQ(calls.metadata_sent.size(), 1U);
    // Any other refusal is not retried.
    calls.refuse = engine::agent::AgentError{engine::session::kWrongState, "the call is terminating"};
    // The hold goes from 1 to 0, so there is something to send, but this refusal means the leg is
    // ending and the update is dropped instead of kept pending.
    follow(ev::SessionChanged{3, 0, std::nullopt, std::nullopt});
    EXPECT_FALSE(leg->metadata_pending);
    // With nothing pending, the end of the leg's own change sends no metadata, so the count stays
    // at 1.
    follow(ev::SessionChanged{50, 0, std::nullopt, kServerAnswer});
    EXPECT_EQ(calls.metadata_sent.size(), 1U);
    EXPECT_TRUE(leg->targets[0]) << "the leg's own session change carries the server's answer";
}

TEST_F(Following, EndingTheRecordedCallHangsUpTheLegAndEndingTheLegLeavesTheCallAlone) {
    // A second leg, recording call 4, gives the last steps something to end after leg 50 is gone.
    auto other = std::make_shared<RecordingLeg>();
    other->recorded_call = 4;
    engine.recording_legs[60] = other;
    follow(ev::CallEnded{3});
    EXPECT_FALSE(engine.recording_legs.contains(50));
    ASSERT_NE(calls.last("hangup"), nullptr);
    EXPECT_EQ(calls.last("hangup")->call, 50U);
    // Clearing the log makes a null result below mean that the second event caused no hangup; the
    // one for leg 50 would otherwise still be found.
    calls.sent.clear();
    // This time the ended call is the leg itself, so there is nothing to hang up: its entry goes,
    // and call 4 gets no request.
    follow(ev::CallEnded{60});
    EXPECT_FALSE(engine.recording_legs.contains(60));
    EXPECT_EQ(calls.last("hangup"), nullptr);
}

}  // namespace
}  // namespace brenvo::siprec
