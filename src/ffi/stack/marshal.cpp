/*
 * Drains the engine one event at a time and turns each into a C record in the caller's list,
 * counting agent events that no converter takes. A Pass carries the shared state: the stack's
 * handle tables, the output list and the ids whose handles are due for release. Agent events are
 * offered to a chain of converters, one per family, until one builds a record; media events have a
 * single converter. Records mostly borrow their texts, so each keeps alive the shared object it
 * points into. Handles are released after the drain and after the farewells are taken, because
 * both still look them up.
 */
#include "ffi/stack/marshal.h"

#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/saturating.h"
#include "ffi/nat/network_test.h"
#include "core/message/raw_message.h"
#include "engine/engine.h"
#include "engine/media_event.h"
#include "engine/session/lookups.h"
#include "ffi/media/encryption.h"
#include "ffi/stack/stack.h"
#include "ua/agent.h"
#include "ua/call/caller_info.h"
#include "ua/call/record.h"
#include "ua/locate.h"
#include "ua/publish.h"
#include "ua/stir/verdict.h"
#include "ua/subscription.h"
#include "ua/reason.h"

namespace brenvo::stack {
namespace {

namespace ev = agent::ev;
using engine::MediaEventKinds;

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// seconds x 1000 + nanoseconds / 1e6, 0 for a negative one.
std::uint64_t millis_of(Duration d) noexcept { return engine::whole_millis(d); }
// An absent duration and a zero one both read as 0, so a field filled this way cannot tell them
// apart.
std::uint64_t millis_of(const std::optional<Duration>& d) noexcept { return d ? millis_of(*d) : 0; }
std::uint64_t micros_of(Duration d) noexcept {
    // Whole microseconds, rounded down: 1,999 ns gives 1. Negative values become 0 first, since
    // the cast to unsigned would turn them into huge numbers.
    return d.is_negative() ? 0 : static_cast<std::uint64_t>(d.nanos() / 1000);
}
// Saturates where a plain cast would wrap: 4,294,967,296 comes out as 4,294,967,295, not 0.
std::uint32_t cap32(std::uint64_t v) noexcept { return v > kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

// A handle from a table, none when the table cannot name more.
BrenvoHandle or_none(std::optional<BrenvoHandle> h) noexcept { return h.value_or(BRENVO_HANDLE_NONE); }

std::uint32_t codec_number(media::CodecKind codec) noexcept {
    const int n = media::c_number(codec);
    // A negative number would wrap to a huge unsigned one, so it reads as 0 instead.
    return n < 0 ? 0 : static_cast<std::uint32_t>(n);
}

// The shared bytes of a message the agent's event carries.
void point_at(brenvo_event_t& e, const message::RawMessage& m) {
    // Nothing is copied: the event points into the message's own bytes, which stay valid because
    // agent_event makes the record keep the source event. An empty message gives null and 0.
    const ByteView bytes = m.bytes();
    e.message = bytes.empty() ? nullptr : bytes.data();
    e.message_len = bytes.size();
}
void point_at(brenvo_event_t& e, const std::optional<message::RawMessage>& m) {
    // Without a message the fields keep the zeros the record was built with.
    if (m) point_at(e, *m);
}

// A text the agent's event holds (alive while the record keeps the event).
template <typename Char>
const Char* borrowed(std::string_view text, std::size_t& len) {
    // The result points into the caller's storage, so `text` must view something the record keeps,
    // never a local string or a temporary. Texts built on the spot go through EventRecord::text,
    // which copies.
    len = text.size();
    return text.empty() ? nullptr : reinterpret_cast<const Char*>(text.data());
}

// The pass's state: what it builds into and what it releases at its end.
struct Pass {
    // The list and the counter are references, so records and counts reach the caller's own
    // objects as the pass goes along.
    Stack& stack;
    EventList& events;
    std::size_t& unclaimed;
    engine::agent::UserAgentView view;
    // Ids noted during conversion and acted on by release_ended. Releasing at once would let a
    // later event of the same pass miss the handle, and find_or_mint would then give the same call
    // a second one.
    std::vector<std::uint32_t> ended_calls;
    std::vector<std::uint32_t> sent_messages;
    std::vector<std::uint32_t> lapsed_referrals;
    std::vector<std::uint32_t> settled_announcements;

    std::unique_ptr<EventRecord> record(std::uint32_t kind) {
        return std::make_unique<EventRecord>(stack.self, kind);
    }
    void count_unclaimed() {
        // Stops at the largest value instead of wrapping to 0, which would read as nothing having
        // been missed.
        if (unclaimed != std::numeric_limits<std::size_t>::max()) ++unclaimed;
    }
    // The first event about an account mints its handle and later ones find that same handle. A
    // full table gives BRENVO_HANDLE_NONE, and the event is still delivered.
    BrenvoHandle account(agent::AccountId id) { return or_none(stack.accounts.find_or_mint(id)); }
    BrenvoHandle account(const std::optional<agent::AccountId>& id) {
        return id ? account(*id) : BRENVO_HANDLE_NONE;
    }
    BrenvoHandle call(agent::CallHandle id) { return or_none(stack.calls.find_or_mint(id)); }
    BrenvoHandle subscription(agent::SubscriptionHandle id) {
        return or_none(stack.subscriptions.find_or_mint(id));
    }
    // A media event's call: its live handle, or a new one only while the user
    // agent still holds the call (a late event of an ended call names none).
    BrenvoHandle media_call(std::uint32_t id) {
        // The table is asked first, so media arriving after CallEnded in the same pass still names
        // its call. Minting for a call the agent has dropped would leave a handle that no later
        // CallEnded here would release.
        if (auto found = stack.calls.find(id)) return *found;
        if (stack.agent.calls.count(id) == 0) return BRENVO_HANDLE_NONE;
        return or_none(stack.calls.mint(id));
    }
    std::uint32_t registration_state(agent::AccountId id) const {
        const std::uint8_t byte = view.registration_state(id);
        // The view's byte is passed on unchanged, without the plus one used for enumerators
        // elsewhere; the unknown marker becomes 0.
        return byte == engine::agent::kUnknownState ? 0 : byte;
    }
    std::uint32_t subscription_state(agent::SubscriptionHandle id) const {
        const auto found = stack.agent.subscriptions.find(id);
        // The plus one keeps 0 free to mean that the agent no longer holds the subscription: the
        // enumerator 0 reads as 1.
        return found == stack.agent.subscriptions.end() ? 0 : static_cast<std::uint32_t>(found->second.state) + 1;
    }

    // The part of every call event the kind does not decide. Caller details are
    // read from the INVITE by the call layer; until it keeps them they stay empty.
    std::unique_ptr<EventRecord> call_record(std::uint32_t kind, agent::CallHandle id) {
        auto r = record(kind);
        // Minting is unconditional here, unlike in media_call: an agent event about a call gives
        // it a handle if it had none.
        r->event().call = call(id);
        // The C numbering, the call logic's state plus one; 0 once it holds no call.
        const std::uint8_t state = call::state(stack.agent, id);
        // The state is the agent's at conversion time, not at the moment the event arose, so two
        // events of one call drained together can show the same state. Values up to 7 are
        // translated; 8 and above give 0.
        r->event().payload.call.state = state > 7 ? 0 : call::interface_state(state);
        return r;
    }
};

// ---- agent events ----

void registration(Pass& p, const std::shared_ptr<const agent::AgentEvent>& source, std::unique_ptr<EventRecord>& r) {
    // The converters share one contract: `r` is set when the event belongs to the family and is
    // left null otherwise. agent_event relies on that null to try the next one.
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // These four carry no state of their own for the record, so one branch serves them all
            // and the view's registration state tells them apart.
            if constexpr (std::is_same_v<T, ev::Registering> || std::is_same_v<T, ev::Refreshing> ||
                          std::is_same_v<T, ev::Unregistered> || std::is_same_v<T, ev::Unverified>) {
                r = p.record(BRENVO_EVENT_KIND_REGISTRATION_CHANGED);
                r->event().account = p.account(e.account);
                r->event().payload.registration.state = p.registration_state(e.account);
            } else if constexpr (std::is_same_v<T, ev::Registered>) {
                r = p.record(BRENVO_EVENT_KIND_REGISTRATION_CHANGED);
                r->event().account = p.account(e.account);
                point_at(r->event(), e.response);
                auto& reg = r->event().payload.registration;
                reg.state = p.registration_state(e.account);
                reg.expires_ms = millis_of(e.expires);
                reg.refresh_in_ms = millis_of(e.refresh_in);
            } else if constexpr (std::is_same_v<T, ev::RegistrationFailed>) {
                r = p.record(BRENVO_EVENT_KIND_REGISTRATION_CHANGED);
                r->event().account = p.account(e.account);
                point_at(r->event(), e.response);
                auto& reg = r->event().payload.registration;
                reg.state = p.registration_state(e.account);
                // Failure numbers start at 1, so 0 in the other registration records means no
                // failure: the first enumerator reads as 1.
                reg.failure = static_cast<std::uint32_t>(e.reason) + 1;
                // 0 stands for a failure that came without a status.
                reg.status_code = e.status.value_or(0);
                reg.retry_in_ms = millis_of(e.retry_in);
            }
        },
        *source);
}

// Who is calling, as the incoming-call event shows it; the texts stay with
// the identity the record keeps.
void fill_identity(brenvo_call_event_t& c, const agent::CallIdentity& identity) {
    // All texts here are borrowed from `identity`, so whoever calls this must also make the record
    // keep that identity.
    c.from_uri = borrowed<std::uint8_t>(identity.from_uri, c.from_uri_len);
    if (!identity.from_display.empty()) c.from_display = borrowed<std::uint8_t>(identity.from_display, c.from_display_len);
    c.to_uri = borrowed<std::uint8_t>(identity.to_uri, c.to_uri_len);
    c.call_id = borrowed<std::uint8_t>(identity.call_id, c.call_id_len);
    const auto& caller = identity.caller;
    c.identity_trusted = caller.trusted ? 1 : 0;
    // The first asserted party wins, and the first remote party is used only when none is
    // asserted. With two asserted parties and one remote party, the record shows the first
    // asserted one; with neither list filled, the fields stay null.
    const caller_info::Party* asserted = !caller.asserted.empty()       ? &caller.asserted.front()
                                         : !caller.remote_party.empty() ? &caller.remote_party.front().party
                                                                        : nullptr;
    if (asserted != nullptr) {
        c.asserted_uri = borrowed<std::uint8_t>(asserted->uri, c.asserted_uri_len);
        if (!asserted->display.empty()) c.asserted_display = borrowed<std::uint8_t>(asserted->display, c.asserted_display_len);
    }
    // The first diversion alone is described and the count gives the total: three diversions yield
    // the first one's URI and reason, and a count of 3. An absent reason stays null.
    if (!caller.diversions.empty()) {
        const auto& top = caller.diversions.front();
        c.diverted_from = borrowed<std::uint8_t>(top.party.uri, c.diverted_from_len);
        if (top.reason) c.diversion_reason = borrowed<std::uint8_t>(*top.reason, c.diversion_reason_len);
    }
    c.diversion_count = static_cast<std::uint32_t>(caller.diversions.size());
    // The history is reported just as a count; its entries do not reach the record.
    c.history_count = static_cast<std::uint32_t>(caller.history.size());
    // Of several alert values the first is shown and the rest are passed over.
    if (!identity.answering.alert_info.empty()) {
        c.alert_info = borrowed<std::uint8_t>(identity.answering.alert_info.front(), c.alert_info_len);
    }
}

void calls(Pass& p, const std::shared_ptr<const agent::AgentEvent>& source, std::unique_ptr<EventRecord>& r) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::IncomingCall>) {
                r = p.call_record(BRENVO_EVENT_KIND_INCOMING_CALL, e.call);
                r->event().account = p.account(e.account);
                point_at(r->event(), e.request);
                // The identity the event carries is preferred, with the agent's own as the
                // fallback. When neither has one, the event still goes out with the caller fields
                // empty.
                if (auto identity = e.identity ? e.identity : call::identity(p.stack.agent, e.call)) {
                    fill_identity(r->event().payload.call, *identity);
                    // Keeping the source event would not cover an identity taken from the agent.
                    // The stack's table is no substitute either: a CallEnded in this same pass
                    // erases the entry before the record is delivered.
                    r->keep(identity);
                    // The move has to come after keep(), which would otherwise receive an emptied
                    // pointer. The entry serves a later fork of the call and goes when the call
                    // ends.
                    p.stack.call_identities[e.call] = std::move(identity);
                }
            } else if constexpr (std::is_same_v<T, ev::CallProgress>) {
                r = p.call_record(BRENVO_EVENT_KIND_CALL_PROGRESS, e.call);
                point_at(r->event(), e.response);
                r->event().payload.call.status_code = e.status;
            } else if constexpr (std::is_same_v<T, ev::CallForked>) {
                r = p.call_record(BRENVO_EVENT_KIND_CALL_FORKED, e.call);
                r->event().payload.call.other = p.call(e.sibling);
                // The sibling inherits the stack's handling of media. Without this,
                // consumed_before would let the sibling's re-offers through to the application
                // while dropping those of the original call.
                if (p.stack.stack_media_calls.count(e.call) != 0) p.stack.stack_media_calls.insert(e.sibling);
                if (auto kept = p.stack.call_identities.find(e.call); kept != p.stack.call_identities.end()) {
                    // The two calls share one identity object, so ending either erases its own
                    // entry and leaves the other's intact.
                    p.stack.call_identities[e.sibling] = kept->second;
                }
            } else if constexpr (std::is_same_v<T, ev::CallConfirmed>) {
                r = p.call_record(BRENVO_EVENT_KIND_CALL_CONFIRMED, e.call);
                point_at(r->event(), e.response);
            } else if constexpr (std::is_same_v<T, ev::SessionChanged>) {
                r = p.call_record(BRENVO_EVENT_KIND_SESSION_CHANGED, e.call);
                auto& c = r->event().payload.call;
                // The two sides of a hold are separate flags, so a call held from both ends has
                // both set.
                c.held_here = e.hold.local ? 1 : 0;
                c.held_there = e.hold.remote ? 1 : 0;
                if (e.local) c.local_sdp = borrowed<std::uint8_t>(*e.local, c.local_sdp_len);
                if (e.remote) c.remote_sdp = borrowed<std::uint8_t>(*e.remote, c.remote_sdp_len);
            } else if constexpr (std::is_same_v<T, ev::Reoffer>) {
                // Only calls outside stack_media_calls get this far; consumed_before drops the
                // re-offers of the others.
                r = p.call_record(BRENVO_EVENT_KIND_SESSION_OFFERED, e.call);
                point_at(r->event(), e.request);
            } else if constexpr (std::is_same_v<T, ev::SessionChangeFailed>) {
                r = p.call_record(BRENVO_EVENT_KIND_SESSION_CHANGE_FAILED, e.call);
                point_at(r->event(), e.response);
                r->event().payload.call.status_code = e.status.value_or(0);
                r->event().payload.call.retry_in_ms = millis_of(e.retry_in);
            } else if constexpr (std::is_same_v<T, ev::CallReplaced>) {
                r = p.call_record(BRENVO_EVENT_KIND_CALL_REPLACED, e.call);
                // If the replaced call ended earlier in this pass its handle is still in the
                // table, so the application sees the number it already knows.
                r->event().payload.call.other = p.call(e.replaced);
            } else if constexpr (std::is_same_v<T, ev::CallEnded>) {
                r = p.call_record(BRENVO_EVENT_KIND_CALL_ENDED, e.call);
                // A response takes precedence over a request, as the record has room for one
                // message. With neither, the message stays null.
                if (e.response) {
                    point_at(r->event(), *e.response);
                } else {
                    point_at(r->event(), e.request);
                }
                auto& c = r->event().payload.call;
                // Overrides what call_record wrote: the agent may have dropped the call by now,
                // and its state would then read as 0.
                c.state = BRENVO_CALL_STATE_TERMINATED;
                c.end_reason = static_cast<std::uint32_t>(e.reason) + 1;
                c.status_code = e.status.value_or(0);
                // The last value of each protocol decides; the text is the first value's.
                for (const reason::Reason& cause : e.causes) {
                    // With SIP 486, Q.850 17 and SIP 200 in that order, cause_sip ends as 200 and
                    // cause_q850 as 17. A value without a cause number also counts as the last one
                    // and sets the field to 0.
                    if (cause.protocol.kind == reason::ReasonProtocol::Kind::Sip) c.cause_sip = cause.cause.value_or(0);
                    if (cause.protocol.kind == reason::ReasonProtocol::Kind::Q850) {
                        c.cause_q850 = cause.cause.value_or(0);
                    }
                }
                // If the first value has no text, the field stays null even when a later value has
                // one.
                if (!e.causes.empty() && e.causes.front().text) {
                    c.cause_text = borrowed<std::uint8_t>(*e.causes.front().text, c.cause_text_len);
                }
                // The handle stays usable for the rest of the pass; release_ended gives it up
                // together with the call's other entries.
                p.ended_calls.push_back(e.call);
            } else if constexpr (std::is_same_v<T, ev::DtmfSent>) {
                r = p.call_record(BRENVO_EVENT_KIND_DTMF_SENT, e.call);
                // Going through unsigned char keeps a digit with its high bit set from
                // sign-extending into a huge number.
                r->event().payload.call.digit = static_cast<unsigned char>(e.digit);
                r->event().payload.call.status_code = e.status;
            } else if constexpr (std::is_same_v<T, ev::CallAddressWanted>) {
                r = p.call_record(BRENVO_EVENT_KIND_CALL_ADDRESS_WANTED, e.call);
            }
        },
        *source);
}

