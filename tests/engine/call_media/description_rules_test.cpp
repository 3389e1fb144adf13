// What sits between descriptions and running media: payload-number memory, codec
// state and candidates, accepted payload sets, DTLS roles and profiles, the keying
// of a re-offer, the SDES re-key, and routing a datagram on a stack socket.
#include <gtest/gtest.h>

#include "core/sdp/crypto.h"
#include "engine/call_media/routing.h"
#include "engine/session/codec_config.h"
#include "media_pair.h"

namespace brenvo::call_media::test {
namespace {

// Builds an engine with the default settings and codec list. Both the clock anchor and the seed
// are constants, so whatever the engine derives from them is the same on each run.
engine::Engine media_test_engine() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 3;
    return engine::Engine(engine::EngineSettings{}, engine::session::default_codec_config(),
                          engine::media_clock_anchor(0, Instant()), seed);
}

// Shorthand for one audio section. The profile is always RTP/AVP, and the given attributes replace
// whatever new_media put there. A port of 0 marks a section that is not in use, which several
// tests below rely on.
sdp::MediaDescription audio(std::uint16_t port, std::vector<std::string> formats, std::vector<sdp::Attribute> attrs) {
    sdp::MediaDescription m = sdp::new_media("audio", port, "RTP/AVP", std::move(formats));
    m.attributes = std::move(attrs);
    return m;
}

TEST(CallMediaPayloadTypes, FirstDescriptionThatNamesANumberDecides) {
    engine::session::PayloadTypes map;
    // The G722 line sits in a port-0 section and is passed over, so opus from port 4000 is the
    // first usable meaning of 96. The later telephone-event description then finds 96 taken and
    // changes nothing.
    engine::session::remember_payload_types(map, {audio(0, {"96"}, {sdp::attribute("rtpmap", "96 G722/8000")}),
                                          audio(4000, {"96"}, {sdp::attribute("rtpmap", "96 opus/48000/2")})});
    engine::session::remember_payload_types(map, {audio(4000, {"96"}, {sdp::attribute("rtpmap", "96 telephone-event/8000")})});
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(96), (engine::session::PayloadEntry{"opus", 48000, "2"}));

    engine::session::PayloadTypes odd;
    // Only numbers that parse and have an rtpmap of their own are kept. 0, 8 and 103 have no
    // rtpmap here, 300 and abc are not payload numbers, and -5 must not be matched with the rtpmap
    // for 5. A leading plus sign is accepted, so +101 and +102 are stored as 101 and 102.
    engine::session::remember_payload_types(
        odd, {audio(4000, {"0", "8", "+101", "+102", "-5", "300", "abc", "103"},
                    {sdp::attribute("rtpmap", "101 telephone-event/8000"), sdp::attribute("rtpmap", "102 L16/16000"),
                     sdp::attribute("rtpmap", "5 DVI4/8000")})});
    EXPECT_EQ(odd.size(), 2u);
    EXPECT_TRUE(odd.contains(101) && odd.contains(102));
    // Entries are normalised so that equal formats compare equal: the encoding name is lowercased
    // and a channel count of 1 becomes no count, which makes PCMU/8000/1 the same as PCMU/8000.
    EXPECT_EQ(engine::session::payload_entry(*sdp::parse_rtpmap("0 PCMU/8000/1")), (engine::session::PayloadEntry{"pcmu", 8000, {}}));
    EXPECT_EQ(engine::session::payload_entry(*sdp::parse_rtpmap("111 OPUS/48000/2")).encoding, "opus");
}

