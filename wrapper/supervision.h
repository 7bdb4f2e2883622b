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
//    wait status of a task or daemon while doing so (reap_children);
//  - what a task leaves running when it exits is ended then, and its CPU
//    time is the task's (end_task_leftovers);
//  - even a wrapper that was killed leaves nothing for good: the slot keeps
//    a record of the job's live processes (PROCESS_RECORD_FILE), and the
//    next run of the wrapper ends what is still alive of it
//    (end_earlier_run_processes).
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

#include <cstddef>

namespace wrapper {

struct TASK;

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

// Ends what an earlier run of the wrapper in this slot left running, as
// its PROCESS_RECORD_FILE lists it: SIGTERM and SIGCONT, up to
// wrapper::kill_grace seconds, then SIGKILL (with a line). The record is
// outside input (any program of the job can write it): it is read without
// blocking and only up to PROCESS_RECORD_MAX_BYTES, and a listed process is
// touched only when it is alive and has exactly the listed start time, an
// earlier one than the calling process, and is neither process 1 nor the
// calling process nor one of its ancestors. Prints one line naming the
// processes ended (none when nothing was alive), then removes the record.
// Call at start, before any task or daemon runs.
void end_earlier_run_processes();

// Tells the supervision that `task` has just been started (TASK::run),
// so that processes it leaves are known as its own. Daemons are passed
// over.
void note_task_started(const TASK& task);

// Ends what the task `task` of wrapper::tasks left running when it ended:
// SIGTERM and SIGCONT to each of its processes (and to each it forks
// meanwhile), up to wrapper::kill_grace seconds for them to end, then
// SIGKILL. Prints "wrapper: <label> left N processes running: PID (name),
// ...; ended ..." with the grace and the CPU time used meanwhile. Their CPU
// time is then the job's (job_cpu_time), so it is counted into the task's
// final figure. Does nothing for a task that left nothing, or is not in
// wrapper::tasks. REQUIRES: the task has ended and been reaped.
void end_task_leftovers(const TASK& task);

// Sleeps until a child of the wrapper has ended, the runtime's status flags
// have changed (kalto_status_change_fd), or `timeout` seconds have passed;
// returns at once for a `timeout` of 0 or below and when such an event is
// pending. The events seen are consumed; what they mean is for the caller
// to look up (TASK::poll, kalto_get_status).
void wait_for_event(double timeout);

// Reaps every ended child of the wrapper, without blocking. A task of
// wrapper::tasks or a daemon of wrapper::daemons that has ended gets its
// wait status recorded (TASK::ended, TASK::wait_status), so its own
// TASK::poll still sees it; any other child is a process the job left
// behind, whose CPU time the system then adds to the wrapper's account of
// reaped children.
void reap_children();

// CPU seconds (user + system) of everything this run of the wrapper has
// started: its descendants alive now and every one that has ended. When
// the process table can't be read (no /proc), the ended ones only (the
// rusage of reaped children), after one line. Each call is a reading of
// the job's tree, which keeps the record of its processes up to date.
double job_cpu_time();

// job_cpu_time over the process table at `proc_root`, without touching the
// record; for tests.
double job_cpu_time_at(const char* proc_root);

// Sends SIGSTOP (`resume` false) or SIGCONT to the job's processes: every
// descendant of the wrapper, except the daemons of wrapper::daemons and
// their descendants unless `with_daemons`. A process comes before its
// children; the stop goes round twice, so that a child forked meanwhile is
// stopped too.
void signal_job_processes(bool resume, bool with_daemons);

// Ends everything of the job that still runs: SIGTERM (then SIGCONT, so
// that a stopped process acts on it) to every descendant of the wrapper,
// and to any that appears later; waits up to `grace` seconds for all of
// them to end; then sends SIGKILL to whatever is left until nothing is.
// Ended children are reaped as reap_children does; the daemons' ends count
// as told (report_daemon_ends). When there was something to end, prints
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