void transfers_and_referrals(Pass& p, const std::shared_ptr<const agent::AgentEvent>& source,
                             std::unique_ptr<EventRecord>& r) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::TransferRequested>) {
                r = p.record(BRENVO_EVENT_KIND_TRANSFER_REQUESTED);
                r->event().call = p.call(e.call);
                point_at(r->event(), e.request);
                auto& t = r->event().payload.transfer;
                t.attended = e.attended ? 1 : 0;
                // The target is borrowed, which holds as long as text() returns storage inside the
                // event rather than a temporary.
                t.target = borrowed<char>(e.target.text(), t.target_len);
            } else if constexpr (std::is_same_v<T, ev::TransferProgress>) {
                r = p.record(BRENVO_EVENT_KIND_TRANSFER_PROGRESS);
                r->event().call = p.call(e.call);
                r->event().payload.transfer.status_code = e.status;
            } else if constexpr (std::is_same_v<T, ev::TransferDone>) {
                r = p.record(BRENVO_EVENT_KIND_TRANSFER_DONE);
                r->event().call = p.call(e.call);
                r->event().payload.transfer.status_code = e.status;
            } else if constexpr (std::is_same_v<T, ev::ReferralRequested>) {
                r = p.record(BRENVO_EVENT_KIND_REFERRAL);
                r->event().account = p.account(e.account);
                // A referral takes its handle from the calls table, so it arrives in the event's
                // `call` field and can never equal a live call's handle.
                r->event().call = p.call(e.referral);
                point_at(r->event(), e.request);
                auto& ref = r->event().payload.referral;
                ref.attended = e.attended ? 1 : 0;
                ref.target = borrowed<char>(e.target.text(), ref.target_len);
                if (e.referred_by) ref.referred_by = borrowed<char>(*e.referred_by, ref.referred_by_len);
            } else if constexpr (std::is_same_v<T, ev::ReferralLapsed>) {
                // A lapse shares its kind with the request. It can be told by its empty target and
                // its status code, which the request leaves at 0.
                r = p.record(BRENVO_EVENT_KIND_REFERRAL);
                r->event().call = p.call(e.referral);
                r->event().payload.referral.status_code = e.status;
                p.lapsed_referrals.push_back(e.referral);
            }
        },
        *source);
}

