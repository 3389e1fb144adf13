// The input recording's text form and the recorder's text rules.

#include "core/endpoint/capture.h"
#include "diag/recording.h"

#include <gtest/gtest.h>

#include <string>

namespace brenvo::diag {
namespace {

// Checks how recording_text writes an InputRecording as text, and which texts the capture side
// accepts. The text opens with the format and seed lines and an optional note, followed by one
// line per input with its time since the first input. Payload bytes follow their input as lines
// that start with a bar, the form write_text_block is tested for on its own. The acceptance checks
// use a wider rule for payloads and a narrower one for labels.
Instant at_ns(std::uint64_t ns) { return Instant::from_nanos(ns); }

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

SocketAddress addr(std::string_view s) { return *SocketAddress::parse(s); }

// The seed bytes run 1, 8, 15 and so on to 31 * 7 + 1 = 218, or da in hex. None repeats or
// overflows a byte, so a skipped or swapped byte shows in the header line.
InputRecording seeded() {
    InputRecording r;
    for (std::size_t i = 0; i < r.seed.size(); ++i) r.seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return r;
}

constexpr std::string_view kHeader =
    "brenvo-recording 3\nseed 01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da\n";

TEST(RecordingText, HeaderOnly) {
    InputRecording r = seeded();
    EXPECT_EQ(recording_text(r), kHeader);
    r.note = "support case 12";
    EXPECT_EQ(recording_text(r), std::string(kHeader) + "note support case 12\n");
}

TEST(RecordingText, EveryInputKind) {
    InputRecording r = seeded();
    // A start other than zero makes the offsets prove that the first input's time is subtracted.
    const std::uint64_t t0 = 5'000'000'000;
    r.inputs.push_back({at_ns(t0), recorded::Datagram{0, addr("192.0.2.1:5060"), addr("[2001:db8::2]:5062"),
                                                      bytes("OPTIONS sip:x SIP/2.0\r\nCSeq: 1 OPTIONS\r\n\r\n")}});
    // The odd nanosecond shows that the fraction keeps its nine digits. The payload has no line
    // feed, so its block line ends without an escaped one.
    r.inputs.push_back({at_ns(t0 + 1'500'000'001), recorded::Stream{2, bytes("half a li\\ne\tx")}});
    r.inputs.push_back({at_ns(t0 + 2'000'000'000), recorded::Closed{2}});
    r.inputs.push_back({at_ns(t0 + 3'000'000'000),
                        recorded::Bound{3, transport::Protocol::Tls, addr("10.0.0.1:5061"), addr("10.0.0.2:5061")}});
    // A missing remote address is written as a dash, which keeps the number of fields on the line
    // the same.
    r.inputs.push_back({at_ns(t0 + 3'000'000'000), recorded::Bound{4, transport::Protocol::Udp, addr("10.0.0.1:5060"), std::nullopt}});
    r.inputs.push_back({at_ns(t0 + 4'000'000'000), recorded::Failed{3, TransportFailure::TimedOut}});
    r.inputs.push_back({at_ns(t0 - 1), recorded::Wake{}});  // earlier than the first: +0
    r.inputs.push_back({at_ns(t0 + 5'000'000'000),
                        recorded::Resolved{7, 2, std::nullopt, {addr("192.0.2.9:5060"), addr("192.0.2.10:5080")}}});
    // The two numbers are joined by a dot, then comes the protocol, or a dash for none as in the
    // input before. An empty address list simply ends the line.
    r.inputs.push_back({at_ns(t0 + 5'000'000'000), recorded::Resolved{1, 9, transport::Protocol::Tcp, {}}});
    // An empty payload writes the input line and no block line after it.
    r.inputs.push_back({at_ns(t0 + 6'000'000'000), recorded::Stream{2, {}}});
    r.inputs.push_back({at_ns(t0 + 7'000'000'000), recorded::Cue{"before hold"}});
    EXPECT_EQ(recording_text(r), std::string(kHeader) +
                                     "+0.000000000 datagram 0 192.0.2.1:5060 [2001:db8::2]:5062\n"
                                     "| OPTIONS sip:x SIP/2.0\\r\\n\n"
                                     "| CSeq: 1 OPTIONS\\r\\n\n"
                                     "| \\r\\n\n"
                                     "+1.500000001 stream 2\n"
                                     "| half a li\\\\ne\\tx\n"
                                     "+2.000000000 closed 2\n"
                                     "+3.000000000 bound 3 TLS 10.0.0.1:5061 10.0.0.2:5061\n"
                                     "+3.000000000 bound 4 UDP 10.0.0.1:5060 -\n"
                                     "+4.000000000 failed 3 timed-out\n"
                                     "+0.000000000 wake\n"
                                     "+5.000000000 resolved 7.2 - 192.0.2.9:5060 192.0.2.10:5080\n"
                                     "+5.000000000 resolved 1.9 TCP\n"
                                     "+6.000000000 stream 2\n"
                                     "+7.000000000 cue before hold\n");
}

TEST(RecordingText, TextBlockLines) {
    struct Case {
        std::string_view payload;
        std::string_view block;
    };
    // A block line ends after each line feed of the payload, and the line feed itself is written
    // as an escape. So "a\nb" gives two lines, and the missing escape on the second shows that the
    // payload did not end in a line feed. A backslash is doubled so that it cannot be read as the
    // start of an escape.
    const Case cases[] = {
        {"", ""},
        {"\n", "| \\n\n"},
        {"a\nb", "| a\\n\n| b\n"},
        {"a\r\n\r\n", "| a\\r\\n\n| \\r\\n\n"},
        {"\\", "| \\\\\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        write_text_block(out, as_bytes(c.payload));
        EXPECT_EQ(out, c.block) << c.payload;
    }
}

TEST(RecordingText, WhatTheRecorderAccepts) {
    struct Case {
        std::string_view text;
        bool payload;
        bool label;
    };
    // A label has to fit on one line, so a line feed that is fine in a payload is refused there.
    // U+0085 is valid UTF-8 but a control character, and both forms refuse it. The explicit length
    // 4 keeps the NUL in the view.
    const Case cases[] = {
        {"INVITE sip:a SIP/2.0\r\n\tx\r\n", true, false},
        {"one line", true, true},
        {"caf\xc3\xa9", true, true},
        {std::string_view("nul\0", 4), false, false},
        {"bad \xff utf-8", false, false},
        {"del \x7f", false, false},
        {"c1 \xc2\x85 next line", false, false},  // U+0085
        {"note\nwith a line feed", true, false},
        {"bell \x07", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capture::is_clean_text(as_bytes(c.text)), c.payload) << c.text;
        EXPECT_EQ(capture::is_clean_label(c.text), c.label) << c.text;
    }
}

}  // namespace
}  // namespace brenvo::diag
