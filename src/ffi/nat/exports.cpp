// The NAT exports: the STUN server list, media sockets named and forgotten,
// the STUN and TURN datagrams of media sockets in and out, and the TURN
// connections over TCP or TLS the application opens for the relays.

#include <cstring>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "engine/session/queues.h"
#include "engine/stack/relay_streams.h"
#include "engine/stack/stun_routing.h"
#include "ffi/abi.h"
#include "ffi/address_memo.h"
#include "ffi/frame.h"
#include "ffi/nat/nat_state.h"
#include "ffi/refusal.h"
#include "ffi/stack/config.h"
#include "ffi/stack/stack.h"
#include "ffi/stack/transmit.h"
#include "ua/lifecycle.h"

using brenvo::Result;
using brenvo::SocketAddress;
using brenvo::fail;
using brenvo::ffi::ApiError;
using brenvo::ffi::StackCall;
namespace ffi = brenvo::ffi;
namespace nat = brenvo::nat;
namespace stack = brenvo::stack;
namespace engine = brenvo::engine;

namespace {

using brenvo::ffi::refusal;

ApiError no_stun() { return ApiError::literal(BRENVO_STATUS_WRONG_STATE, nat::kNoStunText); }

// The servers text: null or empty for none, else host:port entries.
Result<std::vector<SocketAddress>, ApiError> read_servers(const char* text, size_t len) {
    // A list is taken whole or not at all: the first entry that does not parse refuses the call,
    // and no address read before it is used.
    auto read = brenvo::abi::read_text(text, len, "servers");
    if (!read) return fail(std::move(read.error()));
    std::vector<SocketAddress> servers;
    if (!*read || (*read)->empty()) return servers;
    const auto pieces = stack::split_commas(**read);
    // The index in the message counts from 0, so a bad last entry in a list of three is entry 2.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view entry = stack::trim_space(pieces[i]);
        auto address = SocketAddress::parse(entry);
        if (!address) {
            return fail(refusal(fmt::format(
                "servers entry {} is {}, which is not an address and a port; the list is host:port addresses "
                "separated by commas, and resolving a name is the application's",
                i, brenvo::abi::quote_text(entry))));
        }
        servers.push_back(*address);
    }
    return servers;
}

// A stack with no transport recorded under BRENVO_TRANSPORT_MAIN counts as UDP.
bool is_datagram_transport(const stack::Stack& s) {
    auto main = s.transports.find(BRENVO_TRANSPORT_MAIN);
    return main == s.transports.end() || main->second == brenvo::transport::Protocol::Udp;
}

// What the calls' relays and ICE agents want sent, into the relay queue.
void collect_call_datagrams(stack::Stack& s) {
    // The caller must have made sure that the stack has NAT state; it is dereferenced without a
    // test.
    nat::NatState& n = *s.nat;
    while (auto sent = engine::poll_stun(s.engine)) {
        // The last field names the way out: 0 for the media socket, otherwise the number of the
        // stream transport. A send marked for a stream still gets 0 when the stack has no relays
        // to take that number from.
        const std::uint8_t way = sent->over_stream && n.relays ? n.relays->transport : 0;
        n.relay_queue.push_back(engine::RelayTransmit{std::move(sent->bytes), sent->local, sent->destination, way});
    }
    while (auto stream = engine::pop_stream_relay(s.engine)) {
        n.relay_queue.push_back(engine::RelayTransmit{std::move(stream->payload), stream->local, stream->destination,
                                                      static_cast<std::uint8_t>(stream->transport)});
    }
    while (auto datagram = engine::pop_outgoing_datagram(s.engine)) {
        auto record = s.engine.setup_records.find(datagram->call_id);
        // The datagram is already off the engine's queue, so this drops it: without a setup record
        // holding a local media address there is no socket to name as its source.
        if (record == s.engine.setup_records.end() || !record->second.local_media) continue;
        n.relay_queue.push_back(
            engine::RelayTransmit{std::move(datagram->payload), *record->second.local_media, datagram->destination, 0});
    }
}

