// The subscription exports: brenvo_account_subscribe starts an RFC 6665
// subscription for an account; the brenvo_subscription_ queries read what the
// notifier has said so far (the watched dialogs of RFC 4235 and the conference
// picture of RFC 4575), and brenvo_subscription_end ends it.

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.h"
#include "ffi/account/exports.h"
#include "ffi/account/out_record.h"
#include "ffi/transport.h"
#include "ua/subscription.h"

namespace subscription = brenvo::subscription;

namespace {

// A layout ties a record's name to its sizes and is shared by reading and refusing. The subscribe
// record goes in through `read_record`, while the other three are out-records that `record_export`
// measures and fills.
constexpr brenvo::abi::RecordLayout kSubscribeConfigLayout{"brenvo_subscribe_config", 88,
                                                           sizeof(brenvo_subscribe_config_t)};
// `record_export` also uses the layout's name as the argument name when the caller passes a null
// record pointer, so changing the string changes the text of that refusal.
constexpr brenvo::abi::RecordLayout kWatchedDialogLayout{"brenvo_watched_dialog", 32, sizeof(brenvo_watched_dialog_t)};
constexpr brenvo::abi::RecordLayout kConferenceLayout{"brenvo_conference", 32, sizeof(brenvo_conference_t)};
constexpr brenvo::abi::RecordLayout kConferenceUserLayout{"brenvo_conference_user", 24,
                                                          sizeof(brenvo_conference_user_t)};

// One sentence has to cover two causes, because `dialogs_of` sees a single null from the
// subscription layer whether the package is a different one or the subscription is no longer live.
constexpr std::string_view kNoDialogState =
    "this subscription has no dialog state: either it is not a `dialog` subscription, or it is not live and what it "
    "had been told is no longer evidence about anything";
// `conference_of` gets the same null for all three of these causes, so the text lists them
// together instead of naming one.
constexpr std::string_view kNoConference =
    "this subscription holds no conference: either it is not to the `conference` package, no document has named the "
    "conference yet, or it is not live and what it had been told is no longer evidence about anything";
// Used at two points of brenvo_account_subscribe: the check before the send, and the minting of
// the handle after it.
constexpr std::string_view kNoRoomForSubscription =
    "this stack has handed out every subscription handle it has room for";

// RFC 6665 section 8.4 token-nodot.
bool token_nodot_char(char c) noexcept {
    if (brenvo::ascii::is_alnum(c)) return true;
    // The dot is deliberately absent here: `is_event_type` treats it as the separator between
    // pieces, and accepting it as an ordinary character would let empty pieces through.
    switch (c) {
        case '-': case '!': case '%': case '*': case '_': case '+': case '`': case '\'': case '~': return true;
        default: return false;
    }
}

// event-type = event-package *( "." event-template ), each a token-nodot:
// nothing that would end the Event value (";", ",", quotes, blanks) gets in.
bool is_event_type(std::string_view text) noexcept {
    if (text.empty()) return false;
    // True while the current piece has no character yet. Starting at true refuses a leading dot,
    // and setting it again at each dot refuses doubled ones: "presence.winfo" passes, ".winfo" and
    // "a..b" fail inside the loop.
    bool piece_empty = true;
    for (char c : text) {
        if (c == '.') {
            if (piece_empty) return false;
            piece_empty = true;
        } else if (token_nodot_char(c)) {
            piece_empty = false;
        } else {
            return false;
        }
    }
    // A text that ends in a dot leaves the last piece empty, so "dialog." gets through the loop
    // and is refused here.
    return !piece_empty;
}

// Narrows a count for a 32-bit record field. A count above 4294967295 is reported as 4294967295,
// where a plain cast would wrap it round to a small and believable number.
std::uint32_t saturate_u32(std::size_t n) noexcept {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(n);
}

// Maps each phase by name, so the numbers of the C interface do not depend on the order of the C++
// enumeration. There is no default case; the return after the switch catches a value outside the
// listed enumerators.
std::uint32_t phase_number(brenvo::DialogPhase phase) noexcept {
    switch (phase) {
        case brenvo::DialogPhase::Trying: return BRENVO_DIALOG_PHASE_TRYING;
        case brenvo::DialogPhase::Proceeding: return BRENVO_DIALOG_PHASE_PROCEEDING;
        case brenvo::DialogPhase::Early: return BRENVO_DIALOG_PHASE_EARLY;
        case brenvo::DialogPhase::Confirmed: return BRENVO_DIALOG_PHASE_CONFIRMED;
        case brenvo::DialogPhase::Terminated: return BRENVO_DIALOG_PHASE_TERMINATED;
        case brenvo::DialogPhase::Unknown: return BRENVO_DIALOG_PHASE_UNKNOWN;
    }
    return BRENVO_DIALOG_PHASE_UNKNOWN;
}

// 0 means that the notifier did not say, which is also what a zeroed record holds.
std::uint32_t direction_number(brenvo::DialogDirection direction) noexcept {
    switch (direction) {
        case brenvo::DialogDirection::Initiator: return 1;
        case brenvo::DialogDirection::Recipient: return 2;
        case brenvo::DialogDirection::NotSaid: return 0;
    }
    return 0;
}

// Orders phases for the one lamp of brenvo_subscription_lamp: a confirmed dialog outranks an early
// one, and so on down to trying. Ranks 1 to 4 each belong to one phase. Rank 0 is for phases that
// must not light the lamp, and the export tests for it.
int lamp_rank(brenvo::DialogPhase phase) noexcept {
    switch (phase) {
        case brenvo::DialogPhase::Confirmed: return 4;
        case brenvo::DialogPhase::Early: return 3;
        case brenvo::DialogPhase::Proceeding: return 2;
        case brenvo::DialogPhase::Trying: return 1;
        case brenvo::DialogPhase::Terminated:
        case brenvo::DialogPhase::Unknown: return 0;
    }
    return 0;
}

// No is 2 and not 0, so that a caller can tell an explicit no from a value that was left out.
std::uint32_t tri_state(brenvo::TriState t) noexcept {
    switch (t) {
        case brenvo::TriState::Yes: return 1;
        case brenvo::TriState::No: return 2;
        case brenvo::TriState::NotSaid: return 0;
    }
    return 0;
}

// 0 stands both for an endpoint without a status and for a status of kind `Other`, so a caller
// cannot tell these two apart from the number.
std::uint32_t endpoint_status(const std::optional<brenvo::EndpointStatus>& status) noexcept {
    if (!status) return 0;
    using K = brenvo::EndpointStatusKind;
    switch (status->kind) {
        case K::Pending: return 1;
        case K::DialingOut: return 2;
        case K::DialingIn: return 3;
        case K::Alerting: return 4;
        case K::OnHold: return 5;
        case K::Connected: return 6;
        case K::MutedViaFocus: return 7;
        case K::Disconnecting: return 8;
        case K::Disconnected: return 9;
        case K::Other: return 0;
    }
    return 0;
}

// The view points into the optional's own string, so the argument must outlive the result; a
// temporary optional would leave it dangling. An absent text and an empty one look the same to the
// caller.
std::string_view or_empty(const std::optional<std::string>& text) { return text ? std::string_view(*text) : ""; }

// Turns the caller's handle into the agent's own identifier, with a failed decoding given as the
// interface's error. brenvo_subscription_state does not use it, since there an unknown handle is
// an answer and not an error.
Result<agent::SubscriptionHandle, ApiError> decode(const stack::Stack& s, BrenvoHandle handle) {
    auto id = s.subscriptions.decode(handle);
    if (!id) return fail(brenvo::handle::to_api_error(id.error()));
    return *id;
}

// The frame of the queries: their own arguments, the stack and its try-lock,
// then the subscription handle; `work(stack, subscription)`.
template <class Args, class Work>
BrenvoStatus query_export(BrenvoHandle stack_handle, BrenvoHandle subscription_handle, Args&& check_arguments,
                          Work&& work) noexcept {
    // The empty second argument is where brenvo_subscription_end passes `with_now`: a query has no
    // time to hand over, so work run through this frame must not rely on `call.now`.
    return ffi::run_stack_export(stack_handle, {}, std::forward<Args>(check_arguments),
                                 [&](StackCall& call) -> Result<void, ApiError> {
                                     stack::Stack& s = call.as<stack::Stack>();
                                     auto id = decode(s, subscription_handle);
                                     if (!id) return fail(std::move(id.error()));
                                     return work(s, *id);
                                 });
}

// A query that writes one value: `out` is checked before the stack, written
// only on success; `compute(stack, subscription)` gives the value.
template <class T, class Compute>
BrenvoStatus value_export(BrenvoHandle stack_handle, BrenvoHandle subscription_handle, T* out, std::string_view name,
                          Compute&& compute) noexcept {
    // Held outside the work so that the result is carried past the end of the stack call. The
    // caller's variable keeps its old content whenever the status is not OK.
    T value{};
    const BrenvoStatus status = query_export(
        stack_handle, subscription_handle,
        [&]() -> Result<void, ApiError> {
            if (out == nullptr) return fail(ffi::null_argument(name));
            return {};
        },
        [&](stack::Stack& s, agent::SubscriptionHandle id) -> Result<void, ApiError> {
            auto computed = compute(s, id);
            if (!computed) return fail(std::move(computed.error()));
            value = *computed;
            return {};
        });
    if (status == BRENVO_STATUS_OK) *out = value;
    return status;
}

// A query that fills an out-record: its size is read once, before the stack;
// `fill(stack, subscription, record)` fills a copy, written on success.
template <class T, class Fill>
BrenvoStatus record_export(BrenvoHandle stack_handle, BrenvoHandle subscription_handle, T* out,
                           const brenvo::abi::RecordLayout& layout, Fill&& fill) noexcept {
    // `declared` carries the size from the argument check to the final write, so the caller's size
    // field is not read a second time there. `filled` starts zeroed, and the fill functions rely
    // on that: a field they skip reads as 0.
    std::size_t declared = 0;
    T filled{};
    const BrenvoStatus status = query_export(
        stack_handle, subscription_handle,
        [&]() -> Result<void, ApiError> {
            if (out == nullptr) return fail(ffi::null_argument(layout.name));
            auto size = account::read_out_size(out, layout);
            if (!size) return fail(std::move(size.error()));
            declared = *size;
            return {};
        },
        [&](stack::Stack& s, agent::SubscriptionHandle id) -> Result<void, ApiError> { return fill(s, id, filled); });
    if (status == BRENVO_STATUS_OK) account::fill_out_record(out, declared, filled);
    return status;
}

// A query for one piece of text: `which` is 1 to `last` (checked before the
// stack), and `pick(stack, subscription)` names the text copied out.
template <class Pick>
BrenvoStatus text_export(BrenvoHandle stack_handle, BrenvoHandle subscription_handle, std::uint32_t which,
                         std::uint32_t last, std::string_view holder, char* buffer, std::size_t capacity,
                         std::size_t* out_len, Pick&& pick) noexcept {
    return query_export(
        stack_handle, subscription_handle,
        [&]() -> Result<void, ApiError> {
            // This check lets a `pick` function treat its last branch as the number `last` without
            // testing it. Raising `last` at a call site therefore needs a new branch in that
            // site's function as well.
            if (which < 1 || which > last) {
                return fail(refusal(fmt::format("{} is not a piece of text {} has", which, holder)));
            }
            return {};
        },
        [&](stack::Stack& s, agent::SubscriptionHandle id) -> Result<void, ApiError> {
            // The view may point straight into text the stack holds, which is why it is copied out
            // here, within the work, and not after `query_export` has returned.
            Result<std::string_view, ApiError> text = pick(s, id);
            if (!text) return fail(std::move(text.error()));
            return brenvo::abi::copy_out_text(*text, buffer, capacity, out_len);
        });
}

// Gives a pointer to the list held by the agent, not a copy, so it is for use inside the same
// stack call. An empty list is a success; the error is kept for a subscription that has no dialog
// state at all.
Result<const std::vector<brenvo::WatchedDialog>*, ApiError> dialogs_of(const stack::Stack& s,
                                                                        agent::SubscriptionHandle id) {
    const brenvo::WatchedDialogs* held = subscription::watched_dialogs_of(s.agent, id);
    if (held == nullptr) return fail(ApiError::literal(BRENVO_STATUS_NOT_SUPPORTED, kNoDialogState));
    return &held->dialogs();
}

Result<const brenvo::WatchedDialog*, ApiError> dialog_at(const stack::Stack& s, agent::SubscriptionHandle id,
                                                         std::size_t index) {
    auto dialogs = dialogs_of(s, id);
    if (!dialogs) return fail(std::move(dialogs.error()));
    // Indexes start at 0, so with two dialogs 0 and 1 are found and 2 is refused. The position is
    // looked up afresh on each call and is no lasting name for a dialog; its `id` text is there
    // for that.
    if (index >= (*dialogs)->size()) {
        return fail(refusal(fmt::format("there is no dialog {}; this subscription has been told about {}", index,
                                        (*dialogs)->size())));
    }
    return &(**dialogs)[index];
}

// As with `dialogs_of`, the pointer leads to the agent's own data, and the null test here lets
// callers dereference a successful result directly.
Result<const brenvo::conference::ConferenceInfo*, ApiError> conference_of(const stack::Stack& s,
                                                                           agent::SubscriptionHandle id) {
    const brenvo::conference::ConferenceInfo* held = subscription::conference_of(s.agent, id);
    if (held == nullptr) return fail(ApiError::literal(BRENVO_STATUS_NOT_SUPPORTED, kNoConference));
    return held;
}

// Takes the conference and not a handle, because its callers have already fetched it and may have
// read other parts of it. The result points into `c.users` and lives no longer than that vector's
// elements.
Result<const brenvo::ConferenceUser*, ApiError> user_at(const brenvo::conference::ConferenceInfo& c,
                                                        std::size_t index) {
    if (index >= c.users.size()) {
        return fail(refusal(fmt::format("there is no user {}; the conference holds {}", index, c.users.size())));
    }
    return &c.users[index];
}

}  // namespace

