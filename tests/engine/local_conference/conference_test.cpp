// Local conferences: members and their limits, the event and packet queues,
// and real calls at 8, 16 and 48 kHz mixed so that each far end hears every
// other party's tone and not its own (Goertzel), with gains, mutes, talkers
// and the recording of the mix; and the heap allocations of a steady tick.

#include <gtest/gtest.h>

#include "../../allocation_counter.h"
#include "../call_media/media_pair.h"
#include "../record/record_tools.h"
#include "engine/call_media/frame_guard.h"
#include "engine/local_conference/conference.h"

namespace brenvo::local_conference {
namespace {

using call_media::test::MediaPair;
using call_media::test::PairOptions;
using call_media::test::Samples;
using record::test::goertzel;
using record::test::sine;

LocalConferenceConfig config(bool local, std::uint32_t rate = 16000, std::uint64_t capacity = 16) {
    LocalConferenceConfig c;
    c.local = local;
    c.sample_rate = rate;
    c.capacity = capacity;
    return c;
}

std::unique_ptr<LocalConference> made(const LocalConferenceConfig& cfg) {
    auto c = build(cfg, 42);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
}

PairOptions codec(media::CodecKind kind, std::uint32_t frame_ms = 20) {
    PairOptions o;
    o.codec = kind;
    o.frame_ms = frame_ms;
    return o;
}

template <class Kind>
std::vector<Kind> drained(LocalConference& c) {
    std::vector<Kind> out;
    while (auto e = pop_event(c)) {
        if (const auto* k = std::get_if<Kind>(&e->value)) out.push_back(*k);
    }
    return out;
}

TEST(LocalConferenceBuild, RatesCapacityAndThisEnd) {
    auto off = made(config(false, 44100));
    ASSERT_TRUE(off);
    EXPECT_EQ(rate_hertz(off->rate), 16000u);  // sample_rate is not read without this end
    EXPECT_TRUE(off->events.empty());
    std::vector<std::int16_t> mix(320, 7);
    EXPECT_EQ(take_local_mix(*off, mix), 0u);
    EXPECT_EQ(mix, std::vector<std::int16_t>(320, 0));

    auto bad_rate = build(config(true, 44100), 1);
    ASSERT_FALSE(bad_rate);
    EXPECT_EQ(bad_rate.error(), (CallMediaError{CallMediaError::ConferenceIncompatible{44100, 0}}));
    auto too_big = build(config(true, 16000, 1025), 1);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error(), (CallMediaError{CallMediaError::ConferenceFull{1025}}));
    EXPECT_TRUE(build(config(true, 16000, 1024), 1));

    auto on = made(config(true, 48000));
    ASSERT_TRUE(on);
    EXPECT_EQ(local_frame_samples(*on), 960u);
    EXPECT_EQ(drained<ConferenceEvent::Joined>(*on), (std::vector<ConferenceEvent::Joined>{{0, 0}}));
    // A frame of the wrong length touches nothing.
    auto wrong = tick(*on, std::vector<std::int16_t>(959, 0), Instant());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), (CallMediaError{CallMediaError::LocalFrame{960, 959}}));
}

