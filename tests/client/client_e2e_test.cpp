// kalto_client as the client's stand-in for the real kalto_wrapper (and for
// a program of our own that links the runtime): suspend and resume, quit
// and restart, abort, and a temporary exit.

#include <gtest/gtest.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "tests/client/client_test_util.h"
#include "tools/client/slot_lock.h"

using namespace client_test;

namespace {

// An it_task element of job.xml with the given command line.
std::string task(const std::string& command_line, const std::string& extra = "") {
    // Both strings go into the XML as they stand, with no escaping, so a command line must hold no
    // "<" or "&". The extra text lands inside the task element after command_line, which is where
    // further child elements such as fraction_done_filename belong.
    return "<task><application>it_task</application><command_line>" + command_line +
           "</command_line>" + extra + "</task>\n";
}

// Pauses a two-task job between 0.5 s and 3 s and lets it run to its end. What happened is judged
// from two sources: the client's own output for messages and states, and the file "ev" in the
// slot, to which the tasks themselves add their events.
TEST(ClientE2E, SuspendAndResumeOverSystemVChannelsThenTheJobFinishes) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    make_job(job,
             task("--events ev --name a --start --write out_a.dat A --busy 1 --frac prog 1 --done",
                  "<fraction_done_filename>prog</fraction_done_filename>") +
                 task("--events ev --name b --start --write out_b.dat BB --done") +
                 "<zip_output><zipfilename>result.zip</zipfilename>"
                 "<filename>^out_</filename></zip_output>\n");
    // The suspend time has to fall while the job is still running, and the progress interval has
    // to be short against the 2.5 s pause: a report each 0.5 s leaves room for about five
    // "suspended" lines, of which the test asks for two.
    ClientProcess p({"--sysv", "--slot", slot, "--project-dir", tmp / "project", "--suspend-at",
                     "0.5", "--resume-at", "3", "--progress-interval", "0.5", job},
                    tmp.path());
    ASSERT_EQ(p.wait(90), 0) << p.out() << p.err();
    std::string out = p.out(), ev = read_file(slot + "/ev");
    EXPECT_NE(out.find("channels: System V segment"), std::string::npos) << out;
    // A missing suspend line makes from npos, the largest size_t, so ASSERT_LT stops the test
    // before substr could throw on it. The count below then covers just the text between the two
    // messages.
    size_t from = out.find("sent <suspend/>"), to = out.find("sent <resume/>");
    ASSERT_LT(from, to) << out;
    EXPECT_GE(count_lines_with(out.substr(from, to - from), "  suspended"), 2) << out;
    EXPECT_NE(out.find("progress 100.0%"), std::string::npos) << out;
    EXPECT_NE(out.find("application ended: exit status 0: finished"), std::string::npos) << out;
    EXPECT_NE(out.find("kalto_finish_called: written"), std::string::npos) << out;
    EXPECT_NE(out.find("output archive result.zip (2 files):"), std::string::npos) << out;
    EXPECT_NE(out.find("1  out_a.dat"), std::string::npos) << out;
    EXPECT_NE(out.find("2  out_b.dat"), std::string::npos) << out;
    // A single start of "a" shows that the pause held the running task and did not end it and run
    // it again.
    EXPECT_EQ(count_lines_with(ev, "start a"), 1) << ev;
    EXPECT_EQ(count_lines_with(ev, "done b"), 1) << ev;
    EXPECT_EQ(p.err(), "");
    // The segment goes with the client.
    size_t at = out.find("key 0x");
    ASSERT_NE(at, std::string::npos);
    // Adding 4 skips "key " and leaves the pointer at "0x"; strtol in base 16 accepts that prefix
    // and stops at the first character that is no hex digit. shmget with size 0 and no IPC_CREAT
    // merely looks the key up, so a negative result means the segment is gone.
    int key = static_cast<int>(strtol(out.c_str() + at + 4, nullptr, 16));
    EXPECT_LT(shmget(key, 0, 0), 0);
}

