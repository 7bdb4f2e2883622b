// The cost of keeping the error log bounded, which the runtime checks once a
// second from its timer thread:
//   - the check when nothing is to be done, against a bare fstat of the log
//     (the goal: about that one system call);
//   - cutting back a log just over its 2 MiB limit (the tail copied to the
//     archive through the descriptor, the log emptied), against copying the
//     same file whole by name.
// Standard error is redirected into a scratch directory while they run and
// put back afterwards.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/diagnostics.h"
#include "lib/filesys.h"

namespace {

constexpr long kLimit = 2 * 1024 * 1024;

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

}  // namespace
