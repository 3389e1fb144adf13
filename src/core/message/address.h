#pragma once
// Header values that carry addresses: Via, and the name-addr / addr-spec form
// of From, To, Contact, Route, Record-Route and the like. Also FieldError, the
// failure of every typed header reading. Readings borrow from the value text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/message/header_text.h"
#include "core/message/uri.h"

namespace brenvo::message {

struct FieldError {
    enum class Kind : std::uint8_t { Missing, Malformed, UnexpectedRepeat, OutOfRange, NotUtf8 };
    Kind kind = Kind::Malformed;
    const char* reason = "";  // a fixed text, for Malformed only

    static FieldError missing() noexcept { return {Kind::Missing, ""}; }
    static FieldError malformed(const char* why) noexcept { return {Kind::Malformed, why}; }
    static FieldError repeated() noexcept { return {Kind::UnexpectedRepeat, ""}; }
    static FieldError out_of_range() noexcept { return {Kind::OutOfRange, ""}; }
    static FieldError not_utf8() noexcept { return {Kind::NotUtf8, ""}; }

    std::string_view reason_text() const noexcept { return kind == Kind::Malformed ? reason : ""; }
    friend bool operator==(const FieldError& a, const FieldError& b) noexcept {
        return a.kind == b.kind && a.reason_text() == b.reason_text();
    }
};
// "malformed header field: a tag is a token"
std::string to_string(const FieldError& e);
// Malformed(a tag is a token), Missing, ...
std::string diagnostic(const FieldError& e);

namespace header {

struct Via {
    uri::UriHost host;  // with its text for a name or an IPv4 address
    std::optional<std::uint16_t> port;
    std::string_view protocol;
    std::string_view version;
    std::string_view transport;
    std::string_view value;   // the whole value
    std::string_view params;  // after the first ';' outside quotes and brackets; empty when none
};

struct ViaRport {
    enum class Kind : std::uint8_t { Absent, Requested, Port };
    Kind kind = Kind::Absent;
    std::uint16_t port = 0;
};

Result<Via, FieldError> parse_via(std::string_view value);
std::string_view via_params(const Via& via) noexcept;
// First branch / maddr parameter unquoted; empty without a value; none if absent.
std::optional<BorrowedOrOwned> via_branch(const Via& via);
std::optional<BorrowedOrOwned> via_maddr(const Via& via);
Result<ViaRport, FieldError> via_rport(const Via& via);

struct NameAddr {
    uri::UriView uri;
    std::string_view addr_spec;
    std::string_view value;
    std::optional<std::string_view> display_name;  // raw: quotes and escapes kept
    bool angle_brackets = false;
    // The header parameters, cut from `value` by the reading that split off the
    // address (name_addr_params answers these).
    std::string_view params;
};

Result<NameAddr, FieldError> parse_name_addr(std::string_view value);
// The same into `na`; the failure, or none (`na` is then unspecified).
std::optional<FieldError> read_name_addr(std::string_view value, NameAddr& na);
// The header parameters (after '>' or after the bare addr-spec's first ';').
std::string_view name_addr_params(const NameAddr& na) noexcept;
// The display name unfolded and unquoted.
std::optional<std::string> display_name(const NameAddr& na);
std::optional<BorrowedOrOwned> tag_param(const NameAddr& na);
Result<NameAddr, FieldError> check_tag(const NameAddr& na);
// check_tag's test alone: the failure it would give, or none.
std::optional<FieldError> tag_error(const NameAddr& na);

struct Expires {
    std::uint32_t value = 0;
    bool fits = true;  // false above 4294967295; the caller decides
};
Result<std::optional<Expires>, FieldError> contact_expires(const NameAddr& na);
// Thousandths, 0 to 1000.
Result<std::optional<std::uint16_t>, FieldError> contact_qvalue(const NameAddr& na);

// The text, trimmed, is exactly one quoted string.
bool is_quoted_string(std::string_view text) noexcept;

// A name-addr that has to stand in angle brackets (Route, Record-Route).
Result<NameAddr, FieldError> parse_route_entry(std::string_view value);
// '<' uri '>' and ";tag=" with the tag when there is one.
std::string name_addr_text(const uri::Uri& u, std::optional<std::string_view> tag);

}  // namespace header
}  // namespace brenvo::message
