#include "tools/client/channel_peer.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/shmem.h"
#include "lib/error_numbers.h"
#include "lib/xml_util.h"
#include "tools/client/client_files.h"

namespace client {

namespace {

// The real number right after `tag` in `text`; false when the tag is
// missing or no finite number follows it.
bool number_after(const char* text, const char* tag, double& out) {
    const char* p = strstr(text, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    double v = strtod(p, &end);
    // Text after the number is not checked, so "12.5</current_cpu_time>" gives 12.5. The end == p
    // test catches a tag with no number behind it, and isfinite() turns away "inf" and "nan",
    // which strtod accepts.
    if (end == p || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// How many keys from the slot's own one on are tried for a new segment.
constexpr int SHM_KEY_TRIES = 1000;

}  // namespace

bool parse_app_status(const char* text, AppReport& r) {
    // Values are gathered in a local report and copied to r at the end, so an early return leaves
    // the caller's report as it was.
    AppReport out;
    if (!text) return false;
    if (!number_after(text, "<current_cpu_time>", out.current_cpu_time)) return false;
    if (!number_after(text, "<checkpoint_cpu_time>", out.checkpoint_cpu_time)) return false;
    double f;
    if (number_after(text, "<fraction_done>", f)) out.fraction_done = f < 0 ? 0 : f > 1 ? 1 : f;
    double pid;
    // The upper bound keeps the value within int before the cast, which would be undefined for a
    // larger double.
    if (number_after(text, "<other_pid>", pid) && pid > 0 && pid < 1e9) {
        out.other_pid = static_cast<int>(pid);
    }
    number_after(text, "<bytes_sent>", out.bytes_sent);
    number_after(text, "<bytes_received>", out.bytes_received);
    out.want_network = strstr(text, "<want_network>1</want_network>") != nullptr;
    r = out;
    return true;
}

ChannelPeer::~ChannelPeer() {
    if (!block_) return;
    // A System V segment outlives the processes that use it until it is removed, hence the second
    // call; unmapping needs the length instead of a key.
    if (sysv_) {
        detach_shmem(block_);
        destroy_shmem(key_);
    } else {
        detach_shmem_mmap(block_, mapped_size_);
    }
}

int ChannelPeer::create(const std::string& slot_dir, bool sysv, std::string& error) {
    if (block_) return 0;
    void* p = nullptr;
    if (sysv) {
        // Start from a key derived from the slot and step past keys that
        // another program already uses: never attach to someone else's
        // block. The segment is made exclusively, so of two clients that
        // reach the same free key at once one gets it and the other goes on.
        key_t base = ftok(slot_dir.c_str(), 'K');
        if (base == -1) base = static_cast<key_t>(0x4b000000 | (getpid() & 0xffffff));
        key_t key = -1;
        for (int i = 0; i < SHM_KEY_TRIES && key == -1; ++i) {
            key_t k = static_cast<key_t>(static_cast<unsigned>(base) + static_cast<unsigned>(i));
            if (k == IPC_PRIVATE || k == -1) continue;
            bool taken = false;
            int rc = create_shmem_excl(static_cast<int>(k), SHM_CHANNELS_SIZE, 0, &p, taken);
            if (taken) continue;
            if (rc != 0) {
                error = std::string("can't create the shared-memory segment: ") + kaltoerror(rc);
                return rc;
            }
            key = k;
        }
        if (key == -1) {
            error = "no free System V shared-memory key found";
            return ERR_SHMGET;
        }
        size_t size = 0;
        struct shmid_ds ds;
        int id = shmget(key, 0, 0);
        if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0) size = ds.shm_segsz;
        if (size < SHM_CHANNELS_SIZE) {
            detach_shmem(p);
            destroy_shmem(static_cast<int>(key));
            error = "the shared-memory segment is too small";
            return ERR_SHMGET;
        }
        key_ = static_cast<int>(key);
        sysv_ = true;
    } else {
        std::string path = join_path(slot_dir, MMAPPED_FILE_NAME);
        // Whatever an earlier run left under this name (even a link to some
        // other file) goes: the block is always a fresh file of our own.
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && unlink(path.c_str()) != 0) {
            error = "can't remove the old " + path + ": " + strerror(errno);
            return ERR_UNLINK;
        }
        int rc = create_shmem_mmap(path.c_str(), SHM_CHANNELS_SIZE, &p);
        if (rc != 0 || !p) {
            error = "can't create " + path + ": " + kaltoerror(rc);
            return rc ? rc : ERR_SHMGET;
        }
        chmod(path.c_str(), 0660);
        key_ = -1;
        sysv_ = false;
        mapped_size_ = SHM_CHANNELS_SIZE;
    }
    block_ = static_cast<SHM_CHANNELS*>(p);
    reset();
    return 0;
}

void ChannelPeer::reset() {
    if (!block_) return;
    APP_CLIENT_SHM shm;
    shm.segment = block_;
    shm.reset_msgs();
}

bool ChannelPeer::send_control(const char* msg) {
    return block_ && block_->control_request.send_msg(msg);
}

bool ChannelPeer::send_heartbeat(double wss, double max_wss) {
    if (!block_) return false;
    std::string msg = "<heartbeat/>";
    // Large enough for any finite double: %f prints at most 309 digits, a point and 6 decimals for
    // a non-negative value, plus the tags.
    char num[512];
    if (wss >= 0) {
        snprintf(num, sizeof num, "<wss>%f</wss>", wss);
        msg += num;
    }
    if (max_wss >= 0) {
        snprintf(num, sizeof num, "<max_wss>%f</max_wss>", max_wss);
        msg += num;
    }
    return block_->heartbeat.send_msg(msg.c_str());
}

bool ChannelPeer::take(MSG_CHANNEL& ch, std::string& msg) {
    // The extra byte is for the terminating null. When no message waits, msg keeps its old
    // content.
    char buf[MSG_CHANNEL_MAX_TEXT + 1];
    if (!ch.get_msg(buf)) return false;
    msg = buf;
    return true;
}

bool ChannelPeer::take_status(std::string& msg) { return block_ && take(block_->app_status, msg); }

bool ChannelPeer::take_graphics_reply(std::string& msg) {
    return block_ && take(block_->graphics_reply, msg);
}

bool ChannelPeer::take_trickle_up(std::string& msg) {
    return block_ && take(block_->trickle_up, msg);
}

bool ChannelPeer::send_trickle_down(const char* msg) {
    return block_ && block_->trickle_down.send_msg(msg);
}

}  // namespace client
