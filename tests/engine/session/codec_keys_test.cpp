// Codec orders, frame lengths, payload formats and SDES keys of a call's media session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "core/sdp/crypto.h"
#include "engine/session/codec_config.h"
#include "engine/session/sdes.h"

namespace brenvo::engine::session {
namespace {

using media::CodecKind;
using srtp::SrtpSuite;

// The braces hold two iterators, and those do not convert to std::string, so the vector's range
// constructor runs and turns the literals into owned strings in list order. That order matters,
// since the configs built from it keep it.
std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Pins the default record and what payload_formats derives from it. A change to either default
// shows up here first, before the tests that start from default_codec_config() and alter one
// field.
TEST(CodecConfig, DefaultRecordOffersFourCodecsWithEventsAndXr) {
    const CodecConfig c = default_codec_config();
    EXPECT_EQ(c.codecs, (std::vector<CodecKind>{CodecKind::Opus, CodecKind::G722, CodecKind::Pcmu, CodecKind::Pcma}));
    EXPECT_EQ(c.frame_ms, 20U);
    EXPECT_TRUE(c.g729_annex_b);
    const PayloadFormatSet set = payload_formats(c);
    EXPECT_TRUE(set.telephone_event);
    EXPECT_TRUE(set.rtcp_xr);
    EXPECT_FALSE(set.rtcp_mux);
}

// A name has to match a whole codec name, ignoring case, and may not repeat. "L16" alone is
// refused because the rate is part of the name, as in "L16/8000".
TEST(CodecConfig, CodecOrderNamesAreMatchedWholeWithoutCase) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::vector<CodecKind>> order;
        // Holds the caller's own spelling of the refused entry. For {"opus", "Opus"} that is
        // "Opus", the second entry, because the first one was still acceptable when it was read.
        std::string refused;  // the name UnsupportedCodec carries
    };
    // In the last row the expected text keeps its trailing blank, so the error must carry the
    // entry as it was given and not a trimmed copy.
    const Case cases[] = {
        {names({"pcmu", "OPUS"}), std::vector<CodecKind>{CodecKind::Pcmu, CodecKind::Opus}, ""},
        {names({"l16/8000", "g729"}), std::vector<CodecKind>{CodecKind::L16Narrowband, CodecKind::G729}, ""},
        {names({"opus", "Opus"}), std::nullopt, "Opus"},
        {names({"G711"}), std::nullopt, "G711"},
        {names({"L16"}), std::nullopt, "L16"},
        {names({"PCMU", "pcmu "}), std::nullopt, "pcmu "},
    };
    for (const Case& c : cases) {
        auto r = codec_config_from_names(c.names);
        if (c.order) {
            ASSERT_TRUE(r) << c.names.front();
            EXPECT_EQ(r->codecs, *c.order);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CallMediaError{CallMediaError::UnsupportedCodec{c.refused}});
            // A repeated codec shares the error type and wording of an unknown one. The list at
            // the end of the message is compared too, so adding or renaming a codec means changing
            // this string.
            EXPECT_EQ(r.error().message(), "this build has no codec called " + c.refused +
                                               "; it has opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000");
        }
    }
    // An empty order has no name to report, so it gets an error type of its own instead of
    // UnsupportedCodec with an empty name.
    auto empty = codec_config_from_names({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), CallMediaError{CallMediaError::NoCodecs{}});
}

