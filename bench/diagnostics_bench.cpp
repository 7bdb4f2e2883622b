// The cost of keeping the error log bounded, which the runtime checks once a
// second from its timer thread:
//   - the check when nothing is to be done, against a bare fstat of the log
//     (the goal: about that one system call);
//   - cutting back a log just over its 2 MiB limit (the tail copied to the
//     archive through the descriptor, the log emptied), against copying the
//     same file whole by name.
// Standard error is redirected into a scratch directory while they run and
// put back afterwards.
//
// BM_LogFloodThroughWrapper: the real kalto_wrapper runs a task (this
// program, started again) that writes 1 GiB to the standard error it
// inherited, paced at the argument's MiB a second (0: as fast as it can).
// Counters: the largest stderr.txt, stderr.old and both together seen while
// it ran (sampled every 5 ms), the log left at the end, the wall time; the
// baseline is the same task writing into a file of its own without the
// wrapper (its peak is the whole GiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_slot.h"
#include "lib/diagnostics.h"
#include "lib/filesys.h"

namespace {

constexpr long kLimit = 2 * 1024 * 1024;
constexpr char FLOOD_ENV[] = "KALTO_BENCH_FLOOD";
constexpr long long FLOOD_BYTES = 1LL << 30;

// Started as a task with FLOOD_ENV = "BYTES:BYTES_PER_SECOND": write that
// much to standard error in 64 KiB pieces (paced unless the rate is 0) and
// end before the benchmark library looks at the command line.
const bool flooded = [] {
    const char* plan = getenv(FLOOD_ENV);
    if (!plan) return false;
    long long bytes = 0;
    double rate = 0;
    if (sscanf(plan, "%lld:%lf", &bytes, &rate) != 2) _exit(2);
    static char chunk[64 * 1024];
    for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = (i % 64 == 63) ? '\n' : 'x';
    double start = bench_slot::now_s();
    for (long long done = 0; done < bytes; done += static_cast<long long>(sizeof chunk)) {
        if (write(STDERR_FILENO, chunk, sizeof chunk) != static_cast<ssize_t>(sizeof chunk)) {
            _exit(1);
        }
        double ahead = static_cast<double>(done) / rate - (bench_slot::now_s() - start);
        if (rate > 0 && ahead > 0.001) usleep(static_cast<useconds_t>(ahead * 1e6));
    }
    _exit(0);
}();

long long size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// A scratch directory as the working directory, with standard error
// redirected into its log; everything is put back on destruction.
class LogSlot {
  public:
    bool ok = false;

    LogSlot() {
        char tmpl[] = "/tmp/kalto_diag_bench_XXXXXX";
        if (!mkdtemp(tmpl) || !getcwd(old_cwd_, sizeof old_cwd_)) return;
        dir_ = tmpl;
        if (chdir(dir_.c_str()) != 0) return;
        fflush(stderr);
        saved_err_ = dup(STDERR_FILENO);
        diagnostics_finish();
        ok = diagnostics_init(DIAG_REDIRECT_STDERR, "stdout", "stderr") == 0;
    }

