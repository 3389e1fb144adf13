#include <gtest/gtest.h>

#include <fmt/core.h>

#include "base/base64.h"
#include "base/hex.h"
#include "crypto/digest.h"
#include "crypto/ecdh.h"
#include "crypto/ecdsa.h"
#include "stir_peer.h"
#include "ua/stir/identity.h"
#include "ua/stir/json.h"
#include "ua/stir/passport.h"
#include "ua/stir/signer.h"

namespace brenvo::stir {
namespace {

using stir_peer::ScratchDir;

constexpr std::string_view kUrl = "https://cert.example.org/passport.pem";

std::string stir_data(const std::string& name) {
    std::ifstream f(std::string(BRENVO_TEST_DATA) + "/stir/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::uint8_t> data_scalar() { return hex_decode(stir_data("key_scalar.hex")).value(); }

std::vector<std::uint8_t> data_public_point() {
    auto pair = crypto::P256KeyPair::from_private(data_scalar()).value();
    const auto& p = pair.public_sec1_uncompressed();
    return {p.begin(), p.end()};
}

PassportClaims claims_with(std::uint64_t iat, std::string dest) {
    PassportClaims c;
    c.orig = "12155551212";
    c.dest.tn = {std::move(dest)};
    c.iat = iat;
    c.attestation = Attestation::A;
    c.origid = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x55, 0x44, 0x00, 0x00};
    return c;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST(StirEcdsaPeer, SignDeterministicEqualsOursByteForByte) {
    if (!stir_peer::python_has("ecdsa")) GTEST_SKIP() << "python3-ecdsa is not installed";
    ScratchDir dir;
    const std::string script = dir.write("sign.py",
        "import sys, hashlib\n"
        "from ecdsa import SigningKey, NIST256p\n"
        "sk = SigningKey.from_string(bytes.fromhex(sys.argv[1]), curve=NIST256p)\n"
        "print(sk.sign_deterministic(sys.argv[2].encode(), hashfunc=hashlib.sha256).hex())\n");
    const auto signer = signer::read_key(as_bytes(stir_data("pkcs8.pem")), kUrl).value();
    for (std::uint64_t iat : {0ull, 1443208345ull, 1767225600ull, 18446744073709551615ull}) {
        const auto parts = passport::sign(*signer, claims_with(iat, "12155551213")).value();
        const std::string input = parts.header + "." + parts.claims;
        const std::string theirs = trim(test::run_output(fmt::format("{} {} {} '{}'", BRENVO_PYTHON3, script,
                                                                     trim(stir_data("key_scalar.hex")), input)));
        EXPECT_EQ(hex_lower(base64url_decode_unpadded(parts.signature).value()), theirs) << iat;
    }
}

TEST(StirJwtPeer, PyJwtAndWeVerifyEachOthersTokens) {
    if (!stir_peer::python_has("jwt")) GTEST_SKIP() << "python3-jwt is not installed";
    ScratchDir dir;
    const std::string pub = dir.write("public.pem", stir_data("public.pem"));
    const std::string key = dir.write("private.pem", stir_data("pkcs8.pem"));
    const std::string verify = dir.write("verify.py",
        "import sys, jwt, json\n"
        "claims = jwt.decode(sys.argv[2], open(sys.argv[1]).read(), algorithms=['ES256'],\n"
        "                    options={'verify_exp': False, 'verify_iat': False, 'verify_nbf': False})\n"
        "print(jwt.get_unverified_header(sys.argv[2])['ppt'], claims['orig']['tn'], claims['iat'])\n");
    const auto signer = signer::read_key(as_bytes(stir_data("pkcs8.pem")), kUrl).value();
    const auto parts = passport::sign(*signer, claims_with(1767225600, "12155551213")).value();
    const std::string token = parts.header + "." + parts.claims + "." + parts.signature;
    EXPECT_EQ(test::run_output(fmt::format("{} {} {} {} 2>&1", BRENVO_PYTHON3, verify, pub, token)),
              "shaken 12155551212 1767225600\n");
    std::string tampered = token;
    tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
    EXPECT_NE(test::run_output(fmt::format("{} {} {} {} 2>&1", BRENVO_PYTHON3, verify, pub, tampered)),
              "shaken 12155551212 1767225600\n");

    const std::string sign = dir.write("sign.py",
        "import sys, jwt\n"
        "claims = {'attest': 'B', 'dest': {'tn': ['12155551213']}, 'iat': 1767225600, 'orig': {'tn': '12155551212'},\n"
        "          'origid': '123e4567-e89b-12d3-a456-426655440000'}\n"
        "print(jwt.encode(claims, open(sys.argv[1]).read(), algorithm='ES256',\n"
        "                 headers={'typ': 'passport', 'ppt': 'shaken', 'x5u': sys.argv[2]}))\n");
    const std::string theirs = trim(test::run_output(fmt::format("{} {} {} {}", BRENVO_PYTHON3, sign, key, kUrl)));
    const std::string field = theirs + ";info=<" + std::string(kUrl) + ">;alg=ES256;ppt=shaken";
    const auto p = decode_passport(field, kFetchableSchemes, 60, false, nullptr);
    ASSERT_TRUE(p.has_value()) << theirs << " " << p.error().debug();
    EXPECT_EQ(p->attestation, Attestation::B);
    EXPECT_TRUE(crypto::ecdsa::verify_raw(data_public_point(), digest::sha256(as_bytes(p->signing_input)), p->signature));
}

TEST(StirJsonPeer, CanonicalTextEqualsPythonSortedCompactDump) {
    if (!stir_peer::python_has("json")) GTEST_SKIP() << "python3 is not installed";
    ScratchDir dir;
    const std::string script = dir.write("dump.py",
        "import sys, json\n"
        "sys.stdout.buffer.write(json.dumps(json.loads(open(sys.argv[1], encoding='utf-8').read()),\n"
        "                        sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8'))\n");
    const std::string_view texts[] = {
        R"({"orig":{"tn":"12155551212"},"iat":1443208345,"dest":{"uri":["sip:bob@example.com"],"tn":["1"]},"attest":"A"})",
        R"({"b":[{"z":1,"y":[true,false,null]}],"a":"tab\there \u001f \/ slash \"q\" \\ back","\u00e9":"\ud83d\ude00","ab":{},"A":[]})",
        R"({"ctl":"\u0001\u007f\b\f\n\r","e":"é","z":"\u2028"})",
    };
    int i = 0;
    for (std::string_view text : texts) {
        const std::string file = dir.write(fmt::format("in{}.json", i++), text);
        const std::string theirs = test::run_output(fmt::format("{} {} {}", BRENVO_PYTHON3, script, file));
        std::string ours;
        json::write_canonical(json::read(text).value(), ours);
        EXPECT_EQ(ours, theirs) << text;
    }
}

TEST(StirSecsipidxPeer, ChecksOursAndWeVerifyItsSignatures) {
    if (!stir_peer::have_program(BRENVO_SECSIPIDX)) GTEST_SKIP() << "secsipidx is not installed";
    ScratchDir dir;
    const std::string pub = dir.write("public.pem", stir_data("public.pem"));
    const std::string key = dir.write("private.pem", stir_data("sec1.pem"));
    const auto signer = signer::read_key(as_bytes(stir_data("sec1.pem")), kUrl).value();
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::string ours = passport::sign_identity(*signer, claims_with(now, "12155551213")).value();
    const std::string file = dir.write("ours.txt", ours);
    EXPECT_EQ(test::run_output(fmt::format("{} -check -fidentity {} -fpubkey {} -expire 3600 2>&1", BRENVO_SECSIPIDX, file, pub)),
              "ok\n");
    std::string bad = ours;
    bad[bad.find(';') - 3] = bad[bad.find(';') - 3] == 'A' ? 'B' : 'A';
    EXPECT_NE(test::run_output(fmt::format("{} -check -fidentity {} -fpubkey {} -expire 3600 2>&1", BRENVO_SECSIPIDX,
                                           dir.write("bad.txt", bad), pub)),
              "ok\n");

    const std::string theirs = trim(test::run_output(
        fmt::format("{} -sign-full -fprvkey {} -orig-tn 12155551212 -dest-tn 12155551213 -attest A -x5u {} "
                    "-orig-id 123e4567-e89b-12d3-a456-426655440000 2>&1",
                    BRENVO_SECSIPIDX, key, kUrl)));
    const auto p = decode_passport(theirs, kFetchableSchemes, 60, false, nullptr);
    ASSERT_TRUE(p.has_value()) << theirs << " " << p.error().debug();
    EXPECT_EQ(p->orig, "12155551212");
    EXPECT_EQ(origid_text(*p->origid), "123e4567-e89b-12d3-a456-426655440000");
    EXPECT_TRUE(crypto::ecdsa::verify_raw(data_public_point(), digest::sha256(as_bytes(p->signing_input)), p->signature));
}

}  // namespace
}  // namespace brenvo::stir