// A length must suit the codecs of the order in two ways: the codec must be able to cut frames at
// it, and the resulting payload must not grow too large. Zero is refused as well.
TEST(CodecConfig, FrameLengthsEachOrderCanCut) {
    struct Case {
        std::vector<std::string> order;
        std::uint32_t millis;
        bool ok;
    };
    // The upper limits meet at one payload size. PCMU at 8 bytes a millisecond for 160 ms,
    // L16/16000 at 32 for 40 ms and G729 at 1 for 1280 ms come to 1280 bytes and are refused,
    // while 1272, 1248 and 1270 bytes pass. G729 also needs steps of 10 ms, so 25 fails. In the
    // wrapping row, 536870932 is 2^29 + 20, and a thousand times that is 125 * 2^32 + 20000.
    const Case cases[] = {
        {names({"opus"}), 30, false},         {names({"opus"}), 60, true},
        {names({"G729"}), 30, true},          {names({"G729"}), 25, false},
        {names({"PCMU"}), 159, true},         {names({"PCMU"}), 160, false},
        {names({"L16/16000"}), 39, true},     {names({"L16/16000"}), 40, false},
        {names({"L16/8000"}), 79, true},      {names({"G729"}), 1270, true},
        {names({"G729"}), 1280, false},       {names({"PCMU"}), 0, false},
        // A length whose micro-seconds wrap a 32-bit count onto 20000.
        {names({"opus"}), 536870932, false},  {names({"PCMU"}), 4294967295U, false},
    };
    for (const Case& c : cases) {
        auto base = codec_config_from_names(c.order);
        ASSERT_TRUE(base);
        // The length is checked against a config that already has its codec order; a successful
        // result is a config carrying the new length, which is what the next check reads.
        auto r = check_frame_length(*base, c.millis);
        EXPECT_EQ(r.has_value(), c.ok) << c.order.front() << " " << c.millis;
        if (r) {
            EXPECT_EQ(r->frame_ms, c.millis);
        }
        if (!r) {
            // The error keeps the refused length as given, so the message can name it even for
            // values near the 32-bit limit.
            EXPECT_EQ(r.error(), CallMediaError{CallMediaError::BadFrameLength{c.millis}});
            EXPECT_EQ(r.error().message(), "no codec here cuts a frame at " + std::to_string(c.millis) + " ms");
        }
    }
}

// The two setters guard the same rule from both sides: check_frame_length tests a length against
// the order, and set_codec_order tests a new order against the length already stored. Without the
// second check a config could hold a pair that neither call would have accepted on its own.
TEST(CodecConfig, NewOrderMustCarryTheFrameLengthAlreadySet) {
    // 50 ms of PCMU is 400 bytes and passes. The same 50 ms of L16/16000 is 1600 bytes, beyond the
    // 39 ms that codec was shown to accept, so adding it below must fail.
    auto base = check_frame_length(*codec_config_from_names(names({"PCMU"})), 50);
    ASSERT_TRUE(base);
    auto r = set_codec_order(*base, names({"PCMU", "L16/16000"}));
    ASSERT_FALSE(r);
    // The blame falls on the stored length, not on the codec added, because L16/16000 is a known
    // name and would be accepted with a shorter frame.
    EXPECT_EQ(r.error(), CallMediaError{CallMediaError::BadFrameLength{50}});
}

TEST(CodecConfig, PayloadNumbersAndFormatParameters) {
    // Dynamic numbers are handed out from 96 in codec order, and a codec with a fixed number takes
    // none of them. So L16/8000 gets 96, opus 97, PCMU keeps its static 0, and L16/16000 gets 98
    // and not 99.
    auto c = codec_config_from_names(names({"L16/8000", "opus", "PCMU", "L16/16000"}));
    ASSERT_TRUE(c);
    const PayloadFormatSet set = payload_formats(*c);
    ASSERT_EQ(set.formats.size(), 4U);
    EXPECT_EQ(set.formats[0].rtpmap, (sdp::Rtpmap{96, "L16", 8000, std::nullopt}));
    EXPECT_EQ(set.formats[1].rtpmap, (sdp::Rtpmap{97, "opus", 48000, std::string("2")}));
    EXPECT_EQ(set.formats[1].fmtp, std::optional<std::string>("useinbandfec=1"));
    EXPECT_EQ(set.formats[2].rtpmap, (sdp::Rtpmap{0, "PCMU", 8000, std::nullopt}));
    EXPECT_EQ(set.formats[3].rtpmap, (sdp::Rtpmap{98, "L16", 16000, std::nullopt}));

    auto g729 = codec_config_from_names(names({"G729", "G722"}));
    // Turning Annex B off has to be said in the format parameters, since a G729 receiver takes
    // silence compression as allowed when the parameter is absent.
    g729->g729_annex_b = false;
    g729->ice = IceMode::Offered;
    const PayloadFormatSet g = payload_formats(*g729);
    EXPECT_EQ(g.formats[0].rtpmap, (sdp::Rtpmap{18, "G729", 8000, std::nullopt}));
    EXPECT_EQ(g.formats[0].fmtp, std::optional<std::string>("annexb=no"));
    // G722 samples at 16 kHz, yet its RTP clock rate is registered as 8000, so the rtpmap must say
    // 8000.
    EXPECT_EQ(g.formats[1].rtpmap, (sdp::Rtpmap{9, "G722", 8000, std::nullopt}));
    EXPECT_TRUE(g.rtcp_mux) << "ICE asks for multiplexing even with offer_rtcp_mux off";
}

