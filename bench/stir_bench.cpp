// Caller verification against floors measured in the same binary: the whole
// certificate check of a three-certificate chain against the three ECDSA
// verifications and the digest it cannot avoid, signing against the bare
// deterministic signature, and decoding one Identity header field.
#include <benchmark/benchmark.h>

#include "../tests/ua/stir/stir_fixture.h"
#include "ua/stir/chain.h"
#include "ua/stir/signer.h"

namespace {

using namespace brenvo;
using namespace brenvo::stir;
using namespace brenvo::stir::stir_testing;

// Serves both as the claims' iat and as the time passed to check_certificate, so the passport has
// age zero on every run and the result does not depend on the wall clock.
constexpr std::uint64_t kNow = 1767225600;
constexpr std::string_view kUrl = "https://cert.example.org/chain.pem";

// The bundle holds the leaf and then the intermediate as PEM text. The root is absent from it and
// reaches the check only through the anchors.
struct BenchChain {
    Bytes bundle;
    std::vector<TrustAnchor> anchors;
    std::string field;
    Passport passport;
};

// Built once, on the first call, and shared from then on. Callers fetch it before their timing
// loop, so key derivation and signing are not measured.
const BenchChain& bench_chain() {
    static const BenchChain chain = [] {
        const Bytes root_key = test_scalar(0x11), inter_key = test_scalar(0x33), leaf_key = test_scalar(0x22);
        CertSpec root;
        root.subject = root.issuer = "root";
        root.subject_public = public_key_of(root_key);
        root.extensions = std::vector<TestExtension>{basic_constraints(true)};
        CertSpec inter;
        inter.subject = "inter";
        inter.issuer = "root";
        inter.subject_public = public_key_of(inter_key);
        inter.extensions = std::vector<TestExtension>{basic_constraints(true), key_usage(0x06)};
        CertSpec leaf;
        leaf.issuer = "inter";
        leaf.subject_public = public_key_of(leaf_key);
        // The leaf must cover the calling number: the range starts at 12155551200 with 100
        // numbers, and the orig claim 12155551212 is the thirteenth of them.
        leaf.extensions = std::vector<TestExtension>{key_usage(0x80), tn_auth_list({tn_range("12155551200", 100)})};
        BenchChain c;
        // The second argument is the issuer's key, not the subject's: inter_key signs the leaf and
        // root_key signs the intermediate.
        c.bundle = text_bytes(to_pem(build_certificate(leaf, inter_key)) + to_pem(build_certificate(inter, root_key)));
        (void)read_trust_anchors(build_certificate(root, root_key), c.anchors);
        PassportClaims claims;
        claims.orig = "12155551212";
        claims.dest.tn = {"12155551213"};
        claims.iat = kNow;
        claims.attestation = Attestation::A;
        // Signed with the key whose public half is in the leaf certificate, which ties the
        // passport to this bundle.
        c.field = passport::sign_identity(*signer::create(leaf_key, kUrl).value(), claims).value();
        c.passport = decode_passport(c.field, kFetchableSchemes, 60, false, nullptr).value();
        return c;
    }();
    return chain;
}

void BM_CheckCertificate(benchmark::State& state) {
    const auto& c = bench_chain();
    for (auto _ : state) {
        // A new cache per iteration keeps an earlier pass over the same passport from influencing
        // this one; its construction is part of the measured time.
        ReplayCache cache(4);
        auto r = check_certificate(c.passport, c.bundle, c.anchors, kNow, cache, RequestKey{"k", 1});
        if (!r) state.SkipWithError("the chain did not verify");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CheckCertificate);

// Floor: three P-256 verifications and one SHA-256 of a certificate-sized input.
void BM_CheckCertificateFloor(benchmark::State& state) {
    const Bytes key = public_key_of(test_scalar(0x22));
    const Bytes tbs(600, 0x5A);
    const auto digest = digest::sha256(tbs);
    const auto rs = crypto::ecdsa::sign_deterministic(test_scalar(0x22), digest).value();
    for (auto _ : state) {
        // Hashed again inside the loop so that the floor includes the digest; the one computed
        // above only feeds the signature.
        const auto d = digest::sha256(tbs);
        bool ok = true;
        // The call stands left of && so that all three verifications run even after one has
        // failed.
        for (int i = 0; i < 3; ++i) ok = crypto::ecdsa::verify_raw(key, d, rs) && ok;
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_CheckCertificateFloor);

void BM_SignIdentity(benchmark::State& state) {
    // Created outside the loop, so only the signing itself is timed.
    const auto signer = signer::create(test_scalar(0x22), kUrl).value();
    PassportClaims claims;
    claims.orig = "12155551212";
    claims.dest.tn = {"12155551213"};
    claims.iat = kNow;
    claims.attestation = Attestation::A;
    for (auto _ : state) {
        auto field = passport::sign_identity(*signer, claims);
        benchmark::DoNotOptimize(field);
    }
}
BENCHMARK(BM_SignIdentity);

void BM_SignIdentityFloor(benchmark::State& state) {
    const Bytes key = test_scalar(0x22);
    // Hashed once before the loop, which leaves the bare signature as the only timed work.
    const auto digest = digest::sha256(as_bytes(std::string_view("header.claims")));
    for (auto _ : state) {
        auto rs = crypto::ecdsa::sign_deterministic(key, digest);
        benchmark::DoNotOptimize(rs);
    }
}
BENCHMARK(BM_SignIdentityFloor);

void BM_DecodePassport(benchmark::State& state) {
    const auto& c = bench_chain();
    for (auto _ : state) {
        // Same field and arguments as in bench_chain, where value() already required the decode to
        // succeed.
        auto p = decode_passport(c.field, kFetchableSchemes, 60, false, nullptr);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_DecodePassport);

}  // namespace
