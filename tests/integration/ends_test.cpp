// The wrapper ends when the client says so, whatever its main thread is
// doing: quit, abort and a client that died, during a packing that takes
// minutes and while the main thread waits out a long kill grace; and the
// checkpoint files and the finish marker that a task replaced with a FIFO
// or a link.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "lib/proc_control.h"
#include "tests/integration/ends_fixture.h"

namespace {

using namespace wrapper_it;

// ---- Quit and abort while the output is packed ----

class EndsWhilePackingIt : public EndsIt, public ::testing::WithParamInterface<const char*> {};

TEST_P(EndsWhilePackingIt, WrapperEndsWithinTheForcedEndTime) {
    attach_client();
    write_job(packing_job(kPackBytes));
    start_wrapper();
    ASSERT_TRUE(packing_started()) << logs();
    ASSERT_EQ(checkpoint_count(), 1) << logs();

    double asked = mono();
    ASSERT_TRUE(send_control(GetParam()));
    int st = wait_wrapper(kForcedEndLimit);
    ASSERT_NE(st, -1) << "still running " << kForcedEndLimit << " s after " << GetParam() << "\n"
                      << logs();
    EXPECT_LT(mono() - asked, kForcedEndLimit);
    expect_ended_for_the_client(st);
    EXPECT_FALSE(has("result.zip")) << "the packing was not cut off";
    EXPECT_EQ(count_of(log(), kForcedEndLine), 1u) << logs();
}

INSTANTIATE_TEST_SUITE_P(Ends, EndsWhilePackingIt, ::testing::Values("<quit/>", "<abort/>"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(strstr(info.param, "quit") ? "Quit" : "Abort");
                         });

// The client is killed while the output is packed: its death is told once,
// and the wrapper ends instead of packing on for minutes.
TEST_F(EndsIt, ClientDeathWhilePackingEndsTheWrapper) {
    // A stand-in for the client whose death the wrapper watches for.
    pid_t client = spawn(helper("it_task"), {"--sleep", "600"}, base, in_base("client.txt"));
    ASSERT_GT(client, 0);
    create_channels();
    write_init_data(client);
    write_job(packing_job(kPackBytes));
    start_wrapper();
    ASSERT_TRUE(packing_started()) << logs();

    ASSERT_EQ(kill(client, SIGKILL), 0);
    ASSERT_EQ(waitpid(client, nullptr, 0), client);
    double killed = mono();
    // Its process is looked for every 10 s.
    double limit = 10 + kForcedEndLimit;
    int st = wait_wrapper(limit);
    ASSERT_NE(st, -1) << "still running " << limit << " s after the client died\n" << logs();
    EXPECT_LT(mono() - killed, limit);
    expect_ended_for_the_client(st);
    EXPECT_EQ(count_of(log(), kNoHeartbeat), 1u) << logs();
    EXPECT_EQ(count_of(log(), kForcedEndLine), 1u) << logs();
}

// ---- Processes ended from the timer thread ----

// The main thread waits out the job's long kill grace for a daemon that
// ignores SIGTERM; a quit meanwhile ends the daemon within the forced end's
// own grace, and the wrapper with it.
TEST_F(EndsIt, QuitDuringALongKillGraceEndsTheDaemon) {
    attach_client();
    write_job("<kill_grace>120</kill_grace>\n" +
              task("--ignore-term --pidfile dpids --tree dtree --sleep 600", "<daemon/>\n") +
              task("--wait-for dtree.ready --sleep 0.2"));
    start_wrapper();
    // Up when both of its processes have written their ids.
    ASSERT_TRUE(eventually([&] { return pids_in(read("dtree")).size() == 2; }, 20)) << logs();
    write("dtree.ready", "");
    // The task is done: the main thread now ends the daemons, for 120 s.
    ASSERT_TRUE(eventually([&] { return checkpoint_count() == 1; }, 20)) << logs();
    std::vector<int> daemon_pids = pids_in(read("dpids"));
    for (int p : pids_in(read("dtree"))) daemon_pids.push_back(p);
    ASSERT_EQ(daemon_pids.size(), 3u) << logs();
    sleep_s(0.5);

    double asked = mono();
    ASSERT_TRUE(send_control("<quit/>"));
    // The delay, then at most the forced end's 10 s grace before SIGKILL.
    double limit = kForcedEndLimit + 10;
    int st = wait_wrapper(limit);
    ASSERT_NE(st, -1) << "still running " << limit << " s after the quit\n" << logs();
    EXPECT_LT(mono() - asked, limit);
    expect_ended_for_the_client(st);
    for (int p : daemon_pids) EXPECT_FALSE(process_alive(p)) << p << "\n" << logs();
    EXPECT_NE(log().find("processes of the job still there after 10 s; SIGKILL"), std::string::npos)
        << logs();
}

// ---- The checkpoint files and the finish marker ----

// What a task may leave at the checkpoint file, its temporary or the
// finish marker.
struct CheckpointTrap {
    const char* name;
    // Prepares the slot (and the file outside it, `outside`).
    void (*set_up)(const std::string& slot, const std::string& outside);
    // A line the wrapper must have written, or null.
    const char* line;
};

void PrintTo(const CheckpointTrap& trap, std::ostream* os) { *os << trap.name; }

const CheckpointTrap kTraps[] = {
    // Opened for reading, a FIFO would block the restarted wrapper for good.
    {"FifoAtCheckpoint",
     [](const std::string& slot, const std::string&) {
         ASSERT_EQ(mkfifo((slot + "/wrapper_checkpoint.txt").c_str(), 0644), 0);
     },
     "wrapper: wrapper_checkpoint.txt is not a regular file; "},
    // Written through, the link would overwrite the file outside.
    {"LinkAtTemporary",
     [](const std::string& slot, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), (slot + "/wrapper_checkpoint_temp.txt").c_str()), 0);
     },
     nullptr},
    {"LinkAtCheckpoint",
     [](const std::string& slot, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), (slot + "/wrapper_checkpoint.txt").c_str()), 0);
     },
     nullptr},
    // Opened for writing, the link would empty the file outside.
    {"LinkAtFinishMarker",
     [](const std::string& slot, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), (slot + "/kalto_finish_called").c_str()), 0);
     },
     nullptr},
};

class CheckpointTrapIt : public EndsIt, public ::testing::WithParamInterface<CheckpointTrap> {};

TEST_P(CheckpointTrapIt, RunsAndLeavesTheOutsideAlone) {
    const CheckpointTrap& trap = GetParam();
    const std::string outside = in_base("outside.txt");
    // Reads as "no task done", so the one task runs either way.
    write_file(outside, "0 0.000000\n");
    ASSERT_NO_FATAL_FAILURE(trap.set_up(slot, outside));
    write_job(task("--write out_a done"));

    ASSERT_EQ(run_wrapper({}, 30), 0) << logs();
    EXPECT_TRUE(has("kalto_finish_called"));
    EXPECT_EQ(read("out_a"), "done");
    EXPECT_EQ(read_file(outside), "0 0.000000\n");
    struct stat st;
    for (const char* name : {"wrapper_checkpoint.txt", "kalto_finish_called"}) {
        ASSERT_EQ(lstat(path(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    }
    EXPECT_EQ(checkpoint_count(), 1);
    EXPECT_FALSE(has("wrapper_checkpoint_temp.txt"));
    if (trap.line) {
        EXPECT_NE(log().find(trap.line), std::string::npos) << logs();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, CheckpointTrapIt, ::testing::ValuesIn(kTraps),
                         [](const ::testing::TestParamInfo<CheckpointTrap>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
