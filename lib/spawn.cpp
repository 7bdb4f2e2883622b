#include "lib/spawn.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/procinfo.h"

extern char** environ;

namespace {

// What travels through the report pipe: one record, written in one write
// (far below PIPE_BUF, so it arrives whole or not at all).
struct WireReport {
    int32_t step;
    int32_t error;
    int32_t fd;
};

// A redirection as the child uses it: plain pointers into the plan.
struct ChildRedirect {
    int target;
    int source;        // a parent's descriptor, or -1
    const char* path;  // opened when `source` is -1
    int flags;
    mode_t mode;
    const SpawnFailureAction* on_failure;
};

// The plan turned into what the child reads between fork and exec: every
// vector and pointer is made here, in the parent, so the child allocates
// nothing.
struct ChildPlan {
    const SpawnPlan* plan = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;  // empty: the caller's environment
    std::vector<ChildRedirect> redirects;
    pid_t parent = 0;
    int report_fd = -1;
};

// ---- In the child: system calls only ----

// Writes the failure line, with the text of `err` after it when asked.
// One write where it fits, so the line is not split by what other
// processes write to the same log meanwhile.
void write_failure_line(const SpawnFailureAction& a, int err) {
    if (!a.with_error) {
        write_all(STDERR_FILENO, a.line.data(), a.line.size());
        return;
    }
    const char* text = strerrordesc_np(err);
    if (!text) text = "Unknown error";
    size_t text_len = strlen(text);
    char buf[1024];
    if (a.line.size() + text_len + 1 <= sizeof buf) {
        memcpy(buf, a.line.data(), a.line.size());
        memcpy(buf + a.line.size(), text, text_len);
        buf[a.line.size() + text_len] = '\n';
        write_all(STDERR_FILENO, buf, a.line.size() + text_len + 1);
    } else {
        write_all(STDERR_FILENO, a.line.data(), a.line.size());
        write_all(STDERR_FILENO, text, text_len);
        write_all(STDERR_FILENO, "\n", 1);
    }
}

[[noreturn]] void fail(const ChildPlan& c, SpawnStep step, int err, int fd,
                       const SpawnFailureAction& a) {
    // The parent may have closed its end (it did not want the report); a
    // write there must end in EPIPE, not in a death by SIGPIPE that would
    // hide the planned exit status.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, nullptr);
    if (c.report_fd >= 0) {
        WireReport w = {static_cast<int32_t>(step), err, fd};
        write_all(c.report_fd, &w, sizeof w);
    }
    write_failure_line(a, err);
    _exit(a.exit_with_error ? err : a.exit_status);
}

[[noreturn]] void fail_step(const ChildPlan& c, SpawnStep step, int err,
                            const std::optional<SpawnFailureAction>& own) {
    fail(c, step, err, -1, own ? *own : c.plan->on_failure);
}

void set_parent_death_signal(const ChildPlan& c) {
    if (c.plan->parent_death_signal == 0) return;
    if (prctl(PR_SET_PDEATHSIG, c.plan->parent_death_signal) != 0) {
        fail_step(c, SpawnStep::PARENT_DEATH, errno, std::nullopt);
    }
    // The parent may have ended before the request was made: no signal
    // would come then.
    if (getppid() != c.parent) fail_step(c, SpawnStep::PARENT_DEATH, ESRCH, std::nullopt);
}

void reset_signals(const ChildPlan& c) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : c.plan->default_signals) {
        if (sigaction(sig, &dfl, nullptr) != 0) {
            fail_step(c, SpawnStep::SIGNALS, errno, std::nullopt);
        }
    }
    if (c.plan->clear_signal_mask) {
        sigset_t none;
        sigemptyset(&none);
        if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
            fail_step(c, SpawnStep::SIGNALS, errno, std::nullopt);
        }
    }
}

