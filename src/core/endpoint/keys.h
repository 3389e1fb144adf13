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
// Whether two keys agree in every field except the method.
bool same_except_method(const TransactionKey& a, const TransactionKey& b);
const std::string& key_method(const TransactionKey& key);
TransactionKey with_to_tag(Rfc2543Key key, std::string tag);

// Top Via branch and start-line method of a request the endpoint sends.
Result<ClientKey, FieldError> client_key_of_request(const RawMessage& request);
// Top Via branch and CSeq method of a response; none when either is unreadable.
std::optional<ClientKey> client_key_of_response(const RawMessage& response);

std::optional<MergeKey> merge_key(const RawMessage& message);
void remember_request(MergedRequests& merged, const RawMessage& request);
void forget_request(MergedRequests& merged, const RawMessage& request);
// RFC 3261 8.2.2.2: a tagless request repeating a live transaction's From tag,
// Call-ID and CSeq with an equal or equivalent Request-URI.
bool is_merged_request(const MergedRequests& merged, const RawMessage& request);

}  // namespace brenvo::transaction
