/*
 * Finds, decodes, edits and copies XML elements by plain substring search, with no parse tree and
 * no state kept between calls. The in-memory functions locate a tag with strstr, then either copy
 * the content out or shift the rest of the text around the change. The stream copiers expect the
 * start tag to be consumed already and read lines until one holds the end tag. Those that return
 * heap text collect it in a growing buffer that frees itself on failure.
 */
#include "lib/xml_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/str_util.h"

namespace {

// Lines read from streams by the line-oriented copiers.
const int LINE_LEN = 256;
// Scratch copy of the text after a replaced pattern or element.
const int SCRATCH_LEN = 4096;
// Initial size of the dup_element_contents buffer.
const size_t DUP_INITIAL = 4000000;

// A heap string that grows by doubling, for the copiers that collect lines.
struct HeapText {
    // After a successful append, p is NUL-terminated, len leaves out that NUL and cap is at least
    // len + 1.
    char* p = nullptr;
    size_t len = 0;
    size_t cap = 0;

    ~HeapText() { free(p); }
    bool reserve(size_t want) {
        if (want <= cap) return true;
        size_t ncap = cap ? cap : 256;
        while (ncap < want) ncap *= 2;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated, and p must still own it.
        char* np = static_cast<char*>(realloc(p, ncap));
        if (!np) return false;
        p = np;
        cap = ncap;
        return true;
    }
    bool append(const char* s, size_t n) {
        if (!reserve(len + n + 1)) return false;
        memcpy(p + len, s, n);
        len += n;
        p[len] = 0;
        return true;
    }
    // Hands the block to the caller and clears the fields, so the destructor frees only a null
    // pointer and the caller's string survives.
    char* release() {
        char* r = p;
        p = nullptr;
        len = cap = 0;
        return r;
    }
};

// Appends an escape "&#N;" for byte x at out if it fits before limit.
// Returns the new end, or null if it does not fit.
char* put_numeric(char* out, const char* limit, int x) {
    // x is a byte value, so the longest result is "&#255;", six characters plus the NUL, which
    // fits in tmp.
    char tmp[8];
    int k = snprintf(tmp, sizeof(tmp), "&#%d;", x);
    if (out + k >= limit) return nullptr;
    memcpy(out, tmp, static_cast<size_t>(k));
    return out + k;
}

char* put_text(char* out, const char* limit, const char* s, size_t k) {
    // Refusing an exact fit keeps one byte free, so callers can store the terminator at the
    // returned end without another check.
    if (out + k >= limit) return nullptr;
    memcpy(out, s, k);
    return out + k;
}

}  // namespace

bool parse_str(const char* text, const char* start_tag, char* out, int len) {
    if (!text || !start_tag || !out || len < 1) return false;
    const char* p = strstr(text, start_tag);
    if (!p) return false;
    // The search starts at the tag itself, so a start_tag given without its closing bracket also
    // skips any attributes.
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q) return false;
    size_t n = static_cast<size_t>(q - p);
    // The cut comes before decoding, so a reference split by it loses its ";" and stays as
    // written.
    if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
    memcpy(out, p, n);
    out[n] = 0;
    // Stripping comes before decoding so that white space written as a reference, such as "&#32;",
    // is kept.
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool parse_str(const char* text, const char* start_tag, std::string& out) {
    char buf[1024];
    if (!parse_str(text, start_tag, buf, sizeof(buf))) return false;
    out = buf;
    return true;
}

bool parse_bool(const char* text, const char* name, bool& value) {
    if (!text || !name || !strstr(text, name)) return false;
    std::string n(name);
    if (strstr(text, ("<" + n + "/>").c_str()) || strstr(text, ("<" + n + " />").c_str())) {
        value = true;
        return true;
    }
    std::string start = "<" + n + ">";
    const char* p = strstr(text, start.c_str());
    if (!p) return false;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8, so both give true.
    long l = strtol(p + start.size(), nullptr, 0);
    if (errno) return false;
    value = (l != 0);
    return true;
}

void parse_attr(const char* text, const char* attr_name, char* out, int len) {
    if (!out || len < 1) return;
    out[0] = 0;
    if (!text || !attr_name) return;
    const char* p = strstr(text, attr_name);
    if (!p) return;
    // Whatever stands between the name and the quote is skipped, including blanks around "=".
    // Unlike in parse_str, references in the value are not decoded.
    p = strchr(p + strlen(attr_name), '"');
    if (!p) return;
    p++;
    const char* q = strchr(p, '"');
    if (!q) return;
    size_t n = static_cast<size_t>(q - p);
    if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
    memcpy(out, p, n);
    out[n] = 0;
}

