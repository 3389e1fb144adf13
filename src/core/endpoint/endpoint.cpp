/*
 * Keeps the books of a SIP endpoint: its transports, client and server transactions, dialogs,
 * timers, outgoing messages and events. Each transaction lives in one of four slot tables by kind
 * and is found through a key index. Its steps yield an output that transmit turns into a queued
 * message and an end code, and a code other than kNotEnded must lead to terminate_transaction. The
 * caller drives it by passing the time to handle_timeout and draining pop_transmit and pop_event.
 * Ending a transaction or dialog also clears the side tables keyed by it, so whatever is needed
 * afterwards is copied out first.
 */
#include "core/endpoint/endpoint.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/saturating.h"
#include "crypto/digest.h"
#include "core/message/response.h"
#include "core/message/typed.h"

namespace brenvo::endpoint {

namespace {

using transaction::InviteClientState;
using transaction::InviteServerState;
using transaction::NonInviteClientState;
using transaction::NonInviteServerState;
using Kind = TransactionId::Kind;

bool is_zero(const Duration& d) noexcept { return d.is_zero(); }

// Packs "did it end, and why" into one byte. Callers compare it with kNotEnded and cast anything
// else back to TransactionEndReason, so no end reason may share the value of kNotEnded.
std::uint8_t end_code(const TransactionOutput& output) noexcept {
    if (!output.ends) return kNotEnded;
    return static_cast<std::uint8_t>(output.cause);
}

}  // namespace

// A missing Call-ID and an unreadable one both come back as none; the error itself is dropped. The
// result is a view and not a copy, so transaction_call_id copies it before handing it on.
std::optional<std::string_view> call_id_of(const RawMessage& m) {
    auto id = message::call_id(m);
    if (!id) return std::nullopt;
    return *id;
}

bool is_stream_protocol(Protocol p) noexcept { return p == Protocol::Tcp || p == Protocol::Tls; }

SharedBuffer bytes_of_message(const RawMessage& m) {
    const ByteView b = m.bytes();
    // A shared message hands out its own storage when that is exactly its bytes: no copy.
    if (const auto& storage = m.shared_storage();
        storage && storage->data() == b.data() && storage->size() == b.size()) {
        return storage;
    }
    // A message that is only a part of a larger buffer, or has no shared storage, gets a buffer of
    // its own. A 300-byte message inside a 1000-byte read buffer fails the size test above and is
    // copied, so the queue sends exactly 300 bytes.
    return std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end());
}

std::string_view to_string(EndpointConfigError e) noexcept {
    switch (e) {
        case EndpointConfigError::ZeroTimer:
            return "timers.t1 and timers.t2 must both be greater than zero, or a retransmit timer re-arms at the same "
                   "instant forever";
        case EndpointConfigError::ZeroKeepalive:
            return "keepalive_interval must be greater than zero, or None for no keep-alives, or a ping re-arms at the "
                   "same instant forever";
    }
    // Reached only by a value that no case names.
    return "";
}

// Slot 3 in generation 2 of the INVITE clients reads "INVITE client#3.2". The generation tells
// apart transactions that used the same slot one after another.
std::string debug(const TransactionId& id) {
    std::string_view kind;
    switch (id.kind) {
        case Kind::InviteClient: kind = "INVITE client"; break;
        case Kind::NonInviteClient: kind = "non-INVITE client"; break;
        case Kind::InviteServer: kind = "INVITE server"; break;
        case Kind::NonInviteServer: kind = "non-INVITE server"; break;
    }
    return std::string(kind) + "#" + std::to_string(id.slot.index) + "." + std::to_string(id.slot.generation);
}

// ---- construction and small services -------------------------------------------------------------

Endpoint::Endpoint(const EndpointConfig& config, const Identifier& entropy)
    : config_(config),
      identifiers_(identifier_generator_from(entropy)),
      seeds_(seed_generator_from(entropy)),
      recorder_(0, 0),
      dialog_index_(entropy) {
    // The configuration's capacities are taken as given: zero means nothing is kept.
    recorder_.entry_limit = config.diagnostic_decisions;
    recorder_.record_limit = config.diagnostic_records;
    recorder_.general.limit = config.diagnostic_decisions;
    // file_deadlines learns from these touched lists which records need their deadline filed
    // again. A table that did not keep one would have its timers missed by next_deadline and
    // handle_timeout.
    invite_clients_.keep_touched();
    non_invite_clients_.keep_touched();
    invite_servers_.keep_touched();
    non_invite_servers_.keep_touched();
}

// Refuses the zero durations that would keep handle_timeout looping: with a zero interval
// keepalive_due gives back now, so each ping would arm another that is already due. The timers are
// tested first, so ZeroTimer is the answer when both settings are wrong.
Result<Endpoint, EndpointConfigError> Endpoint::create(const EndpointConfig& config, const Identifier& entropy) {
    if (is_zero(config.timers.t1) || is_zero(config.timers.t2)) return fail(EndpointConfigError::ZeroTimer);
    if (config.keepalive_interval && is_zero(*config.keepalive_interval)) {
        return fail(EndpointConfigError::ZeroKeepalive);
    }
    return Endpoint(config, entropy);
}

// Keeps the time for calls that are given none, such as start_client and server_respond, and gives
// the recorder the same instant. Until it is first called, those calls use a default Instant.
void Endpoint::set_now(Instant now) noexcept {
    now_ = now;
    recorder_.now = now;
}

// The new seed is drawn from seeds_, a generator apart from identifiers_, so the identifiers
// handed out so far play no part in it. The old state of identifiers_ is replaced whole.
Identifier Endpoint::reseed_identifiers() noexcept {
    const Identifier seed = endpoint::next_identifier(seeds_);
    identifiers_ = IdentifierGenerator{seed, 0, false};
    return seed;
}

// The first call draws a tag and files it; later calls return the same one, so every response of a
// transaction that asks here carries one To tag. The entry goes when terminate_transaction erases
// it.
std::string Endpoint::local_tag(const TransactionId& id) {
    auto found = local_tags_.find(id);
    if (found != local_tags_.end()) return found->second;
    std::string tag = identifier_hex(identifiers_);
    local_tags_.emplace(id, tag);
    return tag;
}

// Only looks, and never draws a tag. dialog_of_server_transaction depends on that: a transaction
// that was given no tag cannot have made a dialog.
std::optional<std::string> Endpoint::stored_local_tag(const TransactionId& id) const {
    auto found = local_tags_.find(id);
    if (found == local_tags_.end()) return std::nullopt;
    return found->second;
}

// end_dialog does not itself clear this table, so the id may name a dialog that is already gone.
// Code that goes on to the dialog's slot has to resolve it and test for null.
std::optional<DialogId> Endpoint::transaction_dialog(const TransactionId& t) const {
    auto found = transaction_dialogs_.find(t);
    if (found == transaction_dialogs_.end()) return std::nullopt;
    return found->second;
}

bool Endpoint::transaction_exists(const TransactionId& id) const {
    switch (id.kind) {
        case Kind::InviteClient: return invite_clients_.resolve(id.slot) != nullptr;
        case Kind::NonInviteClient: return non_invite_clients_.resolve(id.slot) != nullptr;
        case Kind::InviteServer: return invite_servers_.resolve(id.slot) != nullptr;
        case Kind::NonInviteServer: return non_invite_servers_.resolve(id.slot) != nullptr;
    }
    return false;
}

// Counts twice: in the endpoint's total for requests or responses, and in the transaction's own
// resends. When the transaction is gone the total still rises. Both counts stop at their maximum
// and do not wrap to zero.
void Endpoint::count_retransmission(RetransmissionCounter which, const TransactionId& id) {
    sat_inc(which == RetransmissionCounter::Requests ? counters_.requests_retransmitted
                                                     : counters_.responses_retransmitted);
    std::uint32_t* resends = nullptr;
    switch (id.kind) {
        case Kind::InviteClient:
            if (auto* t = invite_clients_.resolve(id.slot)) resends = &t->resends;
            break;
        case Kind::NonInviteClient:
            if (auto* t = non_invite_clients_.resolve(id.slot)) resends = &t->resends;
            break;
        case Kind::InviteServer:
            if (auto* t = invite_servers_.resolve(id.slot)) resends = &t->resends;
            break;
        case Kind::NonInviteServer:
            if (auto* t = non_invite_servers_.resolve(id.slot)) resends = &t->resends;
            break;
    }
    if (resends) sat_inc(*resends);
}

