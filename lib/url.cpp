/*
 * URLs are taken apart, percent-encoded and decoded, turned into directory names, and checked or
 * normalised as project addresses. The escape functions share is_ascii_alnum() to decide which
 * bytes stay, and those that write percent codes use kHexDigits. Both char-array decoders go
 * through unescape_bounded(), while the string form repeats its rule on a separate output. No
 * state is kept between calls.
 */
#include "lib/url.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value 0 to 15 of a hexadecimal digit, or -1 for any other byte, including NUL.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char kHexDigits[] = "0123456789ABCDEF";

// Copies `src` into a 256-byte field, cut to 255 characters.
void copy_field(char (&dst)[256], const char* src) {
    size_t n = strnlen(src, sizeof(dst) - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Decodes %XX escapes in the first `size` bytes of `url` (or up to its
// terminator, whichever comes first). A "%" without two hexadecimal digits
// after it is kept literally: guessing a byte for it could change the
// meaning of the text.
void unescape_bounded(char* url, size_t size) {
    if (!url || size == 0) return;
    // `w` never passes `r`, so decoding in place is possible. Output is not read again: "%2541"
    // becomes "%41", not "A".
    size_t r = 0, w = 0;
    while (r < size && url[r]) {
        if (url[r] == '%' && r + 2 < size) {
            int hi = hex_value(static_cast<unsigned char>(url[r + 1]));
            // The second digit is read only after the first proved valid; if the text ends right
            // after "%", the byte beyond the terminator is not touched.
            int lo = hi < 0 ? -1 : hex_value(static_cast<unsigned char>(url[r + 2]));
            if (hi >= 0 && lo >= 0) {
                url[w++] = static_cast<char>(hi * 16 + lo);
                r += 3;
                continue;
            }
        }
        url[w++] = url[r++];
    }
    // A buffer without a terminator inside `size` gets one at its last byte.
    if (w < size) {
        url[w] = 0;
    } else {
        url[size - 1] = 0;
    }
}

}  // namespace

void parse_url(const char* url, PARSED_URL& purl) {
    // Every field gets a value before the null check, so a null `url` yields empty strings,
    // protocol 0 and port 80.
    purl.protocol = 0;
    purl.user[0] = purl.passwd[0] = purl.host[0] = purl.file[0] = 0;
    purl.port = 80;
    if (!url) return;
    if (strncmp(url, "http://", 7) == 0) {
        purl.protocol = URL_PROTOCOL_HTTP;
        url += 7;
    } else if (strncmp(url, "https://", 8) == 0) {
        purl.protocol = URL_PROTOCOL_HTTPS;
        url += 8;
    } else if (strncmp(url, "socks://", 8) == 0) {
        purl.protocol = URL_PROTOCOL_SOCKS;
        url += 8;
    }
    char buf[256];
    copy_field(buf, url);

    // Credentials can only stand before the path: an "@" inside the path
    // (".../mail@list") must not turn the host into a user name.
    char* rest = buf;
    char* slash = strchr(buf, '/');
    char* at = strchr(buf, '@');
    if (at && (!slash || at < slash)) {
        *at = 0;
        // The "@" is already NUL, so a colon before the port is not found here. The first colon
        // splits, so a password may contain more of them.
        char* colon = strchr(buf, ':');
        if (colon) {
            *colon = 0;
            copy_field(purl.passwd, colon + 1);
        }
        copy_field(purl.user, buf);
        rest = at + 1;
    }

    // The path is cut off before the port is looked for, so a colon inside the path is not taken
    // for one.
    slash = strchr(rest, '/');
    if (slash) {
        copy_field(purl.file, slash + 1);
        *slash = 0;
    }

    char* colon = strchr(rest, ':');
    if (colon) {
        *colon = 0;
        // Text without leading digits gives port 0. A long can be wider than an int, hence the
        // limits before the cast.
        long port = strtol(colon + 1, nullptr, 10);
        if (port > INT_MAX) port = INT_MAX;
        if (port < INT_MIN) port = INT_MIN;
        purl.port = static_cast<int>(port);
    } else {
        purl.port = purl.protocol == URL_PROTOCOL_HTTPS ? 443 : 80;
    }
    // By now `rest` has lost its path and port, leaving the host alone.
    copy_field(purl.host, rest);
}

// With no real size limit, the text's terminator is what ends the scan.
void unescape_url(char* url) { unescape_bounded(url, SIZE_MAX); }

void unescape_url_safe(char* url, int url_size) {
    // A negative size would become a huge one in the cast below.
    if (url_size <= 0) return;
    unescape_bounded(url, static_cast<size_t>(url_size));
}

void unescape_url(std::string& url) {
    std::string out;
    out.reserve(url.size());
    for (size_t r = 0; r < url.size(); r++) {
        if (url[r] == '%' && r + 2 < url.size()) {
            int hi = hex_value(static_cast<unsigned char>(url[r + 1]));
            int lo = hi < 0 ? -1 : hex_value(static_cast<unsigned char>(url[r + 2]));
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // The loop's own increment adds the third step past the escape.
                r += 2;
                continue;
            }
        }
        out += url[r];
    }
    url = out;
}

// `in` and `out` must be separate buffers: output can grow to three times the input and would
// overwrite text not yet read.
void escape_url(const char* in, char* out) {
    if (!out) return;
    size_t w = 0;
    for (const char* p = in ? in : ""; *p; p++) {
        // As a plain char, a byte above 127 may be negative and would index outside kHexDigits.
        unsigned char c = static_cast<unsigned char>(*p);
        if (is_ascii_alnum(c)) {
            out[w++] = static_cast<char>(c);
        } else {
            out[w++] = '%';
            out[w++] = kHexDigits[c >> 4];
            out[w++] = kHexDigits[c & 15];
        }
    }
    out[w] = 0;
}

void escape_url_safe(const char* in, char* out, int out_size) {
    if (!out || out_size <= 0) return;
    const size_t size = static_cast<size_t>(out_size);
    size_t w = 0;
    for (const char* p = in ? in : ""; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (is_ascii_alnum(c)) {
            // One byte for the character and one for the NUL must remain; an escape needs four, so
            // "/" fits in a buffer of 4 as "%2F" but yields an empty text in one of 3.
            if (w + 1 >= size) break;
            out[w++] = static_cast<char>(c);
        } else {
            // Never a partial escape: "%4" would decode as something else.
            if (w + 3 >= size) break;
            out[w++] = '%';
            out[w++] = kHexDigits[c >> 4];
            out[w++] = kHexDigits[c & 15];
        }
    }
    out[w] = 0;
}

void escape_url(std::string& url) {
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (is_ascii_alnum(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
        }
    }
    url = out;
}

// Writes one byte for each byte kept or replaced, so the result is never longer than `in`. The
// mapping cannot be reversed: "a/b" and "a_b" both give "a_b".
void escape_url_readable(const char* in, char* out) {
    if (!out) return;
    if (!in) in = "";
    const char* p = strstr(in, "://");
    if (p) in = p + 3;
    size_t w = 0;
    for (; *in; in++) {
        unsigned char c = static_cast<unsigned char>(*in);
        out[w++] = (is_ascii_alnum(c) || c == '-' || c == '.') ? static_cast<char>(c) : '_';
    }
    out[w] = 0;
}

void escape_project_url(const char* in, char* out) {
    if (!out) return;
    escape_url_readable(in, out);
    size_t n = strlen(out);
    if (n > 0 && out[n - 1] == '_') out[--n] = 0;
    // The result names a directory under the client's project folder; "." or
    // ".." would name that folder or its parent instead.
    if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0) {
        for (size_t i = 0; i < n; i++) out[i] = '_';
    }
}

