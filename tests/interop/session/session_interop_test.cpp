// A call's media session against independent peers: the openssl tool reads and
// verifies the DTLS-SRTP certificate and agrees on its fingerprint; libsrtp2,
// keyed only from the crypto lines of the two descriptions, unprotects what the
// call sends and protects what the call accepts.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/sdp/crypto.h"
#include "core/sdp/parse.h"
#include "engine/engine.h"
#include "engine/session/certificate.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "engine/session/fake_calls.h"
#include "interop/command.h"

namespace brenvo::engine::session {
namespace {

// Folds stderr into the result, so a complaint from openssl lands in the text that the tests
// search and print.
std::string tool(const std::string& args) {
    return test::run_output(std::string(BRENVO_OPENSSL_TOOL) + " " + args + " 2>&1");
}

// Wall-clock seconds, because openssl checks the validity dates of a certificate against the real
// time.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Writes the same certificate once as DER and once as PEM, then lets openssl parse it, verify it
// and compute its fingerprint. The process id in the file names keeps parallel runs apart.
TEST(SessionOpenssl, ReadsVerifiesAndFingerprintsTheIdentity) {
    if (std::string(BRENVO_OPENSSL_TOOL).empty()) GTEST_SKIP() << "the openssl tool is not installed";
    endpoint::IdentifierGenerator keys{endpoint::Identifier{42}, 0, true};
    auto made = new_dtls_certificate(keys, unix_now());
    ASSERT_TRUE(made);
    const auto& der = (*made)->identity->certificate;
    const std::string base = ::testing::TempDir() + "brenvo-session-cert-" + std::to_string(::getpid());
    std::ofstream(base + ".der", std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    const std::string b64 = base64_encode(der);
    {
        // PEM is the base64 of the DER in lines of 64 characters: 400 bytes would give 536
        // characters, eight full lines and one of 24. The enclosing block closes the stream, so
        // the file is complete before openssl reads it.
        std::ofstream pem(base + ".pem");
        pem << "-----BEGIN CERTIFICATE-----\n";
        for (std::size_t i = 0; i < b64.size(); i += 64) pem << b64.substr(i, 64) << "\n";
        pem << "-----END CERTIFICATE-----\n";
    }
    const std::string asn1 = tool("asn1parse -inform DER -in " + base + ".der");
    EXPECT_NE(asn1.find("prime256v1"), std::string::npos) << asn1;
    EXPECT_NE(asn1.find("ecdsa-with-SHA256"), std::string::npos) << asn1;
    EXPECT_EQ(asn1.find("error"), std::string::npos) << asn1;
    const std::string text = tool("x509 -in " + base + ".pem -noout -text");
    EXPECT_NE(text.find("Version: 3"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = Brenvo DTLS-SRTP"), std::string::npos) << text;
    // The certificate serves as its own trust anchor. Without -check_ss_sig openssl doesn't check
    // the signature of a self-signed root, and a wrong one would go unnoticed.
    const std::string verified = tool("verify -check_ss_sig -CAfile " + base + ".pem " + base + ".pem");
    EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
    const std::string fp = tool("x509 -in " + base + ".pem -noout -fingerprint -sha256");
    // openssl prints its own label in front of the digest, so the first eight characters of our
    // text, as many as "sha-256 " has, are cut off and only the rest must appear.
    const std::string ours = (*made)->fingerprint_text.substr(8);
    EXPECT_NE(fp.find(ours), std::string::npos) << fp << " vs " << ours;
    std::remove((base + ".der").c_str());
    std::remove((base + ".pem").c_str());
}

// A libsrtp2 context keyed from one inline crypto line.
class Srtp2 {
public:
    // The crypto value has to parse, decode and hold at least one key, as the results are used
    // without a check. Whether libsrtp2 took the policy is seen through status(), which callers
    // test before the first packet. The direction is fixed here: an inbound context is for
    // unprotect(), an outbound one for protect().
    Srtp2(const std::string& crypto_value, bool inbound) {
        const auto line = sdp::parse_crypto(crypto_value);
        const auto decoded = sdp::decode_crypto(*line);
        const ByteView k = decoded->keys.at(0).key_and_salt.view();
        material_.assign(k.begin(), k.end());
        srtp_policy_t policy;
        // Zeroing also clears the next pointer, which ends libsrtp2's list of policies.
        std::memset(&policy, 0, sizeof policy);
        // Every suite other than GCM gets libsrtp2's default, AES-CM with a 128-bit key and an
        // 80-bit tag, which fits the two suites that the test below loops over.
        if (decoded->suite == sdp::SrtpSuite::AeadAes128Gcm) {
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        } else {
            srtp_crypto_policy_set_rtp_default(&policy.rtp);
            srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        }
        // A wildcard, because the descriptions don't tell the context which SSRC the packets will
        // carry.
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.window_size = 128;
        policy.key = material_.data();
        status_ = srtp_create(&ctx_, &policy);
    }
    ~Srtp2() {
        if (ctx_) srtp_dealloc(ctx_);
    }
    // A copy would hold the same ctx_ and deallocate it a second time.
    Srtp2(const Srtp2&) = delete;
    Srtp2& operator=(const Srtp2&) = delete;
    srtp_err_status_t status() const { return status_; }
    // Works in place: len goes in as the protected size and comes back as the plain one. On
    // failure the vector is emptied, so a refused packet can't pass for a decrypted one.
    srtp_err_status_t unprotect(std::vector<std::uint8_t>& p) {
        int len = static_cast<int>(p.size());
        const auto st = srtp_unprotect(ctx_, p.data(), &len);
        p.resize(st == srtp_err_status_ok ? static_cast<std::size_t>(len) : 0);
        return st;
    }
    srtp_err_status_t protect(std::vector<std::uint8_t>& p) {
        int len = static_cast<int>(p.size());
        // libsrtp2 writes the authentication tag behind the payload, so the room must exist before
        // the call, while len keeps the size from before the growth. A packet of 172 bytes ends at
        // 182 with an 80-bit tag and at 188 with the 16-byte GCM tag.
        p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
        const auto st = srtp_protect(ctx_, p.data(), &len);
        p.resize(st == srtp_err_status_ok ? static_cast<std::size_t>(len) : 0);
        return st;
    }

private:
    std::vector<std::uint8_t> material_;
    srtp_t ctx_ = nullptr;
    srtp_err_status_t status_ = srtp_err_status_fail;
};

// libsrtp2 needs srtp_init before any context is made. The test declares this object first, so it
// is destroyed after the Srtp2 contexts.
struct Library {
    Library() { srtp_init(); }
    ~Library() { srtp_shutdown(); }
};

// Runs one call per suite: the offer is taken from the fake signalling, an answer with a known key
// is handed back, and one packet sent and three received are checked by libsrtp2. Neither side
// gets a key in any way but through a crypto line.
TEST(SessionSrtp2, KeysFromTheDescriptionsOpenBothDirections) {
    Library library;
    const SocketAddress local = *SocketAddress::parse("127.0.0.1:40000");
    const SocketAddress far = *SocketAddress::parse("127.0.0.1:6000");
    for (const srtp::SrtpSuite suite : {srtp::SrtpSuite::AesCm80, srtp::SrtpSuite::AeadAes128Gcm}) {
        Engine engine = testing::make_session_engine();
        testing::FakeCalls calls;
        calls.secure = true;
        MediaPolicy policy;
        policy.config = default_codec_config();
        policy.config.codecs = {media::CodecKind::Pcmu};
        policy.config.srtp = SrtpMode::Offered;
        policy.config.srtp_suites = std::vector<srtp::SrtpSuite>{suite};
        // One fixed instant serves every call below, so the result doesn't depend on how fast the
        // test runs.
        const Instant now = Instant::from_millis(1000);
        auto id = create_outgoing(engine, calls, 1, CallOptions{}, local, std::move(policy), now);
        ASSERT_TRUE(id);
        const auto offer = *sdp::parse_default(as_bytes(*calls.last("place")->body));
        const std::string ours = *sdp::media_attribute(offer.media[0], "crypto")->value;
        // Key plus salt: 16 + 14 bytes for AES-CM, 16 + 12 for GCM.
        const std::size_t bytes = suite == srtp::SrtpSuite::AesCm80 ? 30 : 28;
        std::vector<std::uint8_t> far_key(bytes);
        for (std::size_t i = 0; i < bytes; ++i) far_key[i] = static_cast<std::uint8_t>(0x90 + i);
        // RFC 4568 has the answer repeat the tag of the offered line it accepts, here 1.
        const std::string theirs = std::string("1 ") + std::string(srtp::suite_info(suite).sdp_name) + " inline:" +
                                   base64_encode(far_key);
        const std::string answer = "v=0\r\no=- 9 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                   "m=audio 6000 RTP/SAVP 0\r\na=crypto:" + theirs + "\r\n";
        handle_agent_event(engine, call_events::CallConfirmed{*id, true, SipBody{"application/sdp", {answer.begin(), answer.end()}}},
                           calls, now);
        ASSERT_TRUE(engine.calls.contains(*id));
        call_media::CallMedia& media = *engine.calls.at(*id);

        // What the call sends opens with the key of this end's offer.
        Srtp2 receiver(ours, true);
        ASSERT_EQ(receiver.status(), srtp_err_status_ok);
        std::vector<std::int16_t> tone(160);
        // A sawtooth from -8000 to 7000 that repeats every 16 samples; 160 samples are 20 ms at 8
        // kHz.
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i % 16) * 1000 - 8000);
        std::vector<std::uint8_t> sent;
        {
            // Holds the lock for the capture and for the copy of the payload. The block has to end
            // before the mutex is locked again for receiving, since std::mutex can't be locked
            // twice by one thread.
            std::lock_guard<std::mutex> guard(media.mutex);
            auto d = call_media::capture(media, tone, now);
            ASSERT_TRUE(d && *d);
            EXPECT_EQ((*d)->destination, far);
            sent.assign((*d)->payload.begin(), (*d)->payload.end());
        }
        ASSERT_EQ(receiver.unprotect(sent), srtp_err_status_ok) << srtp::suite_info(suite).sdp_name;
        // What remains after the tag is removed is the 12-byte RTP header and one PCMU byte per
        // sample.
        ASSERT_EQ(sent.size(), 12U + 160U);
        EXPECT_EQ(sent[1] & 0x7F, 0) << "PCMU under the far end's number";

        // What the far end protects with its own line, the call accepts (past the
        // new source's probation).
        Srtp2 sender(theirs, false);
        ASSERT_EQ(sender.status(), srtp_err_status_ok);
        std::lock_guard<std::mutex> guard(media.mutex);
        call_media::ReceiveOutcome outcome = call_media::ReceiveOutcome::Malformed;
        for (std::uint8_t n = 0; n < 3; ++n) {
            // Sequence numbers run from 0x1234 to 0x1236, and the timestamps 160, 416 and 672 rise
            // with them; the SSRC stays 0x0BADBEEF, so all three packets belong to one source.
            std::vector<std::uint8_t> packet = {0x80, 0x00, 0x12, static_cast<std::uint8_t>(0x34 + n), 0, 0,
                                                static_cast<std::uint8_t>(n), 160, 0x0B, 0xAD, 0xBE, 0xEF};
            packet.resize(12 + 160, 0xFF);
            ASSERT_EQ(sender.protect(packet), srtp_err_status_ok);
            outcome = call_media::receive(media, MutableByteView(packet.data(), packet.size()), far, now);
            // The first packets may end in another outcome while the source is new, but none may
            // fail on its keys; only the last has to count as audio.
            EXPECT_NE(outcome, call_media::ReceiveOutcome::SrtpRefused);
        }
        EXPECT_EQ(outcome, call_media::ReceiveOutcome::Audio) << static_cast<int>(outcome);
    }
}

}  // namespace
}  // namespace brenvo::engine::session
