#include "lib/parse.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/xml_util.h"

namespace {

// Size of the buffers that hold values and end tags read by the element
// readers, and of each line read by copy_element_contents.
const int VALUE_LEN = 256;
// Temporary buffer of parse_string.
const int STRING_LEN = 262144;
// Buffer of copy_element.
const int ELEMENT_LEN = 1024;

// The character sources. Each reads exactly what MIOFILE::_getc and
// MIOFILE::_ungetc read, but lets the scanner be compiled once per source so
// the per-character path is a plain inline read with no dispatch. Each also
// counts what it reads into a local copy of the parser's position (kept in
// registers while a scan runs, written back at the end): one increment and
// one compare per character.
struct Counter {
    XmlPosition p;
    void count(int c) {
        p.offset++;
        if (c == '\n') {
            p.line++;
            p.line_start = p.offset;
        }
    }
    // Only the "<" ending a text item is ever pushed back, never a newline.
    void uncount() { p.offset--; }
};

struct FileSource : Counter {
    FILE* f;
    int get() {
        int c = getc_unlocked(f);
        if (c != EOF) count(c);
        return c;
    }
    void unget(int c) {
        ungetc(c, f);
        uncount();
    }
};

// A stream read with XML_PARSER::stop_at_nul: a NUL byte ends the input.
// It is noted in the parser, not counted and not read again: with_source
// reads no more from a parser that has met one. Kept apart from FileSource
// so that streams read without the rule pay nothing for it. The parser is
// reached through a thread-local pointer that with_source sets, not through
// a field: one more field would cost the scan loops a register, and this
// rule a seventh of the reader's speed.
thread_local XML_PARSER* nul_stop_parser;

struct NulStopFileSource : Counter {
    FILE* f;
    int get() {
        int c = getc_unlocked(f);
        if (__builtin_expect(c <= 0, 0)) {
            if (c == 0) {
                nul_stop_parser->nul_seen = true;
                nul_stop_parser->nul_position = p;
            }
            return EOF;
        }
        count(c);
        return c;
    }
    void unget(int c) {
        ungetc(c, f);
        uncount();
    }
};

struct TextSource : Counter {
    const char* pos;
    int get() {
        if (*pos) {
            int c = static_cast<unsigned char>(*pos++);
            count(c);
            return c;
        }
        return EOF;
    }
    void unget(int) {
        pos--;
        uncount();
    }
};

struct NoSource : Counter {
    int get() { return EOF; }
    void unget(int) {}
};

// Runs fn on the source bound to the parser's input. The position (and a
// text read position) is worked on in a local copy, so that stores into item
// buffers need not reload it, and written back.
template <class Fn>
inline auto with_source(XML_PARSER& xp, Fn&& fn) {
    MIOFILE* in = xp.input;
    if (in->file && !xp.stop_at_nul) {
        FileSource s{{xp.position}, in->file};
        auto r = fn(s);
        xp.position = s.p;
        return r;
    }
    if (in->file && !xp.nul_seen) {
        NulStopFileSource s{{xp.position}, in->file};
        nul_stop_parser = &xp;
        auto r = fn(s);
        xp.position = s.p;
        return r;
    }
    if (in->file) {
        // The input ended at a NUL byte, for good.
        NoSource s{{xp.position}};
        return fn(s);
    }
    if (in->read_pos) {
        TextSource s{{xp.position}, in->read_pos};
        auto r = fn(s);
        in->read_pos = s.pos;
        xp.position = s.p;
        return r;
    }
    NoSource s{{xp.position}};
    return fn(s);
}

template <class S>
[[gnu::always_inline]] inline int scan_nonws_t(S& s, int& c) {
    for (;;) {
        c = s.get();
        if (c == EOF) return SCAN_EOF;
        if (!is_ascii_space(c)) return 0;
    }
}

// The comment ends at the first "-->" after "<!--"; only the last two
// characters need remembering, so comments of any length cost no memory.
template <class S>
int scan_comment_t(S& s) {
    int prev1 = EOF, prev2 = EOF;
    for (;;) {
        int c = s.get();
        if (c == EOF) return SCAN_EOF;
        if (c == '>' && prev1 == '-' && prev2 == '-') return SCAN_COMMENT;
        prev2 = prev1;
        prev1 = c;
    }
}

// Stores at most len - 1 characters. The section ends at the first "]]>"
// stored; one that does not fit never stores its end and so runs to the end
// of the input.
template <class S>
int scan_cdata_t(S& s, char* buf, int len) {
    int max = len - 1;
    if (max < 0) max = 0;
    int n = 0;
    for (;;) {
        int c = s.get();
        if (c == EOF) {
            if (len > 0) buf[n] = 0;
            return SCAN_EOF;
        }
        if (n < max) {
            buf[n++] = static_cast<char>(c);
            if (c == '>' && n >= 3 && buf[n - 2] == ']' && buf[n - 3] == ']') {
                buf[n - 3] = 0;
                return SCAN_CDATA;
            }
        }
    }
}

// A tag whose name begins with "!" may turn out to be a comment (decided
// after its third character) or a CDATA section (after its eighth). first is
// the character after "<", already read.
template <class S>
int scan_bang_tag_t(S& s, int first, char* tag, int tag_len, char* attr, int attr_len) {
    const int tmax = tag_len - 1;
    const int amax = attr ? attr_len - 1 : 0;
    int nt = 0, na = 0;
    bool found_space = false;
    int c = first;
    for (int i = 0;; i++, c = s.get()) {
        if (c == EOF || c == '>') {
            tag[nt] = 0;
            if (attr && attr_len > 0) attr[na] = 0;
            return c == EOF ? SCAN_EOF : SCAN_TAG;
        }
        if (is_ascii_space(c)) {
            if (found_space && na < amax) attr[na++] = static_cast<char>(c);
            found_space = true;
        } else if (c == '/' || !found_space) {
            if (nt < tmax) tag[nt++] = static_cast<char>(c);
        } else if (na < amax) {
            attr[na++] = static_cast<char>(c);
        }
        if (i == 2 && nt == 3 && tag[0] == '!' && tag[1] == '-' && tag[2] == '-') {
            return scan_comment_t(s);
        }
        if (i == 7 && nt == 8 && memcmp(tag, "![CDATA[", 8) == 0) {
            return scan_cdata_t(s, tag, tag_len - 8);
        }
    }
}

// Reads the rest of a tag whose "<" was read: the name up to the first white
// space, then the attribute text, except that every "/" joins the name.
template <class S>
[[gnu::always_inline]] inline int scan_tag_t(S& s, char* tag, int tag_len, char* attr,
                                             int attr_len) {
    int c = s.get();
    if (c == '!') {
        // Comments and CDATA are rare: read them on a copy of the source, so
        // that the common path may keep the source in registers.
        S b = s;
        int r = scan_bang_tag_t(b, c, tag, tag_len, attr, attr_len);
        s = b;
        return r;
    }
    const int tmax = tag_len - 1;
    int nt = 0;
    for (;; c = s.get()) {
        if (c == EOF || c == '>') {
            tag[nt] = 0;
            if (attr && attr_len > 0) attr[0] = 0;
            return c == EOF ? SCAN_EOF : SCAN_TAG;
        }
        if (is_ascii_space(c)) break;
        if (nt < tmax) tag[nt++] = static_cast<char>(c);
    }
    // After the first white space everything but "/" is attribute text.
    const int amax = attr ? attr_len - 1 : 0;
    int na = 0;
    for (;;) {
        c = s.get();
        if (c == EOF || c == '>') {
            tag[nt] = 0;
            if (attr && attr_len > 0) attr[na] = 0;
            return c == EOF ? SCAN_EOF : SCAN_TAG;
        }
        if (c == '/') {
            if (nt < tmax) tag[nt++] = static_cast<char>(c);
        } else if (na < amax) {
            attr[na++] = static_cast<char>(c);
        }
    }
}

// Copies up to the next "<" (pushed back), storing at most len - 1 characters
// and terminating. n receives the number stored. True at end of input.
template <class S>
[[gnu::always_inline]] inline bool copy_until_tag_t(S& s, char* buf, int len, int& n) {
    const int max = len - 1;
    n = 0;
    for (;;) {
        int c = s.get();
        if (c == EOF) {
            if (len > 0) buf[n] = 0;
            return true;
        }
        if (c == '<') {
            s.unget(c);
            if (len > 0) buf[n] = 0;
            return false;
        }
        if (n < max) buf[n++] = static_cast<char>(c);
    }
}

template <class S>
int get_aux_t(S& s, char* buf, int len, char* attr, int attr_len, XmlPosition& start) {
    if (attr && attr_len > 0) attr[0] = 0;
    for (;;) {
        int c;
        if (scan_nonws_t(s, c)) {
            start = s.p;
            return SCAN_EOF;
        }
        // c has been counted: the item begins one character back, on the
        // same line (c is not white space).
        start = s.p;
        start.offset--;
        if (c != '<') {
            int n = 0;
            if (len > 1) {
                buf[0] = static_cast<char>(c);
                if (copy_until_tag_t(s, buf + 1, len - 1, n)) return SCAN_EOF;
                n++;
            } else {
                if (copy_until_tag_t(s, buf, len, n)) return SCAN_EOF;
            }
            // The first character is not white space, so only the end needs
            // trimming; a stray NUL byte ends the item as it would any string.
            n = static_cast<int>(strnlen(buf, static_cast<size_t>(n)));
            while (n > 0 && is_ascii_space(static_cast<unsigned char>(buf[n - 1]))) n--;
            buf[n] = 0;
            return SCAN_DATA;
        }
        int r = scan_tag_t(s, buf, len, attr, attr_len);
        if (r == SCAN_COMMENT) continue;
        // A tag name holds no white space; a CDATA section may.
        if (r == SCAN_CDATA) strip_whitespace(buf);
        return r;
    }
}

// Reads characters until buf ends with end_tag; returns the number of
// characters before the end tag, or -1 at end of input or when len - 1
// characters came without it.
template <class S>
int read_until_end_tag_t(S& s, char* buf, int len, const char* end_tag, size_t end_len) {
    int n = 0;
    const char last = end_tag[end_len - 1];
    while (n < len - 1) {
        int c = s.get();
        if (c == EOF) return -1;
        buf[n++] = static_cast<char>(c);
        if (c == static_cast<unsigned char>(last) && static_cast<size_t>(n) >= end_len &&
            memcmp(buf + n - end_len, end_tag, end_len) == 0) {
            return n - static_cast<int>(end_len);
        }
    }
    return -1;
}

// 0: item is not name; 1: item is name; 2: item is name followed by "/".
inline int match_name(const char* item, const char* name) {
    while (*name && *item == *name) {
        item++;
        name++;
    }
    if (*name) return 0;
    if (item[0] == 0) return 1;
    if (item[0] == '/' && item[1] == 0) return 2;
    return 0;
}

// out = "/" + name, cut to VALUE_LEN - 1 characters like the items it is
// compared with.
inline void make_end_tag(char* out, const char* name) {
    out[0] = '/';
    size_t n = strnlen(name, VALUE_LEN - 2);
    memcpy(out + 1, name, n);
    out[n + 1] = 0;
}

// buf is "/" + name.
inline bool is_end_of(const char* buf, const char* name) {
    return buf[0] == '/' && strcmp(buf + 1, name) == 0;
}

// The common shape of the numeric readers: the value text, then the end tag.
// conv converts the whole text or sets errno / leaves *end short.
template <class T, class Conv>
bool parse_number(XML_PARSER& xp, const char* name, T& v, Conv conv) {
    if (strcmp(xp.item, name)) return false;
    char buf[VALUE_LEN];
    int r = xp.get_aux(buf, sizeof(buf), nullptr, 0);
    if (r == SCAN_EOF) return false;
    if (r == SCAN_TAG) {
        xp.item_is_tag = true;
        if (is_end_of(buf, name)) {
            v = 0;
            return true;
        }
        return false;
    }
    errno = 0;
    char* end;
    T val = conv(buf, &end);
    if (errno || *end) return false;
    bool is_tag;
    if (xp.get(buf, sizeof(buf), is_tag)) return false;
    xp.item_is_tag = is_tag;
    if (!is_tag || !is_end_of(buf, name)) return false;
    v = val;
    return true;
}

}  // namespace

