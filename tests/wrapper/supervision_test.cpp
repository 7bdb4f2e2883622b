// The supervision's own promises that need no wrapper around them: the
// record an earlier run left is read as hostile input, and the job's CPU
// time without a process table.

#include "wrapper/supervision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "lib/procinfo.h"
#include "tests/wrapper/jobtask_fixture.h"
#include "wrapper/globals.h"

using jobtask_test::read_file;
using jobtask_test::write_file;

namespace {

class SupervisionUnit : public jobtask_test::SlotTest {};

// A child that sleeps until it is ended.
pid_t sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

unsigned long long start_of(pid_t pid) {
    PROCINFO pi;
    return procinfo_read(pid, pi) == 0 ? pi.start_time : 0;
}

std::string line(pid_t pid, unsigned long long start) {
    return std::to_string(pid) + " " + std::to_string(start) + "\n";
}

bool alive(pid_t pid) { return test_util::process_alive(pid); }

// Ends `pid` and tells whether it had been ended by SIGTERM before.
bool was_terminated(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

// A record naming process 1, the cleaning process itself, its parent, a
// process with a wrong start time and one started after the cleaning
// process, beside garbage, ends only the one process that is what the
// record says; the record is gone afterwards.
TEST_F(SupervisionUnit, EarlierRunsRecordEndsOnlyWhatItNames) {
    wrapper::kill_grace = 0.5;
    pid_t victim = sleeper();
    pid_t decoy = sleeper();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // The cleaning process, and its parent, which passes on how it ended.
    pid_t parent = fork();
    if (parent == 0) {
        pid_t cleaner = fork();
        if (cleaner == 0) {
            char c;
            if (read(go[0], &c, 1) != 1) _exit(3);
            int err = open("cleaner.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            wrapper::end_earlier_run_processes(wrapper::kill_grace);
            _exit(0);
        }
        int st = 0;
        waitpid(cleaner, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st));
    }
    ASSERT_GT(parent, 0);
    // Start times count in clock ticks: the late one starts ticks later.
    usleep(100000);
    pid_t late = sleeper();
    ASSERT_TRUE(test_util::eventually([&] { return start_of(late) != 0; }, 5));
    pid_t cleaner = 0;
    ASSERT_TRUE(test_util::eventually(
        [&] {
            ProcMap pm;
            if (procinfo_setup_tree(parent, pm) || pm[parent].children.empty()) return false;
            cleaner = pm[parent].children[0];
            return true;
        },
        5));
    write_file(wrapper::PROCESS_RECORD_FILE,
               line(1, start_of(1)) + line(cleaner, start_of(cleaner)) +
                   line(parent, start_of(parent)) + line(decoy, start_of(decoy) + 1) +
                   line(late, start_of(late)) + "garbage\n-5 3\n 7 7\n" +
                   line(victim, start_of(victim)) + std::string(5000, '9') + "\n" +
                   std::to_string(decoy));
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int st = 0;
    ASSERT_EQ(waitpid(parent, &st, 0), parent);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the cleaner or its parent was signalled";
    std::string said = read_file("cleaner.txt");
    EXPECT_NE(said.find("wrapper: 1 process of an earlier run of the wrapper was still running: " +
                        std::to_string(victim) + " ("),
              std::string::npos)
        << said;
    EXPECT_TRUE(was_terminated(victim));
    EXPECT_TRUE(alive(decoy));
    EXPECT_TRUE(alive(late));
    EXPECT_FALSE(was_terminated(decoy));
    EXPECT_FALSE(was_terminated(late));
    EXPECT_FALSE(test_util::exists(wrapper::PROCESS_RECORD_FILE));
    close(go[0]);
    close(go[1]);
}

// A record that is a FIFO does not block the start; one too long is read
// only up to its bound; either way one line says so.
TEST_F(SupervisionUnit, UnreadableOrHugeRecordsAreTold) {
    struct Case {
        const char* what;
        bool fifo;
        std::string text;
        std::string said;
    } cases[] = {
        {"FIFO", true, "", "can't read wrapper_processes.txt"},
        {"huge", false, std::string(wrapper::PROCESS_RECORD_MAX_BYTES + 10, '\n'),
         "wrapper_processes.txt is over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(wrapper::PROCESS_RECORD_FILE);
        if (c.fifo) {
            ASSERT_EQ(mkfifo(wrapper::PROCESS_RECORD_FILE, 0644), 0);
        } else {
            write_file(wrapper::PROCESS_RECORD_FILE, c.text);
        }
        testing::internal::CaptureStderr();
        wrapper::end_earlier_run_processes(wrapper::kill_grace);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
}

// Without a process table the job's CPU time is that of its ended
// processes, not 0.
TEST_F(SupervisionUnit, CpuWithoutAProcessTableComesFromReapedChildren) {
    double before = wrapper::job_cpu_time_at("/nonexistent/proc");
    pid_t child = fork();
    if (child == 0) {
        volatile unsigned long x = 0;
        while (clock() < CLOCKS_PER_SEC * 3 / 10) x = x + 1;
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    double after = wrapper::job_cpu_time_at("/nonexistent/proc");
    EXPECT_GT(after - before, 0.2);
    EXPECT_NEAR(after, reaped_children_cpu_time(), 0.01);
}

}  // namespace
