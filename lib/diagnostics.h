// Diagnostics: the log files of a job, trace lines, fatal-signal handling and
// the crash report.
//
// A job runs unattended in a slot directory, so standard error and standard
// output are redirected into files there ("<base>.txt", with the previous
// run's copy kept as "<base>.old" on request). The logs share the slot with
// whatever the job's programs put there, so they are opened without blocking
// and never written through a link. A log's size is its file's own, whoever
// wrote it, and `diagnostics_cycle_logs` cuts an oversized log back, keeping
// its tail as "<base>.old". Fatal signals print a crash report to standard
// error and end the process at once with a fixed exit status.
//
// State is process-wide. Diagnostics are initialised once, from one thread,
// before other threads start; `kalto_trace`, `diagnostics_cycle_logs`, the
// signal handlers and `PrintBacktrace` may then run on any thread, and the
// last two also inside a signal handler. Nothing here throws.

#ifndef KALTO_LIB_DIAGNOSTICS_H
#define KALTO_LIB_DIAGNOSTICS_H

// Flag bits of `diagnostics_init`. Bits 0x1, 0x2 and 0x4 are accepted and
// stored but change nothing.
#define DIAG_ARCHIVE_STDERR 0x0008    // copy the error log to its archive first
#define DIAG_ARCHIVE_STDOUT 0x0010    // copy the output log to its archive first
#define DIAG_REDIRECT_STDERR 0x0020   // append standard error to the error log
#define DIAG_REDIRECT_STDOUT 0x0040   // append standard output to the output log
#define DIAG_OVERWRITE_STDERR 0x0080  // write standard error to an emptied log
#define DIAG_OVERWRITE_STDOUT 0x0100  // write standard output to an emptied log
#define DIAG_TRACE_TO_STDERR 0x0200   // trace lines go to standard error
#define DIAG_TRACE_TO_STDOUT 0x0400   // trace lines go to standard output
#define DIAG_READ_INIT_DATA 0x1000    // take a few settings from "init_data.xml"

// The runtime's default flag set: bits 0x1, 0x2, 0x4, DIAG_REDIRECT_STDERR
// and DIAG_TRACE_TO_STDERR.
#define KALTO_DIAG_DEFAULTS 0x0227

// Library version printed in the crash report.
#define KALTO_DIAG_LIB_VERSION "7.1.0"

// Default cycling limit of each log, in bytes (2 MiB).
#define KALTO_DIAG_DEFAULT_MAX_LOG_SIZE 2097152.0

// Exit status after a fatal signal unless `set_signal_exit_code` changed it.
#define KALTO_DIAG_DEFAULT_SIGNAL_EXIT_CODE 193

// Handler type of the signal-handler installers.
typedef void (*kalto_signal_handler)(int);

// ---- Initialisation ----------------------------------------------------------

// Initialises diagnostics with `flags` (DIAG_ bits). The log names become
// "<stdout_prefix>.txt" / "<stdout_prefix>.old" and "<stderr_prefix>.txt" /
// "<stderr_prefix>.old" (a null prefix counts as "").
// In order: archives the logs asked for (a missing log, or one that is not
// a regular file of its own, is no error and is not copied; the archive is
// created afresh), redirects or overwrites the standard streams (standard
// error unbuffered), installs the fatal-signal handlers, and with
// DIAG_READ_INIT_DATA reads the client's data directory, symbol store and
// HTTP proxy from "init_data.xml" in the working directory (a missing or
// unreadable file is no error; no content of it can overflow a buffer).
// A redirected stream's descriptor (1 or 2) then refers to the log, opened
// for appending, so programs started later append to it too. A log name
// that holds a symbolic link, a FIFO, a device or a file with other links
// is not followed or opened: a fresh log file takes its place and a line
// on standard error tells so. The size count starts at the log's size.
// Returns 0.
// ERR_INVALID_PARAM when diagnostics are already initialised (nothing
// changes); also, with diagnostics then marked initialised and nothing
// redirected, when the redirect and the overwrite bit of one stream are both
// set, or a prefix is too long (over 251 characters) for its names to fit.
// ERR_FOPEN when a log can't be opened (a directory at its name, say): the
// stream stays as it was, and the later steps are skipped.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);

// `diagnostics_init` with `flags` | DIAG_READ_INIT_DATA and the base names
// "stdout" and "stderr".
int kalto_init_diagnostics(int flags);

// The same with the base names "stdoutgfx" and "stderrgfx" (graphics
// programs).
int kalto_init_graphics_diagnostics(int flags);

// Clear the initialised mark (so `diagnostics_init` may run again); streams
// and handlers stay as they are. Return 0.
int diagnostics_finish();
int kalto_finish_diag();

// ---- Settings and their readers -------------------------------------------------

// 1 when initialised, else 0.
int diagnostics_is_initialized();

// The stored flags masked with `flag`.
int diagnostics_is_flag_set(int flag);

