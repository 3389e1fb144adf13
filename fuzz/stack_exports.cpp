// The stack exports called on two live stacks in an order and with arguments
// the input chooses (handles of either stack, stale and foreign handles, null
// pointers, sizes from 0 to 65537), with an event callback that re-enters the
// stack. The call media controls' records and digits and the audio exports'
// records and directions come from the input too. Nothing may crash or leak,
// and every non-zero status leaves a last-error text.
//
// What persists across inputs: only the harness's own buffers (the records
// are zeroed before each use). Both stacks are made afresh for every input:
// nearly every export an input reaches changes what a stack shows (its error
// ring, clock, queues, log and limits among them), the C interface has no way
// to put a stack back, and one the input never touched is rare, so a crash
// found reproduces when its input runs alone.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "brenvo.h"
#include "export_checks.h"

namespace {

using brenvo::fuzz::after;
using brenvo::fuzz::check;

using FuzzInput = brenvo::fuzz::Input;

// Everything one input's run shares between the calling loop and the event callback. fuzz_event
// ignores its context argument and finds the input and the stacks here, which is why this is a
// global and not a local of the entry point.
struct FuzzState {
    BrenvoHandle stacks[2] = {0, 0};
    // The last live handle that case 11 of one_call destroyed. It is 0 until the first such
    // destroy, so before that a stale pick is the same as a null one.
    BrenvoHandle retired = 0;
    // One clock per stack. Only the poll case moves it forward, and it goes back to 0 when its
    // stack is replaced.
    std::uint64_t now[2] = {0, 0};
    // How many one_call frames are running inside event callbacks. fuzz_event stops at 2, so a
    // chain of events that raise events cannot recurse without end.
    int depth = 0;
    FuzzInput* input = nullptr;
};

// The entry point assigns a fresh value for each input, so no handle or clock carries over from
// the one before.
FuzzState fuzz_state;

const std::uint8_t kFuzzEntropy[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::uint8_t kFuzzSeed[32] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

// Declared early because the two are mutually recursive: fuzz_event calls one_call, and one_call
// can create a stack that has fuzz_event as its callback.
void one_call(FuzzInput& in);

// Re-enters when the two low bits of an input byte are zero: 4 makes a nested call, 5 does not.
// The depth and the null input are tested first, so an event that cannot re-enter takes no byte
// and leaves the later choices as they were.
void fuzz_event(const brenvo_event_t* event, void*) {
    check(event->size == sizeof(brenvo_event_t));
    if (fuzz_state.depth < 2 && fuzz_state.input != nullptr && (fuzz_state.input->byte() & 3) == 0) {
        ++fuzz_state.depth;
        one_call(*fuzz_state.input);
        --fuzz_state.depth;
    }
}

void fuzz_log(const brenvo_log_record_t* record, void*) { check(record->level >= 1 && record->level <= 5); }

// Makes a stack with a range of eight RTP ports, or with both bounds 0 when rtp_min is 0: 30000
// gives 30000 to 30007. The second stack gets the explicit range.
BrenvoHandle create_stack(std::uint32_t rtp_min) {
    brenvo_stack_config_t c =
        brenvo::test::udp_stack_config("127.0.0.1:5060", fuzz_event, nullptr, kFuzzEntropy, kFuzzSeed);
    c.rtp_port_min = rtp_min;
    c.rtp_port_max = rtp_min == 0 ? 0 : rtp_min + 7;
    BrenvoHandle h = 0;
    after(brenvo_stack_create(&c, &h));
    return h;
}

// The low bit picks the stack and the bits above it pick the kind of handle, with three of the six
// values giving the live one. For b = 7, which is 1 and 3 % 6 is 3, so stacks[1] is returned.
// which is set for the null, stale and random kinds too, because callers index the clocks with it
// whatever the handle is.
BrenvoHandle pick_handle(FuzzInput& in, int& which) {
    const std::uint8_t b = in.byte();
    which = b & 1;
    switch ((b >> 1) % 6) {
        case 0: return 0;
        case 1: return fuzz_state.retired;
        // The widening comes before the shift, since shifting a 32-bit value by 36 is undefined.
        case 2: return (std::uint64_t{in.word()} << 36) | in.word();
        default: return fuzz_state.stacks[which];
    }
}

// The default arm ends at 69999, so every result fits the 70000-byte buffers used here. Whoever
// raises that ceiling must enlarge those buffers as well.
std::size_t pick_size(FuzzInput& in) {
    switch (in.byte() % 5) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 65536;
        case 3: return 65537;
        default: return in.word() % 70000;
    }
}

// A record of type T in a buffer that holds every size it may declare, its
// members from the input and its size either its own or a chosen one.
template <class T>
T* fuzzed_record(FuzzInput& in) {
    // Held as 64-bit words so that the start is aligned for the record: 8750 words make 70000
    // bytes. There is one storage for each T, so a returned pointer shows its contents only until
    // the next call with the same T.
    static std::vector<std::uint64_t> storage(70000 / 8);
    std::fill(storage.begin(), storage.end(), 0);
    auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data());
    // Input shorter than the record fills only its front, and the members after that stay zero.
    const std::size_t n = std::min(in.size, sizeof(T));
    std::memcpy(bytes, in.data, n);
    in.data += n;
    in.size -= n;
    T* record = reinterpret_cast<T*>(storage.data());
    // Set after the copy, so it replaces whatever the input's bytes put in the size member.
    record->size = (in.byte() & 1) != 0 ? sizeof(T) : pick_size(in);
    return record;
}