XML_PARSER::XML_PARSER(MIOFILE* in)
    : item_is_tag(false), input(in), stop_at_nul(false), nul_seen(false) {
    item[0] = 0;
}

int XML_PARSER::get_aux(char* buf, int len, char* attr_buf, int attr_len) {
    if (!buf || len < 1) return SCAN_EOF;
    return with_source(
        *this, [&](auto& s) { return get_aux_t(s, buf, len, attr_buf, attr_len, item_position); });
}

int XML_PARSER::scan_nonws(int& c) {
    return with_source(*this, [&](auto& s) { return scan_nonws_t(s, c); });
}

int XML_PARSER::scan_comment() {
    return with_source(*this, [&](auto& s) { return scan_comment_t(s); });
}

int XML_PARSER::scan_tag(char* tag_buf, int tag_len, char* attr_buf, int attr_len) {
    if (!tag_buf || tag_len < 1) return SCAN_EOF;
    return with_source(
        *this, [&](auto& s) { return scan_tag_t(s, tag_buf, tag_len, attr_buf, attr_len); });
}

int XML_PARSER::scan_cdata(char* buf, int len) {
    if (!buf || len < 1) return SCAN_EOF;
    return with_source(*this, [&](auto& s) { return scan_cdata_t(s, buf, len); });
}