// This is the reverse direction: a far end's rtpmap is turned into a codec kind, or into nothing
// when no kind fits.
TEST(CodecConfig, CodecsNamedByRtpmaps) {
    struct Case {
        sdp::Rtpmap map;
        std::optional<CodecKind> codec;
    };
    // For PCMU and G722 the name decides and an odd clock rate is tolerated, as the two rows with
    // 16000 show. For L16 the rate selects the kind, so 44100 finds none, and the channel count
    // must be absent or 1, with blanks around it ignored. The telephone-event row names a format
    // that is no audio codec.
    const Case cases[] = {
        {{0, "pcmu", 16000, std::nullopt}, CodecKind::Pcmu},
        {{96, "OPUS", 48000, std::string("2")}, CodecKind::Opus},
        {{9, "g722", 16000, std::nullopt}, CodecKind::G722},
        {{96, "L16", 44100, std::nullopt}, std::nullopt},
        {{96, "L16", 8000, std::string("2")}, std::nullopt},
        {{96, "L16", 8000, std::string(" 1 ")}, CodecKind::L16Narrowband},
        {{96, "L16", 16000, std::nullopt}, CodecKind::L16Wideband},
        {{101, "telephone-event", 8000, std::nullopt}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(codec_from_rtpmap(c.map), c.codec) << c.map.encoding << c.map.clock_rate;
}

TEST(CodecConfig, SuiteOrders) {
    EXPECT_EQ(srtp_suite_order(default_codec_config()),
              (std::vector<SrtpSuite>{SrtpSuite::AeadAes256Gcm, SrtpSuite::AesCm80}));
    // The repeated suite stands at both ends of the list, so a check that compared neighbours
    // alone would not catch it.
    const std::vector<SrtpSuite> twice = {SrtpSuite::AesCm32, SrtpSuite::AesCm80, SrtpSuite::AesCm32};
    EXPECT_FALSE(set_srtp_suite_order(default_codec_config(), twice));
    EXPECT_FALSE(set_srtp_suite_order(default_codec_config(), {}));
    const std::vector<SrtpSuite> one = {SrtpSuite::AesCm32};
    // The result is dereferenced directly: a single suite is a valid order, and reading it back
    // must give the configured list in place of the default pair.
    EXPECT_EQ(srtp_suite_order(*set_srtp_suite_order(default_codec_config(), one)), one);
}

// ---- SDES ----

class Sdes : public ::testing::Test {
protected:
    // Built from fixed arguments, and GoogleTest makes a new fixture for each test, so the draws
    // do not depend on which tests ran before.
    endpoint::IdentifierGenerator keys{endpoint::Identifier{9}, 0, true};

    // Takes the text after "a=crypto:", which is the tag, the suite, the key parameters and
    // optional session parameters, separated by blanks.
    static sdp::Attribute crypto(std::string value) { return sdp::attribute("crypto", std::move(value)); }
    // A valid inline key of `bytes` bytes.
    static std::string inline_key(std::size_t bytes, std::uint8_t fill = 0x41) {
        // The byte count covers key and salt together, for example 30 for a 16-byte key with a
        // 14-byte salt. Two calls with the same fill give the same key, and a different fill gives
        // a different one.
        return "inline:" + base64_encode(std::vector<std::uint8_t>(bytes, fill));
    }
};

TEST_F(Sdes, OfferCarriesOneLinePerSuiteOfTheBuildOrder) {
    // Passing no configured suites selects the build's own order, the same two suites that
    // SuiteOrders expects from the default config.
    const auto offered = offer_sdes_keys(std::nullopt, keys);
    const auto lines = offer_crypto_attributes(offered);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].tag, 1U);
    EXPECT_EQ(lines[0].suite, "AEAD_AES_256_GCM");
    EXPECT_EQ(lines[1].tag, 2U);
    EXPECT_EQ(lines[1].suite, "AES_CM_128_HMAC_SHA1_80");
    const auto bytes = [](const sdp::CryptoAttribute& line) {
        // Dropping 7 characters removes "inline:" and leaves pure base64. The decoded sizes
        // checked below are 32 + 12 = 44 for AES-256-GCM and 16 + 14 = 30 for AES-128 counter
        // mode.
        return base64_decode(std::string_view(line.key_params).substr(7))->size();
    };
    EXPECT_EQ(bytes(lines[0]), 44U);
    EXPECT_EQ(bytes(lines[1]), 30U);
    EXPECT_TRUE(lines[0].session_params.empty());
    // Suites offered side by side must not share key material, so the keys have to come from
    // separate draws.
    EXPECT_NE(offered[0].key_and_salt, offered[1].key_and_salt);
}

