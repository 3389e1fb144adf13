#include "engine/session/mix_pair.h"

#include <vector>

#include "media/mix.h"

namespace brenvo::engine::session {

using media::dsp::mix_halves;

PairOutcomes mix_pair(call_media::CallMedia& first, call_media::CallMedia& second, std::span<const std::int16_t> mic,
                      std::span<std::int16_t> local, Instant now) {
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

    mix_halves(outgoing, mic, played_b);
    PairSend sent_a = call_media::capture_frame(first, outgoing, now);
    // The first call's packet borrows its own media's buffer, so the second
    // call's send cannot overwrite it.
    mix_halves(outgoing, mic, played_a);
    PairSend sent_b = call_media::capture_frame(second, outgoing, now);
    first.scratch_b = std::move(played_a);
    second.scratch_b = std::move(played_b);
    return PairOutcomes{std::move(sent_a), std::move(sent_b)};
}

}  // namespace brenvo::engine::session