TEST(LocalConferenceMembers, CapacityTwiceAddedRemovedAndRingFrames) {
    MediaPair p1(codec(media::CodecKind::Pcmu, 30)), p2(codec(media::CodecKind::Pcmu, 10));
    auto c = made(config(true, 16000, 2));
    ASSERT_TRUE(c);
    ASSERT_TRUE(add_member(*c, 1, p1.shared_a()));
    EXPECT_EQ(c->members[0].frame_samples, 240u);
    EXPECT_EQ(c->mixer.slots[c->members[0].slot.slot].frame_length, 320u);  // 30 ms rounds up to 40 ms
    auto dup = add_member(*c, 1, p1.shared_a());
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), CallMediaError{CallMediaError::InConference{}});
    auto full = add_member(*c, 2, p2.shared_a());
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), (CallMediaError{CallMediaError::ConferenceFull{2}}));
    EXPECT_EQ(drained<ConferenceEvent::Joined>(*c).size(), 2u);  // this end and call 1 only

    auto wide = made(config(false));
    ASSERT_TRUE(add_member(*wide, 2, p2.shared_a()));
    EXPECT_EQ(wide->mixer.slots[wide->members[0].slot.slot].frame_length, 80u);  // 10 ms divides 20 ms
    EXPECT_EQ(remove_member(*wide, 9).error(), CallMediaError{CallMediaError::NotInConference{}});
    ASSERT_TRUE(remove_member(*wide, 2));
    const auto left = drained<ConferenceEvent::Left>(*wide);
    EXPECT_EQ(left, (std::vector<ConferenceEvent::Left>{{2, LeftReason::Removed}}));

    // Media that is gone, or whose frame this thread is inside, cannot join.
    std::weak_ptr<call_media::CallMedia> gone;
    {
        MediaPair temporary(codec(media::CodecKind::Pcmu));
        gone = temporary.shared_a();
    }
    EXPECT_EQ(add_member(*wide, 5, gone).error(), CallMediaError{CallMediaError::NoSuchCall{}});
    ASSERT_TRUE(call_media::enter_frame(p2.shared_a().get()));
    EXPECT_EQ(add_member(*wide, 6, p2.shared_a()).error(), CallMediaError{CallMediaError::NoSuchCall{}});
    call_media::leave_frame(p2.shared_a().get());
}

TEST(LocalConferenceQueues, EventsKeepTheNewest256AndPacketsTheNewest1024) {
    auto c = made(config(false, 16000, 1024));
    MediaPair p(codec(media::CodecKind::Pcmu));
    for (std::uint32_t id = 1; id <= 300; ++id) ASSERT_TRUE(add_member(*c, id, p.shared_a()));
    EXPECT_EQ(c->events.size(), 256u);
    EXPECT_EQ(c->events_dropped, 44u);
    const auto first = pop_event(*c);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<ConferenceEvent::Joined>(first->value).call_id, 45u);

    // One member sending one packet per tick, never polled.
    auto d = made(config(false));
    ASSERT_TRUE(add_member(*d, 1, p.shared_a()));
    std::size_t ticks = 0;
    while (d->transmit.size() + d->packets_dropped < 1100 && ticks < 1200) {
        ASSERT_TRUE(tick(*d, {}, p.now()));
        p.advance(Duration::from_millis(20));
        ++ticks;
    }
    EXPECT_EQ(d->transmit.size(), 1024u);
    EXPECT_EQ(d->packets_dropped, 76u);
    // Exactly one pull and one packet a tick once the rings are full.
    const auto before = p.a().packets_sent;
    ASSERT_TRUE(tick(*d, {}, p.now()));
    EXPECT_EQ(p.a().packets_sent, before + 1);
}

TEST(LocalConferenceTick, DroppedAndEndedMediaLeaveOnceWithReasonOne) {
    auto c = made(config(true));
    auto p1 = std::make_unique<MediaPair>(codec(media::CodecKind::Pcmu));
    MediaPair p2(codec(media::CodecKind::G722));
    ASSERT_TRUE(add_member(*c, 1, p1->shared_a()));
    ASSERT_TRUE(add_member(*c, 2, p2.shared_a()));
    (void)drained<ConferenceEvent::Joined>(*c);
    const std::vector<std::int16_t> frame(320, 0);
    ASSERT_TRUE(tick(*c, frame, p2.now()));
    p1.reset();  // the call's media goes away between ticks
    p2.a().ended = true;
    ASSERT_TRUE(tick(*c, frame, p2.now()));
    ASSERT_TRUE(tick(*c, frame, p2.now()));
    const auto left = drained<ConferenceEvent::Left>(*c);
    EXPECT_EQ(left, (std::vector<ConferenceEvent::Left>{{1, LeftReason::MediaGone}, {2, LeftReason::MediaGone}}));
    EXPECT_TRUE(c->members.empty());
}

