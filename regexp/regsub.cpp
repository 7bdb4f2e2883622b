// Substitution: building a string from a template and the slots of a match.

#include <climits>
#include <cstring>

#include "regexp/regexp.h"

namespace {

constexpr int SUB_SLOTS = 10;

bool damaged(const tag_regexp* re) {
    return static_cast<unsigned char>(re->program[0]) != tag_regexp::MAGIC;
}

// Walks the template once. Without `dest` it returns the bytes needed,
// terminator included; with `dest` it writes the result and returns 1, or
// RE_ERR_INTERNAL when a group reaches past the subject's terminator.
int substitute(const char* subject, const char* templ, const regmatch* pmatch, char* dest) {
    // Slots may come from the caller, so a group is checked against the
    // subject's length before a byte of it is read.
    size_t subject_len = dest != nullptr ? std::strlen(subject) : 0;
    size_t count = 0;
    char* d = dest;
    const char* s = templ;
    for (char c; (c = *s++) != '\0';) {
        int no;
        if (c == '&')
            no = 0;
        else if (c == '\\' && *s >= '0' && *s <= '9')
            no = *s++ - '0';
        else
            no = -1;

        if (no < 0) {
            if (c == '\\' && (*s == '\\' || *s == '&')) c = *s++;
            if (d != nullptr) *d++ = c;
            count++;
        } else {
            const regmatch& m = pmatch[no];
            if (m.start < 0 || m.end < 0 || m.end <= m.start) continue;
            size_t len = static_cast<size_t>(m.end - m.start);
            if (d != nullptr) {
                if (static_cast<size_t>(m.end) > subject_len) {
                    *d = '\0';
                    return RE_ERR_INTERNAL;
                }
                std::memcpy(d, subject + m.start, len);
                d += len;
            }
            count += len;
        }
        if (count >= static_cast<size_t>(INT_MAX)) {
            re_report("substitution too long");
            return RE_ERR_TOO_BIG;
        }
    }
    if (d != nullptr) {
        *d = '\0';
        return 1;
    }
    return static_cast<int>(count + 1);
}

}  // namespace

int re_subcount_w(const tag_regexp* re, const char* subject, const char* templ, regmatch* pmatch) {
    if (re == nullptr || subject == nullptr || templ == nullptr || pmatch == nullptr) {
        re_report("NULL parameter to regsub");
        return RE_ERR_ARGUMENT;
    }
    if (damaged(re)) {
        re_report("damaged regexp");
        return RE_ERR_ARGUMENT;
    }
    int r = re_exec_w(re, subject, SUB_SLOTS, pmatch);
    if (r <= 0) return r;
    return substitute(subject, templ, pmatch, nullptr);
}

int re_dosub_w(const char* subject, const char* templ, const regmatch* pmatch, char* dest) {
    if (subject == nullptr || templ == nullptr || pmatch == nullptr || dest == nullptr) {
        re_report("NULL parameter to regsub");
        return RE_ERR_ARGUMENT;
    }
    return substitute(subject, templ, pmatch, dest);
}

int re_sub_w(const tag_regexp* re, const char* subject, const char* templ, char** out) {
    if (out != nullptr) *out = nullptr;
    if (re == nullptr || subject == nullptr || templ == nullptr || out == nullptr) {
        re_report("NULL parameter to regsub");
        return RE_ERR_ARGUMENT;
    }
    if (damaged(re)) {
        re_report("damaged regexp");
        return RE_ERR_ARGUMENT;
    }
    regmatch pmatch[SUB_SLOTS];
    int needed = re_subcount_w(re, subject, templ, pmatch);
    if (needed <= 0) return needed;
    char* buffer = static_cast<char*>(re_malloc(static_cast<size_t>(needed)));
    if (buffer == nullptr) {
        re_report("out of memory allocating substitute destination");
        return RE_ERR_MEMORY;
    }
    int r = re_dosub_w(subject, templ, pmatch, buffer);
    if (r != 1) {
        re_cfree(buffer);
        return r;
    }
    *out = buffer;
    return 1;
}
