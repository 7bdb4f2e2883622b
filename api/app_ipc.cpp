#include "api/app_ipc.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "api/alarm_block.h"
#include "lib/xml_util.h"

const char* const xml_graphics_modes[NGRAPHICS_MSGS] = {
    "<mode_unsupported/>", "<mode_hide_graphics/>", "<mode_window/>", "<mode_fullscreen/>",
    "<mode_blankscreen/>", "<reread_prefs/>",       "<mode_quit/>",
};

// The flag byte is the only synchronisation with the other process: its
// acquire load makes the peer's text (or the peer's finished copy) visible
// before we touch the slot, and its release store publishes our text (or the
// end of our copy) before the peer can see the new flag value.
static bool channel_full(const MSG_CHANNEL& c) {
    return __atomic_load_n(&c.buf[0], __ATOMIC_ACQUIRE) != 0;
}

static void set_channel_flag(MSG_CHANNEL& c, char value) {
    __atomic_store_n(&c.buf[0], value, __ATOMIC_RELEASE);
}

// Senders of one process take turns. The peer needs no such help (each
// channel has one writing process), but an application may report its status
// from its own thread while the timer thread does the same on the same
// channel; without this both could find the channel empty and write the slot
// at once. A spin lock, not a mutex: the section is one short copy and must
// never sleep. SIGALRM is held back while the lock is held, so that the
// runtime's handler never parks a thread that holds it.
namespace {
std::atomic_flag send_lock = ATOMIC_FLAG_INIT;

class SendGuard {
  public:
    SendGuard() {
        while (send_lock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~SendGuard() { send_lock.clear(std::memory_order_release); }
    SendGuard(const SendGuard&) = delete;
    SendGuard& operator=(const SendGuard&) = delete;

  private:
    AlarmBlock no_alarm_;  // constructed before the lock is taken, ended after
};
}  // namespace

static void store_text(MSG_CHANNEL& c, const char* msg) {
    size_t n = strnlen(msg, MSG_CHANNEL_MAX_TEXT);
    memcpy(c.buf + 1, msg, n);
    c.buf[1 + n] = 0;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    SendGuard guard;
    if (channel_full(*this)) return false;
    store_text(*this, msg);
    set_channel_flag(*this, 1);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    SendGuard guard;
    store_text(*this, msg);
    set_channel_flag(*this, 1);
}

bool MSG_CHANNEL::get_msg(char* msg) {
    if (!channel_full(*this)) return false;
    // The peer's text may lack its terminator: look no further than the
    // longest text the slot can hold, and terminate the copy ourselves.
    const char* text = buf + 1;
    const void* end = memchr(text, 0, MSG_CHANNEL_MAX_TEXT);
    size_t n =
        end ? static_cast<size_t>(static_cast<const char*>(end) - text) : MSG_CHANNEL_MAX_TEXT;
    memcpy(msg, text, n);
    msg[n] = 0;
    set_channel_flag(*this, 0);
    return true;
}

GRAPHICS_MSG::GRAPHICS_MSG() : mode(MODE_UNSUPPORTED), window_station{}, desktop{}, display{} {}

APP_CLIENT_SHM::APP_CLIENT_SHM() : segment(nullptr) {}

void APP_CLIENT_SHM::reset_msgs() {
    if (!segment) return;
    memset(static_cast<void*>(segment), 0, sizeof(SHM_CHANNELS));
}

int APP_CLIENT_SHM::decode_graphics_msg(char* msg, GRAPHICS_MSG& m) {
    parse_str(msg, "<window_station>", m.window_station, sizeof(m.window_station));
    parse_str(msg, "<desktop>", m.desktop, sizeof(m.desktop));
    parse_str(msg, "<display>", m.display, sizeof(m.display));
    // Ascending order, so the highest mode present wins.
    m.mode = MODE_UNSUPPORTED;
    for (int i = 0; i < NGRAPHICS_MSGS; i++) {
        if (strstr(msg, xml_graphics_modes[i])) m.mode = i;
    }
    return 0;
}
