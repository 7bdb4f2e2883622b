// What a job leaves running is ended: the background processes of a task
// that has exited, at that moment, and the processes a killed wrapper left,
// by the next run of the wrapper in the slot.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/procinfo.h"
#include "lib/util.h"
#include "tests/integration/wrapper_slot.h"

namespace {

using namespace wrapper_it;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class LeftoversIt : public WrapperSlot {
  protected:
    // A shell script task in the slot.
    std::string script(const std::string& name, const std::string& body) {
        write_file(path(name), "#!/bin/sh\n" + body, true);
        return "<task><application>" + path(name) + "</application></task>\n";
    }

    // True when every id of `pids` is on a line of the process record.
    bool recorded(const std::vector<int>& pids) {
        std::string rec = read("wrapper_processes.txt");
        for (int p : pids) {
            if (!contains("\n" + rec, "\n" + std::to_string(p) + " ")) return false;
        }
        return true;
    }
};

// A task that exits leaving `worker &` and `setsid worker &`: both are
// ended then, the one that ignores SIGTERM with SIGKILL after the grace,
// each with its line; the CPU they used is the task's, not the next one's.
// The daemon's tree is not the task's: it ends with the job.
TEST_F(LeftoversIt, BackgroundProcessesEndWithTheirTask) {
    attach_client();
    std::string sup = helper("sup_tree");
    std::string job = "<kill_grace>1</kill_grace>\n" +
                      script("leave.sh", sup + " --pidfile bg --spin &\nsetsid " + sup +
                                             " --ignore-term --pidfile bg --spin &\n"
                                             "while [ \"$(wc -l 2>/dev/null < bg)\" != 2 ]; do "
                                             "sleep 0.02; done\nexit 0\n") +
                      "<task><application>" + sup +
                      "</application><command_line>--sleep 1.5</command_line></task>\n"
                      "<task><application>" +
                      sup +
                      "</application><command_line>--pidfile daemon --children 1 daemon --sleep "
                      "forever</command_line><daemon/></task>\n";
    write_job(job);
    ASSERT_EQ(run_wrapper(), 0) << log();
    std::vector<int> bg = pids_in(read("bg"));
    ASSERT_EQ(bg.size(), 2u);
    std::string text = log();
    EXPECT_TRUE(
        contains(text, "wrapper: task 1 (" + path("leave.sh") + ") left 2 processes running: "))
        << text;
    for (int p : bg) {
        EXPECT_TRUE(contains(text, std::to_string(p) + " (sup_tree)")) << p << "\n" << text;
        EXPECT_FALSE(process_alive(p)) << p;
    }
    EXPECT_TRUE(contains(text, "SIGKILL after the 1 s grace to 1 process: ")) << text;
    std::vector<int> daemon = pids_in(read("daemon"));
    ASSERT_EQ(daemon.size(), 2u);
    EXPECT_TRUE(contains(text, "wrapper: ended 2 processes of the job: " +
                                   std::to_string(std::min(daemon[0], daemon[1]))))
        << text;

    // The first task's end report carries the spinning workers' CPU (about
    // a second of grace for the one that ignored SIGTERM); the sleeping
    // task after it adds next to nothing.
    std::vector<Report> r = reports();
    ASSERT_FALSE(r.empty()) << text;
    double first_end = -1;
    for (const Report& x : r) {
        if (x.fraction >= 0.5 && x.cpu == x.checkpoint_cpu) {
            first_end = x.cpu;
            break;
        }
    }
    ASSERT_GE(first_end, 0) << text;
    EXPECT_GT(first_end, 0.7);
    EXPECT_LT(r.back().cpu - first_end, 0.3) << text;
    EXPECT_FALSE(has("wrapper_processes.txt"));
}

// A wrapper killed by SIGKILL leaves a task's setsid and double-forked
// tree running; the next wrapper in the slot ends exactly the processes of
// its record that are still what the record says, and says so.
TEST_F(LeftoversIt, RestartEndsWhatAKilledWrapperLeft) {
    std::string sup = helper("sup_tree");
    write_job("<kill_grace>1</kill_grace>\n" +
              script("tree.sh", sup +
                                    " --detach --pidfile tree --children 2 tree --orphans 2 tree "
                                    "--sleep forever\nexec " +
                                    sup + " --pidfile task --sleep forever\n"));
    start_wrapper();
    ASSERT_TRUE(eventually([&] { return pids_in(read("tree")).size() == 5; }, 20)) << log();
    std::vector<int> tree = pids_in(read("tree"));
    ASSERT_TRUE(eventually([&] { return recorded(tree); }, 10)) << read("wrapper_processes.txt");

    kill(wrapper_pid, SIGKILL);
    ASSERT_NE(wait_wrapper(5), -1);
    for (int p : tree) EXPECT_TRUE(process_alive(p)) << p;

    // A process whose id is in the record with another start time is not
    // the one recorded, and is left alone.
    pid_t decoy = spawn(sup, {"--sleep", "forever"}, slot, in_base("decoy.txt"));
    ASSERT_GT(decoy, 0);
    PROCINFO pi;
    ASSERT_TRUE(eventually([&] { return procinfo_read(decoy, pi) == 0; }, 5));
    write("wrapper_processes.txt", read("wrapper_processes.txt") + std::to_string(decoy) + " " +
                                       std::to_string(pi.start_time + 1) + "\n");

    start_wrapper();
    ASSERT_TRUE(eventually([&] { return contains(log(), "of an earlier run of the wrapper"); }, 20))
        << log();
    for (int p : tree) {
        EXPECT_TRUE(eventually([&] { return !process_alive(p); }, 5)) << p;
    }
    std::string text = log();
    EXPECT_TRUE(contains(text,
                         "wrapper: 5 processes of an earlier run of the wrapper were still "
                         "running: "))
        << text;
    EXPECT_FALSE(contains(text, std::to_string(decoy) + " (")) << text;
    EXPECT_TRUE(process_alive(decoy));
    kill(decoy, SIGKILL);
    kill(wrapper_pid, SIGKILL);
    wait_wrapper(5);
}

}  // namespace
