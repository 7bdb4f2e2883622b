// Small helpers that several test fixtures share: the path of a helper
// program, scratch directories, whole-file reads and writes, line
// splitting, waiting for a condition, and the processes a test leaves
// behind. Fixtures pull what they need into their own namespace with
// using-declarations.
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/proc_control.h"

namespace test_util {

// A program built for the tests, in KALTO_HELPER_DIR.
inline std::string helper(const std::string& name) {
    return std::string(KALTO_HELPER_DIR) + "/" + name;
}

// A fresh directory "PARENT/PREFIX_XXXXXX", removed with everything in it
// when the object goes or at remove(). After enter() it is also the working
// directory; remove() goes back to the one before first. An object made
// without a prefix, moved from or removed holds no directory (path() "").
class ScratchDir {
  public:
    ScratchDir() = default;
    explicit ScratchDir(const std::string& prefix, const std::string& parent = "/tmp") {
        std::string tmpl = parent + "/" + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~ScratchDir() { remove(); }
    ScratchDir(ScratchDir&& other) noexcept
        : path_(std::exchange(other.path_, {})), old_cwd_(std::exchange(other.old_cwd_, {})) {}
    ScratchDir& operator=(ScratchDir&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
            old_cwd_ = std::exchange(other.old_cwd_, {});
        }
        return *this;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // False when mkdtemp failed.
    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Makes the directory (or `sub`, a directory in it) the working
    // directory; false when that fails.
    bool enter(const std::string& sub = "") {
        char cwd[PATH_MAX];
        std::string to = sub.empty() ? path_ : *this / sub;
        if (path_.empty() || !getcwd(cwd, sizeof cwd) || chdir(to.c_str()) != 0) return false;
        if (old_cwd_.empty()) old_cwd_ = cwd;
        return true;
    }

    // Leaves the directory if entered, then removes it; false when the way
    // back to the old working directory or the removal failed.
    bool remove() {
        bool ok = old_cwd_.empty() || chdir(old_cwd_.c_str()) == 0;
        old_cwd_.clear();
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
            ok = ok && !ec;
            path_.clear();
        }
        return ok;
    }

  private:
    std::string path_;
    std::string old_cwd_;  // set while entered
};

// The whole file, or "" when it can't be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's contents; with `executable`, makes it mode 0755.
inline void write_file(const std::string& path, const std::string& text, bool executable = false) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    if (executable) chmod(path.c_str(), 0755);
}

// True when something is at `path`; a dangling link counts.
inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The process state letter from /proc (R, S, T, Z, ...), or 0 when gone.
inline char proc_state(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

inline bool process_alive(int pid) {
    char s = proc_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

// Seconds on the monotonic clock.
inline double mono() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits until `pred` holds, asking every 20 ms; false after `timeout`
// seconds without it.
template <class P>
bool eventually(P pred, double timeout) {
    double deadline = mono() + timeout;
    while (!pred()) {
        if (mono() > deadline) return false;
        usleep(20000);
    }
    return true;
}

// Reaps children without signalling them; true once none is left, false
// when some still run after `timeout` seconds.
inline bool wait_no_children(double timeout) {
    double deadline = mono() + timeout;
    for (;;) {
        int st;
        pid_t r = waitpid(-1, &st, WNOHANG);
        if (r < 0) return true;  // no children left
        if (r == 0) {
            if (mono() > deadline) return false;
            usleep(10000);
        }
    }
}

// Ends every descendant of this process (stopped ones too: SIGKILL, then
// SIGCONT) and reaps the children. Grandchildren are signalled before their
// parents vanish. A descendant that forked after a round's listing (a tree
// still starting when the test ends) is caught by the next round. False
// when children were still left after `timeout`.
inline bool end_all_descendants(double timeout = 10) {
    double deadline = mono() + timeout;
    for (;;) {
        std::vector<int> pids;
        get_descendants(getpid(), pids);
        for (int p : pids) {
            kill(p, SIGKILL);
            kill(p, SIGCONT);
        }
        if (wait_no_children(0)) return true;
        if (mono() > deadline) return false;
        usleep(10000);
    }
}

// Exit code of a wait status, or -1 when the process did not exit normally
// (or the status is the -1 of a wait that timed out).
inline int exit_code(int st) { return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

}  // namespace test_util
