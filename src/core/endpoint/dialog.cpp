/*
 * Keeps SIP dialogs as plain data: it reads names, numbers, URIs and routes out of messages into a
 * DialogState, and turns that state back into the parts of the next request. from_response and
 * from_request build a state for the calling and the answering side; update_from_response and
 * check_request then move it forward, and request_template and ack_template read it. For an
 * outgoing INVITE, set_response sits on top and decides whether a response fails the set,
 * refreshes a fork or adds one. States are changed in place and no lock is taken, so calls on the
 * same state or set must be serialized by the caller.
 */
#include "core/endpoint/dialog.h"

#include <algorithm>

#include "core/message/typed.h"
#include "core/message/validate.h"

namespace brenvo::dialog {

namespace {

using message::HeaderName;
using Tag = message::HeaderName::Tag;

// Folds only A to Z and ignores the locale, so bytes outside ASCII compare as they are.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// -1, 0, 1 comparing ASCII case-insensitively.
int compare_nocase(std::string_view a, std::string_view b) noexcept {
    // Only the common length is compared byte by byte; if that ties, the shorter text sorts first.
    // "ab" against "ABC" ties on two characters and then gives -1.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char x = lower(a[i]);
        const char y = lower(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// A null pointer reads as empty text, so a default-constructed key can be compared without a
// check.
std::string_view text_of(const SharedText& t) { return t ? std::string_view(*t) : std::string_view(); }

// Copies the text into storage of its own, so a key built from a message's views can outlive that
// message.
SharedText share(std::string_view text) { return std::make_shared<const std::string>(text); }

Result<uri::Uri, DialogError> uri_of(const message::header::NameAddr& na) {
    auto u = uri::parse_owned(na.addr_spec);
    if (!u) return fail(DialogError::of_uri(u.error()));
    return std::move(*u);
}

// Returns a copy rather than the parser's view, so the result does not depend on the message's
// lifetime.
Result<std::string, DialogError> single_call_id(const RawMessage& m) {
    auto id = message::call_id(m);
    if (!id) return fail(DialogError::of_field(id.error()));
    return std::string(*id);
}

// Keeps "no tag" apart from an empty one: callers treat a missing tag as an error, as a reason to
// ignore the response, or as a key without a remote tag.
std::optional<std::string> tag_of(const message::header::NameAddr& na) {
    if (auto t = message::header::tag_param(na)) return t->into_string();
    return std::nullopt;
}

bool is_sips(const RawMessage& request) { return message::request_uri_is_sips(request); }

// The methods whose Contact may replace the remote target. Both directions use this list:
// update_from_response for 2xx answers and check_request for received requests. The comparison is
// case-sensitive, as SIP method names are.
bool is_target_refresh(std::string_view method) {
    return method == "INVITE" || method == "SUBSCRIBE" || method == "NOTIFY" || method == "UPDATE";
}

// The list is immutable once shared. A changed route set is installed by swapping the pointer, so
// a copied DialogState keeps the list it was copied with.
std::shared_ptr<const std::vector<uri::Uri>> shared_routes(std::vector<uri::Uri> routes) {
    return std::make_shared<const std::vector<uri::Uri>>(std::move(routes));
}

// A key's texts, owned or borrowed alike.
std::string_view call_id_of(const DialogKey& k) { return text_of(k.call_id); }
std::string_view call_id_of(const BorrowedKey& k) { return k.call_id; }
std::string_view local_tag_of(const DialogKey& k) { return text_of(k.local_tag); }
std::string_view local_tag_of(const BorrowedKey& k) { return k.local_tag.view(); }
// Absent stays nullopt instead of becoming empty text, because key_less and keys_equal tell the
// two apart.
std::optional<std::string_view> remote_tag_of(const DialogKey& k) {
    return k.remote_tag ? std::optional<std::string_view>(text_of(*k.remote_tag)) : std::nullopt;
}
std::optional<std::string_view> remote_tag_of(const BorrowedKey& k) {
    return k.remote_tag ? std::optional<std::string_view>(k.remote_tag->view()) : std::nullopt;
}

// The index's order. Call-IDs mostly differ, so each text is read only when
// the ones before it tie.
template <class A, class B>
bool key_less(const A& a, const B& b) {
    // One three-way comparison settles both "less" and "differs", so a Call-ID is scanned once per
    // step of a lookup.
    if (const int call_id = call_id_of(a).compare(call_id_of(b)); call_id != 0) return call_id < 0;
    if (const int local = compare_nocase(local_tag_of(a), local_tag_of(b)); local != 0) return local < 0;
    const auto ra = remote_tag_of(a), rb = remote_tag_of(b);
    // A key without a remote tag sorts before those that have one. Keys of that kind with the same
    // Call-ID and local tag are equivalent, since the last line then yields false both ways, as a
    // strict order requires.
    if (ra.has_value() != rb.has_value()) return !ra.has_value();
    return ra && compare_nocase(*ra, *rb) < 0;
}

}  // namespace

// Must agree with key_less: two keys are equal here exactly when neither sorts before the other.
// Tags "a1B" and "A1b" match, but a missing remote tag does not match an empty one.
bool keys_equal(const DialogKey& a, const DialogKey& b) {
    if (text_of(a.call_id) != text_of(b.call_id)) return false;
    if (compare_nocase(text_of(a.local_tag), text_of(b.local_tag)) != 0) return false;
    if (a.remote_tag.has_value() != b.remote_tag.has_value()) return false;
    return !a.remote_tag || compare_nocase(text_of(*a.remote_tag), text_of(*b.remote_tag)) == 0;
}

// All three overloads go through the same template, so searching with a borrowed key follows the
// order in which the owned keys were inserted.
bool DialogKeyLess::operator()(const DialogKey& a, const DialogKey& b) const { return key_less(a, b); }
bool DialogKeyLess::operator()(const DialogKey& a, const BorrowedKey& b) const { return key_less(a, b); }
bool DialogKeyLess::operator()(const BorrowedKey& a, const DialogKey& b) const { return key_less(a, b); }

DialogKey make_key(std::string_view call_id, std::string_view local_tag, std::optional<std::string_view> remote_tag) {
    DialogKey k{share(call_id), share(local_tag), std::nullopt};
    if (remote_tag) k.remote_tag = share(*remote_tag);
    return k;
}

// Copies the borrowed texts, so the result stays valid after the message they point into is gone.
DialogKey make_key(const BorrowedKey& key) { return make_key(key.call_id, key.local_tag.view(), remote_tag_of(key)); }

// Only Field and Uri carry a nested error to print; the other kinds are fixed texts. The return
// after the switch covers a value outside the enumerators.
std::string to_string(const DialogError& e) {
    switch (e.kind) {
        case DialogError::Kind::Field: return "dialog field: " + message::to_string(e.field);
        case DialogError::Kind::Uri: return "dialog URI: " + std::string(uri::error_text(e.uri));
        case DialogError::Kind::MissingTag: return "no tag on our side of the dialog";
        case DialogError::Kind::WrongKind: return "request where a response was expected, or the reverse";
        case DialogError::Kind::NotDialogCreating: return "response does not establish a dialog";
        case DialogError::Kind::NoRemoteTarget: return "no Contact to take the remote target from";
        case DialogError::Kind::NotItsOwnRequest: return "ACK and CANCEL are built from the request they answer";
        case DialogError::Kind::SequenceExhausted: return "local sequence number exhausted";
        case DialogError::Kind::NoSuchDialog: return "no dialog of that name here";
    }
    return "";
}

// A linear scan over the forks. The pointer refers into the states vector, so it must not be kept
// across a push_back, which may move the elements.
DialogState* InviteDialogSet::find(const DialogKey& key) {
    for (DialogState& s : states) {
        if (keys_equal(s.key, key)) return &s;
    }
    return nullptr;
}

// Three results are possible: an error for a Contact that cannot be read, an empty optional for
// none, and a URI. Callers differ on the empty case: creating a dialog fails with NoRemoteTarget,
// while a refresh keeps the old target.
Result<std::optional<uri::Uri>, DialogError> first_contact_uri(const RawMessage& message) {
    auto contacts = message::contacts(message);
    if (!contacts) return fail(DialogError::of_field(contacts.error()));
    // "Contact: *" is a legal header value but names no address, so it counts as malformed here.
    auto* walk = std::get_if<message::HeaderElements>(&*contacts);
    if (!walk) return fail(DialogError::of_field(message::FieldError::malformed("Contact: * is not a target")));
    auto first = message::next_name_addr(*walk);
    // Two layers are unwrapped: the outer optional says whether there is an element, the inner
    // result whether it parsed.
    if (!first) return std::optional<uri::Uri>();
    if (!*first) return fail(DialogError::of_field(first->error()));
    auto u = uri_of(**first);
    if (!u) return fail(u.error());
    return std::optional<uri::Uri>(std::move(*u));
}

// One unreadable entry fails the whole list, since a route set with a hop left out would send
// requests along a different path. Without the header the list is empty, which is no error.
Result<std::vector<uri::Uri>, DialogError> record_route_list(const RawMessage& message) {
    std::vector<uri::Uri> out;
    message::HeaderElements walk(message, Tag::RecordRoute);
    while (auto element = message::next_header_element(walk)) {
        auto entry = message::header::parse_route_entry(*element);
        if (!entry) return fail(DialogError::of_field(entry.error()));
        auto u = uri_of(*entry);
        if (!u) return fail(u.error());
        out.push_back(std::move(*u));
    }
    return out;
}

namespace {

// The state of the dialog an answer with this status makes: early for 101-199, confirmed for 2xx.
Result<State, DialogError> state_made_by(std::uint16_t status) {
    // 100 falls in neither range and is refused together with 3xx and above: 180 gives Early, 200
    // gives Confirmed, 100 gives NotDialogCreating.
    if (status >= 200 && status <= 299) return State::Confirmed;
    if (status >= 101 && status <= 199) return State::Early;
    return fail(DialogError::of(DialogError::Kind::NotDialogCreating));
}

}  // namespace

// Builds the calling side's state. Our identity, Call-ID and sequence number come from the INVITE;
// the peer's tag, URI and target come from the response. remote_seq stays empty until the peer
// sends a request of its own. Any error returns before a state is handed out, so the caller never
// sees a half-filled one.
Result<DialogState, DialogError> from_response(const RawMessage& invite, const RawMessage& response, bool over_tls) {
    const auto* r = response.response();
    if (!r) return fail(DialogError::of(DialogError::Kind::WrongKind));
    DialogState s;
    auto state = state_made_by(r->code.value);
    if (!state) return fail(state.error());
    s.state = *state;
    auto routes = record_route_list(response);
    if (!routes) return fail(routes.error());
    // Proxies put themselves on top as the request travels, so the response lists the hop nearest
    // the callee first. The caller needs its own nearest hop first: [P2, P1] becomes [P1, P2].
    std::reverse(routes->begin(), routes->end());
    auto call_id = single_call_id(invite);
    if (!call_id) return fail(call_id.error());
    auto from = message::from(invite);
    if (!from) return fail(DialogError::of_field(from.error()));
    auto local_tag = tag_of(*from);
    if (!local_tag) return fail(DialogError::of(DialogError::Kind::MissingTag));
    auto to = message::to(response);
    if (!to) return fail(DialogError::of_field(to.error()));
    // A missing To tag is accepted here and leaves the key without a remote tag; set_response
    // filters such responses out before calling.
    const auto remote_tag = tag_of(*to);
    auto local_uri = uri_of(*from);
    if (!local_uri) return fail(local_uri.error());
    auto remote_uri = uri_of(*to);
    if (!remote_uri) return fail(remote_uri.error());
    auto target = first_contact_uri(response);
    if (!target) return fail(target.error());
    if (!*target) return fail(DialogError::of(DialogError::Kind::NoRemoteTarget));
    auto cseq = message::cseq(invite);
    if (!cseq) return fail(DialogError::of_field(cseq.error()));
    s.local_seq = cseq->number;
    s.local_uri = std::move(*local_uri);
    s.remote_uri = std::move(*remote_uri);
    s.remote_target = std::move(**target);
    s.key = make_key(*call_id, *local_tag, remote_tag ? std::optional<std::string_view>(*remote_tag) : std::nullopt);
    s.route_set = shared_routes(std::move(*routes));
    // Both conditions are needed: a sips request URI that did not travel over TLS, or TLS with a
    // plain sip URI, does not make the dialog secure.
    s.secure = over_tls && is_sips(invite);
    return s;
}

// The mirror of from_response for the answering side: To is our end and From is theirs. Our tag is
// passed in because it belongs to the answer and is not read from the request. The status is that
// answer's, and decides between Early and Confirmed.
Result<DialogState, DialogError> from_request(const RawMessage& request, std::uint16_t status,
                                              std::string_view local_tag, bool over_tls) {
    DialogState s;
    auto state = state_made_by(status);
    if (!state) return fail(state.error());
    s.state = *state;
    auto call_id = single_call_id(request);
    if (!call_id) return fail(call_id.error());
    auto from = message::from(request);
    if (!from) return fail(DialogError::of_field(from.error()));
    auto to = message::to(request);
    if (!to) return fail(DialogError::of_field(to.error()));
    const auto remote_tag = tag_of(*from);
    auto local_uri = uri_of(*to);
    if (!local_uri) return fail(local_uri.error());
    auto remote_uri = uri_of(*from);
    if (!remote_uri) return fail(remote_uri.error());
    auto target = first_contact_uri(request);
    if (!target) return fail(target.error());
    if (!*target) return fail(DialogError::of(DialogError::Kind::NoRemoteTarget));
    // Kept in message order, unlike in from_response: the top entry is already the hop nearest to
    // us.
    auto routes = record_route_list(request);
    if (!routes) return fail(routes.error());
    auto cseq = message::cseq(request);
    if (!cseq) return fail(DialogError::of_field(cseq.error()));
    // Seeds the check in check_request, so a later request with a lower number is out of order.
    // local_seq stays empty, so the first request we send gets number 1.
    s.remote_seq = cseq->number;
    s.local_uri = std::move(*local_uri);
    s.remote_uri = std::move(*remote_uri);
    s.remote_target = std::move(**target);
    s.key = make_key(*call_id, local_tag, remote_tag ? std::optional<std::string_view>(*remote_tag) : std::nullopt);
    s.route_set = shared_routes(std::move(*routes));
    s.secure = over_tls && is_sips(request);
    return s;
}

namespace {

// The key named by one end's tag in `local` (From or To) and the other's in the other header.
Result<BorrowedKey, DialogError> key_with_local_tag_in(const RawMessage& message, bool local_in_from) {
    auto call_id = message::call_id(message);
    if (!call_id) return fail(DialogError::of_field(call_id.error()));
    auto local = local_in_from ? message::from_tag(message) : message::to_tag(message);
    if (!local) return fail(DialogError::of_field(local.error()));
    if (!*local) return fail(DialogError::of(DialogError::Kind::MissingTag));
    auto remote = local_in_from ? message::to_tag(message) : message::from_tag(message);
    if (!remote) return fail(DialogError::of_field(remote.error()));
    return BorrowedKey{*call_id, std::move(**local), std::move(*remote)};
}

}  // namespace

// On a message we sent, From is our end. set_response relies on this working for an INVITE without
// a To tag.
Result<DialogKey, DialogError> key_of_request_sent(const RawMessage& message) {
    auto key = key_with_local_tag_in(message, true);
    if (!key) return fail(key.error());
    return make_key(*key);
}

Result<DialogKey, DialogError> key_of_request_received(const RawMessage& request) {
    auto key = key_with_local_tag_in(request, false);
    if (!key) return fail(key.error());
    return make_key(*key);
}

Result<BorrowedKey, DialogError> borrowed_key_of_request_received(const RawMessage& request) {
    return key_with_local_tag_in(request, false);
}

// Applies a response to a request sent inside the dialog, or a further response to the INVITE that
// created it. The CSeq method, not the caller, tells which request was answered.
Result<State, DialogError> update_from_response(DialogState& s, const RawMessage& response) {
    const auto* r = response.response();
    if (!r) return fail(DialogError::of(DialogError::Kind::WrongKind));
    // Terminated is final: a late 2xx cannot bring the dialog back or change its target.
    if (s.state == State::Terminated) return s.state;
    auto cseq = message::cseq(response);
    if (!cseq) return fail(DialogError::of_field(cseq.error()));
    const std::string_view method = cseq->method.text();
    const std::uint16_t status = r->code.value;
    if (status < 200) return s.state;
    // Whatever the method, these two mean the peer did not answer or no longer knows the dialog,
    // so it ends.
    if (status == 408 || status == 481) {
        s.state = State::Terminated;
        return s.state;
    }
    if (status >= 300) {
        // Other failures end the dialog only when they reject the INVITE of an early dialog or
        // answer a BYE. A 488 to a re-INVITE on a confirmed dialog leaves the call as it was.
        if ((s.state == State::Early && method == "INVITE") || method == "BYE") s.state = State::Terminated;
        return s.state;
    }
    if (is_target_refresh(method)) {
        // Read before the state moves, so an unreadable Contact leaves the dialog untouched. A
        // response without a Contact keeps the current target.
        auto target = first_contact_uri(response);
        if (!target) return fail(target.error());
        if (*target) s.remote_target = std::move(**target);
    }
    // The 2xx that confirms an early dialog replaces the route set learned from the provisional
    // response. Once confirmed, the route set is fixed, and a 2xx to a re-INVITE changes only the
    // target.
    if (s.state == State::Early && method == "INVITE") {
        auto routes = record_route_list(response);
        if (!routes) return fail(routes.error());
        std::reverse(routes->begin(), routes->end());
        s.route_set = shared_routes(std::move(*routes));
        s.state = State::Confirmed;
    } else if (method == "BYE") {
        s.state = State::Terminated;
    }
    return s.state;
}

// Checks a received request against the dialog and applies it. Besides the returned order, a BYE
// changes s.state, so the caller has to look at the state as well.
Result<Order, DialogError> check_request(DialogState& s, const RawMessage& request) {
    auto cseq = message::cseq(request);
    if (!cseq) return fail(DialogError::of_field(cseq.error()));
    const auto method = message::request_method(request);
    // An ACK reuses its INVITE's number, so it may rightly be lower than that of a request
    // received in between. It is accepted without touching the stored number.
    if (method && method->tag == message::Method::Tag::Ack) return Order::InOrder;
    // Only a lower number is refused. With 5 stored, 4 is out of order, while 5 and 9 pass; with
    // nothing stored, any number passes and becomes the first.
    if (s.remote_seq && cseq->number < *s.remote_seq) return Order::OutOfOrder;
    // The number counts before the Contact is read: the request was received
    // whatever its Contact, and an older one after it is out of order.
    s.remote_seq = cseq->number;
    const std::string_view text = method ? method->text() : std::string_view();
    if (is_target_refresh(text)) {
        auto target = first_contact_uri(request);
        if (!target) return fail(target.error());
        if (*target) s.remote_target = std::move(**target);
    }
    if (method && method->tag == message::Method::Tag::Bye) s.state = State::Terminated;
    return Order::InOrder;
}

// Sorts a response to the set's INVITE into one of four outcomes. With may_create false, known
// forks are still refreshed but an unknown one yields Nothing.
Result<SetOutcome, DialogError> set_response(InviteDialogSet& set, const RawMessage& response, bool may_create) {
    const auto* r = response.response();
    if (!r) return fail(DialogError::of(DialogError::Kind::WrongKind));
    if (set.closed) return SetOutcome(Nothing{});
    const std::uint16_t status = r->code.value;
    // A final failure ends the early forks together, but leaves confirmed ones alone, since a 2xx
    // already made those dialogs. Only the first failure is reported; a repeat gives Nothing.
    if (status >= 300) {
        if (set.failed) return SetOutcome(Nothing{});
        set.failed = true;
        for (DialogState& s : set.states) {
            if (s.state == State::Early) s.state = State::Terminated;
        }
        return SetOutcome(SetFailed{});
    }
    // 100 never makes a dialog. After a failure further provisionals are ignored, but a 2xx still
    // goes through, so a fork that was answered can be created and acknowledged.
    if (status <= 100 || (status < 200 && set.failed)) return SetOutcome(Nothing{});
    auto to = message::to(response);
    if (!to) return fail(DialogError::of_field(to.error()));
    const auto remote_tag = tag_of(*to);
    if (!remote_tag) return SetOutcome(Nothing{});
    // A fork is named as its state was built: the INVITE's Call-ID and From
    // tag with the response's To tag. The transaction matched on the Via
    // branch, so a far end that rewrites the Call-ID or From tag would never
    // find its fork again and would add a state with every response.
    auto key = key_of_request_sent(set.invite);
    if (!key) return fail(key.error());
    // Replaces whatever remote tag the INVITE gave; it is the response's tag that tells one fork
    // from another.
    key->remote_tag = share(*remote_tag);
    if (DialogState* existing = set.find(*key)) {
        // Copied before the update, which may overwrite the target this text belongs to.
        std::string previous_target(existing->remote_target.text());
        auto updated = update_from_response(*existing, response);
        if (!updated) return fail(updated.error());
        return SetOutcome(ExistingDialog{std::move(*key), std::move(previous_target)});
    }
    if (!may_create) return SetOutcome(Nothing{});
    auto created = from_response(set.invite, response, set.over_tls);
    if (!created) return fail(created.error());
    // Taken before the state is moved into the set, which would leave its key empty. The copy
    // shares the texts and does not duplicate them.
    DialogKey made = created->key;
    set.states.push_back(std::move(*created));
    return SetOutcome(NewDialog{std::move(made)});
}

namespace {

// RFC 3261 12.2.1.1: loose routing keeps the target, strict routing puts the first route in its place.
void target_and_routes(const DialogState& s, builder::DialogRequestTemplate& t) {
    // The conditional yields a temporary list, a copy of the shared one or an empty one; binding
    // it to a const reference keeps it alive for the whole function.
    const auto& routes = s.route_set ? *s.route_set : std::vector<uri::Uri>{};
    auto bracket = [](const uri::Uri& u) { return "<" + std::string(u.text()) + ">"; };
    bool loose = false;
    if (!routes.empty()) {
        if (auto sip = uri::sip_view(routes.front())) {
            const std::string_view params = sip->params;
            std::size_t pos = 0;
            // Walks the parameters split at ";" and compares only the name, so both "lr" and
            // "lr=on" count. For "transport=udp;lr" the first piece ends at 13, the next starts at
            // 14 and matches. The bound pos <= size keeps substr in range when the text is empty
            // or ends in ";".
            while (pos <= params.size() && !loose) {
                const std::size_t end = std::min(params.find(';', pos), params.size());
                const std::string_view param = params.substr(pos, end - pos);
                const std::string_view name = param.substr(0, param.find('='));
                loose = compare_nocase(name, "lr") == 0;
                pos = end + 1;
            }
        }
    }
    if (routes.empty() || loose) {
        t.request_uri = std::string(s.remote_target.text());
        for (const auto& r : routes) t.route_set.push_back(bracket(r));
        return;
    }
    // With routes [A, B] and target T, the request goes to A with routes B, T. The target goes
    // last so that it is still reached at the end. A first route that is not a SIP URI also lands
    // here.
    t.request_uri = std::string(routes.front().text());
    for (std::size_t i = 1; i < routes.size(); ++i) t.route_set.push_back(bracket(routes[i]));
    t.route_set.push_back(bracket(s.remote_target));
}

// Fills what requests and ACKs have in common and leaves cseq to the caller, because the two
// number differently. A remote tag that is present must point at a text, as those from make_key
// do.
builder::DialogRequestTemplate base_template(const DialogState& s, std::string_view method) {
    builder::DialogRequestTemplate t;
    t.method = std::string(method);
    target_and_routes(s, t);
    t.to = message::header::name_addr_text(s.remote_uri, s.key.remote_tag ? std::optional<std::string_view>(**s.key.remote_tag)
                                                                           : std::nullopt);
    t.from = message::header::name_addr_text(s.local_uri, text_of(s.key.local_tag));
    t.call_id = s.key.call_id;
    return t;
}

}  // namespace

Result<builder::DialogRequestTemplate, DialogError> request_template(DialogState& s, std::string_view method) {
    if (method == "ACK" || method == "CANCEL") return fail(DialogError::of(DialogError::Kind::NotItsOwnRequest));
    // Checked before anything changes: 2147483646 still gives 2147483647, the highest number SIP
    // allows, and the next call fails.
    if (s.local_seq && *s.local_seq > 2147483646u) return fail(DialogError::of(DialogError::Kind::SequenceExhausted));
    const std::uint32_t seq = s.local_seq ? *s.local_seq + 1 : 1;
    // The number is used up here, even if the caller never sends the request. A gap is harmless,
    // since the peer only requires numbers to rise.
    s.local_seq = seq;
    builder::DialogRequestTemplate t = base_template(s, method);
    t.cseq = seq;
    return t;
}

// The number comes from the INVITE, not from local_seq, which may have moved on: if the INVITE was
// 7 and a later request 8, the ACK still carries 7.
Result<builder::DialogRequestTemplate, DialogError> ack_template(const DialogState& s, const RawMessage& invite) {
    auto cseq = message::cseq(invite);
    if (!cseq) return fail(DialogError::of_field(cseq.error()));
    builder::DialogRequestTemplate t = base_template(s, "ACK");
    t.cseq = cseq->number;
    for (const auto tag : {Tag::Authorization, Tag::ProxyAuthorization}) {
        // A fresh cursor for each tag starts the search at the top again. Each matching line is
        // copied, so credentials for several proxies all reach the ACK, with Authorization lines
        // first.
        message::HeaderCursor cursor;
        while (auto line = message::find_header(invite, cursor, tag)) {
            t.headers.push_back(builder::ExtraHeader{std::string(HeaderName(tag).text()), std::string(line->value)});
        }
    }
    return t;
}

}  // namespace brenvo::dialog
