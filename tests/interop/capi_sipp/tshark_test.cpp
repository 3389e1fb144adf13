// What the C interface reads out of messages and packets, against tshark's
// reading of the same bytes: the raw-message header readers over every
// message of real exchanges with sipp, and the RTP and RTCP of a call whose
// media the stack ran against sipp's echo, against what the media reports of
// itself and how it sorted what came back.

#include <algorithm>
#include <set>

#include "sipp_peer.h"
#include "tshark_frames.h"

namespace brenvo::test::capi_sipp {
namespace {

// Every header line called `name` in `message`, as the C interface's reader finds them.
std::vector<std::string> header_lines(const std::string& message, const std::string& name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    size_t count = 0;
    EXPECT_EQ(brenvo_message_header_count(bytes, message.size(), name.c_str(), name.size(), &count), BRENVO_STATUS_OK)
        << capi_app::last_error();
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        size_t offset = 0, len = 0;
        EXPECT_EQ(brenvo_message_header(bytes, message.size(), name.c_str(), name.size(), i, &offset, &len),
                  BRENVO_STATUS_OK)
            << capi_app::last_error();
        out.push_back(message.substr(offset, len));
    }
    return out;
}

std::vector<std::string> header_elements(const std::string& message, const std::string& name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    size_t count = 0;
    EXPECT_EQ(brenvo_message_header_element_count(bytes, message.size(), name.c_str(), name.size(), &count),
              BRENVO_STATUS_OK)
        << capi_app::last_error();
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        size_t offset = 0, len = 0;
        EXPECT_EQ(brenvo_message_header_element(bytes, message.size(), name.c_str(), name.size(), i, &offset, &len),
                  BRENVO_STATUS_OK)
            << capi_app::last_error();
        out.push_back(message.substr(offset, len));
    }
    return out;
}

// The messages of a call placed to sipp and of a registration it challenged, both ways.
std::vector<std::string> exchanged_messages() {
    std::vector<std::string> messages;
    // sipp's side cut out of the bytes read off each connection at its Content-Length (keep-alives skipped).
    const auto keep = [&](const App& app) {
        messages.insert(messages.end(), app.sent.begin(), app.sent.end());
        for (const auto& [number, connection] : app.connections) {
            const std::string& read = connection.read;
            std::size_t at = 0;
            while (at < read.size()) {
                if (read.compare(at, 2, "\r\n") == 0) {
                    at += 2;
                    continue;
                }
                const std::size_t head_end = read.find("\r\n\r\n", at);
                ASSERT_NE(head_end, std::string::npos);
                const std::string head = read.substr(at, head_end + 2 - at);
                const std::size_t end = head_end + 4 + std::stoul(sip::header_of(head, "Content-Length"));
                messages.push_back(read.substr(at, end - at));
                at = end;
            }
        }
    };
    {
        const std::uint16_t port = sip::free_port();
        Sipp sipp("answer", tcp_options(answering_scenario(), port, capi_sipp::media_port()));
        Caller c(port, 4);
        const BrenvoHandle call = c.app.place(c.account, "sip:bob@" + address(port) + ";transport=tcp", app_sdp(c.app));
        c.app.run(10000, [&] { return c.app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call); });
        EXPECT_EQ(brenvo_call_hangup(c.app.stack, call, c.app.now_ms()), BRENVO_STATUS_OK);
        c.app.run(10000, [&] { return c.app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call) && sipp.exit_code(); });
        EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();
        keep(c.app);
    }
    {
        const std::uint16_t port = sip::free_port();
        Sipp sipp("registrar", tcp_options(registrar_scenario("sipp.example"), port, capi_sipp::media_port()));
        Caller c(port, 5);
        EXPECT_EQ(brenvo_account_register(c.app.stack, c.account, c.app.now_ms()), BRENVO_STATUS_OK);
        c.app.run(10000, [&] { return sipp.exit_code().has_value(); });
        EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();
        keep(c.app);
    }
    return messages;
}

struct ReaderRow {
    const char* name;  // as the application names the header
    const char* field;  // tshark's field
    bool elements;      // read element by element rather than line by line
};

// Long and compact names, known and extension ones, lines and elements.
const ReaderRow kReaders[] = {
    {"Call-ID", "sip.Call-ID", false},
    {"i", "sip.Call-ID", false},
    {"CSeq", "sip.CSeq", false},
    {"From", "sip.From", false},
    {"f", "sip.From", false},
    {"To", "sip.To", false},
    {"Via", "sip.Via", false},
    {"v", "sip.Via", false},
    {"Via", "sip.Via", true},
    {"Contact", "sip.Contact", false},
    {"m", "sip.Contact", false},
    {"content-length", "sip.Content-Length", false},
    {"Content-Type", "sip.Content-Type", false},
    {"Max-Forwards", "sip.Max-Forwards", false},
    {"WWW-Authenticate", "sip.WWW-Authenticate", false},
    {"authorization", "sip.Authorization", false},
    {"Allow", "sip.Allow", false},
    {"Supported", "sip.Supported", false},
};