// A call handle: none, one the other stack may have minted, or the input's.
BrenvoHandle pick_call(FuzzInput& in) {
    switch (in.byte() % 3) {
        case 0: return 0;
        case 1: return (std::uint64_t{1} << 32) | in.byte();
        default: return (std::uint64_t{in.word()} << 36) | in.word();
    }
}

// Each record is built before the byte that may replace it with null, so a null argument uses up
// as much input as a real one. which serves only to find the clock for the digits.
void media_controls(FuzzInput& in, BrenvoHandle h, int which) {
    const BrenvoHandle call = pick_call(in);
    switch (in.byte() % 4) {
        case 0: {
            auto* tone = fuzzed_record<brenvo_consent_tone_t>(in);
            after(brenvo_call_consent_tone(h, call, (in.byte() & 1) ? tone : nullptr));
            break;
        }
        case 1: {
            auto* config = fuzzed_record<brenvo_progress_config_t>(in);
            after(brenvo_call_detect_progress(h, call, (in.byte() & 1) ? config : nullptr));
            break;
        }
        case 2: after(brenvo_call_dtmf_detection(h, call, in.byte() % 4)); break;
        default: {
            const std::uint32_t way = in.byte() % 6;
            const std::uint32_t duration = in.word() % 12000;
            const bool absent = (in.byte() & 3) == 0;
            const std::size_t asked = in.byte() % 48;  // taken before the slice it bounds
            const std::size_t n = std::min(in.size, asked);
            // The pointer is taken before in.data moves past the slice. When absent, n keeps its
            // value, so a null pointer can come with a non-zero length.
            const char* digits = absent ? nullptr : reinterpret_cast<const char*>(in.data);
            in.data += n;
            in.size -= n;
            after(brenvo_call_send_dtmf(h, call, digits, n, way, duration, fuzz_state.now[which]));
            break;
        }
    }
}

