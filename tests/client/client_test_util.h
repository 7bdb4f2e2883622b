// Helpers for the kalto_client tests: scratch directories, small job
// directories, and running the real kalto_client binary with its output
// captured in files.
#ifndef KALTO_TESTS_CLIENT_CLIENT_TEST_UTIL_H
#define KALTO_TESTS_CLIENT_CLIENT_TEST_UTIL_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace client_test {

using test_util::exists;
using test_util::lines_of;
using test_util::proc_state;
using test_util::process_alive;
using test_util::read_file;
using test_util::write_file;

inline std::string bin(const std::string& name) { return test_util::helper(name); }

inline int count_lines_with(const std::string& text, const std::string& part) {
    int n = 0;
    for (const std::string& l : lines_of(text)) n += l.find(part) != std::string::npos;
    return n;
}

inline double now() { return test_util::mono(); }

inline void sleep_for(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A scratch directory, removed with everything in it.
class TempDir : public test_util::ScratchDir {
  public:
    TempDir() : ScratchDir("kalto_client_test") {}
};

// kalto_client started with `args` (after the program name), standard
// output and error going to files; standard input from /dev/null.
// `in_child` runs in the child just before the exec (to leave it some
// inherited state); `env` entries ("NAME=value") are added to its
// environment.
class ClientProcess {
  public:
    ClientProcess(const std::vector<std::string>& args, const std::string& out_dir,
                  std::function<void()> in_child = nullptr,
                  const std::vector<std::string>& env = {})
        : out_path_(out_dir + "/client.out"), err_path_(out_dir + "/client.err") {
        std::vector<std::string> all = {bin("kalto_client")};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        start_ = now();
        pid_ = fork();
        if (pid_ == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(120);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            if (in_child) in_child();
            execv(argv[0], argv.data());
            _exit(121);
        }
        // A failed fork must not leave -1 behind for waitpid, which would
        // then reap some other child and report its status as ours.
        if (pid_ < 0) done_ = true;
    }
    ~ClientProcess() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // Waits for the end; the exit code, or -1 after `timeout` seconds (the
    // client is then killed).
    int wait(double timeout) {
        if (done_) return code_;
        double deadline = now() + timeout;
        for (;;) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                done_ = true;
                seconds_ = now() - start_;
                code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return code_;
            }
            if (now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                done_ = true;
                code_ = -1;
                return code_;
            }
            sleep_for(0.05);
        }
    }

    // The exit code once the client has ended, -1 while it runs (it is
    // never killed here).
    int poll() {
        if (done_) return code_;
        int st;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return -1;
        done_ = true;
        seconds_ = now() - start_;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return code_;
    }

    // Waits until standard output holds `part`; false after `timeout`.
    bool wait_for_output(const std::string& part, double timeout) const {
        double deadline = now() + timeout;
        while (now() < deadline) {
            if (out().find(part) != std::string::npos) return true;
            sleep_for(0.05);
        }
        return false;
    }

    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }
    double seconds() const { return seconds_; }
    pid_t pid() const { return pid_; }

  private:
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    bool done_ = false;
    int code_ = -1;
    double start_ = 0, seconds_ = 0;
};

// A job directory whose job.xml runs the given task elements (written as
// is inside <job_desc>), plus a link-free copy of the it_task helper under
// the logical name "it_task".
inline void make_job(const std::string& dir, const std::string& body) {
    std::filesystem::create_directories(dir);
    write_file(dir + "/job.xml", "<job_desc>\n" + body + "</job_desc>\n");
    std::filesystem::copy_file(bin("it_task"), dir + "/it_task",
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace client_test

#endif  // KALTO_TESTS_CLIENT_CLIENT_TEST_UTIL_H
