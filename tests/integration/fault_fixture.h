// The slot of WrapperSlot for the fault scenarios: each wrapper runs in a
// process group of its own, and the tear-down also undoes a tmpfs mounted
// on the slot and a slot made read-only.
//
// "No process of the job is left" is checked by walking /proc for living
// descendants of this process (the subreaper) and for members of the
// wrappers' process groups, in case one escaped by changing its parent. The
// tear-down kills and reaps all of them, whether the test passed or not.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/wrapper_slot.h"

namespace wrapper_it {

// One process from /proc/PID/stat.
struct ProcEntry {
    int pid = 0, ppid = 0, pgid = 0;
    char state = 0;
    std::string comm;
};

inline bool read_proc(int pid, ProcEntry& p) {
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

inline std::vector<ProcEntry> all_processes() {
    std::vector<ProcEntry> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        ProcEntry p;
        if (read_proc(static_cast<int>(pid), p)) out.push_back(p);
    }
    closedir(d);
    return out;
}

inline bool living(const ProcEntry& p) { return p.state != 'Z' && p.state != 'X'; }

// "pid (comm) state" of each, for failure messages.
inline std::string describe(const std::vector<ProcEntry>& procs, size_t max = 12) {
    std::string out;
    for (size_t i = 0; i < procs.size() && i < max; ++i) {
        out += std::to_string(procs[i].pid) + " (" + procs[i].comm + ") " + procs[i].state + "; ";
    }
    if (procs.size() > max) out += "... " + std::to_string(procs.size()) + " in all";
    return out;
}

class FaultSlot : public WrapperSlot {
  protected:
    bool mounted = false;  // a tmpfs is mounted on the slot

    void SetUp() override {
        WrapperSlot::SetUp();
        wrapper_in_own_group = true;
        mounted = false;
    }

    void release_slot() override {
        std::vector<ProcEntry> left = kill_job();
        EXPECT_TRUE(left.empty()) << "still running after SIGKILL: " << describe(left);
        if (mounted) umount2(slot.c_str(), MNT_DETACH);
        chmod(slot.c_str(), 0755);
    }

    // Starts the wrapper on a job of one task that starts `children`
    // processes (it_task --fork-many) and then does the steps `then`;
    // returns once all the children are there, within `timeout` seconds.
    void start_task_tree(int children, const std::string& then, double timeout) {
        std::string kids = in_base("kids");
        write_job(task("--fork-many " + std::to_string(children) + " " + kids + " " + then));
        start_wrapper();
        ASSERT_TRUE(eventually([&] { return exists(kids + ".ready"); }, timeout)) << logs();
    }

    // Living processes of the job: descendants of this process (orphans
    // come back to it) and members of the wrapper's process groups.
    std::vector<ProcEntry> job_processes(const std::set<int>& except = {}) const {
        std::vector<ProcEntry> procs = all_processes();
        std::map<int, int> parent;
        for (const ProcEntry& p : procs) parent[p.pid] = p.ppid;
        int self = getpid();
        std::vector<ProcEntry> out;
        for (const ProcEntry& p : procs) {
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

    // Success once no process of the job lives any more, within `timeout`
    // seconds after the wrapper exited; otherwise a failure that says what
    // is left.
    ::testing::AssertionResult job_gone_within(double timeout) const {
        if (wait_job_gone(timeout)) return ::testing::AssertionSuccess();
        std::vector<ProcEntry> left = job_processes();
        return ::testing::AssertionFailure()
               << left.size() << " processes of the job left after the "
               << "wrapper exited: " << describe(left);
    }

    // Kills (stopped ones too) and reaps every process of the job; what
    // still lives after that.
    std::vector<ProcEntry> kill_job() {
        for (int round = 0; round < 3; ++round) {
            std::vector<ProcEntry> left = job_processes();
            if (left.empty()) break;
            for (int g : groups) kill(-g, SIGKILL);
            for (const ProcEntry& p : left) {
                kill(p.pid, SIGKILL);
                kill(p.pid, SIGCONT);
            }
            wait_job_gone(5);
        }
        reap();
        wrapper_pid = -1;
        return job_processes();
    }
};

}  // namespace wrapper_it
