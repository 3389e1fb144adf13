// The account configuration reader: its members in their order, the texts
// that win over older wordings, the STIR signer's key forms and the secrets.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffi/stack/account_config.h"

namespace {

namespace stack = brenvo::stack;

const char kAccountPkcs8Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg8AG8bFFCHFbsFNpC\n"
    "ICJB7cUKqCnYZG1CI410bnt+ki2hRANCAATX6m8CtHlylxWR2uiphlXJjVc476b+\n"
    "b4SEIVZywmR0ijbCK/Tk3m7ptLXeBBsb+G5NcbK5EvXUFdm7UDSxVpC5\n"
    "-----END PRIVATE KEY-----\n";
const char kAccountP384Pem[] =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MIGkAgEBBDB54jDT7ME2yWGNHDSqM8M8x95PiGu4IhkxqkQMq21yUt3e4aSpqSTA\n"
    "DomWPF/QESWgBwYFK4EEACKhZANiAATEAul/dk45SYbqKMJ1nMREYZpykxFwXuI7\n"
    "dwG0QAPYplOKrbqUVNKTeAvq8kDwRd6daosuJf+3kL68l3gHJM6zpXB2wUErpzUO\n"
    "y3+XtL28kQ0yV75p6oKD0xP3F0ENXrA=\n"
    "-----END EC PRIVATE KEY-----\n";
const std::uint8_t kAccountEcDer[] = {48,119,2,1,1,4,32,240,1,188,108,81,66,28,86,236,20,218,66,32,34,65,237,197,10,168,41,216,100,109,66,35,141,116,110,123,126,146,45,160,10,6,8,42,134,72,206,61,3,1,7,161,68,3,66,0,4,215,234,111,2,180,121,114,151,21,145,218,232,169,134,85,201,141,87,56,239,166,254,111,132,132,33,86,114,194,100,116,138,54,194,43,244,228,222,110,233,180,181,222,4,27,27,248,110,77,113,178,185,18,245,212,21,217,187,80,52,177,86,144,185};
// The scalar all three P-256 forms above hold.
const char kAccountScalarHex[] = "f001bc6c51421c56ec14da42202241edc50aa829d8646d42238d746e7b7e922d";

struct AccountUnderTest {
    std::vector<unsigned char> storage = std::vector<unsigned char>(600, 0);
    brenvo_account_config_t& c = *reinterpret_cast<brenvo_account_config_t*>(storage.data());
    stack::AccountContext context;

    AccountUnderTest() {
        c.size = sizeof(brenvo_account_config_t);
        set(c.aor, c.aor_len, "sip:+1-555-010-0199;phone-context=x@example.com");
        set(c.contact, c.contact_len, "sip:alice@192.0.2.1:5060");
        set(c.registrar, c.registrar_len, "sip:example.com");
        set(c.registrar_address, c.registrar_address_len, "192.0.2.9:5060");
        context.has_transport = [](std::uint32_t t) { return t == 0; };
        context.wall_clock_known = true;
    }
    template <class P>
    static void set(P& pointer, size_t& len, const char* value) {
        pointer = reinterpret_cast<P>(value);
        len = std::strlen(value);
    }
    brenvo::Result<stack::AccountSettings, brenvo::ffi::ApiError> read() {
        auto pre = stack::read_account_preamble(&c);
        if (!pre) return brenvo::fail(std::move(pre.error()));
        return stack::read_account_members(*pre, context);
    }
    std::string outcome() {
        auto r = read();
        if (r) return "accepted";
        return std::to_string(r.error().status()) + " " + std::string(r.error().message());
    }
};

std::string account_hex(brenvo::ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto x : b) { s += d[x >> 4]; s += d[x & 15]; }
    return s;
}

struct AccountCase {
    const char* what;
    std::function<void(AccountUnderTest&)> change;
    std::string expected;
};

