// What the wrapper itself costs while its task does nothing: the real
// kalto_wrapper runs a job of one task that sleeps for 60 s, with a client
// on the channels (heartbeats every second, status reports read), and its
// own process is watched through /proc -- CPU time (user + system, its own
// threads only, not the task's) and peak resident memory (VmHWM).
//
// Baselines in the same run, started at the same moment: the same sleep
// started directly (the task alone), a shell that starts the sleep and
// waits for it (a supervisor that does nothing else), and a process that
// only wakes ten times a second (tick_*: the floor of the runtime's timer
// thread, whose 0.1 s tick the wrapper keeps).
//
// Counters: *_cpu_ms (CPU milliseconds over the whole life), *_cpu_pct (of
// one core, over the wrapper's lifetime), *_hwm_MiB; wrapper_sched_cpu_ms is
// the wrapper's CPU time from the scheduler's nanosecond account, a finer
// reading than the clock ticks of /proc/PID/stat (wrapper_sched_cpu_pct its
// share of one core), split into wrapper_main_sched_cpu_pct (the driver's
// thread) and wrapper_timer_sched_cpu_pct (the runtime's timer thread);
// wrapper_above_tick_pct is the wrapper's share less the bare tick's
// (tick_sched_cpu_pct). idle_* are the same shares over the seconds in
// which only the task's sleep goes on (from 5 s after the start to 5 s
// before the task ends), the wrapper's start-up and end left out;
// idle_vs_tick is the wrapper's over the bare tick's. A second baseline,
// two_thread_*, is a process of two threads that do nothing but wake as
// the wrapper's must: one ten times a second (the runtime's timer thread)
// and one once a second (the driver's status report). idle_vs_two_thread
// is the wrapper's share over that one's: what the wrapper's work costs
// beyond its wake-ups.
// Goals: at most 0.03 % of one core and 8 MiB.
//
// The wrapper is found beside this program (bin/kalto_wrapper) unless
// KALTO_WRAPPER names it. One iteration; it takes a minute.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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

#include "bench/bench_slot.h"

