/*
 * Checks the audio section written from an AudioMediaSpec: its codecs, the telephone-event formats
 * numbered around them, the keying that picks the transport protocol, and the order of the lines.
 * Most checks compare whole sections as text. One test goes all the way round: a written offer is
 * read back, answered with build_answer and negotiated from the offerer's side. Keys are fixed
 * bytes, so every expected line can be repeated exactly.
 */
#include "core/sdp/audio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "core/sdp/negotiate.h"
#include "core/sdp/parse.h"
#include "core/sdp/text.h"
#include "core/sdp/write.h"
#include "print.h"

namespace brenvo::sdp {
namespace {

// Leaves the fmtp empty; with_fmtp adds one where a case needs it.
AudioFormat codec(std::uint8_t pt, std::string name, std::uint32_t rate, std::optional<std::string> params = {}) {
    return AudioFormat{Rtpmap{pt, std::move(name), rate, std::move(params)}, std::nullopt};
}

// The sink writes into out, so out has to be declared first and returned after the write.
std::string section_text(const MediaDescription& m) {
    std::string out;
    StringSink sink(out);
    EXPECT_TRUE(write_media_section(m, sink));
    return out;
}

// Four codecs but only two clock rates, 48000 for opus and 8000 for the other three, so events
// need two numbers and not four.
AudioMediaSpec usual() {
    AudioMediaSpec spec;
    spec.codecs = {with_fmtp(codec(111, "opus", 48000, "2"), "useinbandfec=1"), codec(9, "G722", 8000),
                   codec(0, "PCMU", 8000), codec(8, "PCMA", 8000)};
    spec.telephone_events = true;
    return spec;
}

// Numbers are given from 96 up as each new rate turns up: 111 brings 48000 and gets 96, 9 brings
// 8000 and gets 97, and 0 and 8 repeat a known rate. The event formats follow the codecs in the m=
// line, and their rtpmap and fmtp lines come before the direction.
TEST(SdpAudioMediaTest, CodecsThenOneEventTypePerClockRate) {
    const auto spec = usual();
    EXPECT_EQ(telephone_event_types(spec), (std::vector<TelephoneEventType>{{96, 48000}, {97, 8000}}));
    EXPECT_EQ(section_text(write_audio_media(spec, "audio", 49170, Direction::SendRecv)),
              "m=audio 49170 RTP/AVP 111 9 0 8 96 97\r\n"
              "a=rtpmap:111 opus/48000/2\r\n"
              "a=fmtp:111 useinbandfec=1\r\n"
              "a=rtpmap:9 G722/8000\r\n"
              "a=rtpmap:0 PCMU/8000\r\n"
              "a=rtpmap:8 PCMA/8000\r\n"
              "a=rtpmap:96 telephone-event/48000\r\n"
              "a=fmtp:96 0-15\r\n"
              "a=rtpmap:97 telephone-event/8000\r\n"
              "a=fmtp:97 0-15\r\n"
              "a=sendrecv\r\n");
}

TEST(SdpAudioMediaTest, EventNumbersSkipTheCodecsAndStopAt127) {
    struct Case {
        std::string_view name;
        std::vector<AudioFormat> codecs;
        bool events;
        std::vector<TelephoneEventType> expected;
    };
    // In the fourth case the rates turn up as 16000, 48000, 8000. 96 and 97 belong to codecs, so
    // the first event gets 98; 99 is taken too, so the next gets 100 and the last 101. Without
    // codecs there is no rate to follow, and 8000 is used.
    const Case cases[] = {
        {"events off", {codec(0, "PCMU", 8000)}, false, {}},
        {"no codecs: 8000 alone", {}, true, {{96, 8000}}},
        {"a codec on 96 pushes the event to 97", {codec(96, "opus", 48000, "2")}, true, {{97, 48000}}},
        {"each event above the one before, past every codec number",
         {codec(97, "L16", 16000), codec(96, "opus", 48000, "2"), codec(99, "x", 8000), codec(0, "PCMU", 8000)},
         true,
         {{98, 16000}, {100, 48000}, {101, 8000}}},
        {"127 taken: the rate left over gets none",
         {codec(126, "a", 8000), codec(125, "b", 16000)},
         true,
         {{96, 8000}, {97, 16000}}},
        {"rates in order of first use", {codec(96, "a", 8000), codec(0, "PCMU", 16000), codec(8, "PCMA", 8000)}, true,
         {{97, 8000}, {98, 16000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioMediaSpec spec;
        spec.codecs = c.codecs;
        spec.telephone_events = c.events;
        EXPECT_EQ(telephone_event_types(spec), c.expected);
    }
    // Every number from 96 to 126 used by a codec: one event on 127, then none.
    AudioMediaSpec full;
    full.telephone_events = true;
    // Two rates need an event, but only 127 is free. The rate used first, 8000 by codecs 96 to 99,
    // gets it, and 16000 goes without.
    for (std::uint8_t pt = 96; pt < 127; ++pt) full.codecs.push_back(codec(pt, "x", pt < 100 ? 8000 : 16000));
    EXPECT_EQ(telephone_event_types(full), (std::vector<TelephoneEventType>{{127, 8000}}));
    // With 127 taken as well no number is left, and the result is an empty list, not an error.
    full.codecs.push_back(codec(127, "x", 8000));
    EXPECT_TRUE(telephone_event_types(full).empty());
    // Events off: no extra formats, no telephone-event lines.
    AudioMediaSpec off = usual();
    off.telephone_events = false;
    const auto m = write_audio_media(off, "audio", 4000, Direction::SendRecv);
    EXPECT_EQ(m.formats, (std::vector<std::string>{"111", "9", "0", "8"}));
    // Four rtpmaps, the fmtp of opus and the direction.
    EXPECT_EQ(m.attributes.size(), 6u);
}

// The key is filled with the tag's value, so lines with different tags also differ in their keys
// and a swapped pair would show. The suite takes a 16-byte key and a 14-byte salt.
CryptoAttribute line(std::uint32_t tag) {
    std::vector<std::uint8_t> key(16, static_cast<std::uint8_t>(tag)), salt(14, 0xA5);
    return encode_crypto(new_crypto(tag, SrtpSuite::AesCm80, join_key_and_salt(key, salt)));
}

// After the codec lines come rtcp-mux, rtcp-xr, the keying lines and last the direction. Only the
// protocol and the keying lines depend on the keying; the two SDES forms write the same kind of
// crypto lines under different profiles.
TEST(SdpAudioMediaTest, KeyingProtocolAndLineOrder) {
    AudioMediaSpec spec;
    spec.codecs = {codec(0, "PCMU", 8000)};
    spec.rtcp_mux = true;
    spec.voip_metrics = true;
    struct Case {
        std::string_view name;
        AudioKeying keying;
        Direction direction;
        std::string expected;
    };
    const std::string head = "a=rtpmap:0 PCMU/8000\r\na=rtcp-mux\r\na=rtcp-xr:voip-metrics\r\n";
    const Case cases[] = {
        {"plain", PlainAudio{}, Direction::Inactive, "m=audio 4000 RTP/AVP 0\r\n" + head + "a=inactive\r\n"},
        {"SDES", SdesAudio{{line(1), line(2)}}, Direction::SendOnly,
         "m=audio 4000 RTP/SAVP 0\r\n" + head + "a=crypto:" + crypto_text(line(1)) + "\r\na=crypto:" +
             crypto_text(line(2)) + "\r\na=sendonly\r\n"},
        {"SDES on the plain profile", SdesOnAvpAudio{{line(3)}}, Direction::RecvOnly,
         "m=audio 4000 RTP/AVP 0\r\n" + head + "a=crypto:" + crypto_text(line(3)) + "\r\na=recvonly\r\n"},
        {"DTLS", DtlsAudio{"sha-256 AB:CD", "actpass"}, Direction::SendRecv,
         "m=audio 4000 UDP/TLS/RTP/SAVP 0\r\n" + head +
             "a=fingerprint:sha-256 AB:CD\r\na=setup:actpass\r\na=sendrecv\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same spec is used again in each round, so a case must not leave its keying behind
        // for the next.
        const auto keyed = with_keying(spec, c.keying);
        EXPECT_EQ(keyed.keying, c.keying);
        EXPECT_EQ(section_text(write_audio_media(keyed, "audio", 4000, c.direction)), c.expected);
    }
    // The cases above use crypto_text on both sides and would agree even if it were wrong, so its
    // output is fixed here once. Key and salt are 30 bytes, which base64 writes as 40 characters
    // without padding.
    EXPECT_EQ(crypto_text(line(1)),
              "1 AES_CM_128_HMAC_SHA1_80 inline:AQEBAQEBAQEBAQEBAQEBAaWlpaWlpaWlpaWlpaWl");
}

// What we offer must negotiate against itself read back by the parser, and an
// answer built to it must settle on the first codec with the events.
TEST(SdpAudioMediaTest, OfferReadsBackAndNegotiates) {
    auto spec = usual();
    spec.keying = SdesAudio{{line(1)}};
    const auto ip = *IpAddress::parse("192.0.2.1");
    auto offer = new_session(origin_for(5, 5, ip), connection_for(ip));
    offer.media.push_back(write_audio_media(spec, "audio", 4000, Direction::SendRecv));
    const auto text = to_text(offer);
    const auto read = parse_default(as_bytes(text));
    ASSERT_TRUE(read);
    // The parser must give back every field of the offer, not merely accept its text.
    EXPECT_EQ(*read, offer);

    const auto peer = *IpAddress::parse("198.51.100.2");
    // Picks PCMU and event 97, whose 8000 clock is PCMU's; event 96 runs at opus's 48000 and would
    // not fit.
    auto decision = answer_formats(read->media[0], {"0", "97"}, 5000);
    std::vector<std::uint8_t> key(16, 0x42), salt(14, 0x24);
    // The answer's crypto line has tag 1 because it must name the offered line it accepts. Its key
    // differs from the offer's, so the checks below can tell the two sides apart.
    decision = with_attribute(std::move(decision),
                              crypto_attribute(encode_crypto(new_crypto(1, SrtpSuite::AesCm80,
                                                                        join_key_and_salt(key, salt)))));
    const auto answer = build_answer(*read, origin_for(9, 9, peer), connection_for(peer), {decision});
    ASSERT_TRUE(answer);
    auto n = negotiate_stream(offer, *answer, 0);
    ASSERT_TRUE(n) << n.error().debug();
    // There are two layers, a result that may be an error and a value that may be absent, and both
    // must be passed before the arrows below are used.
    ASSERT_TRUE(n->has_value());
    EXPECT_EQ((*n)->codec, (Rtpmap{0, "PCMU", 8000, std::nullopt}));
    EXPECT_EQ((*n)->local_telephone_event, 97);
    EXPECT_EQ((*n)->remote_telephone_event, 97);
    // std::get throws if the stream was negotiated with another keying, which fails the test.
    const auto& sdes = std::get<SdesKeying>((*n)->keying);
    ASSERT_EQ(sdes.remote.keys.size(), 1u);
    std::vector<std::uint8_t> joined = key;
    joined.insert(joined.end(), salt.begin(), salt.end());
    // What the peer sends with is the answer's key followed by its salt.
    EXPECT_EQ(hex_lower(sdes.remote.keys[0].key_and_salt.view()), hex_lower(joined));
    // Our own side is the line we offered, not the one in the answer.
    EXPECT_EQ(sdes.local, crypto_attributes(offer.media[0].attributes)[0]);
}

// The lengths are not those of a suite: joining puts the salt behind the key and notes where the
// key ends, here after 3 of the 5 bytes.
TEST(SdpAudioMediaTest, JoinKeyAndSalt) {
    const std::vector<std::uint8_t> key = {1, 2, 3}, salt = {9, 8};
    const SdesKeySalt joined = join_key_and_salt(key, salt);
    EXPECT_EQ(joined.key_length, 3u);
    EXPECT_EQ(std::vector<std::uint8_t>(joined.key_and_salt.view().begin(), joined.key_and_salt.view().end()),
              (std::vector<std::uint8_t>{1, 2, 3, 9, 8}));
}

}  // namespace
}  // namespace brenvo::sdp
