// The brenvo_local_conference_ exports: lifecycle, members, the tick, the
// transmit queue and the recording of the mix, and the stack poll's draining
// of each conference's notices.
//
// Every conference export is refused with status 6 on a thread that is inside
// any media frame or any tick: a processor callback in one call's media that
// waited for a conference lock could wait on a tick that is itself waiting for
// that media.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/call_media/frame_guard.h"
#include "engine/local_conference/conference.h"
#include "ffi/abi.h"
#include "ffi/audio/link.h"
#include "ffi/frame.h"
#include "ffi/handle.h"
#include "ffi/media/conference_entry.h"
#include "ffi/media/frame.h"
#include "ffi/media/packet.h"
#include "ffi/media/recording_options.h"
#include "ffi/stack/events.h"
#include "ffi/stack/stack.h"
#include "ffi/status.h"

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;
namespace ffi = brenvo::ffi;
namespace lc = brenvo::local_conference;
namespace media = brenvo::media;
namespace stack = brenvo::stack;
using brenvo::engine::CallMediaError;

namespace {

constexpr brenvo::abi::RecordLayout kConfigLayout{"brenvo_local_conference_config", 24,
                                                  sizeof(brenvo_local_conference_config_t)};
constexpr brenvo::abi::RecordLayout kInfoLayout{"brenvo_local_conference_info", 56,
                                                sizeof(brenvo_local_conference_info_t)};
constexpr brenvo::abi::RecordLayout kMemberLayout{"brenvo_local_conference_member", 40,
                                                  sizeof(brenvo_local_conference_member_t)};

constexpr std::string_view kInsideTickText =
    "this thread is inside a tick of this conference, further down its own call stack";
constexpr std::string_view kDeviceTickText = "the audio engine ticks a conference on a stack in device mode";
constexpr std::string_view kNoMediaText =
    "this call has no media: it was not placed or answered with a media address of its own, or its negotiation has "
    "not settled yet";

ApiError busy(std::string_view text) { return ApiError::literal(BRENVO_STATUS_BUSY, text); }

// The conference error mapping.
ApiError conference_error(const CallMediaError& error) {
    using K = CallMediaError;
    // Full, incompatible and already-in-conference become one refusal status, so a caller tells
    // them apart by the message text. What this function does not name falls through to the
    // general media mapping on the last line.
    if (error.holds<K::ConferenceFull>() || error.holds<K::ConferenceIncompatible>() || error.holds<K::InConference>()) {
        return ApiError(BRENVO_STATUS_CONFERENCE_REFUSED, error.message());
    }
    if (error.holds<K::NotInConference>()) return ApiError(BRENVO_STATUS_WRONG_STATE, error.message());
    if (error.holds<K::ConferenceStereo>() || error.holds<K::LocalFrame>()) {
        return ApiError(BRENVO_STATUS_INVALID_ARGUMENT, error.message());
    }
    return brenvo::status::from_media_error(error);
}

// The result is a shared pointer, so the entry and its cell stay alive for a caller that already
// holds it even if another thread removes the handle from the registry meanwhile.
Result<std::shared_ptr<ffi::LocalConferenceEntry>, ApiError> lookup(BrenvoHandle handle) {
    auto found = brenvo::handle::local_conference_registry().lookup(handle);
    if (!found) return fail(brenvo::handle::to_api_error(found.error()));
    return std::move(*found);
}

// Inside a tick of this conference (its own text), or inside any other frame.
Result<void, ApiError> frame_guard(BrenvoHandle conference, std::string_view own_text = kInsideTickText) {
    // The conference's own tick is tested first because it also makes the set non-empty. With the
    // two tests swapped, the general text would hide the more exact one.
    if (ffi::FrameSet::contains(conference)) return fail(busy(own_text));
    if (!ffi::FrameSet::empty() || brenvo::call_media::frames_entered() > 0) {
        return fail(busy(media::kInsideMediaFrameText));
    }
    return {};
}

// The nine exports without the stack: lookup, guard, the cell locked for `work`.
template <class Work>
Result<void, ApiError> with_cell(BrenvoHandle handle, Work&& work) {
    // The entry pointer lives until work returns, which keeps the cell and its mutex alive under
    // the lock. The guard has to run before the lock: the mutex is not recursive, so a callback
    // inside this conference's tick would otherwise wait on a lock its own thread holds.
    auto entry = lookup(handle);
    if (!entry) return fail(std::move(entry.error()));
    if (auto guarded = frame_guard(handle); !guarded) return guarded;
    ffi::LocalConferenceCell& cell = *(*entry)->cell;
    const std::lock_guard<std::mutex> lock(cell.mutex);
    return work(**entry, cell);
}

// Searches the joining rows, which stay when a call leaves, so a notice about a departed call
// still resolves to the handle the application gave. An id that never joined gives
// BRENVO_HANDLE_NONE.
BrenvoHandle call_handle(const ffi::LocalConferenceCell& cell, std::uint32_t call_id) {
    for (const auto& [id, handle] : cell.calls) {
        if (id == call_id) return handle;
    }
    return BRENVO_HANDLE_NONE;
}

// Saturates instead of wrapping: 4294967296 is reported as 4294967295, where a plain cast would
// report 0.
std::uint32_t cap32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Inverse of the scaling in set_gain, rounded to the nearest step: 32768 gives 256, 64 gives 1 and
// 63 gives 0. The product is taken in 64 bits because a large factor times 256 does not fit in 32,
// and a negative factor reads as 0.
std::uint32_t gain_steps(std::int32_t factor) {
    if (factor < 0) return 0;
    return static_cast<std::uint32_t>((static_cast<std::int64_t>(factor) * 256 + 16384) / 32768);
}

Result<lc::Side, ApiError> read_direction(std::uint32_t direction) {
    if (direction == 1) return lc::Side::Input;
    if (direction == 2) return lc::Side::Output;
    return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                         fmt::format("direction is {}; it is 1 for input or 2 for output", direction)));
}

