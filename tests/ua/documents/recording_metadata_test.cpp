// Recording metadata: the writer's layout and checks, the streaming reader over
// the RFC 7865 examples, and the recording INVITE body.
#include "ua/recording_metadata.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xml_test_data.h"

#include "core/message/parser.h"
#include "ua/recording_body.h"

namespace {

using brenvo::RecordingMetadata;
using brenvo::RecordingMetadataError;
using Kind = RecordingMetadataError::Kind;
namespace rm = brenvo::recording_metadata;

// Exercises recording metadata in both directions and inside a SIP body. A complete sample
// document is written to XML and read back, then broken one value at a time to see what the writer
// refuses. Fixture files and inline XML drive the reader through its tolerances, its size limits
// and its error texts. The body tests join an SDP offer and the written XML into a multipart body,
// wrap it in an INVITE, parse that message and split it again, so writer, message parser and
// reader are checked as one chain. Each test builds its own document, and no state passes between
// them.
std::string recording_file(const std::string& name) { return brenvo::test::xml_test_file("rfc7865/" + name); }

// A failed read is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then gets a default document and goes on, so tests check sizes with ASSERT or
// use at() before they look at elements.
RecordingMetadata recording_read(const std::string& body) {
    auto r = rm::read(body);
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : RecordingMetadata{};
}

// A complete document in which each reference resolves: the session names the group, both streams
// name the session, and the associations name the one participant, session and streams. The checks
// in write() therefore pass until a test changes a value. Adding a reference here without its
// target would break each test that starts from this document.
RecordingMetadata recording_full() {
    RecordingMetadata m;
    m.groups = {{"Z3JvdXA=", "2010-12-16T23:41:07Z", std::nullopt}};
    m.sessions = {{"c2Vzc2lvbg==", {"ab30317f1a784dc48ff824d0d3715d86;remote=47755a9de7794ba387653f2099600ef2"},
                   "Z3JvdXA=", "2010-12-16T23:41:07Z", "2010-12-16T23:45:00Z"}};
    // The ampersand and the quotes in the name make the round trip depend on escaping: written
    // raw, the ampersand would not be well-formed XML.
    m.participants = {{"cGFydGljaXBhbnQ=", {{"sip:bob@biloxi.com", {{"it", "Bob & \"Co\""}}}}}};
    // One stream has a label and the other has none, so the round trip also shows that an unset
    // label comes back unset and not as an empty string.
    m.streams = {{"c3RyZWFt", "c2Vzc2lvbg==", "96"}, {"b3RoZXI=", "c2Vzc2lvbg==", std::nullopt}};
    m.session_recordings = {{"c2Vzc2lvbg==", "2010-12-16T23:41:07Z", std::nullopt}};
    m.participant_sessions = {{"cGFydGljaXBhbnQ=", "c2Vzc2lvbg==", "2010-12-16T23:41:07Z", "2010-12-16T23:45:00Z"}};
    // The participant sends the first stream and receives the second, so swapping the two lists in
    // the writer or the reader would break the equality check.
    m.participant_streams = {{"cGFydGljaXBhbnQ=", {"c3RyZWFt"}, {"b3RoZXI="}}};
    return m;
}

TEST(RecordingMetadataWrite, OneSessionIsSevenLines) {
    RecordingMetadata m;
    // With no group reference set, the session passes the reference check although the document
    // has no groups.
    m.sessions = {{"s1", {"a;remote=b", "c"}, std::nullopt, std::nullopt, std::nullopt}};
    // Comparing the whole text pins the indentation, the order of elements, the final newline and
    // the absence of any element or attribute for the three unset values.
    EXPECT_EQ(rm::write(m).value(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">\n"
              "  <datamode>complete</datamode>\n"
              "  <session session_id=\"s1\">\n"
              "    <sipSessionID>a;remote=b</sipSessionID>\n"
              "    <sipSessionID>c</sipSessionID>\n"
              "  </session>\n"
              "</recording>\n");
}

// Regression: the end of a session was written as end-time, an element the
// RFC 7865 schema does not have, so a recording server never learnt the end.
TEST(RecordingMetadataWrite, SessionEndIsStopTimeAndEndTimeStillReads) {
    const std::string written = rm::write(recording_full()).value();
    EXPECT_NE(written.find("    <stop-time>2010-12-16T23:45:00Z</stop-time>\n"), std::string::npos);
    EXPECT_EQ(written.find("end-time"), std::string::npos);
    // Input in the older spelling has to be literal, because the writer no longer produces it. The
    // value lands in stop_time, the same field that stop-time fills.
    const RecordingMetadata old = recording_read(
        "<recording><session session_id='s'><end-time>2010-12-16T23:45:00Z</end-time></session></recording>");
    EXPECT_EQ(old.sessions.at(0).stop_time, "2010-12-16T23:45:00Z");
}

TEST(RecordingMetadataWrite, EverythingWrittenReadsBack) {
    const RecordingMetadata m = recording_full();
    const std::string written = rm::write(m).value();
    // Compares whole documents, so a field that is lost, reordered or changed on the way through
    // XML fails here without a check of its own.
    EXPECT_EQ(recording_read(written), m);
    RecordingMetadata partial = m;
    partial.partial = true;
    // The session still names the group that is now gone. The same change in a complete document
    // is refused with UnknownReference.
    partial.groups.clear();  // a partial document is not checked
    EXPECT_EQ(recording_read(rm::write(partial).value()), partial);
}

TEST(RecordingMetadataWrite, ReferencesAndValuesAreChecked) {
    struct Case {
        const char* label;
        std::function<void(RecordingMetadata&)> change;
        RecordingMetadataError error;
    };
    // Each entry makes one change to the full document and gives the exact error expected. The
    // empty group id case also empties the session's group_ref: the reference still matches its
    // target, so the empty attribute is the one thing left to refuse. The too long case uses 1025
    // characters, one more than the 1024 that the reader is shown to accept, so the writer does
    // not produce a text its own reader would reject.
    const std::vector<Case> cases = {
        {"group-ref without groups", [](RecordingMetadata& m) { m.groups.clear(); },
         RecordingMetadataError::of(Kind::UnknownReference, "group-ref")},
        {"stream session", [](RecordingMetadata& m) { m.streams[0].session_id = "nope"; },
         RecordingMetadataError::of(Kind::UnknownReference, "stream session_id")},
        {"recording assoc", [](RecordingMetadata& m) { m.session_recordings[0].session_id = "nope"; },
         RecordingMetadataError::of(Kind::UnknownReference, "sessionrecordingassoc")},
        {"participant session assoc", [](RecordingMetadata& m) { m.participant_sessions[0].participant_id = "nope"; },
         RecordingMetadataError::of(Kind::UnknownReference, "participantsessionassoc")},
        {"participant stream assoc", [](RecordingMetadata& m) { m.participant_streams[0].participant_id = "nope"; },
         RecordingMetadataError::of(Kind::UnknownReference, "participantstreamassoc")},
        {"stream reference", [](RecordingMetadata& m) { m.participant_streams[0].recv.push_back("nope"); },
         RecordingMetadataError::of(Kind::UnknownReference, "participantstreamassoc stream")},
        {"empty group id", [](RecordingMetadata& m) { m.groups[0].id = ""; m.sessions[0].group_ref = ""; },
         RecordingMetadataError::of(Kind::IllegalValue, "an empty attribute")},
        {"control character", [](RecordingMetadata& m) { m.streams[0].label = "a\x01"; },
         RecordingMetadataError::of(Kind::IllegalValue, "a control character")},
        {"too long", [](RecordingMetadata& m) { m.participants[0].name_ids[0].names[0].text = std::string(1025, 'n'); },
         RecordingMetadataError::of(Kind::IllegalValue, "a value too long to read back")},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps one change from leaking into the next, where it could raise
        // a different error first.
        RecordingMetadata m = recording_full();
        c.change(m);
        auto r = rm::write(m);
        // ASSERT and not EXPECT, because the next line reads the error, which exists only when the
        // write was refused.
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label << ": " << r.error().debug();
    }
    // The stream session change that is refused in the table above is accepted once the document
    // is marked partial: an update may name items it does not carry.
    RecordingMetadata partial = recording_full();
    partial.streams[0].session_id = "nope";
    partial.partial = true;
    EXPECT_TRUE(rm::write(partial));
    EXPECT_EQ(RecordingMetadataError::of(Kind::UnknownReference, "group-ref").message(), "group-ref refers to nothing");
    EXPECT_EQ(RecordingMetadataError::of(Kind::IllegalValue, "a control character").message(), "illegal value: a control character");
}

TEST(RecordingMetadataRead, ReadsTheRfcExamples) {
    const RecordingMetadata m = recording_read(recording_file("complete.xml"));
    EXPECT_FALSE(m.partial);
    ASSERT_EQ(m.groups.size(), 1u);
    EXPECT_EQ(m.groups[0].id, "7+OTCyoxTmqmqyA/1weDAg==");
    EXPECT_EQ(m.groups[0].associate_time, "2010-12-16T23:41:07Z");
    ASSERT_EQ(m.sessions.size(), 1u);
    // The line break and the eight spaces inside the value are kept as they stand in the example.
    // Only white space at the ends of a text is trimmed, as the label in the next test shows.
    EXPECT_EQ(m.sessions[0].sip_session_ids,
              (std::vector<std::string>{"ab30317f1a784dc48ff824d0d3715d86;\n        remote=47755a9de7794ba387653f2099600ef2"}));
    EXPECT_EQ(m.sessions[0].group_ref, "7+OTCyoxTmqmqyA/1weDAg==");
    ASSERT_EQ(m.participants.size(), 2u);
    EXPECT_EQ(m.participants[1].name_ids.at(0).aor, "sip:Paul@biloxi.com");
    EXPECT_EQ(m.participants[1].name_ids.at(0).names.at(0), (brenvo::ParticipantName{"it", "Paul"}));
    ASSERT_EQ(m.streams.size(), 4u);
    EXPECT_EQ(m.streams[3].label, "99");
    EXPECT_EQ(m.session_recordings.size(), 1u);
    EXPECT_EQ(m.participant_sessions.size(), 2u);
    ASSERT_EQ(m.participant_streams.size(), 2u);
    EXPECT_EQ(m.participant_streams[0].send, (std::vector<std::string>{"i1Pz3to5hGk8fuXl+PbwCw==", "UAAMm5GRQKSCMVvLyl4rFw=="}));
    EXPECT_EQ(m.participant_streams[0].recv.size(), 2u);
    // The reader checks no reference.
    EXPECT_TRUE(rm::check_references(m));

    const RecordingMetadata p = recording_read(recording_file("partial.xml"));
    EXPECT_TRUE(p.partial);
    ASSERT_EQ(p.participant_sessions.size(), 1u);
    // The partial example reports a participant leaving, so the time of leaving has to be present,
    // whatever its value.
    EXPECT_TRUE(p.participant_sessions[0].disassociate_time.has_value());
}

TEST(RecordingMetadataRead, TextsAndRootsByTheirRules) {
    // One document gathers the tolerated oddities. Text before, after and directly inside the root
    // is ignored, and the namespace may end in another number than 1. Elements match by local
    // name, with or without the prefix. The datamode is trimmed and compared without regard to
    // case. Streams may come before sessions and name a session that is not there. Known names
    // inside an unknown element do not count, neither the session in ext nor the label in other.
    const RecordingMetadata m = recording_read(
        "before<r:recording xmlns:r='urn:ietf:params:xml:ns:recording:99'>stray"
        "<r:datamode> PARTIAL </r:datamode><ext><session session_id='x'/></ext>"
        "<stream stream_id='s' session_id='x'><label>\n  96 \t</label><other><label>no</label></other></stream>"
        "<stream stream_id='t' session_id='x'><label/></stream>"
        "<session session_id='y'><sipSessionID/><start-time>t&amp;1</start-time></session>"
        "</r:recording>after");
    EXPECT_TRUE(m.partial);
    ASSERT_EQ(m.sessions.size(), 1u);  // the session inside the extension element is passed over
    // An empty element still adds an entry, so the list holds one empty string and is not itself
    // empty.
    EXPECT_EQ(m.sessions[0].sip_session_ids, (std::vector<std::string>{""}));
    EXPECT_EQ(m.sessions[0].start_time, "t&1");
    ASSERT_EQ(m.streams.size(), 2u);
    // The trimmed outer label stays; the "no" nested in the unknown element neither replaces it
    // nor is appended to it.
    EXPECT_EQ(m.streams[0].label, "96");
    // An empty label element gives a present but empty value. An unset optional would not compare
    // equal to the empty string.
    EXPECT_EQ(m.streams[1].label, "");
    // A missing datamode means complete, so a bare root and a root with an explicit complete both
    // equal the default document.
    EXPECT_EQ(recording_read("<recording/>"), RecordingMetadata{});
    EXPECT_EQ(recording_read("<recording xmlns='urn:ietf:params:xml:ns:recording:1'><datamode>complete</datamode></recording>"),
              RecordingMetadata{});
    // The longest text accepted. The table of failures below starts at 1025, which puts the limit
    // exactly between the two.
    const std::string text1024 = "<recording><stream stream_id='s' session_id='x'><label>" + std::string(1024, 'l') +
                                 "</label></stream></recording>";
    EXPECT_EQ(recording_read(text1024).streams.at(0).label->size(), 1024u);
}

TEST(RecordingMetadataRead, FailuresCarryTheirTexts) {
    const auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // 300 send and 213 recv references make 513 in a single association. Neither list reaches that
    // number alone, so the case depends on both being counted together.
    const std::string assoc = "<participantstreamassoc participant_id='p'>" + repeat("<send>s</send>", 300) +
                              repeat("<recv>r</recv>", 213) + "</participantstreamassoc>";
    struct Case {
        const char* label;
        std::string body;
        RecordingMetadataError error;
    };
    // The size cases are built so that just the intended limit is hit. 600 participants of 33
    // bytes are 19800 bytes, far below the document limit. The root and 4095 empty elements make
    // 4096 in about 16 KB. The root and 16 nested elements make a depth of 17. The collected text
    // is 600 + 425 = 1025 bytes, with a comment between the pieces so that neither token is too
    // long by itself.
    const std::vector<Case> cases = {
        {"conference namespace", "<recording xmlns='urn:ietf:params:xml:ns:conference-info'/>", RecordingMetadataError::of(Kind::NotRecording)},
        {"other root", "<metadata/>", RecordingMetadataError::of(Kind::NotRecording)},
        {"no root", "<!-- nothing -->", RecordingMetadataError::of(Kind::NotRecording)},
        {"capital datamode", "<recording><datamode>sometimes</datamode></recording>", RecordingMetadataError::of(Kind::Malformed, "datamode")},
        {"empty datamode", "<recording><datamode/></recording>", RecordingMetadataError::of(Kind::Malformed, "datamode")},
        {"600 participants", "<recording>" + repeat("<participant participant_id='p'/>", 600) + "</recording>",
         RecordingMetadataError::of(Kind::TooLarge, "item count")},
        // One text token stops at 1024 bytes in the tokenizer; the collected text of
        // several is bounded by the reader.
        {"1025 in one token", "<recording><stream stream_id='s' session_id='x'><label>" + std::string(1025, 'l') + "</label></stream></recording>",
         RecordingMetadataError::of(Kind::TooLarge, "element content")},
        {"1025 collected", "<recording><stream stream_id='s' session_id='x'><label>" + std::string(600, 'l') + "<!-- -->" +
                               std::string(425, 'l') + "</label></stream></recording>",
         RecordingMetadataError::of(Kind::TooLarge, "text")},
        {"no participant_id", "<recording><participant/></recording>", RecordingMetadataError::of(Kind::MissingAttribute, "participant_id")},
        {"no stream session", "<recording><stream stream_id='s'/></recording>", RecordingMetadataError::of(Kind::MissingAttribute, "session_id")},
        {"no aor", "<recording><participant participant_id='p'><nameID/></participant></recording>",
         RecordingMetadataError::of(Kind::MissingAttribute, "aor")},
        {"second root", "<recording/><recording/>", RecordingMetadataError::of(Kind::Malformed, "a second root element")},
        {"mismatch", "<recording><group group_id='g'></session></recording>", RecordingMetadataError::of(Kind::Malformed, "closing tag does not match")},
        {"never closed", "<recording><group group_id='g'>", RecordingMetadataError::of(Kind::Malformed, "an element never closed")},
        {"17 deep", "<recording>" + repeat("<x>", 16) + repeat("</x>", 16) + "</recording>", RecordingMetadataError::of(Kind::TooLarge, "nesting")},
        {"65537 bytes", "<recording>" + std::string(65537, ' ') + "</recording>", RecordingMetadataError::of(Kind::TooLarge, "document")},
        {"4096 tokens", "<recording>" + repeat("<x/>", 4095) + "</recording>", RecordingMetadataError::of(Kind::TooLarge, "element count")},
        {"513 stream references", "<recording>" + assoc + "</recording>", RecordingMetadataError::of(Kind::TooLarge, "stream references")},
        {"label not utf-8", "<recording><stream stream_id='s' session_id='x'><label>\xFF</label></stream></recording>",
         RecordingMetadataError::of(Kind::NotUtf8)},
        {"entity", "<recording><stream stream_id='s' session_id='x'><label>&nbsp;</label></stream></recording>",
         RecordingMetadataError::of(Kind::Refused, "an entity reference")},
    };
    for (const auto& c : cases) {
        auto r = rm::read(c.body);
        ASSERT_FALSE(r) << c.label;
        // Compares the whole error, so a case that fails for another reason than the intended one
        // is caught as well.
        EXPECT_EQ(r.error(), c.error) << c.label << ": " << r.error().debug();
    }
    EXPECT_EQ(RecordingMetadataError::of(Kind::NotRecording).message(), "not a recording metadata document");
    EXPECT_EQ(RecordingMetadataError::of(Kind::MissingAttribute, "aor").message(), "missing attribute aor");
}

// Builds an INVITE around any body. Content-Length is computed from the body, so the parser sees a
// complete message whatever the case puts in. An empty content_type leaves the header out
// altogether instead of writing it with no value, which is what the "no content type" case needs.
std::string recording_invite(const std::string& content_type, const std::string& body) {
    return "INVITE sip:srs@example.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK776asdhds\r\n"
           "Max-Forwards: 70\r\n"
           "To: <sip:srs@example.com>\r\n"
           "From: <sip:src@example.com>;tag=1928301774\r\n"
           "Call-ID: a84b4c76e66710\r\n"
           "CSeq: 314159 INVITE\r\n"
           "Contact: <sip:src@192.0.2.1>\r\n" +
           (content_type.empty() ? std::string() : "Content-Type: " + content_type + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Keeps the message text together with what was parsed from it. The text must stay unchanged after
// parsing, because the offsets that split_body returns are applied to it.
struct RecordingSplit {
    std::string bytes;
    std::vector<brenvo::message::HeaderSpan> spans;
    // Empty until recording_parse has succeeded.
    std::optional<brenvo::message::RawMessage> message;
};

// Fills the struct in place and returns nothing, because ASSERT_TRUE compiles only in a function
// returning void.
void recording_parse(RecordingSplit& s) {
    auto m = brenvo::message::parse(brenvo::as_bytes(s.bytes), s.spans);
    ASSERT_TRUE(m) << m.error().message();
    s.message = *m;
}

// Ends in CRLF, which belongs to the SDP itself. The line break before the next boundary is a
// separate one, so a splitter that strips too much or too little fails the exact comparison.
constexpr std::string_view kRecordingSdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

TEST(RecordingBody, WrittenBodySplitsBackIntoItsParts) {
    const std::string meta = rm::write(recording_full()).value();
    auto written = rm::multipart_body(kRecordingSdp, meta);
    ASSERT_TRUE(written) << written.error().message();
    // The offer comes first, the metadata second with its disposition.
    const std::size_t sdp_at = written->body.find("Content-Type: application/sdp");
    // Searching for both header lines as one string also requires the disposition to follow
    // directly after the type, in the same part.
    const std::size_t meta_at = written->body.find("Content-Type: application/rs-metadata+xml\r\nContent-Disposition: recording-session");
    ASSERT_NE(sdp_at, std::string::npos);
    ASSERT_NE(meta_at, std::string::npos);
    EXPECT_LT(sdp_at, meta_at);

    // The content type comes from multipart_body along with the body, since it has to name the
    // boundary that the body uses.
    RecordingSplit s{recording_invite(written->content_type, written->body), {}, std::nullopt};
    recording_parse(s);
    auto split = rm::split_body(*s.message);
    ASSERT_TRUE(split) << split.error().debug();
    EXPECT_EQ(split->metadata, recording_full());
    // The offer comes back as a range and not as a copy: sdp_start and sdp_end count from the
    // start of the whole message, headers included, and the end is exclusive.
    EXPECT_EQ(s.bytes.substr(split->sdp_start, split->sdp_end - split->sdp_start), kRecordingSdp);
}

TEST(RecordingBody, MetadataPartIsFoundByDispositionThenType) {
    // The two documents differ only in datamode, so the partial flag of the result tells which
    // part was read.
    const std::string meta = "<recording><datamode>partial</datamode></recording>";
    const std::string other = "<recording><datamode>complete</datamode></recording>";
    // Joins headers and contents with the fixed boundary b, which the content types in the table
    // must name. The CRLF added after the content belongs to the following delimiter under the
    // multipart rules, not to the part.
    const auto body = [](std::vector<std::pair<std::string, std::string>> parts) {
        std::string b;
        for (const auto& [headers, content] : parts) b += "--b\r\n" + headers + "\r\n\r\n" + content + "\r\n";
        return b + "--b--\r\n";
    };
    struct Case {
        const char* label;
        std::string content_type;
        std::string body;
        std::optional<bool> partial;  // none: the split fails
        RecordingMetadataError error;
    };
    // In "second part marked" two parts have the metadata type. The first says complete and the
    // marked one partial, so a result of partial shows that the disposition outranks type and
    // position, and that its case does not matter. A content type other than multipart gives
    // Multipart, while none at all gives MissingPart. In "bad metadata" the reader's own error
    // comes through the split.
    const std::vector<Case> cases = {
        {"plain offer", "application/sdp", std::string(kRecordingSdp), std::nullopt, RecordingMetadataError::of(Kind::Multipart)},
        {"no content type", "", std::string(kRecordingSdp), std::nullopt, RecordingMetadataError::of(Kind::MissingPart, "multipart")},
        {"bare rs-metadata", "multipart/mixed;boundary=b",
         body({{"Content-Type: application/sdp", std::string(kRecordingSdp)}, {"Content-Type: application/rs-metadata", meta}}), true, {}},
        {"second part marked", "multipart/mixed;boundary=b",
         body({{"Content-Type: application/sdp", std::string(kRecordingSdp)},
               {"Content-Type: application/rs-metadata+xml", other},
               {"Content-Type: application/rs-metadata+xml\r\nContent-Disposition: Recording-Session", meta}}),
         true, {}},
        {"no offer", "multipart/mixed;boundary=b", body({{"Content-Type: application/rs-metadata+xml", meta}}), std::nullopt,
         RecordingMetadataError::of(Kind::MissingPart, "application/sdp")},
        {"no metadata", "multipart/mixed;boundary=b", body({{"Content-Type: application/sdp", std::string(kRecordingSdp)}}),
         std::nullopt, RecordingMetadataError::of(Kind::MissingPart, "application/rs-metadata+xml")},
        {"bad metadata", "multipart/mixed;boundary=b",
         body({{"Content-Type: application/sdp", std::string(kRecordingSdp)}, {"Content-Type: application/rs-metadata+xml", "<x/>"}}),
         std::nullopt, RecordingMetadataError::of(Kind::NotRecording)},
    };
    for (const auto& c : cases) {
        RecordingSplit s{recording_invite(c.content_type, c.body), {}, std::nullopt};
        recording_parse(s);
        auto r = rm::split_body(*s.message);
        // Cases that expect success leave their error empty, and it is not looked at.
        if (c.partial) {
            ASSERT_TRUE(r) << c.label << ": " << r.error().debug();
            EXPECT_EQ(r->metadata.partial, *c.partial) << c.label;
        } else {
            ASSERT_FALSE(r) << c.label;
            // Kind and text are compared one by one here, not the error as a whole as in the
            // reader and writer tables.
            EXPECT_EQ(r.error().kind, c.error.kind) << c.label << ": " << r.error().debug();
            EXPECT_EQ(r.error().text, c.error.text) << c.label;
        }
    }
}

TEST(RecordingBody, CallOptionsCarryTheWrittenDocument) {
    auto options = brenvo::call_options::set_recording_metadata(brenvo::CallOptions{}, recording_full());
    ASSERT_TRUE(options);
    ASSERT_TRUE(options->recording_metadata);
    // The options hold the finished XML text and not the structure, so the checks run when the
    // metadata is set.
    EXPECT_EQ(*options->recording_metadata, rm::write(recording_full()).value());
    RecordingMetadata broken = recording_full();
    broken.streams[0].session_id = "nope";
    // The options are moved in and not used again. The refusal carries the writer's error
    // unchanged, the same one as in the "stream session" case.
    auto refused = brenvo::call_options::set_recording_metadata(std::move(*options), broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RecordingMetadataError::of(Kind::UnknownReference, "stream session_id"));
}

}  // namespace
