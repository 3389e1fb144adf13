#include "nat/stun/integrity.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "crypto/sha1.h"
#include "stun_test_util.h"

namespace brenvo::stun {
namespace {

using namespace test;

const Bytes kLongTermUser = hex("e3839ee38388e383aae38383e382afe382b9");

StunView view_of(const Bytes& b) {  // borrows b
    auto v = parse(b);
    if (!v) throw std::runtime_error(v.error().describe());
    return *v;
}
StunView view_of(Bytes&&) = delete;

TEST(StunIntegrity, Rfc5769ShortTermSamples) {
    for (const char* name : {"sample-request", "sample-ipv4-response", "sample-ipv6-response"}) {
        const Bytes b = sample(name);
        const StunView v = view_of(b);
        EXPECT_EQ(verify_integrity_sha1(v, as_bytes(kSamplePassword)), IntegrityCheck::Valid) << name;
        EXPECT_EQ(verify_integrity_sha1(v, as_bytes("VOkJxbRl1RmTxUk/WvJxBu")), IntegrityCheck::Invalid) << name;
        EXPECT_EQ(verify_integrity_sha256(v, as_bytes(kSamplePassword)), IntegrityCheck::Absent) << name;
        EXPECT_EQ(check_fingerprint(v), IntegrityCheck::Valid) << name;
        // One flipped bit anywhere before the MAC breaks it; in the MAC too.
        for (std::size_t i : {std::size_t{0}, std::size_t{3}, std::size_t{19}, std::size_t{20}, b.size() - 30}) {
            Bytes t = b;
            t[i] ^= 0x01;
            const auto tv = check_header(t);
            if (!tv) continue;  // a header bit can make it unparseable: equally refused
            EXPECT_EQ(verify_integrity_sha1(*tv, as_bytes(kSamplePassword)), IntegrityCheck::Invalid) << name << i;
            EXPECT_EQ(check_fingerprint(*tv), IntegrityCheck::Invalid) << name << i;
        }
    }
}

TEST(StunIntegrity, Rfc5769LongTermSample) {
    const Bytes b = sample("sample-request-long-term");
    const StunView v = view_of(b);
    const LongTermKey key = long_term_key(kLongTermUser, as_bytes("example.org"), as_bytes("TheMatrIX"),
                                          PasswordAlgorithm::Md5);
    EXPECT_EQ(to_bytes(key.view()), hex("e8ca7ad59d5eb0518e312911d2dab2a9"));
    EXPECT_TRUE(verify_long_term(v, key));
    EXPECT_EQ(check_fingerprint(v), IntegrityCheck::Absent);
    // The password before SASLprep gives another key: no preparation is done here.
    const LongTermKey raw_key = long_term_key(kLongTermUser, as_bytes("example.org"), hex("546865c2ad4dc2aa7472e285a8"),
                                              PasswordAlgorithm::Md5);
    EXPECT_FALSE(verify_long_term(v, raw_key));
}

// Rebuilding the samples. The fourth pads with zeros as this writer does, so it comes
// out byte for byte. The first three pad with spaces; their expected bytes are the
// samples with zero padding and MESSAGE-INTEGRITY and FINGERPRINT recomputed by
// python3 hmac/zlib.
TEST(StunIntegrity, RebuildsRfc5769Samples) {
    const Bytes software_client = to_bytes(std::string_view("STUN test client"));
    const Bytes software_vector = to_bytes(std::string_view("test vector"));
    const ByteView key = as_bytes(kSamplePassword);

    StunMessage req = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_attribute(req, StunAttributeType::Software, software_client));
    ASSERT_TRUE(add_attribute(req, StunAttributeType::Priority, hex("6e0001ff")));
    ASSERT_TRUE(add_attribute(req, StunAttributeType::IceControlled, hex("932ff9b151263b36")));
    ASSERT_TRUE(add_attribute(req, StunAttributeType::Username, as_bytes("evtj:h6vY")));
    ASSERT_TRUE(add_integrity_sha1(req, key));
    ASSERT_TRUE(add_fingerprint(req));
    EXPECT_EQ(hex_lower(req.bytes()),
              "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e0001ff8029"
              "0008932ff9b151263b36000600096576746a3a68367659000000000800147907c2d2edbfea480e4c76d82962d5c3742af9e3"
              "80280004e352928d");

