/*
 * Holds the expected field values of 58 sample session descriptions as a constant table, one
 * Example per data file with one MediaLine per m= section. Tests get the table from all(), load
 * the file a row names, parse it and compare the result with the row. The values are plain text
 * and numbers rather than parser types, so the parser under test has no part in producing them.
 * Rows are filled by position, which ties them to the order in which the structs declare their
 * members.
 */
#pragma once
// What each published example holds, read off the files line by line with a
// plain splitter (tests/data/*/INDEX.md say where the files come from).

#include <string_view>
#include <vector>

namespace brenvo::sdp::examples {

// What one m= section must parse to. The first five members are all string_view and filled by
// position, so swapping two of them still compiles and silently puts values under the wrong name.
// The views point at string literals, which live as long as the program.
struct MediaLine {
    // The port is text, so the fields test turns the parsed number into decimal first. A port of
    // "0", as for the video of s2.2-answer, is an ordinary value and still lists its format.
    // Formats have one blank between them, the form joined() in write_test.cpp builds: {"0", "8",
    // "97"} is "0 8 97". They need not be numbers; the udp section of rfc4568-s4.5-example has
    // "wb".
    std::string_view media, port, proto, formats;  // port as written, formats space-joined
    // Filled in for three sections only: the video of s2.8-answer and the second audio of
    // s4.1-second-answer and s4.1-second-offer. The session-level address is not repeated here, so
    // a parser that copied it down into the sections would fail the test.
    std::string_view connection;                   // address of a media-level c=, or empty
    // The text after "a=rtpmap:" or "a=fmtp:", such as "97 iLBC/8000". The lists are compared
    // whole, so a missing, extra or reordered attribute fails. A format may lack an rtpmap, as
    // format 0 does in the sdp-misc rows. Every row leaves fmtps empty, which makes the test
    // require that no fmtp value is found.
    std::vector<std::string_view> rtpmaps, fmtps;  // values in order
};

// One data file and what parsing it must give. Of the o= line it holds the username, both numbers
// and the address; the network and address types are left out, and it is the byte-for-byte round
// trip that covers them.
struct Example {
    // Path below BRENVO_TEST_DATA, also used as the trace that tells which row failed. List a file
    // once only: the coverage test compares the number of rows with the number of .sdp files, so a
    // duplicate could hide a file left out.
    std::string_view file;
    // Copied from the o= line, not derived from the file name: in section 2.5 the first offer is
    // alice's, but the second offer is bob's.
    std::string_view username;
    // These need 64 bits: the version 8070842634 in rfc4568-s7.1.5-answer is above 4294967295, and
    // 32 bits would cut it to 3775875338. Neither number bounds the other, as 2890842807 against
    // the id 2890844526 in rfc4566-s5-example shows. A second description need not have a higher
    // version either: both answers of section 5.2 have 2808844564. Copy what the file holds.
    unsigned long long session_id, session_version;
    // The origin address may differ from the connection address, as in s2.5-second-offer with
    // host.biloxi.example.com here and newhost.biloxi.example.com below. The session name of the
    // sdp-rfc4317 rows is one blank, not an empty string, so a parser that trimmed s= would fail
    // them.
    std::string_view origin_address, session_name;
    std::string_view connection;  // session-level c= address, or empty
    // In the order of the m= lines, since the test pairs section i of the row with section i of
    // the parsed description. The first offer and answer of section 5.1 have an empty list: a
    // description without any m= line must parse and give no sections.
    std::vector<MediaLine> media;
};

// Being inline with a static local, this gives one table per program even when several test files
// include the header. A caller may keep the reference for the whole test run.
inline const std::vector<Example>& all() {
    // Built on the first call, so it does not depend on the order in which global objects are set
    // up. To read a row, take s2.2-answer: bob's id and version are both 2808844564, the name is
    // one blank and the session address is host.biloxi.example.com. Two sections follow, audio on
    // 49172 with formats "0 8" and two rtpmaps, and video on port 0 with format 31 and one rtpmap.
    // The "" before an rtpmap list stands for no c= in that section, and the closing {} is the
    // fmtp list. A new row also means raising the count of 58 in the fields test.
    static const std::vector<Example> examples = {
        {"sdp-rfc4317/s2.1-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49174", "RTP/AVP", "0", "", {"0 PCMU/8000"}, {}}, {"video", "49170", "RTP/AVP", "32", "", {"32 MPV/90000"}, {}}}},
        {"sdp-rfc4317/s2.1-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0 8 97", "", {"0 PCMU/8000", "8 PCMA/8000", "97 iLBC/8000"}, {}}, {"video", "51372", "RTP/AVP", "31 32", "", {"31 H261/90000", "32 MPV/90000"}, {}}}},
        {"sdp-rfc4317/s2.2-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "0 8", "", {"0 PCMU/8000", "8 PCMA/8000"}, {}}, {"video", "0", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s2.2-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0 8 97", "", {"0 PCMU/8000", "8 PCMA/8000", "97 iLBC/8000"}, {}}, {"video", "51372", "RTP/AVP", "31 32", "", {"31 H261/90000", "32 MPV/90000"}, {}}}},
        {"sdp-rfc4317/s2.2-second-answer.sdp", "bob", 2808844564ull, 2808844565ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "0", "", {"0 PCMU/8000"}, {}}, {"video", "0", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s2.2-second-offer.sdp", "alice", 2890844526ull, 2890844527ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "51372", "RTP/AVP", "0", "", {"0 PCMU/8000"}, {}}, {"video", "0", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s2.3-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "99", "", {"99 iLBC/8000"}, {}}, {"video", "51374", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s2.3-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0 8 97", "", {"0 PCMU/8000", "8 PCMA/8000", "97 iLBC/8000"}, {}}, {"video", "51372", "RTP/AVP", "31 32", "", {"31 H261/90000", "32 MPV/90000"}, {}}}},
        {"sdp-rfc4317/s2.4-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"audio", "49174", "RTP/AVP", "98", "", {"98 telephone-event/8000"}, {}}}},
        {"sdp-rfc4317/s2.4-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0 97", "", {"0 PCMU/8000", "97 iLBC/8000"}, {}}, {"audio", "49172", "RTP/AVP", "98", "", {"98 telephone-event/8000"}, {}}}},
        {"sdp-rfc4317/s2.5-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49174", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"video", "49170", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s2.5-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"video", "51372", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s2.5-second-answer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"video", "51372", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s2.5-second-offer.sdp", "bob", 2808844564ull, 2808844565ull, "host.biloxi.example.com", " ", "newhost.biloxi.example.com", {{"audio", "49178", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"video", "49188", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s2.6-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "0", "RTP/AVP", "0", "", {"0 PCMU/8000"}, {}}, {"audio", "49170", "RTP/AVP", "97 101", "", {"97 iLBC/8000", "101 telephone-event/8000"}, {}}}},
        {"sdp-rfc4317/s2.6-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0", "", {"0 PCMU/8000"}, {}}, {"audio", "51372", "RTP/AVP", "97 101", "", {"97 iLBC/8000", "101 telephone-event/8000"}, {}}}},
        {"sdp-rfc4317/s2.7-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "99", "", {"99 iLBC/8000"}, {}}, {"video", "51374", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s2.7-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "99", "", {"99 iLBC/8000"}, {}}, {"video", "51372", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s2.7-second-answer.sdp", "bob", 2808844564ull, 2808844565ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "99", "", {"99 iLBC/8000"}, {}}, {"video", "51374", "RTP/AVP", "31 32", "", {"31 H261/90000", "32 MPV/90000"}, {}}}},
        {"sdp-rfc4317/s2.7-second-offer.sdp", "alice", 2890844526ull, 2890844527ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "99", "", {"99 iLBC/8000"}, {}}, {"video", "51372", "RTP/AVP", "31 32", "", {"31 H261/90000", "32 MPV/90000"}, {}}}},
        {"sdp-rfc4317/s2.8-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49174", "RTP/AVP", "0", "", {"0 PCMU/8000"}, {}}, {"video", "49172", "RTP/AVP", "32", "otherhost.biloxi.example.com", {"32 MPV/90000"}, {}}}},
        {"sdp-rfc4317/s2.8-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0 8 97", "", {"0 PCMU/8000", "8 PCMA/8000", "97 iLBC/8000"}, {}}, {"video", "51372", "RTP/AVP", "31 32", "", {"31 H261/90000", "32 MPV/90000"}, {}}}},
        {"sdp-rfc4317/s3.1-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "placeholder.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s3.1-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0 97", "", {"0 PCMU/8000", "97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s3.1-second-answer.sdp", "alice", 2890844526ull, 2890844527ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49178", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s3.1-second-offer.sdp", "bob", 2808844564ull, 2808844565ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s3.2-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"audio", "49174", "RTP/AVP", "98", "", {"98 telephone-event/8000"}, {}}}},
        {"sdp-rfc4317/s3.2-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0 97", "", {"0 PCMU/8000", "97 iLBC/8000"}, {}}, {"audio", "49172", "RTP/AVP", "98", "", {"98 telephone-event/8000"}, {}}}},
        {"sdp-rfc4317/s3.2-second-answer.sdp", "alice", 2890844526ull, 2890844527ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0 97", "", {"0 PCMU/8000", "97 iLBC/8000"}, {}}, {"audio", "49172", "RTP/AVP", "98", "", {"98 telephone-event/8000"}, {}}}},
        {"sdp-rfc4317/s3.2-second-offer.sdp", "bob", 2808844564ull, 2808844565ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"audio", "49174", "RTP/AVP", "98", "", {"98 telephone-event/8000"}, {}}}},
        {"sdp-rfc4317/s4.1-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s4.1-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0 97", "", {"0 PCMU/8000", "97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s4.1-second-answer.sdp", "alice", 2890844526ull, 2890844527ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"audio", "49172", "RTP/AVP", "98", "host.atlanta.example.com", {"98 telephone-event/8000"}, {}}}},
        {"sdp-rfc4317/s4.1-second-offer.sdp", "bob", 2808844564ull, 2808844565ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"audio", "48282", "RTP/AVP", "98", "mediaserver.biloxi.example.com", {"98 telephone-event/8000"}, {}}}},
        {"sdp-rfc4317/s4.2-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "0", "", {"0 PCMU/8000"}, {}}}},
        {"sdp-rfc4317/s4.2-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0", "", {"0 PCMU/8000"}, {}}}},
        {"sdp-rfc4317/s4.2-second-answer.sdp", "bob", 2808844564ull, 2808844565ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "0", "", {"0 PCMU/8000"}, {}}, {"video", "49168", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s4.2-second-offer.sdp", "alice", 2890844526ull, 2890844527ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "0", "", {"0 PCMU/8000"}, {}}, {"video", "49172", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s4.3-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49174", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"video", "49170", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s4.3-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"video", "51372", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s4.3-second-answer.sdp", "alice", 2890844526ull, 2890844527ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"video", "0", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s4.3-second-offer.sdp", "bob", 2808844564ull, 2808844565ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49174", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}, {"video", "0", "RTP/AVP", "31", "", {"31 H261/90000"}, {}}}},
        {"sdp-rfc4317/s5.1-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {}},
        {"sdp-rfc4317/s5.1-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {}},
        {"sdp-rfc4317/s5.1-second-answer.sdp", "bob", 2808844564ull, 2808844565ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s5.1-second-offer.sdp", "alice", 2890844526ull, 2890844527ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s5.2-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s5.2-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "0.0.0.0", {{"audio", "23442", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s5.2-second-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s5.2-second-offer.sdp", "alice", 2890844526ull, 2890844527ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s5.3-answer.sdp", "bob", 2808844564ull, 2808844564ull, "host.biloxi.example.com", " ", "0.0.0.0", {{"audio", "9322", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s5.3-offer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s5.3-second-answer.sdp", "alice", 2890844526ull, 2890844526ull, "host.atlanta.example.com", " ", "host.atlanta.example.com", {{"audio", "49170", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-rfc4317/s5.3-second-offer.sdp", "bob", 2808844564ull, 2808844565ull, "host.biloxi.example.com", " ", "host.biloxi.example.com", {{"audio", "49172", "RTP/AVP", "97", "", {"97 iLBC/8000"}, {}}}},
        {"sdp-misc/rfc4566-s5-example.sdp", "jdoe", 2890844526ull, 2890842807ull, "10.47.16.5", "SDP Seminar", "224.2.17.12/127", {{"audio", "49170", "RTP/AVP", "0", "", {}, {}}, {"video", "51372", "RTP/AVP", "99", "", {"99 h263-1998/90000"}, {}}}},
        {"sdp-misc/rfc4568-s4.5-example.sdp", "jdoe", 2890844526ull, 2890842807ull, "10.47.16.5", "SDP Seminar", "161.44.17.12/127", {{"video", "51372", "RTP/SAVP", "31", "", {}, {}}, {"audio", "49170", "RTP/SAVP", "0", "", {}, {}}, {"application", "32416", "udp", "wb", "", {}, {}}}},
        {"sdp-misc/rfc4568-s7.1.5-offer.sdp", "sam", 2890844526ull, 2890842807ull, "10.47.16.5", "SRTP Discussion", "168.2.17.12", {{"audio", "49170", "RTP/SAVP", "0", "", {}, {}}}},
        {"sdp-misc/rfc4568-s7.1.5-answer.sdp", "jill", 25690844ull, 8070842634ull, "10.47.16.5", "SRTP Discussion", "168.2.17.11", {{"audio", "32640", "RTP/SAVP", "0", "", {}, {}}}},
    };
    // Handed out by const reference, so nothing is copied and a test can't change what a later one
    // compares against.
    return examples;
}

}  // namespace brenvo::sdp::examples
