// A conference picture kept in version order from full and partial documents.

#include <gtest/gtest.h>

#include "../../agent_pair.h"
#include "ua/conference/state.h"

namespace brenvo::conference {
namespace {

// Conference documents are built as XML text, read, and applied in turn to one ConferenceInfo,
// whose users, version and awaiting_full_state flag carry over from step to step. The small
// builders nest: user records go into a users list, and that goes into a document with its version
// and state. Each applied document yields a ConferenceUpdate saying what became of it, and the
// tests check that result together with what the picture then holds. The inner text is pasted in
// unescaped, so callers pass ready XML.
std::string doc(std::uint32_t version, std::string_view state, std::string_view inner) {
    return "<?xml version=\"1.0\"?><conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
           "entity=\"sip:conf@example.com\" state=\"" +
           std::string(state) + "\" version=\"" + std::to_string(version) + "\">" + std::string(inner) +
           "</conference-info>";
}

std::string user(std::string_view entity, std::string_view state, std::string_view inner = "") {
    return "<user entity=\"" + std::string(entity) + "\" state=\"" + std::string(state) + "\">" + std::string(inner) +
           "</user>";
}

std::string users(std::string_view state, std::string_view inner) {
    return "<users state=\"" + std::string(state) + "\">" + std::string(inner) + "</users>";
}

// Reads a body and applies it to the caller's picture, which changes in place. Repeated calls on
// the same info therefore act like a series of notifications, and their order matters.
ConferenceUpdate take(ConferenceInfo& info, const std::string& body) {
    auto d = read_document(body);
    EXPECT_TRUE(d.has_value()) << body;
    return apply_document(info, *d);
}

// Lists the entities in stored order, so comparisons against it check the order of the users as
// well as who is present.
std::vector<std::string> entities(const ConferenceInfo& info) {
    std::vector<std::string> out;
    for (const auto& u : info.users) out.push_back(u.entity);
    return out;
}

// A partial document has nothing to build on in an empty picture. The first asks for a new
// subscription and sets the flag; the next gives AwaitingFullState, so the request is not repeated
// for each partial that arrives meanwhile. Only the full document at version 5 ends the wait.
TEST(ConferenceState, PartialFirstAsksForFullState) {
    ConferenceInfo info;
    EXPECT_EQ(take(info, doc(3, "partial", "")), ConferenceUpdate::Resubscribe);
    EXPECT_TRUE(info.awaiting_full_state);
    EXPECT_EQ(take(info, doc(4, "partial", "")), ConferenceUpdate::AwaitingFullState);
    EXPECT_EQ(take(info, doc(5, "full", users("full", user("sip:a@x", "full")))), ConferenceUpdate::Applied);
    EXPECT_FALSE(info.awaiting_full_state);
    EXPECT_EQ(info.entity, std::optional<std::string>("sip:conf@example.com"));
}

// From version 5, a partial must be exactly the next one: 6 applies, while 8 shows that 6 and 7
// were missed. A full document needs no predecessor, so 9 may jump ahead. A version that is not
// newer is stale whatever its state, even deleted.
TEST(ConferenceState, VersionOrder) {
    const struct {
        std::uint32_t version;
        std::string_view state;
        ConferenceUpdate outcome;
    } cases[] = {
        {6, "partial", ConferenceUpdate::Applied},   {8, "partial", ConferenceUpdate::Resubscribe},
        {5, "full", ConferenceUpdate::Stale},        {5, "deleted", ConferenceUpdate::Stale},
        {9, "full", ConferenceUpdate::Applied},
    };
    for (const auto& c : cases) {
        // Each case starts from a new picture at version 5, so an earlier outcome can't shift the
        // version the next one is measured against.
        ConferenceInfo info;
        ASSERT_EQ(take(info, doc(5, "full", users("full", user("sip:a@x", "full")))), ConferenceUpdate::Applied);
        if (c.version == 9) info.awaiting_full_state = true;  // a full document clears the flag
        EXPECT_EQ(take(info, doc(c.version, c.state, "")), c.outcome) << c.version << c.state;
        if (c.outcome == ConferenceUpdate::Stale) {
            EXPECT_EQ(info.version, std::optional<std::uint32_t>(5));
        }
        if (c.version == 9) {
            EXPECT_FALSE(info.awaiting_full_state);
        }
    }
}

TEST(ConferenceState, PartialUsers) {
    ConferenceInfo info;
    // A user marked deleted inside a full document is not stored, so sip:gone@x never shows up in
    // the list.
    take(info, doc(1, "full",
                    users("full", user("sip:a@x", "full", "<roles><entry>chair</entry><entry>speaker</entry></roles>") +
                                      user("sip:b@x", "full") + user("sip:gone@x", "deleted"))));
    EXPECT_EQ(entities(info), (std::vector<std::string>{"sip:a@x", "sip:b@x"}));
    // Removing one it does not hold still applies; a partial user without roles keeps them.
    EXPECT_EQ(take(info, doc(2, "partial",
                              users("partial", user("sip:nobody@x", "deleted") +
                                                   user("sip:a@x", "partial", "<display-text>A</display-text>") +
                                                   user("sip:c@x", "partial")))),
              ConferenceUpdate::Applied);
    EXPECT_EQ(entities(info), (std::vector<std::string>{"sip:a@x", "sip:b@x", "sip:c@x"}));
    // The partial record for sip:a@x carried a display text and no roles, so the two roles from
    // version 1 remain.
    EXPECT_EQ(info.users[0].roles.size(), 2U);
    EXPECT_EQ(info.users[0].display_text, std::optional<std::string>("A"));
    EXPECT_EQ(info.version, std::optional<std::uint32_t>(2));
    // Roles that are present replace the old list and are not added to it: chair and speaker give
    // way to listener alone.
    take(info, doc(3, "partial",
                    users("partial", user("sip:a@x", "partial", "<roles><entry>listener</entry></roles>") +
                                         user("sip:b@x", "deleted"))));
    EXPECT_EQ(info.users[0].roles, (std::vector<std::string>{"listener"}));
    EXPECT_EQ(entities(info), (std::vector<std::string>{"sip:a@x", "sip:c@x"}));
    // A partial document without users leaves them; a full one without users empties them.
    take(info, doc(4, "partial", ""));
    EXPECT_EQ(info.users.size(), 2U);
    take(info, doc(5, "full", ""));
    EXPECT_TRUE(info.users.empty());
}

// One user may hold sixteen endpoints. Counting starts at e0, so e15 is the sixteenth and the
// partial update's e16 would be one too many.
TEST(ConferenceState, SeventeenthEndpointRefusedWhole) {
    std::string endpoints;
    for (int i = 0; i < 16; ++i) endpoints += "<endpoint entity=\"sip:e" + std::to_string(i) + "@x\"/>";
    ConferenceInfo info;
    take(info, doc(1, "full", users("full", user("sip:a@x", "full", endpoints))));
    ASSERT_EQ(info.users[0].endpoints.size(), 16U);
    // The copy is taken before the refused update, so the later comparison shows any change that
    // leaked into the picture.
    const ConferenceInfo before = info;
    EXPECT_EQ(take(info, doc(2, "partial",
                              users("partial", user("sip:a@x", "partial", "<endpoint entity=\"sip:e16@x\"/>") +
                                                   user("sip:new@x", "full")))),
              ConferenceUpdate::Resubscribe);
    ConferenceInfo expected = before;
    // The flag is the one permitted difference: the update is dropped, and the picture waits for a
    // full document to replace what it missed.
    expected.awaiting_full_state = true;
    EXPECT_EQ(info, expected);  // nothing of the update stays, not even the new user
}

// A deleted document empties the users and ignores any it carries, so sip:b@x is not added. Its
// version is still recorded, which makes a full document arriving later with the same version 2
// stale instead of bringing the conference back.
TEST(ConferenceState, DeletedEndsAndKeepsTheVersion) {
    ConferenceInfo info;
    take(info, doc(1, "full", users("full", user("sip:a@x", "full"))));
    EXPECT_EQ(take(info, doc(2, "deleted", users("full", user("sip:b@x", "full")))), ConferenceUpdate::Ended);
    EXPECT_TRUE(info.users.empty());
    EXPECT_EQ(info.version, std::optional<std::uint32_t>(2));
    EXPECT_EQ(take(info, doc(2, "full", "")), ConferenceUpdate::Stale);
}

// The result has two layers: an error for a body of another type, and otherwise an optional update
// that is empty when the NOTIFY had no body. The caller must check both before reading an outcome.
TEST(ConferenceState, NotifyBodies) {
    using agent::test::ua_message;
    ConferenceInfo info;
    const auto empty = apply_notify(info, ua_message("NOTIFY sip:a@x SIP/2.0\nContent-Length: 0\n\n"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    const auto plain = apply_notify(
        info, ua_message("NOTIFY sip:a@x SIP/2.0\nContent-Type: text/plain\nContent-Length: 2\n\nhi"));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, ConferenceError::Kind::NotConference);
    const std::string body = doc(1, "full", "");
    // The content type is matched without regard to case, and the length is computed from the body
    // so the two can't drift apart.
    const auto read = apply_notify(info, ua_message("NOTIFY sip:a@x SIP/2.0\nContent-Type: Application/Conference-Info+XML\n"
                                                    "Content-Length: " +
                                                    std::to_string(body.size()) + "\n\n" + body));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::optional<ConferenceUpdate>(ConferenceUpdate::Applied));
}

// A text counts its length plus 4, and a list counts 4 plus its entries. Fields that are not set
// add nothing, so an empty picture comes to 4 + 4 = 8.
TEST(ConferenceState, SizeEstimateCountsTextsAndRecords) {
    ConferenceInfo info;
    EXPECT_EQ(size_estimate(info), 8U);  // the picture and its users list
    info.entity = "abc";
    // Only the entity is set on this user. Its empty roles and endpoints lists still count 4 each,
    // giving 4 + 5 + 4 + 4 = 17, while the unset display text adds nothing.
    ConferenceUser u;
    u.entity = "e";
    info.users.push_back(u);
    // 4 + (3 + 4) + 4 + user (4 + entity 5 + roles 4 + endpoints 4)
    EXPECT_EQ(size_estimate(info), 32U);
}

}  // namespace
}  // namespace brenvo::conference
