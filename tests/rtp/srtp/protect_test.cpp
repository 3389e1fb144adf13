/*
 * Runs SRTP and SRTCP protection and its reversal over whole packets, some tests across every
 * suite. Expected bytes come from published vectors, from OpenSSL's own AES-GCM or from a direct
 * seal; other tests feed the sender's output to a receiver and then inspect the packet and the
 * session. Packets are transformed in place: a buffer holds the plain packet plus room for the
 * trailer, and the returned length says how much of it is valid afterwards. Sequence numbers,
 * rollover counters, SRTCP indices and replay records live in the session, so the order of calls
 * inside a test matters, while the tests share no session.
 */
#include "rtp/srtp/protect.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "crypto/gcm.h"
#include "rtp/wire.h"
#include "srtp_fixture.h"
#include "srtp_vectors.h"

namespace brenvo::srtp::test {
namespace {

using Kind = SrtpError::Kind;

// Reads the error without checking that there is one, so the result passed in has to be a refusal.
Kind kind_of(const Result<std::size_t, SrtpError>& r) { return r.error().kind; }

// RFC 7714 vectors start from session keys, so the context is built from them.
SrtpReceiveContext gcm_context_from_session_keys(SrtpSuite suite, const Bytes& key, const Bytes& salt, bool encrypt_srtcp) {
    // There is no authentication key because an AEAD suite authenticates with the cipher itself.
    SrtpSessionKeys keys{SecretBytes(ByteView(key)), SecretBytes(ByteView(salt)), std::nullopt};
    SrtpReceiveContext rc;
    rc.context.params = params_for(suite);
    rc.context.params.encrypt_srtcp = encrypt_srtcp;
    // Both cipher states, for SRTP and for SRTCP, are built from the same given key and salt, so
    // no derivation stands between the vectors and the cipher. The master key only fills its field
    // here.
    rc.context.keys = ContextKeys{master_for(suite), suite, std::nullopt, build_cipher_state(suite, keys, 0),
                                  build_cipher_state(suite, keys, 0)};
    return rc;
}

// Ties a suite to the name of its key in common.txt and to its expected outputs. The tagged SRTCP
// file is the E = 0 form, authenticated but not encrypted.
struct GcmCase {
    SrtpSuite suite;
    const char* key_name;
    const char* srtp_file;
    const char* srtcp_file;
    const char* srtcp_tagged_file;
};
const GcmCase kGcmCases[] = {
    {SrtpSuite::AeadAes128Gcm, "key_128", "srtp-aead-aes-128-gcm.bin", "srtcp-aead-aes-128-gcm.bin", "srtcp-tagged-aes-128-gcm.bin"},
    {SrtpSuite::AeadAes256Gcm, "key_256", "srtp-aead-aes-256-gcm.bin", "srtcp-aead-aes-256-gcm.bin", "srtcp-tagged-aes-256-gcm.bin"},
};

TEST(SrtpProtect, Rfc7714Vectors) {
    const std::string set = "srtp-aes-gcm-rfc7714";
    const Vectors common(set, "common.txt");
    for (const auto& c : kGcmCases) {
        SCOPED_TRACE(suite_info(c.suite).sdp_name);
        // Section 16: SRTP, ROC 0.
        {
            auto tx = gcm_context_from_session_keys(c.suite, common[c.key_name], common["salt"], true);
            Bytes buf = read_file(set, "rtp-packet.bin");
            const std::size_t len = buf.size();
            // The 16 extra bytes are for the GCM tag; protect_rtp gets the packet's own length
            // separately, since the view now covers the trailer room too.
            buf.resize(len + 16);
            auto out = protect_rtp(tx.context, buf, len);
            ASSERT_TRUE(out);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *out), read_file(set, c.srtp_file));
            // A separate receiver starts from the published ciphertext instead of the sender's
            // output, so a mistake made alike in both directions cannot cancel out.
            auto rx = gcm_context_from_session_keys(c.suite, common[c.key_name], common["salt"], true);
            Bytes in = read_file(set, c.srtp_file);
            auto plain = unprotect_rtp_context(rx, in);
            ASSERT_TRUE(plain);
            EXPECT_EQ(Bytes(in.begin(), in.begin() + *plain), read_file(set, "rtp-packet.bin"));
        }
        // Section 17: SRTCP index 0x5d4, with E = 1 and E = 0.
        for (bool e : {true, false}) {
            auto tx = gcm_context_from_session_keys(c.suite, common[c.key_name], common["salt"], e);
            // The stored index is the one the next compound will carry, so setting it beforehand
            // reproduces the vector.
            tx.context.send.srtcp_index = 0x5d4;
            Bytes buf = read_file(set, "rtcp-packet.bin");
            const std::size_t len = buf.size();
            // The trailer takes 20 bytes here: a 16-byte tag and the 4-byte word with the E bit
            // and the index.
            buf.resize(len + 20);
            auto out = protect_rtcp(tx.context, buf, len);
            ASSERT_TRUE(out);
            const Bytes expected = read_file(set, e ? c.srtcp_file : c.srtcp_tagged_file);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *out), expected) << "E=" << e;
            // A receiver follows the packet's E bit, not its own flag.
            auto rx = gcm_context_from_session_keys(c.suite, common[c.key_name], common["salt"], !e);
            Bytes in = expected;
            auto plain = unprotect_rtcp_context(rx, in);
            ASSERT_TRUE(plain);
            EXPECT_EQ(Bytes(in.begin(), in.begin() + *plain), read_file(set, "rtcp-packet.bin"));
        }
    }
}

