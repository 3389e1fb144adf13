// INVITEs this end sends inside a dialog: their records, the outcomes the
// response path reports for them, and the ACK of their 2xx.
#include "base/saturating.h"
#include "core/endpoint/endpoint.h"
#include "core/message/typed.h"

namespace brenvo::endpoint {

namespace {

std::uint16_t status_code(const RawMessage& m) {
    const auto* r = m.response();
    return r ? r->code.value : 0;
}

}  // namespace

// Records are keyed by the INVITE's client transaction slot, while dialog_reinvites_ names just
// the dialog's latest one. Earlier records of the same dialog stay in place, so a repeated 2xx to
// one of them can still be matched with its ACK.
void Endpoint::remember_reinvite(SlotHandle invite, DialogId dialog, RawMessage request) {
    reinvites_.insert_or_assign(invite, ReinviteRecord{dialog, std::nullopt, std::nullopt, std::move(request), false, false});
    dialog_reinvites_[dialog] = invite;
}

const ReinviteRecord* Endpoint::reinvite_record(SlotHandle invite) const {
    const auto found = reinvites_.find(invite);
    return found == reinvites_.end() ? nullptr : &found->second;
}

// The dialog's entry goes only if it still names this INVITE. If A was answered and B sent after
// it, forgetting A leaves the dialog pointing at B, so B still counts as in progress.
void Endpoint::forget_reinvite(SlotHandle invite) {
    const auto found = reinvites_.find(invite);
    if (found == reinvites_.end()) return;
    const auto latest = dialog_reinvites_.find(found->second.dialog);
    if (latest != dialog_reinvites_.end() && latest->second == invite) dialog_reinvites_.erase(latest);
    reinvites_.erase(found);
}

// The walk covers all records because the dialog's own entry leads to the latest INVITE alone.
void Endpoint::forget_dialog_reinvites(DialogId dialog) {
    dialog_reinvites_.erase(dialog);
    for (auto it = reinvites_.begin(); it != reinvites_.end();) {
        it = it->second.dialog == dialog ? reinvites_.erase(it) : std::next(it);
    }
}

bool Endpoint::invite_in_progress(DialogId d) const {
    if (const auto latest = dialog_reinvites_.find(d); latest != dialog_reinvites_.end()) {
        const ReinviteRecord* record = reinvite_record(latest->second);
        if (!record) return false;
        // A 2xx sets both flags, so finished alone would free the dialog too early: an answered
        // INVITE holds it until its ACK is stored, a refused one just until the final response.
        return record->answered ? !record->ack.has_value() : !record->finished;
    }
    // With no re-INVITE on record, the INVITE that set up the dialog may still be open. It counts
    // only while its client transaction resolves.
    const DialogSlot* slot = dialogs_.resolve(d.slot);
    const auto* set_handle = slot ? std::get_if<SlotHandle>(&slot->state) : nullptr;
    const dialog::InviteDialogSet* set = set_handle ? dialog_sets_.resolve(*set_handle) : nullptr;
    if (!set || !set->invite_transaction || !invite_clients_.resolve(*set->invite_transaction)) return false;
    for (const auto& state : set->states) {
        // The set can hold several dialogs of one INVITE. Keys have an ordering but are compared
        // here for equality: neither sorts before the other.
        if (dialog::DialogKeyLess{}(state.key, slot->key) || dialog::DialogKeyLess{}(slot->key, state.key)) continue;
        return !state.ack.has_value();
    }
    return false;
}

// The checks and the building come before the transaction starts, so a refusal leaves no record
// behind. The returned slot is the handle that ack_response and the reported events use.
Result<SlotHandle, SendError> Endpoint::send_reinvite(DialogId d, const builder::DialogRequestSpec& spec, Instant now) {
    set_now(now);
    if (!spec.contact) return fail(SendError::missing("Contact"));
    const DialogSlot* slot = dialogs_.resolve(d.slot);
    if (!slot || !slot->destination) return fail(SendError::of(SendError::Kind::NoSuchDialog));
    const Destination destination = *slot->destination;
    if (invite_in_progress(d) || pending_reinvites_.count(d) != 0) {
        return fail(SendError::of(SendError::Kind::InviteInProgress));
    }
    dialog::DialogState* state = dialog_state(d);
    if (!state) return fail(SendError::of(SendError::Kind::NoSuchDialog));
    auto parts = dialog::request_template(*state, "INVITE");
    if (!parts) return fail(SendError::of_dialog(parts.error()));
    auto built = build_in_dialog(*parts, &spec, destination);
    if (!built) return fail(built.error());
    auto started = start_invite_client(built->message, built->destination);
    if (!started) return fail(SendError::not_keyable(started.error()));
    remember_reinvite(started->id.slot, d, built->message);
    // If the stream is gone, the request waits for a connection instead of being queued. The
    // record must exist by then, since release_awaiting rewrites its request when the Via changes.
    queue_dialog_request(built->message, built->destination, started->id);
    set_transaction_dialog(started->id, d);
    return started->id.slot;
}

Result<void, AckError> Endpoint::ack_response(SlotHandle invite, std::optional<SharedBytes> body, Instant now) {
    set_now(now);
    const auto found = reinvites_.find(invite);
    if (found == reinvites_.end()) return fail(AckError{AckError::Kind::NoSuchDialog, {}});
    ReinviteRecord& record = found->second;
    // A refused INVITE ends here too, as answered is set by a 2xx alone; the ACK of a refusal
    // belongs to the client transaction.
    if (!record.answered) return fail(AckError{AckError::Kind::NotAnswered, {}});
    if (record.ack && record.ack_destination) return fail(AckError{AckError::Kind::AlreadyAcknowledged, {}});
    const DialogSlot* slot = dialogs_.resolve(record.dialog.slot);
    if (!slot || !slot->destination) return fail(AckError{AckError::Kind::NoSuchDialog, {}});
    const Destination destination = *slot->destination;
    const dialog::DialogState* state = dialog_state(record.dialog);
    if (!state) return fail(AckError{AckError::Kind::NoSuchDialog, {}});
    auto parts = dialog::ack_template(*state, record.request);
    if (!parts) return fail(AckError{AckError::Kind::NotAnswered, {}});
    std::optional<builder::DialogRequestSpec> spec;
    if (body) {
        spec = builder::dialog_request_with_body(
            builder::dialog_request_new(message::Method{message::Method::Tag::Ack, {}}), "application/sdp", *body);
    }
    auto built = build_in_dialog(*parts, spec ? &*spec : nullptr, destination);
    if (!built) return fail(AckError{AckError::Kind::Build, built.error()});
    // Storing the ACK lets a repeated 2xx be answered with the same message, and ends the wait in
    // invite_in_progress.
    record.ack = built->message;
    record.ack_destination = built->destination;
    // This ACK has no transaction, so its age decides whether it may go again over a new
    // connection: up to 64*T1, or 32 s with T1 at 500 ms.
    queue_dialog_request(built->message, built->destination, std::nullopt);
    return {};
}

void Endpoint::report_reinvite_response(SlotHandle invite, const RawMessage& response) {
    const std::uint16_t status = status_code(response);
    if (status == 100) return;
    auto found = reinvites_.find(invite);
    if (found == reinvites_.end()) return;
    ReinviteRecord& record = found->second;
    const DialogId d = record.dialog;
    const auto* t = invite_clients_.resolve(invite);
    // Empty once the transaction is gone: a repeated ACK then falls back to its own stored
    // destination, and no provisional is accepted as reliable.
    const std::optional<Destination> destination = t ? std::optional<Destination>(t->destination) : std::nullopt;
    // A repeated 2xx is settled before the dialog state is touched, so it neither refreshes the
    // target again nor raises a second event.
    if (status >= 200 && status < 300 && record.ack && record.ack_destination) {
        resend_ack(*record.ack, *record.ack_destination, destination.value_or(*record.ack_destination));
        return;
    }
    bool terminated = false;
    if (dialog::DialogState* state = dialog_state(d)) {
        // Copied as text, because the update below can replace the target it is compared with.
        const std::string old_target(state->remote_target.text());
        if (auto refreshed = dialog::update_from_response(*state, response)) {
            terminated = *refreshed == dialog::State::Terminated;
        }
        check_dialog_target_if_changed(d, old_target);
    }
    if (status < 200) {
        message::HeaderElements require(response, message::HeaderName::Tag::Require);
        std::optional<ProvisionalId> provisional;
        if (message::has_option_tag(require, "100rel") && message::rseq(response).has_value() && destination) {
            provisional = accept_reliable(response, d, *destination);
        }
        push_event(event::ReinviteProgress{invite, d, status, provisional, response});
        return;
    }
    if (status < 300) {
        // A 2xx repeated before the ACK exists is dropped; the ACK goes out when ack_response is
        // called.
        if (record.answered) return;
        record.answered = true;
        record.finished = true;
        push_event(event::ReinviteAnswered{invite, d, status, response});
        return;
    }
    record.finished = true;
    if (status == 491) {
        // RFC 3261 14.1: the Call-ID's owner waits 2.1 to 4 s, the other end up to 2 s, in 10 ms units.
        const DialogSlot* slot = dialogs_.resolve(d.slot);
        const bool ours = slot && slot->call_id_ours;
        const Identifier drawn = next_identifier();
        const std::uint32_t r = (std::uint32_t{drawn[0]} << 24) | (std::uint32_t{drawn[1]} << 16) |
                                (std::uint32_t{drawn[2]} << 8) | std::uint32_t{drawn[3]};
        // With r = 1000, the owner gets 210 + 45 = 255 units, or 2550 ms, and the other end 196
        // units, or 1960 ms. The remainders keep the ranges at 210 to 400 and 0 to 200 units.
        const std::uint32_t units = ours ? 210 + r % 191 : r % 201;
        push_event(event::ReinviteGlare{invite, d, Duration::from_millis(std::uint64_t{units} * 10), response});
    } else {
        push_event(event::ReinviteFailed{invite, d, status, FailureReason::Refused, response});
    }
    // Done last, so the failure event is queued ahead of the dialog's end.
    if (terminated) end_dialog(d, DialogEndReason::Gone);
}

}  // namespace brenvo::endpoint
