// Received Opus payloads: the FEC probe reads the packet framing and the SILK
// header by hand, and the decoder wrapper must turn any refusal into an error.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/opus.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::media;
    const std::span<const std::uint8_t> packet(data, size);
    const bool fec = codec::opus_packet_has_fec(packet);
    check(!fec || (size >= 2 && data[0] < 128));

    static auto decoder = codec::opus_decoder_new(OpusRate::Hz48000, OpusFrameDuration::Us20000);
    check(decoder.has_value());
    std::array<std::int16_t, 5760> out{};
    if (auto n = codec::opus_decode(*decoder, packet, out)) {
        check(*n <= out.size());
    } else {
        // The buffer holds the longest packet, so only the packet can be at fault.
        check(n.error().kind() == CodecError::Kind::InvalidPacket);
    }
    auto rebuilt = codec::opus_decode_fec(*decoder, packet, std::span(out).first(960));
    check(rebuilt ? *rebuilt == 960 : rebuilt.error().kind() == CodecError::Kind::InvalidPacket);
    return 0;
}
