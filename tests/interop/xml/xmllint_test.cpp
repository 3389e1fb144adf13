// xmllint as a second reader of the RFC example documents (each field compared
// with an XPath over the same bytes), as the validator of what the writers
// produce, and of generated documents the readers must take.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../command.h"
#include "../../ua/documents/xml_test_data.h"
#include "ua/conference/document.h"
#include "ua/dialog_info.h"
#include "ua/presence.h"
#include "ua/recording_metadata.h"
#include "ua/websocket_host.h"

namespace {

namespace fs = std::filesystem;

// Root of the test documents. Names are appended straight to it, and the tests cut the same length
// off again to get the relative name that xml_test_file takes, so both steps have to use this one
// string.
const std::string kXmlData = brenvo::test::xml_test_path("");


// Runs xmllint as a child process, either for one XPath value or for a schema check. Each test
// gets a fixture object of its own: SetUp makes the scratch directory that validates() writes into
// and TearDown deletes it, so documents do not carry over from one test to the next.
class XmllintTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the test body does not run and no directory is made.
        // TearDown still runs then, with dir_ empty.
        if (std::string(BRENVO_XMLLINT).empty()) GTEST_SKIP() << "xmllint is not installed (package libxml2-utils)";
        // Schema imports of the XML namespace resolve to the local copy.
        setenv("XML_CATALOG_FILES", (kXmlData + "schemas/catalog.xml").c_str(), 1);
        // The process id keeps test binaries that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("brenvo-xmllint-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // With an error code passed in, a directory that cannot be removed is reported there
        // instead of thrown, and the test result stays as it was.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The string value of an XPath over the file, as xmllint reads it.
    static std::string xpath(const std::string& file, const std::string& expr) {
        // The brackets mark where the value starts and ends: "open" is printed as "[open]" plus a
        // line break, and an empty value as "[]", which differs from the missing output of a
        // failed run. The expression sits between double quotes for the shell, so it may use
        // single quotes but no double quote, dollar sign or backquote.
        const std::string out = brenvo::test::run_output(std::string("'") + BRENVO_XMLLINT + "' --nonet --xpath \"concat('[', " +
                                                         expr + ", ']')\" '" + file + "' 2>/dev/null");
        // First opening and last closing bracket, so brackets within the value itself are kept.
        const auto open = out.find('[');
        const auto close = out.rfind(']');
        // A failed run returns a text that no field is expected to equal, so the comparison fails
        // and shows the output instead of passing as an empty value.
        if (open == std::string::npos || close == std::string::npos || close < open) return "<xmllint failed: " + out + ">";
        return out.substr(open + 1, close - open - 1);
    }

    // Takes white space off both ends only; normalize-space in XPath would also fold the line
    // breaks and runs of blanks inside the value.
    static std::string trimmed(const std::string& s) { return std::string(brenvo::xml::trim(s)); }

    // Whether the document validates against the schema, with xmllint's words when not.
    std::pair<bool, std::string> validates(const std::string& document, const std::string& schema) {
        // The counter gives each document of a test its own file, so one that failed is not
        // overwritten by the next while the test runs.
        const fs::path file = dir_ / ("doc" + std::to_string(counter_++) + ".xml");
        // The stream is a temporary, closed at the end of this statement, so xmllint finds the
        // complete document on disk.
        std::ofstream(file, std::ios::binary) << document;
        // xmllint reports its verdict and the schema errors on standard error, hence 2>&1: without
        // it the search below would find nothing.
        const std::string out = brenvo::test::run_output(std::string("'") + BRENVO_XMLLINT + "' --nonet --noout --schema '" +
                                                         kXmlData + "schemas/" + schema + "' '" + file.string() + "' 2>&1");
        // On success xmllint prints the file name followed by "validates", on failure "fails to
        // validate". The trailing s tells the two apart, so it must stay in the search text.
        return {out.find(" validates") != std::string::npos, out};
    }

    fs::path dir_;
    // Starts at 0 again for each test, which is fine because the directory is new by then.
    int counter_ = 0;
};

// One field: our reading of it and xmllint's XPath over the same bytes.
struct XmllintField {
    // Goes inside concat(), which turns its result into a string. For a node set that is the text
    // of the first node in document order, and for an empty set the empty string.
    std::string xpath;
    std::string ours;
};

