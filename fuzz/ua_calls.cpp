// Drives one agent through calls from a far end, as a script read from the
// input: INVITEs (built from a template, or any bytes the script carries, such
// as the RFC 4475 torture messages), then CANCEL, ACK, BYE and PRACK for any of
// the calls started, the clock moving forward, and the far end answering every
// request the agent sends. The far end learns the agent's tags and RSeq values
// from what the agent sends, so its follow-up requests land in the dialogs and
// transactions they are meant for. Nothing may crash, and the agent's next
// deadline must never lie before the time it was last run at.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/parser.h"
#include "core/message/typed.h"
#include "ua/agent.h"
#include "ua/timer_pass.h"
#include "script.h"

using namespace brenvo;
using namespace brenvo::agent;

using fuzz::Script;

namespace {

// What the far end knows of one call it started.
struct FarCall {
    std::string request_uri;
    std::string from;  // the whole From value, tag included
    std::string to;    // the To value as the INVITE wrote it
    std::string call_id;
    std::string branch;
    std::uint32_t cseq = 1;
    std::string to_tag;  // learnt from the agent's responses
    std::optional<std::uint32_t> rseq;
    std::uint32_t next_cseq = 2;
};

constexpr std::string_view kSdp =
    "v=0\r\no=far 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";

std::optional<message::RawMessage> parse(std::string_view wire, std::vector<message::HeaderSpan>& spans) {
    auto m = message::parse(as_bytes(wire), spans);
    if (!m) return std::nullopt;
    return *m;
}

std::string header_or(const message::RawMessage& m, message::HeaderName name, std::string_view fallback = "") {
    return std::string(message::header_value(m, name).value_or(fallback));
}

// Remembers an INVITE the script sent, whether built here or carried raw.
void remember_invite(std::vector<FarCall>& calls, std::string_view wire) {
    std::vector<message::HeaderSpan> spans;
    const auto m = parse(wire, spans);
    if (!m || !m->is_request() || m->method_text() != "INVITE" || calls.size() >= 8) return;
    FarCall c;
    c.request_uri = std::string(m->request_uri_text());
    c.from = header_or(*m, message::HeaderName::Tag::From);
    c.to = header_or(*m, message::HeaderName::Tag::To);
    c.call_id = header_or(*m, message::HeaderName::Tag::CallId);
    if (const auto via = message::header_value(*m, message::HeaderName::Tag::Via)) {
        if (auto parsed = message::header::parse_via(*via)) {
            if (auto b = message::header::via_branch(*parsed)) c.branch = b->into_string();
        }
    }
    if (auto cseq = message::cseq(*m)) c.cseq = cseq->number;
    c.next_cseq = c.cseq + 1;
    calls.push_back(std::move(c));
}

std::string request(std::string_view method, const FarCall& c, std::uint32_t cseq, std::string_view branch,
                    bool with_tag, std::string_view extra, std::string_view body = {}) {
    std::string t = std::string(method) + " " + c.request_uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=" +
                    std::string(branch) + "\r\nMax-Forwards: 70\r\nFrom: " + c.from + "\r\nTo: " + c.to +
                    (with_tag && !c.to_tag.empty() ? ";tag=" + c.to_tag : "") + "\r\nCall-ID: " + c.call_id +
                    "\r\nCSeq: " + std::to_string(cseq) + " " + std::string(method) + "\r\n" + std::string(extra);
    return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string invite(Script& s, std::size_t number) {
    const std::uint8_t flags = s.byte();
    FarCall c;
    c.request_uri = "sip:alice@192.0.2.1";
    c.from = "\"Carol\" <sip:carol@198.51.100.7>;tag=f" + std::to_string(number);
    c.to = "<sip:alice@192.0.2.1>";
    c.call_id = "call-" + std::to_string(number) + "@198.51.100.7";
    std::string extra = "Contact: <sip:carol@198.51.100.7:5060>\r\n";
    if (flags & 1) extra += "Supported: 100rel, timer\r\n";
    if (flags & 2) extra += "Require: 100rel\r\n";
    if (flags & 4) extra += "Session-Expires: " + std::to_string(60 + (flags >> 4) * 30) + ";refresher=uac\r\n";
    if (flags & 8) extra += "Allow: INVITE, ACK, CANCEL, BYE, PRACK, UPDATE, INFO, REFER, NOTIFY\r\n";
    const bool offer = (flags & 0x10) == 0;
    if (offer) extra += "Content-Type: application/sdp\r\n";
    return request("INVITE", c, 1, "z9hG4bK-inv-" + std::to_string(number), false, extra, offer ? kSdp : "");
}

// Learns tags and RSeq values from what the agent sent, and answers its requests.
void far_end(Agent& a, std::vector<FarCall>& calls, Script& s, std::vector<std::string>& answers) {
    while (auto t = poll_transmit(a)) {
        std::vector<message::HeaderSpan> spans;
        const auto m = parse(t->text(), spans);
        if (!m) continue;
        const std::string call_id = header_or(*m, message::HeaderName::Tag::CallId);
        if (!m->is_request()) {
            for (FarCall& c : calls) {
                if (c.call_id != call_id) continue;
                if (auto to = message::to(*m)) {
                    if (auto tag = message::header::tag_param(*to)) c.to_tag = tag->into_string();
                }
                if (auto rseq = message::rseq(*m)) c.rseq = *rseq;
            }
            continue;
        }
        if (m->method_text() == "ACK") continue;
        static constexpr std::uint16_t kStatuses[] = {200, 200, 180, 481, 487, 491, 500, 408};
        const std::uint16_t status = kStatuses[s.byte() % 8];
        std::string r = "SIP/2.0 " + std::to_string(status) + " Far\r\n";
        for (const auto& span : m->headers()) {
            const std::string_view name = m->header_name_text(span);
            const std::string value(m->header_value_text(span));
            if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq" || name == "Record-Route") {
                r += std::string(name) + ": " + value + "\r\n";
            } else if (name == "To") {
                r += "To: " + value + (value.find(";tag=") == std::string::npos ? ";tag=far" : "") + "\r\n";
            }
        }
        r += "Contact: <sip:carol@198.51.100.7:5060>\r\n";
        const bool invite_ok = status == 200 && m->method_text() == "INVITE";
        if (invite_ok) r += "Content-Type: application/sdp\r\n";
        r += "Content-Length: " + std::to_string(invite_ok ? kSdp.size() : 0) + "\r\n\r\n";
        if (invite_ok) r += kSdp;
        answers.push_back(std::move(r));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AgentConfig config;
    config.endpoint.max_server_transactions = 16;
    config.endpoint.max_dialogs = 8;
    config.endpoint.keepalive_interval.reset();
    auto made = create(config, endpoint::Identifier{});
    if (!made) std::abort();
    Agent& a = *made;
    for (const char* aor : {"sip:alice@192.0.2.1", "sip:user@example.com", "sip:vivekg@chair-dnrc.example.com"}) {
        AccountRecord account;
        account.address_of_record = *uri::parse_owned(aor);
        account.from = std::string("<") + aor + ">";
        account.contact_uri = "sip:alice@192.0.2.1:5060";
        a.accounts.emplace(take(a.next.accounts), std::move(account));
    }

    std::uint64_t now_ms = 0;
    const SocketAddress local = *SocketAddress::parse("192.0.2.1:5060");
    const SocketAddress peer = *SocketAddress::parse("198.51.100.7:5060");
    const auto deliver = [&](std::string_view wire) {
        (void)drive(a, ua::input::Datagram{peer, local, as_bytes(wire), 0}, Instant::from_millis(now_ms));
    };
    (void)drive(a, ua::input::Bound{0, Protocol::Udp, local, std::nullopt}, Instant::from_millis(now_ms));

    std::vector<FarCall> calls;
    std::vector<std::string> answers;
    std::size_t branches = 0;
    Script script{data, size};
    for (int steps = 0; steps < 64 && !script.done(); ++steps) {
        const std::uint8_t op = script.byte();
        const std::uint8_t pick = script.byte();
        FarCall* c = calls.empty() ? nullptr : &calls[pick % calls.size()];
        switch (op % 9) {
            case 0: {
                const std::string wire = invite(script, calls.size());
                remember_invite(calls, wire);
                deliver(wire);
                break;
            }
            case 1: {  // any bytes, a torture message among them
                const std::string_view wire = script.text();
                remember_invite(calls, wire);
                deliver(wire);
                break;
            }
            case 2:
                if (c) deliver(request("CANCEL", *c, c->cseq, c->branch, false, ""));
                break;
            case 3:  // the ACK of a final response: a 2xx's in a new transaction, else the INVITE's
                if (c) {
                    const bool two_xx = script.byte() & 1;
                    deliver(request("ACK", *c, c->cseq, two_xx ? "z9hG4bK-ack-" + std::to_string(++branches) : c->branch,
                                    true, ""));
                }
                break;
            case 4:
                if (c) {
                    const std::string extra = "Reason: Q.850;cause=16;text=\"Normal\"\r\n";
                    deliver(request("BYE", *c, c->next_cseq++, "z9hG4bK-bye-" + std::to_string(++branches), true,
                                    extra));
                }
                break;
            case 5:
                if (c && c->rseq) {
                    const std::string rack = "RAck: " + std::to_string(*c->rseq) + " " + std::to_string(c->cseq) +
                                             " INVITE\r\n";
                    deliver(request("PRACK", *c, c->next_cseq++, "z9hG4bK-prack-" + std::to_string(++branches), true,
                                    rack));
                }
                break;
            case 6:
                now_ms += 1 + static_cast<std::uint64_t>(script.byte()) * 100;
                handle_timeout(a, Instant::from_millis(now_ms));
                break;
            case 7:
                if (auto due = next_deadline(a)) {
                    now_ms = std::max(now_ms, due->millis());
                    handle_timeout(a, Instant::from_millis(now_ms));
                }
                break;
            case 8: {  // the far end's answers to what the agent sent, in order
                std::vector<std::string> now_due;
                now_due.swap(answers);
                for (const auto& r : now_due) deliver(r);
                break;
            }
        }
        far_end(a, calls, script, answers);
        while (pop_event(a)) {
        }
        if (auto due = next_deadline(a); due && due->millis() + 1 < now_ms) std::abort();
    }
    return 0;
}
