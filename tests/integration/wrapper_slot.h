// A fresh slot directory for runs of the real kalto_wrapper, with tasks and
// daemons from tests/helpers/it_task and an optional client peer in this
// process on the channels (the mapped file "kalto_mmap_file" and an
// init_data.xml pointing at it).
//
// The test process becomes a subreaper, so that any process the wrapper
// leaves behind is re-parented to it: the test can see that a killed
// wrapper left nothing running, and the tear-down ends and reaps every
// process the test started, whether it passed or not.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/shmem.h"
#include "lib/util.h"
#include "tests/test_util.h"

namespace wrapper_it {

using test_util::end_all_descendants;
using test_util::eventually;
using test_util::exists;
using test_util::exit_code;
using test_util::helper;
using test_util::lines_of;
using test_util::mono;
using test_util::proc_state;
using test_util::process_alive;
using test_util::read_file;
using test_util::wait_no_children;
using test_util::write_file;

// How many lines of `text` are exactly `line`.
inline int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines_of(text)) n += l == line;
    return n;
}

// The process ids of a pid file, one a line.
inline std::vector<int> pids_in(const std::string& text) {
    std::vector<int> out;
    for (const std::string& l : lines_of(text)) {
        if (!l.empty()) out.push_back(std::stoi(l));
    }
    return out;
}

// `s` with every `from` replaced by `to`, left to right.
inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) {
        s.replace(p, from.size(), to);
    }
    return s;
}

// Runs a shell command line; its standard output.
inline std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The members of a ZIP archive, sorted by name.
inline std::vector<std::string> archive_members(const std::string& zip) {
    std::string out = shell(
        "python3 -c 'import sys,zipfile; print(\"\\n\".join(sorted("
        "zipfile.ZipFile(sys.argv[1]).namelist())))' '" +
        zip + "' 2>/dev/null");
    std::vector<std::string> names;
    for (const std::string& l : lines_of(out)) {
        if (!l.empty()) names.push_back(l);
    }
    return names;
}

// One member's contents.
inline std::string archive_member(const std::string& zip, const std::string& member) {
    return shell(
        "python3 -c 'import sys,zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1])"
        ".read(sys.argv[2]).decode())' '" +
        zip + "' '" + member + "' 2>/dev/null");
}

// Size in bytes, -1 when the file is missing.
inline long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The monotonic clock, as it_task writes it into its --log lines.
inline long long mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline void sleep_s(double secs) { usleep(static_cast<useconds_t>(secs * 1e6)); }

// One status report of the wrapper, as the client reads it.
struct Report {
    double cpu = -1, checkpoint_cpu = -1, fraction = -1;
    std::string text;
};

// Decodes a report; false unless it has exactly the runtime's layout.
inline bool parse_report(const std::string& text, Report& r) {
    static const std::regex layout(
        "<current_cpu_time>([^<]+)</current_cpu_time>\n"
        "<checkpoint_cpu_time>([^<]+)</checkpoint_cpu_time>\n"
        "<fraction_done>([^<]+)</fraction_done>\n");
    static const std::regex number("-?[0-9]\\.[0-9]{6}e[+-][0-9]{2}");
    std::smatch m;
    if (!std::regex_match(text, m, layout)) return false;
    for (int i = 1; i <= 3; ++i) {
        if (!std::regex_match(m[i].str(), number)) return false;
    }
    r.cpu = std::stod(m[1].str());
    r.checkpoint_cpu = std::stod(m[2].str());
    r.fraction = std::stod(m[3].str());
    r.text = text;
    return true;
}

// How a program that a test starts is set up between fork and exec.
struct SpawnOptions {
    bool own_group = false;       // in a process group of its own
    bool ignore_sigchld = false;  // SIGCHLD ignored, as a careless parent leaves it
    bool block_signals = false;   // every signal blocked, likewise
};

class WrapperSlot : public ::testing::Test {
  protected:
    test_util::ScratchDir scratch;
    std::string base;  // holds the slot, the wrapper's console output and the tasks' own files
    std::string slot;
    pid_t wrapper_pid = -1;
    // Signal state the next start_wrapper hands down, as a careless parent
    // would: SIGCHLD ignored, every signal blocked.
    bool inherit_ignored_sigchld = false;
    bool inherit_blocked_signals = false;
    // start_wrapper puts each wrapper in a process group of its own, kept
    // in `groups`.
    bool wrapper_in_own_group = false;
    std::set<int> groups;