TEST(CallMediaCodecState, FrameLengthsAndOpusRefusals) {
    auto opus30 = new_codec_state(media::CodecKind::Opus, 30);
    ASSERT_FALSE(opus30);
    // The error carries the refused length in microseconds, so 30 ms appears as 30000.
    EXPECT_EQ(opus30.error(),
              CallMediaError{CallMediaError::Codec{media::CodecError::unsupported_frame(30000)}});
    auto opus20 = new_codec_state(media::CodecKind::Opus, 20);
    ASSERT_TRUE(opus20);
    EXPECT_EQ(opus20->frame_samples, 960u);
    // Frame sizes count audio samples, not RTP clock ticks. G.722 has an 8000 Hz RTP clock but
    // carries 16 kHz audio, so 20 ms is 16000 * 0.020 = 320 samples.
    EXPECT_EQ(new_codec_state(media::CodecKind::G722, 20)->frame_samples, 320u);
    EXPECT_EQ(new_codec_state(media::CodecKind::L16Wideband, 10)->frame_samples, 160u);
    // G.729 runs with its encoder and decoder, Annex B off until the call agrees it.
    auto g729 = new_codec_state(media::CodecKind::G729, 20);
    ASSERT_TRUE(g729);
    EXPECT_EQ(g729->family, CodecFamily::G729);
    EXPECT_EQ(g729->frame_samples, 160u);
    ASSERT_TRUE(g729->g729_encoder && g729->g729_decoder);
    EXPECT_FALSE(g729->g729_encoder->annex_b);
    // The switch has to reach the encoder that already exists inside the state, since the call may
    // agree Annex B after the state was built.
    set_annex_b(*g729, true);
    EXPECT_TRUE(g729->g729_encoder->annex_b);
}

TEST(CallMediaCodecState, CandidatesAndAcceptedPayloads) {
    // No rtpmap is given, so 0 and 9 must be understood through their static meanings, PCMU and
    // G.722.
    const auto far = audio(4000, {"0", "9"}, {});
    const auto candidates = engine::session::codec_candidates(
        {media::CodecKind::Opus, media::CodecKind::G722, media::CodecKind::Pcmu}, far, media::CodecKind::G722);
    using O = engine::session::CodecCandidate::Outcome;
    // One entry per local codec, in local order. Opus was not offered by the far end. PCMU was
    // offered but lost, and its entry names the winner, G722; the other two outcomes name no
    // codec.
    const std::vector<engine::session::CodecCandidate> want{{media::CodecKind::Opus, O::Absent, std::nullopt},
                                                    {media::CodecKind::G722, O::Chosen, std::nullopt},
                                                    {media::CodecKind::Pcmu, O::Outranked, media::CodecKind::G722}};
    EXPECT_EQ(candidates, want);
    // The set is wider than the negotiated number 8: it also takes 0 (PCMU), 13 (comfort noise)
    // and the event payload 101. 9 stays out, because G.722 was not agreed.
    const auto set = accepted_payload_types(8, media::CodecKind::Pcma, 101);
    for (int pt : {0, 8, 13, 101}) EXPECT_TRUE(set.contains(static_cast<std::uint8_t>(pt))) << pt;
    EXPECT_FALSE(set.contains(9));
    for (const auto* p : {"UDP/TLS/RTP/SAVPF", "rtp/avpf"}) EXPECT_TRUE(engine::session::is_feedback_profile(p)) << p;
    for (const auto* p : {"RTP/AVP", "RTP/SAVP"}) EXPECT_FALSE(engine::session::is_feedback_profile(p)) << p;
}

TEST(CallMediaDescription, FingerprintListsAndIceAttributes) {
    EXPECT_TRUE(engine::session::same_texts_ignoring_case({"SHA-256 AB:CD"}, {"sha-256 ab:cd"}));
    // Lists are compared position by position, so the same fingerprints in another order count as
    // different, and so do lists of unequal length.
    EXPECT_FALSE(engine::session::same_texts_ignoring_case({"sha-1 01", "sha-256 02"}, {"sha-256 02", "sha-1 01"}));
    EXPECT_FALSE(engine::session::same_texts_ignoring_case({"a"}, {"a", "a"}));
    for (const auto* name : {"ice-pwd", "ice-ufrag", "candidate", "ice-options", "ice-mismatch", "remote-candidates",
                             "end-of-candidates"}) {
        EXPECT_FALSE(engine::session::is_not_ice_attribute(name)) << name;
    }
    // The test is an exact, case-sensitive match against a fixed set of names, not a check for the
    // "ice-" prefix. That is why ICE-PWD, ice-lite and ice-pacing all pass as not ICE.
    for (const auto* name : {"ICE-PWD", "ice-lite", "ice-pacing", "rtpmap"}) EXPECT_TRUE(engine::session::is_not_ice_attribute(name));
    // A fingerprint attribute without a value contributes nothing, rather than an empty string.
    EXPECT_EQ(engine::session::fingerprint_values({sdp::attribute("fingerprint", "x"), sdp::flag_attribute("fingerprint"),
                                           sdp::attribute("setup", "active")}),
              std::vector<std::string>{"x"});
}

