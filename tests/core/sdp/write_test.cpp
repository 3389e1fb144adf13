/*
 * Checks that a session description is written as exact SDP text, and that the text parses back to
 * an equal description where the fields allow it. The published examples from rfc_examples.h are
 * parsed, compared field by field and written again. Hand-made descriptions then fix the line
 * order and the extreme field values. RecordingSink and expect_written_alike() compare the string
 * output with what another sink receives line by line, and RandomDescription feeds them 2000
 * generated cases, which are also cut off at a random line.
 */
#include "core/sdp/write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/sdp/parse.h"
#include "print.h"
#include "rfc_examples.h"

namespace brenvo::sdp {
namespace {

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    // The blank goes in only once there is text before it: {"0", "8", "97"} gives "0 8 97".
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

std::vector<std::string> values_of(const MediaDescription& m, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& a : m.attributes) {
        // An attribute without a colon has no value and is skipped, even when its name matches.
        // Order and duplicates are kept.
        if (a.name == name && a.value) out.push_back(*a.value);
    }
    return out;
}

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
    // Owning strings give both sides of the comparison the same type. The braces pick the
    // iterator-range constructor here, as an iterator can't become a string.
    return {views.begin(), views.end()};
}

TEST(SdpExamplesTest, PublishedExamplesParseWithTheirFields) {
    // A fixed count, because the loops below would pass without checking anything if the table
    // were empty.
    ASSERT_EQ(examples::all().size(), 58u);
    for (const auto& ex : examples::all()) {
        SCOPED_TRACE(std::string(ex.file));
        const auto body = testing_files::read(ex.file);
        // read() returns an empty string for a file it can't open, so a wrong path stops here and
        // not as a puzzling parse error.
        ASSERT_FALSE(body.empty());
        const auto r = parse_default(as_bytes(body));
        ASSERT_TRUE(r) << r.error().debug();
        const auto& d = *r;
        EXPECT_EQ(d.origin.username, ex.username);
        EXPECT_EQ(d.origin.session_id, ex.session_id);
        EXPECT_EQ(d.origin.session_version, ex.session_version);
        EXPECT_EQ(d.origin.address, ex.origin_address);
        EXPECT_EQ(d.session_name, ex.session_name);
        EXPECT_EQ(d.connection ? d.connection->address : "", ex.connection);
        // Must be an ASSERT: the loop indexes d.media by the row's count and would run past the
        // end of a shorter list.
        ASSERT_EQ(d.media.size(), ex.media.size());
        for (std::size_t i = 0; i < ex.media.size(); ++i) {
            const auto& want = ex.media[i];
            const auto& got = d.media[i];
            EXPECT_EQ(got.media, want.media);
            EXPECT_EQ(std::to_string(got.port), want.port);
            EXPECT_FALSE(got.port_count);
            EXPECT_EQ(got.proto, want.proto);
            EXPECT_EQ(joined(got.formats), want.formats);
            EXPECT_EQ(got.connection ? got.connection->address : "", want.connection);
            EXPECT_EQ(values_of(got, "rtpmap"), strings(want.rtpmaps));
            EXPECT_EQ(values_of(got, "fmtp"), strings(want.fmtps));
            // Every rtpmap of the examples reads, and reads back for its own number.
            for (const auto& v : want.rtpmaps) {
                const auto map = parse_rtpmap(v);
                ASSERT_TRUE(map) << v;
                EXPECT_EQ(rtpmap_for(got, map->payload_type), map);
            }
        }
    }
}

TEST(SdpExamplesTest, PublishedExamplesRoundTripByteForByte) {
    // Every published body is in RFC 4566 order with CR LF ends, so the writer
    // gives back exactly the input.
    for (const auto& ex : examples::all()) {
        SCOPED_TRACE(std::string(ex.file));
        const auto body = testing_files::read(ex.file);
        const auto first = parse_default(as_bytes(body));
        ASSERT_TRUE(first);
        const auto text = to_text(*first);
        EXPECT_EQ(text, body);
        const auto second = parse_default(as_bytes(text));
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, *first);
    }
}

