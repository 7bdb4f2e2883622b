// The client's heartbeat and the test for a client that is gone.

#include <errno.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/runtime_state.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "lib/xml_util.h"

using namespace kalto_rt;

namespace {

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

}  // namespace

namespace kalto_rt {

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

}  // namespace kalto_rt
