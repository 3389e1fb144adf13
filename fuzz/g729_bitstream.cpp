// The G.729 speech-frame field reader: every 80-bit pattern unpacks into the
// 15 fields within their widths and packs back to the same octets.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "media/g729.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::media;
    for (std::size_t at = 0; at + 10 <= size; at += 10) {
        std::array<std::uint8_t, 10> frame{};
        std::memcpy(frame.data(), data + at, 10);
        const G729Parameters p = g729::unpack_frame(frame);
        check(p.received == 1);
        check(p.l0 >= 0 && p.l0 < 2 && p.l1 >= 0 && p.l1 < 128 && p.l2 >= 0 && p.l2 < 32 && p.l3 >= 0 && p.l3 < 32);
        check(p.p1 >= 0 && p.p1 < 256 && p.p0 >= 0 && p.p0 < 2 && p.p2 >= 0 && p.p2 < 32);
        check(p.c1 >= 0 && p.c1 < 8192 && p.c2 >= 0 && p.c2 < 8192 && p.s1 >= 0 && p.s1 < 16 && p.s2 >= 0 && p.s2 < 16);
        check(p.ga1 >= 0 && p.ga1 < 8 && p.ga2 >= 0 && p.ga2 < 8 && p.gb1 >= 0 && p.gb1 < 16 && p.gb2 >= 0 && p.gb2 < 16);
        std::array<std::uint8_t, 10> again{};
        g729::pack_frame(p, again);
        check(again == frame);
    }
    return 0;
}
