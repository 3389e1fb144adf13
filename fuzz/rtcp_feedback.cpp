// RTP/AVPF feedback readers with arbitrary input: the bytes as a received RTCP datagram
// whose generic NACKs are counted, as a run of arriving sequence numbers through the
// missing-packet tracker and the report planner, and as SDP attribute lines (one per
// line, "name:value" or a bare name) read for rtcp-fb and answered. Beyond not
// crashing: the missing list stays bounded and free of repeats, every NACK entry it
// folds into is one the tracker listed, and every answered line reads back as written.
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "rtp/feedback.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    using namespace brenvo::rtcp;
    const ByteView input(data, size);

    FeedbackState counted = new_feedback_state({true, std::nullopt, true}, Instant(), Duration::from_secs(1));
    count_received_nacks(0x5566AABB, counted, input);
    // Each NACK packet is at least 16 bytes and each 4-byte entry asks for at most 17.
    check(counted.counts.nacks_received <= size / 16);
    check(counted.counts.packets_asked_for <= 17 * (size / 4));

    FeedbackState tracked = new_feedback_state({true, Duration::from_millis(500), true}, Instant(),
                                               Duration::from_millis(200));
    // The numbers on the missing list, marked for one step's checks and cleared after
    // them: a repeat, or a NACK entry the list does not hold, shows without sorting or
    // searching the list at every step.
    static std::bitset<65536> on_list;
    std::vector<std::uint16_t> listed;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const Instant now = Instant::from_millis(20 * (i / 2));
        track_sequence(tracked, static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]), now);
        check(tracked.missing.size() <= kMaxMissing);
        listed = tracked.missing;
        for (const std::uint16_t seq : listed) {
            check(!on_list.test(seq));
            on_list.set(seq);
        }
        if (feedback_report_deadline(tracked, now).due) {
            const FeedbackPlan plan = plan_feedback_report(tracked, Duration::from_millis(200), data[i] / 255.0);
            for (const auto& e : plan.nacks) {
                check(on_list.test(e.pid));
                for (int b = 0; b < 16; ++b) {
                    if ((e.blp >> b) & 1) check(on_list.test(static_cast<std::uint16_t>(e.pid + b + 1)));
                }
            }
            count_sent_feedback(tracked, plan.reduced_size, plan.nacks);
        }
        for (const std::uint16_t seq : listed) on_list.reset(seq);
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<AttributeText> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) lines.push_back({line, std::nullopt});
        else lines.push_back({line.substr(0, colon), line.substr(colon + 1)});
        start = end + 1;
    }
    const std::uint8_t pt = size > 0 ? data[0] & 0x7F : 0;
    (void)read_feedback_attributes(lines, pt);
    (void)has_rsize_attribute(lines);
    const std::string_view profile = lines.empty() ? std::string_view("RTP/AVPF") : lines.front().name;
    (void)profile_kind(profile);
    const std::uint8_t ours[] = {pt, 0, 8};
    for (const auto& a : answer_feedback_attributes("RTP/SAVPF", lines, ours, true)) {
        if (a.name != "rtcp-fb") continue;
        check(a.value.has_value());
        const auto line = parse_feedback_value(*a.value);
        check(line.has_value());
        check(write_feedback_attribute(*line) == a);
    }
    return 0;
}
