// RFC 4475's INVITEs that no call can come of, sent byte for byte to the
// agent's socket: a body of a type it does not know is refused with 415 and
// the types it takes (section 3.3.1), a request accepting no type it can answer
// in with 406 (section 3.3.2). Each answer goes to the packet's source at the
// Via's port (RFC 3261 section 18.2.2) and tshark reads it without a flagged
// frame.

#include <fmt/format.h>

#include <filesystem>
#include <iterator>

#include "sipp_far_end.h"

namespace brenvo::test::ua_interop {
namespace {

std::string torture(std::string_view name) {
    const auto path = std::filesystem::path(BRENVO_TEST_DATA) / "sip-torture" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TortureInvites, RefusedWithTheStatusTheirBodiesCallFor) {
    if (tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    struct Case {
        const char* file;
        const char* status;
        const char* accept;  // the Accept field tshark reads in the answer
    };
    const Case cases[] = {
        {"invut.dat", "415", "application/sdp"},
        {"sdp01.dat", "406", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        AgentHarness h;
        agent::AccountRecord a;
        a = std::move(a).with_contact_uri("sip:user@" + h.local.to_string());
        a = std::move(a).with_address_of_record(*uri::parse_owned("sip:user@example.com"));
        a.from = "<sip:user@example.com>";
        h.agent().accounts.emplace(agent::take(h.agent().next.accounts), std::move(a));

        const std::string request = torture(c.file);
        ASSERT_FALSE(request.empty());
        lb::Socket far = lb::udp_socket();
        ASSERT_TRUE(lb::send_to(far, h.local, as_bytes(request)));
        const std::string final_prefix = fmt::format("SIP/2.0 {} ", c.status);
        h.run(3000, [&] { return !h.sent_of(final_prefix).empty(); });

        // A 100 may come first (RFC 3261 section 17.2.1); nothing else does.
        const auto answers = h.sent_of(final_prefix);
        ASSERT_FALSE(answers.empty());
        for (const auto* s : h.sent_of("SIP/2.0 ")) {
            EXPECT_TRUE(s->text.rfind(final_prefix, 0) == 0 || s->text.rfind("SIP/2.0 100 ", 0) == 0) << s->text;
        }
        // Neither sent-by names a port: the packet's source address at port 5060.
        EXPECT_EQ(answers[0]->to, SocketAddress(IpAddress::v4(127, 0, 0, 1), 5060));
        EXPECT_TRUE(h.agent().calls.empty());
        EXPECT_TRUE(h.all<agent::ev::IncomingCall>().empty());

        const std::string& answer = answers[0]->text;
        const std::string to = header_of(answer, "To");
        ASSERT_NE(to.find(";tag="), std::string::npos) << to;
        const TsharkReading read =
            tshark_read({answer}, {"sip.Status-Code", "sip.Accept", "sip.Call-ID", "sip.CSeq", "sip.to.tag"});
        EXPECT_EQ(read.fields, fmt::format("{}|{}|{}|{}|{}\n", c.status, c.accept, header_of(request, "Call-ID"),
                                           header_of(request, "CSeq"), to.substr(to.find(";tag=") + 5)));
        EXPECT_EQ(read.flagged, "");
    }
}

}  // namespace
}  // namespace brenvo::test::ua_interop
