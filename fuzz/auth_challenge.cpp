// Challenge header values and whole challenged responses from outside: the
// Digest and Bearer readings, the answer written to a usable challenge (which
// must read back with the same realm and nonce), and the challenge store fed
// with the response, for a request over TLS and over UDP.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/bearer.h"
#include "core/auth/digest.h"
#include "core/auth/store.h"
#include "core/message/header_grammar.h"
#include "core/message/header_text.h"
#include "core/message/parser.h"

namespace {

// Aborting rather than using assert keeps the check active in builds that define NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

using namespace brenvo;

// Takes one header value through both schemes, once as a server challenge and once as a proxy
// challenge. A value that is neither scheme simply yields nothing.
void value_paths(std::string_view value, const auth::AuthCredentials& creds) {
    const auto challenge = message::header::parse_challenge(value);
    if (!challenge) return;
    for (const bool proxy : {false, true}) {
        if (auto b = auth::parse_bearer_challenge(*challenge, proxy)) {
            check(b->proxy == proxy && b->realm != nullptr);
            // Only the conversion to text is exercised here; its result has no expected value.
            if (b->error) (void)b->error->text();
        }
        const auto d = auth::parse_digest_challenge(*challenge, proxy);
        if (!d) continue;
        // A challenge with an algorithm other than MD5 counts as usable only if it also offers qop
        // auth.
        check(d->algorithm == auth::DigestAlgorithm::Md5 || d->qop_auth);
        const auto answer = auth::digest_credentials(*d, creds, *message::parse_method("REGISTER"), "sip:example.com",
                                                     1, "0123456789abcdef0123456789abcdef");
        check(answer.has_value());
        // The written credentials read back through the same grammar with the same realm and nonce.
        const auto back = message::header::parse_challenge(*answer);
        check(back.has_value());
        const auto realm = message::header::auth_param(back->params, "realm");
        const auto nonce = message::header::auth_param(back->params, "nonce");
        // Both sides are compared unquoted, so a realm holding quotes or backslashes must survive
        // being escaped and read again.
        check(realm && message::header::unquote(*realm).view() == auth::view(d->realm));
        check(nonce && message::header::unquote(*nonce).view() == auth::view(d->nonce));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The quote inside the user name forces the writer to escape it; left bare, it would end the
    // quoted string early.
    auto creds = auth::password_credentials(1, "al\"ice", as_bytes(std::string_view("pw")));
    creds.access_token = SecretBytes(as_bytes(std::string_view("tok")));
    value_paths(input, creds);

    std::vector<message::HeaderSpan> spans;
    const auto response = message::parse(ByteView(data, size), spans);
    // The header value reading above has already run, so input that is no response still tests
    // that half.
    if (!response || response->is_request()) return 0;
    const std::string request_text =
        "REGISTER sip:example.com SIP/2.0\r\nTo: <sip:a@example.com>\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n"
        "Authorization: Bearer tok\r\n\r\n";
    std::vector<message::HeaderSpan> request_spans;
    const auto request = message::parse(as_bytes(request_text), request_spans);
    check(request.has_value());
    for (const auto protocol : {transport::Protocol::Tls, transport::Protocol::Udp}) {
        // A fresh target for each protocol keeps challenges noted over TLS from affecting the UDP
        // round.
        auth::ChallengeTarget target;
        (void)auth::observe_challenges(target, *response, *request, "00112233445566778899aabbccddeeff", protocol);
        const auto lines = auth::credentials_for_request(target, creds, *message::parse_method("REGISTER"),
                                                         "sip:example.com", "c", protocol);
        for (const auto& l : lines.lines) {
            // A bearer token must not be offered over UDP. Searching backwards from position 0
            // makes this a plain prefix test.
            check(protocol == transport::Protocol::Tls || l.value.rfind("Bearer", 0) != 0);
        }
        auth::decline_challenges(target, *response);
        // Declining may remove answers but not add any: after two lines, zero, one or two may
        // remain.
        check(auth::credentials_for_request(target, creds, *message::parse_method("REGISTER"), "sip:example.com", "c",
                                            protocol)
                  .lines.size() <= lines.lines.size());
    }
    return 0;
}
