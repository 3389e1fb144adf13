/*
 * Tests caller verification from the mapping of errors to verdicts up to the whole flow of an
 * incoming INVITE. The flow tests pass an INVITE to start_verification, which either settles the
 * call at once or asks for the certificate; take_certificate or expire_waits then ends the wait.
 * VerificationState keeps the waits, the wall clock, the configuration and the replay record
 * between those calls, so a wait has to be open before a certificate is taken. RecordingCallSide
 * logs what is asked of the call logic, and the flow tests compare that log, order included.
 */
#include "ua/stir/verify.h"

#include <gtest/gtest.h>

#include "core/message/parser.h"
#include "ua/stir/signer.h"
#include "stir_fixture.h"

namespace brenvo::stir {
namespace {

using namespace stir_testing;

// Issue time of the test passports and, through configured_state, the verifier's wall clock at
// kT0; keeping the two equal is what makes a passport fresh.
constexpr std::uint64_t kUnixNow = 1767225600;  // 2026-01-01
constexpr std::string_view kUrl = "https://cert.example.org/chain.pem";
// Signs both certificates of test_chain; the root's own certificate then becomes the trust anchor.
const Bytes kRootKey = test_scalar(0x11);
// Its public half goes into the leaf certificate and the key itself signs the passports, so both
// uses must stay on one key or the signature no longer verifies.
const Bytes kLeafKey = test_scalar(0x22);

// Records what the verification asks of the call logic, in order.
class RecordingCallSide : public CallSide {
public:
    // Tests compare the list as a whole, so a changed order or an extra request fails them.
    std::vector<std::string> events;
    SharedVerdict verdict;
    // Filled by replace_identity, which logs no event; null after a verdict therefore shows that
    // no identity record was replaced.
    SharedVerdict identity_verdict;
    // Set to false to stand for an INVITE that already has its final response, which makes a
    // refusal skip Respond.
    bool unanswered = true;

