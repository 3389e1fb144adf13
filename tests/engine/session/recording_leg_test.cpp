// A running call recorded to a recording server: the leg placed with its offer
// and metadata, the server's answer turning the call's packets into the two
// recording streams, the leg following a codec change and a replaced call,
// and stopping. The call's media is real; the call logic is the fake.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/sdp/crypto.h"
#include "core/sdp/parse.h"
#include "engine/engine.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "engine/session/lookups.h"
#include "engine/session/siprec.h"
#include "fake_calls.h"
#include "rtp/wire.h"
#include "rtp/srtp/protect.h"
#include "rtp/srtp/session.h"
#include "ua/recording_metadata.h"

namespace brenvo::siprec {
namespace {

using engine::session::testing::FakeCalls;
using engine::session::testing::make_session_engine;
namespace session = engine::session;
namespace ev = session::call_events;

const SocketAddress kMedia = *SocketAddress::parse("192.0.2.1:40000");
// Both of these are local addresses of the recording leg, one per stream: this one sends the
// recorded call's own side, and kFarEnd, despite its name, sends the copy of what the far end
// said.
const SocketAddress kThisEnd = *SocketAddress::parse("192.0.2.1:41000");
const SocketAddress kFarEnd = *SocketAddress::parse("192.0.2.1:41002");
// The ports have to match the 8000 and 8002 that server_answer writes, since the copies are
// addressed by that answer.
const SocketAddress kServer1 = *SocketAddress::parse("198.51.100.2:8000");
const SocketAddress kServer2 = *SocketAddress::parse("198.51.100.2:8002");
const std::string kHead = "v=0\r\no=- 9 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n";

// 30 bytes are the 16-byte key and 14-byte salt of AES_CM_128_HMAC_SHA1_80. The fill byte tells
// the call's far end (0x55) from the recording server (0x77).
std::string key(std::uint8_t fill) { return "inline:" + base64_encode(std::vector<std::uint8_t>(30, fill)); }
session::SipBody sdp_body(const std::string& text) { return {"application/sdp", {text.begin(), text.end()}}; }
sdp::SessionDescription parse(const std::string& text) { return *sdp::parse_default(as_bytes(text)); }

struct RecordingLegs : ::testing::Test {
    engine::Engine engine = make_session_engine();
    FakeCalls calls;
    Instant now = Instant::from_millis(9000);

    // The sessions handle the event first and the recording follows it second, so the recording
    // sees the call's state as already changed, for example with its new codec. Both read the same
    // event, so it is not moved into the first call.
    void handle(session::CallEvent e) {
        session::handle_agent_event(engine, e, calls, now);
        follow_event(engine, e, calls, now);
    }
    // A call placed here and answered with PCMU (SDES when `srtp`).
    std::uint32_t running_call(bool srtp) {
        session::MediaPolicy p;
        p.config = session::default_codec_config();
        p.config.srtp = srtp ? session::SrtpMode::Offered : session::SrtpMode::NotOffered;
        p.config.ice = session::IceMode::Off;
        const std::uint32_t id = *session::create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(p), now);
        // start needs the call's identity for the recording's metadata and refuses without it, so
        // the fake is given one here.
        calls.identities[id] = session::CallIdentity{"sip:alice@example.com", "Alice", "sip:bob@example.com"};
        calls.directions[id] = 0;
        // Format 0 comes first, so the call runs PCMU. With SRTP the answer takes crypto tag 2,
        // which fixes the call's suite as AES_CM_128_HMAC_SHA1_80.
        const std::string m = srtp ? "m=audio 6000 RTP/SAVP 0 8\r\na=crypto:2 AES_CM_128_HMAC_SHA1_80 " + key(0x55) + "\r\n"
                                   : "m=audio 6000 RTP/AVP 0 8\r\n";
        // The call's media is built when this answer is handled. Before that the engine has no
        // entry for the call, and there would be nothing to record.
        handle(ev::CallConfirmed{id, true, sdp_body(kHead + m)});
        EXPECT_TRUE(engine.calls.contains(id));
        return id;
    }
    RecordingLeg::Configuration config() const {
        return {"sip:srs@example.com", std::nullopt, 0, kThisEnd, kFarEnd};
    }
    // `at` throws for an unknown id, so a missing leg fails the test instead of adding an empty
    // entry. The reference must not be used after the leg has ended.
    RecordingLeg& leg(std::uint32_t id) { return *engine.recording_legs.at(id); }
    call_media::CallMedia& media(std::uint32_t call) { return *engine.calls.at(call); }

