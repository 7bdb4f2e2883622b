// The life of a task's child process: start, watch, stop, resume, end.
//
// The wrapper is multi-threaded (the runtime's timer thread), so between
// fork and exec the child may only make async-signal-safe calls: no
// allocation, no stdio, no locks. Everything the child needs -- program
// path, argument and environment vectors, redirection paths and the texts of
// its error messages -- is prepared in the wrapper before the fork, and the
// child only makes system calls on it.

#include "wrapper/task.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/filename.h"
#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/proc_control.h"
#include "lib/procinfo.h"
#include "lib/str_util.h"
#include "wrapper/globals.h"
#include "wrapper/messages.h"
#include "wrapper/supervision.h"

extern char** environ;

namespace wrapper {

namespace {

// One standard stream the child reopens on a file.
struct Redirect {
    int target = -1;  // STDIN_FILENO, ...; -1: inherited
    int flags = 0;
    ChildFailure kind = ChildFailure::none;  // what the child reports when it fails
    std::string path;                        // resolved, relative to the wrapper's directory
    std::string failure;                     // the complete message line
};

// Everything the child uses between fork and exec, built in the wrapper.
struct Launch {
    pid_t parent = 0;
    std::string path;                // program path
    char cmdline[TASK_CMDLINE_LEN];  // holds the words argv points into
    std::vector<char*> argv;         // path, words, null
    std::vector<char*> envp;         // null-terminated
    Redirect redirects[3];           // in the order stdout, stdin, stderr
    std::string exec_dir;
    std::string chdir_failure;
    int report_fd = -1;  // write end of the start-report pipe; -1: none
};

// What a child that could not run its program writes into its report pipe.
struct ChildReport {
    int failure;  // a ChildFailure
    int err;      // errno of the failed step
};

// ---- In the child: async-signal-safe calls only ----

void write_line(const std::string& s) { write_all(STDERR_FILENO, s.data(), s.size()); }

// The task must not outlive the wrapper: should the wrapper be killed or
// crash, a restarted wrapper would run the task again beside this copy.
// The kernel delivers the signal when the forking thread ends, which for
// the driver is the main thread, i.e. the wrapper itself. The parent may
// have died before the request was made, so check once more afterwards.
void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
}

// Tells the wrapper which step failed and why; the pipe closes on exec,
// so a start that succeeds reports nothing.
void report_failure(const Launch& l, ChildFailure what, int err) {
    if (l.report_fd < 0) return;
    ChildReport rec = {static_cast<int>(what), err};
    write_all(l.report_fd, &rec, sizeof rec);
}

[[noreturn]] void fail_redirect(const Launch& l, const Redirect& r) {
    report_failure(l, r.kind, errno);
    write_line(r.failure);
    _exit(ERR_FOPEN);
}

// Opened before any change of directory: the names are the wrapper's.
void open_redirect(const Launch& l, const Redirect& r) {
    if (r.target < 0) return;
    int fd = open(r.path.c_str(), r.flags | O_CLOEXEC, 0666);
    if (fd < 0) fail_redirect(l, r);
    if (fd != r.target) {
        // dup2 gives the new descriptor no close-on-exec flag.
        if (dup2(fd, r.target) < 0) fail_redirect(l, r);
        close(fd);
    } else {
        fcntl(fd, F_SETFD, 0);
    }
}

[[noreturn]] void exec_program(const Launch& l) {
    char* const* envp = l.envp.empty() ? environ : l.envp.data();
    execve(l.path.c_str(), l.argv.data(), envp);
    int err = errno;
    report_failure(l, ChildFailure::exec, err);
    // One write: the line must not be split by what the wrapper and the
    // other children write to the same log meanwhile.
    static const char head[] = "execv() failed: ";
    const char* text = strerrordesc_np(err);
    if (!text) text = "Unknown error";
    char line[256];
    size_t n = sizeof head - 1;
    memcpy(line, head, n);
    size_t len = std::min(strlen(text), sizeof line - n - 1);
    memcpy(line + n, text, len);
    n += len;
    line[n++] = '\n';
    write_all(STDERR_FILENO, line, n);
    _exit(ERR_EXEC);
}

[[noreturn]] void run_child(const Launch& l) {
    die_with_parent(l.parent);
    // The wrapper holds signals back (SIGALRM); the program must start with
    // none held, or the end signal of kill_daemons would never arrive.
    reset_inherited_signals();
    for (const Redirect& r : l.redirects) open_redirect(l, r);
    // The task yields the CPU to everything else on the volunteer's host.
    setpriority(PRIO_PROCESS, 0, LOW_PRIORITY_NICE);
    if (!l.exec_dir.empty() && chdir(l.exec_dir.c_str()) != 0) {
        report_failure(l, ChildFailure::chdir, errno);
        write_line(l.chdir_failure);
        _exit(1);
    }
    exec_program(l);
}

// ---- In the wrapper ----

void set_redirect(Redirect& r, int target, int flags, ChildFailure kind, const std::string& logical,
                  const char* stream) {
    if (logical.empty()) return;
    kalto_resolve_filename_s(logical.c_str(), r.path);
    r.target = target;
    r.flags = flags;
    r.kind = kind;
    r.failure = string_printf("Can't open %s for %s; exiting\n", r.path.c_str(), stream);
}

// The program the task runs: the project directory followed by what comes
// after "$PROJECT_DIR" in `application`, or else the resolved logical name.
// A name that does not fit would be a different program, so it is refused
// rather than cut. Returns 0, TASK_PROGRAM_MISSING or ERR_BUFFER_OVERFLOW,
// each failure after its line.
int resolve_program(const TASK& t, std::string& out) {
    if (t.application.size() >= static_cast<size_t>(TASK_APP_NAME_LEN)) {
        fprintf(stderr,
                "%s wrapper: task application name is %zu characters, over the limit of %d, "
                "refused: %s\n",
                msg_prefix(), t.application.size(), TASK_APP_NAME_LEN - 1,
                value_start(t.application).c_str());
        return ERR_BUFFER_OVERFLOW;
    }
    char app_name[TASK_APP_NAME_LEN];
    snprintf(app_name, sizeof app_name, "%s", t.application.c_str());
    char path[TASK_PATH_LEN];
    static const char macro[] = "$PROJECT_DIR";
    if (const char* m = strstr(app_name, macro)) {
        // Text before the macro is dropped; both parts fit the path buffer.
        snprintf(path, sizeof path, "%.*s%s",
                 static_cast<int>(strnlen(aid.project_dir, sizeof aid.project_dir)),
                 aid.project_dir, m + strlen(macro));
    } else {
        kalto_resolve_filename(app_name, path, sizeof path);
    }
    if (!kalto_file_exists(path)) {
        fprintf(stderr, "application %s missing\n", path);
        if (t.application.empty()) {
            fprintf(stderr, "wrapper: %s has no <application>\n", t.label().c_str());
        }
        return TASK_PROGRAM_MISSING;
    }
    out = path;
    if (!t.exec_dir.empty() && path[0] != '/') {
        // The child changes to exec_dir before it executes: a relative path
        // would then name another file than the one found above.
        char abs[KALTO_PATH_MAX];
        if (relative_to_absolute(path, abs) != 0) {
            fprintf(stderr, "%s wrapper: can't make the path of %s absolute, refused\n",
                    msg_prefix(), value_start(path).c_str());
            return ERR_BUFFER_OVERFLOW;
        }
        out = abs;
    }
    return 0;
}

// Appends a blank and each of the wrapper's arguments from the second on.
void append_wrapper_args(std::string& command_line, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        command_line += ' ';
        command_line += argv[i];
    }
}

