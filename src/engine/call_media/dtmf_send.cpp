// Keypad digits from the application: checked whole, then queued either as
// RFC 4733 events (when the far end agreed them) or as dual tones played into
// the audio this end sends.
#include <algorithm>

#include "base/utf8.h"
#include "engine/call_media/call_media.h"

namespace brenvo::call_media {
namespace {

// These two limits are what the errors report; the comparisons in checked_millis use their own
// literals, so change both together.
constexpr Duration kShortestDigit = Duration::from_millis(40);
constexpr Duration kLongestDigit = Duration::from_secs(10);
// Silence after each tone, which keeps two equal digits in a row distinct.
constexpr std::uint32_t kTonePauseMs = 60;
constexpr double kToneLevelDbm0 = -10.0;

// The whole text as parsed digits; the first character that is no digit refuses it.
Result<std::vector<ParsedDigit>, CallMediaError> parse_digits(std::string_view text) {
    std::vector<ParsedDigit> digits;
    std::optional<CallMediaError> error;
    std::size_t at = 0;
    while (auto digit = next_digit(text, at, error)) digits.push_back(*digit);
    if (error) return fail(std::move(*error));
    return digits;
}

// The digit's length in milliseconds, saturating, once it is within 40 ms to 10 s.
Result<std::uint32_t, CallMediaError> checked_millis(Duration duration) {
    const std::int64_t ms = duration.millis();
    if (ms <= 39) return fail(CallMediaError{CallMediaError::DigitTooShort{duration, kShortestDigit}});
    if (ms > 10000) return fail(CallMediaError{CallMediaError::DigitTooLong{duration, kLongestDigit}});
    return static_cast<std::uint32_t>(ms);
}

// Maps a parsed digit back to the 0 to 15 code that digit_value gave: kind 1 is the star, 2 the
// hash, 3 a letter and the rest a number. The letter C has value 2 and becomes 14.
std::uint8_t code_of(const ParsedDigit& d) noexcept {
    switch (d.kind) {
        case 1: return 10;
        case 2: return 11;
        case 3: return static_cast<std::uint8_t>(12 + d.value % 4);
        default: return static_cast<std::uint8_t>(d.value % 10);
    }
}

// Replaces the generator, which drops a tone under way and takes up the codec's current rate.
void reset_generator(CallMedia& media) noexcept {
    media.tones.generator = media::dtmf::new_generator(codec_rate(media.codec));
}

}  // namespace

// 255 marks a key that is no digit; valid codes stop at 15.
std::uint8_t digit_value(char32_t key) noexcept {
    if (key >= U'0' && key <= U'9') return static_cast<std::uint8_t>(key - U'0');
    if (key == U'*') return 10;
    if (key == U'#') return 11;
    if (key >= U'A' && key <= U'D') return static_cast<std::uint8_t>(12 + (key - U'A'));
    if (key >= U'a' && key <= U'd') return static_cast<std::uint8_t>(12 + (key - U'a'));
    return 255;
}

// An empty return means either the end of the text or a refusal, so callers must look at error
// once the loop ends. On success, at has moved past the digit.
std::optional<ParsedDigit> next_digit(std::string_view text, std::size_t& at, std::optional<CallMediaError>& error) {
    if (at >= text.size()) return std::nullopt;
    const std::size_t before = at;
    auto key = utf8::next_code_point(text, at);
    if (!key) {
        // An ill-formed byte is no digit either; it is reported as U+FFFD.
        at = before;
        error = CallMediaError{CallMediaError::UnknownDigit{U'\uFFFD'}};
        return std::nullopt;
    }
    const std::uint8_t code = digit_value(*key);
    if (code == 255) {
        error = CallMediaError{CallMediaError::UnknownDigit{*key}};
        return std::nullopt;
    }
    if (code <= 9) return ParsedDigit{0, code};
    if (code == 10) return ParsedDigit{1, 0};
    if (code == 11) return ParsedDigit{2, 0};
    return ParsedDigit{3, static_cast<std::uint8_t>(code - 12)};
}

// Nothing is queued unless the text, the duration and the room in the queue all pass, so a refusal
// never leaves half a number behind. Without agreed events the digits go to queue_digits, which
// makes the same checks against its own queue.
Result<std::size_t, CallMediaError> send_dtmf(CallMedia& media, std::string_view digits, Duration duration) {
    auto parsed = parse_digits(digits);
    if (!parsed) return fail(std::move(parsed.error()));
    if (!media.events_agreed) return queue_digits(media, digits, duration);
    auto ms = checked_millis(duration);
    if (!ms) return fail(std::move(ms.error()));
    if (parsed->size() + media.event_queue.size() > kDigitQueueLimit) {
        return fail(CallMediaError{CallMediaError::TooManyDigits{}});
    }
    // Timestamp units from the microseconds, so that a clock rate that does not
    // divide into milliseconds keeps its precision.
    const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.micros(), 0));
    // At 11025 Hz, 40.5 ms is 40500 microseconds and gives 446 units, where whole milliseconds
    // would give 441. The wide product cannot overflow before the division.
    const unsigned __int128 units = static_cast<unsigned __int128>(media.rtp_clock) * micros / 1000000;
    const std::uint32_t ticks = units > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(units);
    for (const ParsedDigit& d : *parsed) media.event_queue.push_back(event_entry(d.kind, d.value, ticks));
    return parsed->size();
}

