// The XML item stream and every element reader of XML_PARSER, over a text
// in memory or over a stdio stream.
//
// Input: one flag byte, then the document. The document is read with a
// get_tag loop that offers each start tag to one reader per element name:
//   <str> parse_str into a buffer of 1..256 bytes (size from the flag byte)
//   <string> parse_string, <int> <double> <ulong> <ulonglong> <bool>
//   <copy> copy_element, <contents> copy_element_contents (line reader)
// and passes any other start tag to skip_unexpected, as record readers do.
// Flag bits: 0x01 read through a FILE* instead of a text, 0x02 the buffer
// form of copy_element_contents, 0x04 ask for attribute text.
//
// With 0x01 and an input without NUL bytes the document is also read as a
// text, and both readings must give the same items, places and values: the
// parser promises the same reading over either source. (copy_element_contents
// is left out of that comparison: its line reader ends differently on a
// text, whose last line without a newline is never returned.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

void check_terminated(const char* buf, size_t len) {
    if (!memchr(buf, 0, len)) abort();
}

// What the readers saw, for comparing two readings of one document.
struct Trace {
    std::string log;
    template <class T>
    void add(const char* what, const T& v) {
        log += what;
        log += ':';
        if constexpr (std::is_same_v<T, std::string>) {
            log += v;
        } else if constexpr (std::is_same_v<T, const char*>) {
            log += v;
        } else {
            log += std::to_string(v);
        }
        log += '\n';
    }
};

void run(MIOFILE& mf, uint8_t flags, Trace& tr, bool with_contents) {
    XML_PARSER xp(&mf);
    const int small_len = 1 + (flags >> 3) * 8;  // 1 .. 249
    char attr[256];
    char small[256];
    std::string s;
    int i;
    double d;
    unsigned long ul;
    unsigned long long ull;
    bool b;
    XmlPosition last;
    // Each item either makes progress through the input or ends the loop; a
    // bound keeps a stuck reader visible as a crash rather than a time-out.
    for (int items = 0; items < 1000000; items++) {
        bool eof = (flags & 0x04) ? xp.get_tag(attr, sizeof attr) : xp.get_tag();
        // Places only move forward, and an item starts before what follows.
        const XmlPosition& at = xp.item_position;
        if (at.offset > xp.position.offset || xp.position.offset < last.offset) abort();
        if (at.line < 1 || at.column() < 1 || at.line > xp.position.line) abort();
        last = xp.position;
        if (eof) return;
        check_terminated(xp.item, sizeof xp.item);
        tr.add(xp.item_is_tag ? "tag" : "text", static_cast<const char*>(xp.item));
        tr.add("at", std::to_string(at.line) + ":" + std::to_string(at.column()));
        if (flags & 0x04) {
            check_terminated(attr, sizeof attr);
            tr.add("attr", static_cast<const char*>(attr));
        }
        if (!xp.item_is_tag) continue;
        if (xp.parse_str("str", small, small_len)) {
            check_terminated(small, small_len);
            tr.add("str", static_cast<const char*>(small));
            continue;
        }
        if (xp.parse_string("string", s)) {
            tr.add("string", s);
            continue;
        }
        if (xp.parse_int("int", i)) {
            tr.add("int", i);
            continue;
        }
        if (xp.parse_double("double", d)) {
            // Compared as bits: NaN never equals itself.
            uint64_t bits;
            memcpy(&bits, &d, sizeof bits);
            tr.add("double", bits);
            continue;
        }
        if (xp.parse_ulong("ulong", ul)) {
            tr.add("ulong", ul);
            continue;
        }
        if (xp.parse_ulonglong("ulonglong", ull)) {
            tr.add("ulonglong", ull);
            continue;
        }
        if (xp.parse_bool("bool", b)) {
            tr.add("bool", b);
            continue;
        }
        if (xp.match_tag("copy")) {
            std::string out;
            int r = xp.copy_element(out);
            if (r != 0 && r != ERR_XML_SYNTAX) abort();
            tr.add("copy", r ? std::string("error") : out);
            continue;
        }
        if (with_contents && xp.match_tag("contents")) {
            if (flags & 0x02) {
                char buf[512];
                int r = copy_element_contents(*xp.input, "</contents>", buf, small_len);
                if (r != 0 && r != ERR_XML_SYNTAX) abort();
                check_terminated(buf, small_len);
                r = copy_element_contents(*xp.input, "</contents>", buf, sizeof buf);
                check_terminated(buf, sizeof buf);
            } else {
                std::string out;
                copy_element_contents(*xp.input, "</contents>", out);
            }
            continue;
        }
        if (xp.item[0] != '/') xp.skip_unexpected(false, "fuzz");
    }
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t flags = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    MIOFILE mf;
    Trace from_file, from_text;
    if ((flags & 0x01) && !text.empty()) {
        // A stream sees NUL bytes too, where a text ends at the first one.
        const bool compare = !memchr(text.data(), 0, text.size());
        FILE* f = fmemopen(text.data(), text.size(), "r");
        if (!f) abort();
        mf.init_file(f);
        run(mf, flags, from_file, !compare);
        fclose(f);
        if (compare) {
            MIOFILE mt;
            mt.init_buf_read(text.c_str());
            run(mt, flags, from_text, false);
            if (from_file.log != from_text.log) {
                fprintf(stderr, "stream reading:\n%s\ntext reading:\n%s\n", from_file.log.c_str(),
                        from_text.log.c_str());
                abort();
            }
        }
    } else {
        mf.init_buf_read(text.c_str());
        run(mf, flags, from_text, true);
    }
    return 0;
}