TEST(SippTshark, HeaderReadersAgreeWithTsharkOnEveryExchangedMessage) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    if (sip::tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    const std::vector<std::string> messages = exchanged_messages();
    // INVITE, 100, 180, 200, ACK, BYE, 200; REGISTER, 401, REGISTER, 200.
    ASSERT_EQ(messages.size(), 11U);
    std::vector<pcap::Datagram> datagrams;
    for (const std::string& m : messages) datagrams.push_back({5060, std::vector<std::uint8_t>(m.begin(), m.end())});
    // Each field asked for once (tshark leaves a repeated one empty); rows find theirs by name.
    std::vector<std::string> fields;
    for (const ReaderRow& r : kReaders) {
        if (std::find(fields.begin(), fields.end(), r.field) == fields.end()) fields.emplace_back(r.field);
    }
    std::string flagged;
    const Frames frames = decode(datagrams, fields, "", &flagged);
    EXPECT_EQ(flagged, "");
    ASSERT_EQ(frames.size(), messages.size());
    std::set<std::string> compared;
    for (std::size_t m = 0; m < messages.size(); ++m) {
        for (std::size_t f = 0; f < std::size(kReaders); ++f) {
            const ReaderRow& row = kReaders[f];
            const std::vector<std::string> ours =
                row.elements ? header_elements(messages[m], row.name) : header_lines(messages[m], row.name);
            const auto column = static_cast<std::size_t>(std::find(fields.begin(), fields.end(), row.field) - fields.begin());
            const std::vector<std::string>& theirs = frames[m][column];
            EXPECT_EQ(ours, theirs) << row.name << (row.elements ? " elements" : " lines") << " of message " << m
                                    << ":\n"
                                    << messages[m];
            if (!theirs.empty()) compared.insert(row.name);
        }
    }
    // Every row met a message that has the header.
    for (const ReaderRow& r : kReaders) EXPECT_EQ(compared.count(r.name), 1U) << r.name << " is in no message";
}


// A datagram as tshark read it: RTP with its header fields, or RTCP with the packet types of its compound.
struct PacketReading {
    std::vector<std::string> rtp;   // ssrc, seq, timestamp, payload type; empty when not RTP
    std::vector<std::string> rtcp_types;
    std::vector<std::string> rtcp_sender;  // the sender SSRC of each report
    std::vector<std::string> sender_packets;
};

std::vector<PacketReading> read_packets(const std::vector<capi_app::App::MediaDatagram>& datagrams) {
    std::vector<pcap::Datagram> frames;
    for (const auto& d : datagrams) frames.push_back({5004, d.bytes});
    // tshark decides by content which datagram is RTP and which RTCP.
    const Frames decoded =
        decode(frames, {"rtp.ssrc", "rtp.seq", "rtp.timestamp", "rtp.p_type", "rtcp.pt", "rtcp.senderssrc",
                        "rtcp.sender.packetcount"},
               "--enable-heuristic rtp_udp --enable-heuristic rtcp_udp");
    EXPECT_EQ(decoded.size(), datagrams.size());
    std::vector<PacketReading> out;
    for (const auto& cells : decoded) {
        PacketReading r;
        if (!cells[0].empty()) r.rtp = {cells[0][0], cells[1][0], cells[2][0], cells[3][0]};
        r.rtcp_types = cells[4];
        r.rtcp_sender = cells[5];
        r.sender_packets = cells[6];
        out.push_back(std::move(r));
    }
    return out;
}

unsigned long long number(const std::string& text) { return std::stoull(text, nullptr, 0); }