Result<std::size_t, CallMediaError> queue_digits(CallMedia& media, std::string_view digits, Duration duration) {
    auto parsed = parse_digits(digits);
    if (!parsed) return fail(std::move(parsed.error()));
    auto ms = checked_millis(duration);
    if (!ms) return fail(std::move(ms.error()));
    if (parsed->size() + media.tones.queue.size() > kDigitQueueLimit) {
        return fail(CallMediaError{CallMediaError::TooManyDigits{}});
    }
    // Lengths stay in milliseconds until the digit starts, so a codec change while it waits does
    // not alter its duration.
    for (const ParsedDigit& d : *parsed) media.tones.queue.push_back(ToneDigit{code_of(d), *ms});
    return parsed->size();
}

// Drops both the waiting digits and the tone being played. Queued telephone events are not
// touched.
void stop_tones(CallMedia& media) noexcept {
    media.tones.queue.clear();
    reset_generator(media);
}

void write_tones(CallMedia& media, std::span<std::int16_t> out);

// An empty return tells the caller to send its own frame unchanged. Otherwise the span points into
// the dialler's buffer and holds only until the next call.
std::optional<std::span<const std::int16_t>> play_tones(CallMedia& media, std::span<const std::int16_t> frame) {
    ToneDialler& t = media.tones;
    // Events come first: tones wait while an event is queued or under way.
    const bool events_busy = media.events_agreed && (media.sender.phase != 2 || !media.event_queue.empty());
    const bool tones = !events_busy && !(media::dtmf::finished(t.generator) && t.queue.empty());
    // The consent beep does not wait for events: it can be added while the tones are held back.
    if (!tones && !media.consent.sent) return std::nullopt;
    t.frame.assign(frame.begin(), frame.end());  // the frame's length is fixed: no allocation after the first
    if (tones) write_tones(media, t.frame);
    add_sent_beep(media, t.frame);
    return std::span<const std::int16_t>(t.frame);
}

// Fills the frame piece by piece, so one digit may end and the next begin inside it. When the
// queue runs out, the rest of the frame keeps the audio it came with.
void write_tones(CallMedia& media, std::span<std::int16_t> out) {
    ToneDialler& t = media.tones;
    const std::uint32_t rate = codec_rate(media.codec);
    // A tone begun at another rate is abandoned, since its sample counts no longer fit.
    if (t.generator.rate != rate) reset_generator(media);
    std::size_t at = 0;
    while (at < out.size()) {
        if (media::dtmf::finished(t.generator)) {
            if (t.queue.empty()) break;
            const ToneDigit next = t.queue.front();
            t.queue.pop_front();
            // At 8000 Hz a 100 ms digit becomes 800 samples, followed by a pause of 480.
            const std::uint64_t tone = std::uint64_t{next.ms} * rate / 1000;
            const std::uint64_t pause = std::uint64_t{kTonePauseMs} * rate / 1000;
            (void)media::dtmf::start_tone(t.generator, next.code, kToneLevelDbm0, kToneLevelDbm0,
                                          static_cast<std::uint32_t>(std::min<std::uint64_t>(tone, 0xFFFFFFFFULL)),
                                          static_cast<std::uint32_t>(pause));
            // Tests the generator again before rendering, so a digit that leaves it finished is
            // passed over.
            continue;
        }
        // The loop relies on render to advance while the generator is unfinished.
        at += media::dtmf::render(t.generator, out.subspan(at));
    }
}

}  // namespace brenvo::call_media
