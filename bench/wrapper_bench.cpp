// What the wrapper itself costs while its task does nothing: the real
// kalto_wrapper runs a job of one task that sleeps for 60 s, with a client
// on the channels (heartbeats every second, status reports read), and its
// own process is watched through /proc -- CPU time (user + system, its own
// threads only, not the task's) and peak resident memory (VmHWM).
//
// Baselines in the same run, started at the same moment: the same sleep
// started directly (the task alone), and a shell that starts the sleep and
// waits for it (a supervisor that does nothing else).
//
// Counters: *_cpu_ms (CPU milliseconds over the whole life), *_cpu_pct (of
// one core, over the wrapper's lifetime), *_hwm_MiB; wrapper_sched_cpu_ms is
// the wrapper's CPU time from the scheduler's nanosecond account, a finer
// reading than the clock ticks of /proc/PID/stat. Goals: at most 0.1 % of
// one core and 8 MiB.
//
// The wrapper is found beside this program (bin/kalto_wrapper) unless
// KALTO_WRAPPER names it. One iteration; it takes a minute.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/shmem.h"

namespace {

constexpr int TASK_SECONDS = 60;

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string wrapper_path() {
    if (const char* p = getenv("KALTO_WRAPPER")) return p;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return (std::filesystem::path(buf).parent_path() / "kalto_wrapper").string();
}

std::string sleep_path() {
    for (const char* p : {"/bin/sleep", "/usr/bin/sleep"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "";
}

// One watched process.
struct WATCHED {
    pid_t pid = -1;
    double started = 0, ended = 0;
    double cpu_s = 0;        // utime + stime, final once it has ended
    double sched_cpu_s = 0;  // sum of its threads' run time, last living reading
    double hwm_kib = 0;      // VmHWM, last living reading
    bool done = false;
};

// utime and stime (fields 14 and 15) of /proc/PID/stat, in seconds. Valid
// for a zombie too: its own times stay readable until it is reaped.
bool read_cpu(pid_t pid, double& secs) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    if (!in) return false;
    secs = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

double read_sched_cpu(pid_t pid) {
    double total = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string s = read_text(dir + "/" + e->d_name + "/schedstat");
            total += strtod(s.c_str(), nullptr) / 1e9;
        }
        closedir(d);
    }
    return total;
}

double read_hwm_kib(pid_t pid) {
    std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    size_t p = status.find("VmHWM:");
    return p == std::string::npos ? 0 : strtod(status.c_str() + p + 6, nullptr);
}

// Reads the figures; once the process has ended, reads its final CPU time
// from the zombie and reaps it.
void sample(WATCHED& w) {
    if (w.done) return;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    bool ended = waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == w.pid;
    double cpu;
    if (read_cpu(w.pid, cpu)) w.cpu_s = cpu;
    if (ended) {
        waitpid(w.pid, nullptr, 0);
        w.ended = now_s();
        w.done = true;
        return;
    }
    double hwm = read_hwm_kib(w.pid);
    if (hwm > 0) w.hwm_kib = hwm;
    double sched = read_sched_cpu(w.pid);
    if (sched > 0) w.sched_cpu_s = sched;
}

// Starts `argv` in `dir` with its output on /dev/null. Only system calls
// between fork and exec: the client thread runs.
pid_t spawn(std::vector<std::string> words, const std::string& dir) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void BM_WrapperOverheadSleepingTask(benchmark::State& state) {
    std::string wrapper = wrapper_path();
    std::string sleep = sleep_path();
    if (access(wrapper.c_str(), X_OK) != 0 || sleep.empty()) {
        state.SkipWithError(("no wrapper at " + wrapper + " or no sleep program").c_str());
        return;
    }
    char tmpl[] = "/tmp/kalto_wrapper_bench_XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string slot = tmpl;
    std::string secs = std::to_string(TASK_SECONDS);

    void* p = nullptr;
    if (create_shmem_mmap((slot + "/" + MMAPPED_FILE_NAME).c_str(), SHM_CHANNELS_SIZE, &p) != 0) {
        state.SkipWithError("can't create the channel file");
        return;
    }
    SHM_CHANNELS* ch = static_cast<SHM_CHANNELS*>(p);
    {
        APP_INIT_DATA aid;
        aid.clear();
        aid.shm_key = -1;
        aid.client_pid = getpid();
        FILE* f = fopen((slot + "/init_data.xml").c_str(), "w");
        if (f) {
            write_init_data_file(f, aid);
            fclose(f);
        }
    }
    std::ofstream(slot + "/job.xml")
        << "<job_desc>\n<task>\n<application>" << sleep << "</application>\n<command_line>" << secs
        << "</command_line>\n</task>\n</job_desc>\n";

    // The client: a heartbeat every second, the status reports read.
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::thread client([&] {
        char buf[MSG_CHANNEL_MAX_TEXT + 1];
        for (int tick = 0; !stop; ++tick) {
            if (tick % 10 == 0) ch->heartbeat.send_msg("<heartbeat/>");
            if (ch->app_status.get_msg(buf)) ++reports;
            usleep(100000);
        }
    });

    WATCHED w, direct, shell;
    for (auto _ : state) {
        w.started = direct.started = shell.started = now_s();
        w.pid = spawn({wrapper}, slot);
        direct.pid = spawn({sleep, secs}, slot);
        shell.pid = spawn({"/bin/sh", "-c", sleep + " " + secs + "; exit 0"}, slot);
        double deadline = now_s() + TASK_SECONDS + 60;
        while (!(w.done && direct.done && shell.done) && now_s() < deadline) {
            sample(w);
            sample(direct);
            sample(shell);
            usleep(100000);
        }
    }
    stop = true;
    client.join();
    detach_shmem_mmap(ch, SHM_CHANNELS_SIZE);
    for (WATCHED* x : {&w, &direct, &shell}) {
        if (!x->done && x->pid > 0) {
            kill(x->pid, SIGKILL);
            waitpid(x->pid, nullptr, 0);
        }
    }
    bool finished = std::filesystem::exists(slot + "/kalto_finish_called");
    std::error_code ec;
    std::filesystem::remove_all(slot, ec);
    if (!w.done || !finished) {
        state.SkipWithError("the wrapper did not finish its job");
        return;
    }

    double life = w.ended - w.started;
    auto& c = state.counters;
    c["wrapper_s"] = life;
    c["wrapper_cpu_ms"] = w.cpu_s * 1e3;
    c["wrapper_sched_cpu_ms"] = w.sched_cpu_s * 1e3;
    c["wrapper_cpu_pct"] = 100 * w.cpu_s / life;
    c["wrapper_hwm_MiB"] = w.hwm_kib / 1024;
    c["sleep_cpu_ms"] = direct.cpu_s * 1e3;
    c["sleep_cpu_pct"] = 100 * direct.cpu_s / life;
    c["sleep_hwm_MiB"] = direct.hwm_kib / 1024;
    c["sh_cpu_ms"] = shell.cpu_s * 1e3;
    c["sh_cpu_pct"] = 100 * shell.cpu_s / life;
    c["sh_hwm_MiB"] = shell.hwm_kib / 1024;
    c["reports"] = reports.load();
}

BENCHMARK(BM_WrapperOverheadSleepingTask)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