// AES-GCM as OpenSSL's default provider computes it, on a context made for the one
// message: the oracle for packets protected one after another on a long-lived context.
Bytes provider_gcm_seal(const Bytes& key, const std::array<std::uint8_t, 12>& nonce, ByteView aad, ByteView plain) {
    // The deleters release both OpenSSL objects on every way out, including the throw at the end.
    struct CipherFree { void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); } };
    struct CtxFree { void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); } };
    // The property string pins the lookup to the default provider. A 16-byte key selects AES-128
    // and any other length AES-256, so the caller must pass 16 or 32 bytes.
    const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
        EVP_CIPHER_fetch(nullptr, key.size() == 16 ? "AES-128-GCM" : "AES-256-GCM", "provider=default"));
    const std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    // Ciphertext and tag are returned in one buffer, the tag in the last 16 bytes, which is the
    // order an SRTP packet has on the wire.
    Bytes out(plain.size() + 16);
    int n = 0;
    // Each step runs only if the ones before it succeeded, so a failed fetch or allocation never
    // reaches the init call with a null pointer.
    bool ok = cipher && ctx && EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce.data(), nullptr) == 1;
    // A null output pointer tells OpenSSL that the input is associated data, which is
    // authenticated but yields no ciphertext. It has to go in before the plaintext.
    ok = ok && (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1);
    ok = ok && (plain.empty() ||
                EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1);
    // For GCM the final call writes no bytes, it only completes the tag, so the tag can be read
    // out only after it.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &n) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) == 1;
    if (!ok) throw std::runtime_error("the provider refused AES-GCM");
    return out;
}

