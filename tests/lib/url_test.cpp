/*
 * Checks the URL helpers: splitting a URL into parts, percent-escaping and its reverse, turning
 * project URLs into directory names, and validating and normalising master URLs. Most tests are
 * tables of input and expected text. Where a helper has both a char array and a std::string form,
 * the two are run on the same input and held to the same result. The bounded forms get heap
 * buffers of the exact size, so that an access outside them can be detected.
 */
#include "lib/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct UrlCase {
    const char* url;
    int protocol;
    const char* user;
    const char* passwd;
    const char* host;
    int port;
    const char* file;
};

TEST(StrutilParseUrl, SplitsParts) {
    // The protocol is 0 without a scheme, 1 for http, 2 for https and 3 for socks. A missing port
    // becomes 443 for https and 80 for http or no scheme. The file part loses its leading slash,
    // so "/" and no path look the same.
    const std::vector<UrlCase> cases = {
        {"http://me:pw@host.org:8080/a/b", 1, "me", "pw", "host.org", 8080, "a/b"},
        {"https://host.org/", 2, "", "", "host.org", 443, ""},
        {"https://host.org", 2, "", "", "host.org", 443, ""},
        {"socks://me@proxy:1080", 3, "me", "", "proxy", 1080, ""},
        {"host.org/x", 0, "", "", "host.org", 80, "x"},
        // An "@" in the path is not a user name.
        {"http://host.org/list@mail", 1, "", "", "host.org", 80, "list@mail"},
        {"", 0, "", "", "", 80, ""},
    };
    for (const auto& c : cases) {
        // A new, unfilled struct is used for each case, so parse_url itself must set the parts
        // that are absent from the URL.
        PARSED_URL p;
        parse_url(c.url, p);
        EXPECT_EQ(p.protocol, c.protocol) << c.url;
        EXPECT_STREQ(p.user, c.user) << c.url;
        EXPECT_STREQ(p.passwd, c.passwd) << c.url;
        EXPECT_STREQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.port, c.port) << c.url;
        EXPECT_STREQ(p.file, c.file) << c.url;
    }
}

TEST(StrutilParseUrl, OverLongUrlIsCut) {
    std::string url =
        "http://" + std::string(600, 'h') + ":99999999999999/" + std::string(600, 'f');
    PARSED_URL p;
    parse_url(url.c_str(), p);
    EXPECT_EQ(strlen(p.host), 255u);
    EXPECT_STREQ(p.file, "");
}

// Starts at 1 because a zero byte would end the text in the char array forms.
std::string all_bytes() {
    std::string s;
    for (int c = 1; c < 256; c++) s += static_cast<char>(c);
    return s;
}

TEST(StrutilEscapeUrl, RoundTripsEveryByte) {
    const std::string text = all_bytes();
    // In the worst case a byte becomes three characters, and one more is needed for the
    // terminator.
    std::vector<char> esc(3 * text.size() + 1);
    escape_url(text.c_str(), esc.data());
    // The 62 ASCII letters and digits stay as they are and the other 193 bytes triple: 62 + 579 =
    // 641.
    EXPECT_EQ(strlen(esc.data()), 62 + 3 * (255 - 62u));
    // The escaped text is saved first, since unescape_url overwrites esc in place.
    std::string s = esc.data();
    unescape_url(esc.data());
    EXPECT_EQ(std::string(esc.data()), text);

    std::string t = text;
    escape_url(t);
    EXPECT_EQ(t, s);
    unescape_url(t);
    EXPECT_EQ(t, text);
}

TEST(StrutilEscapeUrl, UpperCaseHexAndEightBitBytes) {
    char out[64];
    // Bytes above 127 can be negative as char, so they must be treated as unsigned to give C3 and
    // A9.
    escape_url("a b/\xc3\xa9", out);
    EXPECT_STREQ(out, "a%20b%2F%C3%A9");
}

TEST(StrutilEscapeUrl, BoundedFormNeverWritesAPartialEscape) {
    // The blank needs three characters at once. Size 4 has room for "a" and only two more beside
    // the terminator, so it stops at "a"; size 5 fits "a%20" and size 6 adds the "b".
    for (int size : {1, 2, 3, 4, 5, 6}) {
        std::unique_ptr<char[]> out(new char[size]);
        escape_url_safe("a b", out.get(), size);
        const char* want = size < 2 ? "" : size < 5 ? "a" : size < 6 ? "a%20" : "a%20b";
        EXPECT_STREQ(out.get(), want) << size;
    }
}

