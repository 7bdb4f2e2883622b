// What the real kalto_wrapper leaves in its slot at each stage of a job: the
// checkpoint line while a task runs and after it failed, the initial file
// list next to the input archives, and the status channel of a job with no
// tasks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/integration/wrapper_slot.h"
#include "zip/kalto_zip.h"

namespace wrapper_it {
namespace {

using DriverStateIt = WrapperSlot;

// "N CPU" of a checkpoint line; false unless both fields are there.
bool checkpoint_fields(const std::string& text, int& n, double& cpu) {
    return sscanf(text.c_str(), "%d %lf", &n, &cpu) == 2;
}

void set_old_mtime(const std::string& file) {
    struct timespec ts[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), ts, 0), 0) << file;
}

// A task that checkpoints while it runs: the line names the running task
// (a restart runs it again) and carries the job's CPU time so far, the
// earlier runs' share included, so that a restart loses none of it.
TEST_F(DriverStateIt, CheckpointOfARunningTaskNamesItAndCountsItsCpu) {
    write("wrapper_checkpoint.txt", "1 5.000000\n");
    // Seen at the first poll with an old time; the task's touch changes it.
    write("ck", "");
    set_old_mtime(path("ck"));
    write_job(task("--sleep 0") + task("--busy 0.6 --touch ck --sleep 3",
                                       "<checkpoint_filename>ck</checkpoint_filename>\n"));
    start_wrapper();
    ASSERT_TRUE(eventually([&] { return read("wrapper_checkpoint.txt") != "1 5.000000\n"; }, 20))
        << log();
    int n = -1;
    double cpu = -1;
    std::string line = read("wrapper_checkpoint.txt");
    ASSERT_TRUE(checkpoint_fields(line, n, cpu)) << line;
    EXPECT_EQ(n, 1) << line;
    EXPECT_GE(cpu, 5.0 + 0.5) << line;
    EXPECT_LT(cpu, 5.0 + 3) << line;

    int st = wait_wrapper(30);
    ASSERT_NE(st, -1) << log();
    EXPECT_EQ(exit_code(st), 0) << log();
    int n_end = -1;
    double cpu_end = -1;
    ASSERT_TRUE(checkpoint_fields(read("wrapper_checkpoint.txt"), n_end, cpu_end));
    EXPECT_EQ(n_end, 2);
    EXPECT_GE(cpu_end, cpu);
}

// A failed task leaves the last checkpoint as it was, and the daemons are
// ended by the wrapper's SIGTERM before it exits (not just by the SIGKILL
// that reaches them when their parent is gone).
TEST_F(DriverStateIt, FailedTaskKeepsTheCheckpointAndEndsTheDaemons) {
    write("wrapper_checkpoint.txt", "1 3.000000\n");
    write_job(task("--pidfile dpid --sleep 60", "<daemon/>\n") + task("--sleep 0") +
              task("--sleep 0.5 --exit 3"));
    start_wrapper();
    ASSERT_TRUE(eventually([&] { return !read("dpid").empty(); }, 20)) << log();
    int daemon_pid = std::stoi(read("dpid"));
    int st = wait_wrapper(30);
    ASSERT_NE(st, -1) << log();
    EXPECT_EQ(exit_code(st), 195) << log();
    EXPECT_NE(log().find("app exit status: 0x300\n"), std::string::npos) << log();
    EXPECT_EQ(read("wrapper_checkpoint.txt"), "1 3.000000\n");
    EXPECT_FALSE(has("kalto_finish_called"));

    // The wrapper ended the daemon and reaped it before it exited.
    EXPECT_FALSE(process_alive(daemon_pid));
}

const char* const kOutPattern =
    "<zip_output><zipfilename>out.zip</zipfilename><filename>^out_</filename></zip_output>\n";

// The input archive is unpacked before the initial file list is taken: its
// files are inputs, never packed as outputs.
TEST_F(DriverStateIt, UnpackedInputsAreOnTheInitialListAndStayOutOfTheArchive) {
    std::string src = base + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    write_file(src + "/out_in.dat", "input");
    std::vector<std::string> files = {src + "/out_in.dat"};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("in.zip"), &files), 0);
    write_job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
              std::string(kOutPattern) + task("--write out_a.dat A"));
    ASSERT_EQ(run_wrapper(), 0) << log();
    EXPECT_EQ(archive_members(path("out.zip")), std::vector<std::string>{"out_a.dat"});
    std::vector<std::string> initial = lines_of(read("initial_file_list"));
    EXPECT_NE(std::find(initial.begin(), initial.end(), "out_in.dat"), initial.end());
    EXPECT_EQ(std::find(initial.begin(), initial.end(), "in.zip"), initial.end());
}

