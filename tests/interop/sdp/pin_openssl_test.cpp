// Certificate pins against openssl: certificates made by `openssl req -x509`,
// the pin read from what `openssl x509 -fingerprint -sha256` prints, and the
// dates checked against `openssl x509 -dates` (turned into Unix seconds by
// `date`).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "../command.h"
#include "core/sdp/pin.h"

namespace brenvo::sdp {
namespace {

// Only line ends at the back are removed, so the newline between the two lines of -dates output
// survives for the test to split on.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// make creates a certificate and keeps it both as DER bytes for the library and as a path for
// openssl. x509 and seconds then get openssl's and date's view of that same certificate, which the
// test compares with the pin functions.
class PinOpenssl : public testing::Test {
protected:
    void SetUp() override {
        openssl_ = BRENVO_OPENSSL;
        date_ = BRENVO_DATE;
        // Skipping before dir_ is set means TearDown finds it empty and removes nothing.
        if (openssl_.empty() || !std::filesystem::exists(openssl_)) GTEST_SKIP() << "openssl is not installed";
        if (date_.empty() || !std::filesystem::exists(date_)) GTEST_SKIP() << "date is not installed";
        dir_ = std::filesystem::temp_directory_path() /
               ("brenvo-pin-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    struct Made {
        std::vector<std::uint8_t> der;
        std::filesystem::path path;
    };

    // The key argument is put into the command unquoted on purpose of splitting: "ec -pkeyopt ..."
    // has to reach openssl as several arguments. -nodes leaves the private key without a
    // passphrase, so openssl does not stop to ask for one.
    Made make(const std::string& name, const std::string& key, int days) {
        const auto pem = dir_ / (name + ".pem");
        const auto der = dir_ / (name + ".der");
        test::run_output("'" + openssl_ + "' req -x509 -newkey " + key + " -nodes -keyout '" +
                         (dir_ / (name + ".key")).string() + "' -out '" + pem.string() + "' -subj /CN=" + name +
                         ".example -days " + std::to_string(days) + " 2>&1");
        test::run_output("'" + openssl_ + "' x509 -in '" + pem.string() + "' -outform DER -out '" + der.string() +
                         "' 2>&1");
        std::ifstream in(der, std::ios::binary);
        Made m{std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), der};
        // The output of both commands is ignored, so a failure in either one first shows here, as
        // a missing or tiny DER file.
        EXPECT_GT(m.der.size(), 100u) << "openssl made no certificate";
        return m;
    }

    std::string x509(const Made& m, const std::string& options) const {
        return trimmed(test::run_output("'" + openssl_ + "' x509 -inform DER -in '" + m.path.string() + "' -noout " +
                                        options + " 2>/dev/null"));
    }

    // "notBefore=Dec 15 07:00:00 2026 GMT" -> Unix seconds.
    std::int64_t seconds(const std::string& line) const {
        // If the line has no '=', find returns npos, adding 1 wraps to 0 and the whole line is
        // passed on. When date prints no number, stoll throws and the test fails.
        const auto text = line.substr(line.find('=') + 1);
        return std::stoll(test::run_output("'" + date_ + "' -u -d '" + text + "' +%s"));
    }

    std::string openssl_, date_;
    std::filesystem::path dir_;
};

TEST_F(PinOpenssl, FingerprintOutputReadsAsThePinAndDatesAgree) {
    struct Case {
        std::string name, key;
        int days;
    };
    // 10000 days puts notAfter past 2049, where X.509 switches to GeneralizedTime.
    const Case cases[] = {{"ec", "ec -pkeyopt ec_paramgen_curve:prime256v1", 30},
                          {"long", "ec -pkeyopt ec_paramgen_curve:prime256v1", 10000},
                          {"rsa", "rsa:2048", 1}};
    std::vector<Made> made;
    std::vector<CertificatePin> pins;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Made m = make(c.name, c.key, c.days);
        const std::string fingerprint = x509(m, "-fingerprint -sha256");
        ASSERT_NE(fingerprint.find("Fingerprint="), std::string::npos) << fingerprint;
        // The whole printed line goes in, label included, so this also checks that parse accepts
        // what a user would copy from openssl.
        const auto pin = pin::parse(fingerprint);
        ASSERT_TRUE(pin) << fingerprint;
        EXPECT_TRUE(pin::matches(*pin, m.der));

        const std::string dates = x509(m, "-dates");
        const auto newline = dates.find('\n');
        ASSERT_NE(newline, std::string::npos) << dates;
        const std::int64_t not_before = seconds(dates.substr(0, newline));
        const std::int64_t not_after = seconds(dates.substr(newline + 1));
        // The validity period is exactly the requested days: 30 days give 2592000 seconds. This
        // checks the two converted dates against each other before they serve as expected values.
        EXPECT_EQ(not_after - not_before, std::int64_t{c.days} * 86400);
        // The last two flags are expired and not yet valid. Both are false at not_before itself;
        // one second after not_after sets the first, and one second before not_before sets the
        // second.
        EXPECT_EQ(pin::check_certificate(*pin, m.der, not_before),
                  (CertificateCheck{true, not_before, not_after, false, false}));
        EXPECT_EQ(pin::check_certificate(*pin, m.der, not_after + 1),
                  (CertificateCheck{true, not_before, not_after, true, false}));
        EXPECT_EQ(pin::check_certificate(*pin, m.der, not_before - 1),
                  (CertificateCheck{true, not_before, not_after, false, true}));

        // Other hashes of the same certificate are told apart from hex mistakes.
        for (const std::string hash : {"-sha1", "-md5", "-sha512"}) {
            const auto other = pin::parse(x509(m, "-fingerprint " + hash));
            ASSERT_FALSE(other) << hash;
            EXPECT_EQ(other.error().kind, PinError::Kind::NotSha256) << hash;
        }
        made.push_back(m);
        pins.push_back(*pin);
    }
    // Each pin trusts its own certificate only.
    for (std::size_t p = 0; p < pins.size(); ++p) {
        // Three pins against three certificates make nine pairs, of which only the three with p ==
        // m may match. Time 0 lies before all the validity periods, so matches has to be
        // independent of the dates.
        for (std::size_t m = 0; m < made.size(); ++m) {
            EXPECT_EQ(pin::check_certificate(pins[p], made[m].der, 0).matches, p == m);
        }
    }
}

}  // namespace
}  // namespace brenvo::sdp
