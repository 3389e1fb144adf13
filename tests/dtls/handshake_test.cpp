// The checks of the hello messages, for both roles, fed hand-built hellos.

#include <gtest/gtest.h>

#include "dtls/handshake/endpoint.h"
#include "support.h"

namespace brenvo::dtls {
namespace {

using test::Bytes;

// Wraps one handshake message in one plain epoch 0 record, ready to be fed as a datagram. The
// limit of 4000 is meant to keep the message in a single fragment, since just the first is used.
// message_seq and the record's sequence number are separate, and a caller that sends several
// messages sets both where it matters.
Bytes record_of(std::uint8_t type, std::uint16_t seq, const Bytes& body, std::uint64_t record_seq = 0) {
    auto fragments = fragment_message(type, seq, body, 4000);
    EXPECT_TRUE(fragments.has_value());
    Bytes out;
    // The length in the record header is that of the fragment, which already includes the 12-byte
    // handshake header.
    EXPECT_TRUE(write_record_header(kHandshake, {254, 253}, 0, record_seq,
                                    static_cast<std::uint16_t>(fragments->front().size()), out));
    out.insert(out.end(), fragments->front().begin(), fragments->front().end());
    return out;
}

// Takes the pending events out of the endpoint while looking for a failure, so a second call does
// not find the same one again. An empty result means that no failure was reported since the last
// read.
std::optional<DtlsFailure> failure_of(DtlsEndpoint& ep) {
    for (auto& e : test::events(ep)) {
        if (e.kind == DtlsEvent::Kind::Failed) return e.failure;
    }
    return std::nullopt;
}

// The endpoint under test is a client, and the test plays the server with hand-made messages.
// Bob's fingerprint is the one the client accepts, so his certificate and key serve for the
// messages after the hello.
class ServerHelloChecks : public ::testing::Test {
protected:
    test::Identity alice = test::make_identity("alice");
    test::Identity bob = test::make_identity("bob");

    // An answer the client accepts. The table below changes extensions by position, so their order
    // matters: 0 renegotiation_info, 1 extended_master_secret, 2 use_srtp, 3 ec_point_formats.
    ServerHello good() {
        ServerHello h;
        h.cipher_suite = kSuiteEcdheEcdsaAes128Gcm;
        h.extensions = ExtensionList{Extension::renegotiation_info(), Extension::extended_master_secret(),
                                     Extension::use_srtp({8}), Extension::ec_point_formats({0})};
        return h;
    }

