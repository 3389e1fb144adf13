// Presence publication by PUBLISH (RFC 3903): the requests each change makes,
// the answers of a presence server, refresh and lapse, and removal.

#include "registration_fixture.h"
#include "ua/oversize.h"
#include "ua/publish.h"

namespace brenvo::agent::test {
namespace {

using publish::Expired;
using publish::Failed;
using publish::PublicationEvent;
using publish::Published;
using publish::PublishFailure;
using publish::Removed;

// The documents differ only in their note, so the note alone tells which of several published
// documents a request carries.
brenvo::Presence presence_of(std::string_view note) {
    brenvo::Presence p;
    p.entity = "sip:alice@example.com";
    p.tuples.push_back(presence::new_tuple("t1", Basic::Open));
    p.notes.push_back(presence::new_note(std::string(note)));
    return p;
}

// Comparing a whole list checks the count along with the content: a missing event or an extra one
// fails just as a wrong one does.
std::vector<PublicationEvent> one(PublicationEvent e) { return {std::move(e)}; }

// The expected body comes from the same writer as the sent one, so bodies can be compared byte for
// byte. This checks which document was sent, not whether its XML is right.
std::string pidf_of(std::string_view note) { return presence::write(presence_of(note)).value(); }

// An absent header gives an empty optional, which tests can tell from a header with an empty
// value. The text is copied, so it does not depend on the message staying alive.
std::optional<std::string> field(const RawMessage& m, std::string_view name) {
    const auto v = message::header_value(m, builder::header_name_of(name));
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

std::string body_of(const RawMessage& m) { return std::string(m.body()); }

// A usual round is publish, one_publish to take the request, reply to answer it and outcomes to
// take what was reported. Requests and events are taken, not just looked at, so a later check sees
// only what has happened since the last one.
struct PublishFixture : RegistrarFixture {
    using RegistrarFixture::RegistrarFixture;

    // Whatever else was sent is taken too and dropped, so a test that also needs other requests
    // must read sent_messages itself.
    std::vector<RawMessage> publishes() {
        std::vector<RawMessage> out;
        for (auto& m : sent_messages()) {
            const auto method = m.method();
            if (method && method->tag == message::Method::Tag::Publish) out.push_back(std::move(m));
        }
        return out;
    }
    // When nothing was sent, the count check records the failure and a made-up 599 message is
    // returned, so the caller can go on without indexing an empty list.
    RawMessage one_publish() {
        auto all = publishes();
        EXPECT_EQ(all.size(), 1U);
        if (all.empty()) return ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");
        return all.back();
    }
    // In agent::publish_presence the name before :: is looked up only among namespaces and types,
    // so it means the namespace even though the fixture has a member called agent. A refusal is
    // recorded as a test failure and gives handle 0.
    PublicationHandle publish(std::string_view note) {
        auto h = agent::publish_presence(agent, id, presence_of(note), now());
        EXPECT_TRUE(h) << (h ? "" : h.error().message());
        return h ? *h : 0;
    }
    std::vector<PublicationEvent> outcomes() {
        std::vector<PublicationEvent> out;
        for (const auto& e : of_kind<ev::Publication>(events())) out.push_back(e.event->event);
        return out;
    }
    // Publishes and has the server accept it with the entity tag and lifetime.
    PublicationHandle published(std::string_view etag = "e1", std::string_view expires = "3600") {
        // Both the request and its outcome are taken here, so a test starting from this state
        // finds nothing left over in its own counts.
        const PublicationHandle h = publish("first");
        reply(one_publish(), 200, "SIP-ETag: " + std::string(etag) + "\nExpires: " + std::string(expires) + "\n");
        EXPECT_EQ(outcomes().size(), 1U);
        return h;
    }
};

// Follows one publication from a first request without a tag, through a change, to a refresh. The
// refresh must use the tag of the latest answer, dx201, and not the one first granted.
TEST(Publish, FirstPublicationThenRefreshAtItsInterval) {
    PublishFixture f;
    const PublicationHandle h = f.publish("first");
    const RawMessage first = f.one_publish();
    EXPECT_EQ(std::string(first.method_text()), "PUBLISH");
    EXPECT_EQ(field(first, "Event"), "presence");
    EXPECT_EQ(field(first, "Expires"), "3600");
    EXPECT_FALSE(field(first, "SIP-If-Match"));
    EXPECT_EQ(field(first, "Content-Type"), "application/pidf+xml");
    EXPECT_EQ(field(first, "To"), "<sip:alice@example.com>");
    // The 23 characters are the URI with its angle brackets. The rest of the header, where the tag
    // stands, is left out because it is not a fixed text.
    EXPECT_EQ(field(first, "From")->substr(0, 23), "<sip:alice@example.com>");
    EXPECT_EQ(body_of(first), pidf_of("first"));

    f.reply(first, 200, "SIP-ETag: dx200xyz\nExpires: 3600\n");
    const auto got = f.outcomes();
    ASSERT_EQ(got.size(), 1U);
    // A lifetime of 3600 s is refreshed after 3060 s, which is 85 percent of it.
    EXPECT_EQ(got[0], PublicationEvent(Published{"dx200xyz", Duration::from_secs(3600), 3060}));
    // The same account's presence keeps its handle.
    EXPECT_EQ(f.publish("second"), h);
    f.reply(f.one_publish(), 200, "SIP-ETag: dx201\nExpires: 3600\n");
    (void)f.outcomes();

    // The time given is absolute, so it is built from the current one. At 3059 s after the grant
    // nothing may go out, and one second more reaches the 3060 s at which the refresh is due.
    f.advance_to(f.now_ms + 3059 * 1000);
    EXPECT_TRUE(f.publishes().empty());
    f.advance_to(f.now_ms + 1000);
    const RawMessage refresh = f.one_publish();
    EXPECT_EQ(field(refresh, "SIP-If-Match"), "dx201");
    EXPECT_EQ(field(refresh, "Expires"), "3600");
    // A refresh only extends what the server already holds under the tag, so it carries neither a
    // document nor a type for one.
    EXPECT_EQ(refresh.body_length(), 0U);
    EXPECT_FALSE(field(refresh, "Content-Type"));
}

// Blanks around the tag are dropped, but one inside it, or quotes, make it unusable. 128
// characters are accepted and 129 are not, and of two headers the first counts.
TEST(Publish, EntityTagMustBeOneTo128TokenBytes) {
    const struct {
        std::string header;
        std::optional<std::string> tag;
    } cases[] = {
        {"SIP-ETag: abc\n", "abc"},
        {"SIP-ETag:  \tabc \n", "abc"},
        {"SIP-ETag: " + std::string(128, 'a') + "\n", std::string(128, 'a')},
        {"SIP-ETag: " + std::string(129, 'a') + "\n", std::nullopt},
        {"SIP-ETag: a b\n", std::nullopt},
        {"SIP-ETag: \"quoted\"\n", std::nullopt},
        {"SIP-ETag: a.b-c!d%e*f_g+h`i'j~k\n", "a.b-c!d%e*f_g+h`i'j~k"},
        {"SIP-ETag: first\nSIP-ETag: second\n", "first"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const RawMessage response =
            ua_message("SIP/2.0 200 OK\nCSeq: 1 PUBLISH\n" + c.header + "Content-Length: 0\n\n");
        EXPECT_EQ(publish::read_entity_tag(response), c.tag) << c.header;
    }
    // A 2xx with none leaves the publication without a server state.
    PublishFixture f;
    const PublicationHandle h = f.publish("first");
    f.reply(f.one_publish(), 200, "SIP-ETag: a b\nExpires: 3600\n");
    // The answer was a 200, so the failure names no status: what went wrong is the unusable tag,
    // not a refusal by the server.
    EXPECT_EQ(f.outcomes(), one(Failed{std::nullopt, PublishFailure::NoEntityTag}));
    EXPECT_FALSE(f.agent.publications.at(h).entity_tag);
    // Without a tag there is nothing to refresh and nothing that can lapse, so the record must not
    // ask for a timer.
    EXPECT_FALSE(publish::next_instant(f.agent.publications.at(h)));
}

// The long lifetimes give 85 percent rounded down: 200 gives 170, and 4294967295 gives 3650722200
// from 3650722200.75. The short ones, 60 and 40, give half. The result is never below 1, even for
// a grant of 0, so a refresh cannot be due at the very moment of the grant.
TEST(Publish, RefreshIntervalOfAGrantedLifetime) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {3600, 3060}, {60, 30}, {40, 20}, {1, 1}, {0, 1}, {200, 170}, {4294967295, 3650722200},
    };
    for (const auto& [granted, refresh] : cases) EXPECT_EQ(publish::refresh_interval(granted), refresh) << granted;
}

// At most one PUBLISH of a publication is out at a time, because the next one needs the tag that
// the answer brings. Changes made meanwhile replace each other, so "two" and "three" are never
// sent.
TEST(Publish, ChangesWhileOneIsOutFoldIntoTheLatest) {
    PublishFixture f;
    f.publish("one");
    const RawMessage first = f.one_publish();
    f.publish("two");
    f.publish("three");
    f.publish("four");
    EXPECT_TRUE(f.publishes().empty());
    f.reply(first, 200, "SIP-ETag: e1\nExpires: 3600\n");
    const RawMessage next = f.one_publish();
    EXPECT_EQ(field(next, "SIP-If-Match"), "e1");
    EXPECT_EQ(body_of(next), pidf_of("four"));
    // The only event is the one for "one". Documents that were replaced before being sent are not
    // reported.
    EXPECT_EQ(f.outcomes().size(), 1U);
}

// A 412 means that the server no longer knows the tag. It is not reported as a failure: the tag is
// dropped and a request without one goes out, carrying the newest document and not the one that
// was refused.
TEST(Publish, PreconditionFailedStartsAnewWithTheLatestDocument) {
    PublishFixture f;
    f.published();
    f.publish("modified");
    const RawMessage modify = f.one_publish();
    ASSERT_EQ(field(modify, "SIP-If-Match"), "e1");
    f.publish("latest");  // pending while the Modify is out
    f.reply(modify, 412);
    const RawMessage initial = f.one_publish();
    EXPECT_FALSE(field(initial, "SIP-If-Match"));
    EXPECT_EQ(body_of(initial), pidf_of("latest"));
    EXPECT_TRUE(f.outcomes().empty());
    f.reply(initial, 200, "SIP-ETag: e2\nExpires: 3600\n");
    EXPECT_EQ(f.outcomes(), one(Published{"e2", Duration::from_secs(3600), 3060}));
    EXPECT_TRUE(f.publishes().empty());  // the pending update was spent on the new Initial
}

// A 423 is worth another try only if it names a minimum above the 3600 s already asked. An equal
// or lower one would repeat the same request, and an unreadable or absent one gives nothing to ask
// for.
TEST(Publish, IntervalTooBrief) {
    const struct {
        const char* extra;
        bool resent;
    } cases[] = {
        {"Min-Expires: 7200\n", true},
        {"Min-Expires: 1800\n", false},
        {"Min-Expires: 3600\n", false},
        {"Min-Expires: x\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        PublishFixture f;
        const PublicationHandle h = f.publish("first");
        f.reply(f.one_publish(), 423, c.extra);
        if (!c.resent) {
            EXPECT_EQ(f.outcomes(), one(Failed{423, PublishFailure::IntervalTooBrief}))
                << c.extra;
            EXPECT_TRUE(f.publishes().empty());
            continue;
        }
        const RawMessage again = f.one_publish();
        EXPECT_EQ(field(again, "Expires"), "7200");
        EXPECT_FALSE(field(again, "SIP-If-Match"));
        EXPECT_EQ(body_of(again), pidf_of("first"));
        EXPECT_TRUE(f.outcomes().empty());
        f.reply(again, 200, "SIP-ETag: e1\n");  // no Expires: the asked 7200 is granted
        // 85 percent of the 7200 s granted is 6120 s.
        EXPECT_EQ(f.outcomes(), one(Published{"e1", Duration::from_secs(7200), 6120}));
        f.publish("later");
        // The raised lifetime stays with the publication. Going back to 3600 would meet the same
        // 423 at each change.
        EXPECT_EQ(field(f.one_publish(), "Expires"), "7200");
        EXPECT_EQ(f.agent.publications.at(h).expires, Duration::from_secs(7200));
    }
}

// A plain refusal of a change leaves the server's earlier state standing, so the tag is kept and
// the waiting document goes out as another modification. A 489 refuses the event package itself,
// so the tag and the waiting document are both dropped.
TEST(Publish, FailureStatusesAndWhatTheyKeep) {
    const struct {
        std::uint16_t status;
        PublicationEvent outcome;
        bool keeps_tag;
        bool pending_sent;
    } cases[] = {
        {403, Failed{403, PublishFailure::Refused}, true, true},
        {500, Failed{500, PublishFailure::Refused}, true, true},
        {302, Failed{302, PublishFailure::Refused}, true, true},
        {489, Failed{489, PublishFailure::BadEvent}, false, false},
    };
    for (const auto& c : cases) {
        PublishFixture f;
        const PublicationHandle h = f.published();
        f.publish("modified");
        const RawMessage modify = f.one_publish();
        f.publish("pending");
        f.reply(modify, c.status);
        EXPECT_EQ(f.outcomes(), one(c.outcome)) << c.status;
        const PublicationRecord& r = f.agent.publications.at(h);
        EXPECT_EQ(r.entity_tag.has_value(), c.keeps_tag) << c.status;
        auto next = f.publishes();
        ASSERT_EQ(next.size(), c.pending_sent ? 1U : 0U) << c.status;
        if (c.pending_sent) {
            // Still a modification of the server's publication.
            EXPECT_EQ(field(next[0], "SIP-If-Match"), "e1");
            EXPECT_EQ(body_of(next[0]), pidf_of("pending"));
        } else {
            // The record outlives a 489: a document published later is sent, but as a first
            // publication without a tag.
            f.publish("after");
            EXPECT_FALSE(field(f.one_publish(), "SIP-If-Match")) << c.status;
        }
    }
}

TEST(Publish, ZeroLifetimeAndLapseReportExpired) {
    // A 200 granting Expires 0 to a Modify.
    {
        PublishFixture f;
        f.published();
        f.publish("modified");
        // The answer brings a fresh tag, but a lifetime of 0 means that the server keeps nothing,
        // so e2 must not be used by the next request.
        f.reply(f.one_publish(), 200, "SIP-ETag: e2\nExpires: 0\n");
        EXPECT_EQ(f.outcomes(), one(Expired{}));
        f.publish("again");
        EXPECT_FALSE(field(f.one_publish(), "SIP-If-Match"));
    }
    // A refresh refused: no further refresh, the lapse reports Expired, the next document is Initial.
    {
        PublishFixture f;
        // A grant of 60 s puts the refresh at 30 s and the lapse at 60 s, the two instants the
        // steps below move to.
        f.published("e1", "60");
        f.advance_to(30 * 1000);
        const RawMessage refresh = f.one_publish();
        EXPECT_EQ(field(refresh, "SIP-If-Match"), "e1");
        f.reply(refresh, 500);
        EXPECT_EQ(f.outcomes(), one(Failed{500, PublishFailure::Refused}));
        // A failed refresh leaves the tag's own end untouched. Nothing is sent or reported at 59
        // s, and Expired comes at 60 s, counted from the grant and not from the failed refresh.
        f.advance_to(59 * 1000);
        EXPECT_TRUE(f.publishes().empty());
        EXPECT_TRUE(f.outcomes().empty());
        f.advance_to(60 * 1000);
        EXPECT_EQ(f.outcomes(), one(Expired{}));
        f.publish("again");
        EXPECT_FALSE(field(f.one_publish(), "SIP-If-Match"));
    }
}

TEST(Publish, RefreshThatCannotBeSentIsNotTriedAgain) {
    PublishFixture f;
    f.published("e1", "60");
    // Clearing the flag makes the send itself fail, so the failure has no status: no server ever
    // answered.
    f.account().located = false;
    f.advance_to(30 * 1000);
    EXPECT_TRUE(f.publishes().empty());
    EXPECT_EQ(f.outcomes(), one(Failed{std::nullopt, PublishFailure::Unreachable}));
    // The server can be reached again from here on, so the silence at 45 s shows that the refresh
    // was given up and is not just still failing.
    f.account().located = true;
    f.advance_to(45 * 1000);
    EXPECT_TRUE(f.publishes().empty());
    f.advance_to(60 * 1000);
    EXPECT_EQ(f.outcomes(), one(Expired{}));
}

TEST(Publish, TransactionWithoutAnswerIsUnreachableAndThePendingChangeGoes) {
    PublishFixture f;
    f.publish("first");
    (void)f.one_publish();
    f.publish("second");
    // Timer F (64 x T1) ends the non-INVITE transaction; retransmissions go meanwhile.
    std::vector<PublicationEvent> got;
    // Timer F is 64 x 500 ms, or 32 s. Moving in steps of 500 ms up to 40 s leaves room for it,
    // and the loop stops at the first outcome so that nothing later is mixed in.
    for (std::uint64_t t = 500; t <= 40000 && got.empty(); t += 500) {
        f.advance_to(t);
        (void)f.publishes();
        got = f.outcomes();
    }
    EXPECT_EQ(got, one(Failed{std::nullopt, PublishFailure::Unreachable}));
    // The pending document went out as a new Initial once the first was given up.
    const auto r = f.agent.publications.begin()->second;
    // The loop threw away the requests it saw, the new one perhaps among them, so the record is
    // examined instead of the wire.
    ASSERT_TRUE(r.in_flight);
    EXPECT_EQ(r.in_flight->kind, PublishKind::Initial);
    ASSERT_TRUE(r.document);
    EXPECT_EQ(std::string(r.document->body.text()), pidf_of("second"));
}

TEST(Publish, UnpublishRemovesAtOnceOrByExpiresZero) {
    // Nothing held by the server: removed at once.
    {
        PublishFixture f;
        const PublicationHandle h = f.publish("first");
        // The 403 to the first request leaves no tag, so there is nothing on the server that a
        // removal would have to undo.
        f.reply(f.one_publish(), 403);
        (void)f.outcomes();
        ASSERT_TRUE(agent::unpublish_presence(f.agent, h, f.now()));
        EXPECT_TRUE(f.publishes().empty());
        EXPECT_EQ(f.outcomes(), one(Removed{}));
        EXPECT_EQ(f.agent.publications.count(h), 0U);
        EXPECT_EQ(agent::unpublish_presence(f.agent, h, f.now()).error().message(), "no such publication");
    }
    // Held by the server: Expires 0 with SIP-If-Match, and the 200 removes it.
    {
        PublishFixture f;
        const PublicationHandle h = f.published();
        ASSERT_TRUE(agent::unpublish_presence(f.agent, h, f.now()));
        const RawMessage remove = f.one_publish();
        // The removal names the state by its tag and asks for a lifetime of 0, without a body.
        // Removed is reported only after the server has answered.
        EXPECT_EQ(field(remove, "Expires"), "0");
        EXPECT_EQ(field(remove, "SIP-If-Match"), "e1");
        EXPECT_EQ(remove.body_length(), 0U);
        EXPECT_TRUE(f.outcomes().empty());
        f.reply(remove, 200, "SIP-ETag: e1\nExpires: 0\n");
        EXPECT_EQ(f.outcomes(), one(Removed{}));
        EXPECT_EQ(f.agent.publications.count(h), 0U);
        EXPECT_TRUE(f.agent.publications_by_request.empty());
        // A fresh publication takes a new handle.
        EXPECT_NE(f.publish("new"), h);
    }
    // A 412 to the removal: the server held nothing any more, which is what was asked.
    {
        PublishFixture f;
        const PublicationHandle h = f.published();
        ASSERT_TRUE(agent::unpublish_presence(f.agent, h, f.now()));
        // The 412 would start a new publication if a change were out. For a removal it counts as
        // success.
        f.reply(f.one_publish(), 412);
        EXPECT_EQ(f.outcomes(), one(Removed{}));
        EXPECT_EQ(f.agent.publications.count(h), 0U);
    }
}

// Regression: a document published while the removal was out went out as a new
// Initial after the removal's 200, but the record was forgotten with the
// Removed outcome, so that Initial's answer, refreshes and removal were lost.
TEST(Publish, DocumentPublishedDuringRemovalIsFollowed) {
    PublishFixture f;
    const PublicationHandle h = f.published();
    ASSERT_TRUE(agent::unpublish_presence(f.agent, h, f.now()));
    const RawMessage remove = f.one_publish();
    // The handle is the same because the record stays until the removal is answered.
    EXPECT_EQ(f.publish("back"), h);
    // This 200 has no SIP-ETag. For a removal that is no failure, unlike for a published document.
    f.reply(remove, 200);
    const RawMessage initial = f.one_publish();
    EXPECT_FALSE(field(initial, "SIP-If-Match"));
    EXPECT_EQ(body_of(initial), pidf_of("back"));
    EXPECT_EQ(f.outcomes(), one(Removed{}));
    // Removed was reported for the old state, yet the record must remain: the answer to the new
    // request is found through it.
    ASSERT_EQ(f.agent.publications.count(h), 1U);
    f.reply(initial, 200, "SIP-ETag: e9\nExpires: 3600\n");
    EXPECT_EQ(f.outcomes(), one(Published{"e9", Duration::from_secs(3600), 3060}));
}

// Regression: a removal asked again while the Expires 0 was out reported the
// publication Removed twice, once for each, for the one handle.
TEST(Publish, RemovalAskedAgainWhileTheRemovalIsOutIsReportedOnce) {
    const struct {
        const char* name;
        std::uint16_t status;
        bool publish_between;  // a document published between the two removals
    } cases[] = {
        {"200, removed twice", 200, false},
        {"412, removed twice", 412, false},
        {"200, published and removed again", 200, true},
    };
    for (const auto& c : cases) {
        PublishFixture f;
        const PublicationHandle h = f.published();
        ASSERT_TRUE(agent::unpublish_presence(f.agent, h, f.now()));
        const RawMessage remove = f.one_publish();
        if (c.publish_between) {
            EXPECT_EQ(f.publish("back"), h) << c.name;
        }
        ASSERT_TRUE(agent::unpublish_presence(f.agent, h, f.now())) << c.name;
        // The Expires 0 already out covers the second request too, so no other one is sent.
        EXPECT_TRUE(f.publishes().empty()) << c.name;
        f.reply(remove, c.status);
        EXPECT_EQ(f.outcomes(), one(Removed{})) << c.name;
        // In the third row the removal asked last cancels the document "back", which had been
        // waiting. Sending it would bring back a publication the application has just removed.
        EXPECT_TRUE(f.publishes().empty()) << c.name;
        EXPECT_EQ(f.agent.publications.count(h), 0U) << c.name;
    }
}

// Whether a request to the server is needed depends on the answer still awaited. After a 200 the
// server holds e1, so an Expires 0 follows and the record stays. After a 403 it holds nothing, so
// Removed is reported right after the failure.
TEST(Publish, RemovalAskedWhileTheFirstIsOutWaitsForIt) {
    const struct {
        std::uint16_t status;
        std::vector<PublicationEvent> reported;
        bool remove_sent;
    } cases[] = {
        {200, {Published{"e1", Duration::from_secs(3600), 3060}}, true},
        {403, {Failed{403, PublishFailure::Refused}, Removed{}}, false},
    };
    for (const auto& c : cases) {
        PublishFixture f;
        const PublicationHandle h = f.publish("first");
        const RawMessage first = f.one_publish();
        ASSERT_TRUE(agent::unpublish_presence(f.agent, h, f.now()));
        EXPECT_TRUE(f.publishes().empty());
        // The 403 carries the same headers as the 200, which shows that a tag in a refusal is not
        // taken up.
        f.reply(first, c.status, "SIP-ETag: e1\nExpires: 3600\n");
        EXPECT_EQ(f.outcomes(), c.reported) << c.status;
        const auto next = f.publishes();
        ASSERT_EQ(next.size(), c.remove_sent ? 1U : 0U);
        if (c.remove_sent) {
            EXPECT_EQ(field(next[0], "Expires"), "0");
        }
        EXPECT_EQ(f.agent.publications.count(h), c.remove_sent ? 1U : 0U);
    }
}

TEST(Publish, RefusalsOfTheAgentOperations) {
    PublishFixture f;
    auto none = agent::publish_presence(f.agent, 77, presence_of("x"), f.now());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no such account");
    brenvo::Presence twice = presence_of("x");
    // Two tuples with the same id make a document that cannot be written. It is refused before a
    // record is made, so no publication is left behind.
    twice.tuples.push_back(presence::new_tuple("t1", Basic::Closed));
    auto unwritable = agent::publish_presence(f.agent, f.id, twice, f.now());
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().holds<UaError::Publish>());
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // writer's own reason open.
    EXPECT_EQ(unwritable.error().message().rfind("cannot publish it: cannot be written: ", 0), 0U)
        << unwritable.error().message();
    EXPECT_TRUE(f.agent.publications.empty());
    EXPECT_TRUE(f.publishes().empty());
}

TEST(Publish, AccountRemovalForgetsItsPublications) {
    PublishFixture f;
    const PublicationHandle h = f.publish("first");
    (void)f.one_publish();
    // Checked first, since the emptiness tested after the removal would prove nothing if no
    // request had been noted at all.
    ASSERT_FALSE(f.agent.publications_by_request.empty());
    accounts::remove(f.agent, f.id);
    EXPECT_EQ(f.agent.publications.count(h), 0U);
    EXPECT_TRUE(f.agent.publications_by_request.empty());
    EXPECT_FALSE(publish::presence_publication(f.agent, f.id));
}

// 70 failures, with statuses 500 to 569, meet a queue of 64. The oldest six, 500 to 505, are
// dropped, so the front is 506 and the back 569.
TEST(Publish, OutcomeQueueKeepsTheNewest64) {
    PublicationRecord r;
    r.event = "presence";
    for (std::uint16_t i = 0; i < 70; ++i) {
        publish::start_request(r, PublishKind::Initial, std::nullopt, std::nullopt);
        r.queue.clear();
        const std::string text = "SIP/2.0 " + std::to_string(500 + i) + " X\nCSeq: 1 PUBLISH\nContent-Length: 0\n\n";
        publish::on_response(r, ua_message(text), ua_ms(0));
    }
    ASSERT_EQ(r.events.size(), publish::kMaxOutcomes);
    EXPECT_EQ(r.events.front()->event, PublicationEvent(Failed{506, PublishFailure::Refused}));
    EXPECT_EQ(r.events.back()->event, PublicationEvent(Failed{569, PublishFailure::Refused}));
}

// The waiting state is set up by hand: the record gets the key of the only request out and a 401
// marker. Giving that request up must do what an answer would do, which is report one failure,
// clear the flight and send the waiting document.
TEST(Publish, ChallengeGivenUpAsTooLargeRunsThePendingChange) {
    PublishFixture f;
    const PublicationHandle h = f.publish("first");
    (void)f.one_publish();
    f.publish("second");
    // The challenged PUBLISH waits for a stream transport that never comes.
    PublicationRecord& r = f.agent.publications.at(h);
    r.pending_key = f.agent.publications_by_request.begin()->first;
    r.challenge_marker = 401;
    ASSERT_EQ(publish::in_flight_list(f.agent).size(), 1U);
    oversize::dispatch_request(f.agent, f.now());
    EXPECT_EQ(f.outcomes(), one(Failed{oversize::kTooLarge, PublishFailure::Unreachable}));
    EXPECT_TRUE(publish::in_flight_list(f.agent).empty());
    const RawMessage next = f.one_publish();
    EXPECT_EQ(body_of(next), pidf_of("second"));
}

// Regression: a 401 that no credentials could answer left the PUBLISH in
// flight for good, so every later change and the removal were held back.
TEST(Publish, Challenges) {
    // The challenge has no stale mark and the same nonce at each use, so a second one after an
    // answer means that the credentials were refused.
    constexpr std::string_view kChallenge = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\n";
    {
        PublishFixture f([](AccountRecord r) {
            return accounts::set_credentials(std::move(r), auth::password_credentials(0, "alice", as_bytes("pw")));
        });
        f.publish("first");
        f.reply(f.one_publish(), 401, kChallenge);
        const RawMessage again = f.one_publish();
        EXPECT_TRUE(field(again, "Authorization"));
        EXPECT_EQ(body_of(again), pidf_of("first"));
        // A challenge that can be answered is no outcome. The application hears only of the result
        // of the resent request.
        EXPECT_TRUE(f.outcomes().empty());
        f.reply(again, 200, "SIP-ETag: e1\nExpires: 3600\n");
        EXPECT_EQ(f.outcomes(), one(Published{"e1", Duration::from_secs(3600), 3060}));
    }
    {
        PublishFixture f;
        const PublicationHandle h = f.publish("first");
        const RawMessage first = f.one_publish();
        f.publish("second");
        f.reply(first, 401, kChallenge);
        EXPECT_EQ(f.outcomes(), one(Failed{401, PublishFailure::Refused}));
        // The pending change is not held back by the unanswered challenge.
        EXPECT_EQ(body_of(f.one_publish()), pidf_of("second"));
        // A marker left set would still show a challenge waiting for an answer that nobody will
        // give.
        EXPECT_FALSE(f.agent.publications.at(h).challenge_marker);
    }
    {
        // Regression: a challenge the endpoint keeps nothing of to answer (the nonce just
        // answered, challenged again: a wrong password) left the PUBLISH in flight for good too.
        PublishFixture f([](AccountRecord r) {
            return accounts::set_credentials(std::move(r), auth::password_credentials(0, "alice", as_bytes("pw")));
        });
        const PublicationHandle h = f.publish("first");
        f.reply(f.one_publish(), 401, kChallenge);
        const RawMessage again = f.one_publish();
        ASSERT_TRUE(field(again, "Authorization"));
        f.publish("second");
        // The same nonce again, not stale: the password was refused.
        f.reply(again, 401, kChallenge);
        EXPECT_EQ(f.outcomes(), one(Failed{401, PublishFailure::Refused}));
        EXPECT_EQ(body_of(f.one_publish()), pidf_of("second"));
        EXPECT_FALSE(f.agent.publications.at(h).challenge_marker);
    }
}

// The tag is quoted and the lifetime has its unit, while refresh_in is a bare number of seconds. A
// change of wording here breaks whatever compares these texts.
TEST(Publish, EventTexts) {
    EXPECT_EQ(publish::debug(Failed{423, PublishFailure::IntervalTooBrief}),
              "Failed { status: Some(423), reason: IntervalTooBrief }");
    EXPECT_EQ(publish::debug(Published{"e1", Duration::from_secs(60), 30}),
              "Published { etag: \"e1\", expires: 60 s, refresh_in: 30 }");
}

}  // namespace
}  // namespace brenvo::agent::test