TEST(SdpExamplesTest, EveryFileOfTheSetsIsCovered) {
    // Files added to the data sets later must be put in the table or refused on purpose.
    std::size_t sdp_files = 0;
    for (const char* dir : {"sdp-rfc4317", "sdp-misc"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(BRENVO_TEST_DATA) + "/" + dir)) {
            if (entry.path().extension() == ".sdp") ++sdp_files;
        }
    }
    // With 58 rows the two folders must hold 62 .sdp files. Other files such as INDEX.md don't
    // count, and subfolders are not entered.
    EXPECT_EQ(sdp_files, examples::all().size() + 4);  // the four RFC 5763 bodies are refused
}

TEST(SdpWriteTest, NewSessionWritesFiveLines) {
    const auto ip = *IpAddress::parse("192.0.2.1");
    EXPECT_EQ(to_text(new_session(origin_for(1, 2, ip), connection_for(ip))),
              "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n");
}

TEST(SdpWriteTest, LinesComeInProtocolOrderWhateverTheFillOrder) {
    // The fields are set nearly back to front, so the order of the output can't come from the
    // order of assignment. Two near misses are included: attribute("x", "") keeps its colon as
    // "a=x:", while a flag has none, and a section without formats gets no trailing blank.
    SessionDescription d;
    d.media.push_back(new_media("audio", 49170, "RTP/AVP", {"0", "8"}));
    d.media[0].port_count = 2;
    d.media[0].attributes = {flag_attribute("sendrecv"), attribute("x", ""), attribute("rtpmap", "0 PCMU/8000")};
    d.media[0].key = "prompt";
    d.media[0].bandwidths = {"AS:64", "RS:0"};
    d.media[0].connection = Connection{"IN", "IP4", "192.0.2.2"};
    d.media[0].information = "voice";
    d.media.push_back(new_media("video", 0, "RTP/AVP", {}));
    d.attributes = {flag_attribute("recvonly")};
    d.key = "clear:k";
    d.time_zones = "2882844526 -1h";
    d.timings = {Timing{1, 2, {"7d 1h 0 25h", "1d 0"}}, Timing{0, 0, {}}};
    d.bandwidths = {"CT:128"};
    d.connection = Connection{"IN", "IP6", "2001:db8::1"};
    d.phones = {"+1 617 555-6011"};
    d.emails = {"a@example.com", "b@example.com"};
    d.uri = "http://example.com/";
    d.information = "info";
    d.session_name = "name";
    d.origin = Origin{"u", 18446744073709551615u, 0, "IN", "IP4", "h"};
    const std::string want =
        "v=0\r\n"
        "o=u 18446744073709551615 0 IN IP4 h\r\n"
        "s=name\r\n"
        "i=info\r\n"
        "u=http://example.com/\r\n"
        "e=a@example.com\r\n"
        "e=b@example.com\r\n"
        "p=+1 617 555-6011\r\n"
        "c=IN IP6 2001:db8::1\r\n"
        "b=CT:128\r\n"
        "t=1 2\r\n"
        "r=7d 1h 0 25h\r\n"
        "r=1d 0\r\n"
        "t=0 0\r\n"
        "z=2882844526 -1h\r\n"
        "k=clear:k\r\n"
        "a=recvonly\r\n"
        "m=audio 49170/2 RTP/AVP 0 8\r\n"
        "i=voice\r\n"
        "c=IN IP4 192.0.2.2\r\n"
        "b=AS:64\r\n"
        "b=RS:0\r\n"
        "k=prompt\r\n"
        "a=sendrecv\r\n"
        "a=x:\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "m=video 0 RTP/AVP\r\n";
    const auto text = to_text(d);
    EXPECT_EQ(text, want);
    const auto back = parse_default(as_bytes(text));
    ASSERT_TRUE(back) << back.error().debug();
    // Text that matches is not enough; the parser must also rebuild empty values, repeat lines and
    // the 64-bit maximum as they were.
    EXPECT_EQ(*back, d);
}

TEST(SdpWriteTest, WritesOnlyWhatTheRecordHolds) {
    // v=, o= and s= come out even for an empty record, but t= does not, as there is no Timing. The
    // three blanks ending o= are the separators before three empty fields.
    EXPECT_EQ(to_text(SessionDescription{}), "v=0\r\no= 0 0   \r\ns=\r\n");
}

