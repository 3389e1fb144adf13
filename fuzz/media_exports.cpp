// The call-media, local-conference and audio-device exports on two stacks with
// two calls between them whose media run. The input chooses the exports and
// their order, the handles (either call's media, a call, a conference, stale,
// made up), the sizes of the records, the rooms and the lengths, datagrams and
// text handed to the receive exports from the far end's address or another,
// frames captured and played, conference members and ticks, and releases of a
// media handle (minted again from its call) in between. Nothing may crash or
// leak, every non-zero status leaves a last-error text, and a packet written
// fits the room it was given.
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
using brenvo::fuzz::Input;
using brenvo::fuzz::kPairAddresses;
using brenvo::fuzz::kPairAors;

// The first index is the call and the second the side: [0][1] is where the second stack takes the
// first call's media, [1][0] where the first stack takes the second call's. receive() uses the
// [..][1] entries as source addresses, so they must stay the ones the calls were set up with.
constexpr const char* kMedia[2][2] = {{"127.0.0.1:40100", "127.0.0.1:40200"}, {"127.0.0.1:40102", "127.0.0.1:40202"}};

// Everything the steps and the two callbacks share. A handle of 0 means there is none at present,
// and the pickers pass that 0 on to the exports as it stands.
struct State : brenvo::fuzz::CallPair {
    BrenvoHandle second_call = 0;      // the first stack's second call
    BrenvoHandle second_incoming = 0;  // the second stack's, from its second incoming-call event
    BrenvoHandle media[2] = {0, 0};    // the first stack's media of each call
    BrenvoHandle far_media = 0;        // the second stack's media of the first call
    BrenvoHandle conference = 0;
    BrenvoHandle released = 0;  // a media handle let go: stale from then on
    // Counts the incoming-call events at the second stack, because their order is what tells the
    // two calls apart. A third or later one is counted but its handle is not kept.
    int incoming_seen = 0;
    int processed = 0;
};

// Global because on_event and halve have no other way to the handles. The entry point assigns a
// fresh State first, so no handle from one input is used in the next.
State state;

// Serves both stacks; event_side tells them apart by the user data. The first call is opened and
// settled before the second is placed, so the first event seen on side 1 belongs to state.call and
// the next to state.second_call.
void on_event(const brenvo_event_t* event, void* user_data) {
    check(event->size == sizeof(brenvo_event_t));
    if (brenvo::fuzz::event_side(user_data) == 1 && event->kind == BRENVO_EVENT_KIND_INCOMING_CALL) {
        if (state.incoming_seen == 0) state.incoming = event->call;
        if (state.incoming_seen == 1) state.second_incoming = event->call;
        ++state.incoming_seen;
    }
}

// A sink for the pair helpers that drops whatever it is handed.
void nowhere(int, const char*, const std::uint8_t*, std::size_t) {}

void carry() { brenvo::fuzz::carry(state, nowhere); }

// A processor that writes a quieter copy of the frame; a reset frame has no buffers.
void halve(const brenvo_processor_frame_t* frame, void*) {
    // Runs inside a media export, on media that controls() has attached it to. A failed check here
    // aborts just as one in the main loop does.
    ++state.processed;
    if (frame->reset != 0) {
        check(frame->near_end == nullptr && frame->out == nullptr && frame->out_len == 0);
        return;
    }
    // The loop below reads near_end by out_len, so the lengths must agree before it starts.
    check(frame->near_end_len == frame->out_len && frame->far_end_len == frame->out_len);
    for (std::size_t i = 0; i < frame->out_len; ++i) frame->out[i] = static_cast<std::int16_t>(frame->near_end[i] / 2);
    // A media export from inside the callback is refused, not deadlocked.
    std::uint32_t dialling = 0;
    std::size_t waiting = 0;
    // Asks about the first call's media whichever media the frame belongs to, so the export can
    // also be entered for a handle other than the one being processed.
    const BrenvoStatus inside = brenvo_media_dialling(state.media[0], &dialling, &waiting);
    after(inside);
    // release() sets media[0] to 0 before it mints again, and a failed mint can leave it there. A
    // zero handle may be refused with whatever status; one that is set must give exactly BUSY.
    check(state.media[0] == 0 ? inside != BRENVO_STATUS_OK : inside == BRENVO_STATUS_BUSY);
}

