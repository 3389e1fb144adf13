// sipp as a presence server against the agent's publication (423 with
// Min-Expires, a SIP-ETag, 412 to a modification, the removal, 489), and as
// the collector of an end-of-call quality report.

#include <set>
#include <string>

#include "agent_harness.h"
#include "ua/accounts.h"
#include "ua/call/caller_info.h"
#include "ua/call/record.h"
#include "ua/publish.h"
#include "ua/quality_report.h"

namespace brenvo::test::ua_interop {
namespace {

// One PUBLISH per sipp call: an Expires 0 removal is accepted; a request not
// yet asking 7200 s is answered 423 with Min-Expires 7200; one asking 7200 s is
// accepted, unless it carries SIP-If-Match, which is answered 412 (as after a
// server restart).
std::string presence_server() {
    // A nop with a test jumps to its next label when that variable was set, and check_it false
    // lets a request without a match go on. Zero is tested first, so a removal reaches label 2 and
    // the 200 even though it carries SIP-If-Match. An Expires of 3600 sets neither zero nor big
    // and falls through to the 423; 7200 with SIP-If-Match goes to label 1, then to label 3 and
    // the 412. The tag is numbered by the sipp call, counted from 1.
    return sipp_scenario(
        "presence",
        "  <recv request=\"PUBLISH\">\n"
        "    <action>\n"
        "      <ereg regexp=\"SIP-If-Match:\" search_in=\"msg\" check_it=\"false\" assign_to=\"match\"/>\n"
        "      <ereg regexp=\"Expires: 7200\" search_in=\"msg\" check_it=\"false\" assign_to=\"big\"/>\n"
        "      <ereg regexp=\"Expires: 0\" search_in=\"msg\" check_it=\"false\" assign_to=\"zero\"/>\n"
        "    </action>\n"
        "  </recv>\n"
        "  <nop test=\"zero\" next=\"2\"/>\n"
        "  <nop test=\"big\" next=\"1\"/>\n" +
            sipp_reply("423 Interval Too Brief", "      Min-Expires: 7200\n") +
            "  <nop next=\"4\"/>\n"
            "  <label id=\"1\"/>\n"
            "  <nop test=\"match\" next=\"3\"/>\n"
            "  <label id=\"2\"/>\n" +
            sipp_reply("200 OK", "      SIP-ETag: et[call_number]\n      Expires: 7200\n") +
            "  <nop next=\"4\"/>\n"
            "  <label id=\"3\"/>\n" +
            sipp_reply("412 Conditional Request Failed") + "  <label id=\"4\"/>\n");
}

// The note is the one part that differs between two presences made here, so searching a PUBLISH
// body for its text tells which version was sent.
brenvo::Presence presence_of(std::string_view note) {
    brenvo::Presence p;
    p.entity = "sip:alice@example.com";
    p.tuples.push_back(presence::new_tuple("t1", Basic::Open));
    p.notes.push_back(presence::new_note(std::string(note)));
    return p;
}

// Three application calls become five requests: the agent answers the 423 and the 412 by itself
// with a new PUBLISH, and the application hears just the final outcome. The waits between the
// calls keep the server's call numbers, and so the tags, predictable.
TEST(SippPresenceServer, IntervalEntityTagPreconditionAndRemoval) {
    if (sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h(500);  // a long T1: a retransmission reaching sipp after its call would start another
    const std::uint16_t port = free_port();
    Sipp::Options o(presence_server(), port);
    // This must equal the number of requests expected (answered 423, 200, 412, 200, 200), because
    // sipp exits by itself after that many calls and the test waits for that exit.
    o.calls = 5;
    Sipp sipp("presence", o);
    ASSERT_TRUE(wait_udp_bound(port));
    const SocketAddress server(IpAddress::v4(127, 0, 0, 1), port);
    const auto account = accounts::add(
        h.agent(), accounts::new_record(*uri::parse_owned("sip:alice@example.com"),
                                        *uri::parse_owned("sip:alice@" + h.local.to_string()),
                                        *uri::parse_owned("sip:" + server.to_string()), server, 0, std::nullopt));
    // Past events stay in the harness, so n is a running total, not a number of new events. It is
    // captured by value because the returned predicate outlives this call.
    const auto published = [&](std::size_t n) {
        return [&h, n] { return h.all<agent::ev::Publication>().size() >= n; };
    };

    auto handle = agent::publish_presence(h.agent(), account, presence_of("first"), h.now());
    ASSERT_TRUE(handle) << handle.error().message();
    h.run(5000, published(1));
    // The first event has brought the tag et2 by now, so this goes out as a modification carrying
    // it, which the server answers 412.
    auto again = agent::publish_presence(h.agent(), account, presence_of("second"), h.now());
    ASSERT_TRUE(again);
    // A second presence for the same account updates the existing publication instead of opening
    // another.
    EXPECT_EQ(*again, *handle);
    h.run(5000, published(2));
    ASSERT_TRUE(agent::unpublish_presence(h.agent(), *handle, h.now()));
    h.run(5000, published(3));
    h.run(5000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

    std::vector<publish::PublicationEvent> got;
    // The get_if pointers below point into got, so it must not change after this loop.
    for (const auto& e : h.all<agent::ev::Publication>()) got.push_back(e.event->event);
    ASSERT_EQ(got.size(), 3U);
    const auto* first = std::get_if<publish::Published>(&got[0]);
    ASSERT_NE(first, nullptr);
    // The first sipp call answered 423 and gave no tag; the second accepted the request, hence
    // et2.
    EXPECT_EQ(first->etag, "et2");
    EXPECT_EQ(first->expires, Duration::from_secs(7200));
    const auto* second = std::get_if<publish::Published>(&got[1]);
    ASSERT_NE(second, nullptr);
    // The third call answered 412, so the tag comes from the fourth, hence et4.
    EXPECT_EQ(second->etag, "et4");
    EXPECT_TRUE(std::holds_alternative<publish::Removed>(got[2]));

    // Initial, Initial at 7200 s, Modify, a fresh Initial after the 412, Remove.
    // Each request once: on a loaded machine T1 may pass before sipp answers.
    std::vector<const Sent*> sent;
    // A retransmission repeats its Via with the same branch, while a new transaction has a new
    // one. Inserting the Via therefore fails for repeats, and sent keeps the first copy of each
    // request in sending order.
    std::set<std::string> branches;
    for (const auto* s : h.sent_of("PUBLISH ")) {
        if (branches.insert(header_of(s->text, "Via")).second) sent.push_back(s);
    }
    ASSERT_EQ(sent.size(), 5U);
    // Once the 423 has raised the interval to 7200 s, the later publications keep it. An empty
    // if_match means that the header is absent, and the removal has a tag but no body.
    const struct {
        const char* expires;
        std::string if_match;
        bool body;
    } expected[] = {{"3600", "", true}, {"7200", "", true}, {"7200", "et2", true}, {"7200", "", true}, {"0", "et4", false}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(header_of(sent[i]->text, "Expires"), expected[i].expires) << i;
        EXPECT_EQ(header_of(sent[i]->text, "SIP-If-Match"), expected[i].if_match) << i;
        EXPECT_EQ(header_of(sent[i]->text, "Event"), "presence") << i;
        EXPECT_EQ(header_of(sent[i]->text, "Content-Type") == "application/pidf+xml", expected[i].body) << i;
    }
    // The request after the 412 has to bring the whole current presence, since the server no
    // longer knows the earlier state.
    EXPECT_NE(sent[3]->text.find("second"), std::string::npos);
}

// The initialisers run in declaration order, so port must stay ahead of server, which is built
// from it. The account is added by the tests once sipp is listening.
struct Served {
    AgentHarness h{500};
    std::uint16_t port = free_port();
    SocketAddress server{IpAddress::v4(127, 0, 0, 1), port};
    agent::AccountId account = 0;

    // Returned by value, so that a test can change the record before adding it, as the collector
    // test does with its report URI.
    agent::AccountRecord record() const {
        return accounts::new_record(*uri::parse_owned("sip:alice@example.com"),
                                    *uri::parse_owned("sip:alice@" + h.local.to_string()),
                                    *uri::parse_owned("sip:" + server.to_string()), server, 0, std::nullopt);
    }
};

TEST(SippPresenceServer, BadEventEndsThePublicationsServerState) {
    if (sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    Served s;
    Sipp sipp("bad_event", Sipp::Options(sipp_scenario("bad_event", "  <recv request=\"PUBLISH\"/>\n" +
                                                                          sipp_reply("489 Bad Event")),
                                         s.port));
    ASSERT_TRUE(wait_udp_bound(s.port));
    s.account = accounts::add(s.h.agent(), s.record());
    // Success here means just that the request was started; the server's refusal arrives later as
    // an event.
    auto handle = agent::publish_presence(s.h.agent(), s.account, presence_of("x"), s.h.now());
    ASSERT_TRUE(handle);
    s.h.run(5000, [&] { return !s.h.all<agent::ev::Publication>().empty(); });
    s.h.run(5000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto got = s.h.all<agent::ev::Publication>();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].event->event,
              publish::PublicationEvent(publish::Failed{489, publish::PublishFailure::BadEvent}));
    // The publication stays in the table after the failure, or at() would throw, but it holds no
    // tag that a later request could refer to.
    EXPECT_FALSE(s.h.agent().publications.at(*handle).entity_tag);
}

TEST(SippQualityCollector, ReceivesOneCallTermReport) {
    if (sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    Served s;
    // The collector checks what RFC 6035 asks of the request before it accepts it.
    const std::string xml = sipp_scenario(
        "collector",
        "  <recv request=\"PUBLISH\">\n"
        "    <action>\n"
        "      <ereg regexp=\"Event: vq-rtcpxr\" search_in=\"msg\" check_it=\"true\" assign_to=\"e\"/>\n"
        "      <ereg regexp=\"Content-Type: application/vq-rtcpxr\" search_in=\"msg\" check_it=\"true\" "
        "assign_to=\"c\"/>\n"
        "      <ereg regexp=\"VQSessionReport: CallTerm\" search_in=\"body\" check_it=\"true\" assign_to=\"b\"/>\n"
        "      <ereg regexp=\"LocalMetrics:\" search_in=\"body\" check_it=\"true\" assign_to=\"l\"/>\n"
        "      <log message=\"[$e] [$c] [$b] [$l]\"/>\n"
        "    </action>\n"
        "  </recv>\n" +
            sipp_reply("200 OK"));
    // With check_it true a missing match fails the sipp call, so the exit code carries the result
    // of the four checks. The log line uses the variables because sipp rejects a scenario in which
    // one is assigned and not used again.
    Sipp sipp("collector", Sipp::Options(xml, s.port));
    ASSERT_TRUE(wait_udp_bound(s.port));
    s.account = accounts::add(
        s.h.agent(), accounts::set_quality_report_uri(
                         s.record(), *uri::parse_owned("sip:collector@" + s.server.to_string())));
    // No INVITE is exchanged: the record is filled in by hand with the account and identity that
    // the report needs, then inserted, and from there on it is reached through its handle.
    agent::CallRecord call;
    call.account = s.account;
    call.incoming = true;  // an answered call: its identity is the one read from the INVITE
    call.state = agent::CallState::Confirmed;
    agent::CallIdentity identity;
    identity.from_uri = "sip:alice@example.com";
    identity.to_uri = "sip:bob@example.net";
    identity.call_id = "vq-1";
    call.identity = std::make_shared<const agent::CallIdentity>(identity);
    const agent::CallHandle handle = call::insert(s.h.agent(), std::move(call));

    quality_report::QualitySummary summary;
    summary.local_address = *SocketAddress::parse("127.0.0.1:4000");
    summary.remote_address = *SocketAddress::parse("127.0.0.1:4002");
    summary.payload_name = "PCMA";
    summary.payload_type = 8;
    summary.sample_rate = 8000;
    auto sent = quality_report::publish(s.h.agent(), handle, summary, s.h.now());
    ASSERT_TRUE(sent) << sent.error().message();
    // The result has two levels: an error, ruled out above, and an outcome, which must say that
    // the report really went out.
    EXPECT_EQ(*sent, quality_report::Outcome::Sent);
    // No agent event is awaited; sipp's exit shows that the report arrived and passed its checks.
    s.h.run(5000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
}

}  // namespace
}  // namespace brenvo::test::ua_interop