// The reader is passed in because the fixture's xpath is a protected member, and because the
// caller can bind the file or trim the answer on the way. EXPECT rather than ASSERT lets one run
// list all the fields that differ.
void xmllint_compare(const std::string& file, const std::vector<XmllintField>& fields,
                     const std::function<std::string(const std::string&)>& xpath) {
    for (const auto& f : fields) EXPECT_EQ(f.ours, xpath(f.xpath)) << file << ": " << f.xpath;
}

// Matches an element by name whatever its namespace prefix, since a plain name in XPath 1.0 would
// match only elements in no namespace. A position put after it counts the matching elements alone:
// ln("tuple") + "[2]" is the second tuple, even with other elements between them.
std::string ln(const std::string& name) { return "*[local-name()='" + name + "']"; }

// Reads each example with presence::read, then collects pairs of our value and an XPath for the
// same field and compares them in one go. The number of tuples and notes is compared as well as
// their content, so an element dropped at the end of a list is noticed too.
TEST_F(XmllintTest, PresenceExamplesReadAsXmllintReadsThem) {
    for (const std::string name : {"rfc3863/namespaces-prefixed.xml", "rfc3863/namespaces-default.xml", "rfc3863/status-extensions.xml",
                                   "rfc3863/other-extensions.xml", "rfc3863/must-understand.xml", "rfc4480/example.xml"}) {
        const std::string file = kXmlData + name;
        auto p = brenvo::presence::read(brenvo::test::xml_test_file(file.substr(kXmlData.size())));
        ASSERT_TRUE(p) << name << ": " << p.error().debug();
        // Binds the full path of this example, so that the comparison only has to hand over
        // expressions.
        const auto x = [&](const std::string& e) { return xpath(file, e); };
        // XPath numbers have no integer type, but string() writes a whole one without a decimal
        // point, so count() can be compared with std::to_string.
        std::vector<XmllintField> fields = {
            {"string(/" + ln("presence") + "/@entity)", p->entity},
            {"string(count(/" + ln("presence") + "/" + ln("tuple") + "))", std::to_string(p->tuples.size())},
            {"string(count(/" + ln("presence") + "/" + ln("note") + "))", std::to_string(p->notes.size())},
        };
        for (std::size_t i = 0; i < p->tuples.size(); ++i) {
            const brenvo::Tuple& t = p->tuples[i];
            // XPath positions start at 1, so tuples[0] is compared with tuple[1]. The same shift
            // by one is made for the notes below and in the other tests.
            const std::string tuple = "/" + ln("presence") + "/" + ln("tuple") + "[" + std::to_string(i + 1) + "]";
            fields.push_back({"string(" + tuple + "/@id)", t.id});
            // normalize-space removes the white space that a document may have around the word. A
            // tuple without a basic status is the empty string on both sides.
            fields.push_back({"normalize-space(" + tuple + "/" + ln("status") + "/" + ln("basic") + ")",
                              t.basic ? (*t.basic == brenvo::Basic::Open ? "open" : "closed") : ""});
            if (t.contact) {
                fields.push_back({"normalize-space(" + tuple + "/" + ln("contact") + ")", t.contact->uri});
                // Our priority is held in thousandths, so the decimal in the document is scaled
                // up: 0.8 becomes 800. The value is dereferenced directly, so an example added to
                // the list needs a priority on each contact; for a missing attribute xmllint would
                // answer NaN.
                fields.push_back({"string(" + tuple + "/" + ln("contact") + "/@priority * 1000)", std::to_string(*t.contact->priority)});
            }
            fields.push_back({"string(count(" + tuple + "/" + ln("note") + "))", std::to_string(t.notes.size())});
            for (std::size_t n = 0; n < t.notes.size(); ++n) {
                const std::string note = tuple + "/" + ln("note") + "[" + std::to_string(n + 1) + "]";
                // Compared with string() and not normalize-space, so line breaks and indentation
                // inside a note have to come through our reader unchanged.
                fields.push_back({"string(" + note + ")", t.notes[n].text});
                fields.push_back({"string(" + note + "/@xml:lang)", t.notes[n].lang.value_or("")});
            }
            fields.push_back({"string(" + tuple + "/" + ln("timestamp") + ")", t.timestamp.value_or("")});
        }
        if (p->person) {
            const std::string person = "/" + ln("presence") + "/" + ln("person") + "[1]";
            fields.push_back({"string(" + person + "/@id)", p->person->id});
            // A note may stand among the activities without being one, so it is left out of
            // xmllint's count.
            fields.push_back({"string(count(" + person + "/" + ln("activities") + "[1]/*[local-name()!='note']))",
                              std::to_string(p->person->activities.size())});
        }
        xmllint_compare(name, fields, x);
    }
}

