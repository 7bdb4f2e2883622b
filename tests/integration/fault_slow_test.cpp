// Fault scenarios of the real kalto_wrapper that take real time: a job
// killed at random moments fifty times and more, a client that vanishes
// (found by its process id, or by 30 s without heartbeat), and a task that
// ignores SIGTERM (the 10 s kill grace).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/integration/fault_fixture.h"
#include "zip/kalto_zip.h"

namespace wrapper_it {
namespace {

// ---- Killed at random moments and restarted ----

using FaultCrashIt = FaultSlot;

// One line of the tasks' log.
struct Event {
    bool start = false;
    std::string name;
    int pid = 0;
    long long ns = 0;
};

std::vector<Event> events_in(const std::string& text) {
    std::vector<Event> out;
    for (const std::string& l : lines_of(text)) {
        char what[16], name[64];
        Event e;
        if (sscanf(l.c_str(), "%15s %63s %d %lld", what, name, &e.pid, &e.ns) != 4) {
            ADD_FAILURE() << "bad log line: " << l;
            continue;
        }
        e.start = !strcmp(what, "start");
        e.name = name;
        out.push_back(e);
    }
    return out;
}

// One run of the wrapper in the loop.
struct WrapperRun {
    long long start_ns = 0;
    long long gone_ns = 0;    // all its processes seen gone
    size_t log_from = 0;      // its part of the tasks' log starts here
    int finished_before = 0;  // tasks the checkpoint counted when it started
    bool killed = false;
};

// A job of ten tasks and two daemons with an input and an output archive is
// killed with SIGKILL at random moments, at least fifty times, and started
// again in the same slot each time until a run ends on its own. Afterwards:
// every task finished, none counted as finished ran again, no two tasks and
// no two copies of a daemon ran side by side, the output archive holds
// exactly the tasks' outputs, and no process of the job is left -- neither
// after a kill nor at the end.
TEST_F(FaultCrashIt, KilledAtRandomMomentsLosesNothingAndRunsNothingTwice) {
    const int ntasks = 10;
    const int min_kills = 50;
    std::string L = in_base("tasks.log");

    // The input archive: two inputs and a file that matches the output
    // pattern but, being there before any task, must never be packed.
    std::string src = in_base("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    write_file(src + "/in_a.txt", "input a\n");
    write_file(src + "/in_b.txt", "input b\n");
    write_file(src + "/out_input.dat", "an input\n");
    std::vector<std::string> members = {src + "/in_a.txt", src + "/in_b.txt",
                                        src + "/out_input.dat"};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("in.zip"), &members), 0);

    std::string body =
        "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
        "<zip_output><zipfilename>result.zip</zipfilename>"
        "<filename>^out_</filename></zip_output>\n";
    for (int d = 0; d < 2; ++d) {
        body += task("--log " + L + " d" + std::to_string(d) + " --until-term", "<daemon/>\n");
    }
    for (int i = 0; i < ntasks; ++i) {
        std::string n = "t" + std::to_string(i);
        body += task("--log " + L + " " + n + " --need in_a.txt --need in_b.txt --sleep 0.2 " +
                     "--write-line out_" + n + ".dat " + n + "-done");
    }
    write_job(body);