// A checkpoint file that does not convert: a fresh start, but the list of
// the first run stands. Taken again, it would hold that run's outputs,
// which would then never be packed.
TEST_F(DriverStateIt, UnreadableCheckpointRestartsWithoutTakingTheListAgain) {
    const std::string list = "out_pre.dat\njob.xml\nwrapper_checkpoint.txt\n";
    write("wrapper_checkpoint.txt", "garbage\n");
    write("initial_file_list", list);
    write("out_pre.dat", "there before the job");
    write("out_a.dat", "left by the first run");
    write_job(std::string(kOutPattern) + task("--events ev --name t0 --start --write out_a.dat A") +
              task("--write out_b.dat B"));
    ASSERT_EQ(run_wrapper(), 0) << log();
    EXPECT_EQ(read("ev").substr(0, 9), "start t0 ");  // the first task ran again
    EXPECT_EQ(read("initial_file_list"), list);
    EXPECT_EQ(archive_members(path("out.zip")),
              (std::vector<std::string>{"out_a.dat", "out_b.dat"}));
    EXPECT_EQ(archive_member(path("out.zip"), "out_a.dat"), "A");
    EXPECT_EQ(read("wrapper_checkpoint.txt").substr(0, 2), "2 ");
}

// A job without tasks has no progress to tell: the client hears nothing
// on the status channel, whatever else runs.
TEST_F(DriverStateIt, JobWithoutTasksSendsNoStatusReport) {
    for (const char* body : {"",
                             "<task><application>IT</application><daemon/>"
                             "<command_line>--sleep 30</command_line></task>\n"}) {
        SCOPED_TRACE(*body ? "a daemon only" : "nothing");
        TearDown();
        SetUp();
        attach_client();
        std::string job = body;
        size_t at = job.find("IT");
        if (at != std::string::npos) job.replace(at, 2, helper("it_task"));
        write_job(job);
        ASSERT_EQ(run_wrapper(), 0) << log();
        EXPECT_TRUE(has("kalto_finish_called"));
        usleep(200000);  // the reader would have taken a report by now
        char buf[MSG_CHANNEL_MAX_TEXT + 1];
        EXPECT_FALSE(channels->app_status.get_msg(buf)) << buf;
        EXPECT_TRUE(status_messages().empty()) << status_messages().front();
    }
}

// After each cryptic line of the log, one plain line says which task and
// what went wrong, in words a packager reads without the sources.
TEST_F(DriverStateIt, PlainLinesFollowTheCrypticOnes) {
    struct Case {
        const char* what;
        const char* job;  // IT: the helper task, PROG: a file that is no program
        int status;
        const char* lines;  // in the log, in this order
    } cases[] = {
        {"exit code",
         "<task><application>IT</application></task>"
         "<task><application>IT</application><command_line>--exit 3</command_line></task>",
         195, "app exit status: 0x300\nwrapper: task 2 (IT) exited with code 3\n"},
        {"signal",
         "<task><application>/bin/sh</application>"
         "<command_line>-c 'ulimit -c 0; kill -SEGV $$'</command_line></task>",
         195,
         "app exit status: 0xb\nwrapper: task 1 (/bin/sh) was killed by signal 11 "
         "(Segmentation fault)\n"},
        {"exec", "<task><application>PROG</application></task>", 195,
         "execv() failed: Permission denied\napp exit status: 0x6c00\n"
         "wrapper: task 1 (PROG) could not be executed: Permission denied\n"},
        {"chdir", "<task><application>IT</application><exec_dir>nowhere</exec_dir></task>", 195,
         "chdir() to nowhere failed\napp exit status: 0x100\n"
         "wrapper: task 1 (IT) could not enter its directory nowhere: No such file or directory\n"},
        {"no application", "<task><daemon/></task>", 1,
         "application  missing\nwrapper: daemon 1 has no <application>\n"},
        {"pattern",
         "<zip_output><zipfilename>o.zip</zipfilename><filename>(</filename></zip_output>", 1,
         "re_comp_w() failed: -4\nwrapper: output pattern \"(\" does not compile: "},
        {"daemon not executable",
         "<task><application>PROG</application><daemon/></task>"
         "<task><application>IT</application><command_line>--sleep 1.5</command_line></task>",
         0, "wrapper: daemon 1 (PROG) could not be executed: Permission denied\n"},
        {"value that does not convert",
         "<task><application>IT</application><weight>heavy</weight></task>", 0,
         "wrapper: task 1 (IT): the value of <weight> does not convert; using 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        write("prog", "not a program\n");
        ASSERT_EQ(chmod(path("prog").c_str(), 0644), 0);
        auto fill = [&](const std::string& text) {
            return replace_all(replace_all(text, "IT", helper("it_task")), "PROG", path("prog"));
        };
        write_job(fill(c.job));
        EXPECT_EQ(run_wrapper(), c.status) << log();
        EXPECT_NE(log().find(fill(c.lines)), std::string::npos) << log();
    }
}

}  // namespace
}  // namespace wrapper_it
