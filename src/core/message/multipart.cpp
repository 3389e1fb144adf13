#include "core/message/multipart.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace brenvo::message {

std::string MultipartError::message() const {
    switch (kind) {
        case Kind::NotMultipart: return "not a multipart media type";
        case Kind::NoBoundary: return "multipart media type without a boundary";
        case Kind::BadBoundary: return "boundary is not one RFC 2046 allows";
        case Kind::NoFirstBoundary: return "no delimiter opens the first part";
        case Kind::Unterminated: return "multipart body has no close delimiter";
        case Kind::NoParts: return "multipart body has no part";
        case Kind::BadPartHeader: return fmt::format("malformed part header: {}", text);
        case Kind::DuplicateHeader: return fmt::format("{} appears twice in one part", text);
        case Kind::TooManyHeaders: return fmt::format("more than {} fields in one part", limit);
        case Kind::TooManyParts: return fmt::format("more than {} parts", limit);
        case Kind::TooDeep: return fmt::format("multipart nested deeper than {}", limit);
        case Kind::TooLarge: return fmt::format("multipart body larger than {} bytes", limit);
        case Kind::IllegalValue: return fmt::format("illegal value: {}", text);
        case Kind::NoBoundaryAvailable: return "no boundary the parts do not contain";
    }
    return {};
}

std::string MultipartError::debug() const {
    switch (kind) {
        case Kind::NotMultipart: return "NotMultipart";
        case Kind::NoBoundary: return "NoBoundary";
        case Kind::BadBoundary: return "BadBoundary";
        case Kind::NoFirstBoundary: return "NoFirstBoundary";
        case Kind::Unterminated: return "Unterminated";
        case Kind::NoParts: return "NoParts";
        case Kind::BadPartHeader: return fmt::format("BadPartHeader(\"{}\")", text);
        case Kind::DuplicateHeader: return fmt::format("DuplicateHeader(\"{}\")", text);
        case Kind::TooManyHeaders: return fmt::format("TooManyHeaders {{ limit: {} }}", limit);
        case Kind::TooManyParts: return fmt::format("TooManyParts {{ limit: {} }}", limit);
        case Kind::TooDeep: return fmt::format("TooDeep {{ limit: {} }}", limit);
        case Kind::TooLarge: return fmt::format("TooLarge {{ limit: {} }}", limit);
        case Kind::IllegalValue: return fmt::format("IllegalValue(\"{}\")", text);
        case Kind::NoBoundaryAvailable: return "NoBoundaryAvailable";
    }
    return {};
}