    unsigned seed = std::random_device{}();
    RecordProperty("seed", static_cast<int>(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto uniform = [&](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };

    std::vector<WrapperRun> runs;
    int kills = 0;
    int last_count = 0;
    bool finished = false;
    for (int r = 0; r < 250 && !finished; ++r) {
        WrapperRun run;
        int count = checkpoint_count();
        run.finished_before = count < 0 ? 0 : count;
        EXPECT_GE(run.finished_before, last_count) << "the checkpoint went back, run " << r;
        last_count = run.finished_before;
        run.log_from = static_cast<size_t>(std::max(0LL, file_size(L)));

        // The kill moment. A task takes a second (one poll), the end of the
        // job (zip step, then 2 s in the runtime's finish) over two; the
        // windows are short enough for most kills to land before the next
        // checkpoint, long enough for the job to make progress.
        double delay = -1;
        if (kills < 5) {
            delay = uniform(0, 0.15);  // start-up: unzip, initial file list
        } else if (kills < min_kills) {
            delay = run.finished_before < ntasks ? uniform(0, 1.6) : uniform(0, 1.9);
        }

        run.start_ns = mono_ns();
        start_wrapper();
        int st = -1;
        if (delay >= 0) {
            st = wait_wrapper(delay);
            if (st == -1) {
                kill(wrapper_pid, SIGKILL);
                st = wait_wrapper(10);
                ASSERT_NE(st, -1) << "a killed wrapper did not end";
                run.killed = true;
                ++kills;
            }
        } else {
            st = wait_wrapper(90);
            ASSERT_NE(st, -1) << "the last run did not end\n" << logs();
        }
        if (!run.killed) {
            ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
                << "run " << r << " ended with wait status " << st << "\n"
                << logs();
            finished = true;
        }
        bool gone = wait_job_gone(5);
        EXPECT_TRUE(gone) << "after run " << r << (run.killed ? " (killed)" : "")
                          << " processes of the job were left: " << describe(job_processes());
        if (!gone) kill_job();
        run.gone_ns = mono_ns();
        runs.push_back(run);
    }
    ASSERT_TRUE(finished) << "the job never finished in " << runs.size() << " runs";
    EXPECT_GE(kills, min_kills);
    RecordProperty("kills", kills);
    EXPECT_EQ(checkpoint_count(), ntasks);
    EXPECT_TRUE(has("kalto_finish_called"));

    // The log, cut into the runs' parts.
    std::string text = read_file(L);
    // (run, pid) -> start, end; ids may come round again in later runs.
    std::map<std::pair<size_t, int>, std::pair<long long, long long>> life;
    std::map<std::pair<size_t, int>, std::string> name_of;
    std::map<std::string, int> ends;
    for (size_t r = 0; r < runs.size(); ++r) {
        size_t to = r + 1 < runs.size() ? runs[r + 1].log_from : text.size();
        ASSERT_LE(runs[r].log_from, to);
        for (const Event& e : events_in(text.substr(runs[r].log_from, to - runs[r].log_from))) {
            if (e.start) {
                // A process that left no end line lived at most until its
                // run was seen gone.
                life[{r, e.pid}] = {e.ns, runs[r].gone_ns};
                name_of[{r, e.pid}] = e.name;
                if (e.name[0] == 't') {
                    int index = std::stoi(e.name.substr(1));
                    EXPECT_GE(index, runs[r].finished_before)
                        << e.name << " ran again in run " << r << " though the checkpoint "
                        << "counted " << runs[r].finished_before << " tasks as finished";
                }
            } else {
                ++ends[e.name];
                if (life.count({r, e.pid})) life[{r, e.pid}].second = e.ns;
            }
        }
    }
    for (int i = 0; i < ntasks; ++i) {
        EXPECT_GE(ends["t" + std::to_string(i)], 1) << "t" << i << " never finished";
    }
    RecordProperty("processes_started", static_cast<int>(life.size()));

    // Nothing beside itself: the tasks one after another, each daemon once
    // at a time.
    std::map<std::string, std::vector<std::pair<long long, long long>>> lanes;
    for (const auto& [key, span] : life) {
        const std::string& n = name_of[key];
        lanes[n[0] == 't' ? std::string("tasks") : n].push_back(span);
    }
    for (auto& [lane, spans] : lanes) {
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i) {
            EXPECT_GE(spans[i].first, spans[i - 1].second)
                << lane << ": a run started " << (spans[i - 1].second - spans[i].first) / 1e6
                << " ms before the one before it ended";
        }
    }

    // The output archive: exactly the tasks' outputs, complete.
    EXPECT_FALSE(has("in.zip"));
    EXPECT_FALSE(has("temp.zip"));
    EXPECT_EQ(read("in_a.txt"), "input a\n");
    std::string unpacked = in_base("unpacked");
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, path("result.zip"), unpacked), 0);
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(unpacked)) {
        names.insert(e.path().filename().string());
    }
    std::set<std::string> expected;
    for (int i = 0; i < ntasks; ++i) {
        std::string n = "t" + std::to_string(i);
        expected.insert("out_" + n + ".dat");
        EXPECT_EQ(read_file(unpacked + "/out_" + n + ".dat"), n + "-done\n");
    }
    EXPECT_EQ(names, expected);
}

