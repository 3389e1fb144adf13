/*
 * Turns the agent's error values and states into English text, and holds small helpers that read,
 * compare and build pieces of SIP header text. Errors held as variants go through std::visit with
 * one lambda per alternative, while plain enums go through a switch that returns a literal. An
 * error that wraps another asks the inner one for its message and puts a short lead-in before it,
 * so text is built from the inside out. The helpers after the messages work only on their
 * arguments and report unreadable numbers as an empty optional. No mutable state is shared, so no
 * call depends on an earlier one.
 */
#include "ua/text.h"

#include <fmt/format.h>

#include <array>

#include "base/base64.h"
#include "core/message/address.h"
#include "core/message/header_name.h"

namespace brenvo::agent {
namespace {

// Merges several lambdas into one callable by inheriting from each and exposing every operator(),
// so overload resolution picks the lambda for the alternative held. An alternative that no lambda
// accepts stops the build. std::visit also needs one common return type, which is why lambdas that
// return a bare literal spell out -> std::string.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Deduces the base list from the lambdas passed in, since closure types have no names a caller
// could write.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// `document`: "presence document" or "recording metadata", as each reader names its document.
std::string document_text(const DocumentError& e, std::string_view document, std::string_view not_the_document) {
    // With no default label, the compiler can warn when a new Kind is left out. NotUtf8 and
    // NotTheDocument don't print e.detail, so anything stored there for those two kinds is not
    // shown.
    switch (e.kind) {
        case DocumentError::Kind::Malformed: return fmt::format("malformed {}: {}", document, e.detail);
        case DocumentError::Kind::Refused: return fmt::format("refused: {}", e.detail);
        case DocumentError::Kind::TooLarge: return fmt::format("too large: {}", e.detail);
        case DocumentError::Kind::NotUtf8: return "not UTF-8";
        case DocumentError::Kind::NotTheDocument: return fmt::format("not a {}", not_the_document);
        case DocumentError::Kind::Unwritable: return fmt::format("cannot be written: {}", e.detail);
    }
    // Reached only when kind holds a value outside the enumerators; the caller then gets an empty
    // string.
    return {};
}

// Truncates to whole milliseconds and clamps negative durations to 0, which also keeps the casts
// to unsigned from wrapping. For 1.5 s it adds 1 * 1000 and 500,000,000 / 1,000,000, giving 1500;
// 999 microseconds gives 0.
std::uint64_t whole_millis(Duration d) noexcept {
    if (d.is_negative()) return 0;
    // The modulo keeps only the part of nanos() below one second, so whole seconds enter the sum
    // through secs() alone.
    return static_cast<std::uint64_t>(d.secs()) * 1000 + static_cast<std::uint64_t>(d.nanos() % 1'000'000'000) / 1'000'000;
}

}  // namespace

// The limits in the texts come from kShortestTone and kMostDigitsWaiting, so changing a constant
// changes the message with it. The unknown digit itself is not repeated in the text.
std::string DtmfRefusal::message() const {
    return std::visit(Overloaded{
                          [](const UnknownDigit&) -> std::string { return "not one of the sixteen keys a keypad has"; },
                          [](const ToneTooLong& t) {
                              return fmt::format("a tone of {} ms is longer than any key is held", t.ms);
                          },
                          [](const ToneTooShort& t) {
                              return fmt::format("a tone of {} ms is shorter than the {} ms equipment recognises",
                                                 t.ms, kShortestTone);
                          },
                          [](const TooManyDigits& t) {
                              return fmt::format("{} digits would wait on the call, more than the {} it keeps",
                                                 t.count, kMostDigitsWaiting);
                          },
                      },
                      value);
}

std::string DtmfRefusal::debug() const { return fmt::format("DtmfRefusal({})", message()); }

// For a control byte the text gives its offset and not the byte, so the message can't itself carry
// a line break into a log.
std::string HeaderRefusal::message() const {
    return std::visit(
        Overloaded{
            [](const NotAName&) -> std::string { return "the name is not a token"; },
            [](const ControlByte& c) {
                return fmt::format(
                    "the value carries a control byte at offset {}, and a line break there would start a field "
                    "nobody wrote",
                    c.offset);
            },
            [](const WrittenByTheStack& w) {
                return fmt::format(
                    "{} is written by the stack itself, and a second line of it is a message the two ends read "
                    "differently",
                    w.name);
            },
        },
        value);
}

std::string HeaderRefusal::debug() const { return fmt::format("HeaderRefusal({})", message()); }

// Both names are the same here because "malformed presence document" and "not a presence document"
// both read correctly; the recording metadata reader needs two different ones.
std::string PresenceDocumentError::message() const {
    return document_text(error, "presence document", "presence document");
}

// Unwritable supplies its whole text through its own message(), with no lead-in added here.
std::string PublishError::message() const {
    return std::visit(Overloaded{
                          [](const NothingPublished&) -> std::string { return "nothing is published"; },
                          [](const Unwritable& u) { return u.message(); },
                      },
                      value);
}

std::string RecordingMetadataError::message() const {
    return std::visit(Overloaded{
                          [](const Document& d) {
                              // The second name is used only by NotTheDocument, so the results
                              // read "malformed recording metadata: ..." but "not a recording
                              // metadata document".
                              return document_text(d.error, "recording metadata", "recording metadata document");
                          },
                          [](const MissingAttribute& m) { return fmt::format("missing attribute {}", m.name); },
                          [](const IllegalValue& v) { return fmt::format("illegal value: {}", v.value); },
                          [](const UnknownReference& r) { return fmt::format("{} refers to nothing", r.reference); },
                          [](const UnknownLabel&) -> std::string { return "a stream label is not in the SDP"; },
                          [](const Multipart& m) { return fmt::format("multipart body: {}", m.error.message()); },
                          [](const MissingPart& p) { return fmt::format("no {} part", p.content_type); },
                      },
                      value);
}

// Wrapping alternatives add a lead-in to the inner message, and these can stack: a Publish error
// holding NothingPublished reads "cannot publish it: nothing is published". Each alternative needs
// a lambda here and a name at the matching place in the table in debug().
std::string UaError::message() const {
    return std::visit(
        Overloaded{
            [](const NoSuchAccount&) -> std::string { return "no such account"; },
            [](const NoSuchCall&) -> std::string { return "no such call"; },
            [](const NoSuchSubscription&) -> std::string { return "no such subscription"; },
            [](const WrongState& w) { return fmt::format("the call is {}", call_state_name(w.state)); },
            [](const NoRegistrar&) -> std::string { return "the account has no registrar and never registers"; },
            [](const Send& s) { return fmt::format("cannot send it: {}", s.error.message()); },
            [](const Respond& r) { return fmt::format("cannot answer it: {}", r.error.message()); },
            [](const Ack& a) { return fmt::format("cannot acknowledge it: {}", a.error.message()); },
            [](const NoSession&) -> std::string { return "nothing has been described yet"; },
            [](const ChangeInProgress&) -> std::string { return "a session change is already running"; },
            [](const CannotRenegotiate&) -> std::string {
                return "the call is not up and the far end cannot take an UPDATE";
            },
            [](const Sdp& s) { return fmt::format("cannot read the description: {}", s.error.message()); },
            [](const Header& h) { return fmt::format("cannot take the header field: {}", h.refusal.message()); },
            [](const InvalidDtmf& d) { return fmt::format("cannot send that digit: {}", d.refusal.message()); },
            [](const MessageTooLarge& m) {
                return fmt::format(
                    "the body is {} bytes, over the {}-byte ceiling for a MESSAGE this end cannot prove will not "
                    "cross a congestion-unsafe hop",
                    m.size, m.limit);
            },
            [](const MessagePending&) -> std::string {
                return "an out-of-dialog MESSAGE to this target is already waiting for its final answer";
            },
            [](const InvalidKeepalive& k) {
                // The interval is shown in truncated milliseconds, and a negative one prints as 0
                // ms.
                return fmt::format("a registrar keep-alive every {} ms is outside 1 000 to 120 000 ms",
                                   whole_millis(k.interval));
            },
            [](const UnreachableAddress& u) {
                return fmt::format(
                    "{} is not an address {} can reach this end at: bind to the address of the interface that "
                    "routes to it",
                    u.advertised.to_string(), u.peer.to_string());
            },
            [](const NotLocated&) -> std::string {
                return "the account's server has not been located yet: no DNS answer has named an address";
            },
            [](const NotARedirection& n) {
                // A status inside 300 to 399 can only be refused for lacking a Contact, so the two
                // cases get different texts: 302 yields "a 302 with no Contact to name is not a
                // redirection", while 404 is told which range counts.
                if (n.status >= 300 && n.status <= 399)
                    return fmt::format("a {} with no Contact to name is not a redirection", n.status);
                return fmt::format("a {} is not a redirection: those are 300 to 399", n.status);
            },
            [](const NoWallClock&) -> std::string {
                return "this account signs its calls, and the agent has not been told the time a PASSporT has to "
                       "carry";
            },
            [](const Signing&) -> std::string { return "the PASSporT for this call could not be signed"; },
            [](const NoSuchPublication&) -> std::string { return "no such publication"; },
            [](const Publish& p) { return fmt::format("cannot publish it: {}", p.error.message()); },
            [](const NotAFocus&) -> std::string {
                return "the far end of the call did not say it is a conference focus";
            },
            [](const Recording& r) { return fmt::format("cannot record the call: {}", r.error.message()); },
            [](const InvalidAccessToken&) -> std::string {
                return "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding";
            },
        },
        value);
}

std::string UaError::debug() const {
    // Indexed by value.index(), so the names must stand in the same order as the variant's
    // alternatives. Unlike the lambdas in message(), this order is not checked by the compiler: a
    // new or moved alternative needs the same change here, and the array size must follow.
    static constexpr std::array<std::string_view, 27> kNames = {
        "NoSuchAccount",     "NoSuchCall",        "NoSuchSubscription", "WrongState",      "NoRegistrar",
        "Send",              "Respond",           "Ack",                "NoSession",       "ChangeInProgress",
        "CannotRenegotiate", "Sdp",               "Header",             "InvalidDtmf",     "MessageTooLarge",
        "MessagePending",    "InvalidKeepalive",  "UnreachableAddress", "NotLocated",      "NotARedirection",
        "NoWallClock",       "Signing",           "NoSuchPublication",  "Publish",         "NotAFocus",
        "Recording",         "InvalidAccessToken"};
    return fmt::format("UaError::{}(\"{}\")", kNames[value.index()], message());
}

// Only NewerVersion reads the version member; for the other kinds its value has no effect on the
// text.
std::string SnapshotError::message() const {
    switch (kind) {
        case Kind::NotASnapshot: return "not a registration snapshot";
        case Kind::NewerVersion: return fmt::format("snapshot version {} is newer than this build", version);
        case Kind::WrongLength: return "the snapshot is truncated or has trailing bytes";
        case Kind::OtherAddressOfRecord: return "the snapshot belongs to another address of record";
        case Kind::NeverRegisters: return "the account never registers, so there is no binding to restore";
    }
    return {};
}

// Returns views of string literals, which live as long as the program, so callers may keep the
// result without copying it.
std::string_view message(RateError e) noexcept {
    switch (e) {
        case RateError::ZeroBurst: return "a burst of zero would refuse every call";
        case RateError::ZeroInterval: return "an interval of zero is no limit; say Rate::unlimited";
    }
    return {};
}

std::string_view message(WebSocketTargetError e) noexcept {
    switch (e) {
        case WebSocketTargetError::BadHost: return "not a host a Host header can carry";
        case WebSocketTargetError::BadResource: return "not a resource name: a path from /, with no space or fragment";
    }
    return {};
}

std::string_view registration_state_name(RegistrationState s) noexcept {
    switch (s) {
        case RegistrationState::Idle: return "idle";
        case RegistrationState::Registering: return "registering";
        case RegistrationState::Registered: return "registered";
        case RegistrationState::Refreshing: return "refreshing";
        case RegistrationState::Unverified: return "unverified";
        case RegistrationState::Retrying: return "retrying";
        case RegistrationState::Unregistered: return "unregistered";
        case RegistrationState::Failed: return "failed";
        case RegistrationState::Restored: return "restored";
        case RegistrationState::NotRegistering: return "not registering";
    }
    return {};
}

// UaError's WrongState places this name after "the call is ", so each name has to read as the end
// of that sentence, as in "the call is early media".
std::string_view call_state_name(CallState s) noexcept {
    switch (s) {
        case CallState::Calling: return "calling";
        case CallState::Incoming: return "incoming";
        case CallState::Ringing: return "ringing";
        case CallState::EarlyMedia: return "early media";
        case CallState::Confirmed: return "confirmed";
        case CallState::Consulting: return "consulting";
        case CallState::Terminating: return "terminating";
        case CallState::Terminated: return "terminated";
    }
    return {};
}

// One fixed phrase per failure, with no details from the call such as the number or the
// certificate.
std::string_view verification_failure_text(VerificationFailure f) noexcept {
    switch (f) {
        case VerificationFailure::NoIdentity: return "no Identity header field";
        case VerificationFailure::UnsupportedPpt: return "only unsupported PASSporT extensions";
        case VerificationFailure::Malformed: return "a malformed Identity header field";
        case VerificationFailure::UnsupportedAlgorithm: return "an algorithm other than ES256";
        case VerificationFailure::Stale: return "a stale PASSporT";
        case VerificationFailure::BadIdentityInfo: return "the certificate could not be fetched";
        case VerificationFailure::UnreadableCertificate: return "the certificate could not be read";
        case VerificationFailure::Untrusted: return "a certificate no trust anchor issued";
        case VerificationFailure::OutsideValidity: return "a certificate outside its validity period";
        case VerificationFailure::InvalidChain: return "a certificate chain that breaks path validation";
        case VerificationFailure::BadSignature: return "a signature that does not verify";
        case VerificationFailure::NoAuthority: return "a certificate with no authority over the calling number";
        case VerificationFailure::OtherCallingNumber: return "a PASSporT signed for another calling number";
        case VerificationFailure::OtherCalledParty: return "a PASSporT signed for another called party";
    }
    return {};
}

}  // namespace brenvo::agent

namespace brenvo::ua_text {

// The separator goes before each token but the first, so an empty span gives an empty string and
// one token comes back bare. "100rel" and "timer" give "100rel, timer".
std::string join_tokens(std::span<const std::string_view> tokens) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i != 0) out += ", ";
        out += tokens[i];
    }
    return out;
}

