#pragma once
// Two stacks calling each other through brenvo.h alone, on a clock the caller
// drives. The pair owns every "socket": SIP datagrams, stream bytes and media
// datagrams go into one in-memory network between the two stacks, which can
// drop, duplicate, reorder and delay datagrams, cut a stream connection in
// the middle of a message and put garbage between the messages on a stream.
// Every fault is drawn from the pair's own seeded generator, so a run replays
// exactly. Side 0 places every call, side 1 answers each as it arrives; each
// call's media runs with its own address on each side (127.0.0.1 for side 0,
// 127.0.0.2 for side 1). No gtest here: the load benchmark drives it too.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brenvo.h"
#include "stack_config.h"

namespace brenvo::pair {

// What the network does to datagrams (each a probability) and to the stream.
struct Faults {
    double drop = 0.0;
    double duplicate = 0.0;
    double reorder = 0.0;  // held back 30 to 70 ms, so later ones overtake it
    double delay = 0.0;    // held back 100 to 400 ms
    // Stream only: a message cut after half its bytes and the connection ended there.
    double cut = 0.0;
    // Stream only: bytes no message starts with, written before a message.
    double garbage = 0.0;
};

struct PairOptions {
    bool stream = false;  // signalling over one TCP connection per direction instead of UDP
    const char* codecs = "PCMU";
    std::uint32_t srtp = BRENVO_SRTP_REQUIRED;
    std::uint8_t seed = 1;
    std::uint32_t frame_samples = 160;
    // The INVITE admission both stacks get; no interval leaves the stack's own default.
    std::uint64_t invite_interval_ms = 1;
    std::uint32_t invite_burst = 1'000'000;  // every call of a load arrives at once
    // The stacks' limits on calls and on server transactions held at once; 0 leaves the stack's own.
    std::uint32_t max_dialogs = 0;
    std::uint32_t max_server_transactions = 0;
};

constexpr int kCaller = 0;
constexpr int kCallee = 1;

struct CallSide {
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    BrenvoHandle media = BRENVO_HANDLE_NONE;
    std::string media_address;
    bool media_started = false;
    int confirmed = 0;
    int ended = 0;  // CALL_ENDED events seen
    std::uint32_t end_reason = 0;
    std::uint32_t end_status = 0;
    std::uint64_t frames_decoded = 0;  // playback frames the far end's audio filled
    bool hung_up = false;
};

struct CallRecord {
    CallSide side[2];
    std::uint64_t placed_at = 0;
    std::uint64_t confirmed_at = 0;
};

struct Datagram {
    std::uint64_t due = 0;
    std::uint64_t order = 0;
    int to_side = 0;
    bool sip = false;
    std::vector<std::uint8_t> bytes;
    std::string from, to;
};

// One stream connection, as a transport number on each side.
struct Connection {
    std::uint32_t transport[2] = {0, 0};
    std::string address[2];  // each side's end of it
    bool open = true;
};

struct SideState {
    class CallPair* pair = nullptr;
    int index = 0;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    BrenvoHandle account = BRENVO_HANDLE_NONE;
    std::string sip_address;
    std::uint8_t entropy[32] = {};
    std::uint8_t media_seed[32] = {};
    std::map<BrenvoHandle, std::size_t> calls;  // handle -> index in CallPair::calls
    std::vector<BrenvoHandle> incoming;         // calls offered and not answered yet
    std::vector<std::pair<std::uint32_t, std::string>> wanted;
    std::vector<std::uint32_t> failed_transports;
    std::map<std::uint32_t, std::uint64_t> kinds;  // events seen by kind
    std::uint64_t events = 0;
    std::uint64_t unclaimed = 0;
    std::uint64_t stray_events = 0;  // about a call this pair never knew
    std::uint64_t refused_input = 0;
    double work_seconds = 0.0;  // time spent inside this side's exports since the last reset
};

inline std::string text_of(const char* p, std::size_t n) { return p != nullptr ? std::string(p, n) : std::string(); }

inline std::string last_error() {
    char text[1024];
    std::size_t len = 0;
    if (brenvo_last_error_message(text, sizeof text, &len) != BRENVO_STATUS_OK) return "<last error did not fit>";
    return std::string(text);
}

class CallPair {
public:
    explicit CallPair(PairOptions options) : options_(options), random_(options.seed) {
        for (int i = 0; i < 2; ++i) {
            SideState& s = sides[i];
            s.pair = this;
            s.index = i;
            s.sip_address = i == kCaller ? "127.0.0.1:5060" : "127.0.0.2:5060";
            for (int k = 0; k < 32; ++k) {
                s.entropy[k] = static_cast<std::uint8_t>(options.seed * 31 + i * 101 + k);
                s.media_seed[k] = static_cast<std::uint8_t>(options.seed * 17 + i * 59 + 7 * k);
            }
            brenvo_stack_config_t c = brenvo::test::udp_stack_config(s.sip_address, &CallPair::on_event,
                    &s, s.entropy, s.media_seed);
            c.max_dialogs = options.max_dialogs;
            c.max_server_transactions = options.max_server_transactions;
            if (brenvo_stack_create(&c, &s.stack) != BRENVO_STATUS_OK) {
                setup_error = "brenvo_stack_create";
                return;
            }
            // BRENVO_PAIR_LOG=<level 1..5> writes both stacks' log lines to stderr, for a run that goes wrong.
            if (const char* level = std::getenv("BRENVO_PAIR_LOG")) {
                (void)brenvo_stack_log(s.stack, static_cast<std::uint32_t>(std::atoi(level)), &CallPair::on_log, &s);
            }
            if (options.invite_interval_ms != 0 &&
                brenvo_stack_invite_limit(s.stack, options.invite_interval_ms, options.invite_burst) != BRENVO_STATUS_OK) {
                setup_error = "brenvo_stack_invite_limit";
                return;
            }
        }
        if (options_.stream) {
            // One connection from the caller, bound before the account that sends over it.
            open_connection(kCaller, next_transport_[kCaller]++, sides[kCallee].sip_address);
        }
        for (int i = 0; i < 2; ++i) {
            SideState& s = sides[i];
            const std::string aor = aor_of(i);
            const SideState& hop = sides[1 - i];
            brenvo_account_config_t a{};
            a.size = sizeof a;
            a.aor = aor.data();
            a.aor_len = aor.size();
            a.contact = aor.data();
            a.contact_len = aor.size();
            a.registrar_address = hop.sip_address.data();
            a.registrar_address_len = hop.sip_address.size();
            if (options_.stream && i == kCaller) a.transport = connections_.front().transport[kCaller];
            if (brenvo_account_add(s.stack, &a, &s.account) != BRENVO_STATUS_OK) {
                setup_error = "brenvo_account_add";
                return;
            }
        }
    }

