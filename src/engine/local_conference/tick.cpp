// One 20 ms tick of a local conference: this end's frame in, each member's
// playout pulled by credit, the mix, each member's mix-minus pushed through
// its own send path, the recording of the whole mix, and the talker list.
// Member media are locked one at a time, each inside its frame guard; no two
// media locks are ever held together.

#include <algorithm>

#include "base/saturating.h"
#include "engine/call_media/frame_guard.h"
#include "engine/local_conference/conference.h"

namespace brenvo::local_conference {
namespace {

// Moves a conference on by 20 ms, pulling members' frames before the mixer runs and pushing their
// mixes after it. Members earn credit in samples at their own rate and spend it on whole frames,
// so lengths other than 20 ms even out over several ticks. The two member loops only note calls
// that have gone or changed format; remove_noted and rejoin act on the notes once a loop has
// ended, since both can erase from the member list. A local frame of the wrong size is refused
// before anything has changed.
std::uint64_t due_per_tick(std::uint32_t rate) noexcept {
    switch (rate) {
        case 8000: return 160;
        case 16000: return 320;
        case 32000: return 640;
        case 48000: return 960;
        default: return 0;
    }
}

// The media of a member, entered and locked for as long as this lives.
class Entered {
public:
    // Gone means the media has been freed or has ended, and costs the member its place. Skipped
    // means the frame guard refused entry this time; the member stays and is tried again at the
    // next step or tick.
    enum class State : std::uint8_t { Locked, Gone, Skipped };