TEST_F(Sdes, KeyAndSaltComeFromTheDrawsAsLaidOut) {
    // The copy must be taken before keys is drawn from. Both generators then give the same
    // sequence, which lets the test predict the bytes new_sdes_key will use.
    endpoint::IdentifierGenerator copy = keys;
    const auto a = endpoint::next_identifier(copy);
    const SdesKey k128 = new_sdes_key(SrtpSuite::AesCm80, keys);
    ASSERT_EQ(k128.key_and_salt.size(), 30U);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 16, k128.key_and_salt.view().begin()));
    EXPECT_TRUE(std::equal(a.begin() + 16, a.begin() + 30, k128.key_and_salt.view().begin() + 16));

    // This matches only if the 30-byte key used up exactly one draw; its two unused bytes are not
    // carried into the next key. The 44-byte key then takes one whole draw and the first 12 bytes
    // of a second, placed from offset 32.
    const auto a2 = endpoint::next_identifier(copy);
    const auto b2 = endpoint::next_identifier(copy);
    const SdesKey k256 = new_sdes_key(SrtpSuite::AeadAes256Gcm, keys);
    ASSERT_EQ(k256.key_and_salt.size(), 44U);
    EXPECT_TRUE(std::equal(a2.begin(), a2.end(), k256.key_and_salt.view().begin()));
    EXPECT_TRUE(std::equal(b2.begin(), b2.begin() + 12, k256.key_and_salt.view().begin() + 32));
}

TEST_F(Sdes, WhichOfferedLinesAreAcceptable) {
    struct Case {
        std::string value;
        bool acceptable;
    };
    // The rows differ from the first in one term at a time. A session parameter with a leading "-"
    // may be ignored when unknown, so "-FEC_ORDER" passes and "FEC_ORDER" does not. Two keys on
    // one line are refused, as is a 17-byte MKI. "256:1" fails because 256 does not fit in one
    // byte, while 255 does.
    const Case cases[] = {
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30), true},
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30) + " WSH=64", true},
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30) + " -FEC_ORDER=FEC_SRTP", true},
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30) + " FEC_ORDER=FEC_SRTP", false},
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30) + " UNENCRYPTED_SRTCP", false},
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30) + " KDR=3", false},
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30) + "|2^20|1:4;" + inline_key(30, 0x42) + "|2^20|2:4", false},
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30) + "|1:17", false},
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30) + "|256:1", false},
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30) + "|255:1", true},
        {"1 AES_CM_128_HMAC_SHA1_80 " + inline_key(29), false},
        {"1 SEED_CTR_128_HMAC_SHA1_80 " + inline_key(30), false},
        {"1 F8_128_HMAC_SHA1_80 " + inline_key(30), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_offered_crypto({crypto(c.value)}, std::nullopt).has_value(), c.acceptable) << c.value;
    }
    // A configured order limits the suites; without one any of the seven will do.
    const std::vector<sdp::Attribute> f8 = {crypto("1 F8_128_HMAC_SHA1_80 " + inline_key(30))};
    // The same F8 line passed above with no configured order, so the refusal here comes from the
    // suite list alone.
    EXPECT_FALSE(choose_offered_crypto(f8, std::vector<SrtpSuite>{SrtpSuite::AesCm80}));
}

