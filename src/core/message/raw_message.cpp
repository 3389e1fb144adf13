#include "core/message/raw_message.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/core.h>

#include "base/ascii.h"

namespace brenvo::message {
namespace {

constexpr std::array<std::string_view, 14> kMethodTexts{
    "INVITE", "ACK",    "BYE",      "CANCEL", "OPTIONS", "REGISTER", "PRACK",
    "SUBSCRIBE", "NOTIFY", "REFER", "INFO",   "UPDATE",  "MESSAGE",  "PUBLISH",
};
constexpr std::array<std::string_view, 15> kMethodVariants{
    "Invite", "Ack",   "Bye",  "Cancel", "Options", "Register", "Prack",     "Subscribe",
    "Notify", "Refer", "Info", "Update", "Message", "Publish",  "Extension",
};

// The canonical text of a known name as up to three little-endian words (the
// first eight bytes, the last eight, and for more than sixteen bytes the eight
// after the first; from four to seven bytes the first and the last four side
// by side in one word; below four the bytes themselves), lower-cased, with the
// case bit (0x20) of every letter in `case_bits`. A name of the same length
// equals the text ASCII case-insensitively exactly when its words ORed with
// those bits equal them: OR-ing 0x20 maps only the two cases of a letter onto
// that letter, and the other bytes ('-') are compared as they are.
struct FoldedText {
    std::array<std::uint64_t, 3> words{};
    std::array<std::uint64_t, 3> case_bits{};
};

// The words of `size` bytes at `p` as FoldedText lays them out; `byte(i)` reads one.
template <typename ByteAt>
constexpr std::array<std::uint64_t, 3> words_of(std::size_t size, ByteAt byte) noexcept {
    const auto word = [&byte](std::size_t at, std::size_t n) {
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{byte(at + i)} << (8 * i);
        return w;
    };
    std::array<std::uint64_t, 3> w{};
    if (size >= 8) {
        w[0] = word(0, 8);
        w[1] = word(size - 8, 8);
        if (size > 16) w[2] = word(8, 8);
    } else if (size >= 4) {
        w[0] = word(0, 4) | (word(size - 4, 4) << 32);
    } else {
        w[0] = word(0, size);
    }
    return w;
}

constexpr std::array<FoldedText, HeaderName::known_count> kFolded = [] {
    std::array<FoldedText, HeaderName::known_count> t{};
    for (std::size_t i = 0; i < HeaderName::known_count; ++i) {
        const std::string_view text = header::canonical_text(static_cast<HeaderName::Tag>(i));
        t[i].words = words_of(text.size(), [text](std::size_t k) {
            return static_cast<std::uint8_t>(ascii::lower(text[k]));
        });
        t[i].case_bits = words_of(text.size(), [text](std::size_t k) {
            return static_cast<std::uint8_t>(ascii::is_alpha(text[k]) ? 0x20 : 0);
        });
    }
    return t;
}();

// The words of a name in the message, loaded as memory allows.
std::array<std::uint64_t, 3> name_words(const char* p, std::size_t size) noexcept {
    const auto load8 = [p](std::size_t at) {
        std::uint64_t v;
        std::memcpy(&v, p + at, sizeof v);
        return v;
    };
    const auto load4 = [p](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, p + at, sizeof v);
        return std::uint64_t{v};
    };
    if (size >= 8) return {load8(0), load8(size - 8), size > 16 ? load8(8) : 0};
    if (size >= 4) return {load4(0) | (load4(size - 4) << 32), 0, 0};
    return words_of(size, [p](std::size_t k) { return static_cast<std::uint8_t>(p[k]); });
}

// Tells whether a line's name classifies as one wanted name. Equal to
// classifying the name and comparing with name_eq, without trying all 43 names:
// a known name matches only its own canonical text (a token) or its compact
// letter, and the length tells which of the two to try.
class NameMatcher {
public:
    explicit NameMatcher(const HeaderName& wanted) noexcept
        : extension_(wanted.is_extension()),
          text_(extension_ ? wanted.extension : header::canonical_text(wanted.tag)),
          letter_(extension_ ? '\0' : header::compact_letter(wanted.tag)),
          folded_(extension_ || std::endian::native != std::endian::little
                      ? nullptr
                      : &kFolded[static_cast<std::size_t>(wanted.tag)]) {}

