/*
 * Turns the C account configuration record into checked settings that own their data, or refuses
 * it with a text that says why. It works in two steps: read_account_preamble copies the record and
 * reads its SRTP members, then read_account_members takes that preamble, together with what the
 * stack knows about its transports, User-Agent and clock, and reads the rest. Both stop at the
 * first refusal, so the order of the checks decides which text a caller with several mistakes is
 * given. The helpers each handle one kind of value or one group of members that depend on each
 * other.
 */
#include "ffi/stack/account_config.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "ffi/refusal.h"

namespace brenvo::stack {
namespace {

using ffi::ApiError;

using ffi::refusal;

// Has three outcomes: an error, an empty optional when the member was not given, and a view. The
// view owns nothing, so the readers below copy into a std::string whatever the settings keep.
Result<std::optional<std::string_view>, ApiError> text(const char* p, std::size_t n, std::string_view name) {
    return abi::read_text(p, n, name);
}

// Parsing alone is not enough: a well-formed URI that is_sip does not accept is refused too, with
// the same sentence and the NotSip text at its end.
Result<uri::Uri, ApiError> read_uri_field(std::string_view value, std::string_view name) {
    auto parsed = uri::parse_owned(value);
    if (!parsed) {
        return fail(refusal(fmt::format("{} is {}, which is not a URI: {}", name, abi::quote_text(value),
                                        uri::error_text(parsed.error()))));
    }
    if (!parsed->is_sip()) {
        return fail(refusal(fmt::format("{} is {}, which is not a URI: {}", name, abi::quote_text(value),
                                        uri::error_text(uri::UriError::NotSip))));
    }
    return std::move(*parsed);
}

// Testing single bytes is enough for UTF-8, because the bytes of a multi-byte character are all
// 0x80 or more. Tabs are refused along with line breaks; empty text passes.
bool one_line_text(ByteView bytes) {
    if (!utf8::is_valid(bytes)) return false;
    return std::none_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x20 || b == 0x7F; });
}

// The range starts at 0x21, so spaces are refused as well as control characters. Bytes above 0x7E
// fail whether char is signed or not: they are either negative or too large. Empty text passes.
bool printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Checks the 8-4-4-4-12 shape alone: 36 characters, dashes at offsets 8, 13, 18 and 23, hex digits
// elsewhere. The version and variant digits are not looked at.
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !ascii::is_hex_digit(s[i])) return false;
    }
    return true;
}

// A P-256 private key: a bare 32-byte scalar, or an EC or PKCS#8 private key in
// DER or PEM. The scalar comes out; every other copy is freed by OpenSSL.
std::optional<SecretBytes> read_p256_key(ByteView bytes) {
    // Exactly 32 bytes are first tried as a big-endian scalar, which must lie between 1 and the
    // curve order minus 1. One outside that range is not refused yet but falls through to the
    // encoded forms below.
    if (bytes.size() == 32) {
        BIGNUM* d = BN_bin2bn(bytes.data(), 32, nullptr);
        EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        const BIGNUM* order = group != nullptr ? EC_GROUP_get0_order(group) : nullptr;
        const bool ok = d != nullptr && order != nullptr && !BN_is_zero(d) && BN_cmp(d, order) < 0;
        // Runs on failure as well, since both calls accept null. order belongs to group and must
        // not be used after this, which is why ok is settled first.
        BN_clear_free(d);
        EC_GROUP_free(group);
        if (ok) return SecretBytes(bytes);
    }
    EVP_PKEY* key = nullptr;
    // BIO_new_mem_buf takes its length as an int, so larger input is left unparsed instead of
    // being cut by the cast.
    if (bytes.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        if (bio != nullptr) {
            key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
        }
        if (key == nullptr) {
            // DER is tried once PEM has failed. The d2i call advances the pointer it is given, so
            // it gets a copy.
            const unsigned char* p = bytes.data();
            key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size()));
        }
    }
    if (key == nullptr) return std::nullopt;
    std::optional<SecretBytes> out;
    BIGNUM* d = nullptr;
    char group[32] = {0};
    std::size_t group_len = 0;
    // An RSA key, or an EC key on another curve such as P-384, parses well enough but fails here
    // and leaves out empty.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
        EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &group_len) == 1 &&
        std::string_view(group, group_len) == "prime256v1" && EVP_PKEY_get_bn_param(key, "priv", &d) == 1) {
        SecretBytes scalar(std::size_t{32});
        // Pads on the left to 32 bytes: a scalar whose value fits in 31 bytes comes out with a
        // zero byte in front, keeping the fixed length of a P-256 scalar.
        if (BN_bn2binpad(d, scalar.mutable_view().data(), 32) == 32) out = std::move(scalar);
    }
    // Reached whether or not the scalar was taken; d is still null when the tests above stopped
    // before reading it.
    BN_clear_free(d);
    EVP_PKEY_free(key);
    return out;
}

