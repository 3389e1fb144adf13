#pragma once
// The keys that match messages to transactions: the server key of a received
// request (RFC 3261 branch or the RFC 2543 fields), the client key (branch and
// method) and the merge key that spots a forked request arriving twice.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/message/address.h"
#include "core/message/raw_message.h"
#include "core/message/validate.h"

namespace brenvo::transaction {

using message::FieldError;
using message::RawMessage;

struct BranchKey {
    std::string branch;
    std::string sent_by;  // host (names lower-cased, IPv6 bracketed canonical) and ":port" when given
    std::string method;
    friend auto operator<=>(const BranchKey&, const BranchKey&) = default;
};

struct Rfc2543Key {
    std::uint32_t cseq = 0;
    std::string request_uri;
    std::string call_id;
    std::optional<std::string> from_tag;
    std::optional<std::string> to_tag;  // never for an ACK
    std::string method;
    std::string via;  // the first Via line's whole value
    friend auto operator<=>(const Rfc2543Key&, const Rfc2543Key&) = default;
};

using TransactionKey = std::variant<BranchKey, Rfc2543Key>;

struct ClientKey {
    std::string branch;
    std::string method;
    friend auto operator<=>(const ClientKey&, const ClientKey&) = default;
};

struct MergeKey {
    std::string from_tag;  // A-Z lower-cased
    std::string call_id;
    std::uint32_t cseq = 0;
    std::string method;
    friend auto operator<=>(const MergeKey&, const MergeKey&) = default;
};

// Request-URI texts of the live server transactions, by merge key.
using MergedRequests = std::map<MergeKey, std::vector<std::string>>;

// The server key of a received request, matched under `method` (the
// transaction method: INVITE for an ACK; INVITE again for a CANCEL's target).
Result<TransactionKey, FieldError> server_key(const RawMessage& request, std::string_view method);
inline TransactionKey server_key_clone(const TransactionKey& key) { return key; }
// server_key of a request that passed message::check_request, from the fields
// the check read: the same key, without reading them again.
TransactionKey server_key_of(const RawMessage& request, const message::RequestFields& fields,
                             std::string_view method);
// The key under another method (a CANCEL's key as its INVITE's).
TransactionKey with_method(TransactionKey key, std::string_view method);
// Whether two keys agree in every field except the method.
bool same_except_method(const TransactionKey& a, const TransactionKey& b);
const std::string& key_method(const TransactionKey& key);
TransactionKey with_to_tag(Rfc2543Key key, std::string tag);

// Top Via branch and start-line method of a request the endpoint sends.
Result<ClientKey, FieldError> client_key_of_request(const RawMessage& request);
// Top Via branch and CSeq method of a response; none when either is unreadable.
std::optional<ClientKey> client_key_of_response(const RawMessage& response);

// The Call-ID and tags of a server transaction's request, read once when it
// arrives for every later look-up of the dialog it makes or belongs to. They
// borrow the request's bytes. A tag's outer optional is none where the field
// does not read (where from_tag() or to_tag() fail); call_id is call_id_of's.
struct RequestNames {
    std::optional<std::string_view> call_id;
    std::optional<std::optional<message::BorrowedOrOwned>> from_tag;
    std::optional<std::optional<message::BorrowedOrOwned>> to_tag;
    // The top Via as the request check read it; none when it was not checked.
    std::optional<message::header::Via> top_via;
    const message::header::Via* top_via_read() const noexcept { return top_via ? &*top_via : nullptr; }
};
// By the field getters.
RequestNames request_names(const RawMessage& request);
// From the request check's fields: the same names for a request that passed it.
RequestNames request_names(const message::RequestFields& fields);

std::optional<MergeKey> merge_key(const RawMessage& message);
// merge_key of a request that passed message::check_request, from its fields.
std::optional<MergeKey> merge_key_of(const message::RequestFields& fields);
void remember_request(MergedRequests& merged, const RawMessage& request);
void forget_request(MergedRequests& merged, const RawMessage& request);
// The same under a merge key already read, with the request's Request-URI text.
void remember_request(MergedRequests& merged, const MergeKey& key, std::string_view request_uri);
void forget_request(MergedRequests& merged, const MergeKey& key, std::string_view request_uri);
// RFC 3261 8.2.2.2: a tagless request repeating a live transaction's From tag,
// Call-ID and CSeq with an equal or equivalent Request-URI.
bool is_merged_request(const MergedRequests& merged, const RawMessage& request);
// The same for a request whose To has no tag, under its merge key.
bool is_merged_request(const MergedRequests& merged, const MergeKey& key, std::string_view request_uri);

}  // namespace brenvo::transaction
