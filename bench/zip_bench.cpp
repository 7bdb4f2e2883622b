// Packing and unpacking with kalto_zip against the command-line tools on the
// same files in the same run: "zip -j9q" and 7-Zip's "-tzip -mx5" on as
// many threads as we use for packing, "unzip -oq" for unpacking.
//
// The file set looks like what science programs leave as results: about
// 60 MB in 2,000 files, made from a fixed seed by tests/zip/result_files.h
// (where each kind is described): by bytes 28 % simulation logs, 20 % CSV
// tables of measurements, 20 % JSON and XML result records, 8 %
// configuration files, 12 % float64 arrays of smooth functions with noise
// and 12 % already-compressed data. Sizes are spread log-normally: three
// quarters of the files are under 16 KiB, eight over 1 MiB, the largest
// 4.4 MB. Nothing in it is chosen for one compressor; the content is what
// such files hold, numbers printed to the digits programs print.
//
// Reported per benchmark: our time (the benchmark's own time), the tools'
// times, their ratios (ours / tool) and for packing the ratios of the
// archive sizes, with the size of every file deflated alone by libdeflate
// at its highest level (ceiling_vs_zip, the DEFLATE ceiling of the set,
// without the archive's headers). ZipPackLevel shows the sizes and times
// of the levels we could pack at (for files up to 1 MiB and larger ones)
// against the same tools; the packer's levels are the ones that give the
// smallest archive within 7-Zip's time, where smaller still costs much
// more time for little.
// ZipManyMembers packs and unpacks 200,000 small files and reports the
// memory each side takes (peak resident size of a child doing only that).
// A tool that is not installed leaves its row out with a line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/zip/result_files.h"
#include "zip/kalto_zip.h"
#include "zip/zip_pack.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The file set, created once in a temporary directory and removed at exit.
struct FileSet {
    static constexpr double BYTES = 60e6;
    static constexpr unsigned FILES = 2000;
    std::string dir;
    std::vector<std::string> files;