// RFC 7714 sections 8.1 and 9.1, byte by byte: 00 00 || SSRC || ROC || SEQ for SRTP,
// 00 00 || SSRC || 00 00 || index for SRTCP, XORed with the salt.
std::array<std::uint8_t, 12> rfc7714_nonce(const Bytes& salt, std::uint32_t ssrc, std::uint32_t roc, std::uint32_t last,
                                           bool srtcp) {
    // Bytes 0 and 1 stay zero in both layouts. For example, ROC 0x0001FFFF with sequence number
    // 65500 (0xFFDC) puts 00 01 FF FF FF DC into bytes 6 to 11 before the salt is applied.
    std::array<std::uint8_t, 12> n{};
    for (int i = 0; i < 4; ++i) n[2 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    // The last parameter is the 31-bit index for SRTCP and the 16-bit sequence number for SRTP. In
    // the SRTCP layout roc is ignored and bytes 6 and 7 stay zero.
    if (srtcp) {
        for (int i = 0; i < 4; ++i) n[8 + i] = static_cast<std::uint8_t>(last >> (24 - 8 * i));
    } else {
        for (int i = 0; i < 4; ++i) n[6 + i] = static_cast<std::uint8_t>(roc >> (24 - 8 * i));
        n[10] = static_cast<std::uint8_t>(last >> 8);
        n[11] = static_cast<std::uint8_t>(last);
    }
    for (std::size_t i = 0; i < n.size(); ++i) n[i] ^= salt[i];
    return n;
}

// One session protects and unprotects in turn, packet after packet, on the cipher
// contexts it keyed once: every packet must be what a context made for it alone gives,
// across the rollover counter's wrap (which moves both halves of its nonce words), for
// every header shape and payload length around the block size, with forged packets and
// SRTCP compounds in between that must leave the next packet unaffected.
TEST(SrtpProtect, GcmPacketAfterPacketOnOneSessionMatchesAFreshContextEach) {
    const std::string set = "srtp-aes-gcm-rfc7714";
    const Vectors common(set, "common.txt");
    const Bytes salt = common["salt"];
    for (const auto& c : kGcmCases) {
        SCOPED_TRACE(suite_info(c.suite).sdp_name);
        const Bytes key = common[c.key_name];
        SrtpSession session;
        session.outbound = gcm_context_from_session_keys(c.suite, key, salt, true).context;
        session.inbound = gcm_context_from_session_keys(c.suite, key, salt, true);
        const std::uint32_t ssrc = 0x9ABCDEF0;
        constexpr std::uint32_t kFirstRoc = 0x0001FFFF;  // wraps to 0x00020000
        session.outbound.send.roc = kFirstRoc;
        // The rollover counter is not sent in the packet, and it is part of the nonce. The
        // receiver has to start from the sender's value, or the first packet would fail
        // authentication.
        store_srtp(session.inbound.state, ssrc, SsrcReplayState{ReplayWindow{}, std::nullopt, kFirstRoc});
        // Starts 511 below the largest 31-bit index. The 24 compounds sent in the loop stay under
        // that limit while the high index bits are set in each nonce.
        session.outbound.send.srtcp_index = 0x7FFFFE00;

        const std::size_t payloads[] = {0, 1, 15, 16, 17, 31, 160, 333};
        std::uint32_t roc = kFirstRoc;
        std::uint16_t seq = 65500;
        std::uint32_t srtcp_index = 0x7FFFFE00;
        for (int i = 0; i < 120; ++i, ++seq) {
            // The loop starts at 65500, so the 16-bit sequence number returns to 0 at i = 36. The
            // test moves its own counter there, and the session has to reach the same value
            // unaided.
            if (seq == 0) ++roc;
            const std::size_t csrcs = static_cast<std::size_t>(i % 3);
            const bool extension = i % 4 == 1;
            Packet pkt = rtp_packet(seq, ssrc, payloads[i % std::size(payloads)], csrcs, extension);
            const Bytes plain = pkt.bytes();
            // 12 fixed bytes, 4 for each CSRC and 8 for the extension, so packet 1 with one CSRC
            // and an extension has a 24-byte header. This is where the associated data ends and
            // the encryption starts.
            const std::size_t header = 12 + 4 * csrcs + (extension ? 8 : 0);
            SCOPED_TRACE(testing::Message() << "packet " << i << ", seq " << seq << ", payload " << plain.size() - header);

            // The header travels in the clear, so the expected packet is the plain header followed
            // by the oracle's ciphertext and tag.
            Bytes expected(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(header));
            const Bytes sealed = provider_gcm_seal(key, rfc7714_nonce(salt, ssrc, roc, seq, false),
                                                   ByteView(plain.data(), header),
                                                   ByteView(plain.data() + header, plain.size() - header));
            expected.insert(expected.end(), sealed.begin(), sealed.end());

            auto out = protect_rtp(session.outbound, pkt.all(), pkt.length);
            ASSERT_TRUE(out) << out.error().debug();
            ASSERT_EQ(Bytes(pkt.buffer.begin(), pkt.buffer.begin() + static_cast<std::ptrdiff_t>(*out)), expected);

            // The forgery has one bit flipped halfway through ciphertext and tag and arrives
            // before the real packet. Had it marked the sequence number as received, the real one
            // would be refused as a replay; the buffer must also come back unchanged.
            if (i % 3 == 0) {
                Bytes forged = expected;
                forged[header + (forged.size() - header) / 2] ^= 0x04;
                const Bytes before = forged;
                auto refused = unprotect_rtp(session, forged);
                ASSERT_FALSE(refused);
                EXPECT_EQ(kind_of(refused), Kind::AuthenticationFailed);
                EXPECT_EQ(forged, before);
            }
            Bytes in = expected;
            auto back = unprotect_rtp(session, in);
            ASSERT_TRUE(back) << back.error().debug();
            ASSERT_EQ(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*back)), plain);

            if (i % 5 == 2) {
                // SRTCP (E = 1) runs on the same session between RTP packets.
                Packet rtcp = rtcp_packet(ssrc);
                const Bytes rtcp_plain = rtcp.bytes();
                // The top bit is E and the lower 31 bits are the index. The word is authenticated
                // after the 8-byte RTCP header, so both go into the associated data.
                const std::uint32_t word = 0x80000000u | srtcp_index;
                Bytes aad(rtcp_plain.begin(), rtcp_plain.begin() + 8);
                for (int b = 0; b < 4; ++b) aad.push_back(static_cast<std::uint8_t>(word >> (24 - 8 * b)));
                Bytes rtcp_expected(rtcp_plain.begin(), rtcp_plain.begin() + 8);
                const Bytes rtcp_sealed = provider_gcm_seal(key, rfc7714_nonce(salt, ssrc, 0, srtcp_index, true), aad,
                                                            ByteView(rtcp_plain.data() + 8, rtcp_plain.size() - 8));
                rtcp_expected.insert(rtcp_expected.end(), rtcp_sealed.begin(), rtcp_sealed.end());
                // On the wire the E and index word comes after the tag, although it was
                // authenticated before the payload. It is taken from the tail of the associated
                // data so that both uses hold the same bytes.
                rtcp_expected.insert(rtcp_expected.end(), aad.begin() + 8, aad.end());
                ++srtcp_index;

                auto rout = protect_rtcp(session.outbound, rtcp.all(), rtcp.length);
                ASSERT_TRUE(rout) << rout.error().debug();
                ASSERT_EQ(Bytes(rtcp.buffer.begin(), rtcp.buffer.begin() + static_cast<std::ptrdiff_t>(*rout)),
                          rtcp_expected);
                Bytes rin = rtcp_expected;
                auto rback = unprotect_rtcp(session, rin);
                ASSERT_TRUE(rback) << rback.error().debug();
                EXPECT_EQ(Bytes(rin.begin(), rin.begin() + static_cast<std::ptrdiff_t>(*rback)), rtcp_plain);
            }
        }
        EXPECT_EQ(session.outbound.send.roc, kFirstRoc + 1);
        EXPECT_EQ(lookup_srtp(session.inbound.state, ssrc).roc, kFirstRoc + 1);
        // Counts accepted packets only; the 40 forgeries sent along the way leave no mark.
        EXPECT_EQ(session.inbound.state.srtp_count, 120u);
    }
}

