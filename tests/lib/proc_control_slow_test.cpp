// Ending a task's process tree with the real ten-second grace period.

#include <gtest/gtest.h>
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

}  // namespace
