// A call's media per 20 ms frame: one frame captured -> encoded -> protected, and one
// datagram received -> unprotected -> played out -> decoded, per codec under plain
// RTP, AES-CM-80 and AES-GCM-128; beside them the bare codec and the bare SRTP
// rows in this binary, so the media's own share is the difference. Also the idle
// per-call poll and the heap allocations a running frame pair makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/call_media/call_media.h"
#include "rtp/srtp/protect.h"
#include "../tests/allocation_counter.h"


namespace {

using namespace brenvo;
using namespace brenvo::call_media;

enum Keying : int { kPlain = 0, kAesCm80 = 1, kGcm128 = 2 };

srtp::SrtpSuite suite_of(int k) { return k == kGcm128 ? srtp::SrtpSuite::AeadAes128Gcm : srtp::SrtpSuite::AesCm80; }

SharedCallMedia make(media::CodecKind codec, int keying, bool sender, bool events = false) {
    endpoint::IdentifierGenerator g{};
    MediaBuild c;
    c.codec = codec;
    c.payload_type = media::static_payload_type(codec).value_or(111);
    // With telephone events agreed, digits come as RFC 4733 packets and the received
    // audio is not searched for in-band tones (the detector's default mode).
    if (events) c.event_payload_type = 101;
    c.remote = *SocketAddress::parse(sender ? "10.0.0.2:5000" : "10.0.0.1:4000");
    c.ssrc = sender ? 1 : 2;
    c.now = Instant::from_millis(1000);
    if (keying != kPlain) {
        const auto info = srtp::suite_info(suite_of(keying));
        SdesSetup k;
        k.outbound_params.suite = k.inbound_params.suite = suite_of(keying);
        k.outbound = srtp::new_master_key(std::vector<std::uint8_t>(info.key_length, 1),
                                          std::vector<std::uint8_t>(info.salt_length, 2));
        k.inbound = srtp::new_master_key(std::vector<std::uint8_t>(info.key_length, 1),
                                         std::vector<std::uint8_t>(info.salt_length, 2));
        c.sdes = std::move(k);
    }
    return *build(std::move(c), g);
}

std::vector<std::int16_t> tone_frame(std::size_t n, std::uint32_t rate) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1004.0 * i / rate));
    return s;
}

const media::CodecKind kCodecs[] = {media::CodecKind::Pcmu, media::CodecKind::G722, media::CodecKind::Opus,
                                    media::CodecKind::L16Wideband};

