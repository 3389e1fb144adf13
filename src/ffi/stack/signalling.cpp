// The signalling exports: what arrives on the application's sockets and what
// happens to them goes in, one input at a time; the writes come out one per
// call, whole or not at all.

#include <cstring>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "ffi/abi.h"
#include "ffi/frame.h"
#include "ffi/media/packet.h"
#include "ffi/nat/nat_state.h"
#include "ffi/refusal.h"
#include "ffi/stack/call_config.h"
#include "ffi/stack/stack.h"
#include "ffi/stack/transmit.h"
#include "ffi/transport.h"

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;
using brenvo::ffi::StackCall;
namespace ffi = brenvo::ffi;
namespace stack = brenvo::stack;
namespace transport = brenvo::transport;
namespace media = brenvo::media;

namespace {

constexpr brenvo::abi::RecordLayout kTransportFailureLayout{"brenvo_transport_failure", 40,
                                                            sizeof(brenvo_transport_failure_t)};
constexpr std::size_t kMostDetailBytes = BRENVO_TRANSPORT_DETAIL_BYTES;

using brenvo::ffi::refusal;

// The C number is the enum's value plus one, which leaves 0 free to say that the stack does not
// know the transport.
std::uint32_t c_protocol(const stack::Stack& s, std::uint32_t number) {
    auto found = s.transports.find(number);
    return found == s.transports.end() ? 0 : static_cast<std::uint32_t>(found->second) + 1;
}

// The way back from c_protocol: 0 yields an empty optional, meaning no protocol was named, and 1
// becomes enum value 0. The cast relies on the enum having the order of the C constants, so a new
// protocol has to take the same place in both.
Result<std::optional<transport::Protocol>, ApiError> c_protocol_number(std::uint32_t value) {
    if (value == 0) return std::optional<transport::Protocol>();
    if (value > BRENVO_TRANSPORT_WSS) return fail(refusal(fmt::format("{} is not a transport this library speaks", value)));
    return std::optional<transport::Protocol>(static_cast<transport::Protocol>(value - 1));
}

// Both failure exports go through this bound, so 0 to 5 pass and 6 is refused in either.
Result<void, ApiError> check_error_number(std::uint32_t error) {
    if (error > 5) return fail(refusal(fmt::format("{} is not a transport error this library names", error)));
    return {};
}

using brenvo::abi::write_address;

}  // namespace

// The check turns the caller's arguments into locals and the body works from those. The bytes
// remain a view of the caller's buffer, good only until this export returns. The datagram is
// offered to the NAT code first and goes on to the log and the agent only if it was not taken
// there.
BrenvoStatus brenvo_stack_receive_datagram(BrenvoHandle stack_handle, uint32_t transport_number, const uint8_t* data,
                                           size_t len, const char* from, size_t from_len, const char* to,
                                           size_t to_len, uint64_t now_ms) {
    brenvo::ByteView bytes;
    brenvo::SocketAddress source;
    std::optional<brenvo::SocketAddress> local;
    return ffi::run_stack_export(
        stack_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto read = stack::read_datagram(data, len, "a datagram");
            if (!read) return fail(std::move(read.error()));
            bytes = *read;
            auto f = brenvo::abi::read_address(from, from_len, "from");
            if (!f) return fail(std::move(f.error()));
            source = *f;
            // An empty destination is allowed and is not parsed; the body then uses the address
            // the main transport was bound to.
            if (to_len != 0) {
                auto t = brenvo::abi::read_address(to, to_len, "to");
                if (!t) return fail(std::move(t.error()));
                local = *t;
            }
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            // A number that is not bound is refused before the bytes reach the NAT code, the trace
            // or the agent.
            if (auto bound = brenvo::transport::check_bound(s, transport_number); !bound) return fail(std::move(bound.error()));
            if (!local) local = s.main_local;
            // The TURN server's and the STUN servers' answers come before SIP.
            if (brenvo::nat::take_signalling_datagram(s, *local, source, bytes, *call.now)) return {};
            // Traced before the agent parses it, so a datagram the agent refuses is in the log as
            // well. One the NAT code took has already returned and is not traced as SIP.
            s.log->write_sip_trace(*call.now, brenvo::diag::TraceDirection::Received, source, bytes);
            auto driven = brenvo::agent::drive(s.agent, stack::agent_input::Datagram{source, *local, bytes, transport_number},
                                               *call.now);
            if (!driven) return fail(brenvo::transport::error_status(driven.error()));
            return {};
        });
}