TEST(CallMediaDtls, ProfilesFromSuites) {
    using S = srtp::SrtpSuite;
    // With no suites given, the full default list comes back in its order of preference. An
    // explicit list is mapped suite by suite in the caller's order, so AeadAes256Gcm then AesCm80
    // gives 8, 1.
    EXPECT_EQ(*dtls_profiles_from_suites(std::nullopt), (std::vector<std::uint16_t>{8, 7, 1, 2}));
    EXPECT_EQ(*dtls_profiles_from_suites(std::vector<S>{S::AeadAes256Gcm, S::AesCm80}),
              (std::vector<std::uint16_t>{8, 1}));
    // AesF8 has no DTLS profile. When nothing is left to offer the result is an error, not an
    // empty list.
    auto none = dtls_profiles_from_suites(std::vector<S>{S::AesF8});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().holds<CallMediaError::DtlsProfile>());
}

TEST(CallMediaDtls, RolesFromTheTwoSetups) {
    struct Case {
        std::optional<std::string> local, remote;
        bool local_is_answer;
        int outcome;  // 0 client, 1 server, 2 no link, 3 DtlsRole, 4 DtlsFingerprint
        bool readable_fingerprint = true;
    };
    // When this end offered actpass, the answer decides: active makes this end the server, passive
    // or no setup at all makes it the client. An answer of actpass or an unknown word settles
    // nothing and is refused. As the answerer, this end's own active or passive decides.
    const std::vector<Case> cases{
        {"active", "actpass", true, 0},   {"passive", "actpass", true, 1},  {"actpass", std::nullopt, false, 0},
        {"actpass", "active", false, 1},  {"actpass", "passive", false, 0}, {"active", "holdconn", true, 3},
        {"holdconn", "actpass", true, 2}, {"actpass", "actpass", false, 3}, {"actpass", "sideways", false, 3},
        {"active", "actpass", true, 4, false},
    };
    const Identity me = make_identity("me"), peer = make_identity("peer");
    for (const Case& c : cases) {
        DtlsSetup s;
        s.identity = me.shared;
        // The last case swaps in a fingerprint that cannot be read, so the start fails even though
        // its setups, active and actpass, are the ones that succeed in the first case.
        s.remote_fingerprints = {c.readable_fingerprint ? peer.fingerprint : "md5 zz"};
        s.local_setup = c.local;
        s.remote_setup = c.remote;
        s.local_is_answer = c.local_is_answer;
        endpoint::IdentifierGenerator g{};
        auto link = dtls_start(s, {8, 1}, g, Instant::from_millis(5));
        const std::string label = c.local.value_or("-") + "/" + c.remote.value_or("-");
        switch (c.outcome) {
            case 0:
            case 1:
                // Two layers are checked: the outer result says whether the setups were
                // acceptable, the inner value whether there is a link at all. Holdconn on this end
                // gives success with no link.
                ASSERT_TRUE(link && *link) << label;
                EXPECT_EQ((*link)->endpoint.is_server(), c.outcome == 1) << label;
                // The handshake deadline is 123 seconds after the start time of 5 ms that was
                // passed in.
                EXPECT_EQ((*link)->give_up_at, Instant::from_millis(5 + 123000));
                break;
            case 2: ASSERT_TRUE(link) << label; EXPECT_FALSE(*link) << label; break;
            case 3: ASSERT_FALSE(link) << label; EXPECT_TRUE(link.error().holds<CallMediaError::DtlsRole>()); break;
            case 4:
                ASSERT_FALSE(link) << label;
                EXPECT_TRUE(link.error().holds<CallMediaError::DtlsFingerprint>());
                break;
        }
    }
    struct Later {
        std::uint8_t current;
        std::optional<std::string> setup;
        int result;  // role, or -1 DtlsRoleChanged, -2 DtlsRole
    };
    // Here current is this end's role, 0 client or 1 server, and setup is what the far end says
    // later. A missing setup or actpass keeps the role. Active fits only a server and passive only
    // a client; the opposite pairing is a role change. Holdconn succeeds with 3, which is neither
    // role.
    for (const Later& l : {Later{1, "active", 1}, Later{1, std::nullopt, 1}, Later{0, "active", -1},
                          Later{0, "passive", 0}, Later{1, "passive", -1}, Later{0, "actpass", 0},
                          Later{1, "holdconn", 3}, Later{0, "bogus", -2}}) {
        auto r = dtls_role_from_setup(l.current, l.setup);
        if (l.result >= 0) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, l.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().holds<CallMediaError::DtlsRoleChanged>(), l.result == -1);
        }
    }
}

