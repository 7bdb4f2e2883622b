// The cost of the job file's NUL rule: the streaming XML reader over a
// stdio stream with XML_PARSER::stop_at_nul set (a NUL byte ends the input)
// against the same reader without it, on the same document in the same run.
//
// The document is a job file of about 5 MB of small task elements, read with
// the job reader's loop: get_tag, then a string reader for every start tag.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

struct NulStopDocument {
    std::string path;
    size_t size = 0;

    NulStopDocument() {
        char name[] = "/tmp/kalto_nul_bench_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) abort();
        path = name;
        std::string doc = "<?xml version=\"1.0\"?>\n<job_desc>\n";
        char buf[512];
        for (int i = 0; i < 25000; i++) {
            snprintf(buf, sizeof buf,
                     "<task>\n  <application>worker</application>\n"
                     "  <command_line>-n 3 --seed %d</command_line>\n"
                     "  <setenv>MODE=fast &amp; quiet</setenv>\n  <weight>1.5</weight>\n"
                     "  <!-- task %d -->\n  <daemon/>\n</task>\n",
                     i * 7, i);
            doc += buf;
        }
        doc += "</job_desc>\n";
        FILE* f = fdopen(fd, "w");
        if (!f) abort();
        fwrite(doc.data(), 1, doc.size(), f);
        fclose(f);
        size = doc.size();
    }
    ~NulStopDocument() { unlink(path.c_str()); }
};

const NulStopDocument& nul_stop_document() {
    static NulStopDocument d;
    return d;
}

long read_items(const char* path, bool stop_at_nul) {
    FILE* f = fopen(path, "r");
    if (!f) abort();
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    xp.stop_at_nul = stop_at_nul;
    long sum = 0;
    char value[4096];
    while (!xp.get_tag()) {
        if (!xp.item_is_tag || xp.item[0] == '/') continue;
        if (xp.parse_str(xp.item, value, sizeof value)) sum += value[0];
        sum++;
    }
    fclose(f);
    return sum;
}

// Both ways alternately; the counters give each throughput in MB/s and the
// ratio with the rule / without it (1: it costs nothing).
void BM_XmlStopAtNulVsPlainStream(benchmark::State& state) {
    const NulStopDocument& d = nul_stop_document();
    using clock = std::chrono::steady_clock;
    double with_rule = 0, plain = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        benchmark::DoNotOptimize(read_items(d.path.c_str(), true));
        auto t1 = clock::now();
        benchmark::DoNotOptimize(read_items(d.path.c_str(), false));
        auto t2 = clock::now();
        with_rule += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
    }
    double bytes = static_cast<double>(state.iterations()) * static_cast<double>(d.size);
    state.counters["stop_at_nul_MBps"] = bytes / with_rule / 1e6;
    state.counters["plain_MBps"] = bytes / plain / 1e6;
    state.counters["ratio"] = plain / with_rule;
}
BENCHMARK(BM_XmlStopAtNulVsPlainStream)->Unit(benchmark::kMillisecond);

}  // namespace
