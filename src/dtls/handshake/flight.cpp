// The handshake layer of the endpoint: inbound fragments, the first ClientHello
// with its cookie exchange, and outbound flights with their retransmission.

#include <algorithm>

#include "dtls/handshake/endpoint.h"

namespace brenvo::dtls {

namespace {

bool awaiting_finished(const DtlsEndpoint& ep) noexcept {
    if (const auto* c = std::get_if<ClientRole>(&ep.role_state)) return c->state == ClientState::AwaitFinished;
    if (const auto* s = std::get_if<ServerRole>(&ep.role_state)) return s->state == ServerState::AwaitFinished;
    return false;
}

// Both kinds of repeated peer message end here, so a burst of duplicates costs at most one resend
// per half initial timeout: with the default 1 s, a repeat 300 ms after the last transmission is
// ignored and one at 500 ms is answered. The retransmission deadline and resend_count stay
// untouched.
void rate_limited_resend(DtlsEndpoint& ep, Instant now) {
    if (!ep.stored_flight) return;
    if (ep.last_transmission) {
        const Duration half = Duration::from_nanos(ep.config.initial_timeout.nanos() / 2);
        const auto allowed = ep.last_transmission->checked_add(half);
        if (allowed && now < *allowed) return;
    }
    if (auto sent = transmit_flight(ep, now); !sent) fail(ep, DtlsErrorCode::Internal, sent.error().detail);
}

// Answers without changing any handshake state: the reply's message_seq and record sequence are
// copied from the client's own hello, and neither the transcript nor epoch0_next_sequence moves.
// The endpoint keeps awaiting a ClientHello afterwards.
void send_hello_verify_request(DtlsEndpoint& ep, const ClientHello& hello, const HandshakeFragment& fragment,
                               std::uint64_t record_sequence) {
    const auto& server = std::get<ServerRole>(ep.role_state);
    const auto cookie = make_cookie(server.cookie_key.view(), {}, hello);
    // The body carries the DTLS 1.0 version bytes (254, 255), while the record header below
    // carries DTLS 1.2 (254, 253).
    std::vector<std::uint8_t> body = {254, 255};
    if (!write_u8_vector(body, cookie, 0, 255)) return;
    std::vector<std::uint8_t> message;
    if (!write_handshake_header(message, kHelloVerifyRequest, body.size(), fragment.message_seq, 0, body.size())) return;
    message.insert(message.end(), body.begin(), body.end());
    if (message.empty() || message.size() > kMaxPlaintext) return;
    std::vector<std::uint8_t> record;
    if (!write_record_header(kHandshake, {254, 253}, 0, record_sequence, static_cast<std::uint16_t>(message.size()),
                             record)) {
        return;
    }
    record.insert(record.end(), message.begin(), message.end());
    // Anything still gathered in the current datagram is flushed before this record is queued as a
    // datagram of its own.
    flush_datagram(ep);
    ep.transmit_queue.push_back(std::move(record));
}

void first_client_hello(DtlsEndpoint& ep, std::uint16_t epoch, std::uint64_t record_sequence,
                        const HandshakeFragment& fragment, Instant now) {
    // No reassembly state exists before a hello is accepted, so the message must arrive whole: a
    // hello split over two fragments is dropped without a reply.
    if (epoch != 0 || fragment.type != kClientHello || fragment.offset != 0 ||
        fragment.fragment_length != fragment.length) {
        return;
    }
    auto hello = parse_client_hello(fragment.data);
    if (!hello) return;
    if (ep.config.cookie_exchange) {
        const auto& server = std::get<ServerRole>(ep.role_state);
        if (!check_cookie(server.cookie_key.view(), {}, *hello)) {
            send_hello_verify_request(ep, *hello, fragment, record_sequence);
            return;
        }
    }
    // The next expected number is this one plus 1, and frame_message refuses to send under 0xFFFF,
    // so a handshake could not go on from here.
    if (fragment.message_seq == 0xFFFF) return;
    ep.reassembly = HandshakeReassembly{};
    ep.reassembly.max_message = ep.config.max_message_size;
    ep.reassembly.max_ranges = ep.config.max_fragment_ranges;
    ep.reassembly.budget = ep.config.max_buffered_bytes;
    ep.reassembly.window = ep.config.message_seq_window;
    // Numbering continues from the accepted hello. After a cookie round it usually has message_seq
    // 1, so the client's next message must be 2 and the server's first reply goes out as 1.
    ep.reassembly.next_expected = std::uint32_t{fragment.message_seq} + 1;
    ep.next_send_seq = fragment.message_seq;
    // Record sequence numbers have 48 bits and the server continues from the client's value, so
    // the upper half is refused to leave at least 2^47 numbers for its own records.
    if (record_sequence > (std::uint64_t{1} << 47)) {
        fail(ep, DtlsErrorCode::IllegalParameter, 0);
        return;
    }
    ep.epoch0_next_sequence = record_sequence;
    // The hash starts at the accepted hello; a cookieless hello and the HelloVerifyRequest are not
    // part of it.
    ep.transcript.reset();
    if (!transcript_add(ep.transcript, kClientHello, fragment.message_seq, fragment.data)) {
        fail(ep, DtlsErrorCode::Internal, 5);
        return;
    }
    process_client_hello(ep, *hello, now);
}

}  // namespace

void handle_handshake_record(DtlsEndpoint& ep, std::uint16_t epoch, std::uint64_t record_sequence, ByteView bytes,
                             Instant now) {
    ByteView rest = bytes;
    while (!rest.empty()) {
        const auto fragment = read_fragment(rest);
        if (!fragment) return;
        // Checked for each fragment, because an earlier fragment of the same record may have
        // failed or closed the endpoint.
        if (ep.state == DtlsState::Failed || ep.state == DtlsState::Closed) return;
        if (ep.awaiting_client_hello()) {
            first_client_hello(ep, epoch, record_sequence, *fragment, now);
            continue;
        }
        if (ep.state == DtlsState::Handshaking) {
            if (fragment->type == kHelloRequest) continue;
            // Finished is accepted only in epoch 1 and every other message only in epoch 0; a
            // mismatch either way is skipped.
            if ((fragment->type == kFinished) != (epoch == 1)) continue;
            // Once only Finished is due, new plaintext messages are dropped before they take up
            // reassembly space. Older ones pass, since a repeat may still call for a resend below.
            if (epoch == 0 && fragment->message_seq >= ep.reassembly.next_expected && awaiting_finished(ep)) continue;
            const auto outcome = reassembly_insert(ep.reassembly, *fragment);
            if (!outcome) continue;
            switch (*outcome) {
                case InsertOutcome::Stored:
                case InsertOutcome::Replaced: handshake_step(ep, now); break;
                case InsertOutcome::Old:
                    // A message from before the mark belongs to the flight that ours answered, so
                    // the peer is repeating itself and has probably not received our reply.
                    if (fragment->message_seq < ep.flight_mark) rate_limited_resend(ep, now);
                    break;
                case InsertOutcome::Ahead: break;
            }
        } else if (ep.state == DtlsState::Connected) {
            if (epoch == 0) continue;
            // Renegotiation is declined with a warning-level no_renegotiation alert and the
            // connection stays up.
            if (fragment->type == kHelloRequest || fragment->type == kClientHello) {
                (void)send_alert(ep, 1, 100);
            } else if (fragment->message_seq < ep.flight_mark) {
                // The peer is still repeating its last flight after we finished, so it gets the
                // stored final flight again.
                rate_limited_resend(ep, now);
            }
        }
    }
}

// Hashes the message once, at framing, so retransmissions leave the transcript alone. Messages
// must therefore be framed in the order they are sent. The number 0xFFFF is never handed out,
// which keeps the counter from wrapping to 0.
Result<FlightEntry, DtlsErrorCode> frame_message(DtlsEndpoint& ep, std::uint8_t type, ByteView body) {
    if (ep.next_send_seq == 0xFFFF) return brenvo::fail(DtlsErrorCode::BadSignature);
    const std::uint16_t seq = ep.next_send_seq++;
    if (auto r = transcript_add(ep.transcript, type, seq, body); !r) return brenvo::fail(r.error());
    return FlightEntry{false, std::vector<std::uint8_t>(body.begin(), body.end()), seq, type};
}

void push_flight_entry(Flight& flight, FlightEntry entry) { flight.push_back(std::move(entry)); }

Result<void, DtlsFailure> start_flight(DtlsEndpoint& ep, Flight flight, bool arm_timer, Instant now) {
    ep.stored_flight = std::move(flight);
    // Everything the reassembly has already passed counts as answered by this flight, so the
    // peer's messages must be consumed before the flight starts.
    ep.flight_mark = ep.reassembly.next_expected;
    // The timeout returns to its initial value only if the previous flight needed no resend;
    // otherwise the current, possibly longer, value carries over to this flight.
    if (ep.resend_count == 0) ep.current_timeout = ep.initial_timeout;
    ep.resend_count = 0;
    ep.deadline = arm_timer ? now.checked_add(ep.current_timeout) : std::nullopt;
    return transmit_flight(ep, now);
}

// Serves first sends and resends alike. Bodies and message_seq stay as framed, while fragments are
// cut anew from the current mtu on each call.
Result<void, DtlsFailure> transmit_flight(DtlsEndpoint& ep, Instant now) {
    if (!ep.stored_flight) return {};
    auto failed = [&](DtlsErrorCode inner) -> Result<void, DtlsFailure> {
        // Drops the partly filled datagram so that it cannot go out with later records.
        ep.current_datagram.clear();
        return brenvo::fail(DtlsFailure{DtlsErrorCode::Internal, static_cast<std::uint8_t>(inner)});
    };
    for (const FlightEntry& entry : *ep.stored_flight) {
        if (entry.change_cipher_spec) {
            const std::array<std::uint8_t, 1> ccs = {1};
            if (auto r = send_record(ep, false, kChangeCipherSpec, ccs); !r) return failed(r.error());
            // From here on alerts are to be sent under the write cipher, as the peer switches
            // epoch at this marker.
            ep.protected_alerts = true;
            continue;
        }
        const bool finished = entry.type == kFinished;
        // Finished is the only flight message sent encrypted, so it alone gives up room for the
        // protection overhead.
        const std::uint64_t overhead = finished ? kRecordHeaderSize + kProtectionOverhead : kRecordHeaderSize;
        // Keeps the unsigned subtraction below from wrapping. With an mtu of 1200 and the 13-byte
        // DTLS record header, a plaintext message gets 1187 bytes per record.
        if (ep.mtu < overhead) return failed(DtlsErrorCode::IllegalParameter);
        const std::uint64_t room = std::min<std::uint64_t>(ep.mtu - overhead, kMaxPlaintext);
        if (room < kRecordHeaderSize) return failed(DtlsErrorCode::IllegalParameter);
        auto fragments = fragment_message(entry.type, entry.message_seq, entry.body, static_cast<std::size_t>(room));
        if (!fragments) return failed(fragments.error());
        for (const auto& f : *fragments) {
            if (auto r = send_record(ep, finished, kHandshake, f); !r) return failed(r.error());
        }
    }
    flush_datagram(ep);
    ep.last_transmission = now;
    return {};
}

Result<void, DtlsFailure> send_client_hello(DtlsEndpoint& ep, Instant now) {
    auto* client = std::get_if<ClientRole>(&ep.role_state);
    if (client == nullptr) return brenvo::fail(DtlsFailure{DtlsErrorCode::Internal, 3});
    std::vector<std::uint8_t> body;
    if (auto r = encode_client_hello(client->hello, body); !r) {
        return brenvo::fail(DtlsFailure{DtlsErrorCode::Internal, static_cast<std::uint8_t>(r.error())});
    }
    // A hello repeated with a cookie starts the hash afresh, but next_send_seq is not reset, so it
    // goes out under the next message number.
    ep.transcript.reset();
    auto entry = frame_message(ep, kClientHello, body);
    if (!entry) return brenvo::fail(DtlsFailure{DtlsErrorCode::Internal, static_cast<std::uint8_t>(entry.error())});
    Flight flight;
    push_flight_entry(flight, std::move(*entry));
    return start_flight(ep, std::move(flight), true, now);
}

std::array<std::uint8_t, 32> transcript_hash(const DtlsEndpoint& ep) {
    // Finishing a copy leaves the running hash open for later messages.
    digest::Sha256 copy = ep.transcript;
    return copy.finish();
}

}  // namespace brenvo::dtls
