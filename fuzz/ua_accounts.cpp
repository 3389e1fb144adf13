// An account's registration, subscription and MESSAGE handling fed a far
// end's bytes. The first byte picks the input: 0 a registration snapshot to
// thaw, 1 the header lines of a 2xx to the account's REGISTER, 2 the header
// lines and body of a NOTIFY on a subscription, 3 an incoming MESSAGE's header
// lines and body. Checks: nothing crashes, a thawed snapshot never puts a
// line break into the next REGISTER, and the agent's deadlines stay readable.
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "core/message/parser.h"
#include "ua_far_end.h"
#include "ua/accounts.h"
#include "ua/registration.h"
#include "ua/subscription.h"
#include "ua/timer_pass.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;

void check(bool ok) {
    if (!ok) std::abort();
}

// Puts a CR before each LF and leaves other bytes alone, so a CR already there is doubled: "a\r\n"
// becomes "a\r\r\n".
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Empties the transmit queue but keeps only the last datagram; the result is empty when nothing
// was queued.
std::vector<std::uint8_t> drain(Agent& agent) {
    std::vector<std::uint8_t> last;
    while (auto t = poll_transmit(agent)) last.assign(t->bytes->begin(), t->bytes->end());
    return last;
}

// The far end's answer to the request in `sent`, with `extra` header lines.
std::string answer_to(const std::vector<std::uint8_t>& sent, std::string_view extra) {
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(ByteView(sent.data(), sent.size()), spans);
    // An empty or unreadable `sent` gives an empty string, which the caller takes as no answer to
    // feed.
    if (!parsed) return {};
    std::string text = "SIP/2.0 200 OK\r\n";
    for (const auto& span : parsed->headers()) {
        const std::string_view name = parsed->header_name_text(span);
        // A SIP response is matched to its request by these fields, so they go back unchanged;
        // without them the answer would not reach the registration code.
        if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq") {
            text += std::string(name) + ": " + std::string(parsed->header_value_text(span)) + "\r\n";
        } else if (name == "To") {
            text += "To: " + std::string(parsed->header_value_text(span)) + ";tag=srv\r\n";
        }
    }
    // The last CRLF makes the blank line that ends the header when `extra` is empty or ends in a
    // line feed: "Expires: 60\n" becomes "Expires: 60\r\n\r\n".
    return text + crlf(extra) + "\r\n";
}

const SocketAddress kLocal = *SocketAddress::parse("192.0.2.1:5060");
const Instant kStart = Instant::from_millis(1000);

void feed(Agent& agent, const std::string& wire, const SocketAddress& local, Instant now) {
    (void)drive(agent, ua::input::Datagram{*SocketAddress::parse("198.51.100.7:5060"), local, as_bytes(wire), 0}, now);
}

// The id names the account inside this agent, so the two are copied together.
struct SetUp {
    Agent agent;
    AccountId id;
};

