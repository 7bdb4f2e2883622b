// The web graphics address and the remote desktop address: set by the
// program, handed to the client once by the timer thread.

#include <atomic>
#include <cstdio>
#include <mutex>

#include "api/alarm_block.h"
#include "api/app_ipc.h"
#include "api/kalto_api.h"
#include "api/runtime_state.h"

using namespace kalto_rt;

namespace {

// Texts to hand to the client once. The main thread writes them and the
// timer thread reads them, so each sits behind a mutex; the pending flag
// lets the timer skip the lock on the usual second when nothing waits.
struct PendingText {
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
PendingText web_graphics_url;     // sent as <web_graphics_url>
PendingText remote_desktop_addr;  // sent as <remote_desktop_addr>

void send_pending_text(PendingText& t, const char* tag) {
    if (!t.pending) return;
    char buf[MSG_BUF_SIZE];
    std::lock_guard<std::mutex> lock(t.mutex);
    snprintf(buf, sizeof(buf), "<%s>%s</%s>", tag, t.text, tag);
    if (app_client_shm->segment->graphics_reply.send_msg(buf)) t.pending = false;
}

}  // namespace

namespace kalto_rt {

void send_pending_texts() {
    send_pending_text(web_graphics_url, "web_graphics_url");
    send_pending_text(remote_desktop_addr, "remote_desktop_addr");
}

}  // namespace kalto_rt

void kalto_web_graphics_url(const char* text) {
    if (standalone || !text) return;
    web_graphics_url.set(text);
}

void kalto_remote_desktop_addr(const char* text) {
    if (standalone || !text) return;
    remote_desktop_addr.set(text);
}