struct LayoutCase {
    SrtpSuite suite;
    std::optional<SrtpMki> mki;
};

// Every suite with and without an MKI: trailer sizes and order, round trip, and
// refusals that leave the state as it was.
TEST(SrtpProtect, RoundTripAndTrailerLayoutPerSuite) {
    for (const auto suite : kAllSuites) {
        for (const auto mki : {std::optional<SrtpMki>{}, new_mki(0xA1B2, 2)}) {
            SCOPED_TRACE(fmt::format("{} mki={}", suite_info(suite).sdp_name, mki.has_value()));
            const SuiteInfo info = suite_info(suite);
            const std::size_t mki_len = mki ? 2 : 0;
            auto session = loopback(params_for(suite, mki));
            // RTP with CSRCs and a header extension.
            Packet pkt = rtp_packet(1000, 0x11223344, 160, 2, true);
            const Bytes plain = pkt.bytes();
            auto out = protect_rtp(session.outbound, pkt.all(), pkt.length);
            ASSERT_TRUE(out) << out.error().debug();
            // The growth is exactly the suite's tag plus the MKI if there is one; RTP, unlike
            // RTCP, carries no index word.
            ASSERT_EQ(*out, plain.size() + info.srtp_tag_length + mki_len);
            // The fixed 12 bytes, two CSRCs and an 8-byte extension. All 28 must stay readable on
            // the wire while the payload after them must differ.
            const std::size_t header = 12 + 8 + 8;
            EXPECT_EQ(Bytes(pkt.buffer.begin(), pkt.buffer.begin() + header), Bytes(plain.begin(), plain.begin() + header));
            EXPECT_NE(Bytes(pkt.buffer.begin() + header, pkt.buffer.begin() + plain.size()),
                      Bytes(plain.begin() + header, plain.end()));
            if (mki) {
                // MKI then tag for the MAC suites; GCM tag then MKI for AEAD.
                const std::size_t at = info.cipher == CipherKind::Aead ? plain.size() + 16 : plain.size();
                EXPECT_EQ(pkt.buffer[at], 0xA1);
                EXPECT_EQ(pkt.buffer[at + 1], 0xB2);
            }
            const Bytes wire(pkt.buffer.begin(), pkt.buffer.begin() + *out);

            // A flipped tag byte, header byte or MKI byte is refused without a trace.
            struct Tamper {
                std::size_t at;
                Kind expect;
            };
            // By default the last byte belongs to the tag. Byte 1, with the marker and payload
            // type, is sent in the clear but still authenticated, so changing it must fail as
            // well.
            std::vector<Tamper> tampers = {{wire.size() - 1, Kind::AuthenticationFailed}, {1, Kind::AuthenticationFailed}};
            if (mki) {
                tampers.push_back(
                    {info.cipher == CipherKind::Aead ? plain.size() + 16 : plain.size(), Kind::MkiMismatch});
                // With AEAD and an MKI the last byte belongs to the MKI, which would give the
                // other error kind, so the tag case moves to the first byte after the ciphertext.
                if (info.cipher == CipherKind::Aead) tampers[0].at = plain.size();  // the GCM tag
            }
            for (const auto& t : tampers) {
                Bytes bad = wire;
                bad[t.at] ^= 0x01;
                auto r = unprotect_rtp(session, bad);
                ASSERT_FALSE(r);
                EXPECT_EQ(kind_of(r), t.expect) << t.at;
                // A refused packet must not count as received, or the untouched copy below would
                // be rejected.
                EXPECT_EQ(session.inbound.state.srtp_count, 0u);
            }
            Bytes in = wire;
            auto back = unprotect_rtp(session, in);
            ASSERT_TRUE(back) << back.error().debug();
            EXPECT_EQ(Bytes(in.begin(), in.begin() + *back), plain);
            // Unprotecting overwrites its input, so the replay needs a new copy of the wire bytes
            // to be a true repeat.
            Bytes again = wire;
            auto replay = unprotect_rtp(session, again);
            ASSERT_FALSE(replay);
            EXPECT_EQ(kind_of(replay), Kind::Replayed);

            // RTCP: the SRTCP tag is 10 bytes for every MAC suite.
            Packet rtcp = rtcp_packet();
            const Bytes rtcp_plain = rtcp.bytes();
            auto rout = protect_rtcp(session.outbound, rtcp.all(), rtcp.length);
            ASSERT_TRUE(rout);
            // The extra 4 bytes are the E and index word, present in each SRTCP packet whether or
            // not it is encrypted.
            EXPECT_EQ(*rout, rtcp_plain.size() + 4 + info.srtcp_tag_length + mki_len);
            const Bytes rwire(rtcp.buffer.begin(), rtcp.buffer.begin() + *rout);
            Bytes rbad = rwire;
            // Byte 10 lies just past the 8 header bytes that stay in the clear, so this alters the
            // encrypted part. The genuine compound must still be accepted afterwards.
            rbad[10] ^= 0x80;
            auto rr = unprotect_rtcp(session, rbad);
            ASSERT_FALSE(rr);
            EXPECT_EQ(kind_of(rr), Kind::AuthenticationFailed);
            Bytes rin = rwire;
            auto rback = unprotect_rtcp(session, rin);
            ASSERT_TRUE(rback) << rback.error().debug();
            EXPECT_EQ(Bytes(rin.begin(), rin.begin() + *rback), rtcp_plain);
            Bytes ragain = rwire;
            auto rreplay = unprotect_rtcp(session, ragain);
            ASSERT_FALSE(rreplay);
            EXPECT_EQ(kind_of(rreplay), Kind::Replayed);
        }
    }
}

