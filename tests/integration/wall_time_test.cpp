// A task's wall-time limit with the real kalto_wrapper: a task that runs
// past it is ended and fails the job; time it spends suspended does not
// count.

#include <gtest/gtest.h>

#include <string>

#include "lib/util.h"
#include "tests/integration/wrapper_slot.h"

namespace wrapper_it {
namespace {

using WallTimeIt = WrapperSlot;

TEST_F(WallTimeIt, TaskPastItsLimitIsEndedAndFailsTheJob) {
    struct Case {
        const char* what;
        std::string args;
        std::string job_extra;  // top-level elements of job.xml
        std::string status;     // the "app exit status" line
        std::string explained;  // the line after it; empty: none
    } cases[] = {
        {"ends on SIGTERM", "--sleep 30", "", "app exit status: 0xf", "was killed by signal 15"},
        {"ignores SIGTERM", "--ignore-term --sleep 30", "<kill_grace>0.5</kill_grace>\n",
         "app exit status: 0x9", "was killed by signal 9"},
        // It exits with 0 on the end signal: still a failure, counted with
        // SIGTERM's status, and nothing claims it exited by itself.
        {"exits with 0 on SIGTERM", "--on-term bye.txt bye --sleep 30", "", "app exit status: 0xf",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        write_job(c.job_extra + task(c.args, "<max_wall_time>1.5</max_wall_time>\n") +
                  task("--pidfile second"));
        double start = dtime();
        int code = run_wrapper({}, 40);
        double took = dtime() - start;
        EXPECT_EQ(code, 195) << logs();
        EXPECT_GE(took, 1.5);
        EXPECT_LT(took, 20);
        std::string log_text = log();
        size_t limit_at = log_text.find(") ran past its wall-time limit of 1.5 s\n");
        ASSERT_NE(limit_at, std::string::npos) << logs();
        EXPECT_NE(log_text.rfind("wrapper: task 1 (", limit_at), std::string::npos);
        size_t status_at = log_text.find(c.status + "\n");
        ASSERT_NE(status_at, std::string::npos) << logs();
        EXPECT_LT(limit_at, status_at);
        if (c.explained.empty()) {
            EXPECT_EQ(log_text.find("exited with code"), std::string::npos) << logs();
        } else {
            EXPECT_NE(log_text.find(c.explained, status_at), std::string::npos) << logs();
        }
        // The job failed there: the next task never ran, nothing counts as done.
        EXPECT_FALSE(has("second"));
        EXPECT_FALSE(has("kalto_finish_called"));
        EXPECT_TRUE(wait_no_children(2));
    }
}

TEST_F(WallTimeIt, TimeWhileSuspendedDoesNotCount) {
    attach_client();
    // The limit leaves room for a loaded machine: the time the task runs
    // before the suspend takes hold and after the resume counts.
    write_job(task("--pidfile tpid --sleep 2", "<max_wall_time>5</max_wall_time>\n"));
    double start = dtime();
    start_wrapper();
    ASSERT_TRUE(eventually([&] { return !pids_in(read("tpid")).empty(); }, 20)) << logs();
    int task_pid = pids_in(read("tpid")).at(0);
    ASSERT_TRUE(send_control("<suspend/>"));
    ASSERT_TRUE(eventually([&] { return proc_state(task_pid) == 'T'; }, 5)) << logs();
    // Held stopped well past the limit.
    while (dtime() - start < 6.5) sleep_s(0.1);
    ASSERT_TRUE(send_control("<resume/>"));
    int st = wait_wrapper(30);
    ASSERT_NE(st, -1) << logs();
    EXPECT_EQ(exit_code(st), 0) << logs();
    EXPECT_GT(dtime() - start, 5);
    EXPECT_EQ(log().find("wall-time limit"), std::string::npos) << logs();
    EXPECT_TRUE(has("kalto_finish_called"));
}

}  // namespace
}  // namespace wrapper_it