    // The server's answer to the leg's offer: each stream accepted with the
    // crypto tag given (0: no crypto line), RTP/SAVP when any has one.
    std::string server_answer(std::array<std::uint32_t, 2> tags, const char* format = "0 PCMU/8000") {
        const bool secure = tags[0] != 0 || tags[1] != 0;
        // The payload number is the text before the space: "0 PCMU/8000" gives "0" for the m=
        // line, while the rtpmap line takes the whole text.
        const std::string number = std::string(format).substr(0, std::string(format).find(' '));
        std::string text = "v=0\r\no=srs 1 1 IN IP4 198.51.100.2\r\ns=-\r\nc=IN IP4 198.51.100.2\r\nt=0 0\r\n";
        for (std::size_t i = 0; i < 2; ++i) {
            text += "m=audio " + std::to_string(i == 0 ? 8000 : 8002) + (secure ? " RTP/SAVP " : " RTP/AVP ") + number +
                    "\r\na=rtpmap:" + format + "\r\na=recvonly\r\n";
            // With tags {2, 0} both streams are RTP/SAVP but the second has no crypto line, which
            // is how the server accepts a stream without keying it.
            if (tags[i] != 0) {
                text += "a=crypto:" + std::to_string(tags[i]) + " AES_CM_128_HMAC_SHA1_80 " + key(0x77) + "\r\n";
            }
        }
        return text;
    }
    // One frame the call sends; the datagram's bytes.
    std::vector<std::uint8_t> send_frame(std::uint32_t call) {
        // 160 samples are one 20 ms frame at 8 kHz. The bytes are copied out because the caller
        // uses them after the lock is released.
        std::vector<std::int16_t> tone(160, 1000);
        std::lock_guard<std::mutex> guard(media(call).mutex);
        auto sent = call_media::capture_frame(media(call), tone, now);
        EXPECT_TRUE(sent && *sent);
        if (!sent || !*sent) return {};
        return std::vector<std::uint8_t>((*sent)->payload.begin(), (*sent)->payload.end());
    }
    std::vector<call_media::ForkCopy> take_copies(std::uint32_t call) {
        std::vector<call_media::ForkCopy> out;
        // Empties the queue of recording packets, so each call returns just the copies made since
        // the one before.
        std::lock_guard<std::mutex> guard(media(call).mutex);
        while (auto c = call_media::pop_recording_packet(media(call))) out.push_back(std::move(*c));
        return out;
    }
};

TEST_F(RecordingLegs, StartPlacesTheLegWithTwoSendOnlyStreamsAndRefusesWhatItCannotRecord) {
    // A call the engine has no media for is refused with NoDescription. Each later refusal removes
    // one thing start needs and puts it back afterwards, so one cause is tested at a time.
    EXPECT_EQ(start(engine, calls, 77, config(), now).error(), CallMediaError{CallMediaError::NoDescription{}});
    const std::uint32_t call = running_call(false);
    calls.accounts.erase(call);
    EXPECT_EQ(start(engine, calls, call, config(), now).error().message(), "user agent: no such account");
    calls.accounts[call] = 1;
    calls.identities.erase(call);
    EXPECT_EQ(start(engine, calls, call, config(), now).error(), CallMediaError{CallMediaError::NoSuchCall{}});
    calls.identities[call] = session::CallIdentity{"sip:alice@example.com", "Alice", "sip:bob@example.com"};
    EXPECT_TRUE(engine.recording_legs.empty()) << "a refused start leaves nothing behind";

    const auto placed = start(engine, calls, call, config(), now);
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(leg_of(engine, call), std::optional<std::uint32_t>(*placed));
    // The leg counts as a recording from the moment it is placed, so a second start is refused
    // even though the server has not answered yet.
    EXPECT_EQ(start(engine, calls, call, config(), now).error(), CallMediaError{CallMediaError::AlreadyRecording{}});

    // The call itself was also placed through this fake, so the latest "place" is the leg's.
    const auto offer = parse(*calls.last("place")->body);
    ASSERT_EQ(offer.media.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(offer.media[i].proto, "RTP/AVP") << "a plain call is recorded in the clear";
        // The leg offers the one format the call is running, since packets are copied rather than
        // encoded again.
        EXPECT_EQ(offer.media[i].formats, std::vector<std::string>{"0"});
        EXPECT_TRUE(sdp::media_has_attribute(offer.media[i], "sendonly"));
    }
    EXPECT_EQ(offer.media[1].port, kFarEnd.port());
    // The metadata: this end's party sends stream "1", the far end's stream "2".
    ASSERT_TRUE(calls.placed_metadata);
    const auto document = recording_metadata::read(*calls.placed_metadata);
    ASSERT_TRUE(document) << document.error().message();
    ASSERT_EQ(document->participants.size(), 2U);
    EXPECT_EQ(document->participants[0].name_ids[0].aor, "sip:alice@example.com");
    EXPECT_EQ(document->participants[1].name_ids[0].aor, "sip:bob@example.com");
    ASSERT_EQ(document->streams.size(), 2U);
    EXPECT_EQ(document->streams[0].label, std::optional<std::string>("1"));
    ASSERT_EQ(document->participant_streams.size(), 2U);
    // Participants and streams are tied together by id, not by position, so the ids have to agree
    // within the document.
    EXPECT_EQ(document->participant_streams[0].send, std::vector<std::string>{document->streams[0].id});
    EXPECT_EQ(document->participant_streams[1].send, std::vector<std::string>{document->streams[1].id});
}

TEST_F(RecordingLegs, TheServersAnswerTurnsTheCallsPacketsIntoTheTwoStreams) {
    const std::uint32_t call = running_call(false);
    const std::uint32_t id = *start(engine, calls, call, config(), now);
    send_frame(call);
    EXPECT_TRUE(take_copies(call).empty()) << "nothing is forwarded before the server answers";

    // The leg is a call of its own: the server's answer arrives under the leg's id, and the
    // recorded call's id stays out of it.
    handle(ev::CallConfirmed{id, true, sdp_body(server_answer({0, 0}))});
    const auto sent = send_frame(call);
    // A packet from the far end, accepted by the call.
    rtp::RtpHeader far;
    std::array<std::uint8_t, 160> payload{};
    far.payload = ByteView(payload.data(), payload.size());
    far.ssrc = 0x1234;
    far.sequence = 500;
    far.timestamp = 8000;
    // A new source is taken after its first packets (RFC 3550 probation): the last one is copied.
    for (int i = 0; i < 3; ++i) {
        // Sequence numbers go up by one and timestamps by 160, the samples in one packet: 500 at
        // 8000, 501 at 8160, 502 at 8320.
        far.sequence = static_cast<std::uint16_t>(500 + i);
        far.timestamp = 8000 + 160 * static_cast<std::uint32_t>(i);
        std::vector<std::uint8_t> packet(rtp::header_length(far));
        packet.resize(*rtp::write_header(far, packet));
        std::lock_guard<std::mutex> guard(media(call).mutex);
        call_media::receive(media(call), MutableByteView(packet.data(), packet.size()),
                            *SocketAddress::parse("198.51.100.5:6000"), now);
    }
    auto copies = take_copies(call);
    // The number of far-end packets copied depends on when the source is accepted, so only a
    // minimum is required. The first two are kept and put in stream order.
    ASSERT_GE(copies.size(), 2U);
    copies.resize(2);
    if (copies[1].stream == 0) std::swap(copies[0], copies[1]);
    EXPECT_EQ(copies[0].stream, 0);
    // The first address is where the copy is sent from and the second is where it goes.
    EXPECT_EQ(copies[0].addressing[0], kThisEnd);
    EXPECT_EQ(copies[0].addressing[1], kServer1);
    EXPECT_EQ(copies[1].stream, 1);
    EXPECT_EQ(copies[1].addressing[0], kFarEnd);
    EXPECT_EQ(copies[1].addressing[1], kServer2);
    const auto first = rtp::parse_header(copies[0].packet);
    const auto second = rtp::parse_header(copies[1].packet);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->ssrc, leg(id).starts[0].ssrc) << "each stream has its own source";
    // A recording stream is numbered from the leg's own start values, not from those of the call's
    // packets, so the first copy of each stream carries exactly the start value.
    EXPECT_EQ(first->sequence, leg(id).starts[0].sequence);
    EXPECT_EQ(second->ssrc, leg(id).starts[1].ssrc);
    EXPECT_EQ(second->timestamp, leg(id).starts[1].timestamp);
    // The payload is passed on at its original size; the header is what changes.
    EXPECT_EQ(first->payload.size(), rtp::parse_header(sent)->payload.size());

