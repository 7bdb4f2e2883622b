// Scenarios of the real kalto_wrapper that take real time: the client's
// 30-second heartbeat limit, and a job killed again and again at random
// instants.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/integration/wrapper_slot.h"

namespace wrapper_it {
namespace {

using DriverSlowIt = WrapperSlot;

// A client that sends no heartbeat and names no process of its own is
// taken for gone after 30 s: the task is ended, the checkpoint kept.
TEST_F(DriverSlowIt, LostHeartbeatEndsTheJobAndKeepsTheCheckpoint) {
    attach_client(false);
    write("wrapper_checkpoint.txt", "0 4.250000\n");
    write_job(task("--pidfile tpid --tickers 1 tk --sleep 120"));
    double start = dtime();
    start_wrapper();
    ASSERT_TRUE(eventually([&] { return pids_in(read("tk.pids")).size() == 1; }, 20)) << log();
    std::vector<int> tree = {pids_in(read("tpid")).at(0), pids_in(read("tk.pids")).at(0)};

    int st = wait_wrapper(90);
    ASSERT_NE(st, -1) << "still running:\n" << log();
    EXPECT_EQ(exit_code(st), 0);
    EXPECT_GE(dtime() - start, 30);
    EXPECT_NE(log().find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos)
        << log();
    EXPECT_EQ(read("wrapper_checkpoint.txt"), "0 4.250000\n");
    EXPECT_FALSE(has("kalto_finish_called"));
    EXPECT_TRUE(wait_no_children(2));
    for (int p : tree) EXPECT_FALSE(process_alive(p)) << p;
}

// A short job with an output archive is killed (SIGKILL) at random
// instants and restarted each time, until a run gets to its end.
TEST_F(DriverSlowIt, KilledAtAnyInstantLosesNoFinishedTask) {
    const int ntasks = 4;
    write("out_pre.dat", "there before the job");
    std::string body =
        "<zip_output><zipfilename>result.zip</zipfilename>"
        "<filename>^out_</filename></zip_output>\n";
    for (int i = 0; i < ntasks; ++i) {
        std::string n = std::to_string(i);
        std::string args = "--events ev --name t" + n + " --index " + n + " --lock lock" + n +
                           " --start --busy 0.05 --sleep 0.6";
        std::string extra;
        if (i % 2) {
            // These also checkpoint in the middle, so kills land inside
            // the driver's mid-task checkpoint writes too.
            args += " --touch ck" + n + " --sleep 1.1 --touch ck" + n;
            extra = "<checkpoint_filename>ck" + n + "</checkpoint_filename>\n";
        }
        args += " --write out_t" + n + ".dat content" + n + " --done";
        body += task(args, extra);
    }
    write_job(body);

    unsigned seed = static_cast<unsigned>(time(nullptr));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> delay(0.0, 3.5);

    int max_finished = 0;
    int kills = 0;
    bool ended = false;
    std::string history;  // kill delay and finished tasks of each round
    for (int round = 0; round < 30 && !ended; ++round) {
        start_wrapper();
        double d = delay(rng);
        usleep(static_cast<useconds_t>(d * 1e6));
        kill(wrapper_pid, SIGKILL);
        int st = wait_wrapper(30);
        ASSERT_NE(st, -1);
        if (WIFSIGNALED(st)) ++kills;
        if (WIFEXITED(st)) {
            // It got to its end before the kill.
            ASSERT_EQ(WEXITSTATUS(st), 0) << log();
            ended = true;
        }
        // Whatever the wrapper was doing, its task must not outlive it:
        // the task would run beside the copy the restart starts. One that
        // lives on finds itself re-parented to us and says so ("orphan").
        ASSERT_TRUE(wait_no_children(5)) << "round " << round << ": processes left behind";

        std::string ck = read("wrapper_checkpoint.txt");
        if (!ck.empty()) {
            ASSERT_TRUE(std::regex_match(ck, std::regex("[0-9]+ [0-9]+\\.[0-9]{6}\n")))
                << "round " << round << ": '" << ck << "'";
        }
        int finished = ck.empty() ? 0 : std::stoi(ck);
        // The checkpoint never goes back: finished tasks stay finished.
        EXPECT_GE(finished, max_finished) << "round " << round << " after " << d << " s";
        max_finished = std::max(max_finished, finished);
        history += " " + std::to_string(d).substr(0, 4) + "s:" + std::to_string(finished);
    }
    RecordProperty("kills", kills);
    RecordProperty("history", history);
    if (!ended) {
        ASSERT_EQ(run_wrapper({}, 60), 0) << log();
    }
    EXPECT_GT(kills, 0);

    std::string ev = read("ev");
    for (const std::string& l : lines_of(ev)) {
        EXPECT_NE(l.rfind("rerun ", 0), 0u) << "a finished task ran again: " << l;
        EXPECT_NE(l.rfind("overlap ", 0), 0u) << "two copies of a task ran: " << l;
        EXPECT_NE(l.rfind("orphan ", 0), 0u) << "a task outlived its wrapper: " << l;
    }
    for (int i = 0; i < ntasks; ++i) {
        EXPECT_GE(count_lines(ev, "done t" + std::to_string(i)), 1) << i;
    }
    EXPECT_EQ(read("wrapper_checkpoint.txt").substr(0, 2), std::to_string(ntasks) + " ");
    EXPECT_TRUE(has("kalto_finish_called"));

    std::vector<std::string> expected;
    for (int i = 0; i < ntasks; ++i) expected.push_back("out_t" + std::to_string(i) + ".dat");
    EXPECT_EQ(archive_members(path("result.zip")), expected);
    for (int i = 0; i < ntasks; ++i) {
        EXPECT_EQ(archive_member(path("result.zip"), expected[static_cast<size_t>(i)]),
                  "content" + std::to_string(i));
    }
    EXPECT_FALSE(has("temp.zip"));
}

}  // namespace
}  // namespace wrapper_it
