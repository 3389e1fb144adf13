// kamailio's presence server answering what a publication asks beyond the
// plain sequence (RFC 3903): a SIP-If-Match it no longer knows, because it
// was restarted and forgot what it held, is answered 412 and the publication
// starts over with an initial PUBLISH of its latest document, which reaches
// the watcher; an Expires below the shortest lifetime it grants is answered
// 423 with Min-Expires, and the request is sent again asking for that.
// tshark reads the whole sequence of one publication off the wire bytes.

#include <sstream>

#include "../tshark_fields.h"
#include "presence_agents.h"

namespace brenvo::test::ua_interop {
namespace {

using namespace presence_agents;
using presence_peer::missing_for;

struct ForgottenCase {
    const char* name;
    bool modify;  // a new document after the restart; else the timer's refresh
    Seen republished;
};

TEST(KamailioPublish, ForgottenEntityTagStartsThePublicationOver) {
    const PresenceOptions options;  // kamailio grants up to 60 s
    if (const auto why = missing_for(options); !why.empty()) GTEST_SKIP() << why;
    const std::vector<ForgottenCase> cases = {
        {"refresh", false, {Basic::Open, "at my desk"}},
        {"modify", true, {Basic::Closed, "gone home"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(options);
        ASSERT_TRUE(p.k.ready()) << p.k.log();
        auto published = agent::publish_presence(p.alice.agent(), p.alice_account,
                                                 presence_of(Basic::Open, "at my desk"), p.alice.now());
        ASSERT_TRUE(published) << published.error().message();
        ASSERT_TRUE(p.run(5000, [&] { return published_tags(p.alice).size() == 1; })) << p.story();
        const std::string first_tag = published_tags(p.alice).front();

        // kamailio keeps presentities in memory: once restarted it holds none,
        // and bob, subscribing then, is told of nothing open.
        p.k.stop();
        p.k.start();
        ASSERT_TRUE(p.k.ready()) << p.k.log();
        auto watch = watch_target(p.bob, p.bob_account, "sip:alice@example.com", "presence");
        ASSERT_TRUE(watch) << watch.error().message();
        ASSERT_TRUE(p.run(5000, [&] { return !p.bob.all<agent::ev::Notified>().empty(); })) << p.story();
        EXPECT_TRUE(last_notify_shows_nothing_open(p.bob))
            << p.bob.all<agent::ev::Notified>().back().request.body() << transcript(p.bob);

        if (c.modify) {
            ASSERT_TRUE(agent::publish_presence(p.alice.agent(), p.alice_account,
                                                presence_of(Basic::Closed, "gone home"), p.alice.now()));
        } else {
            const auto events = publication_events(p.alice);
            const auto* first = std::get_if<publish::Published>(&events.front());
            ASSERT_NE(first, nullptr);
            p.alice.skip_ms(static_cast<std::int64_t>(first->refresh_in) * 1000);
        }
        ASSERT_TRUE(p.run(5000, [&] { return last_seen(p.bob) == c.republished; })) << p.story();
        ASSERT_TRUE(p.run(2000, [&] { return published_tags(p.alice).size() == 2; })) << p.story();

        // The conditional request met 412; what followed carried no condition
        // and the latest document, and its answer's tag is the one in use.
        const auto sent = distinct_requests(p.alice, "PUBLISH");
        ASSERT_EQ(sent.size(), 3U) << transcript(p.alice);
        EXPECT_EQ(header_of(sent[1], "SIP-If-Match"), first_tag);
        EXPECT_EQ(header_of(sent[1], "Content-Type"), c.modify ? "application/pidf+xml" : "");
        // (kamailio answers each retransmission of it again)
        for (const auto* refused : p.alice.received_of("SIP/2.0 412"))
            EXPECT_EQ(branch_of(refused->text), branch_of(sent[1]));
        ASSERT_FALSE(p.alice.received_of("SIP/2.0 412").empty()) << transcript(p.alice);
        EXPECT_EQ(header_of(sent[2], "SIP-If-Match"), "");
        EXPECT_EQ(header_of(sent[2], "Content-Type"), "application/pidf+xml");
        EXPECT_NE(sent[2].find(c.republished.note), std::string::npos) << sent[2];
        const auto tags = published_tags(p.alice);
        EXPECT_NE(tags[1], first_tag);
        EXPECT_EQ(p.alice.agent().publications.at(*published).entity_tag, std::optional<std::string>(tags[1]));
        for (const auto& e : publication_events(p.alice))
            EXPECT_TRUE(std::holds_alternative<publish::Published>(e)) << publish::debug(e);
    }
}

// alice's publication asks for 10 s where kamailio wants at least 30: the 423
// names 30, the same initial PUBLISH goes again asking for it, is granted,
// and bob sees what it carries; her later modification asks for 30 too.
TEST(KamailioPublish, IntervalTooBriefIsSentAgainWithMinExpires) {
    PresenceOptions options;
    options.publish_min_expires_s = 30;
    if (const auto why = missing_for(options); !why.empty()) GTEST_SKIP() << why;
    Pair p(options);
    ASSERT_TRUE(p.k.ready()) << p.k.log();
    auto watch = watch_target(p.bob, p.bob_account, "sip:alice@example.com", "presence");
    ASSERT_TRUE(watch);
    ASSERT_TRUE(p.run(5000, [&] { return !p.bob.all<agent::ev::Notified>().empty(); })) << p.story();

    auto made = publish::create(p.alice.agent(), p.alice_account, "presence", std::nullopt, 10, true);
    ASSERT_TRUE(made);
    auto published =
        agent::publish_presence(p.alice.agent(), p.alice_account, presence_of(Basic::Open, "here"), p.alice.now());
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, *made);
    ASSERT_TRUE(p.run(5000, [&] { return last_seen(p.bob) == Seen{Basic::Open, "here"}; })) << p.story();
    ASSERT_TRUE(p.run(2000, [&] { return !publication_events(p.alice).empty(); })) << p.story();
    ASSERT_TRUE(agent::publish_presence(p.alice.agent(), p.alice_account, presence_of(Basic::Open, "still here"),
                                        p.alice.now()));
    ASSERT_TRUE(p.run(5000, [&] { return last_seen(p.bob) == Seen{Basic::Open, "still here"}; })) << p.story();
    ASSERT_TRUE(p.run(2000, [&] { return publication_events(p.alice).size() == 2; })) << p.story();

    const auto sent = distinct_requests(p.alice, "PUBLISH");
    ASSERT_EQ(sent.size(), 3U) << transcript(p.alice);
    const auto brief = p.alice.received_of("SIP/2.0 423");
    ASSERT_FALSE(brief.empty()) << transcript(p.alice);
    for (const auto* r : brief) {
        EXPECT_EQ(branch_of(r->text), branch_of(sent[0]));
        EXPECT_EQ(header_of(r->text, "Min-Expires"), "30");
    }
    const std::vector<std::string> expires = {"10", "30", "30"};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(header_of(sent[i], "Expires"), expires[i]);
        EXPECT_EQ(header_of(sent[i], "Content-Type"), "application/pidf+xml");
    }
    EXPECT_EQ(header_of(sent[1], "SIP-If-Match"), "");
    const auto events = publication_events(p.alice);
    for (const auto& e : events) {
        const auto* x = std::get_if<publish::Published>(&e);
        ASSERT_NE(x, nullptr) << publish::debug(e);
        EXPECT_EQ(x->expires, Duration::from_secs(30));
    }
    EXPECT_EQ(header_of(sent[2], "SIP-If-Match"), std::get<publish::Published>(events[0]).etag);
}

// alice's publication through its whole life, initial, refresh, modification
// and removal, as kamailio answered it: tshark's reading of the PUBLISHes and
// their 200s finds each conditional request naming the entity tag of the
// answer before it, the kinds told apart by body and Expires, nothing malformed.
TEST(KamailioPublish, TsharkReadsInitialRefreshModifyRemove) {
    const PresenceOptions options;  // kamailio grants up to 60 s
    if (const auto why = missing_for(options); !why.empty()) GTEST_SKIP() << why;
    if (sip::tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    Pair p(options);
    ASSERT_TRUE(p.k.ready()) << p.k.log();
    auto published =
        agent::publish_presence(p.alice.agent(), p.alice_account, presence_of(Basic::Open, "here"), p.alice.now());
    ASSERT_TRUE(published);
    ASSERT_TRUE(p.run(5000, [&] { return published_tags(p.alice).size() == 1; })) << p.story();
    const auto events = publication_events(p.alice);
    p.alice.skip_ms(static_cast<std::int64_t>(std::get<publish::Published>(events.front()).refresh_in) * 1000);
    ASSERT_TRUE(p.run(5000, [&] { return published_tags(p.alice).size() == 2; })) << p.story();
    ASSERT_TRUE(agent::publish_presence(p.alice.agent(), p.alice_account, presence_of(Basic::Closed, "away"),
                                        p.alice.now()));
    ASSERT_TRUE(p.run(5000, [&] { return published_tags(p.alice).size() == 3; })) << p.story();
    ASSERT_TRUE(agent::unpublish_presence(p.alice.agent(), *published, p.alice.now()));
    ASSERT_TRUE(p.run(5000, [&] {
        return std::holds_alternative<publish::Removed>(publication_events(p.alice).back());
    })) << p.story();

    // Each distinct PUBLISH, then the first answer to it.
    std::vector<pcap::Datagram> frames;
    const auto bytes_of = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    for (const std::string& request : distinct_requests(p.alice, "PUBLISH")) {
        frames.push_back({5060, bytes_of(request)});
        for (const auto* r : p.alice.received_of("SIP/2.0 ")) {
            if (branch_of(r->text) != branch_of(request)) continue;
            frames.push_back({5060, bytes_of(r->text)});
            break;
        }
    }
    ASSERT_EQ(frames.size(), 8U) << transcript(p.alice);
    const tshark::Reading r = tshark::read(
        frames, {"sip.Method", "sip.Status-Code", "sip.CSeq.method", "sip.If_Match", "sip.ETag", "sip.Expires",
                 "sip.Content-Type"});
    EXPECT_EQ(r.flagged, "") << r.fields;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(r.fields);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, '|');) cells.push_back(cell);
        cells.resize(7);
        rows.push_back(std::move(cells));
    }
    ASSERT_EQ(rows.size(), 8U) << r.fields;
    struct Kind {
        const char* name;
        bool conditional;
        const char* expires;
        bool body;
    };
    const Kind kinds[] = {{"initial", false, "3600", true},
                          {"refresh", true, "3600", false},
                          {"modify", true, "3600", true},
                          {"remove", true, "0", false}};
    std::string last_tag;
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(kinds[i].name);
        const auto& request = rows[2 * i];
        const auto& answer = rows[2 * i + 1];
        EXPECT_EQ(request[0], "PUBLISH");
        EXPECT_EQ(request[3], kinds[i].conditional ? last_tag : "");
        EXPECT_EQ(request[5], kinds[i].expires);
        EXPECT_EQ(request[6], kinds[i].body ? "application/pidf+xml" : "");
        EXPECT_EQ(answer[1], "200");
        EXPECT_EQ(answer[2], "PUBLISH");
        if (i < 3) {
            EXPECT_FALSE(answer[4].empty()) << r.fields;
            EXPECT_NE(answer[4], last_tag);
        }
        last_tag = answer[4];
    }
}

}  // namespace
}  // namespace brenvo::test::ua_interop
