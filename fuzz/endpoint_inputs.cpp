// Drives one endpoint with a script read from the input: datagrams on a UDP
// transport, chunks on a TCP connection, the clock moving forward with the
// timer pass, answers from a pretend user agent, outgoing requests and
// transport changes. Each script byte picks the next step.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/endpoint/endpoint.h"
#include "core/message/response.h"
#include "script.h"

using namespace brenvo;
using namespace brenvo::endpoint;

using fuzz::Script;

namespace {

constexpr TransportId kUdp = 0, kTcp = 1;

// Empties the event queue, with one choice applied to every event found. An INVITE gets 180, 200
// or 486 for choice % 3 of 0, 1 or 2. Other requests outside a dialog get 200 only when choice is
// odd, so an even one leaves them unanswered; requests inside a dialog get 200 either way.
void answer_events(Endpoint& ep, std::uint8_t choice) {
    while (auto e = ep.pop_event()) {
        if (auto* invite = std::get_if<event::IncomingInvite>(&*e)) {
            const std::uint16_t status = choice % 3 == 0 ? 180 : (choice % 3 == 1 ? 200 : 486);
            auto headers = builder::response_headers_from_request(invite->request, message::StatusCode{status});
            const std::string tag = ep.local_tag({TransactionId::Kind::InviteServer, invite->transaction});
            // The To tag is the one the endpoint holds for this transaction, as this response is
            // put together here and not by ep.respond.
            builder::response_set_to_tag(headers, tag);
            if (auto built = builder::build_response(std::move(headers))) {
                // The transaction may have ended while its event was still queued; the lookup then
                // gives null and nothing is sent.
                const auto* t = ep.invite_server(invite->transaction);
                if (t) ep.server_respond({TransactionId::Kind::InviteServer, invite->transaction}, *built, t->destination);
            }
        } else if (auto* other = std::get_if<event::IncomingOutOfDialog>(&*e)) {
            if (choice & 1) (void)ep.respond(other->transaction, builder::ResponseSpec(message::StatusCode{200}), *ep.now());
        } else if (auto* in_dialog = std::get_if<event::IncomingInDialog>(&*e)) {
            (void)ep.respond(in_dialog->transaction, builder::ResponseSpec(message::StatusCode{200}), *ep.now());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EndpointConfig config;
    // Low limits let a script of at most 64 steps run into them.
    config.max_server_transactions = 8;
    config.max_dialogs = 4;
    Identifier entropy{};
    auto made = Endpoint::create(config, entropy);
    if (!made) std::abort();
    Endpoint& ep = *made;
    // The script's clock. Only step 2 moves it, and only forward, so the endpoint never sees time
    // go back.
    std::uint64_t now_ms = 0;
    const SocketAddress local = *SocketAddress::parse("192.0.2.1:5060");
    const SocketAddress peer = *SocketAddress::parse("198.51.100.1:5060");
    (void)ep.receive(input::Bound{local, std::nullopt, kUdp, Protocol::Udp}, Instant::from_millis(now_ms));
    (void)ep.receive(input::Bound{local, peer, kTcp, Protocol::Tcp}, Instant::from_millis(now_ms));

    Script script{data, size};
    for (int steps = 0; steps < 64 && !script.done(); ++steps) {
        const std::uint8_t op = script.byte();
        switch (op % 6) {
            case 0:
                (void)ep.receive(input::Datagram{peer, local, script.chunk(), kUdp}, Instant::from_millis(now_ms));
                break;
            case 1:
                (void)ep.receive(input::Stream{script.chunk(), kTcp}, Instant::from_millis(now_ms));
                break;
            case 2: {
                // A byte of 4 moves the clock by 1000 ms, 255 by 63750 ms, and 0 leaves it where
                // it is.
                now_ms += static_cast<std::uint64_t>(script.byte()) * 250;
                // Deadlines are run one by one at their own times, so a timer that sets another
                // one due before now_ms gets that one run in turn as well. The limit of 256 passes
                // ends a chain that keeps setting new deadlines, and the call after the loop
                // brings the endpoint up to the full new time.
                for (int passes = 0; passes < 256; ++passes) {
                    const auto due = ep.next_deadline();
                    if (!due || due->millis() > now_ms) break;
                    ep.handle_timeout(*due);
                }
                ep.handle_timeout(Instant::from_millis(now_ms));
                break;
            }
            case 3:
                answer_events(ep, script.byte());
                break;
            case 4: {
                // An odd byte sends an INVITE, an even one OPTIONS. The addresses are fixed, so
                // the parse results can be dereferenced directly.
                const bool invite = script.byte() & 1;
                auto spec = builder::request_new(*message::parse_method(invite ? "INVITE" : "OPTIONS"),
                                                 *uri::parse_owned("sip:bob@198.51.100.1"), kUdp, peer);
                spec = builder::request_with_to(std::move(spec), "<sip:bob@198.51.100.1>");
                spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
                if (invite) {
                    (void)ep.send_invite(spec, Instant::from_millis(now_ms));
                } else {
                    (void)ep.send_request(spec, Instant::from_millis(now_ms));
                }
                break;
            }
            case 5:
                // An odd byte closes the TCP connection and an even one binds the same id, whether
                // or not it was closed before. Scripts can therefore bind twice, or send chunks
                // after a close.
                if (script.byte() & 1) {
                    (void)ep.receive(input::Closed{kTcp}, Instant::from_millis(now_ms));
                } else {
                    (void)ep.receive(input::Bound{local, peer, kTcp, Protocol::Tcp}, Instant::from_millis(now_ms));
                }
                break;
        }
        // What the endpoint sends is dropped, so it hears only what the script gives it.
        while (ep.pop_transmit()) {
        }
        if (ep.live_server_transactions() > config.max_server_transactions) std::abort();
    }
    // Events still queued get choice 0: 180 for an INVITE, no answer for other requests outside a
    // dialog.
    answer_events(ep, 0);
    return 0;
}
