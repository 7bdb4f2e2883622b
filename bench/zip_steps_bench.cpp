// The archive steps at scale.
//
// OutputSelection/N: wrapper::get_zip_inputs over a slot of N files
// "out_%07d", half of them on the initial file list, one pattern "^out_"
// that matches all. Baseline in the same run, SlotScan/N: a plain scan of
// the same directory that keeps every name (what any selection must do at
// least). Counters: selected (files selected), ratio (selection time /
// scan time, from the mean of the iterations).
//
// UnpackPlanningMemory: the planning pass of an unpack over an archive of
// 1,000,000 empty members, run in a child process of its own, refused by a
// file limit of 0 once the whole directory has been walked and checked.
// Counters: plan_peak_MiB (the child's peak resident memory growth while
// planning), walk_peak_MiB (the same for a bare walk of the directory, the
// baseline), archive_MiB (the archive's own size), plan_s and walk_s (the
// time of each, the child's start included).
//
// The slots are built once in the system's temporary directory and removed
// at the end.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "regexp/regexp.h"
#include "wrapper/globals.h"
#include "wrapper/zip_steps.h"
#include "zip/kalto_zip.h"
#include "zip/zip_format.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_root() {
    static fs::path root = [] {
        char tmpl[] = "/tmp/kalto_zip_steps_bench_XXXXXX";
        char* d = mkdtemp(tmpl);
        return fs::path(d ? d : "/tmp/kalto_zip_steps_bench");
    }();
    return root;
}

// Removes the slots at exit; made after the root's name, so that it goes
// first.
struct Cleanup {
    Cleanup() { bench_root(); }
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(bench_root(), ec);
    }
} cleanup;

// A slot of n files, half of them on its initial file list.
fs::path slot_of(long n) {
    fs::path dir = bench_root() / ("slot_" + std::to_string(n));
    if (fs::exists(dir / wrapper::INITIAL_FILE_LIST)) return dir;
    fs::create_directories(dir);
    std::ofstream list(dir / wrapper::INITIAL_FILE_LIST);
    char name[32];
    for (long i = 0; i < n; ++i) {
        snprintf(name, sizeof name, "out_%07ld", i);
        int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) close(fd);
        if (i % 2 == 0) list << name << "\n";
    }
    return dir;
}

std::map<long, double> scan_seconds;  // mean time of SlotScan/N

void SlotScan(benchmark::State& state) {
    fs::path dir = slot_of(state.range(0));
    double total = 0;
    size_t names = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr) {
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.emplace_back(e->d_name);
        }
        if (d) closedir(d);
        names = out.size();
        benchmark::DoNotOptimize(out.data());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    scan_seconds[state.range(0)] = total / static_cast<double>(state.iterations());
    state.counters["names"] = static_cast<double>(names);
}

void OutputSelection(benchmark::State& state) {
    fs::path dir = slot_of(state.range(0));
    fs::path back = fs::current_path();
    fs::current_path(dir);
    wrapper::reset_globals();
    tag_regexp* re = nullptr;
    if (re_comp_w(&re, "^out_") != 0) {
        state.SkipWithError("pattern");
        return;
    }
    wrapper::zip_patterns.push_back(re);
    double total = 0;
    size_t selected = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> files;
        wrapper::get_zip_inputs(files);
        selected = files.size();
        benchmark::DoNotOptimize(files.data());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    wrapper::reset_globals();
    fs::current_path(back);
    state.counters["selected"] = static_cast<double>(selected);
    double mean = total / static_cast<double>(state.iterations());
    auto base = scan_seconds.find(state.range(0));
    if (base != scan_seconds.end() && base->second > 0)
        state.counters["ratio"] = mean / base->second;
}

// The baseline scan runs first for each size.
BENCHMARK(SlotScan)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(OutputSelection)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// ---- Unpack planning ----

