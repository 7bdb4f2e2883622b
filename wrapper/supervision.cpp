// Reaping, waiting for events, and stopping and ending the job's processes.

#include "wrapper/supervision.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "api/kalto_api.h"
#include "lib/file_guard.h"
#include "lib/proc_control.h"
#include "lib/procinfo.h"
#include "lib/util.h"
#include "wrapper/globals.h"
#include "wrapper/messages.h"
#include "wrapper/task.h"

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

// The task or daemon whose child is `pid`, or null.
TASK* job_task_of(pid_t pid) {
    for (std::vector<TASK>* list : {&tasks, &daemons}) {
        for (TASK& t : *list) {
            if (t.pid == pid && !t.ended) return &t;
        }
    }
    return nullptr;
}

// Reads whatever is ready on a non-blocking descriptor, so that it waits
// for the next event.
void drain(int fd) {
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// The wrapper's descendants now, a process before its children.
std::vector<int> job_processes() {
    std::vector<int> pids;
    get_descendants(getpid(), pids);
    return pids;
}

// Signals each of `pids` once over the whole end: SIGTERM, then SIGCONT.
void terminate_new(const std::vector<int>& pids, std::set<int>& signalled) {
    for (int pid : pids) {
        if (!signalled.insert(pid).second) continue;
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    }
}

// Reaps and lists the job's processes until none is left or `deadline`
// (dtime) has passed, calling `act` on each list. True when none is left.
template <class ACT>
bool wait_all_gone(double deadline, ACT act) {
    for (;;) {
        reap_children();
        std::vector<int> pids = job_processes();
        if (pids.empty()) return true;
        act(pids);
        double left = deadline - dtime();
        if (left <= 0) return false;
        wait_for_event(left < LOOK_PERIOD ? left : LOOK_PERIOD);
    }
}

}  // namespace

void start_supervision() {
    // Orphans of the job come back to us rather than to the system: they
    // stay countable, stoppable and killable.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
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

void reap_children() {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        if (TASK* t = job_task_of(pid)) {
            t->ended = true;
            t->wait_status = status;
        }
    }
}

double job_cpu_time() {
    // Read once a second for as long as the job runs: the files stay open.
    static ProcTreeReader reader;
    return descendants_cpu_time(getpid(), reader);
}

void signal_job_processes(bool resume, bool with_daemons) {
    int sig = resume ? SIGCONT : SIGSTOP;
    for (int round = resume ? 1 : 2; round > 0; --round) {
        ProcMap pm;
        pid_t self = getpid();
        if (procinfo_setup_tree(self, pm)) return;
        auto root = pm.find(self);
        if (root == pm.end()) return;
        root->second.visited = true;
        if (!with_daemons) {
            // A visited record is passed over with all that lies below it.
            for (const TASK& d : daemons) {
                auto it = d.pid > 0 ? pm.find(d.pid) : pm.end();
                if (it != pm.end()) it->second.visited = true;
            }
        }
        procinfo_walk_descendants(pm, root->second, [sig](int id, PROCINFO&) { kill(id, sig); });
    }
}

bool end_job_processes(double grace) {
    // The daemons' end from here on is ours, not news (report_daemon_ends).
    for (TASK& d : daemons) d.end_reported = true;
    std::set<int> signalled;
    auto term = [&signalled](const std::vector<int>& pids) { terminate_new(pids, signalled); };
    if (wait_all_gone(dtime() + grace, term)) return true;
    auto kill_all_left = [](const std::vector<int>& pids) {
        for (int pid : pids) kill(pid, SIGKILL);
    };
    if (wait_all_gone(dtime() + KILL_WAIT_SECONDS, kill_all_left)) return true;
    fprintf(stderr, "%s wrapper: processes of the job are still there after SIGKILL\n",
            msg_prefix());
    return false;
}

}  // namespace wrapper