// A member handle: the conference's own for this end, else a row of the call
// table whose call is a member now.
Result<lc::Who, ApiError> resolve_member(const ffi::LocalConferenceCell& cell, BrenvoHandle member) {
    // An empty Who stands for this end and a filled one carries a call id; the lc calls that take
    // a Who rely on that difference.
    if (member == cell.own) return lc::Who{};
    for (const auto& [id, handle] : cell.calls) {
        // A matching row is not enough. Rows remain after a call is removed, so current membership
        // is asked of the conference itself.
        if (handle == member && lc::has_member(*cell.conference, id)) return lc::Who{id};
    }
    return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, "that member is not in this conference"));
}

// The stack-bound part of create, destroy, add and remove.
template <class Work>
BrenvoStatus run_with_stack(BrenvoHandle stack_handle, Work&& work) noexcept {
    // The first lambda can refuse before work is given the stack. It uses the general text for
    // every frame, since no conference handle is passed in here to compare with.
    return ffi::run_stack_export(
        stack_handle, ffi::StackFrameOptions{},
        []() -> Result<void, ApiError> {
            if (brenvo::call_media::frames_entered() > 0 || !ffi::FrameSet::empty()) {
                return fail(busy(media::kInsideMediaFrameText));
            }
            return {};
        },
        [&](ffi::StackCall& call) -> Result<void, ApiError> { return work(call.as<stack::Stack>()); });
}

// Device mode: the engine's key for a call, the handle it was attached under.
BrenvoHandle engine_key(const stack::Stack& s, std::uint32_t id, BrenvoHandle given) {
    // Without an audio engine the given handle is returned unchanged, and the same happens when
    // the audio table has no row for the call. Callers therefore always have a key to use.
    if (!s.audio) return given;
    const auto found = s.audio->calls.find(id);
    return found == s.audio->calls.end() ? given : found->second.handle;
}

// Device mode: a call back in the engine's hands with a bridge of its own.
void hand_back_to_engine(stack::Stack& s, brenvo::audio::AudioEngine& engine, std::uint32_t id, BrenvoHandle given) {
    // A member whose call has gone from the engine, or has no media, is skipped quietly: there is
    // nothing to build a bridge from. The attach result is dropped too, so the caller's own
    // operation does not fail because of it.
    const auto media = s.engine.calls.find(id);
    if (media == s.engine.calls.end() || !media->second) return;
    (void)engine.attach(engine_key(s, id, given), ffi::audio_link::call_bridge(media->second));
}

// Drops the stack's share of the cell and takes the conference out of the poll's list. Having no
// matching row is harmless.
void remove_row(stack::Stack& s, BrenvoHandle handle) {
    std::erase_if(s.local_conferences, [&](const ffi::StackConference& row) { return row.handle == handle; });
}

}  // namespace

