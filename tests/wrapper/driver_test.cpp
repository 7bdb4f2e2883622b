#include "wrapper/driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "tests/test_util.h"
#include "wrapper/globals.h"

namespace {

using test_util::read_file;
using test_util::write_file;

// Each test runs in a fresh directory of its own, with the globals reset.
class DriverTest : public ::testing::Test {
  protected:
    test_util::ScratchDir scratch{"kalto_driver_test"};

    void SetUp() override {
        ASSERT_TRUE(scratch.enter());
        wrapper::reset_globals();
        kalto_rt::in_critical_section = 0;
    }
    void TearDown() override {
        wrapper::reset_globals();
        kalto_rt::kalto_status.suspended_flag = 0;
        kalto_rt::kalto_status.quit_requested = 0;
        kalto_rt::kalto_status.abort_requested = 0;
        kalto_rt::kalto_status.heartbeat_lost = 0;
        ASSERT_TRUE(scratch.remove());
    }
};

TEST_F(DriverTest, ReadCheckpointTakesBothFieldsOrNeither) {
    struct Case {
        const char* content;  // null: no file
        int retval, ntasks;
        double cpu;
    } cases[] = {
        {nullptr, ERR_FOPEN, 0, 0},
        {"3 1234.500000\n", 0, 3, 1234.5},
        {"  4\n\t2.25 trailing words", 0, 4, 2.25},
        {"-2 1.5\n", 0, -2, 1.5},
        {"2\n", 0, 0, 0},  // one field: neither is taken
        {"text\n", 0, 0, 0},
        {"", 0, 0, 0},
        {"3 x\n", 0, 0, 0},
        // A count beyond int must not overflow; it reads as the largest int
        // (and is then refused as too large by the driver).
        {"99999999999999999999 1.0\n", 0, INT_MAX, 1.0},
    };
    for (const Case& c : cases) {
        unlink(wrapper::CHECKPOINT_FILE);
        if (c.content) write_file(wrapper::CHECKPOINT_FILE, c.content);
        int n = 77;
        double cpu = 77;
        EXPECT_EQ(wrapper::read_checkpoint(n, cpu), c.retval) << (c.content ? c.content : "none");
        EXPECT_EQ(n, c.ntasks) << (c.content ? c.content : "none");
        EXPECT_DOUBLE_EQ(cpu, c.cpu) << (c.content ? c.content : "none");
    }
}

TEST_F(DriverTest, WriteCheckpointReplacesTheLineInsideACriticalSection) {
    write_file(wrapper::CHECKPOINT_FILE, "1 0.500000\nold junk that is longer\n");
    wrapper::write_checkpoint(3, 1234.5);
    EXPECT_EQ(read_file(wrapper::CHECKPOINT_FILE), "3 1234.500000\n");
    EXPECT_FALSE(std::filesystem::exists(wrapper::CHECKPOINT_TEMP_FILE));
    EXPECT_EQ(kalto_rt::in_critical_section.load(), 0);

    int n;
    double cpu;
    ASSERT_EQ(wrapper::read_checkpoint(n, cpu), 0);
    EXPECT_EQ(n, 3);
    EXPECT_DOUBLE_EQ(cpu, 1234.5);
}

TEST_F(DriverTest, FailedCheckpointWriteKeepsTheOldOneAndClosesTheSection) {
    write_file(wrapper::CHECKPOINT_FILE, "2 10.500000\n");
    // A directory where the temporary file must go: the open fails.
    ASSERT_EQ(mkdir(wrapper::CHECKPOINT_TEMP_FILE, 0755), 0);
    wrapper::write_checkpoint(3, 20.0);
    EXPECT_EQ(read_file(wrapper::CHECKPOINT_FILE), "2 10.500000\n");
    // Left open, the section would keep quit and abort off for good.
    EXPECT_EQ(kalto_rt::in_critical_section.load(), 0);
}

// A process writing checkpoints is killed at random instants: what it
// leaves must always be one whole line, never an empty or cut file that
// would read as zero finished tasks.
TEST_F(DriverTest, CheckpointSurvivesAKillAtAnyInstant) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pause_us(0, 3000);
    for (int round = 0; round < 40; ++round) {
        unlink(wrapper::CHECKPOINT_FILE);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            for (int n = 1;; ++n) {
                wrapper::write_checkpoint(n, n * 0.5);
                if (n == 1) {
                    char c = 1;
                    if (write(fds[1], &c, 1) != 1) _exit(2);
                }
            }
        }
        close(fds[1]);
        char c;
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        close(fds[0]);
        usleep(static_cast<useconds_t>(pause_us(rng)));
        kill(pid, SIGKILL);
        int st;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);

        int n = 0;
        double cpu = 0;
        ASSERT_EQ(wrapper::read_checkpoint(n, cpu), 0) << "round " << round;
        EXPECT_GE(n, 1) << "round " << round << ": " << read_file(wrapper::CHECKPOINT_FILE);
        EXPECT_DOUBLE_EQ(cpu, n * 0.5) << "round " << round;
    }
}

