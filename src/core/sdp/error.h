#pragma once
// Failures of reading a session description and of negotiating its streams,
// and the size limits that bound what a peer can make the reader store.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenvo::sdp {

struct SdpLimits {
    std::uint32_t max_body_bytes = 16384;
    std::uint32_t max_line_bytes = 2048;
    std::uint16_t max_media = 16;
    std::uint16_t max_attributes = 256;              // whole body
    std::uint16_t max_attributes_per_section = 64;   // session level, or one m= section
    std::uint16_t max_formats = 64;                  // on one m= line
    friend bool operator==(const SdpLimits&, const SdpLimits&) = default;
};

inline constexpr SdpLimits kDefaultSdpLimits{};

// One error type for the reader and for negotiation. Which fields a kind uses
// is given beside it; the others stay zero so that equality means something.
struct SdpError {
    enum class Kind : std::uint8_t {
        NotUtf8,
        Empty,
        BadLine,                     // line
        UnknownType,                 // line, letter
        OutOfOrder,                  // line, letter
        UnsupportedVersion,
        Missing,                     // missing ("o=", "s=", "v=", "t=")
        BadNumber,                   // line
        Incomplete,                  // line
        StreamCount,                 // first = offered, second = answered
        NoCommonFormat,              // stream
        BodyTooLarge,                // limit
        LineTooLong,                 // line, limit
        TooManyStreams,              // limit
        TooManyAttributes,           // limit
        TooManyAttributesInSection,  // limit
        TooManyFormats,              // limit
        NoSuchStream,                // stream
        StreamMismatch,              // first = local, second = remote
        NoAddress,                   // stream
        NoCodec,                     // stream
        CryptoNotOffered,            // stream
        CryptoMissing,               // stream
        CryptoKeyReused,             // stream
    };

    Kind kind = Kind::Empty;
    std::size_t line = 0;      // 1-based, counting every line
    char letter = 0;
    std::string_view missing = {};  // always one of the four static texts
    std::uint32_t limit = 0;
    std::size_t stream = 0;    // 0-based media section
    std::size_t first = 0;
    std::size_t second = 0;

    static SdpError not_utf8() { return {Kind::NotUtf8}; }
    static SdpError empty() { return {Kind::Empty}; }
    static SdpError bad_line(std::size_t line) { return with_line(Kind::BadLine, line); }
    static SdpError unknown_type(std::size_t line, char letter) {
        auto e = with_line(Kind::UnknownType, line);
        e.letter = letter;
        return e;
    }
    static SdpError out_of_order(std::size_t line, char letter) {
        auto e = with_line(Kind::OutOfOrder, line);
        e.letter = letter;
        return e;
    }
    static SdpError unsupported_version() { return {Kind::UnsupportedVersion}; }
    static SdpError missing_line(std::string_view type) {
        SdpError e{Kind::Missing};
        e.missing = type;
        return e;
    }
    static SdpError bad_number(std::size_t line) { return with_line(Kind::BadNumber, line); }
    static SdpError incomplete(std::size_t line) { return with_line(Kind::Incomplete, line); }
    static SdpError stream_count(std::size_t offered, std::size_t answered) {
        return with_pair(Kind::StreamCount, offered, answered);
    }
    static SdpError no_common_format(std::size_t stream) { return with_stream(Kind::NoCommonFormat, stream); }
    static SdpError body_too_large(std::uint32_t limit) { return with_limit(Kind::BodyTooLarge, limit); }
    static SdpError line_too_long(std::size_t line, std::uint32_t limit) {
        auto e = with_line(Kind::LineTooLong, line);
        e.limit = limit;
        return e;
    }
    static SdpError too_many_streams(std::uint16_t limit) { return with_limit(Kind::TooManyStreams, limit); }
    static SdpError too_many_attributes(std::uint16_t limit) {
        return with_limit(Kind::TooManyAttributes, limit);
    }
    static SdpError too_many_attributes_in_section(std::uint16_t limit) {
        return with_limit(Kind::TooManyAttributesInSection, limit);
    }
    static SdpError too_many_formats(std::uint16_t limit) { return with_limit(Kind::TooManyFormats, limit); }
    static SdpError no_such_stream(std::size_t stream) { return with_stream(Kind::NoSuchStream, stream); }
    static SdpError stream_mismatch(std::size_t local, std::size_t remote) {
        return with_pair(Kind::StreamMismatch, local, remote);
    }
    static SdpError no_address(std::size_t stream) { return with_stream(Kind::NoAddress, stream); }
    static SdpError no_codec(std::size_t stream) { return with_stream(Kind::NoCodec, stream); }
    static SdpError crypto_not_offered(std::size_t stream) {
        return with_stream(Kind::CryptoNotOffered, stream);
    }
    static SdpError crypto_missing(std::size_t stream) { return with_stream(Kind::CryptoMissing, stream); }
    static SdpError crypto_key_reused(std::size_t stream) { return with_stream(Kind::CryptoKeyReused, stream); }

    // The display text, for example "line 3 is not type=value".
    std::string message() const;
    // Variant name with its fields: `OutOfOrder { line: 3, kind: 'o' }`, `Missing("s=")`.
    std::string debug() const;

    friend bool operator==(const SdpError& a, const SdpError& b) noexcept {
        return a.kind == b.kind && a.line == b.line && a.letter == b.letter && a.missing == b.missing &&
               a.limit == b.limit && a.stream == b.stream && a.first == b.first && a.second == b.second;
    }

private:
    static SdpError with_line(Kind kind, std::size_t line) {
        SdpError e{kind};
        e.line = line;
        return e;
    }
    static SdpError with_stream(Kind kind, std::size_t stream) {
        SdpError e{kind};
        e.stream = stream;
        return e;
    }
    static SdpError with_limit(Kind kind, std::uint32_t limit) {
        SdpError e{kind};
        e.limit = limit;
        return e;
    }
    static SdpError with_pair(Kind kind, std::size_t first, std::size_t second) {
        SdpError e{kind};
        e.first = first;
        e.second = second;
        return e;
    }
};

std::string_view sdp_error_kind_name(SdpError::Kind kind) noexcept;

}  // namespace brenvo::sdp
