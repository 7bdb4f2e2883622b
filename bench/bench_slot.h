// A slot directory for benchmarks that run the real kalto_wrapper, with a
// client on the channels: heartbeats every second, status reports read,
// control messages sent on request.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/shmem.h"

namespace bench_slot {

inline double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// This benchmark program's own path.
inline std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return buf;
}

// The wrapper beside this program (bin/kalto_wrapper) unless KALTO_WRAPPER
// names it.
inline std::string wrapper_path() {
    if (const char* p = getenv("KALTO_WRAPPER")) return p;
    return (std::filesystem::path(self_path()).parent_path() / "kalto_wrapper").string();
}

// Starts `words` in `dir` with its output on /dev/null. Only system calls
// between fork and exec: the client thread runs.
inline pid_t spawn(std::vector<std::string> words, const std::string& dir) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The process state letter from /proc (R, S, T, Z, ...), or 0 when gone.
inline char proc_state(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// A fresh slot with the channel file, an init_data.xml that names it, and
// a client thread.
class Slot {
  public:
    std::string dir;
    std::atomic<int> reports{0};

    // False when the slot can't be made.
    bool open() {
        char tmpl[] = "/tmp/kalto_bench_slot_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        void* p = nullptr;
        if (create_shmem_mmap((dir + "/" + MMAPPED_FILE_NAME).c_str(), SHM_CHANNELS_SIZE, &p) !=
            0) {
            return false;
        }
        ch_ = static_cast<SHM_CHANNELS*>(p);
        APP_INIT_DATA aid;
        aid.clear();
        aid.shm_key = -1;
        aid.client_pid = getpid();
        FILE* f = fopen((dir + "/init_data.xml").c_str(), "w");
        if (!f) return false;
        write_init_data_file(f, aid);
        fclose(f);
        client_ = std::thread([this] {
            char buf[MSG_CHANNEL_MAX_TEXT + 1];
            for (int tick = 0; !stop_; ++tick) {
                if (tick % 100 == 0) ch_->heartbeat.send_msg("<heartbeat/>");
                if (ch_->app_status.get_msg(buf)) ++reports;
                usleep(10000);
            }
        });
        return true;
    }

    ~Slot() {
        stop_ = true;
        if (client_.joinable()) client_.join();
        if (ch_) detach_shmem_mmap(ch_, SHM_CHANNELS_SIZE);
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir + "/" + name) << text;
    }
    std::string read(const std::string& name) const { return read_text(dir + "/" + name); }

    // Sends a control message as soon as the channel is free; the moment it
    // was written, or -1 when the channel stayed full for 5 s.
    double send_control(const char* msg) {
        double deadline = now_s() + 5;
        while (!ch_->control_request.send_msg(msg)) {
            if (now_s() > deadline) return -1;
            usleep(200);
        }
        return now_s();
    }

  private:
    SHM_CHANNELS* ch_ = nullptr;
    std::thread client_;
    std::atomic<bool> stop_{false};
};

}  // namespace bench_slot