// Half of the choices are live handles of the first stack, so most steps get past the handle
// check. The last choice fills bits 40 to 47 and the low 16 bits from three input bytes, leaving
// the rest zero.
BrenvoHandle pick_media(Input& in) {
    switch (in.byte() % 10) {
        case 0:
        case 1:
        case 2: return state.media[0];
        case 3:
        case 4: return state.media[1];
        case 5: return state.far_media;
        case 6: return state.released;
        case 7: return state.call;  // a call, not its media
        case 8: return 0;
        default: return (std::uint64_t{in.byte()} << 40) | (std::uint64_t{in.byte()} << 8) | in.byte();
    }
}

// Apart from the two calls of the first stack this gives handles that do not fit: the other
// stack's call, a media handle, or a bare number from 0 to 255.
BrenvoHandle pick_call(Input& in) {
    switch (in.byte() % 6) {
        case 0:
        case 1: return state.call;
        case 2: return state.second_call;
        case 3: return state.incoming;  // the other stack's call
        case 4: return state.media[0];
        default: return in.byte();
    }
}

// One choice in four puts the conference in the stack's place, which is a handle of the wrong
// kind, or 0 while no conference is open.
BrenvoHandle pick_stack(Input& in) {
    switch (in.byte() % 4) {
        case 0:
        case 1: return state.stacks[0];
        case 2: return state.stacks[1];
        default: return state.conference;
    }
}

// One choice in four falls through to pick_media, so a conference export also meets media, call,
// stale and made-up handles. state.conference itself is 0 until a create succeeds.
BrenvoHandle pick_conference(Input& in) {
    switch (in.byte() % 4) {
        case 0:
        case 1:
        case 2: return state.conference;
        default: return pick_media(in);
    }
}

// A record's size as the caller's header would declare it: right, short, zero, long, absurd.
std::size_t record_size(Input& in, std::size_t right, std::size_t block) {
    switch (in.byte() % 6) {
        case 0:
        case 1:
        case 2: return right;
        // The remainder runs from 0 to right - 1, so this is always short: with right = 40, a byte
        // of 85 gives 5 and a byte of 80 gives 0.
        case 3: return in.byte() % right;
        // block must be the bytes that really lie behind the record, since an export may believe
        // this size. Callers that pass sizeof the record for both get the right size here as well.
        case 4: return block;
        default: return 65537;
    }
}

// A packet record over shared room, its sizes chosen by the input.
struct Packet {
    // Larger than the record, so that the long size from record_size is backed by real bytes, and
    // aligned because it is used through a record pointer. p points into this very object: a
    // copied Packet would still point at the block of the one it came from, so pass it by
    // reference.
    alignas(8) unsigned char block[128];
    brenvo_media_packet_t* p = reinterpret_cast<brenvo_media_packet_t*>(block);
};

void fill_packet(Input& in, Packet& k) {
    // Shared by all packets: the two records of one mix call point at the same data and
    // destination, and a later packet overwrites an earlier one.
    static std::vector<std::uint8_t> room(4096);
    static char destination[256];
    std::memset(k.block, 0, sizeof k.block);
    brenvo_media_packet_t* p = k.p;
    // The bits choose independently of one another. With way = 40 (32 + 8) the low three bits are
    // 0, so data is null; bit 8 takes the capacity from the next byte; bit 16 is clear, so the
    // destination is real; bit 32 takes its capacity from one more byte.
    const std::uint8_t way = in.byte();
    p->data = (way & 7) == 0 ? nullptr : room.data();
    // At most 255 * 8 = 2040, below the 4096 bytes of room. The declared capacity must never
    // exceed the real one, or a correct export would write past the buffer. The destination's
    // capacity keeps to the same rule with at most 79 of 256.
    p->capacity = (way & 8) != 0 ? std::size_t{in.byte()} * 8 : room.size();
    p->destination = (way & 16) != 0 ? nullptr : destination;
    p->destination_capacity = (way & 32) != 0 ? in.byte() % 80 : sizeof destination;
    if ((way & 64) != 0) p->reserved = in.byte();
    p->size = record_size(in, sizeof *p, sizeof k.block);
}

void after_packet(BrenvoStatus st, const Packet& k) {
    after(st);
    // An OK with len 0 means no packet was written, so data may then be null.
    if (st == BRENVO_STATUS_OK && k.p->len != 0) check(k.p->data != nullptr && k.p->len <= k.p->capacity);
}

