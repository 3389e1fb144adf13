#pragma once
// A SIP message as the bytes it arrived in plus a table of offsets: where each
// header line's name and value lie, where the body lies and what the start
// line says. Nothing is decoded up front; every lookup classifies names anew,
// skipping the lines a summary of name lengths and end bytes rules out.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "core/message/header_name.h"
#include "core/message/header_text.h"

namespace brenvo::message {

// One header line: name and value offsets into the message bytes. The value
// of a folded header keeps its folds.
struct HeaderSpan {
    std::uint32_t name_start = 0;
    std::uint32_t name_end = 0;
    std::uint32_t value_start = 0;
    std::uint32_t value_end = 0;
    friend bool operator==(const HeaderSpan&, const HeaderSpan&) = default;
};

struct StatusCode {
    std::uint16_t value = 0;
    std::string debug() const;  // StatusCode(200)
    friend bool operator==(const StatusCode&, const StatusCode&) = default;
};

struct Method {
    enum class Tag : std::uint8_t {
        Invite,
        Ack,
        Bye,
        Cancel,
        Options,
        Register,
        Prack,
        Subscribe,
        Notify,
        Refer,
        Info,
        Update,
        Message,
        Publish,
        Extension,
    };
    Tag tag = Tag::Extension;
    std::string_view extension = {};  // the method text of an extension method

    // The upper-case wire text, or the extension text.
    std::string_view text() const noexcept;
    // `Invite`, or `Extension("foo")`.
    std::string debug() const;
};

// Known names only in exact upper case; any other token is an extension.
std::optional<Method> parse_method(std::string_view text) noexcept;
// Same tag, and for extensions the same bytes (method names are case-sensitive).
bool method_eq(const Method& a, const Method& b) noexcept;

struct RequestStart {
    std::uint32_t method_start = 0;
    std::uint32_t method_end = 0;
    std::uint32_t uri_start = 0;
    std::uint32_t uri_end = 0;
    friend bool operator==(const RequestStart&, const RequestStart&) = default;
};
struct ResponseStart {
    StatusCode code;
    std::uint32_t reason_start = 0;
    std::uint32_t reason_end = 0;
    friend bool operator==(const ResponseStart&, const ResponseStart&) = default;
};
using MessageKind = std::variant<RequestStart, ResponseStart>;

// The bytes at [start, end), or empty when the range does not lie inside them.
// Inline: the parser and every lookup cut their slices here.
inline std::string_view slice(ByteView bytes, std::uint32_t start, std::uint32_t end) noexcept {
    if (start > end || end > bytes.size()) return {};
    return as_text(bytes.subspan(start, end - start));
}

class RawMessage {
public:
    // Borrowed form: valid while `bytes` and `headers` are.
    RawMessage(ByteView bytes, std::span<const HeaderSpan> headers, std::uint32_t body_start,
               std::uint32_t body_end, MessageKind kind);

    ByteView bytes() const noexcept { return bytes_; }
    std::span<const HeaderSpan> headers() const noexcept { return headers_; }
    std::uint32_t body_start() const noexcept { return body_start_; }
    std::uint32_t body_end() const noexcept { return body_end_; }
    const MessageKind& kind() const noexcept { return kind_; }

    bool is_request() const noexcept { return std::holds_alternative<RequestStart>(kind_); }
    const RequestStart* request() const noexcept { return std::get_if<RequestStart>(&kind_); }
    const ResponseStart* response() const noexcept { return std::get_if<ResponseStart>(&kind_); }
    // Whether the bytes and table live in storage this message shares.
    bool is_shared() const noexcept { return shared_bytes_ != nullptr; }
    // The shared storage of the bytes, null for a message that borrows them.
    const std::shared_ptr<const std::vector<std::uint8_t>>& shared_storage() const noexcept { return shared_bytes_; }

    std::string_view text(std::uint32_t start, std::uint32_t end) const noexcept {
        return slice(bytes_, start, end);
    }
    std::string_view header_name_text(const HeaderSpan& s) const noexcept { return text(s.name_start, s.name_end); }
    std::string_view header_value_text(const HeaderSpan& s) const noexcept {
        return text(s.value_start, s.value_end);
    }
    // Method and Request-URI text of a request; empty for a response.
    std::string_view method_text() const noexcept;
    std::string_view request_uri_text() const noexcept;
    // The parsed method of a request; none for a response.
    std::optional<Method> method() const noexcept;
    std::string_view reason_text() const noexcept;