// False only when brenvo_stack_poll_stun has nothing to hand out: its own
// queues, the probes' and relays' it pumps from, and the calls' it collects are
// all empty. A drain after every relayed packet mostly finds nothing, and then
// moves nothing.
bool stun_sends_waiting(const stack::Stack& s) {
    // This test has to cover each source that nat::pump_outputs and collect_call_datagrams draw
    // from. A source added there but not here could hold a datagram while the poll answers that
    // there is nothing.
    const nat::NatState& n = *s.nat;
    return !n.media_stun.empty() || !n.relay_queue.empty() || !n.stun.transmit.empty() ||
           (n.relays && !n.relays->outgoing.empty()) || engine::stun_sends_waiting(s.engine);
}

// Stack lookup to now_ms, then `body` with the stack and the instant.
template <class Args, class Body>
BrenvoStatus nat_export(BrenvoHandle stack_handle, std::uint64_t now_ms, Args&& args, Body&& body) {
    // with_now is what lets the body dereference `call.now`. brenvo_stack_poll_stun enters its
    // frame without an instant and so does not go through here.
    return ffi::run_stack_export(stack_handle, ffi::with_now(now_ms), std::forward<Args>(args),
                                 [&](StackCall& call) -> Result<void, ApiError> {
                                     return body(call.as<stack::Stack>(), *call.now);
                                 });
}

// For the exports that are about one local socket: the address is read in the argument step, then
// handed to `body` with the stack and the instant.
template <class Body>
BrenvoStatus socket_export(BrenvoHandle stack_handle, const char* local, size_t local_len, std::uint64_t now_ms,
                           Body&& body) {
    // Both lambdas capture this by reference: the first fills it and the second reads it, so it
    // must outlive the whole frame.
    SocketAddress socket;
    return nat_export(
        stack_handle, now_ms,
        [&]() -> Result<void, ApiError> {
            auto read = brenvo::abi::read_address_remembered(local, local_len, "local");
            if (!read) return fail(std::move(read.error()));
            socket = *read;
            return {};
        },
        [&](stack::Stack& s, brenvo::Instant now) { return body(s, socket, now); });
}

}  // namespace

// Four cases, by whether NAT state exists and whether the list is empty. Without state, a list
// creates it and an empty list does nothing. With state, a list replaces the servers in place, and
// an empty list removes the state unless relays depend on it.
BrenvoStatus brenvo_stack_stun_servers(BrenvoHandle stack_handle, const char* servers, size_t servers_len,
                                       uint64_t now_ms) {
    std::vector<SocketAddress> list;
    return nat_export(
        stack_handle, now_ms,
        [&]() -> Result<void, ApiError> {
            auto read = read_servers(servers, servers_len);
            if (!read) return fail(std::move(read.error()));
            list = std::move(*read);
            return {};
        },
        [&](stack::Stack& s, brenvo::Instant now) -> Result<void, ApiError> {
            if (!s.nat) {
                if (list.empty()) return {};
                nat::configure_stun_servers(s, list, std::nullopt, !is_datagram_transport(s), s.main_local, now);
                nat::reapply_signalling_mappings(s, now);
                return {};
            }
            // From here on NAT state exists, so an empty list means STUN is being switched off.
            if (list.empty()) {
                if (s.nat->relays) {
                    return fail(refusal(
                        "this stack has a TURN server, and its relays are made on the media sockets STUN names: a "
                        "stack that relays keeps asking STUN"));
                }
                // The mappings are copied out first because they are looked up in the state that
                // is about to be destroyed.
                std::vector<std::tuple<std::uint32_t, SocketAddress, SocketAddress>> kept;
                for (const auto& [socket, number] : s.nat->signalling) {
                    // A signalling socket without a mapped address yet is passed over, as there is
                    // nothing to keep for it.
                    if (auto mapped = engine::mapped_address(s.nat->stun, socket)) kept.emplace_back(number, socket, *mapped);
                }
                // The queues held in the state go with it, so STUN requests and relay datagrams
                // still waiting there are not sent.
                s.nat.reset();
                // The accounts keep the public address they advertise.
                for (const auto& [number, socket, mapped] : kept) {
                    brenvo::lifecycle::apply_mapped_address(s.agent, number, socket, mapped, now);
                }
                return {};
            }
            // Replacing the servers keeps the rest of the state, with its relays, streams and
            // queues. The pump after it moves any requests this gave rise to towards the poll.
            engine::replace_stun_servers(s.nat->stun, list, now);
            nat::pump_outputs(s);
            return {};
        });
}