// A datagram to the media: one the far end sent, one of the input's bytes, or a
// mangled copy of a real one; from the far end's media address or elsewhere.
void receive(Input& in, bool text) {
    // The latest packet the far end produced, kept between calls so that later steps can send it
    // again or mangle it.
    static std::vector<std::uint8_t> last;
    std::string data;
    switch (in.byte() % 3) {
        case 0: {
            // What the far end has to send, if anything.
            std::vector<std::uint8_t> buf(BRENVO_MEDIA_PACKET_BYTES);
            char destination[BRENVO_ADDRESS_BYTES];
            brenvo_media_packet_t p;
            std::memset(&p, 0, sizeof p);
            p.size = sizeof p;
            p.data = buf.data();
            p.capacity = buf.size();
            p.destination = destination;
            p.destination_capacity = sizeof destination;
            const BrenvoStatus st = brenvo_media_poll_transmit(state.far_media, state.now, &p);
            after(st);
            // When the far end has nothing to send, last stays as it was and the older packet goes
            // out again, as a duplicate would. Until a first packet comes the datagram is empty.
            if (st == BRENVO_STATUS_OK && p.len > 0) last.assign(buf.begin(), buf.begin() + p.len);
            data.assign(last.begin(), last.end());
            break;
        }
        case 1: data = in.bytes(240); break;
        default:
            data.assign(last.begin(), last.end());
            // The mask has its lowest bit set, so it is never 0 and the chosen byte does change:
            // 0x40 becomes the mask 0x41. The test for empty keeps the remainder from dividing by
            // zero.
            if (!data.empty()) data[in.byte() % data.size()] ^= static_cast<char>(in.byte() | 1);
            break;
    }
    // Declared out here because from may point into it until the export is called below.
    std::string from_text;
    // The true far address of the first call. Two of the five choices below keep it; for the
    // second call's media it is the wrong source.
    const char* from = kMedia[0][1];
    std::size_t from_len = std::strlen(from);
    switch (in.byte() % 5) {
        case 0: from = kMedia[1][1]; from_len = std::strlen(from); break;
        // A null address with length 0 is an absent one; with length 1 the pointer and the length
        // contradict each other.
        case 1: from = nullptr; from_len = in.byte() % 2; break;
        case 2:
            from_text = in.bytes(40);
            from = from_text.data();
            from_len = from_text.size();
            break;
        default: break;
    }
    // An empty datagram comes in two forms, a null pointer or a real pointer with length 0. The
    // deciding byte is read just when data is empty.
    const std::uint8_t* bytes = data.empty() && (in.byte() & 1) != 0 ? nullptr
                                                                    : reinterpret_cast<const std::uint8_t*>(data.data());
    const bool no_out = (in.byte() & 7) == 0;
    std::uint32_t outcome = 0;
    const BrenvoHandle media = pick_media(in);
    if (text) {
        after(brenvo_media_receive_text(media, bytes, data.size(), from, from_len, state.now,
                                        no_out ? nullptr : &outcome));
    } else {
        after(brenvo_media_receive(media, bytes, data.size(), from, from_len, state.now, no_out ? nullptr : &outcome));
    }
}

