// The wrapper driver: the life of one job from start-up to the last task.
//
// The client starts the wrapper in a slot directory as if it were a native
// application. The driver starts the client runtime, reads the job
// description, unpacks the input archives, finds out from its checkpoint
// file how many tasks are already done, starts the daemons and then runs the
// remaining tasks one after another. While a task runs the driver sleeps
// until something happens (a child ends, the client asks for something;
// wrapper/supervision.h): it turns the client's suspend, resume, quit and
// abort requests into actions on the task's whole tree at once, starts the
// next task as soon as one ends, and once a second reports the job's CPU
// time and fraction done and records a checkpoint whenever the task has
// checkpointed. After the last task it ends the daemons and waits for them,
// packs the output archive and finishes with status 0. However the job
// ends, the wrapper exits only when none of the job's processes is left.
//
// The checkpoint file (wrapper/checkpoint.h) is written after every task
// and whenever the running task has checkpointed.
//
// How the process ends. Every step of the job returns a JobEnd; only
// run_wrapper turns one into the end of the process, through the runtime,
// with two exceptions: the runtime's own start-up when the slot is held by
// another process, and the timer thread's forced end.
//
//   status  marker  ended by            when
//   0       no      kalto_temporary_    start-up: the slot's lock is still held by another
//                   exit(600, ...) in   process after a retry 35 s later; the client is
//                   kalto_init_options  asked to start the wrapper again in 600 s (the file
//                                       "kalto_temporary_exit"); nothing of the job has run
//   0       yes     kalto_finish(0)     the last task is done and the output packed
//   0       no      kalto_exit(0)       the client asked for quit or abort, or its
//                                       heartbeat was lost (checkpoint left as it was)
//   0       no      the timer thread    the same, when the main thread has not taken
//                   (kalto_exit_off_    the end in hand within FORCED_END_DELAY (3 s):
//                   main_thread(0))     busy parsing, unpacking or packing, waiting out
//                                       a kill grace, or blocked; the job's processes
//                                       are ended first (checkpoint left as it was)
//   0       no      kalto_temporary_    a task was ended by a signal while the job was
//                   exit(60, ...)       suspended (from outside: a stopped task can't end
//                                       itself); the client is asked to start the wrapper
//                                       again in 60 s, which runs the task again from the
//                                       checkpoint (left as it was)
//   195     no      kalto_finish(195)   a task ended with a non-zero wait status, or ran past
//                                       its max_wall_time and was ended (counted with
//                                       its wait status then, SIGTERM's when that is 0)
//   196     no      kalto_finish(196)   the job's `confine` is `required` and this host
//                                       cannot confine its programs; nothing has run
//   1       no      kalto_finish(1)     the checkpoint names more tasks than the job has
//   code    no      kalto_finish(code)  the job file can't be read (its error code), a
//                                       daemon or task can't be started (the start error)
//   1       no      kalto_exit(1)       a task's or daemon's program is missing; an output
//                                       pattern does not compile; an input archive can't be
//                                       unpacked; the initial file list can't be written;
//                                       the output archive can't be built
//
// "marker" is the file "kalto_finish_called". A negative code reaches the
// client modulo 256 (ERR_FOPEN, -108, as 148).
//
// Threads: everything here runs on the main thread, except the callback
// the driver registers with the runtime, which its timer thread calls once
// a second. The two threads share the status flags (read as a copy at each
// wake-up; the timer thread wakes the driver when they change), the
// critical-section count, and a few atomics of the driver: who has taken
// the end in hand, whether processes are being started, and the job's kill
// grace. The callback cycles the logs (the only caller, so the log limit
// also holds while the main thread is busy); and when a quit, abort or
// heartbeat loss has been recorded and the main thread has not taken it in
// hand within 3 s, it takes the end itself: it ends every descendant of
// the wrapper (SIGTERM and SIGCONT, the job's kill grace but at most 10 s,
// then SIGKILL) and ends the process with status 0, without the finish
// marker. The main thread then starts nothing more and never ends the
// process itself.

#ifndef KALTO_WRAPPER_DRIVER_H
#define KALTO_WRAPPER_DRIVER_H

#include <cstddef>
#include <vector>

#include "wrapper/checkpoint.h"
#include "wrapper/task.h"