    struct Response {
        const char* address;
        const char* want;
    };
    const Response responses[] = {
        {"192.0.2.1:32853",
         "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7200002000080001a147e112a643000800"
         "145d6b58bead94e07eef0dfc1282a2bd08431410288028000425167a15"},
        {"[2001:db8:1234:5678:11:2233:4455:6677]:32853",
         "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7200002000140002a1470113a9faa5d3f1"
         "79bc25f4b5bed2b9d900080014bd036d6a331750dfe2edc58e643455cff5c8e264802800044f260293"},
    };
    for (const auto& r : responses) {
        StunMessage m = new_message(StunClass::Success, kBindingMethod, kSampleTid);
        ASSERT_TRUE(add_attribute(m, StunAttributeType::Software, software_vector));
        ASSERT_TRUE(add_xor_address(m, to_u16(StunAttributeType::XorMappedAddress), *SocketAddress::parse(r.address)));
        ASSERT_TRUE(add_integrity_sha1(m, key));
        ASSERT_TRUE(add_fingerprint(m));
        EXPECT_EQ(hex_lower(m.bytes()), r.want) << r.address;
    }

    const TransactionId tid = {0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e};
    StunMessage lt = new_message(StunClass::Request, kBindingMethod, tid);
    ASSERT_TRUE(add_attribute(lt, StunAttributeType::Username, kLongTermUser));
    ASSERT_TRUE(add_attribute(lt, StunAttributeType::Nonce, as_bytes("f//499k954d6OL34oL9FSTvy64sA")));
    ASSERT_TRUE(add_attribute(lt, StunAttributeType::Realm, as_bytes("example.org")));
    const LongTermKey k = long_term_key(kLongTermUser, as_bytes("example.org"), as_bytes("TheMatrIX"),
                                        PasswordAlgorithm::Md5);
    ASSERT_TRUE(add_integrity_sha1(lt, k.view()));
    EXPECT_EQ(lt.bytes(), sample("sample-request-long-term"));
}

// RFC 8489 Appendix B.1, typed from the RFC's listing: USERHASH, NONCE with the
// feature cookie, REALM, PASSWORD-ALGORITHM SHA-256 and MESSAGE-INTEGRITY-SHA256
// keyed with SHA-256("username:realm:password") of the prepared password
// "TheMatrIX". The length field is 0x90, the total of the attributes listed.
// The USERHASH value is also recomputed as SHA-256("username:realm").
TEST(StunIntegrity, Rfc8489Sha256Sample) {
    const Bytes sample = hex(
        "00010090" "2112a442" "78ad3433" "c6ad72c0" "29da412e"
        "001e0020" "4a3cf38f" "ef6992bd" "a952c678" "0417da0f" "24819415" "569e60b2" "05c46e41" "407f1704"
        "00150029" "6f624d61" "744a6f73" "32414141" "43662f2f" "3439396b" "39353464" "364f4c33" "346f4c39"
        "46535476" "79363473" "41000000"
        "0014000b" "6578616d" "706c652e" "6f726700"
        "001d0004" "00020000"
        "001c0020" "b5c7bf00" "5b6c52a2" "1c51c5e8" "92f81924" "136296cb" "927c4314" "9309278c" "c6518e65");
    const TransactionId tid = {0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e};
    const Bytes userhash = hex("4a3cf38fef6992bda952c6780417da0f24819415569e60b205c46e41407f1704");
    EXPECT_EQ(to_bytes(digest::sha256(cat({kLongTermUser, to_bytes(std::string_view(":example.org"))}))), userhash);
    const std::string nonce = "obMatJos2AAACf//499k954d6OL34oL9FSTvy64sA";
    // "AAAC": neither bit 0 (password algorithms) nor bit 1 (username anonymity),
    // both counted from the most significant end.
    EXPECT_EQ(nonce_features(as_bytes(nonce)), 0x000002u);

    const LongTermKey key = long_term_key(kLongTermUser, as_bytes("example.org"), as_bytes("TheMatrIX"),
                                          PasswordAlgorithm::Sha256);
    const StunView v = view_of(sample);
    EXPECT_TRUE(verify_long_term(v, key));
    EXPECT_EQ(verify_integrity_sha256(v, key.view()), IntegrityCheck::Valid);
    EXPECT_EQ(verify_integrity_sha1(v, key.view()), IntegrityCheck::Absent);
    EXPECT_EQ(check_fingerprint(v), IntegrityCheck::Absent);
    // The MD5 key of the same credentials does not verify it.
    EXPECT_FALSE(verify_long_term(v, long_term_key(kLongTermUser, as_bytes("example.org"), as_bytes("TheMatrIX"),
                                                   PasswordAlgorithm::Md5)));

    // Our builder writes the same bytes.
    StunMessage m = new_message(StunClass::Request, kBindingMethod, tid);
    ASSERT_TRUE(add_attribute(m, 0x001E, userhash));
    ASSERT_TRUE(add_attribute(m, StunAttributeType::Nonce, as_bytes(nonce)));
    ASSERT_TRUE(add_attribute(m, StunAttributeType::Realm, as_bytes("example.org")));
    ASSERT_TRUE(add_attribute(m, StunAttributeType::PasswordAlgorithm, hex("00020000")));
    ASSERT_TRUE(add_integrity_sha256(m, key.view()));
    EXPECT_EQ(m.bytes(), sample);
}

// Each integrity covers the message up to its own attribute, with the length as if
// it ended there.
TEST(StunIntegrity, BothIntegritiesAndFingerprint) {
    const ByteView key = as_bytes("pass");
    StunMessage m = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_attribute(m, StunAttributeType::Username, as_bytes("a:b")));
    ASSERT_TRUE(add_integrity_sha1(m, key));
    const Bytes after_sha1 = m.bytes();
    ASSERT_TRUE(add_integrity_sha256(m, key));
    ASSERT_TRUE(add_fingerprint(m));
    const StunView v = view_of(m.bytes());
    EXPECT_EQ(verify_integrity_sha1(v, key), IntegrityCheck::Valid);
    EXPECT_EQ(verify_integrity_sha256(v, key), IntegrityCheck::Valid);
    EXPECT_EQ(check_fingerprint(v), IntegrityCheck::Valid);
    EXPECT_EQ(verify_integrity_sha256(v, as_bytes("Pass")), IntegrityCheck::Invalid);
    // The SHA-1 MAC equals one computed by hand over the part before it.
    Bytes covered(after_sha1.begin(), after_sha1.end() - 24);
    EXPECT_EQ(covered[3], 8 + 24);
    EXPECT_EQ(to_bytes(sha1::hmac(key, covered)), Bytes(after_sha1.end() - 20, after_sha1.end()));