TEST(CallMediaDtls, SuccessorFromAFreshHandshakeRekeysAndAFailedOneLeavesTheKeys) {
    PairOptions o;
    o.keyed = Keyed::Dtls;
    MediaPair pair(o);  // B active: A is the server
    pair.pump();
    ASSERT_EQ(events_of<MediaEvent::Secured>(pair.a()).size(), 1u);
    // The far end starts again with a new client link.
    auto fresh = new_dtls_link(pair.id_b.shared, pair.b().link->expected, 0, pair.b().link->profiles,
                               endpoint::Identifier{9}, pair.now());
    ASSERT_TRUE(fresh);
    pair.b().link = std::move(*fresh);
    // B drops back to waiting for keys, so it cannot go on with those of the first handshake and
    // must take the ones its new link produces.
    pair.b().stream.srtp = rtp::AwaitingKeys{4};
    pair.pump();
    EXPECT_FALSE(pair.a().successor);  // it replaced the current link
    // The count is cumulative: one event from the first handshake and one from the second.
    EXPECT_EQ(events_of<MediaEvent::Secured>(pair.a()).size(), 2u);
    const Samples heard = pair.tone_a_to_b(20, 1004.0);
    // Clean audio at B shows that both ends moved to the same new keys; a mismatch would leave no
    // usable tone to compare.
    EXPECT_GE(aligned_snr(tone(8000, 1004.0, -12, heard.size()), heard, 1280, 1600), 35.0);
}

TEST(CallMediaEngine, RouteGoesToTheVouchingCallAndNeverToAnIceCallByDefault) {
    engine::Engine engine = media_test_engine();
    const SocketAddress socket = *SocketAddress::parse("192.0.2.1:7000");
    const SocketAddress peer = *SocketAddress::parse("198.51.100.7:9000");
    const SocketAddress stranger = *SocketAddress::parse("203.0.113.9:1");
    rtp::RtpStreamConfig config;
    config.remote = peer;
    auto plain = std::make_shared<CallMedia>(rtp::RtpStream(config, 0.5));
    engine.calls[1] = plain;
    // The record ties call 1 to the local socket. Routing needs it together with the entry in
    // calls, under the same id.
    engine.setup_records[1] = engine::MediaSetupRecord{1, socket, std::nullopt, std::nullopt};
    const Bytes datagram{0x80, 0, 0, 1};
    // The source equals the stream's configured remote, so the call vouches for the datagram.
    EXPECT_EQ(engine::route_media_datagram(engine, socket, peer, datagram).media, plain);
    // Unvouched, on a socket whose only call runs no ICE: that call may take it.
    EXPECT_EQ(engine::route_media_datagram(engine, socket, stranger, datagram).media, plain);
    // Regression: an unclaimed datagram went to the first call on the socket even when
    // that call runs ICE.
    plain->ice = std::make_unique<IceLiteResponder>();
    // The same stranger was accepted a moment ago. With ICE running, the fallback to the socket's
    // only call no longer applies, and the result is verdict 2 with no media, the same verdict as
    // for a socket no call uses.
    const auto route = engine::route_media_datagram(engine, socket, stranger, datagram);
    EXPECT_EQ(route.verdict, 2);
    EXPECT_FALSE(route.media);
    EXPECT_EQ(engine::route_media_datagram(engine, *SocketAddress::parse("192.0.2.1:7001"), peer, datagram).verdict,
              2);
    // The weak reference does not keep the media alive.
    auto weak = engine::media_session_weak(engine, 1);
    EXPECT_EQ(weak.lock(), plain);
    EXPECT_TRUE(engine::media_session_weak(engine, 9).expired());
    // Two shared owners exist, this local pointer and the engine's map. Both must go before the
    // weak reference expires.
    plain.reset();
    engine.calls.erase(1);
    EXPECT_TRUE(weak.expired());
}