    ~CallPair() { close(); }
    CallPair(const CallPair&) = delete;
    CallPair& operator=(const CallPair&) = delete;

    // Releases every media handle and destroys both stacks; the status of each destroy is kept.
    void close() {
        for (CallRecord& r : calls) {
            for (CallSide& s : r.side) release_media(s);
        }
        for (SideState& s : sides) {
            if (s.stack != BRENVO_HANDLE_NONE) {
                if (brenvo_stack_destroy(s.stack) != BRENVO_STATUS_OK) ++destroy_failures;
                s.stack = BRENVO_HANDLE_NONE;
            }
        }
    }

    bool ready() const { return setup_error.empty(); }

    // Drops every call record (their media handles released): the next call placed is index 0 again.
    void forget_calls() {
        for (CallRecord& r : calls) {
            for (CallSide& s : r.side) release_media(s);
        }
        calls.clear();
        for (SideState& s : sides) s.calls.clear();
        media_routes_.clear();
    }

    // Places `count` more calls from side 0; the index of the first.
    std::size_t place(std::size_t count) {
        const std::size_t first = calls.size();
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t index = calls.size();
            calls.emplace_back();
            CallRecord& r = calls.back();
            r.placed_at = now;
            r.side[kCaller].media_address = media_address(kCaller, index);
            const std::string target = aor_of(kCallee) + ";call=" + std::to_string(index);
            brenvo_call_config_t c = call_config(&target, r.side[kCaller].media_address);
            BrenvoHandle h = BRENVO_HANDLE_NONE;
            if (timed(kCaller, [&] { return brenvo_call_place(sides[kCaller].stack, sides[kCaller].account, &c, &h, now); }) !=
                BRENVO_STATUS_OK) {
                ++place_failures;
                last_refusal = last_error();
                continue;
            }
            r.side[kCaller].call = h;
            sides[kCaller].calls[h] = index;
            media_routes_[r.side[kCaller].media_address] = {index, kCaller};
        }
        return first;
    }