// Spaces around the pin are forgiven, but the refusal quotes the untrimmed text so the caller
// recognises what it passed.
Result<std::optional<sdp::CertificatePin>, ApiError> read_pin(std::string_view raw) {
    const std::string_view t = trim_space(raw);
    auto pin = sdp::pin::parse(t);
    if (pin) return std::optional<sdp::CertificatePin>(*pin);
    return fail(refusal(fmt::format("tls_pin_sha256 is {}: {}", abi::quote_text(raw), pin.error().message())));
}

// One realm per line, where blank lines are skipped and a line may end in CR LF. The lines "a", ""
// and "b" give a and b. Not giving the member returns an empty list, while text made up of nothing
// but line breaks is refused.
Result<std::vector<std::string>, ApiError> read_realms(const brenvo_account_config_t& c) {
    auto bytes = abi::read_bytes(c.realms, c.realms_len, "realms");
    if (!bytes) return fail(std::move(bytes.error()));
    std::vector<std::string> realms;
    if (!*bytes) return realms;
    if (!utf8::is_valid(**bytes)) return fail(refusal("realms is not UTF-8"));
    std::string_view all = as_text(**bytes);
    std::size_t start = 0;
    // start may equal the size, which reads one last empty line after a trailing line feed. end is
    // then the size too, so start moves one past it and the loop stops.
    while (start <= all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        // The carriage return goes before the control byte test, so it is accepted at the end of a
        // line and refused elsewhere in it.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (std::any_of(line.begin(), line.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; })) {
            return fail(refusal("realms carries a control byte other than the line feed between two realms"));
        }
        if (!line.empty()) realms.emplace_back(line);
        start = end + 1;
    }
    if (realms.empty()) return fail(refusal("realms names no realm: null, for the default, is how to name none"));
    return realms;
}