void frames(Input& in) {
    static std::int16_t samples[2048];
    // A sawtooth from -8000 up to 19 * 800 - 8000 = 7200, repeating every 20 samples. It is
    // written anew on each call because playback below uses the same array as its output.
    for (std::size_t i = 0; i < 2048; ++i) samples[i] = static_cast<std::int16_t>((i % 20) * 800 - 8000);
    Packet k;
    fill_packet(in, k);
    const BrenvoHandle media = pick_media(in);
    // The frame's length: the codec's, another rate's, none, or any.
    static constexpr std::size_t kLengths[] = {160, 320, 480, 960, 0, 159};
    // At most 255 * 8 = 2040 from the byte and 960 from the table, so n stays within the 2048
    // samples. 159 is one short of a valid length.
    const std::size_t n = (in.byte() & 3) == 0 ? std::size_t{in.byte()} * 8 : kLengths[in.byte() % 6];
    switch (in.byte() % 3) {
        case 0:
            after_packet(brenvo_media_capture(media, state.now, (in.byte() & 15) == 0 ? nullptr : samples, n, k.p), k);
            break;
        case 1: {
            std::uint64_t frame = 0;
            std::uint32_t source = 0;
            const bool no_out = (in.byte() & 7) == 0;
            const BrenvoStatus st = brenvo_media_playback(media, (in.byte() & 15) == 0 ? nullptr : samples, n,
                                                          no_out ? nullptr : &frame, no_out ? nullptr : &source);
            after(st);
            // The frame length reported must fit the samples array that was handed over.
            if (st == BRENVO_STATUS_OK && !no_out) check(frame <= 2048);
            break;
        }
        default: {
            Packet second;
            fill_packet(in, second);
            static std::int16_t local[2048];
            // Either equal to the main frame or a length of its own up to 255 * 4 = 1020, so that
            // the two can disagree. The second media handle is picked separately too and may turn
            // out to be the first again.
            const std::size_t local_len = (in.byte() & 1) != 0 ? n : std::size_t{in.byte()} * 4;
            after(brenvo_media_mix(media, pick_media(in), state.now, samples, n, local, std::min<std::size_t>(local_len, 2048),
                                   k.p, second.p));
            break;
        }
    }
}

void polls(Input& in) {
    Packet k;
    fill_packet(in, k);
    const BrenvoHandle media = pick_media(in);
    switch (in.byte() % 3) {
        case 0: after_packet(brenvo_media_poll_transmit(media, state.now, k.p), k); break;
        case 1: after_packet(brenvo_media_poll_rtcp(media, state.now, k.p), k); break;
        default: after_packet(brenvo_media_poll_text(media, state.now, k.p), k); break;
    }
}

void reports(Input& in) {
    // One zeroed block serves for whichever record the step asks for. Its full 1024 bytes are the
    // long size in record_size, so they must all exist.
    alignas(8) unsigned char block[1024];
    std::memset(block, 0, sizeof block);
    const BrenvoHandle media = pick_media(in);
    const bool absent = (in.byte() & 15) == 0;
    const std::size_t index = (in.byte() & 3) == 0 ? in.byte() : 0;
    auto sized = [&](std::size_t right) {
        const std::size_t size = record_size(in, right, sizeof block);
        // Writes the size without knowing the record's type. This holds as long as size is the
        // first field of each of these records and a size_t. The size is drawn even when the
        // record is absent, so the input is consumed alike in both cases.
        std::memcpy(block, &size, sizeof size);
        return absent ? nullptr : static_cast<void*>(block);
    };
    std::size_t count = 0;
    switch (in.byte() % 9) {
        case 0: after(brenvo_media_info(media, static_cast<brenvo_media_info_t*>(sized(sizeof(brenvo_media_info_t))))); break;
        case 1:
            after(brenvo_media_statistics(media, state.now,
                                          static_cast<brenvo_stream_stats_t*>(sized(sizeof(brenvo_stream_stats_t)))));
            break;
        case 2: after(brenvo_media_codec_candidate_count(media, absent ? nullptr : &count)); break;
        case 3:
            after(brenvo_media_codec_candidate_at(
                media, index, static_cast<brenvo_codec_candidate_t*>(sized(sizeof(brenvo_codec_candidate_t)))));
            break;
        case 4: after(brenvo_media_encryption_count(media, absent ? nullptr : &count)); break;
        case 5:
            after(brenvo_media_encryption_at(
                media, index, static_cast<brenvo_stream_encryption_t*>(sized(sizeof(brenvo_stream_encryption_t)))));
            break;
        case 6: after(brenvo_media_path_candidate_count(media, absent ? nullptr : &count)); break;
        case 7: {
            static char local[128], remote[128];
            // The buffers are filled in after sized() because the pointers live inside the block.
            // Capacities from the input stay below 64, within the 128 bytes behind them.
            auto* c = static_cast<brenvo_path_candidate_t*>(sized(sizeof(brenvo_path_candidate_t)));
            if (c != nullptr) {
                c->local = (in.byte() & 7) == 0 ? nullptr : local;
                c->local_capacity = (in.byte() & 3) == 0 ? in.byte() % 64 : sizeof local;
                c->remote = (in.byte() & 7) == 0 ? nullptr : remote;
                c->remote_capacity = (in.byte() & 3) == 0 ? in.byte() % 64 : sizeof remote;
            }
            after(brenvo_media_path_candidate_at(media, index, c));
            break;
        }
        default: {
            std::uint32_t recording = 0;
            std::uint64_t ms = 0;
            after(brenvo_media_record_state(media, absent ? nullptr : &recording, absent ? nullptr : &ms));
            break;
        }
    }
}