TEST(StrutilUnescapeUrl, IncompleteEscapesStayLiteral) {
    // Only "%" with two hex digits is decoded. In "%%41" the first "%" stays literal and "%41"
    // becomes "A". "%00x" decodes to a zero byte, so as a C string the result is empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc%", "abc%"}, {"%4", "%4"},     {"%zz", "%zz"}, {"%41%4", "A%4"},
        {"%%41", "%A"},   {"%4a%4A", "JJ"}, {"%g1", "%g1"}, {"%00x", ""},
    };
    for (const auto& [in, want] : cases) {
        std::unique_ptr<char[]> buf(new char[in.size() + 1]);
        memcpy(buf.get(), in.c_str(), in.size() + 1);
        unescape_url(buf.get());
        EXPECT_STREQ(buf.get(), want.c_str()) << in;
    }
    std::string s = "%00x%";
    unescape_url(s);
    // A std::string keeps the decoded zero byte. The length 3 is given because the literal would
    // otherwise end at that byte.
    EXPECT_EQ(s, std::string("\0x%", 3));
}

TEST(StrutilUnescapeUrl, BoundedFormStaysInsideUnterminatedBuffer) {
    // No terminator inside the buffer: nothing past its end may be read.
    std::unique_ptr<char[]> buf(new char[3]);
    memcpy(buf.get(), "%41", 3);
    unescape_url_safe(buf.get(), 3);
    EXPECT_STREQ(buf.get(), "A");

    std::unique_ptr<char[]> two(new char[2]);
    memcpy(two.get(), "%4", 2);
    // The escape is incomplete and the buffer is full, so the terminator takes the place of the
    // "4".
    unescape_url_safe(two.get(), 2);
    EXPECT_STREQ(two.get(), "%");
}

TEST(StrutilProjectUrl, EscapedDirectoryNames) {
    char out[256];
    // The scheme and the trailing slash are dropped, and the slash between host and path becomes
    // "_". Dots and hyphens stay.
    escape_project_url("http://kalto.example.org/my-proj/", out);
    EXPECT_STREQ(out, "kalto.example.org_my-proj");
    escape_url_readable("https://a.b/c?d=e", out);
    EXPECT_STREQ(out, "a.b_c_d_e");
    escape_url_readable("no scheme", out);
    EXPECT_STREQ(out, "no_scheme");
    // Never the parent or the project folder itself.
    escape_project_url("http://../", out);
    EXPECT_STREQ(out, "__");
    escape_project_url("http://./", out);
    EXPECT_STREQ(out, "_");
}

TEST(StrutilValidMasterUrl, Shapes) {
    // A valid URL has an http or https scheme, a closing slash, and a host with a dot that is
    // neither first nor last.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"http://a.org/", true},      {"https://www.a.org/p/", true},
        {"http://a.org", false},      {"ftp://a.org/", false},
        {"http://.org/", false},      {"http://a./", false},
        {"http://localhost/", false}, {"", false},
        {"https://", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(valid_master_url(url), ok) << url;
}

TEST(StrutilCanonicalizeMasterUrl, Normalises) {
    // The result has an http or https scheme, single slashes in the path and a closing slash.
    // Scheme case is ignored, and a socks scheme or none becomes http.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://a.org//x", "https://a.org/x/"},   {"a.org", "http://a.org/"},
        {"http://a.org///b///", "http://a.org/b/"}, {"HTTPS://a.org/", "https://a.org/"},
        {"socks://a.org/", "http://a.org/"},        {"", "http:///"},
    };
    for (const auto& [in, want] : cases) {
        std::string s = in;
        canonicalize_master_url(s);
        EXPECT_EQ(s, want) << in;
        // The char array form can lengthen its text, as "a.org" grows by eight characters, so the
        // buffer is far larger than the input.
        char buf[1024];
        snprintf(buf, sizeof(buf), "%s", in.c_str());
        canonicalize_master_url(buf);
        EXPECT_STREQ(buf, want.c_str()) << in;
    }
}

TEST(StrutilCanonicalizeMasterUrl, LongTextStaysInBuffer) {
    std::unique_ptr<char[]> buf(new char[1024]);
    memset(buf.get(), 'a', 1023);
    buf[1023] = 0;
    canonicalize_master_url(buf.get());
    EXPECT_EQ(strlen(buf.get()), 1023u);
    EXPECT_EQ(strncmp(buf.get(), "http://aaa", 10), 0);
}

}  // namespace
