// tshark as a second, independent reader of what an account sends: the
// agent's REGISTER, SUBSCRIBE and PUBLISH go into a pcap as UDP datagrams to
// port 5060; tshark must find no malformed frame and no expert warning, and
// read the method, Call-ID, CSeq number, From tag, Event, Expires and
// Content-Type our own parser reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../ua/agent_pair.h"
#include "../command.h"
#include "../pcap.h"
#include "../../temp_path.h"
#include "../sip_harness.h"
#include "core/message/typed.h"
#include "ua/accounts.h"
#include "ua/publish.h"
#include "ua/registration.h"
#include "ua/subscription.h"

namespace brenvo::agent::test {
namespace {

std::string header_of(const RawMessage& m, std::string_view name) {
    return std::string(message::header_value(m, builder::header_name_of(name)).value_or(""));
}

std::string tag_of(const std::string& from) {
    const auto at = from.find(";tag=");
    return at == std::string::npos ? "" : from.substr(at + 5);
}

TEST(AccountTshark, RegisterSubscribeAndPublishReadTheSameToTshark) {
    const std::string tshark = brenvo::test::sip::tshark_program();
    if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
    SoloAgent solo;
    AccountRecord r = accounts::new_record(*uri::parse_owned("sip:alice@example.com"),
                                           *uri::parse_owned("sip:alice@192.0.2.1:5060"),
                                           *uri::parse_owned("sip:example.com"), ua_addr("198.51.100.7:5060"), 0,
                                           std::nullopt);
    const AccountId id = accounts::add(solo.agent, std::move(r));
    ASSERT_TRUE(registration::register_account(solo.agent, id, solo.now()));
    ASSERT_TRUE(subscription::subscribe(
        solo.agent, id, subscription::request_new(*uri::parse_owned("sip:bob@example.com"), "presence"), solo.now()));
    brenvo::Presence p;
    p.entity = "sip:alice@example.com";
    p.tuples.push_back(presence::new_tuple("t1", Basic::Open));
    ASSERT_TRUE(agent::publish_presence(solo.agent, id, p, solo.now()));

    std::vector<brenvo::test::pcap::Datagram> datagrams;
    std::vector<std::string> expected;
    for (const auto& t : solo.sent()) {
        const std::string text(t.text());
        const RawMessage m = ua_wire(text);
        const std::string from = header_of(m, "From");
        expected.push_back(std::string(m.method_text()) + "|" + header_of(m, "Call-ID") + "|" +
                           std::to_string(message::cseq(m)->number) + "|" + tag_of(from) + "|" + header_of(m, "Event") +
                           "|" + header_of(m, "Expires") + "|" + header_of(m, "Content-Type"));
        datagrams.push_back({5060, std::vector<std::uint8_t>(text.begin(), text.end())});
    }
    ASSERT_EQ(expected.size(), 3U);
    EXPECT_EQ(expected[0].substr(0, 9), "REGISTER|");
    EXPECT_EQ(expected[1].substr(0, 10), "SUBSCRIBE|");
    EXPECT_EQ(expected[2].substr(0, 8), "PUBLISH|");

    const std::string file = brenvo::test::temp_path("account_tshark.pcap");
    {
        const auto bytes = brenvo::test::pcap::file(datagrams);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string base = tshark + " -n -r " + file;
    EXPECT_EQ(brenvo::test::run_output(base + " -Y '_ws.malformed || _ws.expert.severity >= warning' -T fields "
                                              "-e frame.number -e _ws.expert.message 2>/dev/null"),
              "");
    const std::string expert = brenvo::test::run_output(base + " -q -z expert 2>&1");
    EXPECT_EQ(expert.find("Errors ("), std::string::npos) << expert;
    EXPECT_EQ(expert.find("Warns ("), std::string::npos) << expert;
    const std::string read = brenvo::test::run_output(
        base + " -Y sip -T fields -E separator='|' -e sip.Method -e sip.Call-ID -e sip.CSeq.seq -e sip.from.tag "
               "-e sip.Event -e sip.Expires -e sip.Content-Type 2>/dev/null");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < read.size();) {
        std::size_t end = read.find('\n', at);
        if (end == std::string::npos) end = read.size();
        lines.push_back(read.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(lines, expected);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace brenvo::agent::test
