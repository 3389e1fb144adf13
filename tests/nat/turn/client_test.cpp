/*
 * Tests the life of a TURN allocation in the client: the authentication challenge, refreshing,
 * release, timeouts, error answers and refused calls. No socket or clock is involved: a test calls
 * the client with a made-up time, takes the queued requests from it, builds an answer from the
 * request and feeds it back through receive or lets handle_timeout act. Results show up as the
 * client's state, its next deadline and a list of events. An answer has to be built from the
 * latest request, because its transaction id must match, and events are cleared by reading them.
 */
#include "nat/turn/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "turn_fixture.h"

namespace brenvo::turn {
namespace {

using namespace test;
using stun::StunAttributeType;

TEST_F(TurnFixture, AllocateAnswersTheChallengeWithIntegrity) {
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    EXPECT_EQ(client.state, TurnState::Allocating);
    const Seen first = one();
    EXPECT_EQ(first.method(), kAllocateMethod);
    // 0x11 is 17, the protocol number of UDP, followed by three reserved zero bytes.
    EXPECT_EQ(first.attr(StunAttributeType::RequestedTransport), (Bytes{0x11, 0, 0, 0}));
    // The realm and nonce come with the challenge, so the first request can carry neither a user
    // name nor integrity.
    EXPECT_FALSE(first.attr(StunAttributeType::Username));
    EXPECT_FALSE(stun::has_integrity(first.view));
    EXPECT_EQ(stun::check_fingerprint(first.view), stun::IntegrityCheck::Valid);

    ASSERT_EQ(receive(client, challenge(first, "nonce-A"), at_ms(20)), TurnInput::Consumed);
    const Seen second = one();
    // The request after the challenge is a new transaction with its own id, not a retransmission
    // of the first.
    EXPECT_NE(second.view.transaction_id, first.view.transaction_id);
    EXPECT_EQ(second.attr(StunAttributeType::Username), to_bytes(kUser));
    EXPECT_EQ(second.attr(StunAttributeType::Realm), to_bytes(kRealm));
    EXPECT_EQ(second.attr(StunAttributeType::Nonce), to_bytes("nonce-A"));
    EXPECT_EQ(stun::verify_integrity_sha1(second.view, key().view()), stun::IntegrityCheck::Valid);
    EXPECT_EQ(stun::check_fingerprint(second.view), stun::IntegrityCheck::Valid);

    // The old id no longer matches anything.
    receive(client, allocate_ok(first, {kRelayed}, 600), at_ms(30));
    // The success built from the first request has no effect although its content would be
    // acceptable. Matching goes by transaction id.
    EXPECT_EQ(client.state, TurnState::Allocating);

    receive(client, allocate_ok(second, {kRelayed}, std::nullopt), at_ms(40));
    EXPECT_EQ(client.state, TurnState::Allocated);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], (TurnEvent{TurnEvent::Allocated{kRelayed, kMapped, Duration::from_secs(600)}}));
    // No LIFETIME: 600 s, refreshed 60 s before it ends.
    EXPECT_EQ(next_deadline(client), at_ms(40 + 540'000));
}

TEST_F(TurnFixture, SecondChallengeRefusesTheCredentials) {
    // Same realm: our integrity was refused. Another realm: one 401 answer per transaction anyway.
    for (const std::string& realm : {kRealm, std::string("elsewhere.example")}) {
        SCOPED_TRACE(realm);
        reset(settings());
        ASSERT_EQ(allocate(client, at_ms(0)), kSent);
        receive(client, challenge(one()), at_ms(0));
        // The new nonce would allow another try, but a request that already carried credentials is
        // not repeated after a further 401.
        receive(client, challenge(one(), "nonce-2", 401, realm), at_ms(0));
        EXPECT_EQ(client.state, TurnState::Closed);
        EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::CredentialsRefused{}}}}}));
        // A closed client has no timer left and nothing queued, so a caller that loops over
        // deadlines comes to an end.
        EXPECT_FALSE(next_deadline(client));
        EXPECT_TRUE(drain().empty());
    }
}

TEST_F(TurnFixture, RefreshDelayFollowsTheGrantedLifetime) {
    struct Case {
        std::uint32_t lifetime;
        std::uint64_t refresh_ms;
    };
    // From 120 s on, the refresh is due 60 s before the end: 121 s gives 61 s. Below that it is
    // due at half the lifetime, since 60 s would leave too little or nothing: 75 s gives 37.5 s
    // and 1 s gives 500 ms. At 120 s both rules give 60 s.
    for (const auto c : {Case{600, 540'000}, Case{120, 60'000}, Case{121, 61'000}, Case{75, 37'500}, Case{1, 500}}) {
        SCOPED_TRACE(c.lifetime);
        reset(settings());
        allocate_through_challenge(c.lifetime, at_ms(1000));
        const auto ev = events();
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev[0].get<TurnEvent::Allocated>()->lifetime, Duration::from_secs(c.lifetime));
        EXPECT_EQ(next_deadline(client), at_ms(1000 + c.refresh_ms));
    }
}

