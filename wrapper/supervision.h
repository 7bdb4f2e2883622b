// Supervision of everything a job runs: the task of the moment, its
// descendants, the daemons and theirs, and whatever any of them left behind.
//
// The wrapper is a child subreaper: a process of the job whose parent ends
// is handed back to the wrapper instead of the system's first process, so
// the job's processes are always exactly the wrapper's descendants. That
// gives three promises:
//  - the job's CPU time is the wrapper's descendants' CPU, ended ones
//    included (job_cpu_time);
//  - nothing of a job outlives it: end_job_processes ends every descendant
//    and returns only when none is left (or, after SIGKILL, when the system
//    will not let them go);
//  - the wrapper reaps every process handed back to it, and never loses the
//    wait status of a task or daemon while doing so: whoever reaps, the
//    status waits for reap_children to hand it out;
//  - what a task leaves running when it exits is ended then, and its CPU
//    time is the task's (end_task_leftovers);
//  - even a wrapper that was killed leaves nothing for good: the slot keeps
//    a record of the job's live processes (PROCESS_RECORD_FILE), and the
//    next run of the wrapper ends what is still alive of it
//    (end_earlier_run_processes).
//
// Supervision knows the job's task and daemons only by the process ids it
// is told of (note_task_started, note_daemon_started); what it learns of
// them it hands back by id. The records of tasks are the caller's.
//
// Which processes are a task's: its own tree, and any process handed back
// to the wrapper that a reading of the tree saw in the task's tree before,
// or, never seen, that started after the task did. What a reading saw in a
// daemon's tree stays the daemon's. A daemon's process that is handed back
// before any reading saw it (readings come once a second) counts as the
// running task's.
//
// The driver sleeps in wait_for_event, which returns as soon as a child of
// the wrapper has ended or the client's requests have changed the runtime's
// status flags, and at the latest after its timeout.
//
// Threads: main thread only, like the rest of the wrapper. SIGCHLD, which
// any thread may take, is noted in a self-pipe that the main thread waits
// on.

#ifndef KALTO_WRAPPER_SUPERVISION_H
#define KALTO_WRAPPER_SUPERVISION_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace wrapper {

// The record of the job's live processes in the slot: one line "PID START\n"
// per process, START its start time in clock ticks since boot (as in
// /proc/PID/stat), ascending by PID, at most PROCESS_RECORD_MAX_ENTRIES lines.
// Written under the temporary name and renamed into place whenever a
// reading of the job's tree finds another, non-empty set of processes than
// the one recorded; removed when the end of the job leaves none
// (end_job_processes).
constexpr char PROCESS_RECORD_FILE[] = "wrapper_processes.txt";
constexpr char PROCESS_RECORD_TEMP_FILE[] = "wrapper_processes_temp.txt";
constexpr size_t PROCESS_RECORD_MAX_ENTRIES = 100000;
// The most of a record that is read back.
constexpr size_t PROCESS_RECORD_MAX_BYTES = 4 << 20;

// Makes the calling process a child subreaper and installs the SIGCHLD
// handler that wakes wait_for_event; from then on the record of the job's
// processes is kept in the current directory (the slot). Call once at
// start, after SIGCHLD got its default disposition back. Each step that
// fails is left out: without the self-pipe wait_for_event looks every 0.1 s
// instead.
void start_supervision();

// Forgets all that supervision knows of the job: the task and daemons it was
// told of, the processes it saw, the wait statuses not yet handed out, the
// state of the record and the open files of the process table. The
// subreaper and the SIGCHLD wake-up stay. For tests (reset_globals).
void reset_supervision();

// Ends what an earlier run of the wrapper in this slot left running, as
// its PROCESS_RECORD_FILE lists it: SIGTERM and SIGCONT, up to
// `grace` seconds, then SIGKILL (with a line). The record is
// outside input (any program of the job can write it): it is read without
// blocking and only up to PROCESS_RECORD_MAX_BYTES, and a listed process is
// touched only when it is alive and has exactly the listed start time, an
// earlier one than the calling process, and is neither process 1 nor the
// calling process nor one of its ancestors. Prints one line naming the
// processes ended (none when nothing was alive), then removes the record.
// Call at start, before any task or daemon runs.
void end_earlier_run_processes(double grace);