    bool matches(ByteView bytes, const HeaderSpan& span) const noexcept {
        // Most lines differ in length alone; a reversed span wraps to a length
        // no name has and fails the bounds test below.
        const std::uint32_t size = span.name_end - span.name_start;
        if (size != text_.size() && size != 1) return false;
        if (span.name_end < span.name_start || span.name_end > bytes.size()) return false;
        const char* name = reinterpret_cast<const char*>(bytes.data()) + span.name_start;
        if (size == text_.size()) {
            if (folded_ != nullptr) {
                const auto w = name_words(name, size);
                const std::uint64_t differ = ((w[0] | folded_->case_bits[0]) ^ folded_->words[0]) |
                                             ((w[1] | folded_->case_bits[1]) ^ folded_->words[1]) |
                                             ((w[2] | folded_->case_bits[2]) ^ folded_->words[2]);
                return differ == 0;
            }
            if (size == 0 || ascii::lower(name[0]) != ascii::lower(text_[0])) return false;
            if (!header::iequals(std::string_view(name, size), text_)) return false;
            if (!extension_) return true;
            // An extension matches only text that classifies as an extension.
            const auto named = header::classify_name(std::string_view(name, size));
            return named && named->is_extension();
        }
        return letter_ != '\0' && ascii::lower(name[0]) == letter_;
    }

private:
    bool extension_;
    std::string_view text_;
    char letter_;
    const FoldedText* folded_;  // a known name's text, where the words can be compared
};

// The known names a line may be, by its name's length, first and last byte: a
// known name matches only its canonical text or its compact letter, so it
// shares those three with the line. They are hashed into 256 classes; the known
// names fall into different ones, and any other name sharing a class with one
// only makes that name possible in vain.
class NameClasses {
public:
    static const NameClasses& get() noexcept {
        static const NameClasses table;
        return table;
    }
    std::uint64_t of(ByteView bytes, const HeaderSpan& s) const noexcept {
        if (s.name_start >= s.name_end || s.name_end > bytes.size()) return 0;  // matches nothing
        const char* name = reinterpret_cast<const char*>(bytes.data());
        return by_class_[key(s.name_end - s.name_start, name[s.name_start], name[s.name_end - 1])];
    }

private:
    static std::size_t key(std::size_t size, char first, char last) noexcept {
        // The case bit set maps both cases of a letter to one key (and other
        // bytes perhaps onto a letter's key, which only costs a vain lookup).
        return (size * 14 + (static_cast<unsigned char>(first) | 0x20U) * 2 +
                (static_cast<unsigned char>(last) | 0x20U)) & 0xFF;
    }

    NameClasses() noexcept {
        static_assert(HeaderName::known_count <= 64);
        const auto mark = [this](std::string_view text, std::size_t tag) {
            by_class_[key(text.size(), text.front(), text.back())] |= std::uint64_t{1} << tag;
        };
        for (std::size_t i = 0; i < HeaderName::known_count; ++i) {
            const auto tag = static_cast<HeaderName::Tag>(i);
            mark(header::canonical_text(tag), i);
            if (const char letter = header::compact_letter(tag); letter != '\0') mark(std::string_view(&letter, 1), i);
        }
    }

    std::array<std::uint64_t, 256> by_class_{};
};

}  // namespace

RawMessage::RawMessage(ByteView bytes, std::span<const HeaderSpan> headers, std::uint32_t body_start,
                       std::uint32_t body_end, MessageKind kind)
    : bytes_(bytes), headers_(headers), body_start_(body_start), body_end_(body_end), kind_(kind) {
    const NameClasses& classes = NameClasses::get();
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        const std::uint64_t may_be = classes.of(bytes_, headers_[i]);
        possibly_repeated_ |= possible_ & may_be;
        for (std::uint64_t fresh = may_be & ~possible_; fresh != 0; fresh &= fresh - 1) {
            first_possible_[static_cast<std::size_t>(std::countr_zero(fresh))] =
                static_cast<std::uint16_t>(std::min<std::size_t>(i, 0xFFFF));
        }
        possible_ |= may_be;
    }
}