void apply_redirect(const ChildPlan& c, const ChildRedirect& r) {
    const SpawnFailureAction& on_failure = r.on_failure ? *r.on_failure : c.plan->on_failure;
    int fd = r.source;
    bool opened = fd < 0;
    if (opened) {
        fd = open(r.path, r.flags | O_CLOEXEC, r.mode);
        if (fd < 0) fail(c, SpawnStep::REDIRECT, errno, r.target, on_failure);
    }
    if (fd == r.target) {
        // Already in place; only the close-on-exec mark must go.
        if (fcntl(fd, F_SETFD, 0) != 0) fail(c, SpawnStep::REDIRECT, errno, r.target, on_failure);
        return;
    }
    // The duplicate carries no close-on-exec mark.
    if (dup2(fd, r.target) < 0) fail(c, SpawnStep::REDIRECT, errno, r.target, on_failure);
    if (opened) close(fd);
}

// Closes every descriptor above the standard three except `keep`.
void close_other_descriptors(int keep) {
    bool done;
    if (keep < 0) {
        done = close_range(3, ~0U, 0) == 0;
    } else {
        done = (keep == 3 || close_range(3, static_cast<unsigned>(keep - 1), 0) == 0) &&
               close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0;
    }
    if (done) return;
    // A kernel without close_range: each descriptor the limit allows.
    struct rlimit rl;
    rlim_t limit = 65536;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        limit = std::min<rlim_t>(rl.rlim_cur, 1 << 20);
    }
    for (int fd = 3; static_cast<rlim_t>(fd) < limit; ++fd) {
        if (fd != keep) close(fd);
    }
}

[[noreturn]] void run_child(const ChildPlan& c) {
    const SpawnPlan& p = *c.plan;
    set_parent_death_signal(c);
    if (p.new_process_group && setpgid(0, 0) != 0) {
        fail_step(c, SpawnStep::PROCESS_GROUP, errno, std::nullopt);
    }
    reset_signals(c);
    for (const ChildRedirect& r : c.redirects) apply_redirect(c, r);
    if (p.nice && setpriority(PRIO_PROCESS, 0, *p.nice) != 0) {
        fail_step(c, SpawnStep::NICE, errno, std::nullopt);
    }
    if (!p.directory.empty() && chdir(p.directory.c_str()) != 0) {
        fail_step(c, SpawnStep::DIRECTORY, errno, p.on_directory_failure);
    }
    if (p.hook) {
        int err = p.hook(p.hook_context);
        if (err != 0) fail_step(c, SpawnStep::RESTRICTION, err, p.on_restriction_failure);
    }
    if (p.close_other_descriptors) close_other_descriptors(c.report_fd);
    // The parent may have raised its descriptor limit to read a big process
    // tree; the program gets the limit the parent was given.
    procinfo_restore_descriptor_limit();
    char* const* envp = c.envp.empty() ? environ : c.envp.data();
    execve(p.path.c_str(), c.argv.data(), envp);
    fail_step(c, SpawnStep::EXEC, errno, p.on_exec_failure);
}

// ---- In the parent ----

void prepare(const SpawnPlan& plan, ChildPlan& c) {
    c.plan = &plan;
    for (const std::string& a : plan.args) c.argv.push_back(const_cast<char*>(a.c_str()));
    c.argv.push_back(nullptr);
    if (plan.environment) {
        for (const std::string& e : *plan.environment) {
            c.envp.push_back(const_cast<char*>(e.c_str()));
        }
        c.envp.push_back(nullptr);
    }
    for (const SpawnRedirect& r : plan.redirects) {
        c.redirects.push_back({r.target_fd, r.source_fd, r.path.c_str(), r.flags, r.mode,
                               r.on_failure ? &*r.on_failure : nullptr});
    }
    c.parent = getpid();
}

