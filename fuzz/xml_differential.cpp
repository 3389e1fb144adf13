// The XML reader against libxml2 on the same bytes. libxml2 reads without
// network, DTD loading or entity substitution. What libxml2 accepts (with no
// DOCTYPE or CDATA, within the reader's limits) the reader must accept with the
// same local names, nesting, texts and attribute values (white space aside:
// libxml2 keeps whitespace-only runs and normalises line ends and attribute
// values). What only the reader accepts must use one of its leniencies, which
// strictly_well_formed() below tells apart: tag names and attribute text
// untested until asked (end-tag prefixes not compared, "</ a>"), UTF-8 tested
// only when text is taken, "<!-->" and "<?>" complete, and instructions not
// tested, those named like the XML declaration included, and form feeds in
// character data. Other control characters and "]]>" in character data, and
// "--" in comments, the reader must refuse.
// Anything else aborts.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "ua/xml/reader.h"

namespace {

using namespace brenvo;
using xml::XmlElement;

// Names the failed line, so a finding says which comparison it broke.
void check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

std::string no_space(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (!xml::is_text_space(c)) out.push_back(c);
    }
    return out;
}

// XML's NameStartChar and NameChar, colon aside. Past ASCII only some code
// points are name characters (not U+00D7, U+FFFE or U+2000, say), and libxml2
// refuses the rest.
bool name_start(char32_t c) {
    if (c < 0x80) return ascii::is_alpha(static_cast<char>(c)) || c == '_';
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
bool name_char(char32_t c) {
    return name_start(c) || (c < 0x80 && (ascii::is_digit(static_cast<char>(c)) || c == '-' || c == '.')) ||
           c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// A namespace-well-formed name: NCName or NCName ":" NCName.
bool strict_qname(std::string_view n) {
    const std::size_t colon = n.find(':');
    const auto ncname = [](std::string_view s) {
        std::size_t i = 0;
        bool first = true;
        while (i < s.size()) {
            const auto c = utf8::next_code_point(s, i);
            if (!c || !(first ? name_start(*c) : name_char(*c))) return false;
            first = false;
        }
        return !first;
    };
    if (colon == std::string_view::npos) return ncname(n);
    return ncname(n.substr(0, colon)) && ncname(n.substr(colon + 1));
}

// Whether the text holds XML characters only.
bool xml_chars_only(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        if (c == 0xEF && raw.substr(i, 3) >= "\xEF\xBF\xBE" && raw.substr(i, 3) <= "\xEF\xBF\xBF") return false;
    }
    return true;
}

// Whether character data or an attribute value holds only what XML allows:
// XML characters, and "&" only as a reference the reader resolves.
bool strict_chars(std::string_view raw, bool attribute) {
    if (!xml_chars_only(raw)) return false;
    if (attribute && raw.find('<') != std::string_view::npos) return false;
    if (!attribute && raw.find("]]>") != std::string_view::npos) return false;
    return xml::unescape(raw).has_value();
}

// Strict attribute text: (S Name S? "=" S? quoted value)* S?, names unique.
bool strict_attributes(std::string_view a) {
    std::vector<std::string_view> names;
    std::size_t i = 0;
    for (;;) {
        const std::size_t before = i;
        while (i < a.size() && xml::is_text_space(a[i])) ++i;
        if (i == a.size()) return true;
        if (i == before) return false;  // attributes are separated by white space
        std::size_t n = i;
        while (n < a.size() && a[n] != '=' && !xml::is_text_space(a[n])) ++n;
        const std::string_view name = a.substr(i, n - i);
        if (!strict_qname(name)) return false;
        for (auto seen : names) {
            if (seen == name) return false;
        }
        names.push_back(name);
        i = n;
        while (i < a.size() && xml::is_text_space(a[i])) ++i;
        if (i == a.size() || a[i] != '=') return false;
        ++i;
        while (i < a.size() && xml::is_text_space(a[i])) ++i;
        if (i == a.size() || (a[i] != '"' && a[i] != '\'')) return false;
        const std::size_t close = a.find(a[i], i + 1);
        if (close == std::string_view::npos) return false;
        if (!strict_chars(a.substr(i + 1, close - i - 1), true)) return false;
        i = close + 1;
    }
}

// A comment opener followed at once by ">" or "->", and "<?" followed by ">",
// are complete for the reader and not for XML, so what follows is read differently.
bool cuts_early(std::string_view in) {
    return in.find("<!-->") != std::string_view::npos || in.find("<!--->") != std::string_view::npos ||
           in.find("<?>") != std::string_view::npos;
}

// Whether the input is well-formed XML in the ways the reader does not test.
// Called only for inputs the reader accepted, so the structure is known good.
bool strictly_well_formed(std::string_view in) {
    // Comments are cut elsewhere than XML cuts them, so the walk below would not follow the reader.
    if (cuts_early(in)) return false;
    if (!utf8::is_valid(in)) return false;
    std::string_view rest = in;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    bool first = true;
    std::vector<std::string_view> open;
    while (!rest.empty()) {
        if (rest[0] != '<') {
            std::size_t lt = rest.find('<');
            if (lt == std::string_view::npos) lt = rest.size();
            const std::string_view run = rest.substr(0, lt);
            for (char c : run) check(static_cast<unsigned char>(c) >= 0x20 || xml::is_tag_space(c));
            check(run.find("]]>") == std::string_view::npos);
            if (!strict_chars(run, false)) return false;
            // Outside the root only white space.
            if (open.empty() && !no_space(rest.substr(0, lt)).empty()) return false;
            rest.remove_prefix(lt);
            first = false;
            continue;
        }
        if (rest.substr(0, 4) == "<!--") {
            const std::size_t end = rest.find("-->", 4);
            if (end == std::string_view::npos) return false;
            const std::string_view body = rest.substr(4, end - 4);
            check(body.find("--") == std::string_view::npos && (body.empty() || body.back() != '-'));
            if (!xml_chars_only(body)) return false;
            rest.remove_prefix(end + 3);
        } else if (rest.substr(0, 2) == "<?") {
            const std::size_t end = rest.find("?>", 2);
            if (end == std::string_view::npos) return false;
            const std::string_view body = rest.substr(2, end - 2);
            std::size_t n = 0;
            while (n < body.size() && !xml::is_text_space(body[n])) ++n;
            const std::string_view target = body.substr(0, n);
            if (!strict_qname(target) || target.find(':') != std::string_view::npos) return false;
            if (ascii::iequals(target, "xml")) {
                // Only the declaration, only first, in its plain form.
                if (!first || target != "xml") return false;
                static const std::regex kDeclaration(
                    "[ \t\r\n]+version[ \t\r\n]*=[ \t\r\n]*([\"'])1\\.[0-9]+\\1"
                    "([ \t\r\n]+encoding[ \t\r\n]*=[ \t\r\n]*([\"'])(UTF-8|utf-8)\\3)?"
                    "([ \t\r\n]+standalone[ \t\r\n]*=[ \t\r\n]*([\"'])(yes|no)\\6)?[ \t\r\n]*");
                const std::string decl(body.substr(n));
                if (!std::regex_match(decl, kDeclaration)) return false;
            } else if (!xml_chars_only(body.substr(n)) || (n < body.size() && !xml::is_text_space(body[n]))) {
                return false;
            }
            rest.remove_prefix(end + 2);
        } else if (rest.substr(0, 2) == "</") {
            const std::size_t gt = rest.find('>');
            if (gt == std::string_view::npos) return false;
            std::string_view name = rest.substr(2, gt - 2);
            while (!name.empty() && xml::is_text_space(name.back())) name.remove_suffix(1);
            if (open.empty() || name != open.back()) return false;  // prefixes and leading space count here
            open.pop_back();
            rest.remove_prefix(gt + 1);
        } else {
            std::size_t gt = 1;
            char quote = 0;
            for (; gt < rest.size(); ++gt) {
                if (quote != 0) {
                    if (rest[gt] == quote) quote = 0;
                } else if (rest[gt] == '"' || rest[gt] == '\'') {
                    quote = rest[gt];
                } else if (rest[gt] == '>') {
                    break;
                }
            }
            if (gt == rest.size()) return false;
            std::string_view content = rest.substr(1, gt - 1);
            const bool empty = !content.empty() && content.back() == '/';
            if (empty) content.remove_suffix(1);
            std::size_t n = 0;
            while (n < content.size() && !xml::is_tag_space(content[n])) ++n;
            const std::string_view name = content.substr(0, n);
            if (!strict_qname(name) || !strict_attributes(content.substr(n))) return false;
            if (content.substr(n).find('\f') != std::string_view::npos) return false;
            if (!empty) open.push_back(name);
            rest.remove_prefix(gt + 1);
        }
        first = false;
    }
    return open.empty();
}

std::string libxml_text(const xmlNode* node) {
    std::string out;
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_TEXT_NODE && c->content != nullptr) out += reinterpret_cast<const char*>(c->content);
    }
    return out;
}

