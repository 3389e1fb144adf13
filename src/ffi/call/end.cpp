// Ending a call from the application's side: hang up (with or without Reason
// values), reject an incoming call with a status, redirect it with a 3xx.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ffi/call/exports.h"
#include "ua/call/answer.h"
#include "ua/call/hangup.h"
#include "ua/reason.h"


namespace {

// Ends a call at the application's request by checking the numbers and texts it gave and passing
// them to the call layer. Hang-ups report through hangup_result, which accepts a call that is
// already gone, while reject and redirect report through cx::agent_result alone. Where there is a
// reading closure, it fills a local that the stack closure then passes on, so a refused argument
// ends the request before the call layer is asked to do anything.
constexpr std::uint32_t kMostCause = 65535;

// Has to run before the cause is narrowed to 16 bits: 65535 passes, while 65536 would become 0 in
// the cast. Zero does not reach this check, because the caller takes it to mean that no cause was
// given.
Result<void, ApiError> check_cause(std::uint32_t cause, std::string_view name) {
    if (cause > kMostCause) return fail(cx::refusal(fmt::format("{} is {}, and a cause is a number up to 65535", name, cause)));
    return {};
}

// A hang-up of a call that has already ended in the call logic (a BYE of
// ours ends it at once; its end event is not delivered yet, so the handle is
// still live) has nothing left to do: success, and nothing is sent.
Result<void, ApiError> hangup_result(const Result<void, brenvo::agent::UaError>& done) {
    // Only NoSuchCall is turned into success; every other error still reaches the application
    // through agent_result.
    if (!done && done.error().get<brenvo::agent::UaError::NoSuchCall>() != nullptr) return {};
    return cx::agent_result(done);
}

}  // namespace

BrenvoStatus brenvo_call_hangup(BrenvoHandle stack_handle, BrenvoHandle call, uint64_t now_ms) {
    return cx::run_call_export(stack_handle, call, ffi::with_now(now_ms),
                               [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
                                   return hangup_result(brenvo::call::hangup(s.agent, id, *frame.now));
                               });
}

BrenvoStatus brenvo_call_hangup_for(BrenvoHandle stack_handle, BrenvoHandle call, uint32_t sip_cause,
                                    uint32_t q850_cause, const char* text, size_t text_len, uint64_t now_ms) {
    // Filled by the reading closure and used by the stack closure, so it must outlive both.
    std::vector<brenvo::reason::Reason> reasons;
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto read = brenvo::abi::read_text(text, text_len, "text");
            if (!read) return fail(std::move(read.error()));
            // Text that was not given is treated as empty text.
            const std::string_view words = read->value_or(std::string_view{});
            // The SIP value is added before the Q.850 one, and the choice of which value carries
            // the text depends on that order. With both causes 0 the list stays empty.
            if (sip_cause != 0) {
                if (auto ok = check_cause(sip_cause, "sip_cause"); !ok) return ok;
                reasons.push_back(brenvo::reason::sip(static_cast<std::uint16_t>(sip_cause), words));
            }
            // With causes 200 and 16 and the text "done", the SIP value takes "done" and this one
            // gets an empty text. With sip_cause 0 the list is still empty here, so this value
            // takes "done".
            if (q850_cause != 0) {
                if (auto ok = check_cause(q850_cause, "q850_cause"); !ok) return ok;
                // The text goes on the first value only.
                reasons.push_back(brenvo::reason::q850(static_cast<std::uint16_t>(q850_cause),
                                                       reasons.empty() ? words : std::string_view{}));
            }
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            return hangup_result(brenvo::call::hangup_for(s.agent, id, reasons, *frame.now));
        });
}

BrenvoStatus brenvo_call_reject(BrenvoHandle stack_handle, BrenvoHandle call, uint32_t status_code, uint64_t now_ms) {
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            // Both ends are included: 100 and 699 pass, 99 and 700 are refused. The test comes
            // before the cast, and anything brenvo::call::reject itself refuses comes back through
            // agent_result.
            if (status_code < 100 || status_code > 699) {
                return fail(cx::refusal(fmt::format("{} is not a SIP status code", status_code)));
            }
            return cx::agent_result(
                brenvo::call::reject(s.agent, id, static_cast<brenvo::agent::StatusCode>(status_code), *frame.now));
        });
}

BrenvoStatus brenvo_call_redirect(BrenvoHandle stack_handle, BrenvoHandle call, uint32_t status_code,
                                  const char* targets, size_t targets_len, const char* reason, size_t reason_len,
                                  uint64_t now_ms) {
    brenvo::call::Redirect redirect;
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            // The range is tested on the full 32-bit number before the cast. A code such as 404
            // passes here and is left to check_status, which judges whether it can serve for a
            // redirect.
            if (status_code < 100 || status_code > 699) {
                return fail(cx::refusal(fmt::format("status_code is {}, which is not a status code", status_code)));
            }
            const auto code = static_cast<brenvo::agent::StatusCode>(status_code);
            if (auto redirection = brenvo::redirect::check_status(code); !redirection) {
                return fail(brenvo::status::from_agent_error(redirection.error()));
            }
            redirect.status = code;
            auto list = brenvo::abi::read_text(targets, targets_len, "targets");
            if (!list) return fail(std::move(list.error()));
            // Pieces are trimmed and blank ones skipped, so "A, ,B," gives the two targets A and
            // B. Targets that are missing or all blank are no error here: the redirect goes on to
            // the call layer without one.
            for (std::string_view piece : stack::split_commas(list->value_or(std::string_view{}))) {
                piece = stack::trim_space(piece);
                if (piece.empty()) continue;
                // One piece that does not parse refuses the whole request, even when earlier
                // pieces were already taken, because the redirect is still only a local.
                auto uri = brenvo::uri::parse_owned(piece);
                if (!uri) {
                    return fail(cx::refusal(fmt::format("{} in targets is not a URI: {}", piece,
                                                        brenvo::uri::error_text(uri.error()))));
                }
                brenvo::redirect::take_targets(redirect, brenvo::call::RedirectTarget{std::move(*uri), std::nullopt});
            }
            auto words = brenvo::abi::read_text(reason, reason_len, "reason");
            if (!words) return fail(std::move(words.error()));
            // A missing reason and an empty one are treated alike: no text is stored in the
            // redirect.
            if (*words && !(*words)->empty()) brenvo::call::store_redirect_text(redirect, std::string(**words));
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            return cx::agent_result(brenvo::call::redirect(s.agent, id, redirect, *frame.now));
        });
}
