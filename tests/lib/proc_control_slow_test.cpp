// Ending a task's process tree with the real ten-second grace period.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/proc_control.h"
#include "lib/util.h"
#include "tests/lib/proc_tree_fixture.h"

namespace {

auto gone = [](char s) { return s == 0 || s == 'Z'; };
auto running = [](char s) { return s != 0 && s != 'T' && s != 'Z'; };

TEST(ProcControlSlowTest, ChildEndingOnTermReturnsInAboutTwoSeconds) {
    ProcTree task(1, "sleep");
    ASSERT_TRUE(task.ok());
    double start = dtime();
    kill_descendants(task.pid(0));
    double took = dtime() - start;
    // One check sees it alive, the next reaps it and still counts it.
    EXPECT_GT(took, 0.9);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(proc_state(task.pid(0)), 0);  // reaped
    EXPECT_TRUE(wait_for_state(task.pid(1), gone));
}

// A task that ends on SIGTERM but leaves a child of its own behind (one
// that does not die with its parent): that child was part of the task's
// tree and must get the end signal too, though it is an orphan by then.
TEST(ProcControlSlowTest, ChildrenLeftByAnEndedTaskAreTermedToo) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t task = fork();
    ASSERT_GE(task, 0);
    if (task == 0) {
        pid_t orphan = fork();
        if (orphan == 0) {
            close(fds[0]);
            close(fds[1]);
            for (;;) pause();
        }
        (void)!write(fds[1], &orphan, sizeof orphan);
        for (;;) pause();
    }
    close(fds[1]);
    pid_t orphan = 0;
    ASSERT_EQ(read(fds[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    close(fds[0]);

    kill_descendants(task);
    bool orphan_gone = wait_for_state(orphan, gone, 5);
    if (!orphan_gone) kill(orphan, SIGKILL);
    EXPECT_TRUE(orphan_gone);
    EXPECT_EQ(proc_state(task), 0);  // reaped by the checks
}

TEST(ProcControlSlowTest, ChildIgnoringTermGetsTenSecondsThenEveryoneIsTermed) {
    ProcTree task(0, "ignore_term");
    ProcTree daemon(1, "sleep");  // a sibling that only the final round reaches
    ASSERT_TRUE(task.ok() && daemon.ok());
    double start = dtime();
    kill_descendants(task.pid(0));
    double took = dtime() - start;
    EXPECT_GT(took, 9.5);
    EXPECT_LT(took, 12.0);
    EXPECT_TRUE(wait_for_state(daemon.pid(0), gone));
    EXPECT_TRUE(wait_for_state(daemon.pid(1), gone));
    usleep(200000);
    EXPECT_TRUE(running(proc_state(task.pid(0))));  // still runs: nothing stronger than SIGTERM
}

// A task that answers SIGTERM by starting a new child and staying: after
// the grace period the fresh listing of descendants reaches that child,
// which did not exist when the first list was taken.
TEST(ProcControlSlowTest, ProcessesStartedDuringTheGraceAreTermedToo) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t test = getpid();
    pid_t task = fork();
    ASSERT_GE(task, 0);
    if (task == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != test) _exit(5);
        // Only the first SIGTERM starts a child; later ones are ignored.
        static volatile sig_atomic_t termed = 0;
        struct sigaction sa = {};
        sa.sa_handler = [](int) { termed = termed == 0 ? 1 : termed; };
        sigaction(SIGTERM, &sa, nullptr);
        sigset_t term, old;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, &old);
        pid_t self = getpid();
        (void)!write(fds[1], &self, sizeof self);  // ready
        while (termed != 1) sigsuspend(&old);
        termed = 2;
        pid_t late = fork();
        if (late == 0) {
            close(fds[1]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self) _exit(5);
            signal(SIGTERM, SIG_DFL);
            sigprocmask(SIG_SETMASK, &old, nullptr);
            for (;;) pause();
        }
        (void)!write(fds[1], &late, sizeof late);
        for (;;) sigsuspend(&old);
    }
    close(fds[1]);
    pid_t ready = 0;
    ASSERT_EQ(read(fds[0], &ready, sizeof ready), static_cast<ssize_t>(sizeof ready));
    kill_descendants(task);
    pid_t late = 0;
    ssize_t got = read(fds[0], &late, sizeof late);
    close(fds[0]);
    bool late_gone = got == static_cast<ssize_t>(sizeof late) && wait_for_state(late, gone, 5);
    kill(task, SIGKILL);  // also ends a late child that was missed
    int status;
    waitpid(task, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof late));
    EXPECT_TRUE(late_gone);
}

}  // namespace
