// A joined pair in the engine: the register holds it both ways, and when one
// call of the pair ends the other leaves the pair with "media unjoined" (event
// and log line) and is free to join again.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "../engine_test_support.h"
#include "../session/fake_calls.h"
#include "engine/call_media/join.h"
#include "engine/engine.h"
#include "engine/session/create.h"
#include "engine/session/events.h"

namespace brenvo::call_media {
namespace {

using engine::session::testing::FakeCalls;
using engine::session::testing::make_session_engine;
using engine::testing::LineCollector;
using engine::testing::ScriptedAgent;
namespace session = engine::session;
namespace ev = session::call_events;

const std::string kHead = "v=0\r\no=- 9 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n";

struct ThreeCalls : ::testing::Test {
    engine::Engine engine = make_session_engine();
    FakeCalls calls;
    Instant now = Instant::from_millis(9000);

    void handle(session::CallEvent e) { session::handle_agent_event(engine, e, calls, now); }
    // A placed PCMU call the far end answered, on a media port of its own.
    std::uint32_t running_call(std::uint16_t port) {
        session::MediaPolicy p;
        p.config = session::default_codec_config();
        p.config.srtp = session::SrtpMode::NotOffered;
        p.config.ice = session::IceMode::Off;
        const SocketAddress local = *SocketAddress::parse("192.0.2.1:" + std::to_string(port));
        const std::uint32_t id = *session::create_outgoing(engine, calls, 1, CallOptions{}, local, std::move(p), now);
        calls.directions[id] = 0;
        const std::string m = kHead + "m=audio " + std::to_string(port + 2000) + " RTP/AVP 0\r\n";
        handle(ev::CallConfirmed{id, true, session::SipBody{"application/sdp", {m.begin(), m.end()}}});
        EXPECT_TRUE(engine.calls.contains(id));
        return id;
    }
    CallMedia& media(std::uint32_t call) { return *engine.calls.at(call); }
    // The events the engine hands out now, with the lines they log.
    std::vector<std::pair<std::uint32_t, engine::MediaEventKind>> drain(LineCollector& log) {
        engine::set_log_sink(engine, log.sink);
        ScriptedAgent agent;
        std::vector<std::pair<std::uint32_t, engine::MediaEventKind>> out;
        for (;;) {
            const engine::EngineEvent e = engine::poll(engine, agent, now);
            const auto* m = e.get<engine::EngineEventKinds::Media>();
            if (m == nullptr) break;
            out.emplace_back(m->call_id, engine::media_event_kind(m->event));
        }
        return out;
    }
};

TEST_F(ThreeCalls, TheEndOfOneJoinedCallUnjoinsItsPartner) {
    const std::uint32_t a = running_call(40000), b = running_call(40010), c = running_call(40020);
    ASSERT_TRUE(join(engine, a, b));
    const std::map<std::uint32_t, std::uint32_t> pair{{a, b}, {b, a}};
    EXPECT_EQ(engine.joined, pair);
    EXPECT_EQ(engine::joined_partner(engine, b), std::optional<std::uint32_t>(a));
    auto taken = join(engine, c, b);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), JoinError::AlreadyJoined);
    LineCollector before(4);
    (void)drain(before);

    handle(ev::CallEnded{a});
    EXPECT_TRUE(engine.joined.empty()) << "the pair goes both ways";
    EXPECT_FALSE(media(b).joined_with) << "the partner's media is no longer driven as a pair";
    EXPECT_FALSE(engine::joined_partner(engine, b));
    LineCollector log(4);
    const auto events = drain(log);
    EXPECT_NE(std::find(events.begin(), events.end(), std::make_pair(b, engine::MediaEventKind::Unjoined)), events.end());
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.second == engine::MediaEventKind::Unjoined; }),
              1);
    bool logged = false;
    for (const auto& line : log.take()) {
        if (line.target == "media" && line.line == "call " + std::to_string(b) + ": Unjoined") logged = true;
    }
    EXPECT_TRUE(logged) << "the media unjoined line";

    // Free again: the partner joins the third call, and leaves it by name.
    ASSERT_TRUE(join(engine, c, b));
    auto left = leave(engine, c);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, b);
    EXPECT_TRUE(engine.joined.empty());
    EXPECT_FALSE(media(b).joined_with);
    EXPECT_FALSE(media(c).joined_with);
    EXPECT_EQ(leave(engine, b).error(), JoinError::NotJoined);
    // A call leaving by itself raises no event: the application asked.
    LineCollector after(4);
    for (const auto& e : drain(after)) EXPECT_NE(e.second, engine::MediaEventKind::Unjoined);
}

}  // namespace
}  // namespace brenvo::call_media
