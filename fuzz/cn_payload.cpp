// Received RFC 3389 comfort-noise payloads.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/comfort_noise.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::media;
    const auto p = cn::parse(std::span<const std::uint8_t>(data, size));
    check(p.has_value() == (size > 0));
    if (!p) return 0;
    check(p->level <= 127);
    // One byte is the level and the rest are coefficients, capped at 16: a size of 1 gives 0, 11
    // gives 10, and both 17 and 40 give 16.
    check(p->coefficient_count == (size - 1 < 16 ? size - 1 : 16));
    ComfortNoise noise;
    cn::receive(noise, *p);
    std::array<std::int16_t, 160> out{};
    cn::generate(noise, out);
    return 0;
}
