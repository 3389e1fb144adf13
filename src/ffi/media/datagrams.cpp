// brenvo_media_receive, brenvo_media_poll_transmit and brenvo_media_poll_rtcp.

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "engine/call_media/call_media.h"
#include "ffi/abi.h"
#include "ffi/address_memo.h"
#include "ffi/media/frame.h"
#include "ffi/media/packet.h"

using brenvo::Result;
using brenvo::ffi::ApiError;
namespace media = brenvo::media;
namespace call_media = brenvo::call_media;

namespace {

// Takes datagrams in from the application and hands out the ones a call's media wants sent. The
// receive path checks the bytes and the source address before the handle is looked up, then gives
// the engine a private copy under the media's lock. Both polls go through one helper and differ in
// the engine call and held slot they use. Results gather in locals and reach the caller after the
// lock is released, on success only.
constexpr std::size_t kDatagramLimit = 1500;
// RTCP packet types 192 to 223 share the second byte's range 64 to 95 with RTP
// payload types (RFC 5761); compound RTCP may be longer than one MTU.
constexpr std::size_t kRtcpDatagramLimit = 8192;

// The mask drops the top bit, which in RTP is the marker. A second byte of 200 becomes 72 and gets
// 8192 bytes; 239, payload type 111 with the marker set, becomes 111 and gets 1500. One byte has
// no type to read, so it keeps the smaller limit. The caller must have ruled out null.
std::size_t datagram_limit(const std::uint8_t* data, std::size_t len) {
    if (len >= 2) {
        const unsigned type = data[1] & 0x7Fu;
        if (type >= 64 && type <= 95) return kRtcpDatagramLimit;
    }
    return kDatagramLimit;
}

enum class PollKind { Transmit, Rtcp };

BrenvoStatus poll(BrenvoHandle handle, std::uint64_t now_ms, brenvo_media_packet_t* packet, PollKind kind) {
    brenvo_media_packet_t work{};
    std::size_t needed = 0;
    const BrenvoStatus status = media::run_media_export(
        handle, media::media_now(now_ms),
        [&]() { return media::take_packet_record(packet, work, needed); },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            switch (kind) {
                case PollKind::Transmit:
                    // This is the same slot in which capture and mix leave a packet that did not
                    // fit, so such a packet comes out through this poll.
                    return media::poll_into(work, call.media.held_transmit, needed,
                                            [&] { return call_media::poll_transmit(call.media, call.now); });
                case PollKind::Rtcp:
                    return media::poll_into(work, call.media.held_rtcp, needed,
                                            [&] { return call_media::poll_rtcp(call.media, call.now); });
            }
            return {};
        },
        [&]() { return brenvo::abi::write_media_packet(packet, work); });
    // Runs whatever the status, because a failed export skips the write above and the needed size
    // has still to be dealt with.
    return media::finish_packet_export(status, packet, work, needed);
}

}  // namespace

BrenvoStatus brenvo_media_receive(BrenvoHandle handle, const std::uint8_t* data, std::size_t data_len,
                                  const char* from, std::size_t from_len, std::uint64_t now_ms,
                                  std::uint32_t* out_outcome) {
    brenvo::SocketAddress source;
    std::uint32_t outcome = 0;
    return media::run_media_export(
        handle, media::media_now(now_ms),
        [&]() -> Result<void, ApiError> {
            // Must come first, since datagram_limit reads the second byte.
            if (data == nullptr) return brenvo::fail(brenvo::ffi::null_argument("data"));
            const std::size_t limit = datagram_limit(data, data_len);
            // This bound is also what keeps the copy below inside its array, as neither limit
            // exceeds kRtcpDatagramLimit.
            if (data_len == 0 || data_len > limit) {
                return brenvo::fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                             fmt::format("data says it is {} bytes, and a datagram is 1 to {}",
                                                         data_len, limit)));
            }
            auto address = brenvo::abi::read_address_remembered(from, from_len, "from");
            if (!address) return brenvo::fail(std::move(address.error()));
            source = *address;
            return {};
        },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            // The receive path unprotects in place; the caller's bytes stay as they were.
            std::array<std::uint8_t, kRtcpDatagramLimit> copy;
            // The array starts uninitialised, so the view passed on covers just the data_len bytes
            // copied here.
            std::memcpy(copy.data(), data, data_len);
            const call_media::ReceiveOutcome received =
                call_media::receive(call.media, brenvo::MutableByteView(copy.data(), data_len), source, call.now);
            outcome = call_media::reported_outcome(received);
            return {};
        },
        [&]() -> Result<void, ApiError> {
            // The outcome is optional, and a failed call leaves the caller's value untouched.
            if (out_outcome != nullptr) *out_outcome = outcome;
            return {};
        });
}

BrenvoStatus brenvo_media_poll_transmit(BrenvoHandle handle, std::uint64_t now_ms, brenvo_media_packet_t* packet) {
    return poll(handle, now_ms, packet, PollKind::Transmit);
}

BrenvoStatus brenvo_media_poll_rtcp(BrenvoHandle handle, std::uint64_t now_ms, brenvo_media_packet_t* packet) {
    return poll(handle, now_ms, packet, PollKind::Rtcp);
}
