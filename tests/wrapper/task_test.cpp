// Task processes: starting the program as the job describes it, watching it,
// reading the files it writes, stopping, resuming and ending it.

#include "wrapper/task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/wrapper/jobtask_fixture.h"
#include "wrapper/globals.h"
#include "wrapper/supervision.h"

using jobtask_test::read_file;
using jobtask_test::write_file;
using test_util::lines_of;
using test_util::proc_state;
using wrapper::TASK;

namespace {

const std::string kWorker = std::string(KALTO_HELPER_DIR) + "/it_task";

std::vector<std::string> with_prefix(const std::string& report, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(report)) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    }
    return out;
}

// Waits (up to 10 s) for a file to hold `n` lines; returns them as ids.
std::vector<int> wait_for_pids(const std::string& file, size_t n) {
    double deadline = dtime() + 10;
    std::vector<int> pids;
    while (dtime() < deadline) {
        pids.clear();
        for (const std::string& l : lines_of(read_file(file))) pids.push_back(atoi(l.c_str()));
        if (pids.size() >= n) break;
        usleep(10000);
    }
    return pids;
}

// Waits (up to 5 s) until the process is stopped (`stopped`) or not.
bool wait_state(int pid, bool stopped) {
    double deadline = dtime() + 5;
    while (dtime() < deadline) {
        char s = proc_state(pid);
        if ((s == 'T') == stopped) return true;
        usleep(10000);
    }
    return false;
}

// Waits (up to 10 s) for the task to end; returns its wait status, or -1.
int wait_task(TASK& t) {
    double deadline = dtime() + 10;
    int status = -1;
    while (dtime() < deadline) {
        if (t.poll(status)) return status;
        usleep(10000);
    }
    return -1;
}

class JobtaskTask : public jobtask_test::SlotTest {
  protected:
    // Runs `t` as the wrapper "wrapper <args...>" would; returns run()'s result.
    int run(TASK& t, std::vector<std::string> args = {}) {
        args.insert(args.begin(), "wrapper");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return t.run(static_cast<int>(args.size()), argv.data());
    }
};

TEST_F(JobtaskTask, CommandLineEnvironmentAndDirectory) {
    mkdir("sub", 0755);
    TASK t;
    t.application = kWorker;
    t.exec_dir = "sub";
    t.env_vars = {"A=1", "B=x y"};
    t.command_line = "-a \"two words\" 'x y' z --report out.txt";
    t.append_cmdline_args = true;
    ASSERT_EQ(run(t, {"--nthreads", "2", "-v"}), 0);
    EXPECT_GT(t.pid, 0);
    EXPECT_FALSE(t.suspended);
    ASSERT_EQ(wait_task(t), 0);
    EXPECT_EQ(t.command_line, "-a \"two words\" 'x y' z --report out.txt --nthreads 2 -v");

    // The report lands in exec_dir: the program ran there.
    std::string report = read_file("sub/out.txt");
    EXPECT_EQ(with_prefix(report, "arg="),
              (std::vector<std::string>{kWorker, "-a", "two words", "x y", "z", "--report",
                                        "out.txt", "--nthreads", "2", "-v"}));
    EXPECT_EQ(with_prefix(report, "cwd="), (std::vector<std::string>{dir + "/sub"}));
    EXPECT_EQ(with_prefix(report, "env="), (std::vector<std::string>{"A=1", "B=x y"}));
    EXPECT_EQ(with_prefix(report, "nice="),
              (std::vector<std::string>{std::to_string(LOW_PRIORITY_NICE)}));
}

