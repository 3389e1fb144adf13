// The XML reader: tokens, the tree under limits, references and attribute lookup.
#include "ua/xml/reader.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using brenvo::xml::XmlElement;
using brenvo::xml::XmlError;
using brenvo::xml::XmlLimits;
using brenvo::xml::XmlToken;
using Kind = XmlError::Kind;

// In order: document bytes, nesting depth, tokens, and text per element. LimitsHoldAtTheirEdges
// writes the 8 and the 1024 out as literals, so a change here has to be made there too.
constexpr XmlLimits kXmlPresenceLimits{65536, 8, 4096, 1024};

struct XmlFailCase {
    const char* label;
    std::string body;
    Kind kind;
    const char* text;
};

// In this table Refused marks declarations, CDATA sections and references the reader will not
// resolve, while Malformed marks broken markup.
TEST(XmlReader, RefusesAndRejectsWithFixedTexts) {
    // Some cases turn on one detail. In "tag never ends" the only closing bracket after the name
    // sits inside quotes, so it does not end the tag. A start tag with no name has its own error,
    // but an end tag with no name is reported as a mismatch. The huge decimal must not wrap round
    // into a valid code point. In "no semicolon" and "16-byte name" the reader gives up on finding
    // the semicolon, so the error is about the reference's end and not its name.
    const std::vector<XmlFailCase> cases = {
        {"only prolog", "<?xml version=\"1.0\"?>\n<!-- c -->\n  ", Kind::Malformed, "no root element"},
        {"doctype", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", Kind::Refused, "a declaration or CDATA section"},
        {"cdata", "<a><![CDATA[x]]></a>", Kind::Refused, "a declaration or CDATA section"},
        {"mismatch", "<a><b></c></a>", Kind::Malformed, "closing tag does not match"},
        {"end with nothing open", "</a>", Kind::Malformed, "closing tag does not match"},
        {"text after root", "<a/>x", Kind::Malformed, "text outside the root element"},
        {"second root", "<a/><b/>", Kind::Malformed, "markup after the root element"},
        {"never closed", "<a><b></b>", Kind::Malformed, "an element never closed"},
        {"lone lt", "<a/><", Kind::Malformed, "a tag that never opens"},
        {"comment open", "<a><!-- x</a>", Kind::Malformed, "a comment"},
        {"pi open", "<a><?pi x</a>", Kind::Malformed, "a processing instruction"},
        {"tag never ends", "<a b=\">\"", Kind::Malformed, "a tag that never ends"},
        {"end tag never ends", "<a></a", Kind::Malformed, "a tag that never ends"},
        {"empty tag", "<>", Kind::Malformed, "a tag with no name"},
        {"space first", "< a/>", Kind::Malformed, "a tag with no name"},
        {"slash only", "</>", Kind::Malformed, "closing tag does not match"},
        {"empty with no name", "</ >", Kind::Malformed, "closing tag does not match"},
        {"lone slash tag", "<a></></a>", Kind::Malformed, "closing tag does not match"},
        {"capital X reference", "<a>&#X41;</a>", Kind::Refused, "a character reference"},
        {"reference to zero", "<a>&#0;</a>", Kind::Refused, "a character reference"},
        {"surrogate", "<a>&#xD800;</a>", Kind::Refused, "a character reference"},
        {"fffe", "<a>&#xFFFE;</a>", Kind::Refused, "a character reference"},
        {"beyond unicode", "<a>&#x110000;</a>", Kind::Refused, "a character reference"},
        {"no digits", "<a>&#x;</a>", Kind::Refused, "a character reference"},
        {"huge decimal", "<a>&#99999999999999;</a>", Kind::Refused, "a character reference"},
        {"named", "<a>&nbsp;</a>", Kind::Refused, "an entity reference"},
        {"upper-case predefined", "<a>&AMP;</a>", Kind::Refused, "an entity reference"},
        {"empty name", "<a>&;</a>", Kind::Refused, "an entity reference"},
        {"16-byte name", "<a>&abcdefghijklmnop;</a>", Kind::Malformed, "a reference that never ends"},
        {"no semicolon", "<a>fish & chips</a>", Kind::Malformed, "a reference that never ends"},
    };
    for (const auto& c : cases) {
        auto r = brenvo::xml::parse_document(c.body, kXmlPresenceLimits);
        ASSERT_FALSE(r) << c.label;
        // Kind and text are compared together, so rewording an error in the reader fails here.
        EXPECT_EQ(r.error(), (XmlError{c.kind, c.text})) << c.label << ": " << r.error().debug();
    }
}

// Character data and comments hold only what XML allows; what the reader
// leaves untested (names, prefixes, instructions) stays accepted.
TEST(XmlReader, RefusesCharactersAndCommentsXmlForbids) {
    struct Case {
        const char* label;
        std::string body;
        std::optional<XmlError> error;  // none: accepted
    };
    const XmlError control{Kind::Malformed, "a control character"};
    const XmlError cdata_end{Kind::Malformed, "a CDATA section end in text"};
    const XmlError comment{Kind::Malformed, "a comment"};
    // The CDATA end is looked for in the raw text: two brackets followed by an escaped
    // greater-than sign pass, although they resolve to the same three characters. Delete and form
    // feed pass, while the other control characters tried in text fail, and inside an instruction
    // even those pass. A comment may end on the dashes of its own opener, which is why the two
    // shortest forms are accepted. Tags with different prefixes match because only the local names
    // are compared.
    const std::vector<Case> cases = {
        {"vertical tab", "<a>x\vy</a>", control},
        {"escape after text", "<a>x\x1b</a>", control},
        {"control alone", "<a>\x01</a>", control},
        {"control among white space", "<a> \x7f\x1f </a>", control},
        {"control after the root", "<a/>\x02", control},
        {"control in a second run", "<a>ok<b/>\x08</a>", control},
        {"cdata end", "<a>x]]>y</a>", cdata_end},
        {"cdata end after brackets", "<a>]]]></a>", cdata_end},
        {"double dash inside", "<a><!-- x -- y --></a>", comment},
        {"dash before the end", "<a><!-- x ---></a>", comment},
        {"dashes straight after the opener", "<a><!----x--></a>", comment},
        {"tab, line ends and delete", "<a>x\ty\r\nz\x7f</a>", std::nullopt},
        {"form feed, which trimming drops", "<a>x\fy</a>", std::nullopt},
        {"brackets without gt", "<a>]] ]]&gt; ]</a>", std::nullopt},
        {"dashes apart", "<a><!-- - x-y - --></a>", std::nullopt},
        {"empty comment", "<a><!----></a>", std::nullopt},
        {"opener ends at once", "<a><!--></a>", std::nullopt},
        {"opener and dash end", "<a><!---></a>", std::nullopt},
        {"controls in an instruction", "<a><?pi \x01]]>--?></a>", std::nullopt},
        {"declaration after the root starts", "<a><?xml version=\"1.0\"?></a>", std::nullopt},
        {"prefixes differ", "<p:a></q:a>", std::nullopt},
        {"space before the end-tag name", "<a></ a>", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = brenvo::xml::parse_document(c.body, kXmlPresenceLimits);
        if (c.error) {
            ASSERT_FALSE(r) << c.label;
            EXPECT_EQ(r.error(), *c.error) << c.label << ": " << r.error().debug();
        } else {
            // GoogleTest evaluates the streamed operands only when the check fails, so error() is
            // not called on a success.
            EXPECT_TRUE(r) << c.label << ": " << r.error().debug();
        }
    }
}

TEST(XmlReader, BuildsTreeOfLocalNamesAndJoinedText) {
    // The closing tag of the second child carries another prefix than its opening tag, and a
    // greater-than sign stands inside a quoted value; neither upsets the tree. The mark at the
    // front and the comments and instructions around the root leave no trace.
    const std::string body =
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- before -->\n"
        "<p:root xmlns:p=\"urn:x\" a='1'>one &amp; <child/>two&#65;&#x42;<q:child b=\"x>y\">in</p:child>"
        "<!--><?>  </p:root>\n<!-- after --><?after?>  \n";
    // Names and attributes in r point into body, so body must stay alive and unchanged for as long
    // as r is used.
    auto r = brenvo::xml::parse_document(body, kXmlPresenceLimits);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->name, "root");
    // Attributes are kept raw, with the leading space and the quotes, and are taken apart only
    // when one is looked up. The namespace declaration is left among them like the others.
    EXPECT_EQ(r->attributes, " xmlns:p=\"urn:x\" a='1'");
    // The runs on both sides of the first child are joined and their references resolved: 65 is A
    // and hex 42 is B. The space after the ampersand stays because its run holds other text, while
    // the run of two spaces before the root closes adds nothing.
    EXPECT_EQ(r->text, "one & twoAB");
    ASSERT_EQ(r->children.size(), 2u);
    EXPECT_EQ(r->children[0].name, "child");
    EXPECT_EQ(r->children[1].name, "child");
    EXPECT_EQ(r->children[1].attributes, " b=\"x>y\"");
    EXPECT_EQ(r->children[1].text, "in");
    // Slices of the document, not copies.
    EXPECT_GE(r->name.data(), body.data());
    EXPECT_LT(r->name.data(), body.data() + body.size());
}

// Builds elements nested one inside the other. Nine levels make only 18 tokens, so with
// kXmlPresenceLimits depth is the one limit they can reach.
std::string xml_nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s;
}

