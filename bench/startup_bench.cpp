// Start-up of the shipped wrapper against today's release wrapper: the time
// from starting kalto_wrapper in a fresh slot to the first status report on
// the channels (median of 20 starts), and the size of each binary.
//
// Both run the same job (one task, /bin/true) with a client on the mapped
// channel file. The release wrapper is found beside this program
// (bin/kalto_wrapper); the static one is named at run time by
// KALTO_DIST_WRAPPER (scripts/bench names the dist build's). Goals: the static wrapper at most 2.5
// MiB and within 10 % of the release wrapper's start-up.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/shmem.h"

extern char** environ;

namespace {

double monotonic_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string beside_this_program(const char* name) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : (self.parent_path() / name).string();
}

// The static wrapper named by KALTO_DIST_WRAPPER, or "" when none is named.
std::string dist_wrapper() {
    const char* p = getenv("KALTO_DIST_WRAPPER");
    return p ? p : "";
}

// A slot with the channel file, init data naming this process as the
// client, and a one-task job; removed with the object.
class StartupSlot {
  public:
    bool ok = false;
    std::string dir;
    SHM_CHANNELS* channels = nullptr;

    StartupSlot() {
        char tmpl[] = "/tmp/kalto_startup_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        void* p = nullptr;
        if (create_shmem_mmap((dir + "/" + MMAPPED_FILE_NAME).c_str(), SHM_CHANNELS_SIZE, &p)) {
            return;
        }
        channels = static_cast<SHM_CHANNELS*>(p);
        APP_INIT_DATA aid;
        aid.clear();
        aid.shm_key = -1;
        aid.client_pid = getpid();
        FILE* f = fopen((dir + "/init_data.xml").c_str(), "w");
        if (!f) return;
        write_init_data_file(f, aid);
        fclose(f);
        std::ofstream(dir + "/job.xml") << "<job_desc>\n<task><application>/bin/true</application>"
                                           "</task>\n</job_desc>\n";
        ok = true;
    }
    ~StartupSlot() {
        if (channels) detach_shmem_mmap(channels, SHM_CHANNELS_SIZE);
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Seconds from the start of `exe` in a fresh slot to its first status
// report; negative when none came within 10 s. The wrapper is then left to
// finish its job, and reaped.
double start_to_first_report(const std::string& exe) {
    StartupSlot slot;
    if (!slot.ok) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, slot.dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid;
    double start = monotonic_s();
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    char buf[MSG_CHANNEL_MAX_TEXT + 1];
    double took = -1;
    while (monotonic_s() - start < 10) {
        if (slot.channels->app_status.get_msg(buf)) {
            took = monotonic_s() - start;
            break;
        }
        usleep(100);
    }
    // The job is over within moments; a wrapper still there after 10 s is
    // stuck and is killed.
    double deadline = monotonic_s() + 10;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (monotonic_s() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(1000);
    }
    return took;
}

void BM_WrapperStartToFirstReport(benchmark::State& state, bool dist) {
    std::string exe = dist ? dist_wrapper() : beside_this_program("kalto_wrapper");
    if (exe.empty()) {
        state.SkipWithError("KALTO_DIST_WRAPPER names no static wrapper (scripts/bench sets it)");
        return;
    }
    struct stat st;
    if (stat(exe.c_str(), &st) != 0 || access(exe.c_str(), X_OK) != 0) {
        state.SkipWithError(
            ("no wrapper at " + exe + " (scripts/release builds the static one)").c_str());
        return;
    }
    for (auto _ : state) {
        double t = start_to_first_report(exe);
        if (t < 0) {
            state.SkipWithError("no status report within 10 s");
            return;
        }
        state.SetIterationTime(t);
    }
    state.counters["size_MiB"] = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
}

}  // namespace

// The baseline (the release build) first, then the static one.
BENCHMARK_CAPTURE(BM_WrapperStartToFirstReport, release, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WrapperStartToFirstReport, static, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