void controls(Input& in) {
    const BrenvoHandle media = pick_media(in);
    std::uint32_t value = 0;
    std::size_t waiting = 0;
    const bool absent = (in.byte() & 7) == 0;
    switch (in.byte() % 8) {
        case 0: {
            static constexpr std::uint32_t kRates[] = {0, 8000, 16000, 24000, 48000, 44100};
            // One time in eight an arbitrary number; otherwise a rate from the table, where 0 and
            // 44100 stand among the rates of the kind the other tables use.
            after(brenvo_media_set_app_rate(media, (in.byte() & 7) == 0 ? in.word() : kRates[in.byte() % 6]));
            break;
        }
        case 1: after(brenvo_media_dialling(media, absent ? nullptr : &value, absent ? nullptr : &waiting)); break;
        case 2: after(brenvo_media_stop_dialling(media)); break;
        // Once attached, halve runs during later steps on that media until it is detached, and
        // makes its own checks there.
        case 3: after(brenvo_media_attach_processor(media, absent ? nullptr : halve, nullptr)); break;
        case 4: after(brenvo_media_detach_processor(media, absent ? nullptr : &value)); break;
        case 5: after(brenvo_media_reset_processor(media, absent ? nullptr : &value)); break;
        case 6: {
            const std::string text = in.bytes(120);
            after(brenvo_media_send_text(media, absent ? nullptr : text.data(), text.size()));
            break;
        }
        default: {
            const std::string digits = "1#*9";
            // The length is 0 to 4 and so never passes the four digits. It can be 0, and the call
            // can belong to the other stack.
            after(brenvo_call_send_dtmf(state.stacks[0], pick_call(in), digits.data(), in.byte() % 5, in.byte() % 4,
                                        in.byte() * 2u, state.now));
            break;
        }
    }
}

void conference(Input& in) {
    switch (in.byte() % 10) {
        case 0: {
            brenvo_local_conference_config_t c;
            std::memset(&c, 0, sizeof c);
            // The record stands alone without spare room, so its own size is given as the block
            // too. The one size here that goes beyond it is 65537.
            c.size = record_size(in, sizeof c, sizeof c);
            c.max_members = (in.byte() & 3) == 0 ? in.word() : in.byte() % 5;
            c.local = in.byte() % 3;
            static constexpr std::uint32_t kRates[] = {0, 8000, 16000, 32000, 48000, 11025};
            c.sample_rate = kRates[in.byte() % 6];
            BrenvoHandle h = 0;
            const BrenvoStatus st = brenvo_local_conference_create(pick_stack(in), (in.byte() & 15) == 0 ? nullptr : &c, &h);
            after(st);
            if (st == BRENVO_STATUS_OK) {
                // The older conference is destroyed once the new one exists, so a failed create
                // leaves the old one in use and a successful one leaves no handle behind that the
                // teardown would miss.
                if (state.conference != 0) after(brenvo_local_conference_destroy(state.conference));
                state.conference = h;
            }
            break;
        }
        case 1: {
            const BrenvoHandle h = pick_conference(in);
            const BrenvoStatus st = brenvo_local_conference_destroy(h);
            after(st);
            // Forgets the conference just when it was the kept one that went, so later steps and
            // the teardown do not take it for live.
            if (st == BRENVO_STATUS_OK && h == state.conference) state.conference = 0;
            break;
        }
        case 2: after(brenvo_local_conference_add(pick_conference(in), pick_call(in))); break;
        case 3: after(brenvo_local_conference_remove(pick_conference(in), pick_call(in))); break;
        case 4: {
            brenvo_local_conference_info_t i;
            std::memset(&i, 0, sizeof i);
            i.size = record_size(in, sizeof i, sizeof i);
            after(brenvo_local_conference_info(pick_conference(in), (in.byte() & 15) == 0 ? nullptr : &i));
            break;
        }
        case 5: {
            brenvo_local_conference_member_t m;
            std::memset(&m, 0, sizeof m);
            m.size = record_size(in, sizeof m, sizeof m);
            BrenvoHandle talker = 0;
            // Runs from 0 to 3, past the end of a conference that holds the first stack's two
            // calls.
            const std::uint64_t index = in.byte() % 4;
            if ((in.byte() & 1) != 0) {
                after(brenvo_local_conference_member_at(pick_conference(in), index, &m));
            } else {
                after(brenvo_local_conference_talker_at(pick_conference(in), index, &talker));
            }
            break;
        }
        case 6: {
            const std::uint32_t direction = in.byte() % 4;
            BrenvoHandle member = pick_call(in);
            if ((in.byte() & 1) != 0) {
                after(brenvo_local_conference_set_gain(pick_conference(in), member, direction, in.word() % 2048));
            } else {
                after(brenvo_local_conference_set_muted(pick_conference(in), member, direction, in.byte() % 3));
            }
            break;
        }
        case 7:
        case 8: {
            static std::int16_t mic[2048], speaker[2048];
            for (std::size_t i = 0; i < 2048; ++i) mic[i] = static_cast<std::int16_t>((i % 40) * 300 - 6000);
            static constexpr std::size_t kLengths[] = {320, 160, 960, 640, 0};
            const std::size_t n = kLengths[in.byte() % 5];
            std::uint64_t frame = 0;
            // The speaker's length mostly equals the microphone's; one time in four it is a byte
            // of its own, so the two can differ. Both arrays hold 2048 samples, above all lengths
            // used here.
            after(brenvo_local_conference_tick(pick_conference(in), state.now, (in.byte() & 15) == 0 ? nullptr : mic, n,
                                               speaker, (in.byte() & 3) == 0 ? in.byte() : n,
                                               (in.byte() & 7) == 0 ? nullptr : &frame));
            break;
        }
        default: {
            Packet k;
            fill_packet(in, k);
            BrenvoHandle call = 0;
            after_packet(brenvo_local_conference_poll_transmit(pick_conference(in), (in.byte() & 15) == 0 ? nullptr : &call,
                                                               k.p),
                         k);
            break;
        }
    }
}