TEST(XmlReader, LimitsHoldAtTheirEdges) {
    EXPECT_TRUE(brenvo::xml::parse_document(xml_nested(8), kXmlPresenceLimits));
    auto deep = brenvo::xml::parse_document(xml_nested(9), kXmlPresenceLimits);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), XmlError::too_large("nesting"));

    // The byte-order mark counts against the size.
    std::string doc = "<a>" + std::string(kXmlPresenceLimits.max_bytes - 7, ' ') + "</a>";
    EXPECT_TRUE(brenvo::xml::parse_document(doc, kXmlPresenceLimits));
    // The mark adds three bytes, for 65539 in all.
    auto big = brenvo::xml::parse_document("\xEF\xBB\xBF" + doc, kXmlPresenceLimits);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), XmlError::too_large("document"));

    const std::string text1024 = "<a>" + std::string(1024, 'x') + "</a>";
    EXPECT_TRUE(brenvo::xml::parse_document(text1024, kXmlPresenceLimits));
    const std::string text1025 = "<a>" + std::string(1025, 'x') + "</a>";
    EXPECT_EQ(brenvo::xml::parse_document(text1025, kXmlPresenceLimits).error(), XmlError::too_large("element content"));
    // Skips the three bytes of the opening tag so that the cursor starts at the text. next_token
    // is given no limits, so the 1024 it enforces is its own and holds whatever max_text says.
    std::string_view cursor = std::string_view(text1025).substr(3);
    EXPECT_EQ(brenvo::xml::next_token(cursor).error(), XmlError::too_large("element content"));

    // Text split by children still adds up against max_text.
    const std::string split = "<a>" + std::string(600, 'x') + "<b/>" + std::string(600, 'y') + "</a>";
    EXPECT_EQ(brenvo::xml::parse_document(split, kXmlPresenceLimits).error(), XmlError::too_large("element content"));

    // Exactly max_tokens tokens fail when the reader looks for the end.
    const XmlLimits four{1000, 8, 4, 100};
    EXPECT_TRUE(brenvo::xml::parse_document("<a>t</a>", four));
    EXPECT_EQ(brenvo::xml::parse_document("<a><b/>t</a>", four).error(), XmlError::too_large("element count"));

    // Skipped constructs in a row are bounded inside one token read.
    std::string comments = "<a>";
    // 8191 comments pass under a limit of 100 tokens, so skipped constructs do not count as
    // tokens. They have a bound of their own, which the 8192 instructions below reach, and it
    // reports the same "element count" as the token limit.
    for (int i = 0; i < 8191; ++i) comments += "<!---->";
    comments += "</a>";
    EXPECT_TRUE(brenvo::xml::parse_document(comments, XmlLimits{1 << 20, 8, 100, 100}));
    std::string more = "<a>";
    for (int i = 0; i < 8192; ++i) more += "<?p?>";
    more += "</a>";
    EXPECT_EQ(brenvo::xml::parse_document(more, XmlLimits{1 << 20, 8, 100, 100}).error(),
              XmlError::too_large("element count"));
}

