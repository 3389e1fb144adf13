// Our DTLS endpoint against OpenSSL's DTLS 1.2 over an in-memory datagram link.

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "dtls/support.h"

namespace brenvo::dtls {
namespace {

using test::Bytes;

// ---- a datagram BIO: one queue each way, boundaries kept ----
struct Link {
    // Named from OpenSSL's side: `to_openssl` is what its BIO reads, `from_openssl` what it wrote.
    // One element is one datagram.
    std::deque<Bytes> to_openssl;
    std::deque<Bytes> from_openssl;
};

// Each write becomes one queue entry, which keeps datagram boundaries. It reports the full length
// every time, as the queue has no limit.
int link_write(BIO* bio, const char* data, int len) {
    auto* link = static_cast<Link*>(BIO_get_data(bio));
    link->from_openssl.emplace_back(data, data + len);
    return len;
}

// With nothing queued, -1 together with the retry flag makes `SSL_get_error` report WANT_READ,
// which `run` takes as "not yet"; without the flag it would look like a broken transport. The
// flags are cleared first so that one left from an earlier empty read doesn't linger.
int link_read(BIO* bio, char* out, int len) {
    auto* link = static_cast<Link*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (link->to_openssl.empty()) {
        BIO_set_retry_read(bio);
        return -1;
    }
    Bytes d = std::move(link->to_openssl.front());
    link->to_openssl.pop_front();
    // A datagram longer than the caller's buffer loses its tail, as with a real UDP socket; the
    // rest isn't kept for the next read.
    const int n = std::min<int>(len, static_cast<int>(d.size()));
    std::copy_n(d.begin(), n, out);
    return n;
}

// OpenSSL flushes its BIO while sending handshake flights and takes a result of 0 as failure, so
// the flush must return 1. Other controls get 0, MTU queries included, which is why `run` sets the
// MTU by hand.
long link_ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        default: return 0;
    }
}

// OpenSSL refuses to read or write a BIO that isn't marked as initialised.
int link_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Built on first use and kept for the life of the process, because the BIOs of every run point at
// the same method table.
BIO_METHOD* link_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brenvo-datagrams");
        BIO_meth_set_write(m, link_write);
        BIO_meth_set_read(m, link_read);
        BIO_meth_set_ctrl(m, link_ctrl);
        BIO_meth_set_create(m, link_create);
        return m;
    }();
    return method;
}

struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };

// OpenSSL's own key and self-signed certificate.
struct OsslIdentity {
    // `der` is the encoded form of `cert`, from which `run` computes the fingerprint our endpoint
    // is told to expect.
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::unique_ptr<X509, X509Free> cert;
    Bytes der;
};

// Makes a fresh key, RSA or P-256, and a certificate signed with it. Version 2 means X.509 v3, as
// the field counts from zero. Validity runs from an hour ago to a day ahead, so a small clock
// difference does no harm.
OsslIdentity ossl_identity(bool rsa) {
    OsslIdentity id;
    id.key.reset(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    id.cert.reset(X509_new());
    X509* c = id.cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("openssl"), -1, -1, 0);
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, id.key.get());
    // Signing comes after all the fields are set, since the signature covers them; a later change
    // would invalidate it.
    X509_sign(c, id.key.get(), EVP_sha256());
    // Given a null pointer, `i2d_X509` allocates the buffer itself, so it has to be released with
    // `OPENSSL_free` once copied.
    unsigned char* buf = nullptr;
    const int n = i2d_X509(c, &buf);
    id.der.assign(buf, buf + n);
    OPENSSL_free(buf);
    return id;
}

// Our certificate is self-signed and chains to nothing OpenSSL knows, so its own verdict is
// overridden. The certificate is compared with our fingerprint afterwards, in `expect_connected`.
int accept_any(int, X509_STORE_CTX*) { return 1; }
// 20 ms, so losses heal fast (OpenSSL treats less than 15 ms left as expired).
unsigned int short_timer(SSL*, unsigned int) { return 20000; }