TEST_F(JobtaskTask, ProgramPathRules) {
    setenv("JOBTASK_MARK", "inherited", 1);
    struct Case {
        const char* project_dir;
        std::string application;
    } cases[] = {
        // Text before the macro is dropped.
        {KALTO_HELPER_DIR, "ignored/$PROJECT_DIR/it_task"},
        // A logical name, resolved through its link file.
        {"", "worker_link"},
    };
    write_file("worker_link", "<soft_link>" + kWorker + "</soft_link>\n");
    for (const Case& c : cases) {
        snprintf(wrapper::aid.project_dir, sizeof wrapper::aid.project_dir, "%s", c.project_dir);
        TASK t;
        t.application = c.application;
        t.command_line = "--report report.txt";
        ASSERT_EQ(run(t), 0) << c.application;
        ASSERT_EQ(wait_task(t), 0) << c.application;
        std::string report = read_file("report.txt");
        std::vector<std::string> args = with_prefix(report, "arg=");
        ASSERT_FALSE(args.empty()) << c.application;
        EXPECT_EQ(args[0], kWorker);
        // Without setenv the wrapper's environment is passed on.
        std::vector<std::string> env = with_prefix(report, "env=");
        EXPECT_NE(std::find(env.begin(), env.end(), "JOBTASK_MARK=inherited"), env.end());
        unlink("report.txt");
    }
    unsetenv("JOBTASK_MARK");
}

// The program that was found is the one that runs, also when the child
// changes to exec_dir before executing a relative path.
TEST_F(JobtaskTask, RelativeProgramWithExecDir) {
    mkdir("sub", 0755);
    ASSERT_EQ(symlink(kWorker.c_str(), "prog"), 0);
    write_file("sub/prog", "#!/bin/sh\necho wrong > wrong.txt\n");
    chmod("sub/prog", 0755);
    TASK t;
    t.application = "prog";
    t.exec_dir = "sub";
    t.command_line = "--report report.txt";
    testing::internal::CaptureStderr();
    ASSERT_EQ(run(t), 0);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(wait_task(t), 0);
    EXPECT_FALSE(std::filesystem::exists("sub/wrong.txt"));
    std::vector<std::string> args = with_prefix(read_file("sub/report.txt"), "arg=");
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], dir + "/prog");
    EXPECT_NE(err.find(" wrapper: running " + dir + "/prog (--report report.txt)"),
              std::string::npos)
        << err;
}

TEST_F(JobtaskTask, MissingProgramIsNotStarted) {
    // The line after the missing program's says which name led where.
    mkdir("proj", 0755);
    mkdir("proj/bin", 0755);
    write_file("proj/bin/worker", "#!/bin/sh\n");
    write_file("link", "<soft_link>gone/prog</soft_link>\n");
    const std::string proj = dir + "/proj";
    struct Case {
        std::string application;
        std::string project_dir;
        std::string message;
    } cases[] = {
        {"no_such_program", "",
         "application no_such_program missing\n"
         "wrapper: task 4 (no_such_program): no program no_such_program in the directory " +
             dir + "\n"},
        // The empty name leaves a cryptic line; the next one says why.
        {"", "", "application  missing\nwrapper: task 4 has no <application>\n"},
        {"$PROJECT_DIR/bin/nope", proj,
         "application " + proj + "/bin/nope missing\n" +
             "wrapper: task 4 ($PROJECT_DIR/bin/nope): no program at " + proj +
             "/bin/nope (the project directory " + proj + " followed by /bin/nope)\n"},
        {"$PROJECT_DIR/bin/worker", "",
         "application /bin/worker missing\n"
         "wrapper: task 4 ($PROJECT_DIR/bin/worker): no program at /bin/worker (the client gave "
         "no project directory, so $PROJECT_DIR is empty)\n"},
        {"link", "",
         "application gone/prog missing\n"
         "wrapper: task 4 (link): the link file link names gone/prog, which does not exist in "
         "the directory " +
             dir + "\n"},
        // A job file named without $PROJECT_DIR: the line gives the fix.
        {"bin/worker", proj,
         "application bin/worker missing\n"
         "wrapper: task 4 (bin/worker): no program bin/worker in the directory " +
             dir + "; the project directory has " + proj +
             "/bin/worker: name it \"$PROJECT_DIR/bin/worker\" in <application>\n"},
    };
    for (const Case& c : cases) {
        snprintf(wrapper::aid.project_dir, sizeof wrapper::aid.project_dir, "%s",
                 c.project_dir.c_str());
        TASK t;
        t.number = 4;
        t.application = c.application;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(t), wrapper::TASK_PROGRAM_MISSING);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(t.pid, 0);
    }
}

