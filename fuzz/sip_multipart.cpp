// Multipart bodies from outside. The first line is the Content-Type value, the
// rest the body. Whatever reads is written again with the writer, and the
// written body must read back into the same part bodies.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/message/header_grammar.h"
#include "core/message/multipart.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

using namespace brenvo::message;

// Counts parts at every depth. A part holding a nested multipart counts itself and its contents,
// so one with two inner parts adds 3.
std::size_t count(const MultipartBody& body, std::string_view whole) {
    std::size_t n = 0;
    for (const MultipartPart& p : body.parts) {
        // Bodies are views into the input.
        check(p.body.data() >= whole.data() && p.body.data() + p.body.size() <= whole.data() + whole.size());
        n += 1 + (p.nested ? count(*p.nested, whole) : 0);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = input.find('\n');
    if (eol == std::string_view::npos) return 0;
    // The cut is at the LF alone, so with a CRLF line end the CR stays in the value given to the
    // parser.
    auto type = header::parse_media_type(input.substr(0, eol));
    if (!type) return 0;
    const std::string_view body = input.substr(eol + 1);
    auto read = multipart::parse_body(type.value(), body);
    if (!read) {
        (void)read.error().message();
        return 0;
    }
    const MultipartBody& mp = read.value();
    check(!mp.parts.empty());
    // The bound of 32 covers nested parts as well as those at the top level.
    check(count(mp, body) <= 32);
    (void)multipart::find_in_body(mp, "application", "sdp");

    std::vector<MultipartPartSpec> specs;
    for (const MultipartPart& p : mp.parts) {
        // Drops the whole input rather than this one part, because the final loop pairs read and
        // rewritten parts by index.
        if (!p.content_type) return 0;
        std::optional<std::string_view> disposition;
        if (p.disposition) disposition = p.disposition->value;
        // Only top-level parts are listed. A nested multipart goes in as its raw body bytes, so
        // its inner structure is copied, not rebuilt.
        specs.push_back({p.content_type->value, p.body, disposition, p.content_id});
    }
    auto written = multipart::write(mp.subtype, specs);
    if (!written) return 0;
    // The body is read back with the Content-Type the writer returned, since that names the
    // boundary its delimiters use.
    auto type_back = header::parse_media_type(written.value().content_type);
    check(type_back.has_value());
    auto back = multipart::parse_body(type_back.value(), written.value().body);
    if (!back) {
        // Delimiters and part headers written anew can make the body longer than the one read, so
        // exceeding the size limit is the one accepted reason for a refusal.
        check(written.value().body.size() > multipart::kMaxBodyBytes);
        return 0;
    }
    // Equal counts must be established first, as the loop below indexes both lists with the same
    // i.
    check(back.value().parts.size() == mp.parts.size());
    for (std::size_t i = 0; i < mp.parts.size(); ++i) check(back.value().parts[i].body == mp.parts[i].body);
    return 0;
}
