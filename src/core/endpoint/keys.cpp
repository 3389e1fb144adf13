/*
 * Builds the comparable keys that tie SIP messages to transactions, and keeps the list of live
 * requests used to spot merged ones. Server keys take the branch form when the top Via has an RFC
 * 3261 branch and otherwise fall back to the RFC 2543 fields. Several keys can be built either
 * from the raw message or from fields already checked, and both routes have to yield equal keys,
 * or look-ups would miss. The merge list needs one forget for each remember.
 */
#include "core/endpoint/keys.h"

#include <algorithm>

#include "core/message/typed.h"
#include "core/message/uri.h"
#include "core/message/validate.h"

namespace brenvo::transaction {

namespace {

using message::HeaderName;

Result<message::header::Via, FieldError> top_via(const RawMessage& m) {
    message::HeaderElements walk(m, HeaderName::Tag::Via);
    const auto first = message::next_header_element(walk);
    if (!first) return fail(FieldError::missing());
    return message::header::parse_via(*first);
}

// Folds ASCII letters only and ignores the locale; other bytes pass through unchanged.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A host name Example.COM with port 5070 gives "example.com:5070". A port that is absent is not
// filled in, so "example.com" and "example.com:5060" stay different keys.
std::string sent_by_text(const message::header::Via& via) {
    std::string out = via.host.kind == uri::UriHost::Kind::Name ? lower_ascii(via.host.text) : uri::host_text(via.host);
    if (via.port) {
        out += ':';
        out += std::to_string(*via.port);
    }
    return out;
}

std::optional<std::string> tag_of(const message::header::NameAddr& na) {
    if (auto t = message::header::tag_param(na)) return t->into_string();
    return std::nullopt;
}

}  // namespace

// Fails when a field the chosen form needs cannot be read; with a usable branch, only the top Via
// is needed.
Result<TransactionKey, FieldError> server_key(const RawMessage& request, std::string_view method) {
    auto via = top_via(request);
    if (!via) return fail(via.error());
    if (const auto branch = message::header::via_branch(*via)) {
        const std::string_view b = branch->view();
        // The magic cookie must be followed by at least one character and is compared
        // case-sensitively: "z9hG4bK1" qualifies, while a bare "z9hG4bK" falls through to the RFC
        // 2543 fields.
        if (b.size() > 7 && b.substr(0, 7) == "z9hG4bK") {
            return TransactionKey(BranchKey{std::string(b), sent_by_text(*via), std::string(method)});
        }
    }
    auto cseq = message::cseq(request);
    if (!cseq) return fail(cseq.error());
    auto from = message::from(request);
    if (!from) return fail(from.error());
    Rfc2543Key key;
    const auto start_method = message::request_method(request);
    // Taken from the start line, because the method argument is INVITE when an ACK is being
    // matched. An ACK carries the To tag of the response, which the INVITE did not have, so its
    // tag is left out of the key.
    const bool is_ack = start_method && start_method->tag == message::Method::Tag::Ack;
    if (!is_ack) {
        auto to = message::to(request);
        if (!to) return fail(to.error());
        key.to_tag = tag_of(*to);
    }
    if (!request.is_request()) return fail(FieldError::malformed("not a request"));
    key.cseq = cseq->number;
    key.request_uri = std::string(request.request_uri_text());
    key.from_tag = tag_of(*from);
    auto call_id = message::call_id(request);
    if (!call_id) return fail(call_id.error());
    key.call_id = std::string(*call_id);
    const auto first_line = message::header_value(request, HeaderName::Tag::Via);
    if (!first_line) return fail(FieldError::missing());
    key.via = std::string(*first_line);
    key.method = std::string(method);
    return TransactionKey(std::move(key));
}

// Cannot fail, since the fields have been read already. Its branch test and its ACK rule mirror
// server_key, so a change to one belongs in the other.
TransactionKey server_key_of(const RawMessage& request, const message::RequestFields& fields,
                             std::string_view method) {
    const message::header::Via& via = fields.top_via;
    if (const auto branch = message::header::via_branch(via)) {
        const std::string_view b = branch->view();
        if (b.size() > 7 && b.substr(0, 7) == "z9hG4bK") {
            return TransactionKey(BranchKey{std::string(b), sent_by_text(via), std::string(method)});
        }
    }
    Rfc2543Key key;
    const auto start_method = message::request_method(request);
    const bool is_ack = start_method && start_method->tag == message::Method::Tag::Ack;
    if (!is_ack && fields.to_tag) key.to_tag = fields.to_tag->into_string();
    key.cseq = fields.cseq.number;
    key.request_uri = std::string(request.request_uri_text());
    if (fields.from_tag) key.from_tag = fields.from_tag->into_string();
    key.call_id = std::string(fields.call_id);
    key.via = std::string(fields.top_via_line);
    key.method = std::string(method);
    return TransactionKey(std::move(key));
}

// Works on its own copy, so the caller's key keeps its method.
TransactionKey with_method(TransactionKey key, std::string_view method) {
    std::visit([method](auto& k) { k.method = std::string(method); }, key);
    return key;
}

bool same_except_method(const TransactionKey& a, const TransactionKey& b) {
    // Keys of different forms never match, and equal indexes guarantee that std::get below cannot
    // throw.
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<BranchKey>(&a)) {
        const auto& y = std::get<BranchKey>(b);
        return x->branch == y.branch && x->sent_by == y.sent_by;
    }
    const auto& x = std::get<Rfc2543Key>(a);
    const auto& y = std::get<Rfc2543Key>(b);
    return x.cseq == y.cseq && x.request_uri == y.request_uri && x.call_id == y.call_id && x.from_tag == y.from_tag &&
           x.to_tag == y.to_tag && x.via == y.via;
}

