/*
 * Sends a text MESSAGE for an account and answers the ones that arrive. A send passes its refusals
 * first, is then built step by step and handed to the endpoint, and is recorded under one number
 * in three maps: the pending record, the target it waits on, and the transaction that carries it.
 * Completing it clears all three; rebinding moves the transaction entry to a new request while the
 * number stays. Receiving answers the request once, and tells the application of it when that
 * answer is 200.
 */
#include "ua/instant_message.h"

#include <algorithm>

#include "core/message/typed.h"
#include "ua/accounts.h"
#include "ua/body.h"
#include "ua/pump.h"

namespace brenvo::instant_message {

using agent::UaError;

// The checks run from account to size, waiting target and location, and each returns before any of
// the message maps is written.
Result<agent::MessageHandle, UaError> send(agent::Agent& agent, agent::AccountId account, const uri::Uri& target,
                                           std::string_view content_type, SharedBytes body, Instant now) {
    const agent::AccountRecord* a = accounts::find(agent, account);
    if (a == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    // An account without a stream protocol is held to the datagram limit: 1300 body bytes pass and
    // 1301 are refused.
    const bool own_stream = a->stream_protocol && *a->stream_protocol != agent::Protocol::Udp;
    if (body.size() > kDatagramCeiling && !own_stream) {
        return fail(UaError{UaError::MessageTooLarge{body.size(), kDatagramCeiling}});
    }
    std::string key = "<" + std::string(target.text()) + ">";
    // Targets are compared as bracketed text, so two spellings of one address count as two
    // targets. The sending account plays no part in the comparison.
    for (const auto& [number, waiting] : agent.message_targets) {
        if (waiting == key && agent.messages.count(number) != 0) return fail(UaError{UaError::MessagePending{}});
    }
    // The builder below dereferences both the transport and the server address, so neither may be
    // missing past this point.
    if (!a->located || !a->server_address || !a->flow_transport()) return fail(UaError{UaError::NotLocated{}});
    const auto call_id = std::make_shared<const std::string>(agent.endpoint.new_identifier());
    auto spec = builder::request_new(message::Method{message::Method::Tag::Message}, target, *a->flow_transport(),
                                     *a->server_address);
    spec = builder::request_with_to(std::move(spec), key);
    spec = builder::request_with_from(std::move(spec), accounts::name_addr(*a));
    spec = builder::request_with_call_id(std::move(spec), call_id);
    spec = builder::request_with_body(std::move(spec), content_type, std::move(body));
    auto sent = a->credentials ? agent.endpoint.send_request_with_credentials(spec, *a->credentials, now)
                               : agent.endpoint.send_request(spec, now);
    if (!sent) return fail(UaError{UaError::Send{sent.error()}});
    const agent::MessageHandle number = agent::take(agent.next.messages);
    agent::PendingMessage pending;
    pending.account = account;
    agent.messages.insert_or_assign(number, std::move(pending));
    agent.message_targets.insert_or_assign(number, std::move(key));
    // Ties the client transaction to the number; the maps are filled before the pump, so whatever
    // the pump handles for this transaction can already find its message.
    agent.messages_by_request.insert_or_assign(agent::RequestKey{endpoint::TransactionId::Kind::NonInviteClient, *sent},
                                               number);
    agent::pump_endpoint(agent, now);
    return number;
}

// Queues MessageSent only for a MESSAGE that was waiting: a second completion
// of the same number would tell the application of a send that never happened.
void complete(agent::Agent& agent, agent::MessageHandle m, agent::StatusCode status,
              std::optional<agent::RawMessage> response) {
    agent.messages_by_request.erase_owner(m);
    agent.message_targets.erase(m);
    if (agent.messages.erase(m) == 0) return;
    agent.events.push(agent::ev::MessageSent{m, status, std::move(response)});
}

// Carries a waiting message over to another request under the same number. The old challenge and
// pending key are cleared so that they are not applied to the new request.
void rebind_request(agent::Agent& agent, agent::MessageHandle m, const agent::RequestKey& old_key,
                    const agent::RequestKey& new_key) {
    agent.messages_by_request.erase(old_key);
    agent.messages_by_request.insert_or_assign(new_key, m);
    if (auto found = agent.messages.find(m); found != agent.messages.end()) {
        found->second.challenge.reset();
        found->second.pending_key.reset();
    }
}

void receive(agent::Agent& agent, std::optional<agent::CallHandle> call, endpoint::SlotHandle transaction,
             const agent::RawMessage& request, Instant now) {
    // A body of exactly 32768 bytes is still accepted.
    if (request.body_length() > kLargestIncoming) {
        agent::respond_status(agent, transaction, 413, now);
        return;
    }
    std::optional<agent::AccountId> account;
    // Inside a call the account comes from the call's record. If that record is gone the account
    // stays empty, and the message is still answered and reported.
    if (call) {
        if (auto c = agent.calls.find(*call); c != agent.calls.end()) account = c->second.account;
    } else {
        account = agent::account_for_request(agent, request);
    }
    // A duplicated or unreadable Content-Type is read as text/plain.
    if (const auto type = message::content_type(request)) {
        // The type is checked whatever the body length, so an empty body of another type is
        // refused too; the Accept header names what would be taken.
        if (!message::header::media_type_eq(*type, "text", "plain")) {
            auto spec = builder::ResponseSpec(message::StatusCode{415});
            spec = builder::response_add_header(std::move(spec), message::HeaderName::Tag::Accept, "text/plain");
            (void)agent.endpoint.respond(transaction, spec, now);
            return;
        }
    }
    // Text in a coding this end cannot undo would reach the application as if
    // it were the text itself (a type other than text is refused above).
    if (request.body_length() > 0 && !body::handling_optional(request) && body::foreign_coding(request)) {
        (void)agent.endpoint.respond(transaction, body::coding_refusal(), now);
        return;
    }
    agent::respond_status(agent, transaction, 200, now);
    agent.events.push(agent::ev::MessageReceived{account, call, message::to_shared(request)});
}

}  // namespace brenvo::instant_message