namespace brenvo::media {

// Empties each conference's notice queue completely before moving to the next, so notices of one
// conference keep their order. The cell lock is held across the whole inner loop, which keeps
// ticks and member changes out while records are filled.
void drain_local_conference_events(stack::Stack& s, stack::EventList& events) {
    for (const auto& row : s.local_conferences) {
        const std::lock_guard<std::mutex> lock(row.cell->mutex);
        lc::LocalConference& c = *row.cell->conference;
        while (auto e = lc::pop_event(c)) {
            auto record = std::make_unique<stack::EventRecord>(s.self, BRENVO_EVENT_KIND_LOCAL_CONFERENCE_CHANGED);
            brenvo_local_conference_event_t& out = record->event().payload.local_conference;
            out.conference = row.handle;
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, lc::ConferenceEvent::Joined>) {
                        out.change = BRENVO_LOCAL_CONFERENCE_CHANGE_JOINED;
                        // Kind 0 is this end, which has no call id and is named by the
                        // conference's own handle. Other members are looked up in the joining
                        // rows.
                        out.member = v.kind == 0 ? row.handle : call_handle(*row.cell, v.call_id);
                    } else if constexpr (std::is_same_v<T, lc::ConferenceEvent::Left>) {
                        out.change = BRENVO_LOCAL_CONFERENCE_CHANGE_LEFT;
                        // The reason is shifted up by one for the C record, so a reason with value
                        // 0 goes out as 1. The enumerator order is thereby part of what
                        // applications see.
                        out.departure = static_cast<std::uint32_t>(v.reason) + 1;
                        out.member = call_handle(*row.cell, v.call_id);
                    } else if constexpr (std::is_same_v<T, lc::ConferenceEvent::Talkers>) {
                        out.change = BRENVO_LOCAL_CONFERENCE_CHANGE_TALKERS;
                    } else {
                        out.change = BRENVO_LOCAL_CONFERENCE_CHANGE_RECORDING_FAILED;
                    }
                },
                e->value);
            // Talker and recording-failure notices set no member, so a zero field is turned into
            // the named empty handle before the record leaves.
            if (out.member == 0) out.member = BRENVO_HANDLE_NONE;
            // The counts describe the conference at the time of the drain, not when the notice
            // arose. If two joins wait in the queue, both records carry the member count that
            // includes the second.
            out.members = cap32(lc::member_count(c));
            out.talkers = cap32(c.talkers.size());
            out.loudest = BRENVO_HANDLE_NONE;
            // The front of the talker list is reported as the loudest, so this depends on the
            // order in which the conference keeps that list. With nobody talking the field keeps
            // the empty handle.
            if (!c.talkers.empty()) {
                const lc::Talker& t = c.talkers.front();
                out.loudest = t.kind == 0 ? row.handle : call_handle(*row.cell, t.call_id);
            }
            events.push_back(std::move(record));
        }
    }
}

}  // namespace brenvo::media

// Works in two stages: the arguments are checked and the config copied with no stack involved,
// then the conference is built, registered and, in device mode, attached to the audio engine. The
// stack's row is added last, so a failure at an earlier step has no row to take back.
BrenvoStatus brenvo_local_conference_create(BrenvoHandle stack_handle, const brenvo_local_conference_config_t* config,
                                            BrenvoHandle* out_conference) {
    brenvo_local_conference_config_t read{};
    // The config is copied into a local here, so the stack-bound part works from that copy and no
    // longer reads the caller's memory.
    const BrenvoStatus checked = ffi::run_query([&]() -> Result<void, ApiError> {
        auto r = brenvo::abi::read_record(config, kConfigLayout);
        if (!r) return fail(std::move(r.error()));
        read = *r;
        if (out_conference == nullptr) return fail(ffi::null_argument("out_conference"));
        return {};
    });
    if (checked != BRENVO_STATUS_OK) return checked;
    BrenvoHandle minted = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = run_with_stack(stack_handle, [&](stack::Stack& s) -> Result<void, ApiError> {
        lc::LocalConferenceConfig cfg;
        // Zero means the default: 16 members, and below a rate of 16000. A zeroed config therefore
        // builds a usable conference.
        cfg.capacity = read.max_members == 0 ? 16 : read.max_members;
        // Only the explicit off value leaves this end out; any other value, including one the
        // header does not name, takes part.
        cfg.local = read.local != BRENVO_TOGGLE_OFF;
        cfg.sample_rate = read.sample_rate == 0 ? 16000 : read.sample_rate;
        auto built = lc::create(s.engine, cfg);
        if (!built) return fail(conference_error(built.error()));
        auto cell = std::make_shared<ffi::LocalConferenceCell>();
        cell->conference = std::move(*built);
        // Whether the stack has an audio engine is fixed into the entry now, along with its clock
        // base. Tick reads both from the entry and needs no access to the stack.
        auto entry = std::make_shared<ffi::LocalConferenceEntry>(
            ffi::LocalConferenceEntry{s.clock_base, cell, stack_handle, s.audio != nullptr});
        auto handle = brenvo::handle::local_conference_registry().insert(entry, s.lease->tag());
        if (!handle) return fail(brenvo::handle::exhausted(brenvo::handle::kNoRoomForConference));
        // The handle exists only after the insert, so the cell learns it here. It must be set
        // before the conference is used, because resolve_member and the member queries name this
        // end by it.
        cell->own = *handle;
        if (s.audio) {
            // The pump ticks the conference from now on. Its frame reads the
            // conference under the conference's lock, so it is made before the
            // engine's: a conference lock is taken before the engine's, never under it.
            auto frame = ffi::audio_link::conference_frame(cell, *handle);
            const std::lock_guard<std::mutex> engine_lock(s.audio->engine->mutex);
            // A refused attach is undone step by step: the engine forgets the party and its call
            // record, then the registry drops the handle. The stack's list has not been touched
            // yet, so no row is left pointing at a conference the caller never received.
            if (auto attached = s.audio->engine->engine.attach(*handle, std::move(frame)); !attached) {
                s.audio->engine->engine.detach(*handle);
                s.audio->engine->engine.remove_call(*handle);
                (void)brenvo::handle::local_conference_registry().remove(*handle);
                return fail(ApiError::literal(BRENVO_STATUS_DEVICE_UNUSABLE,
                                              "the audio engine could not open its devices for the conference"));
            }
        }
        s.local_conferences.push_back(ffi::StackConference{*handle, cell});
        minted = *handle;
        return {};
    });
    // The caller's variable is written only on success; after a failure it keeps whatever it held.
    if (status == BRENVO_STATUS_OK) *out_conference = minted;
    return status;
}