    // Gives the hello to a new client, so rows cannot influence each other. It goes in as message
    // 0, the first from a server that skips the cookie exchange.
    std::optional<DtlsFailure> feed(const ServerHello& h) {
        DtlsEndpoint c = test::make_endpoint(0, alice, {bob.fingerprint}, "c");
        EXPECT_TRUE(connect(c, Instant{}).has_value());
        (void)test::drain(c);
        Bytes body;
        EXPECT_TRUE(encode_server_hello(h, body));
        handle_datagram(c, record_of(kServerHello, 0, body), Instant{});
        auto f = failure_of(c);
        if (!f) {
            // No failure is not enough, because a dropped message would look the same. The client
            // must also have moved on to wait for the certificate.
            EXPECT_EQ(std::get<ClientRole>(c.role_state).state, ClientState::AwaitCertificate);
        }
        return f;
    }
};

TEST_F(ServerHelloChecks, Table) {
    struct Case {
        const char* name;
        void (*change)(ServerHello&);
        std::optional<DtlsErrorCode> code;
    };
    // A missing renegotiation_info is tolerated, but a missing extended_master_secret or use_srtp
    // is fatal. The use_srtp answer must name exactly one profile, taken from the offer, with no
    // extra bytes. Supported groups is refused even though the client sends that extension itself,
    // since it does not belong in this answer.
    const Case cases[] = {
        {"good", [](ServerHello&) {}, std::nullopt},
        {"dtls 1.0", [](ServerHello& h) { h.version = {0xFE, 0xFF}; }, DtlsErrorCode::ProtocolVersion},
        {"suite", [](ServerHello& h) { h.cipher_suite = 0xC030; }, DtlsErrorCode::IllegalParameter},
        {"compression", [](ServerHello& h) { h.compression_method = 1; }, DtlsErrorCode::IllegalParameter},
        {"no extensions", [](ServerHello& h) { h.extensions.reset(); }, DtlsErrorCode::MissingExtension},
        {"empty extensions", [](ServerHello& h) { h.extensions->clear(); }, DtlsErrorCode::MissingExtension},
        {"supported groups",
         [](ServerHello& h) { h.extensions->push_back(Extension::supported_groups({23})); },
         DtlsErrorCode::UnsupportedExtension},
        {"opaque", [](ServerHello& h) { h.extensions->push_back(Extension::opaque(35, {})); },
         DtlsErrorCode::UnsupportedExtension},
        {"no ems", [](ServerHello& h) { h.extensions->erase(h.extensions->begin() + 1); },
         DtlsErrorCode::MissingExtension},
        {"reneg body", [](ServerHello& h) { (*h.extensions)[0].bytes = {1}; }, DtlsErrorCode::BadRenegotiationInfo},
        {"no reneg", [](ServerHello& h) { h.extensions->erase(h.extensions->begin()); }, std::nullopt},
        {"point formats without 0", [](ServerHello& h) { (*h.extensions)[3].bytes = {1}; },
         DtlsErrorCode::IllegalParameter},
        {"no srtp", [](ServerHello& h) { h.extensions->erase(h.extensions->begin() + 2); },
         DtlsErrorCode::NoSrtpProfile},
        {"two profiles", [](ServerHello& h) { (*h.extensions)[2].values = {8, 7}; }, DtlsErrorCode::IllegalParameter},
        {"profile not offered", [](ServerHello& h) { (*h.extensions)[2].values = {3}; },
         DtlsErrorCode::IllegalParameter},
        {"mki", [](ServerHello& h) { (*h.extensions)[2].bytes = {9}; }, DtlsErrorCode::IllegalParameter},
    };
    for (const auto& c : cases) {
        ServerHello h = good();
        c.change(h);
        const auto f = feed(h);
        if (c.code) {
            ASSERT_TRUE(f.has_value()) << c.name;
            EXPECT_EQ(f->code, *c.code) << c.name;
        } else {
            EXPECT_FALSE(f.has_value()) << c.name;
        }
    }
}

TEST_F(ServerHelloChecks, FifthHelloVerifyRequestIsUnexpected) {
    DtlsEndpoint c = test::make_endpoint(0, alice, {bob.fingerprint}, "c");
    ASSERT_TRUE(connect(c, Instant{}).has_value());
    (void)test::drain(c);
    for (std::uint16_t i = 0; i < 5; ++i) {
        // The body is a version, a cookie length of 3 and the cookie 1, 2, 3. The version 254, 255
        // is that of DTLS 1.0, which the client accepts in this message although it refuses it in
        // a ServerHello.
        Bytes body = {254, 255, 3, 1, 2, 3};
        // The record sequence number stays at 0 for all five; message_seq is what makes each
        // request a new message.
        handle_datagram(c, record_of(kHelloVerifyRequest, i, body), Instant{});
        if (i < 4) {
            auto sent = test::drain(c);
            ASSERT_EQ(sent.size(), 1u) << i;
            // Skips the 13-byte record header and the 12-byte handshake header to reach the body
            // of the hello.
            auto hello = parse_client_hello(ByteView(sent[0]).subspan(25));
            ASSERT_TRUE(hello.has_value());
            EXPECT_EQ(hello->cookie, (Bytes{1, 2, 3}));
            // The first hello had number 0, so the answer to request i has number i + 1. A resent
            // copy of the old hello would keep its number and fail here.
            EXPECT_EQ(sent[0][17] * 256 + sent[0][18], i + 1);  // message_seq of the new ClientHello
        }
    }
    // Four requests are answered and the fifth ends the handshake, so a server cannot keep the
    // client sending hellos for ever.
    auto f = failure_of(c);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, DtlsErrorCode::UnexpectedMessage);
}

TEST_F(ServerHelloChecks, CertificateMustFitTheSuiteAndCertificateRequestIsRequired) {
    // Brings a new client past the ServerHello with the given suite and drains its first hello, so
    // that a later drain shows just what the following messages caused.
    auto client_after_hello = [&](std::uint16_t suite) {
        DtlsEndpoint c = test::make_endpoint(0, alice, {bob.fingerprint}, "c");
        EXPECT_TRUE(connect(c, Instant{}).has_value());
        (void)test::drain(c);
        ServerHello h = good();
        h.cipher_suite = suite;
        Bytes body;
        EXPECT_TRUE(encode_server_hello(h, body));
        handle_datagram(c, record_of(kServerHello, 0, body), Instant{});
        return c;
    };
    const std::array<ByteView, 1> chain = {ByteView(bob.certificate)};
    Bytes certificate;
    ASSERT_TRUE(encode_certificate(chain, certificate));
    {
        // 0xC02F with a P-256 certificate.
        DtlsEndpoint c = client_after_hello(kSuiteEcdheRsaAes128Gcm);
        // The RSA suite is one the client offers, so the hello itself passes. The conflict shows
        // when the certificate arrives with an elliptic curve key.
        handle_datagram(c, record_of(kCertificate, 1, certificate, 1), Instant{});
        auto f = failure_of(c);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->code, DtlsErrorCode::UnsupportedCertificate);
    }
    // A correct ServerKeyExchange, then ServerHelloDone without CertificateRequest.
    DtlsEndpoint c = client_after_hello(kSuiteEcdheEcdsaAes128Gcm);
    handle_datagram(c, record_of(kCertificate, 1, certificate, 1), Instant{});
    const auto point = ecdhe_public_point(test::key_from_label("ephemeral").scalar.view()).value();
    // The signature covers both hello randoms as well as the curve and the point. The client's is
    // read from its own state, and the server's must equal the one sent in good(), which does not
    // set that field.
    const auto& client_random = std::get<ClientRole>(c.role_state).hello.random;
    const std::array<std::uint8_t, 32> server_random{};
    // 23 is the TLS number of the P-256 curve, the same group the point was made on.
    const auto params = server_key_exchange_params(client_random, server_random, 23, point);
    ServerKeyExchange ske;
    ske.point.assign(point.begin(), point.end());
    // Signed with the key that belongs to the certificate sent before; the client checks against
    // that certificate.
    ske.signature = sign_digest(bob.key, digest::sha256(params)).value();
    Bytes ske_body;
    ASSERT_TRUE(encode_server_key_exchange(ske, ske_body));
    handle_datagram(c, record_of(kServerKeyExchange, 2, ske_body, 2), Instant{});
    // Reaching this state shows that the signature was accepted, so the failure below comes from
    // the missing request and not from the key exchange.
    EXPECT_EQ(std::get<ClientRole>(c.role_state).state, ClientState::AwaitCertificateRequest);
    // ServerHelloDone has an empty body. A server that never asked for a certificate would leave
    // the client unauthenticated, so the client refuses to go on.
    handle_datagram(c, record_of(kServerHelloDone, 3, {}, 3), Instant{});
    auto f = failure_of(c);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, DtlsErrorCode::NoCertificate);
    // The fatal alert went out: handshake_failure.
    auto sent = test::drain(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], kAlert);
    // Level 2 marks the alert as fatal. It is readable here because no keys are in use yet, so it
    // goes out in the clear.
    EXPECT_EQ(sent[0][13], 2);
    EXPECT_EQ(sent[0][14], 40);
}