// The direction, call and output pointer are drawn before the choice of export, so they take input
// even where the chosen export has no use for them. room goes with a real buffer and capacity with
// a null one.
void audio_exports(FuzzInput& in, BrenvoHandle h, std::uint8_t* out, std::size_t room, std::size_t capacity) {
    const std::uint32_t direction = in.byte() % 4;
    const BrenvoHandle call = pick_call(in);
    std::uint32_t value = 0;
    std::uint32_t* to = (in.byte() & 1) ? &value : nullptr;
    size_t len = 0;
    switch (in.byte() % 12) {
        case 0: after(brenvo_audio_info(h, (in.byte() & 1) ? fuzzed_record<brenvo_audio_info_t>(in) : nullptr)); break;
        case 1: {
            auto* device = fuzzed_record<brenvo_audio_device_t>(in);
            after(brenvo_audio_device_at(h, in.byte() % 4, (in.byte() & 1) ? device : nullptr,
                                         reinterpret_cast<char*>(out), out ? room : capacity,
                                         (in.byte() & 1) ? &len : nullptr));
            break;
        }
        case 2: {
            const std::size_t asked = in.word() % 4000;
            // Counts whole samples: with 9 bytes left and 10 asked for, 4 samples take 8 bytes and
            // one byte stays for the next choice.
            const std::size_t samples = std::min(in.size / 2, asked);
            std::vector<std::int16_t> tone(samples);
            // The bytes are copied because in.data may be odd, which is no address for 16-bit
            // samples. The test avoids handing memcpy the null pointer that an empty vector may
            // give.
            if (samples > 0) std::memcpy(tone.data(), in.data, samples * 2);
            in.data += samples * 2;
            in.size -= samples * 2;
            after(brenvo_audio_ring(h, (in.byte() & 1) ? tone.data() : nullptr, samples, in.word() % 100000,
                                    in.byte() % 3));
            // Called whatever the ring call answered, so stopping is also tried when nothing
            // rings.
            after(brenvo_audio_stop_ringing(h));
            break;
        }
        case 3: after(brenvo_audio_gain(h, direction, to)); break;
        case 4: after(brenvo_audio_set_gain(h, direction, in.word())); break;
        case 5: after(brenvo_audio_level(h, direction, to)); break;
        case 6: after(brenvo_audio_muted(h, direction, to)); break;
        case 7: after(brenvo_audio_set_muted(h, direction, in.byte())); break;
        case 8: after(brenvo_audio_call_gain(h, call, direction, to)); break;
        case 9: after(brenvo_audio_call_set_gain(h, call, direction, in.word())); break;
        case 10: {
            after(brenvo_audio_call_level(h, call, direction, to));
            after(brenvo_audio_call_muted(h, call, direction, to));
            after(brenvo_audio_call_set_muted(h, call, direction, in.byte()));
            break;
        }
        // Reached by the value 11 alone. The calls run in a fixed order, so the selection is read
        // after a select and deactivation follows activation.
        default: {
            std::uint32_t running = 0;
            after(brenvo_audio_device_count(h, (in.byte() & 1) ? &len : nullptr));
            after(brenvo_audio_select(h, in.byte() % 5, in.byte()));
            after(brenvo_audio_selection(h, in.byte() % 5, to, (in.byte() & 1) ? &running : nullptr));
            after(brenvo_audio_set_system_echo_cancellation(h, in.byte() % 4));
            after(brenvo_audio_refresh(h, (in.byte() & 1) ? &len : nullptr));
            after(brenvo_audio_activate(h));
            after(brenvo_audio_deactivate(h));
            break;
        }
    }
}

