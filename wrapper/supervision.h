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
//    wait status of a task or daemon while doing so (reap_children).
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

namespace wrapper {

// Makes the calling process a child subreaper and installs the SIGCHLD
// handler that wakes wait_for_event. Call once at start, after SIGCHLD got
// its default disposition back. Each step that fails is left out: without
// the self-pipe wait_for_event looks every 0.1 s instead.
void start_supervision();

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
// started: its descendants alive now and every one that has ended.
double job_cpu_time();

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
// as told (report_daemon_ends). Returns true when
// nothing of the job is left; false, after one line, when processes still
// exist KILL_WAIT_SECONDS after SIGKILL.
bool end_job_processes(double grace);

// How long end_job_processes waits for processes that got SIGKILL.
constexpr double KILL_WAIT_SECONDS = 30;

}  // namespace wrapper

#endif  // KALTO_WRAPPER_SUPERVISION_H
