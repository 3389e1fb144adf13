/*
 * Checks what a caller passes in for datagram work before it is used: the record describing its
 * output buffers, and the bytes of one datagram. Both functions refuse with a status and a
 * sentence, and neither reads the datagram's contents.
 */
#include "ffi/stack/transmit.h"

#include <string>
#include <tuple>

#include <fmt/format.h>

namespace brenvo::stack {

Result<brenvo_transmit_t, ffi::ApiError> read_transmit(const brenvo_transmit_t* transmit) {
    if (transmit == nullptr) return fail(ffi::null_argument("brenvo_transmit"));
    auto record = abi::read_record(transmit, kTransmitLayout);
    if (!record) return fail(std::move(record.error()));
    brenvo_transmit_t work = *record;
    // The work happens on a copy, so clearing these result fields leaves the caller's record as it
    // was.
    work.transport = 0;
    work.protocol = 0;
    work.len = 0;
    work.destination_len = 0;
    work.source_len = 0;
    // Null data with a capacity of 0 passes, as it promises no room.
    if (work.data == nullptr && work.capacity != 0) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                  fmt::format("data is null and says it has room for {}", work.capacity)));
    }
    // A null address buffer passes whatever capacity it states; one that is given must hold
    // BRENVO_ADDRESS_BYTES.
    for (auto [buffer, room, name] : {std::tuple{work.destination, work.destination_capacity, "destination"},
                                      std::tuple{work.source, work.source_capacity, "source"}}) {
        if (buffer != nullptr && room < BRENVO_ADDRESS_BYTES) {
            return fail(ffi::ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                      fmt::format("an address buffer is at least {} bytes and {} has room for {}",
                                                  BRENVO_ADDRESS_BYTES, name, room)));
        }
    }
    return work;
}

Result<ByteView, ffi::ApiError> read_datagram(const std::uint8_t* data, std::size_t len, std::string_view what) {
    if (data == nullptr) return fail(ffi::ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "data is null"));
    // Lengths 0 and 65536 are refused, 1 and 65535 pass.
    if (len < 1 || len > kMostDatagramBytes) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                  fmt::format("data says it is {} bytes, and {} is 1 to {}", len, what,
                                              kMostDatagramBytes)));
    }
    return ByteView(data, len);
}

}  // namespace brenvo::stack
