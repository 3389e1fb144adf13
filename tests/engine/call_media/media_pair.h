/*
 * Joins two calls' media in memory and moves their shared clock by hand, so tests can run keying,
 * audio, RTCP and timers without sockets or waiting. A tone passes through capture, deliver,
 * receive and playback, and the samples heard are then measured for noise, level or frequency. The
 * two sides are built as mirror images: what one sends with, the other expects. Handshake
 * datagrams move in pump, which a test that captures by hand has to call itself, while frame does
 * so before each capture. Events stay in each media's outbox, where events_of reads them.
 */
#pragma once
// Two call medias over a seeded in-memory network with a driven clock: tone and
// measure helpers, keying setups (plain, SDES, DTLS-SRTP) and the ICE wiring.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../dtls/certificate_maker.h"
#include "engine/call_media/call_media.h"
#include "engine/call_media/codecs.h"

namespace brenvo::call_media::test {

using Samples = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

inline SocketAddress media_address(std::uint8_t host, std::uint16_t port) {
    return SocketAddress(IpAddress::v4(10, 0, 0, host), port);
}

// A tone at `dbfs` (amplitude of a full-scale sine = 0 dBFS).
inline Samples tone(std::uint32_t rate, double hertz, double dbfs, std::size_t count, std::size_t start = 0) {
    // `start` is the position of the first sample within a longer tone. Passing the samples
    // already made keeps the phase continuous across frames.
    Samples s(count);
    // At -12 dBFS the amplitude is 32767 * 10^(-0.6), about 8231. Levels above 0 dBFS would not
    // fit in 16 bits.
    const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
    for (std::size_t i = 0; i < count; ++i) {
        s[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2.0 * M_PI * hertz * static_cast<double>(start + i) / rate)));
    }
    return s;
}

// The SNR in dB of `got` against `want` at the best alignment (got lagging by up to
// max_lag samples) and least-squares gain, over the samples from `skip` on.
inline double aligned_snr(const Samples& want, const Samples& got, std::size_t max_lag, std::size_t skip) {
    // Also the result when nothing could be compared, because of silence or too few samples, so a
    // minimum SNR check then fails.
    double best = -100.0;
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        double rr = 0, rg = 0, gg = 0;
        // A larger lag leaves fewer samples to compare, so `got` should be well longer than skip +
        // max_lag.
        for (std::size_t i = skip; i + lag < got.size() && i < want.size(); ++i) {
            const double r = want[i], g = got[i + lag];
            rr += r * r;
            rg += r * g;
            gg += g * g;
        }
        // With silence on either side the gain or the ratio would divide by zero.
        if (rr == 0 || gg == 0) continue;
        // This gain makes the remaining error smallest, so a pure change of level costs nothing.
        // If `got` is half of `want`, the gain is 2 and the noise is 0.
        const double gain = rg / gg;
        const double noise = rr - 2 * gain * rg + gain * gain * gg;
        // Rounding can take the noise of an exact match to zero or just below it, where the
        // logarithm has no use; such a match counts as 200 dB.
        const double snr = noise <= 0 ? 200.0 : 10.0 * std::log10(rr / noise);
        best = std::max(best, snr);
    }
    return best;
}

// The factor of sqrt(2) makes a full-scale sine read 0 dBFS, the same scale as tone(). Silence, or
// a `from` past the end, gives -200.
inline double rms_dbfs(const Samples& s, std::size_t from) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from; i < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
    if (n == 0 || sum == 0) return -200;
    return 20.0 * std::log10(std::sqrt(sum / n) * std::sqrt(2.0) / 32767.0);
}

// Counts upward zero crossings and divides the whole periods by the time between the first and the
// last. Eleven crossings over 80 samples at 8000 Hz give 10 * 8000 / 80 = 1000 Hz. Fewer than two
// crossings hold no period and give 0.
inline double crossing_frequency(const Samples& s, std::size_t from, std::uint32_t rate) {
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = from + 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    if (count < 2) return 0;
    return double(count - 1) * rate / double(last - first);
}

// The certificate and key one side uses, with the fingerprint text that the other side is told to
// expect.
struct Identity {
    std::shared_ptr<const DtlsIdentity> shared;
    std::string fingerprint;
};

inline Identity make_identity(const std::string& label) {
    auto key = dtls::test::key_from_label(label);
    auto cert = dtls::test::self_signed_certificate(key, label);
    std::string text;
    // The fingerprint has to be taken here, before the certificate is moved into the identity
    // below.
    dtls::format_fingerprint(dtls::certificate_fingerprint(cert), text);
    return Identity{std::make_shared<const DtlsIdentity>(DtlsIdentity{std::move(key), std::move(cert)}), text};
}

enum class Keyed : std::uint8_t { Plain, Sdes, Dtls };

