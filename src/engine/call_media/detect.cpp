// In-band detection on the audio a call receives: keypad digits, call-progress
// tones, who answered and a machine's beep. The detectors give per-hop or
// per-block decisions; here they are joined into digits, bursts and beeps,
// dated by the analysis clock (a base instant plus the samples analysed since)
// and queued as media events.
#include <algorithm>
#include <cmath>

#include "engine/call_media/call_media.h"

namespace brenvo::call_media {
namespace {

constexpr std::string_view kKeys = "0123456789*#ABCD";
// An event and an in-band detection of the same key this close are one key press.
constexpr Duration kSameKeyWindow = Duration::from_millis(60);

// Analysis runs at just two rates: 48000 is brought down to 16000, and 8000 stays. Elsewhere a
// rate of 16000 therefore selects the wideband detectors.
std::uint32_t analysis_rate_for(std::uint32_t rate) noexcept { return rate == 8000 ? 8000 : 16000; }

Duration samples_as_duration(double samples, std::uint32_t rate) noexcept {
    if (samples <= 0 || rate == 0) return Duration::zero();
    const double ns = samples * 1e9 / rate;
    // Converting a double beyond the 64-bit range is undefined, so the limit sits just under 2^63
    // nanoseconds. In the normal case 480 samples at 16000 give 30 ms.
    if (ns >= 9.2e18) return Duration::max();
    return Duration::from_nanos(static_cast<std::int64_t>(ns));
}

// Drops or creates the DTMF detector by the mode and the negotiation.
void apply_digit_rule(InbandAnalysers& in) {
    // Digits still waiting go with the detector, or they would be reported after the rule had
    // turned them off. Where detection stays on, an existing tracker is kept, so a key being held
    // is not cut in two.
    if (in.mode == kDigitsNever || (in.mode == kDigitsWithoutEvents && in.events_agreed)) {
        in.dtmf.reset();
        in.pending.clear();
    } else if (!in.dtmf) {
        in.dtmf = DigitTracker{media::inband::new_dtmf_detector(in.rate == 16000), {}, 0, 0};
    }
}

// ---- digits ----

void close_digit(InbandAnalysers& in) {
    DigitTracker& t = *in.dtmf;
    // A key shorter than the minimum tone is dropped without a report. The tracker is cleared in
    // both cases, ready for the next key; `in.dtmf` must be set.
    if (t.key && t.end > t.start && t.end - t.start >= t.detector.settings.min_tone) {
        report_inband_digit(in, *t.key, static_cast<double>(t.start), static_cast<double>(t.end));
    }
    t.key.reset();
    media::inband::track_dtmf(t.detector, std::nullopt);
}

// Joins hop decisions into key presses. A consistent hit on the same key extends it, another hit
// closes it and opens a new one, and silence closes it once min_gap samples have passed, so a
// short dropout does not split a press.
void run_dtmf(InbandAnalysers& in, std::span<const std::int16_t> x) {
    DigitTracker& t = *in.dtmf;
    // Positions count from `consumed`, which analyse_received moves on after the detectors have
    // run, so here it is still the position of the frame's first sample.
    std::uint64_t position = in.consumed;
    while (!x.empty()) {
        const auto pushed = media::inband::push_samples(t.detector.bank, x);
        x = x.subspan(pushed.taken);
        position += pushed.taken;
        if (!pushed.hop_completed) continue;
        const auto hit = media::inband::detect_dtmf(t.detector);
        if (hit && t.key && hit->key == *t.key && media::inband::dtmf_consistent(t.detector, *hit)) {
            t.end = position;
            media::inband::track_dtmf(t.detector, hit);
            continue;
        }
        if (hit) {
            if (t.key) close_digit(in);
            // The first hop that hears a key has the tone across its whole window.
            const std::uint64_t window = t.detector.bank.window;
            t.key = hit->key;
            // With a window of 400, a first hit at position 1000 dates the start to 600. Before a
            // whole window has passed the start is 0, as the unsigned subtraction would wrap.
            t.start = position > window ? position - window : 0;
            t.end = position;
            media::inband::track_dtmf(t.detector, hit);
            continue;
        }
        // `t.end` stays at the last hop that heard the key, so the difference is the silence since
        // then, and the gap does not count towards the digit's length.
        if (t.key && position - t.end >= t.detector.settings.min_gap) close_digit(in);
    }
}

// ---- progress ----

engine::MediaEventKinds::Progress tone_event(const InbandAnalysers& in, const media::ProgressReport& r) {
    engine::MediaEventKinds::Progress p;
    p.at = analysis_instant(in, r.at);
    // Shifted by one from the tone kind's enum value; progress_lane takes the one off again.
    p.tone = static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.kind) + 1);
    if (r.kind == media::ToneKind::SpecialInformation) {
        p.what = engine::ProgressWhat::SpecialInformation;
        for (std::size_t i = 0; i < 3; ++i) {
            // Raised to 0 first, since a negative value would turn into a huge unsigned one.
            p.sit_hz[i] = static_cast<std::uint32_t>(std::lround(std::max(r.frequencies[i], 0.0)));
            p.sit_length[i] = Duration::from_millis(r.durations_ms[i]);
        }
    } else {
        p.what = engine::ProgressWhat::Tone;
    }
    return p;
}