BrenvoStatus brenvo_stack_nat_map(BrenvoHandle stack_handle, const char* local, size_t local_len, uint64_t now_ms) {
    return socket_export(stack_handle, local, local_len, now_ms,
                         [](stack::Stack& s, const SocketAddress& socket, brenvo::Instant now) {
                             return nat::nat_map_socket(s, socket, now);
                         });
}

BrenvoStatus brenvo_stack_nat_unmap(BrenvoHandle stack_handle, const char* local, size_t local_len, uint64_t now_ms) {
    return socket_export(stack_handle, local, local_len, now_ms,
                         [](stack::Stack& s, const SocketAddress& socket, brenvo::Instant now) {
                             return nat::unmap_media_socket(s, socket, now);
                         });
}

// Hands out one datagram for each call, in two stages. Within the frame the next item is picked
// and moved off its queue into locals; after the frame it is copied into the caller's buffers and
// the record is written back. An item too large for the buffer stays queued and its size is
// reported.
BrenvoStatus brenvo_stack_poll_stun(BrenvoHandle stack_handle, brenvo_transmit_t* transmit) {
    brenvo_transmit_t work{};
    std::vector<std::uint8_t> taken;
    SocketAddress destination;
    SocketAddress source;
    bool have = false;
    BrenvoStatus status = ffi::run_stack_export(
        stack_handle, {},
        [&]() -> Result<void, ApiError> {
            auto record = stack::read_transmit(transmit);
            if (!record) return fail(std::move(record.error()));
            work = *record;
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            // The cheap test comes first, so a poll with nothing waiting skips the pumping and
            // collecting below.
            if (!s.nat || !stun_sends_waiting(s)) return {};
            // Both queues are filled before either is looked at, so an item produced since the
            // last poll can go out in this one.
            nat::pump_outputs(s);
            collect_call_datagrams(s);
            nat::NatState& n = *s.nat;
            std::size_t size = 0;
            std::uint32_t protocol = BRENVO_TRANSPORT_UDP;
            // The media sockets' STUN requests go first: a relay datagram is handed out only once
            // `media_stun` is empty.
            if (!n.media_stun.empty()) {
                size = n.media_stun.front().bytes.size();
            } else if (!n.relay_queue.empty()) {
                size = n.relay_queue.front().bytes.size();
                // The queue counts from 0 for the media socket while the record counts one higher,
                // so 0 becomes 1 and 2 becomes 3.
                protocol = n.relay_queue.front().transport + 1u;
            } else {
                // Reached even though something was waiting, for instance when the one item was a
                // call's datagram that collect_call_datagrams dropped.
                return {};
            }
            // With 300 bytes waiting and room for 200, `len` becomes 300 and `have` stays false;
            // the check after the frame then sees 300 over 200 and answers status 5. An item of
            // exactly the capacity fits.
            if (size > work.capacity) {
                work.len = size;  // stays first in its queue
                return {};
            }
            // The same test as above, with neither queue changed in between, so the item taken is
            // the one whose size was measured.
            if (!n.media_stun.empty()) {
                nat::MediaStunSend next = std::move(n.media_stun.front());
                n.media_stun.pop_front();
                taken = std::move(next.bytes);
                destination = next.destination;
                source = next.local;
            } else {
                engine::RelayTransmit next = std::move(n.relay_queue.front());
                n.relay_queue.pop_front();
                taken = std::move(next.bytes);
                destination = next.destination;
                source = next.local;
            }
            work.protocol = protocol;
            have = true;
            return {};
        });
    if (status != BRENVO_STATUS_OK || transmit == nullptr) return status;
    // The locals own the datagram by now, so the copying needs nothing from the stack.
    return ffi::run_after_frame([&]() -> Result<void, ApiError> {
        if (have) {
            // Both addresses are written before the bytes, and the lengths are set last, once each
            // buffer has been filled.
            auto d = brenvo::abi::write_address(destination, work.destination, "the destination");
            if (!d) return fail(std::move(d.error()));
            auto s = brenvo::abi::write_address(source, work.source, "the socket to send from");
            if (!s) return fail(std::move(s.error()));
            if (!taken.empty()) std::memcpy(work.data, taken.data(), taken.size());
            work.len = taken.size();
            work.destination_len = *d;
            work.source_len = *s;
        }
        // Written in each case, with or without a datagram. It must come before the refusal below,
        // since the record is how the needed length reaches the caller.
        if (auto written = brenvo::abi::write_record(transmit, stack::kTransmitLayout, work); !written) {
            return fail(std::move(written.error()));
        }
        if (!have && work.len > work.capacity) {
            return fail(ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                 fmt::format("the request is {} bytes and there is room for {}; it is still here, and "
                                             "the next call with room for it takes it",
                                             work.len, work.capacity)));
        }
        return {};
    });
}