// The agent on its UDP socket with the one account, made once and copied for
// every input: copying them costs less than making them again, and every
// input starts from the same state.
SetUp made_set_up() {
    // The entropy is the fixed run 7, 8, 9 and so on, so the set-up does not depend on a random
    // source and a failing input can be replayed.
    endpoint::Identifier entropy;
    std::iota(entropy.begin(), entropy.end(), std::uint8_t{7});
    AgentConfig config;
    config.endpoint.keepalive_interval.reset();
    auto made = create(config, entropy);
    if (!made) std::abort();
    Agent agent = std::move(*made);
    (void)drive(agent, ua::input::Bound{0, Protocol::Udp, kLocal, std::nullopt}, kStart);
    // The second URI carries kLocal's host and port, and the record's socket address is the one
    // feed() gives as the source, so answers come from the account's own server.
    const AccountId id = accounts::add(
        agent, accounts::set_instance_id(
                   accounts::new_record(*uri::parse_owned("sip:alice@example.com"),
                                        *uri::parse_owned("sip:alice@192.0.2.1:5060"), *uri::parse_owned("sip:example.com"),
                                        *SocketAddress::parse("198.51.100.7:5060"), 0, std::nullopt),
                   "urn:uuid:00000000-0000-4000-8000-000000000001"));
    return SetUp{std::move(agent), id};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const SetUp* pristine = brenvo::fuzz::kept_set_up<SetUp>(size, made_set_up);
    // An empty input has to stop here: data[0] would be out of range and size - 1 would wrap
    // around.
    if (pristine == nullptr || size == 0) return 0;
    SetUp run = *pristine;
    Agent& agent = run.agent;
    const AccountId id = run.id;
    const SocketAddress& local = kLocal;
    Instant now = kStart;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // The remainder lets every first byte pick a case; 6, for example, picks the NOTIFY as 2 does.
    switch (data[0] % 4) {
        case 0: {
            // A refused snapshot leaves nothing to check. After an accepted one the timers run at
            // the same instant, so a REGISTER already due is queued for drain() to return.
            if (registration::thaw(agent, id, ByteView(data + 1, size - 1), Duration::zero(), now)) {
                handle_timeout(agent, now);
                const auto sent = drain(agent);
                const std::string text(sent.begin(), sent.end());
                const auto call_id = text.find("Call-ID: ");
                if (call_id != std::string::npos) {
                    const auto end = text.find("\r\n", call_id);
                    // The range runs from "Call-ID: " to the first CRLF, so a bare LF inside it
                    // came from the value. "Call-ID: a\nX: 1\r\n" is cut after the 1, still holds
                    // the LF and aborts.
                    check(end != std::string::npos && text.substr(call_id, end - call_id).find('\n') == std::string::npos);
                }
            }
            break;
        }
        case 1: {
            (void)registration::register_account(agent, id, now);
            // The REGISTER has to be drained first, as the answer is built from its header fields.
            const std::string wire = answer_to(drain(agent), rest);
            if (!wire.empty()) feed(agent, wire, local, now);
            break;
        }
        case 2: {
            auto s = subscription::subscribe(agent, id, subscription::request_new(*uri::parse_owned("sip:bob@example.com"), "presence"), now);
            if (!s) break;
            (void)drain(agent);
            // The NOTIFY needs this subscription's own tag and Call-ID to fall into its dialog.
            // `r` refers into the agent's map, so it is read before feed() lets the agent change
            // that map.
            const auto& r = agent.subscriptions.at(*s);
            // The first empty line parts header lines from body: "A: 1\n\nhi" gives the head "A:
            // 1" and the body "hi". Without one, npos makes the whole rest the head and the body
            // stays empty.
            const auto split = rest.find("\n\n");
            const std::string head = rest.substr(0, split);
            const std::string body = split == std::string::npos ? std::string() : rest.substr(split + 2);
            // Only the header text goes through crlf(). The body is joined on afterwards, so its
            // line feeds stay single and Content-Length, counted from the same string, matches the
            // bytes sent.
            const std::string wire = crlf("NOTIFY sip:alice@192.0.2.1:5060 SIP/2.0\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKf1\n"
                                          "From: <sip:bob@example.com>;tag=n1\nTo: <sip:alice@example.com>;tag=" + r.local_tag +
                                          "\nCall-ID: " + *r.call_id + "\nCSeq: 1 NOTIFY\nMax-Forwards: 70\nEvent: presence\n"
                                          "Contact: <sip:bob@198.51.100.7>\n" + head + "\nContent-Length: " +
                                          std::to_string(body.size()) + "\n\n") + body;
            feed(agent, wire, local, now);
            break;
        }
        case 3: {
            const auto split = rest.find("\n\n");
            const std::string head = rest.substr(0, split);
            const std::string body = split == std::string::npos ? std::string() : rest.substr(split + 2);
            // With no tag on To, this request stands outside any dialog and needs nothing sent
            // beforehand. The fixed branch and Call-ID do not clash between inputs, since each one
            // starts from a fresh copy of the agent.
            const std::string wire = crlf("MESSAGE sip:alice@192.0.2.1:5060 SIP/2.0\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKm1\n"
                                          "From: <sip:bob@example.com>;tag=m1\nTo: <sip:alice@example.com>\nCall-ID: m-1\n"
                                          "CSeq: 1 MESSAGE\nMax-Forwards: 70\n" + head + "\nContent-Length: " +
                                          std::to_string(body.size()) + "\n\n") + body;
            feed(agent, wire, local, now);
            break;
        }
    }
    // Each case ends up here, also one that broke off early. The clock jumps from 1 s to 5000 s,
    // so whatever timers the input left behind that fall due by then run in a single pass.
    now = Instant::from_millis(5000000);
    (void)next_deadline(agent);
    handle_timeout(agent, now);
    (void)drain(agent);
    while (pop_event(agent)) {
    }
    return 0;
}
