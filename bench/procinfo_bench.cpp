// Process-tree accounting against the process listing read from a pipe.
//
// Every benchmark runs twice: on the host as it is (/0) and with 500 extra
// sleeping processes that are not part of the measured tree (/500). The
// measured tree is 50 sleeping processes (a root, 7 children, 6 children
// each). BM_ProcTreeCpuTime times process_tree_cpu_time and, in the same
// run, the same figure computed from a "ps" pipe; its counters give both
// per-call costs, their ratio, the figures themselves, the host's process
// count and, for /500, how much the cost grew against /0.
// BM_ProcTreeReaderKept times the tree read again through a reader that
// keeps its files open against the same reading done afresh;
// BM_ProcTreeReaderFloor times it on tasks of 10, 100 and 1,000 processes
// against reading the same files through descriptors opened beforehand.
//
// Every process started here dies with its parent and is killed and reaped
// before the benchmark ends.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/proc_control.h"
#include "lib/procinfo.h"

namespace {

const int TREE_FANOUT[] = {7, 6};  // 1 + 7 + 7 * 6 = 50 processes
const int TREE_SIZE = 50;
const int EXTRA_PROCESSES = 500;

int host_process_count() {
    int n = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* de = readdir(d)) {
            if (de->d_name[0] >= '0' && de->d_name[0] <= '9') ++n;
        }
        closedir(d);
    }
    return n;
}

// In a forked child: dies with its parent, or at once if that is gone.
void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
}

[[noreturn]] void tree_node(int level, int ready_fd) {
    if (level < 2) {
        for (int i = 0; i < TREE_FANOUT[level]; ++i) {
            pid_t me = getpid();
            pid_t c = fork();
            if (c == 0) {
                die_with_parent(me);
                tree_node(level + 1, ready_fd);
            }
        }
    }
    if (write(ready_fd, "x", 1) != 1) _exit(1);
    for (;;) pause();
}

// A group of sleeping processes in a process group of their own: either
// the measured tree or a flat set of unrelated processes.
class ProcessGroup {
  public:
    // tree: the 50-process tree; otherwise `count` flat children of a holder.
    ProcessGroup(bool tree, int count) {
        int fds[2];
        if (pipe(fds)) return;
        pid_t me = getpid();
        pid_t leader = fork();
        if (leader == 0) {
            close(fds[0]);
            setpgid(0, 0);
            die_with_parent(me);
            if (tree) tree_node(0, fds[1]);
            for (int i = 0; i < count; ++i) {
                pid_t holder = getpid();
                if (fork() == 0) {
                    die_with_parent(holder);
                    if (write(fds[1], "x", 1) != 1) _exit(1);
                    for (;;) pause();
                }
            }
            for (;;) pause();
        }
        close(fds[1]);
        if (leader < 0) {
            close(fds[0]);
            return;
        }
        setpgid(leader, leader);  // both sides set it, so there is no race
        leader_ = leader;
        int want = tree ? TREE_SIZE : count;
        int got = 0;
        char buf[512];
        while (got < want) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) break;
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got += static_cast<int>(n);
        }
        close(fds[0]);
        ready_ = got == want;
    }
    ~ProcessGroup() {
        if (leader_ <= 0) return;
        int before = host_process_count();
        kill(-leader_, SIGKILL);
        int status;
        waitpid(leader_, &status, 0);
        // The group's other members are reaped by the system; wait for that
        // so the next run sees the host as it was.
        for (int i = 0; i < 500 && host_process_count() > before - size_; ++i) usleep(10000);
    }
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;

    bool ready() const { return ready_; }
    int leader() const { return leader_; }
    void set_size(int n) { size_ = n; }

  private:
    pid_t leader_ = -1;
    bool ready_ = false;
    int size_ = 0;
};

// The measured tree, and the unrelated processes when a run asks for them.
class World {
  public:
    static World& get() {
        static World w;
        return w;
    }
    // Returns false when the processes could not be started.
    bool ensure(int extra) {
        if (!tree_) {
            tree_ = std::make_unique<ProcessGroup>(true, 0);
            tree_->set_size(TREE_SIZE);
        }
        if (extra == 0) {
            extra_.reset();
        } else if (!extra_) {
            extra_ = std::make_unique<ProcessGroup>(false, extra);
            extra_->set_size(extra + 1);
        }
        return tree_->ready() && (!extra_ || extra_->ready());
    }
    int root() const { return tree_->leader(); }

  private:
    World() = default;
    ~World() {
        extra_.reset();
        tree_.reset();
    }
    std::unique_ptr<ProcessGroup> tree_, extra_;
};

// Seconds of a listing's TIME column: [[DD-]HH:]MM:SS.
double parse_ps_time(const char* s) {
    double days = 0;
    if (const char* dash = strchr(s, '-')) {
        days = atof(s);
        s = dash + 1;
    }
    double total = 0;
    for (const char* p = s; *p;) {
        char* end;
        total = total * 60 + strtod(p, &end);
        if (*end != ':') break;
        p = end + 1;
    }
    return days * 86400 + total;
}