// Works in three stages: the argument check copies the record, the work validates each field and
// builds the request, and then it sends and mints the handle. A refusal in the first two stages
// leaves nothing started, so new checks belong before the call to `subscribe`.
BrenvoStatus brenvo_account_subscribe(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                      const brenvo_subscribe_config_t* config, BrenvoHandle* out_subscription,
                                      uint64_t now_ms) {
    // The record is filled by the argument check and read by the work, so it is declared outside
    // both. `minted` likewise carries the handle out to the final write.
    brenvo_subscribe_config_t c{};
    BrenvoHandle minted = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = account::run_account_export(
        stack_handle, account_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (out_subscription == nullptr) return fail(ffi::null_argument("out_subscription"));
            if (config == nullptr) return fail(ffi::null_argument("brenvo_subscribe_config"));
            // Copies the record's fields, but the text pointers in the copy still lead to the
            // caller's memory and are read later, in the work. The caller must keep those texts in
            // place until the export returns.
            auto read = brenvo::abi::read_record(config, kSubscribeConfigLayout);
            if (!read) return fail(std::move(read.error()));
            c = *read;
            return {};
        },
        [&](StackCall& call, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            // `read_text` has three outcomes, hence the two tests: an error, success with no text
            // given, and success with a text. Only after both tests is `**target` valid; the other
            // texts below follow the same pattern.
            auto target = brenvo::abi::read_text(c.target, c.target_len, "target");
            if (!target) return fail(std::move(target.error()));
            if (!*target) return fail(refusal("target is required and was not given"));
            auto target_uri = brenvo::uri::parse_owned(**target);
            if (!target_uri) {
                return fail(refusal(fmt::format("target is {}, which is not a URI", brenvo::abi::quote_text(**target))));
            }
            auto package = brenvo::abi::read_text(c.package, c.package_len, "package");
            if (!package) return fail(std::move(package.error()));
            if (!*package) return fail(refusal("package is required and was not given"));
            // The package ends up in the Event header, where a semicolon would begin a parameter.
            // A value such as "dialog;id=4" is refused here instead of being sent as a package
            // with a parameter.
            if (!is_event_type(**package)) {
                return fail(refusal(fmt::format("package is {}, and an event package is one token",
                                                brenvo::abi::quote_text(**package))));
            }
            subscription::SubscribeRequest request = subscription::request_new(std::move(*target_uri), **package);
            // 0 means not given and leaves the expiry as `request_new` set it, so a caller cannot
            // ask for an expiry of zero seconds through this field.
            if (c.expires_seconds != 0) request.expires = brenvo::Duration::from_secs(c.expires_seconds);
            auto accept = brenvo::abi::read_text(c.accept, c.accept_len, "accept");
            if (!accept) return fail(std::move(accept.error()));
            // Without an accept text the request stays as `request_new` built it for the package.
            if (*accept) request = subscription::request_with_accept(std::move(request), **accept);
            auto destination = brenvo::abi::read_text(c.destination, c.destination_len, "destination");
            if (!destination) return fail(std::move(destination.error()));
            if (*destination) {
                auto address = brenvo::SocketAddress::parse(**destination);
                if (!address) {
                    return fail(refusal(fmt::format("destination is {}, which is not an address and a port",
                                                    brenvo::abi::quote_text(**destination))));
                }
                // With a destination the transport number is checked whatever its value, 0
                // included. Without one, 0 is simply the unset field and any other number is
                // refused below.
                if (auto bound = brenvo::transport::check_bound(s, c.transport); !bound) {
                    return fail(std::move(bound.error()));
                }
                request.destination = std::make_pair(c.transport, *address);
            } else if (c.transport != 0) {
                // Refused and not ignored, so that a caller who set a transport but forgot the
                // destination learns that the choice would have had no effect.
                return fail(refusal(
                    "transport is read together with destination; a subscription with no destination override already "
                    "goes out on its account's own transport"));
            }
            // The handle's slot is checked before anything is sent, so a full
            // table leaves no subscription and no SUBSCRIBE behind.
            if (!s.subscriptions.has_room()) return fail(brenvo::handle::exhausted(kNoRoomForSubscription));
            // `call.now` can be dereferenced because this export passes `with_now(now_ms)` to its
            // frame. The request is moved from here and must not be used afterwards.
            auto added = subscription::subscribe(s.agent, id, std::move(request), *call.now);
            if (!added) return fail(brenvo::status::from_agent_error(added.error()));
            // Minting has to follow `subscribe`, since the identifier it needs exists only once
            // the agent has accepted the request. This is why room in the table is tested
            // separately beforehand.
            auto handle = s.subscriptions.find_or_mint(*added);
            if (!handle) return fail(brenvo::handle::exhausted(kNoRoomForSubscription));
            minted = *handle;
            return {};
        });
    if (status == BRENVO_STATUS_OK) *out_subscription = minted;
    return status;
}

