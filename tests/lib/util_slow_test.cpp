// Scenarios that must wait real seconds: a whole-second sleep cut short by
// signals, and the launcher's fixed three-second start check.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <atomic>

#include "lib/util.h"

namespace {

// Atomic because the signal handler changes it while the test may be running.
std::atomic<int> g_alarms{0};
void on_alarm(int) { g_alarms++; }

TEST(StrutilSlowSleep, WholeSecondSurvivesSignals) {
    // With sa_flags at zero there is no SA_RESTART, so each alarm can interrupt a sleeping call.
    // At one alarm per 100 ms, kalto_sleep has to resume several times to fill its second.
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    struct itimerval it = {};
    it.it_interval.tv_usec = 100000;
    it.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &it, nullptr);

    const double t0 = dtime();
    kalto_sleep(1.0);
    const double slept = dtime() - t0;

    struct itimerval off = {};
    // The timer is stopped before the old handler returns, since a late SIGALRM would by default
    // end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GT(g_alarms.load(), 3);
    EXPECT_GE(slept, 0.99);
    EXPECT_LT(slept, 2.0);
}

TEST(StrutilSlowRunProgram, CheckReportsAnEarlyEnd) {
    char a0[] = "true";
    char* argv[] = {a0, nullptr};
    int pid = 0;
    EXPECT_EQ(run_program(nullptr, "/usr/bin/true", 1, argv, 1, pid), -1);
    EXPECT_EQ(pid, 0);

    char s0[] = "sleep";
    char s1[] = "30";
    char* sargv[] = {s0, s1, nullptr};
    const double t0 = dtime();
    ASSERT_EQ(run_program(nullptr, "/bin/sleep", 2, sargv, 0.5, pid), 0);
    EXPECT_GE(dtime() - t0, 2.99);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    // Collects the killed child so that no zombie remains.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

}  // namespace
