// Remote ICE attribute values (candidate, rtcp, ice-pacing, b= lines) and the
// first-byte sorting of media datagrams, over arbitrary bytes. Beyond not
// crashing: a candidate that parses is written back to a value that parses to
// the same candidate, and tokens never hold white space.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nat/ice/candidate.h"
#include "nat/ice/demux.h"
#include "nat/ice/sdp.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ice::demux_first_byte(ByteView(data, size));

    for (const auto token : ice::split_white_space(text)) {
        check(!token.empty());
        check(ice::split_white_space(token).size() == 1);
    }
    if (const auto c = ice::parse_candidate(text)) {
        const auto again = ice::parse_candidate(ice::candidate_value(*c));
        check(again && *again == *c);
    }
    if (const auto r = ice::parse_rtcp_attribute(text); r && r->connection) {
        for (const auto part : *r->connection) check(!part.empty());
    }
    if (const auto p = ice::parse_pacing(text)) check(ice::pacing_value(*p) == std::to_string(p->millis()));
    (void)rtcp::bandwidth_is_zero(text, "RS");
    (void)ice::options_have_ice2(text);
    return 0;
}
