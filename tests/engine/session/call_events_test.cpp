// The media session following a call's events, its re-offers, its end, and the
// lookups and recording helpers beside them.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "engine/engine.h"
#include "engine/session/apply.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "engine/session/lookups.h"
#include "engine/session/reoffer.h"
#include "fake_calls.h"

namespace brenvo::engine::session {
namespace {

using testing::FakeCalls;
using testing::make_session_engine;
namespace ev = call_events;

// The local media address every placed call is given. The quality report and the readdressing test
// compare against it, so a change here reaches both. The parse result is dereferenced unchecked,
// so the literal must stay a valid address.
const SocketAddress kMedia = *SocketAddress::parse("192.0.2.1:40000");
const std::string kHead = "v=0\r\no=- 9 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n";

// An SDES key parameter whose bytes all equal the fill. AES_CM_128 suites take 30 bytes (16 of
// key, 14 of salt) and AEAD_AES_128_GCM takes 28 (16 and 12), so the same fill under both sizes
// means the same master key.
std::string key(std::size_t bytes, std::uint8_t fill) {
    return "inline:" + base64_encode(std::vector<std::uint8_t>(bytes, fill));
}
SipBody sdp_body(const std::string& text) { return SipBody{"application/sdp", {text.begin(), text.end()}}; }
// The text must be parseable: the result is dereferenced without a check.
sdp::SessionDescription parse(const std::string& text) { return *sdp::parse_default(as_bytes(text)); }

// Feeds call events to an engine and reads the effects in three places: the queue
// engine.media_events, the records in engine.media_sessions, and the requests that the fake agent
// in calls keeps. Queue and requests pile up within a test, so a check that something did not
// happen needs them emptied first. Time stands still unless a test moves it.
struct Events : ::testing::Test {
    Engine engine = make_session_engine();
    FakeCalls calls;
    Instant now = Instant::from_millis(9000);

