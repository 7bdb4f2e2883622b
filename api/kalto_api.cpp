// Start-up and the ways out of the runtime.

#include "api/kalto_api.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/runtime_state.h"
#include "api/shmem.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/proc_control.h"
#include "lib/str_util.h"
#include "lib/util.h"

namespace kalto_rt {

KALTO_OPTIONS options = {};
std::atomic<bool> standalone{false};
FILE_LOCK file_lock;
APP_CLIENT_SHM* app_client_shm = nullptr;
std::atomic<bool> g_sleep{false};

// Carried in every executable that links the runtime; nothing reads it.
// `used` keeps the compiler from dropping it, and start-up refers to it so
// that the object holding it is always linked in.
extern const char api_version[] __attribute__((used)) = "API_VERSION_7.1.0";

}  // namespace kalto_rt

using namespace kalto_rt;

namespace {

const char* prefix(char* buf, int len) { return kalto_msg_prefix(buf, len); }

// Attaches the channel block named by the init data. Returns 0, or an error
// with nothing attached. A block shorter than the eight channels is refused:
// reading a channel past its end would crash the program.
int attach_channels() {
    void* p = nullptr;
    size_t size = 0;
    int retval;
    bool mapped = aid.shm_key == -1;
    if (mapped) {
        retval = attach_shmem_mmap(MMAP_FILE, &p, &size);
    } else {
        retval = attach_shmem(aid.shm_key, &p, &size);
    }
    if (retval) return retval;
    if (size < SHM_CHANNELS_SIZE) {
        if (mapped) {
            detach_shmem_mmap(p, size);
        } else {
            detach_shmem(p);
        }
        return ERR_SHMGET;
    }
    app_client_shm = new APP_CLIENT_SHM;
    app_client_shm->segment = static_cast<SHM_CHANNELS*>(p);
    return 0;
}

// The exit code a monitor passes on for its ended worker: the worker's own
// exit status, or 128 plus the signal number when a signal ended it.
int worker_exit_code(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return 0;
}

// The monitor process of the forked configuration: passes heartbeats,
// suspend, resume, quit and abort on to the worker and ends when the worker,
// the client or a request says so. Never returns.
[[noreturn]] void monitor_loop(int worker_pid) {
    char buf[MSG_BUF_SIZE];
    for (;;) {
        kalto_sleep(TICK_SECONDS);
        int ic = ++interrupt_count;
        if (app_client_shm) {
            handle_heartbeat_msg();
            bool leave = false;
            if (app_client_shm->segment->control_request.get_msg(buf)) {
                if (strstr(buf, "<suspend/>")) {
                    kill(worker_pid, SIGSTOP);
                } else if (strstr(buf, "<resume/>")) {
                    kill(worker_pid, SIGCONT);
                } else if (strstr(buf, "<quit/>")) {
                    leave = true;
                } else if (strstr(buf, "<abort/>")) {
                    kill(worker_pid, SIGKILL);
                    kalto_exit(194);
                }
            }
            if (leave || client_dead()) break;
        }
        if (ic % TICKS_PER_SECOND == 0) {
            int wstatus = 0;
            if (waitpid(worker_pid, &wstatus, WNOHANG) == worker_pid) {
                kalto_finish(worker_exit_code(wstatus));
            }
        }
    }
    kill(worker_pid, SIGKILL);
    kalto_exit(0);
}

}  // namespace

int kalto_init_options_general(KALTO_OPTIONS& opt) {
    char pbuf[64];
    // Refer to the version marker so that it is always linked in.
    asm volatile("" : : "r"(api_version) : "memory");

    options = opt;

    if (!diagnostics_is_initialized()) {
        int retval = kalto_init_diagnostics(KALTO_DIAG_DEFAULTS);
        if (retval) return retval;
    }

    kalto_status.heartbeat_lost = 0;
    kalto_status.suspended_flag = 0;
    kalto_status.quit_requested = 0;
    kalto_status.abort_requested = 0;

    if (options.is_main_program) {
        int retval = file_lock.lock(LOCKFILE);
        if (retval) {
            fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
                    prefix(pbuf, sizeof(pbuf)), retval, LOCK_RETRY_SECONDS);
            kalto_sleep(LOCK_RETRY_SECONDS);
            retval = file_lock.lock(LOCKFILE);
            if (retval) {
                fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
                        prefix(pbuf, sizeof(pbuf)), retval);
                // Returns only when the restart file can't be written; the
                // program then goes on without the lock.
                kalto_temporary_exit(600, "Waiting to acquire lock");
            }
        }
    }

    if (kalto_parse_init_data_file()) {
        standalone = true;
    } else if (standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                prefix(pbuf, sizeof(pbuf)));
    } else if (attach_channels()) {
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                prefix(pbuf, sizeof(pbuf)), -1);
        standalone = true;
    }

    initial_wu_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;

    time_until_checkpoint = checkpoint_interval();

    if (standalone) options.watch_heartbeat = 0;

    heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    return 0;
}

