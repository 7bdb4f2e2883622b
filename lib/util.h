// Clock, sleep, numeric helpers and a simple program launcher.

#ifndef KALTO_LIB_UTIL_H
#define KALTO_LIB_UTIL_H

#include <string>
#include <vector>

// Seconds since the epoch, with microsecond resolution.
double dtime();

// The current time truncated to a whole day (a multiple of 86,400 seconds
// since the epoch).
double dday();

// Sleeps at least `seconds` - 0.01 seconds, resuming after interruptions by
// signals. Returns at once for zero, negative or non-finite values.
void kalto_sleep(double seconds);

// A standard-normal random number (Box-Muller over rand()). Keeps the second
// value of each pair in static storage for the next call; use from one thread
// at a time.
double rand_normal();

// True when `x` is neither infinite nor NaN.
bool kalto_is_finite(double x);

// Aborts the process.
[[noreturn]] void kalto_crash();

// Stores the user plus system CPU seconds of the process in `cpu`. Returns 0,
// or ERR_GETRUSAGE (with `cpu` unchanged).
int kalto_calling_thread_cpu_time(double& cpu);

// Folds `work` done since `work_start_time` into `avg`, a rate in work per day
// that decays with `half_life` seconds, and sets `avg_time` to `now`.
// REQUIRES: `half_life` > 0.
void update_average(double now, double work_start_time, double work, double half_life, double& avg,
                    double& avg_time);

// Appends `s` to `v` unless `v` already holds it.
void push_unique(const std::string& s, std::vector<std::string>& v);

// Starts `file` with the argument vector `argv` (null-terminated) as a child
// process, directly (no shell), in `dir` when it is not null. `argc` is
// ignored. With a non-zero `check` it waits 3 seconds and returns -1 when the
// child has already ended. Otherwise stores the child's id in `pid` and
// returns 0; returns ERR_FORK when no child could be started. The program
// starts with no signal held back and SIGCHLD at its default, whatever the
// calling thread holds (reset_inherited_signals).
// A child that cannot enter `dir` exits with status 127 without running
// `file`; one that cannot execute `file` prints "execv: <reason>" to
// standard error and exits with the system error number.
int run_program(const char* dir, const char* file, int argc, char* const argv[], double check,
                int& pid);

#endif  // KALTO_LIB_UTIL_H
