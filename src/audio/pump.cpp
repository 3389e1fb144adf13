/*
 * Moves audio between the devices and the calls in fixed ticks. pump_run owns the state and
 * repeats pump_tick, which applies queued commands, notes lost streams, checks each party's rate
 * and frame length, then runs capture, playout and ringer in that order. A PartySide sits between
 * a device and a party in each direction, converting the rate and queuing samples so that device
 * blocks and codec frames may differ in length. Parties that end are collected by key and removed
 * after the loops over them finish. On stop, the parties and the sink are handed back before the
 * streams are released.
 */
#include "audio/pump.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace brenvo::audio {

// ---- status ----

std::vector<std::uint64_t> PumpStatus::take_ended() {
    std::lock_guard lock(ended_mutex);
    std::vector<std::uint64_t> out;
    // Swapping empties the shared list under the lock, so a key is handed out once per time it was
    // added.
    out.swap(ended);
    return out;
}

void PumpStatus::add_ended(std::uint64_t key) {
    std::lock_guard lock(ended_mutex);
    ended.push_back(key);
}

// ---- queue ----

void SampleQueue::push(std::span<const std::int16_t> samples) {
    if (samples.empty()) return;
    // Move the live part to the front before growing, so the vector settles at
    // its working size instead of creeping.
    if (head_ > 0 && data_.size() + samples.size() > data_.capacity()) {
        const std::size_t live = size();
        // The live part can overlap its new place, which memmove allows and memcpy does not. The
        // resize after it only shrinks, so it allocates nothing.
        std::memmove(data_.data(), data_.data() + head_, live * sizeof(std::int16_t));
        data_.resize(live);
        head_ = 0;
    }
    data_.insert(data_.end(), samples.begin(), samples.end());
}

void SampleQueue::pop(std::span<std::int16_t> out) noexcept {
    // There is no bounds check: out must be no longer than size(), which callers compare first.
    std::copy_n(data_.data() + head_, out.size(), out.data());
    head_ += out.size();
    // A drained queue goes back to the start of its storage. Clearing keeps the capacity, so the
    // next push can reuse it.
    if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    }
}

void SampleQueue::clear() noexcept {
    data_.clear();
    head_ = 0;
}

// ---- sides ----

