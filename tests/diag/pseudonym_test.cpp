// Pseudonyms: RFC 4231 vectors and the openssl command as oracles for the keyed
// forms, the documentation ranges for the keyless ones, memo and key rules.

#include "diag/pseudonym.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/ip.h"
#include "temp_path.h"

namespace brenvo::diag::redact {
namespace {

// Checks both ways a Redactor makes pseudonyms. With a key, a name becomes the first 16 hex digits
// of its HMAC-SHA-256 and an address the leading bytes of the same MAC, so results can be compared
// with outside sources and do not depend on call order. Without a key, numbers are handed out in
// the order names and addresses first appear, so those checks must run in sequence on one
// redactor. Answers are remembered in the redactor itself, which is why it is passed as a mutable
// object.
std::vector<std::uint8_t> unhex(std::string_view text) { return hex_decode(text).value(); }

// Splits each line at its first ": " and skips lines without one. A file that cannot be opened
// gives an empty map, which the caller asserts against.
std::map<std::string, std::string> rfc4231() {
    std::ifstream in(BRENVO_TEST_DATA "/crypto/rfc4231-hmac-sha2.txt");
    std::map<std::string, std::string> fields;
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

// RFC 4231 4.2-4.8: the identity pseudonym is the first 8 bytes of the MAC under
// the key, derive_key the whole MAC (case 5 publishes only 16 bytes).
TEST(Pseudonym, KeyedFormsMatchRfc4231) {
    const auto v = rfc4231();
    ASSERT_FALSE(v.empty());
    for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        const std::string c = "case" + std::to_string(n);
        const auto key = unhex(v.at(c + "_key"));
        const auto data = unhex(v.at(c + "_data"));
        // The short value for case 5 has 32 hex digits, still enough for the 16 digits of a
        // pseudonym. The full MAC is compared only over as many digits as the vector gives.
        const std::string mac = n == 5 ? v.at(c + "_hmac_sha256_128") : v.at(c + "_hmac_sha256");
        Redactor r = new_redactor(SecretBytes(ByteView(key)));
        EXPECT_EQ(pseudonym(r, ByteView(data)), mac.substr(0, 16));
        const auto full = derive_key(ByteView(key), ByteView(data));
        EXPECT_EQ(hex_lower(ByteView(full)).substr(0, mac.size()), mac);
    }
}

std::optional<std::string> openssl_hmac(const std::vector<std::uint8_t>& key, const std::string& path) {
    const std::string cmd = "openssl mac -digest SHA256 -macopt hexkey:" + hex_lower(ByteView(key)) + " -in " + path +
                            " HMAC 2>/dev/null";
    // With pclose as the deleter the process is closed and waited for on each way out, including
    // the early return when nothing was printed.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    // A SHA-256 MAC is 64 hex digits, so one fgets into 256 bytes takes the whole line.
    char buf[256] = {};
    if (!fgets(buf, sizeof buf, pipe.get())) return std::nullopt;
    std::string out(buf);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // The library writes lower-case hex, so the command's digits are folded before comparing. The
    // cast is needed because tolower is undefined for negative char values.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::vector<std::uint8_t> bytes_of(const SecretBytes& s) { return {s.view().begin(), s.view().end()}; }

// Keys of each kind (a 16-byte salt, a salt long enough that HMAC hashes the
// key first, the seed-derived key) over names and addresses, against openssl.
TEST(Pseudonym, AgreesWithOpenssl) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl missing";
    // The salt keys are the salt plus a 31-byte text: 16 + 31 = 47 bytes, and 49 + 31 = 80, which
    // is over SHA-256's 64-byte block and so takes HMAC's hash-the-key path. The seed key is 32
    // bytes.
    const std::vector<std::vector<std::uint8_t>> keys = {
        bytes_of(key_from_salt(as_bytes(std::string_view("0123456789abcdef"))).value()),
        bytes_of(key_from_salt(as_bytes(std::string(49, 's'))).value()),
        bytes_of(key_from_seed(as_bytes(std::string_view("media seed of thirty-two bytes!!")))),
    };
    const std::vector<std::string> names = {"alice", "Alice", "", "+14155550100", "j%C3%B6rg", std::string(300, 'x')};
    const std::string path = brenvo::test::temp_path("diag_pseudonym_input.bin");
    const auto mac_of = [&](const std::vector<std::uint8_t>& key, ByteView data) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before openssl opens the file. A named stream would still hold its data in the buffer.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        return openssl_hmac(key, path);
    };
    for (const auto& key : keys) {
        Redactor r = new_redactor(SecretBytes(ByteView(key)));
        for (const auto& name : names) {
            SCOPED_TRACE(name.substr(0, 20));
            const auto expected = mac_of(key, as_bytes(name));
            ASSERT_TRUE(expected) << "openssl mac gave nothing";
            EXPECT_EQ(pseudonym(r, name), expected->substr(0, 16));
        }
        // Addresses go into the MAC as 4 or 16 raw bytes, not as text. The comparisons run over
        // the pseudonym's length, so an IPv4 pseudonym is the first 4 bytes of the MAC and an IPv6
        // one the first 16.
        const std::array<std::uint8_t, 4> v4 = {10, 1, 2, 3};
        const auto v4_mac = unhex(mac_of(key, ByteView(v4)).value());
        const auto p4 = pseudonym_ipv4(r, v4);
        EXPECT_TRUE(std::equal(p4.begin(), p4.end(), v4_mac.begin()));
        const auto v6 = *IpAddress::parse("2001:db8:85a3::8a2e:370:7334");
        std::array<std::uint8_t, 16> a6{};
        std::copy_n(v6.bytes().begin(), 16, a6.begin());
        const auto v6_mac = unhex(mac_of(key, ByteView(a6)).value());
        const auto p6 = pseudonym_ipv6(r, a6);
        EXPECT_TRUE(std::equal(p6.begin(), p6.end(), v6_mac.begin()));
    }
    std::remove(path.c_str());
}

TEST(Pseudonym, KeyFromSaltAndSeed) {
    // Sixteen bytes is the least a salt may have, so 15 is refused and 16 accepted just below. The
    // error names the length but not the salt.
    EXPECT_EQ(key_from_salt(as_bytes(std::string(15, 'a'))).error(),
              "a pseudonym salt of 15 bytes is under the 16 a salt needs");
    EXPECT_EQ(key_from_salt(as_bytes(std::string_view())).error(),
              "a pseudonym salt of 0 bytes is under the 16 a salt needs");
    const auto key = key_from_salt(as_bytes(std::string(16, 'a')));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->text(), std::string(16, 'a') + "brenvo log and state pseudonyms");
    EXPECT_EQ(key->size(), 47u);
    // The seed-derived key is the MAC of the 43-byte label under the seed.
    const std::string seed(32, '\x5a');
    const auto derived = key_from_seed(as_bytes(seed));
    EXPECT_EQ(kSeedLabel.size(), 43u);
    const auto mac = derive_key(as_bytes(seed), as_bytes(kSeedLabel));
    EXPECT_EQ(derived.view().size(), 32u);
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), derived.view().begin()));
}

