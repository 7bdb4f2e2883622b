// TASK: one program run of the job, and the life of its child process.
//
// A TASK is built with its defaults for each `task` element of job.xml,
// filled by TASK::parse (which lives in wrapper/task_parse.cpp), moved into
// the task or daemon list, and later started as a child process of the
// wrapper with TASK::run. It owns the read end of its child's start report,
// so it can be moved but not copied. The driver then watches it with
// TASK::poll, TASK::cpu_time, TASK::fraction_done and
// TASK::has_checkpointed, hands it its wait status when the reaper took it
// (reap_job_children), and steers it with TASK::stop, TASK::resume and
// TASK::kill. The processes of the job as a whole are watched by
// wrapper/supervision.h, which knows tasks only by their process ids.
//
// Promises about the child:
//  - it runs at the weakest scheduling priority (LOW_PRIORITY_NICE);
//  - it never outlives the wrapper: it is killed (SIGKILL) when the wrapper
//    thread that started it ends, so a crashed or killed wrapper never
//    leaves a task running beside the copy its restart starts. Start tasks
//    from the thread that lives for the whole run (the main thread);
//  - it runs exactly the program the job names, with exactly its words: a
//    value that does not fit its buffer is refused, never cut.
//
// Messages go to standard error, one line each, as listed with each
// operation. Threads: every operation is meant for the wrapper's main
// thread; nothing here locks.

#ifndef KALTO_WRAPPER_TASK_H
#define KALTO_WRAPPER_TASK_H

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"

class XML_PARSER;

namespace wrapper {

// Fixed sizes of the start path. A value that does not fit is refused.
constexpr int TASK_APP_NAME_LEN = 256;  // `application`: at most 255 characters
constexpr int TASK_PATH_LEN = 1024;     // the resolved program path
constexpr int TASK_CMDLINE_LEN = 4096;  // `command_line` at start: at most 4,095 characters
constexpr int TASK_ARGV_LEN = 256;      // program path, at most 254 words, the null
constexpr int TASK_MAX_WORDS = TASK_ARGV_LEN - 2;

// The wait status TASK::poll reports when waiting for the child fails (or
// the task was never started): it reads as "exited with code 255", so the
// job fails instead of counting the task as a success.
constexpr int TASK_WAIT_FAILED_STATUS = 0xff00;

// What TASK::run (and start_daemons) return when no file is at the program
// path; the wrapper then ends with exit status 1.
constexpr int TASK_PROGRAM_MISSING = ERR_FILE_MISSING;

// The step at which a child failed before running the program, as it
// reports it to the wrapper (or, for `WAIT`, the wrapper's own failure to
// learn how the child ended).
enum class ChildFailure : int {
    NONE = 0,
    OPEN_STDOUT,
    OPEN_STDIN,
    OPEN_STDERR,
    CHDIR,
    EXEC,
    WAIT,
    CONFINE,  // the job's confinement could not be applied to it
};

struct TASK {
    TASK() = default;
    TASK(TASK&&) = default;
    TASK& operator=(TASK&&) = default;
    TASK(const TASK&) = delete;
    TASK& operator=(const TASK&) = delete;

    // Position of the task's `task` element in job.xml, counting from 1
    // over all of them, daemons included (set by TASK::parse); 0 for a task
    // not read from a file. Only names the task in messages.
    int number = 0;

    // ---- Settings from job.xml ----
    std::string application;  // logical name, or a path holding "$PROJECT_DIR"
    std::string exec_dir;     // working directory; empty: the wrapper's own
    // NAME=VALUE entries; when not empty, the task's entire environment.
    std::vector<std::string> env_vars;
    std::string stdin_filename;   // logical names; empty: inherited
    std::string stdout_filename;  // opened for appending
    std::string stderr_filename;  // opened for appending
    // Files the task writes; used as given, relative to the wrapper's
    // directory, without logical-name resolution.
    std::string checkpoint_filename;
    std::string fraction_done_filename;
    std::string command_line;          // argument text, split into words at start
    double weight = 1.0;               // share of the whole job
    bool daemon = false;               // runs in the background for the whole job
    bool append_cmdline_args = false;  // add the wrapper's own arguments at start
    bool multi_process = false;        // stop/resume act on every descendant of the wrapper
    // Seconds the task may run, time while suspended not counted; past it
    // the driver ends it and the job fails. 0 (or below, or not a number):
    // no limit. Not applied to daemons.
    double max_wall_time = 0;

