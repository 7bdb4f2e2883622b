// Real process trees for the process-control tests: a chain started from
// the proc_tree_helper program, and small helpers that look at processes
// in /proc. Every process a ProcTree starts is killed and reaped when it
// goes out of scope, whatever the test did to it.

#ifndef KALTO_TESTS_LIB_PROC_TREE_FIXTURE_H
#define KALTO_TESTS_LIB_PROC_TREE_FIXTURE_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/util.h"
#include "tests/test_util.h"

// The state letter of `pid` from /proc ('R', 'S', 'T', 'Z', ...), or 0 when
// there is no such process.
using test_util::proc_state;

// Polls until proc_state(pid) satisfies `pred` or `timeout` seconds pass.
template <typename Pred>
bool wait_for_state(int pid, Pred pred, double timeout = 5) {
    return test_util::eventually([&] { return pred(proc_state(pid)); }, timeout);
}

// A chain of `levels` + 1 processes: pid(0) is a child of the test process,
// pid(1) its child, and so on; the last one behaves as `leaf` says (see
// proc_tree_helper).
class ProcTree {
  public:
    ProcTree(int levels, const char* leaf) : pids_(levels + 1, 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC)) return;
        pid_t parent = getpid();
        pid_t child = fork();
        if (child == 0) {
            dup2(fds[1], STDOUT_FILENO);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(5);
            std::string helper = test_util::helper("proc_tree_helper");
            std::string n = std::to_string(levels);
            execl(helper.c_str(), helper.c_str(), n.c_str(), leaf, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (child < 0) {
            close(fds[0]);
            return;
        }
        pids_[0] = child;
        read_reports(fds[0]);
        close(fds[0]);
    }
    ~ProcTree() { kill_all_now(); }
    ProcTree(const ProcTree&) = delete;
    ProcTree& operator=(const ProcTree&) = delete;

    // True when every level has reported.
    bool ok() const {
        for (int p : pids_) {
            if (p <= 0) return false;
        }
        return reported_ == static_cast<int>(pids_.size());
    }
    int pid(int level) const { return pids_[level]; }
    const std::vector<int>& pids() const { return pids_; }

    // Kills every process of the chain, deepest first, each one reaped by
    // its own parent (the first by the test process), so that no zombie is
    // left for the system to collect.
    void kill_all_now() {
        if (done_) return;
        done_ = true;
        for (int p : pids_) {
            if (p > 0) kill(p, SIGCONT);  // a stopped parent can't reap
        }
        for (size_t i = pids_.size(); i-- > 1;) {
            if (pids_[i] <= 0) continue;
            kill(pids_[i], SIGKILL);
            wait_for_state(
                pids_[i], [](char s) { return s == 0; }, 5);
        }
        if (pids_[0] > 0) {
            kill(pids_[0], SIGKILL);
            int status;
            while (waitpid(pids_[0], &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

  private:
    void read_reports(int fd) {
        std::string text;
        double end = dtime() + 10;
        while (reported_ < static_cast<int>(pids_.size()) && dtime() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = text.find('\n')) != std::string::npos) {
                int level, pid, ppid;
                if (sscanf(text.c_str(), "%d %d %d", &level, &pid, &ppid) == 3 && level >= 0 &&
                    level < static_cast<int>(pids_.size())) {
                    pids_[level] = pid;
                    ++reported_;
                }
                text.erase(0, nl + 1);
            }
        }
    }

    std::vector<int> pids_;
    int reported_ = 0;
    bool done_ = false;
};

#endif  // KALTO_TESTS_LIB_PROC_TREE_FIXTURE_H
