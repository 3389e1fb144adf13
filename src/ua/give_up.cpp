/*
 * Ends an account's registration attempts and fills in the header fields and body of a PUBLISH, as
 * two independent operations that keep no state of their own.
 */
#include "ua/give_up.h"

#include <array>
#include <charconv>

namespace brenvo::registration {

void give_up(agent::Agent& agent, agent::AccountId account, agent::RegistrationFailure reason,
             std::optional<agent::StatusCode> status, std::optional<agent::RawMessage> response) {
    if (auto found = agent.registrations.find(account); found != agent.registrations.end()) {
        agent::RegistrationRecord& r = found->second;
        r.state = agent::RegistrationState::Failed;
        r.in_flight.reset();
        // A pending unregister left set would make flow::reregister_after_bind list the account
        // again after a later bind, whatever its state.
        r.unregister = false;
        r.deadline.reset();
        if (r.registrar) r.registrar->service_route.clear();
    }
    agent.events.push(agent::ev::RegistrationFailed{account, reason, status, std::nullopt, std::move(response)});
}

}  // namespace brenvo::registration

namespace brenvo::publish {

builder::RequestSpec set_request_headers(builder::RequestSpec spec, const agent::PublishRequest& request) {
    // A negative duration becomes 0, since casting -1 to unsigned would give 18446744073709551615.
    const std::uint64_t seconds = request.expires.is_negative() ? 0 : static_cast<std::uint64_t>(request.expires.secs());
    // That largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
    // terminator, so the view's length comes from the returned pointer: 3600 gives 4 characters.
    std::array<char, 20> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), seconds);
    const std::string_view expires(digits.data(), static_cast<std::size_t>(written.ptr - digits.data()));
    spec = builder::request_add_header(std::move(spec), message::HeaderName::Tag::Event, request.event);
    spec = builder::request_add_header(std::move(spec), message::HeaderName::Tag::Expires, expires);
    if (request.if_match) {
        spec = builder::request_add_header(std::move(spec), message::HeaderName::extension_named("SIP-If-Match"),
                                           *request.if_match);
    }
    if (request.body) {
        spec = builder::request_with_body(std::move(spec), request.body->content_type, request.body->body);
    }
    return spec;
}

}  // namespace brenvo::publish
