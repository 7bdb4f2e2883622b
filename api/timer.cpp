// The timer thread: ten times a second it reads the client's messages, once
// a second it counts down to the next checkpoint, watches for the client's
// death and sends status reports. Also the SIGALRM handler of the main
// thread, the status record, the checkpoint and critical-section protocol,
// graphics program handling and the small public queries and setters.

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "api/alarm_block.h"
#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/filename.h"
#include "api/kalto_api.h"
#include "api/runtime_state.h"
#include "api/side_channels.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/proc_control.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "lib/xml_util.h"

namespace kalto_rt {

ATOMIC_STATUS kalto_status;

std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
std::atomic<int> heartbeat_giveup_count{0};
std::atomic<int> time_until_checkpoint{0};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
std::atomic<int> app_min_checkpoint_period{0};
std::atomic<bool> suspend_request{false};
std::atomic<double> fraction_done{-1};
std::atomic<double> initial_wu_cpu_time{0};
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::atomic<bool> want_network{false};
std::atomic<bool> have_network{false};
std::atomic<void (*)()> timer_callback{nullptr};
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};

std::atomic<bool> have_graphics_app{false};
GRAPHICS_APP ga_win(false);
GRAPHICS_APP ga_full(true);

}  // namespace kalto_rt

using namespace kalto_rt;

namespace {

pthread_t timer_thread_handle;

// Texts to hand to the client once. The main thread writes them and the
// timer thread reads them, so each sits behind a mutex; the pending flag
// lets the timer skip the lock on the usual second when nothing waits.
struct PENDING_TEXT {
    std::mutex mutex;
    char text[256] = {};
    std::atomic<bool> pending{false};

    void set(const char* s) {
        AlarmBlock no_alarm;
        std::lock_guard<std::mutex> lock(mutex);
        snprintf(text, sizeof(text), "%s", s);
        pending = true;
    }
};
PENDING_TEXT web_graphics_url;     // sent as <web_graphics_url>
PENDING_TEXT remote_desktop_addr;  // sent as <remote_desktop_addr>

// The timer thread's reports and the application's own both go out on the
// app_status channel; a channel takes one sender at a time.
std::mutex app_status_mutex;

bool send_app_status(const char* msg) {
    AlarmBlock no_alarm;
    std::lock_guard<std::mutex> lock(app_status_mutex);
    return app_client_shm->segment->app_status.send_msg(msg);
}

// Graphics handling state, timer thread only.
bool graphics_checked = false;
char graphics_app_path[KALTO_PATH_MAX];

// Appends formatted text to a fixed buffer, never past its end (a text that
// does not fit is cut).
class MSG_BUILDER {
  public:
    MSG_BUILDER(char* buf, int len) : buf_(buf), len_(len), used_(0) { buf_[0] = 0; }
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (used_ >= len_ - 1) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + used_, len_ - used_, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        used_ += n;
        if (used_ > len_ - 1) used_ = len_ - 1;
    }

  private:
    char* buf_;
    int len_;
    int used_;
};

// Reads the real number right after `tag` in `msg` into `out`; `out` keeps
// its value when the tag is missing, the text holds no number, the
// conversion overflows or the value is not finite.
void parse_real_after(const char* msg, const char* tag, std::atomic<double>& out) {
    const char* p = strstr(msg, tag);
    if (!p) return;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    double x = strtod(p, &end);
    if (end == p || errno) return;
    if (!kalto_is_finite(x)) return;
    out = x;
}

bool in_cs() { return in_critical_section.load() > 0; }

void suspend_now() {
    kalto_status.suspended_flag = 1;
    suspend_request = false;
    if (options.control_descendants) suspend_or_resume_descendants(false);
}

}  // namespace

namespace kalto_rt {

bool handle_control_msg() {
    char msg[MSG_BUF_SIZE];
    if (!app_client_shm->segment->control_request.get_msg(msg)) return false;
    bool act = options.act_on_control_msgs;

    if (strstr(msg, "<suspend/>")) {
        if (!act) {
            kalto_status.suspended_flag = 1;
        } else if (in_cs()) {
            suspend_request = true;
        } else {
            suspend_now();
        }
    }
    if (strstr(msg, "<resume/>")) {
        if (act) {
            if (kalto_status.suspended_flag) {
                if (options.control_descendants) suspend_or_resume_descendants(true);
            } else {
                suspend_request = false;
            }
        }
        kalto_status.suspended_flag = 0;
    }
    if (kalto_status.quit_requested || strstr(msg, "<quit/>")) {
        kalto_status.quit_requested = 1;
        if (act && !in_cs()) {
            exit_from_timer_thread(0);
            return true;
        }
    }
    if (kalto_status.abort_requested || strstr(msg, "<abort/>")) {
        kalto_status.abort_requested = 1;
        if (act && !in_cs()) {
            diagnostics_set_aborted_via_gui();
            PrintBacktrace();
            exit_from_timer_thread(194);
            return true;
        }
    }
    if (strstr(msg, "<reread_app_info/>")) kalto_status.reread_requested = 1;
    if (strstr(msg, "<network_available/>")) have_network = false;
    return false;
}

}  // namespace kalto_rt