// Returns the Require tags this end does not support, in header order and with repeats kept; an
// empty result means every tag is known. "gruu" counts only with instance set and "siprec" only
// with siprec set, so "timer, gruu, foo" without instance gives gruu and foo. The result holds
// views and not copies, so the request must outlive it.
std::vector<std::string_view> option_tags(const message::RawMessage& request, bool instance, bool siprec) {
    static constexpr std::array<std::string_view, 5> kSupported = {"100rel", "timer", "replaces", "answermode",
                                                                   "norefersub"};
    std::vector<std::string_view> unsupported;
    message::HeaderElements elements(request, message::HeaderName::Tag::Require);
    while (auto element = message::first_nonempty_element(elements)) {
        const std::string_view tag = *element;
        bool known = false;
        // The longest known tags, "answermode" and "norefersub", have 10 characters, so a tag over
        // 15 can't match and skips the comparisons. A supported tag longer than that would need
        // this bound raised.
        if (tag.size() <= 15) {
            for (std::string_view s : kSupported) known = known || message::header::iequals(tag, s);
            known = known || (instance && message::header::iequals(tag, "gruu"));
            known = known || (siprec && message::header::iequals(tag, "siprec"));
        }
        if (!known) unsupported.push_back(tag);
    }
    return unsupported;
}