    // One step of `ms`: the clock moves, both stacks are polled, what they send is carried, calls offered are
    // answered, and calls whose media started get their media handle.
    void step(std::uint64_t ms) {
        now += ms;
        for (SideState& s : sides) poll_stack(s);
        answer_offered();
        open_wanted();
        for (int i = 0; i < 2; ++i) carry_signalling(i);
        for (CallRecord& r : calls) {
            for (int i = 0; i < 2; ++i) take_media_handle(i, r.side[i]);
        }
        deliver_due(/*sip_only=*/true);
    }

    // One 20 ms frame of every call's media on both sides: a frame captured and sent, what the media has to
    // send besides, what arrived taken, a frame played.
    void media_frame() {
        for (int i = 0; i < 2; ++i) {
            for (std::size_t k = 0; k < calls.size(); ++k) send_media(i, k);
        }
        deliver_due(/*sip_only=*/false);
        for (int i = 0; i < 2; ++i) {
            for (CallRecord& r : calls) play(i, r.side[i]);
        }
        ++frames_run_;
    }

    // Steps with media until no call is unended and nothing is in flight, or `limit_ms` passes. Side 0 hangs up
    // each call `talk_frames` frames after it was confirmed.
    void run_calls(std::uint64_t talk_frames, std::uint64_t limit_ms) {
        const std::uint64_t until = now + limit_ms;
        while (now < until) {
            step(20);
            media_frame();
            for (CallRecord& r : calls) {
                CallSide& c = r.side[kCaller];
                if (c.confirmed > 0 && r.confirmed_at == 0) r.confirmed_at = now;
                if (c.confirmed > 0 && c.ended == 0 && !c.hung_up && now >= r.confirmed_at + 20 * talk_frames) {
                    c.hung_up = true;
                    (void)timed(kCaller, [&] { return brenvo_call_hangup(sides[kCaller].stack, c.call, now); });
                }
            }
            if (all_ended() && network_.empty()) break;
        }
        for (CallRecord& r : calls) {
            for (CallSide& s : r.side) {
                if (s.ended > 0) release_media(s);
            }
        }
    }

    // Side 0 hangs up every call not ended yet (confirmed or not).
    void hang_up_all() {
        for (CallRecord& r : calls) {
            CallSide& c = r.side[kCaller];
            if (c.call != BRENVO_HANDLE_NONE && c.ended == 0 && !c.hung_up) {
                c.hung_up = true;
                (void)timed(kCaller, [&] { return brenvo_call_hangup(sides[kCaller].stack, c.call, now); });
            }
        }
    }

    // Signalling steps of `ms` until nothing is in flight and every call has ended, or `limit_ms` passes.
    void settle(std::uint64_t limit_ms, std::uint64_t ms = 10) {
        const std::uint64_t until = now + limit_ms;
        while (now < until) {
            step(ms);
            if (all_ended() && network_.empty()) break;
        }
        for (CallRecord& r : calls) {
            for (CallSide& s : r.side) {
                if (s.ended > 0) release_media(s);
            }
        }
    }

    // One call as a line: each side's handle, confirmations, end and audio heard.
    std::string describe(std::size_t index) const {
        std::string out = "call " + std::to_string(index) + ":";
        for (int i = 0; i < 2; ++i) {
            const CallSide& s = calls[index].side[i];
            out += std::string(i == kCaller ? " caller" : "; callee");
            if (s.call == BRENVO_HANDLE_NONE) {
                out += " never offered";
                continue;
            }
            out += " confirmed " + std::to_string(s.confirmed) + ", media " + (s.media_started ? "started" : "not started") +
                   ", ended " + std::to_string(s.ended) + " (reason " + std::to_string(s.end_reason) + ", status " +
                   std::to_string(s.end_status) + "), frames heard " + std::to_string(s.frames_decoded);
        }
        if (!last_refusal.empty()) out += "; last refusal: " + last_refusal;
        return out;
    }

