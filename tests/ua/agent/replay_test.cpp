// A captured exchange replayed into a fresh agent on the capture's seed gives
// the same messages on the wire, byte for byte.

#include <gtest/gtest.h>

#include "../agent_pair.h"

namespace brenvo::agent::test {
namespace {

// An OPTIONS, a REFER and an INVITE reach a live agent at 10, 20 and 30 ms, and a timer pass at 40
// s ends the held REFER; what it sends collects in one list. The second agent is given the same
// account, referral switch and bound transport by hand, because the live agent had them before
// recording began. Only then does it take the captured inputs, and its transmits must form an
// equal list.
void prepare(Agent& a) {
    a.referrals_enabled = true;
    AccountRecord account;
    account = std::move(account).with_address_of_record(*uri::parse_owned("sip:alice@192.0.2.1"));
    account.from = "<sip:alice@192.0.2.1>";
    a.accounts.emplace(take(a.next.accounts), std::move(account));
}

std::vector<std::string> drained(Agent& a) {
    std::vector<std::string> out;
    while (auto t = poll_transmit(a)) out.emplace_back(t->text());
    return out;
}

TEST(AgentReplay, ACapturedExchangeReplaysIntoTheSameTransmits) {
    SoloAgent live;
    prepare(live.agent);
    recording_start(live.agent, std::nullopt);
    std::vector<std::string> wire;
    const auto record = [&] {
        for (auto& t : drained(live.agent)) wire.push_back(std::move(t));
    };
    FarRequest options;
    // Setting the clock directly runs no timer pass, so the later advance_to is the one explicit
    // pass in this exchange.
    live.now_ms = 10;
    ASSERT_TRUE(live.request(options));
    FarRequest refer;
    refer.method = "REFER";
    refer.call_id = "replay-refer";
    refer.branch = "z9hG4bKreplay2";
    refer.extra = "Refer-To: <sip:dave@198.51.100.9>\nContact: <sip:carol@198.51.100.7>\n";
    live.now_ms = 20;
    ASSERT_TRUE(live.request(refer));
    FarRequest invite;
    invite.method = "INVITE";
    invite.call_id = "replay-invite";
    invite.branch = "z9hG4bKreplay3";
    invite.extra = "Contact: <sip:carol@198.51.100.7>\n";
    live.now_ms = 30;
    ASSERT_TRUE(live.request(invite));
    record();
    live.advance_to(40000);  // the referral lapses with 408
    record();
    const FinishedSlot* slot = recording_stop(live.agent);
    ASSERT_NE(slot, nullptr);
    const auto& capture = std::get<capture::FinishedCapture>(*slot);
    ASSERT_GE(wire.size(), 3U);  // 200 to OPTIONS, 100 to INVITE, 408 to the lapsed REFER

    auto fresh = create(ua_config(), capture.seed);
    ASSERT_TRUE(fresh.has_value());
    Agent& again = *fresh;
    prepare(again);
    // The live agent was bound in its constructor, ahead of recording_start, so the replay has to
    // bind the transport itself.
    ASSERT_TRUE(drive(again, ua::input::Bound{0, Protocol::Udp, live.local, std::nullopt}, ua_ms(0)));
    (void)drained(again);
    // Offsets are added to the time of the first live input: 10 ms plus an offset of 39990 ms is
    // the pass at 40000 ms.
    const Instant base = ua_ms(10);
    std::vector<std::string> replayed;
    for (const auto& in : capture.events) {
        const Instant at = base.saturating_add(in.offset);
        if (const auto* d = std::get_if<capture::captured::Datagram>(&in.event)) {
            (void)drive(again, ua::input::Datagram{d->source, d->local, as_bytes(d->text), d->transport}, at);
        } else if (std::holds_alternative<capture::captured::Wake>(in.event)) {
            handle_timeout(again, at);
        } else {
            FAIL() << "an input this exchange did not make";
        }
        for (auto& t : drained(again)) replayed.push_back(std::move(t));
    }
    EXPECT_EQ(replayed, wire);
}

}  // namespace
}  // namespace brenvo::agent::test