// The defaults give an unencrypted PCMU call. The suite matters only with Sdes; b_answer_setup and
// wrong_fingerprint only with Dtls.
struct PairOptions {
    media::CodecKind codec = media::CodecKind::Pcmu;
    std::uint32_t frame_ms = 20;
    Keyed keyed = Keyed::Plain;
    srtp::SrtpSuite suite = srtp::SrtpSuite::AesCm80;
    bool a_offers_actpass = true;  // A offers actpass; B answers
    std::string b_answer_setup = "active";
    bool wrong_fingerprint = false;
    // The payload type for telephone events; no value means that the call has not agreed on them.
    std::optional<std::uint8_t> events = 101;
    std::optional<Duration> stall;
    bool annex_b = false;  // G.729 voice activity detection and SID frames
};

inline std::uint8_t payload_type_of(media::CodecKind kind) {
    if (auto pt = media::static_payload_type(kind)) return *pt;
    // A codec without a static type gets one from the dynamic range 96 to 127, clear of the 101
    // used for events.
    return 111;
}

inline srtp::SrtpMasterKey test_key(srtp::SrtpSuite suite, std::uint8_t fill) {
    const auto info = srtp::suite_info(suite);
    // Key and salt get different fill bytes and the lengths that the suite asks for.
    Bytes key(info.key_length, fill), salt(info.salt_length, static_cast<std::uint8_t>(fill + 1));
    return srtp::new_master_key(key, salt);
}

// A at 10.0.0.1:4000, B at 10.0.0.2:5000; datagrams are copied, dropped by `drop`,
// and delivered with their source.
class MediaPair {
public:
    explicit MediaPair(const PairOptions& o) : options_(o) {
        // A fixed seed makes runs repeatable. Both builds draw from this generator, so A before B
        // is part of what is fixed.
        generator_.seed[0] = 7;
        a_ = make(o, true);
        b_ = make(o, false);
    }

    CallMedia& a() { return *a_; }
    CallMedia& b() { return *b_; }
    SharedCallMedia& shared_a() { return a_; }
    SharedCallMedia& shared_b() { return b_; }
    Instant now() const { return now_; }
    void advance(Duration d) { now_ = now_.saturating_add(d); }
    // Returning true loses the datagram. It is asked before the destination is checked, and a lost
    // datagram leaves no outcome.
    std::function<bool(bool to_b, const Bytes&)> drop;
    std::vector<ReceiveOutcome> outcomes_at_b, outcomes_at_a;

    void deliver(bool to_b, const MediaDatagram& d) {
        if (!d.destination) return;
        Bytes copy(d.payload.begin(), d.payload.end());
        if (drop && drop(to_b, copy)) return;
        CallMedia& target = to_b ? *b_ : *a_;
        const SocketAddress target_address = to_b ? b_address() : a_address();
        // A datagram addressed anywhere but the other side is lost, as on a real network.
        if (*d.destination != target_address) return;
        const auto outcome = receive(target, copy, to_b ? a_address() : b_address(), now_);
        (to_b ? outcomes_at_b : outcomes_at_a).push_back(outcome);
    }

    // Moves every ICE and DTLS datagram until neither side has one.
    void pump() {
        // A reply from A to B's datagrams has to wait for the next round, so a handshake takes
        // several. The limit stops an exchange that never settles. The clock stands still
        // throughout.
        for (int round = 0; round < 64; ++round) {
            bool moved = false;
            while (auto d = poll_transmit(*a_, now_)) {
                deliver(true, *d);
                moved = true;
            }
            while (auto d = poll_transmit(*b_, now_)) {
                deliver(false, *d);
                moved = true;
            }
            if (!moved) return;
        }
    }

    // One 20 ms step both ways: capture on each side, play out on each side.
    void frame(const Samples& to_b, const Samples& to_a, Samples* heard_at_b, Samples* heard_at_a) {
        pump();
        // Both an error and a frame with nothing to send are passed over here; tests that care
        // call capture themselves.
        if (auto d = capture(*a_, to_b, now_); d && *d) deliver(true, **d);
        if (auto d = capture(*b_, to_a, now_); d && *d) deliver(false, **d);
        if (auto r = poll_rtcp(*a_, now_)) deliver(true, *r);
        if (auto r = poll_rtcp(*b_, now_)) deliver(false, *r);
        Samples out_b(frame_at_app_rate(*b_).first), out_a(frame_at_app_rate(*a_).first);
        // Playout comes after both deliveries, so each side has this step's packet before it is
        // asked for sound.
        playback(*b_, out_b);
        playback(*a_, out_a);
        if (heard_at_b) heard_at_b->insert(heard_at_b->end(), out_b.begin(), out_b.end());
        if (heard_at_a) heard_at_a->insert(heard_at_a->end(), out_a.begin(), out_a.end());
        poll_timers(*a_, now_);
        poll_timers(*b_, now_);
        // The clock moves by the configured frame length, so a pair with 60 ms frames steps 60 ms.
        advance(Duration::from_millis(options_.frame_ms));
    }

