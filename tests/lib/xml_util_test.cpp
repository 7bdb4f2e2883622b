// Tests of the element helpers that work on whole texts and line streams.
#include "lib/xml_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/miofile.h"

namespace {

// The rewind is required: C demands a repositioning call between writing and reading one stream,
// and it puts the reader at the start. The temporary file disappears when the returned FilePtr
// closes it.
FilePtr stream_with(const std::string& text) {
    FilePtr f(tmpfile());
    fwrite(text.data(), 1, text.size(), f.get());
    rewind(f.get());
    return f;
}

// Reads from the current position, so it shows exactly how much an earlier call consumed. `c` is
// an int so that a 0xFF byte is not taken for EOF.
std::string rest_of(FILE* f) {
    std::string s;
    int c;
    while ((c = fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
    return s;
}

// Content is trimmed and its entities are decoded, and the first of several equal elements wins. A
// missing end tag, a self-closed tag or another name is a failure that leaves the output alone.
TEST(XmlUtilParse, StrFromText) {
    struct Case {
        const char* text;
        bool ok;
        const char* out;
    } cases[] = {
        {"<a> x &amp; y </a>", true, "x & y"},
        {"<m><a>first</a><a>second</a></m>", true, "first"},
        {"<a>no end", false, "old"},
        {"<a/>", false, "old"},
        {"<b>x</b>", false, "old"},
        {"<a>12345678901234567890</a>", true, "123456789012345"},  // cut to the buffer
        {"<a></a>", true, ""},
    };
    for (const Case& c : cases) {
        // "old" makes an untouched buffer visible. Sixteen bytes hold 15 characters and the
        // terminator, hence the 20 digits cut to 15.
        char buf[16] = "old";
        EXPECT_EQ(parse_str(c.text, "<a>", buf, sizeof(buf)), c.ok) << c.text;
        EXPECT_STREQ(buf, c.out) << c.text;
    }
    // The start tag need not be closed by ">" itself: the content starts
    // after the next ">".
    char buf[16];
    EXPECT_TRUE(parse_str("<a x=\"1\">v</a>", "<a", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "v");
    // No ">" follows the tag at all, so there is no place where the content could start.
    EXPECT_FALSE(parse_str("<a", "<a", buf, sizeof(buf)));

    std::string s = "old";
    EXPECT_TRUE(parse_str("<soft_link>../../p/file</soft_link>\n", "<soft_link>", s));
    EXPECT_EQ(s, "../../p/file");
    EXPECT_FALSE(parse_str("<other/>", "<soft_link>", s));
    // The string overload keeps its former value on failure too.
    EXPECT_EQ(s, "../../p/file");
}

// A self-closed tag means true; otherwise the content is read as a number and anything but zero is
// true. The 0x10 row needs the prefix honoured: read as decimal it would stop after the 0 and give
// false. A number out of range is refused.
TEST(XmlUtilParse, BoolFromText) {
    struct Case {
        const char* text;
        bool ok;
        bool value;  // starting from `start`
        bool start;
    } cases[] = {
        {"<suspend_network/>", true, true, false},
        {"<suspend_network />", true, true, false},
        {"<suspend_network>0</suspend_network>", true, false, true},
        {"<suspend_network>1</suspend_network>", true, true, false},
        {"<suspend_network> 0x10</suspend_network>", true, true, false},
        {"<suspend_network>99999999999999999999999</suspend_network>", false, false, false},
        {"</suspend_network>", false, true, true},
        {"<other>1</other>", false, true, true},
    };
    for (const Case& c : cases) {
        // Most rows start from the opposite of the expected value, so a result that was never
        // stored is noticed; the failing rows start from the value that must survive.
        bool v = c.start;
        EXPECT_EQ(parse_bool(c.text, "suspend_network", v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(XmlUtilParse, Attr) {
    struct Case {
        const char* text;
        const char* out;
    } cases[] = {
        {"venue name=\"home\" x=\"1\"", "home"},
        {"name=\"\"", ""},
        {"name=\"unterminated", ""},
        {"name=noquotes", ""},
        {"other=\"x\"", ""},
        {"name=\"abcdefghijk\"", "abcdefg"},
    };
    for (const Case& c : cases) {
        // Unlike parse_str, a failed lookup here empties the buffer, so "old" must be gone in
        // every row. Eight bytes cut "abcdefghijk" to seven characters.
        char buf[8] = "old";
        parse_attr(c.text, "name", buf, sizeof(buf));
        EXPECT_STREQ(buf, c.out) << c.text;
    }
}

// Only "<" and "&" become named entities; ">" and quotes pass through. Tab, newline and carriage
// return become numeric references, other control characters below 0x20 are dropped, and 0x7F
// stays. Bytes from 0x80 up are written by unsigned value: 0xE9 is 14 * 16 + 9 = 233.
TEST(XmlUtilEscape, EscapeTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a<b & \"c\" >", "a&lt;b &amp; \"c\" >"}, {"\xE9", "&#233;"}, {"x\x07y\x1f\x7f", "xy\x7f"},
        {"t\tn\nr\r", "t&#9;n&#10;r&#13;"},        {"", ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        xml_escape(c.in, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char buf[64];
    // This variant rewrites only the non-ASCII bytes; markup and control characters stay. It
    // returns the address of the terminator, so a caller can go on appending there.
    char* end = non_ascii_escape("a<&\x01\xFF", buf, sizeof(buf));
    EXPECT_STREQ(buf, "a<&\x01&#255;");
    EXPECT_EQ(end, buf + strlen(buf));
}

// Whatever the output size, nothing is written past it and the output is a
// terminated prefix of the full escape.
TEST(XmlUtilEscape, NeverPassesOutputSize) {
    // References of different lengths stand at both ends of a plain run. The full xml_escape
    // output is 4 + 5 + 6 + 4 + 40 + 6 + 4 = 69 characters, so sizes 1 to 80 cover cuts at many
    // places as well as the uncut text.
    const std::string in = std::string("<&\xE9\t") + std::string(40, 'a') + "\xFF<";
    char full[256];
    xml_escape(in.c_str(), full, sizeof(full));
    char full2[256];
    non_ascii_escape(in.c_str(), full2, sizeof(full2));
    for (int len = 1; len <= 80; len++) {
        char buf[100];
        // The filler makes a write past `len` visible, since the array is larger than any size
        // passed.
        memset(buf, '#', sizeof(buf));
        xml_escape(in.c_str(), buf, len);
        // strnlen rather than strlen: were the terminator missing, strlen would run off the array
        // before the assertion could report it.
        size_t n = strnlen(buf, sizeof(buf));
        ASSERT_LT(n, static_cast<size_t>(len)) << len;
        EXPECT_EQ(strncmp(buf, full, n), 0) << len;
        for (size_t i = static_cast<size_t>(len); i < sizeof(buf); i++) ASSERT_EQ(buf[i], '#');

        memset(buf, '#', sizeof(buf));
        char* end = non_ascii_escape(in.c_str(), buf, len);
        n = strnlen(buf, sizeof(buf));
        ASSERT_LT(n, static_cast<size_t>(len)) << len;
        // The returned end must be the terminator of the cut text as well, not the place where the
        // full text would have ended.
        EXPECT_EQ(end, buf + n);
        EXPECT_EQ(strncmp(buf, full2, n), 0) << len;
        for (size_t i = static_cast<size_t>(len); i < sizeof(buf); i++) ASSERT_EQ(buf[i], '#');
    }
    // The copy stops once the output passes len - 8.
    char buf[12];
    // Here len - 8 is 4, so copying stops after the fifth character. Starting at offset 4, even a
    // six-character reference ends at 10, and the terminator still fits in 12 bytes.
    xml_escape("abcdefghij", buf, sizeof(buf));
    EXPECT_STREQ(buf, "abcde");
}

// Decoding is a single pass, so "&amp;lt;" yields "&lt;" and not "<". Numbers are reduced modulo
// 256: 321 - 256 = 65 is "A", while 0 and 256 both give a zero byte and are therefore left as
// written. Whatever is not a complete known reference stays unchanged.
TEST(XmlUtilEscape, UnescapeTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&#65;&#66;", "AB"},
        {"&foo; & &", "&foo; & &"},
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"&#321;", "A"},                     // modulo 256
        {"&#0000000000000000000065;", "A"},  // any number of digits
        {"&#65", "&#65"},                    // not closed
        {"&#65 ;", "&#65 ;"},
        {"&#;", "&#;"},
        {"&#x41;", "&#x41;"},  // hexadecimal is not decoded
        {"a&#0;b", "a&#0;b"},  // would cut the text
        {"a&#256;b", "a&#256;b"},
        {"&", "&"},
        {"&#", "&#"},
        {"&l", "&l"},
    };
    for (const Case& c : cases) {
        std::string buf = c.in;
        // The pointer overload works in place, which is possible because decoded text is never
        // longer than its source.
        xml_unescape(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
        std::string s = c.in;
        xml_unescape(s);
        // Comparing whole strings also checks the length, so the string overload must shrink its
        // argument and not merely terminate it early.
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(XmlUtilEdit, StrReplace) {
    char text[64] = "one two one";
    // Only the first occurrence is replaced; the second "one" stays.
    EXPECT_TRUE(str_replace(text, "one", "three"));
    EXPECT_STREQ(text, "three two one");
    EXPECT_FALSE(str_replace(text, "four", "x"));
    // An empty search text would match everywhere, so it counts as not found.
    EXPECT_FALSE(str_replace(text, "", "x"));
    EXPECT_TRUE(str_replace(text, "three two ", ""));
    EXPECT_STREQ(text, "one");

    // A result that would not fit the stated buffer is refused.
    char small[8] = "ab";
    // Seven characters plus the remaining "b" and the terminator need 9 bytes, one more than the
    // buffer has; the next call needs exactly 8 and succeeds.
    EXPECT_FALSE(str_replace(small, "a", "1234567", sizeof(small)));
    EXPECT_STREQ(small, "ab");
    EXPECT_TRUE(str_replace(small, "a", "123456", sizeof(small)));
    EXPECT_STREQ(small, "123456b");

    // A tail longer than the scratch copy is refused rather than cut.
    std::string big = "x" + std::string(5000, 't');
    // Ten spare bytes leave room for a result one character longer, so the refusal below comes
    // from the length of the tail and not from the buffer.
    big.resize(big.size() + 10, '\0');
    EXPECT_FALSE(str_replace(big.data(), "x", "yy"));
    EXPECT_EQ(big[0], 'x');
    EXPECT_EQ(strlen(big.c_str()), 5001u);
}

TEST(XmlUtilEdit, RemoveAndReplaceElements) {
    char text[128] = "<r><a>1</a><b>2</b><a>3</a></r>";
    EXPECT_TRUE(remove_element(text, "<a>", "</a>"));
    EXPECT_STREQ(text, "<r><b>2</b><a>3</a></r>");
    EXPECT_FALSE(remove_element(text, "<c>", "</c>"));
    // The start tag exists but its end tag does not; the text must stay whole rather than lose
    // everything after the start.
    EXPECT_FALSE(remove_element(text, "<b>", "</c>"));
    EXPECT_STREQ(text, "<r><b>2</b><a>3</a></r>");

    // The tags themselves stay and only what lies between them changes.
    replace_element_contents(text, "<b>", "</b>", "new text");
    EXPECT_STREQ(text, "<r><b>new text</b><a>3</a></r>");
    replace_element_contents(text, "<c>", "</c>", "x");
    EXPECT_STREQ(text, "<r><b>new text</b><a>3</a></r>");
    // 200 characters cannot fit into the 128 bytes stated, so the call leaves the text as it was.
    replace_element_contents(text, "<b>", "</b>", std::string(200, 'x').c_str(), sizeof(text));
    EXPECT_STREQ(text, "<r><b>new text</b><a>3</a></r>");
}

// A venue that is found yields its inner text alone; otherwise the result is the whole text with
// every venue element taken out. `out` is passed without a size, so it must have room for the
// whole input and its terminator.
TEST(XmlUtilEdit, ExtractVenue) {
    const char* prefs =
        "<p><x>1</x><venue name=\"home\"><x>2</x></venue>"
        "<venue name=\"work\"><x>3</x></venue><y/></p>";
    char out[256];
    extract_venue(prefs, "work", out);
    EXPECT_STREQ(out, "<x>3</x>");
    extract_venue(prefs, "school", out);
    EXPECT_STREQ(out, "<p><x>1</x><y/></p>");
    // An unclosed venue that was not asked for drops everything from its start tag on.
    extract_venue("<a/><venue name=\"x\">open", "none", out);
    EXPECT_STREQ(out, "<a/>");
    // When the unclosed venue is the one wanted, its content runs to the end of the text.
    extract_venue("<venue name=\"x\">open", "x", out);
    EXPECT_STREQ(out, "open");
    // A name far longer than any in the text must simply count as not found.
    std::string long_name(1000, 'v');
    extract_venue(prefs, long_name.c_str(), out);
    EXPECT_STREQ(out, "<p><x>1</x><y/></p>");
}

TEST(XmlUtilLines, Sgets) {
    char text[] = "first\nsecond line\n\nlast";
    char* pos = text;
    char buf[7];
    EXPECT_STREQ(sgets(buf, sizeof(buf), pos), "first");
    // Six characters fit beside the terminator. The rest of the line, " line", is skipped, not
    // handed out by the next call, which returns the empty third line.
    EXPECT_STREQ(sgets(buf, sizeof(buf), pos), "second");  // cut
    EXPECT_STREQ(sgets(buf, sizeof(buf), pos), "");
    // A last line without a newline is not returned, and `pos` stays at its start.
    EXPECT_EQ(sgets(buf, sizeof(buf), pos), nullptr);
    EXPECT_STREQ(pos, "last");
}

// An element that ends on its own line reads nothing more from the stream. Otherwise lines are
// consumed up to and including the end tag, which is matched by name with the attributes of the
// start tag left out. A start line without a complete tag fails before any reading.
TEST(XmlUtilLines, SkipUnrecognized) {
    struct Case {
        const char* line;
        const char* rest;  // what follows in the stream
        int rc;
        const char* left;  // the stream after the call
    } cases[] = {
        {"<a>1</a>\n", "<next/>\n", 0, "<next/>\n"},
        {"  <a/>\n", "<next/>\n", 0, "<next/>\n"},
        {"<a>\n", "  <b>\n</a>\n<next/>\n", 0, "<next/>\n"},
        {"<a x=\"1\">\n", "</a>\n<next/>\n", 0, "<next/>\n"},
        // The end tag may carry blanks before its ">"; a longer name is not it.
        {"<a>\n", "x\n</a  >\n<next/>\n", 0, "<next/>\n"},
        {"<a x=\"1\">\n", "</ab>\n</a\t>\n<next/>\n", 0, "<next/>\n"},
        {"<a>\n", "</ab>\n</a x>\n", ERR_XML_SYNTAX, ""},
        {"<a>\n", "</b>\n", ERR_XML_SYNTAX, ""},
        {"no tag\n", "</a>\n", ERR_XML_SYNTAX, "</a>\n"},
        {"<a\n", "</a>\n", ERR_XML_SYNTAX, "</a>\n"},
    };
    for (const Case& c : cases) {
        MIOFILE in;
        in.init_buf_read(c.rest);
        std::string line = c.line;
        EXPECT_EQ(skip_unrecognized(line.data(), in), c.rc) << c.line;
        // The read position tells how much was consumed, which the return code alone would not
        // show.
        EXPECT_STREQ(in.read_pos, c.left) << c.line;
    }
}

TEST(XmlUtilStream, CopyElementContents) {
    FilePtr f = stream_with("l1\n  l2\nx </e> y\nafter\n");
    std::string s = "old";
    // The line holding the end tag is consumed whole: the "x " before the tag and the " y" after
    // it are both lost. The former content of `s` is replaced.
    EXPECT_EQ(copy_element_contents(f.get(), "</e>", s), 0);
    EXPECT_EQ(s, "l1\n  l2\n");
    EXPECT_EQ(rest_of(f.get()), "after\n");

    f = stream_with("l1\nl2\n");
    EXPECT_EQ(copy_element_contents(f.get(), "</e>", s), ERR_XML_SYNTAX);

    char buf[16];
    f = stream_with("l1\n  l2\n</e>\n");
    EXPECT_EQ(copy_element_contents(f.get(), "</e>", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "l1\n  l2\n");
    f = stream_with("l1\n  l2\n</e>\n");
    // The two lines take 3 + 5 = 8 characters and need a ninth byte for the terminator. The line
    // that does not fit is left out entirely, so the buffer keeps "l1" and its newline.
    EXPECT_EQ(copy_element_contents(f.get(), "</e>", buf, 8), ERR_XML_SYNTAX);
    EXPECT_STREQ(buf, "l1\n");

    char* p = nullptr;
    f = stream_with("l1\nl2\n</e>\nafter\n");
    // The text is allocated for the caller, who releases it with free().
    EXPECT_EQ(dup_element_contents(f.get(), "</e>", &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "l1\nl2\n");
    free(p);
    EXPECT_EQ(rest_of(f.get()), "after\n");
    f = stream_with("l1\n");
    EXPECT_EQ(dup_element_contents(f.get(), "</e>", &p), ERR_XML_SYNTAX);
    // `p` still held the address freed above, so a null here proves that the failing call stored
    // it.
    EXPECT_EQ(p, nullptr);
}

// The stream starts after the start tag, as if the caller had already read it. The function adds
// both tags itself and drops the whole line that contains the end tag, including "lost".
TEST(XmlUtilStream, DupElement) {
    FilePtr f = stream_with("\n  <y>1</y>\nlost</x> too\n<after/>\n");
    char* p = nullptr;
    EXPECT_EQ(dup_element(f.get(), "x", &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "<x>\n\n  <y>1</y>\n</x>\n");
    free(p);
    EXPECT_EQ(rest_of(f.get()), "<after/>\n");

    // Lines longer than one read are kept whole.
    std::string long_line(1000, 'z');
    f = stream_with(long_line + "\n</x>\n");
    EXPECT_EQ(dup_element(f.get(), "x", &p), 0);
    EXPECT_EQ(std::string(p), "<x>\n" + long_line + "\n</x>\n");
    free(p);

    f = stream_with("<y>1</y>\n");
    EXPECT_EQ(dup_element(f.get(), "x", &p), ERR_XML_SYNTAX);
    EXPECT_EQ(p, nullptr);
}

TEST(XmlUtilStream, StrcatdupAndCopyStream) {
    char* p = nullptr;
    // A null pointer counts as an empty text, so the first call allocates and the second extends.
    // The pointer is updated through the reference, since the block may move.
    EXPECT_EQ(strcatdup(p, "ab"), 0);
    EXPECT_EQ(strcatdup(p, "cd"), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);

    // Empty, short, exact multiples of 1024 and a size with a remainder, to cover the ends of
    // block-wise copying.
    for (size_t size : {0ul, 5ul, 1024ul, 2048ul, 3000ul}) {
        std::string text(size, 'q');
        // The pattern repeats every 26 bytes, which does not divide 1024, so a swapped or repeated
        // block of that size would change the text.
        for (size_t i = 0; i < size; i++) text[i] = static_cast<char>('a' + i % 26);
        FilePtr in = stream_with(text);
        FilePtr out(tmpfile());
        EXPECT_EQ(copy_stream(in.get(), out.get()), 0);
        rewind(out.get());
        EXPECT_EQ(rest_of(out.get()), text) << size;
    }
    FilePtr in = stream_with("data");
    // Reading "data" works but the output stream is not open for writing, so the error can only
    // come from the write side.
    FilePtr ro(fopen("/dev/null", "r"));
    ASSERT_TRUE(ro);
    EXPECT_EQ(copy_stream(in.get(), ro.get()), ERR_FWRITE);
}

}  // namespace

namespace {

// Random texts through every text function; the sanitizers catch any access
// outside the buffers.
TEST(XmlUtilParse, HostileTextsStayInBounds) {
    // The letters are picked so that pieces of the tags, entities and attribute names used below
    // turn up often. sizeof - 1 keeps the terminator out of the choice.
    const char alphabet[] = "<>/&#;0123lgtamp\"= \nvenuname\xE9\t";
    unsigned seed = 777;
    // A linear congruential generator with a fixed seed, so a failing round comes back on each
    // run. The multiplication wraps, which is defined for unsigned values; the upper bits are used
    // because the low ones repeat after short periods.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    for (int round = 0; round < 3000; round++) {
        std::string text;
        int n = static_cast<int>(next() % 200);
        for (int i = 0; i < n; i++) text.push_back(alphabet[next() % (sizeof(alphabet) - 1)]);
        char small[6];
        bool b;
        parse_str(text.c_str(), "<a>", small, sizeof(small));
        parse_bool(text.c_str(), "a", b);
        parse_attr(text.c_str(), "name", small, sizeof(small));
        xml_escape(text.c_str(), small, sizeof(small));
        non_ascii_escape(text.c_str(), small, sizeof(small));
        std::string u = text;
        xml_unescape(u.data());
        // Holds because a reference always decodes to fewer characters than it is written with.
        ASSERT_LE(strlen(u.c_str()), text.size());
        // The smallest output extract_venue may be given: the whole text, unchanged, plus the
        // terminator.
        std::vector<char> out(text.size() + 1);
        extract_venue(text.c_str(), "n", out.data());
        std::string edit = text;
        // The zero bytes terminate the text and leave room to grow, so the edits below can succeed
        // as well as be refused; the full size is passed as the limit.
        edit.resize(edit.size() + 64, '\0');
        str_replace(edit.data(), "&", "&amp;", static_cast<int>(edit.size()));
        replace_element_contents(edit.data(), "<a>", "</a>", "x", static_cast<int>(edit.size()));
        remove_element(edit.data(), "<v", "</v");
        char* pos = text.data();
        // The loop ends because each successful call moves `pos` past a newline, and the text
        // holds only finitely many.
        while (sgets(small, sizeof(small), pos)) {
        }
        MIOFILE in;
        in.init_buf_read(text.c_str());
        std::string line = text;
        skip_unrecognized(line.data(), in);
    }
}

}  // namespace
