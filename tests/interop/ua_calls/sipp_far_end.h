// What the tests of calls between the agent and sipp share: this end's offer
// and an account whose calls go to sipp.
#pragma once

#include "../ua/agent_harness.h"

namespace brenvo::test::ua_interop {

inline constexpr std::string_view kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 30000 RTP/AVP 0\r\n";

// sipp's description in its answers, with `extra` lines (each ending in a newline).
inline std::string sipp_sdp(std::string_view extra = {}) {
    return "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0\n" +
           std::string(extra);
}

// An account whose calls go to sipp at `far`, from `from`, with a Contact on the harness's socket.
inline agent::AccountId add_sipp_account(AgentHarness& h, const SocketAddress& far, std::string from) {
    agent::AccountRecord a;
    a.address_of_record = *uri::parse_owned("sip:alice@example.com");
    a.from = std::move(from);
    a.contact_uri = "sip:alice@" + h.local.to_string();
    a.server_address = far;
    a.flow_transport = AgentHarness::kUdp;
    const agent::AccountId id = agent::take(h.agent().next.accounts);
    h.agent().accounts.emplace(id, std::move(a));
    return id;
}

}  // namespace brenvo::test::ua_interop
