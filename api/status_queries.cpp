// What the program may ask the runtime about itself: the status flags, its
// CPU time and the time it has run.

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "api/kalto_api.h"
#include "api/runtime_state.h"

using namespace kalto_rt;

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

int kalto_status_change_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

namespace kalto_rt {

int status_flags_word() {
    return (kalto_status.heartbeat_lost ? 1 : 0) | (kalto_status.suspended_flag ? 2 : 0) |
           (kalto_status.quit_requested ? 4 : 0) | (kalto_status.abort_requested ? 8 : 0);
}

void notify_status_change() {
    int fd = kalto_status_change_fd();
    if (fd < 0) return;
    uint64_t one = 1;
    // A full counter already wakes the reader; nothing is lost.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

}  // namespace kalto_rt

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
