#pragma once
// Redaction of diagnostic text: free-text lines and whole SIP messages, each in
// a pseudonymising form (identities and addresses replaced) and a secrets-only
// form (for diagnostic trace). Credentials and keys go in every form.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "core/message/address.h"
#include "core/message/header_text.h"
#include "core/message/uri.h"
#include "diag/pseudonym.h"

namespace brenvo::diag::redact {

inline constexpr std::string_view kRedacted = "REDACTED";

// ---- free text ----

// Identities, addresses, credentials and keys.
std::string pseudonymize_text(std::string_view text, Redactor& r);
// Credentials, keys and URI passwords only.
std::string strip_text_secrets(std::string_view text);

// One line (with its terminator). With a cut, `kept` is the text before it and
// `ending` the line's own terminator (possibly empty).
struct CutLine {
    std::string_view kept;
    std::optional<std::string_view> ending;
};
CutLine cut_credentials(std::string_view line) noexcept;

// Appends `text` with the password of every sip/sips userinfo replaced.
void strip_uri_passwords(std::string_view text, std::string& out);

// Every IPv4 and IPv6 address replaced by its pseudonym (text decoded lossily).
std::string pseudonymize_addresses(Redactor& r, std::string_view text);
void pseudonymize_segment(Redactor& r, std::string_view text, std::string& out);

// ---- SIP and SDP ----

// An SDP line holding a key, rewritten; none when the line holds no key.
std::optional<std::string> redact_sdp_key_line(std::string_view line);

std::string pseudonymize_uri(Redactor& r, const uri::UriView& u);
std::string pseudonymize_name_addr(Redactor& r, const message::header::NameAddr& na);
// The whole value as one name-addr or addr-spec; unchanged when it does not parse.
std::string pseudonymize_name_addr_value(Redactor& r, std::string_view value);
// The next Route / Record-Route element, rewritten (unchanged when it does not
// parse); none at the end of the list.
std::optional<std::string> next_route_entry(Redactor& r, message::header::ListCursor& cursor);

// The rewritten message, or none when it does not parse.
std::optional<std::string> pseudonymize_message(ByteView message, Redactor& r);
// Never fails; the message is not parsed, and non-UTF-8 lines stay bytes.
std::string strip_message_secrets(ByteView message);

}  // namespace brenvo::diag::redact
