// The element helpers that work on whole message texts: parse_str (both
// forms), parse_bool, parse_attr, xml_unescape (both forms), extract_venue,
// skip_unrecognized, and their neighbours xml_escape, non_ascii_escape,
// str_replace, remove_element, replace_element_contents, sgets and the
// stream copiers.
//
// Input: one byte choosing the helper and a buffer size, then up to four
// texts separated by NUL bytes (the message, then names or replacements).
#include "lib/xml_util.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "lib/error_numbers.h"
#include "lib/miofile.h"

namespace {

void check_terminated(const char* buf, size_t len) {
    if (!memchr(buf, 0, len)) abort();
}

// A heap block of exactly `len` bytes, so that ASan sees any write past it.
struct Exact {
    explicit Exact(size_t len) : p(static_cast<char*>(malloc(len ? len : 1))), n(len) {
        if (!p) abort();
        memset(p, 'x', n);
    }
    ~Exact() { free(p); }
    char* p;
    size_t n;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t op = data[0] & 0x0f;
    const int len = 1 + (data[0] >> 4) * 17;  // 1 .. 256
    auto parts = fuzz::split(data + 1, size - 1, 4);
    const std::string& text = parts[0];
    const char* a = parts[1].c_str();
    const char* b = parts[2].c_str();

    switch (op) {
        case 0: {
            Exact out(len);
            if (parse_str(text.c_str(), a, out.p, len)) check_terminated(out.p, len);
            std::string s;
            parse_str(text.c_str(), a, s);
            break;
        }
        case 1: {
            bool v = false;
            parse_bool(text.c_str(), a, v);
            break;
        }
        case 2: {
            Exact out(len);
            parse_attr(text.c_str(), a, out.p, len);
            check_terminated(out.p, len);
            break;
        }
        case 3: {
            std::vector<char> buf(text.c_str(), text.c_str() + strlen(text.c_str()) + 1);
            size_t before = strlen(buf.data());
            xml_unescape(buf.data());
            if (strlen(buf.data()) > before) abort();
            std::string s = text;
            xml_unescape(s);
            if (s.size() > text.size()) abort();
            break;
        }
        case 4: {
            const char* in = text.c_str();
            Exact out(strlen(in) + 1);
            extract_venue(in, a, out.p);
            check_terminated(out.p, out.n);
            break;
        }
        case 5: {
            // The first line goes to the helper as the line already read; the
            // rest is the stream it reads on.
            size_t nl = text.find('\n');
            std::string line = text.substr(0, nl);
            std::string rest = nl == std::string::npos ? "" : text.substr(nl + 1);
            MIOFILE mf;
            mf.init_buf_read(rest.c_str());
            int r = skip_unrecognized(line.data(), mf);
            if (r != 0 && r != ERR_XML_SYNTAX) abort();
            break;
        }
        case 6: {
            Exact out(len);
            xml_escape(text.c_str(), out.p, len);
            check_terminated(out.p, len);
            Exact out2(len);
            char* end = non_ascii_escape(text.c_str(), out2.p, len);
            check_terminated(out2.p, len);
            if (*end || end < out2.p || end >= out2.p + len) abort();
            break;
        }
        case 7: {
            // Sized form: the buffer is the text plus a little room.
            size_t room = strlen(text.c_str()) + 1 + (len & 0x3f);
            Exact buf(room);
            memcpy(buf.p, text.c_str(), strlen(text.c_str()) + 1);
            str_replace(buf.p, a, b, static_cast<int>(room));
            check_terminated(buf.p, room);
            break;
        }
        case 8: {
            std::vector<char> buf(text.c_str(), text.c_str() + strlen(text.c_str()) + 1);
            remove_element(buf.data(), a, b);
            break;
        }
        case 9: {
            size_t room = strlen(text.c_str()) + 1 + (len & 0x3f);
            Exact buf(room);
            memcpy(buf.p, text.c_str(), strlen(text.c_str()) + 1);
            replace_element_contents(buf.p, a, b, parts[3].c_str(), static_cast<int>(room));
            check_terminated(buf.p, room);
            break;
        }
        case 10: {
            std::vector<char> t(text.c_str(), text.c_str() + strlen(text.c_str()) + 1);
            char* pos = t.data();
            Exact line(len);
            int guard = 0;
            while (sgets(line.p, len, pos)) {
                check_terminated(line.p, len);
                if (++guard > 1 << 20) abort();
            }
            break;
        }
        default: {
            // The stream copiers, on a stream that may hold NUL bytes.
            if (text.empty() || !*a) return 0;
            std::string copy = text;
            FILE* f = fmemopen(copy.data(), copy.size(), "r");
            if (!f) abort();
            switch (op) {
                case 11: {
                    std::string s;
                    copy_element_contents(f, a, s);
                    break;
                }
                case 12: {
                    Exact out(len);
                    copy_element_contents(f, a, out.p, len);
                    check_terminated(out.p, len);
                    break;
                }
                case 13: {
                    char* out = nullptr;
                    dup_element(f, a, &out);
                    free(out);
                    break;
                }
                default: {
                    char* out = nullptr;
                    std::string n(a);
                    char* p = nullptr;
                    strcatdup(p, n.c_str());
                    free(p);
                    dup_element_contents(f, a, &out);
                    free(out);
                    break;
                }
            }
            fclose(f);
            break;
        }
    }
    return 0;
}