// 18 is the length of the text without its terminating zero. A constant is enough here, as the
// tests need the extra round trip and not a cookie bound to a peer. OpenSSL calls it just when
// cookie exchange is switched on.
int cookie_generate(SSL*, unsigned char* cookie, unsigned int* len) {
    std::memcpy(cookie, "brenvo-test-cookie", 18);
    *len = 18;
    return 1;
}
// The length is compared first, so `memcmp` never reads past a shorter cookie.
int cookie_verify(SSL*, const unsigned char* cookie, unsigned int len) {
    return len == 18 && std::memcmp(cookie, "brenvo-test-cookie", 18) == 0;
}

// Maps a profile's number in the use_srtp extension to OpenSSL's spelling, which for 1 and 2
// differs from the names GnuTLS uses.
const char* srtp_name(std::uint16_t profile) {
    switch (profile) {
        case 1: return "SRTP_AES128_CM_SHA1_80";
        case 2: return "SRTP_AES128_CM_SHA1_32";
        case 7: return "SRTP_AEAD_AES_128_GCM";
        case 8: return "SRTP_AEAD_AES_256_GCM";
        default: return "";
    }
}

// The defaults describe a lossless link on which both ends know all four profiles. Number 8 heads
// both lists, which is why tests that leave the lists alone expect 8.
struct Scenario {
    std::uint8_t our_role = 0;  // 0: we are the client
    std::vector<std::uint16_t> our_profiles{8, 7, 1, 2};
    std::string openssl_profiles = "SRTP_AEAD_AES_256_GCM:SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32";
    std::uint64_t mtu = 1200;
    bool openssl_cookie = false;
    bool openssl_rsa = false;
    HashKind fingerprint_kind = HashKind::Sha256;
    // Decides each datagram's fate: 0 drop, 1 deliver, 2 deliver twice.
    std::function<int(int index)> fate = [](int) { return 1; };
    bool reverse_batches = false;
};

// The fields from `openssl_profile` on, apart from `largest_datagram`, are filled just when both
// ends finished. `largest_datagram` covers both directions and counts dropped datagrams too.
struct Outcome {
    bool done = false;
    DtlsState state = DtlsState::Handshaking;
    std::optional<DtlsEvent> connected;
    std::uint16_t openssl_profile = 0;
    Bytes openssl_export;
    Bytes peer_cert_der;  // the certificate OpenSSL received from us
    std::size_t largest_datagram = 0;
    std::string app_data;
};

class OpensslDtls : public ::testing::Test {
protected:
    test::Identity ours = test::make_identity("brenvo");

