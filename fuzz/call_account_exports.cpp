// The call, account and subscription exports called on two live stacks that
// carry each other's datagrams, with a call between them answered first: the
// input chooses the exports, their order, the handles (live, learnt from
// events, handed out by other exports, stale, foreign, made up), the texts
// (good ones and the input's bytes), the records' sizes and members, and when
// the clock moves and the datagrams are carried. Nothing may crash or leak,
// and every non-zero status leaves a last-error text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// The offer and the answer differ in session id and audio port (40000 and 40002), so the two
// sides' descriptions can be told apart. Both also serve as well-formed input in pick_sdp.
constexpr char kOffer[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
constexpr char kAnswer[] =
    "v=0\r\no=- 2 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40002 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

// Index 0 and 1 are the two sides, in the same order as the stacks and accounts arrays of the
// base.
struct State : brenvo::fuzz::CallPair {
    // Handles each stack has named: calls, subscriptions, messages, announcements.
    std::vector<BrenvoHandle> named[2];
};

// Global because the event callback and the helpers reach it without being passed it. The entry
// point assigns a new State for each input, so nothing carries over between runs.
State state;

// Keeps up to 32 distinct handles for one side, oldest first; a 33rd pushes out the first. Zero is
// ignored, so callers can pass an output that was never filled in. Nothing is taken out when a
// call or subscription ends, which is how pick_handle comes to offer stale handles.
void remember(int side, BrenvoHandle h) {
    if (h == 0) return;
    auto& list = state.named[side];
    if (std::find(list.begin(), list.end(), h) != list.end()) return;
    if (list.size() >= 32) list.erase(list.begin());
    list.push_back(h);
}

// Runs for events of both stacks; user_data tells which side it was. The call handle is zero for
// events without a call, and remember drops that. Incoming calls are then noted in the shared pair
// state.
void on_event(const brenvo_event_t* event, void* user_data) {
    check(event->size == sizeof(brenvo_event_t));
    remember(brenvo::fuzz::event_side(user_data), event->call);
    brenvo::fuzz::note_incoming(state, event, user_data);
}

// The datagrams to neither stack are dropped.
void nowhere(int, const char*, const std::uint8_t*, std::size_t) {}

// Every datagram each stack has to send, handed to the other when it names it; polls first.
void carry() { brenvo::fuzz::carry(state, nowhere); }

// Used to bring up a quiet point between exports, with datagrams for unknown addresses going to
// nowhere, as in carry.
void settle() { brenvo::fuzz::settle(state, nowhere); }

// One byte selects the kind of handle. Values 6 and 7 both land in the default, so two in eight
// draw from the side's own list; the others give zero, an account, a stack, an invented number or
// a handle of the other side.
BrenvoHandle pick_handle(Input& in, int side) {
    const std::uint8_t b = in.byte();
    const auto& list = state.named[side];
    switch (b % 8) {
        case 0: return 0;
        case 1: return state.accounts[side];
        case 2: return state.accounts[1 - side];
        case 3: return state.stacks[side];
        case 4: return (std::uint64_t{in.word()} << 36) | in.word();
        // The emptiness test must come before the remainder, since dividing by a size of zero is
        // undefined. When the list is empty, no index byte is consumed.
        case 5: return state.named[1 - side].empty() ? 0 : state.named[1 - side][in.byte() % state.named[1 - side].size()];
        default: return list.empty() ? 0 : list[in.byte() % list.size()];
    }
}

// A text: a good one the stacks know, or the input's bytes.
std::string pick_text(Input& in, int side) {
    // Values 4 and 5 share the default, so a third of the choices are raw input of at most 200
    // bytes.
    switch (in.byte() % 6) {
        case 0: return kPairAors[1 - side];
        case 1: return kPairAors[side];
        case 2: return kPairAddresses[1 - side];
        case 3: return "";
        default: return in.bytes(200);
    }
}

std::string pick_sdp(Input& in) {
    // An answer may be given where an offer belongs and the other way round, as the choice does
    // not depend on the export.
    switch (in.byte() % 3) {
        case 0: return kOffer;
        case 1: return kAnswer;
        default: return in.bytes(600);
    }
}

// Gives sizes around the edges of what an export expects. With own at 256 the results are 256, 0,
// 8, 264 or a number from 0 to 69999. It serves both for declared record sizes and for output
// capacities.
std::size_t pick_size(Input& in, std::size_t own) {
    switch (in.byte() % 5) {
        case 0: return own;
        case 1: return 0;
        case 2: return 8;
        case 3: return own + 8;
        default: return in.word() % 70000;
    }
}

// A record of type T in a buffer that holds every size it may declare: zeroed or the input's bytes, its size
// its own or chosen; its text members pointed at `text`.
template <class T>
T* record(Input& in) {
    // The elements are 64-bit so that the buffer is aligned for records with pointers and wide
    // integers; 8750 of them make 70000 bytes, above the 69999 that pick_size can draw. Being
    // static, there is one buffer for each T, and a second call with the same T overwrites the
    // record from the first.
    static std::vector<std::uint64_t> storage(70000 / 8);
    // The buffer outlives the call, so clearing it keeps bytes of an earlier record from changing
    // what this one does.
    std::fill(storage.begin(), storage.end(), 0);
    T* r = reinterpret_cast<T*>(storage.data());
    // One in four records takes its members from the input, at most sizeof(T) bytes. The cursor
    // moves past them, so later choices do not read the same bytes again.
    if ((in.byte() & 3) == 0) {
        // Raw members would hold wild pointers: only numbers come from the input.
        const std::size_t n = std::min(in.size, sizeof(T));
        std::memcpy(storage.data(), in.data, n);
        in.data += n;
        in.size -= n;
    }
    // Written after the copy, because the raw bytes would otherwise overwrite the chosen size.
    r->size = static_cast<std::uint32_t>(pick_size(in, sizeof(T)));
    return r;
}

// Fills the pointer members of a call configuration. The record only points into the four strings,
// so they belong to the caller and must stay alive and unchanged until the export has returned.
void call_config(Input& in, brenvo_call_config_t* c, int side, std::string& target, std::string& sdp,
                 std::string& codecs, std::string& media) {
    // Pointers come only from here; the numbers may be the input's.
    c->target = nullptr;
    c->target_len = 0;
    c->sdp = nullptr;
    c->sdp_len = 0;
    c->codecs = nullptr;
    c->codecs_len = 0;
    c->media_address = nullptr;
    c->media_address_len = 0;
    c->text_address = nullptr;
    c->text_address_len = 0;
    c->destination = nullptr;
    c->destination_len = 0;
    c->headers = nullptr;
    c->headers_len = 0;
    // A target is set every time; exports that work on an existing call clear it again afterwards.
    target = pick_text(in, side);
    c->target = target.c_str();
    c->target_len = target.size();
    // An own SDP and a media address exclude each other here. An odd first byte gives SDP;
    // otherwise a second byte decides on the address, so about a quarter of the configurations
    // have neither.
    if ((in.byte() & 1) != 0) {
        sdp = pick_sdp(in);
        c->sdp = reinterpret_cast<const std::uint8_t*>(sdp.data());
        c->sdp_len = sdp.size();
    } else if ((in.byte() & 1) != 0) {
        media = (in.byte() & 1) != 0 ? std::string("127.0.0.1:41000") : in.bytes(40);
        c->media_address = media.c_str();
        c->media_address_len = media.size();
    }
    // Three in four configurations name no codecs and leave the pointer null with length zero.
    if ((in.byte() & 3) == 0) {
        codecs = (in.byte() & 1) != 0 ? std::string("PCMU,PCMA") : in.bytes(40);
        c->codecs = codecs.c_str();
        c->codecs_len = codecs.size();
    }
}

// Makes one call-related step. The arguments shared by many exports are drawn first and the export
// last, so the leading bytes keep their meaning whichever export is chosen.
void call_export(Input& in) {
    const int side = in.byte() & 1;
    // Mostly the right stack: if nearly every call failed on the stack handle, the code behind
    // that test would hardly be reached. One in sixteen draws some other kind of handle.
    const BrenvoHandle stack = (in.byte() % 16) == 0 ? pick_handle(in, side) : state.stacks[side];
    const BrenvoHandle call = pick_handle(in, side);
    // One in four calls passes a time up to 255 behind the shared clock, so exports also see time
    // run backwards. The shared clock itself is not changed.
    const std::uint64_t now = state.now - (in.byte() % 4 == 0 ? in.byte() : 0);
    std::string a, b, c3, d;
    BrenvoHandle out = 0;
    std::uint32_t value = 0, other = 0;
    size_t len = 0, count = 0;
    static std::vector<char> buffer(70000);
    // The remainder holds the capacity below the 70000 bytes allocated, so an export that respects
    // its capacity cannot write past the end.
    const std::size_t capacity = pick_size(in, 256) % buffer.size();
    // One in five calls passes a null buffer while the capacity may still be non-zero.
    char* to = (in.byte() % 5) == 0 ? nullptr : buffer.data();
    switch (in.byte() % 32) {
        case 0: {
            auto* r = record<brenvo_call_config_t>(in);
            call_config(in, r, side, a, b, c3, d);
            // The test on three bits passes null for one byte value in eight, here for the record
            // and the output separately. The same pattern is used for optional pointers
            // throughout.
            after(brenvo_call_place(stack, pick_handle(in, side), (in.byte() & 7) ? r : nullptr,
                                    (in.byte() & 7) ? &out : nullptr, now));
            // No status test is needed: out starts at zero, and zero is not remembered.
            remember(side, out);
            break;
        }
        case 1: after(brenvo_call_hangup(stack, call, now)); break;
        case 2:
            a = pick_text(in, side);
            after(brenvo_call_hangup_for(stack, call, in.word() % 70000, in.word() % 70000, a.c_str(), a.size(), now));
            break;
        case 3: after(brenvo_call_reject(stack, call, in.word() % 1000, now)); break;
        case 4:
            a = pick_text(in, side);
            b = in.bytes(40);
            after(brenvo_call_redirect(stack, call, in.word() % 1000, a.c_str(), a.size(), b.c_str(), b.size(), now));
            break;
        case 5:
            a = pick_sdp(in);
            after(brenvo_call_answer(stack, call, reinterpret_cast<const std::uint8_t*>(a.data()), a.size(), now));
            break;
        case 6:
            // An empty text is passed as a null pointer with length zero, which is ringing without
            // a body.
            a = (in.byte() & 1) != 0 ? std::string() : pick_sdp(in);
            after(brenvo_call_ring(stack, call, a.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(a.data()),
                                   a.size(), now));
            break;
        case 7: {
            auto* r = record<brenvo_call_config_t>(in);
            call_config(in, r, side, a, b, c3, d);
            // Both exports act on a call that already has its other party, so the target that
            // call_config set is taken out again, pointer and length together.
            r->target = nullptr;
            r->target_len = 0;
            after((in.byte() & 1) != 0 ? brenvo_call_answer_with(stack, call, r, now)
                                       : brenvo_call_ring_media(stack, call, r, now));
            break;
        }
        case 8: after(brenvo_call_state(stack, call, (in.byte() & 7) ? &value : nullptr)); break;
        case 9:
            // The two indexes are drawn separately from 0 to 16, so the text asked for may lie
            // beyond the count just read.
            after(brenvo_call_identity_count(stack, call, in.byte() % 17, (in.byte() & 7) ? &count : nullptr));
            after(brenvo_call_identity_text(stack, call, in.byte() % 3, in.byte() % 17, to, capacity, &len));
            break;
        case 10: after(brenvo_call_record_json(stack, call, to, capacity, (in.byte() & 7) ? &len : nullptr)); break;
        case 11: {
            after(brenvo_call_media(stack, call, (in.byte() & 7) ? &out : nullptr));
            // A media handle is released at once instead of being remembered. Without this each
            // successful call would leave one held.
            if (out != 0) after(brenvo_media_release(out));
            break;
        }
        case 12: after(brenvo_call_set_focus(stack, call, in.byte() % 3)); break;
        case 13: after(brenvo_call_conference_uri(stack, call, to, capacity, &len)); break;
        case 14:
            after(brenvo_call_subscribe_conference(stack, call, (in.byte() & 7) ? &out : nullptr, now));
            remember(side, out);
            break;
        case 15: {
            brenvo_header_t headers[3];
            std::string names[3], values[3];
            // The count is 0 to 3, matching the arrays. The strings are declared outside the loop
            // because the headers point at their characters, which must last until the export
            // returns. Null is passed only together with a count of zero.
            const std::size_t n = in.byte() % 4;
            for (std::size_t i = 0; i < n && i < 3; ++i) {
                names[i] = (in.byte() & 1) != 0 ? std::string("X-Fuzz") : in.bytes(20);
                values[i] = in.bytes(60);
                headers[i].name = names[i].c_str();
                headers[i].name_len = names[i].size();
                headers[i].value = values[i].c_str();
                headers[i].value_len = values[i].size();
            }
            after(brenvo_call_set_headers(stack, call, n > 0 && n <= 3 ? headers : nullptr, n));
            break;
        }
        case 16:
            a = in.bytes(300);
            after(brenvo_call_stir_certificate(stack, call, reinterpret_cast<const std::uint8_t*>(a.data()), a.size(),
                                               now));
            break;
        case 17:
            a = pick_sdp(in);
            after(brenvo_call_accept_session(stack, call, reinterpret_cast<const std::uint8_t*>(a.data()), a.size(),
                                             now));
            // The rejection follows on the same call, so it meets whatever state the acceptance
            // left behind. The other cases with two exports work the same way.
            after(brenvo_call_reject_session(stack, call, in.word() % 1000, now));
            break;
        case 18: after(brenvo_call_hold(stack, call, now)); break;
        case 19: after(brenvo_call_resume(stack, call, now)); break;
        case 20:
            // The two outputs are made null independently, so either can be missing while the
            // other is present.
            after(brenvo_call_hold_state(stack, call, (in.byte() & 7) ? &value : nullptr,
                                         (in.byte() & 7) ? &other : nullptr));
            break;
        case 21:
            a = (in.byte() & 1) != 0 ? std::string("PCMA,PCMU") : in.bytes(40);
            after(brenvo_call_change_codecs(stack, call, a.c_str(), a.size(), now));
            after(brenvo_call_restart_ice(stack, call, now));
            break;
        case 22:
            a = pick_text(in, side);
            b = pick_text(in, side);
            after(brenvo_call_media_readdress(stack, call, a.c_str(), a.size(), b.c_str(), b.size(), now));
            break;
        case 23:
            a = pick_text(in, side);
            after(brenvo_call_transfer(stack, call, a.c_str(), a.size(), now));
            break;
        case 24: after(brenvo_call_transfer_to(stack, call, pick_handle(in, side), now)); break;
        case 25: {
            auto* r = record<brenvo_call_config_t>(in);
            call_config(in, r, side, a, b, c3, d);
            after(brenvo_call_consult(stack, call, r, (in.byte() & 7) ? &out : nullptr, now));
            remember(side, out);
            break;
        }
        case 26: {
            auto* r = record<brenvo_call_config_t>(in);
            call_config(in, r, side, a, b, c3, d);
            // Half of the records lose their target here, so the export is called both with and
            // without one.
            if ((in.byte() & 1) != 0) {
                r->target = nullptr;
                r->target_len = 0;
            }
            after(brenvo_call_accept_transfer(stack, call, (in.byte() & 7) ? r : nullptr, &out, now));
            remember(side, out);
            break;
        }
        case 27:
            // The second handle is drawn freely, so it may be the same call, one of the other
            // side, or no call at all.
            after(brenvo_call_accept_transfer_placed(stack, call, pick_handle(in, side), now));
            after(brenvo_call_reject_transfer(stack, call, in.word() % 1000, now));
            break;
        case 28:
            after(brenvo_call_join(stack, call, pick_handle(in, side)));
            after(brenvo_call_leave(stack, call));
            break;
        case 29:
            a = in.bytes(20);
            after(brenvo_call_send_dtmf(stack, call, a.c_str(), a.size(), in.byte() % 5, in.word() % 12000, now));
            break;
        case 30:
            a = pick_sdp(in);
            after(brenvo_call_answer_media(stack, call, a.c_str(), a.size(), now));
            break;
        // Only 31 of the 32 values name an export; the last settles the stacks, so delayed answers
        // can arrive between calls.
        default: settle(); break;
    }
}

// The counterpart of call_export for accounts and subscriptions. The account is drawn freely in
// one of four calls and is otherwise the side's own, and the time passed is the shared clock
// without any step back.
void account_export(Input& in) {
    const int side = in.byte() & 1;
    const BrenvoHandle stack = (in.byte() % 16) == 0 ? pick_handle(in, side) : state.stacks[side];
    const BrenvoHandle account = (in.byte() % 4) == 0 ? pick_handle(in, side) : state.accounts[side];
    const BrenvoHandle named = pick_handle(in, side);
    const std::uint64_t now = state.now;
    std::string a, b, c3;
    BrenvoHandle out = 0, out2 = 0;
    std::uint32_t value = 0;
    std::uint64_t wide = 0;
    size_t len = 0;
    static std::vector<std::uint8_t> buffer(70000);
    const std::size_t capacity = pick_size(in, 256) % buffer.size();
    std::uint8_t* to = (in.byte() % 5) == 0 ? nullptr : buffer.data();
    switch (in.byte() % 24) {
        case 0: after(brenvo_account_register(stack, account, now)); break;
        case 1: after(brenvo_account_unregister(stack, account, now)); break;
        case 2: after(brenvo_account_refresh_binding(stack, account, now)); break;
        case 3:
            a = pick_text(in, side);
            b = pick_text(in, side);
            after(brenvo_account_rebind(stack, account, in.byte() % 3, a.c_str(), a.size(), b.c_str(), b.size(), now));
            break;
        case 4:
            a = pick_text(in, side);
            after(brenvo_account_retarget(stack, account, a.c_str(), a.size(), now));
            break;
        case 5: after(brenvo_account_registration_state(stack, account, (in.byte() & 7) ? &value : nullptr)); break;
        case 6:
            // Removing the stack's own account adds it again, so the calls have one.
            after(brenvo_account_remove(stack, account));
            if (stack == state.stacks[side] && account == state.accounts[side]) state.accounts[side] = brenvo::fuzz::pair_account(state, side);
            break;
        case 7:
            a = (in.byte() & 1) != 0 ? std::string("abc.DEF-123~+/=") : in.bytes(60);
            after(brenvo_account_set_access_token(stack, account, reinterpret_cast<const std::uint8_t*>(a.data()),
                                                  a.size()));
            break;
        case 8: {
            after(brenvo_account_freeze(stack, account, to, capacity, (in.byte() & 7) ? &len : nullptr, now));
            // The buffer is static and may hold bytes of earlier calls, so a snapshot is taken
            // only when there was a buffer and the reported length fits. With capacity 8 and a
            // length of 500, n is 0 and an empty snapshot is thawed.
            const std::size_t n = to != nullptr && len <= capacity ? len : 0;
            std::string snapshot(reinterpret_cast<const char*>(buffer.data()), n);
            // Half of the non-empty snapshots get one byte altered at a chosen position, which
            // tests thawing on nearly valid data. An exclusive or with zero leaves the byte as it
            // was.
            if (!snapshot.empty() && (in.byte() & 1) != 0) snapshot[in.byte() % snapshot.size()] ^= in.byte();
            after(brenvo_account_thaw(stack, account, reinterpret_cast<const std::uint8_t*>(snapshot.data()),
                                      snapshot.size(), in.word(), now));
            break;
        }
        case 9:
            after(brenvo_account_time_to_ready(stack, account, (in.byte() & 7) ? &value : nullptr,
                                               (in.byte() & 7) ? &wide : nullptr));
            break;
        case 10:
            after(brenvo_account_push_echo(stack, account, (in.byte() & 7) ? record<brenvo_push_echo_t>(in) : nullptr));
            break;
        case 11:
            // The lookup name and the record text are chosen separately, so a good name can come
            // with broken records and the reverse.
            a = (in.byte() & 1) != 0 ? std::string("_sip._udp.example.com") : in.bytes(60);
            b = (in.byte() & 1) != 0 ? std::string("example.com. 60 IN SRV 10 5 5060 sip.example.com.") : in.bytes(300);
            after(brenvo_account_looked_up(stack, account, a.c_str(), a.size(), in.byte() % 8, in.byte() % 5, b.c_str(),
                                           b.size(), now));
            break;
        case 12: {
            auto* r = record<brenvo_subscribe_config_t>(in);
            a = pick_text(in, side);
            b = (in.byte() & 1) != 0 ? std::string("dialog") : in.bytes(20);
            // These assignments must follow record, which may have copied input bytes over the
            // pointers. Every pointer set here is either null or aimed at a local string that
            // lasts until the call returns.
            r->target = a.c_str();
            r->target_len = a.size();
            r->package = b.c_str();
            r->package_len = b.size();
            r->accept = nullptr;
            r->accept_len = 0;
            r->destination = nullptr;
            r->destination_len = 0;
            if ((in.byte() & 3) == 0) {
                c3 = pick_text(in, side);
                r->destination = c3.c_str();
                r->destination_len = c3.size();
            }
            after(brenvo_account_subscribe(stack, account, (in.byte() & 7) ? r : nullptr,
                                           (in.byte() & 7) ? &out : nullptr, now));
            remember(side, out);
            break;
        }
        case 13: after(brenvo_subscription_state(stack, named, (in.byte() & 7) ? &value : nullptr)); break;
        case 14: after(brenvo_subscription_end(stack, named, now)); break;
        case 15:
            after(brenvo_subscription_dialog_count(stack, named, (in.byte() & 7) ? &len : nullptr));
            after(brenvo_subscription_dialog_at(stack, named, in.byte() % 3,
                                                (in.byte() & 7) ? record<brenvo_watched_dialog_t>(in) : nullptr));
            // The text export writes into the same byte buffer as the snapshots, hence the cast.
            // Its two indexes are drawn anew, independent of the dialog read just before.
            after(brenvo_subscription_dialog_text(stack, named, in.byte() % 3, in.byte() % 10,
                                                  reinterpret_cast<char*>(to), capacity, &len));
            after(brenvo_subscription_lamp(stack, named, (in.byte() & 7) ? &value : nullptr));
            break;
        case 16:
            after(brenvo_subscription_conference(stack, named,
                                                 (in.byte() & 7) ? record<brenvo_conference_t>(in) : nullptr));
            after(brenvo_subscription_conference_user_at(
                stack, named, in.byte() % 3, (in.byte() & 7) ? record<brenvo_conference_user_t>(in) : nullptr));
            after(brenvo_subscription_conference_text(stack, named, in.byte() % 3, in.byte() % 8,
                                                      reinterpret_cast<char*>(to), capacity, &len));
            break;
        case 17:
            a = pick_text(in, side);
            b = (in.byte() & 1) != 0 ? std::string("text/plain") : in.bytes(40);
            c3 = in.bytes(200);
            after(brenvo_account_message(stack, account, a.c_str(), a.size(), b.c_str(), b.size(),
                                         reinterpret_cast<const std::uint8_t*>(c3.data()), c3.size(),
                                         (in.byte() & 7) ? &out : nullptr, now));
            remember(side, out);
            break;
        case 18: {
            auto* r = record<brenvo_presence_t>(in);
            a = in.bytes(60);
            // The note is overwritten on both branches, so raw input never stays behind as a
            // pointer, and a null note has length zero.
            r->note = (in.byte() & 1) != 0 ? a.c_str() : nullptr;
            r->note_len = r->note != nullptr ? a.size() : 0;
            after(brenvo_account_publish_presence(stack, account, (in.byte() & 7) ? r : nullptr, now));
            if ((in.byte() & 3) == 0) after(brenvo_account_unpublish_presence(stack, account, now));
            break;
        }
        case 19:
            a = pick_text(in, side);
            after(brenvo_account_announce(stack, account, a.c_str(), a.size(), (in.byte() & 7) ? &out : nullptr,
                                          (in.byte() & 7) ? &out2 : nullptr, now));
            // An announcement can hand out two handles. Both are kept, so later steps can query or
            // forget either.
            remember(side, out);
            remember(side, out2);
            break;
        case 20: after(brenvo_announcement_forget(stack, named)); break;
        case 21:
            a = in.bytes(400);
            after(brenvo_account_check_certificate(stack, account, reinterpret_cast<const std::uint8_t*>(a.data()),
                                                   a.size(), in.word(),
                                                   (in.byte() & 7) ? record<brenvo_pinned_certificate_t>(in) : nullptr));
            break;
        default: settle(); break;
    }
}

}  // namespace

