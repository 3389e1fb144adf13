#pragma once
// BrenvoMediaPacket: one outgoing datagram written into the caller's buffers,
// with the rules every poll-style export applies around its work.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"
#include "brenvo.h"
#include "engine/call_media/call_media.h"
#include "ffi/abi.h"
#include "ffi/error.h"

namespace brenvo::abi {

inline constexpr RecordLayout kMediaPacketLayout{"brenvo_media_packet", 64, sizeof(brenvo_media_packet_t)};

// The caller's record as this build's 64-byte copy (null 1, size 4, unknown tail 11).
Result<brenvo_media_packet_t, ffi::ApiError> read_media_packet(const brenvo_media_packet_t* caller);
// Writes the copy back: the caller's size checked again, 64 bytes, the rest zeroed.
Result<void, ffi::ApiError> write_media_packet(brenvo_media_packet_t* caller, const brenvo_media_packet_t& filled);

}  // namespace brenvo::abi

namespace brenvo::media {

inline constexpr std::size_t kLeastPacketRoom = BRENVO_MEDIA_PACKET_BYTES;

// Steps 2 to 4 of the packet rules on a record already read: outputs reset,
// buffers checked. A data buffer under the floor (or none) is status 5 with
// `needed` set to the floor, so the caller learns the room to give; a short
// address buffer is status 5 with `needed` left alone (len cannot name it).
Result<void, ffi::ApiError> prepare_packet_record(brenvo_media_packet_t& work, std::size_t& needed);

// Steps 1 to 4 of the packet rules: the record read, its outputs reset (len 0,
// destination_len 0, protocol UDP) and the two buffers checked (status 5).
Result<void, ffi::ApiError> take_packet_record(const brenvo_media_packet_t* caller, brenvo_media_packet_t& work,
                                               std::size_t& needed);

// Copies one datagram into the caller's buffers named by `record`: status 5 when
// the bytes or the destination text do not fit, with `needed` set to the length
// the data buffer must hold.
Result<void, ffi::ApiError> copy_packet(brenvo_media_packet_t& record, ByteView bytes,
                                        const std::optional<SocketAddress>& destination, std::uint8_t transport,
                                        std::size_t& needed);

// Whether the datagram would fit the record's buffers.
bool packet_fits(const brenvo_media_packet_t& record, std::size_t length,
                 const std::optional<SocketAddress>& destination);

// Copies a datagram just taken from the media, or keeps it in `held` when it
// does not fit (status 5 with `needed`).
Result<void, ffi::ApiError> copy_or_hold(brenvo_media_packet_t& record, std::optional<call_media::HeldDatagram>& held,
                                         const call_media::MediaDatagram& datagram, std::size_t& needed);

// The held-slot rule of every poll: the held datagram is offered first and
// stays held when it does not fit; otherwise `take()` gives the next one, and
// one that does not fit is moved into the slot. On status 5 `needed` is set.
template <class Take>
Result<void, ffi::ApiError> poll_into(brenvo_media_packet_t& record, std::optional<call_media::HeldDatagram>& held,
                                      std::size_t& needed, Take&& take) {
    if (held) {
        auto copied = copy_packet(record, ByteView(held->bytes.data(), held->bytes.size()), held->destination,
                                  held->transport, needed);
        if (copied) held.reset();
        return copied;
    }
    std::optional<call_media::MediaDatagram> datagram = take();
    if (!datagram) return {};
    return copy_or_hold(record, held, *datagram, needed);
}

// The record after status 5: the needed length reaches the caller in `len`; the
// thread's last error stays the refusal's.
void report_needed(brenvo_media_packet_t* caller, brenvo_media_packet_t record, std::size_t needed) noexcept;

// The end every packet export shares: on status 5 with a length to name
// (`needed` not 0: the floor, or the held item's own length) the record goes
// back with that length in `len`; any other outcome is left as the export made it.
inline BrenvoStatus finish_packet_export(BrenvoStatus status, brenvo_media_packet_t* caller,
                                         const brenvo_media_packet_t& record, std::size_t needed) noexcept {
    if (status == BRENVO_STATUS_BUFFER_TOO_SMALL && needed != 0) report_needed(caller, record, needed);
    return status;
}

}  // namespace brenvo::media
