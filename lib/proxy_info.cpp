/*
 * Turns a proxy settings record into its XML element and back. Reading wipes the record first and
 * then fills it tag by tag, so nothing from earlier use survives; the configuration variant runs
 * the same reader and afterwards derives the switches from the names that were given. Writing
 * leaves the record unchanged and emits some items only when they are set, relying on the reader's
 * zeroed start to restore the rest.
 */
#include "lib/proxy_info.h"

#include "lib/error_numbers.h"
#include "lib/xml_util.h"

namespace {

// Room for an escaped user name or password: every byte of a 255-byte text
// may grow into a character reference.
constexpr int ESCAPED_LEN = 2048;

}  // namespace

// Value-initialization zeroes the whole record, which makes every text an empty string; the ports
// must therefore be set after it, or they would be wiped again.
void PROXY_INFO::clear() {
    *this = PROXY_INFO{};
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

// Starts from plain zeros rather than clear(), so a missing port stays 0 instead of 80. Each tag
// is offered to the readers in turn until one accepts it, so children may come in any order.
int PROXY_INFO::parse(XML_PARSER& xp) {
    *this = PROXY_INFO{};
    while (!xp.get_tag()) {
        if (xp.match_tag("/proxy_info")) {
            // Worked out only at the end tag, when both names are final. The switches play no
            // part: a SOCKS name alone gives true, use_http_proxy alone gives false.
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (xp.parse_str("socks_server_name", socks_server_name, sizeof(socks_server_name))) {
            continue;
        }
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (xp.parse_str("http_server_name", http_server_name, sizeof(http_server_name))) continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (xp.parse_str("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd))) {
            continue;
        }
        if (xp.parse_str("http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (xp.parse_str("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
        if (xp.parse_str("no_proxy", no_proxy, sizeof(no_proxy))) continue;
        // Anything else, the auto-detection results included, is passed
        // over item by item: skipping a whole element here could run past
        // the end tag that a failed value reader already consumed.
    }
    return ERR_XML_SYNTAX;
}

int PROXY_INFO::parse_config(XML_PARSER& xp) {
    int retval = parse(xp);
    if (retval) return retval;
    // With only http_server_name and http_user_name given, the HTTP proxy and its authentication
    // go on while use_socks_proxy keeps its parsed value.
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(MIOFILE& out) const {
    char s5un[ESCAPED_LEN], s5up[ESCAPED_LEN], hun[ESCAPED_LEN], hup[ESCAPED_LEN];
    xml_escape(socks5_user_name, s5un, sizeof(s5un));
    xml_escape(socks5_user_passwd, s5up, sizeof(s5up));
    xml_escape(http_user_name, hun, sizeof(hun));
    xml_escape(http_user_passwd, hup, sizeof(hup));
    out.printf("<proxy_info>\n");
    // A switch that is off is left out; parse() reads the absence as false.
    if (use_http_proxy) out.printf("    <use_http_proxy/>\n");
    if (use_socks_proxy) out.printf("    <use_socks_proxy/>\n");
    if (use_http_auth) out.printf("    <use_http_auth/>\n");
    // Written even when empty or 0. The arguments must stay in the order of the format's
    // placeholders.
    out.printf(
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        socks_server_name, socks_server_port, http_server_name, http_server_port, s5un, s5up, hun,
        hup, no_proxy);
    // parse() passes over these three elements, so they don't survive a write and re-read.
    if (autodetect_server_name[0]) {
        out.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, autodetect_server_name, autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