    // Signalling steps of `ms` for `duration_ms` whatever happens: transactions that linger after their call
    // (waiting out retransmissions) expire.
    void idle(std::uint64_t duration_ms, std::uint64_t ms = 100) {
        const std::uint64_t until = now + duration_ms;
        while (now < until) step(ms);
    }

    bool all_ended() const {
        for (const CallRecord& r : calls) {
            for (const CallSide& s : r.side) {
                if (s.call != BRENVO_HANDLE_NONE && s.ended == 0) return false;
            }
        }
        return true;
    }

    brenvo_counters_t counters(int side) const {
        brenvo_counters_t c{};
        c.size = sizeof c;
        (void)brenvo_stack_counters(sides[side].stack, &c);
        return c;
    }

    void reset_work() {
        for (SideState& s : sides) s.work_seconds = 0.0;
    }

    SideState sides[2];
    std::vector<CallRecord> calls;
    Faults faults;
    std::uint64_t now = 1'000'000;
    std::string setup_error;
    int place_failures = 0;
    std::string last_refusal;  // the last error of the last export refused
    int answer_failures = 0;
    int destroy_failures = 0;
    int bind_failures = 0;
    std::uint64_t cuts = 0, garbage_sent = 0, dropped = 0, duplicated = 0, reordered = 0, delayed = 0;

private:
    using Clock = std::chrono::steady_clock;
    // The caller's own connection, which its account sends over; bound again whenever it ends.
    static constexpr std::uint32_t kCallerStream = 2;

    template <class F>
    BrenvoStatus timed(int side, F&& f) {
        const auto t0 = Clock::now();
        const BrenvoStatus s = f();
        sides[side].work_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        return s;
    }

    std::string aor_of(int side) const {
        const char* name = side == kCaller ? "alice" : "bob";
        const char* tcp = options_.stream ? ";transport=tcp" : "";
        return "sip:" + std::string(name) + "@" + sides[side].sip_address + tcp;
    }

    static std::string media_address(int side, std::size_t index) {
        return std::string(side == kCaller ? "127.0.0.1:" : "127.0.0.2:") + std::to_string(10000 + 2 * index);
    }

    brenvo_call_config_t call_config(const std::string* target, const std::string& media) const {
        brenvo_call_config_t c{};
        c.size = sizeof c;
        c.target = target != nullptr ? target->data() : nullptr;
        c.target_len = target != nullptr ? target->size() : 0;
        c.media_address = media.data();
        c.media_address_len = media.size();
        c.codecs = options_.codecs;
        c.codecs_len = std::strlen(options_.codecs);
        c.srtp = options_.srtp;
        return c;
    }

    static void on_log(const brenvo_log_record_t* r, void* user) {
        std::fprintf(stderr, "[%d] %.*s: %.*s\n", static_cast<SideState*>(user)->index, static_cast<int>(r->target_len),
                     r->target, static_cast<int>(r->message_len), r->message);
    }

    static void on_event(const brenvo_event_t* e, void* user) {
        auto* s = static_cast<SideState*>(user);
        s->pair->event(*s, *e);
    }

    void event(SideState& s, const brenvo_event_t& e) {
        ++s.events;
        ++s.kinds[e.kind];
        switch (e.kind) {
        case BRENVO_EVENT_KIND_INCOMING_CALL: {
            const auto& c = e.payload.call;
            // The target names the call's index in a parameter of its own: ...;call=<index>
            const std::string to = text_of(reinterpret_cast<const char*>(c.to_uri), c.to_uri_len);
            const auto at = to.find(";call=");
            std::size_t index = calls.size();
            if (at != std::string::npos) index = static_cast<std::size_t>(std::strtoul(to.c_str() + at + 6, nullptr, 10));
            if (index >= calls.size() || calls[index].side[s.index].call != BRENVO_HANDLE_NONE) {
                ++s.stray_events;
                return;
            }
            calls[index].side[s.index].call = e.call;
            calls[index].side[s.index].media_address = media_address(s.index, index);
            s.calls[e.call] = index;
            s.incoming.push_back(e.call);
            return;
        }
        case BRENVO_EVENT_KIND_TRANSPORT_WANTED: {
            const auto& w = e.payload.transport_wanted;
            s.wanted.emplace_back(w.protocol, text_of(w.destination, w.destination_len));
            return;
        }
        case BRENVO_EVENT_KIND_TRANSPORT_FAILED:
            s.failed_transports.push_back(e.payload.transport_failed.transport);
            return;
        default:
            break;
        }
        if (e.call == BRENVO_HANDLE_NONE) return;
        const auto found = s.calls.find(e.call);
        if (found == s.calls.end()) {
            ++s.stray_events;
            return;
        }
        CallSide& c = calls[found->second].side[s.index];
        switch (e.kind) {
        case BRENVO_EVENT_KIND_CALL_CONFIRMED:
            ++c.confirmed;
            break;
        case BRENVO_EVENT_KIND_CALL_ENDED:
            ++c.ended;
            c.end_reason = e.payload.call.end_reason;
            c.end_status = e.payload.call.status_code;
            break;
        case BRENVO_EVENT_KIND_MEDIA_STARTED:
            c.media_started = true;
            break;
        default:
            break;
        }
    }

