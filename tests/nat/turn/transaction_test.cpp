// Transactions of the TURN client: request building, retransmission,
// challenges (401, 438, password algorithms) and response checks.

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "nat/turn/client.h"
#include "turn_fixture.h"

namespace brenvo::turn {
namespace {

using namespace test;
using stun::StunAttributeType;

// "obMatJos2" + base64 of the 24-bit feature set: bit 0 (the most significant)
// announces password algorithms; the least significant bit is another feature.
const std::string kAnnouncingNonce = "obMatJos2gAAArest";
// The same prefix with just the last bit set, so a reader that numbers the bits from the wrong end
// would mistake it for the announcement.
const std::string kLowBitNonce = "obMatJos2AAABrest";

// Builds the 401 by hand so that the nonce and the algorithm list can vary independently. An
// absent `algorithms` leaves the attribute out altogether, which is not the same as sending one
// with a malformed value. The request's method and transaction id are copied, since the client
// matches a response by them.
Bytes challenge_with(const Seen& req, const std::string& nonce, const std::optional<Bytes>& algorithms) {
    stun::StunMessage m = stun::new_message(stun::StunClass::Error, req.method(), req.view.transaction_id);
    EXPECT_TRUE(stun::add_error_code(m, 401, "Unauthorized"));
    EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Realm, as_bytes(kRealm)));
    EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Nonce, as_bytes(nonce)));
    if (algorithms) {
        EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::PasswordAlgorithms, *algorithms));
    }
    // FINGERPRINT has to be added last, because its checksum covers the attributes before it.
    EXPECT_TRUE(stun::add_fingerprint(m));
    return m.bytes();
}

class TurnTransactions : public TurnFixture {};

TEST_F(TurnTransactions, PasswordAlgorithmChallenges) {
    // An entry is a 16-bit algorithm number followed by a 16-bit parameter length: {0, 1, 0, 0} is
    // MD5 without parameters and {0, 2, 0, 0} is SHA-256 without parameters.
    const Bytes md5_then_sha256 = {0, 1, 0, 0, 0, 2, 0, 0};
    struct Case {
        const char* name;
        std::string nonce;
        std::optional<Bytes> algorithms;
        std::optional<TurnError> error;  // none: the retry goes out
        // 0 stands for a retry without the attribute; the field is not read when `error` is set.
        std::uint8_t algorithm = 2;       // the retry's PASSWORD-ALGORITHM
    };
    // With both algorithms offered, SHA-256 is expected although MD5 is listed first, and an
    // offered list counts even if the nonce does not announce it. In the last case algorithm 9 has
    // two parameter bytes, AA BB, padded with two zeros to a multiple of four, so the parser must
    // skip 4 + 2 + 2 = 8 bytes to reach the MD5 entry.
    const Case cases[] = {
        {"announced but missing", kAnnouncingNonce, std::nullopt, TurnError{TurnError::MissingAlgorithms{}}},
        {"md5 then sha256", kAnnouncingNonce, md5_then_sha256, std::nullopt},
        {"low bit is not the announcement", kLowBitNonce, std::nullopt, std::nullopt, 0},
        {"offered without announcing", "plain-nonce", md5_then_sha256, std::nullopt},
        {"only unknown algorithms", kAnnouncingNonce, Bytes{0, 3, 0, 0}, TurnError{TurnError::NoCommonAlgorithm{}}},
        {"value too short", kAnnouncingNonce, Bytes{0, 2}, TurnError{TurnError::NoCommonAlgorithm{}}},
        {"md5 only, after an unknown one", kAnnouncingNonce, Bytes{0, 9, 0, 2, 0xAA, 0xBB, 0, 0, 0, 1, 0, 0},
         std::nullopt, 1},
    };
    // Our own SHA-256 of "user:realm:pass" (RFC 8489 section 9.2.2).
    const std::string text = kUser + ":" + kRealm + ":" + kPass;
    const auto sha_key = digest::sha256(as_bytes(text));
    const auto md5_key = key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new client, as the previous one has either failed or is still waiting
        // for an answer to its retry.
        reset(settings());
        ASSERT_EQ(allocate(client, at_ms(0)), kSent);
        receive(client, challenge_with(one(), c.nonce, c.algorithms), at_ms(0));
        // A challenge that can't be answered must end the transaction at once: one Failed event
        // and no further datagram.
        if (c.error) {
            EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{*c.error}}}));
            EXPECT_TRUE(drain().empty());
            continue;
        }
        const Seen retry = one();
        if (c.algorithm == 0) {  // plain MD5 with MESSAGE-INTEGRITY
            EXPECT_FALSE(retry.attr(StunAttributeType::PasswordAlgorithm));
            EXPECT_EQ(stun::verify_integrity_sha1(retry.view, md5_key.view()), stun::IntegrityCheck::Valid);
            continue;
        }
        // The server's list is echoed byte for byte, unknown entries included, so the server can
        // notice if it was altered on the way.
        EXPECT_EQ(retry.attr(StunAttributeType::PasswordAlgorithms), c.algorithms);
        EXPECT_EQ(retry.attr(StunAttributeType::PasswordAlgorithm), (Bytes{0, c.algorithm, 0, 0}));
        // Once an algorithm has been negotiated, the SHA-1 integrity attribute must not be sent
        // beside the SHA-256 one.
        EXPECT_FALSE(stun::find_attribute(retry.view, StunAttributeType::MessageIntegrity));
        // MESSAGE-INTEGRITY-SHA256 either way; an MD5-derived key is 16 bytes.
        const ByteView expected_key = c.algorithm == 2 ? ByteView(sha_key) : md5_key.view();
        EXPECT_EQ(stun::verify_integrity_sha256(retry.view, expected_key), stun::IntegrityCheck::Valid);
    }
}