// Reads the leading number of Retry-After and ignores what follows it, so "120 (busy)" and
// "120;duration=60" both give 120. A missing header, a value that doesn't start with a digit, or
// one above 4294967295 gives nullopt.
std::optional<std::uint32_t> retry_after_seconds(const message::RawMessage& response) {
    const auto value = message::header_value(response, message::HeaderName::Tag::RetryAfter);
    if (!value) return std::nullopt;
    std::string_view v = *value;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') {
        n = n * 10 + static_cast<std::uint64_t>(v[digits] - '0');
        // Checking after each digit keeps n within 32 bits before the next multiplication, so the
        // 64-bit sum can't overflow however many digits arrive.
        if (n > 0xFFFFFFFFu) return std::nullopt;
        ++digits;
    }
    // Separates a value with no digits from a real "0", which is returned as 0.
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Forwards to the view overload, so it shares its strict rules on scheme security, port and user.
bool same_uri_target(const uri::Uri& a, const uri::Uri& b) { return same_uri_target(uri::view(a), uri::view(b)); }

// The strict comparison: secure flag, user and port must be equal as parsed, with no
// percent-decoding of the user. Parameters are not looked at. If either side is not a SIP URI the
// answer is false, even when both are identical.
bool same_uri_target(const uri::UriView& a, const uri::UriView& b) {
    const uri::SipUriView* va = a.sip();
    const uri::SipUriView* vb = b.sip();
    if (va == nullptr || vb == nullptr) return false;
    if (va->secure != vb->secure || va->user != vb->user || va->port != vb->port) return false;
    // A name and an address literal never match, since nothing is resolved here. Names compare
    // without regard to case, other hosts by their octets.
    if (va->host.kind != vb->host.kind) return false;
    if (va->host.kind == uri::UriHost::Kind::Name) return message::header::iequals(va->host.text, vb->host.text);
    return va->host.octets == vb->host.octets;
}

