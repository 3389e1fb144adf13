/*
 * Sends keypad digits as INFO requests in a call's dialog, one at a time, and answers DTMF INFOs
 * that arrive. send_digits checks the whole text, then either appends to the call's entry in
 * agent.dtmf_queues or creates the entry and sends the first digit. The outcome comes to
 * on_info_response, which reports it and then sends the next digit or removes the entry. An entry,
 * even with an empty queue, means an INFO is in flight. take_info is the receiving side and does
 * not touch the queues.
 */
#include "ua/dtmf.h"

#include <fmt/format.h>

#include "base/fifo.h"
#include <vector>

#include "base/utf8.h"
#include "core/message/builder.h"
#include "core/message/typed.h"
#include "ua/call/record.h"
#include "ua/call/requests.h"
#include "ua/dtmf_body.h"

namespace brenvo::dtmf {
namespace {

using agent::Agent;
using agent::CallHandle;
using agent::DtmfRefusal;
using agent::UaError;
namespace event = endpoint::event;

UaError refused(DtmfRefusal refusal) { return UaError{UaError::InvalidDtmf{std::move(refusal)}}; }

// Key 5 held for 160 ms gives "Signal=5\r\nDuration=160\r\n" in the relay form and just "5" in the
// plain form, where the duration is not sent.
std::string body_of(const QueuedDigit& digit) {
    switch (digit.format) {
        case DtmfInfoFormat::DtmfRelay: return fmt::format("Signal={}\r\nDuration={}\r\n", digit.key, digit.duration_ms);
        case DtmfInfoFormat::Dtmf: return std::string(1, digit.key);
    }
    return {};
}

std::string_view content_type_of(DtmfInfoFormat format) {
    switch (format) {
        case DtmfInfoFormat::DtmfRelay: return "application/dtmf-relay";
        case DtmfInfoFormat::Dtmf: return "application/dtmf";
    }
    return {};
}

builder::ResponseSpec bare(agent::StatusCode status) { return builder::ResponseSpec(message::StatusCode{status}); }

}  // namespace

Result<void, UaError> send_digits(Agent& agent, CallHandle call, std::string_view text, DtmfInfoFormat format,
                                  std::uint32_t duration_ms, Instant now) {
    // Zero asks for the default, so it is replaced before the limits are tested.
    if (duration_ms == 0) duration_ms = kDefaultToneMs;
    if (duration_ms < agent::kShortestTone) return fail(refused(DtmfRefusal{DtmfRefusal::ToneTooShort{duration_ms}}));
    if (duration_ms > kLongestToneMs) return fail(refused(DtmfRefusal{DtmfRefusal::ToneTooLong{duration_ms}}));

    // Characters, not bytes; text that is not UTF-8 holds no key anyway.
    std::vector<char32_t> characters;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = utf8::next_code_point(text, i);
        if (!c) return fail(refused(DtmfRefusal{DtmfRefusal::UnknownDigit{}}));
        characters.push_back(*c);
    }
    const auto queue = agent.dtmf_queues.find(call);
    const bool in_flight = queue != agent.dtmf_queues.end();
    // The extra 1 is the digit in flight, which has already left the queue: 3 new digits behind 2
    // queued ones count as 6.
    const std::uint64_t waiting = characters.size() + (in_flight ? queue->second.size() + 1 : 0);
    if (waiting > agent::kMostDigitsWaiting) return fail(refused(DtmfRefusal{DtmfRefusal::TooManyDigits{waiting}}));

    Fifo<QueuedDigit> digits;
    for (const char32_t c : characters) {
        // Tested before the cast to a byte: U+0131 cut to 8 bits would become 0x31, the key 1.
        if (c > 0xFF) return fail(refused(DtmfRefusal{DtmfRefusal::UnknownDigit{}}));
        const auto [key, known] = normalize_digit(static_cast<char>(static_cast<unsigned char>(c)));
        if (!known) return fail(refused(DtmfRefusal{DtmfRefusal::UnknownDigit{}}));
        digits.push_back(QueuedDigit{key, duration_ms, format});
    }
    if (digits.empty()) return fail(refused(DtmfRefusal{DtmfRefusal::UnknownDigit{}}));

