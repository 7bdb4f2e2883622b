/*
 * Checks reading and writing of proxy settings by passing XML text through memory buffers instead
 * of real files, apart from one fixture on disk. Text goes in through parse_text, which hands the
 * element to parse or parse_config, and comes out through write_text. The tests compare fields or
 * exact written text. They rely on two different resets: clear() leaves the ports at 80, while
 * parsing an empty element leaves them at 0.
 */
#include "lib/proxy_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/test_util.h"

namespace {

// Parses `text`, which holds a whole proxy_info element, start tag included.
int parse_text(PROXY_INFO& pi, const std::string& text, bool config = false) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    // The parser reads through mf, which in turn reads from text, so both have to outlive the
    // parse call below.
    XML_PARSER xp(&mf);
    // The start tag is consumed here because parse and parse_config are called with the parser
    // already inside the element. A different first tag gives -1 without touching pi.
    if (xp.get_tag() || !xp.match_tag("proxy_info")) return -1;
    return config ? pi.parse_config(xp) : pi.parse(xp);
}

std::string write_text(const PROXY_INFO& pi) {
    // The vector starts zero-filled, so text shorter than 65536 bytes is followed by a zero byte.
    // The return statement relies on that to find the end, and copies the text before the buffer
    // is freed.
    std::vector<char> buf(1 << 16);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(pi.write(mf), 0);
    return buf.data();
}

using test_util::read_file;

// Gives the fields distinct values, so a mix-up between the HTTP and SOCKS ones would show. The
// "&" and "<" in names and passwords force escaping on write and unescaping on read. The text must
// stay in step with full.xml, which is compared exactly.
PROXY_INFO full_record() {
    PROXY_INFO pi;
    pi.clear();
    pi.use_http_proxy = pi.use_socks_proxy = pi.use_http_auth = true;
    strcpy(pi.socks_server_name, "socks.example.org");
    pi.socks_server_port = 1080;
    strcpy(pi.http_server_name, "proxy.example.org");
    pi.http_server_port = 3128;
    strcpy(pi.socks5_user_name, "sock&user");
    strcpy(pi.socks5_user_passwd, "s<cret&1");
    strcpy(pi.http_user_name, "alice");
    strcpy(pi.http_user_passwd, "p<ss&word");
    strcpy(pi.no_proxy, "localhost,.example.net");
    pi.autodetect_protocol = 1;
    strcpy(pi.autodetect_server_name, "wpad.example.org");
    pi.autodetect_port = 8080;
    return pi;
}

// A printf format whose two %d stand for the SOCKS port and then the HTTP port. The use_ switches
// have no line here because they are written only when on.
const char kEmptyWritten[] =
    "<proxy_info>\n"
    "    <socks_server_name></socks_server_name>\n"
    "    <socks_server_port>%d</socks_server_port>\n"
    "    <http_server_name></http_server_name>\n"
    "    <http_server_port>%d</http_server_port>\n"
    "    <socks5_user_name></socks5_user_name>\n"
    "    <socks5_user_passwd></socks5_user_passwd>\n"
    "    <http_user_name></http_user_name>\n"
    "    <http_user_passwd></http_user_passwd>\n"
    "    <no_proxy></no_proxy>\n"
    "</proxy_info>\n";

// One port fills both places, since the records compared with this text have equal ports: 80 after
// clear(), 0 after parsing an empty element.
std::string empty_written(int port) {
    char buf[1024];
    snprintf(buf, sizeof buf, kEmptyWritten, port, port);
    return buf;
}

TEST(ZipProxyInfo, WriteMatchesFixtureAndReadsBack) {
    const std::string fixture = read_file(KALTO_SOURCE_DIR "/tests/fixtures/proxy_info/full.xml");
    ASSERT_FALSE(fixture.empty());
    const PROXY_INFO pi = full_record();
    EXPECT_EQ(write_text(pi), fixture);

    PROXY_INFO back;
    ASSERT_EQ(parse_text(back, fixture), 0);
    EXPECT_TRUE(back.present);
    EXPECT_TRUE(back.use_http_proxy && back.use_socks_proxy && back.use_http_auth);
    EXPECT_STREQ(back.socks_server_name, pi.socks_server_name);
    EXPECT_EQ(back.socks_server_port, 1080);
    EXPECT_STREQ(back.http_server_name, pi.http_server_name);
    EXPECT_EQ(back.http_server_port, 3128);
    EXPECT_STREQ(back.socks5_user_name, "sock&user");
    EXPECT_STREQ(back.socks5_user_passwd, "s<cret&1");
    EXPECT_STREQ(back.http_user_name, "alice");
    EXPECT_STREQ(back.http_user_passwd, "p<ss&word");
    EXPECT_STREQ(back.no_proxy, pi.no_proxy);
    // Auto-detection results are written for the application, never read.
    EXPECT_EQ(back.autodetect_protocol, 0);
    EXPECT_STREQ(back.autodetect_server_name, "");
    // Port 0, not the 80 that clear() sets, is what parse leaves behind.
    EXPECT_EQ(back.autodetect_port, 0);
}

