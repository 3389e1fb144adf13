// tshark as a second, independent SIP parser: requests and responses written by
// the serializer (several methods, bodies, a multipart body, the compact
// rewrite) go into a pcap as UDP datagrams to port 5060; tshark must find no
// malformed frame and no expert warning, and read the same method, status,
// Call-ID, CSeq, Content-Length, header element counts and tags as our parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <unistd.h>

#include "../command.h"
#include "../pcap.h"
#include "core/message/address.h"
#include "core/message/builder.h"
#include "core/message/compact.h"
#include "core/message/header_grammar.h"
#include "core/message/multipart.h"
#include "core/message/parser.h"
#include "core/message/request.h"
#include "core/message/response.h"

namespace brenvo {
namespace {

using message::HeaderName;
using message::RawMessage;
using Tag = HeaderName::Tag;

// tshark hands UDP traffic on this port to its SIP dissector by default, so the commands below
// need no decode option.
constexpr std::uint16_t kSipPort = 5060;

// Gives an empty path both when no tshark was configured and when the configured file is gone;
// SetUp skips the test on either.
std::string tshark_path() {
    std::string configured = BRENVO_TSHARK;
    if (!configured.empty() && std::filesystem::exists(configured)) return configured;
    return {};
}

// The fields compared, in order; the ones marked count are compared by how
// many occurrences each side sees.
struct Field {
    // Passed to tshark after -e as it stands.
    const char* tshark;
    bool count;
};
// The order is shared with ours(), which pushes one value per entry at the same position. A field
// added here needs its counterpart there, or the two vectors no longer line up.
const Field kFields[] = {
    {"sip.Method", false},      {"sip.Status-Code", false},    {"sip.Call-ID", false},        {"sip.CSeq.seq", false},
    {"sip.CSeq.method", false}, {"sip.Content-Length", false}, {"sip.Max-Forwards", false},   {"sip.from.tag", false},
    {"sip.to.tag", false},      {"sip.Content-Type", false},   {"sip.Via.branch", true},      {"sip.Route", true},
    {"sip.Record-Route", true}, {"sip.Contact", true},         {"mime_multipart.part", true},
};
// Stands between repeated values of one field. A comma could be part of a header value and would
// spoil the counts, so the messages below must keep this character out of counted fields.
constexpr char kAggregator = '^';

// A header that is absent and one without a tag both give an empty string, like tshark's empty
// cell. One that doesn't parse gives "?", so that it shows up as a difference and isn't taken for
// a missing tag.
std::string tag_of(const RawMessage& m, Tag tag) {
    const auto v = message::header_value(m, tag);
    if (!v) return "";
    const auto na = message::header::parse_name_addr(*v);
    if (!na) return "?";
    const auto t = message::header::tag_param(*na);
    return t ? t->into_string() : "";
}

// Counts values rather than header lines: a single Via line with two comma-separated entries
// counts as two, and a header that is absent as zero.
std::size_t elements(const RawMessage& m, Tag tag) {
    std::size_t n = 0;
    message::HeaderElements walk(m, tag);
    while (message::next_header_element(walk)) ++n;
    return n;
}

// Our own reading of the same fields.
std::vector<std::string> ours(const RawMessage& m) {
    std::vector<std::string> out;
    out.emplace_back(m.method_text());
    // Empty for a request, because tshark leaves the status cell of a request empty too.
    out.push_back(m.response() ? std::to_string(m.response()->code.value) : "");
    out.emplace_back(message::header::trim_lws(message::header_value(m, Tag::CallId).value_or("")));
    // A CSeq that is missing or unreadable puts "?" in both places, which keeps the later
    // positions where kFields expects them.
    const auto cseq = message::header::parse_cseq(message::header_value(m, Tag::CSeq).value_or(""));
    out.push_back(cseq ? std::to_string(cseq->number) : "?");
    out.push_back(cseq ? std::string(cseq->method.text()) : "?");
    out.emplace_back(message::header_value(m, Tag::ContentLength).value_or(""));
    out.emplace_back(message::header_value(m, Tag::MaxForwards).value_or(""));
    out.push_back(tag_of(m, Tag::From));
    out.push_back(tag_of(m, Tag::To));
    out.emplace_back(message::header_value(m, Tag::ContentType).value_or(""));
    // The counts are written as decimal text, with "0" for none, in the form that check() gives to
    // tshark's cells.
    out.push_back(std::to_string(elements(m, Tag::Via)));
    out.push_back(std::to_string(elements(m, Tag::Route)));
    out.push_back(std::to_string(elements(m, Tag::RecordRoute)));
    out.push_back(std::to_string(elements(m, Tag::Contact)));
    std::size_t parts = 0;
    if (const auto type = message::header_value(m, Tag::ContentType)) {
        const auto media = message::header::parse_media_type(*type);
        if (media && message::header::iequals(media->type, "multipart")) {
            // A multipart body that doesn't parse fails here and leaves parts at 0, so the
            // comparison of the counts can show it as well.
            const auto body = message::multipart::parse_body(*media, m.body());
            EXPECT_TRUE(body.has_value());
            if (body) parts = body->parts.size();
        }
    }
    out.push_back(std::to_string(parts));
    return out;
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, by)) out.push_back(piece);
    // std::getline yields nothing after a final separator, so the last empty piece is added by
    // hand: "a|b|" gives three pieces. Otherwise a row whose last field is empty would come out
    // one cell short. An empty text gives no pieces at all.
    if (!text.empty() && text.back() == by) out.emplace_back();
    return out;
}

