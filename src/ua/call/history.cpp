/*
 * Turns the elements of three caller-history headers into plain records. Each reader pulls
 * elements through next_party, which advances the caller's cursor, and then takes its values from
 * two places: the parameters after the address, and, for History-Info, also the URI itself. A
 * missing or unreadable optional value leaves its field unset or at a default and does not reject
 * the entry. The caller repeats a reader on the same cursor until it yields nothing.
 */
#include "ua/call/history.h"

#include <limits>

#include "base/ascii.h"
#include "base/utf8.h"
#include "ua/reason.h"
#include "ua/text.h"

namespace brenvo::caller_info {
namespace {

namespace header = message::header;

// A parameter's value as text: absent without the parameter or when it is not
// UTF-8; a parameter written without "=" has the empty value.
std::optional<std::string> text_param(std::string_view params, std::string_view name) {
    auto found = header::param_value(params, name);
    switch (found.kind) {
        case header::ParamLookup::Kind::Absent: return std::nullopt;
        case header::ParamLookup::Kind::NoValue: return std::string();
        case header::ParamLookup::Kind::Value: break;
    }
    if (!utf8::is_valid(found.value.view())) return std::nullopt;
    return found.value.into_string();
}

template <typename T>
std::optional<T> number_param(std::string_view params, std::string_view name) {
    const auto text = text_param(params, name);
    if (!text) return std::nullopt;
    const auto n = ua_text::read_u64(*text);
    // A number too large for T counts as absent and is never cut down: counter=300 read as an
    // 8-bit value gives nothing, not 44.
    if (!n || *n > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*n);
}

// The next element that reads as a name-addr or addr-spec.
std::optional<header::NameAddr> next_party(message::HeaderElements& elements) {
    // Elements that do not parse are used up, so the next call starts behind them.
    while (auto element = message::next_header_element(elements)) {
        if (auto parsed = header::parse_name_addr(*element)) return *parsed;
    }
    return std::nullopt;
}

std::optional<HistoryTarget> target_of(std::string_view params) {
    // The order decides when an entry has several tags: rc wins over mp, and mp over np.
    static constexpr std::pair<std::string_view, HistoryTargetKind> kTags[] = {
        {"rc", HistoryTargetKind::Changed}, {"mp", HistoryTargetKind::Mapped}, {"np", HistoryTargetKind::Unchanged}};
    for (const auto& [name, kind] : kTags) {
        if (auto value = text_param(params, name)) return HistoryTarget{kind, std::move(*value)};
    }
    return std::nullopt;
}

// The Reason carried as a header of the entry's URI (sip:x@y?Reason=SIP%3Bcause%3D302).
std::optional<reason::Reason> embedded_reason(std::string_view uri) {
    const auto question = uri.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view rest = uri.substr(question + 1);
    while (true) {
        const auto amp = rest.find('&');
        // Without a further "&" the piece is all that remains. In
        // "?Subject=x&Reason=SIP%3Bcause%3D302" the first piece is passed over and the second
        // decodes to "SIP;cause=302".
        const std::string_view piece = rest.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && ascii::iequals(piece.substr(0, eq), "reason")) {
            const auto decoded = header::percent_decode(piece.substr(eq + 1));
            // The first Reason settles it: if it does not parse, later ones are not tried.
            return reason::parse(decoded.view());
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest = rest.substr(amp + 1);
    }
}

std::optional<std::uint16_t> uri_cause(std::string_view uri) {
    // The URI's headers are cut off first, so in "sip:x@y;cause=302?Reason=SIP" only the part
    // before "?" is searched and gives 302.
    const std::string_view before_headers = uri.substr(0, uri.find('?'));
    return number_param<std::uint16_t>(header::split_params(before_headers).params, "cause");
}

}  // namespace

std::optional<HistoryEntry> read_history(message::HeaderElements& elements) {
    while (auto parsed = next_party(elements)) {
        const std::string_view params = header::name_addr_params(*parsed);
        auto index = text_param(params, "index");
        // An entry without an index is skipped and the search goes on, so an empty result means
        // the end of the elements, not one bad entry.
        if (!index) continue;
        HistoryEntry entry;
        entry.party = call::party_of(*parsed);
        entry.index = std::move(*index);
        entry.target = target_of(params);
        entry.cause = uri_cause(parsed->addr_spec);
        entry.reason = embedded_reason(parsed->addr_spec);
        return entry;
    }
    return std::nullopt;
}

std::optional<Diversion> read_diversion(message::HeaderElements& elements) {
    auto parsed = next_party(elements);
    if (!parsed) return std::nullopt;
    const std::string_view params = header::name_addr_params(*parsed);
    Diversion d;
    d.party = call::party_of(*parsed);
    d.reason = text_param(params, "reason");
    d.privacy = text_param(params, "privacy");
    d.counter = number_param<std::uint8_t>(params, "counter");
    // Three outcomes: yes, no, and unset when the parameter is missing or has another value.
    if (const auto screen = text_param(params, "screen")) {
        if (ascii::iequals(*screen, "yes")) d.screened = true;
        if (ascii::iequals(*screen, "no")) d.screened = false;
    }
    return d;
}

std::optional<RemoteParty> read_remote_party(message::HeaderElements& elements) {
    auto parsed = next_party(elements);
    if (!parsed) return std::nullopt;
    const std::string_view params = header::name_addr_params(*parsed);
    RemoteParty r;
    r.party = call::party_of(*parsed);
    r.privacy = text_param(params, "privacy");
    const auto party = text_param(params, "party");
    // A missing party parameter means the calling party; one that is present must say so, and an
    // empty value does not.
    r.calling = !party || ascii::iequals(*party, "calling");
    const auto screen = text_param(params, "screen");
    // Unlike in a Diversion, anything but "yes" is false here, a missing parameter included.
    r.screened = screen && ascii::iequals(*screen, "yes");
    return r;
}

}  // namespace brenvo::caller_info

namespace brenvo::call {

// Copies both texts, so the Party does not depend on the message it was read from.
caller_info::Party party_of(const message::header::NameAddr& name_addr) {
    return {std::string(name_addr.addr_spec), message::header::display_name(name_addr).value_or(std::string())};
}

}  // namespace brenvo::call
