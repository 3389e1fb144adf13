// Redaction of arbitrary bytes, as free text and as a SIP message. A credential
// planted in its own line never survives any form (unless the input itself
// holds it), and a message that parses still parses after pseudonymising,
// with every Content-Length equal to the new body's length.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/parser.h"
#include "diag/redact.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr std::string_view kSecret = "Zq9PlantedCredentialXv";

bool holds_secret(std::string_view text) { return text.find(kSecret) != std::string_view::npos; }

void check_reparses(std::string_view out) {
    using namespace brenvo::message;
    std::vector<HeaderSpan> spans;
    const auto again = parse(brenvo::as_bytes(out), spans);
    check(again.has_value());
    for (const auto& s : again->headers()) {
        if (is_content_length_name(again->header_name_text(s))) {
            check(again->header_value_text(s) == std::to_string(again->body_length()));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::diag::redact;
    using namespace brenvo::message;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool input_has_secret = holds_secret(input);
    Redactor keyless = new_redactor(std::nullopt);
    Redactor keyed = new_redactor(brenvo::SecretBytes(brenvo::as_bytes(std::string_view("fuzzing pseudonym key"))));

    // The input as it is.
    std::vector<HeaderSpan> spans;
    const bool parses = parse(brenvo::as_bytes(input), spans).has_value();
    const auto rewritten = pseudonymize_message(brenvo::as_bytes(input), keyed);
    check(rewritten.has_value() == parses);
    if (rewritten) check_reparses(*rewritten);
    (void)strip_message_secrets(brenvo::as_bytes(input));

    // Free text with a credential line between two halves of the input.
    const std::string text = std::string(input.substr(0, size / 2)) + "\nProxy-Authorization: Digest response=\"" +
                             std::string(kSecret) + "\"\n\tnonce=\"" + std::string(kSecret) + "\"\n" +
                             std::string(input.substr(size / 2));
    if (!input_has_secret) {
        check(!holds_secret(pseudonymize_text(text, keyless)));
        check(!holds_secret(pseudonymize_text(text, keyed)));
        check(!holds_secret(strip_text_secrets(text)));
    }

    // A parsing message with a credential header after its start line.
    if (parses && !input_has_secret) {
        const std::size_t first_end = input.find('\n') + 1;
        const std::string planted = std::string(input.substr(0, first_end)) + "Authorization: Digest response=\"" +
                                    std::string(kSecret) + "\",\r\n uri=\"sip:u:" + std::string(kSecret) +
                                    "@h\"\r\n" + std::string(input.substr(first_end));
        std::vector<HeaderSpan> planted_spans;
        if (parse(brenvo::as_bytes(planted), planted_spans)) {
            const auto out = pseudonymize_message(brenvo::as_bytes(planted), keyless);
            check(out.has_value());
            check(!holds_secret(*out));
            check_reparses(*out);
            check(!holds_secret(strip_message_secrets(brenvo::as_bytes(planted))));
        }
    }
    return 0;
}