// Reads how the account signs and verifies. verification is set as soon as its member is in range,
// also for an account that does not sign; such an account gets an empty optional, which is not an
// error.
Result<std::optional<StirSigner>, ApiError> read_stir(const brenvo_account_config_t& c, const uri::Uri& aor,
                                                     const AccountContext& context, std::uint8_t& verification) {
    if (c.stir_verification > 3) {
        return fail(refusal(fmt::format(
            "stir_verification is {}, and it is 0 for the default, 1 for off, 2 to report or 3 to refuse what does "
            "not verify",
            c.stir_verification)));
    }
    // Maps the caller's numbers to the stored ones: 1 (off) becomes 0, 3 (refuse) becomes 2, and
    // both 0 and 2 become 1, so the default is to report.
    verification = c.stir_verification == 1 ? 0 : c.stir_verification == 3 ? 2 : 1;
    // The key's length and pointer are checked here because its bytes are later wrapped in a
    // ByteView directly, without going through abi::read_bytes.
    if (c.stir_key_len > abi::kMaxCallerBytes) {
        return fail(refusal(fmt::format("stir_key is {} bytes, and this ABI takes at most 65536", c.stir_key_len)));
    }
    if (c.stir_key == nullptr && c.stir_key_len != 0) {
        return fail(refusal(fmt::format("stir_key is null and says it is {} bytes long", c.stir_key_len)));
    }
    auto url = text(c.stir_certificate_url, c.stir_certificate_url_len, "stir_certificate_url");
    if (!url) return fail(std::move(url.error()));
    auto orig = text(c.stir_orig, c.stir_orig_len, "stir_orig");
    if (!orig) return fail(std::move(orig.error()));
    auto origid = text(c.stir_origid, c.stir_origid_len, "stir_origid");
    if (!origid) return fail(std::move(origid.error()));
    // The length alone decides: a key pointer with length zero counts as no key.
    const bool has_key = c.stir_key_len != 0;
    if (has_key != url->has_value()) {
        return fail(refusal(
            "stir_key and stir_certificate_url go together: a key with nowhere to find its certificate, or a "
            "certificate with no key, signs nothing"));
    }
    // Signing members without a key are refused instead of ignored, so a caller cannot take an
    // account for a signing one when it is not.
    if (!has_key) {
        if (*orig || *origid || c.stir_attestation != 0) {
            return fail(refusal(
                "stir_orig, stir_origid and stir_attestation say how an account signs, and this one has no stir_key "
                "and stir_certificate_url to sign with"));
        }
        return std::optional<StirSigner>();
    }
    StirSigner signer;
    auto key = read_p256_key(ByteView(c.stir_key, c.stir_key_len));
    if (!key) return fail(refusal("stir_key and stir_certificate_url: not a P-256 private key"));
    auto url_parsed = uri::parse_owned(**url);
    if (!url_parsed || uri::scheme_text(uri::scheme(*url_parsed)).empty()) {
        return fail(refusal("stir_key and stir_certificate_url: the certificate URI is not an absolute URI"));
    }
    signer.key = std::move(*key);
    signer.certificate_url = std::string(**url);
    // The number to sign as comes from stir_orig or, without it, from the user part of the aor.
    // Both go through canonical_number, so the signer holds the same form either way.
    if (*orig) {
        auto number = canonical_number(**orig);
        if (!number) {
            return fail(refusal(fmt::format("stir_orig is {}, which is not a telephone number", abi::quote_text(**orig))));
        }
        signer.orig = *number;
    } else {
        const auto sip = uri::sip_view(aor);
        std::optional<std::string> number;
        // Parameters in the user part are cut off: "+15550100;x=1" is read as "+15550100" and
        // gives 15550100. Without a semicolon find returns npos, and substr then keeps the whole
        // user.
        if (sip && sip->user) number = canonical_number(sip->user->substr(0, sip->user->find(';')));
        if (!number) {
            return fail(refusal("the account's aor has no telephone number in it to sign as: name one in stir_orig"));
        }
        signer.orig = *number;
    }
    if (c.stir_attestation > 3) {
        return fail(refusal(
            fmt::format("stir_attestation is {}, and it is 0 or 1 for A, 2 for B, 3 for C", c.stir_attestation)));
    }
    // The stored value is one below the caller's, 0 for A, 1 for B and 2 for C. The caller's 0 is
    // the default and also means A, so it must not be reduced further.
    signer.attestation = static_cast<std::uint8_t>(c.stir_attestation == 0 ? 0 : c.stir_attestation - 1);
    if (*origid) {
        if (!is_uuid(**origid)) {
            return fail(refusal(fmt::format("stir_origid is {}, which is not a UUID", abi::quote_text(**origid))));
        }
        signer.origid = std::string(**origid);
    }
    // Checked last, so mistakes in the members are reported first. The status differs from the
    // other refusals because the configuration itself is acceptable: the stack has yet to be told
    // the time.
    if (!context.wall_clock_known) {
        return fail(ApiError::literal(
            BRENVO_STATUS_WRONG_STATE,
            "an account that signs needs the wall clock a PASSporT carries: give brenvo_stack_stir the time first"));
    }
    return std::optional<StirSigner>(std::move(signer));
}

}  // namespace