namespace multipart {
namespace {

using Kind = MultipartError::Kind;
constexpr std::string_view kCrlf = "\r\n";

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
bool is_lws(char c) noexcept { return is_blank(c) || c == '\r' || c == '\n'; }
bool has_lws(std::string_view s) noexcept {
    for (const char c : s) {
        if (is_lws(c)) return true;
    }
    return false;
}

// RFC 2046 bchars, with bcharsnospace at the end.
bool valid_boundary(std::string_view b) noexcept {
    if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
    for (const char c : b) {
        if (ascii::is_alnum(c) || c == ' ') continue;
        if (std::string_view("'()+_,-./:=?").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// The disposition type: before the first `;` outside quotes and brackets.
std::optional<std::string_view> disposition_type(std::string_view value) noexcept {
    const std::string_view type = header::split_params(value).head;
    if (type.empty() || has_lws(type)) return std::nullopt;
    return type;
}

Result<void, MultipartError> read_fields(const MultipartLimits& limits, std::string_view block, MultipartPart& part) {
    std::uint64_t count = 0;
    while (!block.empty()) {
        if (++count > limits.fields_per_part) return fail(MultipartError::too_many_headers(limits.fields_per_part));
        auto field = next_part_field(block);
        if (!field) return fail(std::move(field).error());
        if (!field.value()) break;
        const PartField f = *field.value();
        if (ascii::iequals(f.name, "Content-ID")) {
            if (part.content_id) return fail(MultipartError::duplicate_header("Content-ID"));
            std::string_view id = header::trim_lws(f.value);
            if (id.empty()) return fail(MultipartError::bad_part_header("Content-ID"));
            if (id.size() >= 2 && id.front() == '<' && id.back() == '>') {
                if (id.size() == 2) return fail(MultipartError::bad_part_header("Content-ID"));
                id = id.substr(1, id.size() - 2);
            }
            part.content_id = id;
        } else if (ascii::iequals(f.name, "Content-Disposition")) {
            if (part.disposition) return fail(MultipartError::duplicate_header("Content-Disposition"));
            const auto type = disposition_type(f.value);
            if (!type) return fail(MultipartError::bad_part_header("Content-Disposition"));
            part.disposition = MultipartDisposition{*type, f.value};
        } else if (ascii::iequals(f.name, "Content-Type")) {
            if (part.content_type) return fail(MultipartError::duplicate_header("Content-Type"));
            auto type = header::parse_media_type(header::trim_lws(f.value));
            if (!type) return fail(MultipartError::bad_part_header("Content-Type"));
            part.content_type = type.value();
        }
    }
    return {};
}

}  // namespace

static_assert(MultipartLimits{}.bytes == kMaxBodyBytes);

Result<MultipartBody, MultipartError> parse_body(const header::MediaType& type, std::string_view body) {
    MultipartLimits limits;
    if (body.size() > limits.bytes) return fail(MultipartError::too_large(limits.bytes));
    return parse(limits, type, body, 1);
}

Result<Delimiter, MultipartError> find_delimiter(std::string_view body, std::string_view delimiter,
                                                 std::size_t from) {
    while (from <= body.size()) {
        const std::size_t at = body.find(delimiter, from);
        if (at == std::string_view::npos) break;
        std::size_t p = at + delimiter.size();
        bool close = false;
        if (body.substr(p, 2) == "--") {
            close = true;
            p += 2;
        }
        while (p < body.size() && is_blank(body[p])) ++p;
        if (body.substr(p, 2) == kCrlf) return Delimiter{at, p + 2, close};
        if (close && p == body.size()) return Delimiter{at, p, close};
        from = at + 1;
    }
    return fail(MultipartError::of(Kind::Unterminated));
}

Result<std::optional<PartField>, MultipartError> next_part_field(std::string_view& block) {
    if (block.empty()) return std::optional<PartField>();
    std::size_t end = 0;
    std::size_t next = block.size();
    for (;;) {
        end = block.find(kCrlf, end);
        if (end == std::string_view::npos) {
            end = block.size();
            break;
        }
        if (end + 2 < block.size() && is_blank(block[end + 2])) {
            end += 2;
            continue;
        }
        next = end + 2;
        break;
    }
    const std::string_view line = block.substr(0, end);
    block = block.substr(next);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(MultipartError::bad_part_header("a field without a colon"));
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) return fail(MultipartError::bad_part_header("a field name"));
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126) return fail(MultipartError::bad_part_header("a field name"));
    }
    return std::optional<PartField>(PartField{name, line.substr(colon + 1)});
}

Result<MultipartBody, MultipartError> parse(MultipartLimits& limits, const header::MediaType& type,
                                            std::string_view body, std::uint64_t depth) {
    if (depth > limits.depth) return fail(MultipartError::too_deep(limits.depth));
    if (!ascii::iequals(type.type, "multipart")) return fail(MultipartError::of(Kind::NotMultipart));

    MultipartBody out;
    out.subtype = type.subtype;
    if (ascii::iequals(type.subtype, "mixed")) {
        out.kind = MultipartKind::Mixed;
    } else if (ascii::iequals(type.subtype, "alternative")) {
        out.kind = MultipartKind::Alternative;
    }
    const bool digest = ascii::iequals(type.subtype, "digest");

    auto lookup = header::param_value(header::media_type_params(type), "boundary");
    switch (lookup.kind) {
        case header::ParamLookup::Kind::Absent: return fail(MultipartError::of(Kind::NoBoundary));
        case header::ParamLookup::Kind::NoValue: return fail(MultipartError::of(Kind::BadBoundary));
        case header::ParamLookup::Kind::Value: break;
    }
    if (!valid_boundary(lookup.value.view())) return fail(MultipartError::of(Kind::BadBoundary));
    out.boundary = std::move(lookup.value);
    const std::string_view boundary = out.boundary.view();
    const std::string delimiter = fmt::format("\r\n--{}", boundary);
    const std::string_view dash_boundary = std::string_view(delimiter).substr(2);

    std::optional<std::size_t> start;
    if (body.starts_with(dash_boundary)) {
        std::size_t p = dash_boundary.size();
        bool close = false;
        if (body.substr(p, 2) == "--") {
            close = true;
            p += 2;
        }
        while (p < body.size() && is_blank(body[p])) ++p;
        if (body.substr(p, 2) == kCrlf) {
            if (close) return fail(MultipartError::of(Kind::NoParts));
            start = p + 2;
        } else if (close && p == body.size()) {
            return fail(MultipartError::of(Kind::NoParts));
        }
    }
    if (!start) {
        auto first = find_delimiter(body, delimiter, 0);
        if (!first) return fail(MultipartError::of(Kind::NoFirstBoundary));
        if (first.value().close) return fail(MultipartError::of(Kind::NoParts));
        start = first.value().line_end;
    }

    std::size_t pos = *start;
    for (;;) {
        auto found = find_delimiter(body, delimiter, pos);
        if (!found) return fail(std::move(found).error());
        const Delimiter d = found.value();
        if (limits.parts_left == 0) return fail(MultipartError::too_many_parts(limits.parts));
        --limits.parts_left;

        const std::string_view content = body.substr(pos, d.start - pos);
        std::string_view fields;
        MultipartPart part;
        part.digest_default = digest;
        if (content.starts_with(kCrlf)) {
            part.body = content.substr(2);
        } else if (const std::size_t end = content.find("\r\n\r\n"); end != std::string_view::npos) {
            fields = content.substr(0, end + 2);
            part.body = content.substr(end + 4);
        } else {
            fields = content;
            part.body = content.substr(content.size());
        }
        if (auto read = read_fields(limits, fields, part); !read) return fail(std::move(read).error());

        if (part.content_type && ascii::iequals(part.content_type->type, "multipart")) {
            auto nested = parse(limits, *part.content_type, part.body, depth + 1);
            if (!nested) return fail(std::move(nested).error());
            part.nested = std::move(nested).value();
        }
        out.parts.push_back(std::move(part));
        if (d.close) return out;
        pos = d.line_end;
    }
}

const MultipartPart* find_part(std::string_view type, std::string_view subtype, const MultipartPart& part) {
    if (part.content_type) {
        if (header::media_type_eq(*part.content_type, type, subtype)) return &part;
    } else if (part.digest_default) {
        if (ascii::iequals(type, "message") && ascii::iequals(subtype, "rfc822")) return &part;
    } else if (ascii::iequals(type, "text") && ascii::iequals(subtype, "plain")) {
        return &part;
    }
    if (part.nested) return find_in_body(*part.nested, type, subtype);
    return nullptr;
}

const MultipartPart* find_in_body(const MultipartBody& body, std::string_view type, std::string_view subtype) {
    for (const MultipartPart& p : body.parts) {
        if (const MultipartPart* hit = find_part(type, subtype, p)) return hit;
    }
    return nullptr;
}

std::uint64_t boundary_seed(const std::vector<MultipartPartSpec>& parts) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto mix = [&h](std::string_view bytes) {
        for (const char c : bytes) {
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001b3ULL;
        }
    };
    const auto separator = [&h] {
        h ^= 0xFFu;
        h *= 0x100000001b3ULL;
    };
    for (const MultipartPartSpec& p : parts) {
        mix(p.content_type);
        separator();
        mix(p.disposition.value_or(std::string_view()));
        separator();
        mix(p.content_id.value_or(std::string_view()));
        separator();
        mix(p.body);
        separator();
    }
    return h;
}