    // SHA-256 first: MESSAGE-INTEGRITY behind it is invisible, SHA-256 alone decides.
    const LongTermKey lk = long_term_key(as_bytes("u"), as_bytes("r"), as_bytes("p"), PasswordAlgorithm::Md5);
    StunMessage r = new_message(StunClass::Success, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_integrity_sha256(r, lk.view()));
    ASSERT_TRUE(append_attribute(r, 0x0008, Bytes(20, 0)));  // garbage MAC
    const StunView rv = view_of(r.bytes());
    EXPECT_EQ(verify_integrity_sha1(rv, lk.view()), IntegrityCheck::Absent);
    EXPECT_TRUE(verify_long_term(rv, lk));
    EXPECT_FALSE(verify_long_term(rv, long_term_key(as_bytes("u"), as_bytes("r"), as_bytes("q"), PasswordAlgorithm::Md5)));
    // Neither integrity attribute: never verified.
    const Bytes bare = raw(0x0101, {});
    EXPECT_FALSE(verify_long_term(view_of(bare), lk));
}

TEST(StunIntegrity, TruncatedSha256AndMalformedMacs) {
    const ByteView key = as_bytes("pass");
    // A 16-byte value is checked against the first 16 bytes of the MAC over the
    // message whose length ends after that shorter attribute.
    const Bytes header = raw(0x0001, {}, 20);
    const auto mac = hmac::sha256(key, header);
    Bytes cut = cat({header, attr(0x001C, Bytes(mac.begin(), mac.begin() + 16))});
    EXPECT_EQ(verify_integrity_sha256(view_of(cut), key), IntegrityCheck::Valid);
    cut.back() ^= 1;
    EXPECT_EQ(verify_integrity_sha256(view_of(cut), key), IntegrityCheck::Invalid);

    // A malformed MESSAGE-INTEGRITY behind MESSAGE-INTEGRITY-SHA256 is never looked at.
    EXPECT_TRUE(parse(raw(0x0001, cat({attr(0x001C, Bytes(32, 0)), attr(0x0008, Bytes(16, 0))}))));
}

TEST(StunIntegrity, WriterStates) {
    StunMessage m = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_integrity_sha256(m, as_bytes("k")));
    const Bytes before = m.bytes();
    EXPECT_EQ(add_integrity_sha1(m, as_bytes("k")).error(), StunBuildError(StunBuildError::NotAllowedHere{0x0008}));
    EXPECT_EQ(add_integrity_sha256(m, as_bytes("k")).error(), StunBuildError(StunBuildError::NotAllowedHere{0x001C}));
    EXPECT_EQ(m.bytes(), before);
    ASSERT_TRUE(add_fingerprint(m));
    EXPECT_EQ(m.state(), BuildState::Finished);
    EXPECT_EQ(add_fingerprint(m).error(), StunBuildError(StunBuildError::NotAllowedHere{0x8028}));
    EXPECT_EQ(add_integrity_sha256(m, as_bytes("k")).error(), StunBuildError(StunBuildError::NotAllowedHere{0x001C}));
}

