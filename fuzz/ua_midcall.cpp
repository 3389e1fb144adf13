// Drives one agent holding three confirmed calls (the far end placed them,
// the agent answered, the far end acknowledged) through what happens inside
// their dialogs, as a script read from the input: re-INVITEs, UPDATEs and
// PRACKs with offers (a hold, the same session, a new one, bytes of the
// script's), REFERs, refer SUBSCRIBEs, NOTIFYs with sipfrag bodies, INFOs with
// DTMF bodies, the agent's own holds, resumes, transfers and digits, its
// answers to the far end's offers and referrals, and the clock moving on with
// the far end answering what the agent sends. Nothing may crash, and the
// agent's next deadline must never lie before the time it was last run at.
//
// What persists across inputs: the set-up (the agent with its three confirmed
// calls and what the far end learnt of them) is made once per process, and
// each input runs on a copy of it. The agent copies deeply, so an input starts
// from the very state a fresh set-up makes, and nothing an input does reaches
// the next one; a crash found reproduces when its input runs alone. The set-up
// reads nothing of the input, which is checked when it is made. Besides it
// only the far end's list of header spans persists, which the parser clears
// before each use.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ua/call/answer.h"
#include "ua/dtmf.h"
#include "ua/renegotiate/hold.h"
#include "ua/renegotiate/session.h"
#include "ua/transfer/accept.h"
#include "ua/transfer/send.h"
#include "script.h"
#include "ua_far_end.h"

using namespace brenvo;
using namespace brenvo::agent;

using fuzz::FarEnd;
using fuzz::header_or;
using fuzz::Script;

namespace {

struct FarCall {
    std::string from;  // with the far end's tag
    std::string to;    // without the agent's tag
    std::string call_id;
    std::string to_tag;  // the agent's, learnt from its 200
    std::uint32_t next_cseq = 2;
    CallHandle handle = 0;
};

std::string far_sdp(std::uint64_t version, std::string_view direction, std::string_view formats = "0 8 101") {
    return "v=0\r\no=far 1 " + std::to_string(version) +
           " IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\nm=audio 49170 RTP/AVP " +
           std::string(formats) + "\r\na=rtpmap:101 telephone-event/8000\r\na=" + std::string(direction) + "\r\n";
}

constexpr std::string_view kOwn =
    "v=0\r\no=alice 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

std::string request(std::string_view method, const FarCall& c, std::uint32_t cseq, std::string_view branch,
                    std::string_view extra, std::string_view body = {}) {
    // Written into one string grown once: the chain of temporaries it was
    // built from cost as much as a step's own work in the agent.
    const std::string cseq_text = std::to_string(cseq);
    const std::string length_text = std::to_string(body.size());
    std::string t;
    t.reserve(320 + c.from.size() + c.to.size() + c.to_tag.size() + c.call_id.size() + branch.size() + extra.size() +
              body.size());
    t.append(method).append(" sip:alice@192.0.2.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=");
    t.append(branch).append("\r\nMax-Forwards: 70\r\nFrom: ").append(c.from).append("\r\nTo: ").append(c.to);
    if (!c.to_tag.empty()) t.append(";tag=").append(c.to_tag);
    t.append("\r\nCall-ID: ").append(c.call_id).append("\r\nCSeq: ").append(cseq_text).append(" ").append(method);
    t.append("\r\nContact: <sip:carol@198.51.100.7:5060>\r\n").append(extra);
    t.append("Content-Length: ").append(length_text).append("\r\n\r\n").append(body);
    return t;
}

// Answers the agent's requests with a status the script picks, learning the
// agent's tags from its responses.
void far_end(FarEnd& f, std::vector<FarCall>& calls, Script& s) {
    // Responses teach only the agent's tag of a call that has none yet (none,
    // once the set-up is made).
    const bool learning = std::any_of(calls.begin(), calls.end(), [](const FarCall& c) { return c.to_tag.empty(); });
    f.read_sent(
        [&](const message::RawMessage& m) {
            const std::string call_id = header_or(m, message::HeaderName::Tag::CallId);
            for (FarCall& c : calls) {
                if (c.call_id != call_id || !c.to_tag.empty()) continue;
                if (auto to = message::to(m)) {
                    if (auto tag = message::header::tag_param(*to)) c.to_tag = tag->into_string();
                }
            }
        },
        [&](const message::RawMessage& m) {
            static constexpr std::uint16_t kStatuses[] = {200, 200, 202, 491, 481, 486, 500, 408, 401, 180};
            const std::uint16_t status = kStatuses[s.byte() % 10];
            std::string extra;
            if (status == 401) extra += "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n";
            if (status == 200 && (s.byte() & 1)) extra += "Session-Expires: " + std::to_string(s.byte()) + ";refresher=uas\r\n";
            const bool with_sdp = status == 200 && m.method_text() == "INVITE";
            const std::string body = with_sdp ? far_sdp(100 + s.byte(), (s.byte() & 1) ? "recvonly" : "sendrecv") : "";
            if (with_sdp) extra += "Content-Type: application/sdp\r\n";
            return fuzz::far_response(m, status, extra, body);
        },
        learning);
}

// An offer body the script picks: a hold, the same session, new formats, bytes of its own, none.
std::string offer_body(Script& s, std::uint64_t& version) {
    switch (s.byte() % 6) {
        case 0: return far_sdp(++version, "sendonly");
        case 1: return far_sdp(++version, "inactive");
        case 2: return far_sdp(++version, "sendrecv");
        case 3: return far_sdp(++version, "sendrecv", "8 101");
        case 4: return std::string(s.text());
        default: return {};
    }
}

std::string sipfrag(Script& s) {
    switch (s.byte() % 5) {
        case 0: return "SIP/2.0 100 Trying\r\n";
        case 1: return "SIP/2.0 180 Ringing\r\n";
        case 2: return "SIP/2.0 200 OK\r\n";
        case 3: return "SIP/2.0 503 Service Unavailable\r\n";
        default: return std::string(s.text());
    }
}

// The agent holding three confirmed calls, and what the far end knows of them.
struct SetUp {
    FarEnd f{32, 16, {"sip:alice@192.0.2.1"}};
    std::vector<FarCall> calls;
    std::size_t branches = 0;
    std::uint64_t version = 1;