void put(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// An archive of n empty stored members "e0000000"..., with ZIP64 end
// records.
fs::path empty_members_zip(long n) {
    fs::path zip = bench_root() / ("empty_" + std::to_string(n) + ".zip");
    if (fs::exists(zip)) return zip;
    std::string local, central;
    char name[32];
    uint64_t off = 0;
    std::ofstream out(zip, std::ios::binary);
    for (long i = 0; i < n; ++i) {
        snprintf(name, sizeof name, "e%07ld", i);
        local.clear();
        put(local, zipimpl::SIG_LOCAL_HEADER, 4);
        put(local, 20, 2);
        put(local, 0, 2);  // flags
        put(local, 0, 2);  // stored
        put(local, 0x21, 4);
        put(local, 0, 4);  // CRC of nothing
        put(local, 0, 4);
        put(local, 0, 4);
        put(local, strlen(name), 2);
        put(local, 0, 2);
        local += name;
        out << local;
        put(central, zipimpl::SIG_CENTRAL_HEADER, 4);
        put(central, 0x314, 2);
        put(central, 20, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0x21, 4);
        put(central, 0, 4);
        put(central, 0, 4);
        put(central, 0, 4);
        put(central, strlen(name), 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0100644u << 16, 4);
        put(central, off, 4);
        central += name;
        off += local.size();
    }
    out << central;
    std::string end;
    uint64_t z64 = off + central.size();
    put(end, zipimpl::SIG_ZIP64_END, 4);
    put(end, 44, 8);
    put(end, 45, 2);
    put(end, 45, 2);
    put(end, 0, 8);
    put(end, static_cast<uint64_t>(n), 8);
    put(end, static_cast<uint64_t>(n), 8);
    put(end, central.size(), 8);
    put(end, off, 8);
    put(end, zipimpl::SIG_ZIP64_LOCATOR, 4);
    put(end, 0, 4);
    put(end, z64, 8);
    put(end, 1, 4);
    put(end, zipimpl::SIG_END, 4);
    put(end, 0, 4);
    put(end, 0xffff, 2);
    put(end, 0xffff, 2);
    put(end, 0xffffffff, 4);
    put(end, 0xffffffff, 4);
    put(end, 0, 2);
    out << end;
    return zip;
}

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t len = strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, len, field) == 0) return atol(line.c_str() + len + 1);
    }
    return -1;
}

// Runs `work` in a child process; the growth of its peak resident memory
// over its resident memory at the start, in KiB (-1 on failure).
template <class Work>
long peak_growth_kib(Work work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Memory the parent freed goes back to the system first, so that
        // the child's allocations show as growth; then the peak is reset to
        // the current resident set.
        malloc_trim(0);
        int fd = open("/proc/self/clear_refs", O_WRONLY);
        if (fd >= 0) {
            if (write(fd, "5", 1) != 1) _exit(2);
            close(fd);
        }
        long start = status_kib("VmRSS:");
        bool ok = work();
        long growth = ok ? status_kib("VmHWM:") - start : -1;
        if (write(fds[1], &growth, sizeof growth) != sizeof growth) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    long growth = -1;
    if (pid < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    close(fds[0]);
    int st;
    if (pid > 0) waitpid(pid, &st, 0);
    return growth;
}

void UnpackPlanningMemory(benchmark::State& state) {
    const long n = state.range(0);
    fs::path zip = empty_members_zip(n);
    fs::path target = bench_root() / "unpack_target";
    fs::create_directories(target);
    long plan = -1, walk = -1;
    double plan_s = 0, walk_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        plan = peak_growth_kib([&] {
            UnpackLimits lim;
            lim.max_members = 0;
            ZipReport report;
            // Refused once planning is done, before anything is written.
            return kalto_unzip(zip, target, lim, report) == KALTO_ZIP_ERR_TOO_BIG &&
                   report.members == static_cast<unsigned long long>(n);
        });
        auto t1 = std::chrono::steady_clock::now();
        walk = peak_growth_kib([&] {
            zipimpl::Archive ar(zip.c_str());
            if (!ar.ok() || ar.open_directory()) return false;
            zipimpl::Member m;
            long count = 0;
            while (ar.next(m) == 1) ++count;
            return count == n;
        });
        auto t2 = std::chrono::steady_clock::now();
        plan_s = std::chrono::duration<double>(t1 - t0).count();
        walk_s = std::chrono::duration<double>(t2 - t1).count();
    }
    if (plan < 0 || walk < 0) state.SkipWithError("planning or the walk failed");
    state.counters["plan_peak_MiB"] = static_cast<double>(plan) / 1024.0;
    state.counters["walk_peak_MiB"] = static_cast<double>(walk) / 1024.0;
    state.counters["plan_s"] = plan_s;
    state.counters["walk_s"] = walk_s;
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(zip)) / (1 << 20);
}

BENCHMARK(UnpackPlanningMemory)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