TEST_F(TurnFixture, RefreshKeepsTheAllocationAlive) {
    auto s = settings();
    s.requested_lifetime = Duration::from_secs(300);
    reset(std::move(s));
    allocate_through_challenge(300);
    // Reading the events discards Allocated, so that the later comparison sees Refreshed alone.
    events();
    // A lifetime of 300 s puts the refresh at 240 s. One millisecond earlier nothing may be sent.
    handle_timeout(client, at_ms(239'999));
    EXPECT_TRUE(drain().empty());
    handle_timeout(client, at_ms(240'000));
    top_up();
    const Seen refresh = one();
    EXPECT_EQ(refresh.method(), kRefreshMethod);
    // 0x012C is 300, the requested lifetime in seconds.
    EXPECT_EQ(refresh.attr(StunAttributeType::Lifetime), Bytes({0, 0, 0x01, 0x2C}));
    EXPECT_EQ(stun::verify_integrity_sha1(refresh.view, key().view()), stun::IntegrityCheck::Valid);
    // In flight: no second Refresh, and the retransmission is the deadline.
    EXPECT_EQ(next_deadline(client), at_ms(240'500));
    handle_timeout(client, at_ms(240'500));
    const Seen again = one();
    // A retransmission repeats the stored bytes unchanged, including the transaction id, so an
    // answer to either copy matches.
    EXPECT_EQ(again.bytes, refresh.bytes);

    receive(client,
            answer(refresh, stun::StunClass::Success,
                   [](stun::StunMessage& m) { EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Lifetime, be32(200))); },
                   true),
            at_ms(241'000));
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Refreshed{Duration::from_secs(200)}}}));
    // The server granted 200 s instead of the 300 s asked for, and the granted value counts: 200
    // less 60 is 140 s, measured from the answer at 241 s.
    EXPECT_EQ(next_deadline(client), at_ms(241'000 + 140'000));
    EXPECT_EQ(client.state, TurnState::Allocated);
}

TEST_F(TurnFixture, ReleaseSendsLifetimeZeroAndCloses) {
    // Code 0 stands for a success answer here. A 437 says that the server has no such allocation,
    // which for a release is the same result, so both end in Released and not in a failure.
    for (const std::uint16_t answer_code : {std::uint16_t{0}, std::uint16_t{437}}) {
        SCOPED_TRACE(answer_code);
        reset(settings());
        EXPECT_EQ(deallocate(client, at_ms(0)), kNotAllocated);
        allocate_through_challenge(600);
        events();
        ASSERT_EQ(deallocate(client, at_ms(5000)), kSent);
        top_up();
        const Seen release = one();
        EXPECT_EQ(release.method(), kRefreshMethod);
        EXPECT_EQ(release.attr(StunAttributeType::Lifetime), Bytes({0, 0, 0, 0}));
        // Sending the release does not close the client yet. It stays Allocated until the server
        // has answered.
        EXPECT_EQ(client.state, TurnState::Allocated);
        const Bytes reply = answer_code == 0 ? answer(release, stun::StunClass::Success, nullptr, true)
                                             : error(release, answer_code);
        receive(client, reply, at_ms(5100));
        EXPECT_EQ(client.state, TurnState::Closed);
        EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Released{}}}));
        EXPECT_FALSE(next_deadline(client));
    }
}

TEST_F(TurnFixture, UnansweredAllocateFollowsTheSchedule) {
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    std::vector<std::uint64_t> sends = {0};
    Bytes first = one().bytes;
    // Time jumps from one deadline to the next as the client names them, so the recorded send
    // times are the client's own schedule.
    while (client.state != TurnState::Closed) {
        const auto due = next_deadline(client);
        ASSERT_TRUE(due);
        handle_timeout(client, *due);
        for (const auto& s : drain()) {
            EXPECT_EQ(s.bytes, first);  // same id, same bytes
            sends.push_back(due->millis());
        }
        if (client.state == TurnState::Closed) {
            // The last request goes out at 31.5 s and is given 8 s, sixteen times the first
            // interval of 500 ms, before the client gives up.
            EXPECT_EQ(due->millis(), 39'500u);
        }
    }
    // The gaps double from 500 ms up to 16 s, which makes seven sends in all.
    EXPECT_EQ(sends, (std::vector<std::uint64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::NoResponse{}}}}}));
}