// Takes what one read returned, which need not line up with messages. The agent's endpoint does
// the framing, and for that reason the trace is collected from the endpoint and not from the bytes
// passed in.
BrenvoStatus brenvo_stack_receive_stream(BrenvoHandle stack_handle, uint32_t transport_number, const uint8_t* data,
                                         size_t len, uint64_t now_ms) {
    brenvo::ByteView bytes;
    return ffi::run_stack_export(
        stack_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto read = stack::read_datagram(data, len, "a read");
            if (!read) return fail(std::move(read.error()));
            bytes = *read;
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            if (auto bound = brenvo::transport::check_bound(s, transport_number); !bound) return fail(std::move(bound.error()));
            // Set again on each call so that it follows the log's current level; with trace off
            // the endpoint is told not to collect messages.
            s.agent.endpoint.set_stream_trace(s.log->admits(BRENVO_LOG_LEVEL_TRACE));
            auto driven = brenvo::agent::drive(s.agent, stack::agent_input::Stream{transport_number, bytes}, *call.now);
            // Message boundaries are known only after drive, so the trace is written afterwards.
            // It comes before the error is looked at, so messages framed ahead of a bad one still
            // reach the log.
            for (const auto& framed : s.agent.endpoint.take_stream_trace()) {
                s.log->write_sip_trace(*call.now, brenvo::diag::TraceDirection::Received, framed.source,
                                       brenvo::ByteView(framed.bytes.data(), framed.bytes.size()));
            }
            if (!driven) {
                // Malformed input is reported twice: in the status of this call, and in a notice
                // the next poll raises as a TRANSPORT_FAILED event. The error and TLS numbers in
                // it are 0, as the detail text gives the reason. Other kinds of error give the
                // status alone.
                if (driven.error().kind == stack::AgentTransportError::Kind::Malformed) {
                    s.transport_failures.push_back(
                        {fmt::format("the stream carried something no message starts with: {}",
                                     driven.error().error.message()),
                         0, 0, transport_number, c_protocol(s, transport_number)});
                }
                return fail(brenvo::transport::error_status(driven.error()));
            }
            return {};
        });
}

// The agent is told first, and if it refuses, neither failure record is made. The entry in
// transports is left in place, so the number keeps its protocol: a later bind may leave the
// protocol out but cannot name a different one.
BrenvoStatus brenvo_stack_stream_closed(BrenvoHandle stack_handle, uint32_t transport_number, uint64_t now_ms) {
    return ffi::run_stack_export(stack_handle, ffi::with_now(now_ms), [&](StackCall& call) -> Result<void, ApiError> {
        stack::Stack& s = call.as<stack::Stack>();
        if (auto bound = brenvo::transport::check_bound(s, transport_number); !bound) return fail(std::move(bound.error()));
        auto driven = brenvo::agent::drive(s.agent, stack::agent_input::Closed{transport_number}, *call.now);
        if (!driven) return fail(brenvo::transport::error_status(driven.error()));
        // Replaces what an earlier failure left, so last_failures has one record for a transport,
        // the latest. The list below works the other way and keeps each notice until a poll has
        // raised it.
        s.last_failures.insert_or_assign(transport_number,
                                         stack::TransportFailureRecord{BRENVO_TRANSPORT_ERROR_CLOSED, ""});
        s.transport_failures.push_back({"", 0, BRENVO_TRANSPORT_ERROR_CLOSED, transport_number,
                                        c_protocol(s, transport_number)});
        return {};
    });
}

// Serves both a new number and one the stack already has. The protocol is settled first, then the
// agent is driven, and transports, main_local and the socket watch change only after it has
// accepted, so a refusal leaves those three as they were.
BrenvoStatus brenvo_stack_transport_bind(BrenvoHandle stack_handle, uint32_t transport_number, uint32_t protocol,
                                         const char* local, size_t local_len, const char* remote, size_t remote_len,
                                         uint64_t now_ms, uint32_t* out_transport) {
    brenvo::SocketAddress local_address;
    std::optional<brenvo::SocketAddress> remote_address;
    return ffi::run_stack_export(
        stack_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto l = brenvo::abi::read_address(local, local_len, "local");
            if (!l) return fail(std::move(l.error()));
            local_address = *l;
            if (remote_len != 0) {
                auto r = brenvo::abi::read_address(remote, remote_len, "remote");
                if (!r) return fail(std::move(r.error()));
                remote_address = *r;
            }
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            // An error in the number is not returned here but in the branches below, where it is
            // known whether the transport exists. Protocol 0 is no error at this point, only an
            // empty optional.
            auto named = c_protocol_number(protocol);
            auto held = s.transports.find(transport_number);
            transport::Protocol speaks;
            if (held != s.transports.end()) {
                if (!named) return fail(std::move(named.error()));
                // Naming no protocol, or the same one again, is accepted for a transport that is
                // already open.
                if (*named && **named != held->second) {
                    return fail(refusal(fmt::format(
                        "transport {} already speaks {}, and this call named {}; a transport does not change protocol "
                        "underneath the timers it was opened with",
                        transport_number, transport::protocol_name(held->second), transport::protocol_name(**named))));
                }
                speaks = held->second;
            } else {
                // Must come before the double dereference below: with protocol 0 the optional
                // inside named is empty, and only a non-zero number in range leaves a value in it.
                if (protocol == 0) {
                    return fail(refusal(fmt::format(
                        "transport {} is not one this stack has yet, and opening one needs a protocol to speak",
                        transport_number)));
                }
                if (!named) return fail(std::move(named.error()));
                speaks = **named;
            }
            if (remote_address && speaks == transport::Protocol::Udp) {
                return fail(refusal("remote names one far end and UDP has many"));
            }
            auto driven = brenvo::agent::drive(
                s.agent, stack::agent_input::Bound{transport_number, speaks, local_address, remote_address}, *call.now);
            if (!driven) return fail(brenvo::transport::error_status(driven.error()));
            // For a number already held emplace changes nothing, and the protocol has been checked
            // to be the same.
            s.transports.emplace(transport_number, speaks);
            // Datagrams that arrive without a destination are taken to have come in on this
            // address.
            if (transport_number == BRENVO_TRANSPORT_MAIN) s.main_local = local_address;
            brenvo::nat::watch_transport_socket(s, transport_number, speaks != transport::Protocol::Udp, local_address,
                                                *call.now);
            if (out_transport != nullptr) *out_transport = transport_number;
            return {};
        });
}

