// What the program may ask the runtime about itself: the status flags, its
// CPU time and the time it has run.

#include <sys/resource.h>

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
