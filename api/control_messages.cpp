// The client's control messages (suspend, resume, quit, abort, reread and
// network notices), and the requests a critical section held back.

#include <cstring>

#include "api/app_ipc.h"
#include "api/kalto_api.h"
#include "api/runtime_state.h"
#include "lib/diagnostics.h"
#include "lib/proc_control.h"

namespace kalto_rt {

// Turns messages on the control channel into kalto_status flags and, with act_on_control_msgs on,
// into a suspend, resume or exit. Inside a critical section, handle_control_msg only records a
// quit or abort in its status flag and a suspend in suspend_request. handle_deferred_actions
// carries these out once in_cs() is false, and both return true after calling
// exit_from_timer_thread.
std::atomic<bool> suspend_request{false};

}  // namespace kalto_rt

using namespace kalto_rt;

namespace {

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
            // The flag is still 0 while a suspend is held back, so a resume then just cancels the
            // request and leaves the descendants alone.
            if (kalto_status.suspended_flag) {
                if (options.control_descendants) suspend_or_resume_descendants(true);
            } else {
                suspend_request = false;
            }
        }
        kalto_status.suspended_flag = 0;
    }
    // The flag is sticky: a quit recorded inside a critical section is also acted on when a later
    // message of another kind arrives outside one. Quit is tested before abort, so with both
    // pending the exit code is 0, not 194.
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
    // Example: a suspend during a critical section leaves suspend_request true and suspended_flag
    // 0; the first call after the section closes sets the flag to 1 and clears the request.
    if (suspend_request && !kalto_status.suspended_flag) {
        kalto_status.suspended_flag = 1;
        if (options.control_descendants) suspend_or_resume_descendants(false);
    }
    suspend_request = false;
    return false;
}

}  // namespace kalto_rt