// Every expansion is written only if it fits with the terminator; for outputs
// of 8 bytes or more the "stop past len - 8" rule alone already guarantees
// that, since no expansion is longer than 6 bytes.
void xml_escape(const char* in, char* out, int len) {
    if (!out || len < 1) return;
    char* p = out;
    const char* limit = out + len;
    for (; in && *in; in++) {
        // Where char is signed, bytes above 127 would be negative without this cast, fail the x >
        // 127 test and be dropped as control bytes.
        int x = static_cast<unsigned char>(*in);
        char* np = p;
        if (x == '<') {
            np = put_text(p, limit, "&lt;", 4);
        } else if (x == '&') {
            np = put_text(p, limit, "&amp;", 5);
        } else if (x > 127 || x == '\t' || x == '\n' || x == '\r') {
            np = put_numeric(p, limit, x);
        } else if (x >= 32) {
            np = put_text(p, limit, in, 1);
        }
        if (!np) break;
        p = np;
        // With len 16, three "<" bring the output to 4, 8 and then 12 bytes; 12 exceeds 8, so the
        // loop stops with room left for the NUL.
        if (p - out > len - 8) break;
    }
    *p = 0;
}

char* non_ascii_escape(const char* in, char* out, int len) {
    if (!out || len < 1) return out;
    char* p = out;
    const char* limit = out + len;
    for (; in && *in; in++) {
        int x = static_cast<unsigned char>(*in);
        // Markup characters pass through untouched, so text that is already XML keeps its tags and
        // references.
        char* np = (x > 127) ? put_numeric(p, limit, x) : put_text(p, limit, in, 1);
        if (!np) break;
        p = np;
        if (p - out > len - 8) break;
    }
    *p = 0;
    return p;
}

void xml_unescape(char* text) {
    if (!text) return;
    // Most texts hold no reference at all; leave them untouched.
    char* w = strchr(text, '&');
    if (!w) return;
    const char* r = w;
    // The write position w never passes the read position r, since a decoded reference takes at
    // least four bytes and gives one. Decoding in place depends on this.
    while (*r) {
        if (*r != '&') {
            *w++ = *r++;
            continue;
        }
        if (!strncmp(r, "&lt;", 4)) {
            *w++ = '<';
            r += 4;
        } else if (!strncmp(r, "&gt;", 4)) {
            *w++ = '>';
            r += 4;
        } else if (!strncmp(r, "&quot;", 6)) {
            *w++ = '"';
            r += 6;
        } else if (!strncmp(r, "&apos;", 6)) {
            *w++ = '\'';
            r += 6;
        } else if (!strncmp(r, "&amp;", 5)) {
            *w++ = '&';
            // The decoded "&" is not read again, so "&amp;lt;" becomes "&lt;" and not "<".
            r += 5;
        } else if (r[1] == '#') {
            // Decimal digits closed by ";". The value is kept modulo 256 as it
            // is read, so any number of digits is safe. A reference without
            // digits, without ";" or giving a NUL (which would cut the text)
            // is kept as written.
            const char* d = r + 2;
            unsigned v = 0;
            while (*d >= '0' && *d <= '9') {
                // For "&#321;" v goes 3, 32, then 321 % 256 = 65, which gives "A"; "&#256;" ends
                // at 0 and is left as written.
                v = (v * 10 + static_cast<unsigned>(*d - '0')) % 256;
                d++;
            }
            if (d > r + 2 && *d == ';' && v != 0) {
                *w++ = static_cast<char>(v);
                r = d + 1;
            } else {
                *w++ = *r++;
            }
        } else {
            *w++ = *r++;
        }
    }
    *w = 0;
}

void xml_unescape(std::string& text) {
    // Decoding only shrinks the text, so it is done in place in a terminated
    // copy of the string's own size plus some slack.
    std::string buf(text.size() + 17, '\0');
    memcpy(buf.data(), text.data(), text.size());
    xml_unescape(buf.data());
    text.assign(buf.c_str());
}

