#pragma once
// Readers of the headers that tell how a call reached this end: the
// retargeting history of History-Info (RFC 7044), the diversions of Diversion
// (RFC 5806) and the older Remote-Party-ID. Each reader is one step over the
// elements of its header: it yields the next entry it can use and skips, in
// silence, the elements it cannot.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/message/address.h"
#include "core/message/raw_message.h"
#include "ua/reason.h"

namespace brenvo::caller_info {

// One party a header names: the addr-spec as written (with its URI parameters
// and headers) and the display name unquoted, empty when there is none.
struct Party {
    std::string uri;
    std::string display;
    friend bool operator==(const Party&, const Party&) = default;
};

enum class HistoryTargetKind : std::uint8_t { Changed, Mapped, Unchanged };  // rc, mp, np

struct HistoryTarget {
    HistoryTargetKind kind = HistoryTargetKind::Changed;
    std::string index;  // the entry this one was derived from
    friend bool operator==(const HistoryTarget&, const HistoryTarget&) = default;
};

struct HistoryEntry {
    Party party;
    std::string index;                  // as written, not validated
    std::optional<std::uint16_t> cause;  // the URI's cause parameter (RFC 4458)
    std::optional<reason::Reason> reason;  // a Reason header carried in the URI
    std::optional<HistoryTarget> target;
    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct Diversion {
    Party party;
    std::optional<std::string> reason;
    std::optional<std::uint8_t> counter;
    std::optional<std::string> privacy;
    std::optional<bool> screened;
    friend bool operator==(const Diversion&, const Diversion&) = default;
};

struct RemoteParty {
    Party party;
    std::optional<std::string> privacy;
    bool calling = true;
    bool screened = false;
    friend bool operator==(const RemoteParty&, const RemoteParty&) = default;
};

// The elements of every line of that header name, in order.
inline message::HeaderElements history_elements(const message::RawMessage& m) {
    return {m, message::HeaderName::extension_named("History-Info")};
}
inline message::HeaderElements diversion_elements(const message::RawMessage& m) {
    return {m, message::HeaderName::extension_named("Diversion")};
}
inline message::HeaderElements remote_party_elements(const message::RawMessage& m) {
    return {m, message::HeaderName::extension_named("Remote-Party-ID")};
}

// Next entry, or none at the end of the elements.
std::optional<HistoryEntry> read_history(message::HeaderElements& elements);
std::optional<Diversion> read_diversion(message::HeaderElements& elements);
std::optional<RemoteParty> read_remote_party(message::HeaderElements& elements);

}  // namespace brenvo::caller_info

namespace brenvo::call {

caller_info::Party party_of(const message::header::NameAddr& name_addr);

}  // namespace brenvo::call