// The baseline: CPU seconds of the tree below `root` computed from a pipe
// reading the host's process listing. -1 when the listing can't be read.
double ps_tree_cpu_time(int root) {
    std::unique_ptr<FILE, int (*)(FILE*)> ps(
        popen("ps -axo pid,ppid,rss,vsz,majflt,pri,time,comm", "r"), pclose);
    if (!ps) return -1;
    char line[1024];
    if (!fgets(line, sizeof line, ps.get())) return -1;  // header
    std::map<int, std::pair<int, double>> procs;         // pid -> parent, cpu
    while (fgets(line, sizeof line, ps.get())) {
        int pid, ppid, pri;
        long rss, vsz, majflt;
        char time[64];
        if (sscanf(line, "%d %d %ld %ld %ld %d %63s", &pid, &ppid, &rss, &vsz, &majflt, &pri,
                   time) != 7) {
            continue;
        }
        procs.emplace(pid, std::make_pair(ppid, parse_ps_time(time)));
    }
    std::map<int, std::vector<int>> children;
    for (const auto& [pid, info] : procs) children[info.first].push_back(pid);
    if (!procs.count(root)) return 0;
    double total = 0;
    std::vector<int> todo{root};
    while (!todo.empty()) {
        int p = todo.back();
        todo.pop_back();
        total += procs[p].second;
        for (int c : children[p]) {
            if (c != p) todo.push_back(c);
        }
    }
    return total;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::map<int64_t, double> tree_cost_by_extra;

void BM_ProcTreeCpuTime(benchmark::State& state) {
    World& w = World::get();
    if (!w.ensure(static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not start the processes");
        return;
    }
    double cpu = 0;
    double start = now_seconds();
    for (auto _ : state) {
        cpu = process_tree_cpu_time(w.root());
        benchmark::DoNotOptimize(cpu);
    }
    double tree_cost = (now_seconds() - start) / static_cast<double>(state.iterations());

    const int ps_runs = 5;
    double ps_cpu = 0;
    double ps_start = now_seconds();
    for (int i = 0; i < ps_runs; ++i) ps_cpu = ps_tree_cpu_time(w.root());
    double ps_cost = (now_seconds() - ps_start) / ps_runs;

    tree_cost_by_extra[state.range(0)] = tree_cost;
    state.counters["host_procs"] = host_process_count();
    state.counters["tree_us"] = tree_cost * 1e6;
    state.counters["ps_us"] = ps_cost * 1e6;
    state.counters["ps_over_tree"] = ps_cost / tree_cost;
    state.counters["cpu_tree"] = cpu;
    state.counters["cpu_ps"] = ps_cpu;
    if (state.range(0) != 0 && tree_cost_by_extra.count(0)) {
        state.counters["growth_vs_0"] = tree_cost / tree_cost_by_extra[0];
    }
}

// The wrapper's once-a-second reading of its job: descendants_cpu_time
// through a ProcTreeReader that keeps the tree's files open, against the
// same figure read afresh (open, read, close) in the same run.
void BM_ProcTreeReaderKept(benchmark::State& state) {
    World& w = World::get();
    if (!w.ensure(static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not start the processes");
        return;
    }
    ProcTreeReader reader;
    double cpu = descendants_cpu_time(w.root(), reader);
    double start = now_seconds();
    for (auto _ : state) {
        cpu = descendants_cpu_time(w.root(), reader);
        benchmark::DoNotOptimize(cpu);
    }
    double kept_cost = (now_seconds() - start) / static_cast<double>(state.iterations());

    const int fresh_runs = 200;
    double fresh_cpu = 0;
    double fresh_start = now_seconds();
    for (int i = 0; i < fresh_runs; ++i) fresh_cpu = descendants_cpu_time(w.root());
    double fresh_cost = (now_seconds() - fresh_start) / fresh_runs;

    state.counters["kept_us"] = kept_cost * 1e6;
    state.counters["fresh_us"] = fresh_cost * 1e6;
    state.counters["fresh_over_kept"] = fresh_cost / kept_cost;
    state.counters["kept_files"] = static_cast<double>(reader.kept_files());
    state.counters["cpu_kept"] = cpu;
    state.counters["cpu_fresh"] = fresh_cpu;
}

// The floor a tree reader can reach: every file it needs (each process's
// stat file and children list) opened once beforehand and read by position,
// nothing else. Returns the bytes read (so nothing is optimised away).
struct PreadFloor {
    std::vector<int> fds;
    explicit PreadFloor(const std::vector<int>& pids) {
        for (int pid : pids) {
            std::string dir = "/proc/" + std::to_string(pid);
            fds.push_back(open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
            fds.push_back(open((dir + "/task/" + std::to_string(pid) + "/children").c_str(),
                               O_RDONLY | O_CLOEXEC));
        }
    }
    ~PreadFloor() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    size_t read_all() {
        char buf[4096];
        size_t total = 0;
        for (int fd : fds) {
            ssize_t n = pread(fd, buf, sizeof buf, 0);
            if (n > 0) total += static_cast<size_t>(n);
        }
        return total;
    }
};

// The leader of `g` and its children.
std::vector<int> group_members(const ProcessGroup& g) {
    std::vector<int> pids{g.leader()};
    ProcMap pm;
    if (procinfo_setup_tree(g.leader(), pm) == 0) {
        for (const auto& [id, p] : pm) {
            if (id != g.leader()) pids.push_back(id);
        }
    }
    return pids;
}

// The wrapper's reading of a task of 10, 100 or 1,000 processes through a
// ProcTreeReader, against the pread floor over the same files in the same
// run; and what the sampling cadence makes of it: the share of one core
// the readings take when the figure is asked for once a second
// (TreeSampleCadence's defaults), against the 0.2 % target.
void BM_ProcTreeReaderFloor(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    ProcessGroup group(false, n - 1);
    group.set_size(n);
    if (!group.ready()) {
        state.SkipWithError("could not start the processes");
        return;
    }
    std::vector<int> pids = group_members(group);
    ProcTreeReader reader;
    ProcMap pm;
    reader.setup_tree(group.leader(), pm);
    double start = now_seconds();
    for (auto _ : state) {
        reader.setup_tree(group.leader(), pm);
        benchmark::DoNotOptimize(pm.size());
    }
    double reader_cost = (now_seconds() - start) / static_cast<double>(state.iterations());

    PreadFloor floor(pids);
    const int floor_runs = std::max<int>(20, static_cast<int>(state.iterations()));
    size_t bytes = 0;
    double floor_start = now_seconds();
    for (int i = 0; i < floor_runs; ++i) bytes += floor.read_all();
    benchmark::DoNotOptimize(bytes);
    double floor_cost = (now_seconds() - floor_start) / floor_runs;

    // Asked once a second: a reading every ceil(cost / share) seconds,
    // within 1 and 10.
    TreeSampleCadence cadence;
    double t = 0;
    int readings = 0;
    for (int poll = 0; poll < 100; ++poll, t += 1.0) {
        if (!cadence.due(t)) continue;
        cadence.sampled(t, reader_cost);
        ++readings;
    }
    state.counters["processes"] = static_cast<double>(pm.size());
    state.counters["kept_files"] = static_cast<double>(reader.kept_files());
    state.counters["reader_us"] = reader_cost * 1e6;
    state.counters["floor_us"] = floor_cost * 1e6;
    state.counters["reader_over_floor"] = reader_cost / floor_cost;
    state.counters["every_s"] = 100.0 / readings;
    state.counters["core_pct"] = 100.0 * reader_cost * readings / 100.0;
    state.counters["core_pct_target"] = 0.2;
}

void BM_ProcPsPipe(benchmark::State& state) {
    World& w = World::get();
    if (!w.ensure(static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not start the processes");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(ps_tree_cpu_time(w.root()));
    state.counters["host_procs"] = host_process_count();
}

void BM_ProcGetDescendants(benchmark::State& state) {
    World& w = World::get();
    if (!w.ensure(static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not start the processes");
        return;
    }
    std::vector<int> pids;
    for (auto _ : state) {
        get_descendants(w.root(), pids);
        benchmark::DoNotOptimize(pids.data());
    }
    state.counters["descendants"] = static_cast<double>(pids.size());
    state.counters["host_procs"] = host_process_count();
}

void BM_ProcSetupFull(benchmark::State& state) {
    World& w = World::get();
    if (!w.ensure(static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not start the processes");
        return;
    }
    ProcMap pm;
    for (auto _ : state) {
        procinfo_setup(pm);
        benchmark::DoNotOptimize(pm.size());
    }
    state.counters["processes"] = static_cast<double>(pm.size());
    state.counters["host_procs"] = host_process_count();
}

}  // namespace

BENCHMARK(BM_ProcTreeCpuTime)
    ->ArgName("extra")
    ->Arg(0)
    ->Arg(EXTRA_PROCESSES)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcTreeReaderKept)
    ->ArgName("extra")
    ->Arg(0)
    ->Arg(EXTRA_PROCESSES)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcTreeReaderFloor)
    ->ArgName("procs")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcPsPipe)
    ->ArgName("extra")
    ->Arg(0)
    ->Arg(EXTRA_PROCESSES)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcGetDescendants)
    ->ArgName("extra")
    ->Arg(0)
    ->Arg(EXTRA_PROCESSES)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcSetupFull)
    ->ArgName("extra")
    ->Arg(0)
    ->Arg(EXTRA_PROCESSES)
    ->Unit(benchmark::kMicrosecond);
