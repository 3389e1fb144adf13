// The builders on whatever the parser accepts: the response a server
// transaction writes, the compact rewrite, the rebuilt request and the CANCEL.
// Beyond not crashing: every written message reads back with the lines it was
// built from (each Via line of the request, the CANCEL's sequence number, the
// body of the compact form).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/message/compact.h"
#include "core/message/header_grammar.h"
#include "core/message/parser.h"
#include "core/message/request.h"
#include "core/message/response.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::message;
    namespace builder = brenvo::builder;
    using Tag = HeaderName::Tag;
    std::vector<HeaderSpan> spans;
    const auto parsed = parse(brenvo::ByteView(data, size), spans);
    if (!parsed) return 0;
    const RawMessage& m = *parsed;

    if (const auto compact = compact_rewrite(m, {})) {
        check(compact->is_shared());
        check(compact->body() == m.body());
    }
    if (!m.is_request()) return 0;

    auto response = builder::response_headers_from_request(m, StatusCode{200});
    builder::response_set_to_tag(response, "0123456789abcdef");
    if (const auto written = builder::write_response(std::move(response))) {
        check(count_headers(*written, Tag::Via) == count_headers(m, Tag::Via));
        check(written->body_length() == 0);
    }
    const builder::ExtraHeader credentials[] = {{"Authorization", "Digest username=\"a\""}};
    if (const auto rebuilt =
            builder::rebuild_with_body(m, "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKfuzz", 2, credentials)) {
        check(count_headers(*rebuilt, Tag::Authorization) == 1);
        check(count_headers(*rebuilt, Tag::Via) == 1);
    }
    if (const auto cancel = builder::cancel_from_invite(m, "SIP;cause=487")) {
        const auto theirs = header::parse_cseq(*header_value(m, Tag::CSeq));
        const auto ours = header::parse_cseq(header_value(*cancel, Tag::CSeq).value_or(""));
        check(theirs && ours && theirs->number == ours->number && ours->method.tag == Method::Tag::Cancel);
    }
    return 0;
}