bool same_uri_target(std::string_view a, std::string_view b) {
    auto ua = uri::parse_owned(a);
    auto ub = uri::parse_owned(b);
    if (!ua || !ub) {
        return uri::equivalent(ua ? *ua : uri::from_string(std::string(a)), ub ? *ub : uri::from_string(std::string(b)));
    }
    // The SIP views refer to the parsed URIs, so ua and ub have to stay alive until the last
    // comparison.
    const auto sa = uri::sip_view(*ua);
    const auto sb = uri::sip_view(*ub);
    if (!sa || !sb) return uri::equivalent(*ua, *ub);
    // Must come before the decoding step, which dereferences both users after testing only the
    // first. A URI without a user never matches one that has a user.
    if (sa->user.has_value() != sb->user.has_value()) return false;
    // Both decoded values are temporaries that live until the end of this condition, so their
    // views must be compared here and not stored. The comparison is case-sensitive.
    if (sa->user && message::header::percent_decode(*sa->user).view() != message::header::percent_decode(*sb->user).view()) {
        return false;
    }
    if (sa->host.kind != sb->host.kind) return false;
    if (sa->host.kind == uri::UriHost::Kind::Name) return message::header::iequals(sa->host.text, sb->host.text);
    return sa->host.octets == sb->host.octets;
}

