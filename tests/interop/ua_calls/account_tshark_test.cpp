// tshark as a second, independent reader of what the agent sends: its
// REGISTER, SUBSCRIBE and PUBLISH, and the NOTIFYs of a transfer's progress
// with their message/sipfrag bodies, go into a pcap as UDP datagrams to port
// 5060; tshark must find no malformed frame and no expert warning, and read
// the fields our own parser reads (the sipfrag status lines among them).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../ua/agent_pair.h"
#include "../../ua/transfer/fixtures.h"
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

// An absent header gives an empty string, which is also what tshark prints for a field it did not
// find, so the two sides compare equal.
std::string header_of(const RawMessage& m, std::string_view name) {
    return std::string(message::header_value(m, builder::header_name_of(name)).value_or(""));
}

std::string tag_of(const std::string& from) {
    const auto at = from.find(";tag=");
    return at == std::string::npos ? "" : from.substr(at + 5);
}

// The capture file links the methods: write must run before expect_clean or read, which start
// tshark on that file, and the destructor deletes it.
struct Tshark {
    std::string program = brenvo::test::sip::tshark_program();
    std::string file = brenvo::test::temp_path("agent_tshark.pcap");
    ~Tshark() { std::filesystem::remove(file); }

    // One text becomes one datagram, so frames follow the order of texts and the lines from read
    // can be compared by position. The stream closes on return, which puts the bytes on disk
    // before tshark opens the file; a second write replaces the first.
    void write(const std::vector<std::string>& texts) {
        std::vector<brenvo::test::pcap::Datagram> datagrams;
        for (const auto& t : texts) datagrams.push_back({5060, std::vector<std::uint8_t>(t.begin(), t.end())});
        const auto bytes = brenvo::test::pcap::file(datagrams);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The -n option turns off name resolution, so the output does not depend on the machine's
    // network.
    std::string base() const { return program + " -n -r " + file; }
    // No malformed frame, no expert note of warning or error.
    void expect_clean() const {
        EXPECT_EQ(brenvo::test::run_output(base() + " -Y '_ws.malformed || _ws.expert.severity >= warning' -T fields "
                                                    "-e frame.number -e _ws.expert.message 2>/dev/null"),
                  "");
        // The expert summary prints a heading such as "Errors (2)" just for the severities that
        // occurred, so neither heading may appear. Standard error is merged in here, so it shows
        // in the failure message.
        const std::string expert = brenvo::test::run_output(base() + " -q -z expert 2>&1");
        EXPECT_EQ(expert.find("Errors ("), std::string::npos) << expert;
        EXPECT_EQ(expert.find("Warns ("), std::string::npos) << expert;
    }
    // One line per frame the display filter matches: the fields joined by '|'.
    std::vector<std::string> read(const std::string& filter, const std::string& fields) const {
        // The filter stands between single quotes for the shell, so strings inside it need double
        // quotes, as in the NOTIFY filter below.
        const std::string out = brenvo::test::run_output(base() + " -Y '" + filter + "' -T fields -E separator='|' " +
                                                         fields + " 2>/dev/null");
        std::vector<std::string> lines;
        // Splits at newlines: "a\nb\n" gives "a" and "b", with no empty line at the end, and a
        // last line without a newline is still kept. Empty lines in between count as frames with
        // no values.
        for (std::size_t at = 0; at < out.size();) {
            std::size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            lines.push_back(out.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }
};

TEST(AccountTshark, RegisterSubscribeAndPublishReadTheSameToTshark) {
    if (brenvo::test::sip::tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    // No server answers here; the agent's first transmissions are collected from memory, so no
    // network is needed.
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

    std::vector<std::string> texts;
    std::vector<std::string> expected;
    for (const auto& t : solo.sent()) {
        const std::string text(t.text());
        const RawMessage m = ua_wire(text);
        const std::string from = header_of(m, "From");
        // The order of these fields must match the -e list given to tshark below, and headers that
        // are absent leave an empty place between two bars.
        expected.push_back(std::string(m.method_text()) + "|" + header_of(m, "Call-ID") + "|" +
                           std::to_string(message::cseq(m)->number) + "|" + tag_of(from) + "|" + header_of(m, "Event") +
                           "|" + header_of(m, "Expires") + "|" + header_of(m, "Content-Type"));
        texts.push_back(text);
    }
    ASSERT_EQ(expected.size(), 3U);
    // The bar is part of the compared prefix, so the method must match whole and not just begin
    // the same way.
    EXPECT_EQ(expected[0].substr(0, 9), "REGISTER|");
    EXPECT_EQ(expected[1].substr(0, 10), "SUBSCRIBE|");
    EXPECT_EQ(expected[2].substr(0, 8), "PUBLISH|");

    Tshark t;
    t.write(texts);
    t.expect_clean();
    // The filter lets every SIP frame through, so comparing the whole lists also checks that
    // tshark took all three datagrams for SIP.
    EXPECT_EQ(t.read("sip", "-e sip.Method -e sip.Call-ID -e sip.CSeq.seq -e sip.from.tag -e sip.Event -e sip.Expires "
                            "-e sip.Content-Type"),
              expected);
}

// The far end REFERs its call here; the new call rings and is answered: the
// NOTIFYs say 100, 180 and 200 in sipfrag bodies, the last one terminated.
TEST(AccountTshark, TransferProgressNotifiesCarrySipfragTsharkReads) {
    if (brenvo::test::sip::tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    Transferee far;
    far.refer();
    // Accepting the REFER starts a new call to dave, whose INVITE and the first NOTIFY, the one
    // saying 100, are both picked up by the first take().
    ASSERT_TRUE(transfer::accept(far.agent, far.call, shared_text(kOwnOffer), Transferee::to_dave(), far.now()));
    std::vector<std::string> notifies;
    std::optional<RawMessage> invite;
    // This relies on far.sent() handing over just what was sent since the previous call; otherwise
    // the first NOTIFY would be counted three times and the size check below would fail.
    const auto take = [&] {
        for (const auto& q : far.sent()) {
            const std::string text(q.text());
            const RawMessage m = ua_wire(text);
            if (m.method_text() == "INVITE") invite = m;
            if (m.method_text() == "NOTIFY") notifies.push_back(text);
        }
    };
    take();
    // The INVITE is kept because both responses below are built from it, and each response makes
    // the agent send one more NOTIFY.
    ASSERT_TRUE(invite);
    far.respond(*invite, 180, "dave");
    take();
    far.respond(*invite, 200, "dave");
    take();
    ASSERT_EQ(notifies.size(), 3U);

    Tshark t;
    t.write(notifies);
    t.expect_clean();
    // The id parameter ties the NOTIFYs to their REFER by its CSeq number.
    const std::string event = "refer;id=" + std::to_string(far.cseq);
    EXPECT_EQ(t.read("sip.Method == \"NOTIFY\"", "-e sip.Event -e sip.Content-Type -e sipfrag.line"),
              (std::vector<std::string>{event + "|message/sipfrag;version=2.0|SIP/2.0 100 Trying",
                                        event + "|message/sipfrag;version=2.0|SIP/2.0 180 Ringing",
                                        event + "|message/sipfrag;version=2.0|SIP/2.0 200 OK"}));
}

}  // namespace
}  // namespace brenvo::agent::test
