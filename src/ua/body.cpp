#include "ua/body.h"

#include <array>
#include <string_view>

#include "base/ascii.h"
#include "core/message/header_text.h"
#include "core/message/typed.h"

namespace brenvo::body {

bool handling_optional(const message::RawMessage& request) {
    const auto value = message::first_header_named(request, "Content-Disposition");
    if (!value) return false;
    std::string_view params = message::header::split_params(*value).params;
    while (auto p = message::header::next_param(params)) {
        if (ascii::iequals(p->name, "handling") && p->value && ascii::iequals(*p->value, "optional")) return true;
    }
    return false;
}

bool foreign_coding(const message::RawMessage& request) {
    bool foreign = false;
    message::HeaderElements codings(request, message::HeaderName::Tag::ContentEncoding);
    while (auto coding = message::first_nonempty_element(codings)) {
        foreign = foreign || !ascii::iequals(*coding, "identity");
    }
    return foreign;
}

builder::ResponseSpec coding_refusal() {
    return builder::response_add_header(builder::ResponseSpec(message::StatusCode{415}),
                                        message::HeaderName::extension_named("Accept-Encoding"), "identity");
}

std::optional<builder::ResponseSpec> refusal(const message::RawMessage& request) {
    const bool must_understand = request.body_length() > 0 && !handling_optional(request);
    if (!must_understand) return std::nullopt;
    if (foreign_coding(request)) return coding_refusal();
    const auto type = message::content_type(request);
    if (type && message::header::media_type_eq(*type, "application", "sdp")) return std::nullopt;
    return builder::response_add_header(builder::ResponseSpec(message::StatusCode{415}),
                                        message::HeaderName::Tag::Accept, "application/sdp");
}

}  // namespace brenvo::body

namespace brenvo::sdp {

MediaDescription set_direction(MediaDescription media, Direction direction) {
    static constexpr std::array<std::string_view, 4> kNames = {"sendrecv", "sendonly", "recvonly", "inactive"};
    std::erase_if(media.attributes, [](const Attribute& a) {
        for (const std::string_view n : kNames) {
            if (a.name == n) return true;
        }
        return false;
    });
    media.attributes.push_back(flag_attribute(std::string(kNames[static_cast<std::size_t>(direction) & 3])));
    return media;
}

}  // namespace brenvo::sdp
