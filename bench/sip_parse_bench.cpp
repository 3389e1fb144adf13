// SIP message parsing: ours (parse, then the readings a transaction layer makes)
// against sofia-sip and libosip2 on the same bytes, in messages per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>

#include "core/message/parser.h"
#include "core/message/typed.h"
#include "core/message/validate.h"
#include "sip_messages.h"

namespace {

using namespace brenvo::message;

constexpr std::string_view kInvite = brenvo::bench::kInvite;


// The registrar's 200 OK to a REGISTER.
constexpr std::string_view kRegisterOk =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bKnashds7;received=192.0.2.4;rport=5060\r\n"
    "To: Bob <sip:bob@biloxi.example.com>;tag=2493k59kd\r\n"
    "From: Bob <sip:bob@biloxi.example.com>;tag=456248\r\n"
    "Call-ID: 843817637684230@998sdasdh09\r\n"
    "CSeq: 1826 REGISTER\r\n"
    "Contact: <sip:bob@192.0.2.4;transport=udp>;expires=3600\r\n"
    "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\n"
    "Server: Registrar/1.0\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// A REGISTER answering a digest challenge.
constexpr std::string_view kRegisterAuth =
    "REGISTER sip:registrar.biloxi.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP bobspc.biloxi.example.com:5060;branch=z9hG4bKnashds7;rport\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.example.com>\r\n"
    "From: Bob <sip:bob@biloxi.example.com>;tag=456248\r\n"
    "Call-ID: 843817637684230@998sdasdh09\r\n"
    "CSeq: 1827 REGISTER\r\n"
    "Contact: <sip:bob@192.0.2.4;transport=udp>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-AABBCCDDEEFF>\"\r\n"
    "Authorization: Digest username=\"bob\", realm=\"biloxi.example.com\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"sip:registrar.biloxi.example.com\", "
    "response=\"245f23415f11432b3434341c022\", algorithm=MD5, cnonce=\"0a4f113b\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001\r\n"
    "Expires: 7200\r\n"
    "User-Agent: Softphone/4.2.1\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The benchmark argument indexes this array and kNames alike, so the two must keep the same order
// and length, and the DenseRange(0, 2) registrations must cover the same three rows.
constexpr std::string_view kMessages[] = {kInvite, kRegisterOk, kRegisterAuth};
constexpr const char* kNames[] = {"invite_sdp", "register_200", "register_auth"};

// Called after the timed loop, when iterations() holds the final count. kIsRate makes the library
// divide that count by the elapsed time, and the byte total is iterations times message length.
void count(benchmark::State& state, std::string_view message) {
    state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
    state.SetLabel(kNames[state.range(0)]);
}

// The readings a client transaction makes of a response before handing it on.
bool read_response(const RawMessage& m) {
    // Only the topmost Via is read, since that is the one a client put there itself and whose
    // branch ties the response to its transaction. A missing Via, or one without a branch, fails
    // the reading.
    HeaderElements vias(m, HeaderName::Tag::Via);
    const auto top = next_header_element(vias);
    if (!top) return false;
    const auto via = header::parse_via(*top);
    if (!via || !header::via_branch(*via)) return false;
    if (!transaction_method(m) || !call_id(m) || !from(m) || !to(m)) return false;
    auto contact = contacts(m);
    if (!contact) return false;
    // The contacts result can hold something other than a list of elements, in which case there is
    // nothing to walk and the response still passes.
    if (auto* walk = std::get_if<HeaderElements>(&*contact)) {
        // Two layers of result are tested here: an empty na ends the walk, while a present na
        // holding no value is an element that failed to parse. For register_200 the walk meets one
        // contact, with expires=3600.
        while (auto na = next_name_addr(*walk)) {
            if (!*na || !header::contact_expires(**na)) return false;
        }
    }
    return true;
}

void BM_Brenvo(benchmark::State& state) {
    const std::string_view message = kMessages[state.range(0)];
    const auto bytes = brenvo::as_bytes(message);
    std::vector<HeaderSpan> spans;  // reused from message to message, as the endpoint does
    // The longest of the three messages has 13 header lines, so 32 reserved spans leave room to
    // spare and keep vector growth out of the timing.
    spans.reserve(32);
    for (auto _ : state) {
        const auto m = parse(bytes, spans);
        if (!m) {
            state.SkipWithError("parse failed");
            return;
        }
        // The two requests take validate_request and the 200 OK takes read_response, so the three
        // rows don't all time the same readings after the parse.
        const bool ok = m->is_request() ? validate_request(*m).has_value() : read_response(*m);
        if (!ok) {
            state.SkipWithError("validation failed");
            return;
        }
        benchmark::DoNotOptimize(ok);
    }
    count(state, message);
}

// The parse alone, to tell the parser's share from the readings'.
void BM_BrenvoParseOnly(benchmark::State& state) {
    const std::string_view message = kMessages[state.range(0)];
    const auto bytes = brenvo::as_bytes(message);
    std::vector<HeaderSpan> spans;
    spans.reserve(32);
    for (auto _ : state) {
        const auto m = parse(bytes, spans);
        if (!m) {
            state.SkipWithError("parse failed");
            return;
        }
        // Handing a value taken from the parsed message to DoNotOptimize keeps the compiler from
        // dropping a parse whose result is otherwise unused.
        benchmark::DoNotOptimize(m->body_end());
    }
    count(state, message);
}

// Making and destroying the message are both timed, because sofia-sip needs a new msg_t for each
// message and its memory goes with it.
void BM_SofiaSip(benchmark::State& state) {
    const std::string_view message = kMessages[state.range(0)];
    msg_mclass_t const* mclass = sip_default_mclass();
    for (auto _ : state) {
        msg_t* msg = msg_make(mclass, 0, message.data(), static_cast<ssize_t>(message.size()));
        const sip_t* sip = msg ? sip_object(msg) : nullptr;
        // sip_error is set when sofia-sip met a malformed part, so a message that came back but is
        // damaged also counts as refused. The message is destroyed before the early return, as the
        // loop's own msg_destroy is not reached.
        if (sip == nullptr || sip->sip_error != nullptr || sip->sip_call_id == nullptr) {
            if (msg) msg_destroy(msg);
            state.SkipWithError("sofia-sip refused the message");
            return;
        }
        benchmark::DoNotOptimize(sip);
        msg_destroy(msg);
    }
    count(state, message);
}

void BM_Osip2(benchmark::State& state) {
    // libosip2 needs its parser tables set up before the first parse. A function-local static does
    // that once, however many times the library calls this function for its three arguments and
    // trial runs.
    static const int initialised = parser_init();
    benchmark::DoNotOptimize(initialised);
    const std::string_view message = kMessages[state.range(0)];
    for (auto _ : state) {
        osip_message_t* sip = nullptr;
        // Each message gets its own structure, so allocating and freeing it is part of the
        // measured time, as it is for sofia-sip above.
        if (osip_message_init(&sip) != 0) {
            state.SkipWithError("osip_message_init failed");
            return;
        }
        const int rc = osip_message_parse(sip, message.data(), message.size());
        if (rc != 0) {
            osip_message_free(sip);
            state.SkipWithError("libosip2 refused the message");
            return;
        }
        benchmark::DoNotOptimize(sip);
        osip_message_free(sip);
    }
    count(state, message);
}

// Arguments 0 to 2 select the rows of kMessages; a fourth message would need a wider range on all
// four registrations.
BENCHMARK(BM_Brenvo)->DenseRange(0, 2)->ArgName("message");
BENCHMARK(BM_BrenvoParseOnly)->DenseRange(0, 2)->ArgName("message");
BENCHMARK(BM_SofiaSip)->DenseRange(0, 2)->ArgName("message");
BENCHMARK(BM_Osip2)->DenseRange(0, 2)->ArgName("message");

}  // namespace
