// The wrapper's supervision of a job's processes, end to end: the real
// kalto_wrapper in a slot with a client peer on the mapped file. CPU time
// counted in full, nothing of the job left running, suspend reaching the
// whole tree, and tasks that follow each other without a pause.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/proc_control.h"
#include "lib/util.h"
#include "tests/integration/wrapper_slot.h"

namespace {

using namespace wrapper_it;

double children_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The own CPU seconds (its threads, not its children) of the ended but not
// yet reaped process `pid`.
double own_cpu_of_zombie(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> f;
    size_t p = close + 2;
    while (p < stat.size()) {
        size_t e = stat.find(' ', p);
        if (e == std::string::npos) e = stat.size();
        f.push_back(stat.substr(p, e - p));
        p = e + 1;
    }
    // f[0] is field 3 (state); utime and stime are fields 14 and 15.
    if (f.size() < 13) return -1;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class SupervisionIt : public WrapperSlot {
  protected:
    static std::string sup(const std::string& args, const std::string& extra = "") {
        return "<task>\n<application>" + helper("sup_tree") + "</application>\n<command_line>" +
               args + "</command_line>\n" + extra + "</task>\n";
    }

    // Runs the wrapper to its end; its exit code, with `true_cpu` the CPU
    // time of everything it started (the rusage of this process's reaped
    // children, less the wrapper's own threads).
    int run_measured(double& true_cpu, double timeout = 60) {
        double before = children_cpu();
        start_wrapper();
        siginfo_t info = {};
        double deadline = dtime() + timeout;
        while (waitid(P_PID, static_cast<id_t>(wrapper_pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid != wrapper_pid) {
            if (dtime() > deadline) return -1;
            usleep(10000);
        }
        double own = own_cpu_of_zombie(wrapper_pid);
        int st = wait_wrapper(5);
        true_cpu = children_cpu() - before - own;
        return st == -1 || !WIFEXITED(st) ? -1 : WEXITSTATUS(st);
    }

    // Every process below this one (a subreaper: whatever the wrapper left
    // is re-parented here).
    static std::vector<int> left_behind() {
        std::vector<int> pids;
        get_descendants(getpid(), pids);
        return pids;
    }
};

// The CPU figure the client sees last is the job's true CPU time.
TEST_F(SupervisionIt, ReportedCpuIsTheWholeJobs) {
    struct Case {
        const char* what;
        std::string job;
    } cases[] = {
        {"one busy process", sup("--busy 1.5")},
        {"a process that spends its time in the kernel", sup("--kernel 1.5")},
        {"short-lived workers, some orphaned", sup("--workers 8 0.2")},
        {"a busy daemon beside a sleeping task",
         sup("--pidfile daemon --spin", "<daemon/>\n") + sup("--wait-cpu daemon 1.2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        attach_client();
        write_job(c.job);
        double true_cpu = 0;
        ASSERT_EQ(run_measured(true_cpu), 0) << log();
        std::vector<Report> r = reports();
        ASSERT_FALSE(r.empty()) << log();
        EXPECT_GT(true_cpu, 1.0);
        EXPECT_NEAR(r.back().cpu, true_cpu, 0.02 * true_cpu + 0.02) << log();
        // The live figure never goes down.
        for (size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i].cpu, r[i - 1].cpu) << i;
    }
}

// A quit ends a tree that ignores SIGTERM, orphans included, within the
// grace, and leaves nothing of it.
TEST_F(SupervisionIt, QuitLeavesNothingOfTheJob) {
    attach_client();
    write_job(
        "<kill_grace>1</kill_grace>\n" +
        sup("--ignore-term --pidfile pids --orphans 2 pids --children 2 pids --sleep forever") +
        sup("--ignore-term --pidfile dpids --children 1 dpids --sleep forever", "<daemon/>\n"));
    start_wrapper();
    ASSERT_TRUE(eventually([&] { return pids_in(read("pids")).size() == 5; }, 20)) << log();
    ASSERT_TRUE(eventually([&] { return pids_in(read("dpids")).size() == 2; }, 20)) << log();
    std::vector<int> all = pids_in(read("pids"));
    for (int p : pids_in(read("dpids"))) all.push_back(p);
    ASSERT_TRUE(send_control("<quit/>"));
    int st = wait_wrapper(1 + 2 + 1);  // grace + 2 s, and the runtime's tick
    ASSERT_NE(st, -1) << log();
    EXPECT_EQ(exit_code(st), 0) << log();
    EXPECT_TRUE(left_behind().empty());
    for (int p : all) EXPECT_FALSE(process_alive(p)) << p;
    // The end, its grace and the SIGKILL after it are each told.
    std::string text = log();
    EXPECT_NE(text.find("wrapper: SIGKILL after the 1 s grace to 7 processes: "), std::string::npos)
        << text;
    EXPECT_NE(text.find("wrapper: ended 7 processes of the job: "), std::string::npos) << text;
    EXPECT_NE(text.find("of the 1 s grace, "), std::string::npos) << text;
}

// What the job burns during the grace of a quit still reaches the client in
// one last report; the checkpoint figure stays that of the last checkpoint.
TEST_F(SupervisionIt, QuitReportsTheCpuOfTheGrace) {
    attach_client();
    write_job("<kill_grace>2</kill_grace>\n" + sup("--ignore-term --pidfile pids --spin"));
    start_wrapper();
    ASSERT_TRUE(eventually([&] { return pids_in(read("pids")).size() == 1; }, 20)) << log();
    ASSERT_TRUE(eventually([&] { return !reports().empty(); }, 20)) << log();
    ASSERT_TRUE(send_control("<quit/>"));
    int st = wait_wrapper(2 + 4);
    ASSERT_NE(st, -1) << log();
    EXPECT_EQ(exit_code(st), 0) << log();
    // The CPU the end's line says the grace took.
    std::smatch m;
    std::string text = log();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("of the 2 s grace, ([0-9.]+) s CPU\\)")))
        << text;
    double grace_cpu = std::stod(m[1].str());
    EXPECT_GT(grace_cpu, 0.1) << text;
    // The peer takes the last report a moment after the wrapper is gone.
    EXPECT_TRUE(eventually(
        [&] {
            std::vector<Report> r = reports();
            return !r.empty() && r.back().cpu >= grace_cpu - 0.05;
        },
        5))
        << text;
    std::vector<Report> r = reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().checkpoint_cpu, 0) << text;
}

// At the normal end the daemons get SIGTERM and are waited for before the
// output is packed, so what they write then is in the archive.
TEST_F(SupervisionIt, DaemonsLastWordsArePacked) {
    write_job(
        "<zip_output><zipfilename>out.zip</zipfilename><filename>^out_</filename></zip_output>\n" +
        sup("--on-term out_bye.txt bye --sleep forever", "<daemon/>\n") + sup("--sleep 0.5"));
    ASSERT_EQ(run_wrapper(), 0) << log();
    EXPECT_EQ(archive_member(path("out.zip"), "out_bye.txt"), "bye") << log();
    EXPECT_TRUE(left_behind().empty());
}

// A failed task or a missing program ends the daemons and whatever the
// task left behind before the wrapper exits.
TEST_F(SupervisionIt, FailuresEndEverythingOfTheJob) {
    struct Case {
        const char* what;
        std::string task;
        int status;
    } cases[] = {
        {"a failed task", sup("--orphans 1 pids --exit 3"), 195},
        {"a missing program", "<task><application>no_such_program</application></task>\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        write_job(sup("--pidfile pids --sleep forever", "<daemon/>\n") + c.task);
        int code = run_wrapper();
        EXPECT_EQ(code, c.status) << log();
        for (int p : pids_in(read("pids"))) EXPECT_FALSE(process_alive(p)) << p;
        EXPECT_TRUE(left_behind().empty()) << log();
    }
}

// Without multi_process a suspend still stops the whole tree of a task run
// through a shell script.
TEST_F(SupervisionIt, SuspendStopsAShellScriptsWorkers) {
    attach_client();
    std::string tree = helper("sup_tree");
    write_file(path("run.sh"),
               "#!/bin/sh\n" + tree + " --pidfile workers --spin &\n" + tree +
                   " --pidfile workers --spin &\nwait\n",
               true);
    write_job("<kill_grace>1</kill_grace>\n<task><application>" + path("run.sh") +
              "</application></task>\n");
    start_wrapper();
    ASSERT_TRUE(eventually([&] { return pids_in(read("workers")).size() == 2; }, 20)) << log();
    std::vector<int> workers = pids_in(read("workers"));
    ASSERT_TRUE(send_control("<suspend/>"));
    for (int w : workers) {
        EXPECT_TRUE(eventually([&] { return proc_state(w) == 'T'; }, 5)) << w;
    }
    ASSERT_TRUE(send_control("<resume/>"));
    for (int w : workers) {
        EXPECT_TRUE(eventually([&] { return proc_state(w) != 'T'; }, 5)) << w;
    }
    ASSERT_TRUE(send_control("<quit/>"));
    EXPECT_EQ(exit_code(wait_wrapper(10)), 0) << log();
    EXPECT_TRUE(left_behind().empty());
}

// Tasks that end at once follow each other at once: twenty take a small
// part of the one second a poll used to sleep for each.
TEST_F(SupervisionIt, TasksFollowEachOtherWithoutPause) {
    std::string job;
    for (int i = 0; i < 20; ++i) job += sup("--pidfile ran");
    write_job(job);
    double start = dtime();
    ASSERT_EQ(run_wrapper(), 0) << log();
    // The runtime's finish pause is 2 s of it; a pause of up to a second
    // after each task would take about ten more. The margin is for a loaded
    // machine, where each start alone can take a few hundred milliseconds.
    EXPECT_LT(dtime() - start, 2.0 + 6.0);
    EXPECT_EQ(pids_in(read("ran")).size(), 20u);
}

}  // namespace