    // Runs one handshake in a single thread: each round lets OpenSSL advance, collects what both
    // sides sent and passes it on as the scenario decides. Once both ends are connected it exports
    // OpenSSL's keys, copies the certificate it received and sends four bytes of application data.
    // The caller judges the result through `expect_connected`.
    Outcome run(const Scenario& sc) {
        Outcome out;
        OsslIdentity theirs = ossl_identity(sc.openssl_rsa);
        std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(DTLS_method()));
        // `DTLS_method` negotiates the version, so both bounds are needed to pin it to 1.2.
        SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx.get(), DTLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), theirs.cert.get()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), theirs.key.get()), 1);
        // One suite for each kind of certificate, so the same list serves the P-256 and the RSA
        // identities.
        EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"), 1);
        EXPECT_EQ(SSL_CTX_set1_groups_list(ctx.get(), "P-256"), 1);
        // Unlike the calls around it, this one returns 0 on success.
        EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx.get(), sc.openssl_profiles.c_str()), 0);
        // As a server, OpenSSL asks for a client certificate just because of SSL_VERIFY_PEER; the
        // second flag fails the handshake if our client sends none.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
        SSL_CTX_set_cookie_generate_cb(ctx.get(), cookie_generate);
        SSL_CTX_set_cookie_verify_cb(ctx.get(), cookie_verify);
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
        Link link;
        BIO* bio = BIO_new(link_method());
        BIO_set_data(bio, &link);
        // The same BIO serves both directions, and the SSL object takes ownership of it, so it
        // isn't freed here.
        SSL_set_bio(ssl.get(), bio, bio);
        // Keeps OpenSSL from asking the BIO for an MTU, so the value set on the next line stays in
        // force.
        SSL_set_options(ssl.get(), SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(ssl.get(), static_cast<long>(sc.mtu));
        DTLS_set_timer_cb(ssl.get(), short_timer);
        if (sc.openssl_cookie) SSL_set_options(ssl.get(), SSL_OP_COOKIE_EXCHANGE);
        // OpenSSL takes the role opposite to ours: when we are the client (0), it accepts.
        if (sc.our_role == 0) SSL_set_accept_state(ssl.get()); else SSL_set_connect_state(ssl.get());

        const CertificateFingerprint theirs_fp{digest(sc.fingerprint_kind, theirs.der), sc.fingerprint_kind};
        DtlsConfig config = default_config(sc.our_role, ours.key.clone(), ours.certificate, {theirs_fp});
        config.srtp_profiles = sc.our_profiles;
        config.mtu = sc.mtu;
        auto checked = validate_config(std::move(config));
        EXPECT_TRUE(checked.has_value());
        DtlsEndpoint ep = new_endpoint(std::move(checked.value()));
        test::SeededRandom random("interop");
        EXPECT_TRUE(prepare_handshake(ep, std::ref(random)).has_value());
        // Our endpoint runs on a simulated clock that stands still while datagrams flow and moves
        // when the link is idle. OpenSSL's timer runs on real time.
        Instant now = Instant::from_millis(1);
        EXPECT_TRUE(connect(ep, now).has_value());

        int index = 0;
        // `index` counts datagrams over both directions and the whole run, so a rule such as "drop
        // the first three" hits whichever side sends. It advances once per datagram, even when
        // that datagram is dropped or delivered twice.
        auto deliver = [&](std::vector<Bytes> batch, const std::function<void(const Bytes&)>& to) {
            if (sc.reverse_batches) std::reverse(batch.begin(), batch.end());
            for (const auto& d : batch) {
                out.largest_datagram = std::max(out.largest_datagram, d.size());
                const int fate = sc.fate(index++);
                for (int k = 0; k < fate; ++k) to(d);
            }
        };
        bool openssl_done = false;
        for (int round = 0; round < 400; ++round) {
            const int rc = SSL_do_handshake(ssl.get());
            openssl_done = rc == 1;
            // WANT_READ is the normal result while OpenSSL waits for our next flight; any other
            // error ends the run.
            if (rc <= 0) {
                const int err = SSL_get_error(ssl.get(), rc);
                if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
                    ADD_FAILURE() << "OpenSSL error " << err;
                    ERR_print_errors_fp(stderr);
                    break;
                }
            }
            // Both sides' output is collected before either is delivered, so `quiet` tells whether
            // anything was waiting at the start of the exchange. What our endpoint sends in reply
            // to the first delivery is drained separately and passed on in the same round.
            std::vector<Bytes> from_openssl(link.from_openssl.begin(), link.from_openssl.end());
            link.from_openssl.clear();
            std::vector<Bytes> from_us = test::drain(ep);
            const bool quiet = from_openssl.empty() && from_us.empty();
            deliver(std::move(from_openssl), [&](const Bytes& d) { handle_datagram(ep, d, now); });
            deliver(test::drain(ep), [&](const Bytes& d) { link.to_openssl.push_back(d); });
            deliver(std::move(from_us), [&](const Bytes& d) { link.to_openssl.push_back(d); });
            while (auto e = poll_event(ep)) {
                if (e->kind == DtlsEvent::Kind::Connected) out.connected = std::move(*e);
                if (e->kind == DtlsEvent::Kind::Failed) {
                    ADD_FAILURE() << "we failed: " << to_string(e->failure.code) << " " << int(e->failure.detail);
                }
            }
            // Two finished ends are not enough: the link must be idle too, so that no handshake
            // datagram is left over when the application data is sent.
            if (openssl_done && state(ep) == DtlsState::Connected && quiet && link.to_openssl.empty()) break;
            if (state(ep) == DtlsState::Failed) break;
            if (quiet && link.to_openssl.empty()) {
                // Nothing in flight: OpenSSL's timer runs first (its clock is real); when it has
                // nothing to resend, ours jumps to its deadline. Either way our clock moves on,
                // so a resend answering a peer's retransmission is not held back by the rate limit.
                std::this_thread::sleep_for(std::chrono::milliseconds(22));
                // The 22 ms sleep outlasts the 20 ms of `short_timer`, so a pending OpenSSL timer
                // has expired by now and its flight is sent again.
                DTLSv1_handle_timeout(ssl.get());
                if (link.from_openssl.empty()) {
                    const auto deadline = next_deadline(ep);
                    // `std::max` keeps the clock from running backwards when the deadline has
                    // already passed. With the clock at 1 ms and a deadline at 1001 ms, it jumps
                    // straight to 1001 ms and `handle_timeout` below finds the timer due, without
                    // a real wait.
                    now = deadline ? std::max(now, *deadline) : now.saturating_add(Duration::from_secs(1));
                } else {
                    now = now.saturating_add(Duration::from_millis(600));
                }
                handle_timeout(ep, now);
            }
        }
        out.done = openssl_done;
        out.state = state(ep);
        // Stops before the lines below, which read the negotiated profile and the keys of the
        // Connected event; neither exists for an unfinished handshake.
        if (!out.done || !out.connected) return out;
        out.openssl_profile = static_cast<std::uint16_t>(SSL_get_selected_srtp_profile(ssl.get())->id);
        const auto& k = out.connected->keys;
        // Two keys and two salts: 2 * 16 + 2 * 14 = 60 bytes for profile 1, 2 * 32 + 2 * 12 = 88
        // for profile 8.
        out.openssl_export.resize(k.client_key.size() * 2 + k.client_salt.size() * 2);
        // 19 is the length of the label. The final 0 means "no context", which in TLS 1.2 gives
        // other bytes than a context of length zero.
        EXPECT_EQ(SSL_export_keying_material(ssl.get(), out.openssl_export.data(), out.openssl_export.size(),
                                             "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0),
                  1);
        // The "get1" form hands over a reference of its own, so the certificate is freed here
        // independently of the connection.
        std::unique_ptr<X509, X509Free> peer(SSL_get1_peer_certificate(ssl.get()));
        if (peer) {
            unsigned char* buf = nullptr;
            const int n = i2d_X509(peer.get(), &buf);
            out.peer_cert_der.assign(buf, buf + n);
            OPENSSL_free(buf);
        }
        // Application data from OpenSSL reaches us as an event.
        EXPECT_EQ(SSL_write(ssl.get(), "ping", 4), 4);
        // Goes around `deliver`, so the scenario's losses and duplicates don't touch the
        // application data.
        for (const auto& d : link.from_openssl) handle_datagram(ep, d, now);
        link.from_openssl.clear();
        while (auto e = poll_event(ep)) {
            if (e->kind == DtlsEvent::Kind::ApplicationData) out.app_data.assign(e->data.begin(), e->data.end());
        }
        return out;
    }

    // The ASSERT lines come first because a failure returns from this function, which keeps
    // `out.connected` from being read when it is empty. Equal exports show that both ends derived
    // the same keys and cut them up in the same way.
    void expect_connected(const Outcome& out, std::uint16_t profile) {
        ASSERT_TRUE(out.done);
        ASSERT_EQ(out.state, DtlsState::Connected);
        ASSERT_TRUE(out.connected.has_value());
        const auto& k = out.connected->keys;
        EXPECT_EQ(k.profile, profile);
        EXPECT_EQ(out.openssl_profile, profile);
        Bytes ours_export;
        for (const SecretBytes* part : {&k.client_key, &k.server_key, &k.client_salt, &k.server_salt}) {
            ours_export.insert(ours_export.end(), part->view().begin(), part->view().end());
        }
        EXPECT_EQ(ours_export, out.openssl_export);
        // The certificate OpenSSL saw matches the fingerprint we announce.
        EXPECT_EQ(certificate_fingerprint(out.peer_cert_der), ours.fingerprint);
        EXPECT_EQ(out.app_data, "ping");
    }
};