// The device exports on stacks that run no devices: each a refusal with its text.
void audio(Input& in) {
    const BrenvoHandle stack = pick_stack(in);
    // Drawn before the export is chosen, so exports that take no direction use up the same bytes.
    const std::uint32_t direction = in.byte() % 4;
    std::uint32_t value = 0, other = 0;
    std::size_t count = 0;
    switch (in.byte() % 12) {
        case 0: after(brenvo_audio_activate(stack)); break;
        case 1: after(brenvo_audio_deactivate(stack)); break;
        case 2: after(brenvo_audio_refresh(stack, &count)); break;
        case 3: {
            brenvo_audio_info_t i;
            std::memset(&i, 0, sizeof i);
            i.size = record_size(in, sizeof i, sizeof i);
            after(brenvo_audio_info(stack, &i));
            break;
        }
        case 4: {
            static std::int16_t tone[1024];
            // At most 255 * 4 = 1020 samples out of 1024. The rate is 8000 or an arbitrary number.
            after(brenvo_audio_ring(stack, tone, in.byte() * 4u, (in.byte() & 1) != 0 ? 8000 : in.word(), in.byte() & 1));
            break;
        }
        case 5: after(brenvo_audio_stop_ringing(stack)); break;
        case 6: after(brenvo_audio_device_count(stack, &count)); break;
        case 7: {
            brenvo_audio_device_t d;
            std::memset(&d, 0, sizeof d);
            d.size = record_size(in, sizeof d, sizeof d);
            char name[64];
            // The room for the name is 0 to 63 and so never more than the array has.
            after(brenvo_audio_device_at(stack, in.byte() % 3, &d, name, in.byte() % sizeof name, &count));
            break;
        }
        case 8: after(brenvo_audio_select(stack, in.byte() % 4, in.byte() % 3)); break;
        case 9: after(brenvo_audio_selection(stack, in.byte() % 4, &value, &other)); break;
        case 10:
            if ((in.byte() & 1) != 0) {
                after(brenvo_audio_set_gain(stack, direction, in.word() % 2048));
            } else {
                after(brenvo_audio_call_set_muted(stack, pick_call(in), direction, in.byte() & 1));
            }
            break;
        default:
            switch (in.byte() % 4) {
                case 0: after(brenvo_audio_level(stack, direction, &value)); break;
                case 1: after(brenvo_audio_muted(stack, direction, &value)); break;
                case 2: after(brenvo_audio_call_gain(stack, pick_call(in), direction, &value)); break;
                default: after(brenvo_audio_call_level(stack, pick_call(in), direction, &value)); break;
            }
            break;
    }
}

