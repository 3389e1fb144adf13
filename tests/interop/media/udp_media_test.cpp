// Two call medias over loopback UDP: a tone and espeak-ng speech per codec under
// plain RTP, SDES per suite and DTLS-SRTP in both roles, with loss and reordering.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "udp_media.h"
#include "temp_path.h"

namespace brenvo::call_media::interop {
namespace {

enum class Keying : std::uint8_t { Plain, Sdes, DtlsAActive, DtlsAPassive };

// The suite is read only under Sdes; DTLS calls leave the choice to DtlsSetup's defaults.
struct Setup {
    media::CodecKind codec = media::CodecKind::Pcmu;
    Keying keying = Keying::Plain;
    srtp::SrtpSuite suite = srtp::SrtpSuite::AesCm80;
};

// Lengths follow the suite, so one helper serves all of them. The XOR keeps the salt's bytes
// different from the key's: fill 1 gives a salt of 0x5B.
srtp::SrtpMasterKey key_for(srtp::SrtpSuite suite, std::uint8_t fill) {
    const auto info = srtp::suite_info(suite);
    return srtp::new_master_key(Bytes(info.key_length, fill), Bytes(info.salt_length, fill ^ 0x5A));
}

// Codecs without a static payload type, such as Opus, take 111 from the dynamic range.
std::uint8_t pt_of(media::CodecKind c) { return media::static_payload_type(c).value_or(111); }

class UdpCall {
public:
    // The member sockets are open before this body runs, so each make can name the other end's
    // address even though that end has no media yet.
    explicit UdpCall(const Setup& s) : setup_(s) {
        a.media = make(true);
        b.media = make(false);
    }
    SharedCallMedia make(bool is_a) {
        MediaBuild c;
        c.call_id = is_a ? 1 : 2;
        c.codec = setup_.codec;
        c.payload_type = pt_of(setup_.codec);
        c.event_payload_type = 101;
        c.remote = is_a ? b.address() : a.address();
        c.local_address = is_a ? a.address() : b.address();
        c.ssrc = is_a ? 0xA0A0A0A0 : 0xB0B0B0B0;
        c.seed = is_a ? 11 : 12;
        c.now = link.now;
        if (setup_.keying == Keying::Sdes) {
            SdesSetup k;
            k.outbound_params.suite = k.inbound_params.suite = setup_.suite;
            k.outbound = key_for(setup_.suite, is_a ? 1 : 2);
            // The keys cross over: A sends with fill 1 and B receives with fill 1, and fill 2
            // serves the other direction. Equal values on both sides would leave each end unable
            // to read the other.
            k.inbound = key_for(setup_.suite, is_a ? 2 : 1);
            c.sdes = std::move(k);
        } else if (setup_.keying != Keying::Plain) {
            DtlsSetup d;
            d.identity = is_a ? id_a.shared : id_b.shared;
            // Each end is given the other's fingerprint, which is what the certificate shown in
            // the handshake is checked against.
            d.remote_fingerprints = {is_a ? id_b.fingerprint : id_a.fingerprint};
            // B offers actpass; A answers with its role.
            const std::string a_setup = setup_.keying == Keying::DtlsAActive ? "active" : "passive";
            d.local_setup = is_a ? a_setup : "actpass";
            // Both ends must describe the same exchange: A's answer is B's remote setup, and B's
            // actpass is A's.
            d.remote_setup = is_a ? "actpass" : a_setup;
            d.local_is_answer = is_a;
            c.dtls = std::move(d);
        }
        auto built = build(std::move(c), generator_);
        EXPECT_TRUE(built);
        return built ? *built : nullptr;
    }

