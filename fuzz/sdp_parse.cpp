// The SDP reader on arbitrary bytes. Beyond not crashing: whatever it accepts
// it must accept again once written, as the same description, and writing
// that again gives the same text.
#include <cstdint>
#include <cstdlib>

#include "core/sdp/parse.h"
#include "core/sdp/write.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::sdp;
    const auto first = parse_default(brenvo::ByteView(data, size));
    if (!first) {
        check(!first.error().message().empty());
        return 0;
    }
    const auto text = to_text(*first);
    const auto second = parse_default(brenvo::as_bytes(text));
    // Written text is never longer than the input by more than the CR of each
    // bare LF, so the default body limit can refuse it only near the bound.
    if (!second) {
        check(second.error().kind == SdpError::Kind::BodyTooLarge);
        return 0;
    }
    check(*second == *first);
    check(to_text(*second) == text);
    return 0;
}