// Answers 0 for a handle that does not decode and for a subscription the agent no longer holds,
// both with status OK. It calls `run_stack_export` directly because `value_export` would turn the
// first case into an error.
BrenvoStatus brenvo_subscription_state(BrenvoHandle stack_handle, BrenvoHandle subscription_handle,
                                       uint32_t* out_state) {
    std::uint32_t state = 0;
    const BrenvoStatus status = ffi::run_stack_export(
        stack_handle, {},
        [&]() -> Result<void, ApiError> {
            if (out_state == nullptr) return fail(ffi::null_argument("out_state"));
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            // Every handle that names no subscription held reads as none.
            auto id = s.subscriptions.decode(subscription_handle);
            if (!id) return {};
            // The shift by one keeps 0 free for "none": an enumerator with value 0 reads as 1. The
            // numbers callers see thus follow the enumeration's values, and reordering it would
            // change them.
            if (auto held = subscription::state(s.agent, *id)) state = static_cast<std::uint32_t>(*held) + 1;
            return {};
        });
    if (status == BRENVO_STATUS_OK) *out_state = state;
    return status;
}

// Unlike the state query, this fails on a handle that does not decode. It tells the agent to end
// the subscription and does not itself touch the handle table.
BrenvoStatus brenvo_subscription_end(BrenvoHandle stack_handle, BrenvoHandle subscription_handle, uint64_t now_ms) {
    return ffi::run_stack_export(stack_handle, ffi::with_now(now_ms), [&](StackCall& call) -> Result<void, ApiError> {
        stack::Stack& s = call.as<stack::Stack>();
        auto id = decode(s, subscription_handle);
        if (!id) return fail(std::move(id.error()));
        auto ended = subscription::end(s.agent, *id, *call.now);
        if (!ended) return fail(brenvo::status::from_agent_error(ended.error()));
        return {};
    });
}

