// Matching slot file names: the regular-expression library against the C
// library's regcomp/regexec (REG_EXTENDED | REG_NOSUB) on the same names in
// the same run.
//
// Each pattern has two benchmarks, Regexp_kalto/<pattern> and
// Regexp_libc/<pattern>; one iteration is one pass over 10,000 names. The
// kalto benchmark also times the engines back to back after its run and
// reports the ratios as the counters "libc_time_ratio" (the C library's time
// over ours: above 1 means this library is faster) and, where PCRE2 is
// installed, "pcre2_jit_time_ratio" (PCRE2's compiled-to-machine-code
// matcher against ours, the fastest anchor at hand; without it the row is
// left out with a line).

#include <benchmark/benchmark.h>
#include <regex.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "regexp/regexp.h"

#ifdef KALTO_BENCH_HAVE_PCRE2
// Has to come before the include: pcre2.h reads it to map the generic names used below, such as
// pcre2_compile, to their 8-bit forms.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace {

struct Pattern {
    const char* ours;   // this library's syntax
    const char* posix;  // the same set of names in extended POSIX syntax
};

// The position in this table is the number passed to the BENCHMARK_CAPTURE lines at the end, so a
// new pattern goes last, or those numbers change with it. Extended POSIX syntax has no \d, hence
// [0-9] in the second column; both columns must select the same names or the run is stopped with
// an error.
const Pattern kPatterns[] = {
    {"result", "result"},
    {"^result_\\d+\\.txt$", "^result_[0-9]+\\.txt$"},
    {"stderr|stdout|init_data", "stderr|stdout|init_data"},
    {"out_.*\\.dat$", "out_.*\\.dat$"},
    {".*\\.dat$", ".*\\.dat$"},
    {"^(out|result)_\\d+\\.(dat|txt)$", "^(out|result)_[0-9]+\\.(dat|txt)$"},
};

// Built on the first call and then shared by reference, so every engine walks the same strings in
// the same order.
const std::vector<std::string>& names() {
    static const std::vector<std::string> list = [] {
        static const char* const fixed[] = {
            "stderr.txt",          "stdout.txt",       "init_data.xml",          "job.xml",
            "kalto_lockfile",      "stderr.old",       "wrapper_checkpoint.txt", "graphics_app",
            "kalto_finish_called", "result_final.txt",
        };
        std::vector<std::string> v;
        v.reserve(10000);
        unsigned seed = 12345;
        auto next = [&seed] {
            // Unsigned arithmetic wraps modulo 2^32, which makes the sequence the same on each
            // run. Bits 16 to 30 are returned, a value from 0 to 32767; the first three from this
            // seed are 21468, 9988 and 22117.
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7fff;
        };
        char buf[64];
        while (v.size() < 10000) {
            // The number is drawn before the kind, even when the kind has no use for it. With the
            // first draws, n is 468, 9988 % 10 = 8 goes to the default case, and 22117 % 10 = 7
            // picks "graphics_app". Adding or removing a draw anywhere changes all names after it.
            unsigned n = next() % 1000;
            switch (next() % 10) {
                case 0:
                    std::snprintf(buf, sizeof buf, "out_%u.dat", n);
                    break;
                case 1:
                    std::snprintf(buf, sizeof buf, "result_%u.txt", n);
                    break;
                case 2:
                    std::snprintf(buf, sizeof buf, "checkpoint_%u.chk", n);
                    break;
                case 3:
                    // A near miss: ".dat" is inside the name but not at its end, so the patterns
                    // ending in \.dat$ must reject it.
                    std::snprintf(buf, sizeof buf, "input_%u.dat.gz", n);
                    break;
                case 4:
                    std::snprintf(buf, sizeof buf, "result_%u.txt.bak", n);
                    break;
                case 5:
                    std::snprintf(buf, sizeof buf, "log_%u.txt", n);
                    break;
                case 6:
                    // Ends in .dat without containing "out_", so it tells pattern 4 from pattern
                    // 3.
                    std::snprintf(buf, sizeof buf, "data_%u_%u.dat", n, next() % 100);
                    break;
                case 7:
                    std::snprintf(buf, sizeof buf, "out_%u.dat.tmp", n);
                    break;
                default:
                    // Two of the ten kinds land here, so about a fifth of the list repeats these
                    // fixed names.
                    std::snprintf(buf, sizeof buf, "%s",
                                  fixed[next() % (sizeof fixed / sizeof *fixed)]);
                    break;
            }
            v.emplace_back(buf);
        }
        return v;
    }();
    return list;
}

