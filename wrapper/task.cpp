// The life of a task's child process: start, watch, stop, resume, end.
//
// A task's child is started through lib/spawn.h: everything it needs --
// program path, argument and environment vectors, redirections, directory
// and the texts of its failure lines -- goes into a plan made here in the
// wrapper, and the child only makes system calls on it (the wrapper is
// multi-threaded, so nothing may allocate or lock between fork and exec).

#include "wrapper/task.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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
#include "lib/spawn.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "wrapper/globals.h"
#include "wrapper/messages.h"
#include "wrapper/supervision.h"

namespace wrapper {

namespace {

// One standard stream the child reopens on a file, resolved here and
// opened relative to the wrapper's directory (before the child's change of
// directory). The child that can't open it says so and ends with ERR_FOPEN.
void plan_redirect(SpawnPlan& plan, int target, int flags, const std::string& logical,
                   const char* stream) {
    if (logical.empty()) return;
    std::string path;
    kalto_resolve_filename_s(logical.c_str(), path);
    SpawnRedirect r = SpawnRedirect::file(target, path, flags);
    r.on_failure = SpawnFailureAction{
        string_printf("Can't open %s for %s; exiting\n", path.c_str(), stream), false, ERR_FOPEN};
    plan.redirects.push_back(std::move(r));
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
        } else {
            char cwd[KALTO_PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, "%s", ".");
            fprintf(stderr, "%s\n", missing_program_line(t, path, cwd).c_str());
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
int build_argument_vector(const TASK& t, SpawnPlan& plan) {
    const std::string& line = t.command_line;
    char cmdline[TASK_CMDLINE_LEN];
    if (line.size() >= sizeof cmdline) {
        fprintf(stderr,
                "%s wrapper: command line of %s is %zu characters, over the limit of %d, "
                "refused: %s\n",
                msg_prefix(), value_start(t.application).c_str(), line.size(), TASK_CMDLINE_LEN - 1,
                value_start(line).c_str());
        return ERR_BUFFER_OVERFLOW;
    }
    memcpy(cmdline, line.c_str(), line.size() + 1);
    std::vector<char*> words(line.size() / 2 + 2, nullptr);
    parse_command_line(cmdline, words.data());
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
    plan.args.push_back(plan.path);
    for (int i = 0; i < nwords; ++i) plan.args.push_back(words[i]);
    return 0;
}

// The rest of the child's plan: its environment, standard streams,
// directory and priority, and what it writes and exits with when a step
// fails.
void plan_child(const TASK& t, SpawnPlan& plan) {
    // With entries of its own the task gets exactly those, nothing of ours.
    if (!t.env_vars.empty()) plan.environment = t.env_vars;
    plan_redirect(plan, STDOUT_FILENO, O_WRONLY | O_CREAT | O_APPEND, t.stdout_filename, "stdout");
    plan_redirect(plan, STDIN_FILENO, O_RDONLY, t.stdin_filename, "stdin");
    plan_redirect(plan, STDERR_FILENO, O_WRONLY | O_CREAT | O_APPEND, t.stderr_filename, "stderr");
    plan.directory = t.exec_dir;
    plan.on_directory_failure =
        SpawnFailureAction{string_printf("chdir() to %s failed\n", t.exec_dir.c_str()), false, 1};
    plan.on_exec_failure = SpawnFailureAction{"execv() failed: ", true, ERR_EXEC};
    // The task yields the CPU to everything else on the volunteer's host.
    plan.nice = LOW_PRIORITY_NICE;
    // The task must not outlive the wrapper: should the wrapper be killed or
    // crash, a restarted wrapper would run the task again beside this copy.
    // The kernel sends the signal when the starting thread ends, which for
    // the driver is the main thread, i.e. the wrapper itself. A child whose
    // wrapper is gone already ends with status 1.
    plan.parent_death_signal = SIGKILL;
    plan.on_failure = SpawnFailureAction{"", false, 1};
    // The wrapper holds signals back (SIGALRM); the program must start with
    // none held, or the end signal of kill_daemons would never arrive.
    plan.default_signals = {SIGCHLD};
    plan.clear_signal_mask = true;
    // Without the report the task still runs; only explain_end knows less.
    plan.start_without_report = true;
}

// The step a child reported as failed, in the terms of explain_end; `none`
// for a step it does not tell of.
ChildFailure failure_of(const SpawnReport& r) {
    switch (r.step) {
        case SpawnStep::REDIRECT:
            if (r.fd == STDOUT_FILENO) return ChildFailure::OPEN_STDOUT;
            if (r.fd == STDIN_FILENO) return ChildFailure::OPEN_STDIN;
            if (r.fd == STDERR_FILENO) return ChildFailure::OPEN_STDERR;
            return ChildFailure::NONE;
        case SpawnStep::DIRECTORY:
            return ChildFailure::CHDIR;
        case SpawnStep::EXEC:
            return ChildFailure::EXEC;
        case SpawnStep::RESTRICTION:
            return ChildFailure::CONFINE;
        default:
            return ChildFailure::NONE;
    }
}

}  // namespace

std::string missing_program_line(const TASK& t, const std::string& path, const std::string& cwd) {
    constexpr size_t SHOWN = 300;
    auto show = [](const std::string& v) { return printable(v, SHOWN); };
    std::string out = "wrapper: " + t.label() + ": ";
    static const std::string macro = "$PROJECT_DIR";
    size_t m = t.application.find(macro);
    if (m != std::string::npos) {
        std::string dir(aid.project_dir, strnlen(aid.project_dir, sizeof aid.project_dir));
        std::string rest = t.application.substr(m + macro.size());
        out += "no program at " + show(path);
        if (dir.empty()) {
            out += " (the client gave no project directory, so " + macro + " is empty)";
        } else {
            out += " (the project directory " + show(dir) + " followed by " + show(rest) + ")";
        }
        return out;
    }
    std::string where = path.empty() || path[0] != '/' ? " in the directory " + show(cwd) : "";
    if (path == t.application) {
        out += "no program " + show(path) + where;
    } else {
        out += "the link file " + show(t.application) + " names " + show(path) +
               ", which does not exist" + where;
    }
    // The name may be a file the packager meant from the project directory.
    std::string dir(aid.project_dir, strnlen(aid.project_dir, sizeof aid.project_dir));
    if (!dir.empty() && !t.application.empty() && t.application[0] != '/') {
        std::string in_project = dir + "/" + t.application;
        if (kalto_file_exists(in_project.c_str())) {
            out += "; the project directory has " + show(in_project) + ": name it \"" + macro +
                   "/" + show(t.application) + "\" in <application>";
        }
    }
    return out;
}

int TASK::set_up_env_vars(std::vector<char*>& env) const {
    env.clear();
    for (const std::string& e : env_vars) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    return static_cast<int>(env_vars.size());
}

int TASK::run(int argc, char** argv) {
    // A figure left by an earlier run must not be read as this run's.
    if (!fraction_done_filename.empty()) kalto_delete_file(fraction_done_filename.c_str());

    SpawnPlan plan;
    int retval = resolve_program(*this, plan.path);
    if (retval) return retval;
    if (append_cmdline_args) append_wrapper_args(command_line, argc, argv);
    retval = build_argument_vector(*this, plan);
    if (retval) return retval;
    plan_child(*this, plan);
    confine_plan(confinement, plan);

    fprintf(stderr, "%s wrapper: running %s (%s)\n", msg_prefix(), plan.path.c_str(),
            command_line.c_str());
    child_cpu_at_start = job_cpu_time();

    SpawnedChild child;
    SpawnReport not_started;
    if (spawn(plan, child, not_started) != 0) {
        fprintf(stderr, "fork(): %s\n", strerror(not_started.error));
        return ERR_FORK;
    }
    pid = child.pid;
    suspended = false;
    wall_time_used = 0;
    running_since = dtime();
    ended_for_wall_time = false;
    ended = false;
    wait_status = 0;
    own_cpu_time = 0;
    end_reported = false;
    failure = ChildFailure::NONE;
    failure_errno = 0;
    start_report = std::move(child.report);
    return 0;
}

bool TASK::take_start_report() {
    if (start_report.get() < 0) return false;
    SpawnReport rec;
    // Anything but a report of a step we can tell of counts as none.
    if (spawn_take_report(start_report, rec) != SpawnOutcome::FAILED) return false;
    ChildFailure what = failure_of(rec);
    if (what == ChildFailure::NONE) return false;
    failure = what;
    failure_errno = rec.error;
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
        case ChildFailure::OPEN_STDOUT:
            return who + " could not open its stdout " + value_start(stdout_filename) + reason;
        case ChildFailure::OPEN_STDIN:
            return who + " could not open its stdin " + value_start(stdin_filename) + reason;
        case ChildFailure::OPEN_STDERR:
            return who + " could not open its stderr " + value_start(stderr_filename) + reason;
        case ChildFailure::CHDIR:
            return who + " could not enter its directory " + value_start(exec_dir) + reason;
        case ChildFailure::EXEC:
            return who + " could not be executed" + reason;
        case ChildFailure::CONFINE:
            return who + " could not be confined" + reason;
        case ChildFailure::WAIT:
            return who + " could not be waited for" + reason;
        case ChildFailure::NONE:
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
        failure = ChildFailure::WAIT;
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
        failure = ChildFailure::WAIT;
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

double TASK::sampled_cpu_time() {
    double t = job_cpu_time_sampled() - child_cpu_at_start;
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

double TASK::wall_time() const {
    if (pid <= 0) return 0;
    if (suspended) return wall_time_used;
    return wall_time_used + std::max(0.0, dtime() - running_since);
}

double TASK::wall_time_left() const {
    // Also refuses NaN and infinity: no limit.
    if (!(max_wall_time > 0) || !std::isfinite(max_wall_time)) return -1;
    return std::max(0.0, max_wall_time - wall_time());
}

void TASK::stop() {
    signal_job_processes(JobSignal::STOP, passed_over_by(*this));
    if (!suspended) wall_time_used = wall_time();
    suspended = true;
}

void TASK::resume() {
    signal_job_processes(JobSignal::RESUME, passed_over_by(*this));
    if (suspended) running_since = dtime();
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
