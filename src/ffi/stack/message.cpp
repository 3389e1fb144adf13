// The raw-message readers: header lines and header elements of a SIP message
// the caller holds, answered as offsets into the caller's own buffer. Each
// call parses the buffer afresh and keeps nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "brenvo.h"
#include "core/message/header_name.h"
#include "core/message/parser.h"
#include "core/message/raw_message.h"
#include "ffi/abi.h"
#include "ffi/error.h"
#include "ffi/frame.h"

namespace brenvo::ffi {
namespace {

using message::HeaderName;
using message::RawMessage;

// A position counted in bytes from the start of the caller's message, never a pointer. The bytes
// it covers have no terminator of their own, so the length is needed to read them.
struct Slice {
    std::uint64_t offset;
    std::uint64_t length;
};

// Steps 2 and 3 of every reader: the buffer and the name.
Result<ByteView, ApiError> read_message_argument(const std::uint8_t* bytes, std::uint64_t length) {
    // Tested before the pointer, so an oversized length is refused with this message whether or
    // not the pointer is null.
    if (length > abi::kMaxCallerBytes) {
        return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                             fmt::format("message says it is {} bytes, which is longer than this ABI accepts", length)));
    }
    // Null with a length of zero passes this test and is refused below as a message that was not
    // given.
    if (bytes == nullptr && length != 0) {
        return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                             fmt::format("message is null and says it is {} bytes long", length)));
    }
    // A length of zero is refused even with a non-null pointer, so the parser gets at least one
    // byte.
    if (length == 0) {
        return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "message is required and was not given"));
    }
    return ByteView(bytes, static_cast<std::size_t>(length));
}

// The name passes three gates: it must be readable as text, be present, and be a token. Each
// failure has its own wording, but the last two share the invalid-argument status.
Result<HeaderName, ApiError> read_header_name(const char* name, std::uint64_t length) {
    auto text = abi::read_text(name, static_cast<std::size_t>(length), "name");
    if (!text) {
        return fail(std::move(text.error()));
    }
    // The reader reports an absent name as an empty optional rather than an error, so the
    // requirement that there be one is enforced here.
    if (!*text) {
        return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "name is required and was not given"));
    }
    auto classified = message::header::classify_name(**text);
    if (!classified) {
        return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                             fmt::format("name is {}, which is not a token and so names no header field",
                                         abi::quote_text(**text))));
    }
    return *classified;
}

// The parse with the static default limits; the span table lives on this
// thread so a reader allocates nothing once it has seen a message this long.
Result<RawMessage, ApiError> parse_argument(ByteView bytes) {
    // Each parse on a thread is handed this same vector. The readers here parse once per call and
    // finish with the message before they return, so a later call can refill it.
    thread_local std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(bytes, spans);
    if (!parsed) {
        return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                             fmt::format("message is not a SIP message: {}", parsed.error().message())));
    }
    return std::move(*parsed);
}

// Turns a view into the caller's buffer back into an offset. A view outside the buffer is the
// parser's failure and not the caller's, hence the panic status instead of invalid argument.
Result<Slice, ApiError> offset_in(ByteView buffer, std::string_view value) {
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    // The order matters: the first test keeps the pointer difference from being negative, and the
    // second keeps the size subtraction from wrapping. With a 100-byte buffer and a 10-byte value,
    // offset 90 passes and 91 is refused. An empty value at offset 100 also passes.
    if (value.data() < begin || value.size() > buffer.size() ||
        static_cast<std::size_t>(value.data() - begin) > buffer.size() - value.size()) {
        return fail(ApiError::literal(BRENVO_STATUS_PANIC,
                                      "a value the parser returned is not inside the message it parsed"));
    }
    return Slice{static_cast<std::uint64_t>(value.data() - begin), value.size()};
}

// The walk policy that counts header lines. For a name on three lines, index 1 returns the second
// value, index 3 returns no value and a count of 3, and no index at all also returns 3.
struct Lines {
    // The value of line `index` with that name, and how many there are.
    static std::pair<std::optional<std::string_view>, std::uint64_t> walk(const RawMessage& m, const HeaderName& name,
                                                                           std::optional<std::uint64_t> index) {
        std::uint64_t seen = 0;
        // Holds the search position between calls, so it must outlive the loop body; a fresh
        // cursor each time would find the first line again.
        message::HeaderCursor cursor;
        while (auto line = message::find_header(m, cursor, name)) {
            // Compared before the increment, which makes the index zero-based. On a hit the second
            // member is the index itself, not the total.
            if (index && seen == *index) {
                return {line->value, seen};
            }
            ++seen;
        }
        return {std::nullopt, seen};
    }
    // The placeholders are filled by read_one in the order index, name, count, so each policy's
    // text must keep that order.
    static constexpr std::string_view kOutOfRange = "index is {}, and {} is on {} lines";
};