    std::string_view body() const noexcept { return text(body_start_, body_end_); }
    std::uint32_t body_length() const noexcept { return body_end_ > body_start_ ? body_end_ - body_start_ : 0; }

    // Whether some line, or two lines, may be of that name, judged from each
    // line's name length, first and last byte alone (a superset, worked out
    // when the message is made): the lookups skip the walks, and the parts of
    // walks, that cannot find anything. Always true for an extension name.
    bool may_have(const HeaderName& name) const noexcept { return name.is_extension() || bit(possible_, name); }
    bool may_repeat(const HeaderName& name) const noexcept {
        return name.is_extension() || bit(possibly_repeated_, name);
    }
    // No line before this index is of that name (0 for an extension name).
    std::size_t first_possible(const HeaderName& name) const noexcept {
        return name.is_extension() ? 0 : first_possible_[static_cast<std::size_t>(name.tag)];
    }

    // RawMessage { kind: Request(Invite), headers: 7, body: 0 }
    std::string debug() const;

    friend RawMessage to_shared(const RawMessage& message);

private:
    static bool bit(std::uint64_t mask, const HeaderName& name) noexcept {
        return ((mask >> static_cast<unsigned>(name.tag)) & 1U) != 0;
    }

    ByteView bytes_;
    std::span<const HeaderSpan> headers_;
    std::uint32_t body_start_;
    std::uint32_t body_end_;
    MessageKind kind_;
    // Keeps the bytes and the header table of a shared message alive: one block
    // holds both, and this points at its bytes.
    std::shared_ptr<const std::vector<std::uint8_t>> shared_bytes_;
    std::uint64_t possible_ = 0;           // by tag
    std::uint64_t possibly_repeated_ = 0;  // by tag
    std::array<std::uint16_t, HeaderName::known_count> first_possible_{};  // by tag; capped, never too late
};

// Copies the bytes up to the body end and the header table into reference-
// counted storage that every copy of the result shares.
RawMessage to_shared(const RawMessage& message);

// `Request(Invite)` or `Response(StatusCode(200))`; the method is read from
// the message bytes the offsets point into.
std::string debug(const MessageKind& kind, ByteView bytes);

struct HeaderLine {
    std::string_view name;
    std::string_view value;
};

// A position in a message's header table.
struct HeaderCursor {
    std::size_t next = 0;
};

// The next line at or after the cursor whose name equals `wanted`; the cursor
// is left past it.
std::optional<HeaderLine> find_header(const RawMessage& message, HeaderCursor& cursor, const HeaderName& wanted) noexcept;
std::size_t count_headers(const RawMessage& message, const HeaderName& name) noexcept;
std::optional<std::string_view> header_value(const RawMessage& message, const HeaderName& name) noexcept;
// By name text; a text that does not classify gives nothing.
std::vector<std::string_view> header_values_named(const RawMessage& message, std::string_view name);
std::optional<std::string_view> first_header_named(const RawMessage& message, std::string_view name) noexcept;

// A walk over the elements of every line of one header name, in order.
struct HeaderElements {
    HeaderName wanted;
    std::span<const HeaderSpan> spans;  // current entry onwards
    ByteView bytes;
    header::ListCursor value{std::string_view()};

    bool repeats = true;  // whether a second line of the name may follow the first

    HeaderElements(const RawMessage& message, const HeaderName& name)
        : wanted(name), spans(message.headers()), bytes(message.bytes()), repeats(message.may_repeat(name)) {
        value.exhausted = true;
        if (!message.may_have(name)) {
            spans = {};
        } else {
            spans = spans.subspan(std::min(spans.size(), message.first_possible(name)));
        }
    }
};

std::optional<std::string_view> next_header_element(HeaderElements& elements) noexcept;
std::optional<std::string_view> first_nonempty_element(HeaderElements& elements) noexcept;
// Whether any element equals `tag` ASCII case-insensitively (100rel in Require...).
bool has_option_tag(HeaderElements& elements, std::string_view tag) noexcept;

}  // namespace brenvo::message
