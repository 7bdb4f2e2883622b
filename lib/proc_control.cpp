// Stopping, resuming and ending process trees; single-child helpers.

#include "lib/proc_control.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/file_guard.h"
#include "lib/procinfo.h"
#include "lib/util.h"

namespace {

// kill() with a non-positive id would reach a whole process group or every
// process of the user; none of our callers ever means that.
int signal_one(int pid, int sig) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, sig);
}

pid_t wait_retrying(int pid, int* status, int options) {
    pid_t r;
    do {
        r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

void get_descendants_aux(ProcMap& pm, int pid, std::vector<int>& pids) {
    auto root = pm.find(pid);
    if (root == pm.end() || root->second.visited) return;
    // Marked first, like everything listed: listing a process again (a
    // cycle, or the root itself) would signal it twice, or signal the
    // caller.
    root->second.visited = true;
    procinfo_walk_descendants(pm, root->second, [&pids](int id, PROCINFO&) { pids.push_back(id); });
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    ProcMap pm;
    if (procinfo_setup_tree(pid, pm)) return;
    get_descendants_aux(pm, pid, pids);
}

int suspend_or_resume_process(int pid, bool resume) {
    return signal_one(pid, resume ? SIGCONT : SIGSTOP);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> pids;
    get_descendants(getpid(), pids);
    for (int pid : pids) signal_one(pid, resume ? SIGCONT : SIGSTOP);
}

void kill_all(const std::vector<int>& pids) {
    for (int pid : pids) signal_one(pid, SIGTERM);
}

bool any_process_exists(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;
        int status;
        if (wait_retrying(pid, &status, WNOHANG) >= 0) return true;
    }
    return false;
}

namespace {

// Sends SIGTERM to the listed processes that still exist. Ids the list took
// a moment ago are not reused this soon, and the ended ones answer ESRCH.
void orphans_of_ended(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid > 0 && kill(pid, 0) == 0) signal_one(pid, SIGTERM);
    }
}

}  // namespace

void reset_inherited_signals() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void kill_descendants(int child_pid) {
    std::vector<int> pids;
    get_descendants(getpid(), pids);
    if (child_pid <= 0) {
        kill_all(pids);
        return;
    }
    signal_one(child_pid, SIGTERM);
    for (int i = 0; i < KILL_GRACE_SECONDS; ++i) {
        if (!any_process_exists(pids)) {
            // Only direct children count as "still there", so a task that
            // ended on its own SIGTERM may leave its children running,
            // orphaned and no longer our descendants. They were part of the
            // tree being ended: give them the end signal as well.
            orphans_of_ended(pids);
            return;
        }
        kalto_sleep(1.0);
    }
    kill_all(pids);
    // Processes started while we waited are not in the first list.
    get_descendants(getpid(), pids);
    kill_all(pids);
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    int status;
    return wait_retrying(pid, &status, WNOHANG) == 0;
}

int get_exit_status(int pid) {
    if (pid <= 0) return -1;
    int status = 0;
    if (wait_retrying(pid, &status, 0) < 0) return -1;
    return status;
}

int kill_program(int pid) { return signal_one(pid, SIGKILL); }

double linux_cpu_time(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FdGuard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return 0;
    char buf[2048];
    size_t len = 0;
    for (;;) {
        if (len + 1 >= sizeof buf) break;
        ssize_t n = read(fd.get(), buf + len, sizeof buf - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    buf[len] = 0;
    PROCINFO pi;
    if (!procinfo_parse_stat(buf, pi)) return 0;
    return pi.user_time + pi.kernel_time;
}

namespace {

// Process descriptors, where the system has them: -1 with ENOSYS elsewhere.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        // The descriptor is close-on-exec from the start.
        return static_cast<int>(fd);
    }
    return -1;
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int send_through_pidfd(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
    (void)fd;
    (void)sig;
    errno = ENOSYS;
    return -1;
#endif
}

// True when `pid` is alive now and started at `start_time`.
bool is_alive_as(int pid, unsigned long long start_time) {
    PROCINFO pi;
    if (procinfo_read(pid, pi) != 0) return false;
    return pi.start_time == start_time && pi.state != 'Z' && pi.state != 'X';
}

}  // namespace

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) close(fd_);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), start_time_(other.start_time_), fd_(other.fd_) {
    other.pid_ = 0;
    other.fd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        pid_ = other.pid_;
        start_time_ = other.start_time_;
        fd_ = other.fd_;
        other.pid_ = 0;
        other.fd_ = -1;
    }
    return *this;
}

bool ProcessHandle::open(int pid, unsigned long long start_time) {
    *this = ProcessHandle();
    if (pid <= 1) return false;
    int fd = open_pidfd(pid);
    // Checked after the descriptor is taken: if the start time still
    // matches, the descriptor is that process's and stays so.
    if (!is_alive_as(pid, start_time)) {
        if (fd >= 0) close(fd);
        return false;
    }
    pid_ = pid;
    start_time_ = start_time;
    fd_ = fd;
    return true;
}

bool ProcessHandle::alive() const { return pid_ > 1 && is_alive_as(pid_, start_time_); }

int ProcessHandle::signal(int sig) const {
    if (pid_ <= 1) {
        errno = EINVAL;
        return -1;
    }
    if (fd_ >= 0) return send_through_pidfd(fd_, sig);
    if (!is_alive_as(pid_, start_time_)) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid_, sig);
}
