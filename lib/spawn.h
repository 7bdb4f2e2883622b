// Starting a program as a child process.
//
// Every program the system starts goes through here. A start is planned in
// full before the fork (SpawnPlan): the program path, its argument and
// environment vectors, the descriptors it gets, its working directory,
// process group, parent-death signal, nice value and signal state, a hook
// for restrictions, and what the child writes and exits with when a step
// fails. spawn() forks, and the child carries the plan out with system
// calls only -- no allocation, no stdio, no locks -- so a start is safe
// from a process that runs other threads.
//
// The child takes its steps in this order, stopping at the first that
// fails: parent-death signal, process group, signal state, redirections
// (in plan order), nice value, working directory, restriction hook,
// closing the other descriptors, exec. A step that fails is reported to
// the parent as {step, errno} through a close-on-exec pipe; an exec that
// succeeds closes the pipe and reports nothing. So the parent learns, at
// once (spawn_wait_report) or later without blocking (spawn_take_report),
// whether the program runs, and if not, which step failed and why. After
// reporting, the child writes the step's failure line to its standard
// error (which may already be a redirected one) and exits with the step's
// status; the caller reaps it as any child.
//
// Threads: spawn() may be called from any thread, also while other threads
// run; the plan is only read. The parent-death signal is tied to the
// calling thread (it fires when that thread ends).

#ifndef KALTO_LIB_SPAWN_H
#define KALTO_LIB_SPAWN_H

#include <fcntl.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/file_guard.h"

// The steps of a start, in the order they are taken. `REPORT_PIPE` and
// `FORK` are the parent's; the others are taken in the child.
enum class SpawnStep : int {
    NONE = 0,
    REPORT_PIPE,    // the report pipe could not be made
    FORK,           // no child could be made
    PARENT_DEATH,   // the parent-death signal could not be set, or the parent had gone
    PROCESS_GROUP,  // setpgid
    SIGNALS,        // a disposition or the signal mask could not be reset
    REDIRECT,       // a redirection (SpawnReport::fd names its target)
    NICE,           // setpriority
    DIRECTORY,      // chdir
    RESTRICTION,    // the restriction hook returned an error
    EXEC,           // execve
};

// A short name of the step ("exec", "directory", ...), for messages.
const char* spawn_step_name(SpawnStep step);

// What the child does after a failed step has been reported: writes `line`
// to its standard error in one write (followed, with `with_error`, by the
// text of the step's errno and a newline, as perror(3) does), then ends
// with `exit_status`, or with the step's errno as its status when
// `exit_with_error` is set.
struct SpawnFailureAction {
    std::string line;
    bool with_error = false;
    int exit_status = 127;
    bool exit_with_error = false;
};

// One descriptor of the child. The source is either a file the child opens
// (`path` with `flags` and `mode`, relative to the directory the child has
// before its change of directory) or a descriptor of the parent (`source_fd`,
// which the child duplicates; it stays the parent's).
struct SpawnRedirect {
    int target_fd = -1;
    std::string path;  // used when `source_fd` is negative
    int flags = O_RDONLY;
    mode_t mode = 0666;
    int source_fd = -1;
    // What the child does when it can't be opened or duplicated; the plan's
    // `on_failure` when empty.
    std::optional<SpawnFailureAction> on_failure;

    // Target `target` opened from `path` in the child.
    static SpawnRedirect file(int target, const std::string& path, int flags, mode_t mode = 0666);
    // Target `target` duplicated from the parent's descriptor `source`.
    // REQUIRES: `source` stays open until spawn() returns, and no earlier
    // redirection of the plan targets it.
    static SpawnRedirect descriptor(int target, int source);
};

// A restriction applied in the child after the redirections and the change
// of directory, right before the other descriptors are closed and the
// program is executed. Returns 0, or an errno value that fails the start at
// step `RESTRICTION`. It runs in the forked child of a process that may have
// other threads: it must be async-signal-safe (system calls on what was
// prepared before the fork, nothing that allocates or locks). `context` is
// the plan's `hook_context`; descriptors it needs are still open.
typedef int (*SpawnHook)(void* context);

// Everything about one start, built by the caller before spawn().
struct SpawnPlan {
    std::string path;               // executed as it is: no search along PATH
    std::vector<std::string> args;  // the whole argument vector, args[0] included
    // The child's entire environment; empty: the caller's own.
    std::optional<std::vector<std::string>> environment;
    std::vector<SpawnRedirect> redirects;  // applied in this order
    std::string directory;                 // working directory; empty: the caller's
    bool new_process_group = false;        // the child leads a process group of its own
    // Sent to the child when the calling thread ends (0: none). A child
    // whose parent has gone already fails at step `parent_death` (ESRCH).
    int parent_death_signal = 0;
    std::optional<int> nice;  // the child's nice value; empty: the caller's
    // Signals whose disposition is set back to the default (an ignored
    // signal would stay ignored across exec; caught ones are reset by exec
    // itself).
    std::vector<int> default_signals;
    bool clear_signal_mask = true;  // the program starts with no signal blocked
    // Every descriptor above 2 is closed before exec, not only those marked
    // close-on-exec.
    bool close_other_descriptors = false;
    SpawnHook hook = nullptr;
    void* hook_context = nullptr;
    // When the report pipe can't be made: false fails the start at step
    // `REPORT_PIPE`; true starts the child without it, and its outcome is
    // then unknown to the parent (SpawnOutcome::UNKNOWN).
    bool start_without_report = false;

    // What the child does when a step fails: `on_failure` for every step
    // without an action of its own.
    SpawnFailureAction on_failure;
    std::optional<SpawnFailureAction> on_directory_failure;
    std::optional<SpawnFailureAction> on_restriction_failure;
    std::optional<SpawnFailureAction> on_exec_failure;
};

// A failed step and its errno. `fd` is the target descriptor of a failed
// redirection, -1 otherwise.
struct SpawnReport {
    SpawnStep step = SpawnStep::NONE;
    int error = 0;
    int fd = -1;
};

// A started child: its id and the read end of its report pipe
// (close-on-exec, non-blocking; none when the plan allowed a start without
// it and the pipe could not be made).
struct SpawnedChild {
    pid_t pid = 0;
    FdGuard report;
};

// Starts the child the plan describes. Returns 0 with `child` filled;
// ERR_FORK with `failure` naming the parent's step (`REPORT_PIPE` or
// `FORK`) and its errno, with no child left. A step of the child that
// fails is not known here: the child is started, and tells of it through
// `child.report`.
// REQUIRES: `plan.path` is not empty.
int spawn(const SpawnPlan& plan, SpawnedChild& child, SpawnReport& failure);

// What a report pipe tells.
enum class SpawnOutcome {
    PENDING,  // the child has neither executed its program nor failed yet
    STARTED,  // the program runs (the pipe closed without a report)
    FAILED,   // a step failed: the report says which and why
    UNKNOWN,  // there is no pipe, or it gave something that is no report
};

// Reads the report without blocking. `PENDING` leaves the pipe for a later
// call; any other outcome closes it (`report` is reset to none), and a call
// on a closed pipe gives `UNKNOWN`. Fills `out` on `FAILED`.
SpawnOutcome spawn_take_report(FdGuard& report, SpawnReport& out);

// The same, waiting until the child has executed its program or failed.
// A child that blocks in a step (opening a FIFO, say) blocks this call too.
SpawnOutcome spawn_wait_report(FdGuard& report, SpawnReport& out);

#endif  // KALTO_LIB_SPAWN_H
