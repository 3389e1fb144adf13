// brenvo_media_mix: a pair of calls mixed with the local user in one frame.

#include <functional>

#include <fmt/format.h>

#include "engine/call_media/call_media.h"
#include "engine/call_media/frame_guard.h"
#include "engine/session/mix_pair.h"
#include "ffi/media/frame.h"
#include "ffi/media/packet.h"
#include "ffi/status.h"

using brenvo::Result;
using brenvo::ffi::ApiError;
namespace media = brenvo::media;
namespace call_media = brenvo::call_media;

namespace {

// Mixes one frame of two calls with the local user's microphone and speaker, and returns a packet
// for each call. The entry point checks its arguments, turns now_ms into one instant, then enters
// and locks both media in a fixed order. The mixing runs with both locks held and fills local
// records, which are copied to the caller after the locks are gone. The packets succeed or fail
// together: if either cannot be delivered, those already built move to their calls' held slots for
// the next transmit poll.
constexpr std::string_view kPairRateText =
    "a pair is mixed at its codec's rate, and one of these calls has an application rate of its own: set it back to "
    "0, or mix the calls in a local conference, which takes any rate";

// Borrowed pointers for one mix. Index 0 is the first handle's call and 1 the second's, whichever
// was locked first; records point at the entry point's local copies.
struct PairWork {
    const std::int16_t* mic;
    std::size_t mic_len;
    std::int16_t* local;
    std::size_t local_len;
    brenvo_media_packet_t* records[2];
    std::size_t needed[2];
};

bool at_codec_rate(const call_media::CallMedia& m) {
    return call_media::app_rate(m) == call_media::codec_rate(m.codec);
}

// Steps 4 to 8 of the pair frame and the copies, with both media locked.
Result<void, ApiError> mix_locked(call_media::CallMedia& a, call_media::CallMedia& b, PairWork& work,
                                  brenvo::Instant now) {
    if (!at_codec_rate(a) || !at_codec_rate(b)) {
        return brenvo::fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, kPairRateText));
    }
    // The first call sets the length and the other three must equal it. With 160 here, a second
    // call at 320 is refused even if both buffers hold 160.
    const std::uint64_t frame = a.frame_samples;
    if (b.frame_samples != frame || work.mic_len != frame || work.local_len != frame) {
        return brenvo::fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                     fmt::format("a frame of this pair is {} samples, mic was {} and local {}, or the "
                                                 "two calls no longer agree on a frame length",
                                                 frame, work.mic_len, work.local_len)));
    }
    auto mixed = brenvo::engine::session::mix_pair(a, b, std::span<const std::int16_t>(work.mic, work.mic_len),
                                                   std::span<std::int16_t>(work.local, work.local_len), now);
    call_media::CallMedia* owners[2] = {&a, &b};
    brenvo::engine::session::PairSend* sends[2] = {&mixed.first, &mixed.second};
    // A call whose send failed reports its error; the other call's packet, built
    // and counted as sent, waits in its held slot for that call's next poll.
    for (int failed = 0; failed < 2; ++failed) {
        // If only the second send failed, the first call's packet is held and the second's error
        // returned. If both failed, the first error is reported and there is nothing to hold.
        if (*sends[failed]) continue;
        for (int i = 0; i < 2; ++i) {
            if (!*sends[i] || !**sends[i]) continue;
            const call_media::MediaDatagram& d = ***sends[i];
            owners[i]->held_transmit = call_media::HeldDatagram{
                std::vector<std::uint8_t>(d.payload.begin(), d.payload.end()), d.destination, d.transport};
        }
        return brenvo::fail(brenvo::status::from_media_error(sends[failed]->error()));
    }
    // Copied while the locks hold, since each packet borrows its media's buffer.
    // A packet that does not fit is kept for its call's next poll, and so is the
    // other call's, so that status 5 loses neither.
    std::optional<call_media::MediaDatagram>* packets[2] = {&*mixed.first, &*mixed.second};
    bool all_fit = true;
    // Both packets are measured before either is copied, so no record is filled when the other
    // packet turns out not to fit.
    for (int i = 0; i < 2; ++i) {
        if (*packets[i] && !media::packet_fits(*work.records[i], (*packets[i])->payload.size(),
                                               (*packets[i])->destination)) {
            all_fit = false;
            work.needed[i] = (*packets[i])->payload.size();
        }
    }
    std::optional<ApiError> refusal;
    for (int i = 0; i < 2; ++i) {
        if (!*packets[i]) continue;
        const call_media::MediaDatagram& d = **packets[i];
        if (all_fit) {
            std::size_t ignored = 0;
            auto copied = media::copy_packet(*work.records[i], d.payload, d.destination, d.transport, ignored);
            if (!copied) return brenvo::fail(std::move(copied.error()));  // cannot happen: it fits
            continue;
        }
        owners[i]->held_transmit = call_media::HeldDatagram{
            std::vector<std::uint8_t>(d.payload.begin(), d.payload.end()), d.destination, d.transport};
        // A nonzero needed size marks a packet that did not fit. If 172 bytes fit the first record
        // but not the second, both packets are held and the second supplies the refusal. When
        // neither fits, the first one does.
        if (work.needed[i] != 0 && !refusal) {
            std::size_t needed = 0;
            // Called for the error it returns, which becomes the status of the whole mix.
            auto copied = media::copy_packet(*work.records[i], d.payload, d.destination, d.transport, needed);
            refusal.emplace(std::move(copied.error()));
        }
    }
    if (refusal) return brenvo::fail(std::move(*refusal));
    return {};
}

}  // namespace

