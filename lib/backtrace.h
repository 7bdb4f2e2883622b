// Crash-report machinery behind `PrintBacktrace` (lib/diagnostics.h): the
// preparation done while the process is healthy, the hand-over of the
// crashing thread's register state from the signal handler, and the fixed
// time text shared with the trace lines.
//
// Everything here except `backtrace_prepare` is async-signal-safe in the
// sense the crash report needs: no stdio, no locks of our own, no heap.

#ifndef KALTO_LIB_BACKTRACE_H
#define KALTO_LIB_BACKTRACE_H

#include <ctime>

// Loads what the report needs later (the unwinder, the time-zone data, the
// processor description and the executable's function symbols, demangled
// here because the demangler allocates), so that the
// report does not have to after a crash. Idempotent; call from one thread
// while no crash can happen concurrently (start-up).
void backtrace_prepare();

// Sets the descriptor the report is written to (standard error's). Called
// after standard error is reopened.
void backtrace_set_output_fd(int fd);

// The descriptor the report is written to.
int backtrace_output_fd();

// Records, for the calling thread, the machine context (a ucontext_t*) of the
// signal being handled, so the report can print the crashing thread's
// registers; null clears it.
void backtrace_set_context(void* ucontext);

// Writes local time `t` as the classic 24-character text
// "Www Mmm dd hh:mm:ss yyyy" (English names, day padded with a blank) and a
// terminator into `out`. Years outside 0..9999 give a longer text.
// REQUIRES: `out` holds at least 32 bytes.
void diag_time_text(time_t t, char* out);

#endif  // KALTO_LIB_BACKTRACE_H
