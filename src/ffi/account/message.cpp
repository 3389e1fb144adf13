// brenvo_account_message: one out-of-dialog MESSAGE (RFC 3428) sent on an
// account's behalf, named by a message-send handle until its outcome event.

#include <optional>
#include <string>

#include <fmt/format.h>

#include "ffi/account/exports.h"
#include "ua/instant_message.h"

namespace {

constexpr std::string_view kNoRoomForMessage = "this stack has handed out every message handle it has room for";

}  // namespace

// The first lambda parses into the locals, and the second sends from them once the stack and
// account are settled. On failure the caller's out_message keeps what it held.
BrenvoStatus brenvo_account_message(BrenvoHandle stack_handle, BrenvoHandle account_handle, const char* target,
                                    size_t target_len, const char* content_type, size_t content_type_len,
                                    const uint8_t* body, size_t body_len, BrenvoHandle* out_message,
                                    uint64_t now_ms) {
    std::optional<brenvo::uri::Uri> target_uri;
    std::string type;
    // This view borrows the caller's body without copying it, so the buffer has to stay readable
    // and unchanged until SharedBytes is built from it in the work step.
    brenvo::ByteView bytes;
    BrenvoHandle minted = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = account::run_account_export(
        stack_handle, account_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            // out_message is tested first, so a null pointer is refused before anything is sent
            // and the write at the end needs no test of its own.
            if (out_message == nullptr) return fail(ffi::null_argument("out_message"));
            auto t = brenvo::abi::read_text(target, target_len, "target");
            if (!t) return fail(std::move(t.error()));
            if (!*t) return fail(refusal("target is required and was not given"));
            auto parsed = brenvo::uri::parse_owned(**t);
            if (!parsed) {
                return fail(refusal(fmt::format("target is {}, which is not a URI", brenvo::abi::quote_text(**t))));
            }
            target_uri = std::move(*parsed);
            auto ct = brenvo::abi::read_text(content_type, content_type_len, "content_type");
            if (!ct) return fail(std::move(ct.error()));
            if (!*ct) return fail(refusal("content_type is required and was not given"));
            type = std::string(**ct);
            // The length is bounded before the pointer is looked at, so an oversized length is
            // reported as such even when body is null.
            if (body_len > brenvo::abi::kMaxCallerBytes) {
                return fail(refusal(
                    fmt::format("body says it is {} bytes, which is longer than this ABI accepts", body_len)));
            }
            if (body == nullptr && body_len != 0) {
                return fail(refusal(fmt::format("body is null and says it is {} bytes long", body_len)));
            }
            // A body of no bytes is accepted with or without a pointer: null with 0 and a real
            // pointer with 0 both leave the view empty, and the MESSAGE goes with an empty body.
            if (body != nullptr && body_len != 0) bytes = brenvo::ByteView(body, body_len);
            return {};
        },
        [&](StackCall& call, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            // The slot is checked before the MESSAGE goes, so a full table
            // leaves no MESSAGE on its way without a handle to name it.
            if (!s.message_sends.has_room()) return fail(brenvo::handle::exhausted(kNoRoomForMessage));
            auto sent = brenvo::instant_message::send(s.agent, id, *target_uri, type, brenvo::SharedBytes(bytes),
                                                      *call.now);
            if (!sent) return fail(brenvo::status::from_agent_error(sent.error()));
            auto handle = s.message_sends.find_or_mint(*sent);
            if (!handle) return fail(brenvo::handle::exhausted(kNoRoomForMessage));
            minted = *handle;
            return {};
        });
    // minted is set as the last step of the work, so OK implies there is a handle to give out.
    if (status == BRENVO_STATUS_OK) *out_message = minted;
    return status;
}