// A count of 0 with status OK means there is dialog state but no dialog in it. A subscription
// without dialog state gets the not-supported status instead, so callers should look at the status
// before the count.
BrenvoStatus brenvo_subscription_dialog_count(BrenvoHandle stack_handle, BrenvoHandle subscription_handle,
                                              size_t* out_count) {
    return value_export(stack_handle, subscription_handle, out_count, "out_count",
                        [](const stack::Stack& s, agent::SubscriptionHandle id) -> Result<std::size_t, ApiError> {
                            auto dialogs = dialogs_of(s, id);
                            if (!dialogs) return fail(std::move(dialogs.error()));
                            return (*dialogs)->size();
                        });
}

BrenvoStatus brenvo_subscription_dialog_at(BrenvoHandle stack_handle, BrenvoHandle subscription_handle, size_t index,
                                           brenvo_watched_dialog_t* dialog) {
    return record_export(
        stack_handle, subscription_handle, dialog, kWatchedDialogLayout,
        [&](const stack::Stack& s, agent::SubscriptionHandle id,
            brenvo_watched_dialog_t& filled) -> Result<void, ApiError> {
            auto found = dialog_at(s, id, index);
            if (!found) return fail(std::move(found.error()));
            const brenvo::WatchedDialog& d = **found;
            filled.phase = phase_number(d.phase);
            filled.direction = direction_number(d.direction);
            // 0 means that no end is recorded. A recorded one is its enumerator's value plus one,
            // so the first reason cannot be mistaken for none.
            filled.ended = d.ended ? static_cast<std::uint32_t>(*d.ended) + 1 : 0;
            // A code outside 100 to 699, the range of SIP responses, is reported as 0, the same as
            // no code: 486 is kept and 700 becomes 0.
            filled.status_code = d.code && *d.code >= 100 && *d.code <= 699 ? *d.code : 0;
            constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
            // Turns seconds into milliseconds: 90 becomes 90000. Testing against `kLargest / 1000`
            // before multiplying avoids wrapping, so anything above 18446744073709551 seconds
            // reads as the largest value. An absent duration and one of zero seconds both give 0.
            filled.duration_ms = !d.duration ? 0 : (*d.duration > kLargest / 1000 ? kLargest : *d.duration * 1000);
            return {};
        });
}

