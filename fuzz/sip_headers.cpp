// Header values from outside, fed to every typed grammar. Where a writer exists
// (the URI text form, From/To values written for a dialog, CSeq) what was read
// is written and read back to the same result.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/message/address.h"
#include "core/message/header_grammar.h"

namespace {

// Aborts instead of using assert, so the properties are still tested in a build with NDEBUG
// defined.
void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    using namespace brenvo::message;
    const std::string_view value(reinterpret_cast<const char*>(data), size);

    // Each grammar gets the same whole value, and a refusal just skips its block, so one input can
    // pass through several of them.
    if (auto via = header::parse_via(value)) {
        (void)header::via_branch(*via);
        (void)header::via_maddr(*via);
        (void)header::via_rport(*via);
    }
    if (auto na = header::parse_name_addr(value)) {
        // The parameters are found after the '>' without rescanning the address.
        check(header::name_addr_params(*na) == header::split_params(na->value).params);
        (void)header::display_name(*na);
        (void)header::contact_expires(*na);
        (void)header::contact_qvalue(*na);
        // The angle brackets keep the URI's own parameters inside it: a bare sip:a@b;x=1 would
        // read with x=1 as a parameter of the header instead.
        const std::string bracketed = fmt::format("<{}>", uri::to_text(na->uri));
        auto again = header::parse_name_addr(bracketed);
        // Printed form is compared with printed form, not with the input, because printing may
        // change how a URI is spelled.
        check(again.has_value() && uri::to_text(again->uri) == uri::to_text(na->uri));

        const auto tag = header::tag_param(*na);
        // The address part has already been read once as a URI, so the owning parser must accept
        // it too.
        auto owned = uri::parse_owned(na->addr_spec);
        check(owned.has_value());
        // Both tests are needed: the tag is dereferenced below, and only one that passes check_tag
        // has to survive the round trip.
        if (header::check_tag(*na) && tag) {
            const std::string written = header::name_addr_text(*owned, tag->view());
            auto back = header::parse_name_addr(written);
            // Here the address must come back character for character, since the owned URI
            // supplies its own text rather than a printed form.
            check(back.has_value() && back->addr_spec == owned->text());
            const auto tag2 = header::tag_param(*back);
            check(tag2.has_value() && tag2->view() == tag->view());
        }
    }
    // The number and method are compared rather than the text, so the input's spacing need not
    // survive the rewrite.
    if (auto cseq = header::parse_cseq(value)) {
        const std::string written = fmt::format("{} {}", cseq->number, cseq->method.text());
        auto again = header::parse_cseq(written);  // borrows `written`
        check(again.has_value() && again->number == cseq->number &&
              message::method_eq(again->method, cseq->method));
    }
    (void)header::parse_rack(value);
    if (auto e = header::parse_event(value)) check(header::event_eq(*e, *e));
    if (auto m = header::parse_media_type(value)) check(header::media_type_eq(*m, m->type, m->subtype));
    if (auto s = header::parse_subscription_state(value)) {
        (void)header::subscription_expires(*s);
        (void)header::subscription_reason(*s);
    }
    if (auto c = header::parse_challenge(value)) {
        (void)header::challenge_stale(*c);
        (void)header::challenge_opaque(*c);
        (void)header::auth_param(c->params, "realm");
    }
    (void)header::parse_date(value);
    (void)header::parse_digits(value);
    return 0;
}