// SetUp finds tshark and makes the directory, check() writes the capture there and runs tshark on
// it, and TearDown clears up. A test only has to collect its messages and call check() once.
class TsharkReadsOurSip : public testing::Test {
protected:
    void SetUp() override {
        tshark_ = tshark_path();
        if (tshark_.empty()) GTEST_SKIP() << "tshark is not installed";
        // The hash of the test name and the process id keep captures of different tests and of
        // parallel runs apart.
        dir_ =
            std::filesystem::temp_directory_path() /
            ("brenvo-sip-interop-" +
             std::to_string(std::hash<std::string>{}(testing::UnitTest::GetInstance()->current_test_info()->name())) +
             "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // TearDown also runs after a skip in SetUp, when dir_ was never set.
        if (!dir_.empty()) {
            std::error_code ec;
            // Setting BRENVO_KEEP_CAPTURE leaves the capture in place for a look at a failing
            // frame. The error_code overload keeps a failed removal from throwing.
            if (!std::getenv("BRENVO_KEEP_CAPTURE")) std::filesystem::remove_all(dir_, ec);
        }
    }

    // Reads pcap_, so it is of use only after check() has set that path. The quotes keep a path
    // with spaces in one piece.
    std::string base_command() const { return "'" + tshark_ + "' -n -r '" + pcap_.string() + "'"; }

    // Writes the capture and checks every frame against our reading.
    void check(const std::vector<RawMessage>& messages) {
        std::vector<test::pcap::Datagram> datagrams;
        for (const auto& m : messages) {
            datagrams.push_back({kSipPort, std::vector<std::uint8_t>(m.bytes().begin(), m.bytes().end())});
        }
        pcap_ = dir_ / "capture.pcap";
        const auto bytes = test::pcap::file(datagrams);
        // The unnamed stream closes at the end of the statement, so the capture is complete when
        // tshark opens it.
        std::ofstream(pcap_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

        // The filter lets through only frames that are malformed or have an expert item of warning
        // level or above, so the right output is no output, and any row names the frame and the
        // message.
        const std::string bad =
            test::run_output(base_command() +
                             " -Y '_ws.malformed || _ws.expert.severity >= warning' -T fields -e frame.number "
                             "-e _ws.expert.message 2>/dev/null");
        EXPECT_EQ(bad, "") << bad;
        // Asks for tshark's own summary of the whole capture, this time with stderr included and
        // no display filter. Notes and chats may appear; only the headings for errors and warnings
        // and the word Malformed count as failures.
        const std::string expert = test::run_output(base_command() + " -q -z expert 2>&1");
        EXPECT_EQ(expert.find("Errors ("), std::string::npos) << expert;
        EXPECT_EQ(expert.find("Warns ("), std::string::npos) << expert;
        EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;

        // The separator is quoted because the shell would take a bare | for a pipe. The request
        // line and status line come first, so the entries of kFields start at cell 2.
        std::string cmd = base_command() +
                          " -T fields -E 'separator=|' -E occurrence=a -E aggregator=" + std::string(1, kAggregator) +
                          " -e sip.Request-Line -e sip.Status-Line";
        for (const auto& f : kFields) cmd += std::string(" -e ") + f.tshark;
        const auto lines = split(test::run_output(cmd + " 2>/dev/null"), '\n');
        // Not an equality: the newline after the last row makes split() add one empty piece, so 18
        // rows give 19.
        ASSERT_GE(lines.size(), messages.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto cells = split(lines[i], '|');
            // Two start-line cells and 15 fields make 17. A value that contained the separator
            // would shift the later cells, and it is caught here.
            ASSERT_EQ(cells.size(), 2 + std::size(kFields)) << lines[i];
            // A request has only the first cell and a response only the second, so joined they are
            // the start line of the message.
            SCOPED_TRACE(cells[0] + cells[1]);
            EXPECT_FALSE(cells[0].empty() && cells[1].empty()) << "frame " << i + 1 << " not read as SIP";
            std::vector<std::string> theirs;
            for (std::size_t f = 0; f < std::size(kFields); ++f) {
                const std::string& cell = cells[2 + f];
                // Occurrences are one more than the separators between them: "a^b" counts as 2 and
                // an empty cell as 0.
                theirs.push_back(
                    kFields[f].count
                        ? std::to_string(cell.empty() ? 0 : std::count(cell.begin(), cell.end(), kAggregator) + 1)
                        : cell);
            }
            EXPECT_EQ(theirs, ours(messages[i])) << as_text(messages[i].bytes());
        }
    }

    std::string tshark_;
    std::filesystem::path dir_;
    std::filesystem::path pcap_;
};

// Aborts on an error, since there is no message to return. The expectation before it prints the
// builder's error first.
RawMessage must(Result<RawMessage, message::BuildError> r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
    if (!r) std::abort();
    return std::move(*r);
}

// Dereferenced during static initialization, so the literal has to parse.
const SocketAddress kServer = *SocketAddress::parse("192.0.2.2:5060");
constexpr std::string_view kSdp =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

// The target serves as both the request URI and the To address. From and To are given without tags
// here; the identifiers of the dialog come in through write_spec().
builder::RequestSpec spec_for(message::Method method, std::string_view target) {
    auto uri = uri::parse_owned(target);
    EXPECT_TRUE(uri.has_value());
    auto spec = builder::request_new(method, std::move(*uri), 0, kServer);
    spec = builder::request_with_to(std::move(spec), fmt::format("<{}>", target));
    return builder::request_with_from(std::move(spec), "\"Alice\" <sip:alice@example.com>");
}

RawMessage write_spec(const builder::RequestSpec& spec, std::string_view branch,
                      std::span<const builder::ExtraHeader> own = {}) {
    // The caller gives each message a different branch, so that tshark sees separate transactions.
    // The tag a1b2c3 and the long Call-ID in the context are the same for every request, and the
    // BYE at the end of the test repeats both to belong to the INVITE's dialog.
    const std::string via = fmt::format("SIP/2.0/UDP 192.0.2.1:5060;branch={};rport", branch);
    const builder::RequestContext context{via, "a1b2c3", "0123456789abcdef0123456789abcdef", "replaces, 100rel", own};
    auto out = builder::request_from_spec(spec, context);
    EXPECT_TRUE(out.has_value());
    return must(builder::write_request(std::move(*out)));
}

// A received INVITE, as a proxy chain would deliver it.
constexpr std::string_view kReceivedInvite =
    "INVITE sip:bob@192.0.2.2 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1, SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKa1;rport=5060\r\n"
    "Record-Route: <sip:proxy.example.com;lr>\r\n"
    "Record-Route: <sip:edge.example.com;lr>\r\n"
    "Max-Forwards: 69\r\n"
    "From: \"Alice\" <sip:alice@example.com>;tag=a1b2c3\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Call-ID: received-1@192.0.2.1\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.1:5060>\r\n"
    "Content-Length: 0\r\n\r\n";

TEST_F(TsharkReadsOurSip, RequestsResponsesBodiesAndCompactForms) {
    using M = message::Method::Tag;
    // Holds the messages in the order of their frames. The INVITE has to stay at index 0, because
    // the compact loop at the end treats that index differently.
    std::vector<RawMessage> messages;

    // An initial INVITE with SDP, a Route and a Contact.
    auto invite_spec = spec_for({M::Invite, {}}, "sip:bob@example.com");
    invite_spec = builder::request_add_route(std::move(invite_spec), "<sip:proxy.example.com;lr>");
    invite_spec = builder::request_with_contact(std::move(invite_spec), "<sip:alice@192.0.2.1:5060>");
    invite_spec = builder::request_add_header(std::move(invite_spec), Tag::Allow, "INVITE, ACK, BYE, CANCEL, OPTIONS");
    // Chosen so that the BYE further down can go on with 102, as requests in one dialog need
    // rising numbers.
    invite_spec.cseq = 101;
    invite_spec = builder::request_with_body(std::move(invite_spec), "application/sdp", SharedBytes(as_bytes(kSdp)));
    // Kept under its own name because the CANCEL below is derived from it.
    const RawMessage invite = write_spec(invite_spec, "z9hG4bKinvite1");
    messages.push_back(invite);

    // REGISTER with credentials and no body.
    auto reg = spec_for({M::Register, {}}, "sip:example.com");
    reg = builder::request_with_contact(std::move(reg), "<sip:alice@192.0.2.1:5060>;expires=3600");
    reg = builder::request_add_header(std::move(reg), Tag::Expires, "3600");
    // Handed over as an extra header of the request; the array lives until write_spec() has
    // written the message.
    const builder::ExtraHeader credentials[] = {
        {"Authorization",
         "Digest username=\"alice\", realm=\"example.com\", nonce=\"abc\", uri=\"sip:example.com\", "
         "response=\"0123456789abcdef0123456789abcdef\""}};
    messages.push_back(write_spec(reg, "z9hG4bKreg1", credentials));

    // MESSAGE with a multipart body.
    const std::vector<message::MultipartPartSpec> parts = {{"text/plain", "hello", std::nullopt, std::nullopt},
                                                  {"application/sdp", kSdp, std::nullopt, "part2@example.com"}};
    // Two parts, so both readers must count 2 here and 0 for the messages whose body isn't
    // multipart.
    const auto multipart = message::multipart::write("mixed", parts);
    ASSERT_TRUE(multipart.has_value());
    auto msg = spec_for({M::Message, {}}, "sip:bob@example.com");
    // The content type comes from the multipart writer, because it has to name the same boundary
    // that the body uses.
    msg = builder::request_with_body(std::move(msg), multipart->content_type, SharedBytes(as_bytes(multipart->body)));
    messages.push_back(write_spec(msg, "z9hG4bKmsg1"));

    // An extension method with the smallest header set.
    messages.push_back(write_spec(spec_for({M::Extension, "FROBNICATE"}, "sip:bob@example.com"), "z9hG4bKext1"));

    // Responses to a received INVITE: 180, 200 with SDP and Contact, 486.
    std::vector<message::HeaderSpan> spans;
    const auto received = message::parse(as_bytes(kReceivedInvite), spans);
    ASSERT_TRUE(received.has_value());
    // write_response_for() works from a RawMessage like the ones this test collects, so the parse
    // result is converted once and used for all three responses. Its two Via entries and two
    // Record-Route lines give the element counts something above one to compare.
    const RawMessage request = to_shared(*received);
    messages.push_back(
        must(builder::write_response_for(request, builder::ResponseSpec(message::StatusCode{180}), "b0b")));
    auto ok =
        builder::response_with_contact(builder::ResponseSpec(message::StatusCode{200}), "<sip:bob@192.0.2.2:5060>");
    ok = builder::response_with_body(std::move(ok), "application/sdp", SharedBytes(as_bytes(kSdp)));
    const RawMessage answer = must(builder::write_response_for(request, ok, "b0b"));
    messages.push_back(answer);
    // The phrase differs from the usual one for 486, so the writer is also tried with a reason
    // text of the caller's choice.
    messages.push_back(must(builder::write_response_for(
        request, builder::response_with_reason(builder::ResponseSpec(message::StatusCode{486}), "Busy Here Now"),
        "b0b")));

    // CANCEL of the INVITE, and a BYE inside the dialog.
    messages.push_back(must(builder::cancel_from_invite(invite, "SIP;cause=487;text=\"cancelled\"")));
    // Continues the dialog of the INVITE: same From tag and Call-ID, a CSeq one higher, and in To
    // the b0b that the responses above were given. The route set has two entries, which must count
    // as two Route elements.
    builder::DialogRequestTemplate bye;
    bye.method = "BYE";
    bye.request_uri = "sip:bob@192.0.2.2:5060";
    bye.from = "\"Alice\" <sip:alice@example.com>;tag=a1b2c3";
    bye.to = "<sip:bob@example.com>;tag=b0b";
    bye.call_id = builder::shared_text("0123456789abcdef0123456789abcdef");
    bye.cseq = 102;
    bye.route_set = {"<sip:proxy.example.com;lr>", "<sip:edge.example.com;lr>"};
    messages.push_back(must(
        builder::write_dialog_request("SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKbye1", bye, nullptr, std::nullopt)));

    // The compact rewrite must read the same.
    const std::size_t written = messages.size();
    for (std::size_t i = 0; i < written; ++i) {
        // Allow was added by this test to the INVITE alone, so only index 0 passes it to the
        // rewrite. It isn't among kFields, so the comparison doesn't depend on what happens to
        // that header.
        const HeaderName allow[] = {Tag::Allow};
        messages.push_back(must(message::compact_rewrite(
            messages[i], i == 0 ? std::span<const HeaderName>(allow) : std::span<const HeaderName>())));
        // Strictly smaller, since every message has headers with a one-letter form, such as Via,
        // From, To and Call-ID.
        EXPECT_LT(messages.back().bytes().size(), messages[i].bytes().size());
    }
    // Nine messages and their nine rewrites go into one capture, so the rewrite of frame 1 is
    // frame 10. Each is compared with our own reading of the same bytes.
    check(messages);
}

}  // namespace
}  // namespace brenvo