BrenvoStatus brenvo_subscription_dialog_text(BrenvoHandle stack_handle, BrenvoHandle subscription_handle,
                                             size_t index, uint32_t which, char* buffer, size_t capacity,
                                             size_t* out_len) {
    return text_export(
        stack_handle, subscription_handle, which, 8, "a watched dialog", buffer, capacity, out_len,
        [&](const stack::Stack& s, agent::SubscriptionHandle id) -> Result<std::string_view, ApiError> {
            auto found = dialog_at(s, id, index);
            if (!found) return fail(std::move(found.error()));
            const brenvo::WatchedDialog& d = **found;
            // These numbers are part of the C interface, so a new text needs a new number and a
            // higher limit in the call above. The default branch is number 8, since `text_export`
            // has already refused the rest.
            switch (which) {
                case 1: return std::string_view(d.id);
                case 2: return or_empty(d.call_id);
                case 3: return or_empty(d.local.identity);
                case 4: return or_empty(d.local.display);
                case 5: return or_empty(d.remote.identity);
                case 6: return or_empty(d.remote.display);
                case 7: return or_empty(d.local.target);
                default: return or_empty(d.remote.target);
            }
        });
}

// Reduces all the watched dialogs to one phase, the highest by `lamp_rank`. With terminated, early
// and trying dialogs in the list, the early one is kept and its number is the answer.
BrenvoStatus brenvo_subscription_lamp(BrenvoHandle stack_handle, BrenvoHandle subscription_handle,
                                      uint32_t* out_phase) {
    return value_export(stack_handle, subscription_handle, out_phase, "out_phase",
                        [](const stack::Stack& s, agent::SubscriptionHandle id) -> Result<std::uint32_t, ApiError> {
                            auto dialogs = dialogs_of(s, id);
                            if (!dialogs) return fail(std::move(dialogs.error()));
                            const brenvo::WatchedDialog* kept = nullptr;
                            for (const brenvo::WatchedDialog& d : **dialogs) {
                                // On equal rank the later dialog replaces the kept one. The answer
                                // does not depend on list order, because dialogs that share a rank
                                // above 0 also share a phase.
                                if (kept == nullptr || lamp_rank(d.phase) >= lamp_rank(kept->phase)) kept = &d;
                            }
                            // An empty list leaves `kept` null, and a list of only terminated or
                            // unknown dialogs leaves a rank of 0. Both answer 0 with status OK, so
                            // a dark lamp is not an error.
                            return kept != nullptr && lamp_rank(kept->phase) > 0 ? phase_number(kept->phase) : 0u;
                        });
}