TEST(LocalConferenceTick, ACodecChangeMovesTheMemberAndKeepsItsSettings) {
    auto c = made(config(true));
    MediaPair p(codec(media::CodecKind::G722));
    ASSERT_TRUE(add_member(*c, 1, p.shared_a()));
    ASSERT_TRUE(set_gain(*c, 1u, Side::Input, 12345));
    ASSERT_TRUE(set_muted(*c, 1u, Side::Output, true));
    (void)drained<ConferenceEvent::Joined>(*c);
    const auto old_slot = c->members[0].slot;
    {
        auto state = call_media::new_codec_state(media::CodecKind::Pcmu, 20);
        ASSERT_TRUE(state);
        p.a().codec_state = std::move(*state);
        p.a().codec = media::CodecKind::Pcmu;
        p.a().frame_samples = 160;
    }
    ASSERT_TRUE(tick(*c, std::vector<std::int16_t>(320, 0), p.now()));
    ASSERT_EQ(c->members.size(), 1u);
    EXPECT_EQ(c->members[0].rate, 8000u);
    EXPECT_EQ(c->members[0].frame_samples, 160u);
    EXPECT_NE(c->members[0].slot, old_slot);
    EXPECT_EQ(*member_gain(*c, 1u, Side::Input), 12345);
    EXPECT_TRUE(*member_muted(*c, 1u, Side::Output));
    EXPECT_TRUE(drained<ConferenceEvent::Left>(*c).empty());
}

// Four calls (PCMU, G.722, Opus, PCMA) and this end, each sending its own tone,
// quiet enough that no member's limiter works.
struct Party {
    std::unique_ptr<MediaPair> pair;
    double hertz;
    std::uint32_t rate;
    Samples heard;  // at the far end of the member call
};

struct Room {
    std::unique_ptr<LocalConference> c = made(config(true, 16000));
    std::vector<Party> parties;
    Samples local_heard;
    double local_hertz = 2670;  // no sum or difference of two tones lands near a third
    double amplitude = 4000;
    Instant now = Instant::from_millis(1'000'000);
    std::size_t tick_allocations = 0;  // made by the conference's tick and mix

    Room() {
        const std::pair<media::CodecKind, double> calls[] = {{media::CodecKind::Pcmu, 580},
                                                             {media::CodecKind::G722, 890},
                                                             {media::CodecKind::Opus, 1080},
                                                             {media::CodecKind::Pcma, 2270}};
        for (const auto& [kind, hertz] : calls) {
            Party p{std::make_unique<MediaPair>(codec(kind)), hertz, call_media::codec_rate(kind), {}};
            parties.push_back(std::move(p));
        }
        for (std::uint32_t i = 0; i < parties.size(); ++i) EXPECT_TRUE(add_member(*c, i + 1, parties[i].pair->shared_a()));
    }

    // `ticks` of 20 ms; a party's tone is off when its index is in `quiet`.
    void run(std::size_t ticks, std::uint32_t quiet_mask = 0) {
        for (std::size_t t = 0; t < ticks; ++t) {
            for (std::size_t i = 0; i < parties.size(); ++i) {
                Party& p = parties[i];
                const std::size_t n = p.rate / 50;
                Samples tone = (quiet_mask >> i) & 1 ? Samples(n, 0) : sine(p.rate, p.hertz, amplitude, n, t * n);
                p.pair->pump();
                if (auto d = call_media::capture(p.pair->b(), tone, now); d && *d) p.pair->deliver(false, **d);
            }
            const Samples mine = (quiet_mask >> 4) & 1 ? Samples(320, 0) : sine(16000, local_hertz, amplitude, 320, t * 320);
            Samples speaker(320);
#ifndef BRENVO_NO_ALLOCATION_COUNTER
            const std::size_t before = allocations.load();
#endif
            ASSERT_TRUE(tick(*c, mine, now));
            take_local_mix(*c, speaker);
#ifndef BRENVO_NO_ALLOCATION_COUNTER
            tick_allocations += allocations.load() - before;
#endif
            local_heard.insert(local_heard.end(), speaker.begin(), speaker.end());
            while (auto packet = pop_transmit(*c)) {
                Party& p = parties[packet->call_id - 1];
                p.pair->deliver(true, call_media::MediaDatagram{packet->destination, packet->payload, packet->transport});
            }
            for (Party& p : parties) {
                Samples out(p.rate / 50);
                call_media::playback(p.pair->b(), out);
                p.heard.insert(p.heard.end(), out.begin(), out.end());
                p.pair->advance(Duration::from_millis(20));
            }
            now = now.saturating_add(Duration::from_millis(20));
        }
    }