TEST_F(ServerHelloChecks, BadServerKeyExchangeSignature) {
    DtlsEndpoint c = test::make_endpoint(0, alice, {bob.fingerprint}, "c");
    ASSERT_TRUE(connect(c, Instant{}).has_value());
    ServerHello h = good();
    Bytes body;
    ASSERT_TRUE(encode_server_hello(h, body));
    handle_datagram(c, record_of(kServerHello, 0, body), Instant{});
    const std::array<ByteView, 1> chain = {ByteView(bob.certificate)};
    Bytes certificate;
    ASSERT_TRUE(encode_certificate(chain, certificate));
    handle_datagram(c, record_of(kCertificate, 1, certificate, 1), Instant{});
    const auto point = ecdhe_public_point(test::key_from_label("ephemeral").scalar.view()).value();
    ServerKeyExchange ske;
    ske.point.assign(point.begin(), point.end());
    // The point is valid and the signature well formed, but it is made with Alice's key over other
    // data. Decoding therefore succeeds, and it is the verification against Bob's certificate that
    // fails.
    ske.signature = sign_digest(alice.key, digest::sha256(as_bytes("not the params"))).value();
    Bytes ske_body;
    ASSERT_TRUE(encode_server_key_exchange(ske, ske_body));
    handle_datagram(c, record_of(kServerKeyExchange, 2, ske_body, 2), Instant{});
    auto f = failure_of(c);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, DtlsErrorCode::BadSignature);
}

// Turns the roles around: a server is under test and the test plays the client. It inherits the
// identities, while its own feed hides the one for ServerHello.
class ClientHelloChecks : public ServerHelloChecks {
protected:
    ClientHello good_hello() {
        ClientHello h;
        h.random.fill(7);
        h.cipher_suites = {kSuiteEcdheEcdsaAes128Gcm, kSuiteEcdheRsaAes128Gcm};
        h.compression_methods = {0};
        // The table and the next test depend on the order this produces: 0 groups, 1 point
        // formats, 2 signature algorithms, 3 use_srtp, and renegotiation_info last.
        h.extensions = client_hello_extensions(std::vector<std::uint16_t>{1, 7}).value();
        return h;
    }