BrenvoStatus brenvo_media_mix(BrenvoHandle first, BrenvoHandle second, std::uint64_t now_ms,
                              const std::int16_t* mic, std::size_t mic_len, std::int16_t* local,
                              std::size_t local_len, brenvo_media_packet_t* first_packet,
                              brenvo_media_packet_t* second_packet) {
    brenvo_media_packet_t records[2]{};
    PairWork work{mic, mic_len, local, local_len, {&records[0], &records[1]}, {0, 0}};
    brenvo_media_packet_t* callers[2] = {first_packet, second_packet};
    // The single-call frame handles one media, so the steps it would take are written out here for
    // two.
    const BrenvoStatus status = brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        for (int i = 0; i < 2; ++i) {
            auto read = brenvo::abi::read_media_packet(callers[i]);
            if (!read) return brenvo::fail(std::move(read.error()));
            records[i] = *read;
        }
        for (int i = 0; i < 2; ++i) {
            if (auto ready = media::prepare_packet_record(records[i], work.needed[i]); !ready) {
                return brenvo::fail(std::move(ready.error()));
            }
        }
        if (mic == nullptr && mic_len > 0) return brenvo::fail(brenvo::ffi::null_argument("mic"));
        if (local == nullptr && local_len > 0) return brenvo::fail(brenvo::ffi::null_argument("local"));

        // One instant, from the first call's clock origin, serves both calls.
        brenvo::Instant now;
        {
            auto entry = media::lookup_entry(first);
            if (!entry) return brenvo::fail(std::move(entry.error()));
            // The second call's own origin is not consulted, so now_ms must count from the first
            // one's.
            auto instant = brenvo::stack::instant_after((*entry)->clock_origin, now_ms);
            if (!instant) return brenvo::fail(std::move(instant.error()));
            now = *instant;
        }

        Result<void, ApiError> mixed = {};
        {
            auto entry_a = media::lookup_entry(first);
            if (!entry_a) return brenvo::fail(std::move(entry_a.error()));
            auto entry_b = media::lookup_entry(second);
            if (!entry_b) return brenvo::fail(std::move(entry_b.error()));
            // Has to precede the two entries below, which put this thread's own stacks into the
            // set being tested.
            if (!brenvo::ffi::FrameSet::empty()) {
                return brenvo::fail(ApiError::literal(BRENVO_STATUS_BUSY, media::kInsideMediaFrameText));
            }
            const brenvo::ffi::FrameEntry frame_a((*entry_a)->stack);
            const brenvo::ffi::FrameEntry frame_b((*entry_b)->stack);
            // The locks go in the one order of media identity that every pair of
            // media is taken in (brenvo_call_join too), so that any two handles
            // to the pair, in either order, take them alike.
            auto peek_a = (*entry_a)->media.lock();
            auto peek_b = (*entry_b)->media.lock();
            // If either media is already gone the handles keep their given order, and entering it
            // reports that the media has ended.
            const bool b_first = peek_a && peek_b && call_media::locks_before(peek_b.get(), peek_a.get());
            peek_a.reset();
            peek_b.reset();
            const brenvo::ffi::CallMediaEntry* order[2] = {entry_a->get(), entry_b->get()};
            if (b_first) std::swap(order[0], order[1]);
            // Declared last in this block so that it is undone first: the media are unlocked
            // before the thread leaves its frames and the registry entries are dropped.
            media::EnteredMedia entered[2];
            for (int i = 0; i < 2; ++i) {
                // Two handles to one media fail here on the second round: the frame guard refuses
                // before the thread could wait for a lock it already holds.
                if (auto done = media::enter_media(*order[i], entered[i]); !done) {
                    return brenvo::fail(std::move(done.error()));
                }
            }
            // Undoes the swap, so that a is the first handle's call again and its packet lands in
            // the first record.
            call_media::CallMedia& a = *entered[b_first ? 1 : 0].media;
            call_media::CallMedia& b = *entered[b_first ? 0 : 1].media;
            mixed = mix_locked(a, b, work, now);
        }
        if (!mixed) return mixed;
        for (int i = 0; i < 2; ++i) {
            if (auto written = brenvo::abi::write_media_packet(callers[i], records[i]); !written) {
                return brenvo::fail(std::move(written.error()));
            }
        }
        return {};
    });
    // Both records are finished with the shared status even after a failure, as each has its own
    // needed size. The results are dropped because the caller gets the status of the mix itself.
    for (int i = 0; i < 2; ++i) (void)media::finish_packet_export(status, callers[i], records[i], work.needed[i]);
    return status;
}