// A watched presentity's picture: open when any tuple is, the person's first
// activity, the first note (the document's own, else a tuple's).
void presence_members(const brenvo::Presence& document, brenvo_presence_event_t& pr) {
    bool any_basic = false;
    bool open = false;
    for (const auto& tuple : document.tuples) {
        // A tuple that states no basic status has no say. Closed, unstated and open together give
        // open; closed and unstated give closed; a document where no tuple states one gives 0.
        if (!tuple.basic) continue;
        any_basic = true;
        open = open || *tuple.basic == brenvo::Basic::Open;
    }
    pr.basic = open ? BRENVO_BASIC_OPEN : (any_basic ? BRENVO_BASIC_CLOSED : 0);
    pr.activity = 0;
    if (document.person && !document.person->activities.empty()) {
        const auto kind = static_cast<std::uint32_t>(document.person->activities.front().kind);
        // Kinds 0 to 4 become 1 to 5 and every higher kind becomes 6. The 0 set above remains when
        // there is no person or no activity.
        pr.activity = kind <= 4 ? kind + 1 : 6;
    }
    pr.entity = borrowed<char>(document.entity, pr.entity_len);
    const brenvo::Note* note = document.notes.empty() ? nullptr : &document.notes.front();
    // The loop does not run when the document has a note of its own, and it stops at the first
    // tuple that has one, so document order decides.
    for (std::size_t i = 0; note == nullptr && i < document.tuples.size(); ++i) {
        if (!document.tuples[i].notes.empty()) note = &document.tuples[i].notes.front();
    }
    if (note != nullptr) pr.note = borrowed<char>(note->text, pr.note_len);
}