int kalto_init_options(KALTO_OPTIONS* opt) {
    KALTO_OPTIONS o = *opt;
    options = o;
    if (options.fork_worker_process) {
        pid_t pid = fork();
        if (pid == 0) {
            // The worker: the monitor watches the client and the lock.
            o.is_main_program = 0;
            o.watch_heartbeat = 0;
            o.handle_control_msgs = 0;
            o.fork_worker_process = 0;
            o.control_descendants = 0;
            return kalto_init_options(&o);
        }
        if (pid < 0) return ERR_FORK;
        options.send_status_reports = 0;
        int retval = kalto_init_options_general(options);
        if (retval) {
            kill(pid, SIGKILL);
            return retval;
        }
        monitor_loop(pid);
    }

    int retval = kalto_init_options_general(o);
    if (retval) return retval;

    retval = start_timer_thread();
    if (retval) return retval;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("kalto start_timer_thread() sigaction");
        return retval;
    }

    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("kalto start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

int kalto_init() {
    if (!diagnostics_is_initialized()) {
        int retval = kalto_init_diagnostics(KALTO_DIAG_DEFAULTS);
        if (retval) return retval;
    }
    options = KALTO_OPTIONS_INIT;
    return kalto_init_options(&options);
}

int kalto_init_parallel() {
    KALTO_OPTIONS o = KALTO_OPTIONS_PARALLEL;
    return kalto_init_options(&o);
}

void kalto_finish(int status) {
    char pbuf[64];
    fraction_done = 1.0;
    fprintf(stderr, "%s called kalto_finish\n", prefix(pbuf, sizeof(pbuf)));
    kalto_sleep(2.0);
    g_sleep = true;
    if (options.is_main_program && status == 0) {
        // Made afresh: a link a task put at the name is replaced, never
        // written through.
        FdGuard f(create_slot_file(FINISH_FILE, 0666));
    }
    kalto_exit(status);
}

int kalto_temporary_exit(int delay, const char* reason) {
    {
        // Made afresh, like the finish marker.
        FdGuard fd(create_slot_file(TEMPORARY_EXIT_FILE, 0666));
        if (fd.get() < 0) return ERR_FOPEN;
        FilePtr f(fdopen(fd.get(), "w"));
        if (!f) return ERR_FOPEN;
        fd.release();  // the stream owns the descriptor now
        fprintf(f.get(), "%d\n", delay);
        if (reason) fprintf(f.get(), "%s\n", reason);
    }
    kalto_exit(0);
}

namespace {

// Flushes `f` unless another thread holds it.
void flush_if_free(FILE* f) {
    if (ftrylockfile(f) != 0) return;
    fflush_unlocked(f);
    funlockfile(f);
}

// The steps of every way out. `all_streams`: flush every output stream
// (waiting for any thread that holds one); otherwise only the standard
// output and error streams, and only when nobody holds them.
[[noreturn]] void end_process(int status, bool all_streams) {
    char pbuf[64];
    if (have_graphics_app) {
        ga_full.kill();
        ga_win.kill();
    }
    if (options.is_main_program && file_lock.locked) {
        int retval = file_lock.unlock(LOCKFILE);
        if (retval) {
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n", prefix(pbuf, sizeof(pbuf)), retval);
            perror("file unlock failed");
        }
    }
    if (options.control_descendants) kill_descendants(0);
    kalto_finish_diag();
    if (all_streams) {
        fflush(nullptr);
        _exit(status);
    }
    flush_if_free(stdout);
    flush_if_free(stderr);
    // The system call itself: a wrapped _exit (as checking builds have it)
    // may flush every stream first and wait for the one the main thread
    // holds.
    syscall(SYS_exit_group, status);
    _exit(status);  // not reached
}

}  // namespace

void kalto_exit(int status) { end_process(status, true); }

void kalto_exit_off_main_thread(int status) { end_process(status, false); }

int kalto_is_standalone() { return standalone ? 1 : 0; }