    // Stopping takes the tap away: nothing more is copied, and the leg is hung up.
    ASSERT_TRUE(stop(engine, calls, call, now));
    EXPECT_EQ(calls.last("hangup")->call, id);
    send_frame(call);
    EXPECT_TRUE(take_copies(call).empty());
    // Once stopped, the call has no recording, so a second stop is refused and not quietly
    // accepted.
    EXPECT_EQ(stop(engine, calls, call, now).error(), CallMediaError{CallMediaError::NotRecording{}});
}

TEST_F(RecordingLegs, AnEncryptedCallIsRecordedWithThisEndsOwnKeysUnlessTheAccountAllowsTheClear) {
    const std::uint32_t call = running_call(true);
    const std::uint32_t id = *start(engine, calls, call, config(), now);
    const auto offer = parse(*calls.last("place")->body);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(offer.media[i].proto, "RTP/SAVP");
        EXPECT_FALSE(sdp::attribute_values(offer.media[i].attributes, "crypto").empty());
    }
    // The call runs AES_CM_128_HMAC_SHA1_80: each stream offers AEAD_AES_256_GCM (tag 1), then it (tag 2).
    // The server accepts tag 2 on stream "1" and nothing on stream "2".
    handle(ev::CallConfirmed{id, true, sdp_body(server_answer({2, 0}))});
    EXPECT_TRUE(leg(id).targets[0]);
    EXPECT_FALSE(leg(id).targets[1]) << "a stream the server keyed nothing for gets nothing";
    send_frame(call);
    auto copies = take_copies(call);
    ASSERT_EQ(copies.size(), 1U);
    // The server decrypts with the key this end offered for tag 2 of stream "1".
    const auto lines = sdp::attribute_values(offer.media[0].attributes, "crypto");
    // The lines stand in the order offered, so index 1 is tag 2. In SDES each side encrypts with
    // the key it sent itself, so the offered key opens the copy, not the one in the server's
    // answer.
    ASSERT_EQ(lines.size(), 2U);
    const auto line = sdp::parse_crypto(lines[1]);
    ASSERT_TRUE(line);
    auto keys = session::sdes_keys_from_crypto(*line);
    ASSERT_TRUE(keys);
    srtp::SrtpReceiveContext server{srtp::new_context(keys->params, std::move(keys->master)), {}};
    // Unprotecting checks the authentication tag, so success shows that both key and suite match.
    // It works on the copy's own bytes.
    auto opened = srtp::unprotect_rtp_context(server, MutableByteView(copies[0].packet.data(), copies[0].packet.size()));
    EXPECT_TRUE(opened) << "the copy is protected with this end's offered key";

    // The account lets recordings go in the clear: a new recording offers RTP/AVP.
    ASSERT_TRUE(stop(engine, calls, call, now));
    engine::AccountMedia clear;
    clear.recording_in_clear = true;
    // Set between two recordings: the call stays encrypted, and the new setting decides how the
    // next leg is offered.
    ASSERT_TRUE(engine::set_account_media(engine, 1, clear));
    const std::uint32_t again = *start(engine, calls, call, config(), now);
    const auto plain = parse(*calls.last("place")->body);
    EXPECT_EQ(plain.media[0].proto, "RTP/AVP");
    EXPECT_TRUE(sdp::attribute_values(plain.media[0].attributes, "crypto").empty());
    EXPECT_TRUE(leg(again).in_clear);
}