TEST(SrtpProtect, SrtcpIndexAndClearCompound) {
    auto params = params_for(SrtpSuite::AesCm32);
    // Turning encryption off drops only the confidentiality; the compound is still authenticated
    // and still carries its index.
    params.encrypt_srtcp = false;
    auto session = loopback(params);
    for (std::uint32_t i = 0; i < 3; ++i) {
        Packet rtcp = rtcp_packet();
        const Bytes plain = rtcp.bytes();
        auto out = protect_rtcp(session.outbound, rtcp.all(), rtcp.length);
        ASSERT_TRUE(out);
        // E = 0 and the index counts from 0; the compound itself stays readable.
        const std::size_t w = plain.size();
        // The word after the compound is big-endian with E in its top bit, so its first byte is 0
        // for a small index with E clear, and its last byte is the index itself.
        EXPECT_EQ(rtcp.buffer[w], 0x00);
        EXPECT_EQ(rtcp.buffer[w + 3], i);
        EXPECT_EQ(Bytes(rtcp.buffer.begin(), rtcp.buffer.begin() + w), plain);
        // The trailer is located from the end of the view, so the view must stop at the returned
        // length and not cover the spare buffer space.
        auto back = unprotect_rtcp(session, MutableByteView(rtcp.buffer.data(), *out));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, plain.size());
    }
}