// Whether the trees agree; attribute values, which are not part of the
// structure, must agree whenever the element does.
bool same_tree(const XmlElement& ours, const xmlNode* theirs) {
    if (ours.name != xml::local_name(reinterpret_cast<const char*>(theirs->name))) return false;
    if (no_space(ours.text) != no_space(libxml_text(theirs))) return false;
    // Attributes by local name, where the name is unique among the tag's attributes
    // (namespace declarations included) and within the lookup's limits.
    std::vector<std::string> locals;
    for (const xmlNs* ns = theirs->nsDef; ns != nullptr; ns = ns->next) {
        locals.push_back(ascii::to_lower(ns->prefix != nullptr ? reinterpret_cast<const char*>(ns->prefix) : "xmlns"));
    }
    for (const xmlAttr* a = theirs->properties; a != nullptr; a = a->next) {
        locals.push_back(ascii::to_lower(xml::local_name(reinterpret_cast<const char*>(a->name))));
    }
    if (locals.size() < xml::kMaxAttributesPerLookup) {
        for (const xmlAttr* a = theirs->properties; a != nullptr; a = a->next) {
            // An attribute under an undeclared prefix keeps its prefix in libxml2.
            const std::string local = ascii::to_lower(xml::local_name(reinterpret_cast<const char*>(a->name)));
            if (std::count(locals.begin(), locals.end(), local) != 1) continue;
            auto value = xml::find_attribute(ours.attributes, local);
            xmlChar* v = xmlNodeListGetString(theirs->doc, a->children, 1);
            const std::string expected = v != nullptr ? reinterpret_cast<const char*>(v) : "";
            xmlFree(v);
            if (!value && value.error().kind == xml::XmlError::Kind::TooLarge) continue;
            check(value && value->has_value());
            check(no_space(**value) == no_space(expected));
        }
    }
    std::size_t i = 0;
    for (const xmlNode* c = theirs->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (i >= ours.children.size() || !same_tree(ours.children[i++], c)) return false;
    }
    return i == ours.children.size();
}

void quiet(void*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool initialised = [] {
        xmlInitParser();
        xmlSetGenericErrorFunc(nullptr, quiet);
        return true;
    }();
    (void)initialised;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Declarations and CDATA are refused by design; other encodings are not ours to read.
    if (input.find("<!D") != std::string_view::npos || input.find("<![") != std::string_view::npos) return 0;
    if (input.find('\0') != std::string_view::npos || size > 65536) return 0;

    const xml::XmlLimits limits{65536, 64, 1u << 20, 1u << 20};
    auto ours = xml::parse_document(input, limits);
    xmlDoc* doc = xmlReadMemory(input.data(), static_cast<int>(size), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    const xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root != nullptr) {
        if (ours) {
            check(same_tree(*ours, root) || cuts_early(input));
        } else {
            // Only the reader's limits may stop what libxml2 reads.
            check(ours.error().kind == xml::XmlError::Kind::TooLarge || cuts_early(input));
        }
    } else if (ours) {
        check(!strictly_well_formed(input));
    }
    if (doc != nullptr) xmlFreeDoc(doc);
    return 0;
}
