// The runtime's handling of one message on each channel the client writes:
// the heartbeat, control, graphics request and trickle-down channels.
//
// Input: one byte choosing the channel, then the raw bytes of the channel's
// text slot as the client left them (up to 1,023 bytes, not necessarily
// terminated); for the trickle-down channel the bytes after a NUL become the
// content of an upload result file in the slot, which an
// "<upload_file_status/>" message makes the runtime read.
//
// Reached through the runtime's own entry points where they are public
// (the heartbeat and trickle-down handlers, decode_graphics_msg); the
// control handler is internal to the timer thread, so for that channel the
// message is taken with get_msg and read with the same free element helpers
// the handlers use on message texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/app_ipc.h"
#include "api/runtime_state.h"
#include "api/side_channels.h"
#include "fuzz/fuzz_util.h"
#include "lib/xml_util.h"

namespace {

SHM_CHANNELS segment;
APP_CLIENT_SHM shm;

// Fills the channel's slot with the peer's bytes and marks it full.
void deliver(MSG_CHANNEL& ch, const uint8_t* data, size_t size) {
    memset(ch.buf, 0, sizeof ch.buf);
    size_t n = size < MSG_CHANNEL_SIZE - 1 ? size : MSG_CHANNEL_SIZE - 1;
    memcpy(ch.buf + 1, data, n);
    // Anything but 0 means full.
    ch.buf[0] = 1;
}

void check_msg(const char* buf) {
    if (!memchr(buf, 0, MSG_CHANNEL_MAX_TEXT + 1)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_dir();
    shm.segment = &segment;
    kalto_rt::app_client_shm = &shm;
    kalto_rt::options.act_on_control_msgs = 0;
    kalto_rt::options.control_descendants = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0] % 4;
    data++;
    size--;
    shm.reset_msgs();

    switch (which) {
        case 0: {
            deliver(segment.heartbeat, data, size);
            kalto_rt::handle_heartbeat_msg();
            if (segment.heartbeat.buf[0]) abort();  // the message must be taken
            double wss = kalto_rt::kalto_status.wss, max_wss = kalto_rt::kalto_status.max_wss;
            if (wss != wss || max_wss != max_wss) abort();  // never NaN
            break;
        }
        case 1: {
            deliver(segment.control_request, data, size);
            char msg[MSG_CHANNEL_MAX_TEXT + 1];
            if (!segment.control_request.get_msg(msg)) abort();
            check_msg(msg);
            bool b;
            for (const char* name :
                 {"suspend", "resume", "quit", "abort", "reread_app_info", "network_available"}) {
                parse_bool(msg, name, b);
            }
            char text[256];
            parse_str(msg, "<suspend>", text, sizeof text);
            // The runtime's own handler, recording flags only (acting would
            // stop processes and end this one).
            deliver(segment.control_request, data, size);
            kalto_rt::handle_control_msg();
            if (segment.control_request.buf[0]) abort();  // the message must be taken
            // Each input starts from a job that has been asked nothing.
            kalto_rt::kalto_status.suspended_flag = 0;
            kalto_rt::kalto_status.quit_requested = 0;
            kalto_rt::kalto_status.abort_requested = 0;
            kalto_rt::kalto_status.reread_requested = 0;
            break;
        }
        case 2: {
            deliver(segment.graphics_request, data, size);
            char msg[MSG_CHANNEL_MAX_TEXT + 1];
            if (!segment.graphics_request.get_msg(msg)) abort();
            check_msg(msg);
            GRAPHICS_MSG m;
            shm.decode_graphics_msg(msg, m);
            if (m.mode < 0 || m.mode >= NGRAPHICS_MSGS) abort();
            if (!memchr(m.window_station, 0, sizeof m.window_station)) abort();
            if (!memchr(m.desktop, 0, sizeof m.desktop)) abort();
            if (!memchr(m.display, 0, sizeof m.display)) abort();
            break;
        }
        default: {
            auto parts = fuzz::split(data, size, 2);
            deliver(segment.trickle_down, reinterpret_cast<const uint8_t*>(parts[0].data()),
                    parts[0].size());
            char msg[MSG_CHANNEL_MAX_TEXT + 1];
            if (!segment.trickle_down.get_msg(msg)) abort();
            check_msg(msg);
            if (strstr(msg, "<upload_file_status/>")) {
                fuzz::write_file("kalto_ufs_result.dat", parts[1].data(), parts[1].size());
            }
            kalto_rt::handle_trickle_down_msg(msg);
            kalto_rt::clear_upload_file_status();
            break;
        }
    }
    return 0;
}