    // ---- Run state ----
    // CPU seconds since the task started of all the job's processes (the
    // task's tree, ended descendants included, the daemons' and whatever
    // the job left behind), as sampled: the highest figure so far, and the
    // figure when the task ended.
    double current_cpu_time = 0;
    double final_cpu_time = 0;
    double starting_cpu = 0;  // CPU seconds of the job before this task (set by the driver)
    bool suspended = false;   // true while the wrapper holds the task stopped
    // Wall-clock seconds the task has run while not suspended, up to the
    // last stop (wall_time adds the stretch since), and when that stretch
    // began (dtime; set by run and resume).
    double wall_time_used = 0;
    double running_since = 0;
    // Set by the driver when it ended the task for its max_wall_time.
    bool ended_for_wall_time = false;
    pid_t pid = 0;                  // the child's process id; 0 until started
    time_t checkpoint_mtime = 0;    // last seen modification time of checkpoint_filename
    double child_cpu_at_start = 0;  // the job's CPU seconds (job_cpu_time) just before start
    bool checkpoint_unseen = true;  // true until checkpoint_filename has been found once
    // Set when the child has been reaped by the supervision before
    // TASK::poll saw it (handed over by reap_job_children), with its wait
    // status.
    bool ended = false;
    int wait_status = 0;
    // CPU seconds (user + system) of the child itself and of the ended
    // processes it waited for, as the system reported when it was reaped.
    double own_cpu_time = 0;
    // A daemon's end has been told (report_daemon_ends).
    bool end_reported = false;
    // What the child reported before it ended without running the program,
    // and the system error of that step; `NONE` otherwise. Known once the
    // child has ended (TASK::poll) or, for daemons, once
    // report_daemon_ends has seen it.
    ChildFailure failure = ChildFailure::NONE;
    int failure_errno = 0;
    // The read end of the pipe the child reports a failed start through
    // (closed by exec when the start succeeds); holds none once read to its
    // end.
    FdGuard start_report;

    // "task 2 (burn)" or "daemon 1 (burn)": the kind, `number` (left out
    // when 0) and `application` as written (left out when empty; control
    // characters shown as '?').
    std::string label() const;

    // The plain line that explains a non-zero wait status `status` of this
    // task, without a newline: "wrapper: <label> exited with code 3", "...
    // was killed by signal 11 (Segmentation fault)", "... could not be
    // executed: Permission denied", "... could not enter its directory
    // <dir>: <system error>", "... could not open its stdin <name>:
    // <system error>" (stdout, stderr likewise), "... could not be waited
    // for: <system error>".
    std::string explain_end(int status) const;

    // Takes the child's start report when there is one to take, without
    // blocking. True when a failure report was taken now (`failure` and
    // `failure_errno` set); the pipe is closed once the report or its end
    // has been read.
    bool take_start_report();

    // Reads the children of one `task` element; call it right after the
    // parser returned the `task` start tag. Every field first gets its
    // default, then each known child element sets its field (`setenv`
    // appends); `exec_dir`, `setenv` and `command_line` have their macros
    // expanded (see wrapper/job.h). Unknown elements are passed over in
    // silence; text prints "<prefix> TASK::parse(): unexpected text <text>".
    // A `weight`, `daemon`, `multi_process` or `append_cmdline_args` whose
    // value does not convert keeps the field's value; at "</task>" each
    // prints "wrapper: <label>: the value of <element> does not convert;
    // using <value>". `task_number` (1 for the first `task` of the file)
    // becomes `number`.
    // Returns 0 at "</task>"; ERR_XML_SYNTAX when the input ends first;
    // ERR_BUFFER_OVERFLOW, after one line naming the task, the element and
    // the start of the value, when an `exec_dir`, `setenv` or `command_line`
    // value is over 8,191 characters before or after expansion. On failure
    // the record holds what was read until then and must be dropped.
    [[nodiscard]] int parse(XML_PARSER& xp, int task_number = 0);

    // Starts the task as a child process. `argc`/`argv` are the wrapper's own
    // command line (argv[1..] are appended to `command_line` when
    // `append_cmdline_args` is set; the stored `command_line` is changed).
    // Deletes the fraction-done file first. The program path is the
    // project directory (wrapper::aid) followed by what comes after the first
    // "$PROJECT_DIR" in `application`, or else the resolved logical name;
    // with an `exec_dir`, a relative path is made absolute first, so that the
    // program found here is the one the child runs after changing directory.
    // Prints "<prefix> wrapper: running <path> (<command_line>)".
    // On success stores the child's id in `pid`, clears `suspended`, sets
    // `child_cpu_at_start`, starts the count of wall_time and returns 0.
    // Failures:
    //  - no file at the program path: prints "application <path> missing"
    //    and then "wrapper: <label> has no <application>" when it is
    //    empty, or else a line saying where the program was looked for
    //    (missing_program_line); returns TASK_PROGRAM_MISSING, nothing
    //    started;
    //  - `application` over 255 characters, a command line over 4,095
    //    characters or over 254 words, a program path that can't be made
    //    absolute: one line naming the task and the start of the value,
    //    returns ERR_BUFFER_OVERFLOW, nothing started;
    //  - fork fails: "fork(): <system error>", returns ERR_FORK.
    // Failures in the child end the child, seen later through poll() as a
    // non-zero wait status: a redirection that can't be opened (relative to
    // the wrapper's directory) exits with ERR_FOPEN after "Can't open <name>
    // for stdout; exiting" (stdin, stderr likewise); an `exec_dir` that can't
    // be entered exits with 1 after "chdir() to <dir> failed"; a program
    // that can't be executed exits with ERR_EXEC after "execv() failed:
    // <system error>". Each of these child failures is also reported to the
    // wrapper through a close-on-exec pipe (see `failure`), so that
    // explain_end can say what went wrong.
    // REQUIRES: not yet started; argv holds argc entries.
    [[nodiscard]] int run(int argc, char** argv);

