/*
 * Reads the call record and header list of the C interface into the agent's own request types. The
 * place request is built field by field, and the first field that fails ends the reading with its
 * error, so the reading order decides which mistake a caller hears about. The stack is only
 * consulted, for its User-Agent setting and its known transports, and is not changed.
 */
#include "ffi/call/options.h"

#include <fmt/format.h>

#include "ffi/abi.h"
#include "ffi/call/frame.h"
#include "ffi/stack/call_config.h"

namespace brenvo::ffi::call_export {

Result<uri::Uri, ApiError> read_uri(const char* text, std::size_t length, std::string_view what) {
    auto read = abi::read_text(text, length, what);
    if (!read) return fail(std::move(read.error()));
    // read_text succeeds with an empty optional when no text was given, so absence needs this test
    // of its own before the text can be parsed.
    if (!*read) return fail(refusal(fmt::format("{} is required and was not given", what)));
    auto parsed = uri::parse_owned(**read);
    if (!parsed) {
        return fail(refusal(fmt::format("{} is {}, which is not a URI: {}", what, abi::quote_text(**read),
                                        uri::error_text(parsed.error()))));
    }
    return std::move(*parsed);
}

Result<std::vector<agent::HeaderField>, ApiError> read_call_headers(const stack::Stack& stack,
                                                                    const brenvo_header_t* headers,
                                                                    std::size_t count, bool with_user_agent) {
    const bool writes_user_agent = stack.settings.user_agent.has_value();
    // The reader is told whether the stack has a User-Agent even when `with_user_agent` is false,
    // so that flag changes only what is added below, not how the application's list is read.
    auto list = stack::read_headers(headers, count, stack::HeaderListMode::Call, writes_user_agent);
    if (!list) return fail(std::move(list.error()));
    std::vector<agent::HeaderField> fields;
    // One extra place for the User-Agent, which goes in ahead of the application's fields.
    fields.reserve(list->size() + 1);
    if (with_user_agent && writes_user_agent) fields.emplace_back("User-Agent", *stack.settings.user_agent);
    for (stack::ApplicationHeader& h : *list) fields.emplace_back(std::move(h.name), std::move(h.value));
    return fields;
}

Result<agent::PlaceRequest, ApiError> read_place_request(const stack::Stack& stack, const brenvo_call_config_t& c,
                                                         bool with_target, bool application_offer) {
    agent::PlaceRequest request;
    if (with_target) {
        auto target = read_uri(c.target, c.target_len, "target");
        if (!target) return fail(std::move(target.error()));
        request.target = std::move(*target);
    }
    if (application_offer) {
        // Read only when the application describes the session; otherwise `sdp` is not looked at
        // here and the request leaves without an offer.
        auto sdp = stack::read_sdp_argument(c);
        if (!sdp) return fail(std::move(sdp.error()));
        if (!*sdp) return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, kOfferRequired));
        request.offer = std::move(**sdp);
    }
    auto destination =
        stack::read_destination(c, [&](std::uint32_t transport) { return stack.transports.count(transport) != 0; });
    if (!destination) return fail(std::move(destination.error()));
    if (*destination) request.destination = agent::ExplicitDestination{(*destination)->transport, (*destination)->address};
    request.keep_all_forks = c.keep_all_forks != 0;
    auto follow = stack::read_follow_redirects(c.follow_redirects);
    if (!follow) return fail(std::move(follow.error()));
    request.follow_redirects = *follow;
    auto headers = read_call_headers(stack, c.headers, c.headers_len, true);
    if (!headers) return fail(std::move(headers.error()));
    request.headers = std::move(*headers);
    // Only the value 1 sets focus, whereas keep_all_forks above takes any nonzero value as yes.
    request.focus = c.focus == 1;
    return request;
}

}  // namespace brenvo::ffi::call_export
