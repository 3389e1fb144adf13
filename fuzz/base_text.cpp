// Outside text the base layer reads: addresses, base64 and UTF-8. Beyond not
// crashing, each reader must agree with its writer on whatever it accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "base/hex.h"
#include "base/ip.h"
#include "base/utf8.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto addr = SocketAddress::parse(text)) {
        // What was accepted prints in a form that parses back to the same address.
        auto again = SocketAddress::parse(addr->to_string());
        check(again.has_value() && again->to_string() == addr->to_string());
    }
    if (auto ip = IpAddress::parse(text)) {
        auto again = IpAddress::parse(ip->to_string());
        check(again.has_value() && *again == *ip);
    }

    // Strict base64 accepts only canonical text, so encoding what it decoded
    // gives the input back.
    if (auto bytes = base64_decode(text)) {
        check(base64_encode(*bytes) == text);
    }
    if (auto bytes = base64url_decode(text)) {
        auto unpadded = base64url_encode(*bytes, false);
        auto padded = base64url_encode(*bytes, true);
        check(unpadded == text || padded == text);
    }
    if (auto bytes = hex_decode(text)) {
        check(bytes->size() * 2 == text.size());
    }

    // Lossy decoding always yields valid UTF-8, and leaves valid input alone.
    auto lossy = utf8::decode_lossy(ByteView(data, size));
    check(utf8::is_valid(lossy));
    if (utf8::is_valid(text)) check(lossy == text);
    return 0;
}
