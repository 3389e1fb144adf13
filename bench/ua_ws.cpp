// SIP over WebSocket framing: one message written as this end's masked text
// frame and one read from a server's unmasked text frame (UTF-8 checked), per
// iteration, at 64 KiB and at 1 KiB. The bytes counted are the payload's, once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ua/websocket/frame.h"

namespace {

using namespace brenvo;
using namespace brenvo::websocket;

// A SIP-like text payload of `size` bytes: printable ASCII lines.
std::vector<std::uint8_t> text_payload(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = (i % 64 == 63) ? '\n' : static_cast<std::uint8_t>('a' + i % 26);
    return out;
}

// A server's frame: FIN, text, unmasked, with the minimal length form.
std::vector<std::uint8_t> server_frame(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> f{0x81};
    const std::size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
        f.push_back(126);
        f.push_back(static_cast<std::uint8_t>(n >> 8));
        f.push_back(static_cast<std::uint8_t>(n));
    } else {
        f.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

void BM_WriteAndRead(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> payload = text_payload(size);
    const std::vector<std::uint8_t> incoming = server_frame(payload);
    MaskGenerator masks("bench-ws");
    FrameReader reader;
    std::vector<std::uint8_t> out;
    out.reserve(size + 14);
    for (auto _ : state) {
        out.clear();
        append_frame(out, Opcode::Text, ByteView(payload.data(), payload.size()), masks.next_key());
        benchmark::DoNotOptimize(out.data());
        reader.feed(ByteView(incoming.data(), incoming.size()));
        auto item = reader.next();
        if (!item || !*item) {
            state.SkipWithError("the reader gave no message");
            return;
        }
        benchmark::DoNotOptimize(std::get<DataMessage>(**item).payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["messages_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteAndRead)->Arg(64 * 1024)->Arg(1024);

}  // namespace