// Lets go of one of the first stack's media handles and mints a new one from its call.
void release(Input& in) {
    const int which = in.byte() & 1;
    // The call must match the slot, since the new handle minted at the end goes back into the same
    // place.
    const BrenvoHandle call = which == 0 ? state.call : state.second_call;
    if (state.media[which] == 0) return;
    const BrenvoStatus st = brenvo_media_release(state.media[which]);
    after(st);
    // The slot held a live handle, so a refusal here would be a failure, unlike in the other
    // steps, where a refusal just has to leave its text.
    check(st == BRENVO_STATUS_OK);
    state.released = state.media[which];
    // Cleared before minting: the call may have been hung up by now, and a mint that fails without
    // writing a handle then leaves 0, which the pickers and the teardown can take.
    state.media[which] = 0;
    // Released twice: the handle is gone.
    const BrenvoStatus again = brenvo_media_release(state.released);
    after(again);
    check(again != BRENVO_STATUS_OK);
    after(brenvo_call_media(state.stacks[0], call, &state.media[which]));
}

}  // namespace

// Opens two stacks with two calls between them, fetches the media handles, lets the input's bytes
// choose up to 200 steps, and then takes everything down. The checks are made inside the steps and
// the callbacks; what each leaves in state is what the next one works on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    state = State{};
    brenvo::fuzz::open_pair(state, on_event, [](brenvo_stack_config_t&) {});
    brenvo::fuzz::CallOpening how;
    how.media[0] = kMedia[0][0];
    how.media[1] = kMedia[0][1];
    how.codecs = "PCMU";
    brenvo::fuzz::open_call(state, how, nowhere);
    // A second call, so that pairs of media can be mixed and conferences hold two members.
    brenvo_call_config_t c = brenvo::fuzz::call_record(kPairAors[1], {}, kMedia[1][0], "PCMU");
    after(brenvo_call_place(state.stacks[0], state.accounts[0], &c, &state.second_call, state.now));
    brenvo::fuzz::settle(state, nowhere);
    // The handle comes from on_event while the pair settles. If no second incoming call was
    // reported there is nothing to answer, and the run goes on with the second call unanswered.
    if (state.second_incoming != 0) {
        c = brenvo::fuzz::call_record(nullptr, {}, kMedia[1][1]);
        after(brenvo_call_answer_with(state.stacks[1], state.second_incoming, &c, state.now));
        brenvo::fuzz::settle(state, nowhere);
    }
    after(brenvo_call_media(state.stacks[0], state.call, &state.media[0]));
    after(brenvo_call_media(state.stacks[0], state.second_call, &state.media[1]));
    // release() does not touch this one, so the far end's media keeps its handle for receive() to
    // poll through the whole run.
    after(brenvo_call_media(state.stacks[1], state.incoming, &state.far_media));
    for (int steps = 0; in.size > 0 && steps < 200; ++steps) {
        switch (in.byte() % 12) {
            case 0:
            case 1: receive(in, false); break;
            case 2: receive(in, true); break;
            case 3: frames(in); break;
            case 4: polls(in); break;
            case 5: reports(in); break;
            case 6: controls(in); break;
            case 7: conference(in); break;
            case 8: audio(in); break;
            case 9: release(in); break;
            case 10: carry(); break;
            default:
                state.now += 20;
                // The handles of a call that was hung up stay in state, so later steps also try
                // the exports on an ended call and its media.
                if ((in.byte() & 7) == 0) after(brenvo_call_hangup(state.stacks[0], pick_call(in), state.now));
                break;
        }
    }
    // The conference goes first, then the media handles, and the stacks they were obtained from
    // last. state.released is left out because it was already let go.
    if (state.conference != 0) after(brenvo_local_conference_destroy(state.conference));
    for (BrenvoHandle h : state.media) {
        if (h != 0) after(brenvo_media_release(h));
    }
    if (state.far_media != 0) after(brenvo_media_release(state.far_media));
    for (BrenvoHandle h : state.stacks) after(brenvo_stack_destroy(h));
    return 0;
}