// The 401 that starts authentication does not count towards the limit. In the first case s-1 to
// s-3 are answered and s-4 fails the transaction, giving 3; in the second, the return of s-1 fails
// it after 2, although the limit has not been reached.
TEST_F(TurnTransactions, StaleNonceIsAnsweredThreeTimesWithFreshNonces) {
    struct Case {
        const char* name;
        std::vector<std::string> nonces;  // the 438s after the authenticated Allocate
        std::size_t answered;
    };
    const Case cases[] = {
        {"a fourth one", {"s-1", "s-2", "s-3", "s-4"}, 3},
        {"a repeated one", {"s-1", "s-2", "s-1"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(settings());
        ASSERT_EQ(allocate(client, at_ms(0)), kSent);
        receive(client, challenge(one()), at_ms(0));
        Seen current = one();
        std::size_t answered = 0;
        for (const auto& n : c.nonces) {
            // A retry needs an id from the pool. Refilling it each round ensures that silence
            // below means the client gave up, not that it ran out of ids.
            top_up();
            receive(client, challenge(current, n, 438), at_ms(0));
            auto sent = drain();
            if (sent.empty()) break;
            ++answered;
            // The next 438 has to answer the latest retry, so the request being answered moves
            // forward with each round.
            current = std::move(sent.front());
            EXPECT_EQ(current.attr(StunAttributeType::Nonce), to_bytes(n));
            EXPECT_EQ(stun::verify_integrity_sha1(current.view, key().view()), stun::IntegrityCheck::Valid);
        }
        EXPECT_EQ(answered, c.answered);
        EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::StaleNonce{}}}}}));
    }
}

TEST_F(TurnTransactions, ChallengesThatCannotBeAnswered) {
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    receive(client, error(one(), 401, false), at_ms(0));  // no REALM, no NONCE
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::CredentialsRefused{}}}}}));

    client = TurnClient(TurnSettings{});  // no credentials
    top_up();
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    receive(client, challenge(one()), at_ms(0));
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::CredentialsRefused{}}}}}));
}