BrenvoStatus brenvo_subscription_conference(BrenvoHandle stack_handle, BrenvoHandle subscription_handle,
                                            brenvo_conference_t* conference) {
    return record_export(
        stack_handle, subscription_handle, conference, kConferenceLayout,
        [](const stack::Stack& s, agent::SubscriptionHandle id, brenvo_conference_t& filled) -> Result<void, ApiError> {
            auto held = conference_of(s, id);
            if (!held) return fail(std::move(held.error()));
            const brenvo::conference::ConferenceInfo& c = **held;
            // A missing version reads as 0, the same as a version that is 0.
            filled.version = c.version.value_or(0);
            // This counts the user entries held here and is the bound for the index of
            // brenvo_subscription_conference_user_at. `user_count` below is the figure stated in
            // the conference state, and the two need not agree.
            filled.users = saturate_u32(c.users.size());
            // Without a conference state these fields keep the zeros of the fresh record.
            // `has_user_count` is needed because a stated count of 0 and no count at all both
            // leave `user_count` at 0.
            if (c.conference_state) {
                filled.has_user_count = c.conference_state->user_count ? 1 : 0;
                filled.user_count = c.conference_state->user_count.value_or(0);
                filled.active = tri_state(c.conference_state->active);
                filled.locked = tri_state(c.conference_state->locked);
            }
            return {};
        });
}