namespace {
std::uint64_t gcd64(std::uint64_t a, std::uint64_t b) {
    while (b != 0) {
        const std::uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}
}  // namespace

PartySide::PartySide(std::uint32_t in, std::uint32_t out) : in_(in), out_(out) {
    // Equal rates leave both filters empty, and push then copies samples straight to the queue.
    if (in == out) return;
    if (auto r = media::resample::create(in, out)) {
        first_ = std::move(*r);
        return;
    }
    // No single filter takes the pair (more than eight times down, or a table too
    // large): go through an intermediate rate both legs accept.
    for (std::uint32_t k = 2; k <= 8; ++k) {
        // For 96000 to 8000, twelve times down, the first middle rate tried is 16000: six to one,
        // then two to one. The product is taken in 64 bits so that it cannot wrap before the range
        // check.
        const std::uint64_t mid = std::uint64_t{out} * k;
        if (mid >= in || mid > std::numeric_limits<std::uint32_t>::max()) break;
        auto a = media::resample::create(in, static_cast<std::uint32_t>(mid));
        auto b = media::resample::create(static_cast<std::uint32_t>(mid), out);
        if (a && b) {
            first_ = std::move(*a);
            second_ = std::move(*b);
            return;
        }
    }
    // The loop above gives up at once unless the input is more than twice the output. This one
    // divides the input rate instead, so it also serves the remaining pairs; the division rounds
    // down, and a middle rate of zero ends the search.
    for (std::uint32_t k = 2; k <= 8; ++k) {
        const std::uint32_t mid = in / k;
        if (mid == 0) break;
        auto a = media::resample::create(in, mid);
        auto b = media::resample::create(mid, out);
        if (a && b) {
            first_ = std::move(*a);
            second_ = std::move(*b);
            return;
        }
    }
    // No filter or pair of filters was accepted. Push then queues silence of matching length, so
    // the party keeps its timing.
    silent_ = true;
}

void PartySide::push(std::span<const std::int16_t> samples, PumpStatus* status) {
    if (in_ == out_) {
        queue_.push(samples);
        return;
    }
    if (silent_) {
        // Silence of the length the block would have had at the output rate.
        const std::uint64_t g = gcd64(in_, out_);
        // For 44100 to 48000, g is 300 and the ratio is 160 to 147: 100 samples give 16000 / 147 =
        // 108 with 124 carried into the next block. Without the carry, the rounding would add up
        // and the queue would fall behind.
        const std::uint64_t num = samples.size() * (out_ / g) + silent_carry_;
        const std::uint64_t n = num / (in_ / g);
        silent_carry_ = num % (in_ / g);
        scratch_.assign(static_cast<std::size_t>(n), 0);
        queue_.push(scratch_);
        if (status) status->unconverted_blocks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The buffer is sized for the most the filter may need; the count it returns says how much of
    // that is real output, and only that part goes on.
    scratch_.resize(first_->output_needed(samples.size()));
    const auto made = media::resample::process(*first_, samples, scratch_);
    if (!made) return;
    std::span<const std::int16_t> produced(scratch_.data(), *made);
    if (second_) {
        scratch2_.resize(second_->output_needed(produced.size()));
        const auto made2 = media::resample::process(*second_, produced, scratch2_);
        if (!made2) return;
        produced = std::span<const std::int16_t>(scratch2_.data(), *made2);
    }
    queue_.push(produced);
}

void PartySide::reset() noexcept {
    queue_.clear();
    // The filters keep state from past samples, so clearing only the queue would let the old sound
    // leak into the next.
    if (first_) media::resample::reset(*first_);
    if (second_) media::resample::reset(*second_);
    silent_carry_ = 0;
}

// ---- ring ----

bool ring_fill(RingPlayer& ring, std::span<std::int16_t> out, std::uint32_t rate, PumpStatus* status) {
    // A new device rate rebuilds the converter and drops what it had queued, while the position in
    // the sound stays where it was.
    if (rate != ring.output_rate) {
        ring.side = PartySide(ring.rate_hz, rate);
        ring.output_rate = rate;
    }
    const std::vector<std::int16_t>& sound = *ring.sound;
    // The sound is fed in steps of 20 ms, 160 samples at 8000 Hz. The minimum of 1 keeps the loop
    // moving for rates below 50.
    const std::size_t chunk = std::max<std::size_t>(ring.rate_hz / 50, 1);
    while (ring.side.queue().size() < out.size()) {
        // With repeat set, an empty sound would otherwise go round this loop forever.
        if (sound.empty()) return false;
        if (ring.position >= sound.size()) {
            if (ring.repeat) {
                ring.position = 0;
                continue;
            }
            // At the end of a sound that does not repeat, the last samples are padded with silence
            // and still count as a filled block. The next call finds the queue empty and returns
            // false, which callers take as finished.
            const std::size_t have = ring.side.queue().size();
            if (have == 0) return false;
            ring.side.queue().pop(out.first(have));
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), std::int16_t{0});
            return true;
        }
        const std::size_t end = std::min(ring.position + chunk, sound.size());
        ring.side.push(std::span<const std::int16_t>(sound.data() + ring.position, end - ring.position), status);
        ring.position = end;
    }
    ring.side.queue().pop(out);
    return true;
}

// ---- tick ----

