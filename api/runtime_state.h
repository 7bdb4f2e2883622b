// Private state of the client runtime, shared by start-up and exit
// (kalto_api.cpp), the timer thread (timer_thread.cpp) and what it handles
// on each tick (control_messages.cpp, heartbeat.cpp, checkpoints.cpp,
// status_reports.cpp, graphics_apps.cpp, url_texts.cpp, network_requests.cpp,
// side_channels.cpp). Not installed; programs use api/kalto_api.h.
//
// Threads: start-up writes `options`, `app_client_shm` and the init data
// before the timer thread exists, so those need no synchronisation. Every
// other variable here is written by one flow of control (the main thread,
// the timer thread or the SIGALRM handler) and read by another, and is an
// atomic; relaxed order suffices except for the exit request, whose status
// is published before its flag (release/acquire).

#ifndef KALTO_API_RUNTIME_STATE_H
#define KALTO_API_RUNTIME_STATE_H

#include <atomic>
#include <mutex>

#include "api/kalto_api.h"
#include "lib/filesys.h"

struct APP_CLIENT_SHM;

namespace kalto_rt {

// ---- Timing constants ----------------------------------------------------------
constexpr double TICK_SECONDS = 0.1;
constexpr int TICKS_PER_SECOND = 10;
constexpr int HEARTBEAT_GIVEUP_TICKS = 300;
constexpr int CLIENT_CHECK_TICKS = 100;
constexpr int DEFAULT_CHECKPOINT_PERIOD = 300;
constexpr int TIMER_THREAD_STACK_SIZE = 32768;
constexpr int LOCK_RETRY_SECONDS = 35;
constexpr int MSG_BUF_SIZE = 1024;

// Slot files of the runtime.
constexpr const char LOCKFILE[] = "kalto_lockfile";
constexpr const char FINISH_FILE[] = "kalto_finish_called";
constexpr const char TEMPORARY_EXIT_FILE[] = "kalto_temporary_exit";
constexpr const char MMAP_FILE[] = "kalto_mmap_file";

// ---- Start-up state (kalto_api.cpp, app_init_data.cpp) -----------------------------------
// The init data as read at start-up (kalto_parse_init_data_file). Kept in
// this namespace so that a program's own global `aid` does not clash.
extern APP_INIT_DATA aid;
extern KALTO_OPTIONS options;
extern std::atomic<bool> standalone;
extern FILE_LOCK file_lock;
extern APP_CLIENT_SHM* app_client_shm;  // null until the channels are attached
extern std::atomic<bool> g_sleep;       // set by kalto_finish: the timer only sleeps
extern const char api_version[];

// ---- Status and timer state --------------------------------------------------------------
// Defined in the file of their concern: the status record, tick counts and
// exit request in timer_thread.cpp, the checkpoint countdown and section
// count in checkpoints.cpp, the suspend request in control_messages.cpp, the
// fraction done and CPU figures in status_reports.cpp, the network flags and
// byte counts in network_requests.cpp.

// KALTO_STATUS with atomic fields; `kalto_get_status` copies it field by field.
struct AtomicStatus {
    std::atomic<int> heartbeat_lost{0};
    std::atomic<int> suspended_flag{0};
    std::atomic<int> quit_requested{0};
    std::atomic<int> reread_requested{0};
    std::atomic<int> abort_requested{0};
    std::atomic<double> wss{0};
    std::atomic<double> max_wss{0};
    std::atomic<int> suspend_network{0};
};
extern AtomicStatus kalto_status;

extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<bool> suspend_request;
extern std::atomic<double> fraction_done;
extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;
extern std::atomic<void (*)()> timer_callback;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;

// One instance of the graphics program.
struct GRAPHICS_APP {
    bool fullscreen;
    std::atomic<int> pid{0};  // 0 when not running

    explicit GRAPHICS_APP(bool full) : fullscreen(full) {}
    // Starts the program at `path` in the background ("graphics_app", plus
    // "--fullscreen" for the full-screen instance) and stores its id, or 0
    // when it could not be started.
    void run(char* path);
    // True when the instance has an id and that child still runs; an
    // instance found not running gets id 0.
    bool is_running();
    // Kills a running instance; its id becomes 0 in every case.
    void kill();
};
extern std::atomic<bool> have_graphics_app;
extern GRAPHICS_APP ga_win;
extern GRAPHICS_APP ga_full;

// True while the program has a critical section open.
inline bool in_cs() { return in_critical_section.load() > 0; }

// The seconds until the next checkpoint: the larger of the application's
// minimum and the init data's period (whole seconds), 300 when that is 0.
int checkpoint_interval();

// Starts the timer thread. Returns 0, or the thread library's error (also
// printed).
int start_timer_thread();

// SIGALRM handler of the main thread: ends the process when the timer thread
// asked for it, and holds the thread while the runtime has suspended the job.
void worker_signal_handler(int);

// Reads one waiting heartbeat message, if any, and updates the heartbeat
// deadline, working-set figures and network suspension.
void handle_heartbeat_msg();

// Reads one waiting control message, if any: records suspend, resume, quit,
// abort, reread and network notices in the status flags and, with
// `act_on_control_msgs`, carries them out (or defers them while a critical
// section is open). Returns true when the timer thread must end because an
// exit has been requested.
bool handle_control_msg();

// Carries out the requests a critical section held back, once none is open.
// Returns true when the timer thread must end.
bool handle_deferred_actions();

// Finds the graphics program on the first call (and tells the client it is
// hidden), then handles one waiting graphics request, if any: starts or ends
// an instance and answers with the mode. Timer thread only.
void handle_graphics_msgs();

// When the window instance has ended by itself: forgets it and tells the
// client the graphics are hidden.
void notice_graphics_window_end();

// Sends the timer's status report (CPU times, fraction done on the init
// data's range, network wishes and byte counts) on the app_status channel.
void send_timer_status_report();

// Hands the web graphics address and the remote desktop address to the
// client when they are new, on the graphics_reply channel.
void send_pending_texts();

// True when the client is gone: its process no longer exists (checked every
// 100 ticks when the init data names it), or no heartbeat for 300 ticks.
bool client_dead();

// The four flags a program acts on (heartbeat_lost, suspended_flag,
// quit_requested, abort_requested) as one bit each, to tell a change.
int status_flags_word();
// Makes kalto_status_change_fd() readable.
void notify_status_change();

// A line on standard error from the timer thread, formatted like printf and
// written with one write(2), never through the stdio stream: the main
// thread may be parked by the SIGALRM handler in the middle of its own
// output, holding the stream's lock for as long as the job is suspended.
// A line longer than 1,023 bytes is cut.
void timer_thread_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Asks the main thread to end the process with `status` at its next SIGALRM.
// The timer thread ends after calling it.
void exit_from_timer_thread(int status);

}  // namespace kalto_rt

#endif  // KALTO_API_RUNTIME_STATE_H