TEST_F(JobtaskTask, RedirectionsAreTheWrappersNames) {
    mkdir("sub", 0755);
    write_file("in.txt", "from stdin\n");
    write_file("out_real.txt", "old\n");
    write_file("err.txt", "old err\n");
    // stdout through a link file.
    write_file("out_link", "<soft_link>out_real.txt</soft_link>\n");
    TASK t;
    t.application = kWorker;
    t.exec_dir = "sub";
    t.stdin_filename = "in.txt";
    t.stdout_filename = "out_link";
    t.stderr_filename = "err.txt";
    t.command_line = "--cat-stdin --say-stderr oops";
    ASSERT_EQ(run(t), 0);
    ASSERT_EQ(wait_task(t), 0);
    EXPECT_EQ(read_file("out_real.txt"), "old\nfrom stdin\n");
    EXPECT_EQ(read_file("err.txt"), "old err\noops\n");
    EXPECT_FALSE(std::filesystem::exists("sub/err.txt"));
}

// Each way a task ends, with the child's own line and the plain line that
// explains it (printed by the driver after the raw wait status).
TEST_F(JobtaskTask, WaitStatusOfEndedTasks) {
    write_file("plain_file", "not a program\n");
    chmod("plain_file", 0644);
    struct Case {
        const char* name;
        std::string application;
        std::string exec_dir;
        std::string stdin_filename;
        std::string command_line;
        int status;
        const char* message;
        std::string plain;  // after "wrapper: task 2 (<application>)"
    } cases[] = {
        {"exit code 3", kWorker, "", "", "--exit 3", 0x300, "", " exited with code 3"},
        {"killed by a signal", "/bin/sh", "", "", "-c 'ulimit -c 0; kill -SEGV $$'", SIGSEGV, "",
         " was killed by signal 11 (Segmentation fault)"},
        {"missing stdin", kWorker, "", "absent.txt", "", (ERR_FOPEN & 0xff) << 8,
         "Can't open absent.txt for stdin; exiting\n",
         " could not open its stdin absent.txt: No such file or directory"},
        {"missing exec_dir", kWorker, "nowhere", "", "", 0x100, "chdir() to nowhere failed\n",
         " could not enter its directory nowhere: No such file or directory"},
        {"not executable", dir + "/plain_file", "", "", "", (ERR_EXEC & 0xff) << 8,
         "execv() failed: Permission denied\n", " could not be executed: Permission denied"},
    };
    for (const Case& c : cases) {
        TASK t;
        t.number = 2;
        t.application = c.application;
        t.exec_dir = c.exec_dir;
        t.stdin_filename = c.stdin_filename;
        t.command_line = c.command_line;
        testing::internal::CaptureStderr();
        int r = run(t);
        int status = r == 0 ? wait_task(t) : -1;
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 0) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        EXPECT_NE(err.find(" wrapper: running " + c.application + " (" + c.command_line + ")\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(t.explain_end(status), "wrapper: task 2 (" + c.application + ")" + c.plain)
            << c.name;
    }
}

// A task whose confinement fails in the child (here: a rule set that is no
// rule set) never runs its program; the end line says why.
TEST_F(JobtaskTask, ConfinementThatCannotBeAppliedIsExplained) {
    wrapper::confinement.active = true;
    wrapper::confinement.ruleset.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(wrapper::confinement.ruleset.get(), 0);
    TASK t;
    t.number = 2;
    t.application = kWorker;
    t.command_line = "--touch ran";
    testing::internal::CaptureStderr();
    int r = run(t);
    int status = r == 0 ? wait_task(t) : -1;
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << err;
    EXPECT_EQ(status, 0x100) << err;
    EXPECT_NE(err.find("the confinement could not be applied: "), std::string::npos) << err;
    std::string line = t.explain_end(status);
    EXPECT_EQ(line.rfind("wrapper: task 2 (" + kWorker + ") could not be confined: ", 0), 0u)
        << line;
    EXPECT_FALSE(std::filesystem::exists("ran"));
}

TEST_F(JobtaskTask, LabelNamesTheKindNumberAndProgram) {
    TASK t;
    EXPECT_EQ(t.label(), "task");
    t.number = 3;
    EXPECT_EQ(t.label(), "task 3");
    t.application = "burn\x01";
    EXPECT_EQ(t.label(), "task 3 (burn?)");
    t.daemon = true;
    t.number = 1;
    EXPECT_EQ(t.label(), "daemon 1 (burn?)");
}

// Starts wrapper::daemons and gathers, as the driver's poll loop does
// (reaping, then report_daemon_ends), what is told of them until a daemon
// line shows or 10 s have passed; `more` gets what one more call tells.
std::string daemon_reports_after_start(std::string& more) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::start_daemons(1, nullptr), 0);
    std::string reported;
    double deadline = dtime() + 10;
    while (dtime() < deadline && reported.find("wrapper: daemon") == std::string::npos) {
        usleep(20000);
        wrapper::reap_job_children();
        wrapper::report_daemon_ends();
        reported += testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
    }
    wrapper::report_daemon_ends();  // nothing more to tell
    more = testing::internal::GetCapturedStderr();
    return reported;
}