// Returns a copy, so a caller can take the destination first, end the transaction, and still use
// it.
std::optional<Destination> Endpoint::transaction_destination(const TransactionId& id) const {
    switch (id.kind) {
        case Kind::InviteClient:
            if (const auto* t = invite_clients_.resolve(id.slot)) return t->destination;
            break;
        case Kind::NonInviteClient:
            if (const auto* t = non_invite_clients_.resolve(id.slot)) return t->destination;
            break;
        case Kind::InviteServer:
            if (const auto* t = invite_servers_.resolve(id.slot)) return t->destination;
            break;
        case Kind::NonInviteServer:
            if (const auto* t = non_invite_servers_.resolve(id.slot)) return t->destination;
            break;
    }
    return std::nullopt;
}

// The dialog's own destination wins over the transaction's. The transaction's is used when no
// dialog is given, when the dialog has ended, or when it has no destination yet.
std::optional<Destination> Endpoint::destination_of(std::optional<DialogId> dialog, const TransactionId& id) const {
    if (dialog) {
        if (const DialogSlot* slot = dialogs_.resolve(dialog->slot); slot && slot->destination) return slot->destination;
    }
    return transaction_destination(id);
}

// Both tables are keyed by dialog and hold the server's slot, so the entry is found by its value
// with a walk over the table. Client transactions have no entry in either and return early.
void Endpoint::forget_server_transaction_keys(const TransactionId& id) {
    std::map<DialogId, SlotHandle>* table = nullptr;
    if (id.kind == Kind::InviteServer) table = &pending_reinvites_;
    if (id.kind == Kind::NonInviteServer) table = &pending_updates_;
    if (!table) return;
    // The slot is compared whole, generation included, so a newer transaction in the same slot
    // keeps its entry.
    std::erase_if(*table, [&](const auto& entry) { return entry.second == id.slot; });
}

std::optional<SlotHandle> Endpoint::pending_reinvite(DialogId d) const {
    auto found = pending_reinvites_.find(d);
    if (found == pending_reinvites_.end()) return std::nullopt;
    return found->second;
}

std::optional<SlotHandle> Endpoint::pending_update(DialogId d) const {
    auto found = pending_updates_.find(d);
    if (found == pending_updates_.end()) return std::nullopt;
    return found->second;
}

// True only when addresses moved to streamless_, so false covers both "none were waiting" and "the
// configuration forbids it". In the second case the waiting addresses are dropped.
bool Endpoint::release_awaiting_stream() {
    if (awaiting_stream_.empty()) return false;
    if (!config_.datagram_without_stream_bytes) {
        awaiting_stream_.clear();
        return false;
    }
    streamless_.merge(awaiting_stream_);
    // merge leaves behind each entry that streamless_ already had, so the source still has to be
    // emptied.
    awaiting_stream_.clear();
    return true;
}

// Turning the trace on again while it is on keeps the records gathered so far; turning it off
// discards them.
void Endpoint::set_stream_trace(bool on) {
    if (!on) {
        stream_trace_.reset();
    } else if (!stream_trace_) {
        stream_trace_.emplace();
    }
}

// Hands over the records and leaves the trace running but empty. An empty result does not tell
// whether the trace is off or has simply seen nothing.
std::vector<StreamTraceRecord> Endpoint::take_stream_trace() {
    if (!stream_trace_) return {};
    std::vector<StreamTraceRecord> out(std::make_move_iterator(stream_trace_->begin()),
                                       std::make_move_iterator(stream_trace_->end()));
    stream_trace_->clear();
    return out;
}