    // The failure, or the ServerHello the server answered with.
    std::variant<DtlsFailure, ServerHello> feed(const ClientHello& h) {
        // With the cookie exchange off, the server judges the first hello at once instead of
        // answering it with a verify request.
        DtlsEndpoint s = test::make_endpoint(1, bob, {alice.fingerprint}, "s",
                                             [](DtlsConfig& c) { c.cookie_exchange = false; });
        Bytes body;
        EXPECT_TRUE(encode_client_hello(h, body));
        handle_datagram(s, record_of(kClientHello, 0, body), Instant{});
        if (auto f = failure_of(s)) return *f;
        auto sent = test::drain(s);
        EXPECT_FALSE(sent.empty());
        // EXPECT does not stop the function, so an empty answer needs its own way out before
        // sent[0] is read. The value is a failure that no row expects.
        if (sent.empty()) return DtlsFailure{DtlsErrorCode::Internal, 0};
        const auto record = read_record(sent[0]).value();
        ByteView rest = record.fragment;
        const auto fragment = read_fragment(rest).value();
        EXPECT_EQ(fragment.type, kServerHello);
        // ServerHello is the first message of the flight and small enough for one fragment, so the
        // fragment's data is the complete body.
        return parse_server_hello(fragment.data).value();
    }
};

TEST_F(ClientHelloChecks, Table) {
    struct Case {
        const char* name;
        void (*change)(ClientHello&);
        std::optional<DtlsErrorCode> code;
    };
    // DTLS version numbers count downwards, so FE FC is newer than FE FD and is accepted, while
    // the older FE FF is refused. Leaving out the groups is tolerated, but leaving out the
    // signature algorithms is not. The numbers 10, 13, 14 and 23 are the extension types for
    // groups, signature algorithms, use_srtp and extended_master_secret.
    const Case cases[] = {
        {"good", [](ClientHello&) {}, std::nullopt},
        {"dtls 1.0", [](ClientHello& h) { h.version = {0xFE, 0xFF}; }, DtlsErrorCode::ProtocolVersion},
        {"later version", [](ClientHello& h) { h.version = {0xFE, 0xFC}; }, std::nullopt},
        {"rsa suite only", [](ClientHello& h) { h.cipher_suites = {kSuiteEcdheRsaAes128Gcm}; },
         DtlsErrorCode::NoCommonParameters},
        {"no null compression", [](ClientHello& h) { h.compression_methods = {1}; }, DtlsErrorCode::IllegalParameter},
        {"no extensions", [](ClientHello& h) { h.extensions.reset(); }, DtlsErrorCode::MissingExtension},
        {"no ems",
         [](ClientHello& h) { std::erase_if(*h.extensions, [](const Extension& e) { return e.type == 23; }); },
         DtlsErrorCode::MissingExtension},
        {"reneg body", [](ClientHello& h) { h.extensions->back().bytes = {1}; }, DtlsErrorCode::BadRenegotiationInfo},
        {"groups without 23", [](ClientHello& h) { (*h.extensions)[0].values = {24}; },
         DtlsErrorCode::NoCommonParameters},
        {"no groups",
         [](ClientHello& h) { std::erase_if(*h.extensions, [](const Extension& e) { return e.type == 10; }); },
         std::nullopt},
        {"no signature algorithms",
         [](ClientHello& h) { std::erase_if(*h.extensions, [](const Extension& e) { return e.type == 13; }); },
         DtlsErrorCode::NoCommonParameters},
        {"rsa signatures only", [](ClientHello& h) { (*h.extensions)[2].pairs = {{4, 1}}; },
         DtlsErrorCode::NoCommonParameters},
        {"point formats without 0", [](ClientHello& h) { (*h.extensions)[1].bytes = {1}; },
         DtlsErrorCode::IllegalParameter},
        {"no srtp",
         [](ClientHello& h) { std::erase_if(*h.extensions, [](const Extension& e) { return e.type == 14; }); },
         DtlsErrorCode::NoSrtpProfile},
        {"no common profile", [](ClientHello& h) { (*h.extensions)[3].values = {5}; }, DtlsErrorCode::NoSrtpProfile},
    };
    for (const auto& c : cases) {
        ClientHello h = good_hello();
        c.change(h);
        const auto r = feed(h);
        if (c.code) {
            ASSERT_TRUE(std::holds_alternative<DtlsFailure>(r)) << c.name;
            EXPECT_EQ(std::get<DtlsFailure>(r).code, *c.code) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<ServerHello>(r)) << c.name;
            // The answer names DTLS 1.2 whatever the client offered, so a client with a later
            // version is brought down to it.
            EXPECT_EQ(std::get<ServerHello>(r).version, (std::array<std::uint8_t, 2>{0xFE, 0xFD})) << c.name;
        }
    }
}