// The values read from the init data (empty texts until set). The texts are
// owned by diagnostics and stay valid for the life of the process; a later
// `diagnostics_init` or `diagnostics_set_symstore` changes them.
// `diagnostics_get_kalto_install_dir` is always empty.
// `diagnostics_get_proxy` is "host:port" when the init data names an HTTP
// proxy, else empty; it never carries a user name or password.
const char* diagnostics_get_kalto_dir();
const char* diagnostics_get_kalto_install_dir();
const char* diagnostics_get_symstore();
const char* diagnostics_get_proxy();

// 1 when the init data says an HTTP proxy is used, else 0.
int diagnostics_is_proxy_enabled();

// Stores `symstore` (cut to 255 characters) as the symbol-store location,
// only when none is stored yet. Returns 0.
int diagnostics_set_symstore(const char* symstore);

// Mark that the client aborted the job, and read that mark.
int diagnostics_set_aborted_via_gui();
int diagnostics_is_aborted_via_gui();

// Sets the exit status used after a fatal signal (193 until changed).
void set_signal_exit_code(int code);
// The exit status used after a fatal signal.
int diagnostics_get_signal_exit_code();

// Sets the cycling limits in bytes: the output log's first, then the error
// log's; a zero argument keeps its limit.
void diagnostics_set_max_file_sizes(int max_stdout, int max_stderr);

// Bytes counted for each log: its size when it was redirected plus
// everything `kalto_trace` printed to it since (0 before redirection); each
// `diagnostics_cycle_logs` sets it to the log file's real size.
double diagnostics_get_stderr_file_size();
double diagnostics_get_stdout_file_size();

// ---- Logs and trace lines --------------------------------------------------------

// For each redirected stream (DIAG_REDIRECT_ bit) whose log is above its
// limit: copies the log's tail, its last `limit` bytes, to a freshly created
// archive, then cuts the log back to empty and the count to 0 (what a
// writer appends during the copy is taken into the tail, unless it outruns
// the copy a few times over). The size that decides is the log file's
// own, so what child processes wrote through the inherited descriptor counts
// too. All of it goes through the descriptor opened at redirection, never
// the log's name: holders of the log's descriptor go on appending at the
// start of the emptied log, and a link that now holds the name is left
// alone. A failed archive copy does not stop the cut. Returns 0; ERR_FOPEN
// when the log is above its limit but was never opened, or can't be cut.
// Safe to call from any thread, also while others write to the streams;
// when nothing is to be done it costs one fstat per redirected log.
int diagnostics_cycle_logs();

// With a trace flag set, prints "[<time>] TRACE: <message>\n" to each
// stream chosen by the flags (<time> as "Www Mmm dd hh:mm:ss yyyy", the
// message cut to 4,095 bytes) and adds the printed count to that log's size.
// Returns the count of the last print (negative on a write error); 0 at once
// without a trace flag. Safe to call from several threads.
int kalto_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Accepts a message and prints nothing.
void kalto_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Signals and the crash report ---------------------------------------------------

// The fatal-signal handler. Prints the signal's text to standard error;
// for SIGHUP and SIGPIPE it then returns and the process goes on; for every
// other signal it prints the crash report (`PrintBacktrace`), then
// "\nExiting...\n", and ends the process at once (no exit handlers) with the
// signal exit code. Async-signal-safe as far as the crash report allows.
void kalto_catch_signal(int sig);

// Installs `handler` for `sig`, keeping the old action's mask and flags,
// unless `sig` is currently ignored (it then stays ignored). The fatal-signal
// handler is also marked to run on the thread's alternate signal stack.
void kalto_set_signal_handler(int sig, kalto_signal_handler handler);

// The same even when `sig` is ignored. Returns the result of the system
// call (0, or -1 with errno set).
int kalto_set_signal_handler_force(int sig, kalto_signal_handler handler);

// Installs `kalto_catch_signal` for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS
// and SIGPIPE, in this order (signals that are ignored stay ignored), and
// prepares what the crash report needs so that it can run after a crash,
// the calling thread's alternate signal stack included. The handler runs on
// the alternate stack of the thread that meets the signal, when it has one.
// Returns 0.
int kalto_install_signal_handlers();

// Gives the calling thread an alternate signal stack for the fatal-signal
// handler, so that a stack overflow still gets its crash report. Threads
// that the runtime starts call it first thing. A thread that already has an
// alternate stack keeps it. Returns 0, or -1 when no stack could be set up.
int diagnostics_prepare_thread_signal_stack();

// Prints the crash report to standard error: the executable's path, the
// library version, the machine type and word size, the system's name and
// version, the local time, the backtrace of the calling thread (innermost
// frame first, at most 128 frames, names demangled), then the register state
// of the crashing thread (when called from the fatal-signal handler) and the
// loaded program images. Parts that can't be obtained are left out; never
// fails. Usable inside a signal handler.
void PrintBacktrace();

#endif  // KALTO_LIB_DIAGNOSTICS_H
