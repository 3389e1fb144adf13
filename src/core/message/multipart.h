#pragma once
// MIME multipart bodies (RFC 2046): reading one into parts under hard limits,
// finding the part of a media type, and writing one from a list of parts.
// The reader borrows: part bodies and field values are views into the body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/message/header_grammar.h"
#include "core/message/header_text.h"

namespace brenvo::message {

struct MultipartError {
    enum class Kind : std::uint8_t {
        NotMultipart,
        NoBoundary,
        BadBoundary,
        NoFirstBoundary,
        Unterminated,
        NoParts,
        BadPartHeader,    // text: the reason
        DuplicateHeader,  // text: the field name
        TooManyHeaders,   // limit
        TooManyParts,     // limit
        TooDeep,          // limit
        TooLarge,         // limit
        IllegalValue,     // text: the reason
        NoBoundaryAvailable,
    };
    Kind kind = Kind::NotMultipart;
    std::string_view text = {};  // always a fixed text
    std::uint64_t limit = 0;

    static MultipartError of(Kind k) { return {k}; }
    static MultipartError bad_part_header(std::string_view reason) { return {Kind::BadPartHeader, reason}; }
    static MultipartError duplicate_header(std::string_view name) { return {Kind::DuplicateHeader, name}; }
    static MultipartError too_many_headers(std::uint64_t limit) { return {Kind::TooManyHeaders, {}, limit}; }
    static MultipartError too_many_parts(std::uint64_t limit) { return {Kind::TooManyParts, {}, limit}; }
    static MultipartError too_deep(std::uint64_t limit) { return {Kind::TooDeep, {}, limit}; }
    static MultipartError too_large(std::uint64_t limit) { return {Kind::TooLarge, {}, limit}; }
    static MultipartError illegal_value(std::string_view reason) { return {Kind::IllegalValue, reason}; }

    // "more than 16 fields in one part", "Content-ID appears twice in one part", ...
    std::string message() const;
    // `TooManyParts { limit: 32 }`, `BadPartHeader("Content-ID")`.
    std::string debug() const;
    friend bool operator==(const MultipartError&, const MultipartError&) = default;
};

struct MultipartLimits {
    std::uint64_t parts = 32;
    std::uint64_t depth = 4;
    std::uint64_t bytes = 65535;
    std::uint64_t fields_per_part = 16;
    std::uint64_t parts_left = 32;  // counted down over the whole tree of one read
};

enum class MultipartKind : std::uint8_t { Mixed, Alternative, Other };

struct MultipartPart;

struct MultipartBody {
    MultipartKind kind = MultipartKind::Other;
    std::string_view subtype;
    std::vector<MultipartPart> parts;
    BorrowedOrOwned boundary;
};

struct MultipartDisposition {
    std::string_view type;
    std::string_view value;  // the whole field value, for its parameters
};

struct MultipartPart {
    std::optional<header::MediaType> content_type;
    std::optional<std::string_view> content_id;  // without angle brackets
    std::optional<MultipartDisposition> disposition;
    std::string_view body;
    std::optional<MultipartBody> nested;
    // Set inside multipart/digest: a part without Content-Type is message/rfc822
    // there, text/plain elsewhere.
    bool digest_default = false;
};

// One part to write. It borrows: the caller keeps the texts alive until the
// body has been written.
struct MultipartPartSpec {
    std::string_view content_type;
    std::string_view body;
    std::optional<std::string_view> disposition;
    std::optional<std::string_view> content_id;  // written between angle brackets
};

// A multipart body being put together: its subtype ("mixed") and parts in order.
struct MultipartBuilder {
    std::string_view subtype;
    std::vector<MultipartPartSpec> parts;
};

struct WrittenMultipart {
    std::string content_type;  // multipart/<subtype>;boundary=<boundary>
    std::string boundary;
    std::string body;
};

namespace multipart {

inline constexpr std::uint64_t kMaxBodyBytes = 65535;

// A delimiter line found in a body.
struct Delimiter {
    std::size_t start = 0;     // at its CRLF
    std::size_t line_end = 0;  // after the line's CRLF, or the end of the body
    bool close = false;
};

struct PartField {
    std::string_view name;
    std::string_view value;  // untrimmed
};

// Reads a message body with a fresh record of the default limits: a body over
// kMaxBodyBytes is TooLarge before anything of it is read.
Result<MultipartBody, MultipartError> parse_body(const header::MediaType& type, std::string_view body);
// Reads one level at `depth` (the outer body is 1); nested bodies share `limits`.
Result<MultipartBody, MultipartError> parse(MultipartLimits& limits, const header::MediaType& type,
                                            std::string_view body, std::uint64_t depth);

// The next delimiter (CRLF, "--", boundary) at or after `from` whose line is
// well formed; Unterminated when there is none.
Result<Delimiter, MultipartError> find_delimiter(std::string_view body, std::string_view delimiter,
                                                 std::size_t from);
// The next field of a part's field block, which is advanced past it; none at the end.
Result<std::optional<PartField>, MultipartError> next_part_field(std::string_view& block);

// The first part of that type in the part's tree, depth first; none without one.
const MultipartPart* find_part(std::string_view type, std::string_view subtype, const MultipartPart& part);
const MultipartPart* find_in_body(const MultipartBody& body, std::string_view type, std::string_view subtype);

// Writes the parts with a boundary derived from their bytes.
Result<WrittenMultipart, MultipartError> write(std::string_view subtype, const std::vector<MultipartPartSpec>& parts);
Result<WrittenMultipart, MultipartError> write(const MultipartBuilder& builder);

// The builder with `part` appended after the parts it holds.
MultipartBuilder add_part(MultipartBuilder builder, const MultipartPartSpec& part);
// The body text alone; the Content-Type value and boundary go with `written`,
// so a caller that sends the Content-Type copies it first.
std::string take_body(WrittenMultipart written) noexcept;
// The boundary the writer tries at `attempt` (0..15) for a given seed.
std::string boundary_candidate(std::uint64_t seed, unsigned attempt);
// The first of the 16 candidates for `seed` that occurs in none of the parts.
std::optional<std::string> pick_boundary(std::uint64_t seed, const std::vector<MultipartPartSpec>& parts);
// FNV-1a over the parts, as the writer seeds its boundary.
std::uint64_t boundary_seed(const std::vector<MultipartPartSpec>& parts) noexcept;

}  // namespace multipart
}  // namespace brenvo::message
