/*
 * Exercises the helpers of lib/util.h against the real clock, real signals and real child
 * processes. One fixture swaps in a SIGALRM handler and an interval timer, and the other owns a
 * scratch directory where started programs leave their files; both undo this in TearDown. The
 * sleep test counts interruptions in a global that the handler increments, so it resets the count
 * before arming the timer. The program tests start a child, reap it, and only then judge its exit
 * status or its files.
 */
#include "lib/util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "lib/common_defs.h"
#include "lib/error_numbers.h"
#include "tests/test_util.h"

namespace {

TEST(StrutilClock, DtimeAndDday) {
    const double now = dtime();
    // time() drops the fraction, so the two can differ by almost a second even at the same
    // instant; 2.0 also allows for a tick in between.
    EXPECT_NEAR(now, static_cast<double>(time(nullptr)), 2.0);
    const double day = dday();
    EXPECT_EQ(std::fmod(day, 86400), 0.0);
    EXPECT_LE(day, dtime());
    // A day start lies less than 86400 s before the present, and `now` was read earlier still; the
    // extra second is slack.
    EXPECT_GT(day, now - 86401);
}

// Atomic because the handler can run between any two instructions, and on whichever thread
// receives the process-wide signal.
std::atomic<int> g_alarms{0};
void on_alarm(int) { g_alarms++; }

// Interrupts the calling thread with SIGALRM every `interval_us`, as the
// runtime's interval timer does, and restores everything afterwards.
class StrutilSleepInterrupted : public ::testing::Test {
  protected:
    // `interval_us` must lie between 1 and 999999: it goes into tv_usec alone, and 0 would leave
    // the timer off.
    void start(long interval_us) {
        struct sigaction sa = {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: sleeps must really be cut short
        sigaction(SIGALRM, &sa, &old_);
        struct itimerval it = {};
        it.it_interval.tv_usec = interval_us;
        // The first expiry has to be set as well; with it_value at zero the timer stays disarmed
        // whatever the interval is.
        it.it_value.tv_usec = interval_us;
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    void TearDown() override {
        struct itimerval off = {};
        // The timer goes off before the old handler comes back: a tick arriving under the default
        // SIGALRM action would end the whole test process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    struct sigaction old_ = {};
};

TEST_F(StrutilSleepInterrupted, FractionStillSleepsTheWholeTime) {
    g_alarms = 0;
    start(50000);
    const double t0 = dtime();
    kalto_sleep(0.5);
    const double slept = dtime() - t0;
    // Ticks every 50 ms give about ten in half a second; more than two shows that the sleep really
    // was interrupted and resumed.
    EXPECT_GT(g_alarms.load(), 2);
    EXPECT_GE(slept, 0.49);
    EXPECT_LT(slept, 1.5);
}

// NaN needs its own case because every ordered comparison with it is false, so a plain `x <= 0`
// test would let it through.
TEST(StrutilSleep, NonPositiveAndNonFiniteReturnAtOnce) {
    const double t0 = dtime();
    kalto_sleep(0);
    kalto_sleep(-5);
    kalto_sleep(NAN);
    kalto_sleep(INFINITY);
    EXPECT_LT(dtime() - t0, 0.1);
}

TEST(StrutilRandNormal, StandardNormalMoments) {
    srand(12345);
    const int n = 20000;
    double sum = 0, sum2 = 0;
    for (int i = 0; i < n; i++) {
        double x = rand_normal();
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum2 += x * x;
    }
    const double mean = sum / n;
    // The mean of 20000 standard normal draws has a standard error of 1/sqrt(20000), about 0.007,
    // so 0.05 is some seven times that.
    EXPECT_NEAR(mean, 0.0, 0.05);
    EXPECT_NEAR(sum2 / n - mean * mean, 1.0, 0.05);
}

TEST(StrutilIsFinite, Values) {
    EXPECT_TRUE(kalto_is_finite(0.0));
    EXPECT_TRUE(kalto_is_finite(-1e308));
    EXPECT_FALSE(kalto_is_finite(INFINITY));
    EXPECT_FALSE(kalto_is_finite(-INFINITY));
    EXPECT_FALSE(kalto_is_finite(NAN));
}

TEST(StrutilCrashDeathTest, Aborts) {
    // This style runs the death test in a freshly executed copy of the test binary instead of
    // continuing in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(kalto_crash(), ::testing::KilledBySignal(SIGABRT), "");
}

TEST(StrutilCpuTime, GrowsWithWork) {
    // The -1 shows whether the call stored a value: a result left untouched would fail the check
    // for >= 0.
    double before = -1;
    ASSERT_EQ(kalto_calling_thread_cpu_time(before), 0);
    EXPECT_GE(before, 0);
    // Volatile keeps the compiler from removing the additions, which must use up processor time.
    volatile double x = 0;
    const double t0 = dtime();
    while (dtime() - t0 < 0.2) x = x + 1;
    double after = -1;
    ASSERT_EQ(kalto_calling_thread_cpu_time(after), 0);
    EXPECT_GT(after, before);
}

TEST(StrutilUpdateAverage, FirstCallAndSameInstant) {
    const double ln2 = 0.6931471805599453;
    double avg = 0, avg_time = 0;
    // The first call, with avg_time 0, takes the plain daily rate: 50 units over 86400 s is 50 per
    // day.
    update_average(1000 + 86400, 1000, 50, 604800, avg, avg_time);
    EXPECT_DOUBLE_EQ(avg, 50);
    EXPECT_EQ(avg_time, 1000 + 86400);
    update_average(1000 + 86400, 1000, 10, 604800, avg, avg_time);
    // With no time passed nothing decays and the new work is added at the limiting rate: 10 * ln2
    // / 7 is about 0.990, giving 50.990.
    EXPECT_DOUBLE_EQ(avg, 50 + 10 * ln2 * 86400 / 604800);
    // A clock that went backwards counts as no time passed.
    update_average(1000, 1000, 0, 604800, avg, avg_time);
    EXPECT_DOUBLE_EQ(avg, 50 + 10 * ln2 * 86400 / 604800);
    // One half-life later the old average has halved.
    double a = 100, t = 5000;
    update_average(5000 + 604800, 5000, 0, 604800, a, t);
    EXPECT_NEAR(a, 50, 1e-9);
}

TEST(StrutilPushUnique, AppendsOnlyNew) {
    std::vector<std::string> v;
    push_unique("a", v);
    push_unique("b", v);
    push_unique("a", v);
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
}

TEST(StrutilStatusStrings, TablesAndFallbacks) {
    EXPECT_STREQ(network_status_string(0), "online");
    EXPECT_STREQ(network_status_string(3), "reference site lookup pending");
    // 4 is the first value past the known ones, so this checks the upper edge of the table.
    EXPECT_STREQ(network_status_string(4), "unknown");
    EXPECT_STREQ(rpc_reason_string(7), "Requested by project");
    EXPECT_STREQ(rpc_reason_string(0), "Unknown reason");
    EXPECT_STREQ(run_mode_string(2), "according to prefs");
    EXPECT_STREQ(run_mode_string(-1), "unknown");
    EXPECT_STREQ(suspend_reason_string(8192), "device is not on wifi");
    EXPECT_STREQ(suspend_reason_string(32), "need disk space - check preferences");
    EXPECT_STREQ(suspend_reason_string(64), "unknown reason");
    // Reasons are looked up as whole values, so two bits combined (3) find no text.
    EXPECT_STREQ(suspend_reason_string(1 | 2), "unknown reason");
}

// A fresh directory removed with its files at the end.
class StrutilRunProgram : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(scratch_.made()); }
    void TearDown() override { ASSERT_TRUE(scratch_.remove()); }
    // Blocks until the child ends and reaps it. If waitpid fails, the returned 0 would read as a
    // clean exit, but the failed EXPECT still marks the test.
    static int wait_status(int pid) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return status;
    }
    test_util::ScratchDir scratch_{"kalto_run_program"};
    // Must stay below scratch_: members are initialized in declaration order, and this one reads
    // the other.
    std::string dir_ = scratch_.path();
};

TEST_F(StrutilRunProgram, RunsDirectlyInTheDirectory) {
    // A shell would split this into two names and run "touch" as a command;
    // a direct start creates one file with exactly this name.
    char a0[] = "touch";
    char a1[] = "x y;touch z";
    char* argv[] = {a0, a1, nullptr};
    int pid = 0;
    ASSERT_EQ(run_program(dir_.c_str(), "/usr/bin/touch", 2, argv, 0, pid), 0);
    ASSERT_GT(pid, 0);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    EXPECT_EQ(stat((dir_ + "/x y;touch z").c_str(), &st), 0);
    EXPECT_NE(stat((dir_ + "/z").c_str(), &st), 0);
}

// Started from a thread that holds signals back (as the runtime's timer
// thread holds SIGALRM), the program still starts with none held.
TEST_F(StrutilRunProgram, ProgramStartsWithNoSignalHeld) {
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGALRM);
    sigaddset(&held, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &before), 0);
    // cp copies its own status (a shell would clear its mask itself).
    char a0[] = "cp";
    char a1[] = "/proc/self/status";
    char a2[] = "status.txt";
    char* argv[] = {a0, a1, a2, nullptr};
    int pid = 0;
    int rc = run_program(dir_.c_str(), "/bin/cp", 3, argv, 0, pid);
    // The mask is restored before the first ASSERT on the result, because a failing ASSERT returns
    // at once and would leave both signals blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(rc, 0);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string status_text = test_util::read_file(dir_ + "/status.txt");
    // SigBlk is a hexadecimal mask with bit n-1 for signal n. With SIGALRM (14) and SIGTERM (15)
    // inherited it would end in 6000.
    EXPECT_NE(status_text.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status_text;
}

TEST_F(StrutilRunProgram, FailuresShowInTheExitStatus) {
    char a0[] = "nothing";
    char* argv[] = {a0, nullptr};
    int pid = 0;
    // Returns 0 although the program does not exist: the child was started, and the failed exec
    // shows only in its exit status.
    ASSERT_EQ(run_program(nullptr, (dir_ + "/no_such_program").c_str(), 1, argv, 0, pid), 0);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ENOENT);

    ASSERT_EQ(run_program((dir_ + "/no_such_dir").c_str(), "/usr/bin/true", 1, argv, 0, pid), 0);
    status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A directory that cannot be entered gives 127, which keeps it apart from the errno value of a
    // failed start.
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