// The argument vector: the program path, then the words of `command_line`.
// Refused, not cut, when the line does not fit its buffer or the words do
// not fit the vector. Returns 0 or ERR_BUFFER_OVERFLOW after one line.
int build_argument_vector(const TASK& t, Launch& l) {
    const std::string& line = t.command_line;
    if (line.size() >= sizeof l.cmdline) {
        fprintf(stderr,
                "%s wrapper: command line of %s is %zu characters, over the limit of %d, "
                "refused: %s\n",
                msg_prefix(), value_start(t.application).c_str(), line.size(), TASK_CMDLINE_LEN - 1,
                value_start(line).c_str());
        return ERR_BUFFER_OVERFLOW;
    }
    memcpy(l.cmdline, line.c_str(), line.size() + 1);
    std::vector<char*> words(line.size() / 2 + 2, nullptr);
    parse_command_line(l.cmdline, words.data());
    int nwords = 0;
    while (words[nwords]) ++nwords;
    if (nwords > TASK_MAX_WORDS) {
        fprintf(stderr,
                "%s wrapper: command line of %s has %d words, over the limit of %d, "
                "refused: %s\n",
                msg_prefix(), value_start(t.application).c_str(), nwords, TASK_MAX_WORDS,
                value_start(line).c_str());
        return ERR_BUFFER_OVERFLOW;
    }
    l.argv.push_back(l.path.data());
    for (int i = 0; i < nwords; ++i) l.argv.push_back(words[i]);
    l.argv.push_back(nullptr);
    return 0;
}

// The pipe a child reports a failed start through: close-on-exec at both
// ends, the wrapper's end non-blocking, the child's end above the standard
// three (which the child replaces). Left empty when it can't be made; the
// task then starts without it.
void open_report_pipe(FdGuard& read_end, FdGuard& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    if (write_end.get() <= STDERR_FILENO) write_end.reset(fcntl(fds[1], F_DUPFD_CLOEXEC, 3));
    if (write_end.get() < 0 || fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        read_end.reset();
        write_end.reset();
    }
}