// The short form of brenvo_stack_transport_failed_with: it makes the same report with TLS reason 0
// and an empty detail.
BrenvoStatus brenvo_stack_transport_failed(BrenvoHandle stack_handle, uint32_t transport_number, uint32_t error,
                                           uint64_t now_ms) {
    return ffi::run_stack_export(
        stack_handle, ffi::with_now(now_ms), [&]() { return check_error_number(error); },
        [&](StackCall& call) -> Result<void, ApiError> {
            return brenvo::transport::report_failure(call.as<stack::Stack>(), transport_number, error, 0, std::string(), *call.now);
        });
}

BrenvoStatus brenvo_stack_transport_failed_with(BrenvoHandle stack_handle, const brenvo_transport_failure_t* failure,
                                                uint64_t now_ms) {
    // The record and the detail text are both copied during the check, so the body no longer reads
    // the caller's memory.
    brenvo_transport_failure_t f{};
    std::string detail;
    return ffi::run_stack_export(
        stack_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (failure == nullptr) return fail(ffi::null_argument("brenvo_transport_failure"));
            auto record = brenvo::abi::read_record(failure, kTransportFailureLayout);
            if (!record) return fail(std::move(record.error()));
            f = *record;
            if (auto e = check_error_number(f.error); !e) return fail(std::move(e.error()));
            if (f.tls > 4) return fail(refusal(fmt::format("{} is not a TLS failure this library names", f.tls)));
            // The length is bounded before read_text gets it, so an oversized one is refused
            // without the text being read.
            if (f.detail_len > kMostDetailBytes) {
                return fail(refusal(fmt::format("detail is {} bytes, and a transport failure's is at most {}",
                                                f.detail_len, kMostDetailBytes)));
            }
            auto text = brenvo::abi::read_text(f.detail, f.detail_len, "detail");
            if (!text) return fail(std::move(text.error()));
            // An absent text is not an error and leaves the detail empty.
            if (*text) detail = std::string(**text);
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            // This check needs the stack's table of protocols, so it sits in the body and not with
            // the others. A number missing from the table goes on to report_failure; one that is
            // held may carry a TLS reason only if it speaks Tls or Wss.
            auto held = s.transports.find(f.transport);
            if (f.tls != 0 && held != s.transports.end() && held->second != transport::Protocol::Tls &&
                held->second != transport::Protocol::Wss) {
                return fail(refusal(fmt::format("transport {} speaks {}, and a TLS reason is for one that speaks TLS",
                                                f.transport, transport::protocol_name(held->second))));
            }
            return brenvo::transport::report_failure(s, f.transport, f.error, f.tls, std::move(detail), *call.now);
        });
}

