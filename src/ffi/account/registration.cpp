// The registration and account management exports: register, unregister and
// refresh; rebind and retarget; the registration state; remove; the bearer
// access token. Each runs in the account frame and calls one operation of the
// registration layer.

#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/auth/bearer.h"
#include "ffi/account/exports.h"
#include "ffi/transport.h"
#include "ua/accounts.h"
#include "ua/lifecycle.h"
#include "ua/registration.h"

using brenvo::Instant;
namespace registration = brenvo::registration;

namespace {

ApiError agent_refusal(agent::UaError error) { return brenvo::status::from_agent_error(error); }

// BrenvoRegistrationState by the agent's state byte read as signed, plus one.
constexpr std::array<std::uint32_t, 11> kStateNumbers{
    0,                                          // no registration (255)
    BRENVO_REGISTRATION_STATE_IDLE,             // 0
    BRENVO_REGISTRATION_STATE_REGISTERING,      // 1
    BRENVO_REGISTRATION_STATE_REGISTERED,       // 2
    BRENVO_REGISTRATION_STATE_REFRESHING,       // 3
    BRENVO_REGISTRATION_STATE_UNVERIFIED,       // 4
    BRENVO_REGISTRATION_STATE_RETRYING,         // 5
    BRENVO_REGISTRATION_STATE_UNREGISTERED,     // 6
    BRENVO_REGISTRATION_STATE_FAILED,           // 7
    BRENVO_REGISTRATION_STATE_RESTORED,         // 8
    BRENVO_REGISTRATION_STATE_NOT_REGISTERING,  // 9
};

// Maps the agent's state byte to the ABI's number through an index one above its signed value.
// Byte 255 is -1 as signed and so index 0; byte 2 gives index 3, REGISTERED; byte 9 gives index
// 10, the last.
std::uint32_t state_number(std::uint8_t byte) noexcept {
    const int index = static_cast<int>(static_cast<std::int8_t>(byte)) + 1;
    // Bytes outside the table report as no registration: 10 gives index 11, past the end, and 254
    // is -2 as signed and so index -1.
    if (index < 0 || index >= static_cast<int>(kStateNumbers.size())) return 0;
    return kStateNumbers[static_cast<std::size_t>(index)];
}

using Operation = Result<void, agent::UaError> (*)(agent::Agent&, agent::AccountId, Instant);

// Shared body of the exports that need nothing but the account and the time. with_now makes the
// frame take now_ms, which is what lets the work dereference call.now; an operation run with empty
// options could not rely on it.
BrenvoStatus registration_export(BrenvoHandle stack_handle, BrenvoHandle account_handle, std::uint64_t now_ms,
                                 Operation operation) {
    return account::run_account_export(
        stack_handle, account_handle, ffi::with_now(now_ms),
        [&](StackCall& call, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            auto done = operation(s.agent, id, *call.now);
            if (!done) return fail(agent_refusal(done.error()));
            return {};
        });
}

}  // namespace

BrenvoStatus brenvo_account_register(BrenvoHandle stack_handle, BrenvoHandle account_handle, uint64_t now_ms) {
    return registration_export(stack_handle, account_handle, now_ms, &registration::register_account);
}

BrenvoStatus brenvo_account_unregister(BrenvoHandle stack_handle, BrenvoHandle account_handle, uint64_t now_ms) {
    return registration_export(stack_handle, account_handle, now_ms, &registration::unregister);
}

BrenvoStatus brenvo_account_refresh_binding(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                            uint64_t now_ms) {
    return registration_export(stack_handle, account_handle, now_ms, &registration::refresh_now);
}

// The address and contact are checked before the stack is locked, but the transport number can be
// judged only against the stack itself, so that test waits for the work step.
BrenvoStatus brenvo_account_rebind(BrenvoHandle stack_handle, BrenvoHandle account_handle, uint32_t transport_number,
                                   const char* remote, size_t remote_len, const char* contact, size_t contact_len,
                                   uint64_t now_ms) {
    brenvo::SocketAddress server;
    std::string contact_text;
    return account::run_account_export(
        stack_handle, account_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto address = brenvo::abi::read_address(remote, remote_len, "remote");
            if (!address) return fail(std::move(address.error()));
            server = *address;
            auto text = brenvo::abi::read_text(contact, contact_len, "contact");
            if (!text) return fail(std::move(text.error()));
            if (!*text) return fail(refusal("contact is required and was not given"));
            // The parsed URI serves as a check only; the caller's own text is what is kept and
            // passed on, so its spelling is not rewritten here.
            auto parsed = brenvo::uri::parse_owned(**text);
            if (!parsed) {
                return fail(refusal(fmt::format("contact is {}, which is not a URI: {}",
                                                brenvo::abi::quote_text(**text),
                                                brenvo::uri::error_text(parsed.error()))));
            }
            contact_text = std::string(**text);
            return {};
        },
        [&](StackCall& call, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            // Tested before the rebind, so a transport number that is not bound leaves the account
            // as it was.
            if (auto bound = brenvo::transport::check_bound(s, transport_number); !bound) {
                return fail(std::move(bound.error()));
            }
            // rebind_account gives no reason when it fails, and that failure is reported as the
            // account not being there. Moving contact_text out relies on the work running once per
            // call.
            if (!brenvo::lifecycle::rebind_account(s.agent, id, transport_number, server, std::move(contact_text),
                                                   *call.now)) {
                return fail(agent_refusal(agent::UaError{agent::UaError::NoSuchAccount{}}));
            }
            return {};
        });
}