// The standard streams and the working directory of the child, with the
// texts of their failure lines.
void prepare_redirections(const TASK& t, Launch& l) {
    set_redirect(l.redirects[0], STDOUT_FILENO, O_WRONLY | O_CREAT | O_APPEND,
                 ChildFailure::open_stdout, t.stdout_filename, "stdout");
    set_redirect(l.redirects[1], STDIN_FILENO, O_RDONLY, ChildFailure::open_stdin, t.stdin_filename,
                 "stdin");
    set_redirect(l.redirects[2], STDERR_FILENO, O_WRONLY | O_CREAT | O_APPEND,
                 ChildFailure::open_stderr, t.stderr_filename, "stderr");
    l.exec_dir = t.exec_dir;
    l.chdir_failure = string_printf("chdir() to %s failed\n", t.exec_dir.c_str());
}

}  // namespace

int TASK::set_up_env_vars(std::vector<char*>& env) const {
    env.clear();
    for (const std::string& e : env_vars) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    return static_cast<int>(env_vars.size());
}

int TASK::run(int argc, char** argv) {
    // A figure left by an earlier run must not be read as this run's.
    if (!fraction_done_filename.empty()) kalto_delete_file(fraction_done_filename.c_str());

    auto l = std::make_unique<Launch>();
    int retval = resolve_program(*this, l->path);
    if (retval) return retval;
    if (append_cmdline_args) append_wrapper_args(command_line, argc, argv);
    retval = build_argument_vector(*this, *l);
    if (retval) return retval;
    if (!env_vars.empty()) set_up_env_vars(l->envp);
    prepare_redirections(*this, *l);
    l->parent = getpid();
    FdGuard report_read, report_write;
    open_report_pipe(report_read, report_write);
    l->report_fd = report_write.get();

    fprintf(stderr, "%s wrapper: running %s (%s)\n", msg_prefix(), l->path.c_str(),
            command_line.c_str());
    child_cpu_at_start = job_cpu_time();

    pid_t child = fork();
    if (child < 0) {
        perror("fork()");
        return ERR_FORK;
    }
    if (child == 0) run_child(*l);
    pid = child;
    suspended = false;
    ended = false;
    wait_status = 0;
    own_cpu_time = 0;
    end_reported = false;
    failure = ChildFailure::none;
    failure_errno = 0;
    report_write.reset();
    start_report = std::move(report_read);
    return 0;
}

