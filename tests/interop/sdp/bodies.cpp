/*
 * Collects named SDP texts by running the library's parser, negotiator and writers over fixed
 * inputs. our_bodies first writes offers from one audio specification, changing only the keying
 * and the address, then answers sample offers read from the test data directory, and last parses
 * and rewrites a few examples. Session ids, ports, addresses and key bytes are constants, so they
 * do not vary between runs. Inputs that fail to parse or cannot be answered are left out without
 * an error, so the list can be shorter than the inputs suggest.
 */
#include "bodies.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/sdp/audio.h"
#include "core/sdp/negotiate.h"
#include "core/sdp/parse.h"
#include "core/sdp/write.h"

namespace brenvo::sdp::interop {

namespace {

// A path that cannot be opened gives an empty string rather than an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

AudioFormat codec(std::uint8_t pt, std::string name, std::uint32_t rate, std::optional<std::string> params = {}) {
    return AudioFormat{Rtpmap{pt, std::move(name), rate, std::move(params)}, std::nullopt};
}

// The suite decides the key and salt lengths. The fill byte gives each line of an offer its own
// key, while the salt bytes are the same throughout.
CryptoAttribute line(std::uint32_t tag, SrtpSuite suite, std::uint8_t fill) {
    std::vector<std::uint8_t> key(suite_key_length(suite), fill), salt(suite_salt_length(suite), 0x5A);
    return encode_crypto(new_crypto(tag, suite, join_key_and_salt(key, salt)));
}

std::string offer_with(AudioKeying keying, const char* address) {
    AudioMediaSpec spec;
    spec.codecs = {with_fmtp(codec(111, "opus", 48000, "2"), "useinbandfec=1"), codec(9, "G722", 8000),
                   codec(0, "PCMU", 8000), codec(8, "PCMA", 8000), with_fmtp(codec(18, "G729", 8000), "annexb=no")};
    spec.telephone_events = true;
    spec.rtcp_mux = true;
    spec.voip_metrics = true;
    spec.keying = std::move(keying);
    // The address must be a literal that parse accepts, since the result is dereferenced without a
    // check.
    const auto ip = *IpAddress::parse(address);
    auto d = new_session(origin_for(4858949, 1, ip), connection_for(ip));
    d.media.push_back(write_audio_media(spec, "audio", 49170, Direction::SendRecv));
    return to_text(d);
}

}  // namespace

std::vector<Body> our_bodies() {
    std::vector<Body> out;
    out.push_back({"plain offer", offer_with(PlainAudio{}, "192.0.2.1")});
    out.push_back({"SDES offer",
                   offer_with(SdesAudio{{line(1, SrtpSuite::AesCm80, 0x11), line(2, SrtpSuite::AesCm32, 0x22),
                                         line(3, SrtpSuite::Aes256Cm80, 0x33), line(4, SrtpSuite::AeadAes128Gcm, 0x44)}},
                              "192.0.2.1")});
    out.push_back({"SDES on RTP/AVP", offer_with(SdesOnAvpAudio{{line(1, SrtpSuite::AesCm80, 0x55)}}, "2001:db8::1")});
    out.push_back({"DTLS offer",
                   offer_with(DtlsAudio{"sha-256 "
                                        "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:4A:AD:B9:B1:3F:82:"
                                        "18:3B:54:02:12:DF",
                                        "actpass"},
                              "192.0.2.1")});

    // Answers to every RFC 4317 offer: accept what we know of each stream.
    const std::filesystem::path dir = std::filesystem::path(BRENVO_TEST_DATA) / "sdp-rfc4317";
    std::vector<std::filesystem::path> offers;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.find("-offer.sdp") != std::string::npos) offers.push_back(e.path());
    }
    // directory_iterator gives no fixed order, so sorting keeps the bodies in the same order on
    // every machine.
    std::sort(offers.begin(), offers.end());
    const auto ip = *IpAddress::parse("198.51.100.2");
    for (const auto& path : offers) {
        const auto text = read_file(path);
        const auto offer = parse_default(as_bytes(text));
        if (!offer) continue;
        std::vector<std::optional<StreamAnswer>> decisions;
        for (const auto& m : offer->media) {
            // Every media section gets one entry in decisions, in the offer's order. An empty
            // entry means no answer for that stream; skipping it altogether would shift later
            // answers onto the wrong section.
            if (m.port == 0 || m.media != "audio") {
                decisions.emplace_back();
                continue;
            }
            // Only these payload types are taken up. A section offering none of them is treated
            // like the non-audio ones.
            auto d = answer_formats(m, {"0", "8", "97", "98", "101"}, 50000);
            if (d.formats.empty()) {
                decisions.emplace_back();
                continue;
            }
            d.direction = Direction::SendRecv;
            decisions.push_back(with_attribute(std::move(d), attribute("ptime", "20")));
        }
        const auto answer = build_answer(*offer, origin_for(77, 1, ip), connection_for(ip), decisions);
        // The last value marks the body as an answer; the other bodies keep the default, false.
        if (answer) out.push_back({"answer to " + path.filename().string(), to_text(*answer), true});
    }

    // The published examples, read and written again.
    for (const char* name : {"sdp-misc/rfc4566-s5-example.sdp", "sdp-misc/rfc4568-s4.5-example.sdp",
                             "sdp-misc/rfc4568-s7.1.5-answer.sdp"}) {
        const auto text = read_file(std::filesystem::path(BRENVO_TEST_DATA) / name);
        if (const auto d = parse_default(as_bytes(text))) out.push_back({name, to_text(*d)});
    }
    return out;
}

}  // namespace brenvo::sdp::interop
