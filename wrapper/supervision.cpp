// Reaping, waiting for events, and stopping and ending the job's processes.

#include "wrapper/supervision.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/kalto_api.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/proc_control.h"
#include "lib/procinfo.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "wrapper/messages.h"

namespace wrapper {

namespace {

// The self-pipe SIGCHLD is noted in: the read end wait_for_event watches,
// the write end the handler writes to; -1 when there is none.
int child_signal_fd = -1;
int child_signal_write_fd = -1;

// Any thread may take the signal; one byte wakes the main thread's wait.
// A full pipe already holds a wake-up.
void note_child_signal(int) {
    int saved = errno;
    char one = 1;
    ssize_t n = write(child_signal_write_fd, &one, 1);
    (void)n;
    errno = saved;
}

// How long a wait lasts at most when no descriptor tells of ended children,
// and how often end_job_processes looks for newcomers to signal.
constexpr double LOOK_PERIOD = 0.1;

// Reads whatever is ready on a non-blocking descriptor, so that it waits
// for the next event.
void drain(int fd) {
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// ---- Whose processes are whose ----

// The task or daemon a process of the job belongs to, by the number
// note_task_started or note_daemon_started gave it.
struct Owner {
    enum class Kind : char { NOBODY, TASK, DAEMON } kind = Kind::NOBODY;
    int serial = 0;
    bool operator==(const Owner&) const = default;
};

struct Seen {
    unsigned long long start_time;
    Owner owner;
};

// The task running now, as note_task_started was told of it.
struct RunningTask {
    pid_t pid = 0;                 // 0: none
    unsigned long long start = 0;  // clock ticks since boot; 0 when unknown
    int serial = 0;
    bool reaped = false;  // its wait status is taken
};

// What supervision knows of the job; reset_supervision starts it afresh.
struct SupervisionState {
    // Read once a second for as long as the job runs: the files stay open.
    ProcTreeReader reader;
    // Every process of the job the last reading found, with its owner.
    std::unordered_map<int, Seen> seen;
    RunningTask task;
    // The daemons not yet reaped: pid -> serial.
    std::unordered_map<int, int> daemons;
    int next_serial = 1;
    // Wait statuses of the task and the daemons reaped and not yet handed
    // out by reap_children, in the order reaped.
    std::vector<ReapedChild> reaped;
    // What the record holds now, and whether a record of ours is in place.
    std::vector<std::pair<int, unsigned long long>> recorded;
    bool record_in_place = false;
    bool record_failure_told = false;
    bool table_failure_told = false;
    // When the once-a-second figure reads the tree again, and what it read
    // last (job_cpu_time_sampled).
    TreeSampleCadence cadence;
    double sampled_cpu = 0;
};

std::unique_ptr<SupervisionState> state;

SupervisionState& sv() {
    if (!state) state = std::make_unique<SupervisionState>();
    return *state;
}

// The record is kept at all (from start_supervision on, for the process).
bool record_kept = false;

// The owner of a child of the wrapper and of all that lies below it.
Owner owner_of_top(int pid, const PROCINFO& p) {
    SupervisionState& st = sv();
    auto d = st.daemons.find(pid);
    if (d != st.daemons.end()) return {Owner::Kind::DAEMON, d->second};
    if (st.task.pid > 0 && st.task.pid == pid && !st.task.reaped) {
        return {Owner::Kind::TASK, st.task.serial};
    }
    // Handed back to us: whose it was when we saw it last.
    auto s = st.seen.find(pid);
    if (s != st.seen.end() && s->second.start_time == p.start_time) return s->second.owner;
    // Never seen: the running task's, if it can be (it started later).
    if (st.task.pid > 0 && p.start_time >= st.task.start) {
        return {Owner::Kind::TASK, st.task.serial};
    }
    return {};
}

double cpu_of(const struct rusage& ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reaps every ended child of the wrapper, without blocking, and keeps the
// wait status of the running task and of the daemons for reap_children.
// Any other child is a process the job left behind, whose CPU time the
// system then adds to the wrapper's account of reaped children.
void reap_ended_children() {
    SupervisionState& st = sv();
    for (;;) {
        int status = 0;
        struct rusage ru = {};
        pid_t pid = wait4(-1, &status, WNOHANG, &ru);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        if (pid == st.task.pid && !st.task.reaped) {
            st.task.reaped = true;
        } else if (!st.daemons.erase(pid)) {
            continue;
        }
        st.reaped.push_back({pid, status, cpu_of(ru)});
    }
}

// Writes `entries` as the record, under the temporary name first. False,
// after one line the first time, when it can't.
bool write_record(const std::vector<std::pair<int, unsigned long long>>& entries) {
    std::string text;
    text.reserve(std::min(entries.size(), PROCESS_RECORD_MAX_ENTRIES) * 20);
    size_t n = 0;
    for (const auto& [pid, start] : entries) {
        if (n++ == PROCESS_RECORD_MAX_ENTRIES) break;
        text += std::to_string(pid);
        text += ' ';
        text += std::to_string(start);
        text += '\n';
    }
    FdGuard fd(create_slot_file(PROCESS_RECORD_TEMP_FILE, 0644));
    bool ok = fd.get() >= 0 && write_all(fd.get(), text.data(), text.size());
    ok = fd.close() && ok;
    // No retries here: the next reading tries again a second later.
    if (ok && rename(PROCESS_RECORD_TEMP_FILE, PROCESS_RECORD_FILE) == 0) return true;
    int err = errno;
    unlink(PROCESS_RECORD_TEMP_FILE);
    if (!sv().record_failure_told) {
        sv().record_failure_told = true;
        fprintf(stderr, "%s wrapper: can't write %s: %s\n", msg_prefix(), PROCESS_RECORD_FILE,
                strerror(err));
    }
    return false;
}

void remove_record() {
    if (unlink(PROCESS_RECORD_FILE) == 0 || errno == ENOENT) {
        sv().record_in_place = false;
        sv().recorded.clear();
    }
}

// Brings the record in line with `live` (ascending by id).
void update_record(const std::vector<std::pair<int, unsigned long long>>& live) {
    // A record of processes that have all ended is only out of date (a
    // restart passes over them); it is removed when the job's end finds
    // nothing left (end_job_processes). Removing it between tasks would free
    // space on a full disk under the checkpoint's feet.
    if (!record_kept || live.empty()) return;
    SupervisionState& st = sv();
    if (st.record_in_place && live == st.recorded) return;
    if (write_record(live)) {
        st.recorded = live;
        st.record_in_place = true;
    }
}

// Whether a reading of the job's tree brings the record up to date.
enum class RecordUpdate {
    UPDATE,  // the once-a-second reading (job_cpu_time)
    LEAVE,   // a look while ending processes
};

// Learns from `pm`, the wrapper's tree as just read, which processes the
// job has and whose they are, and updates the record as `record` says.
// Leaves every record of `pm` not `visited`.
void observe(ProcMap& pm, RecordUpdate record) {
    pid_t self = getpid();
    auto root = pm.find(self);
    if (root == pm.end()) return;
    std::unordered_map<int, Seen> now;
    std::vector<std::pair<int, unsigned long long>> live;
    root->second.visited = true;
    for (int c : root->second.children) {
        auto it = pm.find(c);
        if (it == pm.end() || it->second.visited) continue;
        Owner o = owner_of_top(c, it->second);
        auto take = [&](int id, PROCINFO& p) {
            now[id] = {p.start_time, o};
            live.emplace_back(id, p.start_time);
        };
        it->second.visited = true;
        take(c, it->second);
        procinfo_walk_descendants(pm, it->second, take);
    }
    for (auto& entry : pm) entry.second.visited = false;
    sv().seen.swap(now);
    if (record == RecordUpdate::UPDATE) {
        std::sort(live.begin(), live.end());
        update_record(live);
    }
}

// Reads the wrapper's tree into `pm` and learns from it (observe). Returns
// the reading's result; the first failure is told once.
int read_job_tree(ProcMap& pm, RecordUpdate record) {
    SupervisionState& st = sv();
    int r = st.reader.setup_tree(getpid(), pm);
    if (r) {
        if (!st.table_failure_told) {
            st.table_failure_told = true;
            fprintf(stderr,
                    "%s wrapper: the process table can't be read; CPU time is counted from "
                    "ended processes only, and the job's processes are not recorded\n",
                    msg_prefix());
        }
        return r;
    }
    observe(pm, record);
    return 0;
}

// The job's CPU time from a reading's result and map.
double cpu_from_reading(int read_result, ProcMap& pm) {
    if (read_result || pm.find(getpid()) == pm.end()) return reaped_children_cpu_time();
    return descendants_cpu_time_in(pm, getpid());
}

// ---- Ending sets of processes ----

// One process to end, as a reading found it.
struct Leaving {
    int pid;
    unsigned long long start_time;
    std::string name;
    bool zombie = false;  // ended, waiting for its parent to reap it
};

// "123 (worker), 124 (worker)", the first 20 of `ps`, then "and N more".
std::string name_list(const std::vector<Leaving>& ps) {
    constexpr size_t SHOWN = 20;
    std::string out;
    for (size_t i = 0; i < ps.size() && i < SHOWN; ++i) {
        if (i) out += ", ";
        out += std::to_string(ps[i].pid) + " (" + printable(ps[i].name, 64) + ")";
    }
    if (ps.size() > SHOWN) out += string_printf(" and %zu more", ps.size() - SHOWN);
    return out;
}

std::string processes(size_t n) { return string_printf("%zu process%s", n, n == 1 ? "" : "es"); }

// How an end went.
struct EndOutcome {
    std::vector<Leaving> ended;  // everything that got the end signal, in order
    bool gone = true;            // none is left
    bool killed = false;         // some got SIGKILL
    double grace_used = 0;       // seconds from SIGTERM until all were gone, or the grace
};

// The two phases of an end: the grace after SIGTERM, then SIGKILL.
enum class EndPhase { GRACE, KILL };

// Ends a set of processes that `find` lists afresh at every look, so that
// one forked meanwhile is ended too: SIGTERM and SIGCONT (a stopped process
// acts on nothing else) to each the first time it is listed, up to `grace`
// seconds for all of them to be gone, then SIGKILL to whatever is listed,
// each SIGKILL with a line, until nothing is or KILL_WAIT_SECONDS have
// passed. Every look first reaps the wrapper's ended children. What `find`
// lists as a zombie is waited for (it is gone once its parent, or the
// wrapper in its place, has reaped it) but not signalled.
EndOutcome end_processes(double grace, const std::function<std::vector<Leaving>()>& find) {
    EndOutcome out;
    std::map<int, ProcessHandle> held;
    std::set<std::pair<int, unsigned long long>> killed;
    double start = dtime();
    // One look: signals what is new (and, in the kill phase, everything
    // with SIGKILL); false when nothing is left.
    auto look = [&](EndPhase phase) {
        reap_ended_children();
        std::vector<Leaving> now = find();
        std::vector<Leaving> to_kill;
        bool any = false;
        for (Leaving& p : now) {
            any = true;
            if (p.zombie) continue;
            auto it = held.find(p.pid);
            if (it == held.end() || !it->second.alive()) {
                ProcessHandle h;
                // Gone since the listing, or not the process listed.
                if (!h.open(p.pid, p.start_time)) continue;
                it = held.insert_or_assign(p.pid, std::move(h)).first;
                it->second.signal(SIGTERM);
                it->second.signal(SIGCONT);
                out.ended.push_back(p);
            }
            if (phase == EndPhase::KILL) {
                if (killed.insert({p.pid, p.start_time}).second) to_kill.push_back(p);
                it->second.signal(SIGKILL);
            }
        }
        if (!to_kill.empty()) {
            out.killed = true;
            fprintf(stderr, "%s wrapper: SIGKILL after the %g s grace to %s: %s\n", msg_prefix(),
                    grace, processes(to_kill.size()).c_str(), name_list(to_kill).c_str());
        }
        return any;
    };
    double deadline = start + grace;
    for (;;) {
        if (!look(EndPhase::GRACE)) {
            out.grace_used = dtime() - start;
            return out;
        }
        double left = deadline - dtime();
        if (left <= 0) break;
        wait_for_event(left < LOOK_PERIOD ? left : LOOK_PERIOD);
    }
    out.grace_used = grace;
    deadline = dtime() + KILL_WAIT_SECONDS;
    while (look(EndPhase::KILL)) {
        double left = deadline - dtime();
        if (left <= 0) {
            out.gone = false;
            return out;
        }
        wait_for_event(left < LOOK_PERIOD ? left : LOOK_PERIOD);
    }
    return out;
}

// The processes of a reading of the job's tree that `owned` selects,
// zombies marked.
std::vector<Leaving> job_processes_where(const std::function<bool(const Seen&)>& owned) {
    std::vector<Leaving> out;
    ProcMap pm;
    if (read_job_tree(pm, RecordUpdate::LEAVE)) return out;
    for (const auto& [pid, s] : sv().seen) {
        if (!owned(s)) continue;
        auto it = pm.find(pid);
        if (it == pm.end()) continue;
        bool zombie = it->second.state == 'Z' || it->second.state == 'X';
        out.push_back({pid, s.start_time, it->second.command, zombie});
    }
    std::sort(out.begin(), out.end(),
              [](const Leaving& a, const Leaving& b) { return a.pid < b.pid; });
    return out;
}

// ---- The record an earlier run left ----

// The processes the record text `text` lists, as "PID START" lines;
// anything else is passed over.
std::vector<std::pair<int, unsigned long long>> parse_record(const std::string& text) {
    std::vector<std::pair<int, unsigned long long>> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) break;  // a cut last line says nothing sure
        const char* b = text.data() + p;
        const char* end = text.data() + e;
        const char* sp = static_cast<const char*>(memchr(b, ' ', static_cast<size_t>(end - b)));
        int pid = 0;
        unsigned long long start = 0;
        if (sp && b < sp && sp + 1 < end) {
            auto r1 = std::from_chars(b, sp, pid);
            auto r2 = std::from_chars(sp + 1, end, start);
            if (r1.ec == std::errc() && r1.ptr == sp && r2.ec == std::errc() && r2.ptr == end) {
                out.emplace_back(pid, start);
            }
        }
        p = e + 1;
    }
    return out;
}

// The calling process and its ancestors, up to process 1.
std::unordered_set<int> self_and_ancestors() {
    std::unordered_set<int> out;
    int pid = getpid();
    out.insert(pid);
    out.insert(getppid());
    for (int steps = 0; pid > 1 && steps < 4096; ++steps) {
        PROCINFO pi;
        if (procinfo_read(pid, pi) != 0) break;
        pid = pi.parent_id;
        out.insert(pid);
    }
    return out;
}

// Reads the record an earlier run left, at most PROCESS_RECORD_MAX_BYTES
// of it (after a line when it holds more). False when there is none to
// read, after a line when it is there but can't be read.
bool read_earlier_record(std::string& text) {
    FdGuard fd(open_slot_file_read(PROCESS_RECORD_FILE));
    if (fd.get() < 0) {
        if (errno != ENOENT) {
            fprintf(stderr, "%s wrapper: can't read %s: %s; passed over\n", msg_prefix(),
                    PROCESS_RECORD_FILE, strerror(errno));
        }
        return false;
    }
    char buf[65536];
    for (;;) {
        size_t room = PROCESS_RECORD_MAX_BYTES + 1 - text.size();
        if (room == 0) break;
        ssize_t n = read(fd.get(), buf, std::min(sizeof buf, room));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    fd.reset();
    if (text.size() > PROCESS_RECORD_MAX_BYTES) {
        text.resize(PROCESS_RECORD_MAX_BYTES);
        fprintf(stderr, "%s wrapper: %s is over %zu bytes; only its start is read\n", msg_prefix(),
                PROCESS_RECORD_FILE, PROCESS_RECORD_MAX_BYTES);
    }
    return true;
}

}  // namespace

void start_supervision() {
    // Orphans of the job come back to us rather than to the system: they
    // stay countable, stoppable and killable.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    record_kept = true;
    if (child_signal_fd >= 0) return;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    child_signal_write_fd = fds[1];
    child_signal_fd = fds[0];
    struct sigaction sa = {};
    sa.sa_handler = note_child_signal;
    sigemptyset(&sa.sa_mask);
    // Not SA_NOCLDSTOP: a task stopped by someone else is worth a look too.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
}

void wait_for_event(double timeout) {
    if (!(timeout > 0)) return;
    int status_fd = kalto_status_change_fd();
    struct pollfd fds[2];
    nfds_t n = 0;
    if (child_signal_fd >= 0) fds[n++] = {child_signal_fd, POLLIN, 0};
    if (status_fd >= 0) fds[n++] = {status_fd, POLLIN, 0};
    if (child_signal_fd < 0 && timeout > LOOK_PERIOD) timeout = LOOK_PERIOD;
    // The runtime's interval timer does not wake us: start_runtime holds
    // SIGALRM back on this thread for good.
    double deadline = dtime() + timeout;
    for (;;) {
        double left = deadline - dtime();
        if (left <= 0) return;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(left);
        ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
        int r = ppoll(fds, n, &ts, nullptr);
        if (r > 0) break;
        if (r == 0 || errno != EINTR) return;
    }
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents & POLLIN) drain(fds[i].fd);
    }
}