using Progress = engine::MediaEventKinds::Progress;

// Gives a finding its slot in `found`: tones 1 to 5 go to lanes 0 to 4, followed by one lane for
// each other sort of finding. The highest index is 7, so the lane count must be at least eight. A
// tone number outside 1 to 5 shares lane 0.
std::size_t progress_lane(const Progress& p) noexcept {
    switch (p.what) {
        case engine::ProgressWhat::Tone:
            return p.tone >= 1 && p.tone <= 5 ? std::size_t{p.tone} - 1 : 0;
        case engine::ProgressWhat::SpecialInformation:
            return 5;
        case engine::ProgressWhat::AnsweredBy:
            return 6;
        case engine::ProgressWhat::Beep:
            return 7;
    }
    return 0;
}

// A verdict of a person or a machine outweighs a verdict that is not sure;
// every other finding stands alone in its lane.
std::uint8_t progress_strength(const Progress& p) noexcept {
    return p.what == engine::ProgressWhat::AnsweredBy && p.verdict != 3 ? 2 : 1;
}

// Keeps a finding of the frame being analysed for the delay line. Each lane
// finds at most one thing in a frame (a tone is reported once per run of its
// cadence, a verdict and a beep once per answer); should two ever meet, the
// stronger is kept, the earlier of two equals.
void collect(ProgressDetector& d, const Progress& p) {
    media::LaneResult<Progress>& slot = d.found[progress_lane(p)];
    const std::uint8_t strength = progress_strength(p);
    // An empty slot must have strength 0, or a first finding of strength 1 would be turned away.
    if (strength <= slot.strength) return;
    slot.strength = strength;
    slot.value = p;
}

void queue_used(CallMedia& media, std::span<const std::optional<Progress>> left) {
    for (const auto& p : left) {
        if (p) queue_event(media, MediaEvent{*p});
    }
}

// The frame's findings go into the delay line; what leaves it is reported.
void pass_results(CallMedia& media, ProgressDetector& d) {
    // Called for frames without findings too, because the delay is counted in frames. The slots
    // are then cleared so that a finding does not enter the line twice.
    const auto left = media::inband::delay_results(d.results, std::span<const media::LaneResult<Progress>>(d.found));
    d.found = {};
    if (left) queue_used(media, *left);
}

void deliver(const InbandAnalysers& in, ProgressDetector& d, const media::ProgressReports& reports) {
    for (std::size_t i = 0; i < reports.count; ++i) collect(d, tone_event(in, reports.items[i]));
}

