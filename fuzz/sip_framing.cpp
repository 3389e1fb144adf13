// Stream framing fed arbitrary bytes in random chunk splits. The whole input is
// the stream (so torture messages seed it as they are); the split points come
// from a generator seeded by a hash of the input, three different sequences per
// input. Whatever is framed must be the same as when the whole input is
// appended at once, and framing must always make progress.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/message/framing.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Chunk sizes from 1 to 128 bytes, now and then a large one.
class Splits {
public:
    explicit Splits(std::uint64_t seed) : state_(seed | 1) {}
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return (state_ & 0xF) == 0 ? 1 + static_cast<std::size_t>(state_ >> 8) % 4096
                                   : 1 + static_cast<std::size_t>(state_ >> 8) % 128;
    }

private:
    std::uint64_t state_;
};

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
    return h;
}

// Method or status and body length of each framed message, the skips, and
// whether the stream ended fatally. No splits: everything in one append.
std::vector<std::string> frame(const std::uint8_t* data, std::size_t size, Splits* splits) {
    using namespace brenvo::message;
    StreamBuffer s(ParseLimits{4096, 1024, 32});
    std::vector<std::string> out;
    for (std::size_t at = 0, step = 0; at < size; at += step) {
        step = std::min(splits ? splits->next() : size, size - at);
        const auto chunk = brenvo::ByteView(data + at, step);
        if (!stream_append(s, chunk)) {
            out.push_back("refused");
            return out;
        }
        for (int guard = 0;; ++guard) {
            check(guard < 100000);
            const std::uint64_t before = s.consumed;
            auto item = stream_next(s, false);
            if (auto* m = std::get_if<StreamMessage>(&item)) {
                check(s.consumed > before);
                out.push_back(std::string(m->message.method_text()) + std::to_string(m->message.body_length()));
            } else if (auto* k = std::get_if<StreamSkipped>(&item)) {
                check(s.consumed > before && k->total > 0);
                out.push_back("skip" + std::to_string(k->total));
            } else if (std::holds_alternative<StreamFatal>(item)) {
                out.push_back("fatal");
                return out;
            } else {
                break;
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto whole = frame(data, size, nullptr);
    const bool whole_refused = !whole.empty() && whole.back() == "refused";
    const std::uint64_t seed = fnv1a(data, size);
    for (std::uint64_t round = 0; round < 3; ++round) {
        Splits splits(seed + round * 0x9E3779B97F4A7C15ULL);
        const auto chunked = frame(data, size, &splits);
        // Appending all at once may refuse earlier (more bytes buffered before
        // the header end is seen); otherwise both runs frame alike.
        const bool refused = whole_refused || (!chunked.empty() && chunked.back() == "refused");
        if (!refused) check(chunked == whole);
    }
    return 0;
}