bool TASK::take_start_report() {
    if (start_report.get() < 0) return false;
    ChildReport rec;
    ssize_t n;
    do {
        n = read(start_report.get(), &rec, sizeof rec);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return false;  // still starting, or running
    start_report.reset();
    if (n != static_cast<ssize_t>(sizeof rec) || rec.failure <= 0 ||
        rec.failure > static_cast<int>(ChildFailure::exec)) {
        return false;
    }
    failure = static_cast<ChildFailure>(rec.failure);
    failure_errno = rec.err;
    return true;
}

std::string TASK::label() const {
    std::string out = daemon ? "daemon" : "task";
    if (number) {
        out += ' ';
        out += std::to_string(number);
    }
    if (!application.empty()) out += " (" + printable(application, TASK_APP_NAME_LEN - 1) + ")";
    return out;
}

std::string TASK::explain_end(int status) const {
    std::string who = "wrapper: " + label();
    const char* why = strerrordesc_np(failure_errno);
    std::string reason = std::string(": ") + (why ? why : "Unknown error");
    switch (failure) {
        case ChildFailure::open_stdout:
            return who + " could not open its stdout " + value_start(stdout_filename) + reason;
        case ChildFailure::open_stdin:
            return who + " could not open its stdin " + value_start(stdin_filename) + reason;
        case ChildFailure::open_stderr:
            return who + " could not open its stderr " + value_start(stderr_filename) + reason;
        case ChildFailure::chdir:
            return who + " could not enter its directory " + value_start(exec_dir) + reason;
        case ChildFailure::exec:
            return who + " could not be executed" + reason;
        case ChildFailure::wait:
            return who + " could not be waited for" + reason;
        case ChildFailure::none:
            break;
    }
    if (WIFEXITED(status)) return who + string_printf(" exited with code %d", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = sigdescr_np(WTERMSIG(status));
        return who + string_printf(" was killed by signal %d (%s)", WTERMSIG(status),
                                   name ? name : "unknown signal");
    }
    return who + string_printf(" ended with wait status 0x%x", static_cast<unsigned>(status));
}

bool TASK::poll(int& status) {
    if (pid <= 0) {
        // Waiting for id 0 would take any child; a task never started
        // cannot have succeeded.
        fprintf(stderr, "%s wrapper: poll of a task that was never started (%s)\n", msg_prefix(),
                value_start(application).c_str());
        status = TASK_WAIT_FAILED_STATUS;
        failure = ChildFailure::wait;
        failure_errno = ECHILD;
        return true;
    }
    pid_t r = pid;
    if (!ended) {
        struct rusage ru = {};
        do {
            r = wait4(pid, &wait_status, WNOHANG, &ru);
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            own_cpu_time = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        }
    }
    if (r == 0) return false;
    ended = true;
    if (r < 0) {
        failure = ChildFailure::wait;
        failure_errno = errno;
        // Its status is lost: count the task as failed, never as a success.
        fprintf(stderr, "%s wrapper: waitpid() for task %d failed: %s\n", msg_prefix(),
                static_cast<int>(pid), strerror(errno));
        wait_status = TASK_WAIT_FAILED_STATUS;
    } else {
        take_start_report();
    }
    // What it left running would otherwise run into the next task, and
    // its CPU time with it.
    end_task_leftovers(pid, label(), kill_grace);
    final_cpu_time = std::max(cpu_time(), own_cpu_time);
    status = wait_status;
    return true;
}

double TASK::cpu_time() {
    double t = job_cpu_time() - child_cpu_at_start;
    if (t > current_cpu_time) current_cpu_time = t;
    return current_cpu_time;
}

double TASK::fraction_done() {
    if (fraction_done_filename.empty()) return 0;
    // The task writes this file; only a regular file is read, so a FIFO
    // cannot block the wrapper and a device cannot feed it without end.
    FdGuard fd(open(fraction_done_filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return 0;
    struct stat sb;
    if (fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return 0;
    FilePtr f(fdopen(fd.get(), "r"));
    if (!f) return 0;
    fd.release();

    // A shorter file leaves the position at the start.
    fseek(f.get(), -32, SEEK_END);
    double frac = 0;
    char line[256];
    while (fgets(line, sizeof line, f.get())) {
        double x;
        if (sscanf(line, "%lf", &x) == 1 && !std::isnan(x)) frac = x;
    }
    if (frac < 0) return 0;
    if (frac > 1) return 1;
    return frac;
}

bool TASK::has_checkpointed() {
    if (checkpoint_filename.empty()) return false;
    struct stat sb;
    if (stat(checkpoint_filename.c_str(), &sb) != 0) return false;
    bool changed = !checkpoint_unseen && sb.st_mtime != checkpoint_mtime;
    checkpoint_unseen = false;
    checkpoint_mtime = sb.st_mtime;
    return changed;
}

namespace {

// The processes whose trees a stop or resume of `t` passes over: the
// daemons', unless the task spans them (`multi_process`).
std::vector<pid_t> passed_over_by(const TASK& t) {
    std::vector<pid_t> out;
    if (t.multi_process) return out;
    for (const TASK& d : daemons) out.push_back(d.pid);
    return out;
}

}  // namespace

void TASK::stop() {
    signal_job_processes(JobSignal::STOP, passed_over_by(*this));
    suspended = true;
}

void TASK::resume() {
    signal_job_processes(JobSignal::RESUME, passed_over_by(*this));
    suspended = false;
}

void TASK::kill() {
    end_job(kill_grace);
    // What the job used during the grace is the task's too.
    cpu_time();
}

int start_daemons(int argc, char** argv) {
    for (TASK& d : daemons) {
        int retval = d.run(argc, argv);
        if (retval) return retval;
        note_daemon_started(d.pid);
    }
    return 0;
}

void reap_job_children() {
    for (const ReapedChild& r : reap_children()) {
        for (std::vector<TASK>* list : {&tasks, &daemons}) {
            auto t = std::find_if(list->begin(), list->end(),
                                  [&r](const TASK& x) { return x.pid == r.pid && !x.ended; });
            if (t == list->end()) continue;
            t->ended = true;
            t->wait_status = r.wait_status;
            t->own_cpu_time = r.cpu_time;
            break;
        }
    }
}

bool end_job(double grace) {
    // The daemons' end from here on is ours, not news (report_daemon_ends).
    for (TASK& d : daemons) d.end_reported = true;
    return end_job_processes(grace);
}

void report_daemon_ends() {
    for (TASK& d : daemons) {
        if (d.end_reported) continue;
        if (d.take_start_report()) {
            fprintf(stderr, "%s\n", d.explain_end(0).c_str());
            d.end_reported = true;
        } else if (d.ended) {
            // What it wrote until then is all the job gets from it.
            fprintf(stderr, "%s while the job ran\n", d.explain_end(d.wait_status).c_str());
            d.end_reported = true;
        }
    }
}

void kill_daemons() {
    std::vector<int> pids;
    for (const TASK& d : daemons) {
        if (d.pid) pids.push_back(static_cast<int>(d.pid));
    }
    kill_all(pids);
}

}  // namespace wrapper
