/*
 * Works on its own copy: each function takes the options by value, changes that copy and returns
 * it for the next step.
 */
#include "ua/call_options.h"

namespace brenvo::call_options {

CallOptions set_body(CallOptions options, SharedBytes body) {
    options.body = std::move(body);
    return options;
}

CallOptions add_header(CallOptions options, const message::HeaderName& name, std::string_view value) {
    options.extra_headers.emplace_back(std::string(name.text()), std::string(value));
    return options;
}

}  // namespace brenvo::call_options