    explicit Entered(const std::weak_ptr<call_media::CallMedia>& weak) : media_(weak.lock()) {
        if (!media_) {
            state_ = State::Gone;
            return;
        }
        if (!call_media::enter_frame(media_.get())) {
            // entered_ stays false on this path, so the destructor does not leave a frame that was
            // never entered.
            media_.reset();
            state_ = State::Skipped;
            return;
        }
        entered_ = true;
        lock_ = std::unique_lock<std::mutex>(media_->mutex);
        // The flag is read under the mutex. The lock stays held in this case too, until the
        // destructor runs.
        if (media_->ended) state_ = State::Gone;
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    // Unlocks by hand because the members are destroyed only after this body, which would leave
    // the frame with the mutex still held. media_ goes last, so the mutex outlives its lock.
    ~Entered() {
        if (lock_.owns_lock()) lock_.unlock();
        if (entered_) call_media::leave_frame(media_.get());
    }
    State state() const noexcept { return state_; }
    // Valid only in the Locked state; media_ can be null in the other two.
    call_media::CallMedia& media() const noexcept { return *media_; }

private:
    call_media::SharedCallMedia media_;
    std::unique_lock<std::mutex> lock_;
    bool entered_ = false;
    State state_ = State::Locked;
};

// Emptying the list lets the second loop of the same tick gather its own ids without removing the
// first ones again.
void remove_noted(LocalConference& c) {
    for (const std::uint32_t id : c.to_remove) (void)remove(c, id, LeftReason::MediaGone);
    c.to_remove.clear();
}

// Gives a member a new mixer slot after its codec rate or frame length has changed, keeping its
// place in the list, its hook and its settings. If no slot can be had, the member leaves as
// Incompatible. The old slot is freed before the new one is asked for, so a full mixer can still
// take the member back.
void rejoin(LocalConference& c, const LocalConference::Changed& change) {
    auto it = std::find_if(c.members.begin(), c.members.end(),
                           [&](const ConferenceMember& m) { return m.call_id == change.call_id; });
    if (it == c.members.end()) return;
    std::optional<media::NwayMemberSettings> kept;
    // Read before the slot is freed, since gains and mutes belong to the slot.
    if (auto settings = media::nway::member(c.mixer, it->slot)) kept = *settings;
    (void)media::nway::remove_member(c.mixer, it->slot);
    const auto index = rate_index(change.rate);
    std::optional<media::NwayHandle> slot;
    // A rate outside the table or a zero frame length leaves slot empty, which leads to removal;
    // the zero test also guards the division below.
    if (index && change.frame_samples != 0) {
        const std::uint64_t t = change.rate / 50;
        const std::uint64_t f = change.frame_samples;
        // The same rounding as in add_member: 480 samples at 16000 Hz, with t at 320, give 320 *
        // ((480 + 319) / 320) = 640.
        const std::uint64_t ring = t % f == 0 ? f : t * ((f + t - 1) / t);
        if (auto added = media::nway::add_member(c.mixer, static_cast<std::size_t>(ring), *index)) slot = *added;
    }
    if (!slot) {
        // Copied because erase invalidates the iterator and the event still needs the id.
        const std::uint32_t id = it->call_id;
        c.members.erase(it);
        std::erase_if(c.talkers, [&](const Talker& t) { return t.kind == 1 && t.call_id == id; });
        push_event(c, ConferenceEvent{ConferenceEvent::Left{id, LeftReason::Incompatible}});
        return;
    }
    if (kept) {
        (void)media::nway::set_gain_input(c.mixer, *slot, kept->gain_input);
        (void)media::nway::set_gain_output(c.mixer, *slot, kept->gain_output);
        (void)media::nway::set_muted_input(c.mixer, *slot, kept->muted_input);
        (void)media::nway::set_muted_output(c.mixer, *slot, kept->muted_output);
    }
    it->slot = *slot;
    it->rate = change.rate;
    it->frame_samples = change.frame_samples;
    // Old credit counts samples at the old rate, so it cannot pay for frames of the new format.
    it->credit = 0;
    it->frame.assign(static_cast<std::size_t>(change.frame_samples), 0);
    size_transmit(c);
}

}  // namespace

Result<void, CallMediaError> tick(LocalConference& c, std::span<const std::int16_t> local, Instant now) {
    // 1. This end.
    if (takes_part(c)) {
        const std::size_t expected = local_frame_samples(c);
        if (local.size() != expected) {
            return fail(CallMediaError{CallMediaError::LocalFrame{expected, local.size()}});
        }
        (void)media::nway::push_input(c.mixer, c.local_slot, local);
    }

    // 2. Pull from the members.
    c.to_remove.clear();
    c.changed.clear();
    for (auto& m : c.members) {
        // Added before the media is opened, so a skipped member still earns its 20 ms and catches
        // up later. With 240-sample frames at 8000 Hz, credit goes 160 with no frame, 320 with one
        // frame and 80 left, then 240 with one frame and 0 left.
        m.credit = sat_add_u64(m.credit, due_per_tick(m.rate));
        const Entered entered(m.media);
        if (entered.state() == Entered::State::Skipped) continue;
        if (entered.state() == Entered::State::Gone) {
            c.to_remove.push_back(m.call_id);
            continue;
        }
        call_media::CallMedia& media = entered.media();
        const std::uint32_t r = call_media::codec_rate(media.codec);
        const std::uint64_t f = media.frame_samples;
        // m.frame and the mixer slot still have the old format, so nothing is pulled until rejoin
        // has replaced both.
        if (r != m.rate || f != m.frame_samples) {
            c.changed.push_back(LocalConference::Changed{m.call_id, r, f});
            continue;
        }
        // An 80-sample frame at 8000 Hz runs this twice per tick. The test of f keeps a zero
        // length from looping forever, as the credit would never fall.
        while (m.credit >= f && f != 0) {
            (void)call_media::playout_frame(media, m.frame);
            // Runs before the frame enters the mixer, so the others hear its effect.
            if (m.hook) m.hook->playout(m.frame, r);
            (void)media::nway::push_input(c.mixer, m.slot, m.frame);
            m.credit -= f;
        }
    }
    // 3 and 4.
    remove_noted(c);
    // Done before the mix, so a rejoined member already has its new slot when the mixer runs.
    for (const auto& change : c.changed) rejoin(c, change);

    // 5. Mix.
    media::nway::tick(c.mixer);

    // 6. Push to the members.
    for (auto& m : c.members) {
        // Opened afresh because the lock was not held during the mix, and the media may have ended
        // meanwhile.
        const Entered entered(m.media);
        if (entered.state() == Entered::State::Skipped) continue;
        if (entered.state() == Entered::State::Gone) {
            c.to_remove.push_back(m.call_id);
            continue;
        }
        call_media::CallMedia& media = entered.media();
        for (;;) {
            auto available = media::nway::output_available(c.mixer, m.slot);
            // Only whole frames are sent; a shorter remainder waits in the mixer for a later tick.
            // A zero frame length must stop here, or the loop would not end.
            if (!available || *available < m.frame_samples || m.frame_samples == 0) break;
            auto read = media::nway::read_output(c.mixer, m.slot, m.frame);
            if (!read || *read != m.frame.size()) break;
            if (m.hook) m.hook->mix(m.frame, m.rate);
            auto sent = call_media::capture_frame(media, m.frame, now);
            // A successful capture may still yield no packet, so both levels are tested before
            // queueing.
            if (sent && *sent) push_transmit(c, (*sent)->payload, (*sent)->destination, m.call_id, (*sent)->transport);
            // A member's send-path failure never stops the tick.
        }
    }
    // 7.
    remove_noted(c);

    // 8. Recording of the whole mix, the same samples on both sides.
    if (c.recorder) {
        // The tap may give fewer samples than the buffer holds; only the n that were read are
        // recorded.
        const std::size_t n = media::nway::read_tap(c.mixer, c.local_frame);
        const std::span<const std::int16_t> mix(c.local_frame.data(), n);
        auto appended = c.recorder->append(mix, mix);
        if (!appended) {
            // Clearing c.recorder makes later ticks skip this step, so one failure raises a single
            // event.
            c.recorder.reset();  // finishes its file
            media::nway::clear_tap(c.mixer);
            push_event(c, ConferenceEvent{ConferenceEvent::RecordingFailed{std::move(appended.error())}});
        }
    }

    // 9. Talkers.
    c.talkers_scratch.clear();
    for (const media::NwayHandle& h : c.mixer.talkers) {
        // local_slot is only meaningful when this end takes part; otherwise its default handle
        // must not be compared.
        if (takes_part(c) && h == c.local_slot) {
            c.talkers_scratch.push_back(Talker{0, 0});
            continue;
        }
        // A handle that matches no member, such as that of a call removed just above, is left out
        // of the list.
        for (const auto& m : c.members) {
            if (m.slot == h) {
                c.talkers_scratch.push_back(Talker{1, m.call_id});
                break;
            }
        }
    }
    // The comparison is by order as well as content. Swapping keeps the room of both vectors for
    // the next tick.
    if (c.talkers_scratch != c.talkers) {
        c.talkers.swap(c.talkers_scratch);
        push_event(c, ConferenceEvent{ConferenceEvent::Talkers{}});
    }
    return {};
}

}  // namespace brenvo::local_conference
