// Throughput of the streaming XML reader over a stdio stream, against expat
// and pugixml parsing the same document in the same run (pugixml, which
// reads the whole document into memory first, is the faster anchor; where
// it is not installed its row is left out with a line).
//
// The reader counts the line and column of everything it reads (so that a
// job file's faults can be located); that counting is part of every figure
// here.
//
// The document is a job file of about 5 MB holding 20,000 small task
// elements, read through the normal reader loop (get_tag, then the element
// readers). expat gets the same bytes through fread and does comparable work
// in its handlers: it collects each element's text and converts the numeric
// ones.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/miofile.h"
#include "lib/parse.h"

#ifdef KALTO_BENCH_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

#if __has_include(<expat.h>)
#include <expat.h>
#define KALTO_BENCH_HAVE_EXPAT 1
#endif

namespace {

const int NTASKS = 20000;

// Writes the document once per process into a temporary file.
struct Document {
    std::string path;
    size_t size = 0;

    Document() {
        char name[] = "/tmp/kalto_xml_bench_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) abort();
        path = name;
        FILE* f = fdopen(fd, "w");
        std::string doc = "<?xml version=\"1.0\"?>\n<job_desc>\n";
        char buf[1024];
        for (int i = 0; i < NTASKS; i++) {
            snprintf(buf, sizeof(buf),
                     "<task>\n"
                     "  <application>worker</application>\n"
                     "  <command_line>-n 3 --seed %d</command_line>\n"
                     "  <setenv>MODE=fast &amp; quiet</setenv>\n"
                     "  <weight>1.5</weight>\n"
                     "  <time_limit>%d</time_limit>\n"
                     "  <daemon>0</daemon>\n"
                     "  <!-- task %d -->\n"
                     "  <append_cmdline_args/>\n"
                     "</task>\n",
                     i * 7, 3600 + i, i);
            doc += buf;
        }
        doc += "</job_desc>\n";
        fwrite(doc.data(), 1, doc.size(), f);
        fclose(f);
        size = doc.size();
    }
    ~Document() { unlink(path.c_str()); }
};

const Document& document() {
    static Document d;
    return d;
}

struct TaskFields {
    char application[256];
    char command_line[4096];
    char stdin_filename[256];
    char stdout_filename[256];
    std::string setenv;
    double weight;
    double time_limit;
    int priority;
    bool daemon;
    bool append_cmdline_args;
};

// The job reader's loop; returns a checksum so nothing is optimised away.
long parse_with_kalto(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) abort();
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    long sum = 0;
    if (!xp.parse_start("job_desc")) abort();
    while (!xp.get_tag()) {
        if (xp.match_tag("/job_desc")) break;
        if (!xp.match_tag("task")) continue;
        TaskFields t{};
        while (!xp.get_tag()) {
            if (xp.match_tag("/task")) break;
            if (xp.parse_str("application", t.application, sizeof(t.application))) continue;
            if (xp.parse_str("command_line", t.command_line, sizeof(t.command_line))) continue;
            if (xp.parse_str("stdin_filename", t.stdin_filename, sizeof(t.stdin_filename)))
                continue;
            if (xp.parse_str("stdout_filename", t.stdout_filename, sizeof(t.stdout_filename)))
                continue;
            if (xp.parse_str("setenv", t.command_line, sizeof(t.command_line))) continue;
            if (xp.parse_double("weight", t.weight)) continue;
            if (xp.parse_double("time_limit", t.time_limit)) continue;
            if (xp.parse_int("priority", t.priority)) continue;
            if (xp.parse_bool("daemon", t.daemon)) continue;
            if (xp.parse_bool("append_cmdline_args", t.append_cmdline_args)) continue;
        }
        sum +=
            static_cast<long>(t.time_limit) + t.priority + t.application[0] + t.append_cmdline_args;
    }
    fclose(f);
    return sum;
}

#ifdef KALTO_BENCH_HAVE_EXPAT
struct ExpatState {
    std::string text;
    long sum = 0;
};

void XMLCALL on_start(void* ud, const XML_Char*, const XML_Char**) {
    static_cast<ExpatState*>(ud)->text.clear();
}

void XMLCALL on_end(void* ud, const XML_Char* name) {
    ExpatState* s = static_cast<ExpatState*>(ud);
    if (!strcmp(name, "time_limit")) {
        s->sum += static_cast<long>(strtod(s->text.c_str(), nullptr));
    } else if (!strcmp(name, "weight")) {
        s->sum += static_cast<long>(strtod(s->text.c_str(), nullptr)) - 1;
    } else if (!strcmp(name, "priority")) {
        s->sum += strtol(s->text.c_str(), nullptr, 0);
    } else if (!strcmp(name, "application")) {
        s->sum += s->text[0];
    } else if (!strcmp(name, "append_cmdline_args")) {
        s->sum += 1;
    }
    s->text.clear();
}

void XMLCALL on_text(void* ud, const XML_Char* p, int len) {
    static_cast<ExpatState*>(ud)->text.append(p, static_cast<size_t>(len));
}