TEST_F(OpensslDtls, EveryProfileInBothRoles) {
    // Our side keeps its full list while OpenSSL is given a single profile, so that one is the
    // only possible choice.
    for (std::uint8_t role : {0, 1}) {
        for (std::uint16_t profile : {1, 2, 7, 8}) {
            SCOPED_TRACE(::testing::Message() << "role " << int(role) << " profile " << profile);
            Scenario sc;
            sc.our_role = role;
            sc.openssl_profiles = srtp_name(profile);
            expect_connected(run(sc), profile);
        }
    }
}

TEST_F(OpensslDtls, OpensslServerPreferenceAndOurs) {
    // OpenSSL as server picks by its own list order; as client it accepts what our server chose.
    Scenario client_side;
    // Our client prefers 1, but the OpenSSL server lists 7 first, so 7 wins.
    client_side.our_profiles = {1, 7};
    client_side.openssl_profiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
    expect_connected(run(client_side), 7);
    Scenario server_side;
    server_side.our_role = 1;
    // The mirror case: the OpenSSL client lists 8 first, but our server's order starts with 2, so
    // 2 wins.
    server_side.our_profiles = {2, 8};
    server_side.openssl_profiles = "SRTP_AEAD_AES_256_GCM:SRTP_AES128_CM_SHA1_32";
    expect_connected(run(server_side), 2);
}

