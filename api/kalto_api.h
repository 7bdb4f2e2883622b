// The client runtime: what makes a program a well-behaved application of
// the client.
//
// A program calls `kalto_init_options` (or one of its shorthands) once, from
// its main thread, before any other call here. Start-up redirects standard
// error into the slot's log, reads the init data, takes the slot lock,
// attaches the message channels shared with the client (or decides to run
// standalone) and starts a timer thread beside the program. The timer thread
// exchanges heartbeats, control messages and status reports with the client
// ten times a second; a 0.1 s interval timer (SIGALRM) interrupts the main
// thread so that the runtime can suspend or end it at a safe point.
//
// The runtime is one per process; its state is process-wide and lives until
// the process ends. Its ways out (`kalto_finish`, `kalto_temporary_exit`,
// `kalto_exit`) flush the standard streams and end the process at once,
// without exit handlers or static destructors.
//
// Threads: every function below is meant for the program's main thread
// (except where a function says otherwise). The main thread and the timer
// thread share the status flags, the fraction done, the CPU figures, the
// critical-section count and a few single-value flags; each is an atomic, so
// reading them while the timer thread runs is safe. A status copy may mix
// values of two timer ticks.
//
// SIGALRM belongs to the runtime once it has started: the program must not
// install its own handler for it nor block it on the main thread, unless
// its options leave the client's requests to the program itself
// (act_on_control_msgs off): the handler then never has anything to do.

#ifndef KALTO_API_KALTO_API_H
#define KALTO_API_KALTO_API_H

#include <string>

// The init data record and `kalto_get_init_data` come with the runtime.
#include "api/app_init_data.h"

// Flags that steer the runtime (0 = off, anything else = on).
struct KALTO_OPTIONS {
    int spare_flag;                // never consulted
    int is_main_program;           // take the slot lock at start, release it at exit;
                                   // write "kalto_finish_called"
    int watch_heartbeat;           // read the heartbeat channel and end (or flag) the
                                   // job when the client is gone; off when standalone
    int handle_trickle_up_msgs;    // allow trickle-up messages and upload
                                   // requests and announce them
    int handle_trickle_down_msgs;  // read the trickle-down channel
    int handle_control_msgs;       // read the control channel
    int send_status_reports;       // the timer thread reports CPU time and
                                   // fraction done every second
    int act_on_control_msgs;       // the runtime itself suspends, quits and
                                   // aborts; when off it only records the
                                   // requests in KALTO_STATUS
    int fork_worker_process;       // split into a monitor and a worker process
    int control_descendants;       // suspend and resume descendants too; kill
                                   // them all at exit
};

// The settings of `kalto_init`.
constexpr KALTO_OPTIONS KALTO_OPTIONS_INIT = {0, 1, 1, 1, 1, 1, 1, 1, 0, 0};
// The settings of `kalto_init_parallel`.
constexpr KALTO_OPTIONS KALTO_OPTIONS_PARALLEL = {0, 1, 1, 1, 1, 1, 1, 1, 1, 0};
// The wrapper's settings: the runtime only records requests and the
// program acts on them and sends its own status reports.
constexpr KALTO_OPTIONS KALTO_OPTIONS_WRAPPER = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0};

// The status flags the runtime keeps for the program, handed out by copy.
// All are 0 at program start.
struct KALTO_STATUS {
    int heartbeat_lost;    // the client is gone
    int suspended_flag;    // the client asked for a suspend; cleared by a resume
    int quit_requested;    // the client asked the job to quit (sticky)
    int reread_requested;  // the client sent "<reread_app_info/>" (sticky)
    int abort_requested;   // the client asked the job to abort (sticky)
    double wss;            // the client's working-set size figure
    double max_wss;        // the client's working-set size limit
    int suspend_network;   // the client has suspended network activity
};

// ---- Start-up and exit ----------------------------------------------------

// Starts the runtime with a copy of `*opt`. Returns 0, or the first error
// met: a diagnostics error, a failure to start the timer thread, or the
// result of installing the SIGALRM handler or the interval timer (those two
// are also printed with perror). Missing init data or channels are no error
// (the program runs standalone). A slot lock that stays taken for 35 s ends
// the process through `kalto_temporary_exit(600, ...)`.
// With `fork_worker_process` the calling process becomes a monitor that
// never returns from this call (unless its own start-up fails: the worker
// is then killed and the error returned; ERR_FORK when no worker could be
// made); the call returns in the forked worker.
// REQUIRES: called once, from the main thread, before any other call here,
// while the process has a single thread; `opt` not null.
int kalto_init_options(KALTO_OPTIONS* opt);

// The start-up steps shared by the worker and the monitor: options copied,
// diagnostics, status flags cleared, slot lock, init data and channels
// (or standalone), CPU bases and checkpoint countdown. Starts no thread and
// installs no timer. Returns 0, or a diagnostics error.
int kalto_init_options_general(KALTO_OPTIONS& opt);

// Starts diagnostics if not yet done (returning their error), then the
// runtime with KALTO_OPTIONS_INIT.
int kalto_init();

// Starts the runtime with KALTO_OPTIONS_PARALLEL (monitor and worker).
int kalto_init_parallel();

// Normal end: reports the fraction done as 1.0, waits 2 s so that a timer
// thread sending status reports can send it, silences the timer thread,
// writes the empty file "kalto_finish_called" when `is_main_program` is on
// and `status` is 0, and ends the process with `status`.
[[noreturn]] void kalto_finish(int status);

// Asks the client to restart the job after `delay` seconds: writes
// "kalto_temporary_exit" (the delay, then `reason` on a second line when
// not null) and ends the process with status 0. Returns ERR_FOPEN, and the
// program goes on running, only when the file can't be created.
int kalto_temporary_exit(int delay, const char* reason = nullptr);

