// The strict XML reader behind XML-encoded task options.

#include <gtest/gtest.h>

#include <string>

#include "options/CNMessageBase.h"
#include "options/XmlTree.h"

// Feeds short XML texts to XmlParse and checks the tree, the refusals and the depth limit, then
// decodes one task-option message from XML. XmlParse returns 0 on success and fills the caller's
// XmlElement; on failure it returns another value and gives a reason when asked for one.
// CNMessageBase takes its text through unserialize, after which getstring looks up a field by four
// numbers.
TEST(XmlTree, ReadsElementsAttributesAndReferences) {
    XmlElement root;
    ASSERT_EQ(XmlParse("<?xml version='1.0'?>\n<m a='1' b=\"x&amp;y\"><v>&lt;&#65;&#x42;&#xe9;&#x1F600;&gt;</v>"
                       "<w/><!-- note --><v><![CDATA[<raw&>]]></v></m>\n",
                       root),
              0);
    EXPECT_EQ(root.name, "m");
    ASSERT_NE(root.attribute("b"), nullptr);
    EXPECT_EQ(*root.attribute("a"), "1");
    EXPECT_EQ(*root.attribute("b"), "x&y");
    EXPECT_EQ(root.attribute("c"), nullptr);
    ASSERT_EQ(root.children.size(), 3u);
    // Character references come back as UTF-8 bytes: 65 and 0x42 are A and B, 0xe9 takes two bytes
    // (c3 a9) and 0x1F600 takes four.
    EXPECT_EQ(root.children[0].text, "<AB\xc3\xa9\xf0\x9f\x98\x80>");
    EXPECT_EQ(root.children[1].name, "w");
    EXPECT_EQ(root.children[2].text, "<raw&>");
}

TEST(XmlTree, RefusesMalformedText) {
    const char* bad[] = {
        "",
        "   ",
        "<m>",
        "<m></n>",
        "<m><a></m></a>",
        "<m/><m/>",
        "text<m/>",
        "<m/>text",
        "<m a=1/>",
        "<m a='1' a='2'/>",
        "<m a='1'b='2'/>",
        "<m a='<'/>",
        "<m>&unknown;</m>",
        "<m>&#0;</m>",
        "<m>&#xD800;</m>",
        "<m>&#x110000;</m>",
        "<m>&amp</m>",
        "<!DOCTYPE m><m/>",
        "<m><!ENTITY x 'y'></m>",
        "<m><!-- a -- b --></m>",
        "<m><![CDATA[open</m>",
        "<1m/>",
        "< m/>",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        XmlElement root;
        std::string reason;
        EXPECT_NE(XmlParse(text, root, &reason), 0);
        EXPECT_FALSE(reason.empty());
    }
}

TEST(XmlTree, RefusesNestingBeyondItsBound) {
    std::string deep;
    // Both texts are well formed, so only depth separates them: 65 nested elements are refused, 64
    // are accepted.
    for (int i = 0; i < 65; ++i) deep += "<a>";
    for (int i = 0; i < 65; ++i) deep += "</a>";
    XmlElement root;
    EXPECT_NE(XmlParse(deep, root), 0);
    std::string fine;
    for (int i = 0; i < 64; ++i) fine += "<a>";
    for (int i = 0; i < 64; ++i) fine += "</a>";
    EXPECT_EQ(XmlParse(fine, root), 0);
}

TEST(MapFilePathMessage, FieldsAnswerOnlyToTheirOwnNames) {
    CNMessageBase msg(12, 130);
    ASSERT_EQ(msg.unserialize("<MapFilePath><srcPath>/s</srcPath><destPath>/d</destPath></MapFilePath>"), 0);
    EXPECT_EQ(msg.getstring(1, 1, 0x0c8f451d, 0x00bebae0), "/s");
    EXPECT_EQ(msg.getstring(2, 5, 0x0c8f451d, 0x00ef6553), "/d");
    // These three lookups each change one number of a lookup that worked above; a mismatch gives
    // an empty string.
    EXPECT_EQ(msg.getstring(1, 1, 0x0c8f451d, 0x00ef6553), "");
    EXPECT_EQ(msg.getstring(2, 1, 0x0c8f451d, 0x00ef6553), "");
    EXPECT_EQ(msg.getstring(1, 1, 0x1, 0x00bebae0), "");
    // A failed decode leaves nothing of an earlier one.
    EXPECT_NE(msg.unserialize("<MapFilePath><srcPath>/t</srcPath>"), 0);
    EXPECT_EQ(msg.getstring(1, 1, 0x0c8f451d, 0x00bebae0), "");
}
