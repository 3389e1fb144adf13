// Drives one agent through calls from a far end, as a script read from the
// input: INVITEs (built from a template, or any bytes the script carries, such
// as the RFC 4475 torture messages), then CANCEL, ACK, BYE and PRACK for any of
// the calls started, the clock moving forward, and the far end answering every
// request the agent sends. The far end learns the agent's tags and RSeq values
// from what the agent sends, so its follow-up requests land in the dialogs and
// transactions they are meant for. Nothing may crash, and the agent's next
// deadline must never lie before the time it was last run at.
//
// What persists across inputs: the agent with its accounts, bound to its
// address, is made once per process, and each input runs on a copy of it. The
// agent copies deeply, so an input starts from the very state a fresh one has,
// and nothing an input does reaches the next one; a crash found reproduces
// when its input runs alone. Besides it only the far end's lists of header
// spans persist, which the parser clears before each use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "script.h"
#include "ua_far_end.h"

using namespace brenvo;
using namespace brenvo::agent;

using fuzz::FarEnd;
using fuzz::header_or;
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

// Remembers an INVITE the script sent, whether built here or carried raw.
void remember_invite(std::vector<FarCall>& calls, std::string_view wire) {
    static std::vector<message::HeaderSpan> spans;  // cleared by the parser; kept to save its growth
    const auto m = fuzz::parse_wire(wire, spans);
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
    // Written into one string grown once, not a chain of temporaries.
    const std::string cseq_text = std::to_string(cseq);
    const std::string length_text = std::to_string(body.size());
    std::string t;
    t.reserve(256 + c.request_uri.size() + c.from.size() + c.to.size() + c.to_tag.size() + c.call_id.size() +
              branch.size() + extra.size() + body.size());
    t.append(method).append(" ").append(c.request_uri).append(" SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=");
    t.append(branch).append("\r\nMax-Forwards: 70\r\nFrom: ").append(c.from).append("\r\nTo: ").append(c.to);
    if (with_tag && !c.to_tag.empty()) t.append(";tag=").append(c.to_tag);
    t.append("\r\nCall-ID: ").append(c.call_id).append("\r\nCSeq: ").append(cseq_text).append(" ").append(method);
    t.append("\r\n").append(extra);
    t.append("Content-Length: ").append(length_text).append("\r\n\r\n").append(body);
    return t;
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
void far_end(FarEnd& f, std::vector<FarCall>& calls, Script& s) {
    // Responses teach only about the calls started, so before the first there is nothing to learn.
    const bool learning = !calls.empty();
    f.read_sent(
        [&](const message::RawMessage& m) {
            const std::string call_id = header_or(m, message::HeaderName::Tag::CallId);
            for (FarCall& c : calls) {
                if (c.call_id != call_id) continue;
                if (auto to = message::to(m)) {
                    if (auto tag = message::header::tag_param(*to)) c.to_tag = tag->into_string();
                }
                if (auto rseq = message::rseq(m)) c.rseq = *rseq;
            }
        },
        [&](const message::RawMessage& m) {
            static constexpr std::uint16_t kStatuses[] = {200, 200, 180, 481, 487, 491, 500, 408};
            const std::uint16_t status = kStatuses[s.byte() % 8];
            const bool invite_ok = status == 200 && m.method_text() == "INVITE";
            return fuzz::far_response(m, status, invite_ok ? "Content-Type: application/sdp\r\n" : "",
                                      invite_ok ? kSdp : "");
        },
        learning);
}

FarEnd made_far_end() {
    FarEnd f(16, 8, {"sip:alice@192.0.2.1", "sip:user@example.com", "sip:vivekg@chair-dnrc.example.com"});
    // Nothing to share between copies: no registration, subscription or call.
    if (f.agent.accounts.size() != 3 || !f.agent.registrations.empty() || !f.agent.subscriptions.empty() ||
        !f.agent.calls.empty()) {
        std::abort();
    }
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FarEnd* pristine = brenvo::fuzz::kept_set_up<FarEnd>(size, made_far_end);
    if (pristine == nullptr) return 0;
    FarEnd f = *pristine;

    std::vector<FarCall> calls;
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
                f.deliver(wire);
                break;
            }
            case 1: {  // any bytes, a torture message among them
                const std::string_view wire = script.text();
                remember_invite(calls, wire);
                f.deliver(wire);
                break;
            }
            case 2:
                if (c) f.deliver(request("CANCEL", *c, c->cseq, c->branch, false, ""));
                break;
            case 3:  // the ACK of a final response: a 2xx's in a new transaction, else the INVITE's
                if (c) {
                    const bool two_xx = script.byte() & 1;
                    f.deliver(request("ACK", *c, c->cseq, two_xx ? "z9hG4bK-ack-" + std::to_string(++branches) : c->branch,
                                      true, ""));
                }
                break;
            case 4:
                if (c) {
                    const std::string extra = "Reason: Q.850;cause=16;text=\"Normal\"\r\n";
                    f.deliver(request("BYE", *c, c->next_cseq++, "z9hG4bK-bye-" + std::to_string(++branches), true,
                                      extra));
                }
                break;
            case 5:
                if (c && c->rseq) {
                    const std::string rack = "RAck: " + std::to_string(*c->rseq) + " " + std::to_string(c->cseq) +
                                             " INVITE\r\n";
                    f.deliver(request("PRACK", *c, c->next_cseq++, "z9hG4bK-prack-" + std::to_string(++branches), true,
                                      rack));
                }
                break;
            case 6: f.advance(1 + static_cast<std::uint64_t>(script.byte()) * 100); break;
            case 7: f.run_to_next_deadline(); break;
            case 8: f.deliver_answers(); break;  // the far end's answers to what the agent sent, in order
        }
        far_end(f, calls, script);
        while (pop_event(f.agent)) {
        }
        f.check_deadline();
    }
    return 0;
}