// Takes whatever files are in the directory, so an example is covered as soon as it is added. Some
// of them may be unreadable, and then both readers have to refuse.
TEST_F(XmllintTest, DialogExamplesReadAsXmllintReadsThem) {
    for (const auto& entry : fs::directory_iterator(kXmlData + "rfc4235")) {
        const std::string file = entry.path().string();
        auto d = brenvo::dialog_info::parse(brenvo::test::xml_test_file(file.substr(kXmlData.size())));
        // The expression does not look at the document, so the answer is "1" exactly when xmllint
        // could parse the file.
        const bool xmllint_reads = xpath(file, "string(1)") == "1";
        ASSERT_EQ(d.has_value(), xmllint_reads) << file;
        // Both readers refused this one, which is agreement; there are no fields to compare.
        if (!d) continue;
        const std::string root = "/" + ln("dialog-info");
        std::vector<XmllintField> fields = {
            {"string(" + root + "/@version)", std::to_string(d->version)},
            {"string(" + root + "/@entity)", d->entity.value_or("")},
            {"string(count(" + root + "/" + ln("dialog") + "))", std::to_string(d->dialogs.size())},
        };
        for (std::size_t i = 0; i < d->dialogs.size(); ++i) {
            const auto& w = d->dialogs[i];
            const std::string dialog = root + "/" + ln("dialog") + "[" + std::to_string(i + 1) + "]";
            fields.push_back({"string(" + dialog + "/@id)", w.id});
            fields.push_back({"string(" + dialog + "/@call-id)", w.call_id.value_or("")});
            fields.push_back({"string(" + dialog + "/@remote-tag)", w.remote_tag.value_or("")});
            // The phase is an enumerator on our side, and phase_name turns it back into the word
            // used in the document.
            fields.push_back({"normalize-space(" + dialog + "/" + ln("state") + ")", std::string(brenvo::dialog_info::phase_name(w.phase))});
            fields.push_back({"normalize-space(" + dialog + "/" + ln("local") + "/" + ln("identity") + ")", w.local.identity.value_or("")});
            fields.push_back({"string(" + dialog + "/" + ln("local") + "/" + ln("identity") + "/@display)", w.local.display.value_or("")});
            fields.push_back({"string(" + dialog + "/" + ln("remote") + "/" + ln("target") + "/@uri)", w.remote.target.value_or("")});
            // An absent duration is the empty string on both sides, which keeps it apart from a
            // duration of 0.
            fields.push_back({"string(" + dialog + "/" + ln("duration") + ")", w.duration ? std::to_string(*w.duration) : ""});
        }
        xmllint_compare(file, fields, [&](const std::string& e) { return xpath(file, e); });
    }
}