// Unlike rebind, this passes on just a new server address, so it needs neither a transport check
// nor a contact.
BrenvoStatus brenvo_account_retarget(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                     const char* registrar_address, size_t registrar_address_len, uint64_t now_ms) {
    brenvo::SocketAddress server;
    return account::run_account_export(
        stack_handle, account_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto address = brenvo::abi::read_address(registrar_address, registrar_address_len, "registrar_address");
            if (!address) return fail(std::move(address.error()));
            server = *address;
            return {};
        },
        [&](StackCall& call, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            auto done = registration::retarget(s.agent, id, server, *call.now);
            if (!done) return fail(agent_refusal(done.error()));
            return {};
        });
}

// The state is collected in a local and copied out only on OK, so a failed call leaves the
// caller's value alone. An account with no registration is a success that reports 0, not an error.
BrenvoStatus brenvo_account_registration_state(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                               uint32_t* out_state) {
    std::uint32_t state = 0;
    const BrenvoStatus status = account::run_account_export(
        stack_handle, account_handle, {},
        [&]() -> Result<void, ApiError> {
            if (out_state == nullptr) return fail(ffi::null_argument("out_state"));
            return {};
        },
        [&](StackCall&, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            state = state_number(registration::state(s.agent, id));
            return {};
        });
    if (status == BRENVO_STATUS_OK) *out_state = state;
    return status;
}

// Runs in the stack frame instead of the account frame, because releasing the handle both checks
// it and yields the account number. The caller gives no now_ms, and no time is passed to the
// agent.
BrenvoStatus brenvo_account_remove(BrenvoHandle stack_handle, BrenvoHandle account_handle) {
    return ffi::run_stack_export(stack_handle, {}, [&](StackCall& call) -> Result<void, ApiError> {
        stack::Stack& s = call.as<stack::Stack>();
        // The handle is released first, so one that cannot be released ends the call here, before
        // the agent or the engine is touched.
        auto released = s.accounts.release(account_handle);
        if (!released) return fail(brenvo::handle::to_api_error(released.error()));
        brenvo::accounts::remove(s.agent, *released);
        (void)brenvo::engine::set_account_media(s.engine, *released, {});
        return {};
    });
}

BrenvoStatus brenvo_account_set_access_token(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                             const uint8_t* token, size_t token_len) {
    // Empty stands for no token and is passed on as such. Otherwise this borrows the caller's
    // bytes, which must stay valid until set_access_token has run.
    std::optional<brenvo::ByteView> given;
    return account::run_account_export(
        stack_handle, account_handle, {},
        [&]() -> Result<void, ApiError> {
            if (token_len > brenvo::abi::kMaxCallerBytes) {
                return fail(refusal(
                    fmt::format("token says it is {} bytes, which is longer than this ABI accepts", token_len)));
            }
            if (token == nullptr && token_len != 0) {
                return fail(refusal(fmt::format("token is null and says it is {} bytes long", token_len)));
            }
            // A length of 0 means no token, whether the pointer is null or not. It succeeds
            // without the syntax check below, which would have no characters to judge.
            if (token == nullptr || token_len == 0) return {};
            const brenvo::ByteView bytes(token, token_len);
            // The token is checked for syntax alone, and the result of the parse is not kept.
            // `abc-123==` has the allowed form, while `a b` is refused for its space.
            if (!brenvo::auth::parse_b64token(bytes)) {
                return fail(refusal(
                    "token is not an access token: RFC 6750 section 2.1 allows letters, digits, - . _ ~ + / and "
                    "trailing = padding"));
            }
            given = bytes;
            return {};
        },
        [&](StackCall&, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            auto done = brenvo::accounts::set_access_token(s.agent, id, given);
            if (!done) return fail(agent_refusal(done.error()));
            return {};
        });
}