// Lacking an id delays the retry instead of failing it: the challenge is remembered, and each
// timer step tries again until the pool has been refilled.
TEST_F(TurnTransactions, ChallengeWithAnEmptyPoolResendsOnTheNextTimerStep) {
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    // Cleared after the first Allocate has taken its id, so that it is the retry that finds the
    // pool empty.
    client.id_pool.clear();
    receive(client, challenge(one()), at_ms(100));
    EXPECT_TRUE(drain().empty());
    // The deadline equals the time the challenge arrived, so the pending retry is due immediately.
    EXPECT_EQ(next_deadline(client), at_ms(100));
    handle_timeout(client, at_ms(100));
    EXPECT_TRUE(drain().empty());  // still no id: still pending
    top_up();
    handle_timeout(client, at_ms(200));
    const Seen retry = one();
    EXPECT_EQ(stun::verify_integrity_sha1(retry.view, key().view()), stun::IntegrityCheck::Valid);
    // 200 + 500 ms: the retransmission timer runs from the moment the retry was really sent, not
    // from the challenge at 100.
    EXPECT_EQ(next_deadline(client), at_ms(700));
    EXPECT_TRUE(events().empty());
}

TEST_F(TurnTransactions, ResponsesThatDoNotCount) {
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    receive(client, challenge(one()), at_ms(0));
    const Seen req = one();

    // Right id, other method: consumed, nothing changes.
    stun::StunMessage other = stun::new_message(stun::StunClass::Success, kRefreshMethod, req.view.transaction_id);
    ASSERT_TRUE(stun::add_fingerprint(other));
    EXPECT_EQ(receive(client, other.bytes(), at_ms(0)), TurnInput::Consumed);
    // A bad FINGERPRINT: dropped.
    Bytes broken = allocate_ok(req, {kRelayed}, 600);
    // Flipping one bit of the last byte spoils the checksum while the length and framing stay
    // correct.
    broken.back() ^= 1;
    EXPECT_EQ(receive(client, broken, at_ms(0)), TurnInput::Consumed);
    // Not STUN, requests, and trailing bytes are not ours.
    EXPECT_EQ(receive(client, Bytes{0x40, 0, 0, 4, 1, 2, 3, 4}, at_ms(0)), TurnInput::NotTurn);
    Bytes trailing = allocate_ok(req, {kRelayed}, 600);
    // The extra byte makes the datagram longer than its header says, so it is not taken as a STUN
    // message even though the id matches.
    trailing.push_back(0);
    EXPECT_EQ(receive(client, trailing, at_ms(0)), TurnInput::NotTurn);
    // After all four inputs the Allocate is still open, which lets the valid response below
    // complete it.
    EXPECT_EQ(client.state, TurnState::Allocating);
    EXPECT_TRUE(events().empty());

    // An unknown comprehension-optional attribute is ignored...
    const Bytes optional_extra = answer(
        req, stun::StunClass::Success,
        [&](stun::StunMessage& m) {
            EXPECT_TRUE(stun::add_xor_address(m, stun::to_u16(StunAttributeType::XorRelayedAddress), kRelayed));
            // Types from 0x8000 upwards are comprehension-optional, so a receiver that doesn't
            // know 0x8FFF must skip it.
            EXPECT_TRUE(stun::append_attribute(m, 0x8FFF, Bytes{1, 2, 3, 4}));
        },
        true);
    receive(client, optional_extra, at_ms(0));
    EXPECT_EQ(client.state, TurnState::Allocated);
}

TEST_F(TurnTransactions, UnknownRequiredAttributeFailsTheTransaction) {
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    receive(client, challenge(one()), at_ms(0));
    const Seen req = one();
    receive(client,
            answer(
                req, stun::StunClass::Success,
                [&](stun::StunMessage& m) {
                    EXPECT_TRUE(stun::add_xor_address(m, stun::to_u16(StunAttributeType::XorRelayedAddress), kRelayed));
                    // 0x7FFF lies below 0x8000 and so is comprehension-required. The response also
                    // carries a relayed address, as the accepted one in the previous test does,
                    // which leaves the attribute type as the reason for failing.
                    EXPECT_TRUE(stun::append_attribute(m, 0x7FFF, Bytes{1, 2, 3, 4}));
                },
                true),
            at_ms(0));
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::UnknownAttribute{}}}}}));
}

