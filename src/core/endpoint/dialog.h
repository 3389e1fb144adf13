#pragma once
// RFC 3261 section 12 dialog state: the identity, sequence numbers, route set
// and remote target of each dialog, created from a dialog-forming response or
// request and refreshed by everything that passes inside it. An outgoing
// INVITE collects its forks in an InviteDialogSet.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/endpoint/types.h"
#include "core/message/address.h"
#include "core/message/request.h"
#include "core/message/uri.h"

namespace brenvo::dialog {

using endpoint::SharedText;
using message::FieldError;
using message::RawMessage;

struct DialogKey {
    SharedText call_id;
    SharedText local_tag;
    std::optional<SharedText> remote_tag;
};
// A dialog's name as read from a message, borrowing the message's bytes; only
// a tag written as a quoted string with escapes is kept in storage of its own.
// For looking a dialog up without copying its name out of the request.
struct BorrowedKey {
    std::string_view call_id;
    message::BorrowedOrOwned local_tag;
    std::optional<message::BorrowedOrOwned> remote_tag;
};
// Call-IDs byte for byte, tags ignoring ASCII case.
bool keys_equal(const DialogKey& a, const DialogKey& b);
// An order consistent with keys_equal, for the ordered dialog index; a
// borrowed key orders as the DialogKey make_key would build from it.
struct DialogKeyLess {
    using is_transparent = void;
    bool operator()(const DialogKey& a, const DialogKey& b) const;
    bool operator()(const DialogKey& a, const BorrowedKey& b) const;
    bool operator()(const BorrowedKey& a, const DialogKey& b) const;
};
DialogKey make_key(std::string_view call_id, std::string_view local_tag, std::optional<std::string_view> remote_tag);
DialogKey make_key(const BorrowedKey& key);

enum class State : std::uint8_t { Early = 0, Confirmed = 1, Terminated = 2 };

struct DialogState {
    std::optional<std::uint32_t> local_seq;
    std::optional<std::uint32_t> remote_seq;
    uri::Uri local_uri;
    uri::Uri remote_uri;
    uri::Uri remote_target;
    DialogKey key;
    std::shared_ptr<const std::vector<uri::Uri>> route_set;
    bool secure = false;
    State state = State::Early;
    std::optional<RawMessage> ack;
};

struct DialogError {
    enum class Kind : std::uint8_t {
        Field,
        Uri,
        MissingTag,
        WrongKind,
        NotDialogCreating,
        NoRemoteTarget,
        NotItsOwnRequest,
        SequenceExhausted,
        NoSuchDialog
    };
    Kind kind = Kind::Field;
    FieldError field = {};
    uri::UriError uri = {};

    static DialogError of(Kind k) { return DialogError{k, {}, {}}; }
    static DialogError of_field(FieldError f) { return DialogError{Kind::Field, f, {}}; }
    static DialogError of_uri(uri::UriError u) { return DialogError{Kind::Uri, {}, u}; }
    friend bool operator==(const DialogError& a, const DialogError& b) {
        return a.kind == b.kind && (a.kind != Kind::Field || a.field == b.field) && (a.kind != Kind::Uri || a.uri == b.uri);
    }
};
std::string to_string(const DialogError& e);

struct InviteDialogSet {
    explicit InviteDialogSet(RawMessage invite_sent, bool tls) : invite(std::move(invite_sent)), over_tls(tls) {}

    RawMessage invite;
    bool over_tls = false;
    std::vector<DialogState> states;  // the forks, in order of creation
    bool failed = false;
    bool closed = false;
    bool pending = true;
    bool answered = false;
    std::uint64_t dialog_count = 0;
    std::optional<endpoint::SlotHandle> invite_transaction;

    DialogState* find(const DialogKey& key);
};

Result<DialogState, DialogError> from_response(const RawMessage& invite, const RawMessage& response, bool over_tls);
Result<DialogState, DialogError> from_request(const RawMessage& request, std::uint16_t status,
                                              std::string_view local_tag, bool over_tls);
Result<DialogKey, DialogError> key_of_request_sent(const RawMessage& message);
// The key of a received request: Call-ID, its To tag as ours and its From tag as theirs.
Result<DialogKey, DialogError> key_of_request_received(const RawMessage& request);
// The same, borrowing `request`'s bytes.
Result<BorrowedKey, DialogError> borrowed_key_of_request_received(const RawMessage& request);
Result<State, DialogError> update_from_response(DialogState& state, const RawMessage& response);

enum class Order : std::uint8_t { InOrder, OutOfOrder };
// An in-order request's CSeq counts even when its Contact then fails to read
// (the error leaves the remote target as it was).
Result<Order, DialogError> check_request(DialogState& state, const RawMessage& request);

struct NewDialog {
    DialogKey key;
};
struct ExistingDialog {
    DialogKey key;
    std::string previous_target;  // the remote target before the refresh
};
struct SetFailed {};
struct Nothing {};
using SetOutcome = std::variant<NewDialog, ExistingDialog, SetFailed, Nothing>;
// Forks are named by the set's INVITE (Call-ID, From tag) and the response's To
// tag, exactly as from_response names the state it builds.
Result<SetOutcome, DialogError> set_response(InviteDialogSet& set, const RawMessage& response, bool may_create);

// The parts of a request inside the dialog; advances local_seq. ACK and CANCEL
// are NotItsOwnRequest; a local_seq of 2147483647 is SequenceExhausted, and the
// dialog keeps it, so no number is ever used twice.
Result<builder::DialogRequestTemplate, DialogError> request_template(DialogState& state, std::string_view method);
// The ACK of a 2xx to `invite`, with the INVITE's credentials; local_seq untouched.
Result<builder::DialogRequestTemplate, DialogError> ack_template(const DialogState& state, const RawMessage& invite);

// The first Contact's URI; none without a Contact.
Result<std::optional<uri::Uri>, DialogError> first_contact_uri(const RawMessage& message);
// Every Record-Route URI in message order.
Result<std::vector<uri::Uri>, DialogError> record_route_list(const RawMessage& message);

}  // namespace brenvo::dialog