TEST_F(OpensslDtls, CookieExchangeBothWays) {
    Scenario openssl_asks;
    // Our role stays at its default of client, so OpenSSL is the server that demands the cookie.
    openssl_asks.openssl_cookie = true;
    expect_connected(run(openssl_asks), 8);
    // Our server always asks for a cookie by default; OpenSSL's client answers it.
    Scenario we_ask;
    we_ask.our_role = 1;
    expect_connected(run(we_ask), 8);
}

TEST_F(OpensslDtls, FingerprintKinds) {
    // SHA-256 is missing because it is the default that the other scenarios use.
    for (HashKind kind : {HashKind::Sha1, HashKind::Sha384, HashKind::Sha512}) {
        Scenario sc;
        sc.fingerprint_kind = kind;
        expect_connected(run(sc), 8);
    }
}

TEST_F(OpensslDtls, RsaPeerCertificates) {
    Scenario openssl_server;
    openssl_server.openssl_rsa = true;  // ECDHE-RSA, our client checks an RSA signature
    expect_connected(run(openssl_server), 8);
    Scenario openssl_client;
    openssl_client.our_role = 1;
    openssl_client.openssl_rsa = true;  // an RSA CertificateVerify at our server
    expect_connected(run(openssl_client), 8);
}

TEST_F(OpensslDtls, SmallMtuForcesFragmentation) {
    for (std::uint8_t role : {0, 1}) {
        Scenario sc;
        sc.our_role = role;
        sc.mtu = 256;
        const Outcome out = run(sc);
        expect_connected(out, 8);
        // The limit holds for both ends, as `deliver` measures the datagrams of each.
        EXPECT_LE(out.largest_datagram, 256u);
    }
}

