// The G.729 decoder over arbitrary payloads, losses and untransmitted frames:
// it writes exactly what the payload rules allow and its state stays in range.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/g729.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::media;
    G729Decoder decoder;
    std::array<std::int16_t, 480> out{};
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t op = data[pos++];
        switch (op & 3) {
            case 0:
                g729::conceal_frame(decoder, std::span<std::int16_t>(out).first<80>());
                break;
            case 1:
                g729::decode_untransmitted(decoder, std::span<std::int16_t>(out).first<80>());
                break;
            default: {
                const std::size_t len = std::min<std::size_t>(op >> 2, size - pos);
                const std::size_t capacity = (op & 1) ? out.size() : 160;
                const auto payload = std::span<const std::uint8_t>(data + pos, len);
                pos += len;
                const std::size_t frames = std::min(len / 10, capacity / 80);
                std::size_t expected = frames * 80;
                if (len % 10 == 2 && len / 10 <= capacity / 80 && expected + 80 <= capacity) expected += 80;
                check(g729::decode_packet(decoder, payload, std::span<std::int16_t>(out).first(capacity)) == expected);
                break;
            }
        }
        // Lag indices reach 19 (P1 = 0) and 144 (P2 = 31 above the highest range); both stay inside the history.
        check(decoder.prev_lag >= 19 && decoder.prev_lag <= 144);
        check(decoder.sharp >= 3277 && decoder.sharp <= 13017);
        check(decoder.last_was_speech <= 1);
        for (auto e : decoder.past_energy) check(e >= -15500 && e <= 15000);  // 20 log10 of the gain codebook range
    }
    return 0;
}