// An absent display name becomes an empty string, so callers can't tell it from one that is
// present but empty.
std::string display_name(const message::header::NameAddr& name_addr) {
    return message::header::display_name(name_addr).value_or(std::string());
}

// Inside angle brackets the URI keeps its own parameters; without them, SIP reads anything after a
// semicolon as a parameter of the header field.
std::string angle_uri(const uri::Uri& uri) {
    std::string out = "<";
    out += uri.text();
    out += '>';
    return out;
}

// Returns a copy of the headers in which one joined Reason field, placed last, takes the place of
// every existing one, whatever its letter case. The other fields keep their order.
std::vector<std::pair<std::string, std::string>> replace_reason(
    std::span<const std::pair<std::string, std::string>> headers, std::span<const reason::Reason> values) {
    const auto joined = reason::join(values);
    // With nothing to write, the headers are copied unchanged, and a Reason field already among
    // them stays.
    if (!joined) return {headers.begin(), headers.end()};
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(headers.size() + 1);
    for (const auto& field : headers) {
        if (!message::header::iequals(field.first, "reason")) out.push_back(field);
    }
    out.emplace_back("Reason", *joined);
    return out;
}

std::string base64_id(const std::array<std::uint8_t, 16>& id) { return base64_encode(ByteView(id.data(), id.size())); }

// Copies names and values into owned strings, so the list may outlive the text it was read from. A
// parameter without a value keeps nullopt. The loop consumes the by-value view, leaving the
// caller's own view as it was.
std::vector<Param> params_list(std::string_view params) {
    std::vector<Param> out;
    while (auto p = message::header::next_param(params)) {
        Param param{std::string(p->name), std::nullopt};
        if (p->value) param.value = std::string(*p->value);
        out.push_back(std::move(param));
    }
    return out;
}

// Accepts a whole field of decimal digits, with surrounding whitespace and one leading plus
// allowed. Unlike retry_after_seconds, trailing text is an error: "+42" gives 42, while "42x",
// "++5", "+" and an empty field give nullopt.
std::optional<std::uint64_t> read_u64(std::string_view text) {
    text = message::header::trim_lws(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With n at
        // 1844674407370955161, a next digit of 5 passes and gives exactly UINT64_MAX, while 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace brenvo::ua_text

namespace brenvo::jitter {

// Reads up to length leading characters as hex, in either case, and has no way to report bad
// input: empty text gives 0, and a character that isn't a hex digit counts as a zero digit. "1g2"
// with length 3 gives 0x102, which is 258. Callers that must reject such text have to check it
// beforehand.
std::uint32_t hex_value(std::string_view text, std::size_t length) noexcept {
    std::uint32_t n = 0;
    // Stopping at the end of the text keeps the index in bounds when length is larger, and eight
    // digits fill the 32-bit result, so a ninth would shift the first one out.
    const std::size_t count = std::min<std::size_t>({length, text.size(), 8});
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[i];
        std::uint32_t d = 0;
        if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
        n = (n << 4) | d;
    }
    return n;
}

}  // namespace brenvo::jitter
