// How fast the wrapper acts on what happens to its job, against what the
// system itself needs for the same thing, measured in the same run.
//
// BM_SupervisionControlLatency: the real kalto_wrapper runs a task that is
// a tree of 10 processes (a shell and 9 sleeps), with a client on the
// channels. Over 20 rounds: the time from the client writing <suspend/>
// until every process of the tree is stopped (state T in /proc), from
// <resume/> until none is, and from <quit/> until all are gone. The floor:
// this program itself sending SIGSTOP to the same tree, until all are
// stopped. The runtime reads the channel ten times a second, so 0 to 0.1 s
// of each figure (0.05 s on the median) is that tick; the client writes at a
// random moment of it.
//
// BM_SupervisionTaskTurnaround: a job of 21 tasks, each this program
// started again and ending at once (it notes the moment it started in a
// file and exits before main). The turnaround is the time between the
// starts of two tasks; the floors are the same program started, waited for
// and started again by this program in a loop, and fork, exec and wait of
// /bin/true.
//
// Counters in milliseconds: *_med_ms and *_max_ms.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_slot.h"

namespace {

using bench_slot::now_s;
using bench_slot::proc_state;

constexpr int ROUNDS = 20;
constexpr int TREE_SIZE = 10;
constexpr char STAMP_ENV[] = "KALTO_BENCH_STAMP";

// Started as a task: note the moment and end before the benchmark library
// looks at the command line.
const bool stamped = [] {
    const char* file = getenv(STAMP_ENV);
    if (!file) return false;
    FILE* f = fopen(file, "a");
    if (f) {
        fprintf(f, "%.9f\n", now_s());
        fclose(f);
    }
    _exit(0);
}();

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double maximum(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void put(benchmark::State& state, const std::string& name, const std::vector<double>& secs) {
    state.counters[name + "_med_ms"] = median(secs) * 1e3;
    state.counters[name + "_max_ms"] = maximum(secs) * 1e3;
}

std::vector<int> pids_in(const std::string& text) {
    std::vector<int> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        if (e > p) out.push_back(atoi(text.substr(p, e - p).c_str()));
        p = e + 1;
    }
    return out;
}

// A client writes at any moment of the runtime's 0.1 s tick; without this
// pause every message would follow the wrapper's last action, and so its
// last tick, by the same short time and wait almost a whole tick.
void random_pause() { usleep(static_cast<useconds_t>(rand() % 100000)); }

template <class P>
bool wait_until(P pred, double timeout = 10) {
    double deadline = now_s() + timeout;
    while (!pred()) {
        if (now_s() > deadline) return false;
        usleep(200);
    }
    return true;
}

bool all_in_state(const std::vector<int>& pids, bool stopped) {
    for (int p : pids) {
        if ((proc_state(p) == 'T') != stopped) return false;
    }
    return true;
}

bool all_gone(const std::vector<int>& pids) {
    for (int p : pids) {
        char s = proc_state(p);
        if (s != 0 && s != 'Z') return false;
    }
    return true;
}

void reap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The task: a shell and 9 sleeps, their ids in "tree".
const char TREE_JOB[] =
    "<job_desc>\n<task>\n<application>/bin/sh</application>\n<command_line>-c 'for i in 1 2 3 "
    "4 5 6 7 8 9; do sleep 1000 &amp; echo $! >> tree; done; echo $$ >> tree; wait'"
    "</command_line>\n</task>\n</job_desc>\n";

void BM_SupervisionControlLatency(benchmark::State& state) {
    std::string wrapper = bench_slot::wrapper_path();
    if (access(wrapper.c_str(), X_OK) != 0) {
        state.SkipWithError(("no wrapper at " + wrapper).c_str());
        return;
    }
    std::vector<double> suspend, resume, quit, floor_stop;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            bench_slot::Slot slot;
            if (!slot.open()) {
                state.SkipWithError("can't make a slot");
                return;
            }
            slot.write("job.xml", TREE_JOB);
            pid_t w = bench_slot::spawn({wrapper}, slot.dir);
            std::vector<int> tree;
            bool ok = wait_until([&] {
                tree = pids_in(slot.read("tree"));
                return static_cast<int>(tree.size()) == TREE_SIZE;
            });
            if (!ok) {
                reap(w);
                state.SkipWithError("the task tree did not start");
                return;
            }
            // The floor: our own SIGSTOP to every process, then SIGCONT.
            double t0 = now_s();
            for (int p : tree) kill(p, SIGSTOP);
            wait_until([&] { return all_in_state(tree, true); });
            floor_stop.push_back(now_s() - t0);
            for (int p : tree) kill(p, SIGCONT);
            wait_until([&] { return all_in_state(tree, false); });

            random_pause();
            t0 = slot.send_control("<suspend/>");
            if (wait_until([&] { return all_in_state(tree, true); })) {
                suspend.push_back(now_s() - t0);
            }
            random_pause();
            t0 = slot.send_control("<resume/>");
            if (wait_until([&] { return all_in_state(tree, false); })) {
                resume.push_back(now_s() - t0);
            }
            random_pause();
            t0 = slot.send_control("<quit/>");
            if (wait_until([&] { return all_gone(tree); }, 20)) quit.push_back(now_s() - t0);
            waitpid(w, nullptr, 0);
        }
    }
    put(state, "suspend", suspend);
    put(state, "resume", resume);
    put(state, "quit", quit);
    put(state, "floor_sigstop", floor_stop);
}

