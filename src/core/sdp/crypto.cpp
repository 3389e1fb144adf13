/*
 * Converts a=crypto values between text and key material in two stages. parse_crypto only splits a
 * value into tokens, and decode_crypto then resolves the suite, decodes each inline key against
 * that suite's lengths and applies the session parameters, rejecting the whole attribute if one
 * piece is invalid. encode_crypto and crypto_text go the other way. The suite table drives both
 * directions, and the debug functions print lengths in place of key text.
 */
#include "core/sdp/crypto.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/base64.h"
#include "core/sdp/text.h"
#include "core/sdp/tokens.h"

namespace brenvo::sdp {

namespace {

struct SuiteInfo {
    std::string_view name;
    std::size_t key;
    std::size_t salt;
};

// Lengths are in bytes. The rows must stay in the order of the SrtpSuite enumerators: info() uses
// the enumerator as an index and suite_from_name casts the index back, so a row out of place would
// silently give a suite the wrong name and lengths.
constexpr std::array<SuiteInfo, 7> kSuites{{
    {"AES_CM_128_HMAC_SHA1_80", 16, 14},
    {"AES_CM_128_HMAC_SHA1_32", 16, 14},
    {"F8_128_HMAC_SHA1_80", 16, 14},
    {"AES_256_CM_HMAC_SHA1_80", 32, 14},
    {"AES_256_CM_HMAC_SHA1_32", 32, 14},
    {"AEAD_AES_128_GCM", 16, 12},
    {"AEAD_AES_256_GCM", 32, 12},
}};

const SuiteInfo& info(SrtpSuite suite) noexcept { return kSuites[static_cast<std::size_t>(suite)]; }

constexpr Uint128 kMax128 = ~Uint128{0};

// Unsigned decimal of at most `max`; with `canonical`, no leading zero unless
// the number is 0.
std::optional<Uint128> read_decimal(std::string_view text, Uint128 max, bool canonical) noexcept {
    if (text.empty()) return std::nullopt;
    if (canonical && text.size() > 1 && text[0] == '0') return std::nullopt;
    Uint128 value = 0;
    for (char c : text) {
        if (!ascii::is_digit(c)) return std::nullopt;
        const auto digit = static_cast<unsigned>(c - '0');
        // Tests for overflow before multiplying. With max 31 and value 3, a digit 2 gives (31 - 2)
        // / 10 = 2, so 32 is refused, while a digit 1 gives 3 and 31 passes. max must be at least
        // 9, or the unsigned subtraction could wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// SDES keys are often sent without the '=' padding; the strict decoder gets
// the text re-padded. Both temporary copies are wiped.
std::optional<SecretBytes> decode_key(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // Four base64 characters carry three bytes, so a single character left over cannot hold a
    // whole byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string padded(text);
    // Adds no padding when the length is already a multiple of four. A 28-byte key and salt is 38
    // characters without padding, and 38 % 4 = 2 adds two '='.
    padded.append((4 - padded.size() % 4) % 4, '=');
    auto decoded = base64_decode(padded);
    // Wiped before the result is tested, so that the failing path wipes it as well.
    secure_wipe(padded.data(), padded.size());
    if (!decoded) return std::nullopt;
    SecretBytes bytes(ByteView(decoded->data(), decoded->size()));
    secure_wipe(decoded->data(), decoded->size());
    return bytes;
}

// The same bound as the exponent limit of 31 below, so both ways of writing a lifetime have one
// maximum.
constexpr std::uint64_t kMaxLifetime = std::uint64_t{1} << 31;

// Takes a power such as 2^20 or a plain count such as 1048576, which give the same result. Only
// the plain form refuses leading zeros and can be zero, which is rejected; the smallest power,
// 2^0, is 1.
std::optional<std::uint64_t> read_lifetime(std::string_view text) noexcept {
    if (text.substr(0, 2) == "2^") {
        const auto exponent = read_decimal(text.substr(2), 31, false);
        if (!exponent) return std::nullopt;
        return std::uint64_t{1} << static_cast<unsigned>(*exponent);
    }
    const auto value = read_decimal(text, kMaxLifetime, true);
    if (!value || *value == 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

// The text must contain a colon, which decode_key_param checks before calling. 1:4 reads as value
// 1 with length 4; a length of 0 or above 128 is refused.
std::optional<SdesMki> read_mki(std::string_view text) noexcept {
    const std::size_t colon = text.find(':');
    const auto value = read_decimal(text.substr(0, colon), kMax128, true);
    const auto length = read_decimal(text.substr(colon + 1), 128, true);
    if (!value || !length || *length == 0) return std::nullopt;
    return SdesMki{*value, static_cast<std::uint8_t>(*length)};
}

// Reads one key parameter: the inline prefix, the base64 text, then an optional lifetime and an
// optional MKI, each introduced by a bar. The prefix is matched without regard to case. Without a
// bar, find returns npos and substr takes the whole remainder as the key.
std::optional<SdesKey> decode_key_param(std::string_view param, SrtpSuite suite) {
    constexpr std::string_view kInline = "inline:";
    if (!ascii::istarts_with(param, kInline)) return std::nullopt;
    param.remove_prefix(kInline.size());
    const std::size_t bar = param.find('|');
    auto bytes = decode_key(param.substr(0, bar));
    const SuiteInfo& s = info(suite);
    // The decoded length must equal key plus salt exactly, for example 16 + 14 = 30 bytes, since
    // key_length alone marks where the salt begins.
    if (!bytes || bytes->size() != s.key + s.salt) return std::nullopt;
    SdesKey key;
    key.key_and_salt = std::move(*bytes);
    key.key_length = s.key;
    std::string_view rest = bar == std::string_view::npos ? std::string_view{} : param.substr(bar);
    // Here rest is either empty or starts with a bar. For |2^20|1:4 the first pass takes 2^20 and
    // leaves |1:4, and the second takes 1:4. A trailing bar yields an empty part, which
    // read_lifetime rejects.
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the '|'
        const std::size_t next = rest.find('|');
        const std::string_view part = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
        // A colon is what tells an MKI from a lifetime. Each may appear once, and a lifetime after
        // the MKI is refused, so the order is fixed.
        if (part.find(':') != std::string_view::npos) {
            if (key.mki) return std::nullopt;
            key.mki = read_mki(part);
            if (!key.mki) return std::nullopt;
        } else {
            if (key.lifetime || key.mki) return std::nullopt;
            key.lifetime = read_lifetime(part);
            if (!key.lifetime) return std::nullopt;
        }
    }
    return key;
}

// The token must not be empty, because front() is read at once. A false return makes decode_crypto
// drop the whole attribute.
bool apply_session_param(std::string_view token, SdesSessionParams& params) noexcept {
    // A leading '-' marks a parameter the receiver may ignore, so it is accepted and not stored.
    // An unknown name without the dash is a failure.
    if (token.front() == '-') return true;
    if (ascii::iequals(token, "UNENCRYPTED_SRTP")) {
        params.unencrypted_srtp = true;
    } else if (ascii::iequals(token, "UNENCRYPTED_SRTCP")) {
        params.unencrypted_srtcp = true;
    } else if (ascii::iequals(token, "UNAUTHENTICATED_SRTP")) {
        params.unauthenticated_srtp = true;
    } else if (ascii::istarts_with(token, "KDR=")) {
        // The limit of 24 keeps the value within the 8-bit field. Leading zeros are allowed here,
        // and a repeated KDR replaces the earlier one.
        const auto kdr = read_decimal(token.substr(4), 24, false);
        if (!kdr) return false;
        params.kdr = static_cast<std::uint8_t>(*kdr);
    } else if (ascii::istarts_with(token, "WSH=")) {
        const auto wsh = read_decimal(token.substr(4), 0xFFFFFFFFu, false);
        if (!wsh) return false;
        params.wsh = static_cast<std::uint32_t>(*wsh);
    } else {
        return false;
    }
    return true;
}

std::string decimal(Uint128 value) {
    std::string digits;
    // The body runs once before the test so that zero gives "0" and not an empty string. Digits
    // come out lowest first and are put in front: 305 grows as 5, 05, 305.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

}  // namespace

std::string_view suite_name(SrtpSuite suite) noexcept { return info(suite).name; }
std::size_t suite_key_length(SrtpSuite suite) noexcept { return info(suite).key; }
std::size_t suite_salt_length(SrtpSuite suite) noexcept { return info(suite).salt; }

std::optional<SrtpSuite> suite_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kSuites.size(); ++i) {
        if (ascii::iequals(name, kSuites[i].name)) return static_cast<SrtpSuite>(i);
    }
    return std::nullopt;
}

std::string CryptoAttribute::debug() const {
    return fmt::format("CryptoAttribute{{tag={}, suite={}, key_params=<{} chars hidden>, session_params=[{}]}}",
                       tag, suite, key_params.size(), fmt::join(session_params, " "));
}

SdesKey SdesKey::clone() const {
    SdesKey copy;
    // The secret bytes are duplicated through their own clone(), which is why this copy is written
    // out field by field.
    copy.key_and_salt = key_and_salt.clone();
    copy.key_length = key_length;
    copy.lifetime = lifetime;
    copy.mki = mki;
    return copy;
}

std::string SdesKey::debug() const {
    std::string out = fmt::format("SdesKey{{key_and_salt=<{} bytes hidden>, key_length={}", key_and_salt.size(),
                                  key_length);
    if (lifetime) out += fmt::format(", lifetime={}", *lifetime);
    if (mki) out += fmt::format(", mki={}:{}", decimal(mki->value), mki->length);
    out += '}';
    return out;
}

bool operator==(const SdesKey& a, const SdesKey& b) noexcept {
    // The keys are compared before the && chain, so a differing lifetime or MKI does not skip that
    // comparison.
    const bool same_key = crypto_key_eq(a, b);
    return same_key && a.lifetime == b.lifetime && a.mki == b.mki;
}

SdesCrypto SdesCrypto::clone() const {
    SdesCrypto copy;
    copy.tag = tag;
    copy.suite = suite;
    for (const SdesKey& key : keys) copy.keys.push_back(key.clone());
    copy.session_params = session_params;
    return copy;
}

std::string SdesCrypto::debug() const {
    std::string out = fmt::format("SdesCrypto{{tag={}, suite={}, keys=[", tag, suite_name(suite));
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + keys[i].debug();
    const SdesSessionParams& p = session_params;
    out += fmt::format("], kdr={}, wsh={}, unencrypted_srtp={}, unencrypted_srtcp={}, unauthenticated_srtp={}}}",
                       p.kdr ? fmt::format("{}", *p.kdr) : "-", p.wsh ? fmt::format("{}", *p.wsh) : "-",
                       p.unencrypted_srtp, p.unencrypted_srtcp, p.unauthenticated_srtp);
    return out;
}

std::optional<CryptoAttribute> parse_crypto(std::string_view value) {
    const auto tokens = split_tokens(value);
    // Tag, suite and key parameters are required. Only the tag is checked here, so an unknown
    // suite or a broken key still parses and fails later in decode_crypto.
    if (tokens.size() < 3) return std::nullopt;
    // The tag must fit 32 bits and have no leading zero: 1 is read, 01 is not.
    const auto tag = read_decimal(tokens[0], 0xFFFFFFFFu, true);
    if (!tag) return std::nullopt;
    CryptoAttribute attribute;
    attribute.tag = static_cast<std::uint32_t>(*tag);
    attribute.suite = std::string(tokens[1]);
    attribute.key_params = std::string(tokens[2]);
    for (std::size_t i = 3; i < tokens.size(); ++i) attribute.session_params.emplace_back(tokens[i]);
    return attribute;
}

std::optional<SdesCrypto> decode_crypto(const CryptoAttribute& attribute) {
    const auto suite = suite_from_name(attribute.suite);
    if (!suite) return std::nullopt;
    SdesCrypto crypto;
    crypto.tag = attribute.tag;
    crypto.suite = *suite;
    // Returning early drops `crypto`, and with it every key decoded so far;
    // SecretBytes wipes them on release.
    std::string_view params = attribute.key_params;
    // Key parameters are separated by semicolons. A trailing semicolon leaves an empty last
    // parameter, which lacks the inline prefix and fails the whole attribute.
    while (true) {
        const std::size_t semi = params.find(';');
        auto key = decode_key_param(params.substr(0, semi), *suite);
        if (!key) return std::nullopt;
        crypto.keys.push_back(std::move(*key));
        if (semi == std::string_view::npos) break;
        params.remove_prefix(semi + 1);
    }
    // With several keys, the MKI is what tells the receiver which one a packet uses, so each key
    // must have one. A single key may go without.
    if (crypto.keys.size() > 1) {
        for (const SdesKey& key : crypto.keys) {
            if (!key.mki) return std::nullopt;
        }
    }
    for (const std::string& token : attribute.session_params) {
        if (!apply_session_param(token, crypto.session_params)) return std::nullopt;
    }
    return crypto;
}

std::vector<SdesCrypto> crypto_attributes(const std::vector<Attribute>& attributes) {
    std::vector<SdesCrypto> out;
    CryptoCursor cursor(attributes);
    while (auto parsed = next_crypto(cursor)) {
        // A value that does not decode is passed over without ending the loop, so later usable
        // attributes are still returned.
        if (auto decoded = decode_crypto(*parsed)) out.push_back(std::move(*decoded));
    }
    return out;
}

std::string inline_key_text(const SdesKey& key) {
    std::string out = "inline:" + base64_encode(key.key_and_salt.view());
    if (key.lifetime) {
        const std::uint64_t life = *key.lifetime;
        // A power of two has a single bit set, so clearing its lowest bit leaves zero. 1048576 is
        // written as 2^20, and 1000 stays decimal. Zero must be excluded, because the search for
        // its exponent would find no match.
        if (life != 0 && (life & (life - 1)) == 0) {
            unsigned exponent = 0;
            while ((std::uint64_t{1} << exponent) != life) ++exponent;
            out += fmt::format("|2^{}", exponent);
        } else {
            out += fmt::format("|{}", life);
        }
    }
    // The MKI goes last because decode_key_param refuses a lifetime that follows it.
    if (key.mki) out += fmt::format("|{}:{}", decimal(key.mki->value), key.mki->length);
    return out;
}

CryptoAttribute encode_crypto(const SdesCrypto& crypto) {
    CryptoAttribute attribute;
    attribute.tag = crypto.tag;
    attribute.suite = std::string(suite_name(crypto.suite));
    for (std::size_t i = 0; i < crypto.keys.size(); ++i) {
        if (i != 0) attribute.key_params += ';';
        attribute.key_params += inline_key_text(crypto.keys[i]);
    }
    const SdesSessionParams& p = crypto.session_params;
    auto& out = attribute.session_params;
    // Session parameters are written in this fixed order, whatever order they were read in. Those
    // skipped for a leading '-' were not stored, so decoding and encoding again does not bring
    // them back.
    if (p.kdr) out.push_back(fmt::format("KDR={}", *p.kdr));
    if (p.unencrypted_srtp) out.emplace_back("UNENCRYPTED_SRTP");
    if (p.unencrypted_srtcp) out.emplace_back("UNENCRYPTED_SRTCP");
    if (p.unauthenticated_srtp) out.emplace_back("UNAUTHENTICATED_SRTP");
    if (p.wsh) out.push_back(fmt::format("WSH={}", *p.wsh));
    return attribute;
}

std::string crypto_text(const CryptoAttribute& attribute) {
    std::string out = fmt::format("{} {} {}", attribute.tag, attribute.suite, attribute.key_params);
    for (const std::string& param : attribute.session_params) {
        out += ' ';
        out += param;
    }
    return out;
}

Attribute crypto_attribute(const CryptoAttribute& attribute) {
    return Attribute{"crypto", crypto_text(attribute)};
}

}  // namespace brenvo::sdp
