#include <gtest/gtest.h>

#include <fmt/core.h>

#include "stir_peer.h"
#include "ua/stir/chain.h"
#include "ua/stir/signer.h"
#include "ua/stir/stir_fixture.h"

namespace brenvo::stir {
namespace {

using namespace stir_testing;
using stir_peer::ScratchDir;

constexpr std::uint64_t kNow = 1767225600;  // 2026-01-01
const Bytes kRoot = test_scalar(0x11);
const Bytes kInter = test_scalar(0x33);
const Bytes kLeaf = test_scalar(0x22);
const Bytes kStranger = test_scalar(0x55);

struct Chain {
    CertSpec root;
    CertSpec inter;
    CertSpec leaf;
    std::vector<std::pair<CertSpec, Bytes>> extra;  // further bundle certificates and their signing keys, after inter
};

Chain base_chain() {
    Chain c;
    c.root.subject = c.root.issuer = "root";
    c.root.subject_public = public_key_of(kRoot);
    c.root.extensions = std::vector<TestExtension>{basic_constraints(true)};
    c.inter.subject = "inter";
    c.inter.issuer = "root";
    c.inter.subject_public = public_key_of(kInter);
    c.inter.extensions = std::vector<TestExtension>{basic_constraints(true), key_usage(0x06)};
    c.leaf.issuer = "inter";
    c.leaf.subject_public = public_key_of(kLeaf);
    c.leaf.extensions = std::vector<TestExtension>{key_usage(0x80), tn_auth_list({tn_one("12155551212")})};
    return c;
}

struct Case {
    const char* what;
    Chain chain;
    bool ours;        // our verdict: valid
    bool openssl;     // openssl verify: OK
    const char* why;  // the reason when they differ
};

TEST(StirChainOpenssl, VerdictsAgreeWithOpensslVerifyOrDifferForAKnownReason) {
    if (!stir_peer::have_program(BRENVO_OPENSSL_TOOL)) GTEST_SKIP() << "the openssl tool is not installed";
    std::vector<Case> cases;
    cases.push_back({"valid", base_chain(), true, true, ""});
    {
        Chain c = base_chain();
        c.leaf.not_after = kNow - 1;
        cases.push_back({"leaf expired", c, false, false, ""});
    }
    {
        Chain c = base_chain();
        c.inter.not_before = kNow + 1;
        cases.push_back({"intermediate not yet valid", c, false, false, ""});
    }
    {
        Chain c = base_chain();
        c.inter.extensions = std::vector<TestExtension>{key_usage(0x06)};
        cases.push_back({"intermediate without basicConstraints", c, false, false, ""});
    }
    {
        Chain c = base_chain();
        c.leaf.issuer = "nobody";
        cases.push_back({"unknown issuer", c, false, false, ""});
    }
    {
        Chain c = base_chain();
        c.root.not_after = kNow - 1;
        cases.push_back({"expired anchor", c, true, false, "anchors are a name and a key; their dates are not checked"});
    }
    {
        Chain c = base_chain();
        c.leaf.extensions = std::vector<TestExtension>{tn_auth_list({tn_one("12155551212")}, true)};
        cases.push_back({"critical TNAuthList", c, true, false, "TNAuthList is recognised here, unknown to openssl"});
    }
    {
        Chain c = base_chain();
        c.leaf.extensions = std::vector<TestExtension>{key_usage(0x04), tn_auth_list({tn_one("12155551212")})};
        cases.push_back({"leaf without digitalSignature", c, false, true,
                         "the leaf signs the PASSporT, so it needs digitalSignature; openssl checks no purpose by default"});
    }
    {
        // Two intermediates named "inter" with the leaf's issuing key; the first
        // comes from a stranger. We take the first that verifies and do not go
        // back; openssl 3.0 without key identifiers takes the same dead end.
        Chain c = base_chain();
        CertSpec dead_end = c.inter;
        dead_end.issuer = "stranger";
        c.extra.push_back({c.inter, kRoot});
        c.inter = dead_end;
        cases.push_back({"a dead end before the right intermediate", c, false, false, ""});
    }
    ScratchDir dir;
    int n = 0;
    for (const auto& c : cases) {
        const Bytes root = build_certificate(c.chain.root, kRoot);
        const Bytes inter = build_certificate(c.chain.inter, c.chain.inter.issuer == "stranger" ? kStranger : kRoot);
        const Bytes leaf = build_certificate(c.chain.leaf, kInter);
        std::string untrusted = to_pem(inter);
        for (const auto& [spec, key] : c.chain.extra) untrusted += to_pem(build_certificate(spec, key));
        const std::string tag = std::to_string(n++);
        const std::string root_file = dir.write("root" + tag + ".pem", to_pem(root));
        const std::string inter_file = dir.write("inter" + tag + ".pem", untrusted);
        const std::string leaf_file = dir.write("leaf" + tag + ".pem", to_pem(leaf));
        const std::string out = test::run_output(fmt::format("{} verify -attime {} -CAfile {} -untrusted {} {} 2>&1",
                                                             BRENVO_OPENSSL_TOOL, kNow, root_file, inter_file, leaf_file));
        const bool openssl_ok = out == leaf_file + ": OK\n";

        std::vector<TrustAnchor> anchors;
        ASSERT_TRUE(read_trust_anchors(root, anchors).has_value());
        PassportClaims claims;
        claims.orig = "12155551212";
        claims.dest.tn = {"12155551213"};
        claims.iat = kNow;
        const auto field = passport::sign_identity(*signer::create(kLeaf, "https://a.example/c").value(), claims).value();
        const auto passport = decode_passport(field, kFetchableSchemes, 60, false, nullptr).value();
        ReplayCache cache;
        const auto ours = check_certificate(passport, text_bytes(to_pem(leaf) + untrusted), anchors, kNow, cache, {});

        EXPECT_EQ(openssl_ok, c.openssl) << c.what << ": " << out;
        EXPECT_EQ(ours.has_value(), c.ours) << c.what << ": " << (ours ? "valid" : ours.error().message());
        if (c.ours != c.openssl) { EXPECT_STRNE(c.why, "") << c.what; }
    }
}

}  // namespace
}  // namespace brenvo::stir
