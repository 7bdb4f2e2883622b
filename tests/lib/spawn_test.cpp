#include "lib/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "lib/error_numbers.h"
#include "tests/test_util.h"

namespace {

using test_util::read_file;
using test_util::write_file;

class SpawnTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(scratch_.made()); }

    std::string path(const std::string& name) const { return scratch_ / name; }

    // A plan for `program` with `args` after its name, its standard output
    // and error appended to out.txt and err.txt of the scratch directory.
    SpawnPlan plan_for(const std::string& program, const std::vector<std::string>& args = {}) {
        SpawnPlan p;
        p.path = program;
        p.args.push_back(program);
        p.args.insert(p.args.end(), args.begin(), args.end());
        p.redirects.push_back(
            SpawnRedirect::file(STDOUT_FILENO, path("out.txt"), O_WRONLY | O_CREAT | O_APPEND));
        p.redirects.push_back(
            SpawnRedirect::file(STDERR_FILENO, path("err.txt"), O_WRONLY | O_CREAT | O_APPEND));
        return p;
    }

    // Starts `p` and waits for its end; returns the wait status.
    static int run_to_end(const SpawnPlan& p, SpawnOutcome& outcome, SpawnReport& report) {
        SpawnedChild child;
        SpawnReport failure;
        EXPECT_EQ(spawn(p, child, failure), 0) << spawn_step_name(failure.step);
        outcome = spawn_wait_report(child.report, report);
        int status = -1;
        EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
        return status;
    }

    std::string status_line(const std::string& key) {
        for (const std::string& l : test_util::lines_of(read_file(path("out.txt")))) {
            if (l.compare(0, key.size() + 1, key + ":") == 0) return l;
        }
        return "";
    }

    test_util::ScratchDir scratch_{"kalto_spawn"};
};

int fail_with_eperm(void*) { return EPERM; }

// Each plan fails at its own step: the parent learns the step and the
// errno, and the child writes its line and ends with its status.
TEST_F(SpawnTest, FailedStepsAreReportedWithTheirErrno) {
    struct Case {
        const char* name;
        SpawnStep step;
        int error;
        int fd;
    } cases[] = {
        {"missing program", SpawnStep::EXEC, ENOENT, -1},
        {"missing directory", SpawnStep::DIRECTORY, ENOENT, -1},
        {"redirection refused", SpawnStep::REDIRECT, ENOENT, STDIN_FILENO},
        {"hook refuses", SpawnStep::RESTRICTION, EPERM, -1},
        {"bad signal", SpawnStep::SIGNALS, EINVAL, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path("err.txt").c_str());
        SpawnPlan p = plan_for("/bin/true");
        p.on_failure = {"start failed: ", true, 7};
        switch (c.step) {
            case SpawnStep::EXEC:
                p.path = path("no_such_program");
                break;
            case SpawnStep::DIRECTORY:
                p.directory = path("no_such_dir");
                break;
            case SpawnStep::REDIRECT: {
                SpawnRedirect in = SpawnRedirect::file(STDIN_FILENO, path("absent"), O_RDONLY);
                in.on_failure = SpawnFailureAction{"Can't open absent for stdin; exiting\n"};
                in.on_failure->exit_status = 3;
                p.redirects.push_back(in);
                break;
            }
            case SpawnStep::RESTRICTION:
                p.hook = fail_with_eperm;
                break;
            default:
                p.default_signals = {SIGKILL};  // its disposition can't be changed
                break;
        }
        SpawnOutcome outcome;
        SpawnReport report;
        int status = run_to_end(p, outcome, report);
        ASSERT_EQ(outcome, SpawnOutcome::FAILED);
        EXPECT_EQ(report.step, c.step) << spawn_step_name(report.step);
        EXPECT_EQ(report.error, c.error) << strerror(report.error);
        EXPECT_EQ(report.fd, c.fd);
        if (c.step == SpawnStep::REDIRECT) {
            EXPECT_EQ(test_util::exit_code(status), 3);
            EXPECT_EQ(read_file(path("err.txt")), "Can't open absent for stdin; exiting\n");
        } else if (c.step == SpawnStep::SIGNALS) {
            // Taken before the redirections: the line went to our own
            // standard error.
            EXPECT_EQ(test_util::exit_code(status), 7);
            EXPECT_EQ(read_file(path("err.txt")), "");
        } else {
            EXPECT_EQ(test_util::exit_code(status), 7);
            EXPECT_EQ(read_file(path("err.txt")),
                      std::string("start failed: ") + strerrordesc_np(c.error) + "\n");
        }
    }
}