namespace {

std::uint32_t microphone_rate(const PumpState& s) {
    return s.microphone ? s.microphone->period_and_rate().rate_hz : s.device_rate;
}
std::uint32_t speaker_rate(const PumpState& s) {
    return s.speaker ? s.speaker->period_and_rate().rate_hz : s.device_rate;
}
Duration latency_sum(const PumpState& s) {
    Duration d;
    if (s.microphone) d = d.saturating_add(s.microphone->latency());
    if (s.speaker) d = d.saturating_add(s.speaker->latency());
    return d;
}

// A key may be in the list more than once. Only the pass that really erases a party reports it, so
// the repeat adds nothing.
void remove_parties(PumpState& s) {
    if (s.ended.empty()) return;
    for (std::uint64_t key : s.ended) {
        const auto before = s.parties.size();
        std::erase_if(s.parties, [&](const PumpParty& p) { return p.key == key; });
        if (s.parties.size() != before) s.status->add_ended(key);
    }
    s.ended.clear();
}

void add_party(PumpState& s, PumpCommand::AddParty cmd) {
    // An existing party with this key is replaced, and its removal is not reported as ended.
    std::erase_if(s.parties, [&](const PumpParty& p) { return p.key == cmd.key; });
    const std::uint32_t mic = microphone_rate(s);
    const std::uint32_t spk = speaker_rate(s);
    const auto rate = cmd.party->codec_rate();
    const auto* r = std::get_if<std::uint32_t>(&rate);
    // Starting as Ended sends a failed rate query down the same path as a failed frame query,
    // without asking an ended party for its frame length.
    std::variant<std::size_t, Ended> frame = Ended{};
    if (r) frame = cmd.party->frame_samples();
    const auto* n = std::get_if<std::size_t>(&frame);
    if (!r || !n) {
        s.status->add_ended(cmd.key);
        return;
    }
    PumpParty p;
    p.key = cmd.key;
    p.party = std::move(cmd.party);
    p.capture_meter = std::move(cmd.capture);
    p.playout_meter = std::move(cmd.playout);
    p.capture_meter->set_window(level_window(*r));
    p.playout_meter->set_window(level_window(spk));
    p.codec_rate = *r;
    p.microphone_rate = mic;
    p.speaker_rate = spk;
    p.capture = PartySide(mic, *r);
    p.playout = PartySide(*r, spk);
    p.frame.assign(*n, 0);
    p.party->set_render_delay(latency_sum(s));
    s.parties.push_back(std::move(p));
}

void set_stream(PumpState& s, PumpCommand::SetStream cmd) {
    switch (cmd.role) {
        case Role::Microphone: {
            // The old stream is released before the new one moves in. If the command carries no
            // capture stream, the role is left empty and the device rate applies.
            s.microphone.reset();
            if (auto* c = std::get_if<std::unique_ptr<CaptureStream>>(&cmd.stream)) s.microphone = std::move(*c);
            break;
        }
        case Role::Speaker: {
            s.speaker.reset();
            if (auto* r = std::get_if<std::unique_ptr<RenderStream>>(&cmd.stream)) s.speaker = std::move(*r);
            break;
        }
        case Role::Ringer: {
            s.ringer.reset();
            if (auto* r = std::get_if<std::unique_ptr<RenderStream>>(&cmd.stream)) s.ringer = std::move(*r);
            break;
        }
    }
    // A stream of the wrong kind is released here with the command.
    const std::uint32_t mic = microphone_rate(s);
    const std::uint32_t spk = speaker_rate(s);
    const Duration delay = latency_sum(s);
    for (PumpParty& p : s.parties) {
        if (mic != p.microphone_rate) {
            p.capture = PartySide(mic, p.codec_rate);
            p.microphone_rate = mic;
        }
        if (spk != p.speaker_rate) {
            p.playout = PartySide(p.codec_rate, spk);
            p.speaker_rate = spk;
            p.playout_meter->set_window(level_window(spk));
        }
        // Both directions are reset even when the rates did not change, so samples queued from the
        // previous stream are not heard on the new one.
        p.capture.reset();
        p.playout.reset();
        p.party->set_render_delay(delay);
    }
}

void apply_command(PumpState& s, PumpCommand cmd) {
    std::visit(
        [&](auto&& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, PumpCommand::AddParty>) {
                add_party(s, std::move(c));
            } else if constexpr (std::is_same_v<C, PumpCommand::RemoveParty>) {
                for (PumpParty& p : s.parties) {
                    if (p.key == c.key) {
                        p.capture_meter->reset();
                        p.playout_meter->reset();
                    }
                }
                std::erase_if(s.parties, [&](const PumpParty& p) { return p.key == c.key; });
            } else if constexpr (std::is_same_v<C, PumpCommand::SetStream>) {
                set_stream(s, std::move(c));
            } else if constexpr (std::is_same_v<C, PumpCommand::StartRing>) {
                RingPlayer ring;
                ring.sound = std::move(c.sound);
                ring.rate_hz = c.rate_hz;
                ring.repeat = c.repeat;
                // The ring starts at its own rate, passing straight through; ring_fill rebuilds
                // the side on the first block if the device runs at another rate.
                ring.output_rate = c.rate_hz;
                ring.side = PartySide(c.rate_hz, c.rate_hz);
                s.ring = std::move(ring);
            } else if constexpr (std::is_same_v<C, PumpCommand::StopRing>) {
                s.ring.reset();
            } else if constexpr (std::is_same_v<C, PumpCommand::Sync>) {
                (void)c.reply.send(Unit{});
            } else {
                s.stop = true;
            }
        },
        std::move(cmd.value));
}

