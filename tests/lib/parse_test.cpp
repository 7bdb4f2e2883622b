// Tests of the streaming XML reader and its stream type.
#include "lib/parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/miofile.h"

namespace {

// A temporary stream holding text, positioned at its start.
FilePtr stream_with(const std::string& text) {
    // FilePtr closes the stream when it goes out of scope, and a tmpfile is deleted on closing, so
    // the tests leave nothing behind.
    FilePtr f(tmpfile());
    // Writes by length and not up to a NUL, so the stream gets exactly the bytes of the string.
    fwrite(text.data(), 1, text.size(), f.get());
    rewind(f.get());
    return f;
}

// Every item get_tag returns, tags marked with a leading "T:" and text with
// "D:", until end of input, which is marked "EOF".
std::vector<std::string> items_of(XML_PARSER& xp) {
    std::vector<std::string> out;
    // The limit turns a reader that stops advancing into a failed comparison: the list then has
    // 1000 items and no "EOF", instead of the test hanging.
    for (int guard = 0; guard < 1000; guard++) {
        // get_tag returns true at the end of input and false when it has delivered an item.
        if (xp.get_tag()) {
            out.push_back("EOF");
            break;
        }
        out.push_back(std::string(xp.item_is_tag ? "T:" : "D:") + xp.item);
    }
    return out;
}

// The same input read over a memory text and over a stdio stream.
std::vector<std::string> items_both(const std::string& text) {
    // The MIOFILE must outlive the parser that points to it, hence this order of declaration for
    // both sources.
    MIOFILE mt;
    mt.init_buf_read(text.c_str());
    XML_PARSER xt(&mt);
    std::vector<std::string> a = items_of(xt);

    FilePtr f = stream_with(text);
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xf(&mf);
    std::vector<std::string> b = items_of(xf);
    // A mismatch does not stop the test, so the caller still compares the memory result with its
    // own expectation.
    EXPECT_EQ(a, b) << "text and stream sources disagree on: " << text;
    return a;
}

using Items = std::vector<std::string>;

TEST(XmlScanner, ItemRules) {
    // The filler holds near misses of the end mark, and the thousand letters make sure that a
    // comment's length does not matter.
    const std::string long_comment = "<!--" + std::string(1000, 'c') + "- -- ->" + "-->";
    // Some rows are easy to misread. A slash inside an attribute value marks the tag as
    // self-closing, so the second "a" row gives "a/". CDATA text is trimmed like other text but
    // its entities stay as they are. Text that is not followed by a "<" is dropped at the end of
    // input, and "< a>" gives a tag with an empty name.
    struct Case {
        std::string input;
        Items expected;
    } cases[] = {
        {"<a>  hello world  </a>", {"T:a", "D:hello world", "T:/a", "EOF"}},
        {" \t\r\n\v\f<a/>", {"T:a/", "EOF"}},
        {"<a href=\"x/y\">", {"T:a/", "EOF"}},
        {"<x/><!-- a comment with -- inside --><y/>", {"T:x/", "T:y/", "EOF"}},
        {"<x/>" + long_comment + "<y/>", {"T:x/", "T:y/", "EOF"}},
        {"<!---->", {"EOF"}},
        {"<!-- never closed ->", {"EOF"}},
        {"<a><![CDATA[ x &amp; <y> ]]></a>", {"T:a", "D:x &amp; <y>", "T:/a", "EOF"}},
        {"<a><![CDATA[]]></a>", {"T:a", "D:", "T:/a", "EOF"}},
        {"<a>x]]>y</a>", {"T:a", "D:x]]>y", "T:/a", "EOF"}},
        {"<a><![CDATA[ never closed", {"T:a", "EOF"}},
        {"<a>tail without a tag", {"T:a", "EOF"}},
        {"text first<a>", {"D:text first", "T:a", "EOF"}},
        {"<a", {"EOF"}},
        {"", {"EOF"}},
        {"   \n  ", {"EOF"}},
        {"< a>", {"T:", "EOF"}},
        {"<a  b = 'c' >", {"T:a", "EOF"}},
        {"<?xml version=\"1.0\"?><r>", {"T:?xml", "T:r", "EOF"}},
        {"<a>\xC3\xA9\xFF</a>", {"T:a", "D:\xC3\xA9\xFF", "T:/a", "EOF"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(items_both(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(XmlScanner, OverlongItemsAreCut) {
    std::string text(5000, 't');
    std::string name(5000, 'n');
    Items got = items_both("<a>" + text + "</a><" + name + " k=\"v\"><b/>");
    // The six are a, the cut text, /a, the cut name, b/ and EOF. ASSERT, because the lines below
    // index into the list.
    ASSERT_EQ(got.size(), 6u);
    // An item holds 4095 characters and a terminator. The surplus is read and dropped, so the
    // following end tag is still found.
    EXPECT_EQ(got[1], "D:" + std::string(4095, 't'));
    EXPECT_EQ(got[2], "T:/a");
    // The attribute behind the overlong name is dropped as well and does not leak into the next
    // item.
    EXPECT_EQ(got[3], "T:" + std::string(4095, 'n'));
    EXPECT_EQ(got[4], "T:b/");

    // A CDATA section that does not fit never sees its end and eats the rest.
    std::string big = "<a><![CDATA[" + std::string(5000, 'c') + "]]></a><b/>";
    EXPECT_EQ(items_both(big), (Items{"T:a", "EOF"}));
}

TEST(XmlScanner, AttributeText) {
    MIOFILE mf;
    mf.init_buf_read("<venue  name=\"home\"  x=1>text<tiny a=\"123456789\">");
    XML_PARSER xp(&mf);
    char attr[256];
    ASSERT_FALSE(xp.get_tag(attr, sizeof(attr)));
    EXPECT_STREQ(xp.item, "venue");
    // Only the first white space ends the name; later ones are kept.
    EXPECT_STREQ(attr, " name=\"home\"  x=1");
    ASSERT_FALSE(xp.get_tag(attr, sizeof(attr)));
    EXPECT_FALSE(xp.item_is_tag);
    // A text item empties the attribute buffer, so attributes of the previous tag cannot be
    // mistaken for its own.
    EXPECT_STREQ(attr, "");
    char small[5];
    ASSERT_FALSE(xp.get_tag(small, sizeof(small)));
    EXPECT_STREQ(xp.item, "tiny");
    // Four characters and the terminator fill the five bytes. The rest of the attribute is skipped
    // up to the ">".
    EXPECT_STREQ(small, "a=\"1");
}

// Runs reader on the first element of xml (after get_tag took its start tag)
// and returns what it said.
template <class T, class Reader>
bool read_first(const char* xml, T& value, Reader reader) {
    MIOFILE mf;
    mf.init_buf_read(xml);
    XML_PARSER xp(&mf);
    // The readers examine the current item, so one get_tag must come first. It is expected to
    // succeed, which means xml has to begin with an item.
    EXPECT_FALSE(xp.get_tag());
    return reader(xp, value);
}

TEST(XmlElementReaders, Strings) {
    // Each row is run through both string readers. They share one expectation unless as_string is
    // set, which covers the two rows where only the small buffer of parse_str makes the
    // difference.
    struct Case {
        const char* xml;
        bool ok;
        const char* value;  // expected buffer afterwards
        // What parse_string (whose buffer is far larger) gives when that
        // differs: it succeeds with this value.
        const char* as_string = nullptr;
    } cases[] = {
        {"<a>  hello world  </a>", true, "hello world"},
        {"<a/>", true, ""},
        {"<a></a>", true, ""},
        {"<a>x &amp; y &lt;z&gt;</a>", true, "x & y <z>"},
        {"<a><![CDATA[x &amp; y]]></a>", true, "x &amp; y"},
        // A CDATA section must fit in the buffer less its "<![CDATA[".
        {"<a><![CDATA[0123456789012345678901234]]></a>", false, "unchanged",
         "0123456789012345678901234"},
        {"<a href=\"p/q\">ignored</a>", true, ""},  // the slash makes it self-closing
        {"<a>abcdefghijklmnopqrstuvwxyz0123456789</a>", true,
         "abcdefghijklmnopqrstuvwxyz01234",  // cut to the buffer
         "abcdefghijklmnopqrstuvwxyz0123456789"},
        {"<a>x<b>", false, "unchanged"},
        {"<a>x</b>", false, "unchanged"},
        {"<a><b>", false, "unchanged"},
        {"<a>x", false, "unchanged"},
        {"<a>", false, "unchanged"},
        {"<b>x</b>", false, "unchanged"},
        {"<ab>x</ab>", false, "unchanged"},
    };
    for (const Case& c : cases) {
        // 32 bytes leave room for 31 characters, which is why the long alphabet row ends in
        // "01234".
        char buf[32] = "unchanged";
        std::string expect_unchanged = buf;
        // The array reaches the lambda as a plain pointer, so its size is repeated here and has to
        // match the declaration of buf.
        bool ok = read_first(c.xml, buf,
                             [](XML_PARSER& xp, char* b) { return xp.parse_str("a", b, 32); });
        EXPECT_EQ(ok, c.ok) << c.xml;
        if (c.ok) {
            EXPECT_STREQ(buf, c.value) << c.xml;
        } else {
            // A failed read must not leave half a value behind, for example the "x" that was read
            // before a wrong end tag.
            EXPECT_EQ(buf, expect_unchanged) << c.xml;
        }

        std::string s = "unchanged";
        ok = read_first(c.xml, s,
                        [](XML_PARSER& xp, std::string& v) { return xp.parse_string("a", v); });
        // A row with as_string set expects success here even when parse_str fails on it.
        EXPECT_EQ(ok, c.as_string ? true : c.ok) << c.xml;
        EXPECT_EQ(s, c.as_string ? c.as_string : c.value) << c.xml;
    }
}

// A field larger than the reader's stack scratch is read aside as well: a
// failed read leaves it as it was, a good one fills it.
TEST(XmlElementReaders, LargeStringFieldChangesOnlyOnSuccess) {
    // 6000 characters exceed the 4095 of an item, yet the value must arrive whole: the string
    // readers are not held to the item size.
    const std::string big(6000, 'v');
    struct Case {
        std::string xml;
        bool ok;
        std::string value;
    } cases[] = {
        {"<a>new value</b>", false, "unchanged"},
        {"<a>new value<!-- c --><![CDATA[x]]></a>", false, "unchanged"},
        {"<a>" + big, false, "unchanged"},
        {"<a>" + big + "</a>", true, big},
        {"<a></a>", true, ""},
    };
    for (const Case& c : cases) {
        // Large enough for all 6000 characters, so nothing is cut and the complete value can be
        // compared.
        std::vector<char> buf(8192, 0);
        strcpy(buf.data(), "unchanged");
        MIOFILE mf;
        mf.init_buf_read(c.xml.c_str());
        XML_PARSER xp(&mf);
        ASSERT_FALSE(xp.get_tag());
        EXPECT_EQ(xp.parse_str("a", buf.data(), static_cast<int>(buf.size())), c.ok) << c.xml;
        // Compared up to the first NUL, so an empty element has to store a terminator at the start
        // to replace "unchanged".
        EXPECT_EQ(std::string(buf.data()), c.value) << c.xml.substr(0, 40);
    }
}

// Integers follow the C prefixes, so 0x1F is 31 and 010 is octal 8. An empty element counts as 0,
// but trailing letters, a value too large for an int or a missing end tag refuse the whole
// element.
TEST(XmlElementReaders, Numbers) {
    struct Case {
        const char* xml;
        bool ok;
        long long value;  // expected int afterwards (start value 42)
    } cases[] = {
        {"<n>7</n>", true, 7},       {"<n> 7 </n>", true, 7},
        {"<n>0x1F</n>", true, 31},   {"<n>010</n>", true, 8},
        {"<n>-5</n>", true, -5},     {"<n></n>", true, 0},
        {"<n>12abc</n>", false, 42}, {"<n>99999999999</n>", false, 42},
        {"<n>abc</n>", false, 42},   {"<n>5<m>", false, 42},
        {"<n>5</m>", false, 42},     {"<n><m>", false, 42},
        {"<n>5", false, 42},         {"<n/>", false, 42},
        {"<m>5</m>", false, 42},
    };
    for (const Case& c : cases) {
        // 42 appears in no row as input, so finding it afterwards proves that the variable was not
        // written.
        int v = 42;
        bool ok = read_first(c.xml, v, [](XML_PARSER& xp, int& x) { return xp.parse_int("n", x); });
        EXPECT_EQ(ok, c.ok) << c.xml;
        EXPECT_EQ(v, c.value) << c.xml;
    }

    struct DCase {
        const char* xml;
        bool ok;
        double value;
    } dcases[] = {
        {"<d>1.5</d>", true, 1.5},         {"<d>-2e3</d>", true, -2000}, {"<d></d>", true, 0},
        {"<d>1e999</d>", false, 42},       {"<d>1.5x</d>", false, 42},   {"<d>1.5<e>", false, 42},
        {"<d><![CDATA[3]]></d>", true, 3},
    };
    for (const DCase& c : dcases) {
        // The same marker as for the integers. 1e999 overflows a double and has to leave it in
        // place instead of storing infinity.
        double v = 42;
        bool ok =
            read_first(c.xml, v, [](XML_PARSER& xp, double& x) { return xp.parse_double("d", x); });
        EXPECT_EQ(ok, c.ok) << c.xml;
        EXPECT_DOUBLE_EQ(v, c.value) << c.xml;
    }

    unsigned long ul = 1;
    EXPECT_TRUE(read_first("<u>0x10</u>", ul, [](XML_PARSER& xp, unsigned long& x) {
        return xp.parse_ulong("u", x);
    }));
    EXPECT_EQ(ul, 16u);
    unsigned long long ull = 1;
    auto rd = [](XML_PARSER& xp, unsigned long long& x) { return xp.parse_ulonglong("u", x); };
    // 18446744073709551615 is 2^64 - 1, the largest value the type can hold.
    EXPECT_TRUE(read_first("<u>18446744073709551615</u>", ull, rd));
    EXPECT_EQ(ull, 18446744073709551615ull);
    // One more than that is refused. The variable keeps the earlier value, so the check below
    // tells a refusal from a wrap to 0.
    EXPECT_FALSE(read_first("<u>18446744073709551616</u>", ull, rd));
    EXPECT_EQ(ull, 18446744073709551615ull);
}

// A self-closing tag means true and other content has to be a number, where non-zero is true. An
// empty element is refused here, although the number readers take it as 0.
TEST(XmlElementReaders, Booleans) {
    struct Case {
        const char* xml;
        bool ok;
        bool value;  // start value given by `start`
        bool start;
    } cases[] = {
        {"<b/>", true, true, false},         {"<b>1</b>", true, true, false},
        {"<b>0</b>", true, false, true},     {"<b> 0x10 </b>", true, true, false},
        {"<b></b>", false, true, true},      {"<b></b>", false, false, false},
        {"<b>yes</b>", false, false, false}, {"<b>1<c>", false, false, false},
        {"<b>1", false, false, false},       {"<c/>", false, false, false},
    };
    for (const Case& c : cases) {
        // The empty element is run with both starting values, because a single one could not tell
        // an untouched variable from one set to that value.
        bool v = c.start;
        bool ok =
            read_first(c.xml, v, [](XML_PARSER& xp, bool& x) { return xp.parse_bool("b", x); });
        EXPECT_EQ(ok, c.ok) << c.xml;
        EXPECT_EQ(v, c.value) << c.xml;
    }
}

// A reader that fails may consume the end tag; the loop simply goes on.
TEST(XmlElementReaders, FailedReaderLeavesLoopUsable) {
    MIOFILE mf;
    mf.init_buf_read("<r><n>bad</n><m>3</m></r>");
    XML_PARSER xp(&mf);
    // n starts at 1 so that a refused "bad" differs from a stored 0.
    int n = 1, m = 0;
    ASSERT_TRUE(xp.parse_start("r"));
    while (!xp.get_tag()) {
        // The end tag of the enclosing element is the way out of the loop; the get_tag condition
        // only covers input that stops early.
        if (xp.match_tag("/r")) break;
        // On "bad" the reader returns false after moving the parser on, so the calls below see
        // whatever item is current then. That is harmless because each reader checks the name
        // first.
        if (xp.parse_int("n", n)) continue;
        if (xp.parse_int("m", m)) continue;
    }
    EXPECT_EQ(n, 1);
    EXPECT_EQ(m, 3);
}

TEST(XmlParseStart, Roots) {
    // One XML declaration may come before the root, and comments are passed over. Text, a second
    // declaration or another element in that place makes the start fail, and so does a
    // self-closing root, whose item is "root/" and not "root".
    struct Case {
        const char* xml;
        bool ok;
    } cases[] = {
        {"<root>", true},
        {"<?xml version=\"1.0\"?><root>", true},
        {"<!-- first -->\n<root attr=\"1\">", true},
        {"<?xml version=\"1.0\"?>\n<!-- c --><root>", true},
        {"text<root>", false},
        {"<?xml version=\"1.0\"?>text<root>", false},
        {"<other><root>", false},
        {"<?xml?><?xml?><root>", false},
        {"", false},
        {"<root/>", false},
    };
    for (const Case& c : cases) {
        MIOFILE mf;
        mf.init_buf_read(c.xml);
        XML_PARSER xp(&mf);
        EXPECT_EQ(xp.parse_start("root"), c.ok) << c.xml;
    }
}

TEST(XmlSkipUnexpected, BalancesNestedElementsAndReports) {
    MIOFILE mf;
    // The inner x shares its name with the skipped element, so stopping at the first </x> would
    // end the skip too early.
    mf.init_buf_read("<x><a><x>in</x><e/></a>t</x><next/>");
    XML_PARSER xp(&mf);
    ASSERT_FALSE(xp.get_tag());
    testing::internal::CaptureStderr();
    xp.skip_unexpected(true, "test");
    std::string err = testing::internal::GetCapturedStderr();
    // Only direct children are reported: a is named once and its contents pass silently, while the
    // text t and the closing tag each get a line.
    EXPECT_EQ(err,
              "Unrecognized XML in test: x\n"
              "Skipping: a\nSkipping: t\nSkipping: /x\n");
    // The skip must stop directly behind </x>, so the very next item is the sibling.
    ASSERT_FALSE(xp.get_tag());
    EXPECT_STREQ(xp.item, "next/");

    // End tags and self-closing elements have nothing to skip.
    mf.init_buf_read("<y/>");
    // This form takes the name of the start tag as an argument. Since y/ is still delivered
    // afterwards, neither call has consumed any input.
    xp.skip_unexpected("/x", false, "");
    xp.skip_unexpected("x/", false, "");
    ASSERT_FALSE(xp.get_tag());
    EXPECT_STREQ(xp.item, "y/");
}

TEST(XmlSkipUnexpected, DeepNestingAndLongNames) {
    // Far deeper than any call stack could recurse.
    const int depth = 200000;
    std::string xml;
    for (int i = 0; i < depth; i++) xml += "<d>";
    for (int i = 0; i < depth; i++) xml += "</d>";
    xml += "<after/>";
    MIOFILE mf;
    // The parser made from this MIOFILE is used again further down: binding new text to mf is
    // enough to feed it.
    mf.init_buf_read(xml.c_str());
    XML_PARSER xp(&mf);
    ASSERT_FALSE(xp.get_tag());
    xp.skip_unexpected(false, "");
    // Exactly one end tag too many or too few would make this deliver something other than after/.
    ASSERT_FALSE(xp.get_tag());
    EXPECT_STREQ(xp.item, "after/");

    // Names longer than the item buffers still pair with their end tags.
    std::string name(400, 'n');
    std::string xml2 = "<" + name + "><" + name + ">x</" + name + "></" + name + "><after/>";
    mf.init_buf_read(xml2.c_str());
    ASSERT_FALSE(xp.get_tag());
    xp.skip_unexpected(false, "");
    ASSERT_FALSE(xp.get_tag());
    EXPECT_STREQ(xp.item, "after/");

    // Input that ends inside the element just ends the skip.
    mf.init_buf_read("<x><x></x>");
    ASSERT_FALSE(xp.get_tag());
    xp.skip_unexpected(false, "");
    // The only </x> closes the inner element, so the outer one is still open when the text runs
    // out. The skip returns and the next get_tag reports the end.
    EXPECT_TRUE(xp.get_tag());
}

TEST(XmlCopyElement, Cases) {
    struct Case {
        const char* xml;
        int rc;
        const char* out;
    } cases[] = {
        {"<a> <b>1</b>\n </a><c/>", 0, "<a><b>1</b></a>"},
        {"<a/>", 0, "<a/>"},
        {"</a>", ERR_XML_SYNTAX, "old"},
        {"<a><b>1</b>", ERR_XML_SYNTAX, "old"},
    };
    for (const Case& c : cases) {
        MIOFILE mf;
        mf.init_buf_read(c.xml);
        XML_PARSER xp(&mf);
        ASSERT_FALSE(xp.get_tag());
        // Preset to show that a failed copy leaves the caller's string alone, even when part of
        // the element was read before the input ended.
        std::string out = "old";
        EXPECT_EQ(xp.copy_element(out), c.rc) << c.xml;
        EXPECT_EQ(out, c.out) << c.xml;
    }
    // Unlike the item reader, which cuts long text, copy_element refuses an element whose text is
    // too long for it.
    std::string big = "<a>" + std::string(1020, 'x') + "</a>";
    MIOFILE mf;
    mf.init_buf_read(big.c_str());
    XML_PARSER xp(&mf);
    ASSERT_FALSE(xp.get_tag());
    std::string out;
    EXPECT_EQ(xp.copy_element(out), ERR_XML_SYNTAX);
}

TEST(XmlCopyElementContents, MemoryFileForms) {
    // The end tag stands in the middle of a line on purpose, with text on both sides.
    const char* text = "line 1\n  line 2\nxx</e> yy\nafter\n";
    MIOFILE mf;
    mf.init_buf_read(text);
    std::string s = "old";
    EXPECT_EQ(copy_element_contents(mf, "</e>", s), 0);
    // Whole lines are copied up to the one holding the end tag. That line is dropped entirely,
    // including the "xx" in front of the tag.
    EXPECT_EQ(s, "line 1\n  line 2\n");
    char rest[64];
    // The " yy" behind the end tag is consumed as well, so reading goes on with the next full
    // line.
    EXPECT_STREQ(mf.fgets(rest, sizeof(rest)), "after\n");

    testing::internal::CaptureStderr();
    mf.init_buf_read("a\nb\n");
    EXPECT_EQ(copy_element_contents(mf, "</e>", s), ERR_XML_SYNTAX);
    // The string form reports a missing end tag on stderr; the buffer form at the end of this test
    // fails with the same code but stays silent.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copy_element_contents(): no end tag\n");

    char buf[32];
    mf.init_buf_read(text);
    EXPECT_EQ(copy_element_contents(mf, "</e>", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "line 1\n  line 2\n");

    // "line 1\n" is 7 characters: it needs a room of at least 9 left.
    mf.init_buf_read(text);
    EXPECT_EQ(copy_element_contents(mf, "</e>", buf, 8), ERR_XML_SYNTAX);
    mf.init_buf_read(text);
    EXPECT_EQ(copy_element_contents(mf, "</e>", buf, 9), ERR_XML_SYNTAX);  // line 2 no room
    // The first line fitted and stays in the buffer although the call failed, so a caller must
    // check the result before using the text.
    EXPECT_STREQ(buf, "line 1\n");
    mf.init_buf_read("a\nb\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_element_contents(mf, "</e>", buf, sizeof(buf)), ERR_XML_SYNTAX);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A caller may hand the stream to a line reader in the middle of parsing and
// must find it exactly after the last character the parser consumed.
TEST(XmlNoLookAhead, StreamContinuesAtNextCharacter) {
    FilePtr f = stream_with(
        "<?xml version=\"1.0\"?>\n<root>\n  <slot>3</slot>\n"
        "  <project_preferences> rest of line\nline 2\n</project_preferences>\n"
        "  <after>text<x/>\n</root>\n");
    MIOFILE mf;
    // The parser and the fgets calls below share this one stream. A parser that read ahead into a
    // buffer of its own would make the line reader miss characters.
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    ASSERT_TRUE(xp.parse_start("root"));
    int slot = 0;
    ASSERT_FALSE(xp.get_tag());
    // parse_int consumes </slot> but not the newline behind it; the next get_tag skips that.
    ASSERT_TRUE(xp.parse_int("slot", slot));
    EXPECT_EQ(slot, 3);
    ASSERT_FALSE(xp.get_tag());
    // Only the start tag has been consumed here, so the blank after its ">" is the next character
    // in the stream.
    ASSERT_TRUE(xp.match_tag("project_preferences"));
    char line[256];
    ASSERT_TRUE(fgets(line, sizeof(line), f.get()));
    EXPECT_STREQ(line, " rest of line\n");
    ASSERT_TRUE(fgets(line, sizeof(line), f.get()));
    ASSERT_TRUE(fgets(line, sizeof(line), f.get()));
    EXPECT_STREQ(line, "</project_preferences>\n");

    // After a text item only its ending "<" is pushed back.
    ASSERT_FALSE(xp.get_tag());
    EXPECT_STREQ(xp.item, "after");
    ASSERT_FALSE(xp.get_tag());
    EXPECT_STREQ(xp.item, "text");
    ASSERT_TRUE(fgets(line, sizeof(line), f.get()));
    // The line begins with "<", which shows that the character ending the text item went back into
    // the stream.
    EXPECT_STREQ(line, "<x/>\n");

    // The same over a memory text.
    MIOFILE mt;
    mt.init_buf_read("<a>v</a><b>rest\n");
    XML_PARSER xt(&mt);
    std::string v;
    ASSERT_FALSE(xt.get_tag());
    ASSERT_TRUE(xt.parse_string("a", v));
    ASSERT_FALSE(xt.get_tag());
    // read_pos stands just behind the ">" of the b tag, the same place that fgets would continue
    // from on a stream.
    EXPECT_STREQ(mt.read_pos, "rest\n");
}

// Where each item begins, over both sources: lines and columns count from
// 1; comments and what the element readers read are counted too.
TEST(XmlPosition, ItemsAndReadersAreLocated) {
    const std::string doc =
        "<?xml version=\"1.0\"?>\n"
        "<!-- two\nlines -->\n"
        "<job>\n"
        "  <a>x\ny</a>\n"
        "\t<n>12</n>  <b/>\n"
        "  text\n"
        "<![CDATA[\n]]></job>";
    struct Want {
        const char* item;
        int line, column;
    } want[] = {
        {"?xml", 1, 1}, {"job", 4, 1},  {"a", 5, 3}, {"n", 7, 2},
        {"b/", 7, 13},  {"text", 8, 3}, {"", 9, 1},  {"/job", 10, 4},
    };
    FilePtr f = stream_with(doc);
    MIOFILE ms, mt;
    ms.init_file(f.get());
    mt.init_buf_read(doc.c_str());
    // Both sources must give identical positions, so one table serves them both.
    for (MIOFILE* m : {&ms, &mt}) {
        XML_PARSER xp(m);
        for (const Want& w : want) {
            ASSERT_FALSE(xp.get_tag()) << w.item;
            EXPECT_STREQ(xp.item, w.item);
            EXPECT_EQ(xp.item_position.line, w.line) << w.item;
            EXPECT_EQ(xp.item_position.column(), w.column) << w.item;
            std::string v;
            int n = 0;
            // Called on every item: a reader whose name does not match returns false and leaves
            // the item alone, so only a and n enter the branches.
            if (xp.parse_string("a", v)) {
                // The reader went on to the end tag, "y</a>" on the next line.
                EXPECT_EQ(v, "x\ny");
                EXPECT_EQ(xp.item_position.line, 6);
                EXPECT_EQ(xp.item_position.column(), 2);
            } else if (xp.parse_int("n", n)) {
                EXPECT_EQ(n, 12);
                EXPECT_EQ(xp.item_position.column(), 7) << "the end tag </n>";
            }
        }
        EXPECT_TRUE(xp.get_tag());
        EXPECT_EQ(xp.position.line, 10);
        // </job> covers columns 4 to 9, so the position after the last character is column 10.
        EXPECT_EQ(xp.position.column(), 10);
        // The offset counts bytes from 0, so at the end it equals the length of the document.
        EXPECT_EQ(xp.position.offset, static_cast<long>(doc.size()));
    }
}

// With stop_at_nul a NUL byte in a stream ends the input there, for good,
// wherever it stands, and its place is noted; by default it is one more
// character.
TEST(XmlNulByte, NotedAndOptionallyEndsTheInput) {
    using namespace std::string_literals;
    struct Case {
        std::string doc;
        Items before;  // the items read with stop_at_nul, up to end of input
        int line, column;
    } cases[] = {
        {"<a>x</a>\n<b\0c>t</b>"s, {"T:a", "D:x", "T:/a", "EOF"}, 2, 3},
        {"<a k=\"\0\">x</a>"s, {"EOF"}, 1, 7},
        {"<a>x\0y</a>"s, {"T:a", "EOF"}, 1, 5},
        {"<a><![CDATA[\0]]></a>"s, {"T:a", "EOF"}, 1, 13},
        {"<!-- \0 --><a/>"s, {"EOF"}, 1, 6},
        {"<a/>  \0<b/>"s, {"T:a/", "EOF"}, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        FilePtr f = stream_with(c.doc);
        MIOFILE mf;
        mf.init_file(f.get());
        XML_PARSER xp(&mf);
        xp.stop_at_nul = true;
        EXPECT_EQ(items_of(xp), c.before);
        EXPECT_TRUE(xp.nul_seen);
        EXPECT_EQ(xp.nul_position.line, c.line);
        EXPECT_EQ(xp.nul_position.column(), c.column);
        // Nothing past the NUL is ever read.
        long at = xp.position.offset;
        EXPECT_TRUE(xp.get_tag());
        EXPECT_EQ(xp.position.offset, at);
        EXPECT_EQ(at, static_cast<long>(c.doc.find('\0')));
    }

    // By default reading goes on past it, and the NUL ends the tag name as
    // it would any string.
    FilePtr f = stream_with("<a>x</a>\n<b\0c>t</b><d/>"s);
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    EXPECT_EQ(items_of(xp), (Items{"T:a", "D:x", "T:/a", "T:b", "D:t", "T:/b", "T:d/", "EOF"}));
    EXPECT_FALSE(xp.nul_seen);

    // A text source ends at its terminator and notes nothing.
    MIOFILE mt;
    mt.init_buf_read("<a>x</a>");
    XML_PARSER xt(&mt);
    xt.stop_at_nul = true;
    EXPECT_EQ(items_of(xt), (Items{"T:a", "D:x", "T:/a", "EOF"}));
    EXPECT_FALSE(xt.nul_seen);
}

TEST(XmlMiofile, TextReading) {
    MIOFILE mf;
    mf.init_buf_read("ab");
    EXPECT_EQ(mf._getc(), 'a');
    EXPECT_EQ(mf._getc(), 'b');
    EXPECT_EQ(mf._getc(), EOF);
    EXPECT_EQ(mf._getc(), EOF);  // stays on the NUL
    // End of input did not move the position past the NUL, so one step back lands on the b again.
    mf._ungetc('b');
    EXPECT_EQ(mf._getc(), 'b');
    EXPECT_TRUE(mf.eof());

    mf.init_buf_read("\xFF");
    // A plain char of value 0xFF is -1 where char is signed, which equals EOF; the byte has to be
    // returned unsigned.
    EXPECT_EQ(mf._getc(), 0xFF);  // a high byte is not end of input

    char buf[5];
    mf.init_buf_read("one\nlonger line\nlast");
    EXPECT_STREQ(mf.fgets(buf, sizeof(buf)), "one\n");
    EXPECT_STREQ(mf.fgets(buf, sizeof(buf)), "long");  // rest of the line skipped
    // In memory a last line without a newline is not delivered, and the position stays at its
    // start, as the next check shows.
    EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);    // no final newline
    EXPECT_STREQ(mf.read_pos, "last");

    // Not bound to any source: reading reports the end and printing writes nothing, without a
    // crash.
    MIOFILE none;
    EXPECT_EQ(none._getc(), EOF);
    EXPECT_EQ(none.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_EQ(none.printf("x"), 0);
    EXPECT_TRUE(none.eof());
}

TEST(XmlMiofile, Writing) {
    char buf[8];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    // Binding stores a terminator at once, so the buffer is a valid string before anything is
    // printed.
    EXPECT_STREQ(buf, "");
    mf.printf("%d", 123);
    mf.printf("%s", "4567890");
    // Printing appends: 123 and then as much of the second text as fits, 7 characters and a
    // terminator in 8 bytes.
    EXPECT_STREQ(buf, "1234567");  // cut to the buffer

    FilePtr f(tmpfile());
    // Binding the same object again replaces the memory buffer by the stream for writing and
    // reading.
    mf.init_file(f.get());
    mf.printf("<a>%d</a>\n", 5);
    EXPECT_FALSE(mf.eof());
    rewind(f.get());
    char line[32];
    ASSERT_TRUE(mf.fgets(line, sizeof(line)));
    EXPECT_STREQ(line, "<a>5</a>\n");
    EXPECT_EQ(mf._getc(), EOF);
    // As with stdio, the end is reported only after a read has run into it, which is why _getc
    // comes first.
    EXPECT_TRUE(mf.eof());
}

}  // namespace

namespace {

// Random texts over the characters that matter to the scanner, run through
// every reader over both sources. Under the sanitizers this shows any read or
// write out of bounds; the iteration guard shows any loop that stops making
// progress.
TEST(XmlScanner, HostileInputTerminatesSafely) {
    const char alphabet[] = "<>/!-[]CDAT&#;x01 \n\"=?ab";
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    unsigned seed = 12345;
    auto next = [&seed]() {
        // Unsigned arithmetic wraps without undefined behaviour, which this generator needs. The
        // upper bits are used because the low bits of such a sequence repeat quickly.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 3000; round++) {
        std::string text;
        int n = static_cast<int>(next() % 300);
        // The array size includes the terminating NUL, and the - 1 keeps it out of the texts,
        // where it would end the memory source early.
        for (int i = 0; i < n; i++) text.push_back(alphabet[next() % (sizeof(alphabet) - 1)]);
        for (int source = 0; source < 2; source++) {
            // Declared before the MIOFILE and the parser so that the stream is closed only after
            // both are gone.
            FilePtr f;
            MIOFILE mf;
            if (source == 0) {
                mf.init_buf_read(text.c_str());
            } else {
                f = stream_with(text);
                mf.init_file(f.get());
            }
            XML_PARSER xp(&mf);
            // Deliberately tiny, so that the cutting of attributes and texts happens often.
            char attr[16], sbuf[10];
            int iv;
            double dv;
            bool bv;
            std::string s;
            int guard = 0;
            // The result is ignored, since most random texts do not start with this element and
            // the loop has to cope from wherever the parser stopped.
            xp.parse_start("a");
            while (!xp.get_tag(attr, sizeof(attr))) {
                // A text has at most 299 characters, so 1000 items can only mean that the parser
                // no longer advances. The text is printed to reproduce it.
                ASSERT_LT(++guard, 1000) << text;
                if (xp.parse_str("a", sbuf, sizeof(sbuf))) continue;
                if (xp.parse_int("b", iv)) continue;
                if (xp.parse_double("x", dv)) continue;
                if (xp.parse_bool("ab", bv)) continue;
                if (xp.match_tag("C")) {
                    // May fail on an unfinished element; what matters here is that it returns and
                    // leaves the parser usable.
                    xp.copy_element(s);
                    continue;
                }
                if (xp.match_tag("D")) xp.skip_unexpected(false, "");
            }
        }
    }
}

}  // namespace
