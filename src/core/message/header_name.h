#pragma once
// Header names: the token test, the 43 names the library knows (with their
// one-letter compact forms) and the comparison every header lookup uses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo::message {

// A known header name, or an extension name carrying its text as received.
// The text of an extension borrows whatever it was classified from.
struct HeaderName {
    enum class Tag : std::uint8_t {
        Accept,
        AcceptContact,
        Allow,
        AllowEvents,
        Authorization,
        CallId,
        Contact,
        ContentEncoding,
        ContentLength,
        ContentType,
        CSeq,
        Date,
        Event,
        Expires,
        From,
        Identity,
        MaxForwards,
        MinExpires,
        MinSe,
        ProxyAuthenticate,
        ProxyAuthorization,
        ProxyRequire,
        RAck,
        RecordRoute,
        ReferTo,
        ReferredBy,
        RejectContact,
        Replaces,
        RequestDisposition,
        Require,
        RetryAfter,
        Route,
        RSeq,
        SessionExpires,
        Subject,
        SubscriptionState,
        Supported,
        To,
        Unsupported,
        UserAgent,
        Via,
        Warning,
        WwwAuthenticate,
        Extension,
    };
    static constexpr std::size_t known_count = 43;

    Tag tag = Tag::Extension;
    std::string_view extension = {};  // only for Tag::Extension

    constexpr HeaderName() = default;
    constexpr HeaderName(Tag t) : tag(t) {}  // NOLINT: a known name reads naturally as its tag
    static constexpr HeaderName extension_named(std::string_view text) {
        HeaderName n;
        n.tag = Tag::Extension;
        n.extension = text;
        return n;
    }

    bool is_extension() const noexcept { return tag == Tag::Extension; }
    // The canonical text of a known name, or the extension text as received.
    std::string_view text() const noexcept;
    // Variant name, e.g. `CallId`, or `Extension("X-Foo")`.
    std::string debug() const;
};

namespace header {

namespace detail {
constexpr std::array<bool, 256> make_token_table() noexcept {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("-.!%*_+`'~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}
inline constexpr std::array<bool, 256> kTokenChars = make_token_table();

struct KnownName {
    std::string_view text;
    char compact;
};

inline constexpr std::array<KnownName, HeaderName::known_count> kKnown{{
    {"Accept", 0},
    {"Accept-Contact", 'a'},
    {"Allow", 0},
    {"Allow-Events", 'u'},
    {"Authorization", 0},
    {"Call-ID", 'i'},
    {"Contact", 'm'},
    {"Content-Encoding", 'e'},
    {"Content-Length", 'l'},
    {"Content-Type", 'c'},
    {"CSeq", 0},
    {"Date", 0},
    {"Event", 'o'},
    {"Expires", 0},
    {"From", 'f'},
    {"Identity", 'y'},
    {"Max-Forwards", 0},
    {"Min-Expires", 0},
    {"Min-SE", 0},
    {"Proxy-Authenticate", 0},
    {"Proxy-Authorization", 0},
    {"Proxy-Require", 0},
    {"RAck", 0},
    {"Record-Route", 0},
    {"Refer-To", 'r'},
    {"Referred-By", 'b'},
    {"Reject-Contact", 'j'},
    {"Replaces", 0},
    {"Request-Disposition", 'd'},
    {"Require", 0},
    {"Retry-After", 0},
    {"Route", 0},
    {"RSeq", 0},
    {"Session-Expires", 'x'},
    {"Subject", 's'},
    {"Subscription-State", 0},
    {"Supported", 'k'},
    {"To", 't'},
    {"Unsupported", 0},
    {"User-Agent", 0},
    {"Via", 'v'},
    {"Warning", 0},
    {"WWW-Authenticate", 0},
}};
}  // namespace detail

// ASCII letters, digits and - . ! % * _ + ` ' ~. The empty text passes.
// Inline: the parser asks this of every byte of every header name.
constexpr bool is_token_char(char c) noexcept { return detail::kTokenChars[static_cast<unsigned char>(c)]; }
constexpr bool is_token(std::string_view text) noexcept {
    for (const char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

// The canonical text of a known tag ("Call-ID"); empty for Extension.
// Inline: every lookup asks for the text and letter of the name it wants.
constexpr std::string_view canonical_text(HeaderName::Tag tag) noexcept {
    const auto i = static_cast<std::size_t>(tag);
    return i < detail::kKnown.size() ? detail::kKnown[i].text : std::string_view();
}
// The compact letter of a known tag (lower case), or 0 when it has none.
constexpr char compact_letter(HeaderName::Tag tag) noexcept {
    const auto i = static_cast<std::size_t>(tag);
    return i < detail::kKnown.size() ? detail::kKnown[i].compact : '\0';
}

// None for empty or non-token text; a known name by canonical text or compact
// letter (ASCII case-insensitively); else an extension borrowing `text`.
std::optional<HeaderName> classify_name(std::string_view text) noexcept;

// Known names by tag; extension names by text, ASCII case-insensitively.
bool name_eq(const HeaderName& a, const HeaderName& b) noexcept;

// ASCII case-insensitive equality, 16 bytes at a time on long texts.
bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace header
}  // namespace brenvo::message