// A second client on a slot whose wrapper is running is refused at once,
// with or without --fresh, and changes nothing there; the running job goes
// on undisturbed and finishes.
TEST(ClientE2E, SecondClientOnABusySlotIsRefusedAtOnce) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    // The 4 s sleep keeps the wrapper, and with it the lock, alive while the three refused clients
    // run below.
    make_job(job, task("--events ev --name a --start --sleep 4 --done"));
    std::vector<std::string> args = {"--slot", slot, "--project-dir", tmp / "project", job};
    ClientProcess first(args, tmp.path());
    ASSERT_TRUE(first.wait_for_output("started ", 20)) << first.out() << first.err();
    pid_t holder = 0;
    // "started " in the output tells that the process was launched, not that it already has the
    // lock, so the holder is polled for up to 20 s. Going on earlier could let a second client in.
    double deadline = now() + 20;
    while (!client::slot_lock_holder(slot, holder) && now() < deadline) sleep_for(0.05);
    ASSERT_GT(holder, 0) << "the wrapper never took the lock";

    // What the layout writes, and every name in the slot.
    auto snapshot = [&] {
        // directory_iterator gives names in no fixed order; they are sorted because binary_search
        // below needs sorted input.
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(slot)) {
            out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> names = snapshot();
    std::string init_data = read_file(slot + "/init_data.xml");
    struct stat before;
    ASSERT_EQ(stat((slot + "/init_data.xml").c_str(), &before), 0);

    for (const char* extra : {"", "--fresh", "--sysv"}) {
        SCOPED_TRACE(extra);
        std::vector<std::string> again = args;
        // The empty string stands for a run with no extra option. The others go to the front,
        // before the job directory that ends the list.
        if (*extra) again.insert(again.begin(), extra);
        // Each attempt gets a directory of its own, "second", "second--fresh" or "second--sysv",
        // so that its output does not mix with that of the first client or of another attempt.
        std::string out_dir = tmp / (std::string("second") + extra);
        std::filesystem::create_directories(out_dir);
        ClientProcess second(again, out_dir);
        EXPECT_EQ(second.wait(10), 2);
        EXPECT_LT(second.seconds(), 5);
        // The whole text is compared, and the process id in it must be the one slot_lock_holder
        // returned, so any change of the client's wording has to be made here too.
        EXPECT_EQ(second.err(), "kalto_client: the slot " + slot + " is in use: process " +
                                    std::to_string(holder) +
                                    " holds its kalto_lockfile (an application is running "
                                    "there); nothing was started or changed\n");
        EXPECT_EQ(second.out(), "");
        // Nothing removed, nothing laid out again.
        std::vector<std::string> now_names = snapshot();
        // Checked in one direction: the old names must all still be there, while new ones are
        // allowed, since the running job may create files of its own meanwhile.
        for (const std::string& n : names) {
            EXPECT_TRUE(std::binary_search(now_names.begin(), now_names.end(), n)) << n;
        }
        struct stat after;
        ASSERT_EQ(stat((slot + "/init_data.xml").c_str(), &after), 0);
        // Inode and modification time catch what the content check cannot: a file replaced or
        // rewritten with the very same bytes.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(read_file(slot + "/init_data.xml"), init_data);
    }

    ASSERT_EQ(first.wait(60), 0) << first.out() << first.err();
    EXPECT_NE(first.out().find("exit status 0: finished"), std::string::npos) << first.out();
    // One start and one end of the task show that none of the refused clients made the first job
    // lose or repeat work.
    std::string ev = read_file(slot + "/ev");
    EXPECT_EQ(count_lines_with(ev, "start a"), 1) << ev;
    EXPECT_EQ(count_lines_with(ev, "done a"), 1) << ev;
    EXPECT_EQ(read_file(slot + "/stderr.txt").find("Can't acquire lockfile"), std::string::npos);
}

