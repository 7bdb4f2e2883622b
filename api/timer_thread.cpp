// The timer thread: ten times a second it reads the client's messages, once
// a second it counts down to the next checkpoint, watches for the client's
// death and sends status reports. Also the SIGALRM handler of the main
// thread, which carries out the ends the timer thread asks for and holds the
// main thread while the job is suspended.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "api/app_ipc.h"
#include "api/kalto_api.h"
#include "api/runtime_state.h"
#include "api/side_channels.h"
#include "lib/diagnostics.h"
#include "lib/file_guard.h"
#include "lib/str_util.h"
#include "lib/util.h"

namespace kalto_rt {

AtomicStatus kalto_status;

std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
std::atomic<int> heartbeat_giveup_count{0};
std::atomic<void (*)()> timer_callback{nullptr};
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};

}  // namespace kalto_rt

using namespace kalto_rt;

namespace {

pthread_t timer_thread_handle;

bool timer_tick_body();

// One tick of the timer thread. Returns true when the thread must end.
// Whoever waits on kalto_status_change_fd() hears of a changed flag at
// once, not at its next look.
bool timer_tick() {
    int before = status_flags_word();
    bool end = timer_tick_body();
    if (status_flags_word() != before) notify_status_change();
    return end;
}

bool timer_tick_body() {
    int ic = ++interrupt_count;
    if (!kalto_status.suspended_flag) ++running_interrupt_count;

    if (app_client_shm) {
        if (options.watch_heartbeat) handle_heartbeat_msg();
        if (options.handle_trickle_down_msgs) {
            char msg[MSG_BUF_SIZE];
            if (app_client_shm->segment->trickle_down.get_msg(msg)) handle_trickle_down_msg(msg);
        }
        if (options.handle_control_msgs) {
            if (handle_control_msg()) return true;
            if (handle_deferred_actions()) return true;
        }
        handle_graphics_msgs();
    }

    if (ic % TICKS_PER_SECOND) return false;

    // Once a second from here on.
    if (!ready_to_checkpoint) {
        if (time_until_checkpoint.fetch_sub(1) - 1 <= 0) ready_to_checkpoint = true;
    }

    // Heartbeat loss is told of once: it is recorded for good, and a program
    // that takes time to act on it must not fill its log meanwhile.
    if (!in_cs() && options.watch_heartbeat && !kalto_status.heartbeat_lost && client_dead()) {
        char pbuf[64];
        timer_thread_log("%s No heartbeat from client for 30 sec - exiting\n",
                         kalto_msg_prefix(pbuf, sizeof(pbuf)));
        if (options.act_on_control_msgs) {
            exit_from_timer_thread(0);
            return true;
        }
        kalto_status.heartbeat_lost = 1;
    }

    if (options.send_status_reports && !kalto_status.suspended_flag) {
        last_wu_cpu_time = initial_wu_cpu_time + kalto_worker_thread_cpu_time();
        if (!standalone && app_client_shm) send_timer_status_report();
    }

    notice_graphics_window_end();

    if (options.handle_trickle_up_msgs && !standalone) send_trickle_up_notices();

    if (void (*cb)() = timer_callback.load()) cb();

    if (app_client_shm) send_pending_texts();
    return false;
}

void* timer_thread(void*) {
    // A crash on this thread's small stack still gets its report.
    (void)diagnostics_prepare_thread_signal_stack();
    // The interval timer's signal must always reach the main thread.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);

    for (;;) {
        kalto_sleep(TICK_SECONDS);
        if (g_sleep) continue;
        if (timer_tick()) {
            // Nobody joins a timer thread that ends itself; the process is
            // about to end on the main thread.
            pthread_detach(pthread_self());
            return nullptr;
        }
    }
}

}  // namespace

namespace kalto_rt {

int start_timer_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, TIMER_THREAD_STACK_SIZE);
    int retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        char pbuf[64];
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                kalto_msg_prefix(pbuf, sizeof(pbuf)), retval);
        return retval;
    }
    return 0;
}

void worker_signal_handler(int) {
    if (worker_thread_exit_flag.load(std::memory_order_acquire)) {
        kalto_exit(worker_thread_exit_status.load(std::memory_order_relaxed));
    }
    if (options.act_on_control_msgs) {
        while (kalto_status.suspended_flag && !in_cs()) {
            kalto_sleep(1.0);
            // A quit or abort that arrives while suspended ends the timer
            // thread, so nobody would ever clear the suspension: end here.
            if (worker_thread_exit_flag.load(std::memory_order_acquire)) {
                kalto_exit(worker_thread_exit_status.load(std::memory_order_relaxed));
            }
        }
    }
}

void timer_thread_log(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    (void)write_all(STDERR_FILENO, line, len);
}

void exit_from_timer_thread(int status) {
    worker_thread_exit_status.store(status, std::memory_order_relaxed);
    worker_thread_exit_flag.store(true, std::memory_order_release);
}

}  // namespace kalto_rt

void kalto_register_timer_callback(void (*callback)()) { timer_callback = callback; }
