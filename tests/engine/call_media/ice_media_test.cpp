// ICE on a call's media: two full agents, a full agent against a lite responder, and
// which sources an ICE call takes media and DTLS from.
#include <gtest/gtest.h>

#include "media_pair.h"

namespace brenvo::call_media::test {
namespace {

// Fills the whole identifier with one byte, so an agent seeded with it draws the same values in
// every run. The two agents of a pair get different bytes and so do not share a sequence.
endpoint::Identifier seed_of(std::uint8_t b) {
    endpoint::Identifier s{};
    s.fill(b);
    return s;
}

// Derives the password from the ufrag, so a test can rebuild both from one string. An
// eight-character ufrag gives 31 characters, above the 22 that ICE asks of a password. The two
// roles get different tie breakers, because equal ones could not settle a role conflict.
IceSettings settings(const std::string& ufrag, bool controlling, bool lite) {
    IceSettings s;
    s.ufrag = ufrag;
    s.password = ufrag + "passwordlongenoughx0123";
    s.controlling = controlling;
    s.tie_breaker = controlling ? 0x1111 : 0x2222;
    s.lite = lite;
    return s;
}

// Stands in for signalling by building what the far side would be told about this media. It reads
// the kind of agent from media.ice, so the agent has to be installed before this is called.
ice::IceDescription description_of(const CallMedia& media, const IceSettings& s) {
    ice::IceDescription d;
    d.ufrag = s.ufrag;
    d.password = s.password;
    if (const auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        d.candidates = ice::local_candidates((*full)->agent, (*full)->stream);
    } else {
        d.lite = true;
        // A lite agent gathers nothing, so its one host candidate is built by hand from the local
        // address, which must be set. The priority follows the ICE formula for a host candidate of
        // component 1: 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431.
        d.candidates = {ice::IceCandidate{"1", *media.local_address, std::nullopt, 2130706431, 1, ice::CandidateKind::Host}};
    }
    return d;
}

// Puts ICE on both ends of a MediaPair. A is a full, controlling agent; B is controlled and either
// full or lite.
class IcePair {
public:
    IcePair(bool b_lite, Keyed keyed) {
        PairOptions o;
        o.keyed = keyed;
        pair = std::make_unique<MediaPair>(o);
        sa = settings("AAAAaaaa", true, false);
        sb = settings("BBBBbbbb", false, b_lite);
        auto ia = new_call_ice(sa, MediaPair::a_address(), seed_of(1), pair->now());
        auto ib = new_call_ice(sb, MediaPair::b_address(), seed_of(2), pair->now());
        EXPECT_TRUE(ia && ib);
        // Both agents are installed before either description is exchanged, since description_of
        // looks at the agent it finds in the media.
        pair->a().ice = std::move(*ia);
        pair->b().ice = std::move(*ib);
        auto& fa = std::get<std::unique_ptr<FullIce>>(pair->a().ice);
        EXPECT_TRUE(ice::set_remote_description(fa->agent, fa->stream, description_of(pair->b(), sb), pair->now()));
        // A lite B holds no FullIce and is given no description of A; it answers the checks that
        // reach it.
        if (auto* fb = std::get_if<std::unique_ptr<FullIce>>(&pair->b().ice)) {
            EXPECT_TRUE(ice::set_remote_description((*fb)->agent, (*fb)->stream, description_of(pair->a(), sa),
                                                    pair->now()));
        }
    }

    // Runs checks until both ends have a path, or gives up after 10 s.
    bool connect() {
        for (int i = 0; i < 1000; ++i) {
            // Timers run before the pump, so checks that fall due at this instant are carried in
            // the same step.
            poll_timers(pair->a(), pair->now());
            poll_timers(pair->b(), pair->now());
            pair->pump();
            // A path on both ends is not enough: the PathChosen events must be in the outboxes
            // too, because the tests read the chosen address from them.
            if (!ice_path_missing(pair->a()) && !ice_path_missing(pair->b()) &&
                !events_of<MediaEvent::PathChosen>(pair->a()).empty() &&
                !events_of<MediaEvent::PathChosen>(pair->b()).empty()) {
                return true;
            }
            // The clock moves only after a failed attempt, so a successful connect leaves it at
            // the instant the second end got its path.
            pair->advance(Duration::from_millis(10));
        }
        return false;
    }

