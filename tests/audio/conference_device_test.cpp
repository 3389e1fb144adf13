// A local conference in device mode: the conference is one party of the audio
// engine (the stack's conference frame), the pump thread ticks it from the
// device callback with this end's microphone, and its members' packets leave
// through the engine's packet sink. Four members at 8, 16 and 48 kHz, each far
// end sending its own tone, each hearing everyone but itself.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <mutex>

#include "engine/call_media/call_media.h"
#include "engine/local_conference/conference.h"
#include "engine_rig.h"
#include "ffi/audio/link.h"
#include "ffi/media/conference_entry.h"

namespace brenvo::audio::test {
namespace {

using Samples = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;
constexpr double kMicrophoneHz = 1500.0;  // a whole number of cycles in 48 kHz periods

Samples tone(std::uint32_t rate, double hertz, std::size_t count, std::size_t start) {
    Samples s(count);
    for (std::size_t i = 0; i < count; ++i) {
        s[i] = static_cast<std::int16_t>(
            std::lround(6000.0 * std::sin(2.0 * M_PI * hertz * static_cast<double>(start + i) / rate)));
    }
    return s;
}

// The share of the signal's power at `hz` (Goertzel over the whole block), 0 to 1.
double tone_share(const Samples& x, double hz, std::uint32_t rate) {
    const double w = 2.0 * M_PI * hz / rate;
    double s1 = 0, s2 = 0, total = 0;
    for (std::int16_t v : x) {
        const double s = v + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
        total += static_cast<double>(v) * v;
    }
    if (total == 0) return 0;
    const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
    return 2.0 * power / (static_cast<double>(x.size()) * total);
}

struct MemberCase {
    media::CodecKind codec;
    std::uint8_t payload_type;
    std::uint32_t rate;
    double hz;
};

const MemberCase kMembers[] = {
    {media::CodecKind::Pcmu, 0, 8000, 500.0},
    {media::CodecKind::G722, 9, 16000, 700.0},
    {media::CodecKind::Opus, 111, 48000, 1100.0},
    {media::CodecKind::Pcma, 8, 8000, 1300.0},
};

call_media::SharedCallMedia media_of(const MemberCase& m, std::uint32_t id, bool member) {
    endpoint::IdentifierGenerator g{};
    call_media::MediaBuild c;
    c.call_id = id;
    c.codec = m.codec;
    c.payload_type = m.payload_type;
    const SocketAddress member_at(IpAddress::v4(10, 0, 2, static_cast<std::uint8_t>(id)), 4000);
    const SocketAddress far_at(IpAddress::v4(10, 0, 1, static_cast<std::uint8_t>(id)), 5000);
    c.remote = member ? far_at : member_at;
    c.local_address = member ? member_at : far_at;
    c.ssrc = member ? id : 0x10000 + id;
    c.seed = id;
    c.now = Instant::from_millis(1000);
    auto built = call_media::build(std::move(c), g);
    EXPECT_TRUE(built.has_value());
    return built ? std::move(*built) : nullptr;
}

TEST(ConferenceInDeviceMode, FourMembersEachHearEveryoneButThemselves) {
    // Everything the pump thread reaches is declared before the rig, so the
    // rig (and its pump) goes first on every way out of the test.
    std::mutex sent_mutex;
    std::deque<std::pair<std::uint64_t, Bytes>> sent;
    std::vector<call_media::SharedCallMedia> members, far_ends;
    for (std::uint32_t i = 0; i < 4; ++i) {
        members.push_back(media_of(kMembers[i], i + 1, true));
        far_ends.push_back(media_of(kMembers[i], i + 1, false));
        ASSERT_TRUE(members.back() && far_ends.back());
    }
    auto cell = std::make_shared<ffi::LocalConferenceCell>();
    local_conference::LocalConferenceConfig config;
    config.local = true;
    config.sample_rate = 16000;
    config.capacity = 8;
    auto built = local_conference::build(config, 7);
    ASSERT_TRUE(built.has_value());
    cell->conference = std::move(*built);
    for (std::uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(local_conference::add_member(*cell->conference, i + 1, members[i]));
        cell->calls.emplace_back(i + 1, BrenvoHandle{100 + i});
    }

    EngineRig rig;
    rig.script->set_source(tone(48000, kMicrophoneHz, 48000, 0));
    // What the pump sends for each member, carried to its far end by this thread.
    rig.sent->keep = false;
    rig.sent->hook = [&](std::uint64_t key, const Packet& p) {
        const std::lock_guard<std::mutex> lock(sent_mutex);
        sent.emplace_back(key, p.payload);
    };
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().attach(1, ffi::audio_link::conference_frame(cell, BrenvoHandle{99})));
    }
    ASSERT_TRUE(rig.settle());