    // Sends `input` from A to B in frames; what B played.
    Samples send(const Samples& input) {
        // Lets a DTLS handshake run before the first frame, as audio captured before the keys
        // exist could not be sent protected.
        link.pump(a, b);
        const std::size_t n = frame_at_app_rate(*a.media).first;
        Samples heard;
        // Only whole frames are sent: 1000 samples in frames of 160 make six frames, and the last
        // 40 are left out.
        for (std::size_t at = 0; at + n <= input.size(); at += n) {
            const Samples frame(input.begin() + static_cast<std::ptrdiff_t>(at),
                                input.begin() + static_cast<std::ptrdiff_t>(at + n));
            // The first test rules out an error, the second a capture that produced no datagram.
            if (auto d = capture(*a.media, frame, link.now); d && *d) link.send(a, **d);
            if (auto r = poll_rtcp(*a.media, link.now)) link.send(a, *r);
            if (auto r = poll_rtcp(*b.media, link.now)) link.send(b, *r);
            link.drain(b, 5);
            link.drain(a, 0);
            // Exactly one frame is appended per turn whether or not a datagram arrived, so heard
            // keeps step with input and the two differ by a constant playout delay.
            Samples out(n);
            playback(*b.media, out);
            heard.insert(heard.end(), out.begin(), out.end());
            poll_timers(*a.media, link.now);
            poll_timers(*b.media, link.now);
            // One frame's worth of time passes for both ends at once; no real 20 ms is waited.
            link.now = link.now.saturating_add(Duration::from_millis(20));
        }
        return heard;
    }