TEST(XmlReader, TokensAreSlicesAndSkipWhitespaceRuns) {
    // The run of white space at the front gives no token, but white space around other text is
    // kept in the slice.
    std::string_view cursor = "  \n<a:b x='1'>\t t \r\n</ a:b >\f<c/><d />";
    std::vector<XmlToken> got;
    for (;;) {
        // Each call moves cursor past what it read. An error leaves the test through the ASSERT,
        // so the loop ends either there or at EndOfInput.
        auto t = brenvo::xml::next_token(cursor);
        ASSERT_TRUE(t) << t.error().debug();
        if (t->kind == XmlToken::Kind::EndOfInput) break;
        got.push_back(*t);
    }
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].kind, XmlToken::Kind::Start);
    // Tokens keep the prefix; only the tree cuts names down to their local part.
    EXPECT_EQ(got[0].name, "a:b");
    EXPECT_EQ(got[0].attributes, " x='1'");
    EXPECT_EQ(got[1].kind, XmlToken::Kind::Text);
    EXPECT_EQ(got[1].text, "\t t \r\n");
    EXPECT_EQ(got[2].kind, XmlToken::Kind::End);
    // The spaces on both sides of the name in the end tag are dropped.
    EXPECT_EQ(got[2].name, "a:b");
    // A form feed is not text whitespace: it stands as text of its own.
    EXPECT_EQ(got[3].kind, XmlToken::Kind::Text);
    EXPECT_EQ(got[4].kind, XmlToken::Kind::Empty);
    EXPECT_EQ(got[4].name, "c");
    EXPECT_EQ(got[5].name, "d");
    // The slash that closes an empty element is not part of the attributes, but the space before
    // it is.
    EXPECT_EQ(got[5].attributes, " ");
}