    // Power of each tone over the last `seconds` of what a listener heard.
    static std::vector<double> powers(const Samples& heard, std::uint32_t rate, const std::vector<double>& tones,
                                      double seconds) {
        const std::size_t n = static_cast<std::size_t>(seconds * rate);
        std::vector<double> out;
        for (double f : tones) out.push_back(goertzel(heard.data() + heard.size() - n, n, f, rate));
        return out;
    }
    std::vector<double> tones() const {
        std::vector<double> t;
        for (const auto& p : parties) t.push_back(p.hertz);
        t.push_back(local_hertz);
        return t;
    }
    void clear_heard() {
        local_heard.clear();
        for (auto& p : parties) p.heard.clear();
    }
};

TEST(LocalConferenceMix, EachPartyHearsEveryoneButItself) {
    Room room;
    room.run(100);
    const auto tones = room.tones();
    for (std::size_t i = 0; i <= room.parties.size(); ++i) {
        const bool local = i == room.parties.size();
        const auto power = local ? Room::powers(room.local_heard, 16000, tones, 1.0)
                                 : Room::powers(room.parties[i].heard, room.parties[i].rate, tones, 1.0);
        const double own = power[i];
        for (std::size_t j = 0; j < tones.size(); ++j) {
            if (j == i) continue;
            EXPECT_GT(power[j], 1000.0 * own) << "listener " << i << " tone " << tones[j];
            EXPECT_GT(power[j], 1e5) << "listener " << i << " tone " << tones[j];
        }
    }
    // Everyone talks: this end and the four calls.
    EXPECT_EQ(room.c->talkers.size(), 5u);
}

// Regression: a steady tick allocated about 1.3 times per member (each packet
// queued in a new buffer, and the queue's own blocks).
TEST(LocalConferenceTick, SteadyTicksAllocateNothingBeforeOrAfterAMemberChange) {
#ifdef BRENVO_NO_ALLOCATION_COUNTER
    GTEST_SKIP() << "ThreadSanitizer owns operator new: allocations are counted in the other builds";
#else
    Room room;
    room.run(50);  // the members' playout reaches its working sizes
    room.tick_allocations = 0;
    room.run(250);
    EXPECT_EQ(room.tick_allocations, 0u) << "five parties, four codecs";

    // The G.722 caller leaves and comes back: the room is made at the change.
    ASSERT_TRUE(remove_member(*room.c, 2));
    room.run(5);
    ASSERT_TRUE(add_member(*room.c, 2, room.parties[1].pair->shared_a()));
    room.tick_allocations = 0;
    room.run(100);
    EXPECT_EQ(room.tick_allocations, 0u) << "after a member change";
    EXPECT_EQ(room.c->talkers.size(), 5u) << "the mix still carries everyone";
#endif
}