// Walks the document from the outside in: conference, users, endpoints, media, with the path of
// each level built on the one above. The description, the users and the conference state are
// dereferenced without a check, so each listed example has to contain them, with a user count.
TEST_F(XmllintTest, ConferenceExamplesReadAsXmllintReadsThem) {
    for (const std::string name : {"rfc4575/basic.xml", "rfc4575/rich.xml"}) {
        const std::string file = kXmlData + name;
        auto c = brenvo::conference::read_document(brenvo::test::xml_test_file(file.substr(kXmlData.size())));
        ASSERT_TRUE(c) << name << ": " << c.error().debug();
        const std::string root = "/" + ln("conference-info");
        const std::string desc = root + "/" + ln("conference-description");
        std::vector<XmllintField> fields = {
            {"string(" + root + "/@entity)", c->entity},
            {"string(" + root + "/@version)", std::to_string(c->version)},
            {"string(" + desc + "/" + ln("subject") + ")", c->description->subject.value_or("")},
            {"string(count(" + desc + "/" + ln("conf-uris") + "/" + ln("entry") + "))", std::to_string(c->description->conf_uris.size())},
            {"string(count(" + root + "/" + ln("users") + "[1]/" + ln("user") + "))", std::to_string(c->users->users.size())},
            {"string(" + root + "/" + ln("conference-state") + "/" + ln("user-count") + ")",
             std::to_string(*c->conference_state->user_count)},
        };
        // The count of these entries is not compared; each service address that our reader found
        // is looked up at its own position.
        for (std::size_t i = 0; i < c->description->service_uris.size(); ++i) {
            fields.push_back({"normalize-space(" + desc + "/" + ln("service-uris") + "/" + ln("entry") + "[" + std::to_string(i + 1) +
                                  "]/" + ln("uri") + ")",
                              c->description->service_uris[i].uri});
        }
        for (std::size_t u = 0; u < c->users->users.size(); ++u) {
            const auto& user = c->users->users[u];
            const std::string up = root + "/" + ln("users") + "[1]/" + ln("user") + "[" + std::to_string(u + 1) + "]";
            fields.push_back({"string(" + up + "/@entity)", user.entity});
            fields.push_back({"string(" + up + "/" + ln("display-text") + ")", user.display_text.value_or("")});
            for (std::size_t e = 0; e < user.endpoints.size(); ++e) {
                const auto& ep = user.endpoints[e];
                const std::string epp = up + "/" + ln("endpoint") + "[" + std::to_string(e + 1) + "]";
                fields.push_back({"string(" + epp + "/@entity)", ep.entity});
                // Indexed by the numeric value of EndpointStatusKind, so the words have to stand
                // in the order of its enumerators. Adding or moving an enumerator means changing
                // this table as well.
                static constexpr const char* kStatusWords[] = {"pending",  "dialing-out",     "dialing-in",    "alerting",
                                                               "on-hold",  "connected",       "muted-via-focus", "disconnecting",
                                                               "disconnected"};
                // Three cases: no status gives the empty string, Other gives the text kept from
                // the document, and the remaining kinds give their word from the table. Other is
                // tested before the cast because it has no word there.
                fields.push_back({"string(" + epp + "/" + ln("status") + ")",
                                  !ep.status ? ""
                                  : ep.status->kind == brenvo::EndpointStatusKind::Other
                                      ? ep.status->other
                                      : kStatusWords[static_cast<int>(ep.status->kind)]});
                fields.push_back({"string(count(" + epp + "/" + ln("media") + "))", std::to_string(ep.media.size())});
                for (std::size_t m = 0; m < ep.media.size(); ++m) {
                    const std::string mp = epp + "/" + ln("media") + "[" + std::to_string(m + 1) + "]";
                    fields.push_back({"string(" + mp + "/@id)", ep.media[m].id});
                    fields.push_back({"string(" + mp + "/" + ln("src-id") + ")", ep.media[m].src_id.value_or("")});
                    fields.push_back({"string(" + mp + "/" + ln("label") + ")", ep.media[m].label.value_or("")});
                }
            }
        }
        xmllint_compare(name, fields, [&](const std::string& e) { return xpath(file, e); });
    }
}