bool str_replace(char* text, const char* pattern, const char* replacement, int text_size) {
    if (!text || !pattern || !*pattern || !replacement) return false;
    char* p = strstr(text, pattern);
    if (!p) return false;
    const char* tail = p + strlen(pattern);
    size_t tlen = strlen(tail);
    // Cutting the tail to fit the scratch would lose text; refuse instead.
    if (tlen >= static_cast<size_t>(SCRATCH_LEN)) return false;
    size_t rlen = strlen(replacement);
    size_t head = static_cast<size_t>(p - text);
    // The sum is the result's length plus its NUL: 10 characters before the pattern, 5 of
    // replacement and 20 after it need 36 bytes. Refusing before the first write leaves text
    // intact.
    if (text_size > 0 && head + rlen + tlen + 1 > static_cast<size_t>(text_size)) return false;
    char temp[SCRATCH_LEN];
    // The tail is saved first because a replacement longer than the pattern would overwrite its
    // beginning.
    memcpy(temp, tail, tlen + 1);
    memmove(p, replacement, rlen);
    memcpy(p + rlen, temp, tlen + 1);
    return true;
}

bool remove_element(char* text, const char* start_tag, const char* end_tag) {
    if (!text || !start_tag || !end_tag) return false;
    char* p = strstr(text, start_tag);
    if (!p) return false;
    char* q = strstr(p + strlen(start_tag), end_tag);
    if (!q) return false;
    q += strlen(end_tag);
    memmove(p, q, strlen(q) + 1);
    return true;
}

void replace_element_contents(char* text, const char* start_tag, const char* end_tag,
                              const char* replacement, int text_size) {
    if (!text || !start_tag || !end_tag || !replacement) return;
    char* p = strstr(text, start_tag);
    if (!p) return;
    p += strlen(start_tag);
    char* q = strstr(p, end_tag);
    if (!q) return;
    char temp[SCRATCH_LEN];
    size_t tlen = strnlen(q, SCRATCH_LEN - 1);
    size_t rlen = strlen(replacement);
    size_t head = static_cast<size_t>(p - text);
    if (text_size > 0 && head + rlen + tlen + 1 > static_cast<size_t>(text_size)) return;
    // temp starts with the end tag itself, so both tags survive the edit and only the content
    // between them changes.
    memcpy(temp, q, tlen);
    temp[tlen] = 0;
    memmove(p, replacement, rlen);
    memcpy(p + rlen, temp, tlen + 1);
}

void extract_venue(const char* in, const char* venue_name, char* out) {
    if (!out) return;
    out[0] = 0;
    if (!in) return;
    std::string tag = std::string("<venue name=\"") + (venue_name ? venue_name : "") + "\">";
    const char* p = strstr(in, tag.c_str());
    if (p) {
        p += tag.size();
        const char* q = strstr(p, "</venue");
        size_t n = q ? static_cast<size_t>(q - p) : strlen(p);
        memcpy(out, p, n);
        out[n] = 0;
        return;
    }
    char* w = out;
    const char* q = in;
    for (;;) {
        // Each pass copies the text before the next section and resumes after its end tag: from
        // "a<venue>b</venue>c" it copies "a", then "c".
        p = strstr(q, "<venue");
        if (!p) {
            size_t n = strlen(q);
            memcpy(w, q, n);
            w += n;
            break;
        }
        memcpy(w, q, static_cast<size_t>(p - q));
        w += p - q;
        q = strstr(p, "</venue>");
        // A section without an end tag counts as running to the end of the text, so the rest is
        // dropped.
        if (!q) break;
        q += strlen("</venue>");
    }
    *w = 0;
}

char* sgets(char* buf, int len, char*& pos) {
    if (!buf || len < 1 || !pos) return nullptr;
    char* nl = strchr(pos, '\n');
    if (!nl) return nullptr;
    size_t n = static_cast<size_t>(nl - pos);
    // pos still moves past the whole line, so the next call does not return the part cut off here.
    if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
    memcpy(buf, pos, n);
    buf[n] = 0;
    pos = nl + 1;
    return buf;
}

namespace {

// Whether line holds open_end ("</name") followed by optional blanks and
// ">": "</name>" and "</name >" end the element, "</names>" does not.
bool holds_end_tag(const char* line, const std::string& open_end) {
    // A near miss does not end the search: in "</names></name>" the first hit is followed by "s",
    // and the loop goes on to the second.
    for (const char* p = strstr(line, open_end.c_str()); p; p = strstr(p + 1, open_end.c_str())) {
        const char* q = p + open_end.size();
        while (is_ascii_space(static_cast<unsigned char>(*q))) q++;
        if (*q == '>') return true;
    }
    return false;
}

}  // namespace

