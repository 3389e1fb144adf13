#pragma once
// The small JSON library of PASSporTs: a strict reader for the decoded header and
// claims, and the deterministic writer of RFC 8225 section 9 (members sorted by
// key, no whitespace) that signing and the compact-form rebuild depend on.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "ua/stir/error.h"
#include "ua/stir/number.h"

namespace brenvo::stir {

struct JsonMember;

struct JsonValue {
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a number's source text, or a string's unescaped UTF-8
    std::vector<JsonValue> elements;
    std::vector<JsonMember> members;

    static JsonValue string(std::string s);
    static JsonValue number(std::string digits);
    static JsonValue array(std::vector<JsonValue> elements);
    static JsonValue object(std::vector<JsonMember> members);

    bool is_string() const noexcept { return kind == Kind::String; }
    bool is_object() const noexcept { return kind == Kind::Object; }
    friend bool operator==(const JsonValue&, const JsonValue&);
};

struct JsonMember {
    std::string key;
    JsonValue value;
    friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

namespace json {

inline constexpr unsigned kMaxDepth = 16;

struct JsonError {
    friend bool operator==(JsonError, JsonError) = default;
};

// One whole JSON text, with space, tab, LF and CR around it.
Result<JsonValue, JsonError> read(std::string_view text);
// The first member of that key (bytes compared), or none; none for a non-object.
const JsonValue* member(const JsonValue& value, std::string_view name) noexcept;
void write_canonical(const JsonValue& value, std::string& out);
void write_string(std::string_view text, std::string& out);

}  // namespace json

enum class Attestation : std::uint8_t { A, B, C };
std::string_view attestation_text(Attestation a) noexcept;

using Origid = std::array<std::uint8_t, 16>;
// 36 characters: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12.
std::string origid_text(const Origid& origid);

struct PassportClaims {
    std::string orig;
    PassportDest dest;
    std::uint64_t iat = 0;
    std::optional<Attestation> attestation;
    Origid origid{};
};

namespace passport {

JsonValue header_object(std::string_view certificate_url, bool shaken);
JsonValue claims_object(const PassportClaims& claims, bool shaken);
// Each string 1 to 15 of 0-9 * #; else Malformed "the PASSporT claims".
Result<std::vector<std::string>, StirError> read_tn_list(const std::vector<std::string>& strings);
std::vector<std::string> read_uri_list(const std::vector<std::string>& strings);

}  // namespace passport
}  // namespace brenvo::stir
