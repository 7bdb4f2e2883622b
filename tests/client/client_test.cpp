// kalto_client's own behaviour: its command line, the slot it lays out, the
// init data it writes, its channel block, the meaning it gives to exit
// statuses, and what a scheduled suspend does to a running job.

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "api/app_init_data.h"
#include "api/filename.h"
#include "api/shmem.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tests/client/client_test_util.h"
#include "tools/client/channel_peer.h"
#include "tools/client/client_options.h"
#include "tools/client/exit_status.h"
#include "tools/client/progress.h"
#include "tools/client/slot_layout.h"
#include "tools/client/slot_lock.h"

using namespace client_test;

namespace {

// ---- command line -----------------------------------------------------------

TEST(ClientOptions, BadCommandLinesExitTwoWithOneLine) {
    TempDir tmp;
    // One directory holds a usable job.xml and the other none, so a case can pass a good job with
    // one bad argument, or no job at all.
    std::string job = tmp / "job", empty = tmp / "empty";
    make_job(job, "");
    std::filesystem::create_directories(empty);
    // Each row pairs the arguments with a fragment the error line must contain. Where a value is
    // refused, the fragment is mostly the option's name, so the wording can change while the
    // option at fault must still be named.
    struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--bogus", job}, "unknown option --bogus"},
        {{job, "--slot"}, "needs a value"},
        {{"--nthreads", "0", job}, "--nthreads"},
        {{"--nthreads", "2x", job}, "--nthreads"},
        {{"--suspend-at", "-1", job}, "--suspend-at"},
        {{"--quit-at", "inf", job}, "--quit-at"},
        {{"--fraction-done-start", "0.8", "--fraction-done-end", "0.2", job}, "above"},
        {{"--fraction-done-end", "1.5", job}, "--fraction-done-end"},
        {{"--sysv=1", job}, "takes no value"},
        {{}, "no job directory"},
        {{job, empty}, "more than one job directory"},
        {{empty}, "no job.xml in"},
        {{tmp / "missing"}, "does not exist"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        ClientProcess p(c.args, tmp.path());
        // A client that took the arguments and went on running would end here as -1 after 20
        // seconds, so a hang fails the case as well.
        EXPECT_EQ(p.wait(20), 2);
        std::string err = p.err();
        // An empty part is found in any line, so this counts the lines of standard error whatever
        // they hold: exactly one is wanted.
        EXPECT_EQ(count_lines_with(err, ""), 1) << err;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(err.rfind("kalto_client: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(p.out(), "");
    }
    // Nothing was laid out for any of them: no slot appeared beside the job.
    EXPECT_FALSE(exists(job + "/init_data.xml"));
}

TEST(ClientOptions, ValuesSchedulesAndPassedArguments) {
    // Both spellings of a value are mixed, "--name=value" and "--name value", and options follow
    // the job directory. After "--" the words belong to the application: jobdir2 would otherwise
    // be a second job directory, which is an error.
    const char* argv[] = {
        "kalto_client", "--quit-at=9", "--suspend-at", "2.5",    "jobdir",
        "--nthreads",   "4",           "--wss=1e6",    "--sysv", "--restart-after-quit",
        "--",           "--verbose",   "jobdir2"};
    client::ClientOptions opt;
    std::string error;
    ASSERT_TRUE(client::parse_client_options(13, argv, opt, error)) << error;
    EXPECT_EQ(opt.job_dir, "jobdir");
    EXPECT_EQ(opt.nthreads, 4);
    EXPECT_DOUBLE_EQ(opt.wss, 1e6);
    EXPECT_TRUE(opt.sysv);
    EXPECT_TRUE(opt.restart_after_quit);
    // The schedule keeps the order of the command line, not of time: the quit at 9 is entry 0
    // although the suspend at 2.5 comes due first.
    ASSERT_EQ(opt.schedule.size(), 2u);
    EXPECT_EQ(opt.schedule[0].action, client::ControlAction::QUIT);
    EXPECT_DOUBLE_EQ(opt.schedule[0].at, 9);
    EXPECT_EQ(opt.app_args, (std::vector<std::string>{"--verbose", "jobdir2"}));
}

TEST(ClientOptions, HelpNamesEveryOption) {
    TempDir tmp;
    ClientProcess p({"--help"}, tmp.path());
    ASSERT_EQ(p.wait(20), 0);
    std::string help = p.out();
    // The names come from the option parser's own list, so an option added there without a line of
    // help fails here. The two leading spaces tie the match to an indented entry.
    for (const std::string& name : client::client_option_names()) {
        EXPECT_NE(help.find("  " + name), std::string::npos) << name;
    }
    EXPECT_NE(help.find("usage: kalto_client"), std::string::npos);
}

// ---- slot layout and init data ----------------------------------------------

class ClientSlot : public ::testing::Test {
  protected:
    void SetUp() override {
        // The job sits one level deeper than the slot, so that "../escape.zip"
        // names a real file beside the job and a free place beside the slot.
        job_ = tmp_ / "jobs/job";
        // Creating the subdirectory creates its parents too, so the job directory exists before
        // the files below are written into it.
        std::filesystem::create_directories(job_ + "/subdir");
        // The two input archives test different rules: in.zip is a file of the job directory,
        // while ../escape.zip points out of it. The output archive out.zip has no file yet.
        write_file(job_ + "/job.xml",
                   "<job_desc>\n"
                   "  <unzip_input><zipfilename>in.zip</zipfilename>"
                   "<zipfilename>../escape.zip</zipfilename></unzip_input>\n"
                   "  <task><application>run.sh</application></task>\n"
                   "  <zip_output><zipfilename>out.zip</zipfilename></zip_output>\n"
                   "</job_desc>\n");
        write_file(job_ + "/run.sh", "#!/bin/sh\nexit 0\n", true);
        // The name has spaces and an ampersand, to show that such characters survive the way
        // through the slot. The length is given because the content holds a NUL byte: without it
        // the string would end after two bytes.
        write_file(job_ + "/data & more.bin", std::string("\x01\x02\x00\x03", 4));
        write_file(job_ + "/in.zip", "not really a zip");
        write_file(job_ + "/.hidden", "x");
        // A job file with the name of a file the client writes into the slot itself. It must not
        // be carried over.
        write_file(job_ + "/init_data.xml", "<app_init_data></app_init_data>");
        write_file(job_ + "/subdir/inner", "x");
        write_file(tmp_ / "jobs/escape.zip", "outside");
        // Tests that need other settings copy these options and change the copy.
        opt_.job_dir = job_;
        opt_.slot_dir = tmp_ / "slot";
        opt_.project_dir = tmp_ / "project";
    }

    TempDir tmp_;
    std::string job_;
    client::ClientOptions opt_;
};

TEST_F(ClientSlot, LinkFilesResolveToProjectCopies) {
    client::SlotLayout layout;
    std::string error;
    ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
    EXPECT_EQ(layout.archives.zip_output, "out.zip");
    // The comparison depends on order: the names are expected sorted by byte value, whatever order
    // the directory is read in.
    EXPECT_EQ(layout.linked, (std::vector<std::string>{"data & more.bin", "job.xml", "run.sh"}));
    // Being named as an input archive in job.xml is what sets in.zip apart from the linked files.
    EXPECT_EQ(layout.copied, (std::vector<std::string>{"in.zip"}));

    for (const std::string& name : layout.linked) {
        SCOPED_TRACE(name);
        std::string logical = layout.slot_dir + "/" + name;
        char physical[1024];
        // This is the lookup an application makes, from the logical name in the slot to the
        // physical path. The path and the content are then checked separately, since a right path
        // could still lead to a bad copy.
        ASSERT_EQ(kalto_resolve_filename(logical.c_str(), physical, sizeof physical), 0);
        EXPECT_EQ(std::string(physical), layout.project_dir + "/" + name);
        EXPECT_EQ(read_file(physical), read_file(job_ + "/" + name));
    }
    // The program keeps its execute permission in the project directory.
    EXPECT_EQ(access((layout.project_dir + "/run.sh").c_str(), X_OK), 0);
    // The input archive is a real file in the slot, not a link.
    EXPECT_EQ(read_file(layout.slot_dir + "/in.zip"), "not really a zip");

    // Left out: hidden names, directories, names the slot uses itself, and
    // names in job.xml that are not files of the job directory.
    EXPECT_FALSE(exists(layout.slot_dir + "/.hidden"));
    EXPECT_FALSE(exists(layout.slot_dir + "/subdir"));
    EXPECT_FALSE(exists(layout.slot_dir + "/init_data.xml"));
    // Seen from the slot, ../escape.zip is this path. A copy made by joining the name to the slot
    // directory without a check would land here.
    EXPECT_FALSE(exists(tmp_ / "escape.zip"));
    EXPECT_FALSE(exists(layout.project_dir + "/init_data.xml"));
    std::string notes;
    for (const std::string& n : layout.notes) notes += n + "\n";
    // Leaving out a directory or a reserved name has to be reported, so that the user can learn
    // why the application doesn't find it.
    EXPECT_NE(notes.find("subdir"), std::string::npos) << notes;
    EXPECT_NE(notes.find("init_data.xml"), std::string::npos) << notes;
}

TEST_F(ClientSlot, RefusesToLayOutOverTheJobItself) {
    std::string before = read_file(job_ + "/job.xml");
    // The first pass points the slot at the job directory, the second the project directory.
    for (int which = 0; which < 2; ++which) {
        // The path given ends in "/.", so it differs from job_ as text but names the same
        // directory. Comparing the strings alone would not catch it.
        client::ClientOptions opt = opt_;
        (which == 0 ? opt.slot_dir : opt.project_dir) = job_ + "/.";
        client::SlotLayout layout;
        std::string error;
        EXPECT_NE(client::prepare_slot(opt, true, layout, error), 0);
        EXPECT_NE(error.find("job directory"), std::string::npos) << error;
    }
    // Slot and project files carry the names of the job's files, so laying out here would
    // overwrite the originals. The refusal has to come before anything is written.
    EXPECT_EQ(read_file(job_ + "/job.xml"), before);
    EXPECT_EQ(access((job_ + "/run.sh").c_str(), X_OK), 0);
}

TEST_F(ClientSlot, InitDataReadsBackWithTheGivenValues) {
    client::SlotLayout layout;
    std::string error;
    ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
    // The values differ from each other, so two fields swapped in writing or reading would show.
    client::InitDataSettings s;
    s.client_pid = 4321;
    s.shm_key = 0x4b0001;
    s.nthreads = 3;
    s.checkpoint_period = 12.5;
    s.wu_cpu_time = 3.25;
    s.fraction_done_start = 0.25;
    s.fraction_done_end = 0.75;
    ASSERT_EQ(client::write_slot_init_data(layout, s, error), 0) << error;
    // No side file of this name may be left once the call has succeeded.
    EXPECT_FALSE(exists(layout.slot_dir + "/init_data.xml.new"));

    FILE* f = fopen((layout.slot_dir + "/init_data.xml").c_str(), "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA aid;
    // Cleared first, so that a field missing from the file can't pass with leftover memory.
    aid.clear();
    int rc = parse_init_data_file(f, aid);
    // Closed before the result is checked, because a failed ASSERT returns from the test at once.
    fclose(f);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(aid.project_dir, layout.project_dir.c_str());
    EXPECT_EQ(aid.client_pid, 4321);
    EXPECT_EQ(aid.shm_key, 0x4b0001);
    EXPECT_DOUBLE_EQ(aid.checkpoint_period, 12.5);
    EXPECT_DOUBLE_EQ(aid.wu_cpu_time, 3.25);
    EXPECT_DOUBLE_EQ(aid.fraction_done_start, 0.25);
    EXPECT_DOUBLE_EQ(aid.fraction_done_end, 0.75);
    // This is the thread count given above, 3, and not the machine's processor count, which is
    // checked separately below.
    EXPECT_DOUBLE_EQ(aid.ncpus, 3);
    EXPECT_STREQ(aid.app_name, "job");  // the job directory's name
    EXPECT_STREQ(aid.authenticator, "");
    // This machine's facts.
    EXPECT_EQ(aid.host_info.p_ncpus, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_GT(aid.host_info.m_nbytes, 0);
    EXPECT_GT(aid.host_info.d_total, 0);
    EXPECT_STREQ(aid.host_info.os_name, "Linux");
    EXPECT_NE(aid.host_info.os_version[0], '\0');
}

TEST_F(ClientSlot, SlotOfAnEarlierRunIsReusedAsItIs) {
    client::SlotLayout first, second;
    std::string error;
    ASSERT_EQ(client::prepare_slot(opt_, true, first, error), 0) << error;
    client::InitDataSettings s;
    // Written into the first run's init data, this is the figure the second layout must find again
    // as the CPU time already spent.
    s.wu_cpu_time = 7.5;
    ASSERT_EQ(client::write_slot_init_data(first, s, error), 0) << error;
    // The first run unpacked its archive and wrote a checkpoint.
    unlink((first.slot_dir + "/in.zip").c_str());
    write_file(first.slot_dir + "/wrapper_checkpoint.txt", "1 7.500000\n");

    client::ClientOptions again = opt_;
    // With no project directory given, the second call has to learn it from the slot. Falling back
    // to a new default would part the slot's links from their files.
    again.project_dir.clear();
    ASSERT_EQ(client::prepare_slot(again, true, second, error), 0) << error;
    EXPECT_TRUE(second.reused);
    EXPECT_EQ(second.project_dir, first.project_dir);
    EXPECT_DOUBLE_EQ(second.previous_wu_cpu_time, 7.5);
    // The job directory still has in.zip, so a layout that simply copied what is missing would
    // bring it back.
    EXPECT_FALSE(exists(first.slot_dir + "/in.zip"));  // not unpacked twice
    EXPECT_EQ(read_file(first.slot_dir + "/wrapper_checkpoint.txt"), "1 7.500000\n");
}

// ---- channel block ------------------------------------------------------------

TEST(ClientChannel, BlockIsOwnerAndGroupOnlyAndStartsEmpty) {
    TempDir tmp;
    // Both transports must give the same behaviour: a System V segment found by key, and a file
    // mapped from the slot.
    for (bool sysv : {false, true}) {
        SCOPED_TRACE(sysv ? "sysv" : "mmap");
        std::string slot = tmp / (sysv ? "s1" : "s2");
        std::filesystem::create_directories(slot);
        // Fills the file with non-zero bytes before the block is created, so the channels look
        // used unless create() clears them.
        if (!sysv) write_file(slot + "/kalto_mmap_file", std::string(8192, '\x01'));
        client::ChannelPeer peer;
        std::string error;
        ASSERT_EQ(peer.create(slot, sysv, error), 0) << error;
        ASSERT_NE(peer.block(), nullptr);
        if (sysv) {
            ASSERT_NE(peer.shm_key(), -1);
            struct shmid_ds ds;
            // A size of 0 and no creation flag make this a pure lookup: it fails if the segment
            // doesn't exist instead of making one.
            int id = shmget(peer.shm_key(), 0, 0);
            ASSERT_GE(id, 0);
            ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
            // The mask drops the status bits that the kernel keeps in the same field, leaving the
            // permissions.
            EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
        } else {
            EXPECT_EQ(peer.shm_key(), -1);
            struct stat st;
            ASSERT_EQ(stat((slot + "/kalto_mmap_file").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0660u);
        }
        // A stale block of an earlier run holds no message.
        std::string msg;
        EXPECT_FALSE(peer.take_status(msg));
        EXPECT_TRUE(peer.send_control("<suspend/>"));
        // The channel holds one message at a time. Nothing here reads the suspend, so the resume
        // must be refused rather than overwrite it.
        EXPECT_FALSE(peer.send_control("<resume/>"));  // still unread
    }
}

// Clients on one slot that create their System V blocks at the same moment
// each get a segment of their own, past one that already holds the slot's
// first key, which they leave alone.
TEST(ClientChannel, SystemVClientsAtOnceGetSegmentsOfTheirOwn) {
    TempDir tmp;
    // The collision depends on timing, so it is tried ten times, each with a new slot directory.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::string slot = tmp / ("s" + std::to_string(round));
        std::filesystem::create_directories(slot);
        // ftok() needs an existing path, which is why the slot directory is made first.
        key_t first = ftok(slot.c_str(), 'K');
        ASSERT_NE(first, -1);
        void* theirs = nullptr;
        bool taken = false;
        if (create_shmem_excl(static_cast<int>(first), 8192, 0, &theirs, taken) != 0) {
            // Some other program holds that key: it serves as theirs as well.
            ASSERT_TRUE(taken);
            ASSERT_EQ(attach_shmem(static_cast<int>(first), &theirs), 0);
        }
        // A pattern to recognise later: if either client took this segment for its own and cleared
        // it, these bytes would be gone.
        memset(theirs, 'T', 16);

        client::ChannelPeer a, b;
        std::string error_a, error_b;
        int rc_a = -1, rc_b = -1;
        // A starting gate: each thread counts itself in and spins until both are there, so the two
        // create() calls overlap as closely as possible. Without it the first thread could finish
        // before the second starts.
        std::atomic<int> ready{0};
        auto make = [&](client::ChannelPeer& peer, std::string& error, int& rc) {
            ready++;
            while (ready < 2) {
            }
            rc = peer.create(slot, true, error);
        };
        // A thread copies its arguments, so std::ref is needed for the peers, errors and results
        // of this round to be the ones filled in.
        std::thread ta(make, std::ref(a), std::ref(error_a), std::ref(rc_a));
        std::thread tb(make, std::ref(b), std::ref(error_b), std::ref(rc_b));
        ta.join();
        tb.join();
        ASSERT_EQ(rc_a, 0) << error_a;
        ASSERT_EQ(rc_b, 0) << error_b;
        EXPECT_NE(a.shm_key(), b.shm_key());
        EXPECT_NE(a.shm_key(), static_cast<int>(first));
        EXPECT_NE(b.shm_key(), static_cast<int>(first));
        EXPECT_NE(static_cast<void*>(a.block()), static_cast<void*>(b.block()));
        // Each has its block alone; the other program's is untouched.
        for (client::ChannelPeer* peer : {&a, &b}) {
            struct shmid_ds ds;
            ASSERT_EQ(shmctl(shmget(peer->shm_key(), 0, 0), IPC_STAT, &ds), 0);
            // Both peers are still attached in this process, so a segment they shared would show 2
            // here.
            EXPECT_EQ(ds.shm_nattch, 1u);
        }
        EXPECT_EQ(std::string(static_cast<char*>(theirs), 16), std::string(16, 'T'));
        detach_shmem(theirs);
        // The segment is removed only if this test created it. One that was there before belongs
        // to another program.
        if (!taken) destroy_shmem(static_cast<int>(first));
    }
}

// ---- slot lock ---------------------------------------------------------------

// The lock is seen when another process holds it, and asking takes nothing
// from the holder.
TEST(ClientSlotLock, SeenOnlyWhileAnotherProcessHoldsIt) {
    TempDir tmp;
    std::string slot = tmp / "slot", lockfile = slot + "/kalto_lockfile";
    std::filesystem::create_directories(slot);
    pid_t holder = -1;
    EXPECT_FALSE(client::slot_lock_holder(slot, holder)) << "no lock file";
    EXPECT_FALSE(exists(lockfile)) << "the test must not create it";
    write_file(lockfile, "");
    EXPECT_FALSE(client::slot_lock_holder(slot, holder)) << "nobody holds it";

    // The pipe tells the parent when the child has the lock. Asking before that could find the
    // lock still free.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lock is taken after the fork, in the child, so that to the test it is held by
        // another process.
        FILE_LOCK lock;
        char c = lock.lock(lockfile.c_str()) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        // Keeps the lock until the parent kills the child. The _exit() calls keep the child from
        // returning into the test runner and running further tests.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking for good.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');
    for (int i = 0; i < 3; ++i) {
        // Reset on each round, so that the process id has to be reported anew and can't be left
        // from the round before.
        holder = -1;
        EXPECT_TRUE(client::slot_lock_holder(slot, holder));
        EXPECT_EQ(holder, child);
    }
    // The holder still has it: a lock of our own can't be had meanwhile.
    FILE_LOCK mine;
    EXPECT_EQ(mine.lock(lockfile.c_str()), ERR_FCNTL);
    kill(child, SIGKILL);
    // The signal takes effect at some later moment. Reaping the child makes sure it has ended, and
    // its lock with it, before the next question.
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(client::slot_lock_holder(slot, holder)) << "the holder is gone";

    // A FIFO of that name is no lock file and is not waited on.
    unlink(lockfile.c_str());
    // Opening a FIFO for reading normally blocks until a writer comes, and there is none, so a
    // careless check would hang here.
    ASSERT_EQ(mkfifo(lockfile.c_str(), 0600), 0);
    EXPECT_FALSE(client::slot_lock_holder(slot, holder));
}

TEST(ClientChannel, StatusReportsFromTheApplication) {
    // The two CPU times are required and must be numbers; the fraction may be missing, which reads
    // as -1, and is limited to 1, so 7 becomes 1. In rows that must fail, the last two values
    // aren't used.
    struct {
        const char* text;
        bool ok;
        double cpu, fraction;
    } cases[] = {
        {"<current_cpu_time>1.5e+00</current_cpu_time>\n<checkpoint_cpu_time>1e0"
         "</checkpoint_cpu_time>\n<fraction_done>2.5e-01</fraction_done>\n",
         true, 1.5, 0.25},
        {"<current_cpu_time>2</current_cpu_time><checkpoint_cpu_time>1</checkpoint_cpu_time>", true,
         2, -1},
        {"<current_cpu_time>2</current_cpu_time><checkpoint_cpu_time>1</checkpoint_cpu_time>"
         "<fraction_done>7</fraction_done>",
         true, 2, 1},
        {"<current_cpu_time>nan</current_cpu_time><checkpoint_cpu_time>1</checkpoint_cpu_time>",
         false, 0, 0},
        {"<checkpoint_cpu_time>1</checkpoint_cpu_time>", false, 0, 0},
        {"<current_cpu_time></current_cpu_time><checkpoint_cpu_time>1</checkpoint_cpu_time>", false,
         0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        client::AppReport r;
        // A value no row contains: a good report has to replace it, and a refused one has to leave
        // it as it was.
        r.current_cpu_time = -5;
        EXPECT_EQ(client::parse_app_status(c.text, r), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(r.current_cpu_time, c.cpu);
            EXPECT_DOUBLE_EQ(r.fraction_done, c.fraction);
        } else {
            EXPECT_DOUBLE_EQ(r.current_cpu_time, -5);
        }
    }
}

// ---- exit statuses ------------------------------------------------------------

TEST(ClientExitStatus, MeaningOfEachOutcome) {
    using client::LastRequest;
    using client::OutcomeKind;
    // Builds a raw wait status as Linux lays it out: the exit code in the second byte and a zero
    // signal number below. In the last row of the table the bare SIGSEGV therefore means death by
    // that signal.
    auto exited = [](int code) { return code << 8; };
    // For exit status 0 the finish marker decides first, then a temporary exit, then the last
    // request. Another status speaks for itself: 194 is a runtime abort even when an abort was
    // requested. Library errors are negative numbers cut to one byte, so 148 is 148 - 256 = -108
    // and 144 is -112. The client passes the status on, or 128 plus the signal: 139 for SIGSEGV.
    struct {
        int wait_status;
        bool finish;
        bool temporary;
        LastRequest request;
        OutcomeKind kind;
        const char* says;
        int client_code;
    } cases[] = {
        {exited(0), true, false, LastRequest::NONE, OutcomeKind::FINISHED, "finished", 0},
        // The finish marker wins over a request sent too late to matter.
        {exited(0), true, false, LastRequest::QUIT, OutcomeKind::FINISHED, "finished", 0},
        {exited(0), false, true, LastRequest::NONE, OutcomeKind::TEMPORARY_EXIT,
         "restart in 300 s (busy)", 0},
        {exited(0), false, false, LastRequest::QUIT, OutcomeKind::QUIT, "quit", 0},
        {exited(0), false, false, LastRequest::ABORT, OutcomeKind::ABORTED, "abort", 0},
        {exited(0), false, false, LastRequest::HEARTBEAT_STOPPED, OutcomeKind::HEARTBEAT_LOST,
         "heartbeat", 0},
        {exited(0), false, false, LastRequest::NONE, OutcomeKind::ENDED_WITHOUT_FINISH,
         "without finishing", 0},
        {exited(1), false, false, LastRequest::NONE, OutcomeKind::JOB_ERROR, "could not run", 1},
        {exited(193), false, false, LastRequest::NONE, OutcomeKind::CRASHED, "fatal signal", 193},
        {exited(194), false, false, LastRequest::ABORT, OutcomeKind::RUNTIME_ABORT,
         "aborted by the runtime", 194},
        {exited(195), false, false, LastRequest::NONE, OutcomeKind::TASK_FAILED, "a task failed",
         195},
        {exited(148), false, false, LastRequest::NONE, OutcomeKind::ERROR_CODE,
         "error -108 (fopen() failed)", 148},
        {exited(144), false, false, LastRequest::NONE, OutcomeKind::ERROR_CODE, "error -112", 144},
        {exited(7), false, false, LastRequest::NONE, OutcomeKind::OTHER, "exit status 7", 7},
        {SIGSEGV, false, false, LastRequest::NONE, OutcomeKind::KILLED_BY_SIGNAL,
         "signal 11 (SIGSEGV)", 128 + SIGSEGV},
    };
    for (const auto& c : cases) {
        client::RunOutcome o;
        o.wait_status = c.wait_status;
        o.finish_called = c.finish;
        o.request = c.request;
        if (c.temporary) {
            // The text has the delay in seconds on the first line and the reason on the second.
            // Parsing it marks the outcome as a temporary exit.
            ASSERT_TRUE(client::parse_temporary_exit("300\nbusy\n", o));
        }
        std::string meaning = client::describe_outcome(o);
        SCOPED_TRACE(meaning);
        EXPECT_EQ(client::classify_outcome(o), c.kind);
        EXPECT_NE(meaning.find(c.says), std::string::npos);
        // Only the wait status goes in, so a quit, an abort and a plain finish with status 0 give
        // the same exit code.
        EXPECT_EQ(client::client_exit_code(c.wait_status), c.client_code);
    }
    client::RunOutcome bad;
    // A first line that is no number is refused, and the outcome must not be marked as temporary.
    EXPECT_FALSE(client::parse_temporary_exit("soon\n", bad));
    EXPECT_FALSE(bad.temporary_exit);
}

// ---- a scheduled suspend ----------------------------------------------------------

TEST(ClientRun, ScheduledSuspendStopsTheTaskAndTheProgressLineSaysSo) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    // The task leaves three files to observe: a fixed fraction of 0.5, its process id, and a tick
    // file that grows while it runs.
    make_job(job,
             "<task><application>it_task</application>"
             "<command_line>--frac progress.txt 0.5 --pidfile task.pid --tick ticks.txt"
             "</command_line>"
             "<fraction_done_filename>progress.txt</fraction_done_filename></task>\n");
    // The times leave six seconds suspended and four running again, with a progress line due about
    // every half second.
    ClientProcess p({"--slot", slot, "--project-dir", tmp / "project", "--suspend-at", "2",
                     "--resume-at", "8", "--quit-at", "12", "--progress-interval", "0.5", job},
                    tmp.path());

    ASSERT_TRUE(p.wait_for_output("sent <suspend/>", 20)) << p.out() << p.err();
    sleep_for(2.5);  // the wrapper acts on it at its next poll, within a second
    int task = atoi(read_file(slot + "/task.pid").c_str());
    // atoi() gives 0 for text without a number, so this stops the test before it asks about a
    // process that was not recorded.
    ASSERT_GT(task, 0);
    // T is the state the kernel shows for a process stopped by a signal. The unchanged tick file
    // confirms from the outside that no work is done.
    EXPECT_EQ(proc_state(task), 'T');
    std::string before = read_file(slot + "/ticks.txt");
    sleep_for(0.5);
    EXPECT_EQ(read_file(slot + "/ticks.txt"), before);

    ASSERT_TRUE(p.wait_for_output("sent <resume/>", 20)) << p.out();
    sleep_for(2.5);
    EXPECT_NE(proc_state(task), 'T');
    EXPECT_NE(read_file(slot + "/ticks.txt"), before);

    ASSERT_EQ(p.wait(60), 3) << p.out() << p.err();  // quit: resumable
    std::string out = p.out();
    // Progress lines between the suspend and the resume say so, and show the
    // task's fraction.
    size_t from = out.find("sent <suspend/>"), to = out.find("sent <resume/>");
    // A missing suspend line would make "from" the largest possible value, so this fails before
    // substr() could throw.
    ASSERT_LT(from, to);
    std::string during = out.substr(from, to - from);
    // About a dozen lines fit between the two messages, but two are enough: the first may be
    // printed before the fraction has reached the client, and a loaded machine prints fewer.
    EXPECT_GE(count_lines_with(during, "progress 50.0%"), 2) << during;
    // Equal counts mean that no progress line in this stretch shows another state.
    EXPECT_EQ(count_lines_with(during, "  suspended"), count_lines_with(during, "progress "))
        << during;
    EXPECT_NE(out.find("application ended: exit status 0: quit on request"), std::string::npos)
        << out;
    // Quitting has to take the task along, not just the wrapper above it.
    EXPECT_FALSE(process_alive(task));
}

TEST(ClientRun, InterruptAsksForQuitAndCancelsRestarts) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    // The task would sleep for a minute and no quit is scheduled, so an early end can come only
    // from the interrupt.
    make_job(job,
             "<task><application>it_task</application>"
             "<command_line>--pidfile task.pid --sleep 60</command_line></task>\n");
    ClientProcess p({"--slot", slot, "--project-dir", tmp / "project", "--restart-after-quit", job},
                    tmp.path());
    // The signal must arrive while the task runs. The wait is limited, so a job that doesn't start
    // fails the test instead of blocking it.
    double deadline = now() + 20;
    while (!exists(slot + "/task.pid") && now() < deadline) sleep_for(0.05);
    ASSERT_TRUE(exists(slot + "/task.pid")) << p.out() << p.err();
    kill(p.pid(), SIGINT);
    // 130 is 128 plus SIGINT. wait() gives the same number for a client killed outright by the
    // signal, so the output checks below are what show an orderly quit.
    ASSERT_EQ(p.wait(60), 130) << p.out() << p.err();
    std::string out = p.out();
    EXPECT_NE(out.find("interrupted: asking the application to quit"), std::string::npos) << out;
    EXPECT_NE(out.find("sent <quit/>"), std::string::npos) << out;
    EXPECT_NE(out.find("exit status 0: quit on request"), std::string::npos) << out;
    // The restart option alone would start the job again after a quit; an interrupt has to
    // override it.
    EXPECT_EQ(out.find("restarting"), std::string::npos) << out;
    EXPECT_FALSE(process_alive(atoi(read_file(slot + "/task.pid").c_str())));
}

TEST(ClientProgress, BarShowsFractionAndState) {
    client::ProgressState s;
    s.have_report = true;
    s.fraction = 0.5;
    s.cpu = 1.25;
    s.checkpoint_cpu = 1;
    // 3725 seconds are 3600 + 120 + 5, shown as 1:02:05. With ten cells, a fraction of 0.5 fills
    // five.
    s.elapsed = 3725;
    s.state = "suspended";
    EXPECT_EQ(client::progress_bar_line(s, 10),
              "[#####-----]  50.0%  cpu 1.25 s  checkpoint 1.00 s  elapsed 1:02:05  suspended");
    // The CPU times set above stay in the state, yet must be shown as "-": without a report they
    // mean nothing.
    s.have_report = false;
    s.fraction = -1;
    s.state = "starting";
    EXPECT_EQ(client::progress_plain_line(s),
              "progress -  cpu -  checkpoint -  elapsed 1:02:05  starting");
}

// After the terminal is narrowed, the bar drawn at the old width has wrapped
// onto several rows: the redraw goes up to its first row and clears from
// there, so no fragment of it stays on screen. At an unchanged width it
// only clears its own line.
TEST(ClientProgress, RedrawAfterANarrowerTerminalClearsTheWrappedRows) {
    struct Case {
        int before, after;
        const char* clear;  // what precedes the second bar
    };
    // The rows to go up follow from the old line's length. Drawn at 100 columns it has more than
    // 80 characters, so it takes three rows at 40 columns (up two) and two rows at 60 (up one).
    // When the terminal widens, the line still fits on its row.
    const Case cases[] = {{100, 100, "\r\033[K"},
                          {100, 40, "\r\033[2A\033[J"},
                          {100, 60, "\r\033[1A\033[J"},
                          {40, 100, "\r\033[K"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        char* buf = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&buf, &size);
        ASSERT_NE(out, nullptr);
        {
            // The display lives in this inner block so that it is gone before its stream is
            // closed.
            client::ProgressDisplay d(out, true, 5);
            client::ProgressState s;
            s.have_report = true;
            s.fraction = 0.25;
            s.state = "running";
            d.set_columns(c.before);
            d.update(s, 0);
            // Taken before the fraction changes, because this has to be the text that the first
            // update drew.
            std::string first = client::fitted_progress_line(s, c.before);
            // Guards the numbers in the table: a shorter line would wrap onto fewer rows and the
            // expected cursor moves would be wrong.
            ASSERT_GT(first.size(), c.before > 80 ? 80u : 30u);  // two or three rows at 40
            d.set_columns(c.after);
            s.fraction = 0.5;
            d.update(s, 1);
            // A memory stream sets its buffer and size only on a flush or close, so neither may be
            // read before this.
            fflush(out);
            std::string all(buf, size);
            EXPECT_EQ(all, "\r\033[K" + first + c.clear + client::fitted_progress_line(s, c.after))
                << all;
        }
        fclose(out);
        // The buffer belongs to the caller and may be freed only after the stream is closed, since
        // closing still writes to it.
        free(buf);
    }
}

}  // namespace