    void handle(CallEvent e) { handle_agent_event(engine, e, calls, now); }
    // Returns the events of one call but empties the whole queue, so other calls' events are lost
    // and a second read finds nothing new. Read once per step, and keep the result if several
    // checks need it.
    std::vector<MediaEvent> events_of(std::uint32_t call) {
        std::vector<MediaEvent> out;
        for (auto& [id, e] : engine.media_events) {
            if (id == call) out.push_back(e);
        }
        engine.media_events.clear();
        return out;
    }
    // Places a call with the default codecs and only the SRTP and ICE modes chosen by the test.
    // The call has a session record but no media until an answer arrives. The result is
    // dereferenced, so this is for placements that must succeed.
    std::uint32_t place(SrtpMode mode, IceMode ice = IceMode::Off) {
        MediaPolicy p;
        p.config = default_codec_config();
        p.config.srtp = mode;
        p.config.ice = ice;
        return *create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(p), now);
    }
    // A placed SDES call answered with a line of tag 2.
    std::uint32_t running_sdes_call() {
        // The 30 bytes of 0x55 become the far end's key. The re-offer test sends the same bytes
        // again under another suite, so the fill here and there must match.
        const std::uint32_t id = place(SrtpMode::Offered);
        handle(ev::CallConfirmed{id, true, sdp_body(kHead + "m=audio 6000 RTP/SAVP 0\r\na=crypto:2 AES_CM_128_HMAC_SHA1_80 " +
                                                    key(30, 0x55) + "\r\n")});
        return id;
    }
    // Uses at() so that a call without a record fails the test and is not quietly given an empty
    // one.
    CallSession& session(std::uint32_t id) { return engine.media_sessions.calls.at(id); }
    // The error of the call's first Failed event, if it had one.
    std::optional<CallMediaError> failure(std::uint32_t call) {
        // Reads through events_of, so asking for the failure also drains the queue. The tests rely
        // on that between steps and must not ask twice for one step.
        for (const auto& e : events_of(call)) {
            if (const auto* f = e.get<MediaEventKinds::Failed>()) return f->error;
        }
        return std::nullopt;
    }
};

MediaEventKind kind(const MediaEvent& e) { return media_event_kind(e); }

TEST_F(Events, IncomingCallsGetARecordWhateverTheirBody) {
    // With no body there is no offer to store, yet later events need a record to act on, so one is
    // made with version 1.
    handle(ev::IncomingCall{5, std::nullopt, std::nullopt});
    ASSERT_TRUE(engine.media_sessions.calls.contains(5));
    EXPECT_FALSE(session(5).far_end);
    EXPECT_EQ(session(5).version, 1U);
    handle(ev::IncomingCall{5, std::nullopt, SipBody{"text/plain", {'h', 'i'}}});
    EXPECT_FALSE(session(5).far_end) << "a body that is not SDP leaves no offer";
    // Call 5 is reused on purpose: a record that was kept from the first event would still have no
    // far end here.
    handle(ev::IncomingCall{5, std::nullopt, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    EXPECT_TRUE(session(5).far_end) << "a second IncomingCall replaces the record";
}

TEST_F(Events, EarlyAnswerBuildsMediaAndAnEmptyProvisionalKeepsIt) {
    const std::uint32_t id = place(SrtpMode::NotOffered);
    // An answer in a provisional response is enough to build media; the test does not wait for the
    // confirmation.
    handle(ev::CallProgress{id, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    auto events = events_of(id);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(kind(events[0]), MediaEventKind::Started);
    // Without a body the handler falls back on the stored answer. Building the media anew would
    // show up as a second Started event.
    handle(ev::CallProgress{id, std::nullopt});
    EXPECT_TRUE(events_of(id).empty()) << "the stored answer is applied again: nothing changed";
    EXPECT_TRUE(engine.calls.contains(id));
}

TEST_F(Events, SrtpPolicyBreachHangsUpAtConfirmation) {
    // Each mode breaks in its own way. Required meets an answer with no key at all, while
    // BestEffort meets one that does carry a crypto line, under tag 9, and fails on that key and
    // not on the absence of SRTP.
    for (const SrtpMode mode : {SrtpMode::Required, SrtpMode::BestEffort}) {
        const std::uint32_t id = place(mode);
        const std::string answer = mode == SrtpMode::Required
                                       ? "m=audio 6000 RTP/AVP 0\r\n"
                                       : "m=audio 6000 RTP/AVP 0\r\na=crypto:9 AES_CM_128_HMAC_SHA1_80 " + key(30, 1) + "\r\n";
        handle(ev::CallConfirmed{id, true, sdp_body(kHead + answer)});
        const auto events = events_of(id);
        // Exactly one event: the breach is found before the media is reported as started.
        ASSERT_EQ(events.size(), 1U);
        const auto expected = mode == SrtpMode::Required ? CallMediaError{CallMediaError::SrtpRequired{}}
                                                         : CallMediaError{CallMediaError::UnusableKeying{}};
        EXPECT_EQ(events[0].get<MediaEventKinds::Failed>()->error, expected);
        const auto* hangup = calls.last("hangup");
        ASSERT_NE(hangup, nullptr);
        EXPECT_EQ(hangup->call, id);
        // The hangup reason carries the SIP status 488, Not Acceptable Here, for both breaches;
        // only the text tells them apart.
        EXPECT_EQ(hangup->reason->cause, 488);
        EXPECT_EQ(hangup->reason->text, mode == SrtpMode::Required ? "SRTP required" : "No usable SRTP key");
        // The flag is already down again when the handler returns.
        EXPECT_FALSE(session(id).srtp_refused);
    }
    // A refused audio stream is no policy breach.
    const std::uint32_t refused = place(SrtpMode::NotOffered);
    // The loop above left two hangups in the fake. Without this, the check below would find the
    // older ones.
    calls.sent.clear();
    handle(ev::CallConfirmed{refused, true, sdp_body(kHead + "m=audio 0 RTP/AVP 0\r\n")});
    EXPECT_EQ(events_of(refused).at(0).get<MediaEventKinds::Failed>()->error,
              CallMediaError{CallMediaError::StreamRefused{}});
    EXPECT_EQ(calls.last("hangup"), nullptr);
}

TEST_F(Events, ForkedBranchesShareTheirRootAndSdesBranchesGetAKeyOfTheirOwn) {
    const std::uint32_t root = running_sdes_call();
    // Forks are recorded against the root and not the direct parent: 201 comes from the root and
    // 202 from 201, but both map to the root. The relay's lifetime depends on finding a whole
    // family under one id.
    handle(ev::CallForked{root, 201});
    handle(ev::CallForked{201, 202});
    EXPECT_EQ(engine.media_sessions.forks.at(201), root);
    EXPECT_EQ(engine.media_sessions.forks.at(202), root) << "a fork of a fork keeps the first call as root";
    // A branch starts from the same local description as its root but does not share the root's
    // numbers.
    EXPECT_NE(session(201).numbers, session(root).numbers);
    EXPECT_EQ(session(201).local, session(root).local);
    // Call 999 has no record to branch from, so the event leaves no trace.
    handle(ev::CallForked{999, 203});
    EXPECT_FALSE(engine.media_sessions.forks.contains(203));

    // The root runs SDES; confirming it re-offers a fresh key under the same tag.
    const std::string before = sdp::to_text(*session(root).local);
    calls.sent.clear();
    // The confirmation has no body, so it works from the answer the root already holds.
    handle(ev::CallConfirmed{root, true, std::nullopt});
    const auto* reoffer = calls.last("reoffer");
    ASSERT_NE(reoffer, nullptr);
    const auto offered = parse(*reoffer->body);
    const auto lines = sdp::attribute_values(offered.media[0].attributes, "crypto");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(sdp::parse_crypto(lines[0])->tag, 2U);
    // Searches the earlier description for the whole crypto line. The tag is unchanged, so it is
    // the key that makes the line differ.
    EXPECT_EQ(before.find(lines[0]), std::string::npos) << "a new key";
    // The re-offer is numbered one ahead of the record, for example 2 while the record says 1. An
    // accepted re-offer from the far end differs: there the record has advanced as well.
    EXPECT_EQ(offered.origin.session_version, session(root).version + 1);
    // The re-key belongs to the first confirmation after a fork, so the mark is cleared here and
    // the repeated confirmation below stays silent.
    EXPECT_FALSE(session(root).forked);
    // A second confirmation does not re-offer again.
    calls.sent.clear();
    handle(ev::CallConfirmed{root, true, std::nullopt});
    EXPECT_EQ(calls.last("reoffer"), nullptr);
}

// Regression: a branch took its root's far-end description with the rest of the
// record, so its first provisional without a body built its media toward the
// root's phone (or failed it on that phone's terms).
TEST_F(Events, ABranchBuildsItsMediaOnlyFromItsOwnFarEnd) {
    const std::uint32_t root = place(SrtpMode::NotOffered);
    handle(ev::CallProgress{root, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    ASSERT_TRUE(engine.calls.contains(root));
    // The fork must come after the root's answer: only then does the root hold a far end that a
    // branch could wrongly inherit.
    handle(ev::CallForked{root, 301});
    handle(ev::CallProgress{301, std::nullopt});
    EXPECT_FALSE(engine.calls.contains(301)) << "a 180 without a body builds no media";
    EXPECT_TRUE(events_of(301).empty());

    // Host and port both differ from the root's, so the remote address of each stream shows whose
    // description it was built from.
    handle(ev::CallProgress{301, sdp_body("v=0\r\no=- 4 1 IN IP4 203.0.113.7\r\ns=-\r\nc=IN IP4 203.0.113.7\r\nt=0 0\r\n"
                                          "m=audio 7000 RTP/AVP 0\r\n")});
    ASSERT_TRUE(engine.calls.contains(301));
    EXPECT_EQ(engine.calls.at(301)->stream.remote, *SocketAddress::parse("203.0.113.7:7000"));
    EXPECT_EQ(engine.calls.at(root)->stream.remote, *SocketAddress::parse("198.51.100.5:6000"));
}

TEST_F(Events, AForkFamilysRelayLastsUntilItsLastCallEnds) {
    const std::uint32_t root = place(SrtpMode::NotOffered);
    // The relay the root's set-up shares with its branches; not allocated, so no
    // branch can build an early agent over it.
    ice::SharedRelayRef relay =
        ice::share_turn_client(*SocketAddress::parse("203.0.113.9:3478"), turn::TurnClient{turn::TurnSettings{}});
    const std::weak_ptr<ice::SharedRelay> watch = relay;
    // Moving hands over the test's only owning reference and leaves just the weak one. A copy kept
    // here would hold the client alive and the expiry check at the end could not pass.
    engine.media_sessions.shared_relays[root] = std::move(relay);
    handle(ev::CallForked{root, 401});
    handle(ev::CallForked{401, 402});
    EXPECT_FALSE(engine.pending_ice.contains(401)) << "no allocation, no early agent";

    // The root ends first because the relay is stored under its id. The entry has to outlive the
    // root's own record and go only with the last member of the family, whichever that is.
    handle(ev::CallEnded{root});
    EXPECT_TRUE(engine.media_sessions.shared_relays.contains(root)) << "the branches still use it";
    handle(ev::CallEnded{401});
    EXPECT_TRUE(engine.media_sessions.shared_relays.contains(root));
    handle(ev::CallEnded{402});
    EXPECT_FALSE(engine.media_sessions.shared_relays.contains(root));
    EXPECT_TRUE(watch.expired()) << "the last release frees the client";
    EXPECT_TRUE(engine.media_sessions.forks.empty());
}

TEST_F(Events, PlainForkedCallIsNotReofferedButItsFlagClears) {
    const std::uint32_t id = place(SrtpMode::NotOffered);
    handle(ev::CallForked{id, 301});
    // The answer has no SDES key, so there is nothing for the branches to share and no reason to
    // re-offer. The mark is cleared all the same.
    handle(ev::CallConfirmed{id, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    EXPECT_EQ(calls.last("reoffer"), nullptr);
    EXPECT_FALSE(session(id).forked);
}

TEST_F(Events, ReoffersFromTheFarEnd) {
    const std::uint32_t id = running_sdes_call();
    ASSERT_TRUE(engine.calls.contains(id));
    // Drops the Started event of the set-up; the checks for no events below would otherwise trip
    // over it.
    events_of(id);
    // No body: 488 and no event.
    handle(ev::Reoffer{id, std::nullopt});
    EXPECT_EQ(calls.last("reject_session")->status, 488);
    EXPECT_TRUE(events_of(id).empty());
    // A plain re-offer of a call running SDES.
    calls.sent.clear();
    handle(ev::Reoffer{id, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    EXPECT_NE(calls.last("reject_session"), nullptr);
    // The call survives a refused re-offer, and this read also empties the queue for the next
    // step.
    EXPECT_EQ(failure(id), CallMediaError{CallMediaError::KeyingChanged{}});
    // The far end's key again under GCM: refused.
    calls.sent.clear();
    // 28 bytes of 0x55 begin with the same 16 key bytes as the 30 the far end already uses. A new
    // suite, tag and salt length do not make it a new key.
    handle(ev::Reoffer{id, sdp_body(kHead + "m=audio 6000 RTP/SAVP 0\r\na=crypto:1 AEAD_AES_128_GCM " + key(28, 0x55) + "\r\n")});
    EXPECT_EQ(failure(id), CallMediaError{CallMediaError::UnusableKeying{}});
    // An acceptable re-offer: 200 with the answer, the version grows by one.
    calls.sent.clear();
    const std::uint64_t version = session(id).version;
    // A fresh key (0x66) is acceptable even though the tag goes from 2 to 4 and the suite to its
    // 32-bit tag form.
    handle(ev::Reoffer{id, sdp_body(kHead + "m=audio 6000 RTP/SAVP 0\r\na=crypto:4 AES_CM_128_HMAC_SHA1_32 " + key(30, 0x66) + "\r\n")});
    const auto* accepted = calls.last("accept_session");
    ASSERT_NE(accepted, nullptr) << (engine.media_events.empty() ? "" : engine.media_events.front().second.get<MediaEventKinds::Failed>()->error.message());
    EXPECT_EQ(session(id).version, version + 1);
    // The answer's origin line must carry the record's new version, so that the far end can tell
    // the description has changed.
    EXPECT_EQ(parse(*accepted->body).origin.session_version, version + 1);
    EXPECT_TRUE(events_of(id).empty());
    // Every section refused on both sides: a plain 488.
    calls.sent.clear();
    handle(ev::Reoffer{id, sdp_body(kHead + "m=audio 0 RTP/SAVP 0\r\n")});
    EXPECT_NE(calls.last("reject_session"), nullptr);
    EXPECT_TRUE(events_of(id).empty());
}

TEST_F(Events, RequiredModeRefusesAPlainReoffer) {
    const std::uint32_t id = place(SrtpMode::Required);
    // Port 0 refuses the stream, which in the previous test brought a plain 488 without an event.
    // Here the SRTP requirement is judged first, so the same kind of section is reported as a
    // breach.
    handle(ev::Reoffer{id, sdp_body(kHead + "m=audio 0 RTP/AVP 0\r\n")});
    EXPECT_EQ(failure(id), CallMediaError{CallMediaError::SrtpRequired{}});
    // A call whose descriptions the application writes gets nothing from here.
    CallSession app;
    // The record is inserted directly and left at its defaults, unlike those made by placing a
    // call.
    insert_session(engine, 77, std::move(app));
    calls.sent.clear();
    handle(ev::Reoffer{77, std::nullopt});
    // Checks the whole list and not just one request: a bodyless re-offer earned a 488 on the
    // earlier call, and even that must not be sent here.
    EXPECT_TRUE(calls.sent.empty());
}

TEST_F(Events, PendingChangesCommitOrDrop) {
    const std::uint32_t id = place(SrtpMode::NotOffered);
    // Opus is agreed as 96 here, which the next offer has to respect although PCMU then moves to
    // the front.
    handle(ev::CallConfirmed{id, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 96 0\r\na=rtpmap:96 opus/48000/2\r\n")});
    ASSERT_TRUE(change_codecs(engine, calls, id, std::vector<std::string>{"PCMU", "opus"}, now));
    ASSERT_TRUE(session(id).pending_codec_change);
    const auto offered = parse(*calls.last("reoffer")->body);
    // opus keeps 96 and each event rate keeps the number the call gave it.
    EXPECT_EQ(offered.media[0].formats, (std::vector<std::string>{"0", "96", "98", "97"}));

    // The same formats in the opposite order. Order is preference in SDP, so a session running
    // with this description has not taken up the offered change.
    sdp::SessionDescription reordered = offered;
    std::reverse(reordered.media[0].formats.begin(), reordered.media[0].formats.end());
    handle(ev::SessionChanged{id, 0, sdp::to_text(reordered), std::nullopt});
    EXPECT_TRUE(session(id).pending_codec_change) << "another order is not the change offered";
    // The description now in force matches the offer, so the pending codec configuration becomes
    // the current one.
    handle(ev::SessionChanged{id, 0, sdp::to_text(offered), std::nullopt});
    EXPECT_FALSE(session(id).pending_codec_change);
    EXPECT_EQ(session(id).codec_config.codecs.front(), media::CodecKind::Pcmu);

    // Call the pending change back to life with another codec, because a commit has just cleared
    // it. A failure that names a delay keeps it for the retry; one without a delay drops it.
    ASSERT_TRUE(change_codecs(engine, calls, id, std::vector<std::string>{"PCMA"}, now));
    handle(ev::SessionChangeFailed{id, Duration::from_secs(2)});
    EXPECT_TRUE(session(id).pending_codec_change) << "a retry is coming";
    handle(ev::SessionChangeFailed{id, std::nullopt});
    EXPECT_FALSE(session(id).pending_codec_change);
}

TEST_F(Events, CodecChangeNumbersNewDynamicFormatsFromTheLowestFree) {
    const std::uint32_t id = place(SrtpMode::NotOffered);
    handle(ev::CallConfirmed{id, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    // 96 opus, 97 and 98 events are named by the call already.
    ASSERT_TRUE(change_codecs(engine, calls, id, std::vector<std::string>{"L16/16000", "PCMU"}, now));
    const auto offered = parse(*calls.last("reoffer")->body);
    EXPECT_EQ(offered.media[0].formats.front(), "99");
    // Numbers 96 to 98 are taken, so L16 gets 99. A number that has named one codec on a call is
    // not given to another, which would make packets in flight ambiguous.
    EXPECT_EQ(*sdp::rtpmap_for(offered.media[0], 99), (sdp::Rtpmap{99, "L16", 16000, std::nullopt}));
    // The rtpmap lines lead the section; direction stays.
    EXPECT_EQ(offered.media[0].attributes.front().name, "rtpmap");
    EXPECT_TRUE(sdp::media_has_attribute(offered.media[0], "sendrecv"));

    // Fills all 32 dynamic numbers, 96 to 127, with names that match no codec, so L16/8000 can
    // neither reuse an entry nor find a free one.
    for (std::uint8_t n = 96; n <= 127; ++n) session(id).payload_map[n] = PayloadEntry{"x" + std::to_string(n), 8000, {}};
    auto full = change_codecs(engine, calls, id, std::vector<std::string>{"L16/8000"}, now);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "every dynamic payload type has already named another codec on this call");
    EXPECT_EQ(change_codecs(engine, calls, 404, std::vector<std::string>{"PCMU"}, now).error(),
              CallMediaError{CallMediaError::NoSuchCall{}});
}

TEST_F(Events, RestartAndReaddress) {
    const std::uint32_t plain = place(SrtpMode::NotOffered);
    handle(ev::CallConfirmed{plain, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    // This call was placed with ICE off, so there are no credentials to renew.
    EXPECT_EQ(restart_ice(engine, calls, plain, now).error(), CallMediaError{CallMediaError::NoIce{}});

    const std::uint32_t ice = place(SrtpMode::NotOffered, IceMode::Offered);
    // The answer brings the ufrag, password and candidate that full ICE needs; the next check
    // confirms that this kind was built.
    handle(ev::CallConfirmed{ice, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\na=rtcp-mux\r\na=ice-ufrag:farU\r\n"
                                                 "a=ice-pwd:farpasswordfarpassword12\r\n"
                                                 "a=candidate:1 1 UDP 2130706431 198.51.100.5 6000 typ host\r\n")});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<call_media::FullIce>>(engine.calls.at(ice)->ice));
    // Refused although the address is the one already in use: the ICE test comes before any
    // comparison of addresses.
    EXPECT_EQ(readdress(engine, calls, ice, kMedia, std::nullopt, now).error(),
              CallMediaError{CallMediaError::MovesWithIce{}});
    // Copied before the restart, since it is compared both with the new offer and with the record
    // afterwards.
    const auto old_ufrag = session(ice).local_ice->credentials.ufrag;
    ASSERT_TRUE(restart_ice(engine, calls, ice, now));
    const auto restarted = parse(*calls.last("reoffer")->body);
    const std::string ufrag = *sdp::media_attribute(restarted.media[0], "ice-ufrag")->value;
    // The record keeps the ufrag as bytes, so the text from the offer is converted before
    // comparing.
    EXPECT_NE(std::vector<std::uint8_t>(ufrag.begin(), ufrag.end()), old_ufrag);
    // The new credentials wait apart from the current ones, because connectivity checks continue
    // under the old pair until the far end has answered.
    ASSERT_TRUE(session(ice).pending_ice);
    EXPECT_EQ(session(ice).local_ice->credentials.ufrag, old_ufrag) << "current until the answer";
    EXPECT_EQ(*sdp::session_attribute(restarted, "ice-pacing")->value, "50");

    // Readdressing an SDES call: the same address keeps the key, a new one draws one.
    const std::uint32_t sdes = running_sdes_call();
    // Reads the latest re-offer each time it is called, so it must run after one readdress and
    // before the next.
    const auto crypto_of = [&]() {
        return sdp::attribute_values(parse(*calls.last("reoffer")->body).media[0].attributes, "crypto");
    };
    const auto original = sdp::attribute_values(session(sdes).local->media[0].attributes, "crypto");
    ASSERT_TRUE(readdress(engine, calls, sdes, kMedia, std::nullopt, now));
    EXPECT_EQ(crypto_of(), original);
    const SocketAddress moved = *SocketAddress::parse("192.0.2.77:41000");
    ASSERT_TRUE(readdress(engine, calls, sdes, moved, std::nullopt, now));
    const auto rekeyed = crypto_of();
    ASSERT_EQ(rekeyed.size(), 1U);
    EXPECT_NE(rekeyed, original);
    EXPECT_EQ(parse(*calls.last("reoffer")->body).media[0].port, 41000);
    // The record takes the new address as soon as the re-offer is sent, without waiting for an
    // answer as ICE credentials do.
    EXPECT_EQ(session(sdes).media_address, moved);

    // A refused re-offer changes nothing.
    calls.refuse = AgentError{9, "a session change is already running"};
    // Asks for kMedia while the record holds the moved address, so a change made before the
    // refusal would be visible.
    auto refused = readdress(engine, calls, sdes, kMedia, std::nullopt, now);
    EXPECT_EQ(refused.error().message(), "user agent: a session change is already running");
    EXPECT_EQ(session(sdes).media_address, moved);
}

TEST_F(Events, DigitsBySipInfo) {
    struct Case {
        char digit;
        std::uint8_t code;
    };
    // Digits keep their value, * is 10, # is 11 and A to D run from 12 to 15, so B is 13 in either
    // case. A character that is no key comes out as 0.
    for (const Case c : {Case{'5', 5}, Case{'*', 10}, Case{'#', 11}, Case{'B', 13}, Case{'b', 13}, Case{'x', 0}}) {
        // Call 42 has no record or media; the digit is reported regardless.
        handle(ev::DtmfReceived{42, c.digit, std::nullopt});
        const auto events = events_of(42);
        ASSERT_EQ(events.size(), 1U);
        const auto* d = events[0].get<MediaEventKinds::DigitReceived>();
        EXPECT_EQ(d->event, c.code) << c.digit;
        EXPECT_EQ(d->held, std::nullopt);
        EXPECT_EQ(d->source, DigitSource::Info);
    }
    handle(ev::DtmfReceived{42, '1', 1250U});
    EXPECT_EQ(events_of(42).at(0).get<MediaEventKinds::DigitReceived>()->held, Duration::from_millis(1250));
}

TEST_F(Events, EndingACallTakesItsMediaApart) {
    const std::uint32_t a = place(SrtpMode::NotOffered);
    handle(ev::CallConfirmed{a, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    const std::uint32_t b = place(SrtpMode::NotOffered);
    // Joined by hand in both directions, because b has not been answered and has no media of its
    // own.
    engine.joined[a] = b;
    engine.joined[b] = a;
    engine.media_events.clear();
    // Holds a reference of its own: ending the call removes the engine's, and the ended flag is
    // read after that.
    const call_media::SharedCallMedia media = engine.calls.at(a);
    handle(ev::CallEnded{a});
    EXPECT_FALSE(engine.calls.contains(a));
    EXPECT_FALSE(engine.media_sessions.calls.contains(a));
    EXPECT_FALSE(engine.setup_records.contains(a));
    EXPECT_TRUE(media->ended);
    EXPECT_TRUE(engine.joined.empty());
    // Ending a tells its partner b. Reading b's events also discards those of a.
    EXPECT_EQ(kind(events_of(b).at(0)), MediaEventKind::Unjoined);
    // The RTCP goodbye waits in the datagram queue for the far end.
    ASSERT_FALSE(engine.media_sessions.datagrams.empty());
    // RTCP goes to the RTP port plus one, 6000 + 1, because the answer did not agree on rtcp-mux.
    EXPECT_EQ(engine.media_sessions.datagrams.back().destination, *SocketAddress::parse("198.51.100.5:6001"));
    // The second byte of an RTCP packet is its type. A compound packet opens with a sender report
    // (200) or a receiver report (201), and the goodbye follows it.
    const std::uint8_t pt = engine.media_sessions.datagrams.back().payload.at(1);
    EXPECT_TRUE(pt == 200 || pt == 201) << "a compound RTCP packet";

    // A call ended before it had media pushes no Ended.
    handle(ev::CallEnded{b});
    EXPECT_TRUE(events_of(b).empty());
}

// RTP packets of the far end's stream, PCMU, handed to the call's media.
void far_end_talks(call_media::CallMedia& media, int packets, Instant at) {
    // The mutex is held for the whole burst, so nothing else touches the media between two
    // packets.
    std::lock_guard<std::mutex> guard(media.mutex);
    for (int i = 0; i < packets; ++i) {
        // A 12-byte RTP header and 160 samples, which is 20 ms at 8000 Hz. The byte 0xFF is
        // silence in mu-law.
        std::vector<std::uint8_t> p(12 + 160, 0xFF);
        p[0] = 0x80;
        p[1] = 0;
        p[2] = 0x12;
        // Only the low byte of the sequence number counts, from 0x1200 upwards, so a burst must
        // stay within 256 packets.
        p[3] = static_cast<std::uint8_t>(i);
        // Steps by 160 per packet: 1000, 1160, 1320. That matches the 20 ms between arrival times,
        // so the stream shows no jitter.
        const std::uint32_t ts = 1000 + 160U * static_cast<std::uint32_t>(i);
        p[4] = static_cast<std::uint8_t>(ts >> 24);
        p[5] = static_cast<std::uint8_t>(ts >> 16);
        p[6] = static_cast<std::uint8_t>(ts >> 8);
        p[7] = static_cast<std::uint8_t>(ts);
        // The SSRC 0xCAFEBABE, which the quality report has to name as the remote one.
        p[8] = 0xCA;
        p[9] = 0xFE;
        p[10] = 0xBA;
        p[11] = 0xBE;
        (void)call_media::receive(media, MutableByteView(p.data(), p.size()), *SocketAddress::parse("198.51.100.5:6000"),
                                  at.saturating_add(Duration::from_millis(20 * static_cast<std::uint64_t>(i))));
    }
}

TEST_F(Events, EndingACallThatHeardTheFarEndPublishesItsQualityReport) {
    struct Case {
        const char* name;
        std::optional<bool> outcome;  // what publishing answers: sent, not due, or a failure (none)
        std::optional<bool> event;    // the QualityReportSent the call then gets, if any
    };
    for (const Case& c : {Case{"sent", true, true}, Case{"not due", false, std::nullopt}, Case{"failed", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        const std::uint32_t id = place(SrtpMode::NotOffered);
        handle(ev::CallConfirmed{id, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
        const call_media::SharedCallMedia media = engine.calls.at(id);
        // Without received packets no report is published, as the quiet call at the end shows.
        far_end_talks(*media, 5, now);
        engine.media_events.clear();
        calls.reports.clear();
        calls.report_outcome = c.outcome;
        // Gives the call its 30 seconds. The clock is not set back, so each case starts later than
        // the one before.
        now = now.saturating_add(Duration::from_secs(30));
        handle(ev::CallEnded{id});
        ASSERT_EQ(calls.reports.size(), 1U);
        const auto& r = calls.reports[0];
        EXPECT_EQ(r.local_address, kMedia);
        EXPECT_EQ(r.remote_address, *SocketAddress::parse("198.51.100.5:6000"));
        EXPECT_EQ(r.payload_name, "PCMU");
        EXPECT_EQ(r.payload_type, 0);
        EXPECT_EQ(r.remote_ssrc, 0xCAFEBABEU);
        EXPECT_EQ(r.local_ssrc, media->stream.ssrc);
        EXPECT_EQ(r.sample_rate, 8000U);
        // Wall-clock times of the media's start and of the end, 100 ns apart per unit: 30 s and more
        // (the media started when it was built).
        EXPECT_GE(r.stop - r.start, 30U * 10'000'000U);
        EXPECT_LT(r.stop - r.start, 31U * 10'000'000U);
        EXPECT_GT(r.start, 116444736000000000ULL) << "after 1970";
        const auto events = events_of(id);
        ASSERT_FALSE(events.empty());
        // Ended comes last, so whoever listens has already seen the outcome of the report.
        EXPECT_EQ(kind(events.back()), MediaEventKind::Ended);
        // Stays empty when no event came, which keeps "not due" apart from a failed publication,
        // reported as false.
        std::optional<bool> sent;
        for (const auto& e : events) {
            if (const auto* q = e.get<MediaEventKinds::QualityReportSent>()) sent = q->ok;
        }
        EXPECT_EQ(sent, c.event);
    }
    // A call that never heard the far end has nothing to report, and still ends.
    const std::uint32_t quiet = place(SrtpMode::NotOffered);
    handle(ev::CallConfirmed{quiet, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    calls.reports.clear();
    engine.media_events.clear();
    handle(ev::CallEnded{quiet});
    EXPECT_TRUE(calls.reports.empty());
    const auto events = events_of(quiet);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(kind(events[0]), MediaEventKind::Ended);
}

// A recorder whose finish answers as the test says, counting the calls.
struct ScriptedRecorder final : call_media::FrameRecorder {
    // The counter belongs to the test and is held by reference, since the recorder may be gone
    // with the call's media when the count is read.
    ScriptedRecorder(int& finishes, std::optional<CallMediaError> error) : finishes_(finishes), error_(std::move(error)) {}
    Result<void, CallMediaError> push(bool, std::span<const std::int16_t>) override { return {}; }
    Duration written() const override { return Duration(); }
    // Counts before answering, so a failing finish is counted too and a second attempt would show.
    Result<void, CallMediaError> finish() override {
        ++finishes_;
        if (error_) return fail(*error_);
        return {};
    }
    int& finishes_;
    std::optional<CallMediaError> error_;
};

TEST_F(Events, EndingACallFinishesItsRecordingAndReportsOnlyARealFailure) {
    struct Case {
        std::optional<CallMediaError> error;
        bool failed;
    };
    const CallMediaError broken{CallMediaError::Recording{IoErrorKind::Other}};
    // NotRecording only says there was nothing left to finish, so it passes without a Failed
    // event, just as success does.
    for (const Case& c : {Case{std::nullopt, false}, Case{CallMediaError{CallMediaError::NotRecording{}}, false},
                          Case{broken, true}}) {
        const std::uint32_t id = place(SrtpMode::NotOffered);
        handle(ev::CallConfirmed{id, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
        int finishes = 0;
        // Put in place directly, which avoids a real file and leaves the outcome to the test.
        engine.calls.at(id)->recorder = std::make_unique<ScriptedRecorder>(finishes, c.error);
        engine.media_events.clear();
        handle(ev::CallEnded{id});
        EXPECT_EQ(finishes, 1);
        const auto events = events_of(id);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(kind(events.back()), MediaEventKind::Ended);
        const bool failed = std::ranges::any_of(events, [](const MediaEvent& e) { return kind(e) == MediaEventKind::Failed; });
        EXPECT_EQ(failed, c.failed);
        if (c.failed) {
            // The failure is reported ahead of Ended, and with the recorder's own error unchanged.
            EXPECT_EQ(events.front().get<MediaEventKinds::Failed>()->error, broken);
        }
    }
}

TEST_F(Events, LookupsAndEncryptionReport) {
    // With no calls there is no deadline, and the answer is empty rather than some time far away.
    EXPECT_FALSE(session::earliest_media_deadline(engine));
    const std::uint32_t plain = place(SrtpMode::NotOffered);
    EXPECT_FALSE(stream_encryption(engine, plain)) << "no media: no report at all";
    handle(ev::CallConfirmed{plain, true, sdp_body(kHead + "m=audio 6000 RTP/AVP 0\r\n")});
    // A call with media but no encryption still gets an entry, saying so; an empty result is kept
    // for calls without media.
    const auto clear = stream_encryption(engine, plain);
    ASSERT_TRUE(clear);
    ASSERT_EQ(clear->size(), 1U);
    EXPECT_EQ((*clear)[0].key_exchange, call_media::KeyExchange::None);
    EXPECT_FALSE((*clear)[0].encrypted);
    EXPECT_FALSE((*clear)[0].suite);
    const std::uint32_t sdes = running_sdes_call();
    const auto keyed = stream_encryption(engine, sdes);
    EXPECT_EQ((*keyed)[0].key_exchange, call_media::KeyExchange::Sdes);
    EXPECT_TRUE((*keyed)[0].encrypted);
    EXPECT_EQ((*keyed)[0].suite, srtp::SrtpSuite::AesCm80);
    // SDES keys arrive in the signalling, with no proof of the peer on the media path, so the
    // stream is encrypted but not authenticated.
    EXPECT_FALSE((*keyed)[0].authenticated);
    EXPECT_TRUE(pending_media_uses_address(engine, kMedia));
    // The same host with another port does not count as in use: the whole address is compared.
    EXPECT_FALSE(pending_media_uses_address(engine, *SocketAddress::parse("192.0.2.1:40002")));
    EXPECT_TRUE(pending_call_media(engine, sdes));
    EXPECT_FALSE(pending_call_media(engine, 12345));
}

TEST(RecordingHelpers, PartiesAndResamplers) {
    FakeCalls calls;
    calls.identities[1] = CallIdentity{"sip:alice@example.com", "", "sip:bob@example.com"};
    calls.identities[2] = CallIdentity{"sip:carol@example.com", "Carol \xff", "sip:dave@example.com"};
    // The direction decides which side is ours. Call 1 was placed, so the first identity leads the
    // pair; call 2 came in, so the last one does, and the display name stays with the caller.
    calls.directions[1] = 0;
    calls.directions[2] = 1;
    const auto placed = call_parties(calls, 1);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->first, (CallParty{"sip:alice@example.com", std::nullopt}));
    EXPECT_EQ(placed->second, (CallParty{"sip:bob@example.com", std::nullopt}));
    const auto incoming = call_parties(calls, 2);
    EXPECT_EQ(incoming->first.uri, "sip:dave@example.com");
    // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, written as EF BF BD.
    EXPECT_EQ(incoming->second.display, std::optional<std::string>("Carol \xef\xbf\xbd"));
    EXPECT_FALSE(call_parties(calls, 3));

    // The star unwraps the result and the check is on the pair inside: equal rates succeed with no
    // resamplers, since there is nothing to convert.
    EXPECT_FALSE(*new_resampler_pair(8000, 8000));
    EXPECT_TRUE(*new_resampler_pair(8000, 48000));
    // An unsupported rate is an error and not an empty pair, which would read as no conversion
    // needed.
    auto refused = new_resampler_pair(48000, 4000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "a recording in this format cannot be written at 4000 Hz");
}

}  // namespace
}  // namespace brenvo::engine::session