TEST(SdpWriteTest, ReadingNormalisesLineEndsAndOrderOfBlanks) {
    // Bare LF, skipped empty lines and runs of blanks do not survive a write;
    // the model does.
    const std::string in = "v=0\n\no=-  1 2 IN IP4 a\ns=-\nt=0   0\nm=audio 0  RTP/AVP   0\r\n";
    const auto first = parse_default(as_bytes(in));
    ASSERT_TRUE(first);
    const auto text = to_text(*first);
    EXPECT_EQ(text, "v=0\r\no=- 1 2 IN IP4 a\r\ns=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n");
    EXPECT_EQ(*parse_default(as_bytes(text)), *first);
}

// A sink that is not a string: it keeps every append apart, and refuses the
// ones after the first `accepted`.
class RecordingSink final : public TextSink {
public:
    // By default the limit is so high that the sink accepts everything.
    explicit RecordingSink(std::size_t accepted = std::numeric_limits<std::size_t>::max()) : left_(accepted) {}
    WriteResult append(std::string_view text) override {
        ++calls;
        // Tested before the decrement because left_ is unsigned: taking one from 0 would wrap to
        // the largest value and reopen the sink.
        if (left_ == 0) return fail(SinkError{"refused"});
        --left_;
        // Stores a copy, since the view need not stay valid once append returns.
        appends.emplace_back(text);
        return {};
    }
    std::string joined() const {
        std::string out;
        for (const auto& a : appends) out += a;
        return out;
    }
    std::vector<std::string> appends;
    std::size_t calls = 0;

private:
    std::size_t left_;
};

// The same bytes into a string and into any other sink, the other sink getting
// one whole line per append, and the reserved size never short of the text.
void expect_written_alike(const SessionDescription& d, std::string_view want) {
    const std::string text = to_text(d);
    EXPECT_EQ(text, want);
    RecordingSink sink;
    // On failure ASSERT leaves this helper only, not the calling test, which is why the random
    // test asks HasFailure() itself.
    ASSERT_TRUE(write_session(d, sink));
    EXPECT_EQ(sink.joined(), text);
    for (const auto& line : sink.appends) {
        // The first CR LF must also be the last two characters, which rules out both a partial
        // line and two lines in one append. ends_with comes first, so size() - 2 can't wrap on a
        // short text.
        EXPECT_TRUE(line.ends_with("\r\n") && line.find("\r\n") == line.size() - 2) << "not one whole line: " << line;
    }
    const std::size_t bound = text_size_bound(d);
    // A 64-bit number has up to 20 digits and a 16-bit one up to 5, hence 40 for the two numbers
    // of o= or t= and 10 for port and count. For one timing and one media section the bound may
    // exceed the text by 40 * 2 + 10 = 90 characters.
    EXPECT_GE(bound, text.size());
    // Slack only for digits: 40 on o=, 40 on each t=, 10 on each m=.
    EXPECT_LE(bound, text.size() + 40 * (1 + d.timings.size()) + 10 * d.media.size());
}

// The smallest base for the cases: v=, o=, s= and a single "t=0 0". Tests add to it or replace
// parts of it.
SessionDescription minimal() {
    SessionDescription d;
    d.origin = Origin{"-", 1, 2, "IN", "IP4", "h"};
    d.session_name = "-";
    d.timings = {Timing{}};
    return d;
}