void publication_members(const publish::PublicationEvent& event, brenvo_presence_event_t& pr) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, publish::Published>) {
                pr.publication_state = BRENVO_PUBLICATION_STATE_PUBLISHED;
                pr.expires_ms = millis_of(e.expires);
                // This one is a plain count of seconds, unlike the Duration above it: 1800 becomes
                // 1,800,000 ms. A product too large for 64 bits saturates instead of wrapping to a
                // short time.
                pr.refresh_in_ms = sat_mul_u64(e.refresh_in, 1000);
            } else if constexpr (std::is_same_v<T, publish::Removed>) {
                pr.publication_state = BRENVO_PUBLICATION_STATE_REMOVED;
            } else if constexpr (std::is_same_v<T, publish::Expired>) {
                pr.publication_state = BRENVO_PUBLICATION_STATE_EXPIRED;
            } else {
                // Every remaining alternative lands here. A new one without `status` and `reason`
                // would fail to compile, while one that has both would be reported as a failure
                // without notice.
                pr.publication_state = BRENVO_PUBLICATION_STATE_FAILED;
                pr.status_code = e.status.value_or(0);
                pr.failure = static_cast<std::uint32_t>(e.reason) + 1;
            }
        },
        event);
}

void subscriptions(Pass& p, const std::shared_ptr<const agent::AgentEvent>& source, std::unique_ptr<EventRecord>& r) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::Subscribing>) {
                r = p.record(BRENVO_EVENT_KIND_SUBSCRIPTION_CHANGED);
                r->event().payload.subscription.subscription = p.subscription(e.subscription);
                // The state is fixed by the event, not looked up, so it still reads as requesting
                // when the agent has moved on before the drain.
                r->event().payload.subscription.state = BRENVO_SUBSCRIPTION_STATE_REQUESTING;
            } else if constexpr (std::is_same_v<T, ev::Subscribed>) {
                r = p.record(BRENVO_EVENT_KIND_SUBSCRIPTION_CHANGED);
                auto& s = r->event().payload.subscription;
                s.subscription = p.subscription(e.subscription);
                // This is the state the event recorded, numbered from 1 just as subscription_state
                // numbers the agent's current one.
                s.state = static_cast<std::uint32_t>(e.state) + 1;
                s.expires_ms = millis_of(e.expires);
                s.refresh_in_ms = millis_of(e.refresh_in);
            } else if constexpr (std::is_same_v<T, ev::SubscriptionForked>) {
                r = p.record(BRENVO_EVENT_KIND_SUBSCRIPTION_CHANGED);
                auto& s = r->event().payload.subscription;
                // The record is about the new sibling; the subscription it split from goes into
                // forked_from. The sibling's state is the agent's current one, or 0 if it is
                // already gone.
                s.subscription = p.subscription(e.sibling);
                s.state = p.subscription_state(e.sibling);
                s.forked_from = p.subscription(e.subscription);
            } else if constexpr (std::is_same_v<T, ev::Notified>) {
                r = p.record(BRENVO_EVENT_KIND_NOTIFIED);
                point_at(r->event(), e.request);
                auto& s = r->event().payload.subscription;
                s.subscription = p.subscription(e.subscription);
                s.state = p.subscription_state(e.subscription);
                // Whether the NOTIFY carried dialog state is the event-package
                // reading's to say; until it travels here it reads as none.
            } else if constexpr (std::is_same_v<T, ev::SubscriptionEnded>) {
                r = p.record(BRENVO_EVENT_KIND_SUBSCRIPTION_CHANGED);
                point_at(r->event(), e.response);
                auto& s = r->event().payload.subscription;
                s.subscription = p.subscription(e.subscription);
                // A retry time decides between the two states: with one the subscription is coming
                // back, without one it is over. The pass releases no subscription handle in either
                // case.
                s.state = e.retry_in ? BRENVO_SUBSCRIPTION_STATE_RETRYING : BRENVO_SUBSCRIPTION_STATE_ENDED;
                s.retry_in_ms = millis_of(e.retry_in);
                s.reason = static_cast<std::uint32_t>(e.reason) + 1;
                s.status_code = e.status.value_or(0);
            } else if constexpr (std::is_same_v<T, ev::PresenceChanged>) {
                r = p.record(BRENVO_EVENT_KIND_PRESENCE_CHANGED);
                auto& pr = r->event().payload.presence;
                // Watched presence and the application's own publications share one event kind,
                // and this field tells a reader which members are filled.
                pr.kind = BRENVO_PRESENCE_KIND_WATCHED;
                pr.subscription = p.subscription(e.subscription);
                // Without a document the event still goes out, naming the subscription, with the
                // picture's members left at 0 and null.
                if (e.presence) presence_members(e.presence->document, pr);
            } else if constexpr (std::is_same_v<T, ev::Publication>) {
                r = p.record(BRENVO_EVENT_KIND_PRESENCE_CHANGED);
                r->event().account = p.account(e.account);
                auto& pr = r->event().payload.presence;
                pr.kind = BRENVO_PRESENCE_KIND_PUBLICATION;
                pr.subscription = BRENVO_HANDLE_NONE;
                // An event without details leaves publication_state at the record's initial 0.
                if (e.event) publication_members(e.event->event, pr);
            } else if constexpr (std::is_same_v<T, ev::MessagesWaiting>) {
                r = p.record(BRENVO_EVENT_KIND_MESSAGES_WAITING);
                auto& m = r->event().payload.message;
                m.subscription = p.subscription(e.subscription);
                m.waiting = e.waiting ? 1 : 0;
                m.new_messages = e.new_messages;
                m.old_messages = e.old_messages;
                m.urgent_new_messages = e.urgent_new;
                m.urgent_old_messages = e.urgent_old;
            } else if constexpr (std::is_same_v<T, ev::ConferenceChanged>) {
                r = p.record(BRENVO_EVENT_KIND_CONFERENCE_CHANGED);
                auto& c = r->event().payload.conference;
                c.subscription = p.subscription(e.subscription);
                // Applied is 1, ended is 2 and any other update is 0.
                c.update = e.update == agent::ConferenceUpdate::Applied ? 1
                           : e.update == agent::ConferenceUpdate::Ended ? 2
                                                                         : 0;
            }
        },
        *source);
}

void messages(Pass& p, const std::shared_ptr<const agent::AgentEvent>& source, std::unique_ptr<EventRecord>& r) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::MessageReceived>) {
                r = p.record(BRENVO_EVENT_KIND_MESSAGE_RECEIVED);
                r->event().account = p.account(e.account);
                // A message outside a call leaves the call handle as the record was built.
                if (e.call) r->event().call = p.call(*e.call);
                point_at(r->event(), e.request);
                auto& m = r->event().payload.message;
                // A request without a Content-Type leaves the type null; the body is set
                // regardless.
                if (auto type = message::header_value(e.request, message::HeaderName::Tag::ContentType)) {
                    m.content_type = borrowed<char>(*type, m.content_type_len);
                }
                m.body = borrowed<std::uint8_t>(e.request.body(), m.body_len);
            } else if constexpr (std::is_same_v<T, ev::MessageSent>) {
                r = p.record(BRENVO_EVENT_KIND_MESSAGE_SENT);
                point_at(r->event(), e.response);
                r->event().payload.message.message = or_none(p.stack.message_sends.find_or_mint(e.message));
                r->event().payload.message.status_code = e.status;
                // This is the last use of the message's handle, so it is given up at the end of
                // the pass. The record carries it by value and is unaffected.
                p.sent_messages.push_back(e.message);
            }
        },
        *source);
}

