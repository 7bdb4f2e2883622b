// Fault scenarios of the real kalto_wrapper with real processes: a task tree
// of some 200 processes ended by quit and abort, a disk that refuses the
// checkpoint, tasks that misuse their standard streams and side files, and
// descriptors that must not leak into tasks.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/fault_fixture.h"

namespace wrapper_it {
namespace {

// Lines "start NAME PID NS" of an it_task log: how often each name started.
std::map<std::string, int> starts_in(const std::string& log) {
    std::map<std::string, int> out;
    for (const std::string& l : lines_of(log)) {
        char what[16], name[64];
        if (sscanf(l.c_str(), "%15s %63s", what, name) == 2 && !strcmp(what, "start")) {
            ++out[name];
        }
    }
    return out;
}

// ---- A task of ~200 processes, ended by the client's quit or abort ----

class FaultTreeIt : public FaultSlot, public ::testing::WithParamInterface<const char*> {};

// The children end on SIGTERM; the task itself dies of it at once. Whatever
// the order in which the wrapper signals them, none may outlive it.
TEST_P(FaultTreeIt, NoProcessOfTheJobOutlivesTheWrapper) {
    attach_client();
    ASSERT_NO_FATAL_FAILURE(start_task_tree(200, "--sleep 300", 60));
    ASSERT_GE(job_processes().size(), 202u) << "wrapper, task and 200 children";

    ASSERT_TRUE(send_control(GetParam()));
    int st = wait_wrapper(40);
    ASSERT_NE(st, -1) << "wrapper still running after " << GetParam() << "\n" << logs();
    EXPECT_EQ(exit_code(st), 0) << logs();
    EXPECT_FALSE(has("kalto_finish_called"));
    // SIGTERM takes a moment to be acted on; three seconds is plenty.
    EXPECT_TRUE(job_gone_within(3));
}

INSTANTIATE_TEST_SUITE_P(Fault, FaultTreeIt, ::testing::Values("<quit/>", "<abort/>"),
                         [](const auto& info) {
                             return std::string(strstr(info.param, "quit") ? "Quit" : "Abort");
                         });

// ---- A disk that refuses the checkpoint ----

using FaultDiskIt = FaultSlot;

// How writes into the slot are refused: a tiny tmpfs on the slot that the
// test fills, or (without the rights to mount one) a read-only slot
// directory, which only holds for a user without override rights.
enum class Refusal { tmpfs, read_only };

// Mounts a 512 KiB tmpfs on `dir` in a mount namespace of this thread's
// own, so nothing of it is seen outside the test. "" or why it can't.
std::string mount_small_tmpfs(const std::string& dir) {
    static bool unshared = false;
    if (!unshared) {
        if (geteuid() == 0) {
            if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
        } else {
            uid_t uid = geteuid();
            gid_t gid = getegid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                return std::string("unshare: ") + strerror(errno);
            }
            write_file("/proc/self/setgroups", "deny");
            write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
            write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("private mounts: ") + strerror(errno);
        }
        unshared = true;
    }
    if (mount("kalto_fault", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0755")) {
        return std::string("mount: ") + strerror(errno);
    }
    return "";
}

// Fills the tmpfs to the last byte.
bool fill_up(const std::string& file) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    static char chunk[65536];
    for (size_t n = sizeof chunk; n > 0; n /= 2) {
        while (write(fd, chunk, n) == static_cast<ssize_t>(n)) {
        }
    }
    close(fd);
    int probe = open((file + ".probe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool full = probe >= 0 && write(probe, "x", 1) < 0 && errno == ENOSPC;
    if (probe >= 0) close(probe);
    unlink((file + ".probe").c_str());
    return full;
}

// The slot refuses every write while task 1 checkpoints, while it ends and
// while task 2 starts: the job goes on, wrapper_checkpoint.txt keeps its last
// good line, and a wrapper killed then and restarted once the disk is back
// resumes from that line (task 0 is not run again).
TEST_F(FaultDiskIt, RefusedCheckpointKeepsTheLastGoodOneAndTheJobGoesOn) {
    Refusal how = Refusal::tmpfs;
    std::string why = mount_small_tmpfs(slot);
    if (why.empty()) {
        mounted = true;
    } else if (geteuid() != 0) {
        how = Refusal::read_only;
    } else {
        GTEST_SKIP() << "no tmpfs can be mounted (" << why
                     << ") and a read-only directory refuses nothing to root";
    }
    auto refuse = [&] {
        if (how == Refusal::tmpfs) return fill_up(path("filler"));
        return chmod(slot.c_str(), 0555) == 0;
    };
    auto allow = [&] {
        if (how == Refusal::tmpfs) return unlink(path("filler").c_str()) == 0;
        return chmod(slot.c_str(), 0755) == 0;
    };

    std::string L = in_base("tasks.log");
    std::string go = in_base("go"), go2 = in_base("go2"), go3 = in_base("go3");
    write_job(task("--log " + L + " t0") +
              task("--log " + L + " t1 --age ck1 10 --sleep 1.5 --wait-for " + go +
                       " --touch ck1 --sleep 2.5 --wait-for " + go2,
                   "<checkpoint_filename>ck1</checkpoint_filename>\n") +
              task("--log " + L + " t2 --wait-for " + go3));
    start_wrapper();
    ASSERT_TRUE(eventually([&] { return starts_in(read_file(L))["t1"] == 1; }, 30)) << logs();
    std::string good = read("wrapper_checkpoint.txt");
    ASSERT_EQ(checkpoint_count(), 1) << good;

    sleep_s(1.6);  // task 1 has been seen with its old checkpoint time
    ASSERT_TRUE(refuse());
    write_file(go, "");
    sleep_s(2.2);  // two polls: the wrapper has seen the new checkpoint
    EXPECT_EQ(read("wrapper_checkpoint.txt"), good);
    EXPECT_FALSE(has("wrapper_checkpoint_temp.txt"));

    write_file(go2, "");  // task 1 ends with writes still refused
    EXPECT_TRUE(eventually([&] { return starts_in(read_file(L))["t2"] == 1; }, 10))
        << "the job did not go on to task 2\n"
        << logs();
    ASSERT_EQ(wait_wrapper(0), -1) << "the wrapper ended\n" << logs();
    EXPECT_EQ(read("wrapper_checkpoint.txt"), good);

    // A crash while the disk refuses; the disk comes back; a restart.
    kill(wrapper_pid, SIGKILL);
    wait_wrapper(10);
    ASSERT_TRUE(wait_job_gone(5)) << describe(job_processes());
    ASSERT_TRUE(allow());
    EXPECT_EQ(read("wrapper_checkpoint.txt"), good);
    write_file(go3, "");
    start_wrapper();
    int st = wait_wrapper(60);
    ASSERT_NE(st, -1) << logs();
    EXPECT_EQ(exit_code(st), 0) << logs();
    EXPECT_EQ(checkpoint_count(), 3) << read("wrapper_checkpoint.txt");
    EXPECT_TRUE(has("kalto_finish_called"));
    std::map<std::string, int> starts = starts_in(read_file(L));
    EXPECT_EQ(starts["t0"], 1) << "a task recorded as finished ran again";
    EXPECT_EQ(starts["t1"], 2);
    EXPECT_EQ(starts["t2"], 2);
}

// ---- Tasks that misuse their streams and side files ----

struct Misbehaviour {
    const char* name;
    std::string args;   // it_task steps
    std::string extra;  // more task elements
    double fraction;    // a fraction done some report must carry; < 0: none
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class FaultTaskIt : public FaultSlot, public ::testing::WithParamInterface<Misbehaviour> {};

// The logs of the wrapper are cycled at 2 MiB: neither file may grow beyond
// that by more than what a task writes between two polls of the wrapper
// (the flood below writes 1 MiB a second), however much it writes in all.
constexpr long long LOG_LIMIT = 4 * 1024 * 1024;

TEST_P(FaultTaskIt, WrapperKeepsWorkingAndItsLogsStayBounded) {
    const Misbehaviour& m = GetParam();
    attach_client();
    write_job(task(m.args, m.extra));
    start_wrapper();
    int st = wait_wrapper(90);
    ASSERT_NE(st, -1) << "still running\n" << logs();
    EXPECT_EQ(exit_code(st), 0) << logs();
    EXPECT_TRUE(has("kalto_finish_called"));
    EXPECT_EQ(checkpoint_count(), 1) << read("wrapper_checkpoint.txt");
    EXPECT_LE(file_size(path("stderr.txt")), LOG_LIMIT);
    EXPECT_LE(file_size(path("stderr.old")), LOG_LIMIT);
    if (m.fraction >= 0) {
        std::vector<double> f = fractions();
        bool seen = false;
        for (double x : f) seen = seen || std::fabs(x - m.fraction) < 1e-6;
        EXPECT_TRUE(seen) << f.size() << " reports, none with fraction " << m.fraction;
    }
    EXPECT_TRUE(wait_job_gone(5)) << describe(job_processes());
}

INSTANTIATE_TEST_SUITE_P(
    Fault, FaultTaskIt,
    ::testing::Values(
        Misbehaviour{"ClosesItsStandardStreams",
                     "--close-std --sleep 2.5 --write-line done.txt yes", "", -1},
        // 6 MiB into the wrapper's own error log (inherited), then 1 MiB on
        // standard output, at 1 MiB a second.
        Misbehaviour{"FloodsItsStandardStreams", "--flood 2 6291456 6 --flood 1 1048576 1", "", -1},
        // 16 GiB (sparse) and then the figure: only the tail may be read.
        Misbehaviour{"WritesAHugeFractionFile", "--sparse frac.txt 17179869184 0.375 --sleep 3",
                     "<fraction_done_filename>frac.txt</fraction_done_filename>\n", 0.375},
        Misbehaviour{"DeletesItsCheckpointFile",
                     "--touch ck --sleep 1.2 --rm ck --sleep 1.2 --touch ck --sleep 1.2 --rm ck "
                     "--sleep 1.2",
                     "<checkpoint_filename>ck</checkpoint_filename>\n", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Descriptors ----

using FaultFdIt = FaultSlot;

// Each "FD TARGET" line of an it_task --fds list.
std::map<int, std::string> fds_in(const std::string& text) {
    std::map<int, std::string> out;
    for (const std::string& l : lines_of(text)) {
        size_t sp = l.find(' ');
        if (sp != std::string::npos) out[std::stoi(l.substr(0, sp))] = l.substr(sp + 1);
    }
    return out;
}

// Tasks and daemons get the standard three and nothing else: not the lock
// file, not the logs beyond their standard error, not the channel file.
TEST_F(FaultFdIt, NoWrapperDescriptorReachesATask) {
    attach_client();
    write("in.txt", "input\n");
    std::string d = in_base("daemon.fds"), t1 = in_base("t1.fds"), t2 = in_base("t2.fds");
    write_job(
        "<zip_output><zipfilename>out.zip</zipfilename><filename>^out</filename></zip_output>\n" +
        task("--fds " + d + " --until-term", "<daemon/>\n") + task("--fds " + t1 + " --sleep 1") +
        task("--fds " + t2 + " --write-line out.txt x",
             "<stdin_filename>in.txt</stdin_filename>\n"
             "<stdout_filename>o.txt</stdout_filename>\n"
             "<stderr_filename>e.txt</stderr_filename>\n"));
    start_wrapper();
    int st = wait_wrapper(60);
    ASSERT_NE(st, -1) << logs();
    ASSERT_EQ(exit_code(st), 0) << logs();

    std::string real_slot = std::filesystem::canonical(slot).string();
    struct Expected {
        std::string file;
        std::map<int, std::string> fds;
    };
    std::vector<Expected> cases = {
        {d, {{0, "/dev/null"}, {1, in_base("console.txt")}, {2, real_slot + "/stderr.txt"}}},
        {t1, {{0, "/dev/null"}, {1, in_base("console.txt")}, {2, real_slot + "/stderr.txt"}}},
        {t2, {{0, real_slot + "/in.txt"}, {1, real_slot + "/o.txt"}, {2, real_slot + "/e.txt"}}},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(exists(c.file)) << logs();
        std::map<int, std::string> fds = fds_in(read_file(c.file));
        for (const auto& [fd, target] : fds) {
            EXPECT_TRUE(c.fds.count(fd))
                << "descriptor " << fd << " -> " << target << " reached the task";
        }
        for (const auto& [fd, target] : c.fds) {
            EXPECT_EQ(fds[fd], std::filesystem::weakly_canonical(target).string()) << fd;
        }
    }
}

}  // namespace
}  // namespace wrapper_it
