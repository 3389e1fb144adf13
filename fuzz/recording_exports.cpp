// The recording-server exports (brenvo_call_record_to, brenvo_call_stop_recording_to,
// brenvo_media_poll_recording) on two stacks with a call between them whose
// media both run, and a recording server played here that answers every leg's
// INVITE. The input chooses the exports and their order, the handles (the call,
// its media, the legs, stale, foreign, made up), the record's size and texts
// (good ones and the input's bytes), the packet record's size, room and
// destination room, when frames are captured and when datagrams are carried.
// Nothing may crash or leak, every non-zero status leaves a last-error text, a
// packet written fits the room given, and a packet refused for room (status 5)
// is the one the next poll with that room returns.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brenvo.h"
#include "export_checks.h"

namespace {

using brenvo::fuzz::after;
using brenvo::fuzz::check;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::string bytes(std::size_t most) {
        const std::size_t asked = byte() % (most + 1);
        const std::size_t n = std::min(size, asked);
        std::string out(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return out;
    }
};

using brenvo::fuzz::kPairAddresses;

constexpr const char* kMedia[2] = {"127.0.0.1:40000", "127.0.0.1:40002"};
constexpr const char* kServer = "127.0.0.1:5070";
constexpr const char* kServerUri = "sip:srs@127.0.0.1:5070";
constexpr const char* kThisEnd = "127.0.0.1:41000";
constexpr const char* kFarEnd = "127.0.0.1:41002";
constexpr char kServerAnswer[] =
    "v=0\r\no=srs 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 8000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\na=label:1\r\n"
    "m=audio 8002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\na=label:2\r\n";

struct State : brenvo::fuzz::CallPair {
    BrenvoHandle media = 0;
    std::vector<BrenvoHandle> legs;
    int answered = 0;
};

State state;

void on_event(const brenvo_event_t* event, void* user_data) {
    check(event->size == sizeof(brenvo_event_t));
    brenvo::fuzz::note_incoming(state, event, user_data);
}

// The recording server's 200 to a leg's INVITE: its dialog headers, a tag, the answer.
void serve(const std::uint8_t* data, std::size_t len) {
    const std::string invite(reinterpret_cast<const char*>(data), len);
    if (invite.rfind("INVITE ", 0) != 0 || state.answered >= 8) return;
    std::string response = "SIP/2.0 200 OK\r\n";
    std::size_t at = invite.find("\r\n") + 2;
    while (at < invite.size()) {
        const std::size_t end = invite.find("\r\n", at);
        if (end == std::string::npos || end == at) break;
        const std::string line = invite.substr(at, end - at);
        for (const char* name : {"Via:", "From:", "Call-ID:", "CSeq:"}) {
            if (line.rfind(name, 0) == 0) response += line + "\r\n";
        }
        if (line.rfind("To:", 0) == 0) response += line + ";tag=srs" + std::to_string(state.answered) + "\r\n";
        at = end + 2;
    }
    response += std::string("Contact: <") + kServerUri + ">\r\nContent-Type: application/sdp\r\nContent-Length: " +
                std::to_string(sizeof kServerAnswer - 1) + "\r\n\r\n" + kServerAnswer;
    ++state.answered;
    after(brenvo_stack_receive_datagram(state.stacks[0], BRENVO_TRANSPORT_MAIN,
                                        reinterpret_cast<const std::uint8_t*>(response.data()), response.size(),
                                        kServer, std::strlen(kServer), nullptr, 0, state.now));
}

// What the first stack sends the recording server is served here; the rest is dropped.
void to_server(int side, const char* destination, const std::uint8_t* data, std::size_t len) {
    if (side == 0 && std::strcmp(destination, kServer) == 0) serve(data, len);
}

// Every datagram each stack has to send, handed to the other stack or the server.
void carry() { brenvo::fuzz::carry(state, to_server); }

BrenvoHandle pick_call(Input& in) {
    switch (in.byte() % 8) {
        case 0:
        case 1: return state.call;
        case 2: return state.legs.empty() ? 0 : state.legs[in.byte() % state.legs.size()];
        case 3: return state.media;  // a call's media, not a call
        case 4: return state.incoming;  // the other stack's call
        case 5: return state.accounts[0];
        case 6: return 0;
        default: return (std::uint64_t{in.byte()} << 40) | (std::uint64_t{in.byte()} << 8) | in.byte();
    }
}

BrenvoHandle pick_stack(Input& in) {
    switch (in.byte() % 6) {
        case 0:
        case 1:
        case 2: return state.stacks[0];
        case 3: return state.stacks[1];
        case 4: return state.call;
        default: return 0;
    }
}

// A text member: a good one, absent, a pointer with no length, or the input's bytes.
void pick_text(Input& in, const char* good, std::string& keep, const char** text, std::size_t* len) {
    switch (in.byte() % 5) {
        case 0:
        case 1:
            *text = good;
            *len = std::strlen(good);
            return;
        case 2:
            *text = nullptr;
            *len = in.byte() % 2;
            return;
        case 3:
            *text = good;
            *len = 0;
            return;
        default:
            keep = in.bytes(80);
            *text = keep.data();
            *len = keep.size();
            return;
    }
}

void record_to(Input& in) {
    alignas(8) unsigned char block[256];
    std::memset(block, 0, sizeof block);
    auto* r = reinterpret_cast<brenvo_record_config_t*>(block);
    std::string server, destination, this_end, far_end;
    pick_text(in, kServerUri, server, &r->server, &r->server_len);
    if ((in.byte() & 1) != 0) pick_text(in, kServer, destination, &r->destination, &r->destination_len);
    r->transport = (in.byte() & 7) == 0 ? in.byte() : 0;
    pick_text(in, kThisEnd, this_end, &r->this_end, &r->this_end_len);
    pick_text(in, (in.byte() & 7) == 0 ? kThisEnd : kFarEnd, far_end, &r->far_end, &r->far_end_len);
    switch (in.byte() % 6) {
        case 0:
        case 1: r->size = sizeof *r; break;
        case 2: r->size = 0; break;
        case 3: r->size = sizeof *r - 1; break;
        case 4:
            r->size = sizeof block;
            if ((in.byte() & 1) != 0) block[sizeof *r + in.byte() % (sizeof block - sizeof *r)] = 1;
            break;
        default: r->size = 65537; break;
    }
    const bool absent = (in.byte() & 15) == 0;
    const BrenvoHandle stack = pick_stack(in);
    const BrenvoHandle call = pick_call(in);
    const bool no_out = (in.byte() & 15) == 0;
    BrenvoHandle leg = 0;
    const BrenvoStatus st = brenvo_call_record_to(stack, call, absent ? nullptr : r, no_out ? nullptr : &leg, state.now);
    after(st);
    if (st == BRENVO_STATUS_OK && leg != 0) {
        check(leg != state.call);
        if (state.legs.size() < 16) state.legs.push_back(leg);
    }
}

// One poll of the recording copies with the input's packet record; a packet
// refused for room comes back whole to a poll with the room it asked for.
void poll_recording(Input& in) {
    static std::vector<std::uint8_t> room(4096);
    static char destination[256];
    alignas(8) unsigned char block[128];
    std::memset(block, 0, sizeof block);
    auto* p = reinterpret_cast<brenvo_media_packet_t*>(block);
    const std::uint8_t way = in.byte();
    p->data = (way & 7) == 0 ? nullptr : room.data();
    p->capacity = (way & 8) != 0 ? in.byte() : room.size();
    p->destination = (way & 16) != 0 ? nullptr : destination;
    p->destination_capacity = (way & 32) != 0 ? in.byte() % 80 : sizeof destination;
    if ((way & 64) != 0) p->reserved = in.byte();
    switch (in.byte() % 5) {
        case 0:
        case 1: p->size = sizeof *p; break;
        case 2: p->size = in.byte() % sizeof *p; break;
        case 3: p->size = sizeof block; break;
        default: p->size = 65537; break;
    }
    std::uint32_t far_end = 7;
    const BrenvoHandle media = (in.byte() & 7) == 0 ? pick_call(in) : state.media;
    const bool no_side = (in.byte() & 15) == 0;
    const BrenvoStatus st = brenvo_media_poll_recording(media, p, no_side ? nullptr : &far_end);
    after(st);
    if (st == BRENVO_STATUS_OK && p->len != 0) {
        check(p->data != nullptr && p->len <= p->capacity);
        check(far_end <= 1);
    }
    // A buffer under the 1500-byte floor is refused before any copy is looked
    // at, naming the floor; a copy that did not fit names its own length and
    // waits for it. A retry with the room named is never refused for the floor.
    const bool under_floor = p->data == nullptr || p->capacity < BRENVO_MEDIA_PACKET_BYTES;
    if (st == BRENVO_STATUS_BUFFER_TOO_SMALL && under_floor && p->len != 0) {
        check(p->len == BRENVO_MEDIA_PACKET_BYTES);
    }
    if (st == BRENVO_STATUS_BUFFER_TOO_SMALL && media == state.media && p->len != 0 && p->len <= room.size()) {
        const std::size_t needed = p->len;
        brenvo_media_packet_t again;
        std::memset(&again, 0, sizeof again);
        again.size = sizeof again;
        again.data = room.data();
        again.capacity = needed;
        again.destination = destination;
        again.destination_capacity = sizeof destination;
        const BrenvoStatus next = brenvo_media_poll_recording(media, &again, &far_end);
        after(next);
        if (under_floor) {
            // The floor is refused before the handle is looked at, so with the room there the
            // handle answers for itself: something that fits, a longer copy naming its length,
            // or the handle's own refusal (a recording that has ended); never the floor again.
            if (next == BRENVO_STATUS_OK) check(again.len <= needed);
            if (next == BRENVO_STATUS_BUFFER_TOO_SMALL) check(again.len > needed);
        } else {
            check(next == BRENVO_STATUS_OK && again.len == needed);
        }
    }
}

void capture() {
    static std::vector<std::uint8_t> data(BRENVO_MEDIA_PACKET_BYTES);
    std::int16_t tone[160];
    for (int i = 0; i < 160; ++i) tone[i] = static_cast<std::int16_t>((i % 16) * 500 - 4000);
    char destination[BRENVO_ADDRESS_BYTES];
    brenvo_media_packet_t p;
    std::memset(&p, 0, sizeof p);
    p.size = sizeof p;
    p.data = data.data();
    p.capacity = data.size();
    p.destination = destination;
    p.destination_capacity = sizeof destination;
    after(brenvo_media_capture(state.media, state.now, tone, 160, &p));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    state = State{};
    // the leg's INVITE with its metadata is over 1300 bytes
    brenvo::fuzz::open_pair(state, on_event, [](brenvo_stack_config_t& c) { c.path_mtu = 9000; });
    // A call up between the two, each end running its media, before the input speaks.
    brenvo::fuzz::CallOpening how;
    how.media[0] = kMedia[0];
    how.media[1] = kMedia[1];
    how.codecs = "PCMU";
    brenvo::fuzz::open_call(state, how, to_server);
    after(brenvo_call_media(state.stacks[0], state.call, &state.media));
    for (int steps = 0; in.size > 0 && steps < 200; ++steps) {
        switch (in.byte() % 8) {
            case 0:
            case 1: record_to(in); break;
            case 2: {
                const BrenvoHandle stack = pick_stack(in);
                after(brenvo_call_stop_recording_to(stack, pick_call(in), state.now));
                break;
            }
            case 3:
            case 4: poll_recording(in); break;
            case 5: capture(); break;
            case 6: carry(); break;
            default:
                state.now += 20;
                if ((in.byte() & 3) == 0) after(brenvo_call_hangup(state.stacks[0], pick_call(in), state.now));
                break;
        }
    }
    if (state.media != 0) after(brenvo_media_release(state.media));
    for (BrenvoHandle h : state.stacks) after(brenvo_stack_destroy(h));
    return 0;
}