// Makes one step: a handle, a size and a buffer or null are drawn first, then the export. Events
// raised by that export may call this function again, and the nested call draws from the same
// input and shares the static buffers.
void one_call(FuzzInput& in) {
    int which = 0;
    const BrenvoHandle h = pick_handle(in, which);
    static std::vector<std::uint8_t> buffer(70000);
    const std::size_t capacity = pick_size(in);
    std::uint8_t* out = (in.byte() & 1) != 0 ? nullptr : buffer.data();
    // Applies only to the real buffer. A null one is passed with the unreduced capacity, so
    // exports meet a null pointer with a non-zero size.
    const std::size_t room = std::min(capacity, buffer.size());
    size_t len = 0;
    switch (in.byte() % 18) {
        case 0: {
            fuzz_state.now[which] += in.byte();
            // A declared size is the caller's promise about its buffer, so the
            // record lives in one that holds every size it may declare.
            static std::vector<std::uint64_t> record(70000 / 8);
            auto* r = reinterpret_cast<brenvo_poll_result_t*>(record.data());
            r->size = (in.byte() & 1) != 0 ? sizeof *r : pick_size(in);
            // Up to 79 is taken off the clock, so a poll can be given an earlier time than the one
            // before it: 100, then 21.
            after(brenvo_stack_poll(h, fuzz_state.now[which] - (in.byte() % 80), (in.byte() & 1) ? r : nullptr));
            break;
        }
        case 1: after(brenvo_stack_state_text(h, reinterpret_cast<char*>(out), out ? room : capacity, &len)); break;
        case 2: after(brenvo_stack_diagnostics_json(h, reinterpret_cast<char*>(out), out ? room : capacity, &len)); break;
        case 3: {
            const std::size_t asked = pick_size(in);  // taken before the slice it bounds
            // The bytes are lent and not consumed, so they also choose the calls that follow.
            after(brenvo_stack_recording_start(h, reinterpret_cast<const char*>(in.data), std::min(in.size, asked)));
            break;
        }
        case 4: after(brenvo_stack_recording_stop(h, out, out ? room : capacity, (in.byte() & 1) ? &len : nullptr)); break;
        case 5: {
            // The capacities drawn below run from 0 to 8, so they never exceed this array.
            std::uint32_t numbers[8];
            after(brenvo_stack_codec_order(h, (in.byte() & 1) ? numbers : nullptr, in.byte() % 9, &len));
            after(brenvo_stack_srtp_suite_order(h, (in.byte() & 1) ? numbers : nullptr, in.byte() % 9, &len));
            break;
        }
        case 6: {
            std::uint32_t port = 0;
            after(brenvo_stack_rtp_port_reserve(h, (in.byte() & 1) ? &port : nullptr));
            // Releases either the port just reserved, which is still 0 if none was written, or an
            // arbitrary number that may never have been reserved.
            after(brenvo_stack_rtp_port_release(h, (in.byte() & 1) ? port : in.word()));
            break;
        }
        // Levels 0 to 6 go one past each end of the range that fuzz_log accepts in a record.
        case 7: after(brenvo_stack_log(h, in.byte() % 7, (in.byte() & 1) ? fuzz_log : nullptr, nullptr)); break;
        case 8: after(brenvo_stack_diagnostic_trace(h, in.byte() % 4)); break;
        case 9: after(brenvo_stack_invite_limit(h, in.byte(), in.byte() % 3)); break;
        case 10: {
            static std::vector<std::uint64_t> record(70000 / 8);
            std::fill(record.begin(), record.end(), 0);
            auto* c = reinterpret_cast<brenvo_stir_config_t*>(record.data());
            c->size = (in.byte() & 1) ? sizeof *c : pick_size(in);
            // Apart from size, this is the only member set; the others stay zero.
            c->unix_seconds = in.byte();
            after(brenvo_stack_stir(h, (in.byte() & 1) ? c : nullptr, fuzz_state.now[which]));
            break;
        }
        case 11: {
            // Inside a callback half of the byte values skip the destroy, so a stack is still
            // sometimes destroyed from its own event. At depth 0 no byte is taken.
            if (fuzz_state.depth > 0 && (in.byte() & 1) == 0) break;
            after(brenvo_stack_destroy(h));
            // Refills the slot so that later calls still have two stacks to pick from. The test
            // against 0 matters when a slot itself holds 0, as a null handle would otherwise match
            // it.
            if (h == fuzz_state.stacks[which] && h != 0) {
                fuzz_state.retired = h;
                fuzz_state.stacks[which] = create_stack(which != 0 ? 30000 : 0);
                fuzz_state.now[which] = 0;
            }
            break;
        }
        case 12: {
            const std::size_t asked = pick_size(in);
            const std::size_t n = std::min(in.size, asked);
            size_t offset = 0, count = 0;
            // Saved before the index byte is drawn, because drawing moves in.data while n was
            // measured from here.
            const std::uint8_t* bytes = in.data;
            after(brenvo_message_header_count(bytes, n, "Via", 3, &count));
            after(brenvo_message_header_element(bytes, n, "Contact", 7, in.byte(), &offset, &len));
            break;
        }
        case 13: {
            const std::uint32_t number = in.byte() % 3;
            const bool with_data = (in.byte() & 1) != 0;
            const std::size_t asked = pick_size(in);
            const std::size_t n = std::min(in.size, asked);
            const std::uint8_t* bytes = in.data;
            in.data += n;  // the datagram's bytes choose nothing else
            in.size -= n;
            // Without data the length stays n, so null with a non-zero length is covered. 14 is
            // the length of the address text without its terminator.
            after(brenvo_stack_receive_datagram(h, number, with_data ? bytes : nullptr, n, "127.0.0.1:5070", 14,
                                                nullptr, 0, fuzz_state.now[which]));
            break;
        }
        case 14: {
            char destination[BRENVO_ADDRESS_BYTES];
            brenvo_transmit_t t;
            std::memset(&t, 0, sizeof t);
            t.size = sizeof t;
            t.data = out;
            t.capacity = out ? room : capacity;
            t.destination = (in.byte() & 1) ? destination : nullptr;
            // Unlike data, a null destination always has a capacity of 0.
            t.destination_capacity = t.destination ? sizeof destination : 0;
            after(brenvo_stack_poll_transmit(h, &t));
            break;
        }
        case 15: media_controls(in, h, which); break;
        case 16: audio_exports(in, h, out, room, capacity); break;
        default: after(brenvo_stack_screen(h, nullptr, nullptr)); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    fuzz_state = FuzzState{};
    // Set before the stacks are created, so an event raised during creation could already
    // re-enter, with handles that are still 0.
    fuzz_state.input = &in;
    fuzz_state.stacks[0] = create_stack(0);
    fuzz_state.stacks[1] = create_stack(30000);
    // The cap of 200 counts the calls made here, not those nested in events.
    for (int calls = 0; in.size > 0 && calls < 200; ++calls) one_call(in);
    // From here on events make no calls, so the destroys below cannot start new work. It also
    // drops the pointer to a local that is about to go away.
    fuzz_state.input = nullptr;
    for (BrenvoHandle h : fuzz_state.stacks) after(brenvo_stack_destroy(h));
    return 0;
}