// Offers a datagram to its possible owners in a fixed order: the stack's relays, then the STUN
// probes, then the calls. The first to take it ends the search, and one that nobody takes is
// refused with its source and socket named.
BrenvoStatus brenvo_stack_receive_stun(BrenvoHandle stack_handle, const uint8_t* data, size_t data_len,
                                       const char* from, size_t from_len, const char* to, size_t to_len,
                                       uint64_t now_ms) {
    brenvo::ByteView bytes;
    SocketAddress source;
    SocketAddress local;
    return nat_export(
        stack_handle, now_ms,
        [&]() -> Result<void, ApiError> {
            auto read = stack::read_datagram(data, data_len, "a datagram");
            if (!read) return fail(std::move(read.error()));
            bytes = *read;
            auto f = brenvo::abi::read_address_remembered(from, from_len, "from");
            if (!f) return fail(std::move(f.error()));
            source = *f;
            // Tested apart from the parsing so that a missing address gets a message of its own.
            if (to_len == 0) {
                return fail(ApiError::literal(
                    BRENVO_STATUS_INVALID_ARGUMENT,
                    "to names the socket the datagram arrived on, and a media socket has no default"));
            }
            auto t = brenvo::abi::read_address_remembered(to, to_len, "to");
            if (!t) return fail(std::move(t.error()));
            local = *t;
            return {};
        },
        [&](stack::Stack& s, brenvo::Instant now) -> Result<void, ApiError> {
            // Calls may take STUN without any server set on the stack, so they are asked before
            // the refusal.
            if (!s.nat) {
                if (engine::receive_stun(s.engine, local, source, bytes, now)) return {};
                return fail(no_stun());
            }
            nat::NatState& n = *s.nat;
            if (n.relays && engine::classify_datagram(*n.relays, local, source, bytes, now)) {
                nat::pump_outputs(s);
                return {};
            }
            // The result is kept rather than tested at once, so the pump runs whether or not the
            // probes took the datagram.
            const bool probe = engine::receive_stun_probe(n.stun, local, source, bytes, now);
            nat::pump_outputs(s);
            // The calls are asked only when the probe did not match.
            if (probe || engine::receive_stun(s.engine, local, source, bytes, now)) return {};
            // Refused per packet while a relay drops what no permission covers:
            // the text is put together without a format string, once for each
            // new source and socket, and copied into the thread's spare buffer.
            nat::RefusalText& last = n.last_refusal;
            // The text is reused while source and socket stay the same. Two sources taking turns
            // make it new each time, since just one text is remembered.
            if (last.text.empty() || last.from != source || last.on != local) {
                last.from = source;
                last.on = local;
                last.text.assign(
                    "not an answer from the STUN or TURN server this stack asks, for a socket it asked about, nor "
                    "anything the call on that socket takes: from ");
                last.text.append(brenvo::abi::AddressText(source).view());
                last.text.append(", on ");
                last.text.append(brenvo::abi::AddressText(local).view());
            }
            // The remembered text is copied because the refusal takes its string over; moving it
            // out would leave nothing to reuse.
            std::string text = ffi::detail::take_spare_text();
            text.assign(last.text);
            return fail(refusal(std::move(text)));
        });
}

// Moves a socket from asked to open. Only an open socket is accepted by brenvo_stack_turn_receive,
// so the application must report the connection here before it passes on bytes from it.
BrenvoStatus brenvo_stack_turn_connected(BrenvoHandle stack_handle, const char* local, size_t local_len,
                                         uint64_t now_ms) {
    return socket_export(
        stack_handle, local, local_len, now_ms,
        [](stack::Stack& s, const SocketAddress& socket, brenvo::Instant now) -> Result<void, ApiError> {
            if (!s.nat) return fail(no_stun());
            nat::NatState& n = *s.nat;
            // The erase is both test and change: a second report for the same socket finds nothing
            // to erase and is refused.
            if (n.streams_asked.erase(socket) == 0) {
                return fail(refusal(fmt::format(
                    "no connection to the TURN server was asked for {}: BRENVO_EVENT_KIND_TURN_STREAM says which, and "
                    "only on a stack whose turn_transport is TCP or TLS",
                    socket)));
            }
            n.streams_open.insert(socket);
            // The socket is marked open before the relay starts, and the pump then moves whatever
            // the start produced.
            if (n.relays) engine::start_relay(*n.relays, socket, now);
            nat::pump_outputs(s);
            return {};
        });
}