void announcements(Pass& p, const std::shared_ptr<const agent::AgentEvent>& source, std::unique_ptr<EventRecord>& r) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::CallAnnounced>) {
                r = p.record(BRENVO_EVENT_KIND_CALL_ANNOUNCED);
                r->event().call = p.call(e.call);
                r->event().payload.announce.announcement =
                    or_none(p.stack.announced_calls.find_or_mint(e.announcement.id));
                // An announcement ends in one of two ways, the call arriving or going missing.
                // Both branches note the id, so its handle is released whichever happens.
                p.settled_announcements.push_back(e.announcement.id);
            } else if constexpr (std::is_same_v<T, ev::AnnouncedCallMissing>) {
                r = p.record(BRENVO_EVENT_KIND_ANNOUNCED_CALL_MISSING);
                r->event().payload.announce.announcement =
                    or_none(p.stack.announced_calls.find_or_mint(e.announcement.id));
                r->event().payload.announce.waited_ms = millis_of(e.waited);
                p.settled_announcements.push_back(e.announcement.id);
            }
        },
        *source);
}

std::uint32_t bearer_error_number(auth::BearerError::Kind kind) noexcept {
    using K = auth::BearerError::Kind;
    // There is no default label, so a compiler that checks switches can point out an enumerator
    // added later.
    switch (kind) {
        case K::InvalidRequest: return 1;
        case K::InvalidToken: return 2;
        case K::InsufficientScope: return 3;
        case K::InvalidScope: return 4;
        case K::Other: return 5;
    }
    // Reached only by a value that matches no enumerator; it reads the same as Other.
    return 5;
}

void network(Pass& p, const std::shared_ptr<const agent::AgentEvent>& source, std::unique_ptr<EventRecord>& r) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::CertificateWanted>) {
                r = p.record(BRENVO_EVENT_KIND_CALLER_VERIFICATION);
                r->event().call = p.call(e.call);
                auto& v = r->event().payload.verification;
                // Stage 1 asks for a certificate and carries its URL; stage 2 below carries the
                // verdict.
                v.stage = 1;
                v.certificate_url = borrowed<char>(e.url, v.certificate_url_len);
            } else if constexpr (std::is_same_v<T, ev::CallerVerified>) {
                r = p.record(BRENVO_EVENT_KIND_CALLER_VERIFICATION);
                r->event().account = p.account(e.account);
                r->event().call = p.call(e.call);
                point_at(r->event(), e.request);
                auto& v = r->event().payload.verification;
                v.stage = 2;
                // Without a verification the record keeps stage 2 and an outcome of 0, which no
                // real verdict produces because outcomes start at 1.
                if (e.verification) {
                    const stir::CallerVerification& verdict = *e.verification;
                    v.outcome = static_cast<std::uint32_t>(verdict.outcome) + 1;
                    v.verstat = v.outcome;
                    // Each optional enumerator is shifted by one, so 0 means the verdict has none:
                    // a first-listed failure reads as 1, an absent failure as 0.
                    if (verdict.failure) v.failure = static_cast<std::uint32_t>(*verdict.failure) + 1;
                    if (verdict.attestation) v.attestation = static_cast<std::uint32_t>(*verdict.attestation) + 1;
                    if (verdict.response) v.response_code = verdict.response->code;
                    v.refused = verdict.refused ? 1 : 0;
                    if (verdict.certificate_url) {
                        v.certificate_url = borrowed<char>(*verdict.certificate_url, v.certificate_url_len);
                    }
                    if (verdict.orig) v.orig = borrowed<char>(*verdict.orig, v.orig_len);
                    if (verdict.origid) v.origid = borrowed<char>(*verdict.origid, v.origid_len);
                    if (verdict.detail) v.detail = borrowed<char>(*verdict.detail, v.detail_len);
                }
            } else if constexpr (std::is_same_v<T, ev::LookupWanted>) {
                r = p.record(BRENVO_EVENT_KIND_LOOKUP_WANTED);
                r->event().account = p.account(e.account);
                // Without a query the event names just the account, and the record type stays 0.
                if (e.query) {
                    auto& l = r->event().payload.locate;
                    l.record = static_cast<std::uint32_t>(e.query->type) + 1;
                    l.name = borrowed<char>(e.query->name, l.name_len);
                }
            } else if constexpr (std::is_same_v<T, ev::ChallengeDeclined>) {
                r = p.record(BRENVO_EVENT_KIND_CHALLENGE_DECLINED);
                r->event().account = p.account(e.account);
                std::string realms;
                for (std::size_t i = 0; i < e.realms.size(); ++i) {
                    // The separator goes between realms and not after the last: realms `a` and `b`
                    // give three bytes, `a`, a newline and `b`.
                    if (i != 0) realms += '\n';
                    realms += e.realms[i];
                }
                auto& c = r->event().payload.challenge;
                c.refusal = static_cast<std::uint32_t>(e.why) + 1;
                // Both texts are copied, as the joined realms are a local string. The room must
                // cover the two together: a server of 10 bytes and realms of 3 need 13. Reserving
                // less could let the second copy move the first and leave c.server dangling.
                r->reserve_texts(e.from.size() + realms.size());
                c.server = r->text(e.from, c.server_len);
                c.realms = r->text(realms, c.realms_len);
            } else if constexpr (std::is_same_v<T, ev::TokenRequired>) {
                r = p.record(BRENVO_EVENT_KIND_TOKEN_REQUIRED);
                r->event().account = p.account(e.account);
                auto& t = r->event().payload.token;
                // Only the server is copied into the record, so only its size is reserved; the
                // texts that follow are borrowed from the event the record keeps.
                r->reserve_texts(e.from.size());
                t.server = r->text(e.from, t.server_len);
                t.proxy = e.challenge.proxy ? BRENVO_TOGGLE_ON : BRENVO_TOGGLE_OFF;
                if (e.challenge.realm) t.realm = borrowed<char>(*e.challenge.realm, t.realm_len);
                // Scope is optional at two levels, and both must be set before there is a text to
                // show. The authorization server below follows the same rule.
                if (e.challenge.scope && *e.challenge.scope) t.scope = borrowed<char>(**e.challenge.scope, t.scope_len);
                if (e.challenge.authz_server && *e.challenge.authz_server) {
                    t.authz_server = borrowed<char>(**e.challenge.authz_server, t.authz_server_len);
                }
                if (e.challenge.error) {
                    t.error = bearer_error_number(e.challenge.error->kind);
                    t.error_code = borrowed<char>(e.challenge.error->text(), t.error_code_len);
                }
            } else if constexpr (std::is_same_v<T, ev::Lifecycle>) {
                // Only the return to running is an event of its own; the steps of
                // a recovery in progress have no kind.
                if (e.state == agent::LifecyclePhase::Running && !e.rung && !e.next_in) {
                    // For the other steps `r` stays null, so agent_event counts them as unclaimed.
                    r = p.record(BRENVO_EVENT_KIND_RECOVERY);
                    r->event().payload.recovery.state = BRENVO_RECOVERY_OUTCOME_RUNNING;
                }
            } else if constexpr (std::is_same_v<T, ev::RecoveryGaveUp>) {
                r = p.record(BRENVO_EVENT_KIND_RECOVERY);
                auto& rec = r->event().payload.recovery;
                rec.state = BRENVO_RECOVERY_OUTCOME_GAVE_UP;
                // Giving up is not a rung that was tried, so it reads as 0; the other rungs are
                // numbered from 1.
                rec.rung = e.rung == agent::RecoveryRung::GiveUp ? 0 : static_cast<std::uint32_t>(e.rung) + 1;
                rec.reason = static_cast<std::uint32_t>(e.reason) + 1;
                rec.unverified = e.unverified;
            } else if constexpr (std::is_same_v<T, ev::Located>) {
                r = p.record(BRENVO_EVENT_KIND_LOCATED);
                r->event().account = p.account(e.account);
                std::string targets;
                for (std::size_t i = 0; i < e.targets.size(); ++i) {
                    // Targets keep the event's order and are separated by commas. The joined
                    // string is local, hence the copy into the record below; an empty list gives
                    // null and 0.
                    if (i != 0) targets += ',';
                    targets += e.targets[i].address.to_string();
                }
                auto& l = r->event().payload.locate;
                r->reserve_texts(targets.size());
                l.targets = r->text(targets, l.targets_len);
            } else if constexpr (std::is_same_v<T, ev::LocateFailed>) {
                r = p.record(BRENVO_EVENT_KIND_LOCATE_FAILED);
                r->event().account = p.account(e.account);
                r->event().payload.locate.failure = static_cast<std::uint32_t>(e.reason) + 1;
                r->event().payload.locate.retry_in_ms = millis_of(e.retry_in);
            } else if constexpr (std::is_same_v<T, ev::TransportWanted>) {
                r = p.record(BRENVO_EVENT_KIND_TRANSPORT_WANTED);
                auto& t = r->event().payload.transport_wanted;
                // to_string builds a new string that dies with this branch, so the record has to
                // copy it instead of borrowing.
                const std::string destination = e.destination.to_string();
                t.protocol = static_cast<std::uint32_t>(e.protocol) + 1;
                r->reserve_texts(destination.size());
                t.destination = r->text(destination, t.destination_len);
                t.request_bytes = e.request_bytes;
                t.limit_bytes = e.limit_bytes;
            } else if constexpr (std::is_same_v<T, ev::ResolveNeeded>) {
                r = p.record(BRENVO_EVENT_KIND_RESOLVE_NEEDED);
                auto& res = r->event().payload.resolve;
                // The slot's index and generation are looked up together, which keeps a dialog
                // that reuses an index from being taken for the earlier one. The pass does not
                // release this handle.
                res.dialog =
                    or_none(p.stack.pending_dialogs.find_or_mint(e.dialog.slot.index, e.dialog.slot.generation));
                r->reserve_texts(e.host.size());
                res.host = r->text(e.host, res.host_len);
                // 0 means that no port was given; the protocol below uses 0 the same way and
                // counts its enumerators from 1.
                res.port = e.port.value_or(0);
                res.protocol = e.protocol ? static_cast<std::uint32_t>(*e.protocol) + 1 : 0;
            } else if constexpr (std::is_same_v<T, ev::FlowFailed>) {
                r = p.record(BRENVO_EVENT_KIND_TRANSPORT_FAILED);
                auto& f = r->event().payload.transport_failed;
                f.transport = e.transport;
                const auto bound = p.stack.transports.find(e.transport);
                // A transport that is no longer in the table leaves the protocol at 0; the event
                // still carries its number.
                f.protocol = bound == p.stack.transports.end() ? 0 : static_cast<std::uint32_t>(bound->second) + 1;
                const auto reported = p.stack.last_failures.find(e.transport);
                // A failure noted for this transport supplies the error and its wording. The
                // detail is copied because it belongs to the stack's table, not to the event the
                // record keeps, and may change before delivery.
                if (reported != p.stack.last_failures.end()) {
                    f.error = reported->second.error;
                    r->reserve_texts(reported->second.detail.size());
                    f.detail = r->text(reported->second.detail, f.detail_len);
                } else {
                    // With no failure on record, the flow is reported as timed out, with the fixed
                    // text about an unanswered keepalive.
                    f.error = BRENVO_TRANSPORT_ERROR_TIMED_OUT;
                    r->reserve_texts(kKeepaliveUnanswered.size());
                    f.detail = r->text(kKeepaliveUnanswered, f.detail_len);
                }
            }
        },
        *source);
}

