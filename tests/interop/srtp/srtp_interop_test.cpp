// Our SRTP against libsrtp2: each side protects, the other unprotects, for every
// suite both implement, across a rollover-counter wrap, with and without an MKI,
// and with replays refused on both sides.

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "rtp/srtp/protect.h"

namespace brenvo::srtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ties one of our suites to the libsrtp2 policy setters that describe it. RTP and RTCP have
// separate setters because a suite with a 32-bit RTP tag still authenticates SRTCP with 80 bits,
// as the two "32" rows of the table show.
struct SuiteCase {
    SrtpSuite suite;
    void (*rtp_policy)(srtp_crypto_policy_t*);
    void (*rtcp_policy)(srtp_crypto_policy_t*);
};

const SuiteCase kSuites[] = {
    {SrtpSuite::AesCm80, srtp_crypto_policy_set_rtp_default, srtp_crypto_policy_set_rtp_default},
    {SrtpSuite::AesCm32, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32, srtp_crypto_policy_set_rtp_default},
    {SrtpSuite::Aes256Cm80, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80},
    {SrtpSuite::Aes256Cm32, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80},
    {SrtpSuite::AeadAes128Gcm, srtp_crypto_policy_set_aes_gcm_128_16_auth, srtp_crypto_policy_set_aes_gcm_128_16_auth},
    {SrtpSuite::AeadAes256Gcm, srtp_crypto_policy_set_aes_gcm_256_16_auth, srtp_crypto_policy_set_aes_gcm_256_16_auth},
};

// Has to equal bytes 8 to 11 of the packets rtp() builds, since the receiver's state is looked up
// under it.
constexpr std::uint32_t kSsrc = 0xCAFEF00D;
// The same MKI that params() gives our side as the number 0x00072A in 3 bytes, high byte first.
// Change both together, or neither side finds the other's key.
const std::uint8_t kMkiBytes[3] = {0x00, 0x07, 0x2A};

