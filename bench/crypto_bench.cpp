// Crypto adapter hot paths: AES keystream blocks, a GCM-sealed media packet, and the
// library's own SHA-256 against OpenSSL's in the same binary.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include <openssl/sha.h>

#include "crypto/aes.h"
#include "crypto/digest.h"
#include "crypto/gcm.h"

namespace {

using brenvo::ByteView;
using brenvo::MutableByteView;

// Repeatable filler: 17, 148, then 279 - 256 = 23. As 131 is odd, all 256 byte values occur before
// the sequence repeats.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 17);
    return out;
}

void BM_AesEncryptBlocks(benchmark::State& state) {
    // The argument is the key length in bytes, 16 for AES-128 and 32 for AES-256. The key is set
    // up once, outside the timed loop.
    const auto key = pattern(static_cast<std::size_t>(state.range(0)));
    auto aes = brenvo::crypto::AesBlockCipher::create(key);
    if (!aes) {
        state.SkipWithError("key refused");
        return;
    }
    // 1024 bytes are 64 whole AES blocks, encrypted in one call, so the cost of the call is spread
    // over many blocks.
    const auto in = pattern(1024);
    std::vector<std::uint8_t> out(in.size());
    for (auto _ : state) {
        aes->encrypt_blocks(in, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_AesEncryptBlocks)->Arg(16)->Arg(32)->ArgName("key_bytes");

void BM_AesGcmSealPacket(benchmark::State& state) {
    const auto key = pattern(static_cast<std::size_t>(state.range(0)));
    auto gcm = brenvo::crypto::AesGcm::create(key);
    if (!gcm) {
        state.SkipWithError("key refused");
        return;
    }
    const auto header = pattern(12);  // RTP header as AAD
    const auto payload = pattern(160);
    std::vector<std::uint8_t> out(payload.size());
    std::array<std::uint8_t, 16> tag{};
    std::array<std::uint8_t, 12> nonce{};
    std::uint32_t seq = 0;
    for (auto _ : state) {
        // The counter's low 16 bits go into the last two nonce bytes, high byte first, so the
        // nonce changes from packet to packet: seq 258 gives nonce[10] = 1 and nonce[11] = 2.
        nonce[11] = static_cast<std::uint8_t>(++seq);
        nonce[10] = static_cast<std::uint8_t>(seq >> 8);
        auto r = gcm->seal(nonce, header, payload, out, tag);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(tag.data());
    }
    // Throughput counts the 160 payload bytes alone, though the 12 header bytes are authenticated
    // in the same call.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 160);
}
BENCHMARK(BM_AesGcmSealPacket)->Arg(16)->Arg(32)->ArgName("key_bytes");

void BM_Sha256Ours(benchmark::State& state) {
    const auto msg = pattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto d = brenvo::digest::sha256(msg);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Padding adds at least 9 bytes, so these sizes hash 2, 17 and 129 blocks of 64 bytes; the
// shortest message shows that overhead most. The OpenSSL rows must keep the same sizes to stay
// comparable.
BENCHMARK(BM_Sha256Ours)->Arg(64)->Arg(1024)->Arg(8192);

void BM_Sha256OpenSsl(benchmark::State& state) {
    const auto msg = pattern(static_cast<std::size_t>(state.range(0)));
    std::array<std::uint8_t, 32> d{};
    for (auto _ : state) {
        SHA256(msg.data(), msg.size(), d.data());
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(1024)->Arg(8192);

void BM_HmacSha256Ours(benchmark::State& state) {
    const auto key = pattern(20);
    const auto msg = pattern(static_cast<std::size_t>(state.range(0)));
    // Keyed once before the loop, so the key setup is not timed. Each pass reuses the object,
    // which relies on finish() leaving it ready for the next message under the same key.
    brenvo::hmac::HmacSha256 mac(key);
    for (auto _ : state) {
        mac.update(msg);
        auto t = mac.finish();
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HmacSha256Ours)->Arg(160);

}  // namespace
