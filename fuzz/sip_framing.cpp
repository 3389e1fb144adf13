// Stream framing fed arbitrary bytes in arbitrary chunks. The first byte picks
// the chunk size; whatever is framed must be the same when the whole input is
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

// Method or status and body length of each framed message, the skips, and
// whether the stream ended fatally.
std::vector<std::string> frame(const std::uint8_t* data, std::size_t size, std::size_t step) {
    using namespace brenvo::message;
    StreamBuffer s(ParseLimits{4096, 1024, 32});
    std::vector<std::string> out;
    for (std::size_t at = 0; at < size; at += step) {
        const auto chunk = brenvo::ByteView(data + at, std::min(step, size - at));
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
    const std::size_t step = 1 + data[0] % 64;
    const auto chunked = frame(data + 1, size - 1, step);
    const auto whole = frame(data + 1, size - 1, size);
    // Appending all at once may refuse earlier (more bytes buffered before the
    // header end is seen); otherwise both runs frame alike.
    const bool refused = (!chunked.empty() && chunked.back() == "refused") || (!whole.empty() && whole.back() == "refused");
    if (!refused) check(chunked == whole);
    return 0;
}