// A daemon is never polled: its failed start is told while the job runs.
TEST_F(JobtaskTask, DaemonThatCannotBeExecutedIsReported) {
    write_file("plain_file", "not a program\n");
    chmod("plain_file", 0644);
    TASK d;
    d.number = 1;
    d.daemon = true;
    d.application = dir + "/plain_file";
    TASK ok;
    ok.number = 2;
    ok.daemon = true;
    ok.application = kWorker;
    ok.command_line = "--sleep 30";
    const std::string bad_application = d.application;
    wrapper::daemons.push_back(std::move(d));
    wrapper::daemons.push_back(std::move(ok));
    std::string more;
    std::string reported = daemon_reports_after_start(more);
    EXPECT_NE(reported.find("execv() failed: Permission denied\n"), std::string::npos) << reported;
    EXPECT_NE(reported.find("wrapper: daemon 1 (" + bad_application +
                            ") could not be executed: Permission denied\n"),
              std::string::npos)
        << reported;
    EXPECT_EQ(more, "");
    EXPECT_EQ(reported.find("daemon 2"), std::string::npos) << reported;
    wrapper::kill_daemons();
}

// A daemon that ends by itself while the job runs is told of once, with how
// it ended; one that the wrapper ends is not.
TEST_F(JobtaskTask, DaemonThatEndsByItselfIsReportedOnce) {
    TASK d;
    d.number = 1;
    d.daemon = true;
    d.application = kWorker;
    d.command_line = "--exit 3";
    TASK stays;
    stays.number = 2;
    stays.daemon = true;
    stays.application = kWorker;
    stays.command_line = "--sleep 30";
    wrapper::daemons.push_back(std::move(d));
    wrapper::daemons.push_back(std::move(stays));
    wrapper::start_supervision();
    std::string more;
    std::string reported = daemon_reports_after_start(more);
    EXPECT_NE(
        reported.find("wrapper: daemon 1 (" + kWorker + ") exited with code 3 while the job ran\n"),
        std::string::npos)
        << reported;
    EXPECT_EQ(more, "");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(wrapper::end_job_processes(5));
    wrapper::report_daemon_ends();
    std::string after_end = testing::internal::GetCapturedStderr();
    EXPECT_EQ(after_end.find("daemon 2"), std::string::npos) << after_end;
}