// Whether the pass drops the event before conversion (neither built nor counted).
bool consumed_before(Pass& p, const agent::AgentEvent& event) {
    // Probe outcomes go to the network tests and produce no record. Returning true also keeps them
    // out of the unclaimed count.
    if (const auto* probed = std::get_if<ev::ServerProbed>(&event)) {
        nat::note_server_probe(p.stack, probed->probe, probed->outcome);  // the network tests'
        return true;
    }
    // The application is not told of a re-offer on a call in stack_media_calls; for other calls it
    // becomes a session-offered event.
    if (const auto* offer = std::get_if<ev::Reoffer>(&event)) return p.stack.stack_media_calls.count(offer->call) != 0;
    return false;
}

void agent_event(Pass& p, const engine::agent::AgentEvent& read) {
    // The converters work from the source event alone, so without one there is nothing to build
    // and the event is just counted.
    if (!read.source) {
        p.count_unclaimed();
        return;
    }
    const std::shared_ptr<const agent::AgentEvent>& source = read.source;
    // Must come before the converters, which would mint handles and build a record for an event
    // that is not to be delivered.
    if (consumed_before(p, *source)) return;
    std::unique_ptr<EventRecord> r;
    // No event type appears in two converters, so at most one builds a record and their order does
    // not affect the result.
    registration(p, source, r);
    if (!r) calls(p, source, r);
    if (!r) transfers_and_referrals(p, source, r);
    if (!r) subscriptions(p, source, r);
    if (!r) messages(p, source, r);
    if (!r) announcements(p, source, r);
    if (!r) network(p, source, r);
    // Reached with null when no family knows the type, or when a converter recognised the event
    // but chose to show nothing, as with the steps of a recovery.
    if (!r) {
        p.count_unclaimed();
        return;
    }
    // The borrowed pointers in the record are valid only while this event lives, and delivery
    // comes after the pass. The copy of the shared pointer carries the event that far.
    r->keep(source);
    p.events.push_back(std::move(r));
}

// ---- media events ----