// One libsrtp2 context working in a single direction. It owns the context and frees it once, hence
// no copying.
class Peer {
public:
    Peer(const SuiteCase& c, Bytes key_and_salt, bool inbound, bool with_mki) : material_(std::move(key_and_salt)) {
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        c.rtp_policy(&policy.rtp);
        c.rtcp_policy(&policy.rtcp);
        // A wildcard source lets the context take up the stream at its first packet, without being
        // told the SSRC.
        policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
        policy.window_size = 128;
        // An MKI can only be given through the list of master keys; without one the plain key
        // pointer is enough. Both routes point into members, so the bytes outlive the
        // constructor's argument.
        if (with_mki) {
            mki_ = Bytes(std::begin(kMkiBytes), std::end(kMkiBytes));
            master_.key = material_.data();
            master_.mki_id = mki_.data();
            master_.mki_size = static_cast<unsigned>(mki_.size());
            keys_[0] = &master_;
            policy.keys = keys_;
            policy.num_master_keys = 1;
        } else {
            policy.key = material_.data();
        }
        // A constructor cannot return the result, so it is kept for status(), which the tests
        // assert before the first packet.
        status_ = srtp_create(&ctx_, &policy);
        with_mki_ = with_mki;
    }
    ~Peer() {
        if (ctx_) srtp_dealloc(ctx_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    srtp_err_status_t status() const { return status_; }

    srtp_err_status_t protect(Bytes& pkt, bool rtcp) {
        int len = static_cast<int>(pkt.size());
        // libsrtp2 appends in place and does not know the vector's size, so room for the longest
        // tag and MKI is made first, plus 4 bytes for the index word SRTCP adds. The length it
        // reports then trims the excess; a failure leaves the packet empty.
        pkt.resize(pkt.size() + SRTP_MAX_TRAILER_LEN + 4);
        const auto st = rtcp ? srtp_protect_rtcp_mki(ctx_, pkt.data(), &len, with_mki_, 0)
                             : srtp_protect_mki(ctx_, pkt.data(), &len, with_mki_, 0);
        pkt.resize(st == srtp_err_status_ok ? static_cast<std::size_t>(len) : 0);
        return st;
    }
    srtp_err_status_t unprotect(Bytes& pkt, bool rtcp) {
        int len = static_cast<int>(pkt.size());
        const auto st = rtcp ? srtp_unprotect_rtcp_mki(ctx_, pkt.data(), &len, with_mki_)
                             : srtp_unprotect_mki(ctx_, pkt.data(), &len, with_mki_);
        // On failure the size stays as it was, but the bytes may already have been altered in
        // place.
        if (st == srtp_err_status_ok) pkt.resize(static_cast<std::size_t>(len));
        return st;
    }

private:
    Bytes material_;
    Bytes mki_;
    srtp_master_key_t master_{};
    srtp_master_key_t* keys_[1] = {nullptr};
    srtp_t ctx_ = nullptr;
    srtp_err_status_t status_ = srtp_err_status_fail;
    bool with_mki_ = false;
};

// 0x91 is version 2 with the extension bit and a CSRC count of 1, so the header is 12 + 4 + 8 = 24
// bytes and the packet 184. The payload varies with the low byte of the sequence number: for 65533
// it starts with 0xFD.
Bytes rtp(std::uint16_t seq) {
    Bytes p = {0x91, 0x00, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0x00, 0x01, 0x02, 0x03,
               0xCA, 0xFE, 0xF0, 0x0D,
               // one CSRC and a one-byte header extension
               0x01, 0x02, 0x03, 0x04, 0xBE, 0xDE, 0x00, 0x01, 0x10, 0x55, 0x00, 0x00};
    for (int i = 0; i < 160; ++i) p.push_back(static_cast<std::uint8_t>(i ^ seq));
    return p;
}

Bytes rtcp(std::uint8_t n) {
    // The length field counts 32-bit words less one: 6 means 28 bytes, the 8 here and the 20 the
    // loop adds. Changing the loop means changing the field.
    Bytes p = {0x80, 200, 0x00, 0x06, 0xCA, 0xFE, 0xF0, 0x0D};
    for (int i = 0; i < 20; ++i) p.push_back(static_cast<std::uint8_t>(i + n));
    return p;
}

class Interop : public ::testing::TestWithParam<std::tuple<SuiteCase, bool>> {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(srtp_init(), srtp_err_status_ok); }

    SrtpParams params() const {
        SrtpParams p;
        p.suite = std::get<0>(GetParam()).suite;
        if (std::get<1>(GetParam())) p.mki = new_mki(0x00072A, 3);
        return p;
    }
    // libsrtp2 (2.5) looks for an SRTCP packet's MKI in front of the SRTP tag length
    // rather than the 10-byte SRTCP tag, so it refuses even its own SRTCP packets
    // with an MKI under the 32-bit suites. Checked here rather than assumed.
    bool libsrtp_misreads_srtcp_mki() const {
        // Runs libsrtp2 against itself. Only a bad-MKI result counts as the misreading; another
        // failure returns false, so the SRTCP checks still run and report it.
        if (!std::get<1>(GetParam())) return false;
        Peer tx(std::get<0>(GetParam()), material(), false, true);
        Peer rx(std::get<0>(GetParam()), material(), true, true);
        Bytes pkt = rtcp(9);
        if (tx.protect(pkt, true) != srtp_err_status_ok) return false;
        return rx.unprotect(pkt, true) == srtp_err_status_bad_mki;
    }
    // Key followed by salt, the joined form libsrtp2 takes; ours() splits the same bytes at the
    // key length. Values are fixed and wrap at 256.
    Bytes material() const {
        const SuiteInfo info = suite_info(std::get<0>(GetParam()).suite);
        Bytes m(info.key_length + info.salt_length);
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(0x30 + 5 * i);
        return m;
    }
    SrtpMasterKey ours() const {
        const Bytes m = material();
        const std::size_t k = suite_info(std::get<0>(GetParam()).suite).key_length;
        return new_master_key(ByteView(m).first(k), ByteView(m).subspan(k));
    }
};

// Crosses the wrap from 65535 to 0, where each side must raise its rollover counter from 0 to 1
// unprompted, as the counter is not sent.
const std::uint16_t kSeqs[] = {65533, 65534, 65535, 0, 1, 2};

TEST_P(Interop, OursToLibsrtp) {
    SrtpContext tx = new_context(params(), ours());
    Peer rx(std::get<0>(GetParam()), material(), true, std::get<1>(GetParam()));
    ASSERT_EQ(rx.status(), srtp_err_status_ok);
    for (const std::uint16_t seq : kSeqs) {
        const Bytes plain = rtp(seq);
        Bytes buf = plain;
        // Spare room for what protection appends: at most a 16-byte tag, the 3-byte MKI and, for
        // SRTCP, 4 bytes of index.
        buf.resize(plain.size() + 40);
        auto n = protect_rtp(tx, buf, plain.size());
        ASSERT_TRUE(n) << n.error().debug();
        buf.resize(*n);
        // Unprotecting overwrites the buffer, so the replay needs its own copy of the protected
        // bytes.
        Bytes copy = buf;
        ASSERT_EQ(rx.unprotect(buf, false), srtp_err_status_ok) << seq;
        EXPECT_EQ(buf, plain);
        EXPECT_EQ(rx.unprotect(copy, false), srtp_err_status_replay_fail);
    }
    EXPECT_EQ(tx.send.roc, 1u);
    // Placed after the RTP loop so that the RTP half is still checked for these suites.
    if (libsrtp_misreads_srtcp_mki()) GTEST_SKIP() << "libsrtp2 cannot read SRTCP with an MKI under a 32-bit SRTP tag";
    for (std::uint8_t i = 0; i < 4; ++i) {
        const Bytes plain = rtcp(i);
        Bytes buf = plain;
        buf.resize(plain.size() + 40);
        auto n = protect_rtcp(tx, buf, plain.size());
        ASSERT_TRUE(n);
        buf.resize(*n);
        Bytes copy = buf;
        ASSERT_EQ(rx.unprotect(buf, true), srtp_err_status_ok) << int(i);
        EXPECT_EQ(buf, plain);
        EXPECT_EQ(rx.unprotect(copy, true), srtp_err_status_replay_fail);
    }
}

TEST_P(Interop, LibsrtpToOurs) {
    Peer tx(std::get<0>(GetParam()), material(), false, std::get<1>(GetParam()));
    ASSERT_EQ(tx.status(), srtp_err_status_ok);
    SrtpSession rx = new_session(params(), ours(), params(), ours());
    for (const std::uint16_t seq : kSeqs) {
        const Bytes plain = rtp(seq);
        Bytes buf = plain;
        ASSERT_EQ(tx.protect(buf, false), srtp_err_status_ok);
        Bytes copy = buf;
        auto n = unprotect_rtp(rx, buf);
        ASSERT_TRUE(n) << seq << " " << n.error().debug();
        // Our unprotect returns the plain length and leaves the vector's size alone, so only the
        // first *n bytes are compared.
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), plain);
        auto again = unprotect_rtp(rx, copy);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, SrtpError::Kind::Replayed);
    }
    EXPECT_EQ(lookup_srtp(rx.inbound.state, kSsrc).roc, 1u);
    for (std::uint8_t i = 0; i < 4; ++i) {
        const Bytes plain = rtcp(i);
        Bytes buf = plain;
        ASSERT_EQ(tx.protect(buf, true), srtp_err_status_ok);
        Bytes copy = buf;
        auto n = unprotect_rtcp(rx, buf);
        ASSERT_TRUE(n) << n.error().debug();
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), plain);
        auto again = unprotect_rtcp(rx, copy);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind, SrtpError::Kind::Replayed);
    }
}

std::string name_of(const ::testing::TestParamInfo<std::tuple<SuiteCase, bool>>& info) {
    return std::string(suite_info(std::get<0>(info.param).suite).sdp_name) + (std::get<1>(info.param) ? "_Mki" : "");
}

// Six suites, each without and with an MKI, give 12 runs of each test.
INSTANTIATE_TEST_SUITE_P(Suites, Interop, ::testing::Combine(::testing::ValuesIn(kSuites), ::testing::Bool()), name_of);

}  // namespace
}  // namespace brenvo::srtp