TEST_F(JobtaskTask, FailedWaitIsAFailure) {
    TASK never;
    int status = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(never.poll(status));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, wrapper::TASK_WAIT_FAILED_STATUS);

    // Someone else reaped the child: its status is lost.
    TASK t;
    t.application = kWorker;
    ASSERT_EQ(run(t), 0);
    int st;
    ASSERT_EQ(waitpid(t.pid, &st, 0), t.pid);
    ASSERT_EQ(st, 0);
    status = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(t.poll(status));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, wrapper::TASK_WAIT_FAILED_STATUS);
    EXPECT_NE(err.find("waitpid()"), std::string::npos) << err;
    EXPECT_EQ(t.explain_end(status),
              "wrapper: task (" + kWorker + ") could not be waited for: No child processes");
}

// Values that do not fit are refused before anything runs, never cut.
TEST_F(JobtaskTask, OverLongValuesAreRefused) {
    std::string words254, words255;
    for (int i = 0; i < 254; ++i) words254 += "w ";
    words255 = words254 + "LAST";
    struct Case {
        const char* name;
        std::string application;
        std::string command_line;
        std::vector<std::string> wrapper_args;
        int result;
        const char* message;
    } cases[] = {
        {"254 words", kWorker, words254, {}, 0, ""},
        {"255 words", kWorker, words255, {}, ERR_BUFFER_OVERFLOW, "has 255 words, over the limit"},
        {"long name",
         "/" + std::string(255, 'n'),
         "",
         {},
         ERR_BUFFER_OVERFLOW,
         "application name is 256 characters"},
        {"long line",
         kWorker,
         std::string(4000, 'x'),
         {std::string(95, 'y')},
         ERR_BUFFER_OVERFLOW,
         "is 4096 characters, over the limit of 4095"},
    };
    for (const Case& c : cases) {
        TASK t;
        t.application = c.application;
        t.command_line = c.command_line;
        t.append_cmdline_args = true;
        testing::internal::CaptureStderr();
        int r = run(t, c.wrapper_args);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.name;
        if (r == 0) {
            EXPECT_EQ(wait_task(t), 0) << c.name;
            continue;
        }
        EXPECT_EQ(t.pid, 0) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_LT(err.size(), 300u) << err;
    }
}

TEST_F(JobtaskTask, FractionDone) {
    struct Case {
        const char* name;
        std::string content;
        double expected;
    } cases[] = {
        {"last number", "0.3\n0.45\ngarbage\n", 0.45},
        {"clamped high", "1.7\n", 1.0},
        {"clamped low", "-0.5\n", 0.0},
        {"infinity", "inf\n", 1.0},
        {"nan passed over", "0.4\nnan\n", 0.4},
        {"partial last line", "0.5\n0.6", 0.6},
        {"empty", "", 0.0},
        {"junk only", "abc\n\n\xff\xfe\n", 0.0},
        {"only the last 32 bytes", "0.25\n" + std::string(40, '#') + "\n", 0.0},
        // The cut-off tail of a long line reads as a huge number.
        {"tail of a line", "0.2\n0." + std::string(35, '1') + "\n", 1.0},
        {"long line", std::string(1000, '9') + "\n0.125\n", 0.125},
    };
    TASK t;
    t.fraction_done_filename = "frac";
    EXPECT_EQ(t.fraction_done(), 0.0);  // no file
    for (const Case& c : cases) {
        write_file("frac", c.content);
        EXPECT_DOUBLE_EQ(t.fraction_done(), c.expected) << c.name;
    }
    TASK none;
    EXPECT_EQ(none.fraction_done(), 0.0);
}

// The file is the task's: a FIFO or a device must not block or feed the
// wrapper without end.
TEST_F(JobtaskTask, FractionDoneReadsOnlyRegularFiles) {
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", "zero"), 0);
    for (const char* name : {"fifo", "zero"}) {
        TASK t;
        t.fraction_done_filename = name;
        EXPECT_EQ(t.fraction_done(), 0.0) << name;
    }
}

TEST_F(JobtaskTask, RunDeletesAnOldFractionDoneFile) {
    write_file("frac", "0.9\n");
    TASK t;
    t.application = kWorker;
    t.fraction_done_filename = "frac";
    t.command_line = "--sleep 0";
    ASSERT_EQ(run(t), 0);
    EXPECT_FALSE(std::filesystem::exists("frac"));
    ASSERT_EQ(wait_task(t), 0);
}