TEST(CallMediaEngine, KeyingChangesAndSdesReofferRekeys) {
    engine::Engine engine = media_test_engine();
    rtp::RtpStreamConfig config;
    auto media = std::make_shared<CallMedia>(rtp::RtpStream(config, 0.5));
    media->keying = SdesKeyed{2, srtp::SrtpSuite::AesCm80};
    engine.calls[4] = media;
    const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
    const std::string sdes = head +
                             "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_32 "
                             "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    const std::string plain = head + "m=audio 4000 RTP/AVP 0\r\n";
    const std::string dtls = head +
                             "m=audio 4000 UDP/TLS/RTP/SAVP 0\r\na=fingerprint:sha-256 AB:CD\r\na=setup:active\r\n";
    // Only the kind of keying is compared. The call runs AesCm80 and the description names a
    // 32-bit tag suite, yet both are SDES.
    EXPECT_FALSE(engine::description_changes_keying(engine.calls, 4, as_bytes(sdes)));  // another suite is no change
    EXPECT_TRUE(engine::description_changes_keying(engine.calls, 4, as_bytes(plain)));
    EXPECT_TRUE(engine::description_changes_keying(engine.calls, 4, as_bytes(dtls)));
    // A description that cannot be parsed, or a call id the engine does not know, reports no
    // change.
    EXPECT_FALSE(engine::description_changes_keying(engine.calls, 4, as_bytes(std::string("garbage"))));
    EXPECT_FALSE(engine::description_changes_keying(engine.calls, 5, as_bytes(plain)));

    std::vector<sdp::MediaDescription> sections{
        audio(0, {"0"}, {sdp::attribute("crypto", "1 AES_CM_128_HMAC_SHA1_80 inline:x")}),
        audio(4000, {"0"},
              {sdp::attribute("rtpmap", "0 PCMU/8000"), sdp::attribute("crypto", "1 a"), sdp::attribute("ptime", "20"),
               sdp::attribute("crypto", "2 b"), sdp::attribute("crypto", "3 c")})};
    ASSERT_TRUE(engine::session::rekey_sdes_offer(engine, 4, sections));
    const auto& attrs = sections[1].attributes;
    // Five attributes become three: the three old crypto lines give way to a single new one at the
    // place of the first, between rtpmap and ptime.
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[1].name, "crypto");
    auto read = sdp::decode_crypto(*sdp::parse_crypto(*attrs[1].value));
    ASSERT_TRUE(read);
    // The new line keeps the tag and suite the call is running with, 2 and AesCm80, not the tag 1
    // that stood first in the section.
    EXPECT_EQ(read->tag, 2u);
    EXPECT_EQ(read->suite, sdp::SrtpSuite::AesCm80);
    EXPECT_EQ(sections[0].attributes.size(), 1u);  // the port-0 section is left alone
    // With only a port-0 section there is nothing to re-key, and the function says so by returning
    // false.
    std::vector<sdp::MediaDescription> inactive{audio(0, {"0"}, {})};
    EXPECT_FALSE(engine::session::rekey_sdes_offer(engine, 4, inactive));
}

}  // namespace
}  // namespace brenvo::call_media::test