// One frame pair through two medias: A captures, B receives and plays. The third
// argument agrees telephone events, as a call between two phones usually does; without
// them the receiving side also runs the in-band digit detector on every frame.
void BM_FramePair(benchmark::State& state) {
    const media::CodecKind codec = kCodecs[state.range(0)];
    const int keying = static_cast<int>(state.range(1));
    const bool events = state.range(2) != 0;
    SharedCallMedia a = make(codec, keying, true, events), b = make(codec, keying, false, events);
    const std::size_t n = a->frame_samples;
    const auto frame = tone_frame(n, codec_rate(codec));
    std::vector<std::int16_t> out(n);
    std::vector<std::uint8_t> datagram(kPacketBufferBytes);
    const SocketAddress from = *SocketAddress::parse("10.0.0.1:4000");
    Instant now = Instant::from_millis(2000);
    auto step = [&] {
        auto sent = capture(*a, frame, now);
        if (sent && *sent) {
            const ByteView p = (*sent)->payload;
            std::copy(p.begin(), p.end(), datagram.begin());
            (void)receive(*b, MutableByteView(datagram.data(), p.size()), from, now);
        }
        benchmark::DoNotOptimize(playout_frame(*b, out));
        now = now.saturating_add(Duration::from_millis(20));
    };
    for (int i = 0; i < 50; ++i) step();  // past the playout buffer's start
    const std::size_t before = allocations.load();
    std::size_t frames = 0;
    for (auto _ : state) {
        step();
        ++frames;
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(frames ? frames : 1);
    state.SetLabel(std::string(keying == kPlain ? "plain" : keying == kAesCm80 ? "AES-CM-80" : "GCM-128") +
                   (events ? ", events agreed" : ", in-band digits"));
}
BENCHMARK(BM_FramePair)->ArgsProduct({{0, 1, 2, 3}, {kPlain, kAesCm80, kGcm128}, {0, 1}});

// The bare codec: encode one frame and decode it, as the media does.
void BM_BareCodec(benchmark::State& state) {
    const media::CodecKind codec = kCodecs[state.range(0)];
    auto enc = *new_codec_state(codec, 20);
    auto dec = *new_codec_state(codec, 20);
    const auto frame = tone_frame(enc.frame_samples, codec_rate(codec));
    std::vector<std::uint8_t> payload(media::kMaxPayloadBytes);
    std::vector<std::int16_t> out(enc.frame_samples);
    for (auto _ : state) {
        std::size_t len = 0;
        switch (enc.family) {
            case CodecFamily::G711: len = media::g711::encode(enc.law, frame, payload); break;
            case CodecFamily::G722: len = media::g722::encode(enc.g722_encoder, frame, payload); break;
            case CodecFamily::Opus: len = *media::codec::opus_encode(*enc.opus_encoder, frame, payload); break;
            case CodecFamily::L16:
                for (std::size_t i = 0; i < frame.size(); ++i) {
                    payload[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(frame[i]) >> 8);
                    payload[2 * i + 1] = static_cast<std::uint8_t>(frame[i] & 0xFF);
                }
                len = frame.size() * 2;
                break;
            case CodecFamily::G729: break;
        }
        const std::span<const std::uint8_t> p(payload.data(), len);
        switch (dec.family) {
            case CodecFamily::G711: media::g711::decode(dec.law, p, out); break;
            case CodecFamily::G722: media::g722::decode(dec.g722_decoder, p, out); break;
            case CodecFamily::Opus: (void)media::codec::opus_decode(*dec.opus_decoder, p, out); break;
            case CodecFamily::L16:
                for (std::size_t i = 0; i < out.size(); ++i) {
                    out[i] = static_cast<std::int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
                }
                break;
            case CodecFamily::G729: break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_BareCodec)->DenseRange(0, 3);

// Bare SRTP: protect and unprotect one 12 + 160 byte packet.
void BM_BareSrtp(benchmark::State& state) {
    const srtp::SrtpSuite suite = suite_of(static_cast<int>(state.range(0)));
    const auto info = srtp::suite_info(suite);
    srtp::SrtpParams params;
    params.suite = suite;
    auto session = srtp::new_session(
        params, srtp::new_master_key(std::vector<std::uint8_t>(info.key_length, 1), std::vector<std::uint8_t>(info.salt_length, 2)),
        params, srtp::new_master_key(std::vector<std::uint8_t>(info.key_length, 1), std::vector<std::uint8_t>(info.salt_length, 2)));
    std::vector<std::uint8_t> packet(12 + 160 + 32, 0x55);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        packet[0] = 0x80;
        packet[1] = 0;
        packet[2] = static_cast<std::uint8_t>(seq >> 8);
        packet[3] = static_cast<std::uint8_t>(seq++);
        auto n = srtp::protect_rtp(session.outbound, packet, 172);
        auto m = srtp::unprotect_rtp(session, MutableByteView(packet.data(), *n));
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_BareSrtp)->Arg(kAesCm80)->Arg(kGcm128);

// The per-call poll of a running call with nothing due.
void BM_IdlePoll(benchmark::State& state) {
    SharedCallMedia m = make(media::CodecKind::Pcmu, kAesCm80, true);
    const Instant now = Instant::from_millis(1001);
    for (auto _ : state) {
        poll_timers(*m, now);
        benchmark::DoNotOptimize(next_media_deadline(*m));
    }
}
BENCHMARK(BM_IdlePoll);

}  // namespace