    ~LogSlot() {
        fflush(stderr);
        if (saved_err_ >= 0) {
            dup2(saved_err_, STDERR_FILENO);
            close(saved_err_);
        }
        diagnostics_finish();
        if (!dir_.empty()) {
            if (chdir(old_cwd_) != 0) {
            }
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    LogSlot(const LogSlot&) = delete;
    LogSlot& operator=(const LogSlot&) = delete;

  private:
    std::string dir_;
    char old_cwd_[4096] = "";
    int saved_err_ = -1;
};

// Appends `n` bytes to standard error (the log) in large writes.
void fill_log(long n) {
    static const std::string chunk(64 * 1024, 'x');
    while (n > 0) {
        long part = n < static_cast<long>(chunk.size()) ? n : static_cast<long>(chunk.size());
        if (write(STDERR_FILENO, chunk.data(), static_cast<size_t>(part)) != part) return;
        n -= part;
    }
}

void BM_CycleLogsIdle(benchmark::State& state) {
    LogSlot slot;
    if (!slot.ok) {
        state.SkipWithError("no log");
        return;
    }
    fill_log(kLimit / 2);
    for (auto _ : state) benchmark::DoNotOptimize(diagnostics_cycle_logs());
}
BENCHMARK(BM_CycleLogsIdle);

// Baseline: one fstat of the open log.
void BM_BaselineFstatOfTheLog(benchmark::State& state) {
    LogSlot slot;
    if (!slot.ok) {
        state.SkipWithError("no log");
        return;
    }
    fill_log(kLimit / 2);
    struct stat st;
    for (auto _ : state) benchmark::DoNotOptimize(fstat(STDERR_FILENO, &st));
}
BENCHMARK(BM_BaselineFstatOfTheLog);

void BM_CycleLogsCutAtTheLimit(benchmark::State& state) {
    LogSlot slot;
    if (!slot.ok) {
        state.SkipWithError("no log");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        fill_log(kLimit + 4096);
        state.ResumeTiming();
        if (diagnostics_cycle_logs() != 0) state.SkipWithError("cycle failed");
    }
    state.SetBytesProcessed(state.iterations() * kLimit);
}
BENCHMARK(BM_CycleLogsCutAtTheLimit)->Unit(benchmark::kMillisecond);

// Baseline: the same log copied whole by name.
void BM_BaselineWholeCopyByName(benchmark::State& state) {
    LogSlot slot;
    if (!slot.ok) {
        state.SkipWithError("no log");
        return;
    }
    fill_log(kLimit + 4096);
    for (auto _ : state) {
        if (kalto_copy("stderr.txt", "stderr.old") != 0) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * kLimit);
}
BENCHMARK(BM_BaselineWholeCopyByName)->Unit(benchmark::kMillisecond);

void BM_LogFloodThroughWrapper(benchmark::State& state) {
    const double mib = 1024.0 * 1024.0;
    std::string wrapper = bench_slot::wrapper_path();
    std::string self = bench_slot::self_path();
    if (access(wrapper.c_str(), X_OK) != 0) {
        state.SkipWithError(("no wrapper at " + wrapper).c_str());
        return;
    }
    const std::string plan = std::to_string(FLOOD_BYTES) + ":" +
                             std::to_string(static_cast<long long>(state.range(0) * mib));
    long long peak_log = 0, peak_old = 0, peak_both = 0, final_log = 0;
    double wall = 0, base_wall = 0;
    long long base_peak = 0;
    for (auto _ : state) {
        bench_slot::Slot slot;
        if (!slot.open()) {
            state.SkipWithError("can't make a slot");
            return;
        }
        slot.write("job.xml", "<job_desc>\n<task><application>" + self + "</application><setenv>" +
                                  FLOOD_ENV + "=" + plan + "</setenv></task>\n</job_desc>\n");
        std::string log = slot.dir + "/stderr.txt", old = slot.dir + "/stderr.old";
        double t0 = bench_slot::now_s();
        pid_t w = bench_slot::spawn({wrapper}, slot.dir);
        while (waitpid(w, nullptr, WNOHANG) == 0) {
            long long a = size_of(log), b = size_of(old);
            peak_log = std::max(peak_log, a);
            peak_old = std::max(peak_old, b);
            peak_both = std::max(peak_both, a + b);
            usleep(5000);
        }
        wall = bench_slot::now_s() - t0;
        final_log = size_of(log);

        // Baseline: the same task writing into a file of its own.
        std::string direct = slot.dir + "/direct.txt";
        t0 = bench_slot::now_s();
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(direct.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
            setenv(FLOOD_ENV, plan.c_str(), 1);
            char* argv[] = {self.data(), nullptr};
            execv(self.c_str(), argv);
            _exit(127);
        }
        waitpid(pid, nullptr, 0);
        base_wall = bench_slot::now_s() - t0;
        base_peak = size_of(direct);
    }
    state.counters["peak_log_MiB"] = static_cast<double>(peak_log) / mib;
    state.counters["peak_old_MiB"] = static_cast<double>(peak_old) / mib;
    state.counters["peak_both_MiB"] = static_cast<double>(peak_both) / mib;
    state.counters["final_log_MiB"] = static_cast<double>(final_log) / mib;
    state.counters["wall_s"] = wall;
    state.counters["baseline_direct_peak_MiB"] = static_cast<double>(base_peak) / mib;
    state.counters["baseline_direct_wall_s"] = base_wall;
}
BENCHMARK(BM_LogFloodThroughWrapper)
    ->Arg(256)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