// Joins hop decisions into bursts. `time` is the position where the hop ends; the decision is
// credited to one hop's length around the window's middle. With window 640, hop 160 and time 1600
// that is 1200 to 1360, and the next hop carries on from 1360.
void tone_hop(CallMedia& media, ProgressDetector& d, double time) {
    media::ProgressAnalyser& a = d.analyser;
    const double centre = time - static_cast<double>(a.tones.window) / 2;
    const double half_hop = static_cast<double>(a.tones.hop) / 2;
    const auto decision = media::inband::detect_tone(a);
    // Silence or another shape ends the burst. It goes to the cadence tracker before a new one is
    // opened, so the tracker meets bursts and gaps in the order they were heard.
    if (d.burst && (!decision || decision->index != *d.burst)) {
        media::ProgressReports out;
        media::inband::track_cadence(a, media::ToneBurst{*d.burst, d.burst_start, d.burst_end}, out);
        deliver(media.inband, d, out);
        d.burst.reset();
    }
    if (!decision) return;
    if (!d.burst) {
        d.burst = decision->index;
        d.burst_start = centre - half_hop;
        d.continuous_reported = false;
        media::inband::push_gap(a, decision->index, d.burst_start);
    }
    d.burst_end = centre + half_hop;
    // Milliseconds become samples: 2000 ms at 16 samples per ms is 32000.
    const double continuous = static_cast<double>(d.config.analyser.continuous_ms) * a.samples_per_ms;
    if (!d.continuous_reported && d.burst_end - d.burst_start >= continuous) {
        for (std::size_t e = 0; e < a.table.size(); ++e) {
            // A steady tone has no cadence to complete and may go on without end, so it is
            // reported while still sounding. The entry must have this shape and an empty cadence,
            // and its `reported` flag keeps a later burst from reporting it again.
            if (a.entry_shape[e] == *d.burst && a.table[e].cadence.empty() && !a.reported[e]) {
                a.reported[e] = true;
                media::ProgressReports out;
                out.add({a.table[e].kind, d.burst_start, {}, {}});
                deliver(media.inband, d, out);
            }
        }
        // Set whether or not an entry matched, so the table is searched once per burst.
        d.continuous_reported = true;
    }
}

void sit_hop(CallMedia& media, ProgressDetector& d, double time) {
    media::ProgressAnalyser& a = d.analyser;
    const double centre = time - static_cast<double>(a.sit.window) / 2;
    // The short window turns positive once a band fills most of it; a quarter
    // window more on each side puts the segment's edges back.
    const double half_hop = static_cast<double>(a.sit.hop) / 2 + static_cast<double>(a.sit.window) / 4;
    const auto decision = media::inband::detect_sit_band(a);
    if (d.band && (!decision || decision->index != *d.band)) {
        media::ProgressReports out;
        media::inband::track_sit_segment(a, media::SitSegment{*d.band, d.band_start, d.band_end}, out);
        deliver(media.inband, d, out);
        // Kept after the band is closed, because the silence that follows is measured from here.
        d.last_sit_end = d.band_end;
        d.band.reset();
    }
    if (!decision) {
        const double gap = static_cast<double>(d.config.analyser.sit_gap_ms) * a.samples_per_ms;
        // Silence longer than the allowed gap gives up a sequence under way, so that segments far
        // apart are not joined into one signal.
        if (a.sit_seen > 0 && centre - d.last_sit_end > gap) media::inband::reset(a);
        return;
    }
    if (!d.band) {
        d.band = decision->index;
        d.band_start = centre - half_hop;
    }
    d.band_end = centre + half_hop;
}

void run_tones(CallMedia& media, ProgressDetector& d, std::span<const std::int16_t> samples) {
    const double origin = static_cast<double>(media.inband.consumed);
    // The two banks have windows and hops of their own, so each walks the whole frame separately
    // from the same starting position.
    for (int bank = 0; bank < 2; ++bank) {
        media::InbandAnalyser& analyser = bank == 0 ? d.analyser.tones : d.analyser.sit;
        auto x = samples;
        double time = origin;
        while (!x.empty()) {
            const auto pushed = media::inband::push_samples(analyser, x);
            x = x.subspan(pushed.taken);
            time += static_cast<double>(pushed.taken);
            if (!pushed.hop_completed) continue;
            if (bank == 0) {
                tone_hop(media, d, time);
            } else {
                sit_hop(media, d, time);
            }
        }
    }
}

void run_amd(CallMedia& media, ProgressDetector& d, std::span<const std::int16_t> x) {
    // After a verdict the detector gets no more audio, so there is one verdict until
    // progress_answered or a rebuild starts afresh.
    if (!d.amd || d.verdict_given) return;
    const media::AmdDecision decision = media::amd::push(*d.amd, x);
    if (!decision.verdict) return;
    d.verdict_given = true;
    const InbandAnalysers& in = media.inband;
    engine::MediaEventKinds::Progress p;
    p.what = engine::ProgressWhat::AnsweredBy;
    // Verdict and reason are both sent as the enum value plus one; progress_strength relies on
    // this when it compares with 3.
    p.verdict = static_cast<std::uint8_t>(static_cast<std::uint8_t>(*decision.verdict) + 1);
    p.reason = static_cast<std::uint8_t>(static_cast<std::uint8_t>(decision.reason) + 1);
    // `elapsed` counts from where this detector started. Started at 16000 with 24000 elapsed, at a
    // rate of 16000, the verdict is dated 2.5 s after the base.
    p.at = analysis_instant(in, static_cast<double>(d.started) + decision.elapsed);
    p.initial_silence = Duration::from_millis(decision.initial_silence_ms);
    p.greeting = Duration::from_millis(decision.greeting_ms);
    p.words = decision.words;
    collect(d, p);
    if (*decision.verdict == media::AmdVerdict::Machine && d.beep) {
        d.beep_listening = true;
        // The window starts at the end of this frame, and `consumed` does not include the frame
        // yet. A window of 30 s at 16000 adds 30000 * 16 = 480000 samples.
        d.beep_until = in.consumed + x.size() +
                       static_cast<std::uint64_t>(std::max<std::int64_t>(d.config.beep_window.millis(), 0)) *
                           (in.rate / 1000);
    }
}

