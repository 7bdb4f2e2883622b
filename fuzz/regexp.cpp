// re_comp_w, then re_exec_w, re_subcount_w / re_dosub_w and re_sub_w on the
// compiled expression.
//
// Input: pattern, subject and substitution template separated by NUL bytes.
// Patterns may be as long as the job file's 255 characters, subjects as long
// as a long path.
//
// A match call is bounded by the program size times the subject length, so
// nested repetitions and repeated alternatives are fed whole subjects; a
// call that runs away shows up as the fuzzer's own time-out.
#include "regexp/regexp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"

namespace {

constexpr size_t MAX_PATTERN = 255;
constexpr size_t MAX_SUBJECT = 4096;

void check_slots(const regmatch* m, int n, size_t subject_len) {
    for (int i = 0; i < n; i++) {
        if (m[i].start == -1 && m[i].end == -1) continue;
        if (m[i].start < 0 || m[i].end < m[i].start) abort();
        if (static_cast<size_t>(m[i].end) > subject_len) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::split(data, size, 3);
    std::string pattern = parts[0].substr(0, MAX_PATTERN);
    std::string subject = parts[1].substr(0, MAX_SUBJECT);
    subject.resize(strlen(subject.c_str()));
    std::string templ = parts[2];

    tag_regexp* re = nullptr;
    if (re_comp_w(&re, pattern.c_str()) != 0) {
        if (re) abort();
        return 0;
    }
    if (!re) abort();
    int groups = re_nsubexp(re);
    if (groups < 1 || groups > tag_regexp::MAX_GROUPS + 1) abort();

    const size_t slen = subject.size();
    regmatch m[12];
    int r = re_exec_w(re, subject.c_str(), 12, m);
    if (r < 0 && r != RE_ERR_MEMORY) abort();
    if (r == 1) check_slots(m, 12, slen);
    // The wrapper's own use: one slot.
    regmatch one;
    int r1 = re_exec_w(re, subject.c_str(), 1, &one);
    if (r1 != r) abort();

    regmatch subm[10];
    int need = re_subcount_w(re, subject.c_str(), templ.c_str(), subm);
    if (need > 0) {
        check_slots(subm, 10, slen);
        char* dest = static_cast<char*>(malloc(need));
        if (!dest) abort();
        int d = re_dosub_w(subject.c_str(), templ.c_str(), subm, dest);
        if (d != 1) abort();
        if (strlen(dest) + 1 != static_cast<size_t>(need)) abort();
        char* out = nullptr;
        if (re_sub_w(re, subject.c_str(), templ.c_str(), &out) != 1 || !out) abort();
        if (strcmp(out, dest)) abort();
        re_cfree(out);
        free(dest);
    } else {
        char* out = nullptr;
        int s = re_sub_w(re, subject.c_str(), templ.c_str(), &out);
        if (s == 1 || out) abort();
    }
    re_free(re);
    return 0;
}