// Reduces a written telephone number to its digits, # and *, dropping one leading + and the usual
// separators: "+1 (555) 010-0199" becomes 15550100199. Gives nothing for any other character,
// including a + further in, for text without a digit such as "#*", and for more than 15 kept
// characters, where # and * count too.
std::optional<std::string> canonical_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::string out;
    bool digit = false;
    for (char ch : text) {
        if (ch == ' ' || ch == '(' || ch == ')' || ch == '-' || ch == '.' || ch == ',') continue;
        if (!ascii::is_digit(ch) && ch != '#' && ch != '*') return std::nullopt;
        digit = digit || ascii::is_digit(ch);
        out.push_back(ch);
    }
    if (!digit || out.size() > 15) return std::nullopt;
    return out;
}

// The record is copied, but its text pointers still lead to the caller's memory, so the preamble
// must be handed to read_account_members while that memory is valid.
Result<AccountPreamble, ApiError> read_account_preamble(const brenvo_account_config_t* config) {
    if (config == nullptr) return fail(ffi::null_argument("brenvo_account_config"));
    AccountPreamble out;
    auto record = abi::read_record(config, kAccountConfigLayout);
    if (!record) return fail(std::move(record.error()));
    out.record = *record;
    const brenvo_account_config_t& c = out.record;
    auto srtp = read_srtp(c.srtp, "srtp");
    if (!srtp) return fail(std::move(srtp.error()));
    out.srtp = *srtp;
    auto suites = text(c.srtp_suites, c.srtp_suites_len, "srtp_suites");
    if (!suites) return fail(std::move(suites.error()));
    if (*suites) {
        auto parsed = parse_srtp_suites(**suites);
        if (!parsed) return fail(std::move(parsed.error()));
        out.suites = std::move(*parsed);
    }
    auto clear = read_toggle(c.recording_in_clear, "recording_in_clear", false);
    if (!clear) return fail(std::move(clear.error()));
    out.recording_in_clear = *clear;
    return out;
}

