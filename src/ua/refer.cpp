/*
 * Turns the header text of a received REFER or NOTIFY into plain values, and keeps no state
 * between calls. read_request goes from Refer-To to Referred-By to Refer-Sub: trouble in the first
 * refuses the whole request, while a missing or repeated one of the other two just leaves its
 * field at the default. The two Event readers stand apart from it and can be called in either
 * order, since each reads the header anew.
 */
#include "ua/refer.h"

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/message/address.h"
#include "core/message/header_name.h"
#include "core/message/header_text.h"

namespace brenvo::refer {
namespace {

using message::HeaderName;

// Counting stops at `enough`, so callers that pass 2 learn what they need: 0 is absent, 1 is
// exactly one, 2 means several.
std::size_t element_count(const message::RawMessage& m, const HeaderName& name, std::size_t enough) {
    message::HeaderElements elements(m, name);
    std::size_t n = 0;
    while (n < enough && message::next_header_element(elements)) ++n;
    return n;
}

bool is_control(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7F;
}

// %XX with two hex digits becomes its byte; any other byte, a lone % included, is copied.
std::string percent_decode(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The bound wants both digits inside the text: "%40" gives 4 * 16 + 0 = 64, an '@', while
        // a trailing "%4" is copied as it stands.
        if (v[i] == '%' && i + 2 < v.size() && ascii::is_hex_digit(v[i + 1]) && ascii::is_hex_digit(v[i + 2])) {
            out += static_cast<char>(ascii::hex_value(v[i + 1]) * 16 + ascii::hex_value(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

}  // namespace

std::optional<ReferRequest> read_request(const message::RawMessage& request) {
    // A second Refer-To, whether in its own field or after a comma, leaves the target ambiguous,
    // so the count must be exactly one before the value is read.
    if (element_count(request, HeaderName::Tag::ReferTo, 2) != 1) return std::nullopt;
    const auto value = message::header_value(request, HeaderName::Tag::ReferTo);
    if (!value) return std::nullopt;
    std::string_view text = *value;
    const std::size_t open = text.find('<');
    const std::size_t close = text.rfind('>');
    // With brackets only the text between them is the URI, and the display name and header
    // parameters fall away. The order test keeps the length from wrapping when '>' stands before
    // '<'.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        text = text.substr(open + 1, close - open - 1);
    }
    ReferRequest out;
    const std::size_t question = text.find('?');
    if (question != std::string_view::npos) {
        // Walks the URI's headers part piece by piece. For "?a=b&Replaces=x%40y" the first piece
        // is passed over and the second yields "x@y"; the first Replaces found ends the walk.
        std::string_view rest = text.substr(question + 1);
        while (true) {
            const std::size_t amp = rest.find('&');
            const std::string_view piece = rest.substr(0, amp);
            const std::size_t eq = piece.find('=');
            if (eq != std::string_view::npos && ascii::iequals(piece.substr(0, eq), "replaces")) {
                std::string decoded = percent_decode(piece.substr(eq + 1));
                // Tested after decoding, because "%0D%0A" becomes a line break only there.
                for (const char c : decoded) {
                    if (is_control(c)) return std::nullopt;
                }
                out.replaces = std::move(decoded);
                break;
            }
            // Must come before the prefix is removed: npos + 1 wraps to 0, and the last piece
            // would be read again without end.
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
        text = text.substr(0, question);
    }
    auto target = uri::from_bytes(as_bytes(text));
    if (!target) return std::nullopt;
    out.target = std::move(*target);

    if (element_count(request, HeaderName::Tag::ReferredBy, 2) == 1) {
        message::HeaderElements elements(request, HeaderName::Tag::ReferredBy);
        if (auto element = message::next_header_element(elements)) {
            // Only a value that is one quoted string loses its quotes: "A" <sip:a> keeps them.
            const std::string_view trimmed = message::header::trim_lws(*element);
            out.referred_by = message::header::is_quoted_string(trimmed)
                                  ? message::header::unquote(trimmed).into_string()
                                  : std::string(trimmed);
        }
    }
    const HeaderName refer_sub = HeaderName::extension_named("Refer-Sub");
    if (element_count(request, refer_sub, 2) == 1) {
        message::HeaderElements elements(request, refer_sub);
        if (auto element = message::next_header_element(elements)) {
            // Parameters after the value don't count, so "false;x=y" still turns the subscription
            // off.
            out.no_refer_sub = ascii::iequals(message::header::split_params(*element).head, "false");
        }
    }
    return out;
}

bool event_is_refer(const message::RawMessage& message) {
    const auto value = message::header_value(message, HeaderName::Tag::Event);
    if (!value) return false;
    // Splitting off the parameters first lets "refer;id=93" match.
    return ascii::iequals(message::header::split_params(*value).head, "refer");
}

std::optional<std::uint32_t> event_id(const message::RawMessage& message) {
    const auto value = message::header_value(message, HeaderName::Tag::Event);
    if (!value) return std::nullopt;
    const auto id = message::header::param_value(message::header::split_params(*value).params, "id");
    if (id.kind != message::header::ParamLookup::Kind::Value) return std::nullopt;
    std::string_view v = id.value.view();
    if (!utf8::is_valid(v)) return std::nullopt;
    // One leading '+' is accepted, but a sign with no digits after it is not a number.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : v) {
        if (!ascii::is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after every digit, so n is at most 0xFFFFFFFF before the next multiplication and
        // 64 bits can't overflow, however long the text. 4294967295 passes, 4294967296 gives none.
        if (n > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace brenvo::refer