TEST_F(TurnFixture, BadIntegrityIsDroppedAndReportedAtTheEnd) {
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    receive(client, challenge(one()), at_ms(0));
    const Seen req = one();
    stun::StunMessage m = stun::new_message(stun::StunClass::Success, kAllocateMethod, req.view.transaction_id);
    ASSERT_TRUE(stun::add_xor_address(m, stun::to_u16(StunAttributeType::XorRelayedAddress), kRelayed));
    // User name and realm are right and just the password differs, so the answer matches the
    // transaction and fails on integrity alone.
    const auto wrong = stun::long_term_key(as_bytes(kUser), as_bytes(kRealm), as_bytes("guess"),
                                           stun::PasswordAlgorithm::Md5);
    ASSERT_TRUE(stun::add_integrity_sha1(m, wrong.view()));
    ASSERT_TRUE(stun::add_fingerprint(m));
    const Bytes body = m.bytes();
    receive(client, body, at_ms(10));
    // A forged answer must not end the transaction, since the real one may still arrive.
    EXPECT_EQ(client.state, TurnState::Allocating);
    while (client.state != TurnState::Closed) handle_timeout(client, *next_deadline(client));
    // The client remembers that an answer was dropped for its integrity and reports this in place
    // of NoResponse when the schedule runs out.
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::IntegrityFailed{}}}}}));
}

TEST_F(TurnFixture, ErrorResponsesEndTheAllocate) {
    struct Case {
        std::uint16_t code;
        TurnError error;
    };
    // Codes without an error of their own, such as 300 and 499 here, are passed on as
    // ErrorResponse with the number. A 437 counts as a failure in this place, while it completes a
    // release.
    const Case cases[] = {
        {403, {TurnError::Forbidden{}}},         {437, {TurnError::AllocationMismatch{}}},
        {440, {TurnError::FamilyNotSupported{}}}, {441, {TurnError::WrongCredentials{}}},
        {442, {TurnError::TransportNotSupported{}}}, {486, {TurnError::QuotaReached{}}},
        {508, {TurnError::InsufficientCapacity{}}}, {300, {TurnError::ErrorResponse{300}}},
        {499, {TurnError::ErrorResponse{499}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        reset(settings());
        ASSERT_EQ(allocate(client, at_ms(0)), kSent);
        receive(client, challenge(one()), at_ms(0));
        receive(client, error(one(), c.code), at_ms(0));
        EXPECT_EQ(client.state, TurnState::Closed);
        EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{c.error}}}));
    }
}

TEST_F(TurnFixture, UnauthenticatedBadRequestIsIgnored) {
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    // The answer is built without integrity. If it ended the allocation, anyone able to guess the
    // transaction id could stop it, so it is dropped.
    receive(client, error(one(), 400, false), at_ms(0));
    EXPECT_EQ(client.state, TurnState::Allocating);
    handle_timeout(client, at_ms(500));
    // The schedule goes on as if nothing had arrived: the first retransmission is due at 500 ms.
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(TurnFixture, EvenPortRetriedOnceWithout) {
    auto s = settings();
    s.even_port = EvenPortRequest::ReserveClear;
    reset(std::move(s));
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    receive(client, challenge(one()), at_ms(0));
    Seen with = one();
    // The top bit asks the server to reserve the next port as well. With ReserveClear it stays 0,
    // so the value is the single byte 0x00.
    EXPECT_EQ(with.attr(StunAttributeType::EvenPort), Bytes{0x00});
    // The server may lack just a suitable even port, so a 508 to a request with EVEN-PORT leads to
    // one more try without it, and no event is raised yet.
    receive(client, error(with, 508), at_ms(0));
    top_up();
    Seen without = one();
    EXPECT_FALSE(without.attr(StunAttributeType::EvenPort));
    EXPECT_EQ(client.state, TurnState::Allocating);
    // The second request no longer asked for anything that could be dropped, so this 508 is final.
    receive(client, error(without, 508), at_ms(0));
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::InsufficientCapacity{}}}}}));
}