// What a close means depends on how far the connection came. One that was asked for but not
// connected is a failed attempt; an open one is taken down for the relays and the calls. For a
// socket that is neither, the answer is still OK, so reporting a close twice does no harm.
BrenvoStatus brenvo_stack_turn_closed(BrenvoHandle stack_handle, const char* local, size_t local_len,
                                      uint64_t now_ms) {
    return socket_export(
        stack_handle, local, local_len, now_ms,
        [](stack::Stack& s, const SocketAddress& socket, brenvo::Instant now) -> Result<void, ApiError> {
            if (!s.nat) return fail(no_stun());
            nat::NatState& n = *s.nat;
            if (n.streams_asked.erase(socket) != 0) {
                // The attempt is only noted here; neither the relays nor the calls are told in
                // this branch.
                n.failed_streams.push_back(socket);
                return {};
            }
            n.streams_handed.erase(socket);
            if (n.streams_open.erase(socket) != 0) {
                // The stack's relays and the calls' relays are told separately, as each may have
                // been using this connection.
                if (n.relays) engine::turn_closed(*n.relays, socket, now);
                engine::turn_closed_for_calls(s.engine, socket, now);
                // Without this, the poll would go on handing out data for a connection that is
                // gone. It runs before the pump, so anything the pump queues for this socket is
                // kept.
                std::erase_if(n.relay_queue, [&](const engine::RelayTransmit& t) { return t.local == socket; });
                nat::pump_outputs(s);
            }
            return {};
        });
}

// Feeds bytes read from a TURN connection to the stack's relays first, then to the calls' media.
// The socket must have been reported connected and not closed since.
BrenvoStatus brenvo_stack_turn_receive(BrenvoHandle stack_handle, const char* local, size_t local_len,
                                       const uint8_t* data, size_t data_len, uint64_t now_ms) {
    brenvo::ByteView bytes;
    SocketAddress socket;
    return nat_export(
        stack_handle, now_ms,
        [&]() -> Result<void, ApiError> {
            auto read = stack::read_datagram(data, data_len, "the bytes");
            if (!read) return fail(std::move(read.error()));
            bytes = *read;
            auto l = brenvo::abi::read_address_remembered(local, local_len, "local");
            if (!l) return fail(std::move(l.error()));
            socket = *l;
            return {};
        },
        [&](stack::Stack& s, brenvo::Instant now) -> Result<void, ApiError> {
            if (!s.nat) return fail(no_stun());
            nat::NatState& n = *s.nat;
            // Checked before any byte is parsed, so data from a socket that is not open does not
            // reach the engine.
            if (n.streams_open.count(socket) == 0) {
                return fail(refusal(fmt::format(
                    "{} has no open connection to the TURN server: none was asked for, it was never said to be "
                    "connected, or it has closed",
                    socket)));
            }
            engine::StreamOutcome outcome;
            if (n.relays) outcome = engine::turn_receive(*n.relays, socket, bytes, now);
            // The calls get the bytes only if the relays neither took them nor found an error.
            // Without relays the outcome is still the default one, so the calls are asked
            // directly. Bytes that neither side takes, with no error found, still answer OK.
            if (!outcome.taken && !outcome.error) outcome = engine::turn_receive_media(s.engine, socket, bytes, now);
            // Pumped ahead of the error test, so output already produced is moved on even when the
            // stream turns out to be broken.
            nat::pump_outputs(s);
            if (outcome.error) {
                // Once framing is lost, the start of the next message cannot be found, so the
                // socket stops counting as open. Further bytes from it get the refusal above
                // instead of being parsed.
                n.streams_open.erase(socket);
                n.streams_handed.erase(socket);
                return fail(ApiError(BRENVO_STATUS_STREAM_BROKEN,
                                     fmt::format("the connection from {} to the TURN server carried {}, and no TURN "
                                                 "message starts that way: close it; its relay is lost",
                                                 socket, brenvo::turn::framing_error_text(*outcome.error))));
            }
            return {};
        });
}
