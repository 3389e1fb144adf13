/*
 * Walks the elements of a header field and compares each, once trimmed, with a tag; the 100rel
 * check is the same walk with its tag fixed.
 */
#include "ua/option_tags.h"

#include "base/ascii.h"

namespace brenvo::option_tags {

bool lists(const message::RawMessage& message, const message::HeaderName& header, std::string_view tag) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    message::HeaderElements elements(message, header);
    while (auto element = message::next_header_element(elements)) {
        std::string_view e = *element;
        while (!e.empty() && blank(e.front())) e.remove_prefix(1);
        while (!e.empty() && blank(e.back())) e.remove_suffix(1);
        // The whole element must match, so "100REL" is found for the tag "100rel" while "100rel2"
        // is not.
        if (ascii::iequals(e, tag)) return true;
    }
    return false;
}

}  // namespace brenvo::option_tags

namespace brenvo::call {

bool peer_lists_100rel(const message::RawMessage& message, const message::HeaderName& header) {
    return option_tags::lists(message, header, "100rel");
}

}  // namespace brenvo::call
