// What the audio device engine reads from the platform: wave formats as the
// device reports them, captured sample bytes, wide device names, and the packed
// device-change events. Nothing may crash, and what comes out stays in range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "audio/error.h"
#include "audio/wasapi/format.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::audio;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            // A format, then capture bytes in it, then the same samples rendered back.
            auto f = wasapi::read_format(rest);
            if (!f) return 0;
            auto d = wasapi::classify(*f);
            if (!d) {
                check(!d.error().message().empty());
                return 0;
            }
            check(d->channels >= 1 && d->channels <= 64 && d->rate >= 8000 && d->rate <= 384000);
            const auto body = rest.size() > 40 ? rest.subspan(40) : std::span<const std::uint8_t>();
            std::vector<std::int16_t> mono(body.size() / d->frame_bytes());
            wasapi::capture_to_mono(body, *d, mono);
            std::vector<std::uint8_t> back(mono.size() * d->frame_bytes());
            wasapi::mono_to_render(mono, *d, back);
            std::vector<std::int16_t> again(mono.size());
            wasapi::capture_to_mono(back, *d, again);
            check(again == mono);
            break;
        }
        case 1: {
            std::vector<char16_t> units(rest.size() / 2 + 1, 0);
            for (std::size_t i = 0; i + 1 < rest.size(); i += 2) units[i / 2] = static_cast<char16_t>(rest[i] | (rest[i + 1] << 8));
            const std::string text = wasapi::utf16_to_utf8(units.data());
            // Valid UTF-8 out: no lone continuation or truncated sequence.
            for (std::size_t i = 0; i < text.size();) {
                const auto c = static_cast<unsigned char>(text[i]);
                const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                check(c < 0x80 || c >= 0xC2);
                check(i + n <= text.size());
                for (std::size_t k = 1; k < n; ++k) check((static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80);
                i += n;
            }
            break;
        }
        case 2: {
            if (rest.size() < 8) return 0;
            std::uint64_t e = 0;
            std::memcpy(&e, rest.data(), 8);
            const AudioEventRecord r = to_record(e);
            check(r.change >= 1 && r.change <= 256);
            check(r.origin == 1 || r.origin == 2);
            check(r.role == 0 || r.direction == 0);
            break;
        }
        default: {
            if (rest.size() < 12) return 0;
            std::uint32_t v[3];
            std::memcpy(v, rest.data(), 12);
            const auto p = wasapi::rescale_period(v[0], v[1], v[2]);
            if (v[0] == v[2]) {
                // The same rate keeps the period as asked: the open check has bounded it already.
                check(p == wasapi::Period{v[2], v[1]});
            } else if (p) {
                check(p->frames >= 1 && p->frames <= p->rate && p->rate == v[2]);
            }
            break;
        }
    }
    return 0;
}
