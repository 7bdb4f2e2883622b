// A slot for the fault scenarios: a fresh temporary directory in which the
// real kalto_wrapper runs in a process group of its own, with tasks and
// daemons from tests/helpers/it_task, optionally an in-process client on
// the mapped channel file.
//
// The test process is a subreaper: whatever the wrapper leaves behind is
// re-parented to it, so "no process of the job is left" can be checked by
// walking /proc for living descendants (and for members of the wrapper's
// process groups, in case one escaped by changing its parent). The tear-down
// kills and reaps all of them, whether the test passed or not.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/shmem.h"
#include "tests/test_util.h"

namespace fault_it {

using test_util::exists;
using test_util::exit_code;
using test_util::helper;
using test_util::lines_of;
using test_util::read_file;
using test_util::write_file;

// Size in bytes, -1 when the file is missing.
inline long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The monotonic clock, as it_task writes it into its log.
inline long long mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
inline double mono() { return static_cast<double>(mono_ns()) / 1e9; }

inline void sleep_s(double secs) { usleep(static_cast<useconds_t>(secs * 1e6)); }

// Waits until `pred` holds; false on timeout.
template <class P>
bool eventually(P pred, double timeout) {
    double deadline = mono() + timeout;
    while (!pred()) {
        if (mono() > deadline) return false;
        usleep(20000);
    }
    return true;
}

// One process from /proc/PID/stat.
struct PROC {
    int pid = 0, ppid = 0, pgid = 0;
    char state = 0;
    std::string comm;
};

inline bool read_proc(int pid, PROC& p) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) {
        return false;
    }
    p.pid = pid;
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgid;
    return static_cast<bool>(rest);
}

inline std::vector<PROC> all_processes() {
    std::vector<PROC> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        PROC p;
        if (read_proc(static_cast<int>(pid), p)) out.push_back(p);
    }
    closedir(d);
    return out;
}

inline bool living(const PROC& p) { return p.state != 'Z' && p.state != 'X'; }

// "pid (comm) state" of each, for failure messages.
inline std::string describe(const std::vector<PROC>& procs, size_t max = 12) {
    std::string out;
    for (size_t i = 0; i < procs.size() && i < max; ++i) {
        out += std::to_string(procs[i].pid) + " (" + procs[i].comm + ") " + procs[i].state + "; ";
    }
    if (procs.size() > max) out += "... " + std::to_string(procs.size()) + " in all";
    return out;
}

// Counts the lines of a file (ids written by it_task --fork-many).
inline size_t count_lines(const std::string& path) {
    size_t n = 0;
    for (const std::string& l : lines_of(read_file(path))) n += !l.empty();
    return n;
}

class FaultSlot : public ::testing::Test {
  protected:
    std::string base;  // the slot, the console output and the tasks' own files
    std::string slot;
    pid_t wrapper_pid = -1;
    std::set<int> groups;  // process groups of the wrappers started
    bool mounted = false;  // a tmpfs is mounted on the slot