// Session, stream and participant elements are matched by position. Where our side takes at(0),
// the XPath relies on string() using the first node of a set, so only the first session id, name
// id and name are compared.
TEST_F(XmllintTest, RecordingExamplesReadAsXmllintReadsThem) {
    for (const std::string name : {"rfc7865/complete.xml", "rfc7865/partial.xml"}) {
        const std::string file = kXmlData + name;
        auto m = brenvo::recording_metadata::read(brenvo::test::xml_test_file(file.substr(kXmlData.size())));
        ASSERT_TRUE(m) << name << ": " << m.error().debug();
        const std::string root = "/" + ln("recording");
        // Our reader keeps the data mode as a flag, so it is turned back into the word the
        // document uses.
        std::vector<XmllintField> fields = {
            {"normalize-space(" + root + "/" + ln("datamode") + ")", m->partial ? "partial" : "complete"},
            {"string(count(" + root + "/" + ln("stream") + "))", std::to_string(m->streams.size())},
            {"string(count(" + root + "/" + ln("participant") + "))", std::to_string(m->participants.size())},
        };
        for (std::size_t i = 0; i < m->sessions.size(); ++i) {
            const std::string s = root + "/" + ln("session") + "[" + std::to_string(i + 1) + "]";
            fields.push_back({"string(" + s + "/@session_id)", m->sessions[i].id});
            // Trimmed at both ends; the line break inside stays.
            fields.push_back({"string(" + s + "/" + ln("sipSessionID") + ")", m->sessions[i].sip_session_ids.at(0)});
        }
        for (std::size_t i = 0; i < m->streams.size(); ++i) {
            const std::string s = root + "/" + ln("stream") + "[" + std::to_string(i + 1) + "]";
            fields.push_back({"string(" + s + "/@stream_id)", m->streams[i].id});
            fields.push_back({"normalize-space(" + s + "/" + ln("label") + ")", m->streams[i].label.value_or("")});
        }
        for (std::size_t i = 0; i < m->participants.size(); ++i) {
            const std::string p = root + "/" + ln("participant") + "[" + std::to_string(i + 1) + "]";
            fields.push_back({"string(" + p + "/" + ln("nameID") + "/@aor)", m->participants[i].name_ids.at(0).aor});
            fields.push_back({"string(" + p + "/" + ln("nameID") + "/" + ln("name") + "/@xml:lang)",
                              m->participants[i].name_ids.at(0).names.at(0).lang.value_or("")});
        }
        // Only xmllint's answer is trimmed. Our value is compared as it stands, so the reader has
        // to have removed the outer white space itself.
        xmllint_compare(name, fields, [&](const std::string& e) { return trimmed(xpath(file, e)); });
    }
}

// Writes a document with nearly everything filled in and one with hardly anything, and has xmllint
// check both against the schema. The second one shows that the parts left out do not leave an
// invalid empty element behind.
TEST_F(XmllintTest, WrittenPresenceValidates) {
    using namespace brenvo;
    Presence p;
    p.entity = "pres:someone@example.com";
    Tuple t = presence::new_tuple("bs35r9", Basic::Open);
    // Priority in thousandths, so 800 stands for 0.8.
    t.contact = Contact{"im:someone@mobile.example.net", 800};
    // Markup characters and a line break: an unescaped < or & would make the document unreadable
    // for xmllint, before the schema even came into play.
    t.notes = {Note{"Don't Disturb Please! <&>", "en"}, presence::new_note("line\nbreak")};
    t.timestamp = "2005-10-27T16:49:29Z";
    p.tuples = {t, presence::new_tuple("eg92n8", Basic::Closed)};
    p.notes = {Note{"I'll be in Tokyo next week", "en"}};
    // Five activities without text and two kinds that carry their own, so both forms have to
    // satisfy the schema.
    p.person = Person{"p1", {{Activity::Kind::Away, ""}, {Activity::Kind::Busy, ""}, {Activity::Kind::OnThePhone, ""},
                             {Activity::Kind::Meeting, ""}, {Activity::Kind::Vacation, ""}, {Activity::Kind::Unlisted, "sleeping"},
                             {Activity::Kind::Other, "gardening"}}};
    for (const Presence& doc : {p, Presence{"sip:a@example.com", {presence::new_tuple("t", Basic::Open)}, {}, std::nullopt}}) {
        const std::string written = presence::write(doc).value();
        const auto [ok, why] = validates(written, "presence-all.xsd");
        EXPECT_TRUE(ok) << why << "\n" << written;
    }
}