// A response to an authenticated request is believed only with valid integrity:
// a forged one, whatever it carries, is dropped before it is acted on.
TEST_F(TurnTransactions, ForgedResponsesToAuthenticatedRequestsAreDropped) {
    // Put into every forged message to pin down the order of checks: if attributes were examined
    // before integrity, a forgery could fail the transaction with UnknownAttribute.
    const auto unknown_required = [](stun::StunMessage& m) {
        EXPECT_TRUE(stun::append_attribute(m, 0x7FFF, Bytes{1, 2, 3, 4}));
    };
    // Code 0 leaves out the error attributes. Without `wrong_key` the message has no integrity at
    // all; with it, integrity is present but computed under a key that can't match.
    const auto forge = [&](const Seen& req, stun::StunClass cls, std::uint16_t code, bool wrong_key) {
        stun::StunMessage m = stun::new_message(cls, req.method(), req.view.transaction_id);
        if (code != 0) {
            EXPECT_TRUE(stun::add_error_code(m, code, "forged"));
            EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Realm, as_bytes("other.realm")));
            EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Nonce, as_bytes("forged-nonce")));
        }
        unknown_required(m);
        if (wrong_key) {
            EXPECT_TRUE(stun::add_integrity_sha1(m, as_bytes("not the key")));
        }
        EXPECT_TRUE(stun::add_fingerprint(m));
        return m.bytes();
    };

    allocate_through_challenge(600);
    ASSERT_EQ(client.state, TurnState::Allocated);
    // Discards the events of the setup, so the checks below see just what the forgeries cause.
    events();
    // With the allocation in place and nothing outstanding, the next deadline is that of the
    // Refresh.
    const Instant refresh_at = *next_deadline(client);
    handle_timeout(client, refresh_at);
    const Seen refresh = one();
    ASSERT_EQ(refresh.method(), kRefreshMethod);

    struct Case {
        const char* name;
        stun::StunClass cls;
        std::uint16_t code;
        bool wrong_key;
    };
    // If believed, the 437 would end the Refresh with an error, and the 401 and 438 would draw a
    // retry using the forged realm and nonce.
    const Case cases[] = {
        {"success without integrity", stun::StunClass::Success, 0, false},
        {"success under another key", stun::StunClass::Success, 0, true},
        {"error 437 without integrity", stun::StunClass::Error, 437, false},
        {"401 challenge with an unknown attribute", stun::StunClass::Error, 401, false},
        {"438 challenge with an unknown attribute", stun::StunClass::Error, 438, true},
    };
    // The forgeries all answer the same Refresh, so each must leave that transaction open for the
    // next one and for the real answer.
    for (const auto& c : cases) {
        EXPECT_EQ(receive(client, forge(refresh, c.cls, c.code, c.wrong_key), refresh_at), TurnInput::Consumed)
            << c.name;
        EXPECT_TRUE(events().empty()) << c.name;
        EXPECT_TRUE(drain().empty()) << c.name;
        EXPECT_EQ(client.state, TurnState::Allocated) << c.name;
    }
    // The real answer still completes the Refresh.
    receive(client,
            answer(refresh, stun::StunClass::Success,
                   [](stun::StunMessage& m) { EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Lifetime, be32(600))); },
                   true),
            refresh_at);
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Refreshed{Duration::from_secs(600)}}}));

    // Unanswered but for forgeries, the next Refresh ends with IntegrityFailed.
    const Instant again = *next_deadline(client);
    top_up();
    handle_timeout(client, again);
    const Seen second = one();
    receive(client, forge(second, stun::StunClass::Success, 0, false), again);
    // Steps from deadline to deadline through the retransmissions until the client leaves
    // Allocated. The bound of 10 stops the loop if it never does, and the state test comes first
    // because a deadline is dereferenced in the body.
    for (int i = 0; i < 10 && client.state == TurnState::Allocated; ++i) {
        handle_timeout(client, *next_deadline(client));
        drain();
    }
    // The dropped forgery is remembered: running out of time now reports IntegrityFailed, where
    // plain silence gives NoResponse.
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::IntegrityFailed{}}}}}));

    // Without integrity sent there is nothing to check: the unknown attribute counts.
    reset(settings());
    // This first Allocate is sent before any challenge, so it carries no integrity and its
    // response can't be required to have any.
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    receive(client, forge(one(), stun::StunClass::Success, 0, false), at_ms(0));
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::UnknownAttribute{}}}}}));
}