    // A branch not used before in this run.
    std::string branch(std::string_view what) { return "z9hG4bK-" + std::string(what) + std::to_string(++branches); }
};

SetUp made_set_up() {
    SetUp made;
    FarEnd& f = made.f;
    Agent& a = f.agent;
    a.referrals_enabled = true;
    std::vector<FarCall>& calls = made.calls;
    const auto now = [&] { return f.now(); };
    const auto deliver = [&](std::string_view wire) { f.deliver(wire); };
    const auto branch = [&](std::string_view what) { return made.branch(what); };
    // The far end answers nothing during the set-up, so it reads no script:
    // one that would be read from shows it did.
    const std::uint8_t unread = 0;
    Script script{&unread, 1};

    // Three confirmed calls; the first asks for session timers.
    for (int i = 0; i < 3; ++i) {
        FarCall c;
        c.from = "<sip:carol@198.51.100.7>;tag=f" + std::to_string(i);
        c.to = "<sip:alice@192.0.2.1>";
        c.call_id = "mid-" + std::to_string(i) + "@198.51.100.7";
        std::string extra = "Allow: INVITE, ACK, CANCEL, BYE, UPDATE, INFO, REFER, NOTIFY, PRACK\r\n"
                            "Content-Type: application/sdp\r\n";
        if (i == 0) extra += "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n";
        deliver(request("INVITE", c, 1, "z9hG4bK-inv" + std::to_string(i), extra, far_sdp(1, "sendrecv")));
        while (auto e = pop_event(a)) {
            if (const auto* in = std::get_if<ev::IncomingCall>(&*e)) c.handle = in->call;
        }
        (void)call::answer(a, c.handle, SharedBytes(as_bytes(kOwn)), now());
        calls.push_back(std::move(c));
        far_end(f, calls, script);
        f.answers.clear();  // the far end's answers to the set-up are dropped
        deliver(request("ACK", calls.back(), 1, branch("ack"), ""));
        while (pop_event(a)) {
        }
    }
    // Each input must start where a fresh set-up does: nothing read, no
    // answer left over, three answered calls, and nothing whose
    // records a copy would share (registrations and subscriptions).
    if (script.at != 0 || !f.answers.empty() || calls.size() != 3 || a.calls.size() != 3 ||
        !a.registrations.empty() || !a.subscriptions.empty()) {
        std::abort();
    }
    for (const FarCall& c : calls) {
        if (a.calls.count(c.handle) == 0 || c.to_tag.empty()) std::abort();
    }
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const SetUp* pristine = brenvo::fuzz::kept_set_up<SetUp>(size, made_set_up);
    if (pristine == nullptr) return 0;
    SetUp run = *pristine;
    FarEnd& f = run.f;
    Agent& a = f.agent;
    const auto now = [&] { return f.now(); };
    const auto deliver = [&](std::string_view wire) { f.deliver(wire); };

    Script script{data, size};
    std::vector<FarCall>& calls = run.calls;
    std::uint64_t& version = run.version;
    const auto branch = [&](std::string_view what) { return run.branch(what); };

    std::optional<CallHandle> reoffered;
    std::optional<CallHandle> referred;
    for (int steps = 0; steps < 64 && !script.done(); ++steps) {
        const std::uint8_t op = script.byte();
        FarCall& c = calls[script.byte() % calls.size()];
        switch (op % 14) {
            case 0: {
                const std::string body = offer_body(script, version);
                const std::string extra = body.empty() ? "" : "Content-Type: application/sdp\r\n";
                deliver(request("INVITE", c, c.next_cseq++, branch("re"), extra, body));
                break;
            }
            case 1: {
                const std::string body = offer_body(script, version);
                std::string extra = body.empty() ? "" : "Content-Type: application/sdp\r\n";
                if (script.byte() & 1) extra += "Session-Expires: " + std::to_string(script.byte() * 10) + "\r\n";
                deliver(request("UPDATE", c, c.next_cseq++, branch("up"), extra, body));
                break;
            }
            case 2: {
                const std::string body = offer_body(script, version);
                const std::string extra = "RAck: 1 1 INVITE\r\n" +
                                          std::string(body.empty() ? "" : "Content-Type: application/sdp\r\n");
                deliver(request("PRACK", c, c.next_cseq++, branch("pr"), extra, body));
                break;
            }
            case 3: {
                static constexpr std::string_view kTargets[] = {
                    "<sip:dave@198.51.100.9>",
                    "<sip:dave@198.51.100.9?Replaces=abc%40h%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>",
                    "sip:dave@198.51.100.9", "<tel:+15551234>", "<sip:dave@198.51.100.9?x=1&Replaces=q>"};
                std::string extra = "Refer-To: " + std::string(kTargets[script.byte() % 5]) + "\r\n";
                const std::uint8_t flags = script.byte();
                if (flags & 1) extra += "Refer-Sub: false\r\n";
                if (flags & 2) extra += "Referred-By: <sip:carol@198.51.100.7>\r\n";
                if (flags & 4) extra += "Referred-By: " + std::string(script.text()) + "\r\n";
                deliver(request("REFER", c, c.next_cseq++, branch("ref"), extra));
                break;
            }
            case 4: {
                const std::string extra = "Event: refer;id=" + std::to_string(script.byte() % 8) +
                                          "\r\nExpires: " + std::to_string(script.byte() * 60) + "\r\n";
                deliver(request("SUBSCRIBE", c, c.next_cseq++, branch("sub"), extra));
                break;
            }
            case 5: {
                const std::string body = sipfrag(script);
                const bool done = script.byte() & 1;
                const std::string extra = "Event: refer\r\nSubscription-State: " +
                                          std::string(done ? "terminated;reason=noresource" : "active;expires=60") +
                                          "\r\nContent-Type: message/sipfrag;version=2.0\r\n";
                deliver(request("NOTIFY", c, c.next_cseq++, branch("nt"), extra, body));
                break;
            }
            case 6: {
                static constexpr std::string_view kTypes[] = {"application/dtmf-relay", "application/dtmf",
                                                              "text/plain", "application/dtmf-relay"};
                const std::uint8_t flags = script.byte();
                std::string extra = "Content-Type: " + std::string(kTypes[flags % 4]) + "\r\n";
                if (flags & 4) extra += "Info-Package: dtmf\r\n";
                const std::string body = (flags & 8) ? std::string(script.text()) : "Signal=5\r\nDuration=160\r\n";
                deliver(request("INFO", c, c.next_cseq++, branch("info"), extra, body));
                break;
            }
            case 7: (void)call::hold(a, c.handle, now()); break;
            case 8: (void)call::resume(a, c.handle, now()); break;
            case 9: {
                const std::uint8_t how = script.byte();
                if (how & 1) {
                    (void)transfer::refer_attended(a, c.handle, calls[(how >> 1) % calls.size()].handle, now());
                } else {
                    (void)transfer::send_refer(a, c.handle, "<sip:dave@198.51.100.9>", now());
                }
                break;
            }
            case 10: (void)dtmf::send_digits(a, c.handle, script.text(), DtmfInfoFormat::DtmfRelay, 100, now()); break;
            case 11:
                // The application's word on a waiting offer or referral.
                if (reoffered) {
                    if (script.byte() & 1) {
                        (void)call::accept_session(a, *reoffered, kOwn, now());
                    } else {
                        (void)call::reject_session(a, *reoffered, static_cast<StatusCode>(script.byte() * 3), now());
                    }
                    reoffered.reset();
                }
                if (referred) {
                    if (script.byte() & 1) {
                        PlaceRequest options;
                        options.target = *uri::parse_owned("sip:dave@198.51.100.9");
                        (void)transfer::accept(a, *referred, std::nullopt, options, now());
                    } else {
                        (void)transfer::reject(a, *referred, 603, now());
                    }
                    referred.reset();
                }
                break;
            case 12: f.advance(1 + static_cast<std::uint64_t>(script.byte()) * 500); break;
            case 13:
                if (script.byte() & 1) {
                    f.deliver_answers();
                } else {
                    f.run_to_next_deadline();
                }
                break;
        }
        far_end(f, calls, script);
        while (auto e = pop_event(a)) {
            if (const auto* r = std::get_if<ev::Reoffer>(&*e)) reoffered = r->call;
            if (const auto* t = std::get_if<ev::TransferRequested>(&*e)) referred = t->call;
        }
        f.check_deadline();
    }
    return 0;
}
