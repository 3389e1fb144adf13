/*
 * Checks that build_answer turns an offer and one decision per stream into the right SDP answer.
 * The first test takes its decisions from the published answers of RFC 4317 and compares the
 * result with them field by field; the later ones use small offers written in place to pin down
 * the exact text, the direction rules and the refusals. A decision is either a StreamAnswer, often
 * started by answer_formats and extended by with_attribute, or nullopt for a stream that is turned
 * down. Decisions are matched to the offer's media sections by position, so their order and number
 * must agree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/sdp/negotiate.h"
#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "print.h"

namespace brenvo::sdp {
namespace {

// A file that does not parse is recorded as a failure and gives an empty description, so the
// caller never dereferences a failed result.
SessionDescription file(std::string_view name) {
    const auto text = testing_files::read("sdp-rfc4317/" + std::string(name) + ".sdp");
    auto r = parse_default(as_bytes(text));
    EXPECT_TRUE(r) << name;
    return r ? std::move(*r) : SessionDescription{};
}

// Sorted, so that lines the decision adds compare wherever they stand.
std::vector<Attribute> without_direction(const std::vector<Attribute>& attributes) {
    // Duplicates are kept, so a line written twice by mistake still makes the lists differ.
    std::vector<Attribute> out;
    for (const auto& a : attributes) {
        if (!attribute_direction(a)) out.push_back(a);
    }
    std::sort(out.begin(), out.end(), [](const Attribute& a, const Attribute& b) {
        // Ordering by name and then value places lines of the same name, such as several rtpmaps,
        // the same way in both lists.
        return std::tie(a.name, a.value) < std::tie(b.name, b.value);
    });
    return out;
}

// The cast is there because count_if gives a signed number and the caller compares with 1u.
std::size_t direction_lines(const std::vector<Attribute>& attributes) {
    return static_cast<std::size_t>(std::count_if(attributes.begin(), attributes.end(),
                                                  [](const Attribute& a) { return attribute_direction(a); }));
}

// Each RFC 4317 answer, rebuilt from its offer with the decisions the answerer
// made there (ports, kept formats, media connection, direction, and the rtpmap
// of a format it adds). What the answer then holds in every field build_answer
// decides must be what the RFC printed. The session name is ours ("-", where
// the RFC writes one space), and a rejected stream carries no rtpmap (RFC 3264
// section 6 ignores its formats).
TEST(SdpAnswerTest, Rfc4317AnswersRebuiltFromTheirOffers) {
    // 27 pairs of files. The "-second" names are the later offer and answer of the same section.
    const std::vector<std::string> pairs = {"s2.1", "s2.2", "s2.2-second", "s2.3", "s2.4", "s2.5", "s2.5-second",
                                            "s2.6", "s2.7", "s2.7-second", "s2.8", "s3.1", "s3.1-second", "s3.2",
                                            "s3.2-second", "s4.1", "s4.1-second", "s4.2", "s4.2-second", "s4.3",
                                            "s4.3-second", "s5.1", "s5.1-second", "s5.2", "s5.2-second", "s5.3",
                                            "s5.3-second"};
    int rebuilt = 0;
    for (const auto& name : pairs) {
        SCOPED_TRACE(name);
        const bool second = name.find("-second") != std::string::npos;
        const std::string base = second ? name.substr(0, name.find("-second")) + "-second" : name;
        // For "s2.2-second" these are s2.2-second-offer.sdp and s2.2-second-answer.sdp.
        const auto offer = file(base + "-offer");
        const auto expected = file(base + "-answer");
        // An answer has one section for each section of the offer, and the loops below use the
        // same index in both, so unequal counts must stop the test here.
        ASSERT_EQ(offer.media.size(), expected.media.size());

        std::vector<std::optional<StreamAnswer>> decisions;
        for (std::size_t i = 0; i < expected.media.size(); ++i) {
            const auto& m = expected.media[i];
            if (m.port == 0) {
                // Port 0 is how SDP writes a rejected stream. The empty optional holds its place,
                // so later decisions stay in line with their sections.
                decisions.emplace_back();
                continue;
            }
            StreamAnswer d;
            d.formats = m.formats;
            d.port = m.port;
            d.connection = m.connection;
            // The whole description goes in with the section, since SDP lets a direction stand at
            // session level for the sections without one.
            d.direction = media_direction(expected, m);
            for (const auto& f : m.formats) {
                const auto& offered = offer.media[i].formats;
                // Formats the offer has need nothing here: build_answer takes their rtpmap lines
                // from the offer. Only a format the answerer added has to bring its own.
                if (std::find(offered.begin(), offered.end(), f) != offered.end()) continue;
                // The payload type is dereferenced unchecked, so an added format must be a number.
                // If the RFC's answer has no rtpmap for it, none is added.
                if (const auto r = rtpmap_for(m, *read_payload_type(f))) {
                    d.attributes.push_back(attribute("rtpmap", rtpmap_text(*r)));
                }
            }
            decisions.push_back(d);
        }
        // The origin and the session connection are the RFC's own, so the comparisons below show
        // that they are passed on unchanged. The connection is dereferenced, so each answer file
        // needs a c= line at session level.
        auto answer = build_answer(offer, expected.origin, *expected.connection, decisions);
        if (name == "s2.3") {
            // The answerer renumbers iLBC from the offer's 97 to 99, which RFC 3264
            // allows; a decision must keep an offered format, so this one is refused.
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), SdpError::no_common_format(0));
            continue;
        }
        ASSERT_TRUE(answer) << answer.error().debug();
        ++rebuilt;
        EXPECT_EQ(answer->origin, expected.origin);
        EXPECT_EQ(answer->connection, expected.connection);
        // Timings are no part of the decisions, so these can only have come from the offer.
        EXPECT_EQ(answer->timings, expected.timings);
        EXPECT_EQ(answer->session_name, "-");
        EXPECT_TRUE(answer->attributes.empty());
        ASSERT_EQ(answer->media.size(), expected.media.size());
        for (std::size_t i = 0; i < expected.media.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& got = answer->media[i];
            const auto& want = expected.media[i];
            EXPECT_EQ(got.media, want.media);
            EXPECT_EQ(got.port, want.port);
            EXPECT_EQ(got.proto, want.proto);
            EXPECT_EQ(got.formats, want.formats);
            EXPECT_EQ(got.connection, want.connection);
            // A rejected section must have no attribute lines at all, not even a direction, so the
            // checks below do not apply to it.
            if (want.port == 0) {
                EXPECT_TRUE(got.attributes.empty());
                continue;
            }
            // Directions are left out because the RFC may omit a sendrecv that build_answer
            // writes. The next check makes sure exactly one direction is written.
            EXPECT_EQ(without_direction(got.attributes), without_direction(want.attributes));
            EXPECT_EQ(direction_lines(got.attributes), 1u);
            if (name == "s3.2-second" && i == 0) {
                // Bob holds with a=sendonly; the RFC's answer says nothing, which
                // means sendrecv. RFC 3264 section 6.1 allows only recvonly or
                // inactive in answer to sendonly, and that is what we write.
                EXPECT_EQ(media_direction(*answer, got), Direction::RecvOnly);
                continue;
            }
            // This compares what the sections mean rather than their lines: a section without a
            // direction counts as sendrecv.
            EXPECT_EQ(media_direction(*answer, got), media_direction(expected, want));
        }
        // And it reads back as itself.
        const auto text = to_text(*answer);
        const auto again = parse_default(as_bytes(text));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *answer);
    }
    // All 27 pairs but s2.3. The count fails if a pair is dropped from the list or another one is
    // skipped.
    EXPECT_EQ(rebuilt, 26);
}

SessionDescription read(const std::string& text) {
    auto r = parse_default(as_bytes(text));
    EXPECT_TRUE(r) << text;
    return r ? std::move(*r) : SessionDescription{};
}

// Has more than an answer may take over: the i= and b= lines and both session attributes must not
// show up in the answer, while the two t= lines and the r= that belongs to the first must.
const std::string kOfferHead =
    "v=0\r\no=alice 7 7 IN IP4 192.0.2.1\r\ns=talk\r\ni=about\r\nc=IN IP4 192.0.2.1\r\nb=AS:64\r\n"
    "t=3000000000 3000003600\r\nr=7d 1h 0 25h\r\nt=0 0\r\na=tool:x\r\na=sendonly\r\n";

Origin our_origin() { return Origin{"-", 9, 9, "IN", "IP4", "198.51.100.2"}; }
Connection our_connection() { return Connection{"IN", "IP4", "198.51.100.2"}; }

// The expected text is written out in full, so the order of the lines is checked as well as their
// content.
TEST(SdpAnswerTest, SectionsFollowTheDecisions) {
    const auto offer = read(kOfferHead +
                            "m=audio 4000 RTP/AVP 96 0 101\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n"
                            "m=video 5000 RTP/AVP 31 34\r\na=rtpmap:31 H261/90000\r\n"
                            "m=text 6000 RTP/AVP\r\n");
    // The wish list only selects; the order is the offer's. From 101, 0, 96, 8 the offer's 96 0
    // 101 remains, and 8 is dropped because it was not offered.
    StreamAnswer audio = answer_formats(offer.media[0], {"101", "0", "96", "8"}, 7000);
    EXPECT_EQ(audio.formats, (std::vector<std::string>{"96", "0", "101"}));
    EXPECT_EQ(audio.port, 7000);
    // The starting value, whatever the offer says; it is changed below.
    EXPECT_EQ(audio.direction, Direction::SendRecv);
    audio.direction = Direction::RecvOnly;
    audio.connection = Connection{"IN", "IP4", "203.0.113.5"};
    // An fmtp of ours for 101 takes the place of the offer's "0-16", while the fmtp for 96, which
    // we say nothing about, is copied. The added lines stand after the direction.
    audio = with_attribute(std::move(audio), attribute("fmtp", "101 0-15"));
    audio = with_attribute(std::move(audio), flag_attribute("inactive"));  // a direction of its own: dropped
    audio = with_attribute(std::move(audio), attribute("sendonly", "x"));  // has a value: kept
    audio = with_attribute(std::move(audio), flag_attribute("rtcp-mux"));

    // The video and text streams are turned down. A rejected section keeps its place with port 0
    // and the first offered format, 31 of 31 and 34, or none where the offer had none.
    auto answer = build_answer(offer, our_origin(), our_connection(), {audio, std::nullopt, std::nullopt});
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(to_text(*answer),
              "v=0\r\n"
              "o=- 9 9 IN IP4 198.51.100.2\r\n"
              "s=-\r\n"
              "c=IN IP4 198.51.100.2\r\n"
              "t=3000000000 3000003600\r\n"
              "r=7d 1h 0 25h\r\n"
              "t=0 0\r\n"
              "m=audio 7000 RTP/AVP 96 0 101\r\n"
              "c=IN IP4 203.0.113.5\r\n"
              "a=rtpmap:96 opus/48000/2\r\n"
              "a=fmtp:96 useinbandfec=1\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=recvonly\r\n"
              "a=fmtp:101 0-15\r\n"
              "a=sendonly:x\r\n"
              "a=rtcp-mux\r\n"
              "m=video 0 RTP/AVP 31\r\n"
              "m=text 0 RTP/AVP\r\n");
}

// We may send only if the offerer receives, and receive only if the offerer sends; the wish can
// narrow that but not widen it. For an offer of sendonly, a wish of sendrecv gives recvonly, and a
// wish of sendonly leaves nothing, so inactive.
TEST(SdpAnswerTest, DirectionMirrorsTheOffer) {
    const Direction all[] = {Direction::SendRecv, Direction::SendOnly, Direction::RecvOnly, Direction::Inactive};
    // In the same order as the values above and as the rows and columns below, since one index is
    // used for all of them.
    const char* names[] = {"sendrecv", "sendonly", "recvonly", "inactive"};
    // expected[offer][wish], RFC 3264 section 6.1
    const char* expected[4][4] = {
        {"sendrecv", "sendonly", "recvonly", "inactive"},
        {"recvonly", "inactive", "recvonly", "inactive"},
        {"sendonly", "sendonly", "inactive", "inactive"},
        {"inactive", "inactive", "inactive", "inactive"},
    };
    for (int o = 0; o < 4; ++o) {
        const auto offer = read("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                                "m=audio 4000 RTP/AVP 0\r\na=" +
                                std::string(names[o]) + "\r\n");
        for (int w = 0; w < 4; ++w) {
            SCOPED_TRACE(std::string(names[o]) + " offered, " + names[w] + " wished");
            StreamAnswer d = answer_formats(offer.media[0], {"0"}, 4000);
            d.direction = all[w];
            const auto answer = build_answer(offer, our_origin(), our_connection(), {d});
            ASSERT_TRUE(answer);
            // Format 0 is offered without an rtpmap and so brings no line with it, which leaves
            // the direction as the only attribute.
            ASSERT_EQ(answer->media[0].attributes.size(), 1u);
            EXPECT_EQ(answer->media[0].attributes[0], flag_attribute(expected[o][w]));
        }
    }
}

TEST(SdpAnswerTest, RefusedDecisions) {
    const auto offer = read("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0 8\r\nm=video 5000 RTP/AVP 31\r\nm=text 0 RTP/AVP\r\n");
    // A good decision for stream 0, so that an error in the cases using it can only come from the
    // stream under test.
    StreamAnswer ok = answer_formats(offer.media[0], {"0"}, 7000);
    // A stream we do not want still needs a nullopt in its place: three were offered and two
    // decided. The error carries both numbers, the offer's first.
    EXPECT_EQ(build_answer(offer, our_origin(), our_connection(), {ok, std::nullopt}).error(),
              SdpError::stream_count(3, 2));
    EXPECT_EQ(build_answer(offer, our_origin(), our_connection(), {}).error(), SdpError::stream_count(3, 0));

    StreamAnswer foreign;
    foreign.formats = {"9", "18"};
    foreign.port = 5000;
    EXPECT_EQ(build_answer(offer, our_origin(), our_connection(), {ok, foreign, std::nullopt}).error(),
              SdpError::no_common_format(1));
    // answer_formats does not fail when nothing matches, here 34 against an offered 31. It gives a
    // decision without formats, and build_answer is what refuses it, naming stream 1.
    const StreamAnswer empty = answer_formats(offer.media[1], {"34"}, 5000);
    EXPECT_TRUE(empty.formats.empty());
    EXPECT_EQ(build_answer(offer, our_origin(), our_connection(), {ok, empty, std::nullopt}).error(),
              SdpError::no_common_format(1));
    // The offer's section has no formats at all.
    StreamAnswer any;
    // Such a stream can only be turned down, because no format can match an empty list.
    any.formats = {"t140"};
    EXPECT_EQ(build_answer(offer, our_origin(), our_connection(), {ok, std::nullopt, any}).error(),
              SdpError::no_common_format(2));
    // Formats compare as text: "+0" is not "0", though both read as payload type 0.
    StreamAnswer signed_zero;
    signed_zero.formats = {"+0"};
    EXPECT_EQ(build_answer(offer, our_origin(), our_connection(), {signed_zero, std::nullopt, std::nullopt}).error(),
              SdpError::no_common_format(0));
    // Decided formats beyond the offer's are kept as they are, with an offered one among them.
    StreamAnswer extra;
    // 8 is offered and 9 is not. One match is enough, and the order stays as decided, with 9 in
    // front.
    extra.formats = {"9", "8"};
    extra.port = 7000;
    const auto answer = build_answer(offer, our_origin(), our_connection(), {extra, std::nullopt, std::nullopt});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->media[0].formats, (std::vector<std::string>{"9", "8"}));
}

TEST(SdpAnswerTest, SmallBuilders) {
    // Without parameters there is no second slash.
    EXPECT_EQ(rtpmap_text(Rtpmap{0, "PCMU", 8000, std::nullopt}), "0 PCMU/8000");
    EXPECT_EQ(rtpmap_text(Rtpmap{111, "opus", 48000, "2"}), "111 opus/48000/2");
    // The second entry is a flag and has no value, so it is passed over; the last has an empty
    // value, which counts. Names are compared with their case, as the last check shows.
    const std::vector<Attribute> list = {attribute("fingerprint", "sha-256 AA"), flag_attribute("fingerprint"),
                                         attribute("setup", "active"), attribute("fingerprint", "")};
    EXPECT_EQ(attribute_values(list, "fingerprint"), (std::vector<std::string>{"sha-256 AA", ""}));
    EXPECT_TRUE(attribute_values(list, "Fingerprint").empty());
}

}  // namespace
}  // namespace brenvo::sdp