// Unwinds in the order of dependence: the stack's row, the engine's parties, the registry handle,
// and last the recorder. The steps before the registry removal are skipped when the stack no
// longer exists.
BrenvoStatus brenvo_local_conference_destroy(BrenvoHandle conference) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        auto entry = lookup(conference);
        if (!entry) return fail(std::move(entry.error()));
        if (auto guarded = frame_guard(conference, "this thread is inside a tick of this conference"); !guarded) {
            return guarded;
        }
        // The stack's row, when the stack is still there; a conference outlives its stack.
        auto found = brenvo::handle::lookup_stack((*entry)->stack);
        if (found) {
            stack::Stack& s = stack::as_stack(**found);
            ffi::StackLockGuard guard(s.lock);
            // A stack lock that cannot be had ends the call before anything has changed, so the
            // conference is still whole and the same destroy can be tried again.
            if (!guard.owns_lock()) return fail(ApiError::literal(BRENVO_STATUS_BUSY, ffi::kStackBusyText));
            // From here the stack's poll no longer visits this conference, so notices still queued
            // in it are not delivered.
            remove_row(s, conference);
            if (s.audio) {
                // The members' calls go back to the engine, each with a bridge of its own.
                std::vector<std::pair<std::uint32_t, BrenvoHandle>> members;
                {
                    ffi::LocalConferenceCell& cell = *(*entry)->cell;
                    const std::lock_guard<std::mutex> lock(cell.mutex);
                    for (const auto& row : cell.calls) {
                        // Only calls that are members now are handed back. Rows of calls that left
                        // earlier are still in the list, and those were returned to the engine by
                        // their own removal. The copy lets the cell lock go before the engine's is
                        // taken.
                        if (lc::has_member(*cell.conference, row.first)) members.push_back(row);
                    }
                }
                const std::lock_guard<std::mutex> engine_lock(s.audio->engine->mutex);
                brenvo::audio::AudioEngine& engine = s.audio->engine->engine;
                // The members first: an engine left without parties would close its
                // devices under their attach.
                for (const auto& [id, given] : members) hand_back_to_engine(s, engine, id, given);
                engine.detach(conference);
                engine.remove_call(conference);
            }
        } else if (found.error().status() != BRENVO_STATUS_INVALID_HANDLE &&
                   found.error().status() != BRENVO_STATUS_STALE_HANDLE) {
            return fail(std::move(found.error()));
        }
        // Once this succeeds new lookups of the handle fail, and a second destroy that got this
        // far at the same time is refused here. Threads that already hold the entry can still
        // finish with the cell.
        auto removed = brenvo::handle::local_conference_registry().remove(conference);
        if (!removed) return fail(brenvo::handle::to_api_error(removed.error()));
        ffi::LocalConferenceCell& cell = *(*entry)->cell;
        // The recorder is moved out under the lock but finished after it is released, so
        // completing the file does not hold up a thread waiting for the cell. The tap is cleared
        // in the same locked section, so no tick can run between the two changes.
        std::unique_ptr<brenvo::record::Recorder> recorder;
        {
            const std::lock_guard<std::mutex> lock(cell.mutex);
            recorder = std::move(cell.conference->recorder);
            brenvo::media::nway::clear_tap(cell.conference->mixer);
        }
        // A mix file that cannot be finished is reported; the conference is gone all the same.
        if (recorder) {
            if (auto finished = recorder->finish(); !finished) return fail(brenvo::status::from_media_error(finished.error()));
        }
        return {};
    });
}

