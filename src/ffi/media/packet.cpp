/*
 * Moves one datagram from the engine into buffers the caller owns, working on a local copy of the
 * caller's record. take_packet_record makes that copy and checks the buffers, copy_packet or
 * copy_or_hold fills the buffers and sets the copy's lengths, and write_media_packet hands the
 * copy back. A refusal for lack of data room leaves the wanted length in `needed`, which
 * report_needed later turns into the `len` the caller reads.
 */
#include "ffi/media/packet.h"

#include <cstring>

#include <fmt/format.h>

namespace brenvo::abi {

Result<brenvo_media_packet_t, ffi::ApiError> read_media_packet(const brenvo_media_packet_t* caller) {
    if (caller == nullptr) return fail(ffi::null_argument(kMediaPacketLayout.name));
    return read_record(caller, kMediaPacketLayout);
}

Result<void, ffi::ApiError> write_media_packet(brenvo_media_packet_t* caller, const brenvo_media_packet_t& filled) {
    if (caller == nullptr) return fail(ffi::null_argument(kMediaPacketLayout.name));
    return write_record(caller, kMediaPacketLayout, filled);
}

}  // namespace brenvo::abi

namespace brenvo::media {

Result<void, ffi::ApiError> prepare_packet_record(brenvo_media_packet_t& work, std::size_t& needed) {
    // Reset before the checks, so a refused record does not keep the lengths of an earlier
    // datagram.
    work.len = 0;
    work.destination_len = 0;
    work.protocol = BRENVO_TRANSPORT_UDP;
    if (work.data == nullptr || work.capacity < kLeastPacketRoom) {
        needed = kLeastPacketRoom;
        return fail(ffi::ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                  fmt::format("a packet buffer is at least {} bytes and there is room for {}",
                                              kLeastPacketRoom, work.data == nullptr ? 0 : work.capacity)));
    }
    // A null destination means the caller does not want the address, so its capacity is not looked
    // at.
    if (work.destination != nullptr && work.destination_capacity < BRENVO_ADDRESS_BYTES) {
        return fail(ffi::ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                  fmt::format("an address buffer is at least {} bytes and there is room for {}",
                                              BRENVO_ADDRESS_BYTES, work.destination_capacity)));
    }
    return {};
}

Result<void, ffi::ApiError> take_packet_record(const brenvo_media_packet_t* caller, brenvo_media_packet_t& work,
                                               std::size_t& needed) {
    auto record = abi::read_media_packet(caller);
    if (!record) return fail(std::move(record.error()));
    work = *record;
    return prepare_packet_record(work, needed);
}

bool packet_fits(const brenvo_media_packet_t& record, std::size_t length,
                 const std::optional<SocketAddress>& destination) {
    if (length > record.capacity) return false;
    // The text must be strictly shorter than the address buffer: one of exactly
    // BRENVO_ADDRESS_BYTES characters does not fit.
    return record.destination == nullptr || !destination ||
           destination->to_string().size() < BRENVO_ADDRESS_BYTES;
}

Result<void, ffi::ApiError> copy_packet(brenvo_media_packet_t& record, ByteView bytes,
                                        const std::optional<SocketAddress>& destination, std::uint8_t transport,
                                        std::size_t& needed) {
    if (bytes.size() > record.capacity) {
        needed = bytes.size();
        return fail(ffi::ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                  fmt::format("a datagram of {} bytes is waiting and the packet buffer has room for {}",
                                              bytes.size(), record.capacity)));
    }
    // The address goes first, so a failure here leaves the data buffer untouched. write_address is
    // given no capacity, so prepare_packet_record must have checked the address buffer already.
    auto written = abi::write_address(destination, record.destination, "the destination");
    if (!written) {
        needed = bytes.size();
        return fail(std::move(written.error()));
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(record.data, bytes.data(), bytes.size());
    record.len = bytes.size();
    // 0 is the media socket; 1 and 2 are the TURN server's TCP and TLS connection.
    record.protocol = static_cast<std::uint32_t>(transport) + BRENVO_TRANSPORT_UDP;
    record.destination_len = *written;
    return {};
}

Result<void, ffi::ApiError> copy_or_hold(brenvo_media_packet_t& record, std::optional<call_media::HeldDatagram>& held,
                                         const call_media::MediaDatagram& datagram, std::size_t& needed) {
    // The copy is tried before anything is kept, so a datagram that fits costs no allocation for
    // the slot.
    auto copied = copy_packet(record, datagram.payload, datagram.destination, datagram.transport, needed);
    if (!copied) {
        // Kept rather than lost. A slot already taken (a capture packet behind a
        // held one, which cannot happen with a 1500-byte buffer) keeps the newer.
        held = call_media::HeldDatagram{
            std::vector<std::uint8_t>(datagram.payload.begin(), datagram.payload.end()), datagram.destination,
            datagram.transport};
    }
    return copied;
}

// The record is taken by value, so the export's own copy keeps its fields. The result of the write
// is dropped because the export already has its answer, status 5.
void report_needed(brenvo_media_packet_t* caller, brenvo_media_packet_t record, std::size_t needed) noexcept {
    if (caller == nullptr) return;
    record.len = needed;
    record.destination_len = 0;
    record.protocol = BRENVO_TRANSPORT_UDP;
    (void)abi::write_media_packet(caller, record);
}

}  // namespace brenvo::media