TEST_F(RecordingLegs, ACodecChangeReoffersTheLegOnceAndTheTapForwardsOnlyTheNewFormat) {
    const std::uint32_t call = running_call(false);
    const std::uint32_t id = *start(engine, calls, call, config(), now);
    handle(ev::CallConfirmed{id, true, sdp_body(server_answer({0, 0}))});
    // The far end re-offers PCMA only; the call's media switches.
    handle(ev::Reoffer{call, sdp_body(kHead + "m=audio 6000 RTP/AVP 8\r\n")});
    const auto* answered = calls.last("accept_session");
    ASSERT_NE(answered, nullptr);
    handle(ev::SessionChanged{call, 0, answered->body, kHead + "m=audio 6000 RTP/AVP 8\r\n"});
    ASSERT_EQ(media(call).wire_payload_type, 8);
    const auto* reoffer = calls.last("recording_reoffer");
    ASSERT_NE(reoffer, nullptr);
    EXPECT_EQ(reoffer->call, id);
    const auto offered = parse(*reoffer->body);
    EXPECT_EQ(offered.media[0].formats, std::vector<std::string>{"8"});
    EXPECT_EQ(offered.origin.session_id, leg(id).sdp_session_id) << "the same session is re-offered";
    // The leg remembers the format it last offered. Comparing with it is what lets the repeated
    // SessionChanged below pass without another re-offer.
    EXPECT_EQ(leg(id).offered_payload_type, 8);
    // The same state again re-offers nothing.
    const std::size_t before = calls.sent.size();
    handle(ev::SessionChanged{call, 0, answered->body, kHead + "m=audio 6000 RTP/AVP 8\r\n"});
    // Counts every action sent to the call logic, so any new message would show, not just a second
    // re-offer.
    EXPECT_EQ(calls.sent.size(), before);

    send_frame(call);
    const auto copies = take_copies(call);
    // The server's answer to the re-offer has not been handled, yet the copy already carries
    // format 8.
    ASSERT_EQ(copies.size(), 1U);
    EXPECT_EQ(rtp::parse_header(copies[0].packet)->payload_type, 8);
}