void capture_step(PumpState& s) {
    // Without a microphone, one silent block of 20 ms stands in, 960 samples at 48000 Hz, so the
    // parties still send frames.
    const std::size_t n = s.microphone ? s.microphone->period_and_rate().frames : s.device_rate / 50;
    // With a microphone, this reads blocks until read returns false, catching up on whatever has
    // gathered since the last tick. Without one, the check at the bottom ends it after a single
    // block.
    for (;;) {
        s.microphone_block.assign(n, 0);
        if (s.microphone) {
            if (!s.microphone->read(s.microphone_block)) break;
        } else if (!s.parties.empty()) {
            s.status->ticks_without_microphone.fetch_add(1, std::memory_order_relaxed);
        }
        const MediaTime now = s.clock ? s.clock->now() : MediaTime{};
        for (PumpParty& p : s.parties) {
            p.capture.push(s.microphone_block, s.status.get());
            const std::size_t f = p.frame.size();
            // A zero-length frame would make the loop below run forever, since any queue holds at
            // least zero samples.
            if (f == 0) continue;
            // Blocks and frames need not line up: with 480-sample blocks and a 960-sample frame at
            // equal rates, every second block releases one frame, and any remainder waits in the
            // queue.
            while (p.capture.queue().size() >= f) {
                p.capture.queue().pop(p.frame);
                p.capture_meter->apply(p.frame, p.frame.size());
                if (p.party->capture_and_send(p.key, p.frame, now, *s.sink)) {
                    s.ended.push_back(p.key);
                    break;
                }
            }
        }
        if (!s.microphone) break;
    }
    remove_parties(s);
}

// The mix loops work on raw pointers, and the clamp is written as two selects:
// reached through the state's vectors, or through std::clamp's branches, the
// compiler kept the clamp scalar, a few thousand instructions every tick.
void add_to_mix(std::span<std::int32_t> mix, std::span<const std::int16_t> block) noexcept {
    std::int32_t* __restrict out = mix.data();
    const std::int16_t* __restrict in = block.data();
    const std::size_t n = std::min(mix.size(), block.size());
    // The sum is 32 bits wide, so tens of thousands of full-scale blocks fit before it could
    // overflow; clipping waits until everything has been added.
    for (std::size_t i = 0; i < n; ++i) out[i] += in[i];
}

void saturate_mix(std::span<const std::int32_t> mix, std::span<std::int16_t> block) noexcept {
    const std::int32_t* __restrict in = mix.data();
    std::int16_t* __restrict out = block.data();
    const std::size_t n = std::min(mix.size(), block.size());
    for (std::size_t i = 0; i < n; ++i) {
        // A sum of 40000 becomes 32767 and -40000 becomes -32768. Limiting before the cast
        // matters, as a plain cast would wrap to the opposite sign.
        const std::int32_t v = in[i] < -32768 ? -32768 : in[i];
        out[i] = static_cast<std::int16_t>(v > 32767 ? 32767 : v);
    }
}