    static SocketAddress a_address() { return media_address(1, 4000); }
    static SocketAddress b_address() { return media_address(2, 5000); }

    // Sends a tone from A to B for `frames` frames; what B played.
    Samples tone_a_to_b(std::size_t frames, double hertz = 1000.0, double dbfs = -12.0) {
        const std::uint32_t rate = codec_rate(options_.codec);
        const std::size_t n = frame_at_app_rate(*a_).first;
        Samples heard, silence(n, 0);
        for (std::size_t f = 0; f < frames; ++f) {
            // Frame f starts at sample f * n, which for PCMU at 20 ms puts frame 3 at sample 480.
            frame(tone(rate, hertz, dbfs, n, f * n), silence, &heard, nullptr);
        }
        return heard;
    }

    // Both identities must exist before make runs, since each side is given the other's
    // fingerprint.
    Identity id_a = make_identity("caller"), id_b = make_identity("callee");

private:
    SharedCallMedia make(const PairOptions& o, bool is_a) {
        MediaBuild c;
        c.call_id = is_a ? 1 : 2;
        c.codec = o.codec;
        c.frame_ms = o.frame_ms;
        c.payload_type = payload_type_of(o.codec);
        c.event_payload_type = o.events;
        c.remote = is_a ? b_address() : a_address();
        c.local_address = is_a ? a_address() : b_address();
        c.ssrc = is_a ? 0x11111111 : 0x22222222;
        c.seed = is_a ? 1 : 2;
        c.stall_interval = o.stall;
        c.annex_b = o.annex_b;
        c.now = now_;
        c.woken = woken;
        if (o.keyed == Keyed::Sdes) {
            SdesSetup s;
            s.outbound_params.suite = o.suite;
            s.inbound_params.suite = o.suite;
            // A's outbound key is B's inbound key and the reverse, with a different key for each
            // direction.
            s.outbound = test_key(o.suite, is_a ? 0x10 : 0x40);
            s.inbound = test_key(o.suite, is_a ? 0x40 : 0x10);
            c.sdes = std::move(s);
        } else if (o.keyed == Keyed::Dtls) {
            DtlsSetup d;
            d.identity = is_a ? id_a.shared : id_b.shared;
            std::string far = is_a ? id_b.fingerprint : id_a.fingerprint;
            // Only B is told the wrong fingerprint, so it is B that must turn down A's
            // certificate.
            if (o.wrong_fingerprint && !is_a) far = make_identity("stranger").fingerprint;
            d.remote_fingerprints = {far};
            if (is_a) {
                d.local_setup = "actpass";
                // A's actpass leaves the role to B's answer: "active" makes B the client,
                // "passive" makes A the client.
                d.remote_setup = o.b_answer_setup;
                d.local_is_answer = false;
            } else {
                d.local_setup = o.b_answer_setup;
                d.remote_setup = "actpass";
                d.local_is_answer = true;
            }
            c.dtls = std::move(d);
        }
        auto built = build(std::move(c), generator_);
        // A failed build is recorded and gives a null pointer, so a() and b() may be used only
        // after a successful one.
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
        return built ? std::move(*built) : nullptr;
    }

public:
    // Both media share this record of the calls that have woken the engine.
    std::shared_ptr<engine::WokenCalls> woken = std::make_shared<engine::WokenCalls>();

private:
    PairOptions options_;
    endpoint::IdentifierGenerator generator_{};
    Instant now_ = Instant::from_millis(1'000'000);
    SharedCallMedia a_, b_;
};

// A PCMU call's media without ICE or keying, on `local` toward `remote`.
inline SharedCallMedia plain_media(std::shared_ptr<engine::WokenCalls> woken, std::uint32_t call_id,
                                   const SocketAddress& local, const SocketAddress& remote, std::uint32_t ssrc,
                                   Instant now) {
    MediaBuild c;
    c.call_id = call_id;
    c.codec = media::CodecKind::Pcmu;
    c.frame_ms = 20;
    c.payload_type = 0;
    c.remote = remote;
    c.local_address = local;
    c.ssrc = ssrc;
    // The SSRC doubles as the seed, so calls given different SSRCs are seeded differently.
    c.seed = ssrc;
    c.now = now;
    c.woken = std::move(woken);
    endpoint::IdentifierGenerator ids{{8}, 0, false};
    auto built = build(std::move(c), ids);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message());
    return built ? std::move(*built) : nullptr;
}

template <typename Kind>
std::vector<Kind> events_of(CallMedia& media) {
    std::vector<Kind> out;
    // Reads the outbox without taking anything out, so a later call sees the same events again and
    // counts add up over the whole test.
    for (const auto& e : media.outbox) {
        if (const auto* k = e.get<Kind>()) out.push_back(*k);
    }
    return out;
}

}  // namespace brenvo::call_media::test
