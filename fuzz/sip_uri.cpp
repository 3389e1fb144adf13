// URIs from outside: Request-URIs, header addresses, configured addresses.
// Beyond not crashing, what reads prints in a form that reads back the same, the
// owned and borrowed readings agree, and the printed form compares like the original.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/message/uri.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto view = uri::parse_view(text);
    auto owned = uri::from_bytes(ByteView(data, size));
    if (!view) {
        check(!owned.has_value());
        check(owned.error() == uri::UriError::NotUtf8 || owned.error() == view.error());
        return 0;
    }
    const std::string written = uri::to_text(*view);
    auto again = uri::parse_view(written);
    check(again.has_value() && uri::to_text(*again) == written);

    check(owned.has_value() || owned.error() == uri::UriError::NotUtf8);
    if (owned) {
        check(owned->text() == text);
        check(uri::to_text(uri::view(*owned)) == written);
        // A parameter name given twice with different values makes a URI unequal
        // even to itself (each side's lookup finds the first of the name), so the
        // property is that the printed form compares exactly like the original.
        // The printed form leaves a password out, and passwords take part in the
        // comparison, so the property holds for URIs without one.
        const bool self = uri::equivalent(*owned, *owned);
        auto reparsed = uri::parse_owned(written);
        check(reparsed.has_value());
        const bool has_password = view->sip() != nullptr && view->sip()->password.has_value();
        if (!has_password) {
            check(uri::equivalent(*owned, *reparsed) == self);
            check(uri::equivalent(*reparsed, *owned) == self);
        } else {
            // Where the password stood, between the user and the host, the printed
            // form has the '@' right after the user; the same characters elsewhere
            // (the user itself, a parameter) are not the password.
            const uri::SipUriView& sip = *view->sip();
            check(sip.user.has_value());
            const std::string userinfo = std::string(sip.secure ? "sips:" : "sip:") + std::string(*sip.user) + '@';
            check(written.starts_with(userinfo));
            check(again->sip() != nullptr && !again->sip()->password.has_value());
        }
        const uri::Uri req = uri::for_request(*owned);
        check(req.is_sip() == owned->is_sip());
        if (const auto s = uri::sip_view(req)) check(s->headers.empty());
    }
    std::string_view params = view->sip() ? view->sip()->params : std::string_view{};
    while (uri::next_param(params)) {
    }
    (void)uri::normalize_escapes(text);
    return 0;
}