    // ---- the in-process client ----
    SHM_CHANNELS* channels = nullptr;
    std::thread reader;
    std::atomic<bool> stop_reader{false};
    std::mutex mu;
    std::vector<std::string> messages;  // app_status texts, in order

    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        char tmpl[] = "/tmp/kalto_fault_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        slot = base + "/slot";
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    }

    void TearDown() override {
        stop_client();
        std::vector<PROC> left = kill_job();
        EXPECT_TRUE(left.empty()) << "still running after SIGKILL: " << describe(left);
        if (mounted) umount2(slot.c_str(), MNT_DETACH);
        chmod(slot.c_str(), 0755);
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }

    std::string path(const std::string& name) const { return slot + "/" + name; }
    std::string in_base(const std::string& name) const { return base + "/" + name; }
    std::string read(const std::string& name) const { return read_file(path(name)); }
    void write(const std::string& name, const std::string& text) const {
        write_file(path(name), text);
    }
    bool has(const std::string& name) const { return exists(path(name)); }
    std::string log() const { return read("stderr.txt"); }
    std::string console() const { return read_file(base + "/console.txt"); }
    std::string logs() const {
        return "--- stderr.txt (tail):\n" + tail(log()) + "\n--- console:\n" + tail(console());
    }
    static std::string tail(const std::string& s, size_t n = 3000) {
        return s.size() > n ? "..." + s.substr(s.size() - n) : s;
    }

    // A task element running it_task with `args`.
    static std::string task(const std::string& args, const std::string& extra = "") {
        return "<task>\n<application>" + helper("it_task") + "</application>\n<command_line>" +
               args + "</command_line>\n" + extra + "</task>\n";
    }
    void write_job(const std::string& body) const {
        write("job.xml", "<job_desc>\n" + body + "</job_desc>\n");
    }

    // init_data.xml naming the mapped channel file (shm_key -1) and, when
    // not 0, the client's process id.
    void write_init_data(int client_pid) const {
        APP_INIT_DATA aid;
        aid.clear();
        aid.shm_key = -1;
        aid.client_pid = client_pid;
        FILE* f = fopen(path("init_data.xml").c_str(), "w");
        ASSERT_NE(f, nullptr);
        write_init_data_file(f, aid);
        fclose(f);
    }

    void create_channels() {
        void* p = nullptr;
        ASSERT_EQ(create_shmem_mmap(path(MMAPPED_FILE_NAME).c_str(), SHM_CHANNELS_SIZE, &p), 0);
        channels = static_cast<SHM_CHANNELS*>(p);
    }

    // The client in this process: the channel file, init data naming this
    // process as the client (so no heartbeat is needed), and a thread that
    // collects the status reports.
    void attach_client() {
        create_channels();
        write_init_data(getpid());
        stop_reader = false;
        reader = std::thread([this] {
            char buf[MSG_CHANNEL_MAX_TEXT + 1];
            while (!stop_reader) {
                if (channels->app_status.get_msg(buf)) {
                    std::lock_guard<std::mutex> g(mu);
                    messages.emplace_back(buf);
                }
                usleep(5000);
            }
        });
    }

    void stop_client() {
        stop_reader = true;
        if (reader.joinable()) reader.join();
        if (channels) detach_shmem_mmap(channels, SHM_CHANNELS_SIZE);
        channels = nullptr;
    }

    bool send_control(const char* msg, double timeout = 10) {
        double deadline = mono() + timeout;
        while (!channels->control_request.send_msg(msg)) {
            if (mono() > deadline) return false;
            usleep(10000);
        }
        return true;
    }

    // The fraction done of every status report so far.
    std::vector<double> fractions() {
        std::vector<double> out;
        std::lock_guard<std::mutex> g(mu);
        for (const std::string& m : messages) {
            const char* p = strstr(m.c_str(), "<fraction_done>");
            if (p) out.push_back(atof(p + strlen("<fraction_done>")));
        }
        return out;
    }

    // Starts `exe` with `args` in `dir`, its output appended to `out`, all
    // descriptors but the standard three closed; with `own_group` in a
    // process group of its own. Only system calls between fork and exec:
    // a client thread may be running.
    pid_t spawn(const std::string& exe, const std::vector<std::string>& args,
                const std::string& dir, const std::string& out, bool own_group) {
        std::vector<std::string> words = {exe};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            if (own_group) setpgid(0, 0);
            if (chdir(dir.c_str()) != 0) _exit(126);
            int in = open("/dev/null", O_RDONLY);
            if (in >= 0 && in != 0) {
                dup2(in, 0);
                close(in);
            }
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                if (fd > 2) close(fd);
            }
            // Nothing of the test process may reach the wrapper: a
            // descriptor found in a task must be the wrapper's own.
            if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
                for (int i = 3; i < 4096; ++i) close(i);
            }
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        if (own_group) setpgid(pid, pid);  // either side may get there first
        return pid;
    }

    void start_wrapper(const std::vector<std::string>& args = {}) {
        wrapper_pid = spawn(helper("kalto_wrapper"), args, slot, base + "/console.txt", true);
        ASSERT_GT(wrapper_pid, 0);
        groups.insert(wrapper_pid);
    }

    // The wrapper's raw wait status, or -1 when it still runs after
    // `timeout` seconds.
    int wait_wrapper(double timeout) {
        double deadline = mono() + timeout;
        for (;;) {
            int st = 0;
            pid_t r = waitpid(wrapper_pid, &st, WNOHANG);
            if (r == wrapper_pid) {
                wrapper_pid = -1;
                return st;
            }
            if (r < 0 || mono() > deadline) return -1;
            usleep(5000);
        }
    }

    // Living processes of the job: descendants of this process (orphans
    // come back to it) and members of the wrapper's process groups.
    std::vector<PROC> job_processes(const std::set<int>& except = {}) const {
        std::vector<PROC> procs = all_processes();
        std::map<int, int> parent;
        for (const PROC& p : procs) parent[p.pid] = p.ppid;
        int self = getpid();
        std::vector<PROC> out;
        for (const PROC& p : procs) {
            if (p.pid == self || !living(p) || except.count(p.pid)) continue;
            bool ours = groups.count(p.pgid) > 0;
            for (int a = p.ppid, hops = 0; !ours && a > 1 && hops < 1000; ++hops) {
                if (a == self) ours = true;
                auto it = parent.find(a);
                if (it == parent.end()) break;
                a = it->second;
            }
            if (ours) out.push_back(p);
        }
        return out;
    }

    // Reaps every child that has ended (this process is their subreaper).
    void reap() const {
        int st;
        while (waitpid(-1, &st, WNOHANG) > 0) {
        }
    }

    // True once no process of the job lives any more.
    bool wait_job_gone(double timeout, const std::set<int>& except = {}) const {
        return eventually(
            [&] {
                reap();
                return job_processes(except).empty();
            },
            timeout);
    }

    // Kills (stopped ones too) and reaps every process of the job; what
    // still lives after that.
    std::vector<PROC> kill_job() {
        for (int round = 0; round < 3; ++round) {
            std::vector<PROC> left = job_processes();
            if (left.empty()) break;
            for (int g : groups) kill(-g, SIGKILL);
            for (const PROC& p : left) {
                kill(p.pid, SIGKILL);
                kill(p.pid, SIGCONT);
            }
            wait_job_gone(5);
        }
        reap();
        wrapper_pid = -1;
        return job_processes();
    }

    // "N CPU" of wrapper_checkpoint.txt: N, or -1 when the file is missing
    // or does not read as the wrapper writes it.
    int checkpoint_count() const {
        std::string text = read("wrapper_checkpoint.txt");
        int n;
        double cpu;
        char nl;
        if (sscanf(text.c_str(), "%d %lf%c", &n, &cpu, &nl) != 3 || nl != '\n') return -1;
        return n;
    }
};

}  // namespace fault_it
