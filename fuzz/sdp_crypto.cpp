// The a=crypto reader on arbitrary text. Beyond not crashing: whatever decodes
// must decode again, to the same record, once written, and writing that again
// gives the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/sdp/crypto.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::sdp;
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_crypto(value);
    if (!parsed) return 0;
    const auto decoded = decode_crypto(*parsed);
    if (!decoded) return 0;
    check(!decoded->keys.empty());
    const auto text = crypto_text(encode_crypto(*decoded));
    const auto reparsed = parse_crypto(text);
    check(reparsed.has_value());
    const auto again = decode_crypto(*reparsed);
    check(again.has_value() && *again == *decoded);
    check(crypto_text(encode_crypto(*again)) == text);
    return 0;
}
