#include "ffi/audio/link.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/call_media/frame_guard.h"
#include "engine/session/mix_pair.h"
#include "ffi/frame.h"
#include "ffi/media/conference_entry.h"
#include "ffi/stack/audio_depth.h"
#include "ffi/stack/events.h"
#include "ffi/stack/stack.h"

namespace brenvo::ffi::audio_link {
namespace {

namespace lc = local_conference;

audio::MediaTime media_time_of(Instant at) noexcept {
    const std::uint64_t ns = at.nanos();
    return audio::MediaTime{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

Instant instant_of(audio::MediaTime t) noexcept {
    return Instant::from_nanos(sat_add_u64(sat_mul_u64(t.seconds, 1'000'000'000), t.nanos));
}

// ---- the application's audio transmit callback ----

class TransmitSink final : public audio::PacketSink {
public:
    TransmitSink(BrenvoAudioTransmitCallback callback, void* user_data) : callback_(callback), user_data_(user_data) {}

    void send(std::uint64_t key, const audio::Packet& packet) override {
        // The text is kept for the next packet to the same place, so the steady
        // flow of a call writes no text and allocates nothing.
        if (!text_for_ || *text_for_ != packet.destination) {
            text_ = packet.destination.to_string();
            text_for_ = packet.destination;
        }
        brenvo_audio_transmit_t record{};
        record.size = sizeof record;
        record.call = key;
        record.protocol = static_cast<std::uint32_t>(packet.transport);
        record.reserved = 0;
        record.destination = text_.c_str();
        record.destination_len = text_.size();
        record.payload = packet.payload.data();
        record.payload_len = packet.payload.size();
        const stack::AudioTransmitScope scope;
        callback_(&record, user_data_);
    }

private:
    BrenvoAudioTransmitCallback callback_;
    void* user_data_;
    std::string text_;
    std::optional<SocketAddress> text_for_;
};

class StackClock final : public audio::MediaClock {
public:
    explicit StackClock(std::shared_ptr<const stack::SharedClock> clock) : clock_(std::move(clock)) {}
    audio::MediaTime now() const override { return media_time_of(clock_->now()); }

private:
    std::shared_ptr<const stack::SharedClock> clock_;
};

// ---- a call's media ----

// The media behind the call bridge's weak reference. `media_` is only used while
// the bridge holds a strong reference from that weak one, which shares the
// ownership of the call's media.
class CallMediaPort final : public audio::MediaPort {
public:
    explicit CallMediaPort(call_media::CallMedia* media) : media_(media) {}

    bool enter_frame() override { return call_media::enter_frame(media_); }
    void leave_frame() override { call_media::leave_frame(media_); }
    std::mutex& lock() override { return media_->mutex; }
    bool ended() const override { return media_->ended; }
    media::CodecKind codec() const override { return media_->codec; }
    std::size_t frame_samples() const override {
        return static_cast<std::size_t>(std::min<std::uint64_t>(media_->frame_samples, std::numeric_limits<std::size_t>::max()));
    }
    void set_render_delay(Duration delay) override { media_->render_delay = delay; }
    bool has_echo_reference() const override { return media_->processor.has_value(); }
    void set_echo_delay_samples(std::uint64_t samples) override { media_->processor->delay_samples = samples; }

    audio::CaptureOutcome capture_frame(std::span<const std::int16_t> frame, audio::MediaTime now,
                                        audio::Packet& out) override {
        auto sent = call_media::capture_frame(*media_, frame, instant_of(now));
        if (!sent) return audio::CaptureOutcome::Error;
        if (!*sent || !(*sent)->destination) return audio::CaptureOutcome::Nothing;
        const call_media::MediaDatagram& d = **sent;
        out.payload.assign(d.payload.begin(), d.payload.end());
        out.destination = *d.destination;
        out.transport = d.transport == 0   ? audio::PacketTransport::Udp
                        : d.transport == 1 ? audio::PacketTransport::Tcp
                                           : audio::PacketTransport::Tls;
        return audio::CaptureOutcome::Packet;
    }
    void playout_frame(std::span<std::int16_t> out) override { (void)call_media::playout_frame(*media_, out); }

private:
    call_media::CallMedia* media_;
};

// The call bridge over a port of its own, whose weak reference expires with the
// call's media.
class MediaBridge final : public audio::AudioHostBridge {
public:
    explicit MediaBridge(const call_media::SharedCallMedia& media)
        : port_(std::make_unique<CallMediaPort>(media.get())),
          inner_(std::weak_ptr<audio::MediaPort>(std::shared_ptr<audio::MediaPort>(media, port_.get()))) {}

    std::variant<std::uint32_t, audio::Ended> codec_rate() override { return inner_.codec_rate(); }
    std::variant<std::size_t, audio::Ended> frame_samples() override { return inner_.frame_samples(); }
    std::variant<std::optional<audio::Packet>, audio::Ended> capture(std::span<const std::int16_t> frame,
                                                                     audio::MediaTime now) override {
        return inner_.capture(frame, now);
    }
    bool playout(std::span<std::int16_t> buffer) override { return inner_.playout(buffer); }
    bool capture_and_send(std::uint64_t key, std::span<const std::int16_t> frame, audio::MediaTime now,
                          audio::PacketSink& sink) override {
        return inner_.capture_and_send(key, frame, now, sink);
    }
    void set_render_delay(Duration delay) override { inner_.set_render_delay(delay); }

private:
    std::unique_ptr<CallMediaPort> port_;
    audio::CallBridge inner_;
};

// ---- a joined pair ----

// Two joined calls as one party: each frame of the microphone goes to the pair's
// mix (each call hears this end and the other call), and this end hears the sum
// of both far ends. The party runs under the first call's handle; the second
// call's packets leave under its own.
class PairBridge final : public audio::AudioHostBridge {
public:
    PairBridge(const call_media::SharedCallMedia& first, BrenvoHandle second_handle,
               const call_media::SharedCallMedia& second)
        : first_(first), second_(second), second_handle_(second_handle) {}

    std::variant<std::uint32_t, audio::Ended> codec_rate() override {
        auto a = first_.lock();
        if (!a || !second_.lock()) return audio::Ended{};
        const std::lock_guard<std::mutex> lock(a->mutex);
        if (a->ended) return audio::Ended{};
        return call_media::codec_rate(a->codec);
    }
    std::variant<std::size_t, audio::Ended> frame_samples() override {
        auto a = first_.lock();
        if (!a || !second_.lock()) return audio::Ended{};
        const std::lock_guard<std::mutex> lock(a->mutex);
        if (a->ended) return audio::Ended{};
        return static_cast<std::size_t>(std::min<std::uint64_t>(a->frame_samples, kMaxFrame));
    }
    // The pump always sends through the sink; this form is not used for a pair.
    std::variant<std::optional<audio::Packet>, audio::Ended> capture(std::span<const std::int16_t>,
                                                                     audio::MediaTime) override {
        return std::optional<audio::Packet>{};
    }
    // The mix of both far ends from the pair's last frame, oldest first; silence
    // before the first.
    bool playout(std::span<std::int16_t> buffer) override {
        if (first_.expired() || second_.expired()) return true;
        std::fill(buffer.begin(), buffer.end(), std::int16_t{0});
        if (heard_count_ == 0) return false;
        const auto& block = heard_[heard_first_];
        std::copy_n(block.begin(), std::min(buffer.size(), heard_len_), buffer.begin());
        heard_first_ = (heard_first_ + 1) % kHeld;
        --heard_count_;
        return false;
    }
    bool capture_and_send(std::uint64_t key, std::span<const std::int16_t> frame, audio::MediaTime now,
                          audio::PacketSink& sink) override {
        auto a = first_.lock();
        auto b = second_.lock();
        if (!a || !b) return true;
        call_media::CallMedia* order[2] = {a.get(), b.get()};
        if (call_media::locks_before(b.get(), a.get())) std::swap(order[0], order[1]);
        if (!call_media::enter_frame(order[0])) return false;
        if (!call_media::enter_frame(order[1])) {
            call_media::leave_frame(order[0]);
            return false;
        }
        bool ended = false;
        bool sent[2] = {false, false};
        {
            const std::lock_guard<std::mutex> first_lock(order[0]->mutex);
            const std::lock_guard<std::mutex> second_lock(order[1]->mutex);
            ended = a->ended || b->ended;
            if (!ended && frame.size() <= kMaxFrame && a->frame_samples == frame.size() &&
                b->frame_samples == frame.size()) {
                const std::size_t slot = (heard_first_ + heard_count_) % kHeld;
                std::span<std::int16_t> local(heard_[slot].data(), frame.size());
                auto outcomes = engine::session::mix_pair(*a, *b, frame, local, instant_of(now));
                if (heard_count_ == kHeld) {
                    heard_first_ = (heard_first_ + 1) % kHeld;
                } else {
                    ++heard_count_;
                }
                heard_len_ = frame.size();
                // Copied while the locks hold: each packet borrows its media's buffer.
                engine::session::PairSend* sends[2] = {&outcomes.first, &outcomes.second};
                for (int i = 0; i < 2; ++i) {
                    if (!*sends[i] || !**sends[i] || !(**sends[i])->destination) continue;
                    const call_media::MediaDatagram& d = ***sends[i];
                    packets_[i].payload.assign(d.payload.begin(), d.payload.end());
                    packets_[i].destination = *d.destination;
                    packets_[i].transport = d.transport == 0   ? audio::PacketTransport::Udp
                                            : d.transport == 1 ? audio::PacketTransport::Tcp
                                                               : audio::PacketTransport::Tls;
                    sent[i] = true;
                }
            }
        }
        call_media::leave_frame(order[1]);
        call_media::leave_frame(order[0]);
        if (ended) return true;
        // Both media unlocked and their frames left: the application may call back
        // into either call from the sink.
        if (sent[0]) sink.send(key, packets_[0]);
        if (sent[1]) sink.send(second_handle_, packets_[1]);
        return false;
    }
    void set_render_delay(Duration) override {}

private:
    static constexpr std::size_t kMaxFrame = 2880;  // 60 ms at 48 kHz
    static constexpr std::size_t kHeld = 4;

    std::weak_ptr<call_media::CallMedia> first_;
    std::weak_ptr<call_media::CallMedia> second_;
    BrenvoHandle second_handle_;
    std::array<std::array<std::int16_t, kMaxFrame>, kHeld> heard_{};
    std::size_t heard_first_ = 0;
    std::size_t heard_count_ = 0;
    std::size_t heard_len_ = 0;
    audio::Packet packets_[2];
};

// ---- a local conference ----

class ConferenceFrame final : public audio::AudioHostBridge {
public:
    ConferenceFrame(std::shared_ptr<LocalConferenceCell> cell, BrenvoHandle handle)
        : cell_(std::move(cell)), handle_(handle) {
        const std::lock_guard<std::mutex> lock(cell_->mutex);
        rate_ = lc::rate_hertz(cell_->conference->rate);
        frame_ = std::max<std::size_t>(1, rate_ / 50);
        local_ = lc::takes_part(*cell_->conference);
    }

    std::variant<std::uint32_t, audio::Ended> codec_rate() override { return rate_; }
    std::variant<std::size_t, audio::Ended> frame_samples() override { return frame_; }

    std::variant<std::optional<audio::Packet>, audio::Ended> capture(std::span<const std::int16_t> frame,
                                                                     audio::MediaTime now) override {
        tick(frame, now);
        std::optional<audio::Packet> none;
        return none;
    }

    bool playout(std::span<std::int16_t> buffer) override {
        const std::lock_guard<std::mutex> lock(cell_->mutex);
        (void)lc::take_local_mix(*cell_->conference, buffer);
        return false;
    }

    bool capture_and_send(std::uint64_t, std::span<const std::int16_t> frame, audio::MediaTime now,
                          audio::PacketSink& sink) override {
        tick(frame, now);
        // The conference is unlocked: the application may call its exports from the sink.
        for (Outgoing& o : outgoing_) {
            packet_.payload.swap(o.packet.payload);
            packet_.destination = *o.packet.destination;
            packet_.transport = o.packet.transport == 0   ? audio::PacketTransport::Udp
                                : o.packet.transport == 1 ? audio::PacketTransport::Tcp
                                                          : audio::PacketTransport::Tls;
            sink.send(o.call, packet_);
            packet_.payload.swap(o.packet.payload);
        }
        outgoing_.clear();
        return false;
    }

    void set_render_delay(Duration) override {}

private:
    struct Outgoing {
        BrenvoHandle call;
        lc::ConferencePacket packet;
    };

    // One tick with the frame as this end's input, the thread marked as inside
    // this conference's tick; the packets it queued are taken out.
    void tick(std::span<const std::int16_t> frame, audio::MediaTime now) {
        const FrameEntry inside(handle_);
        const std::lock_guard<std::mutex> lock(cell_->mutex);
        lc::LocalConference& c = *cell_->conference;
        const std::span<const std::int16_t> local =
            local_ ? frame.first(std::min(frame.size(), lc::local_frame_samples(c))) : std::span<const std::int16_t>{};
        (void)lc::tick(c, local, instant_of(now));
        while (auto p = lc::pop_transmit(c)) {
            if (!p->destination) continue;
            BrenvoHandle call = BRENVO_HANDLE_NONE;
            for (const auto& [id, h] : cell_->calls) {
                if (id == p->call_id && lc::has_member(c, id)) call = h;
            }
            outgoing_.push_back(Outgoing{call == BRENVO_HANDLE_NONE ? 0 : call, std::move(*p)});
        }
    }

    std::shared_ptr<LocalConferenceCell> cell_;
    BrenvoHandle handle_;
    std::uint32_t rate_ = 16000;
    std::size_t frame_ = 320;
    bool local_ = true;
    std::vector<Outgoing> outgoing_;
    audio::Packet packet_;
};

class ControlsGain final : public lc::MemberGain {
public:
    explicit ControlsGain(std::array<audio::SharedMeter, 2> controls) : controls_(std::move(controls)) {}
    void playout(std::span<std::int16_t> block, std::uint32_t rate) override { run(*controls_[1], block, rate); }
    void mix(std::span<std::int16_t> block, std::uint32_t rate) override { run(*controls_[0], block, rate); }

private:
    static void run(audio::GainMeter& meter, std::span<std::int16_t> block, std::uint32_t rate) {
        const std::uint32_t window = audio::level_window(rate);
        if (meter.window() != window) meter.set_window(window);
        meter.apply(block, block.size());
    }
    std::array<audio::SharedMeter, 2> controls_;
};

// The calls whose media the engine should carry now: every call with media that
// is in no local conference, each on its own or, when joined to another such
// call, the pair under the lower id.
std::map<std::uint32_t, WantedCall> wanted_calls(stack::Stack& s) {
    std::map<std::uint32_t, std::optional<std::uint32_t>> partners;
    for (const auto& [id, media] : s.engine.calls) {
        if (!media || in_any_local_conference(s, id)) continue;
        auto locked = call_media::lock_media(media);
        if (!locked) continue;  // ended, or busy on this thread: looked at again next poll
        partners.emplace(id, (*locked)->joined_with);
    }
    std::map<std::uint32_t, WantedCall> wanted;
    for (const auto& [id, partner] : partners) {
        const auto other = partner ? partners.find(*partner) : partners.end();
        // A pair both of whose calls point at each other; a one-sided or stale
        // join leaves the call on its own.
        const bool paired = other != partners.end() && other->second == id;
        if (paired && *partner < id) continue;  // carried with its partner
        WantedCall w;
        w.media = s.engine.calls.at(id).get();
        if (paired) {
            w.partner = *partner;
            w.partner_media = s.engine.calls.at(*partner).get();
        }
        wanted.emplace(id, w);
    }
    return wanted;
}

brenvo_audio_event_t event_record(audio::DeviceEvent e) {
    const audio::AudioEventRecord r = audio::to_record(e);
    brenvo_audio_event_t out{};
    out.change = r.change;
    out.origin = r.origin;
    out.role = r.role;
    out.direction = r.direction;
    out.device = r.device;
    return out;
}

}  // namespace

std::unique_ptr<audio::PacketSink> transmit_sink(BrenvoAudioTransmitCallback callback, void* user_data) {
    return std::make_unique<TransmitSink>(callback, user_data);
}

std::shared_ptr<const audio::MediaClock> media_clock(std::shared_ptr<const stack::SharedClock> clock) {
    return std::make_shared<StackClock>(std::move(clock));
}

std::unique_ptr<audio::AudioHostBridge> call_bridge(const call_media::SharedCallMedia& media) {
    return std::make_unique<MediaBridge>(media);
}

std::unique_ptr<audio::AudioHostBridge> pair_bridge(const call_media::SharedCallMedia& first, BrenvoHandle second_handle,
                                                    const call_media::SharedCallMedia& second) {
    return std::make_unique<PairBridge>(first, second_handle, second);
}

std::unique_ptr<audio::AudioHostBridge> conference_frame(std::shared_ptr<LocalConferenceCell> cell,
                                                         BrenvoHandle conference) {
    return std::make_unique<ConferenceFrame>(std::move(cell), conference);
}

std::unique_ptr<lc::MemberGain> member_gain(std::array<audio::SharedMeter, 2> controls) {
    return std::make_unique<ControlsGain>(std::move(controls));
}

bool in_any_local_conference(stack::Stack& s, std::uint32_t call) {
    for (const auto& row : s.local_conferences) {
        const std::lock_guard<std::mutex> lock(row.cell->mutex);
        if (lc::has_member(*row.cell->conference, call)) return true;
    }
    return false;
}

std::shared_ptr<audio::SharedEngine> engine_of(const stack::Stack& stack) {
    return stack.audio ? stack.audio->engine : nullptr;
}

bool poll_audio(stack::Stack& s, stack::EventList& events) {
    if (!s.audio) return false;
    StackAudio& link = *s.audio;
    // Worked out before the engine's lock: nothing under it takes a conference lock.
    const auto wanted = wanted_calls(s);
    std::unique_lock<std::mutex> lock(link.engine->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    audio::AudioEngine& engine = link.engine->engine;
    // Attached first, let go after: an engine left without parties in between
    // would close its devices under the next attach.
    std::vector<CarriedCall> let_go;
    std::vector<CarriedCall> gone;
    for (auto it = link.calls.begin(); it != link.calls.end();) {
        const auto still = s.engine.calls.find(it->first);
        const bool ended = still == s.engine.calls.end() || !still->second || still->second.get() != it->second.media;
        const auto w = wanted.find(it->first);
        const bool same = !ended && w != wanted.end() && w->second.partner == it->second.partner &&
                          w->second.partner_media == it->second.partner_media;
        if (same) {
            ++it;
            continue;
        }
        // Joined, left, re-paired or gone since. A call still wanted is carried
        // anew below under the same key, which replaces its party; the call's own
        // controls stay with the engine unless its media went.
        if (ended) {
            gone.push_back(it->second);
        } else if (w == wanted.end()) {
            let_go.push_back(it->second);
        }
        it = link.calls.erase(it);
    }
    for (const auto& [id, want] : wanted) {
        if (link.calls.contains(id)) continue;
        const auto handle = s.calls.find_or_mint(id);
        if (!handle) continue;
        std::unique_ptr<audio::AudioHostBridge> bridge;
        if (want.partner) {
            const auto partner_handle = s.calls.find_or_mint(*want.partner);
            if (!partner_handle) continue;
            bridge = pair_bridge(s.engine.calls.at(id), *partner_handle, s.engine.calls.at(*want.partner));
        } else {
            bridge = call_bridge(s.engine.calls.at(id));
        }
        link.calls.emplace(id, CarriedCall{*handle, want.media, want.partner, want.partner_media});
        // A failure to open the devices reaches the application as open-failed events.
        (void)engine.attach(*handle, std::move(bridge));
    }
    const auto still_attached = [&](BrenvoHandle h) {
        return std::any_of(link.calls.begin(), link.calls.end(), [&](const auto& c) { return c.second.handle == h; });
    };
    for (const CarriedCall& c : let_go) {
        if (!still_attached(c.handle)) engine.detach(c.handle);
    }
    for (const CarriedCall& c : gone) {
        if (still_attached(c.handle)) continue;
        engine.detach(c.handle);
        engine.remove_call(c.handle);
    }
    engine.poll();
    for (audio::DeviceEvent e = engine.pop_event(); e != audio::kNoEvent; e = engine.pop_event()) {
        auto record = std::make_unique<stack::EventRecord>(s.self, BRENVO_EVENT_KIND_AUDIO_DEVICES_CHANGED);
        record->event().payload.audio = event_record(e);
        events.push_back(std::move(record));
    }
    return engine.wants_prompt_poll();
}

}  // namespace brenvo::ffi::audio_link
