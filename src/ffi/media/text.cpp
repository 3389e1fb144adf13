// brenvo_media_send_text, brenvo_media_poll_text and brenvo_media_receive_text:
// the call's real-time text, carried by the application on a socket of its own.

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/call_media/call_media.h"
#include "ffi/abi.h"
#include "ffi/media/frame.h"
#include "ffi/media/packet.h"
#include "ffi/status.h"

using brenvo::Result;
using brenvo::ffi::ApiError;
namespace media = brenvo::media;
namespace call_media = brenvo::call_media;

namespace {

// The largest datagram brenvo_media_receive_text accepts: 1500 bytes pass and 1501 are refused.
constexpr std::size_t kTextDatagramLimit = 1500;

}  // namespace

BrenvoStatus brenvo_media_send_text(BrenvoHandle handle, const char* text, std::uint64_t text_len) {
    return media::run_media_export(
        handle, media::MediaFrameOptions{},
        [&]() -> Result<void, ApiError> {
            // Tested before a string_view is made from the pointer, which must not be null when a
            // length comes with it.
            if (text == nullptr || text_len == 0) {
                return brenvo::fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "text is empty"));
            }
            // The whole text must be valid by itself. A caller that cuts its text into pieces must
            // cut between characters: the two bytes C3 A9 pass together, but C3 alone is refused.
            if (!brenvo::utf8::is_valid(std::string_view(text, static_cast<std::size_t>(text_len)))) {
                return brenvo::fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "text is not UTF-8"));
            }
            return {};
        },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            // No datagram is returned from here; the application gets the call's text datagrams
            // from brenvo_media_poll_text.
            auto sent = call_media::send_text(
                call.media, brenvo::ByteView(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(text_len)));
            if (!sent) return brenvo::fail(brenvo::status::from_media_error(sent.error()));
            return {};
        });
}

BrenvoStatus brenvo_media_poll_text(BrenvoHandle handle, std::uint64_t now_ms, brenvo_media_packet_t* packet) {
    brenvo_media_packet_t work{};
    std::size_t needed = 0;
    const BrenvoStatus status = media::run_media_export(
        handle, media::media_now(now_ms), [&]() { return media::take_packet_record(packet, work, needed); },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            // A call without a text stream answers OK with the length still at the 0 that
            // take_packet_record set, just as when no datagram is due.
            if (!call.media.text) return {};
            // A datagram that does not fit waits in the stream's held slot for the next poll.
            return media::poll_into(work, call.media.text->held, needed,
                                    [&] { return call_media::poll_text(call.media, call.now); });
        },
        [&]() { return brenvo::abi::write_media_packet(packet, work); });
    // `needed` lives outside the frame because it is read here, after the frame has ended. It
    // stays 0 unless a step found the data buffer too small or could not copy a datagram.
    return media::finish_packet_export(status, packet, work, needed);
}

BrenvoStatus brenvo_media_receive_text(BrenvoHandle handle, const std::uint8_t* data, std::uint64_t data_len,
                                       const char* from, std::uint64_t from_len, std::uint64_t now_ms,
                                       std::uint32_t* out_taken) {
    brenvo::SocketAddress source;
    bool taken = false;
    return media::run_media_export(
        handle, media::media_now(now_ms),
        [&]() -> Result<void, ApiError> {
            // The length is compared as 64 bits before it is narrowed to size_t. Where size_t has
            // 32 bits, 4294967297 would otherwise become 1 and look like a valid length.
            if (data == nullptr || data_len == 0 || data_len > kTextDatagramLimit) {
                return brenvo::fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                             fmt::format("data says it is {} bytes, and a datagram is 1 to {}",
                                                         data_len, kTextDatagramLimit)));
            }
            // The sender's address is required and is parsed before the engine sees any byte.
            auto address = brenvo::abi::read_address(from, static_cast<std::size_t>(from_len), "from");
            if (!address) return brenvo::fail(std::move(address.error()));
            source = *address;
            return {};
        },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            // A datagram the text stream does not take is no failure: the status stays OK, and
            // `out_taken` tells the two cases apart.
            taken = call_media::receive_text(call.media, brenvo::ByteView(data, static_cast<std::size_t>(data_len)),
                                             source, call.now);
            return {};
        },
        [&]() -> Result<void, ApiError> {
            if (out_taken != nullptr) *out_taken = taken ? 1 : 0;
            return {};
        });
}
