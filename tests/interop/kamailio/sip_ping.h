#pragma once
// Whether a SIP server started by a test has come up: it answers an OPTIONS
// over UDP, sent every 100 ms, within the wait.

#include <string>
#include <string_view>

#include "../nat/loopback.h"

namespace brenvo::test::kamailio_ping {

inline bool answers_options(const SocketAddress& server, int wait_ms) {
    namespace lb = brenvo::test::loopback;
    const lb::Socket s = lb::udp_socket();
    const std::string options = "OPTIONS sip:ping@127.0.0.1:" + std::to_string(server.port()) +
                                " SIP/2.0\r\nVia: SIP/2.0/UDP " + s.local().to_string() +
                                ";branch=z9hG4bKready\r\nFrom: <sip:t@127.0.0.1>;tag=1\r\nTo: "
                                "<sip:ping@127.0.0.1>\r\nCall-ID: ready\r\nCSeq: 1 OPTIONS\r\n"
                                "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    for (int waited = 0; waited < wait_ms; waited += 100) {
        lb::send_to(s, server, as_bytes(std::string_view(options)));
        if (lb::receive_datagram(s, 100)) return true;
    }
    return false;
}

}  // namespace brenvo::test::kamailio_ping
