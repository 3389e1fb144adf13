// Real-time text receiving with arbitrary input: the bytes are cut into packets (a
// flag byte choosing T.140 or RED and a time step, a 16-bit sequence number, a length
// byte, then the payload) fed to a receiver that expires and drains as it goes; the
// whole input also goes through the two fmtp readers. Beyond not crashing: the
// waiting map and the queue stay within their bounds, and every character handed out
// is a Unicode scalar value outside the control ranges.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtp/text.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::uint8_t kT140 = 98;
constexpr std::uint8_t kRed = 100;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    using namespace brenvo::text;
    ReceiverSettings settings;
    settings.red_payload_type = kRed;
    settings.t140_payload_type = kT140;
    settings.max_waiting = 16;
    settings.max_queued = 64;
    TextReceiver r = new_receiver(settings);

    std::uint64_t now_ms = 0;
    std::size_t pos = 0;
    while (size - pos >= 4) {
        const std::uint8_t flags = data[pos];
        rtp::RtpHeader h;
        h.sequence = static_cast<std::uint16_t>(data[pos + 1] << 8 | data[pos + 2]);
        h.payload_type = (flags & 1) ? kRed : (flags & 2) ? 0 : kT140;
        const std::size_t length = std::min<std::size_t>(data[pos + 3], size - pos - 4);
        pos += 4;
        now_ms += (flags >> 2) * 25;
        (void)receive(r, h, ByteView(data + pos, length), Instant::from_millis(now_ms));
        pos += length;
        check(r.waiting.size() <= settings.max_waiting);
        check(r.queue.size() <= settings.max_queued);
        (void)expire(r, Instant::from_millis(now_ms));
        if (flags & 0x80) {
            while (auto item = next_received(r)) {
                if (item->kind != ReceivedText::Kind::Char) continue;
                const char32_t c = item->ch;
                check(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
                check(c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0xFEFF && c != 0x2028 && c != 0x2029);
            }
        }
    }
    (void)expire(r, Instant::max());
    check(r.waiting.empty());

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_cps(text);
    (void)parse_red_fmtp(text, size > 0 ? data[0] : 0);
    return 0;
}