// The report pipe: close-on-exec at both ends, the parent's end
// non-blocking, the child's end above every descriptor the redirections
// replace. Returns 0 or an errno value.
int open_report_pipe(const SpawnPlan& plan, FdGuard& read_end, FdGuard& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    int highest = STDERR_FILENO;
    for (const SpawnRedirect& r : plan.redirects) highest = std::max(highest, r.target_fd);
    if (write_end.get() <= highest) {
        write_end.reset(fcntl(fds[1], F_DUPFD_CLOEXEC, highest + 1));
        if (write_end.get() < 0) return errno;
    }
    if (fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return errno;
    return 0;
}

bool is_child_step(int32_t step) {
    return step >= static_cast<int32_t>(SpawnStep::PARENT_DEATH) &&
           step <= static_cast<int32_t>(SpawnStep::EXEC);
}

}  // namespace

const char* spawn_step_name(SpawnStep step) {
    switch (step) {
        case SpawnStep::NONE:
            return "none";
        case SpawnStep::REPORT_PIPE:
            return "report pipe";
        case SpawnStep::FORK:
            return "fork";
        case SpawnStep::PARENT_DEATH:
            return "parent-death signal";
        case SpawnStep::PROCESS_GROUP:
            return "process group";
        case SpawnStep::SIGNALS:
            return "signals";
        case SpawnStep::REDIRECT:
            return "redirection";
        case SpawnStep::NICE:
            return "nice value";
        case SpawnStep::DIRECTORY:
            return "directory";
        case SpawnStep::RESTRICTION:
            return "restriction";
        case SpawnStep::EXEC:
            return "exec";
    }
    return "unknown";
}

SpawnRedirect SpawnRedirect::file(int target, const std::string& path, int flags, mode_t mode) {
    SpawnRedirect r;
    r.target_fd = target;
    r.path = path;
    r.flags = flags;
    r.mode = mode;
    return r;
}

SpawnRedirect SpawnRedirect::descriptor(int target, int source) {
    SpawnRedirect r;
    r.target_fd = target;
    r.source_fd = source;
    return r;
}

int spawn(const SpawnPlan& plan, SpawnedChild& child, SpawnReport& failure) {
    failure = SpawnReport();
    ChildPlan c;
    prepare(plan, c);
    FdGuard read_end, write_end;
    if (int err = open_report_pipe(plan, read_end, write_end)) {
        read_end.reset();
        write_end.reset();
        if (!plan.start_without_report) {
            failure = {SpawnStep::REPORT_PIPE, err, -1};
            return ERR_FORK;
        }
    }
    c.report_fd = write_end.get();
    pid_t pid = fork();
    if (pid < 0) {
        failure = {SpawnStep::FORK, errno, -1};
        return ERR_FORK;
    }
    if (pid == 0) run_child(c);
    // Also here, so that no signal sent to the group right after the start
    // can miss it. Fails harmlessly once the child has executed.
    if (plan.new_process_group) setpgid(pid, pid);
    child.pid = pid;
    child.report = std::move(read_end);
    return 0;
}

SpawnOutcome spawn_take_report(FdGuard& report, SpawnReport& out) {
    if (report.get() < 0) return SpawnOutcome::UNKNOWN;
    WireReport w;
    ssize_t n;
    do {
        n = read(report.get(), &w, sizeof w);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SpawnOutcome::PENDING;
    report.reset();
    if (n == 0) return SpawnOutcome::STARTED;
    if (n != static_cast<ssize_t>(sizeof w) || !is_child_step(w.step)) return SpawnOutcome::UNKNOWN;
    out = {static_cast<SpawnStep>(w.step), w.error, w.fd};
    return SpawnOutcome::FAILED;
}

SpawnOutcome spawn_wait_report(FdGuard& report, SpawnReport& out) {
    for (;;) {
        SpawnOutcome o = spawn_take_report(report, out);
        if (o != SpawnOutcome::PENDING) return o;
        struct pollfd p = {report.get(), POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
            report.reset();
            return SpawnOutcome::UNKNOWN;
        }
    }
}
