// SRTP protect and unprotect of a 160-byte payload (20 ms of G.711), ours against
// libsrtp2 in the same binary. Unprotect needs fresh indices, so it is measured as a
// round trip (protect then unprotect); the protect-only run gives its share.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <vector>

#include "rtp/srtp/protect.h"

namespace {

using namespace brenvo::srtp;

constexpr std::size_t kPayload = 160;

struct SuiteRow {
    SrtpSuite suite;
    void (*policy)(srtp_crypto_policy_t*);
};
const SuiteRow kRows[] = {
    {SrtpSuite::AesCm80, srtp_crypto_policy_set_rtp_default},
    {SrtpSuite::AesCm32, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32},
    {SrtpSuite::Aes256Cm80, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80},
    {SrtpSuite::AeadAes128Gcm, srtp_crypto_policy_set_aes_gcm_128_16_auth},
    {SrtpSuite::AeadAes256Gcm, srtp_crypto_policy_set_aes_gcm_256_16_auth},
};

std::vector<std::uint8_t> material(SrtpSuite suite) {
    const SuiteInfo info = suite_info(suite);
    std::vector<std::uint8_t> m(info.key_length + info.salt_length);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(0x30 + 5 * i);
    return m;
}

SrtpMasterKey ours_key(SrtpSuite suite) {
    const auto m = material(suite);
    const std::size_t k = suite_info(suite).key_length;
    return new_master_key(brenvo::ByteView(m).first(k), brenvo::ByteView(m).subspan(k));
}

void fill_packet(std::uint8_t* p, std::uint16_t seq) {
    const std::uint8_t header[12] = {0x80, 0x00, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                     0, 0, 0, 160, 0xCA, 0xFE, 0xF0, 0x0D};
    std::memcpy(p, header, 12);
    std::memset(p + 12, 0x5A, kPayload);
}

srtp_t libsrtp_session(SrtpSuite suite, bool inbound, std::vector<std::uint8_t>& key) {
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    (void)initialised;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    for (const auto& row : kRows) {
        if (row.suite == suite) {
            row.policy(&policy.rtp);
            row.policy(&policy.rtcp);
        }
    }
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = key.data();
    policy.window_size = 128;
    srtp_t s = nullptr;
    if (srtp_create(&s, &policy) != srtp_err_status_ok) return nullptr;
    return s;
}

void BM_OursProtect(benchmark::State& state) {
    const auto suite = kRows[state.range(0)].suite;
    SrtpParams params;
    params.suite = suite;
    SrtpContext ctx = new_context(params, ours_key(suite));
    std::vector<std::uint8_t> buf(12 + kPayload + 32);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        fill_packet(buf.data(), seq++);
        auto n = protect_rtp(ctx, buf, 12 + kPayload);
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(std::string(suite_info(suite).sdp_name));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_OursRoundTrip(benchmark::State& state) {
    const auto suite = kRows[state.range(0)].suite;
    SrtpParams params;
    params.suite = suite;
    SrtpSession session = new_session(params, ours_key(suite), params, ours_key(suite));
    std::vector<std::uint8_t> buf(12 + kPayload + 32);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        fill_packet(buf.data(), seq++);
        auto n = protect_rtp(session.outbound, buf, 12 + kPayload);
        auto m = unprotect_rtp(session, brenvo::MutableByteView(buf.data(), n ? *n : 0));
        if (!m) state.SkipWithError("unprotect refused");
    }
    state.SetLabel(std::string(suite_info(suite).sdp_name));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_LibsrtpProtect(benchmark::State& state) {
    const auto suite = kRows[state.range(0)].suite;
    auto key = material(suite);
    srtp_t tx = libsrtp_session(suite, false, key);
    if (!tx) {
        state.SkipWithError("libsrtp2 refused the policy");
        return;
    }
    std::vector<std::uint8_t> buf(12 + kPayload + SRTP_MAX_TRAILER_LEN);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        fill_packet(buf.data(), seq++);
        int len = 12 + kPayload;
        benchmark::DoNotOptimize(srtp_protect(tx, buf.data(), &len));
    }
    srtp_dealloc(tx);
    state.SetLabel(std::string(suite_info(suite).sdp_name));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_LibsrtpRoundTrip(benchmark::State& state) {
    const auto suite = kRows[state.range(0)].suite;
    auto key = material(suite);
    srtp_t tx = libsrtp_session(suite, false, key);
    srtp_t rx = libsrtp_session(suite, true, key);
    if (!tx || !rx) {
        state.SkipWithError("libsrtp2 refused the policy");
        return;
    }
    std::vector<std::uint8_t> buf(12 + kPayload + SRTP_MAX_TRAILER_LEN);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        fill_packet(buf.data(), seq++);
        int len = 12 + kPayload;
        (void)srtp_protect(tx, buf.data(), &len);
        if (srtp_unprotect(rx, buf.data(), &len) != srtp_err_status_ok) state.SkipWithError("unprotect refused");
    }
    srtp_dealloc(tx);
    srtp_dealloc(rx);
    state.SetLabel(std::string(suite_info(suite).sdp_name));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

}  // namespace

BENCHMARK(BM_OursProtect)->DenseRange(0, 4);
BENCHMARK(BM_LibsrtpProtect)->DenseRange(0, 4);
BENCHMARK(BM_OursRoundTrip)->DenseRange(0, 4);
BENCHMARK(BM_LibsrtpRoundTrip)->DenseRange(0, 4);
