// URL splitting, escaping and project-URL checks.
//
// Every function is safe on any NUL-terminated input; the bounded forms never
// write past the size they are given.

#ifndef KALTO_LIB_URL_H
#define KALTO_LIB_URL_H

#include <string>

#define URL_PROTOCOL_HTTP 1
#define URL_PROTOCOL_HTTPS 2
#define URL_PROTOCOL_SOCKS 3

// The parts of a URL as split by parse_url().
struct PARSED_URL {
    int protocol;  // URL_PROTOCOL_*, or 0 when none of the known prefixes
    char user[256];
    char passwd[256];
    char host[256];
    int port;        // from the URL, else 443 for https and 80 otherwise
    char file[256];  // the path after the first "/", without that slash
};

// Splits `url` into `purl`. Over-long URLs are cut to 255 characters first.
void parse_url(const char* url, PARSED_URL& purl);

// Decodes every "%XX" (two hexadecimal digits, either case) in place. A "%"
// not followed by two hexadecimal digits is kept as it is. The bounded form
// looks at no more than `url_size` bytes and terminates the text inside them;
// the string form works on the whole string.
void unescape_url(char* url);
void unescape_url_safe(char* url, int url_size);
void unescape_url(std::string& url);

// Writes `in` with every byte that is not an ASCII letter or digit replaced
// by "%" and two upper-case hexadecimal digits.
// REQUIRES (unbounded form): `out` holds 3 * strlen(in) + 1 bytes.
// The bounded form writes at most `out_size` bytes, always NUL-terminated,
// and stops before an escape that would not fit whole; the string form works
// on the whole string.
void escape_url(const char* in, char* out);
void escape_url_safe(const char* in, char* out, int out_size);
void escape_url(std::string& url);

// Writes a file-name-safe form of `in`: the text after "://" (when present)
// with letters, digits, "-" and "." kept and every other byte as "_".
// REQUIRES: `out` holds strlen(in) + 1 bytes.
void escape_url_readable(const char* in, char* out);

// escape_url_readable() without one trailing "_"; names project directories,
// so a result of "." or ".." is written as "_" or "__".
// REQUIRES: `out` holds strlen(in) + 1 bytes.
void escape_project_url(const char* in, char* out);

// True when `url` looks like a project URL: "http://" or "https://", a host
// with a "." not directly after the scheme, a "/" not directly after that
// ".", and a final "/".
bool valid_master_url(const char* url);

// Normalises a project URL in place: keeps https or makes it http, removes
// doubled slashes, ensures a final "/". The C form works on a 1,024-byte
// buffer and cuts the result to 1,023 characters.
void canonicalize_master_url(char* url);
void canonicalize_master_url(std::string& url);

#endif  // KALTO_LIB_URL_H