std::string StatusCode::debug() const { return fmt::format("StatusCode({})", value); }

std::string_view Method::text() const noexcept {
    if (tag == Tag::Extension) return extension;
    return kMethodTexts[static_cast<std::size_t>(tag)];
}

std::string Method::debug() const {
    if (tag == Tag::Extension) return fmt::format("Extension(\"{}\")", extension);
    return std::string(kMethodVariants[static_cast<std::size_t>(tag)]);
}

// The known methods differ in their first letter and length taken together:
// the one known text a method can be, by both, or -1.
constexpr std::size_t kMaxMethodLength = 9;
constexpr std::size_t method_slot(std::string_view m) noexcept {
    return static_cast<std::size_t>(m[0] - 'A') * (kMaxMethodLength + 1) + m.size();
}
constexpr bool method_slots_differ() noexcept {
    for (std::size_t i = 0; i < kMethodTexts.size(); ++i) {
        for (std::size_t j = i + 1; j < kMethodTexts.size(); ++j) {
            if (method_slot(kMethodTexts[i]) == method_slot(kMethodTexts[j])) return false;
        }
    }
    return true;
}
static_assert(method_slots_differ(), "two known methods share a first letter and a length");
constexpr std::array<std::int8_t, 26 * (kMaxMethodLength + 1)> kMethodByLetterAndLength = [] {
    std::array<std::int8_t, 26 * (kMaxMethodLength + 1)> t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < kMethodTexts.size(); ++i) t[method_slot(kMethodTexts[i])] = static_cast<std::int8_t>(i);
    return t;
}();

std::optional<Method> parse_method(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    // A known text is a token; only the one known text of the same first letter
    // and length is compared.
    if (text[0] >= 'A' && text[0] <= 'Z' && text.size() <= kMaxMethodLength) {
        const std::int8_t i = kMethodByLetterAndLength[method_slot(text)];
        if (i >= 0 && kMethodTexts[static_cast<std::size_t>(i)] == text) {
            return Method{static_cast<Method::Tag>(i), {}};
        }
    }
    if (!header::is_token(text)) return std::nullopt;
    return Method{Method::Tag::Extension, text};
}

bool method_eq(const Method& a, const Method& b) noexcept {
    if (a.tag != b.tag) return false;
    return a.tag != Method::Tag::Extension || a.extension == b.extension;
}

std::string_view RawMessage::method_text() const noexcept {
    const auto* r = request();
    return r ? text(r->method_start, r->method_end) : std::string_view();
}

std::string_view RawMessage::request_uri_text() const noexcept {
    const auto* r = request();
    return r ? text(r->uri_start, r->uri_end) : std::string_view();
}

std::optional<Method> RawMessage::method() const noexcept {
    if (!is_request()) return std::nullopt;
    return parse_method(method_text());
}

std::string_view RawMessage::reason_text() const noexcept {
    const auto* r = response();
    return r ? text(r->reason_start, r->reason_end) : std::string_view();
}

std::string debug(const MessageKind& kind, ByteView bytes) {
    if (const auto* r = std::get_if<ResponseStart>(&kind)) return fmt::format("Response({})", r->code.debug());
    const auto& q = std::get<RequestStart>(kind);
    const auto m = parse_method(slice(bytes, q.method_start, q.method_end));
    return m ? fmt::format("Request({})", m->debug()) : std::string("Request");
}

std::string RawMessage::debug() const {
    return fmt::format("RawMessage {{ kind: {}, headers: {}, body: {} }}", message::debug(kind_, bytes_),
                       headers_.size(), body_length());
}

namespace {

// What a shared message's copies hold between them: one allocation for both
// records, besides their contents.
struct SharedCopy {
    std::vector<std::uint8_t> bytes;
    std::vector<HeaderSpan> headers;
};

}  // namespace