    // Looks, without blocking, whether the child has ended (or was reaped
    // already, `ended`). False while it runs. True once it has ended: what
    // the task left running is ended first (end_task_leftovers, for the
    // running task the driver noted with note_task_started), then `status`
    // gets its raw wait status and `final_cpu_time` the job's CPU seconds
    // since the start, those of the processes just ended included (as
    // cpu_time; never below `current_cpu_time` nor below `own_cpu_time`).
    // When waiting fails, or the task was never started, prints one line,
    // stores TASK_WAIT_FAILED_STATUS and returns true (`failure` becomes
    // `WAIT`). Once it has ended, the child's start report is taken
    // (take_start_report). After a true result the child is reaped; do not
    // poll again.
    [[nodiscard]] bool poll(int& status);

    // CPU seconds (user + system) the job has used since the task started:
    // the task's process tree with its ended descendants, and the daemons'
    // trees and the job's orphans beside it (see job_cpu_time). Never
    // decreasing from one call to the next: stores and returns the highest
    // figure seen (`current_cpu_time`).
    double cpu_time();

    // cpu_time as the once-a-second report wants it: from a reading of the
    // tree that is taken less often for a big tree (job_cpu_time_sampled).
    // Never decreasing, like cpu_time.
    double sampled_cpu_time();

    // The task's own progress figure: the last number readable on a line
    // within the last 32 bytes of `fraction_done_filename`, clamped to
    // [0, 1]. 0 when there is no such file, no such number, or the name is
    // empty. Lines that are not numbers (and "nan") are passed over.
    double fraction_done();

    // True when `checkpoint_filename`'s modification time (whole seconds)
    // has changed since the last call that saw the file. The first sighting
    // only records the time. False (nothing changes) when the name is empty
    // or the file's status can't be read.
    bool has_checkpointed();

    // Wall-clock seconds the task has run since it was started, the time
    // it was held stopped (between stop and resume) not counted. 0 for a
    // task not started.
    double wall_time() const;

    // Seconds left of `max_wall_time` (wall_time counted), at least 0;
    // a negative number when the task has no limit.
    double wall_time_left() const;

    // Stop / continue the task's whole tree: every descendant of the
    // calling process except the daemons of wrapper::daemons and theirs;
    // with `multi_process` the daemons too. Sets / clears `suspended`, and
    // holds / restarts the count of wall_time.
    void stop();
    void resume();

    // Ends the task's process tree, the daemons and everything else of the
    // job (end_job with wrapper::kill_grace): SIGTERM, and SIGKILL for what
    // is left after the grace. Returns when nothing of the job
    // runs; `current_cpu_time` then holds what the job used until then,
    // the grace included.
    void kill();

    // Fills `env` with pointers to the `env_vars` strings in order followed
    // by a null entry (the environment handed to the program). Returns the
    // number of entries. The pointers stay valid while `env_vars` is not
    // changed.
    int set_up_env_vars(std::vector<char*>& env) const;
};

// The plain line that follows "application <path> missing" for task `t`
// whose `application` is not empty and whose program was looked for at
// `path`, without a newline: where the name led and that nothing is there,
// e.g. "wrapper: task 1 (bin/worker): no program bin/worker in the slot
// directory /slot (looked for bin/worker; a job file is named
// "$PROJECT_DIR/bin/worker" in <application>)" for a logical name, or
// "wrapper: task 1 ($PROJECT_DIR/bin/w): no program /p/bin/w (the project
// directory /p followed by /bin/w)". `cwd` is the directory a relative
// path is taken from.
std::string missing_program_line(const TASK& t, const std::string& path, const std::string& cwd);

// Starts every task of wrapper::daemons in order with TASK::run, each then
// known to the supervision as a daemon (note_daemon_started). Returns 0, or
// the first non-zero result (later daemons are not started).
[[nodiscard]] int start_daemons(int argc, char** argv);

// Reaps the wrapper's ended children (reap_children) and hands each wait
// status to the task of wrapper::tasks or daemon of wrapper::daemons it
// belongs to (not yet `ended`): `ended`, `wait_status` and `own_cpu_time`
// are set, so that its TASK::poll or report_daemon_ends sees it. Never
// blocks.
void reap_job_children();

// Ends everything of the job that still runs (end_job_processes with
// `grace`). The daemons' ends from then on are the wrapper's own doing, not
// news: report_daemon_ends does not tell them. Returns as end_job_processes.
bool end_job(double grace);

// Sends SIGTERM to every started daemon (`pid` not 0). Does not wait.
void kill_daemons();

// Tells, once for each daemon, what the driver has not told yet of its end:
// the explain_end line of one whose child reported that it could not run
// its program, and for one that has ended by itself (its status handed
// over by reap_job_children) its explain_end line for its wait status
// followed by " while the job ran" ("wrapper: daemon 1 (log.sh) exited with
// code 0 while the job ran"). Daemons that end_job ends are not told of.
// Never blocks.
void report_daemon_ends();

}  // namespace wrapper

#endif  // KALTO_WRAPPER_TASK_H