TEST(SrtpProtect, SendingSequenceAndRolloverCounter) {
    auto session = loopback(params_for(SrtpSuite::AesCm80));
    for (std::uint16_t seq : {10, 11}) {
        Packet p = rtp_packet(seq);
        ASSERT_TRUE(protect_rtp(session.outbound, p.all(), p.length));
    }
    // After 11, these are a repeat, a step back and a jump of exactly half the sequence space,
    // which could be read as forward or backward. Sending under a used number would reuse a
    // keystream, so each is refused with the buffer left as it was.
    for (int seq : {11, 10, 11 + 32768}) {
        Packet p = rtp_packet(static_cast<std::uint16_t>(seq));
        const Bytes before = p.buffer;
        auto r = protect_rtp(session.outbound, p.all(), p.length);
        ASSERT_FALSE(r);
        EXPECT_EQ(kind_of(r), Kind::SequenceNotAdvancing) << seq;
        EXPECT_EQ(p.buffer, before);
    }
    auto wrap = loopback(params_for(SrtpSuite::AesCm80));
    // Crosses 65535 to 0 once. Sender and receiver each work out the rollover on their own, and a
    // disagreement would show as an authentication failure at sequence number 0.
    for (std::uint16_t seq : {65534, 65535, 0, 1}) {
        Packet p = rtp_packet(seq);
        auto out = protect_rtp(wrap.outbound, p.all(), p.length);
        ASSERT_TRUE(out);
        auto back = unprotect_rtp(wrap, MutableByteView(p.buffer.data(), *out));
        ASSERT_TRUE(back) << seq;
    }
    EXPECT_EQ(wrap.outbound.send.roc, 1u);
    EXPECT_EQ(wrap.inbound.state.srtp.slots[0]->state.roc, 1u);
    // The sender cannot pass the last rollover counter.
    wrap.outbound.send.roc = 0xFFFFFFFFu;
    Packet p = rtp_packet(0);
    auto r = protect_rtp(wrap.outbound, p.all(), p.length);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r), Kind::SequenceNotAdvancing);
}

TEST(SrtpProtect, LengthChecks) {
    auto session = loopback(params_for(SrtpSuite::AesCm80));
    // Version 1, and a CSRC count that runs past the packet.
    Packet v1 = rtp_packet(1);
    // The version is in the top two bits of the first byte, so 0x40 means version 1.
    v1.buffer[0] = 0x40;
    EXPECT_EQ(kind_of(protect_rtp(session.outbound, v1.all(), v1.length)), Kind::BadHeader);
    Packet csrc = rtp_packet(1, 1, 0);
    // 0x81 is version 2 with one CSRC announced, but a packet without payload ends where that CSRC
    // should begin.
    csrc.buffer[0] = 0x81;
    EXPECT_EQ(kind_of(protect_rtp(session.outbound, csrc.all(), csrc.length)), Kind::BadHeader);
    Bytes empty(32);
    EXPECT_EQ(protect_rtp(session.outbound, empty, 0).error(), (SrtpError{Kind::TooShort, 0}));
    // A packet length beyond the view is refused too, and the error reports the claimed 11 bytes,
    // not the 10 available.
    EXPECT_EQ(protect_rtp(session.outbound, MutableByteView(empty.data(), 10), 11).error(), (SrtpError{Kind::TooShort, 11}));

    // Exactly packet plus trailer fits; one byte less does not.
    Packet p = rtp_packet(1, 1, 20);
    // The 10 bytes are this suite's authentication tag. The attempt that is one byte short must
    // not use up sequence number 1, because the same packet is then sent again and has to succeed.
    const std::size_t need = p.length + 10;
    auto small = protect_rtp(session.outbound, MutableByteView(p.buffer.data(), need - 1), p.length);
    EXPECT_EQ(small.error(), (SrtpError{Kind::BufferTooSmall, 0, need, need - 1}));
    auto out = protect_rtp(session.outbound, MutableByteView(p.buffer.data(), need), p.length);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, need);

    // The tag alone, and less than the tag.
    Bytes tag_only(10, 0);
    // With the tag taken off nothing remains, so the error reports 0. Seven bytes cannot even hold
    // the tag, and there the full length is reported instead.
    EXPECT_EQ(unprotect_rtp(session, tag_only).error(), (SrtpError{Kind::TooShort, 0}));
    Bytes tiny(7, 0);
    EXPECT_EQ(unprotect_rtp(session, tiny).error(), (SrtpError{Kind::TooShort, 7}));
    // Fifteen bytes less the tag leave five, too few for the 12-byte fixed header, so the refusal
    // comes from reading the header and not from the trailer check.
    Bytes no_header(15, 0x80);
    EXPECT_EQ(kind_of(unprotect_rtp(session, no_header)), Kind::BadHeader);
    // One byte less than the smallest SRTCP packet: 8 of header, 4 of index word and 10 of tag
    // make 22.
    Bytes short_rtcp(8 + 4 + 9, 0x80);
    EXPECT_EQ(unprotect_rtcp(session, short_rtcp).error(), (SrtpError{Kind::TooShort, 21}));
    Packet r7 = rtcp_packet();
    EXPECT_EQ(protect_rtcp(session.outbound, r7.all(), 7).error(), (SrtpError{Kind::TooShort, 7}));
}

