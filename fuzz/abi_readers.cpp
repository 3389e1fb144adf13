// What the C interface reads from callers: versioned records of any declared
// size and text, byte and address arguments. A reader either refuses with its
// status or returns something consistent with what it was given.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "ffi/abi.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The call configuration grew once, so it exercises every size rule.
constexpr brenvo::abi::RecordLayout kCallConfig{"brenvo_call_config", BRENVO_CALL_CONFIG_OLDEST_SIZE,
                                                sizeof(brenvo_call_config_t)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    if (size < 2) return 0;
    // The first two bytes choose the declared size (up to 65536 + a little); the
    // rest is the record's content, zero-padded to what it declares.
    const std::size_t declared = (std::size_t{data[0]} << 9 | std::size_t{data[1]} << 1) % 65600;
    const std::uint8_t* body = data + 2;
    const std::size_t body_len = size - 2;

    std::vector<std::uint8_t> record(std::max(declared, sizeof(brenvo_call_config_t)), 0);
    std::memcpy(record.data(), body, std::min(body_len, record.size()));
    const std::size_t size_member = declared;
    std::memcpy(record.data(), &size_member, sizeof size_member);
    auto read = abi::read_record(reinterpret_cast<const brenvo_call_config_t*>(record.data()), kCallConfig);
    if (read) {
        check(declared >= kCallConfig.oldest && declared <= abi::kMaxCallerBytes);
        check(read->size == std::min(declared, sizeof(brenvo_call_config_t)));
    } else {
        check(read.error().status() != 0);
    }

    const char* text = reinterpret_cast<const char*>(body);
    if (auto t = abi::read_text(text, body_len, "text"); t && t->has_value()) {
        check((*t)->size() == body_len);
        for (unsigned char c : **t) check(c >= 0x20 && c != 0x7F);
    }
    if (auto a = abi::read_address(text, body_len, "address")) {
        auto again = SocketAddress::parse(a->to_string());
        check(again.has_value() && again->to_string() == a->to_string());
    }
    char out[80];
    std::size_t needed = 0;
    auto copied = abi::copy_out_text(std::string_view(text, body_len), out, sizeof out, &needed);
    check(needed == body_len + 1);
    check(copied.has_value() == (body_len + 1 <= sizeof out));
    return 0;
}