TEST_F(RecordingLegs, AReplacedCallHandsItsRecordingToTheCallThatReplacesIt) {
    const std::uint32_t call = running_call(false);
    const std::uint32_t id = *start(engine, calls, call, config(), now);
    handle(ev::CallConfirmed{id, true, sdp_body(server_answer({0, 0}))});
    send_frame(call);
    const auto before = take_copies(call);
    ASSERT_EQ(before.size(), 1U);
    const auto before_header = *rtp::parse_header(before[0].packet);

    const std::uint32_t next = running_call(false);
    // running_call names bob as the far end, so carol has to be set before the replacement is
    // handled: the metadata update is built from the new call's identity at that point.
    calls.identities[next] = session::CallIdentity{"sip:alice@example.com", "", "sip:carol@example.com"};
    // The event names the new call first and the replaced one second.
    handle(ev::CallReplaced{next, call});
    EXPECT_EQ(leg_of(engine, next), std::optional<std::uint32_t>(id));
    EXPECT_FALSE(leg_of(engine, call));
    EXPECT_FALSE(media(call).fork) << "the replaced call's tap moved away";
    ASSERT_EQ(calls.metadata_sent.size(), 1U);
    EXPECT_EQ(calls.metadata_sent[0].participants[1].name_ids[0].aor, "sip:carol@example.com");

    // The new call's packets go on in the same recording stream.
    send_frame(next);
    const auto after = take_copies(next);
    ASSERT_EQ(after.size(), 1U);
    // The same SSRC and server address let the recording server see one unbroken stream, though
    // the packets now come from another call.
    EXPECT_EQ(rtp::parse_header(after[0].packet)->ssrc, before_header.ssrc);
    EXPECT_EQ(after[0].addressing[1], kServer1);

    // Hanging up the recorded call hangs up the leg.
    handle(ev::CallEnded{next});
    // The leg has no call left to record, so it is removed and hung up along with the last one.
    EXPECT_TRUE(engine.recording_legs.empty());
    EXPECT_EQ(calls.last("hangup")->call, id);
}

