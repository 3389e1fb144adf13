// libsrtp2 as the far end of a call's media over loopback UDP: packets it protects
// under the RFC 3711 appendix B key are played as audio; a tampered tag is refused;
// and what our media sends, libsrtp2 unprotects.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>

#include "base/hex.h"
#include "udp_media.h"

namespace brenvo::call_media::interop {
namespace {

// RFC 3711 appendix B.3: master key and master salt.
const char* const kKeyHex = "E1F97A0D3E018BE0D64FA32C06DE4139";
const char* const kSaltHex = "0EC675AD498AFEEBB6960B3AABE6";

// Dereferences the decoder's result unchecked, so it is only for the valid constants above.
Bytes unhex(const char* text) { return *hex_decode(text); }

// Wraps one libsrtp session for a single direction, chosen at construction: false to protect
// packets, true to unprotect them. It owns the session and frees it when destroyed.
class LibSrtp {
public:
    explicit LibSrtp(bool inbound) {
        // A function-local static, so srtp_init runs once per process however many objects the
        // tests create.
        static const bool initialised = srtp_init() == srtp_err_status_ok;
        EXPECT_TRUE(initialised);
        material_ = unhex(kKeyHex);
        const Bytes salt = unhex(kSaltHex);
        // libsrtp expects the salt directly after the key in one buffer: 16 + 14 = 30 bytes here.
        material_.insert(material_.end(), salt.begin(), salt.end());
        srtp_policy_t policy;
        // Clears the fields not set below, including the link to a next policy, so libsrtp sees a
        // list of one.
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_rtp_default(&policy.rtp);
        srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
        // The wildcard types let the session accept whatever SSRC the packets carry.
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.key = material_.data();
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&ctx_, &policy), srtp_err_status_ok);
    }
    ~LibSrtp() {
        if (ctx_) srtp_dealloc(ctx_);
    }
    Bytes protect(Bytes packet) {
        int length = static_cast<int>(packet.size());
        // srtp_protect works in place and appends the authentication tag, so the buffer needs room
        // first. A 172-byte packet with the default 10-byte tag is then cut back to 182.
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
        EXPECT_EQ(srtp_protect(ctx_, packet.data(), &length), srtp_err_status_ok);
        packet.resize(static_cast<std::size_t>(length));
        return packet;
    }
    bool unprotect(Bytes& packet) {
        int length = static_cast<int>(packet.size());
        // On refusal the packet keeps its size and the caller gets false; on success it shrinks by
        // the tag.
        if (srtp_unprotect(ctx_, packet.data(), &length) != srtp_err_status_ok) return false;
        packet.resize(static_cast<std::size_t>(length));
        return true;
    }

private:
    Bytes material_;
    srtp_t ctx_ = nullptr;
};

// Uses the key LibSrtp holds for both directions, so one set of constants serves the sending and
// the receiving test.
SharedCallMedia keyed_media(const SocketAddress& far, endpoint::IdentifierGenerator& g) {
    MediaBuild c;
    c.codec = media::CodecKind::Pcmu;
    c.payload_type = 0;
    c.remote = far;
    c.ssrc = 0x5EC0DE00;
    c.now = Instant::from_millis(10'000);
    SdesSetup k;
    k.outbound = srtp::new_master_key(unhex(kKeyHex), unhex(kSaltHex));
    k.inbound = srtp::new_master_key(unhex(kKeyHex), unhex(kSaltHex));
    c.sdes = std::move(k);
    auto built = build(std::move(c), g);
    EXPECT_TRUE(built);
    return *built;
}

Bytes pcmu_packet(std::uint16_t sequence, std::uint32_t timestamp, const Samples& samples) {
    // Mu-law takes one byte per sample, so the payload has as many bytes as the frame has samples.
    Bytes payload(samples.size());
    media::g711::encode(media::g711::Law::MuLaw, samples, payload);
    rtp::RtpHeader h;
    h.payload = payload;
    h.sequence = sequence;
    h.timestamp = timestamp;
    h.ssrc = 0x0BADCAFE;
    Bytes packet(rtp::header_length(h));
    EXPECT_TRUE(rtp::write_header(h, packet));
    return packet;
}

// Each round protects a packet, sends it over loopback, lets our media receive it and pulls one
// frame of playout, so heard grows by 160 samples per packet.
TEST(LibSrtpMedia, ItsPacketsPlayAndATamperedTagIsRefused) {
    lb::Socket far = lb::udp_socket();
    UdpEnd ours;
    endpoint::IdentifierGenerator g{};
    ours.media = keyed_media(far.local(), g);
    LibSrtp sender(false);
    UdpLink link;
    Samples heard;
    for (int f = 0; f < 60; ++f) {
        Bytes packet = sender.protect(pcmu_packet(static_cast<std::uint16_t>(1000 + f), 160u * f,
                                                  tone(8000, 1004, -12, 160, 160u * f)));
        if (f == 30) {
            Bytes tampered = packet;
            // Flips a bit in the last byte, which is part of the tag. The altered copy goes ahead
            // of the intact packet because both share a sequence number; sent second, it could be
            // refused as a replay without its tag being the reason.
            tampered.back() ^= 0x01;
            lb::send_to(far, ours.address(), tampered);
            link.drain(ours, 50);
            EXPECT_EQ(link.outcomes.back(), ReceiveOutcome::SrtpRefused);
            EXPECT_EQ(reported_outcome(link.outcomes.back()), 2);
        }
        lb::send_to(far, ours.address(), packet);
        link.drain(ours, 50);
        Samples out(160);
        playback(*ours.media, out);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    // 61 outcomes are expected, one of them the refusal, so the limit leaves room for five of the
    // 60 good packets.
    EXPECT_GE(std::count(link.outcomes.begin(), link.outcomes.end(), ReceiveOutcome::Audio), 55);
    EXPECT_GE(aligned_snr(tone(8000, 1004, -12, heard.size()), heard, 1600, 1600), 35.0);
}

TEST(LibSrtpMedia, OurPacketsUnprotectInLibSrtp) {
    lb::Socket far = lb::udp_socket();
    UdpEnd ours;
    endpoint::IdentifierGenerator g{};
    ours.media = keyed_media(far.local(), g);
    LibSrtp receiver(true);
    UdpLink link;
    int good = 0;
    for (int f = 0; f < 20; ++f) {
        auto d = capture(*ours.media, tone(8000, 1004, -12, 160, 160u * f), link.now);
        ASSERT_TRUE(d && *d);
        link.send(ours, **d);
        auto got = lb::receive_datagram(far, 200);
        ASSERT_TRUE(got);
        // A refused packet does not stop the loop; it shows up as a shortfall in good at the end.
        if (receiver.unprotect(*got)) {
            auto header = rtp::parse_header(*got);
            ASSERT_TRUE(header);
            // The SSRC given in keyed_media must survive the round trip, and a payload of exactly
            // 160 bytes shows the tag was taken off.
            EXPECT_EQ(header->ssrc, 0x5EC0DE00u);
            EXPECT_EQ(header->payload.size(), 160u);
            ++good;
        }
    }
    EXPECT_EQ(good, 20);
}

}  // namespace
}  // namespace brenvo::call_media::interop