TEST(LocalConferenceMix, GainsMutesTalkersAndTheRecordingOfTheMix) {
    Room room;
    std::vector<std::uint8_t> file;
    record::RecordOptions o;
    o.sample_rate = 16000;
    ASSERT_TRUE(start_recording(*room.c, std::make_unique<record::test::MemoryWriter>(&file), o));
    room.run(60);
    ASSERT_EQ(room.c->talkers.size(), 5u);
    (void)drained<ConferenceEvent::Talkers>(*room.c);

    // The G.722 caller's voice at zero gain; the Opus caller hears nothing.
    ASSERT_TRUE(set_gain(*room.c, 2u, Side::Input, 0));
    ASSERT_TRUE(set_muted(*room.c, 3u, Side::Output, true));
    room.clear_heard();
    room.run(60);
    const auto tones = room.tones();
    const auto at_pcmu = Room::powers(room.parties[0].heard, 8000, tones, 0.5);
    EXPECT_LT(at_pcmu[1], at_pcmu[3] / 1000.0);  // 890 Hz is gone for the others
    EXPECT_GT(at_pcmu[2], 1e5);
    const auto at_opus = Room::powers(room.parties[2].heard, 48000, tones, 0.5);
    for (double p : at_opus) EXPECT_LT(p, 1e2);
    // The muted-output member still talks; the silenced voice stops within 20 frames.
    EXPECT_EQ(room.c->talkers.size(), 4u);
    EXPECT_FALSE(*member_talking(*room.c, 2u));
    EXPECT_GE(drained<ConferenceEvent::Talkers>(*room.c).size(), 1u);
    for (const Talker& t : room.c->talkers) EXPECT_FALSE(t.kind == 1 && t.call_id == 2u);

    // The recording holds the whole mix at 16 kHz: every tone that is heard.
    const auto elapsed = recording_elapsed(*room.c);
    ASSERT_TRUE(elapsed);
    EXPECT_EQ(elapsed->millis(), 120 * 20);
    ASSERT_TRUE(stop_recording(*room.c));
    EXPECT_FALSE(recording_elapsed(*room.c));
    const auto samples = record::test::wav_samples(file);
    ASSERT_EQ(samples.size(), 120u * 320);
    const Samples first_part(samples.begin() + 16000, samples.begin() + 32000);
    for (double f : tones) EXPECT_GT(goertzel(first_part.data(), first_part.size(), f, 16000), 1e5) << f;
    EXPECT_EQ(stop_recording(*room.c).error(), CallMediaError{CallMediaError::NotRecording{}});
}

// Powers of one listener's tones now against an earlier measure.
std::vector<double> ratios(const std::vector<double>& now, const std::vector<double>& before) {
    std::vector<double> out;
    for (std::size_t i = 0; i < now.size(); ++i) out.push_back(before[i] > 0 ? now[i] / before[i] : 0);
    return out;
}

