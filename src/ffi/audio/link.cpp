#include "ffi/audio/link.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/call_media/frame_guard.h"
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
// is in no local conference, each under its own handle; a call joined to
// another such call names its partner, and the two are carried as a pair.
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
        WantedCall w;
        w.media = s.engine.calls.at(id).get();
        // A pair both of whose calls point at each other; a one-sided or stale
        // join leaves the call on its own.
        if (other != partners.end() && other->second == id) {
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

audio::JoinedBridges pair_bridges(const call_media::SharedCallMedia& first, const call_media::SharedCallMedia& second) {
    return audio::join_bridges(call_bridge(first), call_bridge(second));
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
    // The two calls of a pair share the bridges' exchange, so they are carried
    // anew together: a call still carried whose partner is new goes again too.
    for (const auto& [id, want] : wanted) {
        if (!link.calls.contains(id) && want.partner) link.calls.erase(*want.partner);
    }
    // A failure to open the devices reaches the application as open-failed events.
    for (const auto& [id, want] : wanted) {
        if (link.calls.contains(id)) continue;
        if (want.partner && *want.partner < id) continue;  // carried with its partner
        const auto handle = s.calls.find_or_mint(id);
        if (!handle) continue;
        if (!want.partner) {
            link.calls.emplace(id, CarriedCall{*handle, want.media, std::nullopt, nullptr});
            (void)engine.attach(*handle, call_bridge(s.engine.calls.at(id)));
            continue;
        }
        const auto partner_handle = s.calls.find_or_mint(*want.partner);
        if (!partner_handle) continue;
        auto bridges = pair_bridges(s.engine.calls.at(id), s.engine.calls.at(*want.partner));
        link.calls.emplace(id, CarriedCall{*handle, want.media, want.partner, want.partner_media});
        link.calls.emplace(*want.partner, CarriedCall{*partner_handle, want.partner_media, id, want.media});
        (void)engine.attach(*handle, std::move(bridges.first));
        (void)engine.attach(*partner_handle, std::move(bridges.second));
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
