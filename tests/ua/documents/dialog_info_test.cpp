// Dialog-info documents and the watched-dialogs merge, over the RFC 4235 examples.
#include "ua/dialog_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xml_test_data.h"

namespace {

using brenvo::DialogDirection;
using brenvo::DialogEndEvent;
using brenvo::DialogInfo;
using brenvo::DialogInfoError;
using brenvo::DialogMerge;
using brenvo::DialogPhase;
using brenvo::WatchedDialogs;
namespace di = brenvo::dialog_info;

std::string dialog_file(const std::string& name) { return brenvo::test::xml_test_file("rfc4235/" + name); }

// Parses a body that should be good and hands back an empty DialogInfo if it is not, after
// recording the failure with its error text.
DialogInfo dialog_read(const std::string& body) {
    auto r = di::parse(body);
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : DialogInfo{};
}

// The root attributes come first here and the content second. No attribute is supplied by default,
// and an empty root_attrs is legal because the reader requires neither version nor state.
std::string dialog_doc(const std::string& root_attrs, const std::string& inner) {
    return "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" " + root_attrs + ">" + inner + "</dialog-info>";
}

TEST(DialogInfo, ReadsTheSampleNotificationBody) {
    const DialogInfo d = dialog_read(dialog_file("sample.xml"));
    EXPECT_EQ(d.version, 1u);
    EXPECT_TRUE(d.full);
    // The entity is optional in this reader: a document without one is read, and the field stays
    // empty.
    EXPECT_FALSE(d.entity.has_value());
    ASSERT_EQ(d.dialogs.size(), 1u);
    const auto& w = d.dialogs[0];
    EXPECT_EQ(w.id, "123456");
    EXPECT_EQ(w.phase, DialogPhase::Confirmed);
    EXPECT_EQ(w.duration, 274u);
    // A dialog that does not give its direction is NotSaid, the same value an unknown direction
    // word gets.
    EXPECT_EQ(w.direction, DialogDirection::NotSaid);
    EXPECT_EQ(w.local.identity, "sip:alice@example.com");
    EXPECT_EQ(w.local.display, "Alice");
    EXPECT_EQ(w.local.target, "sip:alice@pc33.example.com");
    EXPECT_EQ(w.remote.identity, "sip:bob@example.org");
    EXPECT_EQ(w.remote.display, "Bob");
    EXPECT_EQ(w.remote.target, "sip:bobster@phone21.example.org");
}

// One document of a sequence and what the watcher should hold after it. With reads set to false
// the document must fail to parse, merge is not looked at, and held and version repeat the values
// of the step before.
struct DialogStep {
    const char* file;
    bool reads;
    // The first flag says whether the document was accepted, the second whether full state should
    // be asked for. {true, true} therefore means merged, but with a gap before it.
    DialogMerge merge;
    std::vector<std::string> held;  // "id phase" of the held list after the step
    // The held version is optional and is compared with this number directly. An empty one equals
    // no number, so a first step that expects 0 also proves that a version was stored.
    std::uint32_t version;
};

// Feeds the files in order into one list, so a step depends on those before it and the rows cannot
// be reordered. The ASSERT inside returns from this helper alone; a test that calls it carries on
// with its next statement.
void dialog_run(const std::vector<DialogStep>& steps) {
    WatchedDialogs held;
    for (const auto& s : steps) {
        auto doc = di::parse(dialog_file(s.file));
        // Covers both directions: a file that should read but fails, and one that should fail but
        // reads, stop the run here.
        ASSERT_EQ(doc.has_value(), s.reads) << s.file;
        if (doc) {
            EXPECT_EQ(di::merge(held, *doc), s.merge) << s.file;
        }
        // The list is flattened to "id phase" strings. One comparison then checks content, order
        // and length, and a mismatch prints as readable text.
        std::vector<std::string> got;
        for (const auto& d : held.dialogs()) got.push_back(d.id + " " + std::string(di::phase_name(d.phase)));
        EXPECT_EQ(got, s.held) << s.file;
        EXPECT_EQ(held.version(), s.version) << s.file;
    }
}

TEST(DialogInfo, BasicExampleMergesInOrder) {
    // The second full document repeats one id for both early dialogs: the later replaces the earlier.
    dialog_run({
        {"basic-0.xml", true, {true, false}, {"as7d900as8 trying"}, 0},
        {"basic-1.xml", true, {true, false}, {"as7d900as8 early"}, 1},
        {"basic-2.xml", true, {true, false}, {"as7d900as8 early"}, 2},
        {"basic-3.xml", true, {true, false}, {"as7d900as8 confirmed"}, 3},
        {"basic-4.xml", true, {true, false}, {}, 4},
    });
}

// Step 7 leaves the list and version 6 untouched. Step 8 is merged in spite of the gap, with the
// request for full state as its second flag, and the held version moves to 8. Step 9 is therefore
// back in sequence and raises no request.
TEST(DialogInfo, SharedLineExampleSkipsTheBrokenDocumentAndAsksForFullState) {
    // The hold document closes a target that is not open: it is dropped, so the
    // next partial document (version 8 after 6) is out of sequence.
    dialog_run({
        {"shared-line-0.xml", true, {true, false}, {}, 0},
        {"shared-line-1.xml", true, {true, false}, {"as7d900as8 trying"}, 1},
        {"shared-line-2.xml", true, {true, false}, {"as7d900as8 trying"}, 2},
        {"shared-line-3.xml", true, {true, false}, {"as7d900as8 early"}, 3},
        {"shared-line-4.xml", true, {true, false}, {"zxcvbnm3 confirmed"}, 4},
        {"shared-line-5.xml", true, {true, false}, {"sfhjsjk12 confirmed"}, 5},
        {"shared-line-6.xml", true, {true, false}, {"sfhjsjk12 confirmed"}, 6},
        {"shared-line-7.xml", false, {}, {"sfhjsjk12 confirmed"}, 6},
        {"shared-line-8.xml", true, {true, true}, {"08hjh1345 trying"}, 8},
        {"shared-line-9.xml", true, {true, false}, {}, 9},
    });
}

TEST(DialogInfo, PrivacyExampleAndDialogFields) {
    dialog_run({
        {"privacy-0.xml", true, {true, false}, {}, 0},
        {"privacy-1.xml", true, {true, false}, {"1 confirmed"}, 1},
        {"privacy-2.xml", true, {true, false}, {}, 2},
    });
    // dialog_run compares ids and phases alone, so single documents are read again from here on to
    // look at the remaining fields.
    const DialogInfo dialing = dialog_read(dialog_file("shared-line-2.xml"));
    EXPECT_FALSE(dialing.full);
    EXPECT_EQ(dialing.entity, "sip:alice@example.com");
    const auto& d = dialing.dialogs.at(0);
    EXPECT_EQ(d.call_id, "a84b4c76e66710");
    EXPECT_EQ(d.local_tag, "1928301774");
    // An attribute that is missing stays empty and does not become an empty string, so a dialog
    // without a remote tag can be told apart.
    EXPECT_FALSE(d.remote_tag.has_value());
    EXPECT_EQ(d.direction, DialogDirection::Initiator);
    EXPECT_EQ(d.local.identity, "sip:alice@example.com");  // trimmed of its line breaks
    EXPECT_EQ(d.local.display, "Alice Smith");
    EXPECT_EQ(d.remote.identity, "sip:bob@example.net");
    EXPECT_EQ(dialog_read(dialog_file("shared-line-3.xml")).dialogs.at(0).code, 180u);
    // "receiver" is not one of the two directions; "reason" is not the event attribute.
    const DialogInfo replaced = dialog_read(dialog_file("shared-line-5.xml"));
    EXPECT_EQ(replaced.dialogs.at(1).direction, DialogDirection::NotSaid);
    EXPECT_FALSE(replaced.dialogs.at(0).ended.has_value());
    // The document still lists its dialog and the reason it ended, although merging this same file
    // empties the held list in the basic example. Whoever needs the end event has to take it from
    // the document.
    EXPECT_EQ(dialog_read(dialog_file("basic-4.xml")).dialogs.at(0).ended, DialogEndEvent::Cancelled);
}

TEST(DialogInfo, VersionsOrderTheMerge) {
    // Builds a partial document with the single dialog "a", so that merges in this test differ in
    // version and phase and in nothing else.
    const auto partial = [](std::uint32_t v, const char* phase) {
        return dialog_read(dialog_doc("version=\"" + std::to_string(v) + "\" state=\"partial\"",
                                      std::string("<dialog id=\"a\"><state>") + phase + "</state></dialog>"));
    };
    struct Case {
        const char* label;
        std::uint32_t incoming;
        DialogMerge merge;
        std::uint32_t version_after;
    };
    // Every row starts from version 5. Version 7 skips 6, so it is merged and full state is asked
    // for; 6 is the next one; 5 again is merged without complaint; 3 is older, so it is ignored
    // and the held version stays 5.
    const std::vector<Case> cases = {
        {"two ahead asks for full state", 7, {true, true}, 7},
        {"next in sequence", 6, {true, false}, 6},
        {"same version merged again", 5, {true, false}, 5},
        {"older ignored", 3, {false, false}, 5},
    };
    for (const auto& c : cases) {
        // A fresh list for each row, because a version left over from the previous row would
        // change what counts as next or older.
        WatchedDialogs held;
        // A partial document is accepted as the very first one, when there is no held version to
        // follow on from.
        ASSERT_TRUE(di::merge(held, partial(5, "early")).accepted);
        EXPECT_EQ(di::merge(held, partial(c.incoming, "confirmed")), c.merge) << c.label;
        EXPECT_EQ(held.version(), c.version_after) << c.label;
        // The phase shows whether the content moved along with the version: early comes from
        // version 5, and confirmed can only come from the incoming document.
        EXPECT_EQ(held.dialogs().at(0).phase, c.merge.accepted ? DialogPhase::Confirmed : DialogPhase::Early) << c.label;
    }
    // A full document with no dialogs empties the list; terminated ones leave it
    // but stay in the document the event carries.
    WatchedDialogs held;
    ASSERT_TRUE(di::merge(held, partial(1, "early")).accepted);
    // Kept in a variable so that it can be inspected after the merge: the dialog leaves the held
    // list but is still in gone.dialogs.
    const DialogInfo gone = partial(2, "terminated");
    EXPECT_TRUE(di::merge(held, gone).accepted);
    EXPECT_TRUE(held.dialogs().empty());
    EXPECT_EQ(gone.dialogs.size(), 1u);
    ASSERT_TRUE(di::merge(held, partial(3, "early")).accepted);
    // With no state attribute the document is full, so it replaces the list, here with nothing. A
    // partial document without dialogs would have no such meaning.
    EXPECT_TRUE(di::merge(held, dialog_read(dialog_doc("version=\"4\"", ""))).accepted);
    EXPECT_TRUE(held.dialogs().empty());
    held.clear();
    // Clearing forgets the version as well as the dialogs. No version is not the same as version
    // 0, which a document can really carry.
    EXPECT_FALSE(held.version().has_value());
}

TEST(DialogInfo, HeldListIsBoundedAndKeepsItsOrder) {
    std::string many;
    // 512 dialogs, d0 to d511, fill the held list exactly and are also the most the parser takes;
    // 513 fail in FailuresCarryTheirTexts.
    for (int i = 0; i < 512; ++i) many += "<dialog id=\"d" + std::to_string(i) + "\"><state>early</state></dialog>";
    WatchedDialogs held;
    ASSERT_TRUE(di::merge(held, dialog_read(dialog_doc("version=\"1\"", many))).accepted);
    // Updates land in place; a new id beyond 512 is dropped.
    const DialogInfo update = dialog_read(dialog_doc(
        "version=\"2\" state=\"partial\"",
        "<dialog id=\"new\"/><dialog id=\"d3\"><state>confirmed</state></dialog><dialog id=\"d0\"><state>terminated</state></dialog>"));
    // The dialogs are applied in document order. "new" arrives while 512 are held and is dropped,
    // d3 is changed where it stands, and only then does the end of d0 free a place.
    ASSERT_TRUE(di::merge(held, update).accepted);
    // 512 less d0 gives 511. The place freed by d0 is not given to "new" afterwards.
    ASSERT_EQ(held.dialogs().size(), 511u);
    EXPECT_EQ(held.dialogs()[0].id, "d1");
    // With d0 gone the rest move up by one, so d3 sits at position 2. An update must not send a
    // dialog to the end of the list.
    EXPECT_EQ(held.dialogs()[2].id, "d3");
    EXPECT_EQ(held.dialogs()[2].phase, DialogPhase::Confirmed);
    // With room again, the index still finds what moved.
    ASSERT_TRUE(di::merge(held, dialog_read(dialog_doc("version=\"3\" state=\"partial\"",
                                                       "<dialog id=\"d511\"><state>trying</state></dialog><dialog id=\"x\"/>")))
                    .accepted);
    EXPECT_EQ(held.dialogs().size(), 512u);
    // d511 was last at position 511 and moved to 510 when d0 left. Updating it there proves that
    // the lookup by id followed the shift; a stale position would touch the wrong entry or add a
    // second d511. The id "x" then takes the last free place.
    EXPECT_EQ(held.dialogs()[510].phase, DialogPhase::Trying);
    EXPECT_EQ(held.dialogs().back().id, "x");
}

TEST(DialogInfo, AttributesAndTextsAreReadByTheirRules) {
    const DialogInfo d = dialog_read(
        "<d:dialog-info xmlns:d=\"urn:ietf:params:xml:ns:dialog-info\" VERSION=\"+12\" state=\"PARTIAL\">"
        "<d:dialog id=\"1\" direction=\"Recipient\"><d:state event=\"Remote-Bye\" code=\"486\">  Confirmed \n</d:state>"
        "<d:duration>+30</d:duration></d:dialog>"
        "<dialog id=\"2\"><state code=\"99\">ringing</state><duration>12s</duration></dialog>"
        "<dialog id=\"3\"><state code=\"700\" event=\"hangup\"/></dialog></d:dialog-info>");
    // The attribute is written VERSION and its value "+12", so attribute names match in any letter
    // case and a leading plus is allowed.
    EXPECT_EQ(d.version, 12u);
    EXPECT_FALSE(d.full);
    // The first dialog carries the d: prefix and the other two carry none, yet three are read:
    // elements go by their local name.
    ASSERT_EQ(d.dialogs.size(), 3u);
    EXPECT_EQ(d.dialogs[0].direction, DialogDirection::Recipient);
    // The text is "  Confirmed \n": it is trimmed and then compared without regard to letter case.
    EXPECT_EQ(d.dialogs[0].phase, DialogPhase::Confirmed);
    EXPECT_EQ(d.dialogs[0].ended, DialogEndEvent::RemoteBye);
    EXPECT_EQ(d.dialogs[0].code, 486u);
    EXPECT_EQ(d.dialogs[0].duration, 30u);
    // An unknown phase word becomes Unknown and does not fail the document.
    EXPECT_EQ(d.dialogs[1].phase, DialogPhase::Unknown);
    // Codes 99 and 700 lie just outside 100 to 699, the range of SIP status codes, and are left
    // out. The 486 in the first dialog is kept.
    EXPECT_FALSE(d.dialogs[1].code.has_value());
    // "12s" is not a plain number, so the duration is absent and is not cut down to 12.
    EXPECT_FALSE(d.dialogs[1].duration.has_value());
    EXPECT_FALSE(d.dialogs[2].code.has_value());
    EXPECT_FALSE(d.dialogs[2].ended.has_value());
    // Versions that do not fit read as 0; any state but partial is full.
    EXPECT_EQ(dialog_read(dialog_doc("version=\"4294967296\" state=\"weird\"", "")).version, 0u);
    EXPECT_TRUE(dialog_read(dialog_doc("state=\"weird\"", "")).full);
}

TEST(DialogInfo, FailuresCarryTheirTexts) {
    using K = DialogInfoError::Kind;
    // Eight x elements inside the root make nine levels, one of which is the root itself.
    std::string nine;
    for (int i = 0; i < 8; ++i) nine += "<x>";
    for (int i = 0; i < 8; ++i) nine += "</x>";
    std::string many;
    // The ids are all the same, so the limit is on the elements in the document, before any
    // merging by id.
    for (int i = 0; i < 513; ++i) many += "<dialog id=\"d\"/>";
    std::string tokens;
    // 4096 pairs of start and end tags give 8192 tokens. They are siblings, so the nesting stays
    // shallow, and at 28672 bytes they do not run into the size limit first.
    for (int i = 0; i < 4096; ++i) tokens += "<x></x>";
    struct Case {
        const char* label;
        std::string body;
        DialogInfoError error;
    };
    // Broken bytes fail the whole document even in a duration, where readable nonsense such as
    // "12s" merely leaves the field empty. A body with an XML declaration but no element is
    // reported as not being dialog-info, not as malformed.
    const std::vector<Case> cases = {
        {"too big", dialog_doc("", std::string(65536, ' ')), {K::TooLarge, "document"}},
        {"no id", dialog_doc("", "<dialog><state>early</state></dialog>"), {K::Malformed, "a dialog with no id"}},
        {"presence root", "<presence entity=\"x\"/>", {K::NotDialogInfo, {}}},
        {"no element", "<?xml version=\"1.0\"?>", {K::NotDialogInfo, {}}},
        {"nine deep", dialog_doc("", nine), {K::TooLarge, "nesting"}},
        {"513 dialogs", dialog_doc("", many), {K::TooLarge, "dialog count"}},
        {"8192 tokens", dialog_doc("", tokens), {K::TooLarge, "element count"}},
        {"mismatch", dialog_doc("", "<dialog id=\"1\"></local>"), {K::Malformed, "closing tag does not match"}},
        {"never closed", "<dialog-info><dialog id=\"1\">", {K::Malformed, "an element never closed"}},
        {"identity not utf-8", dialog_doc("", "<dialog id=\"1\"><local><identity>\xFF</identity></local></dialog>"), {K::NotUtf8, {}}},
        {"entity not utf-8", dialog_doc("entity=\"\xC3\"", ""), {K::NotUtf8, {}}},
        {"duration not utf-8", dialog_doc("", "<dialog id=\"1\"><duration>\xFF</duration></dialog>"), {K::NotUtf8, {}}},
        {"doctype", "<!DOCTYPE dialog-info><dialog-info/>", {K::Refused, "a declaration or CDATA section"}},
    };
    for (const auto& c : cases) {
        auto r = di::parse(c.body);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label << ": " << r.error().debug();
    }
    // message() is the readable form: a fixed opening for the kind, followed by the detail text.
    EXPECT_EQ(DialogInfoError({K::Malformed, "a dialog with no id"}).message(),
              "malformed dialog-info document: a dialog with no id");
}

}  // namespace