// Owns the compiled pattern. A null re after construction is how the caller sees that compiling
// failed; copying is deleted because two owners would free the same pattern.
struct Ours {
    tag_regexp* re = nullptr;
    explicit Ours(const char* expr) { re_comp_w(&re, expr); }
    ~Ours() { re_free(re); }
    Ours(const Ours&) = delete;
    Ours& operator=(const Ours&) = delete;
    int pass() const {
        int hits = 0;
        regmatch m[1];  // one slot, as the output step uses it
        // The comparison binds tighter than +=, so a name adds 1 only when the call returns
        // exactly 1.
        for (const std::string& n : names()) hits += re_exec_w(re, n.c_str(), 1, m) == 1;
        return hits;
    }
};

struct Libc {
    regex_t re;
    bool ok = false;
    explicit Libc(const char* expr) { ok = regcomp(&re, expr, REG_EXTENDED | REG_NOSUB) == 0; }
    ~Libc() {
        // After a failed regcomp the contents of re are undefined, so regfree may run only when ok
        // is set.
        if (ok) regfree(&re);
    }
    Libc(const Libc&) = delete;
    Libc& operator=(const Libc&) = delete;
    int pass() const {
        int hits = 0;
        // regexec returns 0 for a match. REG_NOSUB at compile time means no positions are
        // reported, hence the zero count and null array.
        for (const std::string& n : names()) hits += regexec(&re, n.c_str(), 0, nullptr, 0) == 0;
        return hits;
    }
};

#ifdef KALTO_BENCH_HAVE_PCRE2
// PCRE2 with its just-in-time compiler, matching the POSIX form of the
// pattern (the same syntax there).
struct Pcre2Jit {
    pcre2_code* re = nullptr;
    pcre2_match_data* md = nullptr;
    bool ok = false;
    explicit Pcre2Jit(const char* expr) {
        int err;
        PCRE2_SIZE off;
        re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr), PCRE2_ZERO_TERMINATED, 0, &err, &off,
                           nullptr);
        if (!re) return;
        md = pcre2_match_data_create_from_pattern(re, nullptr);
        // ok needs all three steps: pattern, match data and machine code. If an early one fails,
        // the pointers stay null, which both PCRE2 free functions accept.
        ok = md && pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0;
    }
    ~Pcre2Jit() {
        pcre2_match_data_free(md);
        pcre2_code_free(re);
    }
    Pcre2Jit(const Pcre2Jit&) = delete;
    Pcre2Jit& operator=(const Pcre2Jit&) = delete;
    int pass() const {
        int hits = 0;
        for (const std::string& n : names()) {
            // Call only when ok is set, as pcre2_jit_match skips the usual argument checks. A
            // failed match is a negative code. md is written on each call even though pass() is
            // const, so one object can't serve two threads at once.
            hits += pcre2_jit_match(re, reinterpret_cast<PCRE2_SPTR>(n.data()), n.size(), 0, 0, md,
                                    nullptr) >= 0;
        }
        return hits;
    }
};
#endif