BrenvoStatus brenvo_local_conference_info(BrenvoHandle conference, brenvo_local_conference_info_t* out) {
    brenvo_local_conference_info_t filled{};
    return ffi::run_query([&]() -> Result<void, ApiError> {
        if (out == nullptr) return fail(ffi::null_argument("brenvo_local_conference_info"));
        // The caller's declared size is checked first, so a bad record is refused before the
        // conference is looked up or locked.
        if (auto size = brenvo::abi::detail::declared_size(out, kInfoLayout); !size) return fail(std::move(size.error()));
        auto done = with_cell(conference, [&](const ffi::LocalConferenceEntry&, ffi::LocalConferenceCell& cell)
                                              -> Result<void, ApiError> {
            const lc::LocalConference& c = *cell.conference;
            filled.members = cap32(lc::member_count(c));
            filled.capacity = cap32(c.capacity);
            filled.talkers = cap32(c.talkers.size());
            filled.local = lc::takes_part(c) ? 1 : 0;
            filled.sample_rate = lc::rate_hertz(c.rate);
            filled.frame_samples = static_cast<std::uint32_t>(lc::local_frame_samples(c));
            // The elapsed time is empty when nothing is being recorded. One value thus feeds both
            // fields, and they cannot disagree: recording 0 goes with recorded_ms 0.
            const auto elapsed = lc::recording_elapsed(c);
            filled.recording = elapsed ? 1 : 0;
            filled.recorded_ms = elapsed ? static_cast<std::uint64_t>(elapsed->millis()) : 0;
            filled.packets_dropped = c.packets_dropped;
            return {};
        });
        if (!done) return done;
        // The record is written after with_cell has returned, so the cell lock is already released
        // and a failed query leaves the caller's record unfilled.
        return brenvo::abi::write_record(out, kInfoLayout, filled);
    });
}

// The conference is looked up first only to learn which stack it belongs to; the real work then
// runs on that stack. The call handle is decoded against the same stack, so a conference takes
// calls only from the stack that made it.
BrenvoStatus brenvo_local_conference_add(BrenvoHandle conference, BrenvoHandle call) {
    std::shared_ptr<ffi::LocalConferenceEntry> entry;
    const BrenvoStatus found = ffi::run_query([&]() -> Result<void, ApiError> {
        auto e = lookup(conference);
        if (!e) return fail(std::move(e.error()));
        entry = std::move(*e);
        return {};
    });
    if (found != BRENVO_STATUS_OK) return found;
    return run_with_stack(entry->stack, [&](stack::Stack& s) -> Result<void, ApiError> {
        auto id = s.calls.decode(call);
        if (!id) return fail(brenvo::handle::to_api_error(id.error()));
        const CallMediaError in_conference{CallMediaError::InConference{}};
        // Covers every conference on the stack, this one included, so adding a present member
        // again is refused as well.
        if (ffi::audio_link::in_any_local_conference(s, *id)) return fail(conference_error(in_conference));
        const auto media = s.engine.calls.find(*id);
        if (media == s.engine.calls.end() || !media->second) {
            return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, kNoMediaText));
        }
        // A call joined into a pair is driven by the pair (the join lives in its media).
        if (auto locked = brenvo::call_media::lock_media(media->second); locked && (*locked)->joined_with) {
            return fail(conference_error(in_conference));
        }
        ffi::LocalConferenceCell& cell = *entry->cell;
        const std::lock_guard<std::mutex> lock(cell.mutex);
        if (auto added = lc::add_member(*cell.conference, *id, media->second); !added) {
            return fail(conference_error(added.error()));
        }
        // A call that left and comes back already has a row, and a second one is not added. The
        // handle stored at the first joining stays the one that notices and queries report.
        const bool known = std::any_of(cell.calls.begin(), cell.calls.end(),
                                       [&](const auto& row) { return row.first == *id; });
        if (!known) cell.calls.emplace_back(*id, call);
        if (s.audio) {
            // The conference drives the call now; its own gain, mute and meter go with it.
            const BrenvoHandle key = engine_key(s, *id, call);
            std::optional<std::array<brenvo::audio::SharedMeter, 2>> controls;
            {
                const std::lock_guard<std::mutex> engine_lock(s.audio->engine->mutex);
                // The detach comes first, so the engine stops driving the call on its own before
                // its controls are fetched for the conference. Both happen under one hold of the
                // engine lock, itself taken inside the cell lock to keep the lock order.
                s.audio->engine->engine.detach(key);
                controls = s.audio->engine->engine.call_controls(key);
            }
            // Without controls in the engine the member joins with no hook, and a failure to set
            // the hook does not undo the joining.
            if (controls) (void)lc::set_member_hook(*cell.conference, *id, ffi::audio_link::member_gain(*controls));
        }
        return {};
    });
}

