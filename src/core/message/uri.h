#pragma once
// SIP URIs. sip and sips URIs are taken apart; any other scheme (tel included)
// is kept whole as scheme and rest. `Uri` owns one shared, immutable copy of its
// text and describes its parts as 32-bit ranges into it; `UriView` borrows.
// Reading normalises nothing: comparison and the Request-URI rewrite are
// separate steps.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"

namespace brenvo::uri {

enum class UriError : std::uint8_t {
    BadScheme,
    NoHost,
    BadHost,
    BadPort,
    UnclosedIpv6,
    NotUtf8,
    NotSip,
    TooLong,
    IllegalByte,
};
// Written form ("malformed host") and diagnostic form (`BadHost`).
std::string_view error_text(UriError e) noexcept;
std::string_view error_name(UriError e) noexcept;

struct UriScheme {
    enum class Kind : std::uint8_t { Sip, Sips, Tel, Other };
    Kind kind = Kind::Other;
    std::string_view other;  // the scheme as written, for Other only

    friend bool operator==(const UriScheme& a, const UriScheme& b) noexcept {
        return a.kind == b.kind && (a.kind != Kind::Other || a.other == b.other);
    }
};
// ASCII case-insensitive: SIP is Sip, Tel is Tel; anything else is Other.
UriScheme classify_scheme(std::string_view text) noexcept;
// "sip", "sips", "tel", or the Other text.
std::string_view scheme_text(const UriScheme& s) noexcept;

struct UriHost {
    enum class Kind : std::uint8_t { Name = 0, Ipv4 = 1, Ipv6 = 2 };
    Kind kind = Kind::Name;
    // Name: the text as written. Ipv4 read from text: its dotted quad (empty
    // when read back from a Uri, which keeps only the octets). Ipv6: empty.
    std::string_view text;
    std::array<std::uint8_t, 16> octets{};  // Ipv4 in the first four
};
// A name as its text, IPv4 dotted, IPv6 in brackets in RFC 5952 form.
std::string host_text(const UriHost& host);
// The address an IPv4 host or an IPv6 reference stands for; none for a name,
// even one of digits and dots (reading decided that, RFC 3986 section 3.2.2).
std::optional<IpAddress> host_ip(const UriHost& host) noexcept;

struct SipUriView {
    bool secure = false;  // sips
    std::optional<std::string_view> user;
    std::optional<std::string_view> password;
    UriHost host;
    std::optional<std::uint16_t> port;
    std::string_view params;   // after the first ';' of the host part
    std::string_view headers;  // after the first '?'
};

struct OpaqueUriView {
    UriScheme scheme;
    std::string_view rest;  // after the first ':'
};

struct UriView {
    std::variant<SipUriView, OpaqueUriView> form;

    const SipUriView* sip() const noexcept { return std::get_if<SipUriView>(&form); }
    const OpaqueUriView* opaque() const noexcept { return std::get_if<OpaqueUriView>(&form); }
    UriScheme scheme() const noexcept;
};

// The text form logs, events and diagnostics print.
std::string to_text(const UriView& view);

// Layout of a Uri: unsigned 32-bit byte offsets into its text, end exclusive.
struct UriRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};
struct UriSipLayout {
    bool user_present = false;
    UriRange user;
    bool password_present = false;
    UriRange password;
    bool port_present = false;
    std::uint16_t port = 0;
    UriHost::Kind host_kind = UriHost::Kind::Name;
    UriRange host_name;                     // Name
    std::array<std::uint8_t, 16> octets{};   // Ipv4 (first four) or Ipv6
    UriRange params;
    UriRange headers;
    bool secure = false;
};
struct UriOpaqueLayout {
    std::uint32_t scheme_end = 0;  // offset of the first ':'
    UriRange rest;
};

class Uri {
public:
    using Range = UriRange;
    using SipLayout = UriSipLayout;
    using OpaqueLayout = UriOpaqueLayout;

    Uri() = default;