TEST(AccountConfig, MembersAreRefusedInTheirOrder) {
    using T = AccountUnderTest;
    const brenvo_header_t one_header{"X-A", 3, "1", 1};
    const brenvo_header_t expires{"Expires", 7, "60", 2};
    const brenvo_header_t supported[] = {{"Supported", 9, "path", 4}, {"Require", 7, "x", 1}};
    const AccountCase cases[] = {
        {"valid", [](T&) {}, "accepted"},
        {"size 391", [](T& t) { t.c.size = 391; },
         "4 brenvo_account_config says it is 391 bytes and this build needs at least 392"},
        // Regression: the oldest record was read up to and including keepalive_ms, which lies past its end.
        {"size 392 leaves keepalive_ms unread", [](T& t) { t.c.size = 392; t.c.keepalive_ms = 500; }, "accepted"},
        {"keepalive 500", [](T& t) { t.c.keepalive_ms = 500; },
         "1 keepalive_ms: a registrar keep-alive every 500 ms is outside 1 000 to 120 000 ms"},
        {"keepalive 120000", [](T& t) { t.c.keepalive_ms = 120000; }, "accepted"},
        {"recording_in_clear huge", [](T& t) { t.c.recording_in_clear = 1ull << 40; },
         "1 recording_in_clear is 4294967295, and a setting is 0 for the default, 1 for on or 2 for off"},
        {"neither, registrar absent",
         [](T& t) { t.c.registrar_address_len = 0; t.c.registrar_len = 0; },
         "1 registrar_address or server_uri is required and neither was given: with registrar_len zero the account "
         "never registers, and registrar_address is the outbound proxy every request it places is sent to"},
        {"neither", [](T& t) { t.c.registrar_address_len = 0; },
         "1 registrar_address or server_uri is required and neither was given"},
        {"both", [](T& t) { T::set(t.c.server_uri, t.c.server_uri_len, "sip:example.com"); },
         "1 server_uri and registrar_address both name where this account's requests go: give the address, or the URI "
         "whose server is located, not both"},
        {"password with a line break", [](T& t) { T::set(t.c.auth_user, t.c.auth_user_len, "a"); T::set(t.c.auth_password, t.c.auth_password_len, "pw\n"); },
         "1 auth_password is not usable text: it must be UTF-8 on one line"},
        {"user alone", [](T& t) { T::set(t.c.auth_user, t.c.auth_user_len, "a"); },
         "1 auth_user and auth_password go together, and only one was given"},
        {"headers without registrar", [&one_header](T& t) { t.c.registrar_len = 0; t.c.headers = &one_header; t.c.headers_len = 1; },
         "1 headers go on the REGISTER, and with registrar_len zero the account never sends one"},
        {"Expires on REGISTER", [&expires](T& t) { t.c.headers = &expires; t.c.headers_len = 1; },
         "1 headers[0]: Expires is written by the stack itself, and a second line of it is a message the two ends read "
         "differently"},
        {"Supported on REGISTER", [&supported](T& t) { t.c.headers = supported; t.c.headers_len = 2; }, "accepted"},
        {"aor not sip", [](T& t) { T::set(t.c.aor, t.c.aor_len, "mailto:a@example.com"); },
         "1 aor is \"mailto:a@example.com\", which is not a URI: not a sip: or sips: URI"},
        {"transport 3", [](T& t) { t.c.transport = 3; },
         "1 transport 3 is not one this stack has; brenvo_stack_transport_bind is what adds one, and 0 is "
         "BRENVO_TRANSPORT_MAIN, which every stack has from its creation"},
        {"stream protocol 6", [](T& t) { t.c.stream_protocol = 6; }, "1 stream_protocol is 6, which is not a BRENVO_TRANSPORT"},
        {"resource on udp", [](T& t) { t.c.stream_protocol = 1; T::set(t.c.websocket_resource, t.c.websocket_resource_len, "/ws"); },
         "1 websocket_host and websocket_resource are for an account whose stream_protocol is BRENVO_TRANSPORT_WS or "
         "BRENVO_TRANSPORT_WSS"},
        {"host with slash", [](T& t) { t.c.stream_protocol = 5; T::set(t.c.websocket_host, t.c.websocket_host_len, "a/b"); },
         "1 websocket_host is \"a/b\", not a host a Host header can carry"},
        {"resource with fragment", [](T& t) { t.c.stream_protocol = 4; T::set(t.c.websocket_resource, t.c.websocket_resource_len, "/a#b"); },
         "1 websocket_resource is \"/a#b\", not a resource name: a path from /, with no space or fragment"},
        {"naptr 3", [](T& t) { t.c.server_naptr = 3; },
         "1 server_naptr is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
        {"naptr without uri", [](T& t) { t.c.server_naptr = 1; },
         "1 server_naptr asks how server_uri is located, and no server_uri was given"},
        {"pin with prefix", [](T& t) { T::set(t.c.tls_pin_sha256, t.c.tls_pin_sha256_len,
            "SHA256 FINGERPRINT=00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF"); },
         "accepted"},
        {"sha1 pin", [](T& t) { T::set(t.c.tls_pin_sha256, t.c.tls_pin_sha256_len, "sha1=0011223344556677889900112233445566778899"); },
         "1 tls_pin_sha256 is \"sha1=0011223344556677889900112233445566778899\": a certificate pin is a SHA-256 fingerprint"},
        {"63 digits", [](T& t) { T::set(t.c.tls_pin_sha256, t.c.tls_pin_sha256_len, "001122334455667788990011223344556677889900112233445566778899aab"); },
         "1 tls_pin_sha256 is \"001122334455667788990011223344556677889900112233445566778899aab\": a certificate pin is 32 bytes of hexadecimal, colons between them or not"},
        {"realms crlf", [](T& t) { t.c.realms = reinterpret_cast<const std::uint8_t*>("a\r\nb\r\n"); t.c.realms_len = 6; }, "accepted"},
        {"realm with tab", [](T& t) { t.c.realms = reinterpret_cast<const std::uint8_t*>("a\tb"); t.c.realms_len = 3; },
         "1 realms carries a control byte other than the line feed between two realms"},
        {"realms empty lines", [](T& t) { t.c.realms = reinterpret_cast<const std::uint8_t*>("\n\n"); t.c.realms_len = 2; },
         "1 realms names no realm: null, for the default, is how to name none"},
        {"push param alone", [](T& t) { T::set(t.c.push_param, t.c.push_param_len, "x"); },
         "1 push_provider and push_prid go together: a service with no device to wake, or a device with no service to "
         "wake it through, is a binding nothing ever rings"},
        {"wakes itself without push", [](T& t) { t.c.push_wakes_itself = 1; },
         "1 push_wakes_itself says how an account already asking for push refreshes its binding, and this one asks for none"},
        {"interval 89", [](T& t) { t.c.session_timer = 2; t.c.session_interval_seconds = 89; },
         "1 session_interval_seconds is 89, under RFC 4028 section 5's floor of 90"},
        {"interval unread", [](T& t) { t.c.session_interval_seconds = 30; }, "accepted"},
        {"privacy 32", [](T& t) { t.c.privacy = 32; },
         "1 privacy is 0x20, and only BRENVO_PRIVACY_HEADER, _SESSION, _USER, _ID and _CRITICAL are privacy an account "
         "can ask for"},
        {"privacy 31", [](T& t) { t.c.privacy = 31; }, "accepted"},
        {"trusted name", [](T& t) { T::set(t.c.trusted_peers, t.c.trusted_peers_len, "192.0.2.1, proxy.example"); },
         "1 \"proxy.example\" in trusted_peers is not an IP address"},
        {"trusted trailing comma", [](T& t) { T::set(t.c.trusted_peers, t.c.trusted_peers_len, "192.0.2.1, ::1,"); }, "accepted"},
        {"stir orig without key", [](T& t) { T::set(t.c.stir_orig, t.c.stir_orig_len, "15550100"); },
         "1 stir_orig, stir_origid and stir_attestation say how an account signs, and this one has no stir_key and "
         "stir_certificate_url to sign with"},
        {"stir p384", [](T& t) { T::set(t.c.stir_key, t.c.stir_key_len, kAccountP384Pem); T::set(t.c.stir_certificate_url, t.c.stir_certificate_url_len, "https://cert.example/a.pem"); },
         "1 stir_key and stir_certificate_url: not a P-256 private key"},
        {"stir without clock, last",
         [](T& t) {
             t.context.wall_clock_known = false;
             T::set(t.c.stir_key, t.c.stir_key_len, kAccountPkcs8Pem);
             T::set(t.c.stir_certificate_url, t.c.stir_certificate_url_len, "https://cert.example/a.pem");
         },
         "9 an account that signs needs the wall clock a PASSporT carries: give brenvo_stack_stir the time first"},
        {"stir bad origid before the clock",
         [](T& t) {
             t.context.wall_clock_known = false;
             T::set(t.c.stir_key, t.c.stir_key_len, kAccountPkcs8Pem);
             T::set(t.c.stir_certificate_url, t.c.stir_certificate_url_len, "https://cert.example/a.pem");
             T::set(t.c.stir_origid, t.c.stir_origid_len, "not-a-uuid");
         },
         "1 stir_origid is \"not-a-uuid\", which is not a UUID"},
        {"expires max", [](T& t) { t.c.expires_seconds = 4294967295ull; }, "accepted"},
        {"expires over", [](T& t) { t.c.expires_seconds = 4294967296ull; },
         "1 expires_seconds is 4294967296, and an Expires is a number of seconds up to 4294967295"},
    };
    for (const auto& c : cases) {
        AccountUnderTest t;
        c.change(t);
        EXPECT_EQ(t.outcome(), c.expected) << c.what;
    }
}

TEST(AccountConfig, EveryKeyFormHoldsTheSameScalar) {
    struct KeyForm {
        const char* what;
        const std::uint8_t* bytes;
        size_t len;
    };
    std::vector<std::uint8_t> scalar;
    for (size_t i = 0; i < 64; i += 2) scalar.push_back(static_cast<std::uint8_t>(std::stoi(std::string(kAccountScalarHex + i, 2), nullptr, 16)));
    const KeyForm forms[] = {
        {"pkcs8 pem", reinterpret_cast<const std::uint8_t*>(kAccountPkcs8Pem), std::strlen(kAccountPkcs8Pem)},
        {"ec der", kAccountEcDer, sizeof kAccountEcDer},
        {"bare scalar", scalar.data(), scalar.size()},
    };
    for (const auto& f : forms) {
        AccountUnderTest t;
        t.c.stir_key = f.bytes;
        t.c.stir_key_len = f.len;
        AccountUnderTest::set(t.c.stir_certificate_url, t.c.stir_certificate_url_len, "https://cert.example/a.pem");
        t.c.stir_attestation = 2;
        auto r = t.read();
        ASSERT_TRUE(r) << f.what << ": " << r.error().message();
        ASSERT_TRUE(r->signer) << f.what;
        EXPECT_EQ(account_hex(r->signer->key.view()), kAccountScalarHex) << f.what;
        EXPECT_EQ(r->signer->orig, "15550100199") << f.what;
        EXPECT_EQ(r->signer->attestation, 1) << f.what;
    }
}

TEST(AccountConfig, SettingsCarryTheMembers) {
    AccountUnderTest t;
    t.context.user_agent = "Phone/2";
    const brenvo_header_t h{"X-Tenant", 8, "7", 1};
    t.c.headers = &h;
    t.c.headers_len = 1;
    AccountUnderTest::set(t.c.auth_user, t.c.auth_user_len, "alice");
    AccountUnderTest::set(t.c.auth_password, t.c.auth_password_len, "s3cret");
    AccountUnderTest::set(t.c.instance_id, t.c.instance_id_len, "<urn:uuid:00000000-0000-1000-8000-000000000001>");
    AccountUnderTest::set(t.c.trusted_peers, t.c.trusted_peers_len, "192.0.2.1,192.0.2.1");
    t.c.session_timer = 1;
    t.c.srtp = 3;
    auto r = t.read();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->register_headers.size(), 2u);
    EXPECT_EQ(r->register_headers[0].name, "User-Agent");
    EXPECT_EQ(r->register_headers[0].value, "Phone/2");
    EXPECT_EQ(r->register_headers[1].name, "X-Tenant");
    ASSERT_TRUE(r->auth_password);
    EXPECT_EQ(r->auth_password->text(), "s3cret");
    EXPECT_EQ(r->instance_id, "urn:uuid:00000000-0000-1000-8000-000000000001");
    EXPECT_EQ(r->trusted_peers.size(), 1u);
    EXPECT_FALSE(r->session_interval_seconds);
    EXPECT_EQ(r->srtp, stack::SrtpPolicy::Required);
    EXPECT_EQ(r->expires_seconds, 3600u);
}

TEST(AccountConfig, CanonicalNumbers) {
    EXPECT_EQ(stack::canonical_number("+1 (555) 010-0199"), "15550100199");
    EXPECT_EQ(stack::canonical_number("*72#"), "*72#");
    EXPECT_EQ(stack::canonical_number("alice"), std::nullopt);
    EXPECT_EQ(stack::canonical_number("#*"), std::nullopt);
    EXPECT_EQ(stack::canonical_number("1234567890123456"), std::nullopt);
}

}  // namespace