BrenvoStatus brenvo_subscription_conference_user_at(BrenvoHandle stack_handle, BrenvoHandle subscription_handle,
                                                    size_t index, brenvo_conference_user_t* user) {
    return record_export(
        stack_handle, subscription_handle, user, kConferenceUserLayout,
        [&](const stack::Stack& s, agent::SubscriptionHandle id,
            brenvo_conference_user_t& filled) -> Result<void, ApiError> {
            auto held = conference_of(s, id);
            if (!held) return fail(std::move(held.error()));
            auto found = user_at(**held, index);
            if (!found) return fail(std::move(found.error()));
            const brenvo::ConferenceUser& u = **found;
            // `endpoints` counts them all, but status and media describe the first one alone: a
            // user with three endpoints reports 3 along with the state of the front entry.
            filled.endpoints = saturate_u32(u.endpoints.size());
            // `front()` on an empty vector is undefined, so a user without endpoints skips this
            // and leaves status and media at 0.
            if (!u.endpoints.empty()) {
                filled.status = endpoint_status(u.endpoints.front().status);
                filled.media = saturate_u32(u.endpoints.front().media.size());
            }
            return {};
        });
}

BrenvoStatus brenvo_subscription_conference_text(BrenvoHandle stack_handle, BrenvoHandle subscription_handle,
                                                 size_t index, uint32_t which, char* buffer, size_t capacity,
                                                 size_t* out_len) {
    return text_export(
        stack_handle, subscription_handle, which, 6, "a conference", buffer, capacity, out_len,
        [&](const stack::Stack& s, agent::SubscriptionHandle id) -> Result<std::string_view, ApiError> {
            auto held = conference_of(s, id);
            if (!held) return fail(std::move(held.error()));
            const brenvo::conference::ConferenceInfo& c = **held;
            if (which == 1) return or_empty(c.entity);
            // Numbers 1 to 3 belong to the conference as a whole and return before `index` is
            // looked at, so they work with any index, even when no user is listed. A missing
            // description gives an empty text, not an error.
            if (which <= 3) {
                if (!c.description) return std::string_view();
                return which == 2 ? or_empty(c.description->subject) : or_empty(c.description->display_text);
            }
            // From here on the text belongs to a user, so an index past the list is refused for
            // numbers 4 to 6.
            auto found = user_at(c, index);
            if (!found) return fail(std::move(found.error()));
            const brenvo::ConferenceUser& u = **found;
            if (which == 4) return std::string_view(u.entity);
            if (which == 5) return or_empty(u.display_text);
            // Number 6 is the entity of the user's first endpoint, the same one whose status
            // brenvo_subscription_conference_user_at reports. A user without endpoints gives an
            // empty text.
            return u.endpoints.empty() ? std::string_view() : std::string_view(u.endpoints.front().entity);
        });
}