// Differences between consecutive stamps in `text`.
std::vector<double> gaps(const std::string& text) {
    std::vector<double> t;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        if (e > p) t.push_back(strtod(text.substr(p, e - p).c_str(), nullptr));
        p = e + 1;
    }
    std::vector<double> out;
    for (size_t i = 1; i < t.size(); ++i) out.push_back(t[i] - t[i - 1]);
    return out;
}

void BM_SupervisionTaskTurnaround(benchmark::State& state) {
    std::string wrapper = bench_slot::wrapper_path();
    std::string self = bench_slot::self_path();
    if (access(wrapper.c_str(), X_OK) != 0) {
        state.SkipWithError(("no wrapper at " + wrapper).c_str());
        return;
    }
    std::vector<double> turnaround, floor, floor_true;
    for (auto _ : state) {
        bench_slot::Slot slot;
        if (!slot.open()) {
            state.SkipWithError("can't make a slot");
            return;
        }
        std::string job = "<job_desc>\n";
        for (int i = 0; i <= ROUNDS; ++i) {
            job += "<task><application>" + self + "</application><setenv>" + STAMP_ENV +
                   "=stamps</setenv></task>\n";
        }
        slot.write("job.xml", job + "</job_desc>\n");
        pid_t w = bench_slot::spawn({wrapper}, slot.dir);
        waitpid(w, nullptr, 0);
        turnaround = gaps(slot.read("stamps"));

        // The floor: the same program started and waited for, in a loop.
        std::string env = std::string(STAMP_ENV) + "=" + slot.dir + "/floor";
        for (int i = 0; i <= ROUNDS; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                char* argv[] = {self.data(), nullptr};
                char* envp[] = {env.data(), nullptr};
                execve(self.c_str(), argv, envp);
                _exit(127);
            }
            waitpid(pid, nullptr, 0);
        }
        floor = gaps(slot.read("floor"));
        // And the bare cost of a process: fork, exec and wait of true.
        for (int i = 0; i < ROUNDS; ++i) {
            double t0 = now_s();
            waitpid(bench_slot::spawn({"/bin/true"}, slot.dir), nullptr, 0);
            floor_true.push_back(now_s() - t0);
        }
    }
    if (static_cast<int>(turnaround.size()) != ROUNDS) {
        state.SkipWithError("the tasks did not all run");
        return;
    }
    put(state, "turnaround", turnaround);
    put(state, "floor_restart_self", floor);
    put(state, "floor_fork_exec_wait_true", floor_true);
}

}  // namespace

BENCHMARK(BM_SupervisionControlLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SupervisionTaskTurnaround)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