std::vector<ReapedChild> reap_children() {
    reap_ended_children();
    std::vector<ReapedChild> out;
    out.swap(sv().reaped);
    return out;
}

double job_cpu_time() {
    ProcMap pm;
    int r = read_job_tree(pm, RecordUpdate::UPDATE);
    return cpu_from_reading(r, pm);
}

double job_cpu_time_sampled() {
    SupervisionState& st = sv();
    double now = dtime();
    if (!st.cadence.due(now)) return st.sampled_cpu;
    st.sampled_cpu = job_cpu_time();
    st.cadence.sampled(now, st.reader.last_cost());
    return st.sampled_cpu;
}

double job_cpu_time_at(const char* proc_root) {
    ProcTreeReader reader(proc_root);
    ProcMap pm;
    int r = reader.setup_tree(getpid(), pm);
    return cpu_from_reading(r, pm);
}

void note_task_started(pid_t pid) {
    SupervisionState& st = sv();
    PROCINFO pi;
    // Without the table every process never seen counts as the task's.
    st.task = {pid, procinfo_read(pid, pi) == 0 ? pi.start_time : 0, st.next_serial++, false};
    // A new task's first figures are read, not carried over.
    st.cadence.reset();
}

void note_daemon_started(pid_t pid) {
    SupervisionState& st = sv();
    st.daemons[pid] = st.next_serial++;
}