bool valid_master_url(const char* url) {
    if (!url) return false;
    const char* p;
    if (strncmp(url, "http://", 7) == 0) {
        p = url + 7;
    } else if (strncmp(url, "https://", 8) == 0) {
        p = url + 8;
    } else {
        return false;
    }
    const char* dot = strchr(p, '.');
    if (!dot || dot == p) return false;
    const char* slash = strchr(dot, '/');
    if (!slash || slash == dot + 1) return false;
    size_t n = strlen(url);
    // The matched scheme guarantees at least 7 characters, so n - 1 is a valid index.
    return url[n - 1] == '/';
}

void canonicalize_master_url(std::string& url) {
    bool https = false;
    std::string rest = url;
    size_t p = url.find("://");
    if (p != std::string::npos) {
        // Only a real "https" scheme stays secure; any other scheme becomes
        // http, as does a text without one.
        https = (p == 5 && strncasecmp(url.c_str(), "https", 5) == 0);
        rest = url.substr(p + 3);
    }
    // The scheme was split off first, or its own "//" would be collapsed too. Erasing one slash at
    // a time also reduces longer runs: "a///b" becomes "a//b", then "a/b".
    for (size_t q; (q = rest.find("//")) != std::string::npos;) rest.erase(q, 1);
    // The empty test comes first because back() is undefined on an empty string.
    if (rest.empty() || rest.back() != '/') rest += '/';
    url = std::string(https ? "https://" : "http://") + rest;
}

void canonicalize_master_url(char* url) {
    if (!url) return;
    std::string s(url, strnlen(url, 1023));
    canonicalize_master_url(s);
    size_t n = s.size() < 1023 ? s.size() : 1023;
    memcpy(url, s.data(), n);
    url[n] = 0;
}