    void poll_stack(SideState& s) {
        brenvo_poll_result_t r{};
        r.size = sizeof r;
        (void)timed(s.index, [&] { return brenvo_stack_poll(s.stack, now, &r); });
        s.unclaimed += r.events_unclaimed;
    }

    void answer_offered() {
        SideState& s = sides[kCallee];
        for (BrenvoHandle h : s.incoming) {
            const std::size_t index = s.calls[h];
            CallSide& c = calls[index].side[kCallee];
            // Offered and ended in the same poll (its connection lost first): there is nothing to answer.
            if (c.ended > 0) continue;
            brenvo_call_config_t config = call_config(nullptr, c.media_address);
            media_routes_[c.media_address] = {index, kCallee};
            if (timed(kCallee, [&] { return brenvo_call_answer_with(s.stack, h, &config, now); }) != BRENVO_STATUS_OK) {
                ++answer_failures;
                last_refusal = last_error();
            }
        }
        s.incoming.clear();
    }

    void take_media_handle(int side, CallSide& c) {
        if (!c.media_started || c.media != BRENVO_HANDLE_NONE || c.ended > 0) return;
        BrenvoHandle m = BRENVO_HANDLE_NONE;
        if (brenvo_call_media(sides[side].stack, c.call, &m) == BRENVO_STATUS_OK) c.media = m;
    }

    static void release_media(CallSide& c) {
        if (c.media != BRENVO_HANDLE_NONE) (void)brenvo_media_release(c.media);
        c.media = BRENVO_HANDLE_NONE;
    }

    // ---- the network ----

