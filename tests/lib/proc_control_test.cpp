// Process-tree control over real processes.

#include "lib/proc_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include "lib/procinfo.h"
#include "lib/util.h"
#include "tests/lib/proc_tree_fixture.h"

namespace {

// These letters are the kernel's process states: T is stopped and Z is a zombie, ended but not yet
// reaped. A state of 0 stands for no process at all, so both 0 and Z count as gone.
auto stopped = [](char s) { return s == 'T'; };
auto running = [](char s) { return s != 0 && s != 'T' && s != 'Z'; };
auto gone = [](char s) { return s == 0 || s == 'Z'; };

// A forked child that runs `body` and exits with its result; killed and
// reaped at the end of the scope unless a test reaped it.
class Child {
  public:
    template <typename F>
    explicit Child(F body) {
        pid_ = fork();
        // _exit keeps the child from returning into the test runner and running the rest of the
        // suite a second time. If fork fails, pid_ is -1, which is why tests check pid() before
        // relying on it.
        if (pid_ == 0) _exit(body());
    }
    ~Child() {
        // The guard matters: kill(-1, SIGKILL) would hit every process this user may signal, and
        // -1 is what a failed fork or forget() leaves here.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    // A copy would kill and wait for the same id twice, the second time when the id may already
    // belong to another process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int pid() const { return pid_; }
    // Must follow any successful wait on the child, since the system may reuse a reaped id and the
    // destructor would then kill a stranger. From then on pid() returns -1.
    void forget() { pid_ = -1; }  // the test reaped it

  private:
    int pid_;
};

TEST(ProcControlTest, DescendantsListChildThenGrandchild) {
    ProcTree tree(2, "sleep");
    ASSERT_TRUE(tree.ok());
    // Filled beforehand to show that get_descendants replaces the old contents rather than
    // appending to them.
    std::vector<int> pids{1, 2, 3};
    get_descendants(getpid(), pids);
    EXPECT_EQ(pids, tree.pids());
    get_descendants(tree.pid(0), pids);
    EXPECT_EQ(pids, (std::vector<int>{tree.pid(1), tree.pid(2)}));
    get_descendants(tree.pid(2), pids);
    EXPECT_TRUE(pids.empty());
}

TEST(ProcControlTest, TreeSnapshotMatchesFullSnapshot) {
    ProcTree a(1, "sleep");
    ProcTree b(2, "sleep");
    ASSERT_TRUE(a.ok() && b.ok());
    // Siblings come in ascending id order, each followed by its own tree.
    std::vector<int> expected;
    // Ids can wrap around, so the tree created first need not have the lower id.
    const ProcTree& first = a.pid(0) < b.pid(0) ? a : b;
    const ProcTree& second = a.pid(0) < b.pid(0) ? b : a;
    expected = first.pids();
    expected.insert(expected.end(), second.pids().begin(), second.pids().end());

    std::vector<int> pids;
    get_descendants(getpid(), pids);
    EXPECT_EQ(pids, expected);

    ProcMap full, tree;
    ASSERT_EQ(procinfo_setup(full), 0);
    ASSERT_EQ(procinfo_setup_tree(getpid(), tree), 0);
    std::vector<int> from_full;
    get_descendants_aux(full, getpid(), from_full);
    EXPECT_EQ(from_full, expected);

    std::set<int> keys;
    for (const auto& [id, p] : tree) keys.insert(id);
    std::set<int> want(expected.begin(), expected.end());
    // The tree snapshot also holds its root, which the descendants list leaves out.
    want.insert(getpid());
    EXPECT_EQ(keys, want);
    for (const auto& [id, p] : tree) {
        SCOPED_TRACE(id);
        const PROCINFO& f = full[id];
        EXPECT_EQ(p.parent_id, f.parent_id);
        EXPECT_EQ(p.children, f.children);
        EXPECT_STREQ(p.command, f.command);
        EXPECT_EQ(p.is_kalto_process, f.is_kalto_process);
        EXPECT_EQ(p.is_low_priority, f.is_low_priority);
    }
}

TEST(ProcControlTest, StopAndContinueReachTheWholeTree) {
    ProcTree tree(1, "sleep");
    ASSERT_TRUE(tree.ok());
    // No id is passed: the call acts on the descendants of the calling process, here both levels
    // of the tree.
    suspend_or_resume_descendants(false);
    EXPECT_TRUE(wait_for_state(tree.pid(0), stopped));
    EXPECT_TRUE(wait_for_state(tree.pid(1), stopped));
    suspend_or_resume_descendants(true);
    EXPECT_TRUE(wait_for_state(tree.pid(0), running));
    EXPECT_TRUE(wait_for_state(tree.pid(1), running));

    // A single process: only that one stops.
    EXPECT_EQ(suspend_or_resume_process(tree.pid(1), false), 0);
    EXPECT_TRUE(wait_for_state(tree.pid(1), stopped));
    EXPECT_TRUE(running(proc_state(tree.pid(0))));
    EXPECT_EQ(suspend_or_resume_process(tree.pid(1), true), 0);
    EXPECT_TRUE(wait_for_state(tree.pid(1), running));
}

TEST(ProcControlTest, TreeCpuTimeGrowsWithBusyGrandchild) {
    ProcTree tree(1, "busy");
    ASSERT_TRUE(tree.ok());
    double start = process_tree_cpu_time(tree.pid(0));
    double now = start;
    // Polls every 50 ms until the tree has used 0.3 s more CPU time. The ten-second limit keeps a
    // stalled tree from hanging the test, and the check after the loop then fails.
    for (double end = dtime() + 10; now < start + 0.3 && dtime() < end;) {
        usleep(50000);
        now = process_tree_cpu_time(tree.pid(0));
    }
    EXPECT_GE(now, start + 0.3);
    // The grandchild's own time is part of the tree's, which is part of
    // the test process's tree.
    double leaf = linux_cpu_time(tree.pid(1));
    EXPECT_GT(leaf, 0.0);
    // Read after the leaf, because CPU time only grows while the grandchild is busy. The slack
    // absorbs small differences between the two readings: a leaf of 0.35 still passes with a
    // subtree of 0.34.
    double subtree = process_tree_cpu_time(tree.pid(0));
    EXPECT_GE(subtree + 0.011, leaf);
    EXPECT_GE(process_tree_cpu_time(getpid()), subtree);
}

TEST(ProcControlTest, KillDescendantsOfZeroTermsEveryoneAtOnce) {
    ProcTree tree(1, "sleep");
    ProcTree stubborn(0, "ignore_term");
    ASSERT_TRUE(tree.ok() && stubborn.ok());
    double start = dtime();
    kill_descendants(0);
    EXPECT_LT(dtime() - start, 1.0);
    EXPECT_TRUE(wait_for_state(tree.pid(0), gone));
    EXPECT_TRUE(wait_for_state(tree.pid(1), gone));
    // Gives a stronger signal, had one been sent, time to take effect before the state is read.
    usleep(200000);
    EXPECT_TRUE(running(proc_state(stubborn.pid(0))));  // SIGTERM only, nothing stronger
}

TEST(ProcControlTest, AnyProcessExistsCountsOnlyChildren) {
    ProcTree tree(1, "sleep");
    ASSERT_TRUE(tree.ok());
    EXPECT_FALSE(any_process_exists({}));
    EXPECT_FALSE(any_process_exists({tree.pid(1)}));
    // The grandchild comes first, so the check has to go on past an id that is not a child.
    EXPECT_TRUE(any_process_exists({tree.pid(1), tree.pid(0)}));
}

TEST(ProcControlTest, SingleChildWaitsAndKills) {
    {
        Child ended([] { return 7; });
        ASSERT_GT(ended.pid(), 0);
        // Waiting for the zombie state reads the state without reaping, which leaves the reaping
        // to process_exists below.
        ASSERT_TRUE(wait_for_state(ended.pid(), [](char s) { return s == 'Z'; }));
        EXPECT_FALSE(process_exists(ended.pid()));  // and reaped it
        int status;
        EXPECT_EQ(waitpid(ended.pid(), &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        ended.forget();
    }
    {
        Child exits([] { return 7; });
        // The child may still be running here, so the call has to wait for it. It returns the raw
        // wait status, which the W macros decode.
        int status = get_exit_status(exits.pid());
        exits.forget();
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
    {
        Child sleeper([] {
            pause();
            return 0;
        });
        EXPECT_TRUE(process_exists(sleeper.pid()));
        EXPECT_EQ(kill_program(sleeper.pid()), 0);
        int status = get_exit_status(sleeper.pid());
        sleeper.forget();
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_EQ(get_exit_status(sleeper.pid()), -1);  // no longer a child
        EXPECT_FALSE(process_exists(sleeper.pid()));
    }
    EXPECT_EQ(get_exit_status(getppid()), -1);
    // 1 << 30 is 1073741824, far above the highest id Linux hands out, so no process can have it.
    EXPECT_EQ(kill_program(1 << 30), -1);
    EXPECT_EQ(suspend_or_resume_process(1 << 30, true), -1);
}

TEST(ProcControlTest, LinuxCpuTimeOfThisProcess) {
    // volatile keeps the compiler from dropping the loop, which burns about 50 ms so that there is
    // CPU time to measure.
    volatile double x = 0;
    for (double end = dtime() + 0.05; dtime() < end;) x = x + 1;
    double cpu = linux_cpu_time(getpid());
    EXPECT_GT(cpu, 0.0);
    double own = 0;
    ASSERT_EQ(kalto_calling_thread_cpu_time(own), 0);
    EXPECT_NEAR(cpu, own, 0.05);
    EXPECT_EQ(linux_cpu_time(1 << 30), 0.0);
}

// A handle reaches the process it was opened on and nothing else: not one
// with the same id and another start time, not process 1, and not the
// process once it has ended.
TEST(ProcControlTest, ProcessHandleNamesOneProcess) {
    Child sleeper([] {
        pause();
        return 0;
    });
    ASSERT_GT(sleeper.pid(), 0);
    PROCINFO pi;
    ASSERT_EQ(procinfo_read(sleeper.pid(), pi), 0);

    ProcessHandle h;
    struct Refused {
        int pid;
        // A start time that is off by one stands for an id that was reused by a later process.
        unsigned long long start;
    } refused[] = {{sleeper.pid(), pi.start_time + 1}, {sleeper.pid(), 0}, {1, 0}, {0, 0}, {-1, 0}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.pid);
        EXPECT_FALSE(h.open(r.pid, r.start));
        EXPECT_FALSE(h.alive());
        // Cleared on each round so that an EINVAL left from the previous one cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(h.signal(SIGTERM), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_TRUE(running(proc_state(sleeper.pid())));

    ASSERT_TRUE(h.open(sleeper.pid(), pi.start_time));
    ProcessHandle moved = std::move(h);
    EXPECT_FALSE(h.alive());
    EXPECT_TRUE(moved.alive());
    EXPECT_EQ(moved.pid(), sleeper.pid());
    EXPECT_EQ(moved.signal(SIGTERM), 0);
    ASSERT_TRUE(wait_for_state(sleeper.pid(), gone));
    EXPECT_FALSE(moved.alive());  // a zombie has ended
    int status;
    ASSERT_EQ(waitpid(sleeper.pid(), &status, 0), sleeper.pid());
    sleeper.forget();
    EXPECT_TRUE(WIFSIGNALED(status));
    errno = 0;
    // The handle still names its process after the reaping, so the error is ESRCH, not the EINVAL
    // of a handle that was never opened.
    EXPECT_EQ(moved.signal(SIGTERM), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProcControlTest, NonPositiveIdsAreNeverSignalledOrWaited) {
    // Run in a child with its own process group: were an id of 0 passed on
    // to the system, it would hit only that child.
    Child probe([] {
        setpgid(0, 0);
        // Serves as bait: waitpid with 0 or -1 would reap this child, and the last check would
        // then no longer find it.
        pid_t zombie = fork();
        if (zombie == 0) _exit(0);
        usleep(100000);
        int failures = 0;
        errno = 0;
        // Each failed check sets its own bit, so the exit status tells which ones failed: 20 would
        // mean 4 and 16. All six together give 63, which fits in an exit status.
        if (suspend_or_resume_process(0, false) != -1 || errno != EINVAL) failures |= 1;
        if (kill_program(0) != -1) failures |= 2;
        kill_all({0});
        if (process_exists(-1) || process_exists(0)) failures |= 4;
        if (any_process_exists({0, -1})) failures |= 8;
        if (get_exit_status(0) != -1 || get_exit_status(-1) != -1) failures |= 16;
        int status;
        if (waitpid(zombie, &status, 0) != zombie) failures |= 32;  // still ours to reap
        return failures;
    });
    ASSERT_GT(probe.pid(), 0);
    int status = 0;
    bool ended = false;
    // Polls instead of blocking, because a probe that stopped itself would never end. On a timeout
    // the destructor's SIGKILL ends even a stopped probe.
    for (double end = dtime() + 10; !ended && dtime() < end;) {
        ended = waitpid(probe.pid(), &status, WNOHANG) == probe.pid();
        if (!ended) usleep(10000);
    }
    ASSERT_TRUE(ended) << "probe stopped or hung";
    probe.forget();
    ASSERT_TRUE(WIFEXITED(status)) << "probe ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