// The header length comes from the RTP reader. With the padding flag set the count
// byte is encrypted, so whatever value it takes on the wire (0, or more than the
// payload) must not stop the packet from being unprotected.
TEST(SrtpProtect, PaddedPacketsWhateverTheirCiphertext) {
    for (const auto suite : kAllSuites) {
        SCOPED_TRACE(suite_info(suite).sdp_name);
        auto sender = loopback(params_for(suite));
        auto receiver = loopback(params_for(suite));
        int refused_by_reader = 0;
        for (std::uint16_t seq = 1; seq <= 300; ++seq) {
            Packet pkt = rtp_packet(seq, 0x11223344, 8, 1, seq % 2 == 0);
            // Sets the padding flag. The last payload byte is then read as the padding count, and
            // it is encrypted along with the rest.
            pkt.buffer[0] |= 0x20;
            pkt.buffer[pkt.length - 1] = 4;  // 4 bytes of padding, the count included
            const Bytes plain = pkt.bytes();
            auto out = protect_rtp(sender.outbound, pkt.all(), pkt.length);
            ASSERT_TRUE(out) << out.error().debug();
            // Taking the trailer off again leaves the encrypted packet at its plain length, so the
            // reader finds the encrypted count where it expects a padding count.
            const std::size_t trailer = *out - plain.size();
            // How the reader takes the wire bytes before unprotection.
            if (!rtp::parse_header(ByteView(pkt.buffer.data(), *out - trailer))) ++refused_by_reader;
            auto back = unprotect_rtp(receiver, MutableByteView(pkt.buffer.data(), *out));
            ASSERT_TRUE(back) << "seq " << seq << ": " << back.error().debug();
            EXPECT_EQ(pkt.bytes(), plain);
            auto header = rtp::parse_header(ByteView(pkt.buffer.data(), *back));
            ASSERT_TRUE(header);
            // Eight payload bytes less four of padding: the plain count is back and the reader
            // accepts the packet.
            EXPECT_EQ(header->payload.size(), 4u);
        }
        // The encrypted count often looks wrong to the reader; protection must not care.
        EXPECT_GT(refused_by_reader, 100);
    }
}

// Protect finds where a header ends with a shortcut for plain headers. For every first
// byte and a spread of lengths, the sealed packet (or the refusal) must be the one the
// full RTP reader's header gives, sealed directly with AES-GCM.
TEST(SrtpProtect, GcmHeaderEndAgreesWithTheRtpReaderForEveryFirstByte) {
    const Bytes key(16, 0x2B);
    Bytes salt(12);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0x5C + 11 * i);
    // The first byte can announce up to 15 CSRCs, so the longest header without an extension is 12
    // + 15 * 4 = 72 bytes. The lengths fall on, just below and just above that and the smaller
    // boundaries.
    const std::size_t lengths[] = {1, 11, 12, 13, 15, 16, 17, 19, 20, 24, 28, 40, 71, 72, 73, 90};
    for (int first = 0; first < 256; ++first) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "first byte " << first << ", length " << length);
            Bytes packet(length);
            for (std::size_t i = 0; i < length; ++i) packet[i] = static_cast<std::uint8_t>(i * 37 + first);
            packet[0] = static_cast<std::uint8_t>(first);
            if (length > 14) packet[14] = 0;  // keeps some extension lengths inside the packet
            packet.back() = static_cast<std::uint8_t>(length % 9);  // a padding count, sometimes too large

            // Stays empty when the reader cannot get through the header; protect_rtp must then
            // refuse the packet as well.
            std::optional<std::size_t> header_end;
            const auto parsed = rtp::parse_header(packet);
            if (parsed) {
                header_end = rtp::kFixedHeaderSize + parsed->csrcs.raw().size() +
                             (parsed->extension ? 4 + parsed->extension->data.size() : 0);
            } else if (const auto* padding = parsed.error().get<rtp::RtpHeaderError::BadPadding>()) {
                // Here the header was read and only the padding count is wrong. The error reports
                // how many bytes followed the header, so a 40-byte packet with 28 left has its
                // header end at 12. Protection must still accept it, since it does not judge
                // padding.
                header_end = length - padding->left;
            }

            // A new context for each packet keeps the rollover counter at 0 and stops an earlier
            // sequence number from causing a refusal.
            auto rc = gcm_context_from_session_keys(SrtpSuite::AeadAes128Gcm, key, salt, true);
            Bytes buffer = packet;
            buffer.resize(length + 32);
            const auto got = protect_rtp(rc.context, buffer, length);
            if (!header_end) {
                ASSERT_FALSE(got);
                EXPECT_EQ(kind_of(got), Kind::BadHeader);
                continue;
            }
            ASSERT_TRUE(got) << got.error().debug();
            ASSERT_EQ(*got, length + 16);

            std::array<std::uint8_t, 12> nonce{};
            std::copy(packet.begin() + 8, packet.begin() + 12, nonce.begin() + 2);  // SSRC; the ROC is 0
            nonce[10] = packet[2];
            nonce[11] = packet[3];
            for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] ^= salt[i];
            // The header is passed as associated data and the payload is sealed in place, with the
            // tag written right behind it, which gives the full expected packet in one buffer.
            Bytes expected = packet;
            expected.resize(length + 16);
            auto gcm = crypto::AesGcm::create(key);
            ASSERT_TRUE(gcm);
            const MutableByteView payload(expected.data() + *header_end, length - *header_end);
            ASSERT_TRUE(gcm->seal(nonce, ByteView(packet.data(), *header_end), payload, payload,
                                  std::span<std::uint8_t, 16>(expected.data() + length, 16)));
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)), expected);
        }
    }
}