TEST(ZipProxyInfo, ClearAndEmptyElement) {
    PROXY_INFO pi = full_record();
    // full_record leaves these three flags off, so they are turned on here to give clear()
    // something to reset.
    pi.autodetect_enabled = pi.autodetect_pending = pi.autodetect_done = true;
    pi.clear();
    EXPECT_FALSE(pi.present || pi.use_http_proxy || pi.use_socks_proxy || pi.use_http_auth);
    EXPECT_FALSE(pi.autodetect_enabled || pi.autodetect_pending || pi.autodetect_done);
    EXPECT_EQ(pi.autodetect_protocol, 0);
    EXPECT_EQ(pi.autodetect_port, 80);
    EXPECT_STREQ(pi.http_user_passwd, "");
    EXPECT_EQ(write_text(pi), empty_written(80));

    // Refilling the record first proves that parse drops old values even when the element names
    // none of them.
    pi = full_record();
    ASSERT_EQ(parse_text(pi, "<proxy_info>\n</proxy_info>\n"), 0);
    EXPECT_FALSE(pi.present || pi.use_http_proxy || pi.use_socks_proxy || pi.use_http_auth);
    EXPECT_EQ(write_text(pi), empty_written(0));
}

TEST(ZipProxyInfo, TolerantReading) {
    PROXY_INFO pi;
    // With 400 characters the name is longer than the field holds: the first 255 are kept and the
    // rest dropped without failing the parse.
    const std::string long_name(400, 'h');
    ASSERT_EQ(parse_text(pi,
                         "<proxy_info>\n"
                         "  <use_http_proxy/>\n"
                         "  <something_new>7</something_new>\n"
                         "  <autodetect_server_name>x</autodetect_server_name>\n"
                         "  <http_server_name>" +
                             long_name +
                             "</http_server_name>\n"
                             "  <http_server_port>eighty</http_server_port>\n"
                             "  <socks_server_port>0x438</socks_server_port>\n"
                             "  <use_socks_proxy>0</use_socks_proxy>\n"
                             "  <no_proxy>after the bad port</no_proxy>\n"
                             "</proxy_info>\n"),
              0);
    EXPECT_TRUE(pi.present);
    EXPECT_TRUE(pi.use_http_proxy);
    // A switch element holding 0 reads as off, whereas the empty form of use_http_proxy above
    // reads as on.
    EXPECT_FALSE(pi.use_socks_proxy);
    EXPECT_EQ(std::string(pi.http_server_name), long_name.substr(0, 255));
    EXPECT_EQ(pi.http_server_port, 0);  // did not convert: left at its reset value
    // Ports may be given in hexadecimal: 0x438 is 4*256 + 3*16 + 8 = 1080.
    EXPECT_EQ(pi.socks_server_port, 1080);
    // Reading this later element shows that neither the unknown tag nor the bad port stopped the
    // parse.
    EXPECT_STREQ(pi.no_proxy, "after the bad port");
    EXPECT_STREQ(pi.autodetect_server_name, "");

    // Input that ends early fails; what was read stays, present is not set.
    pi.clear();
    EXPECT_EQ(parse_text(pi, "<proxy_info>\n  <socks_server_name>s</socks_server_name>\n"),
              ERR_XML_SYNTAX);
    EXPECT_STREQ(pi.socks_server_name, "s");
    EXPECT_FALSE(pi.present);
}

// parse_config turns on a switch when the matching name is given: http_server_name for the HTTP
// proxy, http_user_name for its authentication, socks_server_name for SOCKS.
TEST(ZipProxyInfo, ParseConfigDerivesSwitches) {
    PROXY_INFO pi;
    ASSERT_EQ(parse_text(pi,
                         "<proxy_info><http_server_name>h</http_server_name>"
                         "<http_user_name>u</http_user_name></proxy_info>",
                         true),
              0);
    EXPECT_TRUE(pi.use_http_proxy);
    EXPECT_TRUE(pi.use_http_auth);
    EXPECT_FALSE(pi.use_socks_proxy);
    // The same record is reused without clear(), so the HTTP proxy being off afterwards shows that
    // the server name "h" from the first parse is gone.
    ASSERT_EQ(parse_text(pi,
                         "<proxy_info><use_http_auth/><socks_server_name>s</socks_server_name>"
                         "</proxy_info>",
                         true),
              0);
    EXPECT_TRUE(pi.use_socks_proxy);
    EXPECT_TRUE(pi.use_http_auth);  // already on: stays on
    EXPECT_FALSE(pi.use_http_proxy);
    EXPECT_EQ(parse_text(pi, "<proxy_info>", true), ERR_XML_SYNTAX);
}

}  // namespace