// Each input runs as a sequence of rounds on a freshly opened pair. The order matters: the state
// is replaced before the stacks open, and the first call is up before the input makes any choice.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The cursor is passed by reference to every picker, and each one consumes the bytes it uses,
    // so changing one early byte can shift all later choices.
    Input in{data, size};
    state = State{};
    brenvo::fuzz::open_pair(state, on_event, [](brenvo_stack_config_t& c) { c.referrals = BRENVO_TOGGLE_ON; });
    // A call up between the two before the input speaks.
    brenvo::fuzz::open_call(state, {kOffer, kAnswer}, nowhere);
    // The placing side's handle is added by hand, so side 0 has a live call to pick from the first
    // round on.
    remember(0, state.call);
    // The limit of 120 rounds bounds the work for long inputs; shorter ones end when their bytes
    // run out.
    for (int calls = 0; in.size > 0 && calls < 120; ++calls) {
        // The clock moves by 0 to 7 each round, at most 840 from this line over a whole run.
        state.now += in.byte() % 8;
        if ((in.byte() & 1) != 0) {
            call_export(in);
        } else {
            account_export(in);
        }
        // Datagrams travel in only one round of four, so several exports can act before the other
        // side hears of the first.
        if ((in.byte() & 3) == 0) carry();
    }
    // Destroying both stacks ends whatever the named handles still refer to; they are not closed
    // one by one.
    for (BrenvoHandle h : state.stacks) after(brenvo_stack_destroy(h));
    return 0;
}