bool XML_PARSER::copy_until_tag(char* buf, int len) {
    if (!buf || len < 1) return true;
    return with_source(*this, [&](auto& s) {
        int n;
        return copy_until_tag_t(s, buf, len, n);
    });
}

bool XML_PARSER::get(char* buf, int len, bool& is_tag, char* attr_buf, int attr_len) {
    int r = get_aux(buf, len, attr_buf, attr_len);
    if (r == SCAN_EOF) return true;
    is_tag = (r == SCAN_TAG);
    return false;
}

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    if (get(item, sizeof(item), item_is_tag, attr_buf, attr_len)) {
        // Whatever was gathered before the input ended is not an item.
        item[0] = 0;
        return true;
    }
    return false;
}

bool XML_PARSER::match_tag(const char* name) const { return strcmp(item, name) == 0; }

bool XML_PARSER::parse_start(const char* root) {
    char tag[VALUE_LEN];
    bool is_tag;
    if (get(tag, sizeof(tag), is_tag) || !is_tag) return false;
    if (strstr(tag, "?xml")) {
        if (get(tag, sizeof(tag), is_tag) || !is_tag) return false;
    }
    item_is_tag = true;
    strcpy(item, tag);
    return strcmp(tag, root) == 0;
}

namespace {

// parse_str() once the value's buffer is settled: val (len bytes) receives
// the value and is the caller's field only when a failed read may change it.
bool parse_str_into(XML_PARSER& xp, const char* name, char* val, int len) {
    int r = xp.get_aux(val, len, nullptr, 0);
    if (r == SCAN_EOF) return false;
    if (r == SCAN_TAG) {
        if (!is_end_of(val, name)) return false;
        val[0] = 0;
        return true;
    }
    char end[VALUE_LEN];
    bool is_tag;
    if (xp.get(end, sizeof(end), is_tag)) return false;
    xp.item_is_tag = is_tag;
    if (!is_tag || !is_end_of(end, name)) return false;
    if (r != SCAN_CDATA) xml_unescape(val);
    return true;
}

}  // namespace

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    int m = match_name(item, name);
    if (m == 0 || !buf || len < 1) return false;
    if (m == 2) {
        buf[0] = 0;
        return true;
    }
    // The value is read aside, so that a reader that fails leaves the
    // caller's field as it was: on the stack when it fits, else on the heap.
    char scratch[XML_PARSER_ITEM_LEN];
    std::unique_ptr<char[]> big;
    char* val = scratch;
    if (len > static_cast<int>(sizeof(scratch))) {
        big.reset(new (std::nothrow) char[static_cast<size_t>(len)]);
        if (!big) return false;
        val = big.get();
    }
    if (!parse_str_into(*this, name, val, len)) return false;
    memcpy(buf, val, strlen(val) + 1);
    return true;
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
    int m = match_name(item, name);
    if (m == 0) return false;
    if (m == 2) {
        s.clear();
        return true;
    }
    // The buffer is a scratch already: the value is read into it in place.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[STRING_LEN]);
    if (!buf) return false;
    if (!parse_str_into(*this, name, buf.get(), STRING_LEN)) return false;
    s = buf.get();
    return true;
}