TEST_F(DriverTest, NthreadsArgument) {
    struct Case {
        std::vector<std::string> args;
        bool has_value;
        int nthreads;
    } cases[] = {
        {{}, true, 1},
        {{"--nthreads", "4"}, true, 4},
        {{"-v", "--nthreads", "8", "x"}, true, 8},
        {{"--nthreads"}, false, 1},
        {{"--nthreads", "2", "--nthreads"}, false, 2},
        {{"--nthreads", "abc"}, true, 0},  // as atoi reads it
        {{"--nthreads", "99999999999"}, true, INT_MAX},
        // The first takes the second as its value (0), and the scan goes on
        // after it.
        {{"--nthreads", "--nthreads", "3"}, true, 0},
    };
    for (const Case& c : cases) {
        wrapper::nthreads = 1;
        std::vector<std::string> words = {"kalto_wrapper"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(wrapper::read_wrapper_args(static_cast<int>(words.size()), argv.data()),
                  c.has_value)
            << what;
        EXPECT_EQ(wrapper::nthreads, c.nthreads) << what;
    }
}

std::vector<wrapper::TASK> tasks_with_weights(const std::vector<double>& weights) {
    std::vector<wrapper::TASK> tasks(weights.size());
    for (size_t i = 0; i < weights.size(); ++i) tasks[i].weight = weights[i];
    return tasks;
}

TEST_F(DriverTest, JobFractionFromWeights) {
    struct Case {
        std::vector<double> weights;
        size_t task;           // the running task
        double task_fraction;  // its own progress
        double expected;
    } cases[] = {
        {{1, 1, 2}, 0, 0.0, 0.0},
        {{1, 1, 2}, 0, 1.0, 0.25},
        {{1, 1, 2}, 2, 0.5, 0.75},
        {{1, 1, 2}, 2, 1.0, 1.0},
        {{0.5}, 0, 0.3, 0.3},
        // Every weight 0: each task is an equal share.
        {{0, 0}, 0, 0.5, 0.25},
        {{0, 0}, 1, 0.0, 0.5},
        {{0, 0}, 1, 1.0, 1.0},
        // Weights that cancel out count as equal shares too.
        {{1, -1}, 1, 1.0, 1.0},
        // A negative weight inside a positive total never leaves [0, 1].
        {{2, -1}, 0, 1.0, 1.0},
        {{-1, 2}, 0, 1.0, 0.0},
    };
    for (const Case& c : cases) {
        std::vector<wrapper::TASK> tasks = tasks_with_weights(c.weights);
        wrapper::JobShares shares(tasks);
        double before = 0;
        for (size_t i = 0; i < c.task; ++i) before += shares.weight_of(tasks[i]);
        double f = shares.fraction(before, shares.weight_of(tasks[c.task]), c.task_fraction);
        EXPECT_DOUBLE_EQ(f, c.expected) << ::testing::PrintToString(c.weights) << " task " << c.task
                                        << " at " << c.task_fraction;
    }
    wrapper::JobShares zero(tasks_with_weights({0, 0, 0}));
    EXPECT_EQ(zero.total_weight(), 0);
    wrapper::JobShares none(tasks_with_weights({}));
    EXPECT_EQ(none.fraction(0, 1, 1), 0);
    wrapper::JobShares one(tasks_with_weights({1}));
    EXPECT_EQ(one.fraction(0, 1, NAN), 0);
}

// The client's suspend and resume reach the task once per change.
TEST_F(DriverTest, SuspendFlagStopsAndResumesTheTask) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (;;) pause();
    }
    auto state = [pid] {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return close == std::string::npos ? '?' : stat[close + 2];
    };
    auto wait_state = [&](bool stopped) {
        for (int i = 0; i < 200; ++i) {
            if ((state() == 'T') == stopped) return true;
            usleep(10000);
        }
        return false;
    };
    wrapper::TASK task;
    task.pid = pid;

    kalto_rt::kalto_status.suspended_flag = 1;
    EXPECT_TRUE(wrapper::poll_kalto_messages(task).goes_on());
    EXPECT_TRUE(task.suspended);
    EXPECT_TRUE(wait_state(true));

    // Continued behind the wrapper's back: a second poll with the flag
    // still set does not stop it again.
    kill(pid, SIGCONT);
    ASSERT_TRUE(wait_state(false));
    EXPECT_TRUE(wrapper::poll_kalto_messages(task).goes_on());
    usleep(50000);
    EXPECT_NE(state(), 'T');

    kill(pid, SIGSTOP);
    ASSERT_TRUE(wait_state(true));
    kalto_rt::kalto_status.suspended_flag = 0;
    EXPECT_TRUE(wrapper::poll_kalto_messages(task).goes_on());
    EXPECT_FALSE(task.suspended);
    EXPECT_TRUE(wait_state(false));

    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
}