void close_beep(CallMedia& media, ProgressDetector& d) {
    if (!d.in_beep) return;
    d.in_beep = false;
    const media::BeepDetector& b = *d.beep;
    const double block_ms = static_cast<double>(b.block) * 1000.0 / b.rate;
    // The length is counted in whole blocks: 15 blocks of 160 samples at 8000 make 300 ms.
    const double length_ms = static_cast<double>(d.beep_blocks) * block_ms;
    // A tone too short or too long is dropped, but listening goes on, so a real beep may still
    // follow it.
    if (length_ms < b.settings.min_ms || length_ms > b.settings.max_ms) return;
    engine::MediaEventKinds::Progress p;
    p.what = engine::ProgressWhat::Beep;
    p.at = analysis_instant(media.inband, static_cast<double>(d.beep_start));
    // The mean over the blocks. The count is at least 1 here, since run_beep adds a block as soon
    // as it opens a beep.
    p.frequency_hz = static_cast<std::uint32_t>(std::lround(d.beep_sum / static_cast<double>(d.beep_blocks)));
    p.length = Duration::from_micros(static_cast<std::int64_t>(length_ms * 1000));
    collect(d, p);
    d.beep_listening = false;  // one beep per verdict
}

void run_beep(CallMedia& media, ProgressDetector& d, std::span<const std::int16_t> x) {
    if (!d.beep || !d.beep_listening) return;
    media::BeepDetector& b = *d.beep;
    std::uint64_t position = media.inband.consumed;
    for (const std::int16_t sample : x) {
        ++position;
        if (!media::beep::update(b, sample)) continue;
        const media::BeepBlock block = media::beep::decide(b);
        // `position` has already moved past the block's last sample, so taking off the block
        // length gives its first.
        const std::uint64_t block_start = position - b.block;
        // The frequency is compared with the block before, not with the mean: with a stability of
        // 0.05, a step of more than 50 Hz from 1000 Hz ends the beep. If the ended one was not
        // reported, this same block may open the next.
        if (d.in_beep &&
            (!block.tone || std::abs(block.frequency - d.beep_previous) > b.settings.stability * d.beep_previous)) {
            close_beep(media, d);
            if (!d.beep_listening) return;
        }
        if (block.tone) {
            if (!d.in_beep) {
                d.in_beep = true;
                d.beep_sum = 0;
                d.beep_blocks = 0;
                d.beep_start = block_start;
            }
            d.beep_sum += block.frequency;
            ++d.beep_blocks;
            d.beep_previous = block.frequency;
        } else if (position >= d.beep_until) {
            d.beep_listening = false;  // the window ran out with no beep under way
            return;
        }
    }
}

void report_due_digits(CallMedia& media) {
    InbandAnalysers& in = media.inband;
    const Instant now = analysis_instant(in, static_cast<double>(in.consumed));
    // The wait until `due` leaves time for an event of the same key to arrive, in which case
    // note_event_digit takes the digit back out of the queue.
    while (!in.pending.empty() && in.pending.front().due <= now) {
        // Copied before the pop, which destroys the queue's element.
        const PendingDigit d = in.pending.front();
        in.pending.pop_front();
        const std::uint8_t code = digit_value(static_cast<unsigned char>(d.digit));
        // A value of 255 from digit_value means no code, and the event then carries 0.
        queue_event(media, MediaEvent{MediaEvent::DigitReceived{d.digit, code == 255 ? std::uint8_t{0} : code,
                                                                d.end.duration_since(d.start),
                                                                engine::DigitSource::InBand}});
    }
}

}  // namespace

