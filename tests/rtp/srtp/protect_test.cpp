#include "rtp/srtp/protect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

#include "crypto/gcm.h"
#include "rtp/wire.h"
#include "srtp_fixture.h"
#include "srtp_vectors.h"

namespace brenvo::srtp::test {
namespace {

using Kind = SrtpError::Kind;

Kind kind_of(const Result<std::size_t, SrtpError>& r) { return r.error().kind; }

// RFC 7714 vectors start from session keys, so the context is built from them.
SrtpReceiveContext gcm_context_from_session_keys(SrtpSuite suite, const Bytes& key, const Bytes& salt, bool encrypt_srtcp) {
    SrtpSessionKeys keys{SecretBytes(ByteView(key)), SecretBytes(ByteView(salt)), std::nullopt};
    SrtpReceiveContext rc;
    rc.context.params = params_for(suite);
    rc.context.params.encrypt_srtcp = encrypt_srtcp;
    rc.context.keys = ContextKeys{master_for(suite), suite, std::nullopt, build_cipher_state(suite, keys, 0),
                                  build_cipher_state(suite, keys, 0)};
    return rc;
}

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
            buf.resize(len + 16);
            auto out = protect_rtp(tx.context, buf, len);
            ASSERT_TRUE(out);
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *out), read_file(set, c.srtp_file));
            auto rx = gcm_context_from_session_keys(c.suite, common[c.key_name], common["salt"], true);
            Bytes in = read_file(set, c.srtp_file);
            auto plain = unprotect_rtp_context(rx, in);
            ASSERT_TRUE(plain);
            EXPECT_EQ(Bytes(in.begin(), in.begin() + *plain), read_file(set, "rtp-packet.bin"));
        }
        // Section 17: SRTCP index 0x5d4, with E = 1 and E = 0.
        for (bool e : {true, false}) {
            auto tx = gcm_context_from_session_keys(c.suite, common[c.key_name], common["salt"], e);
            tx.context.send.srtcp_index = 0x5d4;
            Bytes buf = read_file(set, "rtcp-packet.bin");
            const std::size_t len = buf.size();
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
            ASSERT_EQ(*out, plain.size() + info.srtp_tag_length + mki_len);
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
            std::vector<Tamper> tampers = {{wire.size() - 1, Kind::AuthenticationFailed}, {1, Kind::AuthenticationFailed}};
            if (mki) {
                tampers.push_back(
                    {info.cipher == CipherKind::Aead ? plain.size() + 16 : plain.size(), Kind::MkiMismatch});
                if (info.cipher == CipherKind::Aead) tampers[0].at = plain.size();  // the GCM tag
            }
            for (const auto& t : tampers) {
                Bytes bad = wire;
                bad[t.at] ^= 0x01;
                auto r = unprotect_rtp(session, bad);
                ASSERT_FALSE(r);
                EXPECT_EQ(kind_of(r), t.expect) << t.at;
                EXPECT_EQ(session.inbound.state.srtp_count, 0u);
            }
            Bytes in = wire;
            auto back = unprotect_rtp(session, in);
            ASSERT_TRUE(back) << back.error().debug();
            EXPECT_EQ(Bytes(in.begin(), in.begin() + *back), plain);
            Bytes again = wire;
            auto replay = unprotect_rtp(session, again);
            ASSERT_FALSE(replay);
            EXPECT_EQ(kind_of(replay), Kind::Replayed);

            // RTCP: the SRTCP tag is 10 bytes for every MAC suite.
            Packet rtcp = rtcp_packet();
            const Bytes rtcp_plain = rtcp.bytes();
            auto rout = protect_rtcp(session.outbound, rtcp.all(), rtcp.length);
            ASSERT_TRUE(rout);
            EXPECT_EQ(*rout, rtcp_plain.size() + 4 + info.srtcp_tag_length + mki_len);
            const Bytes rwire(rtcp.buffer.begin(), rtcp.buffer.begin() + *rout);
            Bytes rbad = rwire;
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
    params.encrypt_srtcp = false;
    auto session = loopback(params);
    for (std::uint32_t i = 0; i < 3; ++i) {
        Packet rtcp = rtcp_packet();
        const Bytes plain = rtcp.bytes();
        auto out = protect_rtcp(session.outbound, rtcp.all(), rtcp.length);
        ASSERT_TRUE(out);
        // E = 0 and the index counts from 0; the compound itself stays readable.
        const std::size_t w = plain.size();
        EXPECT_EQ(rtcp.buffer[w], 0x00);
        EXPECT_EQ(rtcp.buffer[w + 3], i);
        EXPECT_EQ(Bytes(rtcp.buffer.begin(), rtcp.buffer.begin() + w), plain);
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
    for (int seq : {11, 10, 11 + 32768}) {
        Packet p = rtp_packet(static_cast<std::uint16_t>(seq));
        const Bytes before = p.buffer;
        auto r = protect_rtp(session.outbound, p.all(), p.length);
        ASSERT_FALSE(r);
        EXPECT_EQ(kind_of(r), Kind::SequenceNotAdvancing) << seq;
        EXPECT_EQ(p.buffer, before);
    }
    auto wrap = loopback(params_for(SrtpSuite::AesCm80));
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
    v1.buffer[0] = 0x40;
    EXPECT_EQ(kind_of(protect_rtp(session.outbound, v1.all(), v1.length)), Kind::BadHeader);
    Packet csrc = rtp_packet(1, 1, 0);
    csrc.buffer[0] = 0x81;
    EXPECT_EQ(kind_of(protect_rtp(session.outbound, csrc.all(), csrc.length)), Kind::BadHeader);
    Bytes empty(32);
    EXPECT_EQ(protect_rtp(session.outbound, empty, 0).error(), (SrtpError{Kind::TooShort, 0}));
    EXPECT_EQ(protect_rtp(session.outbound, MutableByteView(empty.data(), 10), 11).error(), (SrtpError{Kind::TooShort, 11}));

    // Exactly packet plus trailer fits; one byte less does not.
    Packet p = rtp_packet(1, 1, 20);
    const std::size_t need = p.length + 10;
    auto small = protect_rtp(session.outbound, MutableByteView(p.buffer.data(), need - 1), p.length);
    EXPECT_EQ(small.error(), (SrtpError{Kind::BufferTooSmall, 0, need, need - 1}));
    auto out = protect_rtp(session.outbound, MutableByteView(p.buffer.data(), need), p.length);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, need);

    // The tag alone, and less than the tag.
    Bytes tag_only(10, 0);
    EXPECT_EQ(unprotect_rtp(session, tag_only).error(), (SrtpError{Kind::TooShort, 0}));
    Bytes tiny(7, 0);
    EXPECT_EQ(unprotect_rtp(session, tiny).error(), (SrtpError{Kind::TooShort, 7}));
    Bytes no_header(15, 0x80);
    EXPECT_EQ(kind_of(unprotect_rtp(session, no_header)), Kind::BadHeader);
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
            pkt.buffer[0] |= 0x20;
            pkt.buffer[pkt.length - 1] = 4;  // 4 bytes of padding, the count included
            const Bytes plain = pkt.bytes();
            auto out = protect_rtp(sender.outbound, pkt.all(), pkt.length);
            ASSERT_TRUE(out) << out.error().debug();
            const std::size_t trailer = *out - plain.size();
            // How the reader takes the wire bytes before unprotection.
            if (!rtp::parse_header(ByteView(pkt.buffer.data(), *out - trailer))) ++refused_by_reader;
            auto back = unprotect_rtp(receiver, MutableByteView(pkt.buffer.data(), *out));
            ASSERT_TRUE(back) << "seq " << seq << ": " << back.error().debug();
            EXPECT_EQ(pkt.bytes(), plain);
            auto header = rtp::parse_header(ByteView(pkt.buffer.data(), *back));
            ASSERT_TRUE(header);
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
    const std::size_t lengths[] = {1, 11, 12, 13, 15, 16, 17, 19, 20, 24, 28, 40, 71, 72, 73, 90};
    for (int first = 0; first < 256; ++first) {
        for (const std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "first byte " << first << ", length " << length);
            Bytes packet(length);
            for (std::size_t i = 0; i < length; ++i) packet[i] = static_cast<std::uint8_t>(i * 37 + first);
            packet[0] = static_cast<std::uint8_t>(first);
            if (length > 14) packet[14] = 0;  // keeps some extension lengths inside the packet
            packet.back() = static_cast<std::uint8_t>(length % 9);  // a padding count, sometimes too large

            std::optional<std::size_t> header_end;
            const auto parsed = rtp::parse_header(packet);
            if (parsed) {
                header_end = rtp::kFixedHeaderSize + parsed->csrcs.raw().size() +
                             (parsed->extension ? 4 + parsed->extension->data.size() : 0);
            } else if (const auto* padding = parsed.error().get<rtp::RtpHeaderError::BadPadding>()) {
                header_end = length - padding->left;
            }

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
    auto session = new_session(params_for(SrtpSuite::Aes256Cm80), master_for(SrtpSuite::AesCm80),
                               params_for(SrtpSuite::AeadAes128Gcm), master_for(SrtpSuite::AesCm80));
    Packet p = rtp_packet(1);
    EXPECT_EQ(kind_of(protect_rtp(session.outbound, p.all(), p.length)), Kind::NoKeys);
    EXPECT_EQ(kind_of(protect_rtcp(session.outbound, p.all(), p.length)), Kind::NoKeys);
    EXPECT_EQ(kind_of(unprotect_rtp(session, p.used())), Kind::NoKeys);
    EXPECT_EQ(kind_of(unprotect_rtcp(session, p.used())), Kind::NoKeys);
}

TEST(SrtpProtect, KeyLifetime) {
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
                continue;
            }
            ++sent;
            ASSERT_TRUE(unprotect_rtp(session, MutableByteView(p.buffer.data(), *r)));
        }
        EXPECT_EQ(sent, lifetime - 1);
        Packet rtcp = rtcp_packet();
        EXPECT_EQ(protect_rtcp(session.outbound, rtcp.all(), rtcp.length).has_value(), lifetime > 1);
    }
}

// A key derivation rate makes r change with the index; sender and receiver derive
// the same new keys, and a forged packet cannot install them.
TEST(SrtpProtect, KeyDerivationRate) {
    auto params = params_for(SrtpSuite::AesCm80);
    params.kdr_log2 = 2;
    auto session = loopback(params);
    for (std::uint16_t seq = 1; seq < 12; ++seq) {
        Packet p = rtp_packet(seq);
        auto out = protect_rtp(session.outbound, p.all(), p.length);
        ASSERT_TRUE(out);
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