void playout_step(PumpState& s) {
    std::size_t m = s.device_rate / 50;
    std::uint32_t r = s.device_rate;
    if (s.speaker) {
        const auto pr = s.speaker->period_and_rate();
        m = pr.frames;
        r = pr.rate_hz;
    }
    // At most two blocks are written per tick. The second lets a queue that has run low recover,
    // without one long burst.
    for (int k = 0; k < 2; ++k) {
        if (s.speaker) {
            // The first block may fill up to two periods plus the stream's extra, the second only
            // up to two periods. With m 480 and extra 960, the first is written below 1920 queued
            // and the second below 960. The sum is capped rather than allowed to wrap.
            std::uint64_t target = 2 * std::uint64_t{m};
            if (k == 0) {
                const std::uint64_t extra = s.speaker->extra_queue_target();
                target = extra > std::numeric_limits<std::uint64_t>::max() - target
                             ? std::numeric_limits<std::uint64_t>::max()
                             : target + extra;
            }
            if (s.speaker->queued() >= target) break;
        } else if (k != 0) {
            break;
        }
        s.mix.assign(m, 0);
        s.output_block.assign(m, 0);
        for (PumpParty& p : s.parties) {
            // A party that ended while filling the first block is still in the list during the
            // second, so it must be skipped here.
            if (std::find(s.ended.begin(), s.ended.end(), p.key) != s.ended.end()) continue;
            bool ended = false;
            while (p.playout.queue().size() < m) {
                if (p.frame.empty()) break;  // a zero-length frame would spin here
                if (p.party->playout(p.frame)) {
                    s.ended.push_back(p.key);
                    ended = true;
                    break;
                }
                p.playout.push(p.frame, s.status.get());
            }
            // A party that could not fill a whole block is left out of this mix, and its queued
            // samples wait for a later one.
            if (ended || p.playout.queue().size() < m) continue;
            // output_block is scratch space here: each party overwrites it in full, and
            // saturate_mix finally replaces it with the finished mix.
            p.playout.queue().pop(s.output_block);
            p.playout_meter->apply(s.output_block, s.output_block.size());
            add_to_mix(s.mix, s.output_block);
        }
        // With a ringer stream present, ringer_step plays the ring instead. Doing both would
        // advance the one ring position twice.
        if (s.ring && !s.ringer) {
            s.ring_block.assign(m, 0);
            if (ring_fill(*s.ring, s.ring_block, r, s.status.get())) {
                add_to_mix(s.mix, s.ring_block);
            } else {
                s.ring.reset();
                s.status->ring_finished.store(1);
            }
        }
        saturate_mix(s.mix, s.output_block);
        // Without a speaker, the mixed block is thrown away, but pulling it has kept the parties'
        // playout moving.
        if (s.speaker) {
            if (!s.speaker->write(s.output_block)) break;
        } else {
            if (!s.parties.empty()) s.status->ticks_without_speaker.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
    remove_parties(s);
}

void ringer_step(PumpState& s) {
    if (!s.ring || !s.ringer) return;
    const auto pr = s.ringer->period_and_rate();
    const std::uint64_t f = pr.frames;
    const std::uint64_t extra = s.ringer->extra_queue_target();
    // The sum is capped at the largest value, since a wrapped one would look like a tiny target
    // and stop the writes.
    const std::uint64_t target =
        extra > std::numeric_limits<std::uint64_t>::max() - 2 * f ? std::numeric_limits<std::uint64_t>::max() : 2 * f + extra;
    if (s.ringer->queued() >= target) return;
    for (int block = 0; block < 2; ++block) {
        // The second block is only for a queue still below two periods. With f 480 and extra 1440,
        // the first is written below 2400 queued, the second only below 960.
        if (block == 1 && s.ringer->queued() >= 2 * f) break;
        s.ring_block.assign(static_cast<std::size_t>(f), 0);
        if (!ring_fill(*s.ring, s.ring_block, pr.rate_hz, s.status.get())) {
            s.ring.reset();
            s.status->ring_finished.store(1);
            return;
        }
        if (!s.ringer->write(s.ring_block)) return;
    }
}

}  // namespace

void pump_tick(PumpState& s) {
    // 1. Commands, until empty or a stop.
    while (!s.stop) {
        auto [state, cmd] = s.commands.try_recv();
        if (state == RecvState::Empty) break;
        if (state == RecvState::Closed) {
            s.stop = true;
            break;
        }
        apply_command(s, std::move(*cmd));
    }
    // 2. Stream failures.
    if (s.microphone && s.microphone->device_lost()) s.status->failed[0].store(1);
    // These flags are only raised here. The lost stream stays in place until a SetStream command
    // replaces it.
    if (s.speaker && s.speaker->device_lost()) s.status->failed[1].store(1);
    if (s.ringer && s.ringer->device_lost()) s.status->failed[2].store(1);
    // 3. Party check.
    for (PumpParty& p : s.parties) {
        // Rate and frame length are asked again every tick because a codec change can alter both
        // during a call.
        const auto rate = p.party->codec_rate();
        const auto* r = std::get_if<std::uint32_t>(&rate);
        if (!r) {
            s.ended.push_back(p.key);
            continue;
        }
        const auto frame = p.party->frame_samples();
        const auto* n = std::get_if<std::size_t>(&frame);
        if (!n) {
            s.ended.push_back(p.key);
            continue;
        }
        if (*r != p.codec_rate) {
            p.codec_rate = *r;
            // New converters start with empty queues, so samples at the old codec rate are
            // dropped. The playout meter's window is left alone, as it follows the speaker rate.
            p.capture = PartySide(p.microphone_rate, *r);
            p.playout = PartySide(*r, p.speaker_rate);
            p.capture_meter->set_window(level_window(*r));
        }
        if (*n != p.frame.size()) p.frame.resize(*n, 0);
    }
    remove_parties(s);
    // 4 to 7.
    capture_step(s);
    playout_step(s);
    ringer_step(s);
    s.status->speaker_status.store(s.speaker ? s.speaker->status_counter() : 0, std::memory_order_relaxed);
    s.status->ticks.fetch_add(1, std::memory_order_relaxed);
}

PumpTiming PumpTiming::real() {
    PumpTiming t;
    t.now = [] { return std::chrono::steady_clock::now(); };
    t.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    return t;
}

void pump_run(PumpState s, const PumpTiming& timing, const SharedDone& done) {
    // The hook runs once, on the pump's own thread, before the first tick. The guard it returns is
    // kept until the streams are gone.
    if (s.hook) {
        s.guard = (*s.hook)();
        s.status->hook_outcome.store(static_cast<std::uint8_t>(s.guard ? HookOutcome::Guard : HookOutcome::NoGuard));
        s.hook.reset();
    } else {
        s.status->hook_outcome.store(static_cast<std::uint8_t>(HookOutcome::NoHook));
    }
    // capture_step dereferences the sink unchecked, so one must exist before the first tick.
    if (!s.sink) s.sink = std::make_unique<NullSink>();
    SteadyTime deadline = timing.now();
    while (!s.stop) {
        pump_tick(s);
        // The deadline moves on from the previous deadline, not from the wake-up time, so small
        // oversleeps do not add up. When a tick overruns, it restarts from the present, and missed
        // ticks are not replayed in a burst.
        deadline += kTick;
        const SteadyTime t = timing.now();
        if (t < deadline) {
            timing.sleep(deadline - t);
        } else {
            deadline = t;
        }
    }
    // The streams are moved aside so that the sink and parties can be sent back first, without
    // waiting for the devices to close.
    auto microphone = std::move(s.microphone);
    auto speaker = std::move(s.speaker);
    auto ringer = std::move(s.ringer);
    PumpReturn back;
    back.sink = std::move(s.sink);
    for (PumpParty& p : s.parties) back.parties.emplace_back(p.key, std::move(p.party));
    s.parties.clear();
    (void)s.returns.send(std::move(back));
    // As a parameter, the state is destroyed only when the function returns, after done is set.
    // The streams and then the guard are therefore released by hand here.
    microphone.reset();
    speaker.reset();
    ringer.reset();
    s.guard.reset();
    // Nothing the pump held of the devices is left when waiters see this.
    done->set();
}

}  // namespace brenvo::audio