std::string boundary_candidate(std::uint64_t seed, unsigned attempt) {
    constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;  // SplitMix64's increment
    std::uint64_t x = seed ^ (static_cast<std::uint64_t>(attempt) * kGamma);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return fmt::format("brenvo-{:016x}", x);
}

std::optional<std::string> pick_boundary(std::uint64_t seed, const std::vector<MultipartPartSpec>& parts) {
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        std::string candidate = boundary_candidate(seed, attempt);
        const auto in = [&candidate](std::string_view s) { return s.find(candidate) != std::string_view::npos; };
        bool taken = false;
        for (const MultipartPartSpec& p : parts) {
            if (in(p.content_type) || in(p.body) || (p.disposition && in(*p.disposition)) ||
                (p.content_id && in(*p.content_id))) {
                taken = true;
                break;
            }
        }
        if (!taken) return candidate;
    }
    return std::nullopt;
}

Result<WrittenMultipart, MultipartError> write(std::string_view subtype, const std::vector<MultipartPartSpec>& parts) {
    if (parts.empty()) return fail(MultipartError::of(Kind::NoParts));
    if (subtype.empty()) return fail(MultipartError::illegal_value("subtype"));
    for (const char c : subtype) {
        if (!ascii::is_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') {
            return fail(MultipartError::illegal_value("subtype"));
        }
    }
    const auto has_line_break = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    for (const MultipartPartSpec& p : parts) {
        if (has_line_break(p.content_type) || !header::parse_media_type(p.content_type)) {
            return fail(MultipartError::illegal_value("content type"));
        }
        if (p.disposition && (has_line_break(*p.disposition) || !disposition_type(*p.disposition))) {
            return fail(MultipartError::illegal_value("disposition"));
        }
        if (p.content_id) {
            const std::string_view id = *p.content_id;
            bool ok = !id.empty();
            for (const char c : id) {
                const auto u = static_cast<unsigned char>(c);
                if (u < 33 || u > 126 || c == '<' || c == '>') ok = false;
            }
            if (!ok) return fail(MultipartError::illegal_value("content ID"));
        }
    }

    auto picked = pick_boundary(boundary_seed(parts), parts);
    if (!picked) return fail(MultipartError::of(Kind::NoBoundaryAvailable));
    std::string boundary = std::move(*picked);

    WrittenMultipart out;
    for (const MultipartPartSpec& p : parts) {
        out.body += fmt::format("--{}\r\nContent-Type: {}\r\n", boundary, p.content_type);
        if (p.disposition) out.body += fmt::format("Content-Disposition: {}\r\n", *p.disposition);
        if (p.content_id) out.body += fmt::format("Content-ID: <{}>\r\n", *p.content_id);
        out.body += kCrlf;
        out.body += p.body;
        out.body += kCrlf;
    }
    out.body += fmt::format("--{}--\r\n", boundary);
    out.content_type = fmt::format("multipart/{};boundary={}", subtype, boundary);
    out.boundary = std::move(boundary);
    return out;
}

Result<WrittenMultipart, MultipartError> write(const MultipartBuilder& builder) {
    return write(builder.subtype, builder.parts);
}

MultipartBuilder add_part(MultipartBuilder builder, const MultipartPartSpec& part) {
    builder.parts.push_back(part);
    return builder;
}

std::string take_body(WrittenMultipart written) noexcept { return std::move(written.body); }

}  // namespace multipart
}  // namespace brenvo::message
