/*
 * Validates what a C caller passes in and fills the buffers it gets back, reporting each refusal
 * as a status with a message that names the record or argument. For records, the header's
 * templates call declared_size first and check_unknown_tail only when the caller's record is
 * longer than this build's. For text and bytes, check_length settles size and null before anything
 * is read, and read_address builds on read_text. The views returned point into the caller's
 * memory, so they must not outlive it.
 */
#include "ffi/abi.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace brenvo::abi {
namespace detail {

// The record must begin with its size member, since the first bytes are read as a size_t. The
// memcpy asks for no alignment and does not need the record's type.
Result<std::size_t, ffi::ApiError> declared_size(const void* caller, const RecordLayout& layout) {
    if (caller == nullptr) {
        return fail(ffi::null_argument(layout.name));
    }
    std::size_t size = 0;
    std::memcpy(&size, caller, sizeof size);
    // For brenvo_codec_info, whose oldest size is 32, a declared 31 is refused and 32 passes. A
    // size above this build's own also passes here and is left to the caller of this function.
    if (size < layout.oldest) {
        return fail(ffi::ApiError(BRENVO_STATUS_UNSUPPORTED_VERSION,
                                  fmt::format("{} says it is {} bytes and this build needs at least {}", layout.name,
                                              size, layout.oldest)));
    }
    // This bound also limits how far check_unknown_tail reads and write_record zeroes. 65536
    // itself is accepted.
    if (size > kMaxCallerBytes) {
        return fail(ffi::ApiError(
            BRENVO_STATUS_UNSUPPORTED_VERSION,
            fmt::format("{} says it is {} bytes, which is not a size any version of it has", layout.name, size)));
    }
    return size;
}

Result<void, ffi::ApiError> check_unknown_tail(const void* caller, std::size_t size, const RecordLayout& layout) {
    const auto* bytes = static_cast<const unsigned char*>(caller);
    // With an own size of 32 and a declared 40, bytes 32 to 39 are examined; a size up to 32 runs
    // no iteration and succeeds. A longer record from a newer caller is thus accepted as long as
    // its extra members are zero.
    for (std::size_t i = layout.own; i < size; ++i) {
        if (bytes[i] != 0) {
            return fail(ffi::ApiError(BRENVO_STATUS_NOT_SUPPORTED,
                                      fmt::format("{} carries {} bytes this build does not know, and they are not "
                                                  "zero, so something was set that nothing here reads",
                                                  layout.name, size - layout.own)));
        }
    }
    return {};
}

}  // namespace detail

namespace {

// Steps 1 to 3 of the text and byte readers; true when absent.
Result<bool, ffi::ApiError> check_length(const void* pointer, std::size_t length, std::string_view name) {
    // Tested before the null check, so a null pointer with an excessive length is reported as too
    // long.
    if (length > kMaxCallerBytes) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                  fmt::format("{} says it is {} bytes, which is longer than this ABI accepts", name,
                                              length)));
    }
    if (pointer == nullptr && length != 0) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                  fmt::format("{} is null and says it is {} bytes long", name, length)));
    }
    // The pointer plays no part here: a non-null pointer with length 0 counts as absent, just like
    // null with 0.
    return length == 0;
}

}  // namespace

Result<std::optional<std::string_view>, ffi::ApiError> read_text(const char* text, std::size_t length,
                                                                 std::string_view name) {
    auto absent = check_length(text, length, name);
    if (!absent) {
        return fail(std::move(absent.error()));
    }
    if (*absent) {
        return std::optional<std::string_view>{};
    }
    const std::string_view view(text, length);
    // Validity comes first. In valid UTF-8 each byte of a multi-byte character is 0x80 or above,
    // so the byte scan below can't mistake part of one for a control byte.
    if (!utf8::is_valid(view)) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT, fmt::format("{} is not UTF-8", name)));
    }
    for (std::size_t i = 0; i < view.size(); ++i) {
        const auto byte = static_cast<unsigned char>(view[i]);
        // Tab, CR and LF are refused too; CR and LF would end a SIP header line early. The text
        // "a\r\nb" fails at offset 1.
        if (byte < 0x20 || byte == 0x7F) {
            return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                      fmt::format("{} carries a control byte at offset {}, and a header field "
                                                  "written from it would not be the field the caller meant",
                                                  name, i)));
        }
    }
    return std::optional<std::string_view>{view};
}