TEST(XmlUnescape, ResolvesPredefinedAndCharacterReferences) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The three references in one string encode to two, three and four bytes of UTF-8. Leading
    // zeros are allowed. Tab, line feed and carriage return are control characters a reference may
    // name, and 10FFFF is the highest code point accepted; 110000 is refused in the first table.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
        {"&#65;&#x41;&#x0041;", "AAA"},
        {"&#xe9;&#x20AC;&#x1F600;", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"&#9;&#10;&#13;", "\t\n\r"},
        {"a&#x10FFFF;", "a\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        auto r = brenvo::xml::unescape(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error().debug();
        EXPECT_EQ(*r, c.out) << c.in;
    }
    // The limit applies to the value before anything is resolved or not: 1024 plain bytes pass and
    // 1025 fail, with no limits passed in.
    EXPECT_TRUE(brenvo::xml::unescape(std::string(1024, 'a')));
    EXPECT_EQ(brenvo::xml::unescape(std::string(1025, 'a')).error(), XmlError::too_large("value"));
    // A name of exactly 15 bytes is looked up (and is no entity this reader knows).
    EXPECT_EQ(brenvo::xml::unescape("&abcdefghijklmno;").error(), XmlError::refused("an entity reference"));
}

TEST(XmlAttribute, FindsByFoldedLocalName) {
    // Holds one example of each lookup rule: spaces around the equals sign, a prefix and upper
    // case that are ignored, references that are resolved, and a repeated name where the first one
    // wins.
    const std::string_view attrs = " xmlns:a=\"urn:x\"  id = 'one'\tXML:LANG=\"en\" v=\"&lt;&#65;\" dup='2' dup='3'";
    EXPECT_EQ(*brenvo::xml::find_attribute(attrs, "id").value(), "one");
    EXPECT_EQ(*brenvo::xml::find_attribute(attrs, "lang").value(), "en");
    EXPECT_EQ(*brenvo::xml::find_attribute(attrs, "LANG").value(), "en");
    EXPECT_EQ(*brenvo::xml::find_attribute(attrs, "v").value(), "<A");
    EXPECT_EQ(*brenvo::xml::find_attribute(attrs, "dup").value(), "2");
    // An attribute that is not there is a success holding an empty optional, not an error, so
    // callers have two layers to check.
    EXPECT_FALSE(brenvo::xml::find_attribute(attrs, "missing").value().has_value());
    EXPECT_FALSE(brenvo::xml::find_attribute("", "id").value().has_value());

    struct Case {
        const char* attrs;
        XmlError error;
    };
    // All but the last break an attribute other than the id asked for, so a lookup fails on broken
    // syntax it meets on the way.
    const std::vector<Case> cases = {
        {" a=1", XmlError::malformed("attribute value is not quoted")},
        {" a=", XmlError::malformed("attribute value is not quoted")},
        {" a", XmlError::malformed("attribute without a value")},
        {" a='1' b", XmlError::malformed("attribute without a value")},
        {" a='1", XmlError::malformed("attribute value never closes")},
        {" a=\"1'", XmlError::malformed("attribute value never closes")},
        {" id='&bad;'", XmlError::refused("an entity reference")},
    };
    for (const auto& c : cases) {
        auto r = brenvo::xml::find_attribute(c.attrs, "id");
        ASSERT_FALSE(r) << c.attrs;
        EXPECT_EQ(r.error(), c.error) << c.attrs;
    }
    // A name with a space in it is one name, and an empty name is passed over.
    EXPECT_FALSE(brenvo::xml::find_attribute(" x id='1' ='2'", "id").value().has_value());
    EXPECT_EQ(*brenvo::xml::find_attribute(" ='2' id='1'", "id").value(), "1");

    // The length is checked before the name matters: asking for "other" fails on the long id as
    // well.
    const std::string long_value = " id='" + std::string(1025, 'v') + "'";
    EXPECT_EQ(brenvo::xml::find_attribute(long_value, "id").error(), XmlError::too_large("attribute value"));
    EXPECT_EQ(brenvo::xml::find_attribute(long_value, "other").error(), XmlError::too_large("attribute value"));

    // Makes n attributes named a0, a1 and so on, none of them called id.
    const auto many = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += " a" + std::to_string(i) + "='v'";
        return s;
    };
    // With 23 attributes a missing id is simply absent, and with 24 it is an error. An id in the
    // 24th place is still found, because the match returns before the count is judged.
    EXPECT_FALSE(brenvo::xml::find_attribute(many(23), "id").value().has_value());
    EXPECT_EQ(brenvo::xml::find_attribute(many(24), "id").error(), XmlError::too_large("attribute count"));
    EXPECT_EQ(*brenvo::xml::find_attribute(many(23) + " id='x'", "id").value(), "x");

    // attribute checks that the value is UTF-8, while find_attribute hands the bytes back as they
    // are.
    EXPECT_EQ(brenvo::xml::attribute(" id='\xFF'", "id").error(), XmlError::not_utf8());
    EXPECT_EQ(*brenvo::xml::find_attribute(" id='\xFF'", "id").value(), "\xFF");
}

