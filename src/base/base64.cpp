/*
 * Converts between bytes and base64 text in two alphabets. One encoder and one decoder do all the
 * work, and the public functions only choose the alphabet and the padding rules. The decoder looks
 * characters up in reverse tables built at compile time, and settles padding, characters and
 * length before it allocates any output. Only the check for leftover bits has to wait until the
 * bytes have been decoded.
 */
#include "base/base64.h"

#include <array>

#include <fmt/core.h>

#include "base/secret.h"

namespace brenvo {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet: each byte value maps to its 6-bit index, or to -1 when outside it. '=' is
// in neither alphabet, so it maps to -1 too, which decode relies on.
constexpr DecodeTable make_table(std::string_view alphabet) {
    DecodeTable t{};
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlTable = make_table(kUrl);

std::string encode(ByteView in, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 8 characters, exact with padding and slightly
    // more than needed without.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // The bytes 4D 61 6E split into the indices 19, 22, 5 and 46, giving "TWFu".
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += alphabet[(v >> 6) & 0x3F];
        out += alphabet[v & 0x3F];
    }
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        // One byte fills 8 of the 12 bits in two characters. The low four stay zero, as decode
        // demands: 4D becomes "TQ==".
        const std::uint32_t v = std::uint32_t{in[i]} << 16;
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out += alphabet[(v >> 18) & 0x3F];
        out += alphabet[(v >> 12) & 0x3F];
        out += alphabet[(v >> 6) & 0x3F];
        if (pad) out += '=';
    }
    return out;
}

Result<std::vector<std::uint8_t>, Base64Error> decode(std::string_view text, const DecodeTable& table,
                                                      bool padding_required, bool padding_allowed = true) {
    using Kind = Base64Error::Kind;
    // Stays 0 when padding is not allowed, so a trailing '=' remains in the body and fails the
    // character check as InvalidPadding.
    std::size_t pad = 0;
    while (padding_allowed && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    const std::string_view body = text.substr(0, text.size() - pad);
    // Characters first, so a stray blank or line break is reported as such
    // rather than as the length problem it also causes.
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Without the cast, a byte of 0x80 or more could be a negative index where char is signed.
        if (table[static_cast<unsigned char>(body[i])] < 0) {
            return fail(Base64Error{body[i] == '=' ? Kind::InvalidPadding : Kind::InvalidCharacter, i});
        }
    }
    if (pad > 2) return fail(Base64Error{Kind::InvalidPadding, body.size()});
    if (pad > 0 && text.size() % 4 != 0) return fail(Base64Error{Kind::InvalidPadding, body.size()});
    if (pad == 0) {
        if (padding_required && text.size() % 4 != 0) {
            return fail(Base64Error{Kind::InvalidLength, text.size()});
        }
        // A single character past the last group of four carries 6 bits, too few for a byte.
        if (body.size() % 4 == 1) return fail(Base64Error{Kind::InvalidLength, text.size()});
    }

    std::vector<std::uint8_t> out;
    // Enough for whole groups plus a tail of two bytes, so the vector never reallocates and the
    // wipe below reaches every decoded byte.
    out.reserve(body.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    unsigned bits = 0;
    std::int8_t last = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const std::int8_t v = table[static_cast<unsigned char>(body[i])];
        last = v;
        // At most 6 bits are pending here, so the accumulator never holds more than 12.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // The 2 or 4 bits left over must be zero, so each byte string has one text.
    if (bits > 0 && (static_cast<std::uint32_t>(last) & ((1u << bits) - 1)) != 0) {
        // The text may have been a key: what was decoded of it is not left behind.
        secure_wipe(out.data(), out.size());
        // Leftover bits all come from the last character. In "TR==", R is 17 and 17 & 15 is 1, so
        // position 1 is reported.
        return fail(Base64Error{Kind::NonCanonical, body.size() - 1});
    }
    return out;
}

}  // namespace

std::string_view base64_error_kind_name(Base64Error::Kind kind) noexcept {
    switch (kind) {
        case Base64Error::Kind::InvalidCharacter: return "InvalidCharacter";
        case Base64Error::Kind::InvalidPadding: return "InvalidPadding";
        case Base64Error::Kind::InvalidLength: return "InvalidLength";
        case Base64Error::Kind::NonCanonical: return "NonCanonical";
    }
    return "?";
}

std::string_view Base64Error::message() const noexcept {
    switch (kind) {
        case Kind::InvalidCharacter: return "base64 text has a character outside its alphabet";
        case Kind::InvalidPadding: return "base64 padding is wrong";
        case Kind::InvalidLength: return "base64 text has an impossible length";
        case Kind::NonCanonical: return "base64 text has non-zero bits after the last byte";
    }
    return "base64 text is invalid";
}

std::string Base64Error::debug() const {
    return fmt::format("{} {{ position: {} }}", base64_error_kind_name(kind), position);
}

std::string base64_encode(ByteView bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(ByteView bytes, bool pad) { return encode(bytes, kUrl, pad); }

// "TQ" fails here with InvalidLength, while base64url_decode takes it with or without its "==".
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    return decode(text, kStandardTable, true);
}

Result<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
    return decode(text, kUrlTable, false);
}

// "TQ==" fails with InvalidPadding at position 2, the first '='.
Result<std::vector<std::uint8_t>, Base64Error> base64url_decode_unpadded(std::string_view text) {
    return decode(text, kUrlTable, false, false);
}

}  // namespace brenvo