TEST_F(JobtaskTask, HasCheckpointed) {
    auto set_mtime = [](time_t t) {
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "ckpt", ts, 0), 0);
    };
    TASK t;
    EXPECT_FALSE(t.has_checkpointed());  // no name
    t.checkpoint_filename = "ckpt";
    EXPECT_FALSE(t.has_checkpointed());  // no file yet
    EXPECT_TRUE(t.checkpoint_unseen);
    write_file("ckpt", "x");
    set_mtime(1000000);
    EXPECT_FALSE(t.has_checkpointed());  // first sighting only records
    EXPECT_FALSE(t.checkpoint_unseen);
    EXPECT_EQ(t.checkpoint_mtime, 1000000);
    EXPECT_FALSE(t.has_checkpointed());
    set_mtime(1000005);
    EXPECT_TRUE(t.has_checkpointed());
    EXPECT_FALSE(t.has_checkpointed());
    unlink("ckpt");
    EXPECT_FALSE(t.has_checkpointed());  // gone: nothing changes
    EXPECT_EQ(t.checkpoint_mtime, 1000005);
    write_file("ckpt", "x");
    set_mtime(1000005);
    EXPECT_FALSE(t.has_checkpointed());
    set_mtime(999999);  // any change of the time counts
    EXPECT_TRUE(t.has_checkpointed());
}

// A child that burns CPU and is then reaped drops out of the tree; the
// task's figure must not drop with it.
TEST_F(JobtaskTask, CpuTimeNeverDecreases) {
    TASK t;
    t.application = kWorker;
    t.command_line = "--busy-child 0.6 --sleep 1";
    ASSERT_EQ(run(t), 0);
    double last = 0;
    int status = -1;
    bool ended = false;
    double deadline = dtime() + 10;
    while (!ended && dtime() < deadline) {
        double c = t.cpu_time();
        EXPECT_GE(c, last);
        last = c;
        ended = t.poll(status);
        usleep(50000);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(status, 0);
    EXPECT_GT(last, 0.2);
    EXPECT_GE(t.final_cpu_time, t.current_cpu_time);
}

TEST_F(JobtaskTask, StopAndResumeReachTheTree) {
    for (bool multi : {true, false}) {
        SCOPED_TRACE(multi ? "multi_process" : "single process");
        unlink("pids");
        unlink("dpid");
        wrapper::reset_globals();
        TASK d;
        d.application = kWorker;
        d.command_line = "--pidfile dpid --sleep 30";
        wrapper::daemons.push_back(std::move(d));
        ASSERT_EQ(wrapper::start_daemons(1, nullptr), 0);
        TASK t;
        t.application = kWorker;
        t.multi_process = multi;
        t.command_line = "--pidfile pids --tree pids --sleep 30";
        ASSERT_EQ(run(t), 0);
        std::vector<int> pids = wait_for_pids("pids", 3);  // task, child, grandchild
        ASSERT_EQ(pids.size(), 3u);
        ASSERT_EQ(pids[0], t.pid);
        std::vector<int> dpid = wait_for_pids("dpid", 1);
        ASSERT_EQ(dpid.size(), 1u);
        pids.push_back(dpid[0]);

        t.stop();
        EXPECT_TRUE(t.suspended);
        EXPECT_TRUE(wait_state(t.pid, true));
        // The task's whole tree stops; the daemon only with multi_process.
        for (size_t i = 1; i + 1 < pids.size(); ++i) {
            EXPECT_TRUE(wait_state(pids[i], true)) << pids[i];
        }
        if (multi) {
            EXPECT_TRUE(wait_state(dpid[0], true));
        } else {
            usleep(100000);
            EXPECT_NE(proc_state(dpid[0]), 'T');
        }
        t.resume();
        EXPECT_FALSE(t.suspended);
        for (int p : pids) EXPECT_TRUE(wait_state(p, false)) << p;
        jobtask_test::end_all_descendants();
    }
}

TEST_F(JobtaskTask, KillEndsTheTaskAndTheDaemons) {
    TASK d;
    d.application = kWorker;
    d.command_line = "--sleep 30";
    wrapper::daemons.push_back(std::move(d));
    wrapper::daemons.push_back(TASK());  // never started: pid 0 is not signalled
    ASSERT_EQ(wrapper::daemons[0].run(1, nullptr), 0);
    TASK t;
    t.application = kWorker;
    t.command_line = "--sleep 30";
    ASSERT_EQ(run(t), 0);
    t.kill();
    // Gone: either reaped by the kill or waiting to be.
    for (int p : {static_cast<int>(t.pid), static_cast<int>(wrapper::daemons[0].pid)}) {
        int st;
        pid_t r = waitpid(p, &st, 0);
        EXPECT_TRUE(r == p || (r < 0 && errno == ECHILD)) << p;
        if (r == p) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
        }
    }
}