TEST(SdpWriteTest, EveryLineKindWithEmptyLongAndExtremeFields) {
    constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
    const std::string long_value(1000, 'v');
    const std::string long_name(300, 'n');
    struct Case {
        std::string_view name;
        SessionDescription d;
        std::string want;
    };
    std::vector<Case> cases;
    {
        auto d = minimal();
        d.origin.session_id = kMax64;
        d.origin.session_version = kMax64;
        d.timings = {Timing{kMax64, kMax64, {}}};
        d.media.push_back(new_media("audio", 65535, "RTP/AVP", {"0"}));
        d.media[0].port_count = 65535;
        cases.push_back({"numbers at their largest", d,
                         "v=0\r\no=- 18446744073709551615 18446744073709551615 IN IP4 h\r\ns=-\r\n"
                         "t=18446744073709551615 18446744073709551615\r\nm=audio 65535/65535 RTP/AVP 0\r\n"});
    }
    {
        auto d = minimal();
        d.origin.session_id = 0;
        d.origin.session_version = 0;
        d.media.push_back(new_media("audio", 0, "RTP/AVP", {"0"}));
        // A count of 0 is still a count: the optional is set, so the line has "0/0", where an
        // unset one would give "0".
        d.media[0].port_count = 0;
        cases.push_back({"numbers at zero, a zero port count still written", d,
                         "v=0\r\no=- 0 0 IN IP4 h\r\ns=-\r\nt=0 0\r\nm=audio 0/0 RTP/AVP 0\r\n"});
    }
    {
        auto d = minimal();
        // Present but empty differs from absent: these fields are set to "", so their lines must
        // appear with nothing after the equals sign. Lists with one empty string likewise give one
        // line each. The case checks writing only; the text is not parsed back.
        d.information = "";
        d.uri = "";
        d.emails = {""};
        d.phones = {""};
        d.connection = Connection{};
        d.bandwidths = {""};
        d.timings = {Timing{0, 0, {""}}};
        d.time_zones = "";
        d.key = "";
        d.attributes = {flag_attribute(""), attribute("", "")};
        d.media.push_back(new_media("", 0, "", {}));
        // Every format brings its own blank, so two empty ones leave "m=a 1 p" followed by two
        // blanks.
        d.media.push_back(new_media("a", 1, "p", {"", ""}));
        d.media[1].information = "";
        d.media[1].connection = Connection{};
        d.media[1].bandwidths = {""};
        d.media[1].key = "";
        d.media[1].attributes = {attribute("x", "")};
        cases.push_back({"every optional line present with empty fields", d,
                         "v=0\r\no=- 1 2 IN IP4 h\r\ns=-\r\ni=\r\nu=\r\ne=\r\np=\r\nc=  \r\nb=\r\nt=0 0\r\nr=\r\n"
                         "z=\r\nk=\r\na=\r\na=:\r\nm= 0 \r\nm=a 1 p  \r\ni=\r\nc=  \r\nb=\r\nk=\r\na=x:\r\n"});
    }
    {
        auto d = minimal();
        d.origin.username = long_name;
        d.session_name = long_name;
        // The short "a=s" right after a line of over 1000 characters would show any text left over
        // from the long one.
        d.attributes = {attribute("fmtp", long_value), flag_attribute("s")};
        d.media.push_back(new_media("audio", 9, "RTP/AVP", {long_name, "8"}));
        d.media[0].connection = Connection{"IN", "IP4", long_value};
        d.media[0].key = long_value;
        cases.push_back({"long fields, a long line before short ones", d,
                         "v=0\r\no=" + long_name + " 1 2 IN IP4 h\r\ns=" + long_name + "\r\nt=0 0\r\na=fmtp:" +
                             long_value + "\r\na=s\r\nm=audio 9 RTP/AVP " + long_name + " 8\r\nc=IN IP4 " +
                             long_value + "\r\nk=" + long_value + "\r\n"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        expect_written_alike(c.d, c.want);
    }
}

// Random descriptions: every optional line present or absent, lists of none
// to several, texts empty, short and long, numbers from 0 to the largest.
class RandomDescription {
public:
    // All draws come from one generator, so adding or removing a draw changes every later
    // description. The seed repeats a run for the same build; the order of the arguments to
    // new_media is up to the compiler, so another one may produce different cases.
    explicit RandomDescription(std::uint32_t seed) : rng_(seed) {}

    SessionDescription next() {
        SessionDescription d;
        d.origin = Origin{text(), number(), number(), text(), text(), text()};
        d.session_name = text();
        d.information = maybe_text();
        d.uri = maybe_text();
        d.emails = texts();
        d.phones = texts();
        d.connection = maybe_connection();
        d.bandwidths = texts();
        // count() is drawn once and then counted down; as a loop condition it would be drawn anew
        // on every pass.
        for (std::size_t i = count(); i > 0; --i) d.timings.push_back(Timing{number(), number(), texts()});
        d.time_zones = maybe_text();
        d.key = maybe_text();
        d.attributes = attributes();
        for (std::size_t i = count(); i > 0; --i) {
            // The cast keeps the low 16 bits, so the 64-bit maximum becomes port 65535 and 65536
            // becomes 0.
            auto m = new_media(text(), static_cast<std::uint16_t>(number()), text(), texts());
            if (coin()) m.port_count = static_cast<std::uint16_t>(number());
            m.information = maybe_text();
            m.connection = maybe_connection();
            m.bandwidths = texts();
            m.key = maybe_text();
            m.attributes = attributes();
            d.media.push_back(std::move(m));
        }
        return d;
    }

private:
    bool coin() { return (rng_() & 1) != 0; }
    std::size_t count() { return rng_() % 4; }
    std::uint64_t number() {
        switch (rng_() % 4) {
            case 0: return 0;
            // Shifting by 0 to 63 gives values from 2^64 - 1 down to 1, so the digit count varies
            // from 20 to 1. The default case alone would nearly always give long numbers and
            // hardly test the size bound.
            case 1: return std::numeric_limits<std::uint64_t>::max() >> (rng_() % 64);
            default: return (std::uint64_t{rng_()} << 32) | rng_();
        }
    }
    std::string text() {
        // One text in eight may reach 599 characters; the others have 0 to 11, so empty ones come
        // up often.
        const std::size_t n = rng_() % 8 == 0 ? rng_() % 600 : rng_() % 12;
        std::string out(n, ' ');
        // Codes 32 to 126. Without CR or LF inside a field, a CR LF in the output can only be a
        // line end, which the line counting in the test below relies on.
        for (auto& ch : out) ch = static_cast<char>(' ' + rng_() % 95);  // printable, no line end
        return out;
    }
    std::optional<std::string> maybe_text() { return coin() ? std::optional<std::string>(text()) : std::nullopt; }
    std::vector<std::string> texts() {
        std::vector<std::string> out(count());
        for (auto& t : out) t = text();
        return out;
    }
    std::optional<Connection> maybe_connection() {
        if (!coin()) return std::nullopt;
        return Connection{text(), text(), text()};
    }
    std::vector<Attribute> attributes() {
        std::vector<Attribute> out(count() * 2);
        // A missing value makes a flag, and an empty one an attribute that ends in its colon.
        for (auto& a : out) a = Attribute{text(), maybe_text()};
        return out;
    }
    std::mt19937 rng_;
};

TEST(SdpWriteTest, AnySinkGetsTheStringSinksTextLineByLineAndStopsWhereItFails) {
    RandomDescription make(4566);
    // Kept apart from the description generator, so the choice of the refused line doesn't alter
    // which descriptions are made.
    std::mt19937 pick(8866);
    for (int i = 0; i < 2000; ++i) {
        const SessionDescription d = make.next();
        const std::string text = to_text(d);
        SCOPED_TRACE(text);
        expect_written_alike(d, text);

        // Refused at a line picked at random: the lines before it stay, no more
        // is tried after it.
        std::size_t lines = 0;
        for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
        // Between 0 and lines - 1, so at least one line is refused. lines is never 0, as v=, o=
        // and s= are always written.
        const std::size_t accepted = pick() % lines;
        RecordingSink refusing(accepted);
        const auto r = write_session(d, refusing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().reason, "refused");
        EXPECT_EQ(refusing.calls, accepted + 1);
        std::size_t prefix = 0;
        // Moves past one CR LF per accepted line. For text starting "v=0\r\n" and one accepted
        // line, the match is at 3 and prefix becomes 5; with none accepted it stays 0 and the sink
        // must be empty.
        for (std::size_t k = 0; k < accepted; ++k) prefix = text.find("\r\n", prefix) + 2;
        EXPECT_EQ(refusing.joined(), text.substr(0, prefix));
        // Ends at the first bad description; otherwise one fault could be reported up to 2000
        // times.
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace brenvo::sdp