// Line order in the offer outranks local preference. AES-256-GCM leads the default local order,
// yet the AES_CM_128_HMAC_SHA1_32 line wins because it stands first and is acceptable.
TEST_F(Sdes, TheFarEndsFirstAcceptableLineDecidesNotOurPreference) {
    const std::vector<sdp::Attribute> lines = {
        crypto("3 AES_CM_128_HMAC_SHA1_32 " + inline_key(30)),
        crypto("4 AEAD_AES_256_GCM " + inline_key(44)),
    };
    const auto chosen = choose_offered_crypto(lines, std::nullopt);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->tag, 3U);

    sdp::MediaDescription audio = sdp::new_media("audio", 4000, "RTP/SAVP", {"0"});
    audio.attributes = lines;
    CodecConfig config = default_codec_config();
    config.srtp = SrtpMode::Offered;
    const auto key = answer_sdes_key(config, {audio}, std::nullopt, keys);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->suite, SrtpSuite::AesCm32);
    // The line combines the tag of the chosen offer line with the suite and bytes of the local
    // key, so both must come from the same choice.
    const auto line = answer_crypto(*chosen, *key);
    ASSERT_TRUE(line);
    const auto parsed = sdp::parse_crypto(*line->value);
    // The answer repeats the offerer's tag, here 3, since that is how the far end learns which of
    // its lines was taken. Counting from 1 would point at a line it did not write.
    EXPECT_EQ(parsed->tag, 3U);
    EXPECT_EQ(parsed->suite, "AES_CM_128_HMAC_SHA1_32");
    // A key of another suite's length gives no line.
    EXPECT_FALSE(answer_crypto(*chosen, new_sdes_key(SrtpSuite::AeadAes256Gcm, keys)));
}