TEST(ClientE2E, QuitThenRestartResumesAtTheInterruptedTask) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    // The quit at 4 s is meant to hit task b: a has nothing to wait for and is over by then, while
    // b sleeps 6 s. Changing either time can move the quit into another task and break the counts
    // below.
    make_job(job, task("--events ev --name a --index 0 --start --done") +
                      task("--events ev --name b --index 1 --start --sleep 6 --done") +
                      task("--events ev --name c --index 2 --start --done"));
    ClientProcess p({"--slot", slot, "--project-dir", tmp / "project", "--quit-at", "4",
                     "--restart-after-quit", job},
                    tmp.path());
    ASSERT_EQ(p.wait(90), 0) << p.out() << p.err();
    std::string out = p.out(), ev = read_file(slot + "/ev");
    EXPECT_NE(out.find("exit status 0: quit on request"), std::string::npos) << out;
    EXPECT_NE(out.find("restarting the application in 1 s"), std::string::npos) << out;
    EXPECT_NE(out.find("exit status 0: finished"), std::string::npos) << out;
    EXPECT_EQ(count_lines_with(out, "started "), 2) << out;
    // The finished task is not run again; the interrupted one is.
    EXPECT_EQ(count_lines_with(ev, "start a"), 1) << ev;
    // Two starts but one end: the first run of b was cut off in its sleep, before "--done", and
    // the second went through.
    EXPECT_EQ(count_lines_with(ev, "start b"), 2) << ev;
    EXPECT_EQ(count_lines_with(ev, "done b"), 1) << ev;
    EXPECT_EQ(count_lines_with(ev, "start c"), 1) << ev;
    EXPECT_EQ(count_lines_with(ev, "rerun"), 0) << ev;
}

TEST(ClientE2E, AbortEndsTheJobWithoutFinishingOrRestarting) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    make_job(job, task("--pidfile task.pid --sleep 60"));
    // The restart option is given on purpose: an abort must not be taken for a quit, so no restart
    // may follow even though one was allowed.
    ClientProcess p({"--slot", slot, "--project-dir", tmp / "project", "--abort-at", "2",
                     "--restart-after-quit", job},
                    tmp.path());
    ASSERT_EQ(p.wait(60), 4) << p.out() << p.err();  // aborted on request
    // The task would sleep 60 s, so ending below 30 s shows that it was stopped and not waited
    // for.
    EXPECT_LT(p.seconds(), 30);
    std::string out = p.out();
    EXPECT_NE(out.find("sent <abort/>"), std::string::npos) << out;
    EXPECT_NE(out.find("exit status 0: ended on the abort request"), std::string::npos) << out;
    EXPECT_NE(out.find("kalto_finish_called: not written"), std::string::npos) << out;
    EXPECT_EQ(out.find("restarting"), std::string::npos) << out;
    EXPECT_FALSE(exists(slot + "/kalto_finish_called"));
    int pid = atoi(read_file(slot + "/task.pid").c_str());
    // atoi gives 0 for text without a number, and 0 is no process to ask about, so the test stops
    // here if the task never wrote its id.
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_alive(pid));
}

