// The verification flow over the landed endpoint, before the call logic exists:
// a driver plays the call side (it keeps each INVITE's server transaction,
// answers CertificateWanted from a bundle or lets the wait run out, and sends
// real responses through respond_invite), sipp calls in with Identity fields
// made by us and by secsipidx, and sipp and tshark see the response codes.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "../sip_harness.h"
#include "stir_peer.h"
#include "ua/stir/signer.h"
#include "ua/stir/stir_fixture.h"
#include "ua/stir/verify.h"

namespace brenvo::stir {
namespace {

using namespace brenvo::test::sip;
using namespace stir_testing;

constexpr std::string_view kUrl = "https://cert.example.org/chain.pem";
const Bytes kRootKey = test_scalar(0x11);
const Bytes kLeafKey = test_scalar(0x22);

struct DriverChain {
    Bytes bundle;
    std::vector<TrustAnchor> anchors;
};

DriverChain driver_chain() {
    CertSpec root;
    root.subject = root.issuer = "root";
    root.subject_public = public_key_of(kRootKey);
    root.extensions = std::vector<TestExtension>{basic_constraints(true)};
    CertSpec leaf;
    leaf.issuer = "root";
    leaf.subject_public = public_key_of(kLeafKey);
    leaf.not_before = 1735689600;
    leaf.not_after = 2524607999;
    leaf.extensions = std::vector<TestExtension>{tn_auth_list({tn_one("12155551212")})};
    DriverChain c;
    c.bundle = text_bytes(to_pem(build_certificate(leaf, kRootKey)));
    (void)read_trust_anchors(build_certificate(root, kRootKey), c.anchors);
    return c;
}

// The call side over the endpoint: one call per incoming INVITE.
class EndpointCallSide : public CallSide {
public:
    explicit EndpointCallSide(Harness& h) : h_(h) {}

    std::vector<std::string> events;
    std::map<CallId, endpoint::SlotHandle> invites;
    std::optional<std::uint16_t> answer_let_through;  // how the driver answers a call let through

    void queue_certificate_wanted(CallId call, std::string_view url) override {
        events.push_back(fmt::format("CertificateWanted {}", url));
        wanted.push_back(call);
    }
    void queue_caller_verified(CallId, std::optional<std::uint32_t>, const SharedInvite&, const SharedVerdict& v) override {
        events.push_back(fmt::format("CallerVerified {}", v->failure ? name(*v->failure) : "Valid"));
    }
    void queue_incoming_call(CallId call, std::optional<std::uint32_t>) override {
        events.push_back("IncomingCall");
        if (answer_let_through) respond(call, *answer_let_through, "Busy Here", h_.now());
    }
    void replace_identity(CallId, const SharedVerdict&) override {}
    bool has_unanswered_invite(CallId call) override { return invites.contains(call); }
    void respond(CallId call, std::uint16_t code, std::string_view reason, Instant now) override {
        auto found = invites.find(call);
        if (found == invites.end()) return;
        builder::ResponseSpec spec(message::StatusCode{code});
        spec.reason_phrase = std::string(reason);
        (void)h_.ep().respond_invite(found->second, spec, now);
        invites.erase(found);
    }
    void end_call(CallId, std::uint16_t code, Instant) override { events.push_back(fmt::format("End {}", code)); }
    void pump_endpoint(Instant) override { h_.flush(); }