const std::string& key_method(const TransactionKey& key) {
    // The explicit return type keeps the lambda from returning a copy, which would leave a
    // dangling reference. The result lives only as long as the key.
    return std::visit([](const auto& k) -> const std::string& { return k.method; }, key);
}

TransactionKey with_to_tag(Rfc2543Key key, std::string tag) {
    key.to_tag = std::move(tag);
    return key;
}

Result<ClientKey, FieldError> client_key_of_request(const RawMessage& request) {
    auto mb = message::request_method_and_branch(request);
    if (!mb) return fail(mb.error());
    return ClientKey{std::move(mb->branch), std::move(mb->method)};
}

std::optional<ClientKey> client_key_of_response(const RawMessage& response) {
    auto via = top_via(response);
    if (!via) return std::nullopt;
    auto branch = message::header::via_branch_for_match(*via);
    if (!branch) return std::nullopt;
    auto cseq = message::cseq(response);
    if (!cseq) return std::nullopt;
    // A response has no method on its start line, so the CSeq supplies the one that the request's
    // key took from its start line.
    return ClientKey{std::move(*branch), std::string(cseq->method.text())};
}

// Each name is read independently, so one unreadable field leaves only its own entry empty.
RequestNames request_names(const RawMessage& request) {
    RequestNames names;
    if (auto id = message::call_id(request)) names.call_id = *id;
    if (auto tag = message::from_tag(request)) names.from_tag = std::move(*tag);
    if (auto tag = message::to_tag(request)) names.to_tag = std::move(*tag);
    return names;
}

RequestNames request_names(const message::RequestFields& fields) {
    // A tag missing from the fields still fills the outer optional, with an empty inner one: the
    // field was read and had no tag.
    return RequestNames{fields.call_id, fields.from_tag, fields.to_tag, fields.top_via};
}

// Without a From tag, a readable Call-ID and a readable CSeq there is no key, and the request
// takes no part in merge detection. Tags "AbC" and "abc" give the same key, while the Call-ID
// keeps its case.
std::optional<MergeKey> merge_key(const RawMessage& m) {
    const auto tag = message::from_tag(m);
    if (!tag || !*tag) return std::nullopt;
    auto call_id = message::call_id(m);
    if (!call_id) return std::nullopt;
    auto cseq = message::cseq(m);
    if (!cseq) return std::nullopt;
    return MergeKey{lower_ascii((*tag)->view()), std::string(*call_id), cseq->number, std::string(cseq->method.text())};
}

std::optional<MergeKey> merge_key_of(const message::RequestFields& fields) {
    if (!fields.from_tag) return std::nullopt;
    return MergeKey{lower_ascii(fields.from_tag->view()), std::string(fields.call_id), fields.cseq.number,
                    std::string(fields.cseq.method.text())};
}

void remember_request(MergedRequests& merged, const RawMessage& request) {
    auto key = merge_key(request);
    if (!key) return;
    // Duplicates are kept, so two transactions with the same Request-URI hold two entries.
    merged[std::move(*key)].emplace_back(request.request_uri_text());
}

void remember_request(MergedRequests& merged, const MergeKey& key, std::string_view request_uri) {
    merged[key].emplace_back(request_uri);
}

void forget_request(MergedRequests& merged, const RawMessage& request) {
    auto key = merge_key(request);
    if (!key) return;
    forget_request(merged, *key, request.request_uri_text());
}

// Removes a single entry, so another transaction with the same text stays listed. An unknown key
// or text changes nothing.
void forget_request(MergedRequests& merged, const MergeKey& key, std::string_view uri) {
    auto found = merged.find(key);
    if (found == merged.end()) return;
    auto& list = found->second;
    auto hit = std::find(list.begin(), list.end(), uri);
    // Order does not matter, so the last entry fills the gap: forgetting a from [a, b, c] leaves
    // [c, b].
    if (hit != list.end()) {
        *hit = std::move(list.back());
        list.pop_back();
    }
    // Dropping empty lists keeps the map from growing with finished requests.
    if (list.empty()) merged.erase(found);
}

bool is_merged_request(const MergedRequests& merged, const RawMessage& request) {
    const auto to_tag = message::to_tag(request);
    // An unreadable To and a To with a tag both count as not merged.
    if (!to_tag || *to_tag) return false;
    auto key = merge_key(request);
    if (!key) return false;
    return is_merged_request(merged, *key, request.request_uri_text());
}

// Compares text first and parses the incoming URI at most once, when a listed text differs. If it
// does not parse, later entries can still match by exact text.
bool is_merged_request(const MergedRequests& merged, const MergeKey& key, std::string_view uri) {
    auto found = merged.find(key);
    if (found == merged.end()) return false;
    std::optional<Result<uri::Uri, uri::UriError>> parsed;
    for (const std::string& listed : found->second) {
        if (listed == uri) return true;
        if (!parsed) parsed.emplace(uri::parse_owned(uri));
        if (!*parsed) continue;
        auto other = uri::parse_owned(listed);
        if (other && uri::equivalent(**parsed, *other)) return true;
    }
    return false;
}

}  // namespace brenvo::transaction
