// Process control: listing, stopping, resuming and ending the processes
// below a process, and a few operations on single child processes.
//
// Every tree operation takes a fresh snapshot of the processes (see
// lib/procinfo.h) and throws it away; nothing is remembered between calls,
// so a resume reaches whatever descendants exist at that moment. Signals to
// processes that have already ended are ignored by the tree operations.
//
// Process ids given to these functions name one process: ids of 0 or below
// (which the system would take as a process group or as every process) are
// refused and never signalled or waited for.
//
// Threads: safe to call from any thread; no state is shared.

#ifndef KALTO_LIB_PROC_CONTROL_H
#define KALTO_LIB_PROC_CONTROL_H

#include <vector>

#include "lib/procinfo.h"

// Clears `pids` and fills it with every descendant of `pid` (never `pid`
// itself), depth first in pre-order: a process comes before its own
// children, siblings in ascending id order. Stays empty when no snapshot can
// be taken or `pid` does not exist.
void get_descendants(int pid, std::vector<int>& pids);

// The step of get_descendants over the snapshot `pm`: appends the
// descendants of `pid` that are not yet `visited` to `pids`, marking them
// (and `pid`) `visited`. Finite for any map, cycles included.
void get_descendants_aux(ProcMap& pm, int pid, std::vector<int>& pids);

// Sends SIGCONT (`resume` true) or SIGSTOP to `pid`. Returns 0, or -1 when
// the signal can't be sent (errno set; EINVAL for `pid` <= 0).
int suspend_or_resume_process(int pid, bool resume);

// Sends SIGCONT (`resume` true) or SIGSTOP to every descendant of the
// calling process, in get_descendants order; never to the caller itself.
void suspend_or_resume_descendants(bool resume);

// How long, in seconds, a process tree is given to end after SIGTERM.
constexpr int KILL_GRACE_SECONDS = 10;

// Sends SIGTERM to each listed process, in list order.
void kill_all(const std::vector<int>& pids);

// True as soon as one listed process is a waitable child of the caller: one
// still running, or one that has ended and is reaped by this call (its exit
// status is then lost). Ids that are not the caller's children never count;
// an empty list gives false.
bool any_process_exists(const std::vector<int>& pids);

// Ends every descendant of the calling process with SIGTERM. With
// `child_pid` <= 0 all descendants get SIGTERM at once and the call returns.
// Otherwise `child_pid` gets SIGTERM and up to KILL_GRACE_SECONDS one-second
// checks wait for the listed descendants to be gone (any_process_exists; ended children
// are reaped). When they are gone early, the processes of the list that the
// ended children left behind (their own children, now orphans) get SIGTERM
// too, so that ending a task ends its whole tree. If they are still there
// after the last check, SIGTERM goes to the first list and then to a fresh
// list of descendants. Never sends a stronger signal; lasts at most about
// KILL_GRACE_SECONDS.
void kill_descendants(int child_pid);

// True only when `pid` is a child of the caller that is still running. A
// child that has ended is reaped by this call (its status is dropped) and
// gives false, as does any failure.
bool process_exists(int pid);

// Waits for the child `pid` to end and returns its raw wait status word;
// -1 when `pid` is not a child of the caller (or is <= 0).
int get_exit_status(int pid);

// Sends SIGKILL to `pid`. Returns 0, or -1 (errno set; EINVAL for
// `pid` <= 0).
int kill_program(int pid);

// Undoes the signal state a parent may have left the process, which
// survives exec: SIGCHLD ignored (the kernel then reaps children itself and
// every wait for them fails) and blocked signals. SIGCHLD goes back to its
// default action and the calling thread's mask is emptied. Calls only
// sigaction(2) and sigprocmask(2), so it may run in a forked child.
void reset_inherited_signals();

// CPU seconds (user + system) of `pid` read from its stat file in /proc; 0
// when the file can't be read or parsed.
double linux_cpu_time(int pid);

// One process named by its id and its start time (PROCINFO::start_time),
// for signalling processes that are not necessarily the caller's children:
// no signal sent through a handle ever reaches a process that got the id
// later. Where the system offers process descriptors the handle holds one
// (close-on-exec); elsewhere the start time is checked again right before
// each signal. Movable, not copyable.
class ProcessHandle {
  public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // Takes hold of `pid` when it is a live process (not ended) that started
    // at `start_time`. False, holding nothing, otherwise; always for
    // `pid` <= 1.
    bool open(int pid, unsigned long long start_time);
    int pid() const { return pid_; }
    // True while the process held has not ended; one that has ended and
    // waits to be reaped counts as ended. False for an empty handle.
    bool alive() const;
    // Sends `sig` to the process held. 0, or -1 with errno set (ESRCH once
    // it has ended, EINVAL for an empty handle).
    int signal(int sig) const;

  private:
    int pid_ = 0;
    unsigned long long start_time_ = 0;
    int fd_ = -1;  // process descriptor, or -1
};

#endif  // KALTO_LIB_PROC_CONTROL_H