    std::vector<CallId> wanted;

private:
    Harness& h_;
};

std::string uac_invite_with(std::string_view identity_lines) {
    return std::string(R"(  <send retrans="500">
    <![CDATA[
      INVITE sip:12155551213@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:+12155551212@[local_ip]:[local_port]>;tag=[pid]-[call_number]
      To: <sip:12155551213@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:sipp@[local_ip]:[local_port]>
)") + std::string(identity_lines) +
           R"(      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";
}

std::string expect_final(std::uint16_t code) {
    return fmt::format("  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"{}\"/>\n", code) +
           sipp_ack("<sip:+12155551212@[local_ip]:[local_port]>;tag=[pid]-[call_number]", false);
}

std::string our_identity(std::uint64_t iat) {
    PassportClaims claims;
    claims.orig = "12155551212";
    claims.dest.tn = {"12155551213"};
    claims.iat = iat;
    claims.attestation = Attestation::A;
    return passport::sign_identity(*signer::create(kLeafKey, kUrl).value(), claims).value();
}

enum class Hand { Bundle, Nothing, Wait, Junk };

struct DriverCase {
    const char* what;
    std::string identity_lines;
    StirVerificationMode mode;
    Hand hand;
    std::uint16_t code;  // what sipp must receive
    std::vector<std::string> events;
};

void run_case(const DriverCase& c, const DriverChain& chain, std::uint64_t unix_now, std::uint16_t port) {
    SCOPED_TRACE(c.what);
    Harness h;
    VerificationState state;
    StirConfig config;
    config.anchors = chain.anchors;
    config.certificate_wait = Duration::from_millis(300);
    state.install_config(config);
    state.set_wall_clock(unix_now, h.now());
    EndpointCallSide side(h);
    side.answer_let_through = 486;
    CallId next_call = 1;
    h.on_event = [&](Harness& self, const endpoint::EndpointEvent& e) {
        if (const auto* invite = std::get_if<endpoint::event::IncomingInvite>(&e)) {
            const CallId call = next_call++;
            side.invites[call] = invite->transaction;
            auto shared = std::make_shared<const message::RawMessage>(message::to_shared(invite->request));
            start_verification(state, side, call, shared, ReceivingAccount{1, c.mode}, std::nullopt, self.now());
        }
    };
    std::string why;
    auto capture = LoopbackCapture::start(fmt::format("stir{}", port), fmt::format("udp port {}", port), why);
    Sipp sipp("stir", Sipp::Options(sipp_scenario("stir", uac_invite_with(c.identity_lines) + expect_final(c.code)), port,
                                    Protocol::Udp, h.local));
    ASSERT_TRUE(sipp.started());
    h.run(8000, [&] {
        for (CallId call : side.wanted) {
            switch (c.hand) {
                case Hand::Bundle: (void)take_certificate(state, side, call, ByteView(chain.bundle), h.now()); break;
                case Hand::Nothing: (void)take_certificate(state, side, call, std::nullopt, h.now()); break;
                case Hand::Junk: (void)take_certificate(state, side, call, as_bytes(std::string_view("junk")), h.now()); break;
                case Hand::Wait: break;
            }
        }
        if (c.hand != Hand::Wait) side.wanted.clear();
        if (auto due = state.next_deadline(); due && *due <= h.now()) {
            expire_waits(state, side, h.now());
            h.flush();
        }
        return sipp.exit_code().has_value();
    });
    EXPECT_EQ(sipp.wait(3000), 0) << sipp.errors();
    EXPECT_EQ(side.events, c.events);
    if (capture) {
        // sipp has already checked that the one final response it got is c.code; on
        // the wire no other response may have gone out. The capture may end before
        // its last frames reach the file, so what it holds is checked, not its length.
        for (const auto& [at, line] : capture->sip_messages()) {
            if (line.rfind("SIP/2.0 ", 0) != 0) continue;
            const bool expected = line.rfind("SIP/2.0 100 ", 0) == 0 ||
                                  line.rfind(fmt::format("SIP/2.0 {} ", c.code), 0) == 0;
            EXPECT_TRUE(expected) << "on the wire: " << line;
        }
    } else {
        std::cerr << "no wire check: " << why << "\n";
    }
}

TEST(StirSippDriver, RefuseModeSendsTheResponseOfEachVerdict) {
    if (sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    const DriverChain chain = driver_chain();
    const auto unix_now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::string good = "      Identity: " + our_identity(unix_now) + "\n";
    const auto refuse = StirVerificationMode::Refuse;
    const std::vector<DriverCase> cases = {
        {"no Identity", "", refuse, Hand::Wait, 428, {"CallerVerified NoIdentity", "End 428"}},
        {"malformed", "      Identity: a.b=c;info=<https://a/>\n", refuse, Hand::Wait, 438, {"CallerVerified Malformed", "End 438"}},
        {"wait runs out", good, refuse, Hand::Wait, 436,
         {fmt::format("CertificateWanted {}", kUrl), "CallerVerified CertificateUnavailable", "End 436"}},
        {"nothing handed back", good, refuse, Hand::Nothing, 436,
         {fmt::format("CertificateWanted {}", kUrl), "CallerVerified CertificateUnavailable", "End 436"}},
        {"stale", "      Identity: " + our_identity(unix_now - 3600) + "\n", refuse, Hand::Bundle, 403,
         {fmt::format("CertificateWanted {}", kUrl), "CallerVerified Stale", "End 403"}},
        {"valid, let through", good, refuse, Hand::Bundle, 486,
         {fmt::format("CertificateWanted {}", kUrl), "CallerVerified Valid", "IncomingCall"}},
        {"report mode, unreadable certificate", good, StirVerificationMode::Report, Hand::Junk, 486,
         {fmt::format("CertificateWanted {}", kUrl), "CallerVerified CertificateUnreadable", "IncomingCall"}},
    };
    std::uint16_t port = static_cast<std::uint16_t>(25060 + (::getpid() % 500) * 10);
    for (const auto& c : cases) run_case(c, chain, unix_now, port++);
}

TEST(StirSippDriver, SecsipidxFieldsAreVerifiedThroughTheEndpoint) {
    if (sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    if (!stir_peer::have_program(BRENVO_SECSIPIDX)) GTEST_SKIP() << "secsipidx is not installed";
    // secsipidx signs with the leaf key of the driver's chain.
    stir_peer::ScratchDir dir;
    // SEC1 DER of the leaf scalar, for secsipidx's key file.
    const Bytes sec1 = tlv(0x30, cat({der_integer({1}), tlv(0x04, kLeafKey), tlv(0xA0, tlv(0x06, oid::kPrime256v1))}));
    std::string pem = "-----BEGIN EC PRIVATE KEY-----\n" + base64_encode(sec1) + "\n-----END EC PRIVATE KEY-----\n";
    const std::string key = dir.write("leaf.pem", pem);
    const std::string field = test::run_output(fmt::format(
        "{} -sign-full -fprvkey {} -orig-tn 12155551212 -dest-tn 12155551213 -attest B -x5u {} 2>&1", BRENVO_SECSIPIDX,
        key, kUrl));
    ASSERT_EQ(field.rfind("eyJ", 0), 0u) << field;
    const std::string identity = "      Identity: " + field.substr(0, field.find('\n')) + "\n";
    const DriverChain chain = driver_chain();
    const auto unix_now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint16_t port = static_cast<std::uint16_t>(25055 + (::getpid() % 500) * 10);
    run_case({"secsipidx, valid", identity, StirVerificationMode::Refuse, Hand::Bundle, 486,
              {fmt::format("CertificateWanted {}", kUrl), "CallerVerified Valid", "IncomingCall"}},
             chain, unix_now, port);
}

}  // namespace
}  // namespace brenvo::stir
