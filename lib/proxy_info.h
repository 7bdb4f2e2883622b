// PROXY_INFO: the client's proxy settings as they travel in the init data
// file, the `proxy_info` element.
//
// The record is only carried: an application that asks for its init data
// sees the settings, nothing in this system connects through them. It holds
// an HTTP proxy with optional authentication, a SOCKS proxy with optional
// SOCKS5 authentication, a no-proxy setting and the outcome of proxy
// auto-detection.
//
// The passwords are secrets. They are written only into the `proxy_info`
// element itself (the init data file the client and the application share);
// no operation here logs or prints anything.
//
// A plain record; not safe for concurrent use without outside locking.
#ifndef KALTO_LIB_PROXY_INFO_H
#define KALTO_LIB_PROXY_INFO_H

#include "lib/miofile.h"
#include "lib/parse.h"

// Size of every text field, terminator included.
#define PROXY_INFO_TEXT_LEN 256

struct PROXY_INFO {
    // Set by parse(): true when http_server_name or socks_server_name is not
    // empty.
    bool present;
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[PROXY_INFO_TEXT_LEN];
    int http_server_port;
    char http_user_name[PROXY_INFO_TEXT_LEN];
    char http_user_passwd[PROXY_INFO_TEXT_LEN];
    bool use_socks_proxy;
    char socks_server_name[PROXY_INFO_TEXT_LEN];
    int socks_server_port;
    char socks5_user_name[PROXY_INFO_TEXT_LEN];
    char socks5_user_passwd[PROXY_INFO_TEXT_LEN];
    char no_proxy[PROXY_INFO_TEXT_LEN];
    // Auto-detection state of the client; carried and reset, never read or
    // written as XML.
    bool autodetect_enabled;
    // What auto-detection found; written (when autodetect_server_name is not
    // empty) but never read.
    int autodetect_protocol;
    char autodetect_server_name[PROXY_INFO_TEXT_LEN];
    int autodetect_port;
    // More auto-detection state; carried and reset only.
    bool autodetect_pending;
    bool autodetect_done;

    // Resets every field: switches false, texts empty, the three ports 80,
    // autodetect_protocol 0.
    void clear();

    // Reads the children of a `proxy_info` element whose start tag the caller
    // has consumed, up to and including "/proxy_info". First sets every field
    // to zero, false or empty (so a port that is not given reads as 0).
    // Unknown items are passed over; a value that does not convert leaves its
    // field as it was; texts longer than 255 bytes are cut. Returns 0, or
    // ERR_XML_SYNTAX when the input ends first (the fields read so far stay,
    // `present` is not computed).
    int parse(XML_PARSER& xp);

    // parse(), then turns on use_http_proxy, use_socks_proxy and use_http_auth
    // when http_server_name, socks_server_name and http_user_name respectively
    // are not empty (a switch already on stays on). Returns parse()'s error,
    // else 0.
    int parse_config(XML_PARSER& xp);

    // Writes the whole `proxy_info` element, one child per line, the user
    // names and passwords XML-escaped. Returns 0.
    int write(MIOFILE& out) const;
};

#endif  // KALTO_LIB_PROXY_INFO_H