RawMessage to_shared(const RawMessage& message) {
    const std::size_t keep = std::min<std::size_t>(message.bytes_.size(), message.body_end_);
    auto copy = std::make_shared<SharedCopy>();
    copy->bytes.assign(message.bytes_.begin(), message.bytes_.begin() + static_cast<std::ptrdiff_t>(keep));
    copy->headers.assign(message.headers_.begin(), message.headers_.end());
    // The offsets, the kind and what the name masks say of the lines stay as they are.
    RawMessage out = message;
    out.bytes_ = ByteView(copy->bytes);
    out.headers_ = std::span<const HeaderSpan>(copy->headers);
    const std::vector<std::uint8_t>* bytes = &copy->bytes;
    out.shared_bytes_ = std::shared_ptr<const std::vector<std::uint8_t>>(std::move(copy), bytes);
    return out;
}

std::optional<HeaderLine> find_header(const RawMessage& message, HeaderCursor& cursor, const HeaderName& wanted) noexcept {
    const auto spans = message.headers();
    if (!message.may_have(wanted)) {
        cursor.next = std::max(cursor.next, spans.size());
        return std::nullopt;
    }
    const std::size_t first = std::min(spans.size(), message.first_possible(wanted));
    // A name no two lines may share has only its first possible line to look at:
    // once past it, nothing is left to find (a capped index is no such line).
    if (cursor.next > first && first < 0xFFFF && !message.may_repeat(wanted)) {
        cursor.next = std::max(cursor.next, spans.size());
        return std::nullopt;
    }
    cursor.next = std::max(cursor.next, first);
    const NameMatcher matcher(wanted);
    while (cursor.next < spans.size()) {
        const HeaderSpan& s = spans[cursor.next++];
        if (matcher.matches(message.bytes(), s)) {
            return HeaderLine{message.header_name_text(s), message.header_value_text(s)};
        }
    }
    return std::nullopt;
}

std::size_t count_headers(const RawMessage& message, const HeaderName& name) noexcept {
    std::size_t n = 0;
    HeaderCursor cursor;
    while (find_header(message, cursor, name)) ++n;
    return n;
}

std::optional<std::string_view> header_value(const RawMessage& message, const HeaderName& name) noexcept {
    HeaderCursor cursor;
    if (auto line = find_header(message, cursor, name)) return line->value;
    return std::nullopt;
}

std::vector<std::string_view> header_values_named(const RawMessage& message, std::string_view name) {
    std::vector<std::string_view> out;
    const auto wanted = header::classify_name(name);
    if (!wanted) return out;
    HeaderCursor cursor;
    while (auto line = find_header(message, cursor, *wanted)) out.push_back(line->value);
    return out;
}

std::optional<std::string_view> first_header_named(const RawMessage& message, std::string_view name) noexcept {
    const auto wanted = header::classify_name(name);
    if (!wanted) return std::nullopt;
    return header_value(message, *wanted);
}

std::optional<std::string_view> next_header_element(HeaderElements& elements) noexcept {
    for (;;) {
        if (!elements.value.exhausted) return header::next_list_element(elements.value);
        // Advance to the next line of the wanted name.
        bool found = false;
        const NameMatcher matcher(elements.wanted);
        while (!elements.spans.empty()) {
            const HeaderSpan& s = elements.spans.front();
            elements.spans = elements.spans.subspan(1);
            if (matcher.matches(elements.bytes, s)) {
                if (!elements.repeats) elements.spans = {};  // the only line of the name
                elements.value = header::ListCursor(slice(elements.bytes, s.value_start, s.value_end));
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }
}

std::optional<std::string_view> first_nonempty_element(HeaderElements& elements) noexcept {
    while (auto e = next_header_element(elements)) {
        if (!e->empty()) return e;
    }
    return std::nullopt;
}

bool has_option_tag(HeaderElements& elements, std::string_view tag) noexcept {
    const std::string_view wanted = header::trim_lws(tag);
    while (auto e = next_header_element(elements)) {
        if (header::iequals(*e, wanted)) return true;
    }
    return false;
}

}  // namespace brenvo::message