TEST(SrtpProtect, WrongKeyLengthGivesNoKeys) {
    // Neither master fits its suite: AES-256 needs a 32-byte key where AesCm80 uses 16, and GCM
    // takes a 12-byte salt where AesCm80 has 14. The session is still created, and each later call
    // reports the missing keys.
    auto session = new_session(params_for(SrtpSuite::Aes256Cm80), master_for(SrtpSuite::AesCm80),
                               params_for(SrtpSuite::AeadAes128Gcm), master_for(SrtpSuite::AesCm80));
    Packet p = rtp_packet(1);
    EXPECT_EQ(kind_of(protect_rtp(session.outbound, p.all(), p.length)), Kind::NoKeys);
    EXPECT_EQ(kind_of(protect_rtcp(session.outbound, p.all(), p.length)), Kind::NoKeys);
    EXPECT_EQ(kind_of(unprotect_rtp(session, p.used())), Kind::NoKeys);
    EXPECT_EQ(kind_of(unprotect_rtcp(session, p.used())), Kind::NoKeys);
}

TEST(SrtpProtect, KeyLifetime) {
    // The last packet of a lifetime is not sent: a lifetime of 3 lets sequence numbers 1 and 2
    // through and refuses 3 and 4, and a lifetime of 1 allows none.
    for (std::uint64_t lifetime : {1u, 3u}) {
        auto params = params_for(SrtpSuite::AesCm80);
        params.lifetime = lifetime;
        auto session = loopback(params);
        std::uint64_t sent = 0;
        for (std::uint16_t seq = 1; seq < 5; ++seq) {
            Packet p = rtp_packet(seq);
            auto r = protect_rtp(session.outbound, p.all(), p.length);
            if (!r) {
                EXPECT_EQ(kind_of(r), Kind::KeyLifetimeExhausted);
                // The loop goes on after a refusal to show that the key stays exhausted for later
                // packets too.
                continue;
            }
            ++sent;
            ASSERT_TRUE(unprotect_rtp(session, MutableByteView(p.buffer.data(), *r)));
        }
        EXPECT_EQ(sent, lifetime - 1);
        Packet rtcp = rtcp_packet();
        // SRTCP is counted apart from SRTP, so with a lifetime of 3 a compound still goes out
        // although the RTP side has run out.
        EXPECT_EQ(protect_rtcp(session.outbound, rtcp.all(), rtcp.length).has_value(), lifetime > 1);
    }
}

// A key derivation rate makes r change with the index; sender and receiver derive
// the same new keys, and a forged packet cannot install them.
TEST(SrtpProtect, KeyDerivationRate) {
    auto params = params_for(SrtpSuite::AesCm80);
    // An exponent of 2 means new keys every four packets: sequence numbers 1 to 3 use r = 0, 4 to
    // 7 use r = 1 and 8 to 11 use r = 2.
    params.kdr_log2 = 2;
    auto session = loopback(params);
    for (std::uint16_t seq = 1; seq < 12; ++seq) {
        Packet p = rtp_packet(seq);
        auto out = protect_rtp(session.outbound, p.all(), p.length);
        ASSERT_TRUE(out);
        // Packet 8 is the first with r = 2, so the receiver needs new keys even to check the
        // forgery. Since that check fails it must keep those for r = 1, and only the genuine
        // packet after it moves the session on.
        if (seq == 8) {
            Bytes forged(p.buffer.begin(), p.buffer.begin() + *out);
            forged.back() ^= 1;
            EXPECT_EQ(kind_of(unprotect_rtp(session, forged)), Kind::AuthenticationFailed);
            EXPECT_EQ(session.inbound.context.keys->srtp.r, 1u);
        }
        ASSERT_TRUE(unprotect_rtp(session, MutableByteView(p.buffer.data(), *out))) << seq;
    }
    EXPECT_EQ(session.outbound.keys->srtp.r, 2u);
    EXPECT_EQ(session.inbound.context.keys->srtp.r, 2u);
}

}  // namespace
}  // namespace brenvo::srtp::test
