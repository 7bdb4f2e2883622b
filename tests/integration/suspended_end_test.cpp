// A task ended from outside while the job is suspended, as the kernel ends
// a stopped process group that has lost its parent (SIGHUP, then SIGCONT):
// the job is not failed for it; the wrapper asks to be started again and
// the next run does the task anew from the checkpoint.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/integration/wrapper_slot.h"

namespace wrapper_it {
namespace {

using SuspendedEndIt = WrapperSlot;

TEST_F(SuspendedEndIt, HangupOfTheStoppedTaskRestartsTheJob) {
    attach_client();
    write_job(task("--pidfile tpid --wait-for go"));
    start_wrapper();
    ASSERT_TRUE(eventually([&] { return pids_in(read("tpid")).size() == 1; }, 20)) << logs();
    int task_pid = pids_in(read("tpid")).at(0);
    ASSERT_TRUE(send_control("<suspend/>"));
    ASSERT_TRUE(eventually([&] { return proc_state(task_pid) == 'T'; }, 5)) << logs();
    kill(task_pid, SIGHUP);
    kill(task_pid, SIGCONT);
    int st = wait_wrapper(20);
    ASSERT_NE(st, -1) << logs();
    EXPECT_EQ(exit_code(st), 0) << logs();
    EXPECT_EQ(read("kalto_temporary_exit").rfind("60\n", 0), 0u) << read("kalto_temporary_exit");
    EXPECT_FALSE(has("kalto_finish_called"));
    // No task counts as done (the file is absent, or holds 0).
    EXPECT_LE(checkpoint_count(), 0) << read("wrapper_checkpoint.txt");
    std::string text = log();
    EXPECT_NE(text.find(") was killed by signal 1 (Hangup) while the job was suspended; that is "
                        "no failure of its own"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("app exit status"), std::string::npos) << text;

    // The next run does the task again and finishes.
    unlink(path("kalto_temporary_exit").c_str());
    write_file(path("go"), "");
    ASSERT_EQ(run_wrapper(), 0) << logs();
    EXPECT_EQ(pids_in(read("tpid")).size(), 2u);
    EXPECT_TRUE(has("kalto_finish_called"));
}

}  // namespace
}  // namespace wrapper_it