// The last step of every way out: ends the graphics program's instances,
// releases the slot lock, kills all descendants when `control_descendants`
// is on, marks diagnostics finished, flushes every output stream and ends
// the process at once with `status`. May run inside the SIGALRM handler.
[[noreturn]] void kalto_exit(int status);

// kalto_exit for another thread than the main one (a timer callback that
// ends the job while the main thread is blocked or busy): the same steps,
// except that the standard output and error streams are flushed only when
// no other thread holds them, and no other stream is flushed, so that a
// main thread stuck inside a stream call can't hold up the end. Buffered
// output of streams the main thread is using may be lost.
[[noreturn]] void kalto_exit_off_main_thread(int status);

// 1 when the program runs without a client (no init data or no channels),
// else 0.
int kalto_is_standalone();

// ---- Status, progress and checkpoints -------------------------------------

// Copies the status record field by field into `*status`. Returns 0.
int kalto_get_status(KALTO_STATUS* status);

// A descriptor that becomes readable when the timer thread has changed the
// status record's heartbeat_lost, suspended_flag, quit_requested or
// abort_requested (an eventfd: reading it re-arms it), so that a program can
// wait for the client's requests instead of polling for them. Owned by the
// runtime, open for the life of the process, non-blocking and
// close-on-exec; -1 when it can't be made. Any thread may call it.
int kalto_status_change_fd();

// Stores the fraction done reported by the timer thread's status reports.
// Returns 0.
int kalto_fraction_done(double fraction);

// The stored fraction done: -1 before any report, 1.0 after `kalto_finish`.
double kalto_get_fraction_done();

// `kalto_report_app_status_aux` with no other process and no traffic.
int kalto_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);

// Sends one status report with the given figures (the fraction is sent as
// given), `other_pid` when not 0 and the byte counts when not 0. Returns 0
// when sent or standalone; ERR_WRITE when the client has not yet taken the
// previous report (the report is dropped).
int kalto_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);

// 0 while the checkpoint interval runs; once it has run out, opens one more
// critical section and returns 1 on every call until
// `kalto_checkpoint_completed`.
int kalto_time_to_checkpoint();

// Records a finished checkpoint: CPU figures brought up to date, countdown
// restarted, one critical section closed (never below 0). Returns 0.
int kalto_checkpoint_completed();

// Opens a critical section (they nest). While one is open the runtime does
// not carry out quit, abort or heartbeat loss and defers a suspend.
void kalto_begin_critical_section();

// Closes one critical section; the count never goes below 0.
void kalto_end_critical_section();

// Sets the application's minimum checkpoint interval in seconds; when fewer
// seconds than that are left until the next checkpoint, the countdown is
// raised to it. Returns 0.
int kalto_set_min_checkpoint_period(int seconds);

// Stores in `cpu` the job's total CPU time as last measured (earlier runs
// included). Returns 0.
int kalto_wu_cpu_time(double& cpu);

// User plus system CPU seconds of the whole process (microsecond
// resolution); 0 when they can't be read.
double kalto_worker_thread_cpu_time();

// Seconds the job has run unsuspended since start-up (0.1 s steps).
double kalto_elapsed_time();

// ---- Network ------------------------------------------------------------------

// Stores the program's network traffic counts (bytes) for the status reports.
void kalto_network_usage(double sent, double received);

// Tells the client that the program wants the network.
void kalto_need_network();

// 1 while the program waits for the network, 0 once the client has said the
// network is available.
int kalto_network_poll();

// Tells the client that the program no longer needs the network.
void kalto_network_done();

// ---- Timer thread and graphics ---------------------------------------------------

// Sets a function that the timer thread calls once a second, on the timer
// thread. It must return quickly (it delays the next second's work), unless
// it ends the process; null removes it.
void kalto_register_timer_callback(void (*callback)());

// Passes a graphics URL / remote desktop address to the client once (cut to
// 255 characters; a later call before it was sent replaces it). Ignored when
// standalone. `text` null is ignored.
void kalto_web_graphics_url(const char* text);
void kalto_remote_desktop_addr(const char* text);

// ---- Side channels ---------------------------------------------------------------

// Writes "trickle_up.xml" (a variety line, then `text` unchanged) for the
// client to send on, replacing an earlier one not yet collected. Returns 0;
// -191 ("no option") when `handle_trickle_up_msgs` is off (nothing
// written); ERR_FOPEN; ERR_WRITE when the text was not written whole (an
// empty text included: the file then holds only the variety line and
// nothing is announced).
// REQUIRES: `variety` and `text` not null.
int kalto_send_trickle_up(const char* variety, const char* text);

// When a trickle-down message may be waiting: stores the name of the first
// file of the slot directory whose name holds "trickle_down" in `buf`
// (at most `len` - 1 characters and a terminator) and returns 1. Returns 0
// when `handle_trickle_down_msgs` is off, no file is there, or `len` < 1.
// The program reads and removes the file itself.
int kalto_receive_trickle_down(char* buf, int len);

// Asks the client to upload the file with the logical name `name` while the
// job runs (creates the empty file "kalto_ufr_" + name). Returns 0;
// ERR_BUFFER_OVERFLOW (nothing created) when that file name would not fit
// in 256 bytes; ERR_FOPEN.
int kalto_upload_file(const std::string& name);

// The client's result code for the upload of `name`, or ERR_NOT_FOUND
// while none has arrived. Safe while the timer thread records results.
int kalto_upload_status(const std::string& name);

#endif  // KALTO_API_KALTO_API_H