void end_task_leftovers(pid_t task_pid, const std::string& label, double grace) {
    SupervisionState& st = sv();
    if (task_pid <= 0 || st.task.pid != task_pid) return;
    Owner mine = {Owner::Kind::TASK, st.task.serial};
    auto find = [mine] {
        return job_processes_where([mine](const Seen& s) { return s.owner == mine; });
    };
    if (find().empty()) {
        st.task = {};
        return;
    }
    double cpu_before = job_cpu_time();
    EndOutcome out = end_processes(grace, find);
    double cpu_used = job_cpu_time() - cpu_before;
    // From here on no process counts as this task's.
    st.task = {};
    if (out.ended.empty()) return;
    fprintf(stderr,
            "%s wrapper: %s left %s running: %s; ended%s (%.2f s of the %g s grace, %.2f s CPU)\n",
            msg_prefix(), label.c_str(), processes(out.ended.size()).c_str(),
            name_list(out.ended).c_str(), out.gone ? "" : ", some still there after SIGKILL",
            out.grace_used, grace, cpu_used < 0 ? 0.0 : cpu_used);
}

void end_earlier_run_processes(double grace) {
    std::string text;
    if (!read_earlier_record(text)) return;
    std::unordered_set<int> ours = self_and_ancestors();
    PROCINFO me;
    bool know_me = procinfo_read(getpid(), me) == 0;
    std::vector<Leaving> listed;
    std::set<int> taken;
    for (const auto& [pid, start] : parse_record(text)) {
        if (pid <= 1 || ours.count(pid) || !taken.insert(pid).second) continue;
        PROCINFO pi;
        if (procinfo_read(pid, pi) != 0 || pi.start_time != start || pi.state == 'Z') continue;
        // A process of an earlier run started before this one did.
        if (know_me && pi.start_time > me.start_time) continue;
        listed.push_back({pid, start, pi.command});
        if (listed.size() >= PROCESS_RECORD_MAX_ENTRIES) break;
    }
    if (listed.empty()) {
        remove_record();
        return;
    }
    auto find = [&listed] {
        std::vector<Leaving> out;
        for (const Leaving& p : listed) {
            PROCINFO pi;
            if (procinfo_read(p.pid, pi) == 0 && pi.start_time == p.start_time && pi.state != 'Z' &&
                pi.state != 'X') {
                out.push_back(p);
            }
        }
        return out;
    };
    EndOutcome out = end_processes(grace, find);
    if (!out.ended.empty()) {
        fprintf(stderr,
                "%s wrapper: %s of an earlier run of the wrapper %s still running: %s; ended%s "
                "(%.2f s of the %g s grace)\n",
                msg_prefix(), processes(out.ended.size()).c_str(),
                out.ended.size() == 1 ? "was" : "were", name_list(out.ended).c_str(),
                out.gone ? "" : ", some still there after SIGKILL", out.grace_used, grace);
    }
    if (out.gone) remove_record();
}

