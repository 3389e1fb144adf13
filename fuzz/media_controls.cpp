// The call media control exports (consent tone, progress detection, digit
// detection, sending digits) with records, modes and digits the input writes,
// on a stack with a placed call, a stale call handle and forged ones. The
// records' size fields run from 0 past the largest the stack reads. Nothing may
// crash or leak, every non-zero status leaves a last-error text, and a digit
// string holding anything but the sixteen keys is never taken.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "brenvo.h"
#include "export_checks.h"
#include "script.h"

namespace {

using brenvo::fuzz::Script;
using brenvo::fuzz::after;
using brenvo::fuzz::check;

const std::uint8_t kEntropy[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5, 4, 3,
                                   2, 1, 9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5};
const std::uint8_t kSeed[32] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
constexpr std::string_view kAor = "sip:alice@127.0.0.1:5062";
constexpr const char* kTarget = "sip:bob@127.0.0.1:5064";
constexpr std::string_view kOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

struct Fixture {
    BrenvoHandle stack = 0;
    BrenvoHandle account = 0;
    BrenvoHandle call = 0;   // the placed call, placed when an input first picks it
    BrenvoHandle ended = 0;  // a call handle already hung up, placed when an input first picks it
    std::uint64_t now = 1000;  // the latest time an export was given
};

void fuzz_event(const brenvo_event_t* event, void*) { check(event->size == sizeof(brenvo_event_t)); }

BrenvoHandle place(const Fixture& f) {
    const brenvo_call_config_t c = brenvo::fuzz::call_record(kTarget, kOffer);
    BrenvoHandle call = 0;
    after(brenvo_call_place(f.stack, f.account, &c, &call, f.now));
    return call;
}

Fixture open() {
    Fixture f;
    const brenvo_stack_config_t c =
        brenvo::test::udp_stack_config("127.0.0.1:5062", fuzz_event, nullptr, kEntropy, kSeed);
    after(brenvo_stack_create(&c, &f.stack));
    const brenvo_account_config_t a = brenvo::fuzz::account_config(kAor.data(), kAor.size(), "127.0.0.1:5064");
    after(brenvo_account_add(f.stack, &a, &f.account));
    return f;
}

// Placing a call builds and queues a whole INVITE: a third of an input's time
// for each call, paid also by the inputs that never name it. Each call is
// made the first time an input names it, at the latest time given so far.
BrenvoHandle placed(Fixture& f) {
    if (f.call == 0) f.call = place(f);
    return f.call;
}

BrenvoHandle ended(Fixture& f) {
    if (f.ended == 0) {
        f.ended = place(f);
        after(brenvo_call_hangup(f.stack, f.ended, f.now));
    }
    return f.ended;
}

BrenvoHandle pick_call(Script& in, Fixture& f) {
    switch (in.byte() % 6) {
        case 0: return placed(f);
        case 1: return ended(f);
        case 2: return 0;
        case 3: return f.account;  // a handle of another kind
        case 4: return f.stack;
        default: return (std::uint64_t{in.byte()} << 40) | (std::uint64_t{in.byte()} << 8) | in.byte();
    }
}

// A record's bytes from the input over a zeroed block, its size field chosen
// among the header's own, zero, one short, the largest read and past it.
template <class Record>
const Record* record(Script& in, unsigned char (&block)[512]) {
    std::memset(block, 0, sizeof block);
    const auto bytes = in.chunk();
    std::memcpy(block, bytes.data(), std::min(bytes.size(), sizeof block));
    Record* r = reinterpret_cast<Record*>(block);
    switch (in.byte() % 6) {
        case 0:
        case 1: r->size = sizeof(Record); break;
        case 2: r->size = 0; break;
        case 3: r->size = sizeof(Record) - 1; break;
        case 4: r->size = sizeof block; break;
        default: r->size = 65537; break;
    }
    return (in.byte() & 7) == 0 ? nullptr : r;
}

std::uint32_t number(Script& in) {
    switch (in.byte() % 4) {
        case 0: return in.byte() % 6;
        case 1: return in.byte() * 50u;
        case 2: return 0xFFFFFFFFu;
        default: return std::uint32_t{in.byte()} << 24 | std::uint32_t{in.byte()} << 8 | in.byte();
    }
}

bool only_keys(std::string_view digits) {
    for (const char c : digits) {
        if (std::string_view("0123456789*#ABCDabcd").find(c) == std::string_view::npos) return false;
    }
    return !digits.empty();
}

void one_step(Script& in, Fixture& f) {
    alignas(8) unsigned char block[512];
    const std::uint8_t what = in.byte() % 5;
    const BrenvoHandle call = pick_call(in, f);
    switch (what) {
        case 0: after(brenvo_call_consent_tone(f.stack, call, record<brenvo_consent_tone_t>(in, block))); break;
        case 1:
            after(brenvo_call_detect_progress(f.stack, call, record<brenvo_progress_config_t>(in, block)));
            break;
        case 2: after(brenvo_call_dtmf_detection(f.stack, call, number(in))); break;
        case 3: {
            const std::string_view digits = in.text();
            const bool absent = (in.byte() & 7) == 0;
            const std::uint32_t way = in.byte() % 6;
            const std::uint32_t ms = number(in);
            const std::uint64_t now = 1000 + in.byte();  // may lie behind an earlier one
            f.now = std::max(f.now, now);
            const BrenvoStatus st = brenvo_call_send_dtmf(f.stack, call, absent ? nullptr : digits.data(),
                                                          digits.size(), way, ms, now);
            after(st);
            // Digits outside the keypad are refused whatever the call.
            if (st == BRENVO_STATUS_OK) check(!absent && only_keys(digits));
            break;
        }
        default:
            // A stack handle that is not one: every export refuses it.
            after(brenvo_call_dtmf_detection(placed(f), call, 0));
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script in{data, size};
    Fixture f = open();
    for (int steps = 0; !in.done() && steps < 200; ++steps) one_step(in, f);
    after(brenvo_stack_destroy(f.stack));
    return 0;
}