// The same contract as Lines, but it steps through the elements of the named header, so an index
// here is not a line number.
struct Elements {
    static std::pair<std::optional<std::string_view>, std::uint64_t> walk(const RawMessage& m, const HeaderName& name,
                                                                           std::optional<std::uint64_t> index) {
        std::uint64_t seen = 0;
        message::HeaderElements elements(m, name);
        while (auto element = message::next_header_element(elements)) {
            if (index && seen == *index) {
                return {*element, seen};
            }
            ++seen;
        }
        return {std::nullopt, seen};
    }
    static constexpr std::string_view kOutOfRange = "index is {}, and {} holds {} values";
};

// Shared body of the two indexed readers; Walk decides what the index counts. Arguments are
// checked before the parse, and the two outputs are written together at the end, so a failure
// reported here leaves both untouched.
template <class Walk>
BrenvoStatus read_one(const std::uint8_t* bytes, std::uint64_t length, const char* name, std::uint64_t name_len,
                      std::uint64_t index, std::size_t* out_offset, std::size_t* out_len) {
    return run_query([&]() -> Result<void, ApiError> {
        if (out_offset == nullptr || out_len == nullptr) {
            return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "out_offset and out_len are both required"));
        }
        auto buffer = read_message_argument(bytes, length);
        if (!buffer) return fail(std::move(buffer.error()));
        auto header = read_header_name(name, name_len);
        if (!header) return fail(std::move(header.error()));
        auto parsed = parse_argument(*buffer);
        if (!parsed) return fail(std::move(parsed.error()));
        // The count is used only when nothing was found, and then it is the full total. Index 2 on
        // a header with two lines fails and reports 2, the valid indexes being 0 and 1.
        auto [found, count] = Walk::walk(*parsed, *header, index);
        if (!found) {
            return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                 fmt::format(fmt::runtime(Walk::kOutOfRange), index, header->text(), count)));
        }
        auto slice = offset_in(*buffer, *found);
        if (!slice) return fail(std::move(slice.error()));
        *out_offset = slice->offset;
        *out_len = slice->length;
        return {};
    });
}

// Walks without an index, so the loop runs to the end and the second member is the total. A header
// the message lacks gives zero and success, whereas read_one fails for it at any index.
template <class Walk>
BrenvoStatus read_count(const std::uint8_t* bytes, std::uint64_t length, const char* name, std::uint64_t name_len,
                        std::size_t* out_count) {
    return run_query([&]() -> Result<void, ApiError> {
        if (out_count == nullptr) {
            return fail(null_argument("out_count"));
        }
        auto buffer = read_message_argument(bytes, length);
        if (!buffer) return fail(std::move(buffer.error()));
        auto header = read_header_name(name, name_len);
        if (!header) return fail(std::move(header.error()));
        auto parsed = parse_argument(*buffer);
        if (!parsed) return fail(std::move(parsed.error()));
        *out_count = Walk::walk(*parsed, *header, std::nullopt).second;
        return {};
    });
}

}  // namespace
}  // namespace brenvo::ffi

// On success the value starts at message + *out_offset, so the caller must keep the buffer
// unchanged while using the offsets.
BrenvoStatus brenvo_message_header(const uint8_t* message, size_t message_len, const char* name, size_t name_len,
                                   size_t index, size_t* out_offset, size_t* out_len) {
    return brenvo::ffi::read_one<brenvo::ffi::Lines>(message, message_len, name, name_len, index, out_offset, out_len);
}

// The result is the exclusive upper bound for the index of brenvo_message_header on the same
// message and name.
BrenvoStatus brenvo_message_header_count(const uint8_t* message, size_t message_len, const char* name,
                                         size_t name_len, size_t* out_count) {
    return brenvo::ffi::read_count<brenvo::ffi::Lines>(message, message_len, name, name_len, out_count);
}

// Each call parses again and walks from the first element, so reading every element by index costs
// one parse per element.
BrenvoStatus brenvo_message_header_element(const uint8_t* message, size_t message_len, const char* name,
                                           size_t name_len, size_t index, size_t* out_offset,
                                           size_t* out_len) {
    return brenvo::ffi::read_one<brenvo::ffi::Elements>(message, message_len, name, name_len, index, out_offset,
                                                        out_len);
}

// Pairs with brenvo_message_header_element, not with the line reader: its total bounds element
// indexes only.
BrenvoStatus brenvo_message_header_element_count(const uint8_t* message, size_t message_len, const char* name,
                                                 size_t name_len, size_t* out_count) {
    return brenvo::ffi::read_count<brenvo::ffi::Elements>(message, message_len, name, name_len, out_count);
}