// The records refer to each other by id: the session names its group, the streams name the
// session, and the last three lists link recordings, participants and streams. An id changed in
// one place has to be changed in the others to keep the document consistent.
TEST_F(XmllintTest, WrittenRecordingMetadataValidates) {
    using namespace brenvo;
    RecordingMetadata m;
    m.groups = {{"7+OTCyoxTmqmqyA/1weDAg==", "2010-12-16T23:41:07Z", "2010-12-16T23:50:00Z"}};
    m.sessions = {{"hVpd7YQgRW2nD22h7q60JQ==", {"ab30317f1a784dc48ff824d0d3715d86;remote=47755a9de7794ba387653f2099600ef2"},
                   "7+OTCyoxTmqmqyA/1weDAg==", "2010-12-16T23:41:07Z", "2010-12-16T23:45:00Z"}};
    // One name with a language and one without, the latter with an ampersand that has to be
    // escaped.
    m.participants = {{"srfBElmCRp2QB23b7Mpk0w==", {{"sip:bob@biloxi.com", {{"it", "Bob"}}}}},
                      {"zSfPoSvdSDCmU3A3TRDxAw==", {{"sip:Paul@biloxi.com", {{std::nullopt, "Paul & co"}}}}}};
    // The second stream has no label, so the writer's way of leaving it out is validated too.
    m.streams = {{"UAAMm5GRQKSCMVvLyl4rFw==", "hVpd7YQgRW2nD22h7q60JQ==", "96"},
                 {"i1Pz3to5hGk8fuXl+PbwCw==", "hVpd7YQgRW2nD22h7q60JQ==", std::nullopt}};
    m.session_recordings = {{"hVpd7YQgRW2nD22h7q60JQ==", "2010-12-16T23:41:07Z", std::nullopt}};
    m.participant_sessions = {{"srfBElmCRp2QB23b7Mpk0w==", "hVpd7YQgRW2nD22h7q60JQ==", "2010-12-16T23:41:07Z", "2010-12-16T23:45:00Z"}};
    m.participant_streams = {{"srfBElmCRp2QB23b7Mpk0w==", {"UAAMm5GRQKSCMVvLyl4rFw=="}, {"i1Pz3to5hGk8fuXl+PbwCw=="}}};
    const std::string written = recording_metadata::write(m).value();
    const auto [ok, why] = validates(written, "recording.xsd");
    EXPECT_TRUE(ok) << why << "\n" << written;
    // The session's end is an element the schema knows.
    EXPECT_NE(written.find("<stop-time>"), std::string::npos);
}