Instant analysis_instant(const InbandAnalysers& in, double position) noexcept {
    // Turns a sample position into a time: 48000 at a rate of 16000 is 3 s after the base. A
    // position has meaning just with the base and rate it was counted under.
    return in.base.saturating_add(samples_as_duration(position, in.rate));
}

// Reads the rate and the clock from `in`, so both must be up to date before the call. The tone
// cycles in the configuration replace the ones in its analyser settings.
ProgressDetector new_progress_detector(const InbandAnalysers& in, const ProgressConfig& config) {
    const bool wideband = in.rate == 16000;
    media::ProgressSettings settings = config.analyser;
    settings.cycles = config.tone_cycles;
    ProgressDetector d;
    d.config = config;
    d.analyser = media::inband::new_analyser(wideband, media::inband::tone_table(config.region), settings);
    if (config.answering_machine) d.amd = media::amd::new_detector(wideband, *config.answering_machine);
    if (config.beep) {
        d.beep = media::beep::new_detector(wideband, *config.beep);
        // Without a verdict to wait for, the beep is listened for from the start.
        d.beep_listening = !config.answering_machine;
        d.beep_until = in.consumed + static_cast<std::uint64_t>(std::max<std::int64_t>(config.beep_window.millis(), 0)) *
                                         (in.rate / 1000);
    }
    d.started = in.consumed;
    d.results = media::inband::new_delay_line<Progress>(config.result_delay_frames, kProgressLanes);
    return d;
}

void drain_progress_results(CallMedia& media) {
    if (!media.inband.progress) return;
    ProgressDetector& d = *media.inband.progress;
    while (const auto left = media::inband::drain_results(d.results)) queue_used(media, *left);
}

void progress_answered(CallMedia& media) {
    InbandAnalysers& in = media.inband;
    // Acts on the first answer alone; a second call would throw away the greeting heard so far.
    if (!in.progress || in.progress->answered) return;
    ProgressDetector& d = *in.progress;
    d.answered = analysis_instant(in, static_cast<double>(in.consumed));
    if (!d.config.answering_machine) {
        d.amd.reset();
        // With no answering machine detection there is no verdict for the beep to wait for, so its
        // listening goes on undisturbed.
        return;
    }
    // What played before the answer (ringback, early announcements) is not the
    // greeting: the verdict is made on what follows, and the beep waits for it.
    d.amd = media::amd::new_detector(in.rate == 16000, *d.config.answering_machine);
    d.started = in.consumed;
    d.verdict_given = false;
    if (d.beep) {
        d.beep_listening = false;
        d.in_beep = false;
    }
}

// The first call starts the analysis clock at the media epoch. A later call with another rate
// restarts it along with what depends on the rate, and one with the same rate just renews the
// digit rule.
void configure_inband(CallMedia& media, std::uint32_t rate, bool events_agreed) {
    InbandAnalysers& in = media.inband;
    if (!in.configured) {
        in.configured = true;
        in.base = media.epoch;
        in.consumed = 0;
        in.codec_rate = rate;
        in.rate = analysis_rate_for(rate);
    } else if (rate != in.codec_rate) {
        // Must come before the lines below, as it needs the old count and the old rate. After
        // 80000 samples at 8000 the base moves on by 10 s and the count returns to 0, so time runs
        // on without a jump.
        in.base = analysis_instant(in, static_cast<double>(in.consumed));
        in.consumed = 0;
        in.codec_rate = rate;
        in.rate = analysis_rate_for(rate);
        // Built for the old pair of rates; analyse_received makes a new one when it needs it.
        in.resampler.reset();
        in.analysed.clear();
        if (in.progress) {
            // Found on audio already played: reported, not lost with the old detector.
            drain_progress_results(media);
            // Carried over to the new detector, or the next progress_answered would take the call
            // as just answered and start the verdict again.
            const auto answered = in.progress->answered;
            in.progress = new_progress_detector(in, in.progress->config);
            in.progress->answered = answered;
        }
        in.dtmf.reset();  // rebuilt below at the new rate
        stop_tones(media);
        // Beeps are rebuilt just where they were running. start_consent_beeps takes its rate from
        // `media.codec`, so the new codec must be in place before this call.
        if (media.consent.sent || media.consent.local) start_consent_beeps(media);
    }
    in.events_agreed = events_agreed;
    apply_digit_rule(in);
}