    bool chance(double p) { return p > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p; }
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(random_);
    }

    // A datagram into the network, with the datagram faults drawn for it.
    void send_datagram(int to_side, bool sip, const std::uint8_t* data, std::size_t len, std::string from,
                       std::string to) {
        if (chance(faults.drop)) {
            ++dropped;
            return;
        }
        Datagram d;
        d.to_side = to_side;
        d.sip = sip;
        d.bytes.assign(data, data + len);
        d.from = std::move(from);
        d.to = std::move(to);
        d.due = now;
        if (chance(faults.reorder)) {
            ++reordered;
            d.due += between(30, 70);
        } else if (chance(faults.delay)) {
            ++delayed;
            d.due += between(100, 400);
        }
        if (chance(faults.duplicate)) {
            ++duplicated;
            Datagram again = d;
            again.order = order_++;
            network_.push_back(std::move(again));
        }
        d.order = order_++;
        network_.push_back(std::move(d));
    }

    void deliver_due(bool sip_only) {
        std::vector<Datagram> due;
        std::vector<Datagram> kept;
        for (Datagram& d : network_) {
            if (d.due <= now && (!sip_only || d.sip)) {
                due.push_back(std::move(d));
            } else {
                kept.push_back(std::move(d));
            }
        }
        network_.swap(kept);
        std::stable_sort(due.begin(), due.end(), [](const Datagram& a, const Datagram& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        for (const Datagram& d : due) deliver(d);
    }

    void deliver(const Datagram& d) {
        SideState& s = sides[d.to_side];
        if (d.sip) {
            const BrenvoStatus st = timed(d.to_side, [&] {
                return brenvo_stack_receive_datagram(s.stack, BRENVO_TRANSPORT_MAIN, d.bytes.data(), d.bytes.size(),
                                                     d.from.data(), d.from.size(), nullptr, 0, now);
            });
            if (st != BRENVO_STATUS_OK) ++s.refused_input;
            return;
        }
        const auto route = media_routes_.find(d.to);
        if (route == media_routes_.end()) return;
        CallSide& c = calls[route->second.first].side[route->second.second];
        if (c.media == BRENVO_HANDLE_NONE) return;  // no socket open there (yet, or any more)
        std::uint32_t outcome = 0;
        (void)timed(d.to_side, [&] {
            return brenvo_media_receive(c.media, d.bytes.data(), d.bytes.size(), d.from.data(), d.from.size(), now,
                                        &outcome);
        });
    }

    // Everything one side's stack has to send: datagrams into the network, stream bytes onto their connection.
    void carry_signalling(int side) {
        SideState& s = sides[side];
        for (;;) {
            brenvo_transmit_t t{};
            t.size = sizeof t;
            t.data = buffer_.data();
            t.capacity = buffer_.size();
            t.destination = destination_;
            t.destination_capacity = sizeof destination_;
            if (timed(side, [&] { return brenvo_stack_poll_transmit(s.stack, &t); }) != BRENVO_STATUS_OK || t.len == 0) break;
            if (t.transport == BRENVO_TRANSPORT_MAIN) {
                if (std::string_view(destination_) == sides[1 - side].sip_address) {
                    send_datagram(1 - side, true, buffer_.data(), t.len, s.sip_address, destination_);
                }
                continue;
            }
            write_stream(side, t.transport, buffer_.data(), t.len);
        }
        for (;;) {
            BrenvoHandle call = BRENVO_HANDLE_NONE;
            brenvo_media_packet_t p = packet();
            if (brenvo_stack_poll_farewell(s.stack, &call, &p) != BRENVO_STATUS_OK || p.len == 0) break;
            // Goodbyes of ended media: to a socket the far end has closed or soon will.
        }
    }

    Connection* connection_of(int side, std::uint32_t transport) {
        for (Connection& c : connections_) {
            if (c.open && c.transport[side] == transport) return &c;
        }
        return nullptr;
    }

    void write_stream(int side, std::uint32_t transport, const std::uint8_t* data, std::size_t len) {
        Connection* c = connection_of(side, transport);
        if (c == nullptr) return;
        const int other = 1 - side;
        SideState& to = sides[other];
        auto feed = [&](const std::uint8_t* bytes, std::size_t n) {
            const BrenvoStatus st =
                timed(other, [&] { return brenvo_stack_receive_stream(to.stack, c->transport[other], bytes, n, now); });
            if (st != BRENVO_STATUS_OK) ++to.refused_input;
            return st;
        };
        if (chance(faults.garbage)) {
            ++garbage_sent;
            static constexpr std::uint8_t junk[] = {0x01, 0x02, 'n', 'o', 't', ' ', 'S', 'I', 'P', '\r', '\n', '\r', '\n'};
            if (feed(junk, sizeof junk) != BRENVO_STATUS_OK) {
                // The receiver has failed the connection; the application ends it, and the writer learns so.
                end_connection(*c, other);
                return;
            }
        }
        if (len > 1 && chance(faults.cut)) {
            ++cuts;
            (void)feed(data, len / 2);
            end_connection(*c, -1);
            return;
        }
        (void)feed(data, len);
    }

    // The connection ends; each side told of it, but `failed_side`, which failed it itself.
    void end_connection(Connection& c, int failed_side) {
        c.open = false;
        for (int i = 0; i < 2; ++i) {
            if (i == failed_side) continue;
            (void)timed(i, [&] { return brenvo_stack_stream_closed(sides[i].stack, c.transport[i], now); });
        }
        if (options_.stream && c.transport[kCaller] == kCallerStream) reconnect_ = true;
    }

    // A connection from `side` to `destination`, bound on both sides under transport numbers of their own.
    void open_connection(int side, std::uint32_t transport, const std::string& destination) {
        const int other = 1 - side;
        if (destination != sides[other].sip_address) return;
        Connection c;
        c.transport[side] = transport;
        c.transport[other] = next_transport_[other]++;
        const std::string host = sides[side].sip_address.substr(0, sides[side].sip_address.find(':'));
        c.address[side] = host + ":" + std::to_string(40000 + (ephemeral_++ % 20000));
        c.address[other] = sides[other].sip_address;
        for (int i = 0; i < 2; ++i) {
            const std::string& local = c.address[i];
            const std::string& remote = c.address[1 - i];
            if (brenvo_stack_transport_bind(sides[i].stack, c.transport[i], BRENVO_TRANSPORT_TCP, local.data(),
                                            local.size(), remote.data(), remote.size(), now, nullptr) !=
                BRENVO_STATUS_OK) {
                ++bind_failures;
            }
        }
        connections_.push_back(std::move(c));
    }

    // Connections the stacks asked for, and the caller's own one again once it ended.
    void open_wanted() {
        if (reconnect_) {
            reconnect_ = false;
            open_connection(kCaller, kCallerStream, sides[kCallee].sip_address);
        }
        for (int i = 0; i < 2; ++i) {
            auto wanted = std::move(sides[i].wanted);
            sides[i].wanted.clear();
            for (const auto& w : wanted) open_connection(i, next_transport_[i]++, w.second);
        }
    }

    // ---- media ----

    brenvo_media_packet_t packet() {
        brenvo_media_packet_t p{};
        p.size = sizeof p;
        p.data = media_buffer_.data();
        p.capacity = media_buffer_.size();
        p.destination = destination_;
        p.destination_capacity = sizeof destination_;
        return p;
    }

    void send_packet(int side, const CallSide& c, const brenvo_media_packet_t& p) {
        if (p.len == 0) return;
        const auto route = media_routes_.find(destination_);
        if (route == media_routes_.end()) return;
        send_datagram(1 - side, false, media_buffer_.data(), p.len, c.media_address, destination_);
    }

    void send_media(int side, std::size_t index) {
        CallSide& c = calls[index].side[side];
        if (c.media == BRENVO_HANDLE_NONE || c.ended > 0) return;
        const std::uint32_t n = options_.frame_samples;
        mic_.resize(n);
        const double hz = side == kCaller ? 440.0 : 1000.0;
        for (std::uint32_t k = 0; k < n; ++k) {
            const double t = static_cast<double>(frames_run_ * n + k) / 8000.0;
            mic_[k] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * hz * t));
        }
        brenvo_media_packet_t p = packet();
        if (timed(side, [&] { return brenvo_media_capture(c.media, now, mic_.data(), n, &p); }) == BRENVO_STATUS_OK) {
            send_packet(side, c, p);
        }
        for (;;) {
            p = packet();
            if (timed(side, [&] { return brenvo_media_poll_transmit(c.media, now, &p); }) != BRENVO_STATUS_OK || p.len == 0) break;
            send_packet(side, c, p);
        }
        p = packet();
        if (timed(side, [&] { return brenvo_media_poll_rtcp(c.media, now, &p); }) == BRENVO_STATUS_OK) send_packet(side, c, p);
    }

    void play(int side, CallSide& c) {
        if (c.media == BRENVO_HANDLE_NONE || c.ended > 0) return;
        out_.resize(options_.frame_samples * 6);
        std::uint64_t got = 0;
        std::uint32_t source = 0;
        if (timed(side, [&] { return brenvo_media_playback(c.media, out_.data(), out_.size(), &got, &source); }) ==
                BRENVO_STATUS_OK &&
            source == 1) {
            ++c.frames_decoded;
        }
    }

    PairOptions options_;
    std::mt19937_64 random_;
    std::vector<Datagram> network_;
    std::uint64_t order_ = 0;
    std::vector<Connection> connections_;
    std::uint32_t next_transport_[2] = {2, 2};
    std::uint32_t ephemeral_ = 0;
    bool reconnect_ = false;
    std::unordered_map<std::string, std::pair<std::size_t, int>> media_routes_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
    std::vector<std::uint8_t> media_buffer_ = std::vector<std::uint8_t>(BRENVO_MEDIA_PACKET_BYTES > 2048 ? BRENVO_MEDIA_PACKET_BYTES : 2048);
    char destination_[BRENVO_ADDRESS_BYTES] = {};
    std::vector<std::int16_t> mic_, out_;
    std::uint64_t frames_run_ = 0;
};

}  // namespace brenvo::pair