std::uint32_t media_fault(const engine::CallMediaError& error) noexcept {
    using K = engine::CallMediaErrorKinds;
    return std::visit(
        [](const auto& v) -> std::uint32_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, K::UnsupportedCodec> || std::is_same_v<T, K::UnknownPayload>) {
                return 1;
            } else if constexpr (std::is_same_v<T, K::NoCommonCodec>) {
                return 2;
            } else if constexpr (std::is_same_v<T, K::Description>) {
                // A description that fails for want of a common format gets the same number as
                // NoCommonCodec, so the application sees one fault for both; other description
                // errors give 5.
                return v.error.kind == sdp::SdpError::Kind::NoCommonFormat ? 2 : 5;
            } else if constexpr (std::is_same_v<T, K::StreamRefused>) {
                return 3;
            } else if constexpr (std::is_same_v<T, K::NoDescription>) {
                return 4;
            } else if constexpr (std::is_same_v<T, K::Recording> || std::is_same_v<T, K::NotRecording> ||
                                 std::is_same_v<T, K::AlreadyRecording> || std::is_same_v<T, K::RecordingRate> ||
                                 std::is_same_v<T, K::RecordingBitrate>) {
                return 6;
            } else if constexpr (std::is_same_v<T, K::Codec>) {
                return 7;
            } else if constexpr (std::is_same_v<T, K::Ice> || std::is_same_v<T, K::IceRequired> ||
                                 std::is_same_v<T, K::IceNeedsRtcpMux> || std::is_same_v<T, K::IcePathLost>) {
                return 9;
            } else if constexpr (std::is_same_v<T, K::SrtpRequired>) {
                return 10;
            } else {
                // The catch-all: an error kind added later compiles without change here and reads
                // as 8.
                return 8;
            }
        },
        error.value);
}

void media_event(Pass& p, std::uint32_t call_id, const engine::MediaEvent& event) {
    // Each media event becomes a record, even one with no members to fill; there is no unclaimed
    // count on this side.
    auto r = p.record(engine::api_event_kind(event));
    r->event().call = p.media_call(call_id);
    brenvo_media_event_t& m = r->event().payload.media;
    // The start, change and secure kinds say how the stream is protected now.
    if (event.holds<MediaEventKinds::Started>() || event.holds<MediaEventKinds::Changed>() ||
        event.holds<MediaEventKinds::Secured>()) {
        // The protection is read from the engine now, not from the event, and describes the first
        // stream reported. No report, or an empty one, leaves the four members at 0.
        const auto report = engine::session::stream_encryption(p.stack.engine, call_id);
        if (report && !report->empty()) {
            const brenvo_stream_encryption_t first = media::encryption_record(report->front());
            m.key_exchange = first.key_exchange;
            m.suite = first.suite;
            m.encrypted = first.encrypted;
            m.authenticated = first.authenticated;
        }
    }
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, MediaEventKinds::Started> || std::is_same_v<T, MediaEventKinds::Changed>) {
                m.codec = codec_number(e.codec);
                m.direction = static_cast<std::uint32_t>(e.direction) + 1;
            } else if constexpr (std::is_same_v<T, MediaEventKinds::Stalled> ||
                                 std::is_same_v<T, MediaEventKinds::Resumed>) {
                // For a stall and for a resumption alike, this is the length of the silence.
                m.silent_for_ms = millis_of(e.silent_for);
            } else if constexpr (std::is_same_v<T, MediaEventKinds::Ended>) {
                m.codec = codec_number(e.statistics.codec);
                auto stats = std::make_shared<brenvo_stream_stats_t>(fill_stream_stats(e.statistics));
                // The address is taken before the move below, after which `stats` would be null.
                // Moving the shared pointer does not move the statistics, so the address holds for
                // the record's lifetime.
                m.statistics = stats.get();
                r->keep(std::move(stats));
            } else if constexpr (std::is_same_v<T, MediaEventKinds::QualityReportSent>) {
                m.quality_report_sent = e.ok ? 1 : 0;
            } else if constexpr (std::is_same_v<T, MediaEventKinds::DigitReceived>) {
                m.digit = static_cast<unsigned char>(e.digit);
                m.event_code = e.event.value_or(0);
                m.held_ms = millis_of(e.held);
                // This enumerator is passed on as it is, without the plus one used for the
                // direction and the suite.
                m.source = static_cast<std::uint32_t>(e.source);
            } else if constexpr (std::is_same_v<T, MediaEventKinds::Secured>) {
                // Replaces the suite taken from the stream's report above, so the suite named by
                // the event itself is the one delivered.
                m.suite = static_cast<std::uint32_t>(e.suite) + 1;
            } else if constexpr (std::is_same_v<T, MediaEventKinds::Failed>) {
                m.fault = media_fault(e.error);
                const std::string sentence = e.error.message();
                // The sentence is a local string, so it is copied into the record instead of
                // borrowed.
                r->reserve_texts(sentence.size());
                m.reason = r->text(sentence, m.reason_len);
            } else if constexpr (std::is_same_v<T, MediaEventKinds::RecordingStopped>) {
                // The reason for stopping is the same error type as a failure, so both kinds share
                // one set of fault numbers.
                m.fault = media_fault(e.reason);
                const std::string sentence = e.reason.message();
                r->reserve_texts(sentence.size());
                m.reason = r->text(sentence, m.reason_len);
                m.recorded_ms = millis_of(e.written);
            } else if constexpr (std::is_same_v<T, MediaEventKinds::TextReceived>) {
                brenvo_text_event_t& t = r->event().payload.text;
                // The received text is copied, because a media event is gone after the next poll
                // and the record keeps no share of it.
                r->reserve_texts(e.text.size());
                t.text = r->text(e.text, t.text_len);
                t.missing = e.missing;
            } else if constexpr (std::is_same_v<T, MediaEventKinds::Progress>) {
                brenvo_progress_event_t& g = r->event().payload.progress;
                g.what = static_cast<std::uint32_t>(e.what);
                g.tone = e.tone;
                g.verdict = e.verdict;
                g.reason = e.reason;
                g.at_ms = e.at.millis();
                g.initial_silence_ms = millis_of(e.initial_silence);
                g.greeting_ms = millis_of(e.greeting);
                g.words = e.words;
                g.frequency_hz = e.frequency_hz;
                g.length_ms = millis_of(e.length);
                g.sit_hz_1 = e.sit_hz[0];
                g.sit_hz_2 = e.sit_hz[1];
                g.sit_hz_3 = e.sit_hz[2];
                // The lengths are capped before narrowing: 4,294,967,296 ms would otherwise come
                // out as 0. All three tones are written, whether or not they were heard.
                g.sit_ms_1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(millis_of(e.sit_length[0]), 0xFFFFFFFFU));
                g.sit_ms_2 = static_cast<std::uint32_t>(std::min<std::uint64_t>(millis_of(e.sit_length[1]), 0xFFFFFFFFU));
                g.sit_ms_3 = static_cast<std::uint32_t>(std::min<std::uint64_t>(millis_of(e.sit_length[2]), 0xFFFFFFFFU));
            }
            // PathChosen and Unjoined carry nothing the record shows.
        },
        event.value);
    p.events.push_back(std::move(r));
}

// ---- the end of the pass ----

void release_ended(Pass& p) {
    Stack& s = p.stack;
    for (std::uint32_t call : p.ended_calls) {
        // A call whose handle could not be minted has nothing to release, but its other entries
        // are still erased. Dropping the identity here does not disturb undelivered records, which
        // hold their own share.
        if (auto h = s.calls.find(call)) (void)s.calls.release(*h);
        s.stack_media_calls.erase(call);
        s.call_identities.erase(call);
    }
    for (std::uint32_t message : p.sent_messages) {
        if (auto h = s.message_sends.find(message)) (void)s.message_sends.release(*h);
    }
    for (std::uint32_t referral : p.lapsed_referrals) {
        // Referral handles live in the calls table, so that is where they are released.
        if (auto h = s.calls.find(referral)) (void)s.calls.release(*h);
    }
    for (std::uint32_t announcement : p.settled_announcements) {
        if (auto h = s.announced_calls.find(announcement)) (void)s.announced_calls.release(*h);
    }
}

