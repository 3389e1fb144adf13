// SRTP protect and unprotect of a 12-byte header + 160-byte payload (20 ms of G.711),
// ours against two floors in the same binary: what a careful user of OpenSSL's EVP
// gets for the same bytes (AES-128-GCM encrypt + tag; AES-128-CTR + HMAC-SHA1 with
// the key schedule and HMAC key reused), and libsrtp2 (Debian builds it on NSS, so it
// is a peer here rather than a speed anchor). Unprotect needs fresh indices: it runs
// over a batch protected beforehand (the packet copy is inside the timing), and the
// round trip gives protect and unprotect together.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <array>
#include <cstring>
#include <vector>

#include "rtp/srtp/protect.h"

namespace {

using namespace brenvo::srtp;

// G.711 carries one byte per sample at 8,000 samples a second, so 20 ms is 8,000 × 0.02 = 160
// bytes.
constexpr std::size_t kPayload = 160;

// Pairs one of our suites with the libsrtp2 function that fills in the matching policy, so both
// libraries run the same transform for the same benchmark argument.
struct SuiteRow {
    SrtpSuite suite;
    void (*policy)(srtp_crypto_policy_t*);
};
// The benchmark argument is an index into this table. Reordering it changes which rows stand
// against the raw EVP runs, and adding a row means widening the DenseRange(0, 4) registrations.
const SuiteRow kRows[] = {
    {SrtpSuite::AesCm80, srtp_crypto_policy_set_rtp_default},
    {SrtpSuite::AesCm32, srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32},
    {SrtpSuite::Aes256Cm80, srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80},
    {SrtpSuite::AeadAes128Gcm, srtp_crypto_policy_set_aes_gcm_128_16_auth},
    {SrtpSuite::AeadAes256Gcm, srtp_crypto_policy_set_aes_gcm_256_16_auth},
};

// Builds the master key followed directly by the master salt, as one run of bytes. The pattern is
// fixed, so sender, receiver and libsrtp2 get identical keys without sharing state. AES_CM_128
// takes 16 + 14 = 30 bytes, the last being 0x30 + 5 × 29 = 193; longer material passes 255 and
// wraps in the cast.
std::vector<std::uint8_t> material(SrtpSuite suite) {
    const SuiteInfo info = suite_info(suite);
    std::vector<std::uint8_t> m(info.key_length + info.salt_length);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(0x30 + 5 * i);
    return m;
}

SrtpMasterKey ours_key(SrtpSuite suite) {
    const auto m = material(suite);
    const std::size_t k = suite_info(suite).key_length;
    // The first key_length bytes become the key and everything after them the salt, matching the
    // layout made by material.
    return new_master_key(brenvo::ByteView(m).first(k), brenvo::ByteView(m).subspan(k));
}

// Writes a whole packet: RTP version 2, payload type 0, the sequence number high byte first
// (0x1234 becomes 0x12, 0x34), and a constant timestamp and SSRC. The loops call it for each
// packet because protection encrypts the payload where it lies, and this puts the plain bytes
// back.
void fill_packet(std::uint8_t* p, std::uint16_t seq) {
    const std::uint8_t header[12] = {0x80, 0x00, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                     0, 0, 0, 160, 0xCA, 0xFE, 0xF0, 0x0D};
    std::memcpy(p, header, 12);
    std::memset(p + 12, 0x5A, kPayload);
}

// Returns null when libsrtp2 won't create the session, which callers must test. The key vector
// must hold key then salt, and must stay alive through the srtp_create call since the policy
// stores only a pointer to it.
srtp_t libsrtp_session(SrtpSuite suite, bool inbound, std::vector<std::uint8_t>& key) {
    // srtp_init has to run before any session is created; the static makes it run once for the
    // whole process.
    static const bool initialised = srtp_init() == srtp_err_status_ok;
    (void)initialised;
    srtp_policy_t policy;
    // Zeroing also leaves the policy's next pointer null, which ends the list that srtp_create
    // walks.
    std::memset(&policy, 0, sizeof policy);
    for (const auto& row : kRows) {
        if (row.suite == suite) {
            row.policy(&policy.rtp);
            row.policy(&policy.rtcp);
        }
    }
    // A wildcard policy accepts whatever SSRC appears, but it is tied to one direction, which is
    // why the round trip needs two sessions.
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
    // The 32 spare bytes are room for the authentication tag that protection appends; the longest
    // tag among these suites is 16 bytes.
    std::vector<std::uint8_t> buf(12 + kPayload + 32);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        // The counter is 16 bits wide, so 65,535 is followed by 0. SRTP treats that as the next
        // rollover rather than a repeat, so long runs carry on with new packet indices.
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
    // Both directions get the same key material, which lets the session's receiving side open what
    // its own sending side has just protected.
    SrtpSession session = new_session(params, ours_key(suite), params, ours_key(suite));
    std::vector<std::uint8_t> buf(12 + kPayload + 32);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        fill_packet(buf.data(), seq++);
        auto n = protect_rtp(session.outbound, buf, 12 + kPayload);
        // If protection failed, an empty view is passed on, so the failure shows up as a refused
        // unprotect instead of needing a separate check.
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
    // A libsrtp2 build that lacks one of the suites fails at session creation, and that row is
    // then reported as skipped with the others still running.
    if (!tx) {
        state.SkipWithError("libsrtp2 refused the policy");
        return;
    }
    // srtp_protect writes the tag beyond the given length without being told the buffer's size, so
    // room for the longest trailer must be there.
    std::vector<std::uint8_t> buf(12 + kPayload + SRTP_MAX_TRAILER_LEN);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        fill_packet(buf.data(), seq++);
        // The length goes in and comes out through the same variable: 172 on entry, 182 on return
        // with a 10-byte tag. It therefore has to be set again for each packet.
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
        // By now len is the protected length left by srtp_protect, which is what the receiving
        // side needs in order to find the tag.
        if (srtp_unprotect(rx, buf.data(), &len) != srtp_err_status_ok) state.SkipWithError("unprotect refused");
    }
    srtp_dealloc(tx);
    srtp_dealloc(rx);
    state.SetLabel(std::string(suite_info(suite).sdp_name));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_OursUnprotect(benchmark::State& state) {
    const auto suite = kRows[state.range(0)].suite;
    SrtpParams params;
    params.suite = suite;
    constexpr std::size_t kBatch = 4096;
    // One slot is 12 + 160 + 32 = 204 bytes, so the batch of 4,096 takes 835,584 bytes. Each
    // packet's real length is kept separately because the tag size depends on the suite.
    constexpr std::size_t kSlot = 12 + kPayload + 32;
    std::vector<std::uint8_t> batch(kBatch * kSlot);
    std::vector<std::size_t> lengths(kBatch);
    auto make_session = [&] { return new_session(params, ours_key(suite), params, ours_key(suite)); };
    SrtpSession sender = make_session();
    // Slot i carries sequence number i. As 4,096 is well below 65,536, the numbers don't wrap and
    // the whole batch belongs to one rollover period.
    for (std::size_t i = 0; i < kBatch; ++i) {
        std::uint8_t* slot = batch.data() + i * kSlot;
        fill_packet(slot, static_cast<std::uint16_t>(i));
        auto n = protect_rtp(sender.outbound, brenvo::MutableByteView(slot, kSlot), 12 + kPayload);
        lengths[i] = n ? *n : 0;
    }
    SrtpSession receiver = make_session();
    std::vector<std::uint8_t> buf(kSlot);
    std::size_t i = 0;
    for (auto _ : state) {
        // Once the batch is used up, the receiver has seen all its indices and replay protection
        // would refuse them a second time. A new receiver with the same keys starts with no
        // history, so the batch can be played again, and building it isn't timed.
        if (i == kBatch) {
            state.PauseTiming();
            receiver = make_session();
            i = 0;
            state.ResumeTiming();
        }
        // Unprotecting works on the buffer it is given, so it gets a copy and the batch keeps its
        // protected bytes for the next pass.
        std::memcpy(buf.data(), batch.data() + i * kSlot, lengths[i]);
        auto m = unprotect_rtp(receiver, brenvo::MutableByteView(buf.data(), lengths[i]));
        if (!m) state.SkipWithError("unprotect refused");
        ++i;
    }
    state.SetLabel(std::string(suite_info(suite).sdp_name));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// Raw EVP AES-128-GCM over the same bytes: a fresh 12-byte IV per packet on a context
// keyed once, the header as AAD, the payload encrypted in place, the tag fetched.
void BM_EvpAes128GcmEncryptTag(benchmark::State& state) {
    const auto m = material(SrtpSuite::AeadAes128Gcm);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, m.data(), nullptr) != 1) {
        state.SkipWithError("EVP refused the key");
        return;
    }
    std::array<std::uint8_t, 12> iv{};
    // The material here is a 16-byte key and then a 12-byte salt, and the salt fills the whole IV
    // as its base value.
    std::memcpy(iv.data(), m.data() + 16, 12);
    std::vector<std::uint8_t> buf(12 + kPayload + 16);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        fill_packet(buf.data(), seq);
        // m[26] and m[27] are salt bytes 10 and 11, since the salt starts at offset 16. Mixing the
        // sequence number into the original salt, not into the previous IV, keeps packets
        // independent: for sequence number 1, iv[11] is 0xB7 ^ 1 = 0xB6.
        iv[10] = static_cast<std::uint8_t>(m[26] ^ (seq >> 8));
        iv[11] = static_cast<std::uint8_t>(m[27] ^ seq);
        ++seq;
        int n = 0;
        // Null cipher and key arguments keep what was set before the loop, so only the IV changes
        // and the key schedule isn't computed again.
        bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1;
        // With no output pointer, the update treats its 12 input bytes as additional authenticated
        // data: covered by the tag but not encrypted. This has to come before the payload.
        ok = ok && EVP_EncryptUpdate(ctx, nullptr, &n, buf.data(), 12) == 1;
        ok = ok && EVP_EncryptUpdate(ctx, buf.data() + 12, &n, buf.data() + 12, static_cast<int>(kPayload)) == 1;
        // For GCM the final call adds no ciphertext; it completes the tag, which can be fetched
        // only afterwards.
        ok = ok && EVP_EncryptFinal_ex(ctx, buf.data() + 12 + kPayload, &n) == 1;
        ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buf.data() + 12 + kPayload) == 1;
        if (!ok) state.SkipWithError("EVP GCM failed");
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetLabel("raw EVP AES-128-GCM");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// Raw EVP AES-128-CTR over the payload with a fresh IV on a context keyed once, then
// HMAC-SHA1 over header, payload and the 4-byte ROC with the key reused (EVP_MAC
// re-initialised without a key keeps its keyed state), tag cut to 80 bits.
void BM_EvpAes128CtrHmacSha1(benchmark::State& state) {
    const auto m = material(SrtpSuite::AesCm80);
    const std::array<std::uint8_t, 20> auth_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA1";
    // A size of 0 tells OpenSSL to measure the digest name as a terminated string. The parameter
    // points at the digest array, so that array must outlive the init call below.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!ctx || !mctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, m.data(), nullptr) != 1 ||
        EVP_MAC_init(mctx, auth_key.data(), auth_key.size(), params) != 1) {
        state.SkipWithError("EVP refused the keys");
        return;
    }
    std::array<std::uint8_t, 16> iv{};
    // The 14-byte salt fills iv[0] to iv[13] and leaves the last two bytes at zero as the block
    // counter. A 160-byte payload is ten AES blocks, so the counter runs from 0 to 9 and does not
    // carry into the bytes that hold the sequence number.
    std::memcpy(iv.data(), m.data() + 16, 14);
    const std::array<std::uint8_t, 4> roc = {0, 0, 0, 0};
    std::vector<std::uint8_t> buf(12 + kPayload + 10);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> tag{};
    std::uint16_t seq = 0;
    for (auto _ : state) {
        fill_packet(buf.data(), seq);
        // m[28] and m[29] are salt bytes 12 and 13, so the sequence number lands just above the
        // block counter.
        iv[12] = static_cast<std::uint8_t>(m[28] ^ (seq >> 8));
        iv[13] = static_cast<std::uint8_t>(m[29] ^ seq);
        ++seq;
        int n = 0;
        std::size_t tag_len = 0;
        bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1;
        ok = ok && EVP_EncryptUpdate(ctx, buf.data() + 12, &n, buf.data() + 12, static_cast<int>(kPayload)) == 1;
        ok = ok && EVP_MAC_init(mctx, nullptr, 0, nullptr) == 1;
        ok = ok && EVP_MAC_update(mctx, buf.data(), 12 + kPayload) == 1;
        ok = ok && EVP_MAC_update(mctx, roc.data(), roc.size()) == 1;
        ok = ok && EVP_MAC_final(mctx, tag.data(), &tag_len, tag.size()) == 1;
        if (!ok) state.SkipWithError("EVP CTR/HMAC failed");
        // HMAC-SHA1 yields 20 bytes, of which the first 10 go into the packet; that is why the
        // buffer has only 10 bytes beyond the payload.
        std::memcpy(buf.data() + 12 + kPayload, tag.data(), 10);
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(mac);
    EVP_CIPHER_CTX_free(ctx);
    state.SetLabel("raw EVP AES-128-CTR + HMAC-SHA1");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// Our SHA-1 compression, as chosen at run time and the portable one, per 64-byte block.
void BM_Sha1Compress(benchmark::State& state) {
    // The state is carried from one iteration to the next, so each call depends on the result of
    // the one before and the work can't be dropped or overlapped freely.
    brenvo::sha1::State st = brenvo::sha1::kInitialState;
    // Four blocks make 256 bytes, so the fill runs through each byte value from 0 to 255 once.
    std::array<std::uint8_t, 64 * 4> blocks{};
    for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<std::uint8_t>(i);
    const bool portable = state.range(0) == 0;
    // Without the extensions this row is skipped, since its result would be labelled as
    // accelerated when it wasn't.
    if (!portable && !brenvo::sha1::accelerated_available()) {
        state.SkipWithError("no x86 SHA extensions on this CPU");
        return;
    }
    for (auto _ : state) {
        if (portable) brenvo::sha1::compress_portable(st, blocks.data(), 4);
        else brenvo::sha1::compress(st, blocks.data(), 4);
        benchmark::DoNotOptimize(st);
    }
    state.SetLabel(portable ? "portable" : "x86 SHA extensions");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks.size()));
}

}  // namespace

// Rows 0 (AES_CM_128_HMAC_SHA1_80) and 3 (AEAD_AES_128_GCM) face the raw EVP rows.
BENCHMARK(BM_EvpAes128CtrHmacSha1);
BENCHMARK(BM_EvpAes128GcmEncryptTag);
// Arguments 0 to 4 cover the five suites in kRows.
BENCHMARK(BM_OursProtect)->DenseRange(0, 4);
BENCHMARK(BM_OursUnprotect)->DenseRange(0, 4);
// Argument 0 is the portable code and 1 the accelerated one.
BENCHMARK(BM_Sha1Compress)->DenseRange(0, 1);
BENCHMARK(BM_LibsrtpProtect)->DenseRange(0, 4);
BENCHMARK(BM_OursRoundTrip)->DenseRange(0, 4);
BENCHMARK(BM_LibsrtpRoundTrip)->DenseRange(0, 4);