long parse_with_expat(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) abort();
    XML_Parser p = XML_ParserCreate(nullptr);
    ExpatState st;
    XML_SetUserData(p, &st);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    char buf[65536];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), f);
        bool last = n < sizeof(buf);
        if (XML_Parse(p, buf, static_cast<int>(n), last) == XML_STATUS_ERROR) abort();
        if (last) break;
    }
    XML_ParserFree(p);
    fclose(f);
    return st.sum;
}
#endif

#ifdef KALTO_BENCH_HAVE_PUGIXML
// pugixml over the same file, with the same work per element as the
// handlers above: each element's text, the numeric ones converted.
long parse_with_pugixml(const char* path) {
    pugi::xml_document doc;
    if (!doc.load_file(path)) abort();
    long sum = 0;
    struct Walker : pugi::xml_tree_walker {
        long* sum;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() != pugi::node_element) return true;
            const char* name = n.name();
            const char* text = n.child_value();
            if (!strcmp(name, "time_limit")) {
                *sum += static_cast<long>(strtod(text, nullptr));
            } else if (!strcmp(name, "weight")) {
                *sum += static_cast<long>(strtod(text, nullptr)) - 1;
            } else if (!strcmp(name, "priority")) {
                *sum += strtol(text, nullptr, 0);
            } else if (!strcmp(name, "application")) {
                *sum += text[0];
            } else if (!strcmp(name, "append_cmdline_args")) {
                *sum += 1;
            }
            return true;
        }
    } w;
    w.sum = &sum;
    doc.traverse(w);
    return sum;
}
#endif

// The character calls alone: what reading the stream costs before any
// scanning.
long getc_unlocked_loop(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) abort();
    long sum = 0;
    int c;
    while ((c = getc_unlocked(f)) != EOF) sum += c;
    fclose(f);
    return sum;
}

void BM_XmlParserKalto(benchmark::State& state) {
    const Document& d = document();
    for (auto _ : state) benchmark::DoNotOptimize(parse_with_kalto(d.path.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size));
    state.counters["doc_bytes"] = static_cast<double>(d.size);
}
BENCHMARK(BM_XmlParserKalto)->Unit(benchmark::kMillisecond);

void BM_XmlGetcUnlockedBaseline(benchmark::State& state) {
    const Document& d = document();
    for (auto _ : state) benchmark::DoNotOptimize(getc_unlocked_loop(d.path.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size));
}
BENCHMARK(BM_XmlGetcUnlockedBaseline)->Unit(benchmark::kMillisecond);

// Ours and `other` alternately on the same document, so that both see the
// same machine: the counters give each throughput in MB/s and "ratio",
// the other's time over ours (above 1: we are faster).
template <typename Parse>
void alternate_with(benchmark::State& state, const std::string& name, Parse other) {
    const Document& d = document();
    using clock = std::chrono::steady_clock;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        benchmark::DoNotOptimize(parse_with_kalto(d.path.c_str()));
        auto t1 = clock::now();
        benchmark::DoNotOptimize(other(d.path.c_str()));
        auto t2 = clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(t2 - t1).count();
    }
    double bytes = static_cast<double>(state.iterations()) * static_cast<double>(d.size);
    state.counters["kalto_MBps"] = bytes / ours / 1e6;
    state.counters[name + "_MBps"] = bytes / theirs / 1e6;
    state.counters["ratio"] = theirs / ours;
}

#ifdef KALTO_BENCH_HAVE_EXPAT
void BM_XmlExpatBaseline(benchmark::State& state) {
    const Document& d = document();
    for (auto _ : state) benchmark::DoNotOptimize(parse_with_expat(d.path.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size));
}
BENCHMARK(BM_XmlExpatBaseline)->Unit(benchmark::kMillisecond);

// Both parsers alternately on the same document; the counters give each
// throughput in MB/s and the ratio ours / expat (above 1: we are faster).
void BM_XmlParserVsExpat(benchmark::State& state) {
    alternate_with(state, "expat", parse_with_expat);
}
BENCHMARK(BM_XmlParserVsExpat)->Unit(benchmark::kMillisecond);
#endif

// Ours and pugixml alternately on the same document; "ratio" is pugixml's
// time over ours (above 1: we are faster), and both must find the same sum.
void BM_XmlParserVsPugixml(benchmark::State& state) {
#ifdef KALTO_BENCH_HAVE_PUGIXML
    const Document& d = document();
    if (parse_with_kalto(d.path.c_str()) != parse_with_pugixml(d.path.c_str())) {
        state.SkipWithError("the two readers see different documents");
        return;
    }
    alternate_with(state, "pugixml", parse_with_pugixml);
#else
    fprintf(stderr, "xml bench: pugixml is not installed; its row is left out\n");
    for (auto _ : state) {
    }
#endif
}
BENCHMARK(BM_XmlParserVsPugixml)->Unit(benchmark::kMillisecond);

}  // namespace
