// The graphics program: found under the logical name "graphics_app",
// started and ended on the client's graphics requests, one instance in a
// window and one full screen.

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "api/app_ipc.h"
#include "api/filename.h"
#include "api/runtime_state.h"
#include "lib/filesys.h"
#include "lib/proc_control.h"
#include "lib/util.h"

namespace kalto_rt {

std::atomic<bool> have_graphics_app{false};
GRAPHICS_APP ga_win(false);
GRAPHICS_APP ga_full(true);

}  // namespace kalto_rt

using namespace kalto_rt;

namespace {

// Graphics handling state, timer thread only.
bool graphics_checked = false;
char graphics_app_path[KALTO_PATH_MAX];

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

void notice_graphics_window_end() {
    if (ga_win.pid && !process_exists(ga_win.pid)) {
        ga_win.pid = 0;
        if (app_client_shm) {
            app_client_shm->segment->graphics_reply.send_msg(
                xml_graphics_modes[MODE_HIDE_GRAPHICS]);
        }
    }
}

}  // namespace kalto_rt