// Everything is gathered in a local AccountSettings, so a refusal at any point drops what was read
// so far and hands out nothing half filled.
Result<AccountSettings, ApiError> read_account_members(const AccountPreamble& preamble, const AccountContext& context) {
    const brenvo_account_config_t& c = preamble.record;
    AccountSettings out;
    out.srtp = preamble.srtp;
    out.suites = preamble.suites;
    out.recording_in_clear = preamble.recording_in_clear;

    auto aor = text(c.aor, c.aor_len, "aor");
    if (!aor) return fail(std::move(aor.error()));
    if (!*aor) return fail(refusal("aor is required and was not given"));
    auto registrar = text(c.registrar, c.registrar_len, "registrar");
    if (!registrar) return fail(std::move(registrar.error()));
    auto contact = text(c.contact, c.contact_len, "contact");
    if (!contact) return fail(std::move(contact.error()));
    if (!*contact) return fail(refusal("contact is required and was not given"));
    auto address = text(c.registrar_address, c.registrar_address_len, "registrar_address");
    if (!address) return fail(std::move(address.error()));
    auto server = text(c.server_uri, c.server_uri_len, "server_uri");
    if (!server) return fail(std::move(server.error()));

    // Exactly one of server_uri and registrar_address must be given. The case with neither has two
    // texts, because a caller that left out the registrar may not expect to need an address at
    // all.
    if (!*address && *server) {
        auto parsed = read_uri_field(**server, "server_uri");
        if (!parsed) return fail(std::move(parsed.error()));
        out.server_uri = std::move(*parsed);
    } else if (!*address && !*server) {
        if (*registrar) return fail(refusal("registrar_address or server_uri is required and neither was given"));
        return fail(refusal(
            "registrar_address or server_uri is required and neither was given: with registrar_len zero the account "
            "never registers, and registrar_address is the outbound proxy every request it places is sent to"));
    } else if (*address && *server) {
        return fail(refusal(
            "server_uri and registrar_address both name where this account's requests go: give the address, or the "
            "URI whose server is located, not both"));
    } else {
        auto parsed = SocketAddress::parse(**address);
        if (!parsed) {
            return fail(refusal(
                fmt::format("registrar_address is {}, which is not an address and a port", abi::quote_text(**address))));
        }
        out.registrar_address = *parsed;
    }

    auto display = text(c.display_name, c.display_name_len, "display_name");
    if (!display) return fail(std::move(display.error()));
    auto user = text(c.auth_user, c.auth_user_len, "auth_user");
    if (!user) return fail(std::move(user.error()));
    auto password = abi::read_bytes(c.auth_password, c.auth_password_len, "auth_password");
    if (!password) return fail(std::move(password.error()));
    // This refusal leaves the value out, where those for other texts quote it, so the password
    // does not end up in an error text.
    if (*password && !one_line_text(**password)) {
        return fail(refusal("auth_password is not usable text: it must be UTF-8 on one line"));
    }
    auto instance = text(c.instance_id, c.instance_id_len, "instance_id");
    if (!instance) return fail(std::move(instance.error()));
    auto quality = text(c.quality_report_uri, c.quality_report_uri_len, "quality_report_uri");
    if (!quality) return fail(std::move(quality.error()));

    // Passes on whether the stack has a User-Agent of its own, since that one is put into the same
    // list of REGISTER headers at the end.
    auto headers = read_headers(c.headers, c.headers_len, HeaderListMode::Register, context.user_agent.has_value());
    if (!headers) return fail(std::move(headers.error()));
    if (!*registrar && !headers->empty()) {
        return fail(refusal("headers go on the REGISTER, and with registrar_len zero the account never sends one"));
    }

    auto aor_uri = read_uri_field(**aor, "aor");
    if (!aor_uri) return fail(std::move(aor_uri.error()));
    out.aor = std::move(*aor_uri);
    if (*registrar) {
        auto r = read_uri_field(**registrar, "registrar");
        if (!r) return fail(std::move(r.error()));
        out.registrar = std::move(*r);
    }
    auto contact_uri = read_uri_field(**contact, "contact");
    if (!contact_uri) return fail(std::move(contact_uri.error()));
    out.contact = std::move(*contact_uri);

    if (!context.has_transport(c.transport)) return fail(unbound_transport(c.transport));
    out.transport = c.transport;
    if (c.stream_protocol > BRENVO_TRANSPORT_WSS) {
        return fail(refusal(fmt::format("stream_protocol is {}, which is not a BRENVO_TRANSPORT", c.stream_protocol)));
    }
    // Values below BRENVO_TRANSPORT_TCP leave the protocol unset. The others are moved down by
    // one, as transport::Protocol numbers them one lower, and the upper bound checked above keeps
    // the cast within its values.
    if (c.stream_protocol >= BRENVO_TRANSPORT_TCP) {
        out.stream_protocol = static_cast<transport::Protocol>(c.stream_protocol - 1);
    }
    auto ws_host = text(c.websocket_host, c.websocket_host_len, "websocket_host");
    if (!ws_host) return fail(std::move(ws_host.error()));
    auto ws_resource = text(c.websocket_resource, c.websocket_resource_len, "websocket_resource");
    if (!ws_resource) return fail(std::move(ws_resource.error()));
    if ((*ws_host || *ws_resource) && c.stream_protocol != BRENVO_TRANSPORT_WS &&
        c.stream_protocol != BRENVO_TRANSPORT_WSS) {
        return fail(refusal(
            "websocket_host and websocket_resource are for an account whose stream_protocol is BRENVO_TRANSPORT_WS or "
            "BRENVO_TRANSPORT_WSS"));
    }
    if (*ws_host) {
        // Keeps spaces and line breaks out of the Host header's line. A slash is refused because
        // the path belongs in websocket_resource.
        if (!printable_ascii(**ws_host) || (*ws_host)->find('/') != std::string_view::npos) {
            return fail(refusal(
                fmt::format("websocket_host is {}, not a host a Host header can carry", abi::quote_text(**ws_host))));
        }
        out.websocket_host = std::string(**ws_host);
    }
    if (*ws_resource) {
        // A query is allowed: "/sip?x=1" passes, while "sip", "/a b" and "/a#b" are refused.
        if ((*ws_resource)->front() != '/' || !printable_ascii(**ws_resource) ||
            (*ws_resource)->find('#') != std::string_view::npos) {
            return fail(refusal(fmt::format(
                "websocket_resource is {}, not a resource name: a path from /, with no space or fragment",
                abi::quote_text(**ws_resource))));
        }
        out.websocket_resource = std::string(**ws_resource);
    }
    if (c.server_naptr > 2) {
        return fail(refusal(fmt::format("server_naptr is {}, and a setting is 0 for the default, 1 for on or 2 for off",
                                        c.server_naptr)));
    }
    // Both 0 and 2 come out as off, so the account has to ask for NAPTR explicitly.
    out.server_naptr = c.server_naptr == BRENVO_TOGGLE_ON;
    if (out.server_naptr && !out.server_uri) {
        return fail(refusal("server_naptr asks how server_uri is located, and no server_uri was given"));
    }
    // Zero keeps the value AccountSettings starts with. The bounds themselves are allowed: 1000
    // passes and 999 is refused.
    if (c.keepalive_ms != 0) {
        if (c.keepalive_ms < 1'000 || c.keepalive_ms > 120'000) {
            return fail(refusal(fmt::format(
                "keepalive_ms: a registrar keep-alive every {} ms is outside 1 000 to 120 000 ms", c.keepalive_ms)));
        }
        out.keepalive = Duration::from_millis(static_cast<std::int64_t>(c.keepalive_ms));
    }
    auto pin_text = text(c.tls_pin_sha256, c.tls_pin_sha256_len, "tls_pin_sha256");
    if (!pin_text) return fail(std::move(pin_text.error()));
    if (*pin_text) {
        auto pin = read_pin(**pin_text);
        if (!pin) return fail(std::move(pin.error()));
        out.tls_pin = *pin;
    }
    auto realms = read_realms(c);
    if (!realms) return fail(std::move(realms.error()));
    out.realms = std::move(*realms);
    if (*display) out.display_name = std::string(**display);
    // Having neither is accepted, and the account then holds no credentials. Past this check a
    // given user proves that the password is there too, which the dereference below relies on.
    if (user->has_value() != password->has_value()) {
        return fail(refusal("auth_user and auth_password go together, and only one was given"));
    }
    if (*user) {
        out.auth_user = std::string(**user);
        out.auth_password = SecretBytes(**password);
    }
    if (*instance) {
        std::string_view id = **instance;
        // One enclosing pair of angle brackets is dropped, so "<urn:x>" and "urn:x" are stored
        // alike, while a bracket on one side only is kept. The length test comes first so that
        // front and back are not called on an empty text.
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
        out.instance_id = std::string(id);
    }
    if (*quality) {
        auto q = read_uri_field(**quality, "quality_report_uri");
        if (!q) return fail(std::move(q.error()));
        out.quality_report_uri = std::move(*q);
    }
    auto provider = text(c.push_provider, c.push_provider_len, "push_provider");
    if (!provider) return fail(std::move(provider.error()));
    auto prid = text(c.push_prid, c.push_prid_len, "push_prid");
    if (!prid) return fail(std::move(prid.error()));
    auto param = text(c.push_param, c.push_param_len, "push_param");
    if (!param) return fail(std::move(param.error()));
    // The first test wants both or neither, and the second refuses a push_param with no provider
    // to go with it. After this, checking provider alone is enough to know that prid can be read.
    if (provider->has_value() != prid->has_value() || (!*provider && *param)) {
        return fail(refusal(
            "push_provider and push_prid go together: a service with no device to wake, or a device with no service "
            "to wake it through, is a binding nothing ever rings"));
    }
    if (!*provider && c.push_wakes_itself != 0) {
        return fail(refusal(
            "push_wakes_itself says how an account already asking for push refreshes its binding, and this one asks "
            "for none"));
    }
    if (*provider) {
        out.push = PushBinding{std::string(**provider), std::string(**prid),
                               *param ? std::optional<std::string>(std::string(**param)) : std::nullopt,
                               c.push_wakes_itself != 0};
    }
    // 0 keeps the interval AccountSettings starts with, 1 clears it, and 2 takes the caller's,
    // from 90 up. With 0 or 1 session_interval_seconds is not looked at, so a value there is not
    // refused.
    switch (c.session_timer) {
        case 0: break;
        case 1: out.session_interval_seconds.reset(); break;
        case 2:
            if (c.session_interval_seconds < 90) {
                return fail(refusal(fmt::format("session_interval_seconds is {}, under RFC 4028 section 5's floor of 90",
                                                c.session_interval_seconds)));
            }
            out.session_interval_seconds = c.session_interval_seconds;
            break;
        default:
            return fail(refusal(fmt::format("session_timer is {}, which is not a BRENVO_SESSION_TIMER", c.session_timer)));
    }
    // 31 is the five lowest bits all set, so a value with any higher bit is refused and every
    // combination of the five is accepted.
    if (c.privacy > 31) {
        return fail(refusal(fmt::format(
            "privacy is {:#x}, and only BRENVO_PRIVACY_HEADER, _SESSION, _USER, _ID and _CRITICAL are privacy an "
            "account can ask for",
            c.privacy)));
    }
    out.privacy = c.privacy;
    auto peers = text(c.trusted_peers, c.trusted_peers_len, "trusted_peers");
    if (!peers) return fail(std::move(peers.error()));
    if (*peers) {
        // Empty pieces are skipped, so a trailing comma does no harm. Repeats are compared as
        // parsed addresses, not as text, and the list keeps the order of first appearance: "a,
        // ,b,a" gives a and b.
        for (std::string_view raw : split_commas(**peers)) {
            const std::string_view piece = trim_space(raw);
            if (piece.empty()) continue;
            auto ip = IpAddress::parse(piece);
            if (!ip) {
                return fail(refusal(fmt::format("{} in trusted_peers is not an IP address", abi::quote_text(piece))));
            }
            if (std::find(out.trusted_peers.begin(), out.trusted_peers.end(), *ip) == out.trusted_peers.end()) {
                out.trusted_peers.push_back(*ip);
            }
        }
    }
    // Must come after out.aor is set, as the number to sign as may be taken from it.
    // stir_verification is filled through the reference even when no signer comes back.
    auto signer = read_stir(c, out.aor, context, out.stir_verification);
    if (!signer) return fail(std::move(signer.error()));
    out.signer = std::move(*signer);
    // Zero keeps the default. The range is checked before the narrowing cast, which would
    // otherwise turn 4294967296 into 0.
    if (c.expires_seconds != 0) {
        if (c.expires_seconds > std::numeric_limits<std::uint32_t>::max()) {
            return fail(refusal(fmt::format(
                "expires_seconds is {}, and an Expires is a number of seconds up to 4294967295", c.expires_seconds)));
        }
        out.expires_seconds = static_cast<std::uint32_t>(c.expires_seconds);
    }
    // The stack's own User-Agent goes first, followed by the caller's headers in the order they
    // were read.
    if (context.user_agent) {
        out.register_headers.push_back(
            ApplicationHeader{message::HeaderName::Tag::UserAgent, "User-Agent", *context.user_agent});
    }
    for (auto& h : *headers) out.register_headers.push_back(std::move(h));
    return out;
}

}  // namespace brenvo::stack
