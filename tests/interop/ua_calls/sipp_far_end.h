// What the tests of calls between the agent and sipp share: this end's offer
// and an account whose calls go to sipp.
#pragma once

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "../command.h"
#include "../pcap.h"
#include "../tshark_fields.h"
#include "../ua/agent_harness.h"
#include "temp_path.h"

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
    a = std::move(a).with_address_of_record(*uri::parse_owned("sip:alice@example.com"));
    a.from = std::move(from);
    a = std::move(a).with_contact_uri("sip:alice@" + h.local.to_string());
    a.server_address = far;
    a = std::move(a).with_flow_transport(AgentHarness::kUdp);
    const agent::AccountId id = agent::take(h.agent().next.accounts);
    h.agent().accounts.emplace(id, std::move(a));
    return id;
}

// What went out whose text starts with `prefix`, each message once: a
// retransmission (the same Via and CSeq as one before it) is left out, so that
// counts do not depend on how quickly a loaded machine lets the far end answer.
inline std::vector<const Sent*> sent_once(const AgentHarness& h, std::string_view prefix) {
    std::vector<const Sent*> out;
    std::vector<std::pair<std::string, std::string>> seen;
    for (const Sent* s : h.sent_of(prefix)) {
        std::pair<std::string, std::string> id{header_of(s->text, "Via"), header_of(s->text, "CSeq")};
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(std::move(id));
        out.push_back(s);
    }
    return out;
}

// What tshark makes of `messages`, each written as one UDP datagram on port
// 5060 (so that it reads them as SIP without being told).
using TsharkReading = tshark::Reading;
inline TsharkReading tshark_read(const std::vector<std::string>& messages, const std::vector<std::string>& fields) {
    std::vector<pcap::Datagram> datagrams;
    for (const std::string& m : messages) datagrams.push_back({5060, std::vector<std::uint8_t>(m.begin(), m.end())});
    return tshark::read(datagrams, fields);
}

}  // namespace brenvo::test::ua_interop