// The opposite direction from the writer tests: hand-made documents that use many optional
// elements. Each is first put to the schema with ASSERT, so a mistake in the text itself is
// reported as such and not as a failure of our reader.
TEST_F(XmllintTest, GeneratedValidDocumentsAreRead) {
    // The version is 4294967295, the largest value of an unsigned 32-bit number, so a reader using
    // a signed 32-bit type would refuse or change it.
    const std::string dialog =
        "<?xml version=\"1.0\"?>\n"
        "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"4294967295\" state=\"partial\" entity=\"sip:a@example.com\">\n"
        "  <dialog id=\"d&amp;1\" call-id=\"c\" local-tag=\"l\" remote-tag=\"r\" direction=\"recipient\">\n"
        "    <state event=\"rejected\" code=\"486\">terminated</state>\n"
        "    <duration>10</duration>\n"
        "    <replaces call-id=\"x\" local-tag=\"y\" remote-tag=\"z\"/>\n"
        "    <referred-by>sip:r@example.com</referred-by>\n"
        "    <route-set><hop>sip:p@example.com</hop></route-set>\n"
        "    <local><identity>sip:a@example.com</identity><target uri=\"sip:a@pc\"><param pname=\"p\" pval=\"v\"/></target>"
        "<session-description type=\"application/sdp\">v=0</session-description></local>\n"
        "    <remote><identity>sip:b@example.com</identity><target uri=\"sip:b@pc\"/><cseq>1</cseq></remote>\n"
        "  </dialog>\n"
        "  <dialog id=\"d2\"><state>trying</state></dialog>\n"
        "</dialog-info>\n";
    const auto [dialog_ok, dialog_why] = validates(dialog, "dialog-info.xsd");
    ASSERT_TRUE(dialog_ok) << dialog_why;
    auto d = brenvo::dialog_info::parse(dialog);
    ASSERT_TRUE(d) << d.error().debug();
    // The id is written as d&amp;1 in the attribute; the reader has to return it with the entity
    // resolved.
    EXPECT_EQ(d->dialogs.at(0).id, "d&1");
    EXPECT_EQ(d->dialogs.at(0).code, 486u);

    const std::string conference =
        "<?xml version=\"1.0\"?>\n"
        "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" entity=\"sips:c@example.com\" state=\"full\" version=\"3\">\n"
        " <conference-description><display-text>d</display-text><subject>s</subject><free-text>f</free-text><keywords>k</keywords>"
        "<conf-uris><entry><uri>sip:c@example.com</uri><display-text>x</display-text><purpose>participation</purpose></entry></conf-uris>"
        "<service-uris><entry><uri>http://example.com/</uri></entry></service-uris><maximum-user-count>10</maximum-user-count>"
        "<available-media><entry label=\"1\"><display-text>a</display-text><type>audio</type><status>sendrecv</status></entry>"
        "</available-media></conference-description>\n"
        " <host-info><display-text>h</display-text><web-page>http://example.com/h</web-page>"
        "<uris><entry><uri>sip:h@example.com</uri></entry></uris></host-info>\n"
        " <conference-state><user-count>1</user-count><active>true</active><locked>false</locked></conference-state>\n"
        " <users><user entity=\"sip:u@example.com\" state=\"full\"><display-text>U</display-text>"
        "<roles><entry>participant</entry></roles><languages>en</languages>"
        "<endpoint entity=\"sip:u@pc\"><display-text>pc</display-text><status>on-hold</status>"
        "<joining-method>dialed-in</joining-method><joining-info><when>2005-03-04T20:00:00Z</when></joining-info>"
        "<disconnection-method>busy</disconnection-method>"
        "<disconnection-info><when>2005-03-04T20:01:00Z</when><reason>r</reason><by>sip:b@example.com</by></disconnection-info>"
        "<media id=\"m1\"><display-text>a</display-text><type>audio</type><label>1</label><src-id>7</src-id>"
        "<status>recvonly</status></media></endpoint></user></users>\n"
        " <sidebars-by-val><entry entity=\"sips:s@example.com\" state=\"full\"/></sidebars-by-val>\n"
        "</conference-info>\n";
    const auto [conf_ok, conf_why] = validates(conference, "conference-info.xsd");
    ASSERT_TRUE(conf_ok) << conf_why;
    auto c = brenvo::conference::read_document(conference);
    ASSERT_TRUE(c) << c.error().debug();
    // The words on-hold and recvonly have to arrive as their own enumerators and not as free text.
    EXPECT_EQ(c->users->users.at(0).endpoints.at(0).status->kind, brenvo::EndpointStatusKind::OnHold);
    EXPECT_EQ(c->users->users.at(0).endpoints.at(0).media.at(0).status->kind, brenvo::MediaStatusKind::RecvOnly);
}

// Works out the expected name with openssl, so our SHA-1 is not used to check itself. The same
// seed has to give the same name on each call.
TEST(InvalidHostNameOpenssl, DigestBytesPickTheCharacters) {
    if (std::string(BRENVO_OPENSSL).empty()) GTEST_SKIP() << "openssl is not installed";
    for (const std::string seed : {"", "seed", "0123456789abcdef0123456789abcdef", "fd1c2e0b9a8f7e6d5c4b3a2918070605"}) {
        // The shell's printf writes the seed and then eight zero bytes, which are part of the
        // hashed input. With -r the line starts with the hex digest, so the digits can be cut out
        // by position.
        const std::string out = brenvo::test::run_output("printf '%s\\0\\0\\0\\0\\0\\0\\0\\0' '" + seed + "' | '" +
                                                         BRENVO_OPENSSL + "' dgst -sha1 -r");
        // Twelve bytes are used, two hex digits each, hence at least 24 characters.
        ASSERT_GE(out.size(), 24u) << out;
        std::string expected;
        for (int i = 0; i < 12; ++i) {
            // Each byte is reduced modulo 36 to pick a letter or digit: 0xff is 255, which leaves
            // 3 and picks 'd'; 0x1e is 30 and picks '4'.
            const int byte = std::stoi(out.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16);
            expected.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[byte % 36]);
        }
        EXPECT_EQ(brenvo::websocket::invalid_host_name(seed), expected + ".invalid") << seed;
    }
}

}  // namespace