TEST(ClientE2E, TemporaryExitRestartsAfterTheDelayItNames) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    std::filesystem::create_directories(job);  // a program of our own needs no job.xml
    // What follows "--" is handed to the program; "extra arg" holds a space so that a split into
    // two arguments, or a lost one, can be noticed.
    ClientProcess p({"--app", bin("client_test_app"), "--slot", slot, "--project-dir",
                     tmp / "project", "--nthreads", "3", job, "--", "temporary_exit", "extra arg"},
                    tmp.path());
    ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
    std::string out = p.out();
    EXPECT_NE(out.find("exit status 0: asked for a restart in 2 s (come back later)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("restarting the application in 2 s"), std::string::npos) << out;
    EXPECT_NE(out.find("exit status 0: finished"), std::string::npos) << out;
    EXPECT_FALSE(exists(slot + "/kalto_temporary_exit"));  // the client took the request

    // The program adds one line to runs.txt for each start, beginning with the time, so two lines
    // mean the first run and one restart.
    std::vector<std::string> runs = lines_of(read_file(slot + "/runs.txt"));
    ASSERT_EQ(runs.size(), 2u);
    for (const std::string& r : runs) {
        // The client's own "--nthreads 3" has to come before the arguments given after "--", and
        // the restart has to pass the same list as the first start.
        EXPECT_NE(r.find(" --nthreads 3 temporary_exit extra arg"), std::string::npos) << r;
    }
    // atof reads the leading time and stops at the space after it. The gap between the two starts
    // must be at least the 2 s the program asked for.
    EXPECT_GE(atof(runs[1].c_str()) - atof(runs[0].c_str()), 2.0);
}

TEST(ClientE2E, TrickleUpAndUploadRequestAreAnswered) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    std::filesystem::create_directories(job);
    ClientProcess p({"--app", bin("client_test_app"), "--slot", slot, "--project-dir",
                     tmp / "project", job, "--", "trickle"},
                    tmp.path());
    ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
    std::string out = p.out();
    EXPECT_NE(out.find("trickle-up message, variety \"greeting\": hello up"), std::string::npos)
        << out;
    EXPECT_NE(out.find("upload request for result.dat: answered with status 0"), std::string::npos)
        << out;
    // The runtime read the answer after the client's notice on the
    // trickle-down channel.
    EXPECT_EQ(read_file(slot + "/upload_status.txt"), "0\n");
    // Both request files must be gone once handled; otherwise the same message or request could be
    // taken a second time.
    EXPECT_FALSE(exists(slot + "/trickle_up.xml"));
    EXPECT_FALSE(exists(slot + "/kalto_ufr_result.dat"));
    EXPECT_NE(out.find("exit status 0: finished"), std::string::npos) << out;
}

}  // namespace

// A program that talks to the client itself (the native example) under the
// client: it reports progress, checkpoints, is told to quit, is started
// again and continues from its own checkpoint to the end.
TEST(ClientE2E, NativeApplicationQuitsResumesFromItsCheckpointAndFinishes) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    std::filesystem::create_directories(job);
    // With a checkpoint period of 1 s and the quit at 3 s, the program has time to save its state
    // at least once before it is stopped, while 12 steps are enough to leave work for the second
    // run.
    ClientProcess p({"--slot", slot, "--project-dir", tmp / "project", "--app", bin("native_app"),
                     "--checkpoint-period", "1", "--quit-at", "3", "--restart-after-quit", job,
                     "--", "--steps", "12"},
                    tmp.path());
    ASSERT_EQ(p.wait(90), 0) << p.out() << p.err();
    std::string out = p.out();
    EXPECT_NE(out.find("exit status 0: quit on request"), std::string::npos) << out;
    EXPECT_NE(out.find("exit status 0: finished"), std::string::npos) << out;
    EXPECT_EQ(count_lines_with(out, "started "), 2) << out;
    EXPECT_NE(out.find("kalto_finish_called: written"), std::string::npos) << out;
    EXPECT_EQ(read_file(slot + "/native_app_state.txt"), "12\n");
    // The second run started from the checkpoint, not from step 0.
    std::string log = read_file(slot + "/stderr.txt");
    // The second pattern is the beginning of the first, so it counts every start: two in all, of
    // which one is at step 0, leaves exactly one start from a later step.
    EXPECT_EQ(count_lines_with(log, "native_app: starting at step 0 of 12"), 1) << log;
    EXPECT_EQ(count_lines_with(log, "native_app: starting at step "), 2) << log;
    EXPECT_NE(log.find("native_app: done"), std::string::npos) << log;
}