TEST(LocalConferenceMix, GainsScaleLevelsAndMembersComeAndGoMidConference) {
    Room room;
    room.run(50);
    room.clear_heard();
    room.run(25);
    const auto tones = room.tones();
    const auto base = Room::powers(room.parties[0].heard, 8000, tones, 0.4);

    // Half gain on what the G.722 caller says: a quarter of its power at the
    // PCMU caller, the other voices as they were.
    ASSERT_TRUE(set_gain(*room.c, 2u, Side::Input, 16384));
    EXPECT_EQ(*member_gain(*room.c, 2u, Side::Input), 16384);
    room.clear_heard();
    room.run(25);
    auto r = ratios(Room::powers(room.parties[0].heard, 8000, tones, 0.4), base);
    EXPECT_NEAR(r[1], 0.25, 0.08);
    EXPECT_NEAR(r[2], 1.0, 0.2);
    EXPECT_NEAR(r[4], 1.0, 0.2);
    // Half gain on what the PCMU caller hears: every voice at a quarter.
    ASSERT_TRUE(set_gain(*room.c, 2u, Side::Input, 32768));
    ASSERT_TRUE(set_gain(*room.c, 1u, Side::Output, 16384));
    room.clear_heard();
    room.run(25);
    r = ratios(Room::powers(room.parties[0].heard, 8000, tones, 0.4), base);
    for (std::size_t j : {1, 2, 3, 4}) EXPECT_NEAR(r[j], 0.25, 0.08) << tones[j];
    ASSERT_TRUE(set_gain(*room.c, 1u, Side::Output, 32768));

    // The Opus caller leaves: nobody hears it any more, and it hears nobody.
    (void)drained<ConferenceEvent::Left>(*room.c);
    ASSERT_TRUE(remove_member(*room.c, 3u));
    EXPECT_EQ(drained<ConferenceEvent::Left>(*room.c), (std::vector<ConferenceEvent::Left>{{3, LeftReason::Removed}}));
    EXPECT_FALSE(has_member(*room.c, 3u));
    room.run(25);
    room.clear_heard();
    room.run(25);
    EXPECT_LT(Room::powers(room.parties[0].heard, 8000, tones, 0.4)[2], 1e2);
    EXPECT_LT(Room::powers(room.local_heard, 16000, tones, 0.4)[2], 1e2);
    for (double p : Room::powers(room.parties[2].heard, 48000, tones, 0.4)) EXPECT_LT(p, 1e2);

    // A fifth call (PCMU at 1330 Hz) joins mid-conference: it hears the three
    // left and this end, not itself; all of them hear it.
    Party joining{std::make_unique<MediaPair>(codec(media::CodecKind::Pcmu)), 1330, 8000, {}};
    room.parties.push_back(std::move(joining));
    ASSERT_TRUE(add_member(*room.c, 5u, room.parties[4].pair->shared_a()));
    room.run(25);
    room.clear_heard();
    room.run(50);
    const std::vector<double> all = {580, 890, 1080, 2270, 1330, room.local_hertz};
    const auto at_new = Room::powers(room.parties[4].heard, 8000, all, 0.8);
    for (std::size_t j : {0, 1, 3, 5}) EXPECT_GT(at_new[j], 1e5) << all[j];
    EXPECT_LT(at_new[2], 1e2) << "the member that left";
    EXPECT_LT(at_new[4] * 1000, at_new[0]) << "its own voice";
    for (std::size_t i : {0, 1, 3}) {
        EXPECT_GT(Room::powers(room.parties[i].heard, room.parties[i].rate, all, 0.8)[4], 1e5) << "listener " << i;
    }
    EXPECT_GT(Room::powers(room.local_heard, 16000, all, 0.8)[4], 1e5) << "this end";
}

TEST(LocalConferenceRecording, RefusalsAndAFailingWriteDropsTheRecorder) {
    auto c = made(config(false));
    std::vector<std::uint8_t> file;
    record::RecordOptions stereo;
    stereo.layout = record::kLayoutStereo;
    EXPECT_EQ(start_recording(*c, std::make_unique<record::test::MemoryWriter>(&file), stereo).error(),
              CallMediaError{CallMediaError::ConferenceStereo{}});
    EXPECT_TRUE(file.empty());

    auto thirty_two = made(config(true, 32000));
    record::RecordOptions ogg;
    ogg.format = record::kFormatOggOpus;
    ASSERT_TRUE(start_recording(*thirty_two, std::make_unique<record::test::MemoryWriter>(&file), ogg));
    EXPECT_EQ(thirty_two->recorder->file_rate(), 48000u);
    EXPECT_EQ(start_recording(*thirty_two, std::make_unique<record::test::MemoryWriter>(&file), ogg).error(),
              CallMediaError{CallMediaError::AlreadyRecording{}});

    auto failing = std::make_unique<record::test::MemoryWriter>(&file);
    failing->fail_after = 80 + 320 * 2 * 3;
    ASSERT_TRUE(start_recording(*c, std::move(failing), record::RecordOptions{}));
    for (int t = 0; t < 6; ++t) ASSERT_TRUE(tick(*c, {}, Instant()));
    EXPECT_FALSE(c->recorder);
    const auto failed = drained<ConferenceEvent::RecordingFailed>(*c);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].error.message(), "recording: no storage space");
}

}  // namespace
}  // namespace brenvo::local_conference