void Endpoint::trace_stream_message(std::optional<SocketAddress> source, ByteView bytes) {
    if (!stream_trace_) return;
    constexpr std::size_t kTraceRecords = 1024;
    // Makes room before adding, so the trace holds at most 1024 records: the 1025th message pushes
    // out the first.
    if (stream_trace_->size() >= kTraceRecords) stream_trace_->pop_front();
    stream_trace_->push_back(StreamTraceRecord{source, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

// ---- events and timers ----------------------------------------------------------------------------

std::optional<EndpointEvent> Endpoint::pop_event() {
    if (events_.empty()) return std::nullopt;
    EndpointEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// The sequence number keeps two timers with one deadline apart in the map and lets them fire in
// the order they were scheduled: with sequences 7 and 8 at the same instant, 7 runs first. Whoever
// may need to cancel the timer must keep the returned key.
TimerKey Endpoint::schedule_timer(Instant deadline, EndpointTimer timer) {
    const TimerKey key{deadline, timer_sequence_};
    sat_inc(timer_sequence_);
    timers_[key] = timer;
    return key;
}

std::optional<Instant> Endpoint::next_deadline() const {
    std::optional<Instant> best;
    auto consider = [&](const std::optional<Instant>& t) {
        if (t && (!best || *t < *best)) best = t;
    };
    // Transactions touched since the last filing are not in deadlines_ yet, so they are filed
    // before it is asked. Without this a transaction started a moment ago would be left out and
    // the caller would sleep past its first timer.
    file_deadlines();
    best = deadlines_.earliest();
    // The map is ordered by deadline, so its first entry is the earliest. A transaction timer due
    // in 500 ms and a keep-alive due in 30 s give 500 ms; with neither there is no deadline.
    if (!timers_.empty()) consider(timers_.begin()->first.deadline);
    return best;
}

// ---- transports -----------------------------------------------------------------------------------

std::optional<TransportInfo> Endpoint::transport_info(TransportId id) const {
    auto found = transports_.find(id);
    if (found == transports_.end()) return std::nullopt;
    return TransportInfo{found->second.protocol, found->second.local};
}

const TransportEntry* Endpoint::transport(TransportId id) const {
    auto found = transports_.find(id);
    return found == transports_.end() ? nullptr : &found->second;
}

// An entry with no remote address suits any address, while a connected one must match exactly. The
// first match in table order is returned.
std::optional<TransportId> Endpoint::find_transport(Protocol protocol, const SocketAddress& address) const {
    for (const auto& [id, entry] : transports_) {
        if (entry.protocol == protocol && (!entry.remote || *entry.remote == address)) return id;
    }
    return std::nullopt;
}

std::optional<SocketAddress> Endpoint::first_transport_address() const {
    if (transports_.empty()) return std::nullopt;
    return transports_.begin()->second.local;
}

// Checks everything before it changes anything, so a false result leaves the old name in place.
// 253 characters pass and 254 do not. The text goes unescaped into the Via value, so a space, a
// semicolon or a line break must not get through; a colon is refused too, which rules out a port
// or an IPv6 literal.
bool Endpoint::set_sent_by_host(TransportId id, std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.';
        if (!ok) return false;
    }
    auto found = transports_.find(id);
    if (found == transports_.end()) return false;
    found->second.sent_by_host = std::string(text);
    return true;
}

// An interval set for this transport comes before the configured one. None means that no pings are
// sent on it.
std::optional<Duration> Endpoint::keepalive_interval_of(TransportId id) const {
    auto found = keepalive_intervals_.find(id);
    if (found != keepalive_intervals_.end()) return found->second;
    return config_.keepalive_interval;
}

// An empty interval removes the transport's own setting and so returns to the configured one; it
// does not by itself turn pings off. The setting is kept even when the transport is not bound yet
// and takes effect once it is.
bool Endpoint::set_keepalive_interval(TransportId id, std::optional<Duration> interval, Instant now) {
    if (interval && is_zero(*interval)) return false;
    if (interval) {
        keepalive_intervals_[id] = *interval;
    } else {
        keepalive_intervals_.erase(id);
    }
    // arm_keepalives passes over an entry whose timer is running, so the old timer is taken away
    // first. Otherwise one more ping would come at the old interval.
    auto found = transports_.find(id);
    if (found != transports_.end() && found->second.keepalive_timer) {
        cancel_timer(*found->second.keepalive_timer);
        found->second.keepalive_timer.reset();
    }
    arm_keepalives(now);
    return true;
}

std::string Endpoint::via_value(TransportId id, Protocol protocol, const SocketAddress& address,
                                std::string_view branch) const {
    std::string out = "SIP/2.0/";
    out += transport::protocol_name(protocol);
    out += ' ';
    const TransportEntry* entry = transport(id);
    if (entry && entry->sent_by_host) {
        // The set name stands for both address and port, so a Via built with it has no port.
        out += *entry->sent_by_host;
    } else {
        // A zone is local to this host and no part of SIP's host grammar.
        out += SocketAddress(address.ip(), address.port()).to_string();
    }
    out += ";branch=";
    out += branch;
    if (config_.rport) out += ";rport";
    return out;
}

// Spreads pings over the last fifth of the interval, so that connections opened together do not
// all ping together. For 30 s, r = 0 gives 30 s and the largest r gives 30 - 6 = 24 s. A sum past
// the largest Instant stays at the largest.
Instant Endpoint::keepalive_due(Instant now, Duration interval, std::uint32_t r) noexcept {
    // Nanoseconds of a positive Duration always fit a u64; (I/5)*r needs up to 96 bits.
    const auto ns = static_cast<std::uint64_t>(interval.nanos() < 0 ? 0 : interval.nanos());
    // Dividing by 4294967295, the largest r, makes that r take off the whole fifth. The product is
    // formed in 128 bits because 6,000,000,000 ns times such an r is more than 64 bits hold.
    const unsigned __int128 jitter = static_cast<unsigned __int128>(ns / 5) * r / 4294967295u;
    const std::uint64_t delay = ns - static_cast<std::uint64_t>(jitter);
    return Instant::from_nanos(sat_add_u64(now.nanos(), delay));
}

// Binds a transport, or binds the same id again with a new address or protocol. A second binding
// replaces the entry whole, so its framer starts empty and any sent_by_host set earlier has to be
// set again.
void Endpoint::transport_bound(TransportId id, Protocol protocol, const SocketAddress& local,
                               std::optional<SocketAddress> remote, Instant now) {
    TransportEntry entry;
    // Only stream transports carry a framer, and other code tells by its presence whether there
    // are message boundaries to find.
    if (is_stream_protocol(protocol)) entry.framer.emplace(config_.parse_limits);
    entry.local = local;
    entry.remote = remote;
    entry.protocol = protocol;
    ++transports_revision_;
    auto found = transports_.find(id);
    if (found != transports_.end()) {
        // The keys of the old timers exist only in the entry about to be overwritten. Left
        // running, they would fire by transport id and act on the new connection.
        if (found->second.keepalive_timer) cancel_timer(*found->second.keepalive_timer);
        if (found->second.pong_timer) cancel_timer(*found->second.pong_timer);
        found->second = std::move(entry);
    } else {
        transports_.emplace(id, std::move(entry));
    }
    if (protocol != Protocol::Udp) {
        // Without a remote address the transport is not tied to one peer, so the waiting and
        // streamless marks of every address are cleared. A connection clears those of its own peer
        // alone.
        if (!remote) {
            awaiting_stream_.clear();
            streamless_.clear();
        } else {
            awaiting_stream_.erase(*remote);
            streamless_.erase(*remote);
        }
    }
    arm_keepalives(now);
    // Comes last, when the entry is already in the table, so that whatever is released can find
    // the transport by its id.
    release_awaiting(id, protocol, remote);
    release_waiting_servers(id, protocol, remote);
}

// Arms stream transports that have an interval and no running timer. It can therefore be called
// after any change without moving timers already set. Each transport draws its own random number,
// which spreads their pings.
void Endpoint::arm_keepalives(Instant now) {
    for (auto& [id, entry] : transports_) {
        if (!is_stream_protocol(entry.protocol) || entry.keepalive_timer) continue;
        const auto interval = keepalive_interval_of(id);
        if (!interval) continue;
        const std::uint32_t r = next_u32(identifiers_);
        entry.keepalive_timer =
            schedule_timer(keepalive_due(now, *interval, r), EndpointTimer{EndpointTimer::Kind::KeepAlive, id, 0});
    }
}

// Takes the transport out first and then settles the transactions that used it. An unknown id
// skips the first half, but transactions still bound to that id are settled.
void Endpoint::transport_lost(TransportId id) {
    auto found = transports_.find(id);
    if (found != transports_.end()) {
        const TransportEntry& entry = found->second;
        diag::DiagnosticEntry e;
        e.kind = diag::DecisionKind::TransportLost;
        e.address = entry.remote ? *entry.remote : entry.local;
        e.protocol = entry.protocol;
        record_general(std::move(e));
        // The entry holds the only keys to its timers, so they are cancelled before the erase.
        if (entry.keepalive_timer) cancel_timer(*entry.keepalive_timer);
        if (entry.pong_timer) cancel_timer(*entry.pong_timer);
        // Read now because entry refers into the table and is gone after the erase.
        const bool stream = is_stream_protocol(entry.protocol);
        transports_.erase(found);
        ++transports_revision_;
        // Called with the transport already out of the table, so a search for a way to send these
        // requests cannot come back to the lost one. What it leaves in awaiting_connection_ is
        // what the test below passes over.
        if (stream) carry_dialog_requests(id);
    }
    auto waiting = [&](const TransactionId& tid) {
        return std::any_of(awaiting_connection_.begin(), awaiting_connection_.end(),
                           [&](const DialogRequest& r) { return r.transaction == tid; });
    };
    // The ids are gathered first and handled afterwards, because failing a transaction removes its
    // record and must not happen while for_each walks the table. The list is a member, so its
    // storage serves the next loss too.
    std::vector<TransactionId>& affected = lost_;
    affected.clear();
    invite_clients_.for_each([&](SlotHandle h, const auto& t) {
        if (t.destination.transport == id) affected.push_back({Kind::InviteClient, h});
    });
    non_invite_clients_.for_each([&](SlotHandle h, const auto& t) {
        if (t.destination.transport == id) affected.push_back({Kind::NonInviteClient, h});
    });
    // Non-INVITE servers are not gathered, in line with fail_with_transport, which does nothing
    // for that kind.
    invite_servers_.for_each([&](SlotHandle h, const auto& t) {
        if (t.destination.transport == id) affected.push_back({Kind::InviteServer, h});
    });
    for (const TransactionId& tid : affected) {
        // Its request goes again on a new connection; the transaction waits for that.
        if (waiting(tid)) continue;
        if (tid.kind == Kind::InviteServer) {
            auto* t = invite_servers_.resolve(tid.slot);
            if (!t) continue;
            if (t->state == InviteServerState::Accepted) {
                // A 2xx already went: its ACK may still come over another connection, and timer L bounds the
                // wait for it, so the user agent learns when none came. Nothing can be resent on the lost
                // transport; only that wait is kept.
                t->timer_g.reset();
            } else if (t->state == InviteServerState::Proceeding && (t->destination.protocol == Protocol::Tcp ||
                                                                     t->destination.protocol == Protocol::Tls)) {
                // No final response has gone yet and the peer is on a stream, so the transaction
                // is kept: transmit can send its answer over another connection. Over UDP the same
                // state falls to the branch below and fails.
                keep_unanswered_server(tid.slot);
            } else if (t->state != InviteServerState::Terminated) {
                fail_with_transport(tid);
            }
            continue;
        }
        fail_with_transport(tid);
    }
    affected.clear();
}

// Ends a transaction whose transport is gone and reports it. The order matters: mark the client
// record, copy out what the reports need, offer a failover, terminate, and only then push the
// failure. A transaction already terminated or removed is left alone, so a second call reports
// nothing.
void Endpoint::fail_with_transport(const TransactionId& tid) {
    bool marked = false;
    // A client transaction that already has its final response only waits to absorb repeats:
    // it ends with the transport, but nothing failed and there is nothing to retry.
    bool answered = false;
    // Before its first response, the Timer B or F a retry on a new connection keeps.
    std::optional<Instant> unanswered_until;
    switch (tid.kind) {
        case Kind::InviteClient:
            if (auto* t = invite_clients_.resolve(tid.slot); t && t->state != InviteClientState::Terminated) {
                answered = t->state == InviteClientState::Accepted || t->state == InviteClientState::Completed;
                if (t->state == InviteClientState::Calling) unanswered_until = t->timer_b;
                // Terminated with every timer cleared, so that no deadline of this record can come
                // due any more. The state and timer_b were read just above because this wipes
                // them.
                t->state = InviteClientState::Terminated;
                t->timer_a.reset();
                t->timer_b.reset();
                t->timer_d.reset();
                t->timer_m.reset();
                marked = true;
            }
            break;
        case Kind::NonInviteClient:
            if (auto* t = non_invite_clients_.resolve(tid.slot); t && t->state != NonInviteClientState::Terminated) {
                answered = t->state == NonInviteClientState::Completed;
                if (t->state == NonInviteClientState::Trying) unanswered_until = t->timer_f;
                t->state = NonInviteClientState::Terminated;
                t->timer_e.reset();
                t->timer_f.reset();
                t->timer_k.reset();
                marked = true;
            }
            break;
        case Kind::InviteServer:
            // The state is not changed here, unlike for clients; the record goes when the end code
            // below reaches terminate_transaction.
            if (auto* t = invite_servers_.resolve(tid.slot); t && t->state != InviteServerState::Terminated) {
                marked = true;
            }
            break;
        case Kind::NonInviteServer:
            break;
    }
    if (!marked) return;
    // These are copies, since terminate_transaction removes the record, its request and its link
    // to the dialog before they are used.
    const auto destination = transaction_destination(tid);
    const auto call_id = transaction_call_id(tid);
    const auto dialog = transaction_dialog(tid);
    // Termination removes a re-INVITE's record, so its dialog is taken first.
    const auto reinvite_dialog = reinvite_dialog_of(tid);
    // Runs while the transaction still exists. An answered one is left out: its request got
    // through, so there is nothing to try elsewhere.
    if (destination && !answered) failover_after_failure(tid, *destination);
    if (destination && unanswered_until &&
        (destination->protocol == Protocol::Tcp || destination->protocol == Protocol::Tls) &&
        failover_candidates_.info(tid)) {
        // Outside a dialog (a candidate was kept): the user agent may send it again on a new connection.
        std::erase_if(reconnectable_, [&](const auto& entry) { return !failover_candidates_.info(entry.first); });
        // Keeps the original instant and not a fresh span. If Timer B was to end at 32 s and the
        // connection broke at 5 s, a retry has the remaining 27 s. Entries whose failover
        // candidate is gone were swept out just before, so the table does not outgrow the
        // candidates.
        reconnectable_[tid] = *unanswered_until;
    }
    const std::uint8_t code =
        transmit(TransactionOutput::end(TransactionEndReason::TransportFailed), destination.value_or(Destination{}),
                 tid, false);
    if (code != kNotEnded) terminate_transaction(tid, static_cast<TransactionEndReason>(code));
    // The user agent already has the final response, so TransactionTerminated is pushed for it but
    // no failure.
    if (answered) return;
    // An INVITE server matches neither branch: terminate_transaction has already pushed its
    // events.
    if (tid.kind == Kind::InviteClient) {
        invite_failed(tid.slot, reinvite_dialog, FailureReason::TransportFailed, call_id);
    } else if (tid.kind == Kind::NonInviteClient) {
        diag::DiagnosticEntry e;
        e.kind = diag::DecisionKind::FailureTransport;
        diag::record_decision(recorder_, call_id ? std::optional<ByteView>(as_bytes(**call_id)) : std::nullopt,
                              std::move(e));
        push_event(event::RequestFailed{tid.slot, FailureReason::TransportFailed});
        if (dialog && destination) dialog_target_failed(*dialog, *destination);
    }
}

// Has to be asked before the transaction ends, since terminate_transaction forgets the re-INVITE.
// None for an INVITE client means a first INVITE, and that makes invite_failed report Failed and
// not ReinviteFailed.
std::optional<DialogId> Endpoint::reinvite_dialog_of(const TransactionId& id) const {
    if (id.kind != Kind::InviteClient) return std::nullopt;
    const auto found = reinvites_.find(id.slot);
    if (found == reinvites_.end()) return std::nullopt;
    return found->second.dialog;
}

// ---- transactions ---------------------------------------------------------------------------------

template <class Record>
Result<Started, message::FieldError> Endpoint::start_client(
    TransactionId::Kind kind, SlotTable<Record>& table,
    Record (*make)(transaction::ClientKey, RawMessage, Destination, const transaction::Timers&, Instant),
    RawMessage request, Destination destination) {
    // The key is read before anything is stored, so a request that yields none fails and leaves
    // the tables as they were.
    auto key = transaction::client_key_of_request(request);
    if (!key) return fail(key.error());
    const Instant now = now_.value_or(Instant());
    // The record gets copies of the key and the request; the originals then move into the index
    // and the output. terminate_transaction finds the index entry again through the record's copy
    // of the key.
    const TransactionId id{kind, table.insert(make(*key, request, std::move(destination), config_.timers, now))};
    client_index_[std::move(*key)] = id;
    // Nothing is queued here. The caller has to pass the output to transmit, or the request is
    // never sent.
    return Started{id, TransactionOutput::send(std::move(request))};
}

Result<Started, message::FieldError> Endpoint::start_invite_client(RawMessage request, Destination destination) {
    return start_client(Kind::InviteClient, invite_clients_, transaction::invite_client_record, std::move(request),
                        std::move(destination));
}

Result<Started, message::FieldError> Endpoint::start_non_invite_client(RawMessage request, Destination destination) {
    return start_client(Kind::NonInviteClient, non_invite_clients_, transaction::non_invite_client_record,
                        std::move(request), std::move(destination));
}

// Reads the key, merge key and names while the request is still whole, then moves it on. Only the
// method and the key can make it fail; without a merge key the transaction still starts but is not
// remembered for merged requests.
Result<Started, message::FieldError> Endpoint::start_invite_server(RawMessage request, Destination destination) {
    auto method = message::transaction_method(request);
    if (!method) return fail(method.error());
    auto key = transaction::server_key(request, method->text());
    if (!key) return fail(key.error());
    auto merge_key = transaction::merge_key(request);
    auto names = transaction::request_names(request);
    return start_invite_server_keyed(std::move(request), std::move(destination), std::move(*key),
                                     std::move(merge_key), std::move(names));
}

Started Endpoint::start_invite_server_keyed(RawMessage request, Destination destination, transaction::TransactionKey key,
                                            std::optional<transaction::MergeKey> merge_key,
                                            transaction::RequestNames names) {
    auto record = transaction::invite_server_record(key, request, std::move(destination), config_.timers,
                                                    names.top_via_read());
    // Undone by forget_request in terminate_transaction with the same merge key and request URI,
    // so both must stay unchanged in the record while it lives.
    if (merge_key) transaction::remember_request(merged_requests_, *merge_key, request.request_uri_text());
    record.merge_key = std::move(merge_key);
    record.names = std::move(names);
    // Copied out before the record moves into the table. The record keeps its last response, and
    // the copy goes to the caller to be sent at once.
    std::optional<RawMessage> trying = record.last_response;
    const TransactionId id{Kind::InviteServer, invite_servers_.insert(std::move(record))};
    // A newer transaction with an equal key takes over the entry. The older one then leaves it
    // alone when it ends, because terminate_transaction erases an entry only if it still names the
    // ending transaction.
    server_index_[std::move(key)] = id;
    TransactionOutput out;
    out.message = std::move(trying);
    return Started{id, std::move(out)};
}

Result<Started, message::FieldError> Endpoint::start_non_invite_server(RawMessage request, Destination destination) {
    auto method = message::transaction_method(request);
    if (!method) return fail(method.error());
    auto key = transaction::server_key(request, method->text());
    if (!key) return fail(key.error());
    auto merge_key = transaction::merge_key(request);
    auto names = transaction::request_names(request);
    return start_non_invite_server_keyed(std::move(request), std::move(destination), std::move(*key),
                                         std::move(merge_key), std::move(names));
}

Started Endpoint::start_non_invite_server_keyed(RawMessage request, Destination destination,
                                                transaction::TransactionKey key,
                                                std::optional<transaction::MergeKey> merge_key,
                                                transaction::RequestNames names) {
    auto record = transaction::non_invite_server_record(key, request, std::move(destination), config_.timers);
    if (merge_key) transaction::remember_request(merged_requests_, *merge_key, request.request_uri_text());
    record.merge_key = std::move(merge_key);
    record.names = std::move(names);
    const TransactionId id{Kind::NonInviteServer, non_invite_servers_.insert(std::move(record))};
    server_index_[std::move(key)] = id;
    // Unlike an INVITE server, this one has no message to send when it starts.
    return Started{id, TransactionOutput::none()};
}

std::optional<TransactionId> Endpoint::find_server(const transaction::TransactionKey& key) const {
    auto found = server_index_.find(key);
    if (found == server_index_.end()) return std::nullopt;
    return found->second;
}

std::optional<TransactionId> Endpoint::find_client(const transaction::ClientKey& key) const {
    auto found = client_index_.find(key);
    if (found == client_index_.end()) return std::nullopt;
    return found->second;
}

// A CANCEL carries the branch of the request it cancels but its own method, so the key is built as
// if the method were INVITE.
std::optional<TransactionId> Endpoint::find_cancel_target(const RawMessage& request) const {
    auto key = transaction::server_key(request, "INVITE");
    if (!key) return std::nullopt;
    return find_cancel_target_keyed(*key);
}

// Tries the INVITE by a direct look-up, then walks the non-INVITE servers for a key that differs
// in the method alone. CANCEL transactions are passed over, or a CANCEL would find itself as its
// own target. for_each runs to the end, so the test of out keeps the first match.
std::optional<TransactionId> Endpoint::find_cancel_target_keyed(const transaction::TransactionKey& key) const {
    if (auto hit = find_server(key)) return hit;
    std::optional<TransactionId> out;
    non_invite_servers_.for_each([&](SlotHandle h, const transaction::NonInviteServer& t) {
        if (!out && transaction::same_except_method(t.key, key) && transaction::key_method(t.key) != "CANCEL") {
            out = TransactionId{Kind::NonInviteServer, h};
        }
    });
    return out;
}

// Hands a response to its server transaction and sends what comes out to the destination given by
// the caller, not the one in the record. A client id, or a transaction that is gone, drops the
// response without an error.
void Endpoint::server_respond(const TransactionId& id, RawMessage response, const Destination& destination) {
    const Instant now = now_.value_or(Instant());
    TransactionOutput out;
    if (id.kind == Kind::InviteServer) {
        auto* t = invite_servers_.resolve(id.slot);
        if (!t) return;
        out = transaction::invite_server_respond(*t, std::move(response), now);
    } else if (id.kind == Kind::NonInviteServer) {
        auto* t = non_invite_servers_.resolve(id.slot);
        if (!t) return;
        out = non_invite_respond(id.slot, *t, std::move(response), now);
    } else {
        return;
    }
    const std::uint8_t code = transmit(std::move(out), destination, id, false);
    if (code != kNotEnded) terminate_transaction(id, static_cast<TransactionEndReason>(code));
}

// Lowers the dialog's count of open requests once per transaction, at the step into Completed. For
// a 100 followed by a 200, the 100 leaves the count alone, the 200 lowers it, and a repeated 200
// finds the transaction no longer open. terminate_transaction covers those that end unanswered, so
// every response to a non-INVITE must go through here.
TransactionOutput Endpoint::non_invite_respond(SlotHandle server, transaction::NonInviteServer& t, RawMessage response,
                                               Instant now) {
    // Read before the response is applied, because that call changes the state.
    const bool open = t.state == NonInviteServerState::Trying || t.state == NonInviteServerState::Proceeding;
    TransactionOutput out = transaction::non_invite_server_respond(t, std::move(response), now);
    if (open && t.state == NonInviteServerState::Completed) {
        if (const auto d = transaction_dialog(TransactionId{Kind::NonInviteServer, server})) {
            if (DialogSlot* slot = dialogs_.resolve(d->slot)) sat_dec(slot->open_requests);
        }
    }
    return out;
}

// Gives a non-INVITE request 64 times T1 to be answered, 32 s for a T1 of 500 ms, after which
// answer_deadline_fired answers it. The timer carries index and generation, so a slot reused
// meanwhile is not mistaken for this one. The key is filed so that terminate_transaction can
// cancel the timer.
void Endpoint::arm_answer_deadline(SlotHandle server, Instant now) {
    const auto* t = non_invite_servers_.resolve(server);
    if (!t) return;
    const Instant due = now.saturating_add(t->timers.t1.saturating_mul(64));
    answer_deadlines_[server] =
        schedule_timer(due, EndpointTimer{EndpointTimer::Kind::AnswerDeadline, server.index, server.generation});
}

// ---- diagnostics ----------------------------------------------------------------------------------

void Endpoint::record_message_decision(const RawMessage& message, diag::DecisionKind kind, bool outgoing,
                                       const std::optional<Destination>& destination) {
    diag::DiagnosticEntry e;
    e.kind = kind;
    diag::DecisionMessage m;
    // The subject is a number for a response and the method's text for a request, which is how a
    // reader of the record tells them apart.
    if (const auto* r = message.response()) {
        m.subject = r->code.value;
    } else {
        m.subject = std::string(message.method_text());
    }
    m.outgoing = outgoing;
    m.bytes = message.bytes().size();
    e.message = std::move(m);
    if (destination) {
        e.address = destination->address;
        e.protocol = destination->protocol;
    }
    const auto call_id = call_id_of(message);
    diag::record_decision(recorder_, call_id ? std::optional<ByteView>(as_bytes(*call_id)) : std::nullopt,
                          std::move(e));
}

// Also moves the endpoint's clock to now, since the recorder takes its time from there.
void Endpoint::record_decision(const RawMessage& message, diag::DecisionKind kind, Instant now) {
    set_now(now);
    record_message_decision(message, kind, false, std::nullopt);
}

void Endpoint::record_failure(const RawMessage& message, FailureReason reason) {
    diag::DiagnosticEntry e;
    switch (reason) {
        case FailureReason::Timeout: e.kind = diag::DecisionKind::FailureTimeout; break;
        case FailureReason::TransportFailed: e.kind = diag::DecisionKind::FailureTransport; break;
        case FailureReason::Refused: e.kind = diag::DecisionKind::FailureRefused; break;
    }
    // Details are kept only for a failure that came as a response, which is noted as incoming. A
    // failure reported with a request as its message has its kind and Call-ID alone.
    if (const auto* r = message.response()) {
        e.message = diag::DecisionMessage{r->code.value, false, message.bytes().size()};
    }
    const auto call_id = call_id_of(message);
    diag::record_decision(recorder_, call_id ? std::optional<ByteView>(as_bytes(*call_id)) : std::nullopt,
                          std::move(e));
}

std::optional<SharedText> Endpoint::transaction_call_id(const TransactionId& id) const {
    const RawMessage* request = nullptr;
    switch (id.kind) {
        case Kind::InviteClient:
            if (const auto* t = invite_clients_.resolve(id.slot)) request = &t->request;
            break;
        case Kind::NonInviteClient:
            if (const auto* t = non_invite_clients_.resolve(id.slot)) request = &t->request;
            break;
        case Kind::InviteServer:
            if (const auto* t = invite_servers_.resolve(id.slot)) request = &t->request;
            break;
        case Kind::NonInviteServer:
            if (const auto* t = non_invite_servers_.resolve(id.slot)) request = &t->request;
            break;
    }
    if (!request) return std::nullopt;
    const auto call_id = call_id_of(*request);
    if (!call_id) return std::nullopt;
    // A copy with its own life: callers use it after terminate_transaction has removed the request
    // it was read from.
    return std::make_shared<const std::string>(*call_id);
}

// ---- transmit queue -------------------------------------------------------------------------------

std::uint8_t Endpoint::transmit(TransactionOutput output, const Destination& destination, const TransactionId& id,
                                bool retransmission) {
    // Taken before the message is moved out, and returned on every path, even when nothing is
    // sent. transmit does not end the transaction itself; a caller that ignores a code other than
    // kNotEnded leaves a finished transaction in its table.
    const std::uint8_t code = end_code(output);
    if (!output.message) return code;
    RawMessage message = std::move(*output.message);
    const bool client = id.is_client();
    if (client) {
        const std::string_view text = as_text(message.bytes());
        // The space is part of the test, so a longer method that merely begins with ACK does not
        // match. When compacting gives nothing, the ACK goes out as it was.
        if (text.size() >= 4 && text.substr(0, 4) == "ACK ") {
            if (auto compacted = compact_for_destination(message, destination)) message = std::move(*compacted);
        }
    }
    diag::DecisionKind kind;
    if (retransmission) {
        count_retransmission(client ? RetransmissionCounter::Requests : RetransmissionCounter::Responses, id);
        kind = client ? diag::DecisionKind::RequestRetransmitted : diag::DecisionKind::ResponseRetransmitted;
    } else {
        kind = client ? diag::DecisionKind::RequestSent : diag::DecisionKind::ResponseSent;
    }
    if (id.kind == Kind::InviteServer && reconnect_waits_.count(id.slot) != 0 && !transport(destination.transport)) {
        // Its connection is gone: another one, or the wait for one (RFC 3261 18.2.2). The
        // transaction keeps the response and sends it when one comes.
        const Destination to = reply_destination_of(id.slot);
        // Nothing is queued, but the code still goes back so that an end is not lost.
        if (!transport(to.transport)) return code;
        record_message_decision(message, kind, true, to);
        transmits_.push_back(
            QueuedTransmit{to.address, to.source, bytes_of_message(message), to.transport, to.protocol});
        return code;
    }
    record_message_decision(message, kind, true, destination);
    transmits_.push_back(
        QueuedTransmit{destination.address, destination.source, bytes_of_message(message), destination.transport,
                       destination.protocol});
    return code;
}

// Queues before it ends the transaction, because transmit looks things up by the id and
// terminate_transaction removes them.
void Endpoint::transmit_and_finish(TransactionOutput output, const Destination& destination, const TransactionId& id) {
    const std::uint8_t code = transmit(std::move(output), destination, id, false);
    if (code != kNotEnded) terminate_transaction(id, static_cast<TransactionEndReason>(code));
}

std::optional<QueuedTransmit> Endpoint::pop_transmit() {
    if (transmits_.empty()) return std::nullopt;
    QueuedTransmit q = std::move(transmits_.front());
    transmits_.pop_front();
    return q;
}

QueuedTransmit Endpoint::transmit_with_bytes(QueuedTransmit record, SharedBuffer bytes) {
    record.bytes = std::move(bytes);
    return record;
}

// ---- dialogs --------------------------------------------------------------------------------------

SlotHandle Endpoint::new_invite_dialog_set(SlotHandle invite, RawMessage invite_sent, bool over_tls) {
    // The set and its INVITE point at each other, through invite_transaction and
    // invite_dialog_sets_. terminate_transaction cuts both links together.
    dialog::InviteDialogSet set(std::move(invite_sent), over_tls);
    set.invite_transaction = invite;
    const SlotHandle h = dialog_sets_.insert(std::move(set));
    invite_dialog_sets_[invite] = h;
    // The INVITE counts as a call being set up. The count is lowered together with the set's
    // pending flag, so code that changes one has to change the other or call_count drifts.
    sat_inc(outgoing_setup_);
    return h;
}

std::optional<SlotHandle> Endpoint::dialog_set_of(SlotHandle invite) const {
    auto found = invite_dialog_sets_.find(invite);
    if (found == invite_dialog_sets_.end()) return std::nullopt;
    return found->second;
}

DialogId Endpoint::insert_dialog(dialog::DialogState state, std::optional<Destination> destination) {
    DialogSlot slot;
    // Copied before the state moves into the slot. The index below is then fed from the stored
    // slot, as the argument is empty by that point.
    slot.key = state.key;
    slot.state = std::move(state);
    slot.destination = std::move(destination);
    const DialogId id{dialogs_.insert(std::move(slot))};
    dialog_index_.assign(dialogs_.resolve(id.slot)->key, id);
    return id;
}

// For a dialog made by an INVITE of ours: the slot holds only the handle of the set, and the state
// stays in the set and is found by this key. The key must therefore equal that of a state in the
// set, or dialog_state finds nothing.
DialogId Endpoint::insert_set_dialog(SlotHandle set, const dialog::DialogKey& key,
                                     std::optional<Destination> destination) {
    DialogSlot slot;
    slot.key = key;
    slot.state = set;
    slot.destination = std::move(destination);
    slot.call_id_ours = true;
    const DialogId id{dialogs_.insert(std::move(slot))};
    dialog_index_.assign(key, id);
    // end_dialog counts this down to learn when the set has no dialogs left.
    if (auto* s = dialog_sets_.resolve(set)) sat_inc(s->dialog_count);
    return id;
}

// The state lies either in the slot itself or in the dialog set it points to. Null means that the
// dialog is gone, its set is gone, or the set has no state under that key. The pointer leads into
// those tables, so it must be fetched again after anything that may end a dialog.
dialog::DialogState* Endpoint::dialog_state(DialogId d) {
    DialogSlot* slot = dialogs_.resolve(d.slot);
    if (!slot) return nullptr;
    if (auto* own = std::get_if<dialog::DialogState>(&slot->state)) return own;
    auto* set = dialog_sets_.resolve(std::get<SlotHandle>(slot->state));
    return set ? set->find(slot->key) : nullptr;
}

std::optional<DialogIdentity> Endpoint::dialog_identity(DialogId d) {
    const dialog::DialogState* s = dialog_state(d);
    if (!s) return std::nullopt;
    DialogIdentity out;
    out.local_seq = s->local_seq;
    out.remote_seq = s->remote_seq;
    out.remote_target = s->remote_target;
    out.key = s->key;
    if (s->route_set) out.route_set = *s->route_set;
    out.secure = s->secure;
    out.state = s->state;
    return out;
}

std::optional<DialogId> Endpoint::find_dialog(const dialog::DialogKey& key) const {
    return dialog_index_.find(key);
}

std::optional<DialogId> Endpoint::find_dialog(const dialog::BorrowedKey& key) const {
    return dialog_index_.find(key);
}

// Keeps the ACK and where it went only for a dialog that belongs to a set. A dialog that is gone
// or holds its own state reports success with nothing stored; the error is for a set that no
// longer knows the dialog.
Result<void, dialog::DialogError> Endpoint::store_dialog_ack(DialogId d, RawMessage ack, const Destination& destination) {
    DialogSlot* slot = dialogs_.resolve(d.slot);
    if (!slot) return {};
    const auto* set_handle = std::get_if<SlotHandle>(&slot->state);
    if (!set_handle) return {};
    auto* set = dialog_sets_.resolve(*set_handle);
    dialog::DialogState* state = set ? set->find(slot->key) : nullptr;
    if (!state) return fail(dialog::DialogError::of(dialog::DialogError::Kind::NoSuchDialog));
    state->ack = std::move(ack);
    slot->ack_destination = destination;
    return {};
}

// Adds up live dialogs, incoming INVITEs on offer and outgoing ones being set up. Two dialogs, one
// offer and one setup make 4.
std::uint64_t Endpoint::call_count() const noexcept {
    return sat_add_u64(sat_add_u64(dialogs_.live(), offered_invites_.size()), outgoing_setup_);
}

// Finds the early dialog this INVITE created, by its Call-ID, the tag we gave it and the caller's
// tag.
std::optional<DialogId> Endpoint::dialog_of_server_transaction(SlotHandle invite_server) {
    const TransactionId id{Kind::InviteServer, invite_server};
    const auto* t = invite_servers_.resolve(invite_server);
    if (!t) return std::nullopt;
    const auto tag = stored_local_tag(id);
    if (!tag) return std::nullopt;
    // A re-INVITE (its To already carries our tag) is not what made the early dialog. Every way out
    // before the look-up answers none, so the test most in-dialog requests end on comes first.
    const transaction::RequestNames& names = t->names;
    if (const auto& to_tag = names.to_tag;
        !t->keeps_request_tag && to_tag && *to_tag && ascii::iequals((*to_tag)->view(), *tag)) {
        return std::nullopt;
    }
    if (!names.call_id || !names.from_tag) return std::nullopt;
    // Looked up by the texts in place: the dialog's name is not copied out.
    dialog::BorrowedKey key{*names.call_id, message::BorrowedOrOwned(std::string_view(*tag)), *names.from_tag};
    const auto d = find_dialog(key);
    if (!d) return std::nullopt;
    const dialog::DialogState* s = dialog_state(*d);
    // A confirmed dialog counts as none. terminate_transaction ends whatever is returned here, so
    // without this test an answered call would be torn down when its INVITE transaction ends.
    if (!s || s->state != dialog::State::Early) return std::nullopt;
    return d;
}

// Removes the dialog and all that is filed under it. The record goes first, so a repeated call
// returns at once and DialogTerminated is pushed once for each dialog.
void Endpoint::end_dialog(DialogId d, DialogEndReason reason) {
    DialogSlot* slot = dialogs_.resolve(d.slot);
    if (!slot) return;
    // Copies, since the slot they are read from is removed a few lines down.
    SharedText call_id = slot->key.call_id;
    const dialog::DialogKey key = slot->key;
    const std::optional<SlotHandle> set_handle =
        std::holds_alternative<SlotHandle>(slot->state) ? std::optional<SlotHandle>(std::get<SlotHandle>(slot->state))
                                                        : std::nullopt;
    dialogs_.remove(d.slot);
    forget_dialog_reinvites(d);
    dialog_index_.erase(key, d);
    if (set_handle) {
        if (auto* set = dialog_sets_.resolve(*set_handle)) {
            sat_dec(set->dialog_count);
            if (set->dialog_count == 0) {
                // With its INVITE transaction gone too, nothing else will come to clear the set,
                // so it goes with its last dialog.
                if (!set->invite_transaction) {
                    dialog_sets_.remove(*set_handle);
                } else if (!set->failed && !set->answered && !set->pending) {
                    // The INVITE is still running with no answer and no failure, so the call is
                    // being set up again. When the only early dialog ends, the dialog count drops
                    // by one and this adds one, and call_count stays the same.
                    set->pending = true;
                    sat_inc(outgoing_setup_);
                }
            }
        }
    }
    if (call_id) {
        diag::DiagnosticEntry e;
        e.kind = diag::DecisionKind::DialogDestroyed;
        diag::record_decision(recorder_, as_bytes(*call_id), std::move(e));
    }
    // Removed one by one through remove_provisional, so that their retransmit timers are cancelled
    // with them.
    for (const SlotHandle record : provisionals_.records_of_dialog(d)) remove_provisional(record);
    rseq_seen_.erase(d);
    pending_reinvites_.erase(d);
    pending_updates_.erase(d);
    push_event(event::DialogTerminated{d, reason});
}

void Endpoint::remove_provisional(SlotHandle record) {
    if (auto removed = provisionals_.remove(record); removed && removed->timer) cancel_timer(*removed->timer);
}

// Ends the dialogs of a set whose state is already Terminated; the caller has to mark them first.
// Others, such as a confirmed one, stay.
void Endpoint::end_set_dialogs(SlotHandle set_handle, DialogEndReason reason) {
    auto* set = dialog_sets_.resolve(set_handle);
    if (!set) return;
    // Gathered before any is ended, since end_dialog may remove the set whose states are being
    // walked.
    std::vector<DialogId> members;
    for (const dialog::DialogState& s : set->states) {
        const auto d = find_dialog(s.key);
        if (!d) continue;
        const DialogSlot* slot = dialogs_.resolve(d->slot);
        const auto* owner = slot ? std::get_if<SlotHandle>(&slot->state) : nullptr;
        // The index may give a dialog of another owner filed later under an equal key; that one is
        // not this set's to end.
        if (owner && *owner == set_handle) members.push_back(*d);
    }
    for (const DialogId& d : members) {
        const dialog::DialogState* s = dialog_state(d);
        if (s && s->state == dialog::State::Terminated) end_dialog(d, reason);
    }
}

void Endpoint::drop_dialog(DialogId d) {
    // The state may lie in a set that outlives this dialog, so it is marked there and not only
    // dropped from the dialog table.
    if (dialog::DialogState* s = dialog_state(d)) s->state = dialog::State::Terminated;
    end_dialog(d, DialogEndReason::Closed);
}

// ---- termination ----------------------------------------------------------------------------------

void Endpoint::terminate_transaction(const TransactionId& id, TransactionEndReason reason) {
    if (id.is_client()) (void)forget_awaiting(id, reason == TransactionEndReason::Completed);
    auto drop_server_key = [&](const transaction::TransactionKey& key) {
        auto found = server_index_.find(key);
        if (found != server_index_.end() && found->second == id) server_index_.erase(found);
    };
    switch (id.kind) {
        case Kind::InviteClient:
            forget_reinvite(id.slot);
            if (const auto set_handle = dialog_set_of(id.slot)) {
                if (auto* set = dialog_sets_.resolve(*set_handle)) {
                    set->closed = true;
                    // Early dialogs cannot be confirmed once the INVITE is over, so they are
                    // marked for end_set_dialogs. Confirmed ones are not touched.
                    for (auto& state : set->states) {
                        if (state.state == dialog::State::Early) state.state = dialog::State::Terminated;
                    }
                }
                end_set_dialogs(*set_handle, DialogEndReason::Abandoned);
                // Resolved anew after the dialogs ended. Ending the last early one may have set
                // pending and raised outgoing_setup_, because invite_transaction is still set at
                // that point; the test of pending below takes that back, so the abandoned call
                // leaves no count behind.
                if (auto* set = dialog_sets_.resolve(*set_handle)) {
                    if (set->invite_transaction) {
                        invite_dialog_sets_.erase(*set->invite_transaction);
                        set->invite_transaction.reset();
                    }
                    if (set->pending) {
                        set->pending = false;
                        sat_dec(outgoing_setup_);
                    }
                    // A set with a confirmed dialog stays. Now that invite_transaction is empty,
                    // end_dialog removes the set with its last dialog.
                    if (set->dialog_count == 0) dialog_sets_.remove(*set_handle);
                }
            }
            cancelled_invites_.erase(id.slot);
            cancel_texts_.erase(id.slot);
            if (auto removed = invite_clients_.remove(id.slot)) {
                auto found = client_index_.find(removed->key);
                if (found != client_index_.end() && found->second == id) client_index_.erase(found);
            }
            break;
        case Kind::NonInviteClient:
            if (auto removed = non_invite_clients_.remove(id.slot)) {
                auto found = client_index_.find(removed->key);
                if (found != client_index_.end() && found->second == id) client_index_.erase(found);
            }
            break;
        case Kind::InviteServer: {
            if (const auto wait = reconnect_waits_.find(id.slot); wait != reconnect_waits_.end()) {
                cancel_timer(wait->second);
                reconnect_waits_.erase(wait);
            }
            servers_awaiting_.erase(id.slot);
            // Looked up first, because it needs the server's record, its names and its local tag,
            // all of which are gone by the end of this function.
            const auto early = dialog_of_server_transaction(id.slot);
            for (const SlotHandle record : provisionals_.records_of(id.slot)) remove_provisional(record);
            rseq_next_.erase(id.slot);
            forget_server_transaction_keys(id);
            offered_invites_.erase(id.slot);
            if (early) {
                if (auto* s = dialog_state(*early)) s->state = dialog::State::Terminated;
                end_dialog(*early, DialogEndReason::Refused);
            }
            if (auto* t = invite_servers_.resolve(id.slot)) {
                // Needs the request's URI from the record, so it comes before the remove.
                if (t->merge_key) {
                    transaction::forget_request(merged_requests_, *t->merge_key, t->request.request_uri_text());
                }
                drop_server_key(t->key);
                invite_servers_.remove(id.slot);
            }
            break;
        }
        case Kind::NonInviteServer: {
            // A transaction that ends unanswered closes its request here; an
            // answered one closed it with its final response.
            const auto* ending = non_invite_servers_.resolve(id.slot);
            const bool unanswered = ending && (ending->state == NonInviteServerState::Trying ||
                                               ending->state == NonInviteServerState::Proceeding);
            if (const auto d = transaction_dialog(id); d && unanswered) {
                if (DialogSlot* slot = dialogs_.resolve(d->slot)) sat_dec(slot->open_requests);
            }
            // A deadline that has already fired took its entry out of the map, so only a timer
            // still running is cancelled.
            auto deadline = answer_deadlines_.find(id.slot);
            if (deadline != answer_deadlines_.end()) {
                cancel_timer(deadline->second);
                answer_deadlines_.erase(deadline);
            }
            forget_server_transaction_keys(id);
            if (auto* t = non_invite_servers_.resolve(id.slot)) {
                if (t->merge_key) {
                    transaction::forget_request(merged_requests_, *t->merge_key, t->request.request_uri_text());
                }
                drop_server_key(t->key);
                non_invite_servers_.remove(id.slot);
            }
            break;
        }
    }
    // Left until after the switch, as the search for the early dialog and the count of open
    // requests above read these two tables.
    local_tags_.erase(id);
    transaction_dialogs_.erase(id);
    (void)auth_.cache.take_resends(id);
    push_event(event::TransactionTerminated{id, reason});
}

// Reports an INVITE that got no final answer. For a re-INVITE it ends the whole dialog, with
// ReinviteFailed pushed before DialogTerminated; for a first INVITE it pushes Failed alone, since
// terminate_transaction has already ended its early dialogs.
void Endpoint::invite_failed(SlotHandle invite, std::optional<DialogId> dialog, FailureReason reason,
                             std::optional<SharedText> call_id) {
    if (call_id) {
        diag::DiagnosticEntry e;
        e.kind = reason == FailureReason::TransportFailed ? diag::DecisionKind::FailureTransport
                                                          : diag::DecisionKind::FailureTimeout;
        diag::record_decision(recorder_, as_bytes(**call_id), std::move(e));
    }
    if (dialog) {
        push_event(event::ReinviteFailed{invite, *dialog, std::nullopt, reason, std::nullopt});
        if (dialog::DialogState* s = dialog_state(*dialog)) s->state = dialog::State::Terminated;
        end_dialog(*dialog, DialogEndReason::Gone);
    } else {
        push_event(event::Failed{invite, std::nullopt, reason, std::nullopt});
    }
}

// ---- the timer pass -------------------------------------------------------------------------------

void Endpoint::handle_timeout(Instant now) {
    // Runs everything due by now in two passes: first the endpoint's own timers, then those of the
    // transactions. A transaction touched by the first pass is filed again before the second
    // looks.
    set_now(now);
    while (!timers_.empty() && timers_.begin()->first.deadline <= now) {
        const EndpointTimer timer = timers_.begin()->second;
        // Erased before it runs, because running it may schedule or cancel others. The loop then
        // starts over from the earliest timer, so one newly set for now or before is run in this
        // call too.
        timers_.erase(timers_.begin());
        run_endpoint_timer(timer, now);
    }
    // Goes round until nothing is due, since firing a timer may leave its transaction with another
    // deadline that has also passed.
    for (;;) {
        due_.clear();
        file_deadlines();
        deadlines_.due(now, due_);
        if (due_.empty()) return;
        // The due ones run in table order (kind, then slot), not deadline order.
        std::sort(due_.begin(), due_.end());
        // Nothing a firing runs touches this list, so it is walked in place.
        for (std::size_t i = 0; i < due_.size(); ++i) fire_transaction_timer(due_[i], now);
    }
}

// Brings deadlines_ up to date with only the records touched since the last call. A record that is
// gone comes as null and is filed with no deadline, which takes its old one away. It runs from
// const next_deadline too, as it changes bookkeeping and no outcome.
void Endpoint::file_deadlines() const {
    auto refile = [this](Kind kind) {
        return [this, kind](SlotHandle h, const auto* t) {
            deadlines_.file(TransactionId{kind, h}, t ? transaction::earliest(*t) : std::nullopt);
        };
    };
    invite_clients_.take_touched(refile(Kind::InviteClient));
    non_invite_clients_.take_touched(refile(Kind::NonInviteClient));
    invite_servers_.take_touched(refile(Kind::InviteServer));
    non_invite_servers_.take_touched(refile(Kind::NonInviteServer));
}

void Endpoint::fire_transaction_timer(const TransactionId& id, Instant now) {
    transaction::TimerStep step;
    // Tested again at the moment of firing: another one in the same batch may have removed this
    // transaction or moved its deadline since the list was made.
    auto due = [&](const auto* t) { return t && transaction::earliest(*t) && *transaction::earliest(*t) <= now; };
    switch (id.kind) {
        case Kind::InviteClient: {
            auto* t = invite_clients_.resolve(id.slot);
            if (!due(t)) return;
            step = transaction::fire_timer(*t, now);
            break;
        }
        case Kind::NonInviteClient: {
            auto* t = non_invite_clients_.resolve(id.slot);
            if (!due(t)) return;
            step = transaction::fire_timer(*t, now);
            break;
        }
        case Kind::InviteServer: {
            auto* t = invite_servers_.resolve(id.slot);
            if (!due(t)) return;
            step = transaction::fire_timer(*t, now);
            break;
        }
        case Kind::NonInviteServer: {
            auto* t = non_invite_servers_.resolve(id.slot);
            if (!due(t)) return;
            step = transaction::fire_timer(*t, now);
            break;
        }
    }
    const Destination destination = transaction_destination(id).value_or(Destination{});
    // A resend does not end the transaction, so this path is finished once the message is queued.
    if (step.retransmission) {
        transmit(std::move(step.output), destination, id, true);
        return;
    }
    if (!step.output.ends) return;
    // A timeout needs its own count, records and, for a client, failure events. Any other end,
    // such as a transaction done absorbing repeats, is simply finished.
    if (step.output.cause == TransactionEndReason::TimedOut) {
        if (id.is_client()) {
            client_timed_out(id, std::move(step.output));
        } else {
            server_timed_out(id, std::move(step.output));
        }
        return;
    }
    transmit_and_finish(std::move(step.output), destination, id);
}

// Reads all it will report before transmit_and_finish removes the record, and offers the failover
// while the transaction still exists. The failure event is pushed after TransactionTerminated.
void Endpoint::client_timed_out(const TransactionId& id, TransactionOutput output) {
    const auto reinvite_dialog = reinvite_dialog_of(id);
    const auto call_id = transaction_call_id(id);
    const auto dialog = transaction_dialog(id);
    const Destination destination = transaction_destination(id).value_or(Destination{});
    // A request that never found a new connection did not time out: its transport failed.
    const bool never_left = forget_awaiting(id);
    const FailureReason reason = never_left ? FailureReason::TransportFailed : FailureReason::Timeout;
    failover_after_failure(id, destination);
    transmit_and_finish(std::move(output), destination, id);
    if (!never_left) sat_inc(counters_.transactions_timed_out);
    if (id.kind == Kind::InviteClient) {
        invite_failed(id.slot, reinvite_dialog, reason, call_id);
        return;
    }
    diag::DiagnosticEntry e;
    e.kind = never_left ? diag::DecisionKind::FailureTransport : diag::DecisionKind::FailureTimeout;
    diag::record_decision(recorder_, call_id ? std::optional<ByteView>(as_bytes(**call_id)) : std::nullopt,
                          std::move(e));
    push_event(event::RequestFailed{id.slot, reason});
    if (dialog) dialog_target_failed(*dialog, destination);
}

// Pushes no failure event of its own: the user agent learns of it from TransactionTerminated with
// the cause TimedOut, and the diagnostics get a TransactionUnacknowledged entry.
void Endpoint::server_timed_out(const TransactionId& id, TransactionOutput output) {
    const auto call_id = transaction_call_id(id);
    const Destination destination = transaction_destination(id).value_or(Destination{});
    transmit_and_finish(std::move(output), destination, id);
    sat_inc(counters_.transactions_timed_out);
    diag::DiagnosticEntry e;
    e.kind = diag::DecisionKind::TransactionUnacknowledged;
    diag::record_decision(recorder_, call_id ? std::optional<ByteView>(as_bytes(**call_id)) : std::nullopt,
                          std::move(e));
}

// The timer's id means two things: a transport for KeepAlive and PongWait, and a slot index for
// the other kinds, which join it with the generation to form the handle again.
void Endpoint::run_endpoint_timer(const EndpointTimer& timer, Instant now) {
    switch (timer.kind) {
        case EndpointTimer::Kind::KeepAlive: keepalive_fired(timer.id, now); break;
        case EndpointTimer::Kind::PongWait: pong_wait_fired(timer.id); break;
        case EndpointTimer::Kind::ProvisionalRetransmit: provisional_fired({timer.id, timer.generation}, now); break;
        case EndpointTimer::Kind::AnswerDeadline: answer_deadline_fired({timer.id, timer.generation}, now); break;
        case EndpointTimer::Kind::ReconnectWait: reconnect_wait_fired({timer.id, timer.generation}); break;
    }
}

// Sends a ping, arms the next one and, for a peer known to answer pings, starts the wait for its
// pong. A peer that has never answered one is pinged but not given up for its silence.
void Endpoint::keepalive_fired(TransportId id, Instant now) {
    auto found = transports_.find(id);
    if (found == transports_.end()) return;
    TransportEntry& entry = found->second;
    // The timer has already left timers_, so the key is dropped here; otherwise arm_keepalives
    // would take the transport for armed.
    entry.keepalive_timer.reset();
    if (entry.framer) {
        entry.framer->pongs = 0;
        // Only a peer that has answered a ping is owed a pong (RFC 5626 §4.4.1);
        // another's CRLFs keep pairing into pings of its own.
        if (entry.ping_answered) sat_inc(entry.framer->pongs_awaited);
    }
    // One buffer built on first use and shared by every ping, so pinging many connections
    // allocates no message bytes.
    static const SharedBuffer kPing = std::make_shared<const std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>{'\r', '\n', '\r', '\n'});
    transmits_.push_back(QueuedTransmit{entry.remote.value_or(SocketAddress{}), std::nullopt, kPing, id,
                                        entry.protocol});
    if (const auto interval = keepalive_interval_of(id)) {
        const std::uint32_t r = next_u32(identifiers_);
        entry.keepalive_timer =
            schedule_timer(keepalive_due(now, *interval, r), EndpointTimer{EndpointTimer::Kind::KeepAlive, id, 0});
    }
    // A wait already running is not started over. With pings at 0 s and 5 s and no pong, the flow
    // is given up at 10 s and not at 15 s.
    if (entry.ping_answered && !entry.pong_timer) {
        entry.pong_timer = schedule_timer(now.saturating_add(Duration::from_secs(10)),
                                          EndpointTimer{EndpointTimer::Kind::PongWait, id, 0});
    }
}

void Endpoint::pong_wait_fired(TransportId id) {
    auto found = transports_.find(id);
    if (found == transports_.end()) return;
    // This timer has just fired, so its key is cleared before transport_lost cancels whatever keys
    // the entry still has.
    found->second.pong_timer.reset();
    diag::DiagnosticEntry e;
    e.kind = diag::DecisionKind::TransportFlowDead;
    e.address = found->second.remote;
    e.protocol = found->second.protocol;
    record_general(std::move(e));
    // Pushed before transport_lost, so the user agent reads that the flow failed before the
    // transaction failures that follow from it.
    push_event(event::FlowFailed{id});
    transport_lost(id);
}

void Endpoint::answer_deadline_fired(SlotHandle server, Instant now) {
    // Dropped first because the timer has fired; terminate_transaction would otherwise try to
    // cancel it.
    answer_deadlines_.erase(server);
    const auto* t = non_invite_servers_.resolve(server);
    // A request answered in time, or a transaction already gone, needs no 408.
    if (!t || t->state == NonInviteServerState::Completed || t->state == NonInviteServerState::Terminated) return;
    answer_with_timeout(server, now);
}

void Endpoint::answer_with_timeout(SlotHandle server, Instant now) {
    const TransactionId id{Kind::NonInviteServer, server};
    auto* t = non_invite_servers_.resolve(server);
    if (!t) return;
    // The request and destination are copied, because finishing the response may remove the record
    // and the decision at the end still needs the request.
    const RawMessage request = t->request;
    const Destination destination = t->destination;
    // Gives back the tag of an earlier response if there was one, so the 408 carries the same To
    // tag.
    const std::string tag = local_tag(id);
    auto headers = builder::response_headers_from_request(request, message::StatusCode{408}, destination.request_source);
    builder::response_set_to_tag(headers, tag);
    auto built = builder::build_response(std::move(headers));
    if (built) {
        t = non_invite_servers_.resolve(server);
        if (t) {
            // Goes through non_invite_respond, so that the dialog's count of open requests falls
            // with this final response as with any other.
            auto out = non_invite_respond(server, *t, std::move(*built), now);
            transmit_and_finish(std::move(out), destination, id);
        }
    }
    // The answered transaction may stay in Completed for a while, so a pending UPDATE is cleared
    // here and not left until the transaction ends.
    forget_server_transaction_keys(id);
    record_message_decision(request, diag::DecisionKind::RequestAnsweredTimeout, false, std::nullopt);
}

}  // namespace brenvo::endpoint