// Looks in three places, in this order: the message held back by an earlier call, the agent's next
// one, then a STUN probe. The body copies the bytes into the caller's buffer but fills in the
// other results only in work, a copy of the record, which is written back after the frame.
BrenvoStatus brenvo_stack_poll_transmit(BrenvoHandle stack_handle, brenvo_transmit_t* transmit) {
    brenvo_transmit_t work{};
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
            // The exchange empties the slot as it takes the item, so a path that cannot finish has
            // to put it back. Too little room and an address that cannot be written both do so.
            std::optional<stack::AgentTransmit> item = std::exchange(s.held_transmit, std::nullopt);
            if (!item) item = stack::next_transmit(s.agent);
            bool stun_probe = false;
            if (!item) {
                // The STUN probes of signalling sockets leave on their transport.
                if (auto probe = brenvo::nat::next_signalling_send(s)) {
                    // The probe is put in the form of an ordinary UDP transmit so that the size
                    // check and the copying below serve it too.
                    item = stack::AgentTransmit{
                        probe->destination,
                        std::make_shared<const std::vector<std::uint8_t>>(std::move(probe->bytes)),
                        probe->transport, transport::Protocol::Udp};
                    stun_probe = true;
                }
            }
            if (!item) return {};
            const std::size_t size = item->bytes ? item->bytes->size() : 0;
            // Success is returned here so that the length still reaches the caller. A 1400-byte
            // message with room for 1200 sets len to 1400, and the comparison after the frame
            // turns that into BUFFER_TOO_SMALL.
            if (size > work.capacity) {
                // Kept first in line, whole: the next call with room takes it.
                work.len = size;
                s.held_transmit = std::move(item);
                return {};
            }
            // The addresses are written before the bytes are copied, since either can fail and the
            // message must then go back whole.
            auto destination = write_address(item->destination, work.destination, "the destination");
            // If the destination failed, this takes over that result and writes nothing more. No
            // source address is passed, as the item does not name one.
            auto source = destination ? write_address(std::nullopt, work.source, "the source address") : destination;
            if (!destination || !source) {
                s.held_transmit = std::move(item);
                return fail(std::move(!destination ? destination.error() : source.error()));
            }
            // Skipped for an empty message, because memcpy must not be given a null pointer even
            // for zero bytes.
            if (size != 0) std::memcpy(work.data, item->bytes->data(), size);
            work.len = size;
            work.transport = item->transport;
            // Back to the C numbering, one above the enum's value as in c_protocol.
            work.protocol = static_cast<std::uint32_t>(item->protocol) + 1;
            work.destination_len = *destination;
            work.source_len = *source;
            if (!stun_probe) {
                // This export takes no time from the caller, so the trace is stamped with the
                // latest time the stack holds.
                s.log->write_sip_trace(stack::time_stamp(s, s.last_now_ms), brenvo::diag::TraceDirection::Sent,
                                       item->destination, brenvo::ByteView(item->bytes->data(), size));
            }
            return {};
        });
    if (status != BRENVO_STATUS_OK || transmit == nullptr) return status;
    return ffi::run_after_frame([&]() -> Result<void, ApiError> {
        // Written before the size is judged, so a caller whose buffer was too small finds the
        // needed length in its record along with the status.
        if (auto written = brenvo::abi::write_record(transmit, stack::kTransmitLayout, work); !written) {
            return fail(std::move(written.error()));
        }
        if (work.len > work.capacity) {
            return fail(ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                 fmt::format("the message is {} bytes and there is room for {}; it is still here, and "
                                             "the next call with room for it takes it",
                                             work.len, work.capacity)));
        }
        return {};
    });
}

// The front goodbye is taken off the queue only once it has been copied out
// whole: one that does not fit stays first, and `len` says how much room it needs.
BrenvoStatus brenvo_stack_poll_farewell(BrenvoHandle stack_handle, BrenvoHandle* out_call,
                                        brenvo_media_packet_t* packet) {
    brenvo_media_packet_t work{};
    // Stays NONE when the queue is empty, which is how a successful call tells the caller that no
    // goodbye was waiting.
    BrenvoHandle call_handle = BRENVO_HANDLE_NONE;
    std::size_t needed = 0;
    BrenvoStatus status = ffi::run_stack_export(
        stack_handle, {},
        [&]() -> Result<void, ApiError> {
            if (out_call == nullptr) return fail(ffi::null_argument("out_call"));
            return media::take_packet_record(packet, work, needed);
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            if (s.farewells.empty()) return {};
            const stack::Farewell& front = s.farewells.front();
            // The protocol is passed on counted from UDP as 0, hence the subtraction. If the copy
            // fails, the goodbye stays at the front and needed goes on to finish_packet_export
            // with the status.
            auto copied = media::copy_packet(work, brenvo::ByteView(front.packet.data(), front.packet.size()),
                                             front.destination,
                                             static_cast<std::uint8_t>(front.protocol - BRENVO_TRANSPORT_UDP), needed);
            if (!copied) return copied;
            // Read before the pop, because front refers to the queue's own element and dangles
            // once that is removed.
            call_handle = front.call;
            s.farewells.pop_front();
            return {};
        });
    if (status != BRENVO_STATUS_OK) return media::finish_packet_export(status, packet, work, needed);
    return ffi::run_after_frame([&]() -> Result<void, ApiError> {
        // The packet record goes first, so *out_call is set only when the packet it belongs to has
        // been written as well.
        if (auto written = brenvo::abi::write_media_packet(packet, work); !written) {
            return fail(std::move(written.error()));
        }
        *out_call = call_handle;
        return {};
    });
}