TEST(StunIntegrity, LongKeysAreHashedFirst) {
    const Bytes long_key(65, 0x5a);
    const auto sha1_of_key = sha1::digest(long_key);
    const auto sha256_of_key = digest::sha256(long_key);
    StunMessage a = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    StunMessage b = a;
    ASSERT_TRUE(add_integrity_sha1(a, long_key));
    ASSERT_TRUE(add_integrity_sha1(b, sha1_of_key));
    EXPECT_EQ(a.bytes(), b.bytes());
    StunMessage c = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    StunMessage d = c;
    ASSERT_TRUE(add_integrity_sha256(c, long_key));
    ASSERT_TRUE(add_integrity_sha256(d, sha256_of_key));
    EXPECT_EQ(c.bytes(), d.bytes());
    // A 64-byte key is used as it is.
    const Bytes key64(64, 0x5a);
    StunMessage e = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_integrity_sha1(e, key64));
    EXPECT_EQ(verify_integrity_sha1(view_of(e.bytes()), key64), IntegrityCheck::Valid);
    EXPECT_EQ(verify_integrity_sha1(view_of(e.bytes()), sha1::digest(key64)), IntegrityCheck::Invalid);
}

TEST(StunFingerprint, TrailingBytesAndPosition) {
    Bytes b = sample("sample-request");
    // Attributes behind FINGERPRINT (inside the length) do not enter the CRC.
    Bytes longer = cat({b, attr(0x8022, to_bytes(std::string_view("tail")))});
    longer[3] = static_cast<std::uint8_t>(longer.size() - 20);
    EXPECT_EQ(check_fingerprint(view_of(longer)), IntegrityCheck::Valid);
    // FINGERPRINT before the integrity attribute is found too.
    StunMessage m = new_message(StunClass::Request, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_fingerprint(m));
    EXPECT_EQ(check_fingerprint(view_of(m.bytes())), IntegrityCheck::Valid);
    EXPECT_EQ(m.bytes().size(), 28u);
}

TEST(StunCredentials, LongTermKeyText) {
    // An empty realm puts two colons side by side.
    const auto k = long_term_key(as_bytes("user"), {}, as_bytes("pass"), PasswordAlgorithm::Md5);
    EXPECT_EQ(hex_lower(k.view()), "6867622429dcfa4f547716ce22e5cae4");
    EXPECT_EQ(k.view().size(), 16u);
    const auto s = long_term_key(as_bytes("user"), {}, as_bytes("pass"), PasswordAlgorithm::Sha256);
    EXPECT_EQ(to_bytes(s.view()), to_bytes(digest::sha256(as_bytes("user::pass"))));
}

TEST(StunCredentials, NonceFeatures) {
    struct Case {
        const char* nonce;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        {"obMatJos2gAAA", 0x800000},
        {"obMatJos2////rest", 0xFFFFFF},
        {"obMatJos2+AB9", 0xF8007D},
        {"obMatJos2AAA", std::nullopt},    // 12 bytes
        {"obMatJos2AA=A", std::nullopt},   // padding
        {"obMatJos2AA-A", std::nullopt},   // url alphabet
        {"xbMatJos2AAAA", std::nullopt},   // other cookie
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nonce_features(as_bytes(c.nonce)), c.want) << c.nonce;
}

TEST(StunCredentials, UnauthenticatedBadRequest) {
    StunMessage bare = new_message(StunClass::Error, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_error_code(bare, 400, "Bad Request"));
    StunMessage signed_400 = bare;
    ASSERT_TRUE(add_integrity_sha1(signed_400, as_bytes("k")));
    StunMessage other = new_message(StunClass::Error, kBindingMethod, kSampleTid);
    ASSERT_TRUE(add_error_code(other, 401, "Unauthorized"));
    StunMessage success = new_message(StunClass::Success, kBindingMethod, kSampleTid);
    ASSERT_TRUE(append_attribute(success, 0x0009, hex("00000400")));
    EXPECT_TRUE(is_unauthenticated_bad_request(view_of(bare.bytes())));
    EXPECT_FALSE(is_unauthenticated_bad_request(view_of(signed_400.bytes())));
    EXPECT_FALSE(is_unauthenticated_bad_request(view_of(other.bytes())));
    EXPECT_FALSE(is_unauthenticated_bad_request(view_of(success.bytes())));
}

}  // namespace
}  // namespace brenvo::stun