TEST(XmlChild, FindsFirstByExactNameAndTrimsText) {
    // Element names match in exact case, unlike attribute names. The lone C3 byte starts a UTF-8
    // sequence that never finishes; parse_document lets it through, and child_text reports it when
    // that text is asked for.
    auto r = brenvo::xml::parse_document("<r><a> \f x \n</a><A>no</A><a>second</a><b>\xC3</b></r>", kXmlPresenceLimits);
    ASSERT_TRUE(r);
    EXPECT_EQ(*brenvo::xml::child_text(r->children, "a").value(), "x");
    EXPECT_EQ(*brenvo::xml::child_text(r->children, "A").value(), "no");
    // A missing child gives an empty optional from child_text and a null pointer from child.
    EXPECT_FALSE(brenvo::xml::child_text(r->children, "c").value().has_value());
    EXPECT_EQ(brenvo::xml::child_text(r->children, "b").error(), XmlError::not_utf8());
    EXPECT_EQ(brenvo::xml::child(r->children, "c"), nullptr);
}

TEST(XmlError, MessagesNameTheConstruct) {
    // The kind supplies the prefix and the text names the construct; the UTF-8 error has no
    // construct to name.
    EXPECT_EQ(XmlError::malformed("a comment").message(), "malformed XML: a comment");
    EXPECT_EQ(XmlError::refused("an entity reference").message(), "refused: an entity reference");
    EXPECT_EQ(XmlError::too_large("nesting").message(), "too large: nesting");
    EXPECT_EQ(XmlError::not_utf8().message(), "not UTF-8");
}

}  // namespace