TEST_F(TurnTransactions, OverAStreamARequestIsSentOnce) {
    auto s = settings();
    s.transport = TurnTransport::Tls;
    reset(std::move(s));
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    EXPECT_EQ(drain().size(), 1u);
    // The same total wait as over UDP with a 500 ms start: sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5
    // and 31.5 s, then 16 × 500 ms more, makes 39.5 s. Over a stream the repeats are left out.
    EXPECT_EQ(next_deadline(client), at_ms(39'500));
    handle_timeout(client, at_ms(39'499));
    EXPECT_TRUE(events().empty());
    handle_timeout(client, at_ms(39'500));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::NoResponse{}}}}}));
}

TEST_F(TurnTransactions, RequestLayout) {
    auto s = settings();
    s.software = to_bytes("brenvo test");
    // 2^40 seconds does not fit the 32-bit LIFETIME field, so the value is clamped to 0xFFFFFFFF
    // rather than truncated, which would give 0.
    s.requested_lifetime = Duration::from_secs(std::int64_t{1} << 40);  // saturates
    s.want_dont_fragment = true;
    s.even_port = EvenPortRequest::ReserveNext;
    s.family = FamilyRequest::V6;
    s.fingerprint = false;
    reset(std::move(s));
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    const Seen req = one();
    std::vector<std::uint16_t> order;
    stun::for_each_attribute(req.view, [&](const stun::StunAttribute& a) { order.push_back(a.type); });
    // In order: SOFTWARE, REQUESTED-TRANSPORT, LIFETIME, DONT-FRAGMENT, EVEN-PORT,
    // REQUESTED-ADDRESS-FAMILY. No integrity appears because no challenge has arrived yet, and no
    // FINGERPRINT because it was switched off.
    EXPECT_EQ(order, (std::vector<std::uint16_t>{0x8022, 0x0019, 0x000D, 0x001A, 0x0018, 0x0017}));
    EXPECT_EQ(req.attr(StunAttributeType::Lifetime), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // The top bit asks the server to reserve the next higher port as well.
    EXPECT_EQ(req.attr(StunAttributeType::EvenPort), Bytes{0x80});
    // Family 2 is IPv6; the other three bytes are reserved and sent as zero.
    EXPECT_EQ(req.attr(StunAttributeType::RequestedAddressFamily), (Bytes{2, 0, 0, 0}));

    // A SOFTWARE value too long for an attribute: refused, nothing queued.
    auto big = settings();
    // An attribute's length field has 16 bits, so 70,000 bytes exceed its maximum of 65,535.
    big.software = Bytes(70'000, 'x');
    reset(std::move(big));
    EXPECT_EQ(allocate(client, at_ms(0)), kTooLarge);
    // A refused request must leave the client as it was, free to allocate again.
    EXPECT_EQ(client.state, TurnState::Idle);
    EXPECT_TRUE(drain().empty());
}

TEST_F(TurnTransactions, DontFragmentRetriedWhenTheServerListsIt) {
    auto s = settings();
    s.want_dont_fragment = true;
    reset(std::move(s));
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    receive(client, challenge(one()), at_ms(0));
    const Seen with = one();
    EXPECT_TRUE(with.attr(StunAttributeType::DontFragment));
    receive(client,
            answer(
                with, stun::StunClass::Error,
                [](stun::StunMessage& m) {
                    EXPECT_TRUE(stun::add_error_code(m, 420, "Unknown"));
                    // 0x001A is DONT-FRAGMENT, the one attribute the client can drop and still ask
                    // for an allocation.
                    const std::uint16_t listed[] = {0x001A};
                    EXPECT_TRUE(stun::add_unknown_attributes(m, listed));
                },
                true),
            at_ms(0));
    top_up();
    const Seen without = one();
    EXPECT_FALSE(without.attr(StunAttributeType::DontFragment));
    receive(client, allocate_ok(without, {kRelayed}, 600), at_ms(0));
    EXPECT_EQ(client.state, TurnState::Allocated);
    // The setting still asks for DONT-FRAGMENT, so this flag is what tells a caller that the
    // allocation was made without it.
    EXPECT_FALSE(client.dont_fragment_in_effect);
}

}  // namespace
}  // namespace brenvo::turn
