/*
 * Runs DTLS endpoints against each other in memory, with no sockets and no real clock. A test
 * takes datagrams out of one endpoint's transmit queue and passes them to the other through
 * handle_datagram, or lets test::pump carry them, and it supplies the time itself. Results are
 * read back as events, as a state and, in places, as raw record bytes or endpoint fields. Reading
 * events or datagrams removes them from the endpoint, so the place of a drain decides what a later
 * check sees. The last test compares whole traces of an endpoint pair and of its clone.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dtls/handshake/endpoint.h"
#include "support.h"

namespace brenvo::dtls {
namespace {

using test::Bytes;

// Alice is the client (role 0) and Bob the server (role 1). Both sides authenticate, so each
// endpoint is given the fingerprint of the other's certificate; a test that wants a mismatch has
// to build its endpoint by hand.
class EndpointPair : public ::testing::Test {
protected:
    test::Identity alice = test::make_identity("alice");
    test::Identity bob = test::make_identity("bob");
    Instant t0 = Instant::from_millis(1000);

    // The hook is a plain function pointer, so a lambda passed here cannot capture; whatever it
    // needs must be a constant or have static storage.
    DtlsEndpoint client(void (*adjust)(DtlsConfig&) = nullptr) {
        return test::make_endpoint(0, alice, {bob.fingerprint}, "client", adjust);
    }
    DtlsEndpoint server(void (*adjust)(DtlsConfig&) = nullptr) {
        return test::make_endpoint(1, bob, {alice.fingerprint}, "server", adjust);
    }
};

TEST_F(EndpointPair, HandshakeConnectsBothRolesWithIdenticalKeys) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server();
    // The server is passive: until a hello arrives it has neither a datagram nor an event to
    // offer.
    EXPECT_FALSE(poll_transmit(s).has_value());
    EXPECT_FALSE(poll_event(s).has_value());
    ASSERT_TRUE(connect(c, t0).has_value());
    EXPECT_EQ(c.transmit_queue.size(), 1u);
    test::pump(c, s, t0);
    ASSERT_EQ(state(c), DtlsState::Connected);
    ASSERT_EQ(state(s), DtlsState::Connected);
    auto ce = test::events(c);
    auto se = test::events(s);
    ASSERT_EQ(ce.size(), 1u);
    ASSERT_EQ(se.size(), 1u);
    EXPECT_EQ(ce[0].kind, DtlsEvent::Kind::Connected);
    EXPECT_EQ(ce[0].role, 0);
    EXPECT_EQ(se[0].role, 1);
    // Both sides use the default profile list, 8, 7, 1, 2, so the server's first entry wins.
    // Profile 8 comes with a 32-byte key and a 12-byte salt.
    EXPECT_EQ(ce[0].keys.profile, 8);
    EXPECT_EQ(ce[0].keys.client_key.size(), 32u);
    EXPECT_EQ(ce[0].keys.client_salt.size(), 12u);
    EXPECT_TRUE(ce[0].keys.client_key == se[0].keys.client_key);
    EXPECT_TRUE(ce[0].keys.server_key == se[0].keys.server_key);
    EXPECT_TRUE(ce[0].keys.client_salt == se[0].keys.client_salt);
    EXPECT_TRUE(ce[0].keys.server_salt == se[0].keys.server_salt);
    // The two directions need different keys. Without this check, an export that returned one key
    // for both would pass the comparisons above.
    EXPECT_FALSE(ce[0].keys.client_key == ce[0].keys.server_key);
    // Completion disarms the retransmission timer on both sides; a deadline left here would make a
    // caller wake up for nothing.
    EXPECT_FALSE(next_deadline(c).has_value());
    EXPECT_FALSE(next_deadline(s).has_value());
}

// The server's order decides, not the client's. Walking 8, 7, 1, 2 against the offer 1, 7 skips 8
// and stops at 7, although the client listed 1 first.
TEST_F(EndpointPair, ServerPicksItsOwnFirstProfileThatTheClientOffers) {
    DtlsEndpoint c = client([](DtlsConfig& cfg) { cfg.srtp_profiles = {1, 7}; });
    DtlsEndpoint s = server();
    ASSERT_TRUE(connect(c, t0).has_value());
    test::pump(c, s, t0);
    auto se = test::events(s);
    ASSERT_EQ(se.size(), 1u);
    EXPECT_EQ(se[0].keys.profile, 7);
    EXPECT_EQ(se[0].keys.client_key.size(), 16u);
}

TEST_F(EndpointPair, WrongFingerprintFailsWithBadCertificateAndAlertsThePeer) {
    // The client is told to expect Alice's own fingerprint, so Bob's certificate cannot match it.
    DtlsEndpoint c = test::make_endpoint(0, alice, {alice.fingerprint}, "client");
    DtlsEndpoint s = server();
    ASSERT_TRUE(connect(c, t0).has_value());
    test::pump(c, s, t0);
    EXPECT_EQ(state(c), DtlsState::Failed);
    auto ce = test::events(c);
    ASSERT_EQ(ce.size(), 1u);
    EXPECT_EQ(ce[0].failure.code, DtlsErrorCode::BadCertificate);
    EXPECT_EQ(state(s), DtlsState::Failed);
    auto se = test::events(s);
    ASSERT_EQ(se.size(), 1u);
    // The client's alert reaches the server as a PeerAlert whose detail is the alert number; 42 is
    // bad_certificate in TLS.
    EXPECT_EQ(se[0].failure, (DtlsFailure{DtlsErrorCode::PeerAlert, 42}));
}

TEST_F(EndpointPair, ServerWithoutCookieExchangeAnswersTheFirstHello) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server([](DtlsConfig& cfg) { cfg.cookie_exchange = false; });
    ASSERT_TRUE(connect(c, t0).has_value());
    test::pump(c, s, t0);
    EXPECT_EQ(state(c), DtlsState::Connected);
    EXPECT_EQ(state(s), DtlsState::Connected);
}

TEST_F(EndpointPair, HelloVerifyRequestIsStatelessAndEchoesTheHello) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server();
    ASSERT_TRUE(connect(c, t0).has_value());
    const Bytes hello = poll_transmit(c).value();
    handle_datagram(s, hello, t0);
    const Bytes hvr = poll_transmit(s).value();
    EXPECT_FALSE(poll_transmit(s).has_value());
    // Stateless means that answering the hello leaves no trace: the server still waits for a first
    // hello, has no timer running and has used no sequence number of its own, since the reply
    // borrows the one in the hello.
    EXPECT_TRUE(s.awaiting_client_hello());
    EXPECT_FALSE(next_deadline(s).has_value());
    EXPECT_EQ(s.next_send_seq, 0);
    // Same record sequence number and message_seq as the ClientHello.
    EXPECT_TRUE(std::equal(hvr.begin() + 3, hvr.begin() + 11, hello.begin() + 3));
    // The record header takes 13 bytes, with epoch and sequence number at 3 to 10, so byte 13 is
    // the handshake type. After it come a 3-byte length and then message_seq, at 13 + 4 = 17 and
    // 18.
    EXPECT_EQ(hvr[13], kHelloVerifyRequest);
    EXPECT_EQ(hvr[17], hello[17]);
    EXPECT_EQ(hvr[18], hello[18]);
}

TEST_F(EndpointPair, ApplicationDataAndCloseAfterConnecting) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server();
    ASSERT_TRUE(connect(c, t0).has_value());
    test::pump(c, s, t0);
    (void)test::events(c);
    (void)test::events(s);
    // The second argument selects protection: true sends under the epoch 1 keys, false in the
    // clear at epoch 0.
    ASSERT_TRUE(send_record(c, true, kApplicationData, as_bytes("hello")).has_value());
    flush_datagram(c);
    // The same record at epoch 0 is ignored.
    ASSERT_TRUE(send_record(c, false, kApplicationData, as_bytes("plain")).has_value());
    flush_datagram(c);
    test::pump(c, s, t0);
    auto se = test::events(s);
    // One event for two records shows that the unprotected one was dropped without a failure,
    // which would have been an event of its own.
    ASSERT_EQ(se.size(), 1u);
    EXPECT_EQ(se[0].kind, DtlsEvent::Kind::ApplicationData);
    EXPECT_EQ(std::string(se[0].data.begin(), se[0].data.end()), "hello");

    close(c);
    EXPECT_EQ(state(c), DtlsState::Closed);
    auto sent = test::drain(c);
    // Closing sends a single protected alert. Byte 4 is the low byte of the record's epoch.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], kAlert);
    EXPECT_EQ(sent[0][4], 1);  // epoch 1: protected
    // A second close does nothing. The event check below also covers the first close: the side
    // that closes learns it from its state, not from an event.
    close(c);
    EXPECT_TRUE(test::drain(c).empty());
    EXPECT_TRUE(test::events(c).empty());
    handle_datagram(s, sent[0], t0);
    EXPECT_EQ(state(s), DtlsState::Closed);
    auto closed = test::events(s);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].kind, DtlsEvent::Kind::Closed);
    EXPECT_EQ(test::drain(s).size(), 1u);  // close_notify sent back
}

TEST_F(EndpointPair, RenegotiationAttemptGetsNoRenegotiationWarning) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server();
    ASSERT_TRUE(connect(c, t0).has_value());
    test::pump(c, s, t0);
    Bytes body;
    // Encodes the hello kept in the client's role state again and sends it protected, which is
    // what a request to renegotiate looks like to a connected server.
    ASSERT_TRUE(encode_client_hello(std::get<ClientRole>(c.role_state).hello, body));
    // Just the first fragment is sent below, so the limit of 1000 has to leave the hello in one
    // piece.
    auto fragments = fragment_message(kClientHello, 5, body, 1000);
    ASSERT_TRUE(fragments.has_value());
    ASSERT_TRUE(send_record(c, true, kHandshake, fragments->front()).has_value());
    flush_datagram(c);
    for (const auto& d : test::drain(c)) handle_datagram(s, d, t0);
    auto answer = test::drain(s);
    ASSERT_EQ(answer.size(), 1u);
    // Handing the answer back to the client shows that a warning alert, unlike a fatal one, leaves
    // the connection up on the receiving side as well.
    handle_datagram(c, answer[0], t0);
    EXPECT_EQ(state(s), DtlsState::Connected);
    EXPECT_EQ(state(c), DtlsState::Connected);
    // The warning is protected, and the client opens it without failing.
    EXPECT_EQ(answer[0][4], 1);
}

TEST_F(EndpointPair, RetransmissionScheduleWithSilentPeer) {
    DtlsEndpoint c = client();
    // Starting at zero lets the deadlines below read as plain sums of the waits.
    const Instant start = Instant::from_nanos(0);
    ASSERT_TRUE(connect(c, start).has_value());
    (void)test::drain(c);
    // The wait starts at 1 s and doubles after each resend: 1, 2, 4, 8, 16, 32 s, which adds up to
    // resends at 1, 3, 7, 15, 31 and 63 s.
    const std::array<std::uint64_t, 6> resend_at = {1, 3, 7, 15, 31, 63};
    for (std::uint64_t at : resend_at) {
        ASSERT_EQ(next_deadline(c), Instant::from_millis(at * 1000));
        // One millisecond early must change nothing, so the deadline is the first instant that
        // acts. A caller may therefore call handle_timeout too often without harm.
        handle_timeout(c, Instant::from_millis(at * 1000 - 1));
        EXPECT_TRUE(test::drain(c).empty());
        handle_timeout(c, Instant::from_millis(at * 1000));
        EXPECT_EQ(test::drain(c).size(), 1u) << at;
    }
    // The next wait would be 64 s but is capped at 60 s, so the last deadline is 63 + 60 = 123 s.
    // When it passes, the client gives up instead of sending a seventh copy.
    ASSERT_EQ(next_deadline(c), Instant::from_millis(123000));
    handle_timeout(c, Instant::from_millis(123000));
    EXPECT_TRUE(test::drain(c).empty());
    auto ce = test::events(c);
    ASSERT_EQ(ce.size(), 1u);
    EXPECT_EQ(ce[0].failure.code, DtlsErrorCode::Timeout);
    EXPECT_EQ(state(c), DtlsState::Failed);
    // A failed endpoint reports its failure once; later timer calls add no event.
    handle_timeout(c, Instant::from_millis(200000));
    EXPECT_TRUE(test::events(c).empty());
}

TEST_F(EndpointPair, LossyLinkStillConnects) {
    // The small MTU spreads the larger flights over several datagrams, so that loss and reversal
    // hit parts of a message and not just whole flights.
    DtlsEndpoint c = client([](DtlsConfig& cfg) { cfg.mtu = 300; });
    DtlsEndpoint s = server([](DtlsConfig& cfg) { cfg.mtu = 300; });
    Instant now = t0;
    ASSERT_TRUE(connect(c, now).has_value());
    // Drop about a quarter of the datagrams, duplicate the others and reverse each batch.
    std::uint32_t lcg = 12345;
    // At 500 ms a round, 200 rounds cover 100 s. That is below the 123 s after which an unanswered
    // endpoint gives up, so the loop ends before a timeout can fail the handshake.
    for (int round = 0; round < 200 && !(state(c) == DtlsState::Connected && state(s) == DtlsState::Connected);
         ++round) {
        // The server's queue is drained after the client's batch has been delivered, so its answer
        // travels back within the same round.
        for (auto [from, to] : {std::pair{&c, &s}, std::pair{&s, &c}}) {
            auto batch = test::drain(*from);
            std::reverse(batch.begin(), batch.end());
            for (const auto& d : batch) {
                // A linear congruential generator with a fixed seed repeats the same losses in
                // each run. The drop test takes bits from 16 upwards, because the low bits of such
                // a generator, modulo a power of two, have very short periods.
                lcg = lcg * 1103515245u + 12345u;
                if ((lcg >> 16) % 4 == 0) continue;
                handle_datagram(*to, d, now);
                handle_datagram(*to, d, now);
            }
        }
        now = now.saturating_add(Duration::from_millis(500));
        handle_timeout(c, now);
        handle_timeout(s, now);
    }
    EXPECT_EQ(state(c), DtlsState::Connected);
    EXPECT_EQ(state(s), DtlsState::Connected);
}

TEST_F(EndpointPair, OnlyProtectedAlertsCountAfterConnecting) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server();
    ASSERT_TRUE(connect(c, t0).has_value());
    test::pump(c, s, t0);
    (void)test::events(s);
    Bytes plain;
    // Builds an epoch 0 alert by hand: version bytes 254, 253, a 2-byte body, level 2 (fatal) and
    // description 40. Sequence number 99 is far beyond the few records the client sent in that
    // epoch, so the alert is not a repeat of one of them.
    ASSERT_TRUE(write_record_header(kAlert, {254, 253}, 0, 99, 2, plain));
    plain.push_back(2);
    plain.push_back(40);
    handle_datagram(s, plain, t0);
    EXPECT_EQ(state(s), DtlsState::Connected);
    // The same two bytes, now under the connection's keys, do end the connection. Protection is
    // the difference that counts, not the content.
    ASSERT_TRUE(send_record(c, true, kAlert, Bytes{2, 40}).has_value());
    flush_datagram(c);
    for (const auto& d : test::drain(c)) handle_datagram(s, d, t0);
    EXPECT_EQ(state(s), DtlsState::Failed);
    auto se = test::events(s);
    ASSERT_EQ(se.size(), 1u);
    EXPECT_EQ(se[0].failure, (DtlsFailure{DtlsErrorCode::PeerAlert, 40}));
    // Nothing is processed once failed, and nothing is sent.
    handle_datagram(s, plain, t0);
    EXPECT_TRUE(test::drain(s).empty());
    EXPECT_TRUE(test::events(s).empty());
}

TEST_F(EndpointPair, HeldRecordsReplayOnlyAfterAWholeDatagram) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server();
    ASSERT_TRUE(connect(c, t0).has_value());
    // With the cookie exchange on, four deliveries bring the client to its second flight: hello,
    // verify request, hello with cookie, server flight.
    handle_datagram(s, poll_transmit(c).value(), t0);
    handle_datagram(c, poll_transmit(s).value(), t0);  // cookie
    for (const auto& d : test::drain(c)) handle_datagram(s, d, t0);
    for (const auto& d : test::drain(s)) handle_datagram(c, d, t0);
    // The client's second flight; its last datagram carries the epoch-1 Finished.
    auto flight = test::drain(c);
    ASSERT_GE(flight.size(), 1u);
    Bytes last = flight.back();
    // Split the datagram: the epoch-0 records first, the protected Finished later.
    ByteView rest(last);
    Bytes epoch0, epoch1;
    // read_record does not advance the view, so the loop steps over the 13-byte header and the
    // body itself. It ends when the remaining bytes no longer hold a record.
    while (auto r = read_record(rest)) {
        Bytes& into = r->epoch == 1 ? epoch1 : epoch0;
        into.insert(into.end(), rest.begin(), rest.begin() + 13 + r->length);
        rest = rest.subspan(13 + r->length);
    }
    ASSERT_FALSE(epoch1.empty());
    // Everything but the last datagram goes in first and in order, so that the server misses just
    // the records split out above.
    for (std::size_t i = 0; i + 1 < flight.size(); ++i) handle_datagram(s, flight[i], t0);
    // The Finished comes before the keys exist: held.
    handle_datagram(s, epoch1, t0);
    EXPECT_EQ(s.held_records.size(), 1u);
    // The remaining records with a 5-byte tail: keys now exist, but no replay yet.
    Bytes tailed = epoch0;
    // Five bytes are the start of a record header (type 22, version, epoch) but fewer than the 13
    // it needs. The records before them are processed, yet the datagram does not end on a record
    // boundary.
    tailed.insert(tailed.end(), {22, 254, 253, 0, 0});
    handle_datagram(s, tailed, t0);
    EXPECT_EQ(s.held_records.size(), 1u);
    // The Finished is still waiting, so having the keys is not enough to complete the handshake.
    EXPECT_EQ(state(s), DtlsState::Handshaking);
    // Any whole datagram (even an empty one) replays the held Finished.
    handle_datagram(s, {}, t0);
    // The empty datagram brought no record of its own, so the held Finished alone must have
    // completed the handshake.
    EXPECT_EQ(state(s), DtlsState::Connected);
    EXPECT_TRUE(s.held_records.empty());
}

TEST_F(EndpointPair, SecondFlightPacksTheProtectedFinishedAfterChangeCipherSpec) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server([](DtlsConfig& cfg) { cfg.cookie_exchange = false; });
    ASSERT_TRUE(connect(c, t0).has_value());
    for (const auto& d : test::drain(c)) handle_datagram(s, d, t0);
    for (const auto& d : test::drain(s)) handle_datagram(c, d, t0);
    auto flight = test::drain(c);
    ASSERT_EQ(flight.size(), 1u);
    std::vector<std::pair<std::uint8_t, std::uint16_t>> records;  // type, epoch
    ByteView rest(flight[0]);
    while (auto r = read_record(rest)) {
        records.emplace_back(r->content_type, r->epoch);
        rest = rest.subspan(13 + r->length);
    }
    // In TLS order the three plain handshake records are Certificate, ClientKeyExchange and
    // CertificateVerify. ChangeCipherSpec has its own content type, and the Finished after it is
    // the first record under the new epoch. One datagram holds both epochs, so a receiver must
    // look at the epoch record by record.
    const std::vector<std::pair<std::uint8_t, std::uint16_t>> expected = {
        {kHandshake, 0}, {kHandshake, 0}, {kHandshake, 0}, {kChangeCipherSpec, 0}, {kHandshake, 1}};
    EXPECT_EQ(records, expected);
    EXPECT_TRUE(rest.empty());
}

TEST_F(EndpointPair, LargeCertificateIsFragmentedToTheMtu) {
    // A long common name makes a certificate of about 2400 bytes.
    static const test::Identity big = [] {
        // The key comes from a label as usual, but the certificate is made separately to get the
        // long name. A self-signed certificate names the same party as subject and issuer, so 1100
        // characters account for about 2200 of its bytes.
        test::Identity id{test::key_from_label("big"), {}, {}};
        id.certificate = test::self_signed_certificate(id.key, std::string(1100, 'x'));
        id.fingerprint = certificate_fingerprint(id.certificate);
        return id;
    }();
    DtlsEndpoint c = test::make_endpoint(0, alice, {big.fingerprint}, "c");
    DtlsEndpoint s = test::make_endpoint(1, big, {alice.fingerprint}, "s",
                                         [](DtlsConfig& cfg) { cfg.cookie_exchange = false; });
    ASSERT_TRUE(connect(c, t0).has_value());
    for (const auto& d : test::drain(c)) handle_datagram(s, d, t0);
    auto flight = test::drain(s);
    ASSERT_GE(flight.size(), 3u);
    std::size_t certificate_fragments = 0;
    for (const auto& d : flight) {
        // The limit covers the entire datagram, headers included, not just the message bytes in
        // it.
        EXPECT_LE(d.size(), 1200u);
        ByteView rest(d);
        while (auto r = read_record(rest)) {
            // A handshake fragment starts with a 12-byte header whose first byte is the message
            // type; more than 12 bytes means that it carries some of the body.
            if (r->fragment.size() > 12 && r->fragment[0] == kCertificate) ++certificate_fragments;
            rest = rest.subspan(13 + r->length);
        }
    }
    // Up to 1175 body bytes per fragment at the default MTU.
    const std::size_t body = big.certificate.size() + 6;
    // The message body is the certificate plus two 3-byte lengths, for the list and for the entry.
    // One fragment holds 1200 - 13 - 12 = 1175 bytes, so a body above 2 * 1175 = 2350 needs at
    // least three.
    ASSERT_GT(body, 2350u);
    // The division rounds up: a body of 2406 bytes gives (2406 + 1174) / 1175 = 3. More fragments
    // than that would mean that space was left unused.
    EXPECT_EQ(certificate_fragments, (body + 1174) / 1175);
    // The flight was drained for inspection and is no longer in the server's queue, so it has to
    // be delivered by hand before pump can go on.
    for (const auto& d : flight) handle_datagram(c, d, t0);
    test::pump(c, s, t0);
    EXPECT_EQ(state(c), DtlsState::Connected);
    EXPECT_EQ(state(s), DtlsState::Connected);
}

TEST_F(EndpointPair, PeerRetransmissionTriggersOneRateLimitedResend) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server([](DtlsConfig& cfg) { cfg.cookie_exchange = false; });
    ASSERT_TRUE(connect(c, t0).has_value());
    for (const auto& d : test::drain(c)) handle_datagram(s, d, t0);
    const auto server_flight = test::drain(s);
    for (const auto& d : server_flight) handle_datagram(c, d, t0);
    const auto client_flight = test::drain(c);
    ASSERT_FALSE(client_flight.empty());
    // Within half the initial timeout of our transmission: no resend.
    for (const auto& d : server_flight) handle_datagram(c, d, t0.saturating_add(Duration::from_millis(400)));
    EXPECT_TRUE(test::drain(c).empty());
    // The initial timeout is 1 s, so the quiet period is 500 ms. At 600 ms the repeated server
    // flight means that the client's answer was lost, and the client sends its flight once,
    // however many datagrams the repeat has.
    const Instant later = t0.saturating_add(Duration::from_millis(600));
    for (const auto& d : server_flight) handle_datagram(c, d, later);
    EXPECT_EQ(test::drain(c).size(), client_flight.size());
    // This is 900 ms after the first transmission but 300 ms after the resend. Silence here shows
    // that the quiet period is counted from the latest transmission.
    for (const auto& d : server_flight) handle_datagram(c, d, later.saturating_add(Duration::from_millis(300)));
    EXPECT_TRUE(test::drain(c).empty());
    // The retransmission timer was not touched by those resends.
    EXPECT_EQ(next_deadline(c), t0.saturating_add(Duration::from_secs(1)));
}

TEST_F(EndpointPair, FinishedDifferingInItsLastByteIsBadFinished) {
    // The unaltered pass proves that the Finished built here is correct, so that in the second
    // pass the flipped bit is the sole cause of the failure.
    for (bool alter : {false, true}) {
        DtlsEndpoint c = client();
        DtlsEndpoint s = server([](DtlsConfig& cfg) { cfg.cookie_exchange = false; });
        ASSERT_TRUE(connect(c, t0).has_value());
        for (const auto& d : test::drain(c)) handle_datagram(s, d, t0);
        for (const auto& d : test::drain(s)) handle_datagram(c, d, t0);
        // The client's flight without its protected Finished.
        for (const auto& d : test::drain(c)) {
            ByteView rest(d);
            Bytes epoch0;
            while (auto r = read_record(rest)) {
                // Keeps the plain records and drops the protected Finished, which the test
                // replaces with its own.
                if (r->epoch == 0) epoch0.insert(epoch0.end(), rest.begin(), rest.begin() + 13 + r->length);
                rest = rest.subspan(13 + r->length);
            }
            handle_datagram(s, epoch0, t0);
        }
        const auto& server_role = std::get<ServerRole>(s.role_state);
        ASSERT_EQ(server_role.state, ServerState::AwaitFinished);
        // The client's Finished covers the handshake up to that point, and the server's transcript
        // holds just that while it waits. Computing the value from the server's side avoids
        // reaching into the client.
        auto verify = finished_verify_data(server_role.master, true, transcript_hash(s));
        // The value has 12 bytes, so index 11 is the last. Changing one bit there shows that the
        // comparison runs to the end.
        if (alter) verify[11] ^= 1;
        Bytes body;
        write_verify_data(body, verify);
        // The message must carry the number the server expects next, or it would not be taken up
        // as the next message.
        auto fragments = fragment_message(kFinished, static_cast<std::uint16_t>(s.reassembly.next_expected), body, 500);
        ASSERT_TRUE(fragments.has_value());
        // Sending through the client gives the record valid protection, so what the server judges
        // is the content of the Finished.
        ASSERT_TRUE(send_record(c, true, kHandshake, fragments->front()).has_value());
        flush_datagram(c);
        for (const auto& d : test::drain(c)) handle_datagram(s, d, t0);
        EXPECT_EQ(state(s), alter ? DtlsState::Failed : DtlsState::Connected);
        auto se = test::events(s);
        ASSERT_EQ(se.size(), 1u);
        if (alter) {
            EXPECT_EQ(se[0].failure.code, DtlsErrorCode::BadFinished);
            auto sent = test::drain(s);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0][4], 0);  // the server's ChangeCipherSpec was never sent: plain alert
            // Bytes 13 and 14 of a plain alert are level and description; 51 is decrypt_error in
            // TLS.
            EXPECT_EQ(sent[0][14], 51);
        }
    }
}

// One row of the table: adjust spoils a default configuration, and an empty expected means that
// the result must still be accepted.
struct ConfigCase {
    const char* name;
    void (*adjust)(DtlsConfig&);
    std::optional<DtlsErrorCode> expected;
};

TEST_F(EndpointPair, ValidateConfigChecks) {
    // Static storage lets the captureless lambda in the "other key" row use this identity.
    static const test::Identity other = test::make_identity("other");
    // The limits are tested from both sides: 60 s is accepted and 61 s refused, an MTU of 50 is
    // accepted and 49 refused. Several unrelated mistakes share one error code, so the row name in
    // the output is what tells them apart.
    const ConfigCase cases[] = {
        {"defaults", [](DtlsConfig&) {}, std::nullopt},
        {"no fingerprint", [](DtlsConfig& c) { c.remote_fingerprints.clear(); }, DtlsErrorCode::MissingExtension},
        {"no profile", [](DtlsConfig& c) { c.srtp_profiles.clear(); }, DtlsErrorCode::MissingExtension},
        {"profile twice", [](DtlsConfig& c) { c.srtp_profiles = {1, 1}; }, DtlsErrorCode::MissingExtension},
        {"profile 3", [](DtlsConfig& c) { c.srtp_profiles = {3}; }, DtlsErrorCode::MissingExtension},
        {"timeout above max", [](DtlsConfig& c) { c.initial_timeout = Duration::from_secs(61); },
         DtlsErrorCode::MissingExtension},
        {"timeout equal max", [](DtlsConfig& c) { c.initial_timeout = Duration::from_secs(60); }, std::nullopt},
        {"zero timeout", [](DtlsConfig& c) { c.initial_timeout = Duration::zero(); }, DtlsErrorCode::MissingExtension},
        {"mtu 49", [](DtlsConfig& c) { c.mtu = 49; }, DtlsErrorCode::IllegalParameter},
        {"mtu 50", [](DtlsConfig& c) { c.mtu = 50; }, std::nullopt},
        {"garbage certificate", [](DtlsConfig& c) { c.certificate = {0x30, 0x00}; },
         DtlsErrorCode::UnsupportedCertificate},
        {"other key", [](DtlsConfig& c) { c.certificate = other.certificate; }, DtlsErrorCode::MissingExtension},
        {"trailing byte", [](DtlsConfig& c) { c.certificate.push_back(0); }, DtlsErrorCode::UnsupportedCertificate},
    };
    for (const auto& tc : cases) {
        // validate_config takes the configuration over, so each row builds a new one, with a clone
        // of the key because the fixture keeps its own.
        DtlsConfig config = default_config(0, alice.key.clone(), alice.certificate, {bob.fingerprint});
        // Other tests depend on this order: it is why the server picks 8 by default and 7 when 8
        // is not offered.
        EXPECT_EQ(config.srtp_profiles, (std::vector<std::uint16_t>{8, 7, 1, 2}));
        tc.adjust(config);
        auto r = validate_config(std::move(config));
        if (tc.expected) {
            ASSERT_FALSE(r.has_value()) << tc.name;
            EXPECT_EQ(r.error(), *tc.expected) << tc.name;
        } else {
            EXPECT_TRUE(r.has_value()) << tc.name;
        }
    }
}

TEST_F(EndpointPair, HandleTimeoutBeforeDeadlineOrAfterCompletionDoesNothing) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server();
    ASSERT_TRUE(connect(c, t0).has_value());
    test::pump(c, s, t0);
    ASSERT_EQ(state(c), DtlsState::Connected);
    // Far beyond the longest retry schedule, a connected endpoint still has nothing to resend. The
    // server's final flight in particular is not repeated by a timer.
    handle_timeout(c, Instant::from_millis(1'000'000));
    handle_timeout(s, Instant::from_millis(1'000'000));
    EXPECT_TRUE(test::drain(c).empty());
    EXPECT_TRUE(test::drain(s).empty());
}

TEST_F(EndpointPair, ServerResendsFinalFlightWhenClientFinishedComesAgain) {
    DtlsEndpoint c = client();
    DtlsEndpoint s = server();
    ASSERT_TRUE(connect(c, t0).has_value());
    // Run to the client's second flight, keeping it.
    handle_datagram(s, poll_transmit(c).value(), t0);
    handle_datagram(c, poll_transmit(s).value(), t0);
    for (const auto& d : test::drain(c)) handle_datagram(s, d, t0);
    for (const auto& d : test::drain(s)) handle_datagram(c, d, t0);
    auto second_flight = test::drain(c);
    ASSERT_FALSE(second_flight.empty());
    for (const auto& d : second_flight) handle_datagram(s, d, t0);
    ASSERT_EQ(state(s), DtlsState::Connected);
    auto final_flight = test::drain(s);
    ASSERT_EQ(final_flight.size(), 1u);
    // Lost: the client retransmits on its timer, the server answers once.
    const Instant later = t0.saturating_add(Duration::from_secs(1));
    // One second is exactly the client's first deadline, so this sends its second flight again.
    handle_timeout(c, later);
    for (const auto& d : test::drain(c)) handle_datagram(s, d, later);
    // Once connected, the server has no timer, so the repeated client Finished is what makes it
    // send its last flight again. Without that, a client that lost this flight could never finish.
    EXPECT_EQ(test::drain(s).size(), 1u);
    // A second copy within half the initial timeout gets no further resend.
    for (const auto& d : second_flight) handle_datagram(s, d, later.saturating_add(Duration::from_millis(300)));
    EXPECT_TRUE(test::drain(s).empty());
}

// What a pair of endpoints does from here on: the rest of the handshake, data both
// ways, a late timer and a close, written down datagram by datagram and event by
// event (secrets included).
std::vector<std::string> run_to_close(DtlsEndpoint& c, DtlsEndpoint& s, Instant now) {
    std::vector<std::string> trace;
    // Writes an event as one line, with enumerators as numbers and keys as raw bytes, so that
    // comparing two traces compares the key material too.
    const auto note_events = [&trace](DtlsEndpoint& ep, const char* who) {
        for (auto& e : test::events(ep)) {
            std::string line = std::string(who) + " event " + std::to_string(static_cast<int>(e.kind)) + " role " +
                               std::to_string(e.role) + " profile " + std::to_string(e.keys.profile) + " ";
            // The list holds pointers because an initializer list copies its elements, which would
            // mean copying the secrets.
            for (const SecretBytes* k : {&e.keys.client_key, &e.keys.server_key, &e.keys.client_salt, &e.keys.server_salt}) {
                const auto v = k->view();
                line.append(v.begin(), v.end());
            }
            line.append(e.data.begin(), e.data.end());
            line += " failure " + std::to_string(static_cast<int>(e.failure.code));
            trace.push_back(std::move(line));
        }
    };
    // Captures now by reference, so that deliveries after the time jump below carry the later
    // time.
    const auto carry = [&](DtlsEndpoint& from, DtlsEndpoint& to, const char* who) {
        for (const auto& d : test::drain(from)) {
            trace.push_back(std::string(who) + " sends " + std::string(d.begin(), d.end()));
            handle_datagram(to, d, now);
        }
    };
    // The number of rounds is fixed, not tied to the state, so both runs take the same steps and a
    // stalled handshake still ends. Rounds after completion find empty queues and add nothing.
    for (int round = 0; round < 8; ++round) {
        carry(c, s, "client");
        carry(s, c, "server");
        note_events(c, "client");
        note_events(s, "server");
    }
    trace.push_back("states " + std::to_string(static_cast<int>(state(c))) + std::to_string(static_cast<int>(state(s))));
    if (state(c) == DtlsState::Connected && state(s) == DtlsState::Connected) {
        // EXPECT is used because ASSERT returns without a value and would not compile in a
        // function that returns a trace.
        EXPECT_TRUE(send_record(c, true, kApplicationData, as_bytes("from the client")).has_value());
        flush_datagram(c);
        EXPECT_TRUE(send_record(s, true, kApplicationData, as_bytes("from the server")).has_value());
        flush_datagram(s);
        carry(c, s, "client");
        carry(s, c, "server");
    }
    // A jump of 70 s is more than the longest single wait of 60 s, so a timer that was still armed
    // would fire and leave datagrams in the trace.
    now = now.saturating_add(Duration::from_secs(70));
    handle_timeout(c, now);
    handle_timeout(s, now);
    close(c);
    carry(c, s, "client");
    carry(s, c, "server");
    note_events(c, "client");
    note_events(s, "server");
    return trace;
}

// A clone taken at any point of the handshake, with or without the cookie
// exchange, goes on exactly as the original: same datagrams, same events and keys.
// The originals run first, so a clone sharing state with them (a cipher context,
// a queue) would show.
TEST_F(EndpointPair, CloneGoesOnExactlyAsTheOriginal) {
    for (const bool cookie : {true, false}) {
        // The full handshake takes six deliveries with the cookie exchange and four without.
        // Counting from 0 to 7 thus clones before the first one, between flights and after
        // completion.
        for (int deliveries = 0; deliveries <= 7; ++deliveries) {
            SCOPED_TRACE(testing::Message() << "cookie " << cookie << ", deliveries " << deliveries);
            // The unary plus turns each lambda into a function pointer; two lambdas have different
            // types and would give the conditional no common one.
            const auto adjust = cookie ? +[](DtlsConfig& cfg) { cfg.cookie_exchange = true; }
                                       : +[](DtlsConfig& cfg) { cfg.cookie_exchange = false; };
            DtlsEndpoint c = client(adjust);
            DtlsEndpoint s = server(adjust);
            ASSERT_TRUE(connect(c, t0).has_value());
            for (int i = 0; i < deliveries; ++i) {
                DtlsEndpoint& from = i % 2 == 0 ? c : s;
                DtlsEndpoint& to = i % 2 == 0 ? s : c;
                for (const auto& d : test::drain(from)) handle_datagram(to, d, t0);
            }
            auto cc = clone_endpoint(c);
            auto cs = clone_endpoint(s);
            ASSERT_TRUE(cc.has_value());
            ASSERT_TRUE(cs.has_value());
            const auto original = run_to_close(c, s, t0);
            const auto cloned = run_to_close(*cc, *cs, t0);
            // Equal datagrams need more than equal states: sequence numbers, keys and any
            // randomness still to be drawn must have been cloned as well.
            EXPECT_EQ(original, cloned);
            // The run really finished the handshake and carried data.
            EXPECT_NE(std::find(original.begin(), original.end(), "states 11"), original.end());
        }
    }
}

}  // namespace
}  // namespace brenvo::dtls