// The client's end of the job: the task (stopped or not) is ended, the
// reason handed back for the driver to end with, the checkpoint untouched.
TEST_F(DriverTest, QuitAbortAndLostHeartbeatEndTheTaskAndComeBack) {
    using wrapper::EndReason;
    struct Case {
        const char* what;
        bool heartbeat_lost, quit, abort, suspended;
        EndReason reason;
    } cases[] = {
        {"quit", false, true, false, false, EndReason::QUIT},
        {"abort of a suspended task", false, false, true, true, EndReason::ABORT},
        // Tested in this order: the first set flag names the reason.
        {"heartbeat lost, quit and abort", true, true, true, false, EndReason::HEARTBEAT_LOST},
    };
    write_file(wrapper::CHECKPOINT_FILE, "0 1.000000\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) pause();
        }
        wrapper::TASK task;
        task.pid = pid;
        if (c.suspended) {
            kalto_rt::kalto_status.suspended_flag = 1;
            ASSERT_TRUE(wrapper::poll_kalto_messages(task).goes_on());
        }
        kalto_rt::kalto_status.heartbeat_lost = c.heartbeat_lost;
        kalto_rt::kalto_status.quit_requested = c.quit;
        kalto_rt::kalto_status.abort_requested = c.abort;
        wrapper::JobEnd end = wrapper::poll_kalto_messages(task);
        EXPECT_EQ(end.reason, c.reason);
        EXPECT_EQ(end.status, 0);
        EXPECT_FALSE(end.through_finish());
        // Ended by the end signal, not left stopped.
        int st = 0;
        pid_t r = waitpid(pid, &st, 0);
        if (r == pid) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
        } else {
            EXPECT_EQ(errno, ECHILD);  // reaped by the kill itself
        }
        kalto_rt::kalto_status.suspended_flag = 0;
        kalto_rt::kalto_status.heartbeat_lost = 0;
        kalto_rt::kalto_status.quit_requested = 0;
        kalto_rt::kalto_status.abort_requested = 0;
    }
    EXPECT_EQ(read_file(wrapper::CHECKPOINT_FILE), "0 1.000000\n");
}

}  // namespace
