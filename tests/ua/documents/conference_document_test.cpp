// Conference-info documents: the RFC examples section by section, and the reader's rules and limits.
#include "ua/conference/document.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xml_test_data.h"

namespace {

using brenvo::ConferenceDocument;
using brenvo::ConferenceError;
using brenvo::ElementState;
using brenvo::EndpointStatusKind;
using brenvo::ExecutionInfo;
using brenvo::MediaStatusKind;
using brenvo::TriState;
using brenvo::UriEntry;
namespace conference = brenvo::conference;

// Names are given relative to rfc4575/, so a call such as conference_file("basic.xml") reads
// rfc4575/basic.xml from the shared test data.
std::string conference_file(const std::string& name) { return brenvo::test::xml_test_file("rfc4575/" + name); }

// Parses a body that is expected to be good. A function returning a value cannot use ASSERT, so a
// failure is recorded with EXPECT and an empty document goes back to the caller. The error is only
// asked for when the check fails, because gtest evaluates the streamed text on failure alone.
ConferenceDocument conference_read(const std::string& body) {
    auto r = conference::read_document(body);
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : ConferenceDocument{};
}

// Wraps inner in a conference-info root without escaping it. The default attributes supply the two
// the reader insists on, entity and version. A caller that passes root_attrs replaces both, so a
// case about one of them has to restate the other.
std::string conf_doc(const std::string& inner, const std::string& root_attrs = "entity=\"sip:c@example.com\" version=\"1\"") {
    return "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" " + root_attrs + ">" + inner + "</conference-info>";
}

TEST(ConferenceDocument, ReadsTheBasicExample) {
    const ConferenceDocument d = conference_read(conference_file("basic.xml"));
    EXPECT_EQ(d.entity, "sips:conf233@example.com");
    EXPECT_EQ(d.version, 1u);
    EXPECT_EQ(d.state, ElementState::Full);
    ASSERT_TRUE(d.description);
    EXPECT_EQ(d.description->subject, "Agenda: This month's goals");
    // std::nullopt stands for a part the entry does not have. It does not compare equal to an
    // empty string, so a reader that filled in "" for the missing part would fail here.
    EXPECT_EQ(d.description->service_uris,
              (std::vector<UriEntry>{{"http://sharepoint/salesgroup/", std::nullopt, "web-page"}}));
    EXPECT_EQ(d.conference_state->user_count, 33u);
    ASSERT_TRUE(d.users);
    // The count is asserted before users[0] and users[1] are taken by plain indexing, which has no
    // bounds check of its own.
    ASSERT_EQ(d.users->users.size(), 2u);
    const auto& bob = d.users->users[0];
    EXPECT_EQ(bob.entity, "sip:bob@example.com");
    EXPECT_EQ(bob.state, ElementState::Full);
    // at(0) throws on an empty list, which gtest reports as a failure of this test instead of
    // reading past the end.
    EXPECT_EQ(bob.endpoints.at(0).status->kind, EndpointStatusKind::Disconnected);
    EXPECT_EQ(bob.endpoints.at(0).disconnection_method->kind, brenvo::DisconnectionMethodKind::Departed);
    EXPECT_EQ(bob.endpoints.at(0).disconnection_info,
              (ExecutionInfo{"2005-03-04T20:00:00Z", "bad voice quality", "sip:mike@example.com"}));
    const auto& alice = d.users->users[1];
    EXPECT_EQ(alice.endpoints.at(0).entity, "sip:4kfk4j392jsu@example.com;grid=433kj4j3u");
    EXPECT_EQ(alice.endpoints.at(0).joining_method->kind, brenvo::JoiningMethodKind::DialedOut);
    EXPECT_EQ(alice.endpoints.at(0).media.at(0).src_id, "534232");
}

TEST(ConferenceDocument, ReadsTheRichExample) {
    const ConferenceDocument d = conference_read(conference_file("rich.xml"));
    EXPECT_EQ(d.state, ElementState::Partial);
    EXPECT_EQ(d.version, 5u);
    const auto& desc = *d.description;
    EXPECT_EQ(desc.display_text, "Weekly Sales Meeting");
    EXPECT_EQ(desc.free_text, "We will start strict on time");
    EXPECT_EQ(desc.keywords, "sales meeting weekly");
    ASSERT_EQ(desc.conf_uris.size(), 3u);
    EXPECT_EQ(desc.conf_uris[0], (UriEntry{"tel:+18005671234", "TTI Bridge", "participation"}));
    EXPECT_EQ(desc.service_uris.at(1).display_text, "Quicktime");
    EXPECT_EQ(desc.maximum_user_count, 100u);
    ASSERT_EQ(desc.available_media.size(), 2u);
    EXPECT_EQ(desc.available_media[1].label, "34569");
    EXPECT_EQ(desc.available_media[1].status->kind, MediaStatusKind::Inactive);
    EXPECT_EQ(d.host_info->web_page, "http://sharepoint/salesgroup/hosts/");
    EXPECT_EQ(d.host_info->uris, (std::vector<UriEntry>{{"sip:sales@example.com", std::nullopt, std::nullopt}}));
    EXPECT_EQ(d.conference_state->active, TriState::Yes);
    EXPECT_EQ(d.conference_state->locked, TriState::No);
    // Only the first users element is read; sidebars are passed over.
    ASSERT_EQ(d.users->users.size(), 1u);
    const auto& bob = d.users->users[0];
    EXPECT_EQ(bob.display_text, "Bob Hoskins");
    EXPECT_EQ(bob.roles, (std::vector<std::string>{"participant"}));
    const auto& ep = bob.endpoints.at(0);
    EXPECT_EQ(ep.display_text, "Bob's Laptop");
    EXPECT_EQ(ep.status->kind, EndpointStatusKind::Disconnecting);
    EXPECT_EQ(ep.joining_info, (ExecutionInfo{"2005-03-04T20:00:00Z", "invitation", "sip:mike@example.com"}));
    EXPECT_EQ(ep.disconnection_method->kind, brenvo::DisconnectionMethodKind::Booted);
    ASSERT_EQ(ep.media.size(), 1u);
    EXPECT_EQ(ep.media[0].id, "1");
    EXPECT_EQ(ep.media[0].type, "audio");
    EXPECT_EQ(ep.media[0].label, "34567");
    EXPECT_EQ(ep.media[0].status->kind, MediaStatusKind::SendRecv);
}

// One document packed with odd but tolerated values. Some are read loosely, some fall back to "not
// said" or Other, and none of them makes the read fail. Values that do fail the document are in
// FailuresCarryTheirTexts.
TEST(ConferenceDocument, ValuesAreReadByTheirRules) {
    const ConferenceDocument d = conference_read(conf_doc(
        "<conference-state state='PARTIAL'><user-count>many</user-count><active>TRUE</active><locked>1</locked></conference-state>"
        "<users><user entity='u'><roles><entry> chair </entry><entry/></roles>"
        "<endpoint entity='e'><status>Connected</status><joining-method>other-way</joining-method></endpoint>"
        "<endpoint entity='f'><status>on hold</status></endpoint></user></users><users><user entity='second'/></users>",
        "entity='' version='+7' state='deleted'"));
    // An entity that is present but empty is accepted. Leaving the attribute out is an error, so
    // the reader has to keep the two cases apart.
    EXPECT_EQ(d.entity, "");
    // A leading plus is allowed in a version, so "+7" reads as 7, while "-1" and "1.0" are refused
    // further down.
    EXPECT_EQ(d.version, 7u);
    EXPECT_EQ(d.state, ElementState::Deleted);
    // State words match in any letter case, here PARTIAL. A word outside the three known ones
    // fails the whole document, unlike the unreadable user-count beside it.
    EXPECT_EQ(d.conference_state->state, ElementState::Partial);
    // "many" is not a number, so the count is left without a value and the rest of the element is
    // still read.
    EXPECT_FALSE(d.conference_state->user_count.has_value());
    // Boolean words are matched exactly: "TRUE" in capitals is neither yes nor no and gives
    // NotSaid, while the "1" in locked gives Yes.
    EXPECT_EQ(d.conference_state->active, TriState::NotSaid);
    EXPECT_EQ(d.conference_state->locked, TriState::Yes);
    // The body holds two users elements with one user in each. A count of 1 shows that the second
    // element is not appended to the first.
    ASSERT_EQ(d.users->users.size(), 1u);
    const auto& u = d.users->users[0];
    // Role texts are trimmed, so " chair " becomes "chair". An empty entry still takes a place in
    // the list as "".
    EXPECT_EQ(u.roles, (std::vector<std::string>{"chair", ""}));
    EXPECT_EQ(u.endpoints[0].status->kind, EndpointStatusKind::Connected);
    // An unknown method is kept as Other together with its text, so nothing the sender wrote is
    // lost. The status "on hold" below follows the same rule.
    EXPECT_EQ(u.endpoints[0].joining_method, (brenvo::JoiningMethod{brenvo::JoiningMethodKind::Other, "other-way"}));
    EXPECT_EQ(u.endpoints[1].status, (brenvo::EndpointStatus{EndpointStatusKind::Other, "on hold"}));

    struct MediaCase {
        const char* text;
        MediaStatusKind kind;
    };
    // Media words match in any letter case but must match as a whole: "SendOnly" is SendOnly,
    // while "send only" with a space is Other. An empty text is Other too.
    for (const auto& c : std::vector<MediaCase>{{"recvonly", MediaStatusKind::RecvOnly}, {"SendOnly", MediaStatusKind::SendOnly},
                                                {"SENDRECV", MediaStatusKind::SendRecv}, {"inactive", MediaStatusKind::Inactive},
                                                {"", MediaStatusKind::Other}, {"send only", MediaStatusKind::Other}}) {
        const auto s = conference::media_status_from_owned(c.text);
        EXPECT_EQ(s.kind, c.kind) << c.text;
        // The original text is kept for Other alone; a recognised word leaves the field empty. For
        // the empty input both branches give "", so there the kind check above does the work.
        EXPECT_EQ(s.other, c.kind == MediaStatusKind::Other ? c.text : "") << c.text;
    }
}

// Checks the exact error for each bad document, kind and text together, and then the accepted side
// of two of the limits.
TEST(ConferenceDocument, FailuresCarryTheirTexts) {
    using K = ConferenceError::Kind;
    const auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // Puts inner inside one valid user, so that a case about roles, endpoints or media cannot fail
    // earlier for want of a user entity.
    const auto user = [](const std::string& inner) { return "<users><user entity='u'>" + inner + "</user></users>"; };
    struct Case {
        const char* label;
        std::string body;
        ConferenceError error;
    };
    // The count rows go one past a round limit, such as 1025 users or 33 roles. Unusable versions
    // share the text of a missing one: 4294967296 is 2 to the 32nd, one more than 32 bits hold,
    // and gives "no version". In "11 deep" the root is the first level and the ten x elements are
    // the rest. The byte 0xFF cannot occur in UTF-8. In a literal it must not be followed by a hex
    // digit, which the escape would swallow.
    const std::vector<Case> cases = {
        {"other root", "<conference entity='a' version='1'/>", {K::NotConference, {}}},
        {"no entity", conf_doc("", "version='1'"), ConferenceError::malformed("no entity")},
        {"no version", conf_doc("", "entity='a'"), ConferenceError::malformed("no version")},
        {"negative version", conf_doc("", "entity='a' version='-1'"), ConferenceError::malformed("no version")},
        {"decimal version", conf_doc("", "entity='a' version='1.0'"), ConferenceError::malformed("no version")},
        {"huge version", conf_doc("", "entity='a' version='4294967296'"), ConferenceError::malformed("no version")},
        {"bad state", conf_doc("", "entity='a' version='1' state='whole'"),
         ConferenceError::malformed("state is not full, partial or deleted")},
        {"bad user state", conf_doc("<users><user entity='u' state='x'/></users>"),
         ConferenceError::malformed("state is not full, partial or deleted")},
        {"user without entity", conf_doc("<users><user/></users>"), ConferenceError::malformed("a user with no entity")},
        {"endpoint without entity", conf_doc(user("<endpoint/>")), ConferenceError::malformed("an endpoint with no entity")},
        {"media without id", conf_doc(user("<endpoint entity='e'><media label='1'/></endpoint>")),
         ConferenceError::malformed("a media element with no id")},
        {"uri entry without uri", conf_doc("<host-info><uris><entry><purpose>x</purpose></entry></uris></host-info>"),
         ConferenceError::malformed("a URI entry with no uri")},
        {"available media without label",
         conf_doc("<conference-description><available-media><entry/></available-media></conference-description>"),
         ConferenceError::malformed("an available-media entry with no label")},
        {"1025 users", conf_doc("<users>" + repeat("<user entity='u'/>", 1025) + "</users>"), ConferenceError::too_large("users")},
        {"33 roles", conf_doc(user("<roles>" + repeat("<entry>r</entry>", 33) + "</roles>")), ConferenceError::too_large("roles")},
        // The surplus endpoint has no entity: the count is reported first.
        {"17 endpoints", conf_doc(user(repeat("<endpoint entity='e'/>", 16) + "<endpoint/>")),
         ConferenceError::too_large("endpoints")},
        {"17 media", conf_doc(user("<endpoint entity='e'>" + repeat("<media id='m'/>", 17) + "</endpoint>")),
         ConferenceError::too_large("media")},
        {"33 uri entries", conf_doc("<conference-description><conf-uris>" + repeat("<entry><uri>u</uri></entry>", 33) +
                                    "</conf-uris></conference-description>"),
         ConferenceError::too_large("URI entries")},
        {"33 available media", conf_doc("<conference-description><available-media>" + repeat("<entry label='l'/>", 33) +
                                        "</available-media></conference-description>"),
         ConferenceError::too_large("available media")},
        {"subject not utf-8", conf_doc("<conference-description><subject>\xFF</subject></conference-description>"),
         {K::NotUtf8, {}}},
        {"262145 bytes", conf_doc(std::string(262145, ' ')), ConferenceError::too_large("document")},
        {"11 deep", conf_doc(repeat("<x>", 10) + repeat("</x>", 10)), ConferenceError::too_large("nesting")},
    };
    for (const auto& c : cases) {
        auto r = conference::read_document(c.body);
        // ASSERT leaves the test at the first document that is wrongly accepted, since there would
        // be no error to compare on the next line. Later rows are then not run.
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label << ": " << r.error().debug();
    }
    // The accepted side of the endpoint limit: 16 pass here, and the 17th is refused in the table
    // above. The repeated entity 'e' is no obstacle.
    EXPECT_TRUE(conference::read_document(conf_doc(user(repeat("<endpoint entity='e'/>", 16)))));
    // Nine x elements inside the root make ten levels, the deepest nesting accepted; one more
    // gives the "11 deep" failure.
    EXPECT_TRUE(conference::read_document(conf_doc(repeat("<x>", 9) + repeat("</x>", 9))));
    EXPECT_EQ(ConferenceError::malformed("no version").message(), "malformed conference-info document: no version");
}

// Elements are recognised by local name behind a prefix, on the root and on its children. The
// document is written out by hand because conf_doc produces an unprefixed root.
TEST(ConferenceDocument, PrefixedRootIsRead) {
    const ConferenceDocument d = conference_read(
        "<c:conference-info xmlns:c='urn:ietf:params:xml:ns:conference-info' entity='x' version='2'>"
        "<c:users state='partial'/></c:conference-info>");
    EXPECT_EQ(d.version, 2u);
    // A users element with no user in it still counts as present and carries its own state.
    EXPECT_EQ(d.users->state, ElementState::Partial);
}

}  // namespace