    std::unique_ptr<MediaPair> pair;
    IceSettings sa, sb;
};

struct IceCase {
    const char* name;
    bool b_lite;
    Keyed keyed;
};

class CallMediaIce : public ::testing::TestWithParam<IceCase> {};

TEST_P(CallMediaIce, ChecksSelectAPathAndAudioFlowsOverIt) {
    IcePair ice(GetParam().b_lite, GetParam().keyed);
    // No path yet: a capture is dropped whole and the timestamp stays.
    const std::uint32_t ts = ice.pair->a().stream.next_timestamp;
    // 160 samples are one 20 ms frame at 8000 Hz. The result must be a success that holds no
    // datagram, which tells a dropped frame from a failed capture.
    auto early = capture(ice.pair->a(), Samples(160, 500), ice.pair->now());
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    EXPECT_EQ(ice.pair->a().stream.next_timestamp, ts);
    // Without a deadline here nothing would bring the engine back to run the checks, and the call
    // would stay without a path.
    EXPECT_FALSE(next_media_deadline(ice.pair->a()) == std::nullopt);

    ASSERT_TRUE(ice.connect());
    // Carries whatever the chosen path has released, such as DTLS datagrams, before the Secured
    // events are counted.
    ice.pair->pump();
    for (CallMedia* m : {&ice.pair->a(), &ice.pair->b()}) {
        const auto chosen = events_of<MediaEvent::PathChosen>(*m);
        ASSERT_FALSE(chosen.empty());
        // The last event counts, since a later nomination may replace an earlier choice.
        EXPECT_EQ(chosen.back().remote, m == &ice.pair->a() ? MediaPair::b_address() : MediaPair::a_address());
    }
    if (GetParam().keyed == Keyed::Dtls) {
        EXPECT_EQ(events_of<MediaEvent::Secured>(ice.pair->a()).size(), 1u);
        EXPECT_EQ(events_of<MediaEvent::Secured>(ice.pair->b()).size(), 1u);
    }
    // 30 frames give 4800 samples. The comparison skips the first 1600, which are ten frames of
    // start-up, and looks for a delay of up to 1280 samples, or 160 ms.
    const Samples heard = ice.pair->tone_a_to_b(30, 1004.0);
    const Samples sent = tone(8000, 1004.0, -12.0, heard.size());
    EXPECT_GE(aligned_snr(sent, heard, 1280, 1600), 35.0);
    EXPECT_FALSE(path_candidates(ice.pair->a()).empty());
    EXPECT_EQ(path_candidates(ice.pair->b()).empty(), false);
}

INSTANTIATE_TEST_SUITE_P(Table, CallMediaIce,
                         ::testing::Values(IceCase{"FullPlain", false, Keyed::Plain},
                                           IceCase{"FullDtls", false, Keyed::Dtls},
                                           IceCase{"LitePlain", true, Keyed::Plain},
                                           IceCase{"LiteSdes", true, Keyed::Sdes}),
                         [](const auto& info) { return std::string(info.param.name); });

// Regression: an ICE call latched media and its DTLS peer from any source before a
// pair was selected, so a third party could hijack the stream.
TEST(CallMediaIce, StrangerInjectingBeforeAndAfterNominationIsIgnored) {
    IcePair ice(false, Keyed::Dtls);
    // An address that neither agent has as a candidate.
    const SocketAddress stranger = media_address(66, 6666);
    // A valid-looking RTP packet and a DTLS ClientHello, as the stranger would send.
    MediaPair plain_source(PairOptions{});
    // The packet comes from an unrelated pair, so it is well-formed RTP and can be refused only
    // for its source.
    auto rtp = capture(plain_source.a(), Samples(160, 300), plain_source.now());
    ASSERT_TRUE(rtp && *rtp);
    const Bytes rtp_bytes((*rtp)->payload.begin(), (*rtp)->payload.end());
    PairOptions dtls_options;
    dtls_options.keyed = Keyed::Dtls;
    // With B passive, A becomes the DTLS client, so the first datagram A has to send is a
    // ClientHello and no exchange is needed to get one.
    dtls_options.b_answer_setup = "passive";
    MediaPair dtls_source(dtls_options);
    auto hello = poll_transmit(dtls_source.a(), dtls_source.now());
    ASSERT_TRUE(hello);
    const Bytes hello_bytes(hello->payload.begin(), hello->payload.end());

    auto inject = [&](CallMedia& m) {
        // Fresh copies for every injection keep the second round identical to the first, whatever
        // receive does to its buffer.
        Bytes a = rtp_bytes, b = hello_bytes;
        EXPECT_EQ(receive(m, a, stranger, ice.pair->now()), ReceiveOutcome::Ignored);
        EXPECT_EQ(receive(m, b, stranger, ice.pair->now()), ReceiveOutcome::Ignored);
    };
    inject(ice.pair->b());
    // Ignoring the datagrams is not enough: neither source may be remembered, or the real peer
    // would be shut out later.
    EXPECT_FALSE(ice.pair->b().dtls_peer);
    EXPECT_FALSE(ice.pair->b().stream.rtp_source);
    ASSERT_TRUE(ice.connect());
    ice.pair->pump();
    // The second round meets a selected pair and finished keys. B must keep A as its DTLS peer and
    // must not report Secured again.
    inject(ice.pair->b());
    EXPECT_EQ(ice.pair->b().dtls_peer, MediaPair::a_address());
    EXPECT_EQ(events_of<MediaEvent::Secured>(ice.pair->b()).size(), 1u);
}

TEST(CallMediaIce, WithoutIceTheFirstSourceStillLatches) {
    MediaPair pair(PairOptions{});
    // Differs from the remote address B was built with, as when a NAT rewrites the sender's
    // source.
    const SocketAddress natted = media_address(77, 7777);
    ReceiveOutcome last = ReceiveOutcome::Ignored;
    for (int i = 0; i < 3; ++i) {  // past the stream's probation
        auto sent = capture(pair.a(), Samples(160, 300), pair.now());
        ASSERT_TRUE(sent && *sent);
        Bytes copy((*sent)->payload.begin(), (*sent)->payload.end());
        // Only the last outcome is kept, because packets that arrive during probation need not
        // count as audio yet.
        last = receive(pair.b(), copy, natted, pair.now());
    }
    EXPECT_EQ(last, ReceiveOutcome::Audio);
    EXPECT_EQ(pair.b().stream.rtp_source, natted);
}

TEST(CallMediaIce, CredentialsComeFromTheSixtyFourCharacterAlphabet) {
    endpoint::IdentifierGenerator g{seed_of(3), 0, false};
    // The copy is taken before the credentials are drawn, so it yields the same identifier and the
    // test can predict each character.
    endpoint::IdentifierGenerator copy = g;
    auto c = new_ice_credentials(g);
    ASSERT_TRUE(c);
    const endpoint::Identifier bytes = endpoint::next_identifier(copy);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    ASSERT_EQ(c->ufrag.size(), 8u);
    ASSERT_EQ(c->password.size(), 24u);
    // One identifier supplies both strings: bytes 0 to 7 the ufrag, bytes 8 to 31 the password.
    // Six bits of each byte pick the character, and since 256 is a multiple of 64 every character
    // is equally likely.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(c->ufrag[i], alphabet[bytes[i] & 0x3F]);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(c->password[i], alphabet[bytes[8 + i] & 0x3F]);
    // The edges of the mask: 0x3F picks the last character, and 0x40 wraps round to the first.
    EXPECT_EQ(alphabet[0x3F & 0x3F], '/');
    EXPECT_EQ(alphabet[0x40 & 0x3F], 'A');
}

// A Binding request signed with `password` for USERNAME `user`.
Bytes binding_request(const std::string& user, const std::string& password, std::uint8_t id, bool sha256 = false) {
    stun::TransactionId tid{};
    // Every byte of the transaction id is the same, so a test can recognise a request from any one
    // of them.
    tid.fill(id);
    auto m = stun::new_message(stun::StunClass::Request, stun::kBindingMethod, tid);
    // The order matters in STUN: integrity covers the attributes before it, so the username goes
    // in first, and the fingerprint has to be the last attribute.
    EXPECT_TRUE(stun::add_attribute(m, stun::StunAttributeType::Username, as_bytes(user)));
    if (sha256) {
        EXPECT_TRUE(stun::add_integrity_sha256(m, as_bytes(password)));
    } else {
        EXPECT_TRUE(stun::add_integrity_sha1(m, as_bytes(password)));
    }
    EXPECT_TRUE(stun::add_fingerprint(m));
    return m.bytes();
}

TEST(CallMediaLite, AnswersAndHeldChecksAreBounded) {
    PairOptions o;
    MediaPair pair(o);
    auto lite = new_call_ice(settings("LLLLllll", false, true), MediaPair::b_address(), seed_of(4), pair.now());
    ASSERT_TRUE(lite);
    pair.b().ice = std::move(*lite);
    auto& responder = *std::get<std::unique_ptr<IceLiteResponder>>(pair.b().ice);
    // Checks failing validation: at most 128 queued rejections.
    for (int i = 0; i < 300; ++i) {
        // The id wraps at 256, so requests 256 to 299 repeat ids 0 to 43. They still count as
        // separate checks in the totals below.
        Bytes bad = binding_request("LLLLllll:remote", "wrong-password-0123456789", static_cast<std::uint8_t>(i));
        EXPECT_EQ(receive(pair.b(), bad, MediaPair::a_address(), pair.now()), ReceiveOutcome::Ice);
    }
    EXPECT_EQ(responder.answers.size(), kLiteRefusalLimit);
    // Queued and dropped rejections must add up to the checks sent: 128 + 172 = 300.
    EXPECT_EQ(responder.answers_dropped, 300u - kLiteRefusalLimit);
    // Pending credentials hold their checks, the 33rd pushing out the first.
    const ice::IceCredentials pending{Bytes{'P', 'P', 'P', 'P', 'p', 'p', 'p', 'p'},
                                      Bytes(24, 'x')};
    set_pending_ice_credentials(pair.b().ice, pending);
    for (int i = 0; i < 33; ++i) {
        Bytes check = binding_request("PPPPpppp:remote", std::string(24, 'x'), static_cast<std::uint8_t>(i));
        receive(pair.b(), check, MediaPair::a_address(), pair.now());
    }
    ASSERT_EQ(responder.held.size(), kLiteHeldLimit);
    // A STUN header has two bytes of type, two of length and four of magic cookie, so the
    // transaction id starts at byte 8. Checks 0 to 32 were sent and check 0 was pushed out.
    EXPECT_EQ(responder.held.front().datagram[8], 1);  // transaction id of the second check
    // Setting the same pending credentials again must keep the held checks; different ones, as
    // below, make them useless and clear them.
    set_pending_ice_credentials(pair.b().ice, pending);
    EXPECT_EQ(responder.held.size(), kLiteHeldLimit);
    set_pending_ice_credentials(pair.b().ice, ice::IceCredentials{Bytes{'Q', 'Q', 'Q', 'Q'}, Bytes(24, 'y')});
    EXPECT_TRUE(responder.held.empty());
}

TEST(CallMediaLite, CheckForCredentialsNeedsUsernameAndTheDecidingIntegrity) {
    const ice::IceCredentials c{Bytes{'u', 'f', 'r', 'a', 'g'}, Bytes(24, 'k')};
    const std::string key(24, 'k');
    EXPECT_TRUE(is_check_for_credentials(binding_request("ufrag:x", key, 1), c));
    EXPECT_TRUE(is_check_for_credentials(binding_request("ufrag:x", key, 1, true), c));
    // A username that ends at the colon names no remote side and is refused even with the right
    // key.
    EXPECT_FALSE(is_check_for_credentials(binding_request("ufrag:", key, 1), c));
    EXPECT_FALSE(is_check_for_credentials(binding_request("ufrag:x", "other", 1), c));
    EXPECT_FALSE(is_check_for_credentials(binding_request("other:x", key, 1), c));
}

}  // namespace
}  // namespace brenvo::call_media::test