// Resolves the stack through the conference as add does. The call's row in the cell is left in
// place on purpose of lookup: the departure notice, drained later, still needs the handle.
BrenvoStatus brenvo_local_conference_remove(BrenvoHandle conference, BrenvoHandle call) {
    std::shared_ptr<ffi::LocalConferenceEntry> entry;
    const BrenvoStatus found = ffi::run_query([&]() -> Result<void, ApiError> {
        auto e = lookup(conference);
        if (!e) return fail(std::move(e.error()));
        entry = std::move(*e);
        return {};
    });
    if (found != BRENVO_STATUS_OK) return found;
    return run_with_stack(entry->stack, [&](stack::Stack& s) -> Result<void, ApiError> {
        auto id = s.calls.decode(call);
        if (!id) return fail(brenvo::handle::to_api_error(id.error()));
        ffi::LocalConferenceCell& cell = *entry->cell;
        const std::lock_guard<std::mutex> lock(cell.mutex);
        // Membership is settled before the engine is touched, so a call that is not in the
        // conference fails here and keeps its current engine attachment.
        if (auto removed = lc::remove_member(*cell.conference, *id); !removed) {
            return fail(conference_error(removed.error()));
        }
        if (s.audio) {
            // The cell lock is still held while the call gets its own bridge back, so no tick of
            // this conference runs between the removal and the attach.
            const std::lock_guard<std::mutex> engine_lock(s.audio->engine->mutex);
            hand_back_to_engine(s, s.audio->engine->engine, *id, call);
        }
        return {};
    });
}

BrenvoStatus brenvo_local_conference_member_at(BrenvoHandle conference, uint64_t index,
                                               brenvo_local_conference_member_t* out) {
    brenvo_local_conference_member_t filled{};
    return ffi::run_query([&]() -> Result<void, ApiError> {
        if (out == nullptr) return fail(ffi::null_argument("brenvo_local_conference_member"));
        if (auto size = brenvo::abi::detail::declared_size(out, kMemberLayout); !size) {
            return fail(std::move(size.error()));
        }
        auto done = with_cell(conference, [&](const ffi::LocalConferenceEntry&, ffi::LocalConferenceCell& cell)
                                              -> Result<void, ApiError> {
            const lc::LocalConference& c = *cell.conference;
            const auto list = lc::members(c);
            // The index is compared at its full 64 bits before it is narrowed to size_t, so a huge
            // value cannot wrap round to a valid position. An index equal to the count is already
            // out of range.
            if (index >= list.size()) {
                return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                     fmt::format("index is {} and there are {} members", index, lc::member_count(c))));
            }
            const lc::Who who = list[static_cast<std::size_t>(index)];
            filled.member = who ? call_handle(cell, *who) : cell.own;
            // All five values are read under one hold of the lock and describe the same moment. If
            // one of them fails, the caller's record is not written at all.
            auto talking = lc::member_talking(c, who);
            auto muted_in = lc::member_muted(c, who, lc::Side::Input);
            auto muted_out = lc::member_muted(c, who, lc::Side::Output);
            auto gain_in = lc::member_gain(c, who, lc::Side::Input);
            auto gain_out = lc::member_gain(c, who, lc::Side::Output);
            if (!talking) return fail(conference_error(talking.error()));
            if (!muted_in) return fail(conference_error(muted_in.error()));
            if (!muted_out) return fail(conference_error(muted_out.error()));
            if (!gain_in) return fail(conference_error(gain_in.error()));
            if (!gain_out) return fail(conference_error(gain_out.error()));
            filled.talking = *talking ? 1 : 0;
            filled.muted_input = *muted_in ? 1 : 0;
            filled.muted_output = *muted_out ? 1 : 0;
            filled.gain_input = gain_steps(*gain_in);
            filled.gain_output = gain_steps(*gain_out);
            return {};
        });
        if (!done) return done;
        return brenvo::abi::write_record(out, kMemberLayout, filled);
    });
}