// ---- The client vanishes ----

struct Vanish {
    const char* name;
    bool give_pid;  // init data names the client's process
    double min_s;   // the wrapper must still run this long after the kill
    double max_s;   // and be gone by then
};

void PrintTo(const Vanish& v, std::ostream* os) { *os << v.name; }

class FaultVanishIt : public FaultSlot, public ::testing::WithParamInterface<Vanish> {};

// The client, a process of its own, is killed while a task tree runs. The
// wrapper finds out (the process is gone, checked every 10 s; or no
// heartbeat for 30 s), ends the tree and exits with 0, leaving nothing.
TEST_P(FaultVanishIt, WrapperEndsTheTaskTreeAndExits) {
    const Vanish& v = GetParam();
    create_channels();
    pid_t peer = spawn(helper("fault_peer"), {path(MMAPPED_FILE_NAME)}, base, in_base("peer.txt"));
    ASSERT_GT(peer, 0);
    ASSERT_TRUE(eventually([&] { return read_file(in_base("peer.txt")) == "ready\n"; }, 10));
    write_init_data(v.give_pid ? peer : 0);

    ASSERT_NO_FATAL_FAILURE(start_task_tree(20, "--sleep 300", 30));
    sleep_s(3);
    ASSERT_EQ(wait_wrapper(0), -1) << "the wrapper ended while the client was there\n" << logs();

    kill(peer, SIGKILL);
    // Reaped at once: a zombie would still answer for its process id.
    ASSERT_EQ(waitpid(peer, nullptr, 0), peer);
    double killed = mono();
    int st = wait_wrapper(v.min_s);
    EXPECT_EQ(st, -1) << "the wrapper ended " << mono() - killed << " s after the client";
    if (st == -1) st = wait_wrapper(v.max_s - v.min_s);
    ASSERT_NE(st, -1) << "the wrapper still runs " << v.max_s << " s after the client vanished\n"
                      << logs();
    EXPECT_EQ(exit_code(st), 0) << logs();
    EXPECT_FALSE(has("kalto_finish_called"));
    if (!v.give_pid) {
        EXPECT_NE(log().find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos)
            << logs();
    }
    EXPECT_TRUE(job_gone_within(3));
}

INSTANTIATE_TEST_SUITE_P(Fault, FaultVanishIt,
                         ::testing::Values(Vanish{"ClientProcessGone", true, 0, 25},
                                           Vanish{"HeartbeatLost", false, 20, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A task that ignores SIGTERM ----

class FaultStubbornIt : public FaultSlot, public ::testing::WithParamInterface<const char*> {};

// The task ignores SIGTERM, its 200 children do not. The wrapper gives the
// task its 10 s, then ends everything: the children by SIGTERM, the task by
// its parent-death signal once the wrapper has exited.
TEST_P(FaultStubbornIt, NothingOutlivesTheWrapper) {
    attach_client();
    ASSERT_NO_FATAL_FAILURE(start_task_tree(200, "--ignore-term --sleep 300", 60));
    sleep_s(0.5);  // past --ignore-term

    ASSERT_TRUE(send_control(GetParam()));
    double sent = mono();
    int st = wait_wrapper(40);
    ASSERT_NE(st, -1) << "wrapper still running after " << GetParam() << "\n" << logs();
    EXPECT_EQ(exit_code(st), 0) << logs();
    EXPECT_GE(mono() - sent, 9) << "the task was not given its grace";
    EXPECT_TRUE(job_gone_within(3));
}

INSTANTIATE_TEST_SUITE_P(Fault, FaultStubbornIt, ::testing::Values("<quit/>", "<abort/>"),
                         [](const auto& info) {
                             return std::string(strstr(info.param, "quit") ? "Quit" : "Abort");
                         });

}  // namespace
}  // namespace wrapper_it