namespace wrapper {

// Replaces the checkpoint file (replace_checkpoint) inside a critical
// section of the runtime, so that a runtime that acts on the client's
// requests itself does not carry out a quit or abort in the middle of it
// (the end the timer thread forces does not wait for it, since the file is
// replaced whole either way). On success the section is closed with
// kalto_checkpoint_completed; on failure with kalto_end_critical_section,
// the old file left as it was and nothing printed (the run goes on without
// that checkpoint). Once the timer thread has taken the job's end in hand,
// waits for that end instead and writes nothing.
void write_checkpoint(int ntasks_completed, double cpu);

// Why the job ends (or that it goes on).
enum class EndReason {
    GO_ON,           // not an end: the step is done, the job goes on
    DONE,            // every task done, the output packed
    FAILED,          // a step failed; ended by kalto_finish(status)
    FAILED_AT_ONCE,  // a step failed; ended by kalto_exit(status)
    HEARTBEAT_LOST,  // the client's requests and its loss: kalto_exit(0)
    QUIT,
    ABORT,
    RESTART,  // the job stops for now and runs again: kalto_temporary_exit
};

// What a step of the job returns: whether the job goes on, and if not, why
// and with which exit status.
struct JobEnd {
    EndReason reason = EndReason::GO_ON;
    int status = 0;

    static JobEnd go_on() { return {}; }
    static JobEnd done() { return {EndReason::DONE, 0}; }
    static JobEnd failed(int status) { return {EndReason::FAILED, status}; }
    static JobEnd failed_at_once(int status) { return {EndReason::FAILED_AT_ONCE, status}; }
    static JobEnd client(EndReason why) { return {why, 0}; }
    static JobEnd restart() { return {EndReason::RESTART, 0}; }

    bool goes_on() const { return reason == EndReason::GO_ON; }
    // True when the process ends through kalto_finish (with its 2-second
    // pause and, for status 0, the finish marker); else through kalto_exit.
    bool through_finish() const { return reason == EndReason::DONE || reason == EndReason::FAILED; }
};

// Acts on the runtime's status flags for the running `task`: on heartbeat
// loss, quit or abort (tested in that order) it ends every process of the
// job (TASK::kill: SIGTERM, SIGKILL after wrapper::kill_grace) and returns
// that reason; no checkpoint is written.
// Otherwise it stops the task when the client has suspended the job and the
// task is not yet stopped, resumes it when the client has resumed and the
// task is stopped, and returns go_on.
// REQUIRES: `task` is running (started and not yet seen ended).
[[nodiscard]] JobEnd poll_kalto_messages(TASK& task);

// Scans the wrapper's arguments from argv[1] on: each "--nthreads" takes the
// next argument as its value (converted as by atoi, clamped to the range of
// int) into wrapper::nthreads, and the scan goes on after it. Returns false
// when "--nthreads" is the last argument (no value; nthreads keeps its
// value), else true. Other arguments are ignored.
[[nodiscard]] bool read_wrapper_args(int argc, char** argv);

// How much of the whole job each task represents. A task counts with its
// `weight`, relative to the sum over all tasks. When that sum is not a
// positive number (every weight 0, or weights that cancel out), each task
// counts as one equal share instead, so fractions stay meaningful.
class JobShares {
  public:
    explicit JobShares(const std::vector<TASK>& tasks);

    // The sum of `weight` over the tasks (daemons are not in the list).
    double total_weight() const { return total_weight_; }
    // The weight `task` counts with: its own, or 1 for equal shares.
    double weight_of(const TASK& task) const;
    // The job's fraction done while a task of counted weight `weight` is
    // `task_fraction` done and tasks of counted weight `weight_completed`
    // are finished before it; always within [0, 1].
    double fraction(double weight_completed, double weight, double task_fraction) const;

  private:
    double total_weight_;
    double counted_total_;  // the sum the counted weights are divided by
    bool equal_shares_;
};

// Runs the whole job with the wrapper's command line and ends the process
// as the table above says. The one place the wrapper ends. Never returns.
[[noreturn]] void run_wrapper(int argc, char** argv);

}  // namespace wrapper

#endif  // KALTO_WRAPPER_DRIVER_H