void set_dtmf_mode(CallMedia& media, std::uint8_t mode) {
    InbandAnalysers& in = media.inband;
    // The detector is built for the analysis rate, so the clock and rate must be set up first.
    if (!in.configured) configure_inband(media, codec_rate(media.codec), media.events_agreed);
    in.mode = mode;
    apply_digit_rule(in);
}

void report_inband_digit(InbandAnalysers& in, std::uint8_t index, double start, double end) {
    // An index outside the sixteen keys is ignored.
    if (index >= kKeys.size()) return;
    const char digit = kKeys[index];
    const Instant from = analysis_instant(in, start);
    const Instant to = analysis_instant(in, end);
    // Widened by 60 ms on both sides. For a tone from 1000 to 1080 ms, an event of the same key
    // starting at 1130 is the same press, while one that ended at 930 is not.
    const Instant earliest = from.saturating_sub(kSameKeyWindow);
    const Instant latest = to.saturating_add(kSameKeyWindow);
    for (const EventDigit& e : in.recent_events) {
        if (e.digit == digit && e.end >= earliest && e.start <= latest) return;  // already reported as an event
    }
    // The queue is bounded: when it is full, the oldest waiting digit makes room and is not
    // reported.
    if (in.pending.size() >= kPendingInbandDigits) in.pending.pop_front();
    in.pending.push_back(PendingDigit{from, to, digit, to.saturating_add(kInbandHoldOff)});
}

// The other half of the check in report_inband_digit. That one covers the event arriving first,
// this one the tone being detected first, so one press gives one digit in either order.
void note_event_digit(CallMedia& media, char digit, Duration held) {
    InbandAnalysers& in = media.inband;
    if (in.recent_events.size() >= kRecentEventDigits) in.recent_events.pop_front();
    // The event is taken to end when the last RTP packet arrived, and its start is reckoned back
    // by the time the key was held.
    const Instant end = media.last_rtp_arrival;
    in.recent_events.push_back(EventDigit{end.saturating_sub(held), end, digit});
    // An in-band detection of the same key still waiting is that key too.
    const Instant earliest_end = end.saturating_sub(held).saturating_sub(kSameKeyWindow);
    const Instant latest_start = end.saturating_add(kSameKeyWindow);
    brenvo::erase_if(in.pending, [&](const PendingDigit& p) {
        return p.digit == digit && p.end >= earliest_end && p.start <= latest_start;
    });
}

void analyse_received(CallMedia& media, std::span<const std::int16_t> frame) {
    InbandAnalysers& in = media.inband;
    if (!in.configured) configure_inband(media, codec_rate(media.codec), media.events_agreed);
    // Waiting digits alone are enough to go on, since they come due by the clock moved on below.
    if (!in.dtmf && !in.progress && in.pending.empty()) return;
    std::span<const std::int16_t> x = frame;
    std::size_t advanced = frame.size();
    if (in.codec_rate != in.rate) {
        // The fixed-size form writes through the resampler's own block, sized
        // here for the frame (a longer frame gets a resampler of its own).
        if (!in.resampler || in.resampler->sized_output.size() < in.resampler->output_needed(frame.size())) {
            in.resampler = media::resample::create_sized(in.codec_rate, in.rate, frame.size());
        }
        // 960 samples at 48000 become 320 at 16000. The clock moves by this count, because
        // positions are in samples at the analysis rate.
        const std::size_t n = frame.size() * in.rate / std::max<std::uint32_t>(in.codec_rate, 1);
        in.analysed.resize(n);
        advanced = n;
        if (in.resampler) {
            media::resample::process_fixed(*in.resampler, frame, in.analysed);
            x = in.analysed;
        } else {
            x = {};  // unanalysed, the clock still moves
        }
    }
    if (!x.empty()) {
        if (in.dtmf) run_dtmf(in, x);
        if (in.progress) {
            // The order matters: run_amd may start the listening that run_beep then does in this
            // same frame, and pass_results comes last to take up what the three have found.
            ProgressDetector& d = *in.progress;
            run_tones(media, d, x);
            run_amd(media, d, x);
            run_beep(media, d, x);
            pass_results(media, d);
        }
    }
    // Moved on after the detectors, which count from the frame's start, and before the due digits,
    // which are judged by the new time. The sum stops at the largest value instead of wrapping.
    in.consumed = in.consumed > ~std::uint64_t{0} - advanced ? ~std::uint64_t{0} : in.consumed + advanced;
    report_due_digits(media);
}

}  // namespace brenvo::call_media