// The recording ends from either side, and the call can be recorded again:
// the server hanging up the leg takes the tap off the call (no copies for a
// leg that is gone) and a second recording starts afresh; once the recorded
// call itself has ended there is nothing to record and nothing is left behind.
TEST_F(RecordingLegs, ASecondRecordingAfterTheLegOrTheCallEnded) {
    const std::uint32_t call = running_call(false);
    const std::uint32_t first = *start(engine, calls, call, config(), now);
    handle(ev::CallConfirmed{first, true, sdp_body(server_answer({0, 0}))});
    send_frame(call);
    ASSERT_EQ(take_copies(call).size(), 1U);

    // The event carries the leg's id, so it ends the recording alone. The same event with the
    // call's id, further down, ends both.
    handle(ev::CallEnded{first});
    EXPECT_FALSE(leg_of(engine, call)) << "the server's hang-up ends the recording";
    EXPECT_TRUE(engine.calls.contains(call)) << "the recorded call goes on";
    EXPECT_FALSE(media(call).fork) << "no tap left for a leg that is gone";
    send_frame(call);
    EXPECT_TRUE(take_copies(call).empty());

    const auto second = start(engine, calls, call, config(), now);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(*second, first);
    // The second leg has no server address until its own answer arrives, and the first server
    // answer must not be carried over to it.
    send_frame(call);
    EXPECT_TRUE(take_copies(call).empty()) << "nothing before the second server answers";
    handle(ev::CallConfirmed{*second, true, sdp_body(server_answer({0, 0}))});
    send_frame(call);
    const auto copies = take_copies(call);
    ASSERT_EQ(copies.size(), 1U);
    // The call's own numbering has moved on since the first recording, so matching the new leg's
    // start values shows that the streams really begin again.
    EXPECT_EQ(rtp::parse_header(copies[0].packet)->ssrc, leg(*second).starts[0].ssrc);
    EXPECT_EQ(rtp::parse_header(copies[0].packet)->sequence, leg(*second).starts[0].sequence)
        << "the second recording numbers its streams from its own start";

    handle(ev::CallEnded{call});
    EXPECT_TRUE(engine.recording_legs.empty());
    EXPECT_EQ(calls.last("hangup")->call, *second);
    const std::size_t sent = calls.sent.size();
    // An ended call is refused in the same way as an id that never existed, because the engine no
    // longer holds media for it.
    EXPECT_EQ(start(engine, calls, call, config(), now).error(), CallMediaError{CallMediaError::NoDescription{}});
    EXPECT_TRUE(engine.recording_legs.empty());
    EXPECT_EQ(calls.sent.size(), sent) << "a refused start places nothing";
}

}  // namespace
}  // namespace brenvo::siprec