    UdpIdentity id_a = udp_identity("udp-a"), id_b = udp_identity("udp-b");
    UdpEnd a, b;
    UdpLink link;

private:
    Setup setup_;
    endpoint::IdentifierGenerator generator_{};
};

// min_snr is in dB. The L16 rows leave it at 0 as well, because their samples are compared for
// equality.
struct ToneCase {
    const char* name;
    Setup setup;
    double min_snr;  // 0: Opus, judged by frequency and level
};

class UdpMediaTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(UdpMediaTone, ToneAtMinusTwelveDbfsSurvivesThePath) {
    const ToneCase& c = GetParam();
    UdpCall call(c.setup);
    const std::uint32_t rate = codec_rate(c.setup.codec);
    // At 8 kHz a 1000 Hz tone repeats every 8 samples, while 1004 Hz repeats exactly only after
    // 2000, so far fewer lags can match by coincidence.
    const double hertz = c.setup.codec == media::CodecKind::Opus ? 1000.0 : 1004.0;
    const Samples input = tone(rate, hertz, -12.0, rate * 2);
    const Samples heard = call.send(input);
    // Leaves out the first 200 ms, where the playout delay and the codec's start would spoil the
    // measures.
    const std::size_t skip = rate / 5;
    // Opus does not preserve the waveform, so a sample-by-sample SNR would say little about it;
    // pitch and level are checked instead.
    if (c.setup.codec == media::CodecKind::Opus) {
        EXPECT_NEAR(crossing_frequency(heard, skip, rate), 1000.0, 1.0);
        EXPECT_NEAR(rms_dbfs(heard, skip), -12.0, 1.0);
    } else if (c.setup.codec == media::CodecKind::L16Narrowband || c.setup.codec == media::CodecKind::L16Wideband) {
        // L16 is exact: the played audio is the input, shifted by the playout delay.
        bool found = false;
        // Slides half a second of input over what was heard. The furthest read ends below 0.2 +
        // 0.5 + 0.5 = 1.2 s, within the 2 s that were played.
        for (std::size_t lag = 0; lag < rate / 2 && !found; lag += 1) {
            found = std::equal(input.begin() + static_cast<std::ptrdiff_t>(skip),
                               input.begin() + static_cast<std::ptrdiff_t>(skip + rate / 2),
                               heard.begin() + static_cast<std::ptrdiff_t>(skip + lag));
        }
        EXPECT_TRUE(found);
    } else {
        EXPECT_GE(aligned_snr(input, heard, rate / 4, skip), c.min_snr);
    }
    // The audio checks would pass on an unprotected call too, so a keyed one must also show that B
    // holds an SRTP session.
    if (c.setup.keying != Keying::Plain) {
        EXPECT_TRUE(std::holds_alternative<srtp::SrtpSession>(call.b.media->stream.srtp));
    }
}

using C = media::CodecKind;
using S = srtp::SrtpSuite;
// The bounds follow the codec, not the keying: 35 dB for the G.711 codecs and 20 dB for G722, the
// same plain or protected. An empty suite stands where none is read.
INSTANTIATE_TEST_SUITE_P(
    Table, UdpMediaTone,
    ::testing::Values(ToneCase{"PcmuPlain", {C::Pcmu, Keying::Plain, {}}, 35},
                      ToneCase{"PcmaPlain", {C::Pcma, Keying::Plain, {}}, 35},
                      ToneCase{"G722Plain", {C::G722, Keying::Plain, {}}, 20},
                      ToneCase{"L16Narrow", {C::L16Narrowband, Keying::Plain, {}}, 0},
                      ToneCase{"L16Wide", {C::L16Wideband, Keying::Sdes, S::AesCm80}, 0},
                      ToneCase{"OpusPlain", {C::Opus, Keying::Plain, {}}, 0},
                      ToneCase{"PcmuAesCm80", {C::Pcmu, Keying::Sdes, S::AesCm80}, 35},
                      ToneCase{"PcmuAesCm32", {C::Pcmu, Keying::Sdes, S::AesCm32}, 35},
                      ToneCase{"PcmuAesF8", {C::Pcmu, Keying::Sdes, S::AesF8}, 35},
                      ToneCase{"PcmaAes256Cm80", {C::Pcma, Keying::Sdes, S::Aes256Cm80}, 35},
                      ToneCase{"PcmaAes256Cm32", {C::Pcma, Keying::Sdes, S::Aes256Cm32}, 35},
                      ToneCase{"G722Gcm128", {C::G722, Keying::Sdes, S::AeadAes128Gcm}, 20},
                      ToneCase{"OpusGcm256", {C::Opus, Keying::Sdes, S::AeadAes256Gcm}, 0},
                      ToneCase{"PcmuDtlsAClient", {C::Pcmu, Keying::DtlsAActive, {}}, 35},
                      ToneCase{"G722DtlsAServer", {C::G722, Keying::DtlsAPassive, {}}, 20},
                      ToneCase{"OpusDtlsAClient", {C::Opus, Keying::DtlsAActive, {}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// espeak-ng speech at 16 kHz, brought to the codec's rate by this build's resampler.
std::optional<Samples> speech(std::uint32_t rate) {
    const std::string path = brenvo::test::temp_path("media_speech.wav");
    const std::string command = "espeak-ng -w " + path + " 'the quick brown fox jumps over the lazy dog' 2>/dev/null";
    // A missing or failing espeak-ng gives no value, which the speech test turns into a skip, not
    // a failure.
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44) return std::nullopt;
    std::uint32_t file_rate = 0;
    // A plain WAV header is 44 bytes with the sample rate at offset 24, and 16-bit samples follow.
    // Both copies take the file's little-endian bytes as they are, so the host must be
    // little-endian too.
    std::memcpy(&file_rate, bytes.data() + 24, 4);
    Samples pcm((bytes.size() - 44) / 2);
    std::memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
    if (file_rate == rate) return pcm;
    auto r = media::resample::create(file_rate, rate);
    if (!r) return std::nullopt;
    // The buffer gets 16 samples to spare and is cut to the count actually written; otherwise
    // trailing zeros would count as speech.
    Samples out(r->output_needed(pcm.size()) + 16);
    auto n = media::resample::process(*r, pcm, out);
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

struct SpeechCase {
    const char* name;
    Setup setup;
    double min_correlation;
};

class UdpMediaSpeech : public ::testing::TestWithParam<SpeechCase> {};

// Correlation ignores level, so a codec that changes the gain can still pass. The search covers
// 250 ms of delay and skips the first 100 ms.
TEST_P(UdpMediaSpeech, SpeechCorrelatesAfterAlignment) {
    const SpeechCase& c = GetParam();
    const std::uint32_t rate = codec_rate(c.setup.codec);
    auto input = speech(rate);
    if (!input) GTEST_SKIP() << "espeak-ng gave no speech";
    UdpCall call(c.setup);
    const Samples heard = call.send(*input);
    EXPECT_GE(best_correlation(*input, heard, rate / 4, rate / 10), c.min_correlation);
}

INSTANTIATE_TEST_SUITE_P(Table, UdpMediaSpeech,
                         ::testing::Values(SpeechCase{"Pcmu", {C::Pcmu, Keying::Sdes, S::AesCm80}, 0.99},
                                           SpeechCase{"G722", {C::G722, Keying::DtlsAActive, {}}, 0.95},
                                           SpeechCase{"Opus", {C::Opus, Keying::Sdes, S::AeadAes128Gcm}, 0.9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpMediaLoss, LossAndReorderingAreConcealedAndCounted) {
    UdpCall call({C::Pcmu, Keying::Sdes, S::AesCm80});
    std::size_t n = 0;
    // The second byte of an RTP packet holds the marker bit and payload type, and SRTP leaves it
    // readable; PCMU without a marker gives 0. RTCP has 200 or more there, so it is neither
    // dropped nor counted. n rises only for matching packets, so the 10th, 20th and so on are
    // lost.
    call.link.drop = [&](const Bytes& d) { return d.size() > 1 && d[1] == 0 && ++n % 10 == 0; };  // 10 % of RTP
    call.link.reorder_every = 7;
    const Samples input = tone(8000, 1004.0, -12.0, 8000 * 4);
    const Samples heard = call.send(input);
    const auto stats = statistics(*call.b.media, call.link.now);
    // Four seconds are 200 frames, of which about 20 are dropped; the bounds sit well below that
    // to leave slack.
    EXPECT_GT(stats.quality.lost, 10u);
    EXPECT_GT(stats.quality.loss_rate, 0.03F);
    // Concealment keeps the tone going: its frequency is still there.
    EXPECT_NEAR(crossing_frequency(heard, 1600, 8000), 1004.0, 10.0);
}

}  // namespace
}  // namespace brenvo::call_media::interop

namespace brenvo::call_media::interop {
namespace {

// ICE refuses loopback as a host address, so each socket 127.0.0.1:P is presented
// to its media as 198.18.0.1:P and translated on the way out and in.
const IpAddress kPresented = IpAddress::v4(198, 18, 0, 1);
// The port is kept, and it alone tells the two ends apart, since both are presented under the same
// address.
SocketAddress presented(const SocketAddress& wire) { return SocketAddress(kPresented, wire.port()); }
// Undoes presented; an address with any other IP passes through unchanged.
SocketAddress on_wire(const SocketAddress& a) {
    return a.ip() == kPresented ? SocketAddress(IpAddress::v4(127, 0, 0, 1), a.port()) : a;
}

struct IceUdpCase {
    const char* name;
    bool b_lite;
    bool dtls;
};

class UdpMediaIce : public ::testing::TestWithParam<IceUdpCase> {};

TEST_P(UdpMediaIce, ChecksOverRealSocketsThenKeyedAudio) {
    const IceUdpCase& c = GetParam();
    const UdpIdentity id_a = udp_identity("ice-a"), id_b = udp_identity("ice-b");
    UdpEnd a, b;
    Instant now = Instant::from_millis(7'000'000);
    endpoint::IdentifierGenerator g{};
    auto make = [&](bool is_a) {
        MediaBuild m;
        m.codec = media::CodecKind::Pcmu;
        m.payload_type = 0;
        m.remote = presented(is_a ? b.address() : a.address());
        m.local_address = presented(is_a ? a.address() : b.address());
        m.ssrc = is_a ? 1 : 2;
        m.now = now;
        if (c.dtls) {
            DtlsSetup d;
            d.identity = is_a ? id_a.shared : id_b.shared;
            d.remote_fingerprints = {is_a ? id_b.fingerprint : id_a.fingerprint};
            // Here A offers and B answers as active, so B is the DTLS client and starts the
            // handshake.
            d.local_setup = is_a ? "actpass" : "active";
            d.remote_setup = is_a ? "active" : "actpass";
            d.local_is_answer = !is_a;
            m.dtls = std::move(d);
        }
        return *build(std::move(m), g);
    };
    a.media = make(true);
    b.media = make(false);
    IceSettings sa{"AAAAaaaa", "AAAAaaaapasswordlongenough0", true, 1, false, std::nullopt};
    IceSettings sb{"BBBBbbbb", "BBBBbbbbpasswordlongenough0", false, 2, c.b_lite, std::nullopt};
    // ICE takes its host address from the built media, which already carries the presented form,
    // so the medias must exist first.
    a.media->ice = std::move(*new_call_ice(sa, *a.media->local_address, endpoint::Identifier{1}, now));
    b.media->ice = std::move(*new_call_ice(sb, *b.media->local_address, endpoint::Identifier{2}, now));
    // A is never lite, so this get always finds a FullIce. The reference holds only while
    // a.media->ice is not replaced.
    auto& fa = *std::get<std::unique_ptr<FullIce>>(a.media->ice);
    ice::IceDescription db{sb.ufrag, sb.password, {}, std::nullopt, c.b_lite, false, false};
    // A full B lists its own candidates and needs A's description to run checks. A lite B only
    // answers checks, so it has no agent to ask and is told nothing of A.
    if (auto* fb = std::get_if<std::unique_ptr<FullIce>>(&b.media->ice)) {
        db.candidates = ice::local_candidates((*fb)->agent, (*fb)->stream);
        ice::IceDescription da{sa.ufrag, sa.password, ice::local_candidates(fa.agent, fa.stream), std::nullopt, false,
                               false, false};
        ASSERT_TRUE(ice::set_remote_description((*fb)->agent, (*fb)->stream, da, now));
    } else {
        // The priority is the usual one for a host candidate of component 1: 126 * 2^24 + 65535 *
        // 2^8 + 255 = 2130706431.
        db.candidates = {ice::IceCandidate{"1", *b.media->local_address, std::nullopt, 2130706431, 1,
                                           ice::CandidateKind::Host}};
    }
    ASSERT_TRUE(ice::set_remote_description(fa.agent, fa.stream, db, now));

    std::vector<ReceiveOutcome> at_b;
    // Every destination is in presented form and must be turned back before it reaches the socket;
    // drain does the reverse for the source, so the media sees one consistent address.
    auto send = [&](UdpEnd& from, const MediaDatagram& d) {
        if (d.destination) lb::send_to(from.socket, on_wire(*d.destination), d.payload);
    };
    auto drain = [&](UdpEnd& end, std::vector<ReceiveOutcome>* outcomes) {
        for (int k = 0; k < 64 && end.socket.readable(k == 0 ? 2 : 0); ++k) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            Bytes buf(2048);
            const ssize_t n =
                ::recvfrom(end.socket.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            buf.resize(static_cast<std::size_t>(n));
            const auto o = receive(*end.media, buf, presented(lb::from_sockaddr(from)), now);
            if (outcomes) outcomes->push_back(o);
        }
    };
    // Timers run before polling, so whatever they queue leaves in the same step. Replies to what
    // is drained go out in the next one, 10 ms later on the driven clock.
    auto step = [&] {
        for (UdpEnd* e : {&a, &b}) {
            poll_timers(*e->media, now);
            while (auto d = poll_transmit(*e->media, now)) send(*e, *d);
        }
        drain(a, nullptr);
        drain(b, &at_b);
        now = now.saturating_add(Duration::from_millis(10));
    };
    // Nothing in this test empties the outbox, so an event seen once stays visible to later calls.
    auto secured = [](const CallMedia& m) {
        return std::any_of(m.outbox.begin(), m.outbox.end(), [](const auto& e) { return e.template holds<MediaEvent::Secured>(); });
    };
    // Allows 8 s of driven time and stops as soon as both paths, and with DTLS both sets of keys,
    // are there. The assertions after it show which part is missing if time runs out.
    for (int i = 0; i < 800; ++i) {
        step();
        const bool paths = !ice_path_missing(*a.media) && !ice_path_missing(*b.media);
        if (paths && (!c.dtls || (secured(*a.media) && secured(*b.media)))) break;
    }
    ASSERT_FALSE(ice_path_missing(*a.media));
    ASSERT_FALSE(ice_path_missing(*b.media));
    if (c.dtls) {
        ASSERT_TRUE(secured(*a.media) && secured(*b.media));
    }
    Samples heard;
    for (int f = 0; f < 60; ++f) {
        if (auto d = capture(*a.media, tone(8000, 1004, -12, 160, 160u * f), now); d && *d) send(a, **d);
        // Two steps of 10 ms match the 160 samples, which last 20 ms at 8 kHz.
        step();
        step();
        Samples out(160);
        playback(*b.media, out);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    // at_b also holds the outcomes of checks and handshake, so only Audio is counted: at least 50
    // of the 60 frames sent.
    EXPECT_GE(std::count(at_b.begin(), at_b.end(), ReceiveOutcome::Audio), 50);
    // The reference starts at sample 0 like the first frame sent, so only the playout delay,
    // searched up to 200 ms, separates them. The first 300 ms are skipped.
    EXPECT_GE(aligned_snr(tone(8000, 1004, -12, heard.size()), heard, 1600, 2400), 35.0);
}

INSTANTIATE_TEST_SUITE_P(Table, UdpMediaIce,
                         ::testing::Values(IceUdpCase{"FullPlain", false, false}, IceUdpCase{"FullDtls", false, true},
                                           IceUdpCase{"LiteDtls", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::call_media::interop