bool XML_PARSER::parse_int(const char* name, int& v) {
    return parse_number(*this, name, v, [](const char* p, char** end) {
        long l = strtol(p, end, 0);
        // An int field must not take a value it can't hold.
        if (l > INT_MAX || l < INT_MIN) errno = ERANGE;
        return static_cast<int>(l);
    });
}

bool XML_PARSER::parse_double(const char* name, double& v) {
    return parse_number(*this, name, v, [](const char* p, char** end) { return strtod(p, end); });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& v) {
    return parse_number(*this, name, v,
                        [](const char* p, char** end) { return strtoul(p, end, 0); });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& v) {
    return parse_number(*this, name, v,
                        [](const char* p, char** end) { return strtoull(p, end, 0); });
}

bool XML_PARSER::parse_bool(const char* name, bool& v) {
    int m = match_name(item, name);
    if (m == 0) return false;
    if (m == 2) {
        v = true;
        return true;
    }
    char buf[VALUE_LEN];
    int r = get_aux(buf, sizeof(buf), nullptr, 0);
    if (r == SCAN_EOF) return false;
    if (r == SCAN_TAG) {
        item_is_tag = true;
        return false;
    }
    char* end;
    long l = strtol(buf, &end, 0);
    if (*end) return false;
    bool is_tag;
    if (get(buf, sizeof(buf), is_tag)) return false;
    item_is_tag = is_tag;
    if (!is_tag || !is_end_of(buf, name)) return false;
    v = (l != 0);
    return true;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) fprintf(stderr, "Unrecognized XML in %s: %s\n", where ? where : "", tag);
    if (strchr(tag, '/')) return;

    // The end tags still awaited, innermost last, each followed by a NUL. An
    // explicit stack rather than recursion, so that deeply nested input can't
    // exhaust the call stack. End tags are cut like the items they are
    // compared with, so long names still balance.
    std::string awaited;
    char buf[VALUE_LEN];
    make_end_tag(buf, tag);
    awaited.append(buf).push_back(0);
    size_t depth = 1;

    bool is_tag;
    while (!get(buf, sizeof(buf), is_tag)) {
        item_is_tag = is_tag;
        if (verbose && depth == 1) fprintf(stderr, "Skipping: %s\n", buf);
        if (!is_tag) continue;
        size_t top = awaited.rfind('\0', awaited.size() - 2);
        top = (top == std::string::npos) ? 0 : top + 1;
        if (strcmp(awaited.c_str() + top, buf) == 0) {
            awaited.resize(top);
            if (--depth == 0) return;
            continue;
        }
        if (strchr(buf, '/')) continue;
        char end[VALUE_LEN];
        make_end_tag(end, buf);
        awaited.append(end).push_back(0);
        depth++;
    }
}

