#include "engine/session/mix_pair.h"

#include <array>
#include <vector>

#include "media/mix.h"

namespace brenvo::engine::session {
namespace {

constexpr std::int32_t kHalf = 16384;  // Q15

void mix_halves(std::span<std::int16_t> out, std::span<const std::int16_t> x, std::span<const std::int16_t> y) {
    const std::array<std::span<const std::int16_t>, 2> inputs{x, y};
    const std::array<std::int32_t, 2> gains{kHalf, kHalf};
    (void)media::dsp::mix_weighted(out, inputs, gains);
}

}  // namespace

Result<PairPackets, CallMediaError> mix_pair(call_media::CallMedia& first, call_media::CallMedia& second,
                                             std::span<const std::int16_t> mic, std::span<std::int16_t> local,
                                             Instant now) {
    const std::size_t n = local.size();
    // Each media's second scratch buffer holds its played frame for the time of
    // the mix (the send path lends itself the first).
    std::vector<std::int16_t> played_a = std::move(first.scratch_b);
    std::vector<std::int16_t> played_b = std::move(second.scratch_b);
    std::vector<std::int16_t> outgoing;
    played_a.assign(n, 0);
    played_b.assign(n, 0);
    outgoing.assign(n, 0);
    (void)call_media::playout_frame(first, played_a);
    (void)call_media::playout_frame(second, played_b);
    mix_halves(local, played_a, played_b);

    PairPackets packets;
    Result<void, CallMediaError> outcome = {};
    mix_halves(outgoing, mic, played_b);
    auto sent_a = call_media::capture_frame(first, outgoing, now);
    if (!sent_a) {
        outcome = fail(std::move(sent_a.error()));
    } else {
        packets.first = *sent_a;
        mix_halves(outgoing, mic, played_a);
        auto sent_b = call_media::capture_frame(second, outgoing, now);
        if (!sent_b) {
            outcome = fail(std::move(sent_b.error()));
        } else {
            packets.second = *sent_b;
        }
    }
    first.scratch_b = std::move(played_a);
    second.scratch_b = std::move(played_b);
    if (!outcome) return fail(std::move(outcome.error()));
    return packets;
}

}  // namespace brenvo::engine::session