    FileSet() {
        char tmpl[] = "/tmp/kalto_zip_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        fs::create_directories(dir + "/in");
        files = result_files::make(dir + "/in", BYTES, FILES, 12345);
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

bool tool_installed(const char* name) {
    return system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// The threads our packer uses, and 7-Zip is given.
unsigned pack_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// 7-Zip's ZIP archive of the set at -mx5 on our thread count; its time, or
// -1 when 7-Zip is missing or failed.
double pack_with_7z(const FileSet& set, const std::string& out) {
    unlink(out.c_str());
    std::vector<std::string> args = {
        "7z", "a", "-tzip", "-mx5", "-mmt=" + std::to_string(pack_threads()), "-bd", out};
    args.insert(args.end(), set.files.begin(), set.files.end());
    auto t0 = std::chrono::steady_clock::now();
    if (!run_tool(args)) return -1;
    return seconds_since(t0);
}

double set_bytes(const FileSet& set) {
    double total = 0;
    for (const std::string& f : set.files) total += file_size(f);
    return total;
}

// Bytes of every file of the set deflated alone by libdeflate at level 12.
double libdeflate_ceiling(const FileSet& set) {
    static double total = -1;
    if (total >= 0) return total;
    total = 0;
    libdeflate_compressor* c = libdeflate_alloc_compressor(12);
    if (!c) return 0;
    for (const std::string& f : set.files) {
        std::ifstream in(f, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
        total += static_cast<double>(
            libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
    }
    libdeflate_free_compressor(c);
    return total;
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
    const std::string theirs7 = set.dir + "/theirs7.zip";
    const bool have_7z = tool_installed("7z");
    if (!have_7z) fprintf(stderr, "zip bench: 7z is not installed; its row is left out\n");
    double ours_total = 0, tool_total = 0, tool7_total = 0;
    for (auto _ : state) {
        if (have_7z) {
            double t7 = pack_with_7z(set, theirs7);
            if (t7 < 0) {
                state.SkipWithError("7z failed");
                return;
            }
            tool7_total += t7;
        }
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
    state.counters["threads"] = pack_threads();
    if (have_7z) {
        state.counters["7z_s"] = tool7_total / n;
        state.counters["time_vs_7z"] = ours_total / tool7_total;
        state.counters["size_vs_7z"] = file_size(ours) / file_size(theirs7);
    }
    state.counters["ceiling_vs_zip"] = libdeflate_ceiling(set) / file_size(theirs);
    state.counters["set_MB"] = set_bytes(set) / 1e6;
    state.counters["files"] = static_cast<double>(set.files.size());
}

// The packer's own levels again.
void reset_levels() {
    zipimpl::set_small_level(0);
    zipimpl::set_whole_level(0);
}

// Packing at levels of the whole-file compressor, for files up to 1 MiB
// and larger ones: archive size against zip -9 and 7-Zip -mx5, time
// against 7-Zip on the same threads, timed in turn with ours in every
// iteration.
void ZipPackLevel(benchmark::State& state) {
    FileSet& set = file_set();
    if (set.files.empty()) {
        state.SkipWithError("could not create the file set");
        return;
    }
    const std::string ours = set.dir + "/level.zip";
    const std::string theirs = set.dir + "/level_zip.zip";
    const std::string theirs7 = set.dir + "/level_7z.zip";
    unlink(theirs.c_str());
    std::vector<std::string> tool = {"zip", "-j9q", theirs};
    tool.insert(tool.end(), set.files.begin(), set.files.end());
    if (!run_tool(tool)) {
        state.SkipWithError("zip failed");
        return;
    }
    const bool have_7z = tool_installed("7z");
    zipimpl::set_small_level(static_cast<int>(state.range(0)));
    zipimpl::set_whole_level(static_cast<int>(state.range(1)));
    double ours_total = 0, tool7_total = 0;
    for (auto _ : state) {
        if (have_7z) {
            double t7 = pack_with_7z(set, theirs7);
            if (t7 < 0) {
                reset_levels();
                state.SkipWithError("7z failed");
                return;
            }
            tool7_total += t7;
        }
        auto t0 = std::chrono::steady_clock::now();
        int r = kalto_zip(KALTO_ZIP_PACK, ours, &set.files);
        double t = seconds_since(t0);
        if (r != 0) {
            reset_levels();
            state.SkipWithError("kalto_zip failed");
            return;
        }
        state.SetIterationTime(t);
        ours_total += t;
    }
    reset_levels();
    state.counters["size_vs_zip"] = file_size(ours) / file_size(theirs);
    if (have_7z) {
        state.counters["size_vs_7z"] = file_size(ours) / file_size(theirs7);
        state.counters["time_vs_7z"] = ours_total / tool7_total;
    }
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

// 200,000 small files, made once.
struct ManyFiles {
    static constexpr int COUNT = 200000;
    std::string dir;
    std::vector<std::string> files;
    ManyFiles() {
        char tmpl[] = "/tmp/kalto_zip_many_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        fs::create_directories(dir + "/in");
        for (int i = 0; i < COUNT; ++i) {
            std::string p = dir + "/in/member" + std::to_string(i) + ".txt";
            std::ofstream f(p, std::ios::binary);
            f << "result " << i << " of the many\n";
            if (!f) {
                files.clear();
                return;
            }
            files.push_back(p);
        }
    }
    ~ManyFiles() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// Peak resident bytes a forked child adds while it runs `work`; -1 when the
// child failed.
template <class Work>
double child_added_peak(Work work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        bool ok = work();
        getrusage(RUSAGE_SELF, &after);
        double added = ok ? (after.ru_maxrss - before.ru_maxrss) * 1024.0 : -1;
        if (write(fds[1], &added, sizeof added) != sizeof added) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    double added = -1;
    if (pid < 0 || read(fds[0], &added, sizeof added) != sizeof added) added = -1;
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return added;
}

// Peak resident bytes of a shell command run to its end, measured by a
// small Python parent (a child spawned from this big process would carry
// this process's size into its own peak); -1 when it failed.
double tool_peak(const std::string& cmd) {
    std::string script =
        "import resource, subprocess, sys\n"
        "r = subprocess.run(sys.argv[1], shell=True, stdout=subprocess.DEVNULL)\n"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss "
        "if r.returncode == 0 else -1)\n";
    std::string py = "/tmp/kalto_zip_bench_peak.py";
    std::ofstream(py) << script;
    std::string line = "python3 " + py + " \"" + cmd + "\"";
    FILE* p = popen(line.c_str(), "r");
    if (!p) return -1;
    double kib = -1;
    if (fscanf(p, "%lf", &kib) != 1) kib = -1;
    pclose(p);
    unlink(py.c_str());
    return kib < 0 ? -1 : kib * 1024.0;
}

// Memory of packing and unpacking 200,000 members, ours against zip and
// unzip: the packer's peak against 1.2 times zip's, the unpacker's bytes
// per member against 100. Ours counts what the packing or unpacking adds
// to a process; the tools' figures are their whole processes.
void ZipManyMembers(benchmark::State& state) {
    static ManyFiles many;
    if (many.files.empty()) {
        state.SkipWithError("could not create the files");
        return;
    }
    const std::string ours = many.dir + "/ours.zip";
    const std::string theirs = many.dir + "/theirs.zip";
    double pack_peak = 0, unpack_peak = 0;
    for (auto _ : state) {
        pack_peak =
            child_added_peak([&] { return kalto_zip(KALTO_ZIP_PACK, ours, &many.files) == 0; });
        std::error_code ec;
        fs::remove_all(many.dir + "/out", ec);
        unpack_peak = child_added_peak(
            [&] { return kalto_zip(KALTO_ZIP_UNPACK, ours, many.dir + "/out") == 0; });
    }
    if (pack_peak < 0 || unpack_peak < 0) {
        state.SkipWithError("kalto_zip failed");
        return;
    }
    unlink(theirs.c_str());
    // zip reads its list from standard input, as a long list needs.
    std::string list = many.dir + "/list";
    {
        std::ofstream l(list);
        for (const std::string& f : many.files) l << f << "\n";
    }
    double zip_peak = -1;
    { zip_peak = tool_peak("zip -j9q '" + theirs + "' -@ < '" + list + "'"); }
    std::error_code ec;
    fs::remove_all(many.dir + "/out_tool", ec);
    double unzip_peak = tool_peak("unzip -oq '" + theirs + "' -d '" + many.dir + "/out_tool'");
    state.counters["members"] = ManyFiles::COUNT;
    state.counters["pack_MiB"] = pack_peak / (1 << 20);
    state.counters["unpack_bytes_per_member"] = unpack_peak / ManyFiles::COUNT;
    state.counters["unpack_target_bytes"] = 100;
    if (zip_peak > 0) {
        state.counters["zip_MiB"] = zip_peak / (1 << 20);
        state.counters["pack_vs_zip"] = pack_peak / zip_peak;
        state.counters["pack_vs_zip_target"] = 1.2;
    }
    if (unzip_peak > 0) state.counters["unzip_MiB"] = unzip_peak / (1 << 20);
}

BENCHMARK(ZipPack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ZipPackLevel)
    ->ArgNames({"small", "large"})
    ->ArgsProduct({{6, 8, 9, 10, 12}, {9, 10, 12}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(ZipUnpack)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ZipManyMembers)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