    std::string_view text() const noexcept {
        return buffer_ ? std::string_view(buffer_.get(), length_) : std::string_view{};
    }
    bool is_sip() const noexcept { return std::holds_alternative<SipLayout>(layout_); }
    const std::variant<SipLayout, OpaqueLayout>& layout() const noexcept { return layout_; }
    // Whether both share one text buffer.
    bool shares_text_with(const Uri& other) const noexcept {
        return buffer_ != nullptr && buffer_ == other.buffer_;
    }

private:
    friend Result<Uri, UriError> parse_owned(std::string_view text);
    friend Uri from_string(std::string&& text);

    std::shared_ptr<const char[]> buffer_;
    std::uint32_t length_ = 0;
    std::variant<SipLayout, OpaqueLayout> layout_ = OpaqueLayout{};
};

Result<Uri, UriError> parse_owned(std::string_view text);
Result<Uri, UriError> from_bytes(ByteView bytes);
Result<UriView, UriError> parse_view(std::string_view text);
Result<UriView, UriError> parse_view_bytes(ByteView bytes);
// Whether every byte is printable ASCII other than " < and > (no space, no
// control, nothing from 0x7F up): text in which no URI reading refuses a byte
// and which is UTF-8 without asking.
bool is_plain_text(std::string_view text) noexcept;
// parse_view of a text is_plain_text holds for, without looking at its bytes again.
Result<UriView, UriError> parse_view_plain(std::string_view text);
// The same into `out`; the failure, or none (`out` is then unspecified).
std::optional<UriError> read_view_plain(std::string_view text, UriView& out);
// Never fails: a text that does not parse becomes an opaque Uri with an empty
// scheme and the whole text as its rest. Meant for texts this module wrote.
Uri from_string(std::string&& text);

UriView view(const Uri& u);
std::optional<SipUriView> sip_view(const Uri& u);
UriScheme scheme(const Uri& u);

// Scheme split: the text before the first ':' must be scheme characters.
struct SchemeSplit {
    UriScheme scheme;
    std::string_view scheme_text;
    std::string_view rest;
};
Result<SchemeSplit, UriError> split_scheme(std::string_view text);

// The part of a sip or sips URI after "sip:".
Result<SipUriView, UriError> parse_sip_body(std::string_view rest, bool secure);
// The same into `out`; the failure, or none.
std::optional<UriError> read_sip_body(std::string_view rest, bool secure, SipUriView& out);

struct HostPort {
    UriHost host;
    std::optional<std::uint16_t> port;
};
// host[:port], also used for the sent-by of a Via; blanks around the ':' pass.
Result<HostPort, UriError> parse_host_port(std::string_view text);
Result<std::uint16_t, UriError> parse_port(std::string_view text);

// RFC 3261 section 19.1.4 equivalence.
bool equivalent(const Uri& a, const Uri& b);
// A text that equivalent URIs share (the converse does not hold: parameters and
// headers are left out), for filing URIs where equivalent ones are found by look-up.
std::string equivalence_key(const Uri& u);
// One direction of the parameter and header rules.
bool params_match(std::string_view first, std::string_view second);
bool headers_match(std::string_view first, std::string_view second);
// Without a "method" parameter and without headers (RFC 3261 section 19.1.1).
Uri for_request(const Uri& u);

// URI parameters: split at ';' (no quoting), then at the first '='.
struct UriParam {
    std::string_view name;
    std::optional<std::string_view> value;
};
std::optional<UriParam> next_param(std::string_view& rest) noexcept;
// URI headers: split at '&', then at the first '=' (no '=': empty value).
struct UriHeader {
    std::string_view name;
    std::string_view value;
};
std::optional<UriHeader> next_header(std::string_view& rest) noexcept;

// Whether a parameter of that name (ASCII case ignored) is present, with or
// without a value; "gr" asks for a GRUU. Only sip and sips URIs have
// parameters here: any other scheme answers false.
bool has_param(const UriView& u, std::string_view name) noexcept;
bool has_param(const Uri& u, std::string_view name);

// Decodes %XX of unreserved characters, upper-cases other escapes, and writes a
// '%' without two hex digits as %25. For comparison only.
std::string normalize_escapes(std::string_view text);

}  // namespace brenvo::uri
