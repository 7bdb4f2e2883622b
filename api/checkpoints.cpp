// The checkpoint protocol and critical sections: when a checkpoint is due,
// what completing one records, and the sections during which the runtime
// holds back suspend, quit and abort.

#include <algorithm>
#include <climits>

#include "api/app_init_data.h"
#include "api/kalto_api.h"
#include "api/runtime_state.h"

namespace kalto_rt {

std::atomic<int> time_until_checkpoint{0};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
std::atomic<int> app_min_checkpoint_period{0};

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

}  // namespace kalto_rt

using namespace kalto_rt;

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