// Each call reads the live talker list, so a tick between two calls can reorder or shorten it. A
// caller walking the indexes should expect the end to move.
BrenvoStatus brenvo_local_conference_talker_at(BrenvoHandle conference, uint64_t index, BrenvoHandle* out_member) {
    BrenvoHandle found = BRENVO_HANDLE_NONE;
    return ffi::run_query([&]() -> Result<void, ApiError> {
        if (out_member == nullptr) return fail(ffi::null_argument("out_member"));
        auto done = with_cell(conference, [&](const ffi::LocalConferenceEntry&, ffi::LocalConferenceCell& cell)
                                              -> Result<void, ApiError> {
            const auto& talkers = cell.conference->talkers;
            if (index >= talkers.size()) {
                return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                     fmt::format("index is {} and {} members are talking", index, talkers.size())));
            }
            const lc::Talker& t = talkers[static_cast<std::size_t>(index)];
            found = t.kind == 0 ? cell.own : call_handle(cell, t.call_id);
            return {};
        });
        if (!done) return done;
        *out_member = found;
        return {};
    });
}

BrenvoStatus brenvo_local_conference_set_gain(BrenvoHandle conference, BrenvoHandle member, uint32_t direction,
                                              uint32_t gain) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        auto side = read_direction(direction);
        if (!side) return fail(std::move(side.error()));
        // Values above 1024 are lowered to 1024 rather than refused. The limit also keeps the
        // product below small: 1024 * 128 is 131072, while an unlimited 32-bit gain could wrap
        // before the cast.
        const std::uint32_t steps = std::min<std::uint32_t>(gain, 1024);
        return with_cell(conference, [&](const ffi::LocalConferenceEntry&, ffi::LocalConferenceCell& cell)
                                         -> Result<void, ApiError> {
            auto who = resolve_member(cell, member);
            if (!who) return fail(std::move(who.error()));
            // One step is 128 units of the conference's factor, so 256 steps become 32768. Since
            // gain_steps turns 32768 back into 256, member_at reports exactly the gain that was
            // set.
            auto set = lc::set_gain(*cell.conference, *who, *side, static_cast<std::int32_t>(steps * 128));
            if (!set) return fail(conference_error(set.error()));
            return {};
        });
    });
}

BrenvoStatus brenvo_local_conference_set_muted(BrenvoHandle conference, BrenvoHandle member, uint32_t direction,
                                               uint32_t muted) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        auto side = read_direction(direction);
        if (!side) return fail(std::move(side.error()));
        return with_cell(conference, [&](const ffi::LocalConferenceEntry&, ffi::LocalConferenceCell& cell)
                                         -> Result<void, ApiError> {
            auto who = resolve_member(cell, member);
            if (!who) return fail(std::move(who.error()));
            // Any non-zero value mutes. Gain is a separate setting and is not written here.
            auto set = lc::set_muted(*cell.conference, *who, *side, muted != 0);
            if (!set) return fail(conference_error(set.error()));
            return {};
        });
    });
}

// Runs one step of a conference that the application drives itself: microphone samples go in, the
// members are mixed, and this end's frame comes out. The order of checks matters, because a call
// refused for lack of room must not have advanced the conference.
BrenvoStatus brenvo_local_conference_tick(BrenvoHandle conference, uint64_t now_ms, const int16_t* mic,
                                          size_t mic_len, int16_t* speaker, size_t speaker_len,
                                          uint64_t* out_frame_samples) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        // A null buffer is accepted with length 0 and refused with any other length, for the
        // speaker as well as the microphone.
        if (mic == nullptr && mic_len > 0) return fail(ffi::null_argument("mic"));
        if (speaker == nullptr && speaker_len > 0) return fail(ffi::null_argument("speaker"));
        auto entry = lookup(conference);
        if (!entry) return fail(std::move(entry.error()));
        if ((*entry)->device_mode) return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, kDeviceTickText));
        auto now = brenvo::stack::instant_after((*entry)->clock_origin, now_ms);
        if (!now) return fail(std::move(now.error()));
        // The guard has to come before the two frame entries below. It demands an empty set, so it
        // would refuse this very call if the thread had already been entered.
        if (auto guarded = frame_guard(conference); !guarded) return guarded;
        const ffi::FrameEntry stack_frame((*entry)->stack);
        ffi::LocalConferenceCell& cell = *(*entry)->cell;
        const std::lock_guard<std::mutex> lock(cell.mutex);
        lc::LocalConference& c = *cell.conference;
        const std::size_t frame = lc::local_frame_samples(c);
        // The frame size is reported before the room is tested. A caller can pass a speaker length
        // of 0, get the buffer-too-small status with the size filled in, and call again without
        // having lost a frame.
        if (out_frame_samples != nullptr) *out_frame_samples = frame;
        if (speaker_len < frame) {
            return fail(ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                 fmt::format("a frame is {} samples and there is room for {}", frame, speaker_len)));
        }
        // Marks this thread as inside the conference's tick, which is what lets frame_guard refuse
        // a callback that calls back into the same conference while the lock is held.
        const ffi::FrameEntry tick_frame(conference);
        // When this end does not take part the microphone samples are ignored, not rejected, and
        // the tick is given an empty span.
        const std::span<const std::int16_t> local =
            lc::takes_part(c) ? std::span<const std::int16_t>(mic, mic == nullptr ? 0 : mic_len)
                              : std::span<const std::int16_t>{};
        if (auto ticked = lc::tick(c, local, *now); !ticked) return fail(conference_error(ticked.error()));
        // Taken under the same lock as the tick, so the mix belongs to that tick. Exactly one
        // frame's span is passed, and samples past it in a larger speaker buffer are left alone.
        lc::take_local_mix(c, std::span<std::int16_t>(speaker, frame));
        return {};
    });
}