    if (in_flight) {
        // Reached only when every digit has passed. Success here means queued, not sent.
        queue->second.insert(queue->second.end(), digits.begin(), digits.end());
        return {};
    }
    const QueuedDigit first = digits.front();
    digits.pop_front();
    // Stored before the send, because send_info runs the pump and an outcome handled there looks
    // for this entry. For "12" the queue now holds only the 2.
    agent.dtmf_queues[call] = std::move(digits);
    auto sent = send_info(agent, call, first, now);
    // A leftover entry would make the call look busy, and later digits would be queued behind an
    // INFO that was never sent.
    if (!sent) agent.dtmf_queues.erase(call);
    return sent;
}

namespace {

// The INFO without the pump's run: the outcome handler runs inside the pump already.
Result<void, UaError> send_one(Agent& agent, CallHandle call, const QueuedDigit& digit, Instant now) {
    const agent::CallRecord* c = call::find(agent, call);
    if (!c) return fail(UaError{UaError::NoSuchCall{}});
    if (!c->dialog) return fail(UaError{UaError::WrongState{c->state}});
    const std::string body = body_of(digit);
    auto spec = builder::dialog_request_new(message::Method{message::Method::Tag::Info, {}});
    spec = builder::dialog_request_with_body(std::move(spec), content_type_of(digit.format), SharedBytes(as_bytes(body)));
    auto sent = agent.endpoint.send_in_dialog(*c->dialog, spec, now);
    if (!sent) return fail(UaError{UaError::Send{sent.error()}});
    // The key ties the final outcome to this INFO; on_info_response uses it to find which digit
    // was sent.
    const agent::RequestKey key{endpoint::TransactionId::Kind::NonInviteClient, *sent};
    call::track_request(agent, call, key, message::Method{message::Method::Tag::Info, {}});
    agent.dtmf_digits[key] = digit.key;
    return {};
}

}  // namespace

Result<void, UaError> send_info(Agent& agent, CallHandle call, const QueuedDigit& digit, Instant now) {
    auto sent = send_one(agent, call, digit, now);
    // The pump runs only after send_one has recorded the request and its digit, so an outcome met
    // during that run can be matched.
    if (sent) agent::pump_endpoint(agent, now);
    return sent;
}

void on_info_response(Agent& agent, agent::RequestKey key, CallHandle call, agent::StatusCode status, Instant now) {
    const auto digit = agent.dtmf_digits.find(key);
    if (digit == agent.dtmf_digits.end()) return;
    // Copied first, since the erase below ends the life of the map entry.
    const char sent = digit->second;
    agent.dtmf_digits.erase(digit);
    agent.events.push(agent::ev::DtmfSent{call, sent, status});
    const auto queue = agent.dtmf_queues.find(call);
    if (queue == agent.dtmf_queues.end()) return;
    if (status < 200 || status > 299 || queue->second.empty()) {
        // Removing the entry marks the call idle, so the next send_digits sends at once.
        agent.dtmf_queues.erase(queue);
        return;
    }
    const QueuedDigit next = queue->second.front();
    queue->second.pop_front();
    if (!send_one(agent, call, next, now)) {
        // The digits still behind this one are dropped without events. The 503 is set here, not
        // received: it reports a digit that could not be sent.
        agent.dtmf_queues.erase(call);
        agent.events.push(agent::ev::DtmfSent{call, next.key, 503});
    }
}

// Returning the event hands it on to the next stage; returning nullopt says it was dealt with
// here. A malformed body is answered but pushes no event.
agent::Passed take_info(Agent& agent, agent::EndpointEvent e, Instant now) {
    const auto* in = std::get_if<event::IncomingInDialog>(&e);
    if (in == nullptr) return e;
    const auto method = in->request.method();
    if (!method || method->tag != message::Method::Tag::Info) return e;
    const auto owner = agent.calls_by_dialog.find(in->dialog);
    if (owner == agent.calls_by_dialog.end() || agent.calls.count(owner->second) == 0) return e;
    // RFC 6086 packages are not DTMF; the leftover answer refuses them.
    if (message::first_header_named(in->request, "Info-Package")) return e;
    const auto content_type = message::header_value(in->request, message::HeaderName::Tag::ContentType);
    const DtmfInfo read = read_info_body(content_type, in->request.body());
    switch (read.kind) {
        case DtmfInfo::Kind::NotDtmf: return e;
        case DtmfInfo::Kind::Malformed: (void)agent.endpoint.respond(in->transaction, bare(400), now); break;
        case DtmfInfo::Kind::Digit:
            (void)agent.endpoint.respond(in->transaction, bare(200), now);
            agent.events.push(agent::ev::DtmfReceived{owner->second, read.digit, read.duration_ms});
            break;
    }
    return std::nullopt;
}

}  // namespace brenvo::dtmf
