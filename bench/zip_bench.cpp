// Packing and unpacking with kalto_zip against the command-line tools on the
// same files in the same run: "zip -j9q" for packing, "unzip -oq" for
// unpacking. The file set mixes about 200 text files of 64 KiB with five
// files of 8 MiB that are half random bytes, half text.
//
// Reported per benchmark: our time (the benchmark's own time), the tool's
// time, their ratio (time_ratio, ours / tool) and for packing the ratio of
// the archive sizes (size_ratio, ours / tool).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zip/kalto_zip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string text_block(std::mt19937& gen, size_t n) {
    static const char* const words[] = {
        "the",    "of",     "and",   "to",      "in",       "result", "value",   "error",
        "file",   "task",   "job",   "client",  "wrapper",  "data",   "archive", "member",
        "energy", "sample", "model", "protein", "particle", "grid",   "step",    "converged",
        "0.125",  "42",     "1e-9",  "-3.75",   "iteration"};
    std::string s;
    s.reserve(n + 16);
    std::uniform_int_distribution<size_t> pick(0, sizeof(words) / sizeof(words[0]) - 1);
    while (s.size() < n) {
        s += words[pick(gen)];
        s += gen() % 12 == 0 ? '\n' : ' ';
    }
    s.resize(n);
    return s;
}

// The file set, created once in a temporary directory and removed at exit.
struct FileSet {
    std::string dir;
    std::vector<std::string> files;

    FileSet() {
        char tmpl[] = "/tmp/kalto_zip_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        fs::create_directories(dir + "/in");
        std::mt19937 gen(12345);
        for (int i = 0; i < 200; ++i) {
            std::string p = dir + "/in/text" + std::to_string(i) + ".txt";
            std::ofstream(p, std::ios::binary) << text_block(gen, 64 * 1024);
            files.push_back(p);
        }
        for (int i = 0; i < 5; ++i) {
            std::string p = dir + "/in/data" + std::to_string(i) + ".bin";
            std::ofstream f(p, std::ios::binary);
            const size_t block = 64 * 1024;
            for (size_t done = 0; done < (8u << 20); done += block) {
                std::string b;
                if (gen() % 2) {
                    b.resize(block);
                    for (char& c : b) c = static_cast<char>(gen() & 0xff);
                } else {
                    b = text_block(gen, block);
                }
                f << b;
            }
            files.push_back(p);
        }
    }
    ~FileSet() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

FileSet& file_set() {
    static FileSet set;
    return set;
}

// Runs a command (no shell) with its output discarded; true on exit 0.
bool run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double file_size(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

void ZipPack(benchmark::State& state) {
    FileSet& set = file_set();
    if (set.files.empty()) {
        state.SkipWithError("could not create the file set");
        return;
    }
    const std::string ours = set.dir + "/ours.zip";
    const std::string theirs = set.dir + "/theirs.zip";
    std::vector<std::string> tool = {"zip", "-j9q", theirs};
    tool.insert(tool.end(), set.files.begin(), set.files.end());
    double ours_total = 0, tool_total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int r = kalto_zip(KALTO_ZIP_PACK, ours, &set.files);
        double t_ours = seconds_since(t0);
        if (r != 0) {
            state.SkipWithError("kalto_zip failed");
            return;
        }
        // zip adds to an existing archive; start from none, as we do.
        unlink(theirs.c_str());
        t0 = std::chrono::steady_clock::now();
        if (!run_tool(tool)) {
            state.SkipWithError("zip failed");
            return;
        }
        double t_tool = seconds_since(t0);
        state.SetIterationTime(t_ours);
        ours_total += t_ours;
        tool_total += t_tool;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["tool_s"] = tool_total / n;
    state.counters["time_ratio"] = ours_total / tool_total;
    state.counters["size_ratio"] = file_size(ours) / file_size(theirs);
    state.counters["ours_MB"] = file_size(ours) / 1e6;
    state.counters["tool_MB"] = file_size(theirs) / 1e6;
}

void ZipUnpack(benchmark::State& state) {
    FileSet& set = file_set();
    if (set.files.empty()) {
        state.SkipWithError("could not create the file set");
        return;
    }
    // Both unpack the same archive, made by the command-line tool as a
    // project would make its input archives.
    const std::string archive = set.dir + "/input.zip";
    unlink(archive.c_str());
    std::vector<std::string> tool_pack = {"zip", "-j9q", archive};
    tool_pack.insert(tool_pack.end(), set.files.begin(), set.files.end());
    if (!run_tool(tool_pack)) {
        state.SkipWithError("zip failed");
        return;
    }
    const std::string out_ours = set.dir + "/out_ours";
    const std::string out_tool = set.dir + "/out_tool";
    fs::create_directories(out_tool);
    double ours_total = 0, tool_total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int r = kalto_zip(KALTO_ZIP_UNPACK, archive, out_ours);
        double t_ours = seconds_since(t0);
        if (r != 0) {
            state.SkipWithError("kalto_zip failed");
            return;
        }
        t0 = std::chrono::steady_clock::now();
        if (!run_tool({"unzip", "-oq", archive, "-d", out_tool})) {
            state.SkipWithError("unzip failed");
            return;
        }
        double t_tool = seconds_since(t0);
        state.SetIterationTime(t_ours);
        ours_total += t_ours;
        tool_total += t_tool;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["tool_s"] = tool_total / n;
    state.counters["time_ratio"] = ours_total / tool_total;
}

BENCHMARK(ZipPack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ZipUnpack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