TEST_F(Sdes, AnswerKeyIsKeptWhileTheSuiteStays) {
    CodecConfig config = default_codec_config();
    // With this mode the local side offers no SRTP, yet the RTP/SAVP section below still produces
    // a key: the offered profile decides that, not the local mode.
    config.srtp = SrtpMode::NotOffered;
    sdp::MediaDescription plain = sdp::new_media("audio", 4000, "RTP/AVP", {"0"});
    EXPECT_FALSE(answer_sdes_key(config, {plain}, std::nullopt, keys)) << "no secure section: no key";

    sdp::MediaDescription secure = sdp::new_media("audio", 4000, "RTP/SAVP", {"0"});
    secure.attributes = {crypto("1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30))};
    auto first = answer_sdes_key(config, {secure}, std::nullopt, keys);
    ASSERT_TRUE(first);
    // Handing in the earlier key is what makes it stay. A repeated offer with the same suite then
    // gets the same bytes back, and media already encrypted under them is not disturbed.
    auto again = answer_sdes_key(config, {secure}, first, keys);
    EXPECT_EQ(*again, *first);
    // 46 bytes is a 32-byte key with a 14-byte salt. The earlier key belongs to a 30-byte suite
    // and cannot serve here, so a new one is drawn.
    secure.attributes = {crypto("1 AES_256_CM_HMAC_SHA1_80 " + inline_key(46))};
    auto changed = answer_sdes_key(config, {secure}, first, keys);
    EXPECT_EQ(changed->suite, SrtpSuite::Aes256Cm80);
    // No acceptable line at all: AES_CM_128_HMAC_SHA1_80.
    secure.attributes.clear();
    EXPECT_EQ(answer_sdes_key(config, {secure}, std::nullopt, keys)->suite, SrtpSuite::AesCm80);
}

TEST_F(Sdes, BestEffortRefusesOnlyCryptoLinesItCannotUse) {
    CodecConfig config = default_codec_config();
    config.srtp = SrtpMode::BestEffort;
    // Restricting the suites to one makes the well-formed GCM line below unusable for a reason
    // other than its syntax.
    config.srtp_suites = std::vector<SrtpSuite>{SrtpSuite::AesCm80};
    sdp::SessionDescription far;
    far.media.push_back(sdp::new_media("audio", 4000, "RTP/AVP", {"0"}));
    // An RTP/AVP section without crypto lines is plain media, which best effort accepts.
    EXPECT_FALSE(best_effort_keys_unusable(config, &far)) << "no crypto lines";
    far.media[0].attributes = {crypto("1 AEAD_AES_128_GCM " + inline_key(28))};
    EXPECT_TRUE(best_effort_keys_unusable(config, &far));
    // One usable line is enough, even when an unusable one stands before it.
    far.media[0].attributes.push_back(crypto("2 AES_CM_128_HMAC_SHA1_80 " + inline_key(30)));
    EXPECT_FALSE(best_effort_keys_unusable(config, &far));
    far.media[0].port = 0;
    // Removing the usable line leaves the GCM line that counted as unusable above, so the zero
    // port is the sole reason for the different result.
    far.media[0].attributes.pop_back();
    EXPECT_FALSE(best_effort_keys_unusable(config, &far)) << "a refused section";
    config.srtp = SrtpMode::Offered;
    // The port is restored so that the section matches the refused case again, and the mode is the
    // one thing that differs.
    far.media[0].port = 4000;
    EXPECT_FALSE(best_effort_keys_unusable(config, &far));
}

TEST_F(Sdes, FarEndKeysAndTheirUpdates) {
    const std::string key30 = inline_key(30, 0x11);
    const auto line = [](std::string v) { return *sdp::parse_crypto(v); };
    // "2^20" is read as a lifetime in packets, and "1:4" as MKI value 1 sent in 4 bytes. The 30
    // decoded bytes are split into a 16-byte key and a 14-byte salt.
    auto keys80 = sdes_keys_from_crypto(line("1 AES_CM_128_HMAC_SHA1_80 " + key30 + "|2^20|1:4"));
    ASSERT_TRUE(keys80);
    EXPECT_EQ(keys80->master.key.size(), 16U);
    EXPECT_EQ(keys80->master.salt.size(), 14U);
    EXPECT_EQ(keys80->params.lifetime, std::optional<std::uint64_t>(1U << 20));
    ASSERT_TRUE(keys80->params.mki);
    EXPECT_EQ(keys80->params.mki->length, 4U);
    EXPECT_FALSE(sdes_keys_from_crypto(line("1 AES_CM_128_HMAC_SHA1_80 " + key30 + " UNENCRYPTED_SRTCP")));

    const auto current = line("1 AES_CM_128_HMAC_SHA1_80 " + key30);
    auto same = far_end_key_update(current, line("1 AES_CM_128_HMAC_SHA1_80 " + key30));
    ASSERT_TRUE(same);
    EXPECT_TRUE(std::holds_alternative<KeyUnchanged>(*same));
    // The suite changes but the key bytes do not, which counts as a replacement with
    // same_key_bytes set, so the caller can tell it from a real new key.
    auto to32 = far_end_key_update(current, line("1 AES_CM_128_HMAC_SHA1_32 " + key30));
    ASSERT_TRUE(to32);
    ASSERT_TRUE(std::holds_alternative<KeyReplaced>(*to32));
    EXPECT_TRUE(std::get<KeyReplaced>(*to32).same_key_bytes);
    // The same master key moved to GCM: another class under the same key.
    auto to_gcm = far_end_key_update(current, line("1 AEAD_AES_128_GCM " + inline_key(28, 0x11)));
    ASSERT_FALSE(to_gcm);
    EXPECT_EQ(to_gcm.error(), CallMediaError{CallMediaError::UnusableKeying{}});
    auto fresh = far_end_key_update(current, line("1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30, 0x22)));
    EXPECT_FALSE(std::get<KeyReplaced>(*fresh).same_key_bytes);
    // An F8 line passes choose_offered_crypto when no order is configured, but as an update of a
    // running key it is refused with the same error as the move to GCM.
    auto f8 = far_end_key_update(current, line("1 F8_128_HMAC_SHA1_80 " + key30));
    ASSERT_FALSE(f8);
    EXPECT_EQ(f8.error(), CallMediaError{CallMediaError::UnusableKeying{}});
    EXPECT_EQ(f8.error().message(), "the crypto line asks for terms this build will not be held to");
}

TEST_F(Sdes, FindsAnAcceptableLineByTag) {
    const std::vector<sdp::Attribute> lines = {crypto("1 AES_CM_128_HMAC_SHA1_80 " + inline_key(30) + " KDR=1"),
                                               crypto("2 AES_CM_128_HMAC_SHA1_80 " + inline_key(30))};
    // Tag 1 exists, but its KDR parameter makes the line unacceptable, so it is reported exactly
    // like tag 3, which no line carries.
    EXPECT_FALSE(find_crypto_attribute(lines, 1));
    EXPECT_TRUE(find_crypto_attribute(lines, 2));
    EXPECT_FALSE(find_crypto_attribute(lines, 3));
}

}  // namespace
}  // namespace brenvo::engine::session
