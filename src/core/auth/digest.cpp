/*
 * Checks a parsed Digest challenge and computes the header value that answers it.
 * parse_digest_challenge drops what digest_credentials could not answer, so the latter tests only
 * for a password. The answer is built in stages, the hex text of one hash feeding the next: ha1
 * from user, realm and password, ha2 from method and URI, then the response from both. No state is
 * kept here, so the caller supplies the nonce count and the cnonce.
 */
#include "core/auth/digest.h"

#include <array>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "core/auth/secret.h"
#include "core/message/header_text.h"
#include "crypto/digest.h"
#include "crypto/md5.h"
#include "crypto/sha512.h"

namespace brenvo::auth {

namespace {

using message::header::auth_param;
using message::header::trim_lws;
using message::header::unquote;

struct AlgorithmRow {
    DigestAlgorithm algorithm;
    std::string_view token;
};
// Rows must stand in enum order, since digest_algorithm_token indexes by the enum value: Sha256 is
// 2 and finds row 2, "SHA-256". A swapped row would announce one algorithm while another was
// hashed.
constexpr std::array<AlgorithmRow, 6> kAlgorithms{{
    {DigestAlgorithm::Md5, "MD5"},
    {DigestAlgorithm::Md5Sess, "MD5-sess"},
    {DigestAlgorithm::Sha256, "SHA-256"},
    {DigestAlgorithm::Sha256Sess, "SHA-256-sess"},
    {DigestAlgorithm::Sha512_256, "SHA-512-256"},
    {DigestAlgorithm::Sha512_256Sess, "SHA-512-256-sess"},
}};

// The raw hash; only the first `size` bytes count.
struct Hash {
    // Sized for the longest digest, 32 bytes; MD5 fills only the first 16.
    std::array<std::uint8_t, 32> bytes{};
    std::size_t size = 0;
    // Wipes the whole buffer, because the hash may be ha1, which is derived from the password.
    ~Hash() { secure_wipe(bytes.data(), bytes.size()); }
    ByteView view() const noexcept { return ByteView(bytes.data(), size); }
};

// A -sess variant uses the same hash function as its base; the difference lies in how
// digest_credentials builds ha1.
void hash(DigestAlgorithm algorithm, ByteView input, Hash& out) noexcept {
    switch (algorithm) {
        case DigestAlgorithm::Md5:
        case DigestAlgorithm::Md5Sess: {
            // The MD5 result is shorter than the buffer, so it is copied in, and the local copy is
            // wiped for the same reason as Hash itself.
            auto d = digest::md5(input);
            std::copy(d.begin(), d.end(), out.bytes.begin());
            secure_wipe(d.data(), d.size());
            out.size = d.size();
            return;
        }
        case DigestAlgorithm::Sha256:
        case DigestAlgorithm::Sha256Sess:
            out.bytes = digest::sha256(input);
            out.size = 32;
            return;
        case DigestAlgorithm::Sha512_256:
        case DigestAlgorithm::Sha512_256Sess:
            out.bytes = digest::sha512_256(input);
            out.size = 32;
            return;
    }
}

// "auth" among the comma-separated qop options, the whole list possibly quoted.
bool offers_auth(std::string_view raw) noexcept {
    std::string_view list = trim_lws(raw);
    // The size test keeps a lone quote from serving as both ends, which would make size - 2 wrap
    // around.
    if (list.size() >= 2 && list.front() == '"' && list.back() == '"') list = list.substr(1, list.size() - 2);
    // Whole options are compared, so "auth-int" does not match. For "auth-int, auth" the first
    // piece fails and the second, trimmed, succeeds.
    while (true) {
        const std::size_t comma = list.find(',');
        if (ascii::iequals(trim_lws(list.substr(0, comma)), "auth")) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// The unquoted value when the parameter is there and is UTF-8.
std::optional<SharedText> utf8_param(std::string_view params, std::string_view name) {
    const auto raw = auth_param(params, name);
    if (!raw) return std::nullopt;
    const auto value = unquote(*raw);
    // The check runs on the unquoted text, since that is what gets stored and later hashed.
    if (!utf8::is_valid(value.view())) return std::nullopt;
    return share(value.view());
}

}  // namespace

std::string_view digest_algorithm_token(DigestAlgorithm algorithm) noexcept {
    // There is no range check: the value must be one of the six enumerators.
    return kAlgorithms[static_cast<std::size_t>(algorithm)].token;
}

std::optional<DigestAlgorithm> digest_algorithm_from_token(std::string_view token) noexcept {
    for (const auto& row : kAlgorithms) {
        if (ascii::iequals(row.token, token)) return row.algorithm;
    }
    return std::nullopt;
}

bool is_sess(DigestAlgorithm algorithm) noexcept {
    switch (algorithm) {
        case DigestAlgorithm::Md5:
        case DigestAlgorithm::Sha256:
        case DigestAlgorithm::Sha512_256:
            return false;
        case DigestAlgorithm::Md5Sess:
        case DigestAlgorithm::Sha256Sess:
        case DigestAlgorithm::Sha512_256Sess:
            return true;
    }
    // Reached only by a value outside the enumerators.
    return false;
}

// The secrets are duplicated explicitly, while the user text is immutable and can be shared
// between both records.
AuthCredentials AuthCredentials::clone() const {
    AuthCredentials out;
    out.account = account;
    out.user = user;
    if (password) out.password = password->clone();
    if (access_token) out.access_token = access_token->clone();
    return out;
}

AuthCredentials password_credentials(AccountId account, std::string_view user, ByteView password) {
    AuthCredentials out;
    out.account = account;
    out.user = share(user);
    out.password = SecretBytes(password);
    return out;
}

std::optional<DigestChallenge> parse_digest_challenge(const message::header::Challenge& challenge, bool proxy) {
    if (!ascii::iequals(challenge.scheme, "Digest")) return std::nullopt;
    const std::string_view params = challenge.params;

    DigestChallenge out;
    // A missing algorithm keeps the default, MD5; one that is named but unknown makes the
    // challenge unusable.
    if (const auto raw = auth_param(params, "algorithm")) {
        const auto algorithm = digest_algorithm_from_token(unquote(*raw).view());
        if (!algorithm) return std::nullopt;
        out.algorithm = *algorithm;
    }
    if (const auto raw = auth_param(params, "qop")) out.qop_auth = offers_auth(*raw);
    // Only plain MD5 may be answered without qop; a -sess variant needs the cnonce qop carries.
    if (out.algorithm != DigestAlgorithm::Md5 && !out.qop_auth) return std::nullopt;

    // Realm and nonce both enter the hashes, so the challenge is dropped without either. An
    // unusable opaque is merely left out.
    auto realm = utf8_param(params, "realm");
    if (!realm) return std::nullopt;
    auto nonce = utf8_param(params, "nonce");
    if (!nonce) return std::nullopt;
    out.realm = std::move(*realm);
    out.nonce = std::move(*nonce);
    if (const auto opaque = message::header::challenge_opaque(challenge); opaque && utf8::is_valid(opaque->view())) {
        out.opaque = share(opaque->view());
    }
    // Anything but true or false (which the grammar refuses) counts as false.
    const auto stale = message::header::challenge_stale(challenge);
    // Two optional layers collapse here: the result is true only when both are filled and the
    // inner value is true.
    out.stale = stale.has_value() && stale->value_or(false);
    out.proxy = proxy;
    return out;
}

// The returned string is ordinary memory, which is why ha1 goes through hash_hex_secret instead.
std::string hash_hex(DigestAlgorithm algorithm, ByteView bytes) {
    Hash h;
    hash(algorithm, bytes, h);
    return hex_lower(h.view());
}

SecretBytes hash_hex_secret(DigestAlgorithm algorithm, ByteView bytes) {
    std::string text = hash_hex(algorithm, bytes);
    SecretBytes out(as_bytes(text));
    // The hex text is still a full copy of the secret, so it is wiped before the string releases
    // its memory.
    secure_wipe(text.data(), text.size());
    return out;
}

void write_quoted_param(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append("=\"");
    // The value a"b is written as "a\"b". The escapes exist only in the header text;
    // digest_credentials hashes the plain values.
    for (const char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

std::optional<std::string> digest_credentials(const DigestChallenge& challenge, const AuthCredentials& credentials,
                                              const message::Method& method, std::string_view request_uri,
                                              std::uint32_t nonce_count, std::string_view cnonce) {
    if (!credentials.password) return std::nullopt;
    const DigestAlgorithm alg = challenge.algorithm;
    const std::string_view user = view(credentials.user);
    const std::string_view realm = view(challenge.realm);
    const std::string_view nonce = view(challenge.nonce);
    // The same eight digits are hashed and sent, so both come from this one string: 1 gives
    // 00000001, 26 gives 0000001a.
    const std::string nc = fmt::format("{:08x}", nonce_count);

    SecretBytes ha1 = hash_hex_secret(alg, secret::join({as_bytes(user), as_bytes(realm), credentials.password->view()}).view());
    // A -sess ha1 is hashed again with nonce and cnonce. The input is the hex text of the first
    // ha1, not its raw bytes.
    if (is_sess(alg)) ha1 = hash_hex_secret(alg, secret::join({ha1.view(), as_bytes(nonce), as_bytes(cnonce)}).view());
    const std::string a2 = fmt::format("{}:{}", method.text(), request_uri);
    const std::string ha2 = hash_hex(alg, as_bytes(a2));
    // With qop the input is ha1:nonce:nc:cnonce:auth:ha2, without it ha1:nonce:ha2. The server
    // repeats this calculation, so order and form must match exactly.
    const std::string response =
        challenge.qop_auth
            ? hash_hex(alg, secret::join({ha1.view(), as_bytes(nonce), as_bytes(nc), as_bytes(cnonce),
                                          as_bytes(std::string_view("auth")), as_bytes(ha2)})
                                .view())
            : hash_hex(alg, secret::join({ha1.view(), as_bytes(nonce), as_bytes(ha2)}).view());

    std::string out = "Digest ";
    write_quoted_param(out, "username", user);
    out.append(", ");
    write_quoted_param(out, "realm", realm);
    out.append(", ");
    write_quoted_param(out, "nonce", nonce);
    out.append(", ");
    // This must be the very text hashed into ha2, or the server arrives at another response.
    write_quoted_param(out, "uri", request_uri);
    out.append(", ");
    write_quoted_param(out, "response", response);
    out.append(", algorithm=");
    out.append(digest_algorithm_token(alg));
    // nc and cnonce are sent only when they were part of the response hash. The algorithm, qop and
    // nc values are written without quotes.
    if (challenge.qop_auth) {
        out.append(", qop=auth, nc=");
        out.append(nc);
        out.append(", ");
        write_quoted_param(out, "cnonce", cnonce);
    }
    if (challenge.opaque) {
        out.append(", ");
        write_quoted_param(out, "opaque", view(*challenge.opaque));
    }
    return out;
}

}  // namespace brenvo::auth