// Same key, same pseudonym across redactors and after renewal; case matters;
// different seeds disagree; the memo map answers repeats.
TEST(Pseudonym, StableUnderOneKeyOnly) {
    const auto salt = as_bytes(std::string_view("a salt of the application"));
    Redactor a = new_redactor(key_from_salt(salt).value());
    Redactor b = new_redactor(key_from_salt(salt).value());
    const std::string first = pseudonym(a, "alice");
    EXPECT_EQ(first.size(), 16u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(pseudonym(a, "alice"), first);
    EXPECT_EQ(pseudonym(b, "alice"), first);
    EXPECT_NE(pseudonym(a, "Alice"), first);
    // Two entries after four calls on this redactor's side of the test: the repeated "alice"
    // shares one and "Alice" has its own.
    EXPECT_EQ(a.names.size(), 2u);
    EXPECT_EQ(pseudonym(a, "").size(), 16u);
    const std::array<std::uint8_t, 4> addr = {192, 168, 1, 1};
    EXPECT_EQ(pseudonym_ipv4(a, addr), pseudonym_ipv4(b, addr));

    Redactor s1 = new_redactor(key_from_seed(as_bytes(std::string(32, '\x01'))));
    Redactor s2 = new_redactor(key_from_seed(as_bytes(std::string(32, '\x02'))));
    EXPECT_NE(pseudonym(s1, "alice"), pseudonym(s2, "alice"));
}

TEST(Pseudonym, KeylessCountersAndDocumentationRanges) {
    Redactor r = new_redactor(std::nullopt);
    EXPECT_EQ(pseudonym(r, "alice"), "anon1");
    EXPECT_EQ(pseudonym(r, "bob"), "anon2");
    EXPECT_EQ(pseudonym(r, "alice"), "anon1");
    EXPECT_EQ(pseudonym(r, "carol"), "anon3");

    // Spreads the index over the last three bytes of a 10.x.y.z address, so each new index is an
    // address the redactor has not seen and takes the next number.
    const auto v4 = [&](std::uint32_t i) {
        const std::array<std::uint8_t, 4> a = {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                               static_cast<std::uint8_t>(i)};
        return IpAddress::v4(pseudonym_ipv4(r, a)).to_string();
    };
    EXPECT_EQ(v4(0), "192.0.2.0");
    EXPECT_EQ(v4(1), "192.0.2.1");
    EXPECT_EQ(v4(0), "192.0.2.0");  // memo: no count taken
    // These loops only use up numbers. Each range holds 256 addresses, so index 256 starts the
    // second, 512 the third, and 768 is back at the first, where it shares its pseudonym with
    // index 0.
    for (std::uint32_t i = 2; i < 256; ++i) v4(i);
    EXPECT_EQ(v4(256), "198.51.100.0");
    for (std::uint32_t i = 257; i < 512; ++i) v4(i);
    EXPECT_EQ(v4(512), "203.0.113.0");
    for (std::uint32_t i = 513; i < 768; ++i) v4(i);
    EXPECT_EQ(v4(768), "192.0.2.0");  // the cycle repeats

    const auto v6 = [&](std::uint32_t i) {
        std::array<std::uint8_t, 16> a{};
        a[0] = 0xfe;
        a[1] = 0x80;
        a[12] = static_cast<std::uint8_t>(i >> 24);
        a[13] = static_cast<std::uint8_t>(i >> 16);
        a[14] = static_cast<std::uint8_t>(i >> 8);
        a[15] = static_cast<std::uint8_t>(i);
        return IpAddress::v6(pseudonym_ipv6(r, a)).to_string();
    };
    EXPECT_EQ(v6(0), "2001:db8::1");
    EXPECT_EQ(v6(1), "2001:db8::2");
    // IPv6 numbering starts at 1, so index i gets i + 1, and index 65534 reaches ffff, the last
    // value of the final group. Unlike IPv4 it does not start over: later addresses share that
    // last value.
    for (std::uint32_t i = 2; i < 65534; ++i) v6(i);
    EXPECT_EQ(v6(65534), "2001:db8::ffff");  // n = 65535
    EXPECT_EQ(v6(65535), "2001:db8::ffff");  // n = 65536 stays at ffff

    Redactor fresh = new_redactor(std::nullopt);
    EXPECT_EQ(pseudonym(fresh, "carol"), "anon1");  // counters start again
}

}  // namespace
}  // namespace brenvo::diag::redact