void signal_job_processes(JobSignal op, const std::vector<pid_t>& passed_over) {
    bool resume = op == JobSignal::RESUME;
    int sig = resume ? SIGCONT : SIGSTOP;
    for (int round = resume ? 1 : 2; round > 0; --round) {
        ProcMap pm;
        pid_t self = getpid();
        if (procinfo_setup_tree(self, pm)) return;
        auto root = pm.find(self);
        if (root == pm.end()) return;
        root->second.visited = true;
        // A visited record is passed over with all that lies below it.
        for (pid_t p : passed_over) {
            auto it = p > 0 ? pm.find(p) : pm.end();
            if (it != pm.end()) it->second.visited = true;
        }
        procinfo_walk_descendants(pm, root->second, [sig](int id, PROCINFO&) { kill(id, sig); });
    }
}

bool end_job_processes(double grace) {
    auto find = [] { return job_processes_where([](const Seen&) { return true; }); };
    if (find().empty()) {
        if (sv().record_in_place) remove_record();
        return true;
    }
    double cpu_before = job_cpu_time();
    EndOutcome out = end_processes(grace, find);
    double cpu_used = job_cpu_time() - cpu_before;
    if (!out.ended.empty()) {
        fprintf(stderr,
                "%s wrapper: ended %s of the job: %s (%.2f s of the %g s grace, %.2f s CPU)\n",
                msg_prefix(), processes(out.ended.size()).c_str(), name_list(out.ended).c_str(),
                out.grace_used, grace, cpu_used < 0 ? 0.0 : cpu_used);
    }
    if (!out.gone) {
        fprintf(stderr, "%s wrapper: processes of the job are still there after SIGKILL\n",
                msg_prefix());
        return false;
    }
    if (sv().record_in_place) remove_record();
    return true;
}

void reset_supervision() { state.reset(); }

}  // namespace wrapper
