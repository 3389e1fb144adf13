// The call media controls where they reach a running call's media: digits to
// send (as events or tones), the digit detection mode, consent-tone settings
// and progress detection with any numbers the C records let through, the
// answer and codec-rate changes, between frames of audio the input writes into
// the analysers and the capture path. Beyond not crashing: a refused digit
// request queues nothing, the digit queues stay within their limit, a consent
// setting is applied exactly when its check passes, and the media's queues
// stay bounded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "engine/call_media/call_media.h"
#include "engine/session/inband.h"
#include "script.h"

namespace {

using namespace brenvo;
using namespace brenvo::call_media;
using brenvo::fuzz::Script;

void check(bool ok) {
    if (!ok) std::abort();
}

const SocketAddress kLocal = *SocketAddress::parse("10.0.0.1:4000");
const SocketAddress kFar = *SocketAddress::parse("10.0.0.2:5000");

SharedCallMedia make(std::uint8_t kind) {
    endpoint::IdentifierGenerator g{};
    MediaBuild c;
    constexpr media::CodecKind kCodecs[] = {media::CodecKind::Pcmu, media::CodecKind::Pcma, media::CodecKind::G722,
                                            media::CodecKind::Opus};
    c.codec = kCodecs[kind % 4];
    c.payload_type = media::static_payload_type(c.codec).value_or(111);
    if (kind & 4) c.event_payload_type = 101;
    c.remote = kFar;
    c.local_address = kLocal;
    c.now = Instant::from_millis(1000);
    auto built = build(std::move(c), g);
    return built ? *built : nullptr;
}

std::uint32_t number(Script& in) {
    switch (in.byte() % 4) {
        case 0: return in.byte();
        case 1: return in.byte() * 40u;
        case 2: return 0xFFFFFFFFu;
        default: return std::uint32_t{in.byte()} << 24 | std::uint32_t{in.byte()} << 8 | in.byte();
    }
}

// What the C reader passes on: region and cycles in range, a beep's shortest
// no longer than its longest; the rest any number.
ProgressConfig progress(Script& in) {
    ProgressConfig c;
    c.region = static_cast<media::ToneRegion>(in.byte() % 3);
    c.tone_cycles = 1 + in.byte() % 4;
    c.analyser.cycles = c.tone_cycles;
    if (in.byte() & 1) {
        media::AmdSettings a;
        a.max_initial_silence_ms = number(in);
        a.max_greeting_ms = number(in);
        a.silence_after_greeting_ms = number(in);
        a.max_words = number(in);
        a.min_word_ms = number(in);
        a.min_word_gap_ms = number(in);
        a.max_decision_ms = number(in);
        a.min_speech_above_floor_db = number(in);
        c.answering_machine = a;
    }
    if (in.byte() & 1) {
        media::BeepSettings b;
        b.min_ms = number(in);
        b.max_ms = number(in);
        if (b.min_ms > b.max_ms) std::swap(b.min_ms, b.max_ms);
        c.beep = b;
    }
    c.beep_window = Duration::from_millis(number(in));
    return c;
}

ConsentToneSettings consent(Script& in) {
    ConsentToneSettings s;
    if (in.byte() & 1) {
        s.length.reset();
    } else {
        s.length = Duration::from_millis(static_cast<std::int32_t>(number(in)));
    }
    s.level_dbm0 = -static_cast<std::int32_t>(in.byte() % 64) + (in.byte() & 1 ? 10 : 0);
    s.frequency_hz = number(in);
    s.interval = Duration::from_millis(static_cast<std::int32_t>(number(in)));
    s.local = in.byte() & 1;
    return s;
}

void digits(Script& in, CallMedia& m, bool as_events) {
    const std::string_view text = in.text();
    const Duration length = Duration::from_millis(static_cast<std::int32_t>(number(in)));
    const std::size_t events = m.event_queue.size(), tones = m.tones.queue.size();
    const auto queued = as_events ? send_dtmf(m, text, length) : queue_digits(m, text, length);
    if (!queued) {
        check(m.event_queue.size() == events && m.tones.queue.size() == tones);
    } else {
        check(m.event_queue.size() + m.tones.queue.size() == events + tones + *queued);
    }
    check(m.event_queue.size() <= kDigitQueueLimit && m.tones.queue.size() <= kDigitQueueLimit);
}

// A few frames of the input's audio through the analysers and the capture path.
void frames(Script& in, CallMedia& m, Instant& now) {
    const std::size_t count = 1 + in.byte() % 8;
    const std::size_t n = m.frame_samples;
    std::vector<std::int16_t> frame(n, 0);
    for (std::size_t f = 0; f < count; ++f) {
        const auto bytes = in.chunk();
        // The input's bytes repeated over the frame, so short inputs still make sound.
        for (std::size_t i = 0; i < n && !bytes.empty(); ++i) {
            frame[i] = static_cast<std::int16_t>(bytes[(2 * i) % bytes.size()] << 8 | bytes[(2 * i + 1) % bytes.size()]);
        }
        analyse_received(m, frame);
        std::vector<std::int16_t> played(n + 3, 0x5A5A);
        (void)playout_frame(m, played);
        for (std::size_t j = n; j < played.size(); ++j) check(played[j] == 0x5A5A);
        (void)capture_frame(m, frame, now);
        now = now.saturating_add(Duration::from_millis(20));
        check(m.inband.pending.size() <= kPendingInbandDigits);
        check(m.inband.recent_events.size() <= kRecentEventDigits);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script in{data, size};
    SharedCallMedia media = make(in.byte());
    if (!media) return 0;
    CallMedia& m = *media;
    Instant now = Instant::from_millis(2000);
    for (int steps = 0; !in.done() && steps < 64; ++steps) {
        switch (in.byte() % 9) {
            case 0: digits(in, m, true); break;
            case 1: digits(in, m, false); break;
            case 2: set_dtmf_mode(m, in.byte() % 3); break;
            case 3: {
                const ConsentToneSettings s = consent(in);
                const bool valid = static_cast<bool>(check_consent_tone(s));
                check(static_cast<bool>(apply_consent_tone(m, s)) == valid);
                break;
            }
            case 4: {
                const bool off = (in.byte() & 3) == 0;
                engine::session::set_progress_detector(m, off ? std::nullopt : std::optional(progress(in)));
                break;
            }
            case 5: progress_answered(m); break;
            case 6: {
                constexpr std::uint32_t kRates[] = {8000, 16000, 48000, 24000, 12000, 32000};
                configure_inband(m, kRates[in.byte() % 6], in.byte() & 1);
                break;
            }
            case 7: note_event_digit(m, "0123456789*#ABCD"[in.byte() % 16], Duration::from_millis(number(in) % 20000));
                break;
            default: frames(in, m, now); break;
        }
    }
    return 0;
}