TEST_F(ClientHelloChecks, ServerAnswerFollowsTheOffer) {
    // Profiles 1, 7 offered against the server's 8, 7, 1, 2: 7.
    auto r = feed(good_hello());
    ASSERT_TRUE(std::holds_alternative<ServerHello>(r));
    const ServerHello& sh = std::get<ServerHello>(r);
    EXPECT_EQ(sh.cipher_suite, kSuiteEcdheEcdsaAes128Gcm);
    ASSERT_TRUE(sh.extensions.has_value());
    ASSERT_EQ(sh.extensions->size(), 4u);
    EXPECT_EQ((*sh.extensions)[0].type, kExtRenegotiationInfo);
    EXPECT_EQ((*sh.extensions)[1].type, kExtExtendedMasterSecret);
    // One profile is sent back, not the list of common ones; the client rejects an answer with
    // two.
    EXPECT_EQ((*sh.extensions)[2].values, (std::vector<std::uint16_t>{7}));
    EXPECT_EQ((*sh.extensions)[3].type, kExtEcPointFormats);

    // Without renegotiation_info or the SCSV, and without point formats, neither is answered.
    ClientHello bare = good_hello();
    std::erase_if(*bare.extensions, [](const Extension& e) { return e.type == kExtRenegotiationInfo || e.type == 11; });
    auto r2 = feed(bare);
    ASSERT_TRUE(std::holds_alternative<ServerHello>(r2));
    // What remains is extended_master_secret and use_srtp, the two without which the handshake
    // fails.
    EXPECT_EQ(std::get<ServerHello>(r2).extensions->size(), 2u);
    // 0x00FF is the cipher suite value that signals secure renegotiation without an extension. It
    // is no real suite, but it must bring renegotiation_info back into the answer.
    bare.cipher_suites.push_back(0x00FF);
    auto r3 = feed(bare);
    ASSERT_TRUE(std::holds_alternative<ServerHello>(r3));
    EXPECT_EQ(std::get<ServerHello>(r3).extensions->front().type, kExtRenegotiationInfo);
}

TEST_F(ClientHelloChecks, ClientKeyExchangeWithoutCertificateIsNoCertificate) {
    DtlsEndpoint s = test::make_endpoint(1, bob, {alice.fingerprint}, "s",
                                         [](DtlsConfig& c) { c.cookie_exchange = false; });
    Bytes body;
    ASSERT_TRUE(encode_client_hello(good_hello(), body));
    handle_datagram(s, record_of(kClientHello, 0, body), Instant{});
    (void)test::drain(s);
    const auto point = ecdhe_public_point(test::key_from_label("x").scalar.view()).value();
    Bytes cke;
    // The message body is the public point behind a one-byte length. The point is valid, so the
    // server has no reason to object to the message itself.
    ASSERT_TRUE(write_u8_vector(cke, point, 1, 255));
    handle_datagram(s, record_of(kClientKeyExchange, 1, cke, 1), Instant{});
    auto f = failure_of(s);
    ASSERT_TRUE(f.has_value());
    // The server insists on a client certificate. Skipping that message is caught as soon as the
    // key exchange arrives, not at the end of the handshake.
    EXPECT_EQ(f->code, DtlsErrorCode::NoCertificate);
}

TEST_F(ClientHelloChecks, UnknownMessageTypeIsDecodeError) {
    DtlsEndpoint s = test::make_endpoint(1, bob, {alice.fingerprint}, "s",
                                         [](DtlsConfig& c) { c.cookie_exchange = false; });
    Bytes body;
    ASSERT_TRUE(encode_client_hello(good_hello(), body));
    handle_datagram(s, record_of(kClientHello, 0, body), Instant{});
    // The message has the next message_seq and a correct frame, so the type is the one thing the
    // server can object to. It fails the handshake and does not skip the message.
    handle_datagram(s, record_of(7, 1, {1, 2}, 1), Instant{});
    auto f = failure_of(s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->code, DtlsErrorCode::DecodeError);
    EXPECT_EQ(f->detail, 3);
}

}  // namespace
}  // namespace brenvo::dtls