namespace {

// Requests held back by a critical section, carried out once none is open.
// Returns true when the timer thread must end.
bool handle_deferred_actions() {
    if (!options.act_on_control_msgs || in_cs()) return false;
    if (kalto_status.quit_requested) {
        exit_from_timer_thread(0);
        return true;
    }
    if (kalto_status.abort_requested) {
        exit_from_timer_thread(194);
        return true;
    }
    if (suspend_request && !kalto_status.suspended_flag) {
        kalto_status.suspended_flag = 1;
        if (options.control_descendants) suspend_or_resume_descendants(false);
    }
    suspend_request = false;
    return false;
}

void handle_graphics_msgs() {
    SHM_CHANNELS* ch = app_client_shm->segment;
    if (!graphics_checked) {
        graphics_checked = true;
        kalto_resolve_filename("graphics_app", graphics_app_path, sizeof(graphics_app_path));
        if (!strcmp(graphics_app_path, "graphics_app")) {
            have_graphics_app = false;
            return;
        }
        have_graphics_app = true;
        ch->graphics_reply.send_msg(xml_graphics_modes[MODE_HIDE_GRAPHICS]);
    }
    if (!have_graphics_app) return;

    char buf[MSG_BUF_SIZE];
    if (!ch->graphics_request.get_msg(buf)) return;
    GRAPHICS_MSG m;
    app_client_shm->decode_graphics_msg(buf, m);
    switch (m.mode) {
        case MODE_HIDE_GRAPHICS:
            if (ga_full.is_running()) {
                ga_full.kill();
            } else if (ga_win.is_running()) {
                ga_win.kill();
            }
            break;
        case MODE_WINDOW:
            if (!ga_win.is_running()) ga_win.run(graphics_app_path);
            break;
        case MODE_FULLSCREEN:
            if (!ga_full.is_running()) ga_full.run(graphics_app_path);
            break;
        case MODE_BLANKSCREEN:
            if (ga_full.is_running()) ga_full.kill();
            break;
        default:
            break;
    }
    ch->graphics_reply.send_msg(xml_graphics_modes[m.mode]);
}

void send_timer_status_report() {
    char buf[MSG_BUF_SIZE];
    MSG_BUILDER b(buf, sizeof(buf));
    b.add(
        "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
        last_wu_cpu_time.load(), last_checkpoint_cpu_time.load());
    if (want_network) b.add("<want_network>1</want_network>\n");
    double fd = fraction_done;
    if (fd >= 0) {
        double range = aid.fraction_done_end - aid.fraction_done_start;
        b.add("<fraction_done>%e</fraction_done>\n", fd * range + aid.fraction_done_start);
    }
    double sent = bytes_sent, received = bytes_received;
    if (sent != 0) b.add("<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) b.add("<bytes_received>%f</bytes_received>\n", received);
    send_app_status(buf);
}

void send_pending_text(PENDING_TEXT& t, const char* tag) {
    if (!t.pending) return;
    char buf[MSG_BUF_SIZE];
    std::lock_guard<std::mutex> lock(t.mutex);
    snprintf(buf, sizeof(buf), "<%s>%s</%s>", tag, t.text, tag);
    if (app_client_shm->segment->graphics_reply.send_msg(buf)) t.pending = false;
}

// One tick of the timer thread. Returns true when the thread must end.
bool timer_tick() {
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

    if (!in_cs() && options.watch_heartbeat && client_dead()) {
        char pbuf[64];
        fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n",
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

    if (ga_win.pid && !process_exists(ga_win.pid)) {
        ga_win.pid = 0;
        if (app_client_shm) {
            app_client_shm->segment->graphics_reply.send_msg(
                xml_graphics_modes[MODE_HIDE_GRAPHICS]);
        }
    }

    if (options.handle_trickle_up_msgs && !standalone) send_trickle_up_notices();

    if (void (*cb)() = timer_callback.load()) cb();

    if (app_client_shm) {
        send_pending_text(web_graphics_url, "web_graphics_url");
        send_pending_text(remote_desktop_addr, "remote_desktop_addr");
    }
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

void GRAPHICS_APP::run(char* path) {
    char arg0[] = "graphics_app";
    char arg1[] = "--fullscreen";
    char* argv[3] = {arg0, fullscreen ? arg1 : nullptr, nullptr};
    int new_pid = 0;
    int retval = run_program(nullptr, path, fullscreen ? 2 : 1, argv, 0, new_pid);
    pid = retval ? 0 : new_pid;
}

bool GRAPHICS_APP::is_running() {
    int p = pid;
    if (p && process_exists(p)) return true;
    pid = 0;
    return false;
}

void GRAPHICS_APP::kill() {
    int p = pid;
    if (p && process_exists(p)) {
        kill_program(p);
        // Collect the killed child so that it does not stay a zombie; a
        // child that does not go within a second is left to the system.
        for (int i = 0; i < 100 && waitpid(p, nullptr, WNOHANG) == 0; i++) usleep(10000);
    }
    pid = 0;
}

int checkpoint_interval() {
    // The period comes from the init data: anything that is not a number
    // of seconds an int can hold counts as none or as the largest.
    double period = aid.checkpoint_period;
    int from_aid = 0;
    if (period >= INT_MAX) {
        from_aid = INT_MAX;
    } else if (period >= 1) {
        from_aid = static_cast<int>(period);
    }
    int n = std::max(app_min_checkpoint_period.load(), from_aid);
    return n ? n : DEFAULT_CHECKPOINT_PERIOD;
}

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

void handle_heartbeat_msg() {
    char msg[MSG_BUF_SIZE];
    if (!app_client_shm->segment->heartbeat.get_msg(msg)) return;
    kalto_status.suspend_network = 0;
    if (strstr(msg, "<heartbeat/>")) {
        heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    }
    parse_real_after(msg, "<wss>", kalto_status.wss);
    parse_real_after(msg, "<max_wss>", kalto_status.max_wss);
    bool b;
    if (parse_bool(msg, "suspend_network", b)) kalto_status.suspend_network = b ? 1 : 0;
}

bool client_dead() {
    int ic = interrupt_count;
    // Only a positive id names one process; kill() would take 0 or a
    // negative id as a whole process group, or as every process.
    if (aid.client_pid > 0) {
        if (ic % CLIENT_CHECK_TICKS) return false;
        // The client is our parent, not our child, so a wait can't tell;
        // a null signal can, and EPERM still means the process exists.
        return kill(aid.client_pid, 0) != 0 && errno == ESRCH;
    }
    return ic > heartbeat_giveup_count;
}

void exit_from_timer_thread(int status) {
    worker_thread_exit_status.store(status, std::memory_order_relaxed);
    worker_thread_exit_flag.store(true, std::memory_order_release);
}

}  // namespace kalto_rt

// ---- Public functions ---------------------------------------------------------------

int kalto_get_status(KALTO_STATUS* s) {
    s->heartbeat_lost = kalto_status.heartbeat_lost;
    s->suspended_flag = kalto_status.suspended_flag;
    s->quit_requested = kalto_status.quit_requested;
    s->reread_requested = kalto_status.reread_requested;
    s->abort_requested = kalto_status.abort_requested;
    s->wss = kalto_status.wss;
    s->max_wss = kalto_status.max_wss;
    s->suspend_network = kalto_status.suspend_network;
    return 0;
}

int kalto_fraction_done(double x) {
    fraction_done = x;
    return 0;
}

double kalto_get_fraction_done() { return fraction_done; }

int kalto_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return kalto_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int kalto_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fd,
                                int other_pid, double sent, double received) {
    if (standalone || !app_client_shm) return 0;
    char buf[MSG_BUF_SIZE];
    MSG_BUILDER b(buf, sizeof(buf));
    b.add(
        "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
        "<fraction_done>%e</fraction_done>\n",
        cpu_time, checkpoint_cpu_time, fd);
    if (other_pid) b.add("<other_pid>%d</other_pid>\n", other_pid);
    if (sent != 0) b.add("<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) b.add("<bytes_received>%f</bytes_received>\n", received);
    return send_app_status(buf) ? 0 : ERR_WRITE;
}

int kalto_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    kalto_begin_critical_section();
    return 1;
}

int kalto_checkpoint_completed() {
    double cpu = aid.wu_cpu_time + kalto_worker_thread_cpu_time();
    last_wu_cpu_time = cpu;
    last_checkpoint_cpu_time = cpu;
    time_until_checkpoint = checkpoint_interval();
    kalto_end_critical_section();
    ready_to_checkpoint = false;
    return 0;
}

void kalto_begin_critical_section() { ++in_critical_section; }

void kalto_end_critical_section() {
    int n = in_critical_section.load();
    while (n > 0 && !in_critical_section.compare_exchange_weak(n, n - 1)) {
    }
}

int kalto_set_min_checkpoint_period(int seconds) {
    app_min_checkpoint_period = seconds;
    int left = time_until_checkpoint.load();
    while (left < seconds && !time_until_checkpoint.compare_exchange_weak(left, seconds)) {
    }
    return 0;
}

int kalto_wu_cpu_time(double& cpu) {
    cpu = last_wu_cpu_time;
    return 0;
}

double kalto_worker_thread_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru)) return 0;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

double kalto_elapsed_time() { return running_interrupt_count * TICK_SECONDS; }

void kalto_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}

void kalto_need_network() {
    want_network = true;
    have_network = true;
}

int kalto_network_poll() { return have_network ? 1 : 0; }

void kalto_network_done() { want_network = false; }

void kalto_register_timer_callback(void (*callback)()) { timer_callback = callback; }

void kalto_web_graphics_url(const char* text) {
    if (standalone || !text) return;
    web_graphics_url.set(text);
}

void kalto_remote_desktop_addr(const char* text) {
    if (standalone || !text) return;
    remote_desktop_addr.set(text);
}