    // ---- the client peer ----
    SHM_CHANNELS* channels = nullptr;
    std::thread reader;
    std::atomic<bool> stop_reader{false};
    std::mutex mu;
    std::vector<std::string> messages;  // app_status texts, in order

    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        scratch = test_util::ScratchDir("kalto_slot_it");
        ASSERT_TRUE(scratch.made());
        base = scratch.path();
        slot = base + "/slot";
        wrapper_pid = -1;
        inherit_ignored_sigchld = false;
        inherit_blocked_signals = false;
        wrapper_in_own_group = false;
        groups.clear();
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    }

    void TearDown() override {
        stop_client();
        release_slot();
        scratch.remove();
    }

    // Ends and reaps what the test left running, and undoes what it did to
    // the slot, before the slot is removed.
    virtual void release_slot() { EXPECT_TRUE(end_all_descendants()) << "processes left behind"; }

    std::string path(const std::string& name) const { return slot + "/" + name; }
    std::string in_base(const std::string& name) const { return base + "/" + name; }
    std::string read(const std::string& name) const { return read_file(path(name)); }
    void write(const std::string& name, const std::string& text) const {
        write_file(path(name), text);
    }
    bool has(const std::string& name) const { return exists(path(name)); }
    std::string log() const { return read("stderr.txt"); }
    std::string console() const { return read_file(in_base("console.txt")); }
    std::string logs() const {
        return "--- stderr.txt (tail):\n" + tail(log()) + "\n--- console:\n" + tail(console());
    }
    static std::string tail(const std::string& s, size_t n = 3000) {
        return s.size() > n ? "..." + s.substr(s.size() - n) : s;
    }

    // A task element running the helper task with `args`.
    static std::string task(const std::string& args, const std::string& extra = "") {
        return "<task>\n<application>" + helper("it_task") + "</application>\n<command_line>" +
               args + "</command_line>\n" + extra + "</task>\n";
    }
    void write_job(const std::string& body) const {
        write("job.xml", "<job_desc>\n" + body + "</job_desc>\n");
    }

    // init_data.xml naming the mapped channel file (shm_key -1) and, when
    // not 0, the client's process id (the wrapper then watches that process
    // instead of heartbeats).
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

    // The client in this process: the channel file, init data naming it
    // (with `give_pid`, naming this process as the client, so no heartbeat
    // is needed), and a thread that collects the status reports.
    void attach_client(bool give_pid = true) {
        create_channels();
        write_init_data(give_pid ? getpid() : 0);
        stop_reader = false;
        messages.clear();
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

    // Sends a control message, waiting for the channel to be free.
    bool send_control(const char* msg, double timeout = 10) {
        double deadline = mono() + timeout;
        while (!channels->control_request.send_msg(msg)) {
            if (mono() > deadline) return false;
            usleep(10000);
        }
        return true;
    }

    std::vector<std::string> status_messages() {
        std::lock_guard<std::mutex> g(mu);
        return messages;
    }

    // Every status report so far, decoded; a report that doesn't have the
    // runtime's layout fails the test.
    std::vector<Report> reports() {
        std::vector<Report> out;
        for (const std::string& m : status_messages()) {
            Report r;
            EXPECT_TRUE(parse_report(m, r)) << "bad report:\n" << m;
            out.push_back(r);
        }
        return out;
    }

    // The fraction done of every status report so far.
    std::vector<double> fractions() {
        std::vector<double> out;
        for (const std::string& m : status_messages()) {
            const char* p = strstr(m.c_str(), "<fraction_done>");
            if (p) out.push_back(atof(p + strlen("<fraction_done>")));
        }
        return out;
    }

    // Starts `exe` with `args` in `dir`, standard input from /dev/null, its
    // output appended to `out`, all descriptors but the standard three
    // closed. Only system calls between fork and exec: the client's reader
    // thread may be running.
    pid_t spawn(const std::string& exe, const std::vector<std::string>& args,
                const std::string& dir, const std::string& out, SpawnOptions how = {}) {
        std::vector<std::string> words = {exe};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            if (how.own_group) setpgid(0, 0);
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
            if (how.ignore_sigchld) signal(SIGCHLD, SIG_IGN);
            if (how.block_signals) {
                sigset_t all;
                sigfillset(&all);
                sigprocmask(SIG_BLOCK, &all, nullptr);
            }
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        if (how.own_group) setpgid(pid, pid);  // either side may get there first
        return pid;
    }

    // Starts the wrapper in the slot with `args`; its console output (what
    // it prints before its log is set up) goes beside the slot.
    void start_wrapper(const std::vector<std::string>& args = {}) {
        SpawnOptions how;
        how.own_group = wrapper_in_own_group;
        how.ignore_sigchld = inherit_ignored_sigchld;
        how.block_signals = inherit_blocked_signals;
        wrapper_pid = spawn(helper("kalto_wrapper"), args, slot, in_base("console.txt"), how);
        ASSERT_GT(wrapper_pid, 0);
        if (wrapper_in_own_group) groups.insert(wrapper_pid);
    }

    // Waits for the wrapper to end; its raw wait status, or -1 when it is
    // still running after `timeout` seconds.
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

    // Runs the wrapper to its end; its exit code, or -1 when it was killed
    // by a signal or did not end within `timeout` seconds.
    int run_wrapper(const std::vector<std::string>& args = {}, double timeout = 60) {
        start_wrapper(args);
        return exit_code(wait_wrapper(timeout));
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

}  // namespace wrapper_it