TEST_F(JobtaskTask, StartDaemonsStopsAtTheFirstFailure) {
    TASK ok;
    ok.application = kWorker;
    ok.command_line = "--pidfile d1 --sleep 30";
    TASK bad;
    bad.application = std::string(300, 'x');
    TASK later;
    later.application = kWorker;
    later.command_line = "--pidfile d3 --sleep 30";
    wrapper::daemons.push_back(std::move(ok));
    wrapper::daemons.push_back(std::move(bad));
    wrapper::daemons.push_back(std::move(later));
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::start_daemons(1, nullptr), ERR_BUFFER_OVERFLOW);
    testing::internal::GetCapturedStderr();
    EXPECT_GT(wrapper::daemons[0].pid, 0);
    EXPECT_EQ(wrapper::daemons[2].pid, 0);
    ASSERT_EQ(wait_for_pids("d1", 1).size(), 1u);
    wrapper::kill_daemons();
    int st;
    ASSERT_EQ(waitpid(wrapper::daemons[0].pid, &st, 0), wrapper::daemons[0].pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    EXPECT_FALSE(std::filesystem::exists("d3"));
}

// A wrapper that is killed must not leave its task running. A subreaper
// process stands in for init so that the orphaned task comes back to it and
// its end can be seen.
TEST_F(JobtaskTask, TaskDiesWithTheWrapper) {
    pid_t reaper = fork();
    ASSERT_GE(reaper, 0);
    if (reaper == 0) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        pid_t wrapper_pid = fork();
        if (wrapper_pid == 0) {
            // The stand-in wrapper: start the task, then wait to be killed.
            TASK t;
            t.application = kWorker;
            t.command_line = "--pidfile task_pid --ignore-term --sleep 30";
            char name[] = "wrapper";
            char* argv[] = {name, nullptr};
            if (t.run(1, argv) != 0) _exit(2);
            for (;;) pause();
        }
        std::vector<int> pids = wait_for_pids("task_pid", 1);
        if (pids.size() != 1) _exit(3);
        kill(wrapper_pid, SIGKILL);
        int st;
        if (waitpid(wrapper_pid, &st, 0) != wrapper_pid) _exit(4);
        // The task is reparented to us; it must end by SIGKILL promptly.
        double deadline = dtime() + 5;
        while (dtime() < deadline) {
            pid_t r = waitpid(pids[0], &st, WNOHANG);
            if (r == pids[0]) _exit(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL ? 0 : 5);
            usleep(10000);
        }
        kill(pids[0], SIGKILL);
        _exit(6);
    }
    int st;
    ASSERT_EQ(waitpid(reaper, &st, 0), reaper);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "2: run failed, 3: no pid file, 4: wait, 5: wrong signal, "
                                     "6: task outlived the wrapper";
    // Should the task have survived, it is not ours to reap any more.
    std::vector<int> pids = wait_for_pids("task_pid", 1);
    if (!pids.empty() && proc_state(pids[0]) != 0 && proc_state(pids[0]) != 'Z') {
        kill(pids[0], SIGKILL);
    }
}

}  // namespace