// The RTP and RTCP of a call whose media the stack runs against sipp's echo: what tshark reads in what the
// media sent is what the media says of itself (its payload type, one SSRC, sequence numbers and timestamps a
// frame apart, as many packets as it counts, reports from that SSRC ending in a goodbye), and each datagram
// that came back was sorted as tshark sorts it.
// Regression: the goodbye of ended media never reached brenvo_stack_poll_farewell (nor any other export).
TEST(SippTshark, MediaPacketsAgreeWithWhatTheMediaReportsAndHowItSortedThem) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    if (sip::tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    const std::uint16_t port = sip::free_port();
    const std::uint16_t media_port = capi_sipp::media_port();
    Sipp sipp("answer", tcp_options(answering_scenario(), port, media_port));
    Caller c(port, 6);
    const BrenvoHandle call =
        c.app.place(c.account, "sip:bob@" + address(port) + ";transport=tcp", std::string());
    c.app.media_call = call;
    c.app.run(10000, [&] { return c.app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call); });
    ASSERT_TRUE(c.app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call)) << sipp.errors();
    // Long enough for a report: the first is due within a few seconds.
    c.app.run(7000);
    ASSERT_NE(c.app.media_handle, BRENVO_HANDLE_NONE);
    brenvo_media_info_t info{};
    info.size = sizeof info;
    ASSERT_EQ(brenvo_media_info(c.app.media_handle, &info), BRENVO_STATUS_OK) << capi_app::last_error();
    brenvo_stream_stats_t stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(brenvo_media_statistics(c.app.media_handle, c.app.now_ms(), &stats), BRENVO_STATUS_OK)
        << capi_app::last_error();
    const std::size_t logged_before_hangup = c.app.media_log.size();
    ASSERT_EQ(brenvo_call_hangup(c.app.stack, call, c.app.now_ms()), BRENVO_STATUS_OK);
    c.app.run(10000, [&] { return c.app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call) && sipp.exit_code(); });
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();

    std::vector<capi_app::App::MediaDatagram> out, in;
    std::size_t sent_before_hangup = 0;
    for (std::size_t i = 0; i < c.app.media_log.size(); ++i) {
        const auto& d = c.app.media_log[i];
        (d.outgoing ? out : in).push_back(d);
        if (d.outgoing && i < logged_before_hangup) ++sent_before_hangup;
    }
    const auto sent = read_packets(out);
    ASSERT_EQ(sent.size(), out.size());
    std::size_t rtp_before_hangup = 0;
    std::set<std::string> ssrcs;
    const PacketReading* previous = nullptr;
    const unsigned long long step = info.frame_samples * info.clock_rate / info.sample_rate;
    std::vector<std::string> reports;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const PacketReading& p = sent[i];
        EXPECT_TRUE(!p.rtp.empty() || !p.rtcp_types.empty()) << "datagram " << i << " is neither RTP nor RTCP";
        if (!p.rtp.empty()) {
            ssrcs.insert(p.rtp[0]);
            EXPECT_EQ(number(p.rtp[3]), info.payload_type);
            if (previous != nullptr) {
                EXPECT_EQ((number(previous->rtp[1]) + 1) % 65536, number(p.rtp[1])) << "datagram " << i;
                EXPECT_EQ((number(previous->rtp[2]) + step) % (1ULL << 32), number(p.rtp[2])) << "datagram " << i;
            }
            previous = &p;
            if (i < sent_before_hangup) ++rtp_before_hangup;
        }
        for (std::size_t k = 0; k < p.rtcp_types.size(); ++k) reports.push_back(p.rtcp_types[k]);
        for (const std::string& sender : p.rtcp_sender) {
            ASSERT_FALSE(ssrcs.empty());
            EXPECT_EQ(number(sender), number(*ssrcs.begin()));
        }
        for (const std::string& count : p.sender_packets) EXPECT_LE(number(count), stats.packets_sent);
    }
    EXPECT_EQ(ssrcs.size(), 1U);
    EXPECT_GT(rtp_before_hangup, 100U);
    // Every RTP packet sent by the time of the statistics, counted once each.
    EXPECT_EQ(rtp_before_hangup, stats.packets_sent);
    EXPECT_EQ(info.payload_type, 0U);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), "200") << "the first report is a sender report";
    EXPECT_EQ(reports.back(), "203") << "the last is a goodbye: " << ::testing::PrintToString(reports);

    // What came back, as tshark and as brenvo_media_receive sorted it.
    ASSERT_FALSE(in.empty()) << "sipp echoed nothing";
    const auto echoed = read_packets(in);
    ASSERT_EQ(echoed.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const PacketReading& p = echoed[i];
        const std::uint32_t outcome = in[i].outcome;
        if (!p.rtp.empty()) {
            EXPECT_TRUE(outcome == 1 || outcome == 2) << "RTP echo " << i << " sorted as " << outcome;
        } else if (!p.rtcp_types.empty()) {
            const bool goodbye = std::find(p.rtcp_types.begin(), p.rtcp_types.end(), "203") != p.rtcp_types.end();
            EXPECT_EQ(outcome, goodbye ? 4U : 3U) << "RTCP echo " << i;
        } else {
            ADD_FAILURE() << "tshark reads echo " << i << " as neither RTP nor RTCP; sorted as " << outcome;
        }
    }
}

}  // namespace
}  // namespace brenvo::test::capi_sipp
