// Session numbers, the packet queues, the DTLS-SRTP identity, and the offers
// and answers a call's media session writes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "crypto/der.h"
#include "crypto/digest.h"
#include "crypto/ecdsa.h"
#include "dtls/handshake/certificate.h"
#include "engine/engine.h"
#include "engine/session/answer.h"
#include "engine/session/certificate.h"
#include "engine/session/offer.h"
#include "engine/session/queues.h"

namespace brenvo::engine::session {
namespace {

// Engines built here differ in nothing but the given time. The anchor ties those Unix seconds to
// the zero Instant, so a test can move the wall clock forward by passing a later Instant.
Engine make_engine(std::uint64_t unix_seconds = 1'700'000'000) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 3;
    return Engine(EngineSettings{}, default_codec_config(), media_clock_anchor(unix_seconds, Instant()), seed);
}

// GoogleTest's ASSERT macros need a function returning void, so a failed parse is recorded with
// EXPECT and an empty description is returned. Callers that index into media rely on the parse
// having worked.
sdp::SessionDescription parse(const std::string& text) {
    auto d = sdp::parse_default(as_bytes(text));
    EXPECT_TRUE(d) << text;
    return d ? *d : sdp::SessionDescription{};
}

std::string read_data(const std::string& name) {
    // Binary mode keeps the line endings exactly as stored, which matters because SDP lines end in
    // CRLF. BRENVO_TEST_DATA is a string set by the build.
    std::ifstream in(std::string(BRENVO_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> attribute_lines(const sdp::MediaDescription& m) {
    std::vector<std::string> out;
    // Flag attributes have no value and come out as the bare name, for example "sendrecv", while
    // others become "name:value", as in the SDP line after "a=".
    for (const auto& a : m.attributes) out.push_back(a.value ? a.name + ":" + *a.value : a.name);
    return out;
}

const SocketAddress kMedia = *SocketAddress::parse("192.0.2.1:40000");

// Fields are cut from fixed places in the text: digits 0-7 are the SSRC, 8-15 the timestamp, 16-19
// the sequence number and 20-31 the random state. The session id reads digits 0-15 again, so it
// overlaps the first two.
TEST(SessionNumbers, FixedDigitPositions) {
    const SessionNumbers n = session_numbers_from_hex("0123456789abcdefFEDCBA9876543210");
    EXPECT_EQ(n.ssrc, 0x01234567U);
    EXPECT_EQ(n.timestamp, 0x89abcdefU);
    // 0xFEDC becomes 0x7EDC. Clearing the top bit starts the sequence in the lower half of its
    // range, leaving more than 32000 packets before the 16-bit number wraps.
    EXPECT_EQ(n.sequence, 0xFEDC & 0x7FFF);
    EXPECT_EQ(n.random_state, 0xBA9876543210ULL);
    EXPECT_EQ(n.session_id, 0x0123456789abcdefULL);
    // A session id with its top bit drawn set would not fit the signed 64 bits
    // an o= line's id must (RFC 3264 section 5).
    const SessionNumbers high = session_numbers_from_hex("fedcba9876543210FEDCBA9876543210");
    // The leading 0xfe becomes 0x7e: one bit is cleared and the remaining 63 stay as drawn.
    EXPECT_EQ(high.session_id, 0x7edcba9876543210ULL);
    EXPECT_EQ(high.ssrc, 0xfedcba98U) << "the other numbers keep every bit";
    const SessionNumbers bad = session_numbers_from_hex("zz23456789abcdef");
    EXPECT_EQ(bad.ssrc, 0x00234567U) << "a character that is no digit reads as 0";
    // The text has 16 characters, and the sequence number would start at the 17th.
    EXPECT_EQ(bad.sequence, 0) << "fields the text does not reach stay 0";
    // At the largest value the version stays put. Adding one would wrap to 0, and the far end
    // would see the session version run backwards.
    EXPECT_EQ(next_version(~std::uint64_t{0}), ~std::uint64_t{0});
}

TEST(OutgoingQueues, DatagramRingKeepsTheNewest256AndStreamPacketsGoApart) {
    Engine engine = make_engine();
    // Ids 0 to 256 make 257 pushes into a ring of 256. The oldest, id 0, is pushed out, so the
    // front is id 1 and the drop counter reads 1.
    for (std::uint32_t i = 0; i < 257; ++i) {
        push_outgoing_datagram(engine, OutgoingDatagram{kMedia, i, {}});
    }
    EXPECT_EQ(engine.media_sessions.datagrams.size(), 256U);
    EXPECT_EQ(engine.media_sessions.datagrams.front().call_id, 1U);
    EXPECT_EQ(engine.media_sessions.datagrams_dropped, 1U);

    const SocketAddress turn = *SocketAddress::parse("198.51.100.7:3478");
    // This packet has a non-zero transport but no local address. A stream relay entry records the
    // local address, so without one the packet goes to the datagram ring.
    queue_outgoing_packet(engine, 9, std::nullopt, OutgoingPacket{turn, 1, {1, 2}});
    EXPECT_TRUE(engine.media_sessions.stream_relays.empty()) << "no local address: a datagram";
    EXPECT_EQ(engine.media_sessions.datagrams.back().call_id, 9U);
    std::vector<OutgoingPacket> packets;
    // Two packets in one batch share a local address but differ in transport. Transport 2 goes to
    // the stream relays and transport 0 to the datagrams, so a stream relay needs both a non-zero
    // transport and a local address.
    packets.push_back(OutgoingPacket{turn, 2, {3}});
    packets.push_back(OutgoingPacket{turn, 0, {4}});
    queue_outgoing_packets(engine, 10, kMedia, std::move(packets));
    ASSERT_EQ(engine.media_sessions.stream_relays.size(), 1U);
    EXPECT_EQ(engine.media_sessions.stream_relays.front().transport, 2);
    EXPECT_EQ(engine.media_sessions.stream_relays.front().local, kMedia);
    EXPECT_EQ(engine.media_sessions.datagrams.back().payload, std::vector<std::uint8_t>{4});
}

// ---- DTLS-SRTP identity ----

// The DER element at the front and its contents.
der::DerElement element(ByteView& cursor) { return *der::read_any(cursor); }

// Walks the DER by hand instead of using a certificate parser. A certificate is a sequence of
// three parts: the signed body, the algorithm and the signature. element() moves its cursor past
// what it reads, so the order of the calls below is the order of the fields.
TEST(DtlsIdentity, CertificateFieldsSignatureAndFingerprint) {
    Engine engine = make_engine();
    auto made = make_dtls_certificate(engine, false, 1, Instant());
    ASSERT_TRUE(made);
    const DtlsCertificate& c = **made;
    const auto& der = c.identity->certificate;
    ByteView whole(der.data(), der.size());
    const auto cert = element(whole);
    // An empty cursor proves that the outer element covers the whole buffer and nothing trails it.
    ASSERT_TRUE(whole.empty());
    ByteView parts = cert.content;
    const auto tbs = element(parts);
    ByteView fields = tbs.content;
    const auto version = element(fields);
    // 0xA0 is the context tag that wraps the explicit version field. A certificate without it
    // would be version 1, and the fields after it would be read one place off.
    EXPECT_EQ(version.tag, 0xA0);
    const auto serial = element(fields);
    ASSERT_EQ(serial.tag, 0x02);
    // DER integers are signed, so a first byte of 0x80 or more would make the serial negative.
    EXPECT_LT(serial.content[0], 0x80);
    EXPECT_LE(serial.content.size(), 16U);
    element(fields);  // algorithm
    const auto issuer = element(fields);
    const auto validity = element(fields);
    const auto subject = element(fields);
    // Issuer and subject are compared byte for byte with their headers, as a self-signed
    // certificate needs them equal.
    EXPECT_TRUE(std::ranges::equal(issuer.whole, subject.whole));
    ByteView times = validity.content;
    EXPECT_EQ(element(times).tag, 0x17);
    // 2592000 seconds is 30 days, counted from the engine's Unix time at the zero Instant.
    EXPECT_EQ(c.not_after, 1'700'000'000ULL + 2592000);

    // The signature verifies over the tbsCertificate with the public key.
    element(parts);
    const auto signature = element(parts);
    ASSERT_EQ(signature.tag, 0x03);
    // The signature covers the encoded body with its tag and length, so the digest must use whole;
    // content alone would not verify.
    const auto digest = digest::sha256(tbs.whole);
    // A BIT STRING starts with a byte counting unused bits. It is not part of the signature, hence
    // subspan(1).
    EXPECT_TRUE(crypto::ecdsa::verify_der(c.identity->key.public_point, digest, signature.content.subspan(1)));

    EXPECT_EQ(c.fingerprint, dtls::certificate_fingerprint(der));
    // The prefix "sha-256 " takes 8 characters. The 32 digest bytes give 64 hex digits and 31
    // colons between them, which makes 95.
    ASSERT_EQ(c.fingerprint_text.size(), 8U + 95U);
    EXPECT_EQ(c.fingerprint_text.substr(0, 8), "sha-256 ");
    for (std::size_t i = 8; i < c.fingerprint_text.size(); ++i) {
        const char ch = c.fingerprint_text[i];
        // Counted from the end of the prefix, the text repeats in threes: two upper-case hex
        // digits, then a colon at offsets 2, 5, 8 and so on.
        if ((i - 8) % 3 == 2) {
            EXPECT_EQ(ch, ':');
        } else {
            EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << c.fingerprint_text;
        }
    }
}

// The certificate lasts 30 days and is replaced once less than a day is left. Day 28 still returns
// the cached one, and day 29 plus one second returns a new one.
TEST(DtlsIdentity, CachedUntilADayBeforeExpiry) {
    Engine engine = make_engine();
    const Instant start = Instant::from_millis(1000);
    auto first = make_dtls_certificate(engine, false, 1, start);
    auto minute = make_dtls_certificate(engine, false, 2, Instant::from_millis(1000 + (60) * 1000ULL));
    // Comparing pointers shows that the very same object is shared. The call ids differ, so the
    // cache belongs to the engine and not to a call.
    EXPECT_EQ(first->get(), minute->get());
    auto day28 = make_dtls_certificate(engine, false, 3, Instant::from_millis(1000 + (28 * 86400) * 1000ULL));
    EXPECT_EQ(first->get(), day28->get());
    auto later = make_dtls_certificate(engine, false, 4, Instant::from_millis(1000 + (29 * 86400 + 1) * 1000ULL));
    EXPECT_NE(first->get(), later->get());
    EXPECT_NE((*first)->fingerprint_text, (*later)->fingerprint_text);
    // An answered call keeps the identity made for it.
    engine.media_sessions.answering[7] = *first;
    // The cache now holds the later certificate, so getting the first one back proves that the
    // entry stored for call 7 takes precedence.
    EXPECT_EQ(make_dtls_certificate(engine, true, 7, start)->get(), first->get());
}

// X.509 writes dates through 2049 as UTCTime (0x17) and later ones as GeneralizedTime (0x18), so
// the two ends of one validity period can need different tags.
TEST(DtlsIdentity, ValidityAtTheEdgesOfTheCalendar) {
    struct Case {
        std::uint64_t unix_now;
        std::uint8_t before_tag;
        std::uint8_t after_tag;
        std::string before_text;
    };
    // On 2049-12-20 the start is still a UTCTime, but 30 days later it is 2050-01-19, which needs
    // the longer form. In the last row both ends lie past 2049.
    const Case cases[] = {
        {86400, 0x17, 0x17, "700101000000Z"},           // before 1970-01-31: notBefore is the epoch
        {2523571200ULL, 0x17, 0x18, ""},                 // 2049-12-20
        {2556144000ULL + 86400 * 40, 0x18, 0x18, ""},    // 2051-02-10
    };
    for (const Case& c : cases) {
        // Dereferencing the unique_ptr yields an lvalue, which the generator parameter needs
        // because drawing changes its state. The temporary lives until the call has returned.
        auto cert = new_dtls_certificate(*std::make_unique<endpoint::IdentifierGenerator>(), c.unix_now);
        ASSERT_TRUE(cert);
        const auto& der = (*cert)->identity->certificate;
        ByteView whole(der.data(), der.size());
        ByteView parts = element(whole).content;
        ByteView fields = element(parts).content;
        // Skips version, serial, algorithm and issuer. The fifth field is the validity.
        for (int i = 0; i < 4; ++i) element(fields);
        ByteView times = element(fields).content;
        const auto before = element(times);
        const auto after = element(times);
        EXPECT_EQ(before.tag, c.before_tag) << c.unix_now;
        EXPECT_EQ(after.tag, c.after_tag) << c.unix_now;
        // An empty expected text means that row checks the tags alone.
        if (!c.before_text.empty()) {
            EXPECT_EQ(std::string(as_text(before.content)), c.before_text);
        }
    }
}

// ---- offers ----

TEST(Offer, OpusAndPcmuInTheClearAsWrittenOut) {
    auto config = codec_config_from_names(std::vector<std::string>{"opus", "PCMU"});
    config->offer_rtcp_xr = false;
    // Session id 77 and version 1 end up in the o= line. The three empty arguments are the SDES
    // keys, the DTLS texts and the text address, so the result is one plain audio section.
    const auto d = write_offer_media(*config, kMedia, 77, 1, std::nullopt, std::nullopt, std::nullopt);
    // Opus takes 96 and PCMU its static 0. Telephone events then get one payload per clock rate in
    // use, because events share the timestamps of the audio around them: 97 at 48000 and 98 at
    // 8000.
    EXPECT_EQ(sdp::to_text(d),
              "v=0\r\no=- 77 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
              "m=audio 40000 RTP/AVP 96 0 97 98\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\n"
              "a=rtpmap:0 PCMU/8000\r\na=rtpmap:97 telephone-event/48000\r\na=fmtp:97 0-15\r\n"
              "a=rtpmap:98 telephone-event/8000\r\na=fmtp:98 0-15\r\na=sendrecv\r\n");
}

// Tests in this fixture go through write(), which hands over SDES keys and a text address whatever
// the mode. What appears in the description is therefore decided by the mode, the ICE setting and
// the DTLS texts, and not by missing input.
class OfferKeying : public ::testing::Test {
protected:
    endpoint::IdentifierGenerator keys{endpoint::Identifier{5}, 0, true};
    const DtlsTexts dtls{"sha-256 AB:CD", "actpass"};
    const SocketAddress text = *SocketAddress::parse("192.0.2.1:40002");

    sdp::SessionDescription write(SrtpMode mode, bool feedback, bool with_dtls, IceMode ice = IceMode::Off) {
        // A single codec gives exactly one rtpmap, and XR and DTMF are switched off below, so what
        // remains after the first attribute is the keying, feedback and direction lines the tests
        // look at.
        CodecConfig c = *codec_config_from_names(std::vector<std::string>{"PCMU"});
        c.srtp = mode;
        c.feedback = feedback;
        c.offer_rtcp_xr = false;
        c.offer_dtmf = false;
        c.ice = ice;
        return write_offer_media(c, kMedia, 1, 1, offer_sdes_keys(std::nullopt, keys),
                                 with_dtls ? std::optional<DtlsTexts>(dtls) : std::nullopt, text);
    }
};

TEST_F(OfferKeying, EachModeWritesItsProfileAndLines) {
    struct Case {
        SrtpMode mode;
        bool feedback;
        bool with_dtls;
        std::string proto;
        std::vector<std::string> names;  // attribute names after the rtpmap
        bool text;
    };
    // The first row passes DTLS texts with SRTP not offered and expects none of them in the
    // output. Best effort keeps the plain RTP/AVP profile although it carries crypto lines. The
    // combined mode writes DTLS and crypto lines under RTP/SAVP, with the DTLS lines first. A text
    // section appears in the first row alone.
    const Case cases[] = {
        {SrtpMode::NotOffered, false, true, "RTP/AVP", {"sendrecv"}, true},
        {SrtpMode::BestEffort, false, false, "RTP/AVP", {"crypto", "crypto", "sendrecv"}, false},
        {SrtpMode::BestEffort, true, false, "RTP/AVPF", {"crypto", "crypto", "rtcp-fb", "rtcp-rsize", "sendrecv"}, false},
        {SrtpMode::Offered, true, false, "RTP/SAVPF", {"crypto", "crypto", "rtcp-fb", "rtcp-rsize", "sendrecv"}, false},
        {SrtpMode::Dtls, false, true, "UDP/TLS/RTP/SAVP", {"rtcp-mux", "fingerprint", "setup", "sendrecv"}, false},
        {SrtpMode::Dtls, true, true, "UDP/TLS/RTP/SAVPF",
         {"rtcp-mux", "fingerprint", "setup", "rtcp-fb", "rtcp-rsize", "sendrecv"}, false},
        {SrtpMode::DtlsOrSdes, false, true, "RTP/SAVP",
         {"rtcp-mux", "fingerprint", "setup", "crypto", "crypto", "sendrecv"}, false},
    };
    for (const Case& c : cases) {
        const auto d = write(c.mode, c.feedback, c.with_dtls);
        ASSERT_FALSE(d.media.empty());
        const auto& audio = d.media[0];
        EXPECT_EQ(audio.proto, c.proto) << static_cast<int>(c.mode);
        std::vector<std::string> names;
        // Starts at 1 to skip the PCMU rtpmap, which is the first attribute.
        for (std::size_t i = 1; i < audio.attributes.size(); ++i) names.push_back(audio.attributes[i].name);
        EXPECT_EQ(names, c.names) << static_cast<int>(c.mode) << " feedback " << c.feedback;
        EXPECT_EQ(d.media.size() == 2, c.text) << static_cast<int>(c.mode);
        std::uint32_t tag = 0;
        for (const auto& a : audio.attributes) {
            if (a.name == "crypto") {
                // The counter goes up once per crypto line, so two lines must carry tags 1 and 2.
                // Lines of other kinds leave it alone.
                EXPECT_EQ(sdp::parse_crypto(*a.value)->tag, ++tag) << "tags 1, 2 in suite order";
            }
        }
    }
    const auto rtcp_fb = write(SrtpMode::Offered, true, false).media[0].attributes;
    // The list ends with rtcp-fb, rtcp-rsize and sendrecv, so the third from the end is the
    // feedback line. Its "*" applies it to all payload types of the section.
    EXPECT_EQ(rtcp_fb[rtcp_fb.size() - 3].value, std::optional<std::string>("* nack"));
}

TEST_F(OfferKeying, TextSectionOnlyInTheClearWithoutIce) {
    const auto plain = write(SrtpMode::NotOffered, false, false);
    ASSERT_EQ(plain.media.size(), 2U);
    const auto& t = plain.media[1];
    EXPECT_EQ(t.media, "text");
    EXPECT_EQ(t.port, 40002);
    // Redundancy (100) stands before plain T.140 (98), which marks it as the preferred format.
    EXPECT_EQ(t.formats, (std::vector<std::string>{"100", "98"}));
    // Zero RTCP bandwidth for senders and receivers turns RTCP off for the text stream.
    EXPECT_EQ(t.bandwidths, (std::vector<std::string>{"RS:0", "RR:0"}));
    // "98/98/98" names payload 98 for the primary text and for two older generations repeated in
    // the same packet.
    EXPECT_EQ(attribute_lines(t),
              (std::vector<std::string>{"rtpmap:98 t140/1000", "rtpmap:100 red/1000", "fmtp:100 98/98/98", "sendrecv"}));
    // The section has no c= line of its own, so the session-level address applies to it.
    EXPECT_FALSE(t.connection);
    EXPECT_EQ(write(SrtpMode::NotOffered, false, false, IceMode::Offered).media.size(), 1U);
}

TEST(IceAttributes, AddedOnTheFirstLiveSectionAndStrippedByExactName) {
    LocalIceParameters ice;
    ice.credentials = ice::IceCredentials{{'u', 'f', 'r', 'a', 'g', '0', '0', '1'},
                                          std::vector<std::uint8_t>(24, 'p')};
    ice.candidates.push_back(ice::IceCandidate{"1", kMedia, std::nullopt, 2130706431, 1, ice::CandidateKind::Host});
    sdp::SessionDescription d = write_offer_media(default_codec_config(), kMedia, 1, 1, std::nullopt, std::nullopt,
                                                  std::nullopt);
    // A refused section is put in front, so that taking the first section and taking the first
    // live one give different results.
    d.media.insert(d.media.begin(), sdp::new_media("video", 0, "RTP/AVP", {"31"}));
    // A null far description means this side is making the offer, so there is no remote ICE
    // support to check.
    add_ice_attributes(d, ice, nullptr);
    EXPECT_TRUE(d.media[0].attributes.empty()) << "the refused video section gets nothing";
    EXPECT_TRUE(sdp::media_has_attribute(d.media[1], "ice-ufrag"));
    EXPECT_TRUE(sdp::media_has_attribute(d.media[1], "candidate"));
    // Pacing is written at session level, unlike the credentials and candidates, so stripping has
    // to clean both places.
    ASSERT_NE(sdp::session_attribute(d, "ice-pacing"), nullptr);
    EXPECT_EQ(*sdp::session_attribute(d, "ice-pacing")->value, "50");

    // The capital letter makes this a different attribute for the stripping code, which matches
    // names exactly and must leave it in place.
    d.media[1].attributes.push_back(sdp::attribute("Candidate", "x"));
    strip_ice_attributes(d);
    EXPECT_EQ(sdp::session_attribute(d, "ice-pacing"), nullptr);
    EXPECT_FALSE(sdp::media_has_attribute(d.media[1], "ice-ufrag"));
    EXPECT_FALSE(sdp::media_has_attribute(d.media[1], "candidate"));
    EXPECT_TRUE(sdp::media_has_attribute(d.media[1], "Candidate"));

    // Answering a far end that runs no ICE: nothing at all.
    const sdp::SessionDescription far = d;
    // After stripping, d holds no ICE attributes that count, so used as the far end it describes a
    // peer without ICE, and the answer must come back unchanged.
    sdp::SessionDescription answer = d;
    add_ice_attributes(answer, ice, &far);
    EXPECT_EQ(answer, d);
    // Only refused sections: nothing either.
    sdp::SessionDescription dead = d;
    // With the ports at 0 there is no live section to carry credentials. The comparison covers the
    // whole description, so a stray session-level ice-pacing would be noticed too.
    for (auto& m : dead.media) m.port = 0;
    const sdp::SessionDescription before = dead;
    add_ice_attributes(dead, ice, nullptr);
    EXPECT_EQ(dead, before);
}

// The second argument says that the call takes SDES over TLS only, the third that the signalling
// is encrypted. A true result asks for a warning, false means nothing is exposed, and an error
// refuses the call.
TEST(SdesExposure, WarnsOrRefusesOnlyForLiveCryptoOverPlainSignalling) {
    sdp::SessionDescription d;
    d.media.push_back(sdp::new_media("audio", 0, "RTP/SAVP", {"0"}));
    // The capital letter is deliberate input: a crypto line counts here whatever its case, unlike
    // the exact match used when stripping ICE.
    d.media[0].attributes.push_back(sdp::attribute("Crypto", "1 AES_CM_128_HMAC_SHA1_80 inline:x"));
    // Uses the strictest pair of arguments, the one that produces a refusal further down, so the
    // zero port alone explains the result.
    EXPECT_EQ(*check_sdes_exposure(d, true, false), false) << "a refused section carries nothing";
    d.media[0].port = 4000;
    // Without the TLS-only rule, the same exposure is reported as a warning and the call may go
    // on.
    EXPECT_EQ(*check_sdes_exposure(d, false, false), true);
    EXPECT_EQ(*check_sdes_exposure(d, true, true), false);
    auto refused = check_sdes_exposure(d, true, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "an SDES key would travel in signalling that is not encrypted, and this call takes SDES over TLS only");
}

// ---- answers ----

class Answer : public ::testing::Test {
protected:
    endpoint::IdentifierGenerator keys{endpoint::Identifier{6}, 0, true};
    CodecConfig config = default_codec_config();

    Result<sdp::SessionDescription, CallMediaError> answer(const sdp::SessionDescription& offer,
                                                           std::optional<DtlsTexts> dtls = std::nullopt,
                                                           std::optional<SocketAddress> text = std::nullopt) {
        // The key is drawn first because its suite depends on the crypto lines in the offer. It
        // stays empty for an offer without a secure section. Session id 5 and version 2 are fixed
        // so the written-out answer can be compared as text.
        const auto key = answer_sdes_key(config, offer.media, std::nullopt, keys);
        return negotiate_answer(config, offer, kMedia, 5, 2, key, dtls, text);
    }
};

TEST_F(Answer, AudioWithG729AsWrittenOut) {
    config = *codec_config_from_names(std::vector<std::string>{"PCMA", "G729"});
    config.offer_rtcp_xr = false;
    const auto offer = parse(
        "v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
        "m=audio 5004 RTP/AVP 8 18 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\n"
        "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n");
    auto a = answer(offer);
    ASSERT_TRUE(a);
    // Formats keep the payload numbers of the offer, including 101 for events. The G729 parameter
    // stands after sendrecv at the end of the section, and it says "no" because the offer did,
    // although the config leaves Annex B on.
    EXPECT_EQ(sdp::to_text(*a),
              "v=0\r\no=- 5 2 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
              "m=audio 40000 RTP/AVP 8 18 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:18 G729/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\na=fmtp:18 annexb=no\r\n");
}

// Annex B is used when both sides allow it. An offer that says nothing counts as allowing it, so
// the second check expects "yes", while a "no" from either side gives "no".
TEST_F(Answer, G729AnnexBFollowsTheOfferAndTheSetting) {
    config = *codec_config_from_names(std::vector<std::string>{"G729"});
    const auto offer_with = [](const std::string& fmtp) {
        return parse("v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
                     "m=audio 5004 RTP/AVP 18\r\n" + fmtp);
    };
    const auto last_fmtp = [&](const sdp::SessionDescription& offer) {
        auto a = answer(offer);
        // A refused answer is turned into plain text, so a failure shows up as an ordinary string
        // mismatch.
        return a ? *sdp::fmtp_for(a->media[0], 18) : std::string("refused");
    };
    EXPECT_EQ(last_fmtp(offer_with("a=fmtp:18 annexb=no\r\n")), "annexb=no");
    EXPECT_EQ(last_fmtp(offer_with("")), "annexb=yes");
    config.g729_annex_b = false;
    EXPECT_EQ(last_fmtp(offer_with("a=fmtp:18 annexb=yes\r\n")), "annexb=no");
}

TEST_F(Answer, VideoFirstThenAudioAndTwoAudioSections) {
    const auto rfc = parse(read_data("sdp-rfc4317/s2.3-offer.sdp"));
    // The RFC's offer puts audio first; turn it round so that video leads.
    sdp::SessionDescription video_first = rfc;
    std::swap(video_first.media[0], video_first.media[1]);
    auto a = answer(video_first);
    ASSERT_TRUE(a);
    // An answer must have as many sections as the offer, in the same order. The video section is
    // therefore kept and refused with port 0 while still listing its format.
    ASSERT_EQ(a->media.size(), 2U);
    EXPECT_EQ(a->media[0].port, 0);
    EXPECT_EQ(a->media[0].formats, (std::vector<std::string>{"31"}));
    EXPECT_EQ(a->media[1].port, 40000);
    EXPECT_EQ(a->media[1].formats, (std::vector<std::string>{"0", "8"})) << "iLBC is left out";

    // RFC 4317 2.4: two audio sections, the first with a common codec.
    auto two = answer(parse(read_data("sdp-rfc4317/s2.4-offer.sdp")));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->media[0].port, 40000);
    // One audio section is accepted per answer, so the second is refused once the first has been
    // taken.
    EXPECT_EQ(two->media[1].port, 0);
    // When the first has none, the second is taken.
    sdp::SessionDescription second = parse(read_data("sdp-rfc4317/s2.4-offer.sdp"));
    // Cutting the list down to 97 leaves the first section nothing in common with the config.
    // Payload 0 needs no rtpmap, as it is statically PCMU.
    second.media[0].formats = {"97"};
    second.media[1].formats = {"0"};
    auto b = answer(second);
    EXPECT_EQ(b->media[0].port, 0);
    EXPECT_EQ(b->media[1].port, 40000);
    // Events and comfort noise alone make no common codec.
    sdp::SessionDescription events = parse(read_data("sdp-rfc4317/s2.4-offer.sdp"));
    // Erasing the first section makes the former second one index 0, which the next line then
    // edits.
    events.media.erase(events.media.begin());
    events.media[0].formats = {"98", "13"};
    EXPECT_EQ(answer(events)->media[0].port, 0);
}

// Checks how the mode, the offered profile and the keying lines together decide whether audio is
// accepted and which keying the answer carries.
TEST_F(Answer, KeyingOfTheAudioSection) {
    const std::string key30 = "inline:" + base64_encode(std::vector<std::uint8_t>(30, 7));
    const auto offer = [&](const std::string& proto, const std::string& lines) {
        return parse("v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\nm=audio 5004 " + proto +
                     " 0\r\n" + lines);
    };
    const DtlsTexts dtls{"sha-256 00", "passive"};
    struct Case {
        SrtpMode mode;
        std::string proto;
        std::string lines;
        bool with_dtls;
        bool accepted;
        std::string keying;  // "crypto", "dtls" or ""
    };
    // The first two rows belong together. Best effort accepts an offer without crypto lines as
    // plain media, but when crypto lines are present and none is usable, the section is refused
    // and not quietly answered in the clear. The last row supplies DTLS texts for a plain offer
    // and expects no keying lines.
    const Case cases[] = {
        {SrtpMode::BestEffort, "RTP/AVP", "a=crypto:1 AEAD_AES_128_GCM inline:" + std::string(40, 'A') + "\r\n", false,
         false, ""},
        {SrtpMode::BestEffort, "RTP/AVP", "", false, true, ""},
        {SrtpMode::BestEffort, "RTP/AVP", "a=crypto:2 AES_CM_128_HMAC_SHA1_80 " + key30 + "\r\n", false, true, "crypto"},
        {SrtpMode::Offered, "RTP/SAVP", "a=crypto:2 AES_CM_128_HMAC_SHA1_80 " + key30 + "\r\n", false, true, "crypto"},
        {SrtpMode::Offered, "RTP/SAVP", "", false, false, ""},
        {SrtpMode::DtlsOrSdes, "UDP/TLS/RTP/SAVP", "", true, false, ""},
        {SrtpMode::DtlsOrSdes, "UDP/TLS/RTP/SAVP", "a=fingerprint:sha-256 11\r\n", true, true, "dtls"},
        {SrtpMode::Dtls, "UDP/TLS/RTP/SAVP", "", true, true, "dtls"},
        {SrtpMode::NotOffered, "RTP/AVP", "", true, true, ""},
    };
    for (const Case& c : cases) {
        config.srtp = c.mode;
        // Only AES_CM_128_HMAC_SHA1_80 is configured, which is why the GCM line in the first row
        // cannot be used.
        config.srtp_suites = std::vector<srtp::SrtpSuite>{srtp::SrtpSuite::AesCm80};
        auto a = answer(offer(c.proto, c.lines), c.with_dtls ? std::optional<DtlsTexts>(dtls) : std::nullopt);
        // A refused audio section is still a successful answer. The refusal shows as port 0 in the
        // section, not as an error.
        ASSERT_TRUE(a);
        const auto& m = a->media[0];
        EXPECT_EQ(m.port != 0, c.accepted) << c.proto << " " << c.lines;
        EXPECT_EQ(sdp::media_has_attribute(m, "crypto"), c.keying == "crypto") << c.lines;
        EXPECT_EQ(sdp::media_has_attribute(m, "fingerprint"), c.keying == "dtls") << c.lines;
    }
}

TEST_F(Answer, RtcpMuxOnlyWhenWantedOrForDtls) {
    const auto offer = parse("v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
                             "m=audio 5004 RTP/AVP 0\r\na=rtcp-mux\r\n");
    // The offer has rtcp-mux, but the config does not ask for it, so the attribute is not echoed
    // and RTCP keeps its own port.
    EXPECT_FALSE(sdp::media_has_attribute(answer(offer)->media[0], "rtcp-mux"));
    config.offer_rtcp_mux = true;
    EXPECT_TRUE(sdp::media_has_attribute(answer(offer)->media[0], "rtcp-mux"));
}

TEST_F(Answer, TextSection) {
    const SocketAddress text = *SocketAddress::parse("192.0.2.1:40002");
    const std::string head = "v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n";
    const std::string audio = "m=audio 5004 RTP/AVP 0\r\n";
    const std::string t = "m=text 5006 RTP/AVP 100 98\r\na=rtpmap:98 t140/1000\r\na=rtpmap:100 red/1000\r\n";
    // The redundancy format is accepted because its fmtp names 98, the T.140 payload of the same
    // section. Both formats are then answered in the offered order.
    auto a = answer(parse(head + audio + t + "a=fmtp:100 98/98/98\r\n"), std::nullopt, text);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->media[1].port, 40002);
    EXPECT_EQ(a->media[1].formats, (std::vector<std::string>{"100", "98"}));
    EXPECT_EQ(a->media[1].bandwidths, (std::vector<std::string>{"RS:0", "RR:0"}));
    // Red naming another payload: only T.140 remains.
    auto other = answer(parse(head + audio + t + "a=fmtp:100 99/99\r\n"), std::nullopt, text);
    EXPECT_EQ(other->media[1].formats, (std::vector<std::string>{"98"}));
    // Any live secure section closes text.
    auto secure = answer(parse(head + "m=audio 5004 RTP/SAVP 0\r\n" + t), std::nullopt, text);
    // The text section itself is unchanged from the accepted case; the RTP/SAVP audio beside it is
    // what closes it.
    EXPECT_EQ(secure->media[1].port, 0);
    // A refused section carries no RS and RR lines, since there is no stream whose RTCP they could
    // limit.
    EXPECT_TRUE(secure->media[1].bandwidths.empty());
}

}  // namespace
}  // namespace brenvo::engine::session