// A step's own action wins over the plan's; the errno can be the status.
TEST_F(SpawnTest, StepActionsOverrideThePlansAction) {
    SpawnPlan p = plan_for(path("no_such_program"));
    p.directory = scratch_.path();
    p.on_failure = {"never\n", false, 9};
    p.on_directory_failure = SpawnFailureAction{"never either\n", false, 9};
    p.on_exec_failure = SpawnFailureAction{"execv() failed: ", true};
    p.on_exec_failure->exit_with_error = true;
    SpawnOutcome outcome;
    SpawnReport report;
    int status = run_to_end(p, outcome, report);
    EXPECT_EQ(outcome, SpawnOutcome::FAILED);
    EXPECT_EQ(test_util::exit_code(status), ENOENT);
    EXPECT_EQ(read_file(path("err.txt")), "execv() failed: No such file or directory\n");
}

// The program runs with the environment, directory, nice value, process
// group and signal state of its plan, whatever the caller's.
TEST_F(SpawnTest, ChildRunsAsPlanned) {
    mkdir(path("sub").c_str(), 0755);
    SpawnPlan env = plan_for("/usr/bin/env");
    env.environment = std::vector<std::string>{"A=1", "B=two words"};
    SpawnOutcome outcome;
    SpawnReport report;
    EXPECT_EQ(test_util::exit_code(run_to_end(env, outcome, report)), 0);
    EXPECT_EQ(outcome, SpawnOutcome::STARTED);
    EXPECT_EQ(read_file(path("out.txt")), "A=1\nB=two words\n");

    unlink(path("out.txt").c_str());
    SpawnPlan pwd = plan_for("/bin/pwd");
    pwd.directory = path("sub");
    EXPECT_EQ(test_util::exit_code(run_to_end(pwd, outcome, report)), 0);
    EXPECT_EQ(read_file(path("out.txt")), path("sub") + "\n");

    unlink(path("out.txt").c_str());
    SpawnPlan nice = plan_for("/usr/bin/nice");
    nice.nice = 19;
    EXPECT_EQ(test_util::exit_code(run_to_end(nice, outcome, report)), 0);
    EXPECT_EQ(read_file(path("out.txt")), "19\n");

    // The caller ignores SIGTERM and SIGPIPE and blocks SIGALRM; the plan
    // resets SIGTERM only, and the mask.
    unlink(path("out.txt").c_str());
    struct sigaction ign = {}, old_term, old_pipe;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ign, &old_term);
    sigaction(SIGPIPE, &ign, &old_pipe);
    sigset_t alrm, before;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &before);
    SpawnPlan status = plan_for("/bin/cat", {"/proc/self/status"});
    status.default_signals = {SIGTERM};
    int st = run_to_end(status, outcome, report);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    EXPECT_EQ(test_util::exit_code(st), 0);
    EXPECT_EQ(status_line("SigBlk"), "SigBlk:\t0000000000000000");
    unsigned long long ignored = std::stoull(status_line("SigIgn").substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGTERM - 1)), 0u);
    EXPECT_NE(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST_F(SpawnTest, ChildLeadsItsOwnProcessGroup) {
    SpawnPlan p = plan_for("/bin/sleep", {"30"});
    p.new_process_group = true;
    SpawnedChild child;
    SpawnReport failure;
    ASSERT_EQ(spawn(p, child, failure), 0);
    EXPECT_EQ(getpgid(child.pid), child.pid);
    SpawnReport report;
    EXPECT_EQ(spawn_wait_report(child.report, report), SpawnOutcome::STARTED);
    EXPECT_EQ(getpgid(child.pid), child.pid);
    kill(-child.pid, SIGKILL);
    int status;
    EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
}

// The parent-death signal is tied to the thread that started the child.
TEST_F(SpawnTest, ChildGetsItsSignalWhenTheStartingThreadEnds) {
    SpawnPlan p = plan_for("/bin/sleep", {"30"});
    p.parent_death_signal = SIGKILL;
    SpawnedChild child;
    std::thread starter([&] {
        SpawnReport failure, report;
        ASSERT_EQ(spawn(p, child, failure), 0);
        EXPECT_EQ(spawn_wait_report(child.report, report), SpawnOutcome::STARTED);
    });
    starter.join();
    ASSERT_GT(child.pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Only a descriptor the plan names reaches the program; with
// close_other_descriptors even one not marked close-on-exec stays behind.
TEST_F(SpawnTest, DescriptorsOfTheCaller) {
    write_file(path("in.txt"), "from a descriptor\n");
    FdGuard in(open(path("in.txt").c_str(), O_RDONLY | O_CLOEXEC));
    // Far above what the program opens itself; not close-on-exec.
    FdGuard null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    FdGuard leaked(fcntl(null_fd.get(), F_DUPFD, 100));
    ASSERT_GE(in.get(), 0);
    ASSERT_GE(leaked.get(), 0);

    SpawnPlan cat = plan_for("/bin/cat");
    cat.redirects.push_back(SpawnRedirect::descriptor(STDIN_FILENO, in.get()));
    SpawnOutcome outcome;
    SpawnReport report;
    EXPECT_EQ(test_util::exit_code(run_to_end(cat, outcome, report)), 0);
    EXPECT_EQ(read_file(path("out.txt")), "from a descriptor\n");

    std::string leaked_info = "/proc/self/fdinfo/" + std::to_string(leaked.get());
    for (bool close_others : {false, true}) {
        SpawnPlan look = plan_for("/bin/cat", {leaked_info});
        look.close_other_descriptors = close_others;
        int status = run_to_end(look, outcome, report);
        EXPECT_EQ(test_util::exit_code(status), close_others ? 1 : 0) << close_others;
    }
}

// The hook runs in the child after the redirections and the change of
// directory, before the program.
int write_marker_if_in_sub(void* context) {
    const char* marker = static_cast<const char*>(context);
    if (access("here", F_OK) != 0) return errno;
    write_all(STDOUT_FILENO, marker, strlen(marker));
    return 0;
}

TEST_F(SpawnTest, HookRunsAfterRedirectionsAndDirectory) {
    mkdir(path("sub").c_str(), 0755);
    write_file(path("sub/here"), "");
    SpawnPlan p = plan_for("/bin/echo", {"program"});
    p.directory = path("sub");
    static char marker[] = "hook\n";
    p.hook = write_marker_if_in_sub;
    p.hook_context = marker;
    SpawnOutcome outcome;
    SpawnReport report;
    EXPECT_EQ(test_util::exit_code(run_to_end(p, outcome, report)), 0);
    EXPECT_EQ(outcome, SpawnOutcome::STARTED);
    EXPECT_EQ(read_file(path("out.txt")), "hook\nprogram\n");
}

// A child that blocks in a step leaves its report pending; reading it
// never blocks the caller.
TEST_F(SpawnTest, ReportIsPendingWhileTheChildIsStarting) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    SpawnPlan p = plan_for("/bin/cat");
    p.redirects.push_back(SpawnRedirect::file(STDIN_FILENO, path("fifo"), O_RDONLY));
    SpawnedChild child;
    SpawnReport failure, report;
    ASSERT_EQ(spawn(p, child, failure), 0);
    usleep(50000);
    EXPECT_EQ(spawn_take_report(child.report, report), SpawnOutcome::PENDING);
    {
        FdGuard w(open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC));  // lets the open go on
        ASSERT_GE(w.get(), 0);
        ASSERT_TRUE(write_all(w.get(), "x\n", 2));
    }
    EXPECT_EQ(spawn_wait_report(child.report, report), SpawnOutcome::STARTED);
    EXPECT_EQ(spawn_take_report(child.report, report), SpawnOutcome::UNKNOWN);  // closed
    int status;
    EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_EQ(read_file(path("out.txt")), "x\n");
}

// A caller that drops the report does not change how the child ends.
TEST_F(SpawnTest, DroppedReportLeavesTheExitStatus) {
    SpawnPlan p = plan_for(path("no_such_program"));
    p.on_failure.exit_status = 5;
    SpawnedChild child;
    SpawnReport failure;
    ASSERT_EQ(spawn(p, child, failure), 0);
    child.report.reset();
    int status;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_EQ(test_util::exit_code(status), 5);
}

// No report pipe can be made when no descriptor is left: the start fails
// in the parent, or goes on without it when the plan allows that.
TEST_F(SpawnTest, NoReportPipe) {
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    std::vector<FdGuard> fill;
    struct rlimit low = old_limit;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
        FdGuard fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) break;
        fill.push_back(std::move(fd));
    }
    SpawnPlan p = plan_for("/bin/true");
    p.redirects.clear();  // opening them would fail too
    SpawnedChild child;
    SpawnReport failure;
    int strict = spawn(p, child, failure);
    p.start_without_report = true;
    SpawnReport failure2;
    int lenient = spawn(p, child, failure2);
    fill.clear();
    setrlimit(RLIMIT_NOFILE, &old_limit);
    EXPECT_EQ(strict, ERR_FORK);
    EXPECT_EQ(failure.step, SpawnStep::REPORT_PIPE);
    EXPECT_EQ(failure.error, EMFILE);
    ASSERT_EQ(lenient, 0);
    SpawnReport report;
    EXPECT_EQ(spawn_take_report(child.report, report), SpawnOutcome::UNKNOWN);
    int status;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_EQ(test_util::exit_code(status), 0);
}

}  // namespace