TEST_F(OpensslDtls, LossDuplicationAndReordering) {
    struct Case {
        const char* name;
        std::function<int(int)> fate;
        bool reverse;
    };
    // Losses are scattered by a hash of the datagram's index, and stop after the first 30
    // datagrams: a fixed period could drop the same datagram of every retransmission for ever.
    auto scattered = [](int i) { return i < 30 && ((static_cast<unsigned>(i) * 2654435761u) >> 16) % 4 == 0; };
    // In the scattered cases, index 0 hashes to 0 and is dropped; index 1 gives 2654435761 >> 16 =
    // 40503, which leaves 3 modulo 4, and is delivered. The next one lost is index 6.
    const Case cases[] = {
        {"drop first three", [](int i) { return i < 3 ? 0 : 1; }, false},
        {"scattered loss", [=](int i) { return scattered(i) ? 0 : 1; }, false},
        {"duplicate all", [](int) { return 2; }, false},
        {"reverse batches", [](int) { return 1; }, true},
        {"loss, duplication and reversal", [=](int i) { return scattered(i) ? 0 : 2; }, true},
    };
    for (const auto& c : cases) {
        for (std::uint8_t role : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << c.name << " role " << int(role));
            Scenario sc;
            sc.our_role = role;
            // A small MTU splits the flights into more datagrams, which gives loss and reordering
            // more places to strike.
            sc.mtu = 300;
            sc.fate = c.fate;
            sc.reverse_batches = c.reverse;
            expect_connected(run(sc), 8);
        }
    }
}

// Checks our `prf` against OpenSSL's TLS1-PRF for every pairing of the secret and output lengths
// below.
TEST(OpensslPrf, MatchesTls1PrfKdf) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr), EVP_KDF_free);
    ASSERT_TRUE(kdf);
    // 100 is longer than the 64-byte block of SHA-256, so HMAC has to hash such a secret first;
    // the other lengths are used as they are.
    for (std::size_t secret_len : {1u, 13u, 48u, 100u}) {
        // The PRF yields 32 bytes per step: 1 and 12 cut the first block, 32 fills it exactly, and
        // 200 needs six full blocks (192 bytes) and 8 bytes of a seventh.
        for (std::size_t out_len : {1u, 12u, 32u, 40u, 88u, 200u}) {
            Bytes secret(secret_len);
            // A pattern that differs from byte to byte, so a misplaced byte shows; the cast wraps
            // it, for example 37 * 7 + 1 = 260 becomes 4.
            for (std::size_t i = 0; i < secret_len; ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
            const Bytes seed1 = {1, 2, 3, 4, 5};
            const Bytes seed2(32, 0xAB);
            const std::string label = "key expansion";
            Bytes ours(out_len);
            // Our function takes the label and the seeds in separate pieces, and the result must
            // not depend on how the seed is split.
            const std::array<ByteView, 2> seeds = {ByteView(seed1), ByteView(seed2)};
            prf(secret, label, seeds, MutableByteView(ours));

            // TLS1-PRF has no label parameter, so the label goes in front of the joined seeds: 13
            // + 5 + 32 = 50 bytes.
            Bytes full_seed(label.begin(), label.end());
            full_seed.insert(full_seed.end(), seed1.begin(), seed1.end());
            full_seed.insert(full_seed.end(), seed2.begin(), seed2.end());
            std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
            char md[] = "SHA256";
            // The entries point into `md`, `secret` and `full_seed` without copying them, so these
            // must outlive the derive call. The list has to close with the end marker, and the 0
            // after `md` lets OpenSSL measure the string itself.
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
                OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secret.data(), secret.size()),
                OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full_seed.data(), full_seed.size()),
                OSSL_PARAM_construct_end(),
            };
            Bytes theirs(out_len);
            ASSERT_EQ(EVP_KDF_derive(ctx.get(), theirs.data(), theirs.size(), params), 1);
            EXPECT_EQ(ours, theirs) << secret_len << " " << out_len;
        }
    }
}

}  // namespace
}  // namespace brenvo::dtls
