// The openssl tool reading the certificates and fingerprints we write.

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/base64.h"
#include "dtls/support.h"
#include "interop/command.h"

namespace brenvo::dtls {
namespace {

// Checks generated certificates against an independent reader, the openssl command-line tool. Each
// test makes an identity, has write() put its certificate on disk, then runs the tool on those
// files and searches the printed text. The paths all derive from base_, which SetUp() fills in, so
// write() and TearDown() depend on it having run. Without a configured tool the tests are skipped.
class OpensslTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(BRENVO_OPENSSL_TOOL).empty()) GTEST_SKIP() << "the openssl tool is not installed";
        // The process id keeps test processes that run at the same time from overwriting each
        // other's files.
        base_ = ::testing::TempDir() + "brenvo-dtls-cert-" + std::to_string(::getpid());
    }
    void TearDown() override {
        std::remove((base_ + ".der").c_str());
        std::remove((base_ + ".pem").c_str());
    }

    // Writes DER and PEM copies; gives the DER path.
    std::string write(const test::Bytes& der) {
        // The stream is a temporary, so the DER file is flushed and closed at the end of this
        // statement.
        std::ofstream(base_ + ".der", std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                               static_cast<std::streamsize>(der.size()));
        std::string b64 = base64_encode(der);
        std::ofstream pem(base_ + ".pem");
        pem << "-----BEGIN CERTIFICATE-----\n";
        // PEM text is broken into lines of 64 characters: 100 characters give one line of 64 and
        // one of 36.
        for (std::size_t i = 0; i < b64.size(); i += 64) pem << b64.substr(i, 64) << "\n";
        pem << "-----END CERTIFICATE-----\n";
        return base_ + ".der";
    }

    std::string tool(const std::string& args) {
        // Joining stderr to stdout puts the tool's error messages in the returned text, where
        // searches and failure output can see them.
        return brenvo::test::run_output(std::string(BRENVO_OPENSSL_TOOL) + " " + args + " 2>&1");
    }

    std::string base_;
};

TEST_F(OpensslTool, ReadsAndVerifiesOurSelfSignedCertificate) {
    const test::Identity id = test::make_identity("brenvo-media");
    const std::string der = write(id.certificate);
    const std::string text = tool("x509 -inform DER -in " + der + " -noout -text");
    EXPECT_NE(text.find("Version: 3"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = brenvo-media"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = brenvo-media"), std::string::npos) << text;
    EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
    EXPECT_NE(text.find("Not Before: Nov 14 22:13:20 2023 GMT"), std::string::npos) << text;

    const std::string asn1 = tool("asn1parse -inform DER -in " + der);
    EXPECT_NE(asn1.find("prime256v1"), std::string::npos) << asn1;
    EXPECT_EQ(asn1.find("error"), std::string::npos) << asn1;

    // The same certificate is both trust anchor and subject, so its signature has to verify under
    // its own public key.
    const std::string verify = tool("verify -CAfile " + base_ + ".pem " + base_ + ".pem");
    EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
}

TEST_F(OpensslTool, FingerprintsEqualOpenssls) {
    const test::Identity id = test::make_identity("fingerprinted");
    const std::string der = write(id.certificate);
    for (HashKind kind : {HashKind::Sha1, HashKind::Sha256, HashKind::Sha384, HashKind::Sha512}) {
        std::string flag = std::string(hash_name(kind));
        // The tool's digest options have no hyphen: "sha-256" has to become "sha256".
        flag.erase(std::remove(flag.begin(), flag.end(), '-'), flag.end());
        std::string theirs = tool("x509 -inform DER -in " + der + " -noout -fingerprint -" + flag);
        ASSERT_NE(theirs.find('='), std::string::npos) << theirs;
        // Only the text after '=' is the fingerprint; the line ending must go too, or the exact
        // comparison below fails.
        theirs = theirs.substr(theirs.find('=') + 1);
        while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();
        std::string ours;
        format_fingerprint(CertificateFingerprint{digest(kind, id.certificate), kind}, ours);
        EXPECT_EQ(ours, std::string(hash_name(kind)) + " " + theirs);
    }
}

}  // namespace
}  // namespace brenvo::dtls