    void queue_certificate_wanted(CallId call, std::string_view url) override {
        events.push_back(fmt::format("CertificateWanted {} {}", call, url));
    }
    void queue_caller_verified(CallId call, std::optional<std::uint32_t>, const SharedInvite&,
                               const SharedVerdict& v) override {
        verdict = v;
        events.push_back(fmt::format("CallerVerified {}", call));
    }
    void queue_incoming_call(CallId call, std::optional<std::uint32_t>) override {
        events.push_back(fmt::format("IncomingCall {}", call));
    }
    void replace_identity(CallId, const SharedVerdict& v) override { identity_verdict = v; }
    bool has_unanswered_invite(CallId) override { return unanswered; }
    void respond(CallId call, std::uint16_t code, std::string_view reason, Instant) override {
        events.push_back(fmt::format("Respond {} {} {}", call, code, reason));
    }
    void end_call(CallId call, std::uint16_t code, Instant) override {
        events.push_back(fmt::format("End {} {}", call, code));
    }
    void pump_endpoint(Instant) override { events.push_back("Pump"); }
};

struct ParsedInvite {
    std::string text;
    std::vector<message::HeaderSpan> spans;
};

// The Call-ID carries the length of extra_headers, so INVITEs whose extra fields differ in length
// count as different requests; with none it is call-0. Extra fields must bring their own CRLF,
// because Content-Length follows them directly.
SharedInvite invite_with(std::string_view extra_headers, std::string_view to = "<tel:+1-215-555-1213>",
                         std::string_view ruri = "tel:+12155551213") {
    const std::string text = fmt::format(
        "INVITE {} SIP/2.0\r\nVia: SIP/2.0/UDP a.example;branch=z9hG4bK1\r\nFrom: <sip:+12155551212@a.example>;tag=ft\r\n"
        "To: {}\r\nCall-ID: call-{}\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\n{}Content-Length: 0\r\n\r\n",
        ruri, to, extra_headers.size(), extra_headers);
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(as_bytes(text), spans);
    EXPECT_TRUE(parsed.has_value()) << text;
    return std::make_shared<const message::RawMessage>(message::to_shared(*parsed));
}

struct Chain {
    // PEM text of the leaf alone, handed over as the fetched certificate. The root is not in it
    // and has to come from the anchors.
    Bytes bundle;
    std::vector<TrustAnchor> anchors;
};

// Builds a two-level chain in which the root signs itself and the leaf. The leaf's issuer has to
// equal the root's subject to link them, and the leaf's one number has to equal the orig claim of
// signed_identity for a call to verify.
Chain test_chain() {
    CertSpec root;
    root.subject = root.issuer = "root";
    root.subject_public = public_key_of(kRootKey);
    root.extensions = std::vector<TestExtension>{basic_constraints(true)};
    CertSpec leaf;
    leaf.issuer = "root";
    leaf.subject_public = public_key_of(kLeafKey);
    leaf.extensions = std::vector<TestExtension>{tn_auth_list({tn_one("12155551212")})};
    Chain c;
    const std::string pem = to_pem(build_certificate(leaf, kRootKey));
    c.bundle = text_bytes(pem);
    EXPECT_TRUE(read_trust_anchors(build_certificate(root, kRootKey), c.anchors).has_value());
    return c;
}

// The orig claim, the From number of invite_with and the number in the leaf certificate are the
// same 12155551212; changing one alone breaks the flows that expect a valid caller. In the same
// way dest_tn has to match the called number of the INVITE.
std::string signed_identity(std::uint64_t iat, std::string_view dest_tn = "12155551213") {
    PassportClaims claims;
    claims.orig = "12155551212";
    claims.dest = passport::dest_for_number(dest_tn);
    claims.iat = iat;
    claims.attestation = Attestation::B;
    return passport::sign_identity(*signer::create(kLeafKey, kUrl).value(), claims).value();
}

VerificationState configured_state(const Chain& chain) {
    VerificationState state;
    StirConfig config;
    config.anchors = chain.anchors;
    state.install_config(config);
    // Ties the clock to 1000 ms, the same instant as kT0, so the wall time at kT0 is exactly
    // kUnixNow. Moving one without the other shifts the age of the passports.
    state.set_wall_clock(kUnixNow, Instant::from_millis(1000));
    return state;
}

const Instant kT0 = Instant::from_millis(1000);

TEST(StirVerdict, EachErrorHasItsClassAndResponse) {
    struct Case {
        StirError error;
        VerificationOutcome outcome;
        VerificationFailure failure;
        std::uint16_t code;
        std::string_view reason;
    };
    using O = VerificationOutcome;
    using F = VerificationFailure;
    // Only a missing or unsupported passport counts as Absent; the other errors here are Invalid.
    // Codes and failures do not pair one to one: 437 serves an unsupported algorithm as well as an
    // untrusted or broken chain, and a certificate that is not valid yet is reported as Expired.
    const Case cases[] = {
        {StirError::of(StirError::Kind::NoIdentity), O::Absent, F::NoIdentity, 428, "Use Identity Header"},
        {StirError::of(StirError::Kind::UnsupportedPpt), O::Absent, F::UnsupportedPpt, 428, "Use Supported PASSporT Format"},
        {StirError::of(MalformedIdentity::Syntax), O::Invalid, F::Malformed, 438, "Invalid Identity Header"},
        {StirError::of(StirError::Kind::UnsupportedAlgorithm), O::Invalid, F::UnsupportedAlgorithm, 437, "Unsupported Credential"},
        {StirError::stale_of(StaleKind::Replayed, 0, 1, 2), O::Invalid, F::Stale, 403, "Stale Date"},
        {StirError::of(BadIdentityInfo::NotFetched), O::Invalid, F::CertificateUnavailable, 436, "Bad Identity Info"},
        {StirError::of(BadIdentityInfo::SchemeNotFetched), O::Invalid, F::CertificateUnreadable, 436, "Bad Identity Info"},
        {StirError::of(StirError::Kind::Untrusted), O::Invalid, F::Untrusted, 437, "Unsupported Credential"},
        {StirError::at_depth(StirError::Kind::NotYetValid, 1), O::Invalid, F::Expired, 437, "Unsupported Credential"},
        {StirError::of(ChainError{ChainReason::PathTooLong, 2}), O::Invalid, F::InvalidChain, 437, "Unsupported Credential"},
        {StirError::of(StirError::Kind::BadSignature), O::Invalid, F::BadSignature, 438, "Invalid Identity Header"},
        {StirError::of(StirError::Kind::NumberNotCovered), O::Invalid, F::NumberNotCovered, 438, "Invalid Identity Header"},
    };
    for (const auto& c : cases) {
        const auto v = make_verdict(c.error, {});
        EXPECT_EQ(v.outcome, c.outcome) << c.error.debug();
        EXPECT_EQ(v.failure, c.failure) << c.error.debug();
        EXPECT_EQ(v.response, (StirResponse{c.code, std::string(c.reason)})) << c.error.debug();
        EXPECT_EQ(v.detail, c.error.message());
        EXPECT_FALSE(v.certificate_url.has_value());
    }
    EXPECT_EQ(make_verdict(StirError::at_depth(StirError::Kind::NotYetValid, 1), {}).detail,
              "the certificate at depth 1 is not valid yet");
}

TEST(StirVerdict, ValidPassportsAreMatchedWithTheRequest) {
    VerifiedPassport v;
    v.orig = "12155551212";
    // Two lists: the numbers, empty here, and then the URIs.
    v.dest = {{}, {"sip:Bob@Example.com;user=phone"}};
    v.certificate_url = std::string(kUrl);
    v.attestation = Attestation::A;
    v.origid = Origid{0xAB};
    // The calling number agrees with the passport, so only the called party can fail: the passport
    // names a URI and the request a number.
    const RequestParties tel{{{RequestDestination::Kind::Tn, "12155551213"}}, "12155551212"};
    const auto dest = make_verdict(v, tel);
    EXPECT_EQ(dest.failure, VerificationFailure::DestMismatch);
    EXPECT_EQ(dest.response->code, 438);
    EXPECT_EQ(dest.certificate_url, kUrl);
    // The attestation of a passport that does not fit the request is withheld, though its
    // certificate URL is still given.
    EXPECT_FALSE(dest.attestation.has_value());
    EXPECT_EQ(dest.detail, "a PASSporT signed for another called party: signed for uri sip:Bob@Example.com;user=phone, "
                           "the request is for tn 12155551213");
    // Neither party fits here, and the text names the calling number: it is judged before the
    // called party.
    const auto none = make_verdict(v, RequestParties{{}, std::nullopt});
    EXPECT_EQ(none.detail, "a PASSporT signed for another calling number: signed for tn 12155551212, the request is from no number");
    const auto other = make_verdict(v, RequestParties{{}, "19995550000"});
    EXPECT_EQ(other.detail,
              "a PASSporT signed for another calling number: signed for tn 12155551212, the request is from tn 19995550000");
    const auto empty = make_verdict(v, RequestParties{{}, "12155551212"});
    EXPECT_EQ(empty.detail, "a PASSporT signed for another called party: signed for uri sip:Bob@Example.com;user=phone, "
                            "the request is for no called party");
    const auto ok = make_verdict(v, RequestParties{{{RequestDestination::Kind::Uri, "sip:bob@example.com"}}, "12155551212"});
    EXPECT_EQ(ok.outcome, VerificationOutcome::Valid);
    EXPECT_FALSE(ok.response.has_value());
    EXPECT_EQ(ok.attestation, Attestation::A);
    EXPECT_EQ(ok.orig, "12155551212");
    // Only the first octet, 0xAB, was set; the other fifteen are zero, and the text groups them as
    // a UUID.
    EXPECT_EQ(ok.origid, "ab000000-0000-0000-0000-000000000000");
}

TEST(StirRequestParties, DestinationsInOrderWithoutRepeats) {
    const auto invite =
        invite_with("", "<sip:+1-215-555-1213@example.com;user=phone>", "sip:12155551213@example.com");
    const auto d = request_destinations_of(*invite);
    // The separators go from the number but stay in the URI, and the user=phone parameter falls
    // away. The digits 12155551213 occur in To and in the request URI, yet the number is listed
    // once.
    const std::vector<RequestDestination> want = {{RequestDestination::Kind::Tn, "12155551213"},
                                                  {RequestDestination::Kind::Uri, "sip:+1-215-555-1213@example.com"},
                                                  {RequestDestination::Kind::Uri, "sip:12155551213@example.com"}};
    EXPECT_EQ(d, want);
    // The first asserted identity holds no number, so the second decides, ahead of the From field.
    EXPECT_EQ(request_orig_of(*invite, std::vector<std::string>{"sip:alice@a.example", "tel:+1-999-555-0000"}),
              "19995550000");
    // An empty list of asserted identities falls back to the number in From.
    EXPECT_EQ(request_orig_of(*invite, std::vector<std::string>{}), "12155551212");
    // The key joins Call-ID, From tag and CSeq number with line feeds; call-0 is what invite_with
    // writes without extra fields.
    EXPECT_EQ(request_key_text(*invite), fmt::format("call-0\nft\n1"));
}

TEST(StirVerstat, OnlyTheUriOfATrustedIdentityCounts) {
    // Regression: the first "verstat=" anywhere, display name included, let the caller set the network's verdict.
    const std::string_view forged = "\"verstat=TN-Validation-Passed\" <sip:+12155551212;verstat=TN-Validation-Failed@a.example>";
    EXPECT_EQ(read_verstat(forged, true), (Verstat{Verstat::Kind::Failed, {}}));
    // The same text gives nothing when the second argument says the identity is not trusted.
    EXPECT_FALSE(read_verstat(forged, false).has_value());
    // Parameter name and value are both compared without regard to case.
    EXPECT_EQ(read_verstat("<tel:+12155551212;VERSTAT=no-tn-validation>", true), (Verstat{Verstat::Kind::NotValidated, {}}));
    EXPECT_EQ(read_verstat("<sip:+1215@a.example;verstat=TN-Validation-Passed>", true), (Verstat{Verstat::Kind::Passed, {}}));
    // The value ends at the question mark, where the URI's headers begin, and a word that is not
    // known is kept as text.
    EXPECT_EQ(read_verstat("<sip:1@a.example;verstat=Odd?x=1>", true), (Verstat{Verstat::Kind::Other, "Odd"}));
    EXPECT_FALSE(read_verstat("<sip:1@a.example;verstat=>", true).has_value());
    EXPECT_FALSE(read_verstat("\"verstat=TN-Validation-Passed\" <sip:1@a.example>", true).has_value());
}

TEST(StirVerificationMode, ConfigValues) {
    EXPECT_EQ(verification_mode(0).value(), StirVerificationMode::Report);
    EXPECT_EQ(verification_mode(1).value(), StirVerificationMode::Off);
    EXPECT_EQ(verification_mode(2).value(), StirVerificationMode::Report);
    EXPECT_EQ(verification_mode(3).value(), StirVerificationMode::Refuse);
    EXPECT_EQ(verification_mode(4).error(),
              "stir_verification is 4, and it is 0 for the default, 1 for off, 2 to report or 3 to refuse what does not verify");
}

TEST(StirVerificationFlow, ReportModeWithoutAnchorsLetsTheCallThrough) {
    VerificationState state;
    // Without trust anchors no chain could verify, so report mode neither asks for the certificate
    // nor gives a verdict, although the INVITE carries a signed field.
    state.install_config(StirConfig{});
    RecordingCallSide side;
    start_verification(state, side, 7, invite_with("Identity: " + signed_identity(kUnixNow) + "\r\n"),
                       ReceivingAccount{1, StirVerificationMode::Report}, std::nullopt, kT0);
    EXPECT_EQ(side.events, std::vector<std::string>{"IncomingCall 7"});
}

TEST(StirVerificationFlow, RefuseModeWithoutAnyConfiguration) {
    VerificationState state;  // brenvo_stack_stir never called
    RecordingCallSide side;
    start_verification(state, side, 1, invite_with(""), ReceivingAccount{1, StirVerificationMode::Refuse}, std::nullopt, kT0);
    // The verdict is queued before the response and the end of the call, so the reason is out
    // before the call is gone.
    EXPECT_EQ(side.events, (std::vector<std::string>{"CallerVerified 1", "Respond 1 428 Use Identity Header", "End 1 428"}));
    EXPECT_TRUE(side.verdict->refused);
    EXPECT_EQ(side.verdict->detail, "no Identity header field");

    RecordingCallSide waiting;
    // Unlike report mode, refuse mode asks for the certificate even when no anchors are installed.
    start_verification(state, waiting, 2, invite_with("Identity: " + signed_identity(kUnixNow) + "\r\n"),
                       ReceivingAccount{1, StirVerificationMode::Refuse}, std::nullopt, kT0);
    EXPECT_EQ(waiting.events, (std::vector<std::string>{fmt::format("CertificateWanted 2 {}", kUrl)}));
    EXPECT_EQ(state.next_deadline(), kT0.saturating_add(Duration::from_millis(4000)));
    // The wait lasts 4000 ms. At 3999 ms nothing more is logged; at 4000 ms the call is refused,
    // so the deadline itself already counts as run out.
    expire_waits(state, waiting, kT0.saturating_add(Duration::from_millis(3999)));
    EXPECT_EQ(waiting.events.size(), 1u);
    expire_waits(state, waiting, kT0.saturating_add(Duration::from_millis(4000)));
    EXPECT_EQ(waiting.events.back(), "End 2 436");
    EXPECT_EQ(waiting.verdict->failure, VerificationFailure::CertificateUnavailable);
    EXPECT_EQ(waiting.verdict->detail, "bad identity info: the certificate could not be fetched");
    EXPECT_FALSE(state.next_deadline().has_value());
    // The expired wait was removed, so a certificate that arrives late finds no call and cannot
    // bring it back.
    EXPECT_EQ(take_certificate(state, waiting, 2, std::nullopt, kT0).error(), "no such call");
}

TEST(StirVerificationFlow, ReportModeEventsComeInOrderAndAValidCallerPasses) {
    const Chain chain = test_chain();
    VerificationState state = configured_state(chain);
    RecordingCallSide side;
    // An empty list, unlike std::nullopt, goes with a call that has an identity record, so
    // replace_identity gets the verdict as well.
    start_verification(state, side, 3, invite_with("Identity: " + signed_identity(kUnixNow) + "\r\n"),
                       ReceivingAccount{1, StirVerificationMode::Report}, std::vector<std::string>{}, kT0);
    ASSERT_TRUE(take_certificate(state, side, 3, ByteView(chain.bundle), kT0).has_value());
    // IncomingCall is held back until the verdict is out. The pump comes with take_certificate;
    // the expiry further down logs none.
    EXPECT_EQ(side.events, (std::vector<std::string>{fmt::format("CertificateWanted 3 {}", kUrl), "CallerVerified 3",
                                                     "IncomingCall 3", "Pump"}));
    ASSERT_TRUE(side.verdict);
    EXPECT_EQ(side.verdict->outcome, VerificationOutcome::Valid) << side.verdict->debug();
    EXPECT_EQ(side.verdict->attestation, Attestation::B);
    EXPECT_EQ(side.identity_verdict, side.verdict);  // the call's identity record carries it
    // The first certificate closed the wait, so a second one for the same call is refused.
    EXPECT_EQ(take_certificate(state, side, 3, ByteView(chain.bundle), kT0).error(), "no such call");

    // The wait runs out in report mode: the verdict, then the call.
    RecordingCallSide late;
    start_verification(state, late, 4, invite_with("Identity: " + signed_identity(kUnixNow) + "\r\n"),
                       ReceivingAccount{1, StirVerificationMode::Report}, std::nullopt, kT0);
    expire_waits(state, late, kT0.saturating_add(Duration::from_secs(4)));
    EXPECT_EQ(late.events, (std::vector<std::string>{fmt::format("CertificateWanted 4 {}", kUrl), "CallerVerified 4",
                                                     "IncomingCall 4"}));
    EXPECT_FALSE(late.identity_verdict);  // no caller-identity record to replace
}

TEST(StirVerificationFlow, WhichIdentityFieldIsUsed) {
    const Chain chain = test_chain();
    VerificationState state = configured_state(chain);
    const std::string good = signed_identity(kUnixNow);
    // Swaps the value of the last ppt parameter for div and leaves the token and the parameters
    // before it alone; ppt has to come last for this to hold.
    const std::string div = good.substr(0, good.rfind(";ppt=")) + ";ppt=div";
    struct Case {
        std::string headers;
        std::optional<VerificationFailure> failure;  // none: a certificate is asked for
        std::string_view detail;
    };
    // One usable field is enough: an unsupported or unreadable field ahead of it is passed over.
    // When none is usable, the malformed field's error is reported ahead of the unsupported
    // extension.
    const Case cases[] = {
        {"Identity: " + div + "\r\nIdentity: " + good + "\r\n", std::nullopt, ""},
        {"Identity: " + div + "\r\n", VerificationFailure::UnsupportedPpt, "unsupported PASSporT extension"},
        {"Identity: x\r\nIdentity: " + good + "\r\n", std::nullopt, ""},
        {"Identity: a.b.c\r\nIdentity: " + div + "\r\nIdentity: ..;x\r\n", VerificationFailure::Malformed,
         "bad identity info: no info parameter"},
        {"Identity: " + signed_identity(kUnixNow + 61) + "\r\n", std::nullopt, ""},  // freshness waits for the certificate
    };
    for (const auto& c : cases) {
        RecordingCallSide side;
        start_verification(state, side, 9, invite_with(c.headers), ReceivingAccount{1, StirVerificationMode::Refuse},
                           std::nullopt, kT0);
        if (!c.failure) {
            EXPECT_EQ(side.events.front().rfind("CertificateWanted", 0), 0u) << c.headers;
            // The cases share call 9, so the wait this one opened must not reach the next.
            state.drop(9);
            continue;
        }
        ASSERT_TRUE(side.verdict) << c.headers;
        EXPECT_EQ(side.verdict->detail, c.detail) << c.headers;
    }
    EXPECT_EQ(make_verdict(StirError::of(BadIdentityInfo::NoInfo), {}).failure, VerificationFailure::CertificateUnreadable);
}

TEST(StirVerificationFlow, MirroredSignatureInANewInviteIsRefusedAsStale) {
    // Regression: a captured PASSporT with s replaced by n - s was taken as new by the replay cache.
    const Chain chain = test_chain();
    VerificationState state = configured_state(chain);
    const std::string field = signed_identity(kUnixNow);
    RecordingCallSide first;
    start_verification(state, first, 1, invite_with("Identity: " + field + "\r\n"),
                       ReceivingAccount{1, StirVerificationMode::Refuse}, std::nullopt, kT0);
    // This pass has to verify fully, as it is what enters the passport in the replay cache.
    ASSERT_TRUE(take_certificate(state, first, 1, ByteView(chain.bundle), kT0).has_value());
    ASSERT_EQ(first.verdict->outcome, VerificationOutcome::Valid) << first.verdict->debug();

    // Mirror s in the signature text.
    const std::size_t sig_end = field.find(';');
    const std::size_t sig_start = field.rfind('.', sig_end) + 1;
    auto sig = base64url_decode_unpadded(field.substr(sig_start, sig_end - sig_start)).value();
    Es256Signature rs{};
    // The first 32 bytes are r and the last 32 are s.
    std::copy(sig.begin(), sig.end(), rs.begin());
    // Gives the signature with the smaller of s and n - s, so getting rs back unchanged means s
    // was already the low one.
    const Es256Signature low = es256_low_s(rs);
    Es256Signature mirrored = rs;
    if (low == rs) {  // s was low: n - s is the high twin
        static const Bytes kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                     0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
        int borrow = 0;
        // Subtracts s from n by bytes, the least significant at index 31 first, and carries the
        // borrow upward. Were the last byte of s 0x60, then 0x51 - 0x60 gives -15, stored as 241
        // with a borrow of 1 for the next byte.
        for (int i = 31; i >= 0; --i) {
            const int d = kOrder[static_cast<std::size_t>(i)] - rs[32 + static_cast<std::size_t>(i)] - borrow;
            borrow = d < 0;
            mirrored[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
        }
    } else {
        mirrored = low;
    }
    const std::string replayed = field.substr(0, sig_start) + base64url_encode(mirrored) + field.substr(sig_end);
    RecordingCallSide second;
    // X-New makes the extra fields ten characters longer, which changes the Call-ID: this is a new
    // request and not a repeat of the first INVITE.
    start_verification(state, second, 2, invite_with("Identity: " + replayed + "\r\nX-New: 1\r\n"),
                       ReceivingAccount{1, StirVerificationMode::Refuse}, std::nullopt, kT0);
    ASSERT_TRUE(take_certificate(state, second, 2, ByteView(chain.bundle), kT0).has_value());
    // Stale and not BadSignature: (r, n - s) verifies under the same key as (r, s), so it takes
    // the replay check, which treats both forms as one, to stop it.
    EXPECT_EQ(second.verdict->failure, VerificationFailure::Stale) << second.verdict->debug();
    EXPECT_EQ(second.verdict->detail, fmt::format("the PASSporT of iat {} was already verified", kUnixNow));
    EXPECT_EQ(second.events, (std::vector<std::string>{fmt::format("CertificateWanted 2 {}", kUrl), "CallerVerified 2",
                                                       "Respond 2 403 Stale Date", "End 2 403", "Pump"}));
}

TEST(StirVerificationFlow, RefusalOfAnAnsweredInviteStillEndsTheCall) {
    VerificationState state;
    RecordingCallSide side;
    side.unanswered = false;
    start_verification(state, side, 5, invite_with(""), ReceivingAccount{1, StirVerificationMode::Refuse}, std::nullopt, kT0);
    // Respond is missing because there is no open INVITE to answer; End still carries the code
    // 428.
    EXPECT_EQ(side.events, (std::vector<std::string>{"CallerVerified 5", "End 5 428"}));
}

TEST(StirWallClock, AdvancesByWholeSecondsAndSaturates) {
    VerificationState state;
    // Reads zero until a wall clock has been set.
    EXPECT_EQ(state.wall_clock(kT0), 0u);
    state.set_wall_clock(100, kT0);
    // 1999 ms past the anchor holds one whole second, so 100 becomes 101.
    EXPECT_EQ(state.wall_clock(kT0.saturating_add(Duration::from_millis(1999))), 101u);
    EXPECT_EQ(state.wall_clock(Instant::from_millis(0)), 100u);  // a reading before the anchor
    state.set_wall_clock(UINT64_MAX - 1, kT0);
    // Adding ten seconds would wrap round to 8; the clock stops at the largest value instead.
    EXPECT_EQ(state.wall_clock(kT0.saturating_add(Duration::from_secs(10))), UINT64_MAX);
}

}  // namespace
}  // namespace brenvo::stir