TEST_F(TurnFixture, AllocateSuccessShapes) {
    // Two relayed addresses.
    allocate_through_challenge(600);
    const auto second = addr("[2001:db8::7]:50000");
    EXPECT_EQ(events().size(), 1u);

    reset(settings());
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    receive(client, challenge(one()), at_ms(0));
    receive(client, allocate_ok(one(), {kRelayed, second}, 600), at_ms(0));
    // The first relayed address goes into Allocated and the second gets an event of its own, in
    // that order.
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Allocated{kRelayed, kMapped, Duration::from_secs(600)}},
                                                {TurnEvent::AdditionalRelayedAddress{second}}}));

    // IPv4 asked, IPv6 given.
    auto s = settings();
    s.family = FamilyRequest::V4;
    reset(std::move(s));
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    receive(client, challenge(one()), at_ms(0));
    receive(client, allocate_ok(one(), {second}, 600), at_ms(0));
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::UnexpectedFamily{}}}}}));

    // LIFETIME 0, and no relayed address at all.
    for (const auto& relayed : {std::vector<SocketAddress>{kRelayed}, std::vector<SocketAddress>{}}) {
        reset(settings());
        ASSERT_EQ(allocate(client, at_ms(0)), kSent);
        receive(client, challenge(one()), at_ms(0));
        // One thing is wrong per round: the empty address list comes with a valid 600 s, and the
        // valid address comes with a lifetime of 0.
        receive(client, allocate_ok(one(), relayed, relayed.empty() ? 600u : 0u), at_ms(0));
        EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::EmptySuccess{}}}}}));
    }
}

TEST_F(TurnFixture, AllocateRefusals) {
    struct Case {
        const char* name;
        bool token;
        EvenPortRequest even;
        FamilyRequest family;
        std::uint8_t result;
    };
    // Rows that expect kSent must stay last, because the check after the loop needs a client that
    // has already started.
    const Case cases[] = {
        {"token with even port", true, EvenPortRequest::ReserveClear, FamilyRequest::None, kTokenWithEvenPort},
        {"token with family", true, EvenPortRequest::None, FamilyRequest::V6, kTokenWithFamily},
        {"dual with reserve", false, EvenPortRequest::ReserveNext, FamilyRequest::Dual, kDualWithReserve},
        {"dual with even port", false, EvenPortRequest::ReserveClear, FamilyRequest::Dual, kSent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings();
        s.use_reservation_token = c.token;
        s.even_port = c.even;
        s.family = c.family;
        reset(std::move(s));
        EXPECT_EQ(allocate(client, at_ms(0)), c.result);
        // A refused combination changes nothing: the client stays Idle with an empty queue, so the
        // settings can be corrected and the call made again.
        EXPECT_EQ(client.state, c.result == kSent ? TurnState::Allocating : TurnState::Idle);
        EXPECT_EQ(drain().size(), c.result == kSent ? 1u : 0u);
    }
    // Not idle any more.
    EXPECT_EQ(allocate(client, at_ms(0)), kNotIdle);
    EXPECT_TRUE(drain().empty());

    // Empty pool: refused, and it can start once an id arrives.
    client = TurnClient(settings());
    EXPECT_EQ(allocate(client, at_ms(0)), kPoolEmpty);
    EXPECT_EQ(client.state, TurnState::Idle);
    take_transaction_id(client, stun::TransactionId{1});
    EXPECT_EQ(allocate(client, at_ms(0)), kSent);
}

TEST_F(TurnFixture, IdPoolHoldsEight) {
    EXPECT_EQ(transaction_ids_wanted(client), 0u);
    // The pool is already full, so the ninth id is dropped and does not push out one of the eight.
    take_transaction_id(client, stun::TransactionId{9});
    EXPECT_EQ(client.id_pool.size(), 8u);
    EXPECT_NE(client.id_pool.back(), (stun::TransactionId{9}));
}

TEST_F(TurnFixture, StreamLoss) {
    close_on_stream_loss(client);
    EXPECT_TRUE(events().empty());  // UDP: nothing
    auto s = settings();
    s.transport = TurnTransport::Tcp;
    reset(std::move(s));
    ASSERT_EQ(allocate(client, at_ms(0)), kSent);
    // The queued Allocate has not been taken yet. Losing the stream must discard it, and the
    // second call must not raise a second event.
    close_on_stream_loss(client);
    close_on_stream_loss(client);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(events(), (std::vector<TurnEvent>{{TurnEvent::Failed{{TurnError::ConnectionClosed{}}}}}));
}

TEST(TurnErrorText, FixedTexts) {
    EXPECT_EQ(error_text({TurnError::NoResponse{}}), "no response");
    EXPECT_EQ(error_text({TurnError::Redirected{*SocketAddress::parse("[2001:db8::1]:3478")}}),
              "redirected to [2001:db8::1]:3478");
    EXPECT_EQ(error_text({TurnError::ErrorResponse{499}}), "error response 499");
    EXPECT_EQ(error_text({TurnError::ConnectionClosed{}}), "the connection to the server closed");
}

}  // namespace
}  // namespace brenvo::turn