void XML_PARSER::skip_unexpected(bool verbose, const char* where) {
    // The loop reads into buffers of its own, so item stays intact.
    skip_unexpected(item, verbose, where);
}

int XML_PARSER::copy_element(std::string& out) {
    size_t n = strlen(item);
    if (n > 0 && item[n - 1] == '/') {
        out = std::string("<") + item + ">";
        return 0;
    }
    if (strchr(item, '/')) return ERR_XML_SYNTAX;
    std::string end_tag = std::string("</") + item + ">";
    char buf[ELEMENT_LEN];
    int k = with_source(*this, [&](auto& s) {
        return read_until_end_tag_t(s, buf, sizeof(buf), end_tag.c_str(), end_tag.size());
    });
    if (k < 0) return ERR_XML_SYNTAX;
    buf[k] = 0;
    strip_whitespace(buf);
    out = std::string("<") + item + ">" + buf + end_tag;
    return 0;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& str) {
    char buf[VALUE_LEN];
    str.clear();
    while (in.fgets(buf, sizeof(buf))) {
        if (strstr(buf, end_tag)) return 0;
        str += buf;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_SYNTAX;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, char* p, int len) {
    if (!p || len < 1) return ERR_XML_SYNTAX;
    char buf[VALUE_LEN];
    p[0] = 0;
    size_t used = 0;
    size_t room = static_cast<size_t>(len);
    while (in.fgets(buf, sizeof(buf))) {
        if (strstr(buf, end_tag)) return 0;
        size_t n = strlen(buf);
        if (n + 1 >= room) return ERR_XML_SYNTAX;
        memcpy(p + used, buf, n + 1);
        used += n;
        room -= n;
    }
    return ERR_XML_SYNTAX;
}