// Tells the supervision that the job's task with process id `pid` has just
// been started, so that processes it leaves are known as its own and its
// wait status is kept when it is reaped. It is the running task until
// end_task_leftovers(pid, ...) or the next call.
void note_task_started(pid_t pid);

// Tells the supervision that a daemon of the job with process id `pid` has
// just been started: what lies below it stays the daemon's, and its wait
// status is kept when it is reaped.
void note_daemon_started(pid_t pid);

// Ends what the running task (note_task_started), process `task_pid`, left
// running when it ended: SIGTERM and SIGCONT to each of its processes (and
// to each it forks meanwhile), up to `grace` seconds for them to end, then
// SIGKILL. Prints "wrapper: <label> left N processes running: PID (name),
// ...; ended ..." with the grace and the CPU time used meanwhile. Their CPU
// time is then the job's (job_cpu_time), so it is counted into the task's
// final figure. Afterwards no task runs. Does nothing for a task that left
// nothing, or that is not the running task. REQUIRES: the task has ended
// and been reaped.
void end_task_leftovers(pid_t task_pid, const std::string& label, double grace);

// Sleeps until a child of the wrapper has ended, the runtime's status flags
// have changed (kalto_status_change_fd), or `timeout` seconds have passed;
// returns at once for a `timeout` of 0 or below and when such an event is
// pending. The events seen are consumed; what they mean is for the caller
// to look up (reap_children, kalto_get_status).
void wait_for_event(double timeout);

// One child of the wrapper that was reaped: the running task or a daemon.
struct ReapedChild {
    pid_t pid;
    int wait_status;  // as wait(2) gives it
    double cpu_time;  // CPU seconds of the child and of the ended processes it waited for
};

// Reaps every ended child of the wrapper, without blocking, and returns the
// running task and the daemons that have been reaped since the last call
// (here or while ending processes), in the order reaped; each is returned
// once. Any other child is a process the job left behind, whose CPU time
// the system then adds to the wrapper's account of reaped children.
[[nodiscard]] std::vector<ReapedChild> reap_children();

// CPU seconds (user + system) of everything this run of the wrapper has
// started: its descendants alive now and every one that has ended. When
// the process table can't be read (no /proc), the ended ones only (the
// rusage of reaped children), after one line. Each call is a reading of
// the job's tree, which keeps the record of its processes up to date.
double job_cpu_time();

// job_cpu_time for a figure wanted once a second: the tree is read again
// only as often as keeps that reading's cost near a thousandth of a core
// (every time for a small tree; at least every 10 s for a big one), and
// the last figure is returned in between. Every task start reads afresh.
double job_cpu_time_sampled();

// job_cpu_time over the process table at `proc_root`, without touching the
// record; for tests.
double job_cpu_time_at(const char* proc_root);

// What signal_job_processes does to the job's processes.
enum class JobSignal {
    STOP,    // SIGSTOP
    RESUME,  // SIGCONT
};

// Stops or resumes the job's processes: every descendant of the wrapper,
// except the processes of `passed_over` (ids; 0 is passed over) and their
// descendants. A process comes before its children; the stop goes round
// twice, so that a child forked meanwhile is stopped too.
void signal_job_processes(JobSignal op, const std::vector<pid_t>& passed_over);

// Ends everything of the job that still runs: SIGTERM (then SIGCONT, so
// that a stopped process acts on it) to every descendant of the wrapper,
// and to any that appears later; waits up to `grace` seconds for all of
// them to end; then sends SIGKILL to whatever is left until nothing is.
// Ended children are reaped, their statuses kept as reap_children says.
// When there was something to end, prints
// "wrapper: ended N processes of the job: PID (name), ...; ..." with the
// part of the grace used and the CPU time used meanwhile, and a line for
// each SIGKILL. Returns true when nothing of the job is left (the record of
// its processes is then removed); false, after one line, when processes
// still exist KILL_WAIT_SECONDS after SIGKILL.
bool end_job_processes(double grace);

// How long end_job_processes waits for processes that got SIGKILL.
constexpr double KILL_WAIT_SECONDS = 30;

}  // namespace wrapper

#endif  // KALTO_WRAPPER_SUPERVISION_H
