// Presence documents: reading the RFC examples, the reader's rules and limits, and
// the writer's fixed layout and refusals.
#include "ua/presence.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xml_test_data.h"

namespace {

using brenvo::Activity;
using brenvo::Basic;
using brenvo::Contact;
using brenvo::Note;
using brenvo::Person;
using brenvo::Presence;
using brenvo::PresenceError;
using brenvo::Tuple;
namespace presence = brenvo::presence;

std::string presence_file(const std::string& name) { return brenvo::test::xml_test_file(name); }

// Reads a document that should be good. On failure the error text is recorded and an empty
// Presence is returned, so the calling test goes on with its own checks.
Presence presence_read(const std::string& body) {
    auto r = presence::read(body);
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : Presence{};
}

// Gives inner a root with a namespace and an entity. The root name can be changed, and is used in
// both tags, so a wrong name is tested on a document that is otherwise well formed.
std::string pidf(const std::string& inner, const std::string& root = "presence") {
    return "<" + root + " xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"pres:a@example.com\">" + inner + "</" + root + ">";
}

TEST(PresenceRead, ReadsTheRfcExamples) {
    const Presence prefixed = presence_read(presence_file("rfc3863/namespaces-prefixed.xml"));
    const Presence plain = presence_read(presence_file("rfc3863/namespaces-default.xml"));
    // The same record written with and without namespace prefixes has to give equal values, so no
    // prefix may end up in what is read.
    EXPECT_EQ(prefixed, plain);
    EXPECT_EQ(plain.entity, "pres:someone@example.com");
    ASSERT_EQ(plain.tuples.size(), 1u);
    EXPECT_EQ(plain.tuples[0].id, "sg89ae");
    EXPECT_EQ(plain.tuples[0].basic, Basic::Open);
    // Priorities are held as whole thousandths: 800 is 0.8 and 1000 is 1.
    EXPECT_EQ(plain.tuples[0].contact, (Contact{"tel:+09012345678", 800}));

    const Presence ext = presence_read(presence_file("rfc3863/status-extensions.xml"));
    ASSERT_EQ(ext.tuples.size(), 2u);
    // Notes keep document order together with their language. A note without a language has
    // std::nullopt, as the document's own note below shows.
    EXPECT_EQ(ext.tuples[0].notes, (std::vector<Note>{{"Don't Disturb Please!", "en"}, {"Ne derangez pas, s'il vous plait", "fr"}}));
    EXPECT_EQ(ext.tuples[0].timestamp, "2001-10-27T16:49:29Z");
    EXPECT_EQ(ext.tuples[1].contact, (Contact{"mailto:someone@example.com", 1000}));
    EXPECT_EQ(ext.notes, (std::vector<Note>{{"I'll be in Tokyo next week", std::nullopt}}));
    EXPECT_FALSE(ext.person.has_value());

    const Presence other = presence_read(presence_file("rfc3863/other-extensions.xml"));
    EXPECT_EQ(other.tuples.at(1).contact->uri, "im:someone@mobilecarrier.net");  // trimmed of its line break
    EXPECT_EQ(presence_read(presence_file("rfc3863/must-understand.xml")).tuples.at(0).contact->priority, 725u);

    const Presence rpid = presence_read(presence_file("rfc4480/example.xml"));
    ASSERT_EQ(rpid.tuples.size(), 3u);
    EXPECT_EQ(rpid.tuples[2].id, "eg92n8");
    ASSERT_TRUE(rpid.person.has_value());
    EXPECT_EQ(rpid.person->id, "p1");
    // The activities' own note is passed over; the mood's "other" is not an activity.
    EXPECT_EQ(rpid.person->activities, (std::vector<Activity>{{Activity::Kind::Away, ""}}));
    EXPECT_EQ(rpid.notes.size(), 1u);
    EXPECT_TRUE(presence::any_open(rpid));
}

TEST(PresenceRead, TuplesNotesAndPersonByTheirRules) {
    // Deliberately mixed input: an empty status, text with white space around it, an attribute
    // name in capitals, a prefixed person with unprefixed children, and two activities elements.
    const Presence p = presence_read(pidf(
        "<tuple id=\"a\"><status/></tuple>"
        "<tuple id=\"b\"><status><basic> closed\n</basic></status><contact priority='0.05'>sip:b</contact></tuple>"
        "<note XML:LANG=\"de\">x</note><note/>"
        "<dm:person xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" id=\"p\"><activities>"
        "<note>n</note><away/><sleeping/><other> reading </other><busy/></activities><activities><meeting/></activities></dm:person>"));
    ASSERT_EQ(p.tuples.size(), 2u);
    // The reader accepts a status with no basic in it and leaves the field empty. The writer
    // refuses such a tuple, so not everything that reads can be written back.
    EXPECT_FALSE(p.tuples[0].basic.has_value());
    // The text " closed\n" is trimmed before it is compared. Letter case does count here: "Open"
    // is an error in the failure table.
    EXPECT_EQ(p.tuples[1].basic, Basic::Closed);
    EXPECT_EQ(p.tuples[1].contact->priority, 50u);
    // XML:LANG is taken for xml:lang, and an empty note element still adds a note with empty text.
    EXPECT_EQ(p.notes, (std::vector<Note>{{"x", "de"}, {"", std::nullopt}}));
    // The note inside activities is skipped. Sleeping has no kind of its own, so its element name
    // is kept under Unlisted, while "other" keeps its trimmed content. Meeting stands in a second
    // activities element and is not read.
    EXPECT_EQ(p.person->activities, (std::vector<Activity>{{Activity::Kind::Away, ""},
                                                           {Activity::Kind::Unlisted, "sleeping"},
                                                           {Activity::Kind::Other, "reading"},
                                                           {Activity::Kind::Busy, ""}}));
    // Tuple a says nothing and tuple b is closed. A missing basic does not count as open.
    EXPECT_FALSE(presence::any_open(p));
    // A person without id is no person, whatever it lists.
    EXPECT_FALSE(presence_read(pidf("<person><activities><away/></activities></person>")).person.has_value());
    // An empty entity is read.
    EXPECT_EQ(presence_read("<presence entity=''/>").entity, "");
}

// Checks the conversion by itself: one digit, 0 or 1, then optionally a point and up to three
// decimals, with nothing above 1.
TEST(PresenceRead, QvaluesInThousandths) {
    // -1 marks a text that must be refused. Decimals are filled up on the right, so "0.5" is 500
    // and "0.05" is 50. A bare point at the end is allowed, as in "0." and "1.", but a point at
    // the start, a doubled zero and a fourth decimal are not.
    const std::vector<std::pair<std::string, int>> cases = {
        {"0.5", 500}, {"0.05", 50}, {"1.000", 1000}, {"0.", 0}, {"1", 1000}, {"0.725", 725}, {"0", 0},
        {"1.5", -1},  {"0.1234", -1}, {".5", -1}, {"2", -1}, {"0.a", -1}, {"", -1}, {"00.5", -1}, {"1.", 1000},
    };
    for (const auto& [text, want] : cases) {
        auto q = presence::parse_qvalue(text);
        if (want < 0) {
            // The branches use ASSERT because the next line reads the error, or in the other
            // branch the value, which exists only if this check held.
            ASSERT_FALSE(q) << text;
            EXPECT_EQ(q.error(), PresenceError::malformed("priority is not a qvalue")) << text;
        } else {
            ASSERT_TRUE(q) << text;
            EXPECT_EQ(*q, want) << text;
        }
    }
}

TEST(PresenceRead, FailuresCarryTheirTexts) {
    using K = PresenceError::Kind;
    const auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // Eight x elements within the presence root make nine levels.
    std::string nine;
    for (int i = 0; i < 8; ++i) nine += "<x>";
    for (int i = 0; i < 8; ++i) nine += "</x>";
    struct Case {
        const char* label;
        std::string body;
        PresenceError error;
    };
    // Element names are matched exactly, so a Presence root is not a presence document. The note
    // limit is checked for the document and again inside one tuple. The bytes 0xC0 and 0xFF cannot
    // occur in valid UTF-8, whether in a note or in an attribute.
    const std::vector<Case> cases = {
        {"capital root", pidf("", "Presence"), {K::NotPresence, {}}},
        {"no entity", "<presence/>", PresenceError::malformed("no entity")},
        {"65537 bytes", pidf(std::string(65537, ' ')), PresenceError::too_large("document")},
        {"nine deep", pidf(nine), PresenceError::too_large("nesting")},
        {"no id", pidf("<tuple><status/></tuple>"), PresenceError::malformed("a tuple with no id")},
        {"no status", pidf("<tuple id='a'/>"), PresenceError::malformed("a tuple with no status")},
        {"Open", pidf("<tuple id='a'><status><basic>Open</basic></status></tuple>"),
         PresenceError::malformed("basic is neither open nor closed")},
        {"bad priority", pidf("<tuple id='a'><status/><contact priority='1.5'>x</contact></tuple>"),
         PresenceError::malformed("priority is not a qvalue")},
        {"65 tuples", pidf(repeat("<tuple id='a'><status/></tuple>", 65)), PresenceError::too_large("tuples")},
        {"17 notes", pidf(repeat("<note/>", 17)), PresenceError::too_large("notes")},
        {"17 tuple notes", pidf("<tuple id='a'><status/>" + repeat("<note>n</note>", 17) + "</tuple>"),
         PresenceError::too_large("notes")},
        {"17 activities", pidf("<person id='p'><activities>" + repeat("<away/>", 17) + "</activities></person>"),
         PresenceError::too_large("activities")},
        {"note not utf-8", pidf("<note>\xC0\xAF</note>"), {K::NotUtf8, {}}},
        {"entity not utf-8", "<presence entity='\xFF'/>", {K::NotUtf8, {}}},
        {"cdata", pidf("<note><![CDATA[x]]></note>"), {K::Refused, "a declaration or CDATA section"}},
    };
    for (const auto& c : cases) {
        auto r = presence::read(c.body);
        ASSERT_FALSE(r) << c.label;
        // The whole error is compared, so a document refused for another reason than the intended
        // one is caught as well.
        EXPECT_EQ(r.error(), c.error) << c.label << ": " << r.error().debug();
    }
    // 16 notes are the most accepted; the table refuses 17.
    EXPECT_TRUE(presence::read(pidf(repeat("<note/>", 16))));
    // These three lines pin the user-facing wording: malformed and unwritable errors add their
    // detail after a fixed opening, and NotPresence has a text without detail.
    EXPECT_EQ(PresenceError::malformed("no entity").message(), "malformed presence document: no entity");
    EXPECT_EQ(PresenceError({K::NotPresence, {}}).message(), "not a presence document");
    EXPECT_EQ(PresenceError::unwritable("an id used twice").message(), "cannot be written: an id used twice");
}

TEST(PresenceWrite, OneOpenTupleIsSixLines) {
    Presence p;
    p.entity = "sip:alice@example.com";
    p.tuples.push_back(presence::new_tuple("t1", Basic::Open));
    // The layout is compared byte for byte: one space of indent per level and a line feed after
    // the last tag. The dm and rpid namespaces are not declared, since there is no person to use
    // them.
    EXPECT_EQ(presence::write(p).value(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:alice@example.com\">\n"
              " <tuple id=\"t1\">\n"
              "  <status><basic>open</basic></status>\n"
              " </tuple>\n"
              "</presence>\n");
}

// Fills in every part the writer handles, checks the exact text, and reads it back. A change of
// element order or spacing shows in the first comparison, lost content in the second.
TEST(PresenceWrite, FullRecordLayoutAndReadBack) {
    Presence p;
    // The ampersand and the quotes have to be escaped, because the entity is written inside a
    // double-quoted attribute.
    p.entity = "pres:a&\"b\"@example.com";
    Tuple t = presence::new_tuple("_a.b-c", Basic::Closed);
    t.contact = Contact{"sip:a@example.com", 500};
    // A line feed and the character U+0085 inside a note are written as they are. Both stand
    // between other characters, so the trimming on the way back in does not remove them.
    t.notes = {Note{"line\nfeed", "en"}, presence::new_note("x\xC2\x85y")};
    t.timestamp = "2005-10-27T16:49:29Z";
    p.tuples.push_back(t);
    p.notes = {presence::new_note("<hi>")};
    // The three ways an activity is written: Busy as an element of its own, Other with its text as
    // content, and Unlisted with its text as the element name.
    p.person = Person{"p1", {{Activity::Kind::Busy, ""}, {Activity::Kind::Other, "gardening"}, {Activity::Kind::Unlisted, "sleeping"}}};
    auto written = presence::write(p);
    ASSERT_TRUE(written) << written.error().debug();
    // Within a tuple the order is status, contact, notes, timestamp; in the document tuples come
    // first, then notes, then the person. Notes and activities keep the order they have in the
    // record.
    EXPECT_EQ(*written,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
              "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"pres:a&amp;&quot;b&quot;@example.com\">\n"
              " <tuple id=\"_a.b-c\">\n"
              "  <status><basic>closed</basic></status>\n"
              "  <contact priority=\"0.5\">sip:a@example.com</contact>\n"
              "  <note xml:lang=\"en\">line\nfeed</note>\n"
              "  <note>x\xC2\x85y</note>\n"
              "  <timestamp>2005-10-27T16:49:29Z</timestamp>\n"
              " </tuple>\n"
              " <note>&lt;hi&gt;</note>\n"
              " <dm:person id=\"p1\">\n"
              "  <rpid:activities><rpid:busy/><rpid:other>gardening</rpid:other><rpid:sleeping/></rpid:activities>\n"
              " </dm:person>\n"
              "</presence>\n");
    // Whole-record equality proves that escaping, priority and activity names survive the round
    // trip, so writer and reader have to be changed together.
    EXPECT_EQ(presence_read(*written), p);

    Presence empty;
    empty.entity = "e";
    // A person without activities is written as an empty element with no activities line, but both
    // extra namespaces are still declared. The document has no tuples, which is allowed.
    empty.person = Person{"p", {}};
    EXPECT_EQ(presence::write(empty).value(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
              "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"e\">\n"
              " <dm:person id=\"p\">\n"
              " </dm:person>\n"
              "</presence>\n");
}

TEST(PresenceWrite, PrioritiesAreShortDecimals) {
    // Trailing zeros are dropped and leading ones kept: 250 becomes "0.25", 5 becomes "0.005", and
    // 1000 becomes "1" without a point.
    for (const auto& [p, text] : std::vector<std::pair<std::uint16_t, std::string>>{
             {1000, "1"}, {999, "0.999"}, {100, "0.1"}, {0, "0"}, {5, "0.005"}, {250, "0.25"}, {50, "0.05"}}) {
        Presence doc;
        doc.entity = "e";
        Tuple t = presence::new_tuple("t", Basic::Open);
        t.contact = Contact{"u", p};
        doc.tuples.push_back(t);
        const std::string written = presence::write(doc).value();
        // The search includes the closing quote, so "0.1" would not be found in a document that
        // says "0.100".
        EXPECT_NE(written.find("priority=\"" + text + "\""), std::string::npos) << p;
        // Reading back gives the same thousandths, so the shortening loses nothing.
        EXPECT_EQ(presence_read(written).tuples[0].contact->priority, p);
    }
}

TEST(PresenceWrite, RefusesWhatItCannotWriteOrTheReaderWouldRefuse) {
    // A record that can be written, with one open tuple "t". Each case changes a fresh copy in one
    // respect, so the refusal can be traced to that change.
    const auto base = [] {
        Presence p;
        p.entity = "e";
        p.tuples.push_back(presence::new_tuple("t", Basic::Open));
        return p;
    };
    struct Case {
        const char* label;
        // Changes the good record in place. The text below it is the detail expected inside an
        // unwritable error.
        std::function<void(Presence&)> change;
        const char* text;
    };
    // Ids are shared between tuples and the person, so a person "t" clashes with the base tuple.
    // An Unlisted "note" or "other" is refused although both are well-formed names: the reader
    // would skip the first and take the second for Activity::Kind::Other. The NUL case passes a
    // length of 3, since a string built from the bare literal would end at the NUL.
    const std::vector<Case> cases = {
        {"empty entity", [](Presence& p) { p.entity.clear(); }, "an empty entity"},
        {"digit id", [](Presence& p) { p.tuples[0].id = "1a"; }, "an id that is not an XML name"},
        {"empty id", [](Presence& p) { p.tuples[0].id = ""; }, "an id that is not an XML name"},
        {"repeated id", [](Presence& p) { p.tuples.push_back(p.tuples[0]); }, "an id used twice"},
        {"person shares id", [](Presence& p) { p.person = Person{"t", {}}; }, "an id used twice"},
        {"person id not a name", [](Presence& p) { p.person = Person{"a b", {}}; }, "an id that is not an XML name"},
        {"no basic", [](Presence& p) { p.tuples[0].basic.reset(); }, "a status with nothing in it"},
        {"priority", [](Presence& p) { p.tuples[0].contact = Contact{"u", 1001}; }, "a priority above 1"},
        {"activity note", [](Presence& p) { p.person = Person{"p", {{Activity::Kind::Unlisted, "note"}}}; },
         "an activity name that is not an XML name"},
        {"activity other", [](Presence& p) { p.person = Person{"p", {{Activity::Kind::Unlisted, "other"}}}; },
         "an activity name that is not an XML name"},
        {"activity with colon", [](Presence& p) { p.person = Person{"p", {{Activity::Kind::Unlisted, "x:y"}}}; },
         "an activity name that is not an XML name"},
        {"NUL", [](Presence& p) { p.notes = {presence::new_note(std::string("a\0b", 3))}; }, "a character XML cannot carry"},
        {"form feed", [](Presence& p) { p.notes = {presence::new_note("a\fb")}; }, "a character XML cannot carry"},
        {"U+FFFF", [](Presence& p) { p.entity = "\xEF\xBF\xBF"; }, "a character XML cannot carry"},
        // Beyond what the reader takes back.
        {"65 tuples", [](Presence& p) {
             // The base tuple and these 64 make 65. The ids t0 to t63 differ from one another and
             // from "t", so the count is refused and not a repeated id.
             for (int i = 0; i < 64; ++i) p.tuples.push_back(presence::new_tuple("t" + std::to_string(i), Basic::Open));
         }, "tuples"},
        {"17 notes", [](Presence& p) { p.notes.assign(17, presence::new_note("n")); }, "notes"},
        {"17 activities", [](Presence& p) { p.person = Person{"p", std::vector<Activity>(17, Activity{})}; }, "activities"},
        {"long note", [](Presence& p) { p.notes = {presence::new_note(std::string(1025, 'n'))}; }, "element content"},
        {"long entity", [](Presence& p) { p.entity = std::string(300, '&'); }, "attribute value"},
        {"not utf-8", [](Presence& p) { p.notes = {presence::new_note("\xFF")}; }, "not UTF-8"},
    };
    for (const auto& c : cases) {
        Presence p = base();
        c.change(p);
        auto r = presence::write(p);
        ASSERT_FALSE(r) << c.label;
        // The limit cases carry the reader's own word for the limit, such as "tuples", but wrapped
        // as an unwritable error and not as too large.
        EXPECT_EQ(r.error(), PresenceError::unwritable(c.text)) << c.label << ": " << r.error().debug();
    }
    Presence ok = base();
    // Tuples are optional for the writer: an entity alone is enough.
    ok.tuples.clear();
    EXPECT_TRUE(presence::write(ok));
}

}  // namespace