template <typename Engine>
double seconds_for(const Engine& e, int passes) {
    auto t0 = std::chrono::steady_clock::now();
    int sink = 0;
    for (int i = 0; i < passes; i++) sink += e.pass();
    // Makes the hit total count as used, so the compiler can't drop the passes being timed.
    benchmark::DoNotOptimize(sink);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The library may call this several times while it settles on an iteration count, so everything
// outside the timed loop can run more than once per pattern.
void BM_Regexp_kalto(benchmark::State& state, int which) {
    Ours ours(kPatterns[which].ours);
    Libc libc(kPatterns[which].posix);
    if (ours.re == nullptr || !libc.ok) {
        state.SkipWithError("pattern does not compile");
        return;
    }
    // This untimed pass also builds the name list, keeping that cost out of the loop below.
    int hits = ours.pass();
    if (hits != libc.pass()) {
        state.SkipWithError("the two engines select different names");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(ours.pass());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names().size()));
    state.counters["matches"] = hits;

    // Back-to-back pairs, so both figures see the same machine state.
    double t_ours = 0, t_libc = 0;
    // Alternating short runs spreads any drift in machine speed over both sums, 20 passes each.
    // Sums of 0.6 s for libc and 0.2 s for ours give a ratio of 3.
    for (int round = 0; round < 5; round++) {
        t_ours += seconds_for(ours, 4);
        t_libc += seconds_for(libc, 4);
    }
    state.counters["libc_time_ratio"] = t_libc / t_ours;

#ifdef KALTO_BENCH_HAVE_PCRE2
    Pcre2Jit jit(kPatterns[which].posix);
    // The test of ok comes first so that pass() never runs on a matcher that was not set up.
    if (!jit.ok || jit.pass() != hits) {
        state.SkipWithError("PCRE2 selects different names");
        return;
    }
    // Our engine is timed again here rather than reusing t_ours, so that it alternates with PCRE2
    // as well.
    double t_ours2 = 0, t_jit = 0;
    for (int round = 0; round < 5; round++) {
        t_ours2 += seconds_for(ours, 4);
        t_jit += seconds_for(jit, 4);
    }
    state.counters["pcre2_jit_time_ratio"] = t_jit / t_ours2;
#else
    // Static, so the line is printed once per process and not for each pattern.
    static bool told = false;
    if (!told) {
        told = true;
        fprintf(stderr, "regexp bench: PCRE2 is not installed; its row is left out\n");
    }
#endif
}

void BM_Regexp_libc(benchmark::State& state, int which) {
    Libc libc(kPatterns[which].posix);
    if (!libc.ok) {
        state.SkipWithError("pattern does not compile");
        return;
    }
    int hits = libc.pass();
    for (auto _ : state) benchmark::DoNotOptimize(libc.pass());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names().size()));
    state.counters["matches"] = hits;
}

// The last argument is the index into kPatterns and the middle one the name shown after the slash.
// Both lines of a pair need the same index for their rows to be comparable.
BENCHMARK_CAPTURE(BM_Regexp_kalto, word, 0);
BENCHMARK_CAPTURE(BM_Regexp_libc, word, 0);
BENCHMARK_CAPTURE(BM_Regexp_kalto, anchored_result_txt, 1);
BENCHMARK_CAPTURE(BM_Regexp_libc, anchored_result_txt, 1);
BENCHMARK_CAPTURE(BM_Regexp_kalto, alternation, 2);
BENCHMARK_CAPTURE(BM_Regexp_libc, alternation, 2);
BENCHMARK_CAPTURE(BM_Regexp_kalto, out_dat_suffix, 3);
BENCHMARK_CAPTURE(BM_Regexp_libc, out_dat_suffix, 3);
BENCHMARK_CAPTURE(BM_Regexp_kalto, dat_suffix, 4);
BENCHMARK_CAPTURE(BM_Regexp_libc, dat_suffix, 4);
BENCHMARK_CAPTURE(BM_Regexp_kalto, groups_and_alternation, 5);
BENCHMARK_CAPTURE(BM_Regexp_libc, groups_and_alternation, 5);

}  // namespace