namespace {

using bench_slot::now_s;
using bench_slot::read_text;
using bench_slot::spawn;
using bench_slot::wrapper_path;

constexpr int TASK_SECONDS = 60;

std::string sleep_path() {
    for (const char* p : {"/bin/sleep", "/usr/bin/sleep"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "";
}

// One watched process.
struct Watched {
    pid_t pid = -1;
    double started = 0, ended = 0;
    double cpu_s = 0;             // utime + stime, final once it has ended
    double sched_cpu_s = 0;       // sum of its threads' run time, last living reading
    double main_sched_cpu_s = 0;  // the part of it its main thread ran
    double hwm_kib = 0;           // VmHWM, last living reading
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

// Run time of every thread of `pid` from the scheduler's account, in
// seconds; `main` gets the main thread's share.
double read_sched_cpu(pid_t pid, double& main) {
    double total = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string s = read_text(dir + "/" + e->d_name + "/schedstat");
            double secs = strtod(s.c_str(), nullptr) / 1e9;
            if (atoi(e->d_name) == pid) main = secs;
            total += secs;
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
void sample(Watched& w) {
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
    double main = 0;
    double sched = read_sched_cpu(w.pid, main);
    if (sched > 0) {
        w.sched_cpu_s = sched;
        w.main_sched_cpu_s = main;
    }
}

// The seconds of the wrapper's life that count as idle: its start-up and
// its end are behind and ahead, and only its task's sleep is going on.
constexpr double IDLE_FROM = 5, IDLE_TO = TASK_SECONDS - 5;

// The scheduler's account of the wrapper (all threads and main) and of the
// bare tick at the start and the end of that window.
struct IdleWindow {
    bool open = false, closed = false;
    double started = 0, ended = 0;
    double wrapper0 = 0, main0 = 0, tick0 = 0, two0 = 0;
    double wrapper = 0, main = 0, tick = 0, two = 0;  // over the window, once closed
    void take_start(const Watched& w, const Watched& ticker, const Watched& two_thread) {
        open = true;
        started = now_s();
        wrapper0 = w.sched_cpu_s;
        main0 = w.main_sched_cpu_s;
        tick0 = ticker.sched_cpu_s;
        two0 = two_thread.sched_cpu_s;
    }
    void take_end(const Watched& w, const Watched& ticker, const Watched& two_thread) {
        closed = true;
        ended = now_s();
        wrapper = w.sched_cpu_s - wrapper0;
        main = w.main_sched_cpu_s - main0;
        tick = ticker.sched_cpu_s - tick0;
        two = two_thread.sched_cpu_s - two0;
    }
};

// A process that only wakes ten times a second, as the runtime's timer
// thread does, for `secs`: what that tick alone costs on this host.
pid_t spawn_ticker(int secs) {
    pid_t pid = fork();
    if (pid == 0) {
        struct timespec tick = {0, 100000000};
        for (int i = 0; i < secs * 10; ++i) nanosleep(&tick, nullptr);
        _exit(0);
    }
    return pid;
}

void* tick_thread(void* arg) {
    int ticks = *static_cast<int*>(arg);
    struct timespec tick = {0, 100000000};
    for (int i = 0; i < ticks; ++i) nanosleep(&tick, nullptr);
    return nullptr;
}

// A process of two threads for `secs`: one wakes ten times a second, the
// other once a second, and neither does anything else.
pid_t spawn_two_thread_floor(int secs) {
    pid_t pid = fork();
    if (pid == 0) {
        static int ticks = secs * 10;
        pthread_t t;
        if (pthread_create(&t, nullptr, tick_thread, &ticks) != 0) _exit(1);
        for (int i = 0; i < secs; ++i) poll(nullptr, 0, 1000);
        pthread_join(t, nullptr);
        _exit(0);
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
    bench_slot::Slot slot;
    if (!slot.open()) {
        state.SkipWithError("can't make the slot");
        return;
    }
    std::string secs = std::to_string(TASK_SECONDS);
    slot.write("job.xml", "<job_desc>\n<task>\n<application>" + sleep +
                              "</application>\n<command_line>" + secs +
                              "</command_line>\n</task>\n</job_desc>\n");

    Watched w, direct, shell, ticker, two_thread;
    IdleWindow window;
    for (auto _ : state) {
        w.started = direct.started = shell.started = ticker.started = two_thread.started = now_s();
        w.pid = spawn({wrapper}, slot.dir);
        direct.pid = spawn({sleep, secs}, slot.dir);
        shell.pid = spawn({"/bin/sh", "-c", sleep + " " + secs + "; exit 0"}, slot.dir);
        ticker.pid = spawn_ticker(TASK_SECONDS);
        two_thread.pid = spawn_two_thread_floor(TASK_SECONDS);
        double deadline = now_s() + TASK_SECONDS + 60;
        while (!(w.done && direct.done && shell.done && ticker.done && two_thread.done) &&
               now_s() < deadline) {
            sample(w);
            sample(direct);
            sample(shell);
            sample(ticker);
            sample(two_thread);
            double t = now_s() - w.started;
            if (!window.open && t >= IDLE_FROM) window.take_start(w, ticker, two_thread);
            if (window.open && !window.closed && t >= IDLE_TO && !w.done)
                window.take_end(w, ticker, two_thread);
            usleep(100000);
        }
    }
    for (Watched* x : {&w, &direct, &shell, &ticker, &two_thread}) {
        if (!x->done && x->pid > 0) {
            kill(x->pid, SIGKILL);
            waitpid(x->pid, nullptr, 0);
        }
    }
    bool finished = std::filesystem::exists(slot.dir + "/kalto_finish_called");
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
    c["wrapper_sched_cpu_pct"] = 100 * w.sched_cpu_s / life;
    c["wrapper_hwm_MiB"] = w.hwm_kib / 1024;
    // Its two threads apart: the driver's (main) and the runtime's timer
    // thread, and what the wrapper costs beyond the bare tick.
    double timer_s = w.sched_cpu_s - w.main_sched_cpu_s;
    c["wrapper_main_sched_cpu_pct"] = 100 * w.main_sched_cpu_s / life;
    c["wrapper_timer_sched_cpu_pct"] = 100 * timer_s / life;
    c["wrapper_above_tick_pct"] = 100 * (w.sched_cpu_s - ticker.sched_cpu_s) / life;
    // The same while only the task's sleep goes on (start-up and end left
    // out): what the goal is about.
    if (window.closed) {
        double span = window.ended - window.started;
        c["idle_window_s"] = span;
        c["idle_wrapper_pct"] = 100 * window.wrapper / span;
        c["idle_main_pct"] = 100 * window.main / span;
        c["idle_timer_pct"] = 100 * (window.wrapper - window.main) / span;
        c["idle_tick_pct"] = 100 * window.tick / span;
        c["idle_above_tick_pct"] = 100 * (window.wrapper - window.tick) / span;
        if (window.tick > 0) c["idle_vs_tick"] = window.wrapper / window.tick;
        c["idle_two_thread_pct"] = 100 * window.two / span;
        if (window.two > 0) c["idle_vs_two_thread"] = window.wrapper / window.two;
    }
    c["sleep_cpu_ms"] = direct.cpu_s * 1e3;
    c["sleep_cpu_pct"] = 100 * direct.cpu_s / life;
    c["sleep_hwm_MiB"] = direct.hwm_kib / 1024;
    c["sh_cpu_ms"] = shell.cpu_s * 1e3;
    c["sh_cpu_pct"] = 100 * shell.cpu_s / life;
    c["sh_hwm_MiB"] = shell.hwm_kib / 1024;
    c["tick_sched_cpu_ms"] = ticker.sched_cpu_s * 1e3;
    c["tick_sched_cpu_pct"] = 100 * ticker.sched_cpu_s / life;
    c["reports"] = slot.reports.load();
}

BENCHMARK(BM_WrapperOverheadSleepingTask)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
