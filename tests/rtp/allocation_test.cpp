// Once a stream has warmed up (playout slots grown to the payload size), sending and
// receiving a packet, pulling a frame and the RTCP report path touch no heap. Checked
// by counting calls to operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "rtp/rtcp.h"
#include "rtp/stream.h"
#include "srtp/srtp_fixture.h"
#include "stream_fixture.h"

#include "../allocation_counter.h"

namespace brenvo::rtp {
namespace {

using namespace test;

enum class Keying { Plain, AesCm, Gcm };

// Both ends are built from the same SRTP parameters, because b has to open what a protects. Each
// enumerator returns inside the switch, so the last return is reached only by a value outside the
// enum.
RtpStream make(Keying k, std::uint32_t ssrc, const SocketAddress& remote) {
    RtpStreamConfig c = config();
    c.ssrc = ssrc;
    c.remote = remote;
    c.voip_metrics = true;
    switch (k) {
        case Keying::Plain: return new_stream(c, 0.5);
        case Keying::AesCm:
            return new_stream_with_session(c, 0.5, srtp::test::loopback(srtp::test::params_for(srtp::SrtpSuite::AesCm80)));
        case Keying::Gcm:
            return new_stream_with_session(c, 0.5,
                                           srtp::test::loopback(srtp::test::params_for(srtp::SrtpSuite::AeadAes128Gcm)));
    }
    return new_stream(c, 0.5);
}

// Stream a sends and stream b receives and plays, so packets reach b from b's configured remote,
// port 4000. The report travels the other way and arrives from port 6001, one above the RTP port.
TEST(StreamAllocations, SteadyStateMakesNone) {
    for (const Keying k : {Keying::Plain, Keying::AesCm, Keying::Gcm}) {
        SCOPED_TRACE(static_cast<int>(k));
        RtpStream a = make(k, kOurSsrc, addr(20, 6000));
        RtpStream b = make(k, kFarSsrc, addr(10, 4000));
        const std::vector<std::uint8_t> voice(160, 0x55);
        // The packet buffer leaves 140 bytes beyond the 160 of payload for the header and any SRTP
        // tag.
        std::vector<std::uint8_t> packet(300), report(1500);
        std::uint64_t t = 0;
        auto step = [&](bool count) {
            // Only the difference from this reading is checked, so the setup vectors above do not
            // count.
            const std::size_t before = allocations.load();
            t += 20;
            auto n = send_payload(a, voice, 160, packet);
            // A failed ASSERT returns from the lambda only, and the loops below carry on.
            ASSERT_TRUE(n.has_value());
            (void)receive(b, MutableByteView(packet.data(), *n), addr(10, 4000), at_ms(t));
            (void)pull_frame(b, false);
            if (count) {
                EXPECT_EQ(allocations.load() - before, 0U) << "RTP at " << t;
            }
        };
        for (int i = 0; i < 120; ++i) step(false);  // every one of the 100 playout slots used once
        for (int i = 0; i < 200; ++i) step(true);

        // After 320 steps t is 6400 ms, and a report must be due by then for Written to come back.
        const std::size_t before = allocations.load();
        auto r = rtcp::poll_report(b, report, at_ms(t), 0x1234ULL << 32, 0.5, rtcp::CodecImpairment{true, 0, 25.1});
        ASSERT_NE(r.get<rtcp::PollResult::Written>(), nullptr);
        const std::size_t length = r.get<rtcp::PollResult::Written>()->length;
        const auto in = rtcp::receive(a, MutableByteView(report.data(), length), addr(20, 6001), at_ms(t), 0);
        EXPECT_TRUE(in.is<rtcp::ReceiveOutcome::Processed>());
        EXPECT_EQ(allocations.load() - before, 0U) << "RTCP";
    }
}

}  // namespace
}  // namespace brenvo::rtp
