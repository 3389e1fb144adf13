// Acting on an existing call without its media: the conference focus mark and
// the far end's conference URI, a subscription to that conference, the
// application's header fields for the call's later requests, and the
// certificate a waiting caller verification asked for.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "ffi/call/exports.h"
#include "ffi/call/options.h"
#include "ffi/stack/call_config.h"
#include "ua/call/custom_headers.h"
#include "ua/call/incoming.h"
#include "ua/call/record.h"
#include "ua/contact.h"
#include "ua/pump.h"
#include "ua/stir/verify.h"
#include "ua/subscription.h"


namespace {

// Serves requests on a call that already exists, none of which touch its media. Each export finds
// the call through cx::run_call_export and then works on the stack's agent: marking focus, reading
// the far end's focus URI, subscribing to it, storing header fields or supplying a certificate
// chain. The URI kept in the call record links two of them, since both reading it out and
// subscribing need it to be there. Exports that pass a time to the agent open the frame with
// now_ms; the others use default frame options.
constexpr std::string_view kNotAFocus = "the far end of the call did not say it is a conference focus";
// Used both for the check before subscribing and for a failed mint after it, so the application
// sees the same refusal in either case.
constexpr std::string_view kNoRoomForSubscription =
    "this stack has handed out every subscription handle it has room for";
// The limit itself is allowed: 4194304 bytes pass and 4194305 are refused.
constexpr std::size_t kMostChainBytes = 4194304;

}  // namespace

BrenvoStatus brenvo_call_set_focus(BrenvoHandle stack_handle, BrenvoHandle call, uint32_t focus) {
    return cx::run_call_export(
        stack_handle, call, ffi::StackFrameOptions{},
        [&]() -> Result<void, ApiError> {
            // Run only for its refusal; the value it read is dropped. The next closure compares
            // the raw number itself, so 1 passes true to set_focus and 0 passes false.
            if (auto read = stack::read_focus(focus); !read) return fail(std::move(read.error()));
            return {};
        },
        [&](StackCall&, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            return cx::agent_result(brenvo::call::set_focus(s.agent, id, focus == 1));
        });
}

BrenvoStatus brenvo_call_conference_uri(BrenvoHandle stack_handle, BrenvoHandle call, char* buffer, size_t capacity,
                                        size_t* out_len) {
    return cx::run_call_export(
        stack_handle, call, ffi::StackFrameOptions{},
        [&](StackCall&, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            const brenvo::agent::CallRecord* record = brenvo::call::find(s.agent, id);
            // A missing record and a record without a focus URI give the same status here, whereas
            // brenvo_call_subscribe_conference reports a missing record as a stale handle.
            if (record == nullptr || !record->focus_uri) {
                return fail(ApiError::literal(BRENVO_STATUS_NOT_A_FOCUS, kNotAFocus));
            }
            return brenvo::abi::copy_out_text(record->focus_uri->text(), buffer, capacity, out_len);
        });
}

BrenvoStatus brenvo_call_subscribe_conference(BrenvoHandle stack_handle, BrenvoHandle call,
                                              BrenvoHandle* out_subscription, uint64_t now_ms) {
    // Holds the new handle until the outcome is known, so a failed request leaves the
    // application's out_subscription unwritten.
    BrenvoHandle minted = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (out_subscription == nullptr) return fail(ffi::null_argument("out_subscription"));
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            // The record is tested before its URI is read, and the order decides the status: a
            // missing call or account is a stale handle, and only then is a missing URI reported
            // as not a focus.
            const brenvo::agent::CallRecord* record = brenvo::call::find(s.agent, id);
            if (record == nullptr) return fail(ApiError::literal(BRENVO_STATUS_STALE_HANDLE, "no such call"));
            auto account = brenvo::call::account_of(s.agent, id);
            if (!account) return fail(ApiError::literal(BRENVO_STATUS_STALE_HANDLE, "no such account"));
            if (!record->focus_uri) return fail(ApiError::literal(BRENVO_STATUS_NOT_A_FOCUS, kNotAFocus));
            // The handle's slot is known free before the subscription is made,
            // so a full table leaves no subscription without a handle.
            if (!s.subscriptions.has_room()) return fail(handle::exhausted(kNoRoomForSubscription));
            auto made = brenvo::conference::subscribe_focus(s.agent, *account, *record->focus_uri, *frame.now);
            if (!made) return fail(brenvo::status::from_agent_error(made.error()));
            auto h = s.subscriptions.find_or_mint(*made);
            if (!h) return fail(handle::exhausted(kNoRoomForSubscription));
            minted = *h;
            return {};
        });
    // An OK status implies that the null check in the reading closure passed, so the pointer can
    // be written through here.
    if (status == BRENVO_STATUS_OK) *out_subscription = minted;
    return status;
}

BrenvoStatus brenvo_call_set_headers(BrenvoHandle stack_handle, BrenvoHandle call, const brenvo_header_t* headers,
                                     size_t headers_len) {
    return cx::run_call_export(
        stack_handle, call, ffi::StackFrameOptions{},
        [&](StackCall&, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            // Read in this closure because the reader needs the stack. The whole list must be
            // accepted before set_headers is called, so one refused field leaves the call's header
            // fields as they were.
            auto fields = cx::read_call_headers(s, headers, headers_len, false);
            if (!fields) return fail(std::move(fields.error()));
            return cx::agent_result(brenvo::call::set_headers(s.agent, id, *fields));
        });
}

BrenvoStatus brenvo_call_stir_certificate(BrenvoHandle stack_handle, BrenvoHandle call, const uint8_t* chain,
                                          size_t chain_len, uint64_t now_ms) {
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (chain_len > kMostChainBytes) {
                return fail(cx::refusal(
                    fmt::format("chain is {} bytes, and this ABI takes at most {}", chain_len, kMostChainBytes)));
            }
            // Null is accepted only with length 0. That pair is a valid request and means there is
            // no certificate to give.
            if (chain == nullptr && chain_len != 0) {
                return fail(cx::refusal(fmt::format("chain is null and says it is {} bytes long", chain_len)));
            }
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            // The view points into the application's buffer without copying it. It stays empty for
            // a null chain and also for a non-null chain of length 0, so take_certificate sees one
            // single form of "no certificate".
            std::optional<brenvo::ByteView> bytes;
            if (chain != nullptr && chain_len != 0) bytes = brenvo::ByteView(chain, chain_len);
            brenvo::call::VerificationSide side(s.agent);
            auto taken = brenvo::stir::take_certificate(s.agent.verification, side, id, bytes, *frame.now);
            // Every failure of take_certificate is reported as a stale handle, with its own words
            // as the message, and returns before the endpoint is pumped.
            if (!taken) return fail(ApiError(BRENVO_STATUS_STALE_HANDLE, std::string(taken.error())));
            // Pumped after the certificate is taken, with the same frame time, so that the agent
            // moves on within this request.
            brenvo::agent::pump_endpoint(s.agent, *frame.now);
            return {};
        });
}
