/*
 * Supplies SIP request text to the benchmarks: one fixed INVITE, and OPTIONS requests built on
 * demand from a number. Sharing the INVITE means that different parsers are timed on identical
 * input. The constant needs no set-up, while each OPTIONS is a newly built string, so a caller
 * that builds it inside a timed loop pays for that too.
 */
#pragma once
// SIP messages the benchmarks share, byte for byte.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvo::bench {

// A typical INVITE with an SDP offer (922 bytes).
inline constexpr std::string_view kInvite =
    "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.example.com;transport=udp>\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, UPDATE, PRACK, REFER, NOTIFY, MESSAGE\r\n"
    "Supported: replaces, timer, 100rel\r\n"
    "Session-Expires: 1800\r\n"
    "User-Agent: Softphone/4.2.1\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 324\r\n"
    "\r\n"
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 pc33.atlanta.example.com\r\n"
    "s=-\r\n"
    "c=IN IP4 192.0.2.101\r\n"
    "t=0 0\r\n"
    "m=audio 49172 RTP/AVP 0 8 9 18 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

// An OPTIONS from 198.51.100.7 to alice at 192.0.2.1; n makes its branch, tag and Call-ID its own.
inline std::string options_request(std::uint64_t n) {
    const std::string id = std::to_string(n);
    // With n = 7 the branch is z9hG4bKbench7, the From tag f7 and the Call-ID bench-7. A SIP
    // transaction is matched by its branch, so a new n reads as a new request, while a repeated n
    // would look like a retransmission of the earlier one.
    return "OPTIONS sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKbench" + id +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:carol@198.51.100.7>;tag=f" + id +
           "\r\nTo: <sip:alice@192.0.2.1>\r\nCall-ID: bench-" + id + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace brenvo::bench
