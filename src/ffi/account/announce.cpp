// brenvo_account_announce and brenvo_announcement_forget: a call expected from
// a caller on an account, named at once when it has just arrived, else as an
// announcement that waits for it.
//
// Both tables' room is checked before the agent is asked, since the outcome
// decides which one names it: a full table then refuses with nothing claimed
// and no announcement left waiting without a handle.

#include <fmt/format.h>

#include "ffi/account/exports.h"
#include "ua/announce.h"

namespace {

constexpr std::string_view kNoRoomForCall = "this stack has no room left to name the call";
constexpr std::string_view kNoRoomForAnnouncement = "this stack has handed out every announcement handle it has room for";

}  // namespace

// The first callback checks and parses the arguments into from; the second uses it under the
// stack's frame and sets one of the two local handles. The other stays BRENVO_HANDLE_NONE, which
// is how the application tells a call that has already arrived from an announcement still waiting.
BrenvoStatus brenvo_account_announce(BrenvoHandle stack_handle, BrenvoHandle account_handle, const char* caller,
                                     size_t caller_len, BrenvoHandle* out_announcement, BrenvoHandle* out_call,
                                     uint64_t now_ms) {
    std::optional<brenvo::uri::Uri> from;
    BrenvoHandle announcement = BRENVO_HANDLE_NONE, call = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = account::run_account_export(
        stack_handle, account_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            // Both pointers are required because which handle gets a value is not known until the
            // agent has answered.
            if (out_announcement == nullptr || out_call == nullptr) {
                return fail(refusal("out_announcement and out_call are both written and neither may be null"));
            }
            auto text = brenvo::abi::read_text(caller, caller_len, "caller");
            if (!text) return fail(std::move(text.error()));
            // read_text separates text that could not be read, which is an error, from text that
            // was not given, which is an empty optional; the second is refused here because there
            // is no caller to expect without it.
            if (!*text) return fail(refusal("caller is required and was not given"));
            auto parsed = brenvo::uri::parse_owned(**text);
            if (!parsed) {
                return fail(refusal(fmt::format("caller is {}, which is not a URI", brenvo::abi::quote_text(**text))));
            }
            from = std::move(*parsed);
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            if (!s.announced_calls.has_room()) return fail(brenvo::handle::exhausted(kNoRoomForAnnouncement));
            if (!s.calls.has_room()) return fail(brenvo::handle::exhausted(kNoRoomForCall));
            // from is set whenever this callback runs, as the first one returns success only after
            // filling it, and it is moved out because it is not needed again. frame.now has a
            // value because with_now(now_ms) was passed to the export.
            auto expected = brenvo::announce::expect_call(s.agent, id, std::move(*from), *frame.now);
            if (!expected) return fail(brenvo::status::from_agent_error(expected.error()));
            // The number's meaning depends on paired: with true it names a call, with false an
            // announcement. It must therefore go to the matching table, since the same number may
            // exist in both.
            const auto [paired, number] = *expected;
            if (paired) {
                // find_or_mint is used because the call may already have been given a handle when
                // it arrived; the application should then get that same handle and not a second
                // one for one call.
                auto minted = s.calls.find_or_mint(number);
                if (!minted) return fail(brenvo::handle::exhausted(kNoRoomForCall));
                call = *minted;
            } else {
                auto minted = s.announced_calls.find_or_mint(number);
                if (!minted) return fail(brenvo::handle::exhausted(kNoRoomForAnnouncement));
                announcement = *minted;
            }
            return {};
        });
    // Both outputs are written together and only on success, so a failure leaves the caller's
    // variables as they were.
    if (status == BRENVO_STATUS_OK) {
        *out_announcement = announcement;
        *out_call = call;
    }
    return status;
}

BrenvoStatus brenvo_announcement_forget(BrenvoHandle stack_handle, BrenvoHandle announcement) {
    return ffi::run_stack_export(stack_handle, ffi::StackFrameOptions{}, ffi::detail::no_arguments,
                                 [&](StackCall& frame) -> Result<void, ApiError> {
                                     stack::Stack& s = frame.as<stack::Stack>();
                                     // A handle this table does not recognise is reported with the
                                     // decoder's own error, before the agent is asked.
                                     auto id = s.announced_calls.decode(announcement);
                                     if (!id) return fail(brenvo::handle::to_api_error(id.error()));
                                     // Here the handle was good but the agent has nothing waiting
                                     // under it. That is reported as a wrong state and not as a
                                     // bad handle, so an application that forgets too late can
                                     // tell the two apart.
                                     if (!brenvo::announce::forget(s.agent, *id)) {
                                         return fail(ApiError::literal(
                                             BRENVO_STATUS_WRONG_STATE,
                                             "this announcement had already been answered by a call or had already "
                                             "run out of time"));
                                     }
                                     return {};
                                 });
}