// Peeks at the next packet, copies it, and drops it from the queue only then. The copy goes to a
// local record first; the caller's record and out_call are written once the cell lock is released.
BrenvoStatus brenvo_local_conference_poll_transmit(BrenvoHandle conference, BrenvoHandle* out_call,
                                                   brenvo_media_packet_t* packet) {
    brenvo_media_packet_t work{};
    std::size_t needed = 0;
    BrenvoHandle named = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = ffi::run_query([&]() -> Result<void, ApiError> {
        if (out_call == nullptr) return fail(ffi::null_argument("out_call"));
        if (auto taken = media::take_packet_record(packet, work, needed); !taken) return taken;
        auto done = with_cell(conference, [&](const ffi::LocalConferenceEntry&, ffi::LocalConferenceCell& cell)
                                              -> Result<void, ApiError> {
            const lc::ConferencePacket* next = lc::peek_transmit(*cell.conference);
            // An empty queue is a success, not an error: out_call receives the empty handle, which
            // is how a caller knows to stop polling.
            if (next == nullptr) return {};
            auto copied = media::copy_packet(work, brenvo::ByteView(next->payload.data(), next->payload.size()),
                                             next->destination, next->transport, needed);
            // Not copied: kept for the next poll rather than lost.
            if (!copied) return copied;
            // The call id is read before the drop because next points at the queued packet and
            // must not be used after it is discarded.
            named = call_handle(cell, next->call_id);
            lc::drop_transmit(*cell.conference);
            return {};
        });
        if (!done) return done;
        if (auto written = brenvo::abi::write_media_packet(packet, work); !written) return written;
        *out_call = named;
        return {};
    });
    // Runs for success and failure alike, with the needed size gathered on the way, so a packet
    // that did not fit can be answered with the room it requires.
    return media::finish_packet_export(status, packet, work, needed);
}

BrenvoStatus brenvo_local_conference_record_start(BrenvoHandle conference, const char* path, size_t path_len,
                                                  const brenvo_recording_options_t* options) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        auto text = media::read_recording_path(path, path_len);
        if (!text) return fail(std::move(text.error()));
        auto settings = media::read_recording_options(options);
        if (!settings) return fail(std::move(settings.error()));
        // Stereo is refused before the conference is locked and before a file is created, so a
        // wrong layout leaves nothing behind on disk.
        if (settings->layout == brenvo::record::kLayoutStereo) {
            return fail(conference_error(CallMediaError{CallMediaError::ConferenceStereo{}}));
        }
        // Options without a sample rate record at 8000, whatever rate the conference itself was
        // created with.
        if (!settings->sample_rate) settings->sample_rate = 8000;
        return with_cell(conference, [&](const ffi::LocalConferenceEntry&, ffi::LocalConferenceCell& cell)
                                         -> Result<void, ApiError> {
            // Tested before the file is created, so a second start cannot disturb a recording in
            // progress, even when it names the same path. The lock stays held until the recorder
            // is in place, so two starts at once cannot both pass.
            if (cell.conference->recorder) {
                return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, "this conference is already being recorded"));
            }
            auto file = media::create_recording_file(*text);
            if (!file) return fail(std::move(file.error()));
            auto started = lc::start_recording(*cell.conference, std::move(*file), *settings);
            if (!started) return fail(conference_error(started.error()));
            return {};
        });
    });
}

BrenvoStatus brenvo_local_conference_record_stop(BrenvoHandle conference) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        return with_cell(conference, [&](const ffi::LocalConferenceEntry&, ffi::LocalConferenceCell& cell)
                                         -> Result<void, ApiError> {
            // Runs under the cell lock, so the recording ends between ticks and not in the middle
            // of one. A failure is passed on through the conference error mapping.
            auto stopped = lc::stop_recording(*cell.conference);
            if (!stopped) return fail(conference_error(stopped.error()));
            return {};
        });
    });
}