// The engine's last datagrams for media that has ended (its RTCP goodbye): the
// call's set-up record went with the media, so the relays' poll would find no
// socket to send them from. They wait for brenvo_stack_poll_farewell, with the
// call's handle while it is still in the table; the rest keep their order.
void take_farewells(Stack& stack) {
    auto& queue = stack.engine.media_sessions.datagrams;
    for (auto it = queue.begin(); it != queue.end();) {
        // A call that still has its set-up record keeps its datagrams in the queue.
        if (stack.engine.setup_records.count(it->call_id) != 0) {
            ++it;
            continue;
        }
        // The payload is moved out but the entry stays until erase(), since the call id and
        // destination are still read from it.
        push_farewell(stack, it->call_id, std::move(it->payload), it->destination, BRENVO_TRANSPORT_UDP);
        // erase() returns the entry after the removed one, so the loop must not advance again or
        // it would skip a datagram.
        it = queue.erase(it);
    }
}

}  // namespace

void push_farewell(Stack& stack, std::uint32_t call_id, std::vector<std::uint8_t> packet,
                   const SocketAddress& destination, std::uint32_t protocol) {
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    // The same rule as for media events: an existing handle is used, a new one is minted only
    // while the agent holds the call, and otherwise the farewell names no call.
    if (auto found = stack.calls.find(call_id)) {
        call = *found;
    } else if (stack.agent.calls.count(call_id) != 0) {
        call = or_none(stack.calls.mint(call_id));
    }
    // At the ceiling the oldest farewell makes way for the new one, so the queue returns to
    // exactly the ceiling and never passes it. Each loss is counted, and the counter saturates.
    if (stack.farewells.size() >= kFarewellCeiling) {
        stack.farewells.pop_front();
        stack.farewells_dropped = sat_add_u64(stack.farewells_dropped, 1);
    }
    stack.farewells.push_back(Farewell{std::move(packet), destination, call, protocol});
}

brenvo_stream_stats_t fill_stream_stats(const call_media::StreamStatistics& st) {
    // Starts from all zeros, so the presence flags read 0 and their values 0 wherever the source
    // has nothing to give.
    brenvo_stream_stats_t o{};
    o.size = sizeof o;
    o.codec = codec_number(st.codec);
    if (st.round_trip) {
        // The flag separates a round trip that was never measured from one that came out as 0.
        o.has_round_trip = 1;
        o.round_trip_us = micros_of(*st.round_trip);
    }
    const rtp::Quality& q = st.quality;
    o.packets_sent = st.packets_sent;
    o.octets_sent = st.octets_sent;
    o.packets_received = q.received;
    o.packets_lost = q.lost;
    o.packets_late = q.discarded_late;
    o.packets_overflowed = q.discarded_overflow;
    o.packets_duplicated = q.duplicates;
    o.packets_reordered = q.reordered;
    o.frames_shrunk = q.shrunk;
    o.frames_stretched = q.stretched;
    o.delay_us = micros_of(q.delay);
    o.target_delay_us = micros_of(q.target_delay);
    o.jitter_us = micros_of(q.jitter);
    o.loss_rate = q.loss_rate;
    o.score = call_media::quality_score(st);
    // The limit itself counts: a loss rate of 0.05 sets the flag, 0.049 does not.
    o.suffering = q.loss_rate >= 0.05F ? 1 : 0;
    o.silent_for_ms = millis_of(st.silent_for);
    if (st.voip_metrics) {
        const rtcp::VoipMetricsBlock& v = *st.voip_metrics;
        o.has_voip_metrics = 1;
        // Rates and densities stay in units of 1/256, as the RTCP block carries them: 64 means a
        // quarter.
        o.voip_loss_rate_256 = v.loss_rate;
        o.voip_discard_rate_256 = v.discard_rate;
        o.voip_burst_density_256 = v.burst_density;
        // Milliseconds are widened to 64 bits before the multiplication, so the product cannot
        // overflow a narrower type: 120 ms gives 120,000 us.
        o.voip_burst_duration_us = std::uint64_t{v.burst_duration_ms} * 1000;
        o.voip_gap_density_256 = v.gap_density;
        o.voip_gap_duration_us = std::uint64_t{v.gap_duration_ms} * 1000;
        o.voip_gmin = v.gmin;
        o.voip_end_system_delay_us = 0;
        o.voip_jitter_buffer_nominal_us = std::uint64_t{v.jb_nominal_ms} * 1000;
        o.voip_jitter_buffer_maximum_us = std::uint64_t{v.jb_maximum_ms} * 1000;
        o.voip_jitter_buffer_abs_max_us = std::uint64_t{v.jb_abs_max_ms} * 1000;
        // 127 is the block's mark for an unavailable value. It is copied to the value field all
        // the same, so a reader has to look at the flag first; the two MOS scores work likewise.
        o.has_voip_r_factor = v.r_factor != 127 ? 1 : 0;
        o.voip_r_factor = v.r_factor;
        o.has_voip_mos_lq = v.mos_lq != 127 ? 1 : 0;
        // Scores are in tenths: 41 stands for 4.1.
        o.voip_mos_lq_x10 = v.mos_lq;
        o.has_voip_mos_cq = v.mos_cq != 127 ? 1 : 0;
        o.voip_mos_cq_x10 = v.mos_cq;
    }
    o.frames_underrun = q.underruns;
    if (st.feedback) {
        o.feedback = 1;
        // The flag above says that feedback is in use, so 0 here means no interval was given. A
        // longer interval than 32 bits can hold is capped, not wrapped.
        o.trr_interval_ms = cap32(st.feedback->trr_interval_ms.value_or(0));
    }
    const rtcp::FeedbackCounts& f = st.feedback_counts;
    o.nacks_sent = f.nacks_sent;
    o.packets_nacked = f.packets_nacked;
    o.nacks_received = f.nacks_received;
    o.packets_asked_for = f.packets_asked_for;
    o.early_packets = f.early_packets;
    o.reduced_size_packets = f.reduced_size_packets;
    o.feedback_suppressed = f.suppressed;
    return o;
}

void marshal_events(Stack& stack, Instant now, EventList& events, std::size_t& unclaimed) {
    // The four empty lists start fresh with each pass, and release_ended consumes them before it
    // ends.
    Pass p{stack, events, unclaimed, engine::agent::UserAgentView(stack.agent), {}, {}, {}, {}};
    for (;;) {
        engine::EngineEvent next = engine::poll(stack.engine, p.view, now);
        // The drain has no limit of its own: it goes on until the engine reports nothing left at
        // this instant.
        if (next.holds<engine::EngineEventKinds::Nothing>()) break;
        if (const auto* media = next.get<engine::EngineEventKinds::Media>()) {
            media_event(p, media->call_id, media->event);
        } else if (const auto* agent = next.get<engine::EngineEventKinds::Agent>()) {
            // An engine event that is neither media nor agent is passed over without being
            // counted.
            agent_event(p, agent->event);
        }
    }
    // Must run before release_ended: farewells look up the handle of a call that has just ended,
    // and would go out without one if it were already released.
    take_farewells(stack);
    release_ended(p);
}

}  // namespace brenvo::stack