    std::vector<Samples> heard(4);
    Instant now = Instant::from_millis(2000);
    std::vector<std::size_t> phase(4, 0);
    std::size_t delivered = 0;
    for (int round = 0; round < 150; ++round) {
        for (std::size_t i = 0; i < 4; ++i) {
            const auto n = static_cast<std::size_t>(call_media::frame_at_app_rate(*far_ends[i]).first);
            auto d = call_media::capture(*far_ends[i], tone(kMembers[i].rate, kMembers[i].hz, n, phase[i]), now);
            phase[i] += n;
            ASSERT_TRUE(d.has_value());
            if (!*d) continue;
            Bytes copy((*d)->payload.begin(), (*d)->payload.end());
            const std::lock_guard<std::mutex> guard(members[i]->mutex);
            (void)call_media::receive(*members[i], copy, members[i]->stream.remote, now);
        }
        rig.script->step(1);  // one 20 ms device period: one tick of the conference
        // Each tick sends one packet to every member; give the pump its time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(sent_mutex);
                if (sent.size() >= 4 || std::chrono::steady_clock::now() > deadline) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::deque<std::pair<std::uint64_t, Bytes>> taken;
        {
            const std::lock_guard<std::mutex> lock(sent_mutex);
            taken.swap(sent);
        }
        for (auto& [key, payload] : taken) {
            ASSERT_GE(key, 100u);
            ASSERT_LT(key, 104u);
            const std::size_t i = key - 100;
            (void)call_media::receive(*far_ends[i], payload, far_ends[i]->stream.remote, now);
            ++delivered;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            Samples out(static_cast<std::size_t>(call_media::frame_at_app_rate(*far_ends[i]).first));
            (void)call_media::playout_frame(*far_ends[i], out);
            if (round >= 50) heard[i].insert(heard[i].end(), out.begin(), out.end());
        }
        now = now.saturating_add(Duration::from_millis(20));
    }
    EXPECT_GE(delivered, 4u * 120u) << "the pump ticked the conference too seldom";
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t rate = kMembers[i].rate;
        for (std::size_t j = 0; j < 4; ++j) {
            const double share = tone_share(heard[i], kMembers[j].hz, rate);
            if (i == j) {
                EXPECT_LT(share, 0.01) << "member " << i << " hears itself: " << share;
            } else {
                EXPECT_GT(share, 0.15) << "member " << i << " does not hear member " << j << ": " << share;
            }
        }
        // Four sources of equal level in each mix-minus: a quarter of the power each.
        EXPECT_GT(tone_share(heard[i], kMicrophoneHz, rate), 0.15) << "member " << i << " does not hear this end";
    }
    // This end's speaker plays the four members and not the microphone.
    const auto render = rig.script->last_stream("render");
    ASSERT_TRUE(render.has_value());
    ASSERT_GT(render->rate_hz, 0u);
    const std::size_t second = render->rate_hz;
    ASSERT_GT(render->recorded.size(), second) << "the speaker played too little: " << render->rate_hz << " Hz, "
                                               << render->periods << " periods, " << render->underrun << " underrun, "
                                               << render->frames << " frames";
    const Samples played(render->recorded.end() - static_cast<std::ptrdiff_t>(second), render->recorded.end());
    for (std::size_t j = 0; j < 4; ++j) {
        const double share = tone_share(played, kMembers[j].hz, render->rate_hz);
        EXPECT_GT(share, 0.15) << "the speaker does not play member " << j << ": " << share;
    }
    EXPECT_LT(tone_share(played, kMicrophoneHz, render->rate_hz), 0.01) << "this end hears itself";
    std::lock_guard lock(rig.shared->mutex);
    rig.e().detach(1);
}

}  // namespace
}  // namespace brenvo::audio::test
