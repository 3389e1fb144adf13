/*
 * Rewrites a parsed message into a shorter text and parses that text again. The start line is
 * copied, each header line is dropped or rewritten under its short name, and the body follows
 * unchanged. The result is a new RawMessage; the input is only read. The first value that cannot
 * be written ends the rewrite with its error, and the partly filled text is discarded.
 */
#include "core/message/compact.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/message/grammar_text.h"
#include "core/message/parser.h"
#include "core/message/serialize.h"

namespace brenvo::message {
namespace {

using Tag = HeaderName::Tag;

// The ten names RFC 3261 gives a compact form to; the classifier knows a few
// more letters, but those names are written in full here.
char compact_form(Tag tag) noexcept {
    constexpr Tag kCompact[] = {Tag::CallId, Tag::Contact, Tag::ContentEncoding, Tag::ContentLength, Tag::ContentType,
                                Tag::From,   Tag::Subject, Tag::Supported,       Tag::To,            Tag::Via};
    // Asking the classifier for a letter directly would also shorten names outside this list, so
    // membership is checked first. Zero tells the caller that there is no short form.
    for (Tag t : kCompact) {
        if (t == tag) return header::compact_letter(tag);
    }
    return 0;
}

// The values of these headers are lists of plain tokens, so a comma in them is always a separator.
// Headers whose values may hold quoted commas, such as Contact, must stay out of this list.
bool is_option_list(Tag tag) noexcept {
    return tag == Tag::Supported || tag == Tag::Allow || tag == Tag::ProxyRequire || tag == Tag::Require ||
           tag == Tag::Unsupported;
}

using builder::write_header_value;

// Option tags split at every comma, trimmed, empties dropped, joined by commas.
Result<void, BuildError> write_option_list(std::string& out, std::string_view value) {
    // Stays true until a piece has really been written, so a dropped leading piece leaves no stray
    // comma: ", 100rel, , timer" becomes "100rel,timer".
    bool first = true;
    for (;;) {
        const std::size_t comma = value.find(',');
        const std::string_view piece = header::trim_lws(value.substr(0, comma));
        if (!piece.empty()) {
            if (!first) out.push_back(',');
            if (auto r = write_header_value(out, piece); !r) return r;
            first = false;
        }
        // No comma left means the piece just handled was the last; a value of nothing but commas
        // ends here with nothing written.
        if (comma == std::string_view::npos) return {};
        value.remove_prefix(comma + 1);
    }
}

bool left_out(const HeaderName& name, std::span<const HeaderName> leave_out) noexcept {
    for (const auto& n : leave_out) {
        if (header::name_eq(name, n)) return true;
    }
    return false;
}

}  // namespace

Result<RawMessage, BuildError> compact_rewrite(const RawMessage& message, std::span<const HeaderName> leave_out) {
    const std::string_view all = message.text(0, static_cast<std::uint32_t>(message.bytes().size()));
    // Everything up to and including the first CRLF is the start line, kept byte for byte.
    const std::size_t start_end = all.find("\r\n");
    if (all.size() < 2 || start_end == std::string_view::npos) return fail(BuildError::missing_field("start line"));

    std::string out;
    out.reserve(all.size());
    out.append(all.substr(0, start_end + 2));
    for (const auto& span : message.headers()) {
        const std::string_view name_text = message.header_name_text(span);
        // Classifying first makes the comparison and the short form work on the header's identity,
        // not on its spelling in the message.
        const auto name = header::classify_name(name_text).value_or(HeaderName::extension_named(name_text));
        if (left_out(name, leave_out)) continue;
        if (const char letter = compact_form(name.tag); letter != 0) {
            out.push_back(letter);
        } else {
            // A name without a short form here goes out with the spelling it had in the message.
            out.append(name_text);
        }
        out.push_back(':');
        const std::string_view value = message.header_value_text(span);
        // "Supported: 100rel, timer" leaves as "k:100rel,timer"; other values are handed over
        // whole, commas included.
        auto written = is_option_list(name.tag) ? write_option_list(out, value) : write_header_value(out, value);
        if (!written) return fail(written.error());
        out.append("\r\n");
    }
    out.append("\r\n");
    // The body is not touched, so a copied Content-Length still describes it.
    out.append(message.body());

    // The header positions of the old message do not fit the shortened text, so it is parsed
    // afresh.
    return builder::reparse_built(out);
}

}  // namespace brenvo::message
