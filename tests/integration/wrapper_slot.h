// A fresh slot directory for one run of the real kalto_wrapper, with an
// optional client peer on the channels (the mapped file "kalto_mmap_file"
// and an init_data.xml pointing at it).
//
// The test process becomes a subreaper, so that any process the wrapper
// leaves behind is re-parented to it: the test can see that a killed
// wrapper left nothing running, and the tear-down ends and reaps every
// process the test started, whether it passed or not.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/app_ipc.h"
#include "api/shmem.h"
#include "lib/proc_control.h"
#include "lib/util.h"
#include "tests/test_util.h"

namespace driver_it {

using test_util::exists;
using test_util::exit_code;
using test_util::helper;
using test_util::lines_of;
using test_util::proc_state;
using test_util::process_alive;
using test_util::read_file;
using test_util::write_file;

inline int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines_of(text)) n += l == line;
    return n;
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

// One status report of the wrapper, as the client reads it.
struct REPORT {
    double cpu = -1, checkpoint_cpu = -1, fraction = -1;
    std::string text;
};

// Decodes a report; false unless it has exactly the runtime's layout.
inline bool parse_report(const std::string& text, REPORT& r) {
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

// Ends every descendant of this process (stopped ones too) and reaps all
// children. Returns false when children were still left after `timeout`.
inline bool end_all_descendants(double timeout = 10) {
    std::vector<int> pids;
    get_descendants(getpid(), pids);
    for (int p : pids) {
        kill(p, SIGKILL);
        kill(p, SIGCONT);
    }
    double deadline = dtime() + timeout;
    for (;;) {
        int st;
        pid_t r = waitpid(-1, &st, WNOHANG);
        if (r < 0) return true;  // no children left
        if (r == 0) {
            if (dtime() > deadline) return false;
            usleep(10000);
        }
    }
}

// Reaps children without signalling them; true once none is left, false
// when some still run after `timeout` seconds.
inline bool wait_no_children(double timeout) {
    double deadline = dtime() + timeout;
    for (;;) {
        int st;
        pid_t r = waitpid(-1, &st, WNOHANG);
        if (r < 0) return true;
        if (r == 0) {
            if (dtime() > deadline) return false;
            usleep(10000);
        }
    }
}

// Waits until `pred` holds; false on timeout.
template <class P>
bool eventually(P pred, double timeout) {
    double deadline = dtime() + timeout;
    while (!pred()) {
        if (dtime() > deadline) return false;
        usleep(20000);
    }
    return true;
}

class WrapperSlot : public ::testing::Test {
  protected:
    std::string base;  // holds the slot and the wrapper's console output
    std::string slot;
    pid_t wrapper_pid = -1;
    // Signal state the next start_wrapper hands down, as a careless parent
    // would: SIGCHLD ignored, every signal blocked.
    bool inherit_ignored_sigchld = false;
    bool inherit_blocked_signals = false;

    // ---- the client peer ----
    SHM_CHANNELS* channels = nullptr;
    std::thread reader;
    std::atomic<bool> stop_reader{false};
    std::mutex mu;
    std::vector<std::string> messages;  // app_status texts, in order

    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        char tmpl[] = "/tmp/kalto_driver_it_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        slot = base + "/slot";
        wrapper_pid = -1;
        inherit_ignored_sigchld = false;
        inherit_blocked_signals = false;
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    }

    void TearDown() override {
        stop_client();
        EXPECT_TRUE(end_all_descendants()) << "processes left behind";
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }

    std::string path(const std::string& name) const { return slot + "/" + name; }
    std::string read(const std::string& name) const { return read_file(path(name)); }
    void write(const std::string& name, const std::string& text) const {
        write_file(path(name), text);
    }
    bool has(const std::string& name) const { return exists(path(name)); }
    std::string log() const { return read("stderr.txt"); }
    std::string console() const { return read_file(base + "/console.txt"); }

    // A task element running the helper task with `args`.
    static std::string task(const std::string& args, const std::string& extra = "") {
        return "<task>\n<application>" + helper("it_task") + "</application>\n<command_line>" +
               args + "</command_line>\n" + extra + "</task>\n";
    }
    void write_job(const std::string& body) const {
        write("job.xml", "<job_desc>\n" + body + "</job_desc>\n");
    }

    // Creates the channel block in the slot and an init_data.xml naming it
    // (shm_key -1). With `give_pid`, the init data names this process as the
    // client, so the wrapper watches it instead of heartbeats.
    void attach_client(bool give_pid = true, const std::string& extra = "") {
        void* p = nullptr;
        ASSERT_EQ(create_shmem_mmap(path(MMAPPED_FILE_NAME).c_str(), SHM_CHANNELS_SIZE, &p), 0);
        channels = static_cast<SHM_CHANNELS*>(p);
        std::string init = "<app_init_data>\n<shm_key>-1</shm_key>\n";
        if (give_pid) init += "<client_pid>" + std::to_string(getpid()) + "</client_pid>\n";
        init += extra + "</app_init_data>\n";
        write("init_data.xml", init);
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
        if (!channels) return;
        stop_reader = true;
        if (reader.joinable()) reader.join();
        detach_shmem_mmap(channels, SHM_CHANNELS_SIZE);
        channels = nullptr;
    }

    // Sends a control message, waiting for the channel to be free.
    bool send_control(const char* msg, double timeout = 10) {
        double deadline = dtime() + timeout;
        while (!channels->control_request.send_msg(msg)) {
            if (dtime() > deadline) return false;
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
    std::vector<REPORT> reports() {
        std::vector<REPORT> out;
        for (const std::string& m : status_messages()) {
            REPORT r;
            EXPECT_TRUE(parse_report(m, r)) << "bad report:\n" << m;
            out.push_back(r);
        }
        return out;
    }

    // Starts the wrapper in the slot with `args`; its console output (what
    // it prints before its log is set up) goes beside the slot.
    void start_wrapper(const std::vector<std::string>& args = {}) {
        std::string exe = helper("kalto_wrapper");
        std::string console_path = base + "/console.txt";
        std::vector<std::string> words = {exe};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        bool ignore_chld = inherit_ignored_sigchld, block_all = inherit_blocked_signals;
        // Only system calls between fork and exec: the reader thread runs.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(slot.c_str()) != 0) _exit(126);
            int fd = open(console_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
            if (ignore_chld) signal(SIGCHLD, SIG_IGN);
            if (block_all) {
                sigset_t all;
                sigfillset(&all);
                sigprocmask(SIG_BLOCK, &all, nullptr);
            }
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        wrapper_pid = pid;
    }

    // Waits for the wrapper to end; its raw wait status, or -1 when it is
    // still running after `timeout` seconds.
    int wait_wrapper(double timeout) {
        double deadline = dtime() + timeout;
        for (;;) {
            int st = 0;
            pid_t r = waitpid(wrapper_pid, &st, WNOHANG);
            if (r == wrapper_pid) {
                wrapper_pid = -1;
                return st;
            }
            if (r < 0 || dtime() > deadline) return -1;
            usleep(10000);
        }
    }

    // Runs the wrapper to its end; its exit code, or -1 when it was killed
    // by a signal or did not end within `timeout` seconds.
    int run_wrapper(const std::vector<std::string>& args = {}, double timeout = 60) {
        start_wrapper(args);
        int st = wait_wrapper(timeout);
        if (st == -1 || !WIFEXITED(st)) return -1;
        return WEXITSTATUS(st);
    }
};

}  // namespace driver_it
