// A running call's frames allocate nothing: capture, receive and playout of one
// frame pair, per codec, plain and keyed, counted by the replaced operator new.
#include <gtest/gtest.h>

#include "allocation_counter.h"
#include "udp_media.h"

namespace brenvo::call_media::interop {
namespace {

// One row of the table at the bottom. keyed decides whether both ends get SDES keys, and annex_b
// is left out by the rows that don't need it.
struct AllocationCase {
    const char* name;
    media::CodecKind codec;
    bool keyed;
    bool annex_b = false;
};

class FrameAllocations : public ::testing::TestWithParam<AllocationCase> {};

// Builds both ends, warms them up, then counts over further identical steps. Everything the steps
// use is created before the count starts.
TEST_P(FrameAllocations, SteadyFramePairsAllocateNothing) {
    const AllocationCase& c = GetParam();
    endpoint::IdentifierGenerator g{};
    auto make = [&](bool sender) {
        MediaBuild b;
        b.codec = c.codec;
        // Falls back to 111 for a codec that has no static payload type.
        b.payload_type = media::static_payload_type(c.codec).value_or(111);
        b.event_payload_type = 101;
        b.remote = *SocketAddress::parse(sender ? "10.0.0.2:5000" : "10.0.0.1:4000");
        b.ssrc = sender ? 1 : 2;
        b.annex_b = c.annex_b;
        b.now = Instant::from_millis(1000);
        if (c.keyed) {
            SdesSetup k;
            // Both ends use the same key for both directions, so what a protects as outbound, b
            // can open as inbound.
            k.outbound = srtp::new_master_key(Bytes(16, 1), Bytes(14, 2));
            k.inbound = srtp::new_master_key(Bytes(16, 1), Bytes(14, 2));
            b.sdes = std::move(k);
        }
        return *build(std::move(b), g);
    };
    SharedCallMedia a = make(true), b = make(false);
    const std::uint32_t rate = codec_rate(c.codec);
    // The tone is made once, outside step, because building a Samples there would itself be
    // counted.
    const Samples frame = tone(rate, 1004, -12, a->frame_samples);
    Samples out(a->frame_samples);
    Bytes datagram(kPacketBufferBytes);
    // Matches the remote address b was built with.
    const SocketAddress from = *SocketAddress::parse("10.0.0.1:4000");
    Instant now = Instant::from_millis(2000);
    auto step = [&] {
        auto sent = capture(*a, frame, now);
        ASSERT_TRUE(sent && *sent);
        // receive takes a mutable view, so the payload is copied into the reusable datagram buffer
        // rather than passed from the sender's own storage.
        const ByteView p = (*sent)->payload;
        std::copy(p.begin(), p.end(), datagram.begin());
        (void)receive(*b, MutableByteView(datagram.data(), p.size()), from, now);
        playout_frame(*b, out);
        now = now.saturating_add(Duration::from_millis(20));
    };
    // At 20 ms a step, 200 steps give 4 s of call time for buffers to reach their lasting size;
    // the next 500 cover 10 s.
    for (int i = 0; i < 200; ++i) step();
    // Only the difference counts, which leaves out the allocations of the build and the warm-up.
    const std::size_t before = allocations.load();
    for (int i = 0; i < 500; ++i) step();
    EXPECT_EQ(allocations.load() - before, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameAllocations,
                         ::testing::Values(AllocationCase{"PcmuPlain", media::CodecKind::Pcmu, false},
                                           AllocationCase{"PcmuAesCm80", media::CodecKind::Pcmu, true},
                                           AllocationCase{"G722AesCm80", media::CodecKind::G722, true},
                                           AllocationCase{"OpusAesCm80", media::CodecKind::Opus, true},
                                           AllocationCase{"G729Plain", media::CodecKind::G729, false},
                                           AllocationCase{"G729AesCm80", media::CodecKind::G729, true},
                                           AllocationCase{"G729AnnexB", media::CodecKind::G729, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::call_media::interop
