// The client's end of the message channels: it creates the channel block
// (the mapped file "kalto_mmap_file" in the slot, or a System V segment),
// sends heartbeats and control messages, and reads what the application
// sends back (status reports, graphics replies, trickle-up notices).
//
// The block is created readable and writable by owner and group only:
// whoever can write it can steer the job. Messages from the application are
// outside input; they are only searched for known tags and numbers.
#ifndef KALTO_TOOLS_CLIENT_CHANNEL_PEER_H
#define KALTO_TOOLS_CLIENT_CHANNEL_PEER_H

#include <string>

#include "api/app_ipc.h"

namespace client {

// One status report of the application, decoded.
struct AppReport {
    double current_cpu_time = 0;
    double checkpoint_cpu_time = 0;
    double fraction_done = -1;  // -1 when the report has none
    int other_pid = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    bool want_network = false;
};

// Decodes a status report. Returns false (r untouched) unless it holds both
// CPU times as finite numbers; the other elements are optional. A fraction
// done outside [0, 1] is clamped to it.
bool parse_app_status(const char* text, AppReport& r);

class ChannelPeer {
  public:
    ChannelPeer() = default;
    // Detaches the block; a System V segment is also removed.
    ~ChannelPeer();
    ChannelPeer(const ChannelPeer&) = delete;
    ChannelPeer& operator=(const ChannelPeer&) = delete;

    // Creates an empty channel block for the slot: with `sysv` a new System V
    // segment under a key no other segment uses, otherwise the mapped file
    // "kalto_mmap_file" in `slot_dir` (mode 0660). Returns 0 or a negative
    // ERR_ code with `error` set.
    int create(const std::string& slot_dir, bool sysv, std::string& error);

    // The key for init_data.xml: the segment's key, or -1 for the mapped file.
    int shm_key() const { return key_; }

    // Empties every channel (before the application is started again).
    void reset();

    // Sends on `control_request`; false when the application has not yet
    // taken the previous message (nothing is sent then).
    bool send_control(const char* msg);

    // Sends "<heartbeat/>", with "<wss>%f</wss>" and "<max_wss>%f</max_wss>"
    // for values >= 0. False when the previous heartbeat is still unread.
    bool send_heartbeat(double wss, double max_wss);

    // Takes a waiting message from `app_status`, `graphics_reply` or
    // `trickle_up`; false when none waits.
    bool take_status(std::string& msg);
    bool take_graphics_reply(std::string& msg);
    bool take_trickle_up(std::string& msg);

    // Sends on `trickle_down`; false while the previous one is unread.
    bool send_trickle_down(const char* msg);

    // The block, or null before create().
    SHM_CHANNELS* block() { return block_; }

  private:
    bool take(MSG_CHANNEL& ch, std::string& msg);

    SHM_CHANNELS* block_ = nullptr;
    int key_ = -1;
    bool sysv_ = false;
    size_t mapped_size_ = 0;
};

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_CHANNEL_PEER_H