Result<std::optional<ByteView>, ffi::ApiError> read_bytes(const std::uint8_t* bytes, std::size_t length,
                                                          std::string_view name) {
    auto absent = check_length(bytes, length, name);
    if (!absent) {
        return fail(std::move(absent.error()));
    }
    if (*absent) {
        return std::optional<ByteView>{};
    }
    // Zero bytes and control bytes pass, so this reader suits binary data and its result must not
    // be treated as text.
    return std::optional<ByteView>{ByteView(bytes, length)};
}

Result<SocketAddress, ffi::ApiError> read_address(const char* text, std::size_t length, std::string_view name) {
    auto read = read_text(text, length, name);
    if (!read) {
        return fail(std::move(read.error()));
    }
    // What read_text accepts as absent is an error here, as an address has no empty form.
    if (!*read) {
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT, fmt::format("{} is required and was not given", name)));
    }
    auto address = SocketAddress::parse(**read);
    if (!address) {
        // The text is quoted and escaped, so quotes or backslashes in it can't blur where it ends
        // in the message.
        return fail(ffi::ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                  fmt::format("{} is {}, which is not an address and a port", name, quote_text(**read))));
    }
    return *address;
}

Result<void, ffi::ApiError> copy_out_text(std::string_view text, char* buffer, std::size_t capacity,
                                          std::size_t* out_len) {
    if (buffer == nullptr && capacity != 0) {
        return fail(ffi::ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "buffer is null and capacity is not zero"));
    }
    // The length counts the NUL: "abc" needs 4, and a capacity of 3 fails with 4 stored in
    // out_len.
    const std::size_t needed = text.size() + 1;
    if (out_len != nullptr) {
        *out_len = needed;
    }
    // A null buffer with capacity 0 always ends here, because at least 1 byte is needed. That lets
    // a caller ask for the length first, and it means the buffer is not null below. Nothing is
    // copied on failure.
    if (capacity < needed) {
        return fail(ffi::ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                  fmt::format("{} bytes are needed to hold this and {} were given", needed, capacity)));
    }
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) {
        std::memcpy(buffer, text.data(), text.size());
    }
    buffer[text.size()] = '\0';
    return {};
}

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative, pass
        // as below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    // Always two hex digits, so byte 0x07 becomes \x07. Bytes from 0x80 up are
                    // copied as they are, which keeps UTF-8 readable.
                    out += fmt::format("\\x{:02x}", byte);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

Result<std::size_t, ffi::ApiError> write_address(const std::optional<SocketAddress>& address, char* buffer,
                                                 std::string_view what) {
    // Success even when there is an address: the caller did not ask for it.
    if (buffer == nullptr) return std::size_t{0};
    if (!address) {
        buffer[0] = '\0';
        return std::size_t{0};
    }
    if (address->is_v4()) {
        // At most 21 bytes: always fits.
        const AddressText text(*address);
        std::memcpy(buffer, text.view().data(), text.view().size());
        // The view carries no NUL, so it is added here.
        buffer[text.view().size()] = '\0';
        return text.view().size();
    }
    const std::string text = address->to_string();
    // A text of exactly BRENVO_ADDRESS_BYTES is refused too, as its NUL would not fit. The buffer
    // is left untouched then.
    if (text.size() >= BRENVO_ADDRESS_BYTES) {
        return fail(ffi::ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL, fmt::format("{} prints as {} bytes", what, text.size())));
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return text.size();
}

AddressText::AddressText(const SocketAddress& address) {
    if (address.ip().is_v4()) {
        // Printed by hand: this runs for every packet an export hands out, and
        // the dotted quad with its port is at most 21 bytes.
        const auto put = [&](unsigned value) {
            // Five digits hold 65535, the largest port; octets need three at most.
            char digits[5];
            std::size_t n = 0;
            // Digits come out lowest first, so 5061 is stored as 1, 6, 0, 5 and then copied
            // backwards. The body runs once even for 0, which prints as "0".
            do {
                digits[n++] = static_cast<char>('0' + value % 10);
                value /= 10;
            } while (value != 0);
            while (n > 0) text_[len_++] = digits[--n];
        };
        const ByteView octets = address.ip().bytes();
        for (std::size_t i = 0; i < 4; ++i) {
            if (i > 0) text_[len_++] = '.';
            put(octets[i]);
        }
        text_[len_++] = ':';
        put(address.port());
        return;
    }
    const std::string printed = address.to_string();
    // No IPv6 text with scope and port reaches the buffer's size; a longer one
    // would show as the full size, which every caller refuses.
    len_ = std::min(printed.size(), sizeof text_);
    std::memcpy(text_, printed.data(), len_);
}

}  // namespace brenvo::abi
