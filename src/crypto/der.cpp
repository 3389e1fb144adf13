/*
 * Reads DER elements out of byte views without copying, so the input must outlive the results.
 * read_any() parses one tag, length and content; the other element readers call it, directly or
 * through each other, and add a tag check, a lower length cap or a demand that nothing follows.
 * When read_any() fails, the cursor has not moved.
 */
#include "crypto/der.h"


namespace brenvo::der {

namespace {

// Short inputs (certificates, keys, TNAuthList) never need more than 65535 bytes.
constexpr std::size_t kShortLengthOctets = 2;

}  // namespace

Result<DerElement, DerError> read_any(ByteView& cursor, std::size_t max_length_octets) {
    if (cursor.empty()) return fail(DerError::Truncated);
    const std::uint8_t tag = cursor[0];
    // Five set low bits announce a tag number that continues in further octets, a form this reader
    // does not take.
    if ((tag & 0x1F) == 0x1F) return fail(DerError::Malformed);
    if (cursor.size() < 2) return fail(DerError::Truncated);
    std::size_t header = 2;
    std::uint64_t length = cursor[1];
    if (length >= 0x80) {
        const std::size_t count = length & 0x7F;
        // A count of 0, the octet 0x80, is the indefinite length, which DER forbids.
        if (count == 0) return fail(DerError::Malformed);
        // The cap should not exceed 8, or the loop below would shift octets out of the 64-bit
        // length.
        if (count > max_length_octets) return fail(DerError::LengthTooLong);
        if (cursor.size() < 2 + count) return fail(DerError::Truncated);
        if (cursor[2] == 0) return fail(DerError::Malformed);
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | cursor[2 + i];
        // A length under 128 fits the short form, so 81 05 is refused where 05 would do; 82 01 00
        // passes as 256.
        if (length < 128) return fail(DerError::Malformed);
        header += count;
    }
    // Subtracting from the size, which the checks above keep at or above header, avoids a sum that
    // a huge length could wrap.
    if (length > cursor.size() - header) return fail(DerError::Truncated);
    const std::size_t total = header + static_cast<std::size_t>(length);
    DerElement element{cursor.subspan(header, static_cast<std::size_t>(length)), cursor.first(total), tag};
    cursor = cursor.subspan(total);
    return element;
}

Result<DerElement, DerError> read(ByteView& cursor, std::uint8_t tag, std::size_t max_length_octets) {
    auto element = read_any(cursor, max_length_octets);
    if (!element) return element;
    if (element->tag != tag) return fail(DerError::Malformed);
    return element;
}

Result<std::optional<DerElement>, DerError> read_optional(ByteView& cursor, std::uint8_t tag,
                                                          std::size_t max_length_octets) {
    if (cursor.empty() || cursor[0] != tag) return std::optional<DerElement>();
    auto element = read_any(cursor, max_length_octets);
    if (!element) return fail(element.error());
    return std::optional<DerElement>(*element);
}

Result<ElementAndRest, DerError> read_element(ByteView bytes, std::uint8_t tag) {
    // bytes is this function's own copy of the view, so read() moves it forward and what is left
    // becomes the rest.
    auto element = read(bytes, tag, kShortLengthOctets);
    if (!element) return fail(element.error());
    return ElementAndRest{element->content, bytes};
}

Result<ByteView, DerError> read_exact(ByteView bytes, std::uint8_t tag) {
    auto element = read_element(bytes, tag);
    if (!element) return fail(element.error());
    if (!element->rest.empty()) return fail(DerError::TrailingData);
    return element->content;
}

Result<std::uint64_t, DerError> read_uint(ByteView content) {
    if (content.empty()) return fail(DerError::Empty);
    if (content[0] & 0x80) return fail(DerError::Malformed);
    // A leading zero is allowed only where the next octet would otherwise read as negative: 00 80
    // is 128, but 00 7F is refused.
    if (content[0] == 0 && content.size() > 1) {
        if (!(content[1] & 0x80)) return fail(DerError::Malformed);
        content = content.subspan(1);
    }
    // Tested after the sign octet is dropped, so 00 followed by eight FF octets still gives the
    // largest 64-bit value.
    if (content.size() > 8) return fail(DerError::LengthTooLong);
    std::uint64_t value = 0;
    for (std::uint8_t b : content) value = (value << 8) | b;
    return value;
}

Result<TextAndRest, DerError> read_ia5_string(ByteView bytes) {
    auto element = read_element(bytes, 0x16);
    if (!element) return fail(element.error());
    for (std::uint8_t b : element->content) {
        if (b >= 0x80) return fail(DerError::Malformed);
    }
    return TextAndRest{as_text(element->content), element->rest};
}

Result<void, DerError> check_nested(ByteView content, unsigned open, std::size_t max_length_octets,
                                    ElementCheck element_ok) {
    // The limit also bounds the recursion: contents read with open at 63 may hold primitives, but
    // a constructed element among them makes the next call fail.
    if (open > kMaxDepth) return fail(DerError::TooDeep);
    while (!content.empty()) {
        auto element = read_any(content, max_length_octets);
        if (!element) return fail(element.error());
        if (element_ok && !element_ok(*element)) return fail(DerError::Malformed);
        if (is_constructed(element->tag)) {
            auto inner = check_nested(element->content, open + 1, max_length_octets, element_ok);
            if (!inner) return inner;
        }
    }
    return {};
}

}  // namespace brenvo::der
