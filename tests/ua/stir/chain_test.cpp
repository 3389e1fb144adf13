/*
 * Checks a signed PASSporT against a certificate bundle and a set of trust anchors, from freshness
 * through the chain to replay. Most tests start from chain_parts, a valid root, intermediate and
 * leaf, change one thing and expect either a verified result or one exact error. Depth counts up
 * from the leaf at 0, and the root is handed over as an anchor, apart from the bundle. A
 * successful check leaves a record in the ReplayCache it is given, so tests use a new cache
 * wherever an earlier success would turn the next check into a replay.
 */
#include "ua/stir/chain.h"

#include <gtest/gtest.h>

#include "ua/stir/signer.h"
#include "stir_fixture.h"

namespace brenvo::stir {
namespace {

using namespace stir_testing;

constexpr std::uint64_t kNow = 1767225600;  // 2026-01-01
// Goes into the signer when a PASSporT is made. The checks get their certificates as an argument,
// so they do not depend on what this address serves.
constexpr std::string_view kUrl = "https://cert.example.org/chain.pem";

// The root key signs itself and the intermediate, the intermediate key signs the leaf certificate,
// and the leaf key signs the PASSporT.
const Bytes kRoot = test_scalar(0x11);
const Bytes kInter = test_scalar(0x33);
const Bytes kLeaf = test_scalar(0x22);

// Unsigned descriptions, so a test can change a field before run builds and signs the
// certificates.
struct ChainParts {
    CertSpec root;
    CertSpec inter;
    CertSpec leaf;
};

// The dates nest: the leaf's period lies inside the intermediate's. Stepping one second past an
// end of the leaf therefore breaks the leaf's period alone, and the reported depth is unambiguous.
ChainParts chain_parts() {
    ChainParts p;
    p.root.subject = p.root.issuer = "root";
    p.root.subject_public = public_key_of(kRoot);
    p.root.extensions = std::vector<TestExtension>{basic_constraints(true)};
    p.inter.subject = "inter";
    p.inter.issuer = "root";
    p.inter.subject_public = public_key_of(kInter);
    p.inter.not_before = 1738368000;  // 2025-02-01
    p.inter.not_after = 1832976000;   // 2028-02-01
    // Key usage bits count from the top of the octet: 0x06 is keyCertSign (0x04) with cRLSign
    // (0x02), what an issuer needs. The leaf's 0x80 is digitalSignature.
    p.inter.extensions = std::vector<TestExtension>{basic_constraints(true), key_usage(0x06)};
    p.leaf.subject = "leaf";
    p.leaf.issuer = "inter";
    p.leaf.subject_public = public_key_of(kLeaf);
    p.leaf.not_before = 1740787200;  // 2025-03-01
    p.leaf.not_after = 1803859200;   // 2027-03-01
    // The range covers 12155551200 to 12155551299, which takes in the calling number 12155551212
    // that claims_at sets.
    p.leaf.extensions = std::vector<TestExtension>{key_usage(0x80), tn_auth_list({tn_range("12155551200", 100)})};
    return p;
}

// A failed read marks the test as failed but still returns, and the list is then empty, so the
// caller's checks would report an untrusted chain as well.
std::vector<TrustAnchor> anchors_of(const Bytes& root_der) {
    std::vector<TrustAnchor> out;
    EXPECT_TRUE(read_trust_anchors(root_der, out).has_value());
    return out;
}

// Callers mostly pass the time of the check as iat, so that freshness passes and the fault under
// test is the one reported.
PassportClaims claims_at(std::uint64_t iat) {
    PassportClaims c;
    c.orig = "12155551212";
    c.dest.tn = {"12155551213"};
    c.iat = iat;
    c.attestation = Attestation::A;
    return c;
}

// Signs the claims into an Identity field and decodes that field again, so the checks get a
// PASSporT that has been through its text form. The scalar need not match the leaf certificate,
// which is how a bad signature is produced.
Passport passport_signed_by(const Bytes& scalar, const PassportClaims& claims) {
    const auto signer = signer::create(scalar, kUrl).value();
    const std::string field = passport::sign_identity(*signer, claims).value();
    auto p = decode_passport(field, kFetchableSchemes, 60, false, nullptr);
    EXPECT_TRUE(p.has_value()) << p.error().debug();
    return *p;
}

// Writes the certificates as PEM text in the order given. The tests put the leaf first; the order
// of the others matters where two candidates share a name.
Bytes bundle_of(std::initializer_list<Bytes> certs) {
    std::string pem;
    for (const auto& c : certs) pem += to_pem(c);
    return text_bytes(pem);
}

struct ChainCase {
    const char* what;
    ChainParts parts;
    std::uint64_t now = kNow;
    std::optional<StirError> error;  // none: verified
};

// Signs with fixed keys whatever the names say, so changing an issuer name leaves the signature
// good and the name alone at fault. The cache is new on every call, which keeps the cases in a
// loop from seeing each other's PASSporTs.
Result<VerifiedPassport, StirError> run(const ChainParts& parts, std::uint64_t now, const Passport& passport) {
    const Bytes root = build_certificate(parts.root, kRoot);
    const Bytes inter = build_certificate(parts.inter, kRoot);
    const Bytes leaf = build_certificate(parts.leaf, kInter);
    ReplayCache cache;
    return check_certificate(passport, bundle_of({leaf, inter}), anchors_of(root), now, cache, RequestKey{"a\nb\n1", 1});
}

TEST(StirChainCheck, DatesAtEachDepthAndBothInclusiveEnds) {
    const auto base = chain_parts();
    struct Case {
        std::uint64_t now;
        std::optional<StirError> error;
    };
    const Case cases[] = {
        {base.leaf.not_before, std::nullopt},
        {base.leaf.not_before - 1, StirError::at_depth(StirError::Kind::NotYetValid, 0)},
        {base.leaf.not_after, std::nullopt},
        {base.leaf.not_after + 1, StirError::at_depth(StirError::Kind::Expired, 0)},
    };
    for (const auto& c : cases) {
        // The iat moves with the case's clock. With a fixed one, a check years away would stop at
        // staleness before reaching the dates.
        const auto r = run(base, c.now, passport_signed_by(kLeaf, claims_at(c.now)));
        // Stops the test on a mismatch, because the next line reads error() and a verified result
        // has none.
        ASSERT_EQ(r.has_value(), !c.error.has_value()) << c.now << " " << (r ? "" : r.error().debug());
        if (c.error) { EXPECT_EQ(r.error(), *c.error); }
    }
    // The intermediate's own ends, with a leaf that outlives it.
    ChainParts wide = base;
    // The leaf now runs from 2025 to 2035, past both ends of the intermediate's 2025-02-01 to
    // 2028-02-01, so a date fault here has to be at depth 1.
    wide.leaf.not_before = 1735689600;
    wide.leaf.not_after = 2051222400;
    const Case inter_cases[] = {
        {wide.inter.not_before, std::nullopt},
        {wide.inter.not_before - 1, StirError::at_depth(StirError::Kind::NotYetValid, 1)},
        {wide.inter.not_after, std::nullopt},
        {wide.inter.not_after + 1, StirError::at_depth(StirError::Kind::Expired, 1)},
    };
    for (const auto& c : inter_cases) {
        const auto r = run(wide, c.now, passport_signed_by(kLeaf, claims_at(c.now)));
        ASSERT_EQ(r.has_value(), !c.error.has_value()) << c.now << " " << (r ? "" : r.error().debug());
        if (c.error) { EXPECT_EQ(r.error(), *c.error); }
    }
    // Anchors are a name and a key: an expired root still anchors.
    ChainParts old_root = base;
    // The root ends one second into 2025, a year before kNow.
    old_root.root.not_after = 1735689601;
    EXPECT_TRUE(run(old_root, kNow, passport_signed_by(kLeaf, claims_at(kNow))).has_value());
}

TEST(StirChainCheck, FitnessOfEachCertificateForItsPlace) {
    // The depth names the certificate at fault: 0 for the leaf, 1 for the intermediate.
    const auto chain_error = [](ChainReason r, std::uint64_t d) { return StirError::of(ChainError{r, d}); };
    std::vector<ChainCase> cases;
    cases.push_back({"valid", chain_parts(), kNow, std::nullopt});
    {
        ChainCase c{"intermediate without basicConstraints", chain_parts(), kNow, std::nullopt};
        // Key usage still allows signing certificates, so the missing basicConstraints is the one
        // thing left to object to.
        c.parts.inter.extensions = std::vector<TestExtension>{key_usage(0x06)};
        c.error = chain_error(ChainReason::IssuerNotCa, 1);
        cases.push_back(c);
    }
    {
        ChainCase c{"intermediate with cA false", chain_parts(), kNow, std::nullopt};
        c.parts.inter.extensions = std::vector<TestExtension>{basic_constraints(false)};
        c.error = chain_error(ChainReason::IssuerNotCa, 1);
        cases.push_back(c);
    }
    {
        ChainCase c{"intermediate without keyCertSign", chain_parts(), kNow, std::nullopt};
        c.parts.inter.extensions = std::vector<TestExtension>{basic_constraints(true), key_usage(0x80)};
        c.error = chain_error(ChainReason::KeyUsageForbids, 1);
        cases.push_back(c);
    }
    {
        ChainCase c{"intermediate pathLen 0 at depth 1 passes", chain_parts(), kNow, std::nullopt};
        // A limit of 0 allows no intermediates below, and at depth 1 there are none. This
        // intermediate also has no key usage, so leaving that extension out forbids nothing.
        c.parts.inter.extensions = std::vector<TestExtension>{basic_constraints(true, 0)};
        cases.push_back(c);
    }
    {
        ChainCase c{"leaf with only keyCertSign", chain_parts(), kNow, std::nullopt};
        // The number is covered, so the missing digitalSignature bit is what makes the leaf unfit
        // to sign a PASSporT.
        c.parts.leaf.extensions = std::vector<TestExtension>{key_usage(0x04), tn_auth_list({tn_one("12155551212")})};
        c.error = chain_error(ChainReason::KeyUsageForbids, 0);
        cases.push_back(c);
    }
    {
        ChainCase c{"leaf with two TNAuthLists", chain_parts(), kNow, std::nullopt};
        // Either list would cover the number on its own; having the extension twice is the fault.
        c.parts.leaf.extensions =
            std::vector<TestExtension>{tn_auth_list({tn_one("12155551212")}), tn_auth_list({tn_one("12155551212")})};
        c.error = chain_error(ChainReason::DuplicateExtension, 0);
        cases.push_back(c);
    }
    {
        ChainCase c{"unknown critical extension in the intermediate", chain_parts(), kNow, std::nullopt};
        // The same unknown extension passes in the next case, where it is not critical. The
        // critical flag decides.
        c.parts.inter.extensions->push_back({{0x2A, 0x03, 0x04}, true, tlv(0x05, {})});
        c.error = chain_error(ChainReason::UnrecognisedCriticalExtension, 1);
        cases.push_back(c);
    }
    {
        ChainCase c{"unknown non-critical extension", chain_parts(), kNow, std::nullopt};
        c.parts.leaf.extensions->push_back({{0x2A, 0x03, 0x04}, false, tlv(0x05, {})});
        cases.push_back(c);
    }
    {
        ChainCase c{"a critical TNAuthList is recognised", chain_parts(), kNow, std::nullopt};
        c.parts.leaf.extensions = std::vector<TestExtension>{tn_auth_list({tn_one("12155551212")}, true)};
        cases.push_back(c);
    }
    {
        ChainCase c{"unreadable TNAuthList in the intermediate", chain_parts(), kNow, std::nullopt};
        // The entry uses a primitive 0x80 tag with bare text where the syntax wraps a string in a
        // constructed one. The leaf's own list is good, yet the unreadable one in the intermediate
        // fails the chain.
        c.parts.inter.extensions->push_back({oid::kTnAuthList, false, tlv(0x30, tlv(0x80, text_bytes("1")))});
        c.error = chain_error(ChainReason::UnreadableExtension, 1);
        cases.push_back(c);
    }
    {
        ChainCase c{"basicConstraints with a negative pathLen", chain_parts(), kNow, std::nullopt};
        // The pathLen content is FF, which as a signed INTEGER is -1. cA is true, so the negative
        // limit is the fault.
        c.parts.inter.extensions = std::vector<TestExtension>{{oid::kBasicConstraints, true, tlv(0x30, cat({tlv(0x01, {0xFF}), tlv(0x02, {0xFF})}))}};
        c.error = chain_error(ChainReason::UnreadableExtension, 1);
        cases.push_back(c);
    }
    {
        ChainCase c{"keyUsage of 17 bits", chain_parts(), kNow, std::nullopt};
        // Three octets less 7 unused bits leave 17 bits. The first bit, digitalSignature, is set,
        // so a reader that ignored the length would have accepted this leaf.
        c.parts.leaf.extensions = std::vector<TestExtension>{{oid::kKeyUsage, false, tlv(0x03, {0x07, 0x80, 0x00, 0x80})}};
        c.error = chain_error(ChainReason::UnreadableExtension, 0);
        cases.push_back(c);
    }
    {
        ChainCase c{"leaf without TNAuthList", chain_parts(), kNow, std::nullopt};
        // A leaf without the list forms a good chain but has authority over no number, so the
        // error is about the number and carries no depth.
        c.parts.leaf.extensions = std::vector<TestExtension>{key_usage(0x80)};
        c.error = StirError::of(StirError::Kind::NumberNotCovered);
        cases.push_back(c);
    }
    {
        ChainCase c{"TNAuthList that covers another number", chain_parts(), kNow, std::nullopt};
        // Covers the called number, 12155551213, and names a service provider code. Neither counts
        // for the calling number 12155551212.
        c.parts.leaf.extensions = std::vector<TestExtension>{tn_auth_list({tn_one("12155551213"), tn_spc("1234")})};
        c.error = StirError::of(StirError::Kind::NumberNotCovered);
        cases.push_back(c);
    }
    {
        ChainCase c{"leaf signed with SHA-384", chain_parts(), kNow, std::nullopt};
        c.parts.leaf.algorithm = kEcdsaSha384;
        c.error = chain_error(ChainReason::UnsupportedAlgorithm, 0);
        cases.push_back(c);
    }
    {
        ChainCase c{"intermediate whose issuer matches no anchor", chain_parts(), kNow, std::nullopt};
        // The root key still signs this intermediate, but no anchor is called "elsewhere", so the
        // search finds no issuer and the signature cannot help.
        c.parts.inter.issuer = "elsewhere";
        c.error = StirError::of(StirError::Kind::Untrusted);
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        const auto r = run(c.parts, c.now, passport_signed_by(kLeaf, claims_at(c.now)));
        ASSERT_EQ(r.has_value(), !c.error.has_value()) << c.what << " " << (r ? "" : r.error().debug());
        if (c.error) { EXPECT_EQ(r.error(), *c.error) << c.what << " " << r.error().debug(); }
    }
}

TEST(StirChainCheck, PathLengthCountsIntermediatesBelow) {
    // root -> i1 (pathLen 0) -> i2 -> leaf: i1 at depth 2 has one intermediate below.
    auto p = chain_parts();
    // Both intermediates start from the same valid description. The lower one keeps the name
    // "inter" and its key, so the leaf needs no change; the upper one takes over the link to the
    // root with a key of its own.
    CertSpec i1 = p.inter;
    i1.subject = "i1";
    i1.extensions = std::vector<TestExtension>{basic_constraints(true, 0)};
    CertSpec i2 = p.inter;
    i2.subject = "inter";
    i2.issuer = "i1";
    const Bytes s1 = test_scalar(0x44);
    i1.subject_public = public_key_of(s1);
    const Bytes c_i1 = build_certificate(i1, kRoot);
    const Bytes c_i2 = build_certificate(i2, s1);
    const Bytes leaf = build_certificate(p.leaf, kInter);
    ReplayCache cache;
    // From the leaf up the depths are 0, 1 and 2. The certificate at depth 2 allows 0
    // intermediates below it and has 1, so the error names depth 2; the same limit passed at depth
    // 1 in the fitness cases.
    const auto r = check_certificate(passport_signed_by(kLeaf, claims_at(kNow)), bundle_of({leaf, c_i2, c_i1}),
                                     anchors_of(build_certificate(p.root, kRoot)), kNow, cache, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StirError::of(ChainError{ChainReason::PathTooLong, 2}));
}

TEST(StirChainCheck, GreedySearchSkipsCandidatesThatFail) {
    auto p = chain_parts();
    // A second "inter" with an RSA-looking key on another curve, before the right one.
    CertSpec decoy = p.inter;
    // Has the right name and the right key bytes, but its algorithm names a curve other than
    // P-256, so it can be picked by name and then fails when its key is needed.
    decoy.spki = tlv(0x30, cat({tlv(0x30, cat({tlv(0x06, oid::kEcPublicKey), tlv(0x06, {0x2B, 0x81, 0x04, 0x00, 0x22})})),
                               tlv(0x03, cat({{0x00}, public_key_of(kInter)}))}));
    const Bytes decoy_der = build_certificate(decoy, kRoot);
    const Bytes inter = build_certificate(p.inter, kRoot);
    const Bytes leaf = build_certificate(p.leaf, kInter);
    const Bytes root = build_certificate(p.root, kRoot);
    const auto anchors = anchors_of(root);
    const Passport passport = passport_signed_by(kLeaf, claims_at(kNow));
    ReplayCache cache;
    // The decoy comes first in the bundle, so this passes only if the search goes on to the second
    // certificate with the same name.
    EXPECT_TRUE(check_certificate(passport, bundle_of({leaf, decoy_der, inter}), anchors, kNow, cache, {}).has_value());
    ReplayCache fresh;
    // When no later candidate succeeds, the failure of the one that was tried is reported, not a
    // plain Untrusted. The cache is new because the success above has already recorded this
    // PASSporT.
    const auto only_decoy = check_certificate(passport, bundle_of({leaf, decoy_der}), anchors, kNow, fresh, {});
    ASSERT_FALSE(only_decoy.has_value());
    EXPECT_EQ(only_decoy.error(), StirError::of(ChainError{ChainReason::UnsupportedAlgorithm, 1}));
    // A leaf issued by the anchor itself, the root also in the bundle: the anchor ends it.
    CertSpec direct = p.leaf;
    // The leaf key is unchanged, so the same PASSporT still verifies while the chain shrinks to
    // one certificate under the anchor.
    direct.issuer = "root";
    ReplayCache third;
    EXPECT_TRUE(check_certificate(passport, bundle_of({build_certificate(direct, kRoot), root}), anchors, kNow, third, {}).has_value());
    // With no anchors at all, the chain has nowhere to end.
    ReplayCache fourth;
    EXPECT_EQ(check_certificate(passport, bundle_of({leaf, inter}), {}, kNow, fourth, {}).error(),
              StirError::of(StirError::Kind::Untrusted));
}

TEST(StirChainCheck, OrderOfTheChecks) {
    const auto p = chain_parts();
    const Bytes bundle = bundle_of({build_certificate(p.leaf, kInter), build_certificate(p.inter, kRoot)});
    const auto anchors = anchors_of(build_certificate(p.root, kRoot));
    // Sharing one cache is harmless here: one check succeeds, and its iat of kNow - 60 is not used
    // again.
    ReplayCache cache;
    // Stale whatever the certificate.
    const auto stale = check_certificate(passport_signed_by(kLeaf, claims_at(kNow - 61)), text_bytes("junk"), anchors,
                                         kNow, cache, {});
    EXPECT_EQ(stale.error(), StirError::stale_of(StaleKind::IatNow, 0, kNow - 61, kNow));
    const auto edge = check_certificate(passport_signed_by(kLeaf, claims_at(kNow - 60)), bundle, anchors, kNow, cache, {});
    EXPECT_TRUE(edge.has_value());
    // Signed by another key: the chain is fine, the PASSporT is not.
    const auto other = check_certificate(passport_signed_by(kInter, claims_at(kNow)), bundle, anchors, kNow, cache, {});
    EXPECT_EQ(other.error(), StirError::of(StirError::Kind::BadSignature));
    const auto unreadable = check_certificate(passport_signed_by(kLeaf, claims_at(kNow)), text_bytes("junk"), anchors,
                                              kNow, cache, {});
    EXPECT_EQ(unreadable.error(), StirError::of(BadIdentityInfo::NoCertificate));
    Bytes eleven;
    // Plain DER certificates set end to end, without PEM. The copies are identical and still count
    // towards the limit.
    for (int i = 0; i < 11; ++i) eleven = cat({eleven, build_certificate(p.leaf, kInter)});
    EXPECT_EQ(check_certificate(passport_signed_by(kLeaf, claims_at(kNow)), eleven, anchors, kNow, cache, {}).error(),
              StirError::of(BadIdentityInfo::TooManyCertificates));
    // One byte over 256 KiB of spaces. It holds no certificate either, so TooLarge shows that the
    // size is checked before the content.
    EXPECT_EQ(check_certificate(passport_signed_by(kLeaf, claims_at(kNow)), Bytes(262145, ' '), anchors, kNow, cache, {}).error(),
              StirError::of(BadIdentityInfo::TooLarge));
    // The PEM wrapping is sound but holds three bytes: 0x30, a length of 1 and one stray byte.
    // Something was found, so the answer is Unreadable and not NoCertificate.
    EXPECT_EQ(check_certificate(passport_signed_by(kLeaf, claims_at(kNow)), bundle_of({text_bytes("0\x01x")}), anchors,
                                kNow, cache, {}).error(),
              StirError::of(BadIdentityInfo::Unreadable));
}

TEST(ReplayCache, SamePassportForAnotherRequestIsAReplay) {
    const auto p = chain_parts();
    const Bytes bundle = bundle_of({build_certificate(p.leaf, kInter), build_certificate(p.inter, kRoot)});
    const auto anchors = anchors_of(build_certificate(p.root, kRoot));
    const Passport passport = passport_signed_by(kLeaf, claims_at(kNow));
    ReplayCache cache;
    // The key pairs the request's text with an account number, and the cases below vary one half
    // at a time.
    const RequestKey first{"call-1\ntag\n1", 1};
    ASSERT_TRUE(check_certificate(passport, bundle, anchors, kNow, cache, first).has_value());
    // The PASSporT is still fresh and its chain is good, so the different request text alone makes
    // this a replay.
    const auto again = check_certificate(passport, bundle, anchors, kNow, cache, RequestKey{"call-2\ntag\n1", 1});
    EXPECT_EQ(again.error(), StirError::stale_of(StaleKind::Replayed, 0, kNow, kNow));
    EXPECT_EQ(again.error().message(), fmt::format("the PASSporT of iat {} was already verified", kNow));
    // The same INVITE reaching another account passes; the same account twice does not.
    EXPECT_TRUE(check_certificate(passport, bundle, anchors, kNow, cache, RequestKey{first.text, 2}).has_value());
    // Unlike the exact repeat of a pair that follows a success here, a new account number made a
    // pair of its own; once recorded, that pair is refused.
    EXPECT_FALSE(check_certificate(passport, bundle, anchors, kNow, cache, RequestKey{first.text, 2}).has_value());
    // No account is a value of its own: once, then it too has been seen.
    EXPECT_TRUE(check_certificate(passport, bundle, anchors, kNow, cache, RequestKey{first.text, std::nullopt}).has_value());
    EXPECT_FALSE(check_certificate(passport, bundle, anchors, kNow, cache, RequestKey{first.text, std::nullopt}).has_value());
    // Without a request text nothing can be told apart: a replay.
    EXPECT_FALSE(check_certificate(passport, bundle, anchors, kNow, cache, RequestKey{std::nullopt, 9}).has_value());
    // Three pairs were accepted: accounts 1 and 2 and no account, all with the first text. The
    // refused checks added nothing.
    EXPECT_EQ(cache.size(), 3u);
    // It ages out once now passes iat plus the window.
    EXPECT_FALSE(check_certificate(passport, bundle, anchors, kNow + 60, cache, RequestKey{"call-3", 1}).has_value());
    // Asks the cache directly, where true means a replay and false means new. At kNow + 60 the
    // entry above still counted; at kNow + 61 a different request is taken as new.
    ReplayCache aged;
    ASSERT_TRUE(aged.check_and_add(passport, first, kNow) == false);
    EXPECT_FALSE(aged.check_and_add(passport, RequestKey{"other", 1}, kNow + 61));  // aged out: not a replay
}

TEST(ReplayCache, MirroredSignatureIsAReplay) {
    // Regression: s and n - s both verify, so comparing raw signatures let a captured PASSporT through again.
    const auto p = chain_parts();
    const Bytes bundle = bundle_of({build_certificate(p.leaf, kInter), build_certificate(p.inter, kRoot)});
    const auto anchors = anchors_of(build_certificate(p.root, kRoot));
    const Passport passport = passport_signed_by(kLeaf, claims_at(kNow));
    Passport mirrored = passport;
    // The order n of the P-256 group, most significant byte first, the same byte order as the
    // signature.
    static const Bytes kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    int borrow = 0;
    // Subtracts s from n byte by byte, starting at the last. The signature is r in bytes 0 to 31
    // and s in 32 to 63, so r is left alone. If the last byte of s is 0x60, then 81 - 96 gives
    // -15: 241 is stored and 1 is borrowed from the next byte. Since s is below n, no borrow is
    // left at the end.
    for (int i = 31; i >= 0; --i) {
        const int d = kOrder[static_cast<std::size_t>(i)] - passport.signature[32 + static_cast<std::size_t>(i)] - borrow;
        borrow = d < 0;
        mirrored.signature[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    // n is odd, so n - s can never equal s; a match would mean the subtraction above did nothing.
    ASSERT_NE(mirrored.signature, passport.signature);
    ReplayCache cache;
    ASSERT_TRUE(check_certificate(passport, bundle, anchors, kNow, cache, RequestKey{"call-1", 1}).has_value());
    // The cache has to recognise the PASSporT although half of its signature bytes differ.
    const auto replay = check_certificate(mirrored, bundle, anchors, kNow, cache, RequestKey{"call-2", 1});
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error().stale, StaleKind::Replayed);
    // High s on its own still verifies.
    ReplayCache fresh;
    // Passing with an empty cache shows that the refusal above came from the replay record and not
    // from the signature check.
    EXPECT_TRUE(check_certificate(mirrored, bundle, anchors, kNow, fresh, RequestKey{"call-2", 1}).has_value());
}

TEST(StirTrustAnchors, ReadsPemAndDerAndRefusesWhatIsNotP256) {
    const auto p = chain_parts();
    const Bytes root = build_certificate(p.root, kRoot);
    const Bytes inter = build_certificate(p.inter, kRoot);
    std::vector<TrustAnchor> out;
    // The value returned is how many anchors this call added, while the list keeps growing: 2 and
    // then 1 make 3. The intermediate is taken although the root issued it, so an anchor need not
    // be self-issued.
    EXPECT_EQ(read_trust_anchors(cat({root, inter}), out).value(), 2u);
    EXPECT_EQ(read_trust_anchors(bundle_of({root}), out).value(), 1u);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].key, public_key_of(kRoot));
    CertSpec rsa = p.root;
    // An RSA key identifier with a placeholder key: readable as a certificate, but not a key an
    // anchor can hold.
    rsa.spki = tlv(0x30, cat({tlv(0x30, cat({tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}), tlv(0x05, {})})),
                             tlv(0x03, {0x00, 0x30, 0x00})}));
    std::vector<TrustAnchor> none;
    // The good root comes first and the RSA one second, so a reader that appended as it went would
    // leave one anchor behind.
    const auto refused = read_trust_anchors(cat({root, build_certificate(rsa, kRoot)}), none);
    EXPECT_EQ(refused.error(), TrustAnchorError::NotP256);
    EXPECT_TRUE(none.empty());  // nothing of a failed call
    EXPECT_EQ(message(refused.error()), "trust anchor key is not P-256");
    // Text with no certificate in it is told apart from a PEM block that is present but cannot be
    // decoded, which the next line tries with a single byte.
    EXPECT_EQ(read_trust_anchors(text_bytes("nothing here"), none).error(), TrustAnchorError::NoAnchor);
    EXPECT_EQ(read_trust_anchors(bundle_of({text_bytes("0")}), none).error(), TrustAnchorError::Unreadable);
}

}  // namespace
}  // namespace brenvo::stir