int skip_unrecognized(char* line, MIOFILE& in) {
    if (!line) return ERR_XML_SYNTAX;
    const char* p = strchr(line, '<');
    if (!p) return ERR_XML_SYNTAX;
    if (strchr(p + 1, '<')) return 0;
    const char* q = strchr(p + 1, '>');
    if (!q) return ERR_XML_SYNTAX;
    if (q[-1] == '/') return 0;
    // The end tag carries the name only, not the start tag's attributes.
    const char* name_end = p + 1;
    while (name_end < q && !is_ascii_space(static_cast<unsigned char>(*name_end))) name_end++;
    std::string end_tag = "</" + std::string(p + 1, name_end);
    char buf[LINE_LEN];
    while (in.fgets(buf, sizeof(buf))) {
        if (holds_end_tag(buf, end_tag)) return 0;
    }
    return ERR_XML_SYNTAX;
}

int copy_element_contents(FILE* in, const char* end_tag, std::string& str) {
    char buf[LINE_LEN];
    str.clear();
    if (!in) return ERR_XML_SYNTAX;
    while (fgets(buf, sizeof(buf), in)) {
        if (strstr(buf, end_tag)) return 0;
        str += buf;
    }
    return ERR_XML_SYNTAX;
}

int copy_element_contents(FILE* in, const char* end_tag, char* p, int len) {
    if (!p || len < 1) return ERR_XML_SYNTAX;
    p[0] = 0;
    if (!in) return ERR_XML_SYNTAX;
    // The same line-by-line copy as on a stream file; both forms say nothing.
    MIOFILE mf;
    mf.init_file(in);
    return copy_element_contents(mf, end_tag, p, len);
}

int dup_element_contents(FILE* in, const char* end_tag, char** out) {
    if (!out) return ERR_XML_SYNTAX;
    *out = nullptr;
    if (!in) return ERR_XML_SYNTAX;
    HeapText t;
    // Doubling from 256 makes this block 4,194,304 bytes, so text that fits in it is collected
    // without another realloc.
    if (!t.reserve(DUP_INITIAL)) return ERR_MALLOC;
    // An element with no lines never reaches append, so the NUL is set here; copying t.len + 1
    // bytes then yields an empty string.
    t.p[0] = 0;
    char buf[LINE_LEN];
    while (fgets(buf, sizeof(buf), in)) {
        if (strstr(buf, end_tag)) {
            char* exact = static_cast<char*>(malloc(t.len + 1));
            if (!exact) return ERR_MALLOC;
            memcpy(exact, t.p, t.len + 1);
            *out = exact;
            return 0;
        }
        if (!t.append(buf, strlen(buf))) return ERR_MALLOC;
    }
    return ERR_XML_SYNTAX;
}

int dup_element(FILE* in, const char* name, char** out) {
    if (!out) return ERR_XML_SYNTAX;
    *out = nullptr;
    if (!in || !name) return ERR_XML_SYNTAX;
    std::string start = std::string("<") + name + ">\n";
    std::string end_tag = std::string("</") + name + ">";
    HeapText t;
    if (!t.append(start.data(), start.size())) return ERR_MALLOC;
    char buf[LINE_LEN];
    while (fgets(buf, sizeof(buf), in)) {
        if (strstr(buf, end_tag.c_str())) {
            if (!t.append(end_tag.data(), end_tag.size()) || !t.append("\n", 1)) return ERR_MALLOC;
            *out = t.release();
            return 0;
        }
        if (!t.append(buf, strlen(buf))) return ERR_MALLOC;
    }
    return ERR_XML_SYNTAX;
}

int strcatdup(char*& p, const char* text) {
    size_t old = p ? strlen(p) : 0;
    size_t n = text ? strlen(text) : 0;
    // A null p makes realloc act as malloc, which covers the first call. text must not point into
    // p, since the block may move before the copy below.
    char* np = static_cast<char*>(realloc(p, old + n + 1));
    if (!np) return ERR_MALLOC;
    if (n) memcpy(np + old, text, n);
    np[old + n] = 0;
    p = np;
    return 0;
}

int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in);
        if (n && fwrite(buf, 1, n, out) != n) return ERR_FWRITE;
        // A stream whose length is a multiple of 1,024 takes one more read, which gives 0 bytes
        // and ends the loop here.
        if (n < sizeof(buf)) return 0;
    }
}
