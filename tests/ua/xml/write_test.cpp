// Writing rules: indentation, escaping by mode, and values the reader could not read back.
#include "ua/xml/write.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ua/xml/reader.h"

namespace {

using brenvo::xml_write::IllegalValue;

TEST(XmlWrite, EscapesByModeAndRefusesWhatCannotBeReadBack) {
    struct Case {
        const char* label;
        std::string value;
        bool attribute;
        std::string written;  // empty: refused with `refusal`
        const char* refusal;
    };
    // XML parsers turn a raw carriage return into a line feed, and raw tabs and line feeds in
    // attributes into spaces, so those are written as references. Length is measured after
    // escaping: 990 letters and ten ampersands of five bytes each make 1040, over 1024. Delete is
    // refused here although the reader accepts it. The NUL case passes its length because the
    // string would otherwise stop at the zero.
    const std::vector<Case> cases = {
        {"line feed in text", "a\nb", false, "a\nb", ""},
        {"line feed in attribute", "a\nb", true, "a&#10;b", ""},
        {"tab in attribute", "a\tb", true, "a&#9;b", ""},
        {"carriage return in text", "a\rb", false, "a&#13;b", ""},
        {"carriage return in attribute", "a\rb", true, "a&#13;b", ""},
        {"the five", "\"&'<>", false, "&quot;&amp;&apos;&lt;&gt;", ""},
        {"no-break space", "\xC2\xA0", true, "\xC2\xA0", ""},
        {"exactly 1024", std::string(1024, 'a'), false, std::string(1024, 'a'), ""},
        {"1025", std::string(1025, 'a'), false, "", "a value too long to read back"},
        {"grows past 1024", std::string(990, 'a') + std::string(10, '&'), true, "", "a value too long to read back"},
        {"delete", "a\x7F", false, "", "a control character"},
        {"C1 control", "a\xC2\x85", false, "", "a control character"},
        {"C1 last", "\xC2\x9F", true, "", "a control character"},
        {"NUL", std::string("a\0b", 3), false, "", "a control character"},
        {"form feed", "\f", false, "", "a control character"},
        {"U+FFFE", "\xEF\xBF\xBE", false, "", "a character XML excludes"},
        {"U+FFFF", "\xEF\xBF\xBF", true, "", "a character XML excludes"},
        // Regression: bytes that are not UTF-8 were copied, and the reader refused the document.
        {"not UTF-8", "a\x8d\x8d", true, "", "a value that is not UTF-8"},
        {"truncated sequence", "a\xC3", false, "", "a value that is not UTF-8"},
    };
    for (const auto& c : cases) {
        // The x already in out shows that escape appends and does not overwrite.
        std::string out = "x";
        auto r = brenvo::xml_write::escape(out, c.value, c.attribute);
        if (c.written.empty()) {
            // What out holds after a refusal is not checked.
            ASSERT_FALSE(r) << c.label;
            EXPECT_EQ(r.error(), IllegalValue{c.refusal}) << c.label;
        } else {
            ASSERT_TRUE(r) << c.label << ": " << r.error().text;
            EXPECT_EQ(out, "x" + c.written) << c.label;
        }
    }
}

TEST(XmlWrite, LinesAreIndentedAndReadBack) {
    std::string out;
    brenvo::xml_write::raw(out, "<r>\n");
    // The number is the nesting level, at two spaces each. raw adds its text as it stands, with
    // neither indent nor escaping.
    ASSERT_TRUE(brenvo::xml_write::open(out, 1, "a", {{"id", "x\"y"}, {"n", "1\n2"}}));
    ASSERT_TRUE(brenvo::xml_write::element(out, 2, "b", {}, "t<&>\n"));
    brenvo::xml_write::close(out, 1, "a");
    brenvo::xml_write::raw(out, "</r>\n");
    // The line feed in the text of b stays raw, so its closing tag starts a line without an
    // indent; an indent there would become part of the text.
    EXPECT_EQ(out,
              "<r>\n"
              "  <a id=\"x&quot;y\" n=\"1&#10;2\">\n"
              "    <b>t&lt;&amp;&gt;\n</b>\n"
              "  </a>\n"
              "</r>\n");
    // The tree points into out, so out must not change while the tree is in use.
    auto tree = brenvo::xml::parse_document(out, {4096, 8, 100, 1024});
    ASSERT_TRUE(tree);
    EXPECT_EQ(*brenvo::xml::find_attribute(tree->children[0].attributes, "n").value(), "1\n2");
    EXPECT_EQ(tree->children[0].children[0].text, "t<&>\n");

    std::string refused;
    EXPECT_EQ(brenvo::xml_write::element(refused, 1, "a", {{"id", ""}}, "t").error(), IllegalValue{"an empty attribute"});
}

}  // namespace
