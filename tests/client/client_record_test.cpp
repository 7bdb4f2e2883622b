// How kalto_client reads what a run left: the wrapper's lines in stderr.txt
// turned into tasks and causes, its exit statuses, names shown as UTF-8,
// cut listings, the live line at any width, and the slot's layout of
// subdirectories, changed job files and the user's name.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>

#include "api/app_init_data.h"
#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "tests/client/client_test_util.h"
#include "tools/client/client_files.h"
#include "tools/client/exit_status.h"
#include "tools/client/job_outputs.h"
#include "tools/client/progress.h"
#include "tools/client/run_record.h"
#include "tools/client/slot_layout.h"

using namespace client_test;

namespace {

// ---- stderr.txt ---------------------------------------------------------------

TEST(ClientRecord, LineFormsOfTheWrapper) {
    // The prefix is a time, with or without a date, followed by the process id in parentheses.
    // Without a time nothing is cut: "my task (3): said" looks much like a prefix but is a task's
    // own text and must come back whole.
    EXPECT_EQ(client::strip_log_prefix("10:21:26 (13885): wrapper: running /p/x (a b)"),
              "wrapper: running /p/x (a b)");
    EXPECT_EQ(client::strip_log_prefix("2026-12-25 10:21:26 (7): called kalto_finish"),
              "called kalto_finish");
    EXPECT_EQ(client::strip_log_prefix("wrapper: starting"), "wrapper: starting");
    EXPECT_EQ(client::strip_log_prefix("my task (3): said"), "my task (3): said");

    // A cause has to begin with "wrapper: " and tell of a failure. The wrapper's routine lines are
    // left out, and so is a line that has the word further in, as a task may print anything.
    struct {
        const char* text;
        bool cause;
    } causes[] = {
        {"wrapper: task 2 (burn) exited with code 3", true},
        {"wrapper: input archive in.zip: member \"x\" refused: leads out", true},
        {"wrapper: starting", false},
        {"wrapper: running /p/burn (x)", false},
        {"app exit status: 0x300", false},
        {"a task's own wrapper: line", false},
    };
    for (const auto& c : causes) EXPECT_EQ(client::is_plain_cause(c.text), c.cause) << c.text;

    // A signal is reported with code -1 and its own number, an exit with signal 0. The task name
    // may itself hold parentheses, as in "a (b) c", so the parser cannot stop at the first closing
    // one. A missing or non-numeric number makes the line no task end at all.
    struct {
        const char* text;
        bool ok;
        int number, code, signal;
    } ends[] = {
        {"wrapper: task 2 (burn) exited with code 3", true, 2, 3, 0},
        {"wrapper: task 12 (a (b) c) was killed by signal 11 (Segmentation fault)", true, 12, -1,
         11},
        {"wrapper: task 2 (burn) could not be executed: Permission denied", false, 0, 0, 0},
        {"wrapper: task x (burn) exited with code 3", false, 0, 0, 0},
        {"wrapper: task 2 (burn) exited with code ", false, 0, 0, 0},
    };
    for (const auto& e : ends) {
        SCOPED_TRACE(e.text);
        int number = 0, code = 0, sig = 0;
        ASSERT_EQ(client::parse_task_end_line(e.text, number, code, sig), e.ok);
        // For a line that is refused the three outputs are not looked at, so the zeros in those
        // rows of the table are mere fillers.
        if (!e.ok) continue;
        EXPECT_EQ(number, e.number);
        EXPECT_EQ(code, e.code);
        EXPECT_EQ(sig, e.signal);
    }
}

// Two daemons and three tasks; the second run starts at the checkpoint's
// task and fails there.
TEST(ClientRecord, TasksAcrossRunsDaemonsLeftOut) {
    // The second field marks a daemon. Numbers count all entries from 1, daemons included, so here
    // a is 2, b is 4 and c is 5, the same numbers the wrapper prints in its messages.
    std::vector<client::JobTaskEntry> entries = {{"d1", true, "", ""},
                                                 {"a", false, "", ""},
                                                 {"d2", true, "", ""},
                                                 {"b", false, "", ""},
                                                 {"c", false, "", ""}};
    client::RunRecord rec(entries);
    // The run index counts from 0, while the run kept in a task's record counts from 1. The second
    // argument is the CPU time already on the clock when the run starts, and the third is the time
    // of day used for the records.
    rec.begin_run(0, 0, 100);
    rec.log_line("wrapper: starting", 100);
    rec.log_line("10:00:00 (9): wrapper: running /p/d1 ()", 100);
    rec.log_line("10:00:00 (9): wrapper: running /p/d2 ()", 100);
    rec.log_line("10:00:00 (9): wrapper: running /p/a (x y)", 101);
    // The first value is the CPU time so far, the second the CPU time at the last checkpoint. A
    // checkpoint is counted when the second one rises: it goes from 0 to 1.0 on the next report
    // and then stays there, which gives the one checkpoint expected at the end.
    rec.report(0.5, 0);
    rec.report(1.0, 1.0);  // a checkpoint
    // The log has no line for a task that ended well. The start of b is what closes a, with exit
    // code 0, end time 103 and the CPU time of the last report, 1.0 - 0 = 1.0.
    rec.log_line("10:00:02 (9): wrapper: running /p/b ()", 103);
    rec.report(1.5, 1.0);
    client::RunOutcome quit;
    // The request explains why b has no result: it is recorded as stopped with exit code -1, not
    // as failed, and its CPU time is 1.5 - 1.0 = 0.5.
    quit.request = client::LastRequest::QUIT;
    rec.end_run(quit, 104);

    // The second run starts at 1.0, the checkpoint's value, and not at the 1.5 last reported,
    // because the work after the checkpoint is done again. Task b then gets 1.75 - 1.0 = 0.75.
    rec.begin_run(1, 1.0, 110);
    rec.log_line("wrapper: starting", 110);
    rec.log_line("10:00:10 (10): wrapper: running /p/d1 ()", 110);
    rec.log_line("10:00:10 (10): wrapper: running /p/d2 ()", 110);
    rec.log_line("10:00:10 (10): wrapper: running /p/b ()", 111);
    rec.report(1.75, 1.0);
    rec.log_line("app exit status: 0x100", 112);
    rec.log_line("10:00:12 (10): wrapper: task 4 (b) exited with code 1", 112);
    client::RunOutcome failed;
    // This is the form wait() gives: the exit code sits in the second byte, and a low byte of zero
    // means a normal exit.
    failed.wait_status = 195 << 8;
    rec.end_run(failed, 112);

    const std::vector<client::TaskRecord>& t = rec.tasks();
    // Three records: a, the interrupted b and the b of the second run. The daemons have none
    // although they were started in both runs, and c has none as it was never reached.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].number, 2);  // "a" is job.xml's second task element
    EXPECT_EQ(t[0].command_line, "x y");
    EXPECT_EQ(t[0].exit_code, 0);
    EXPECT_DOUBLE_EQ(t[0].cpu(), 1.0);
    EXPECT_DOUBLE_EQ(t[0].end, 103);
    EXPECT_EQ(t[1].number, 4);
    EXPECT_TRUE(t[1].stopped);
    EXPECT_EQ(t[1].exit_code, -1);
    EXPECT_DOUBLE_EQ(t[1].cpu(), 0.5);
    EXPECT_EQ(t[2].number, 4);
    EXPECT_EQ(t[2].run, 2);
    EXPECT_EQ(t[2].exit_code, 1);
    EXPECT_DOUBLE_EQ(t[2].cpu(), 0.75);
    // Causes lose the time prefix but keep "wrapper: "; known_end drops that word too. The "app
    // exit status" line just before the failure must not show up among the causes.
    EXPECT_EQ(rec.causes(), std::vector<std::string>{"wrapper: task 4 (b) exited with code 1"});
    EXPECT_EQ(rec.checkpoints_seen(), 1);
    EXPECT_EQ(rec.known_end(), "task 4 (b) exited with code 1");
}

TEST(ClientRecord, FollowerHandsOutWholeLinesOnceAndRereadsARotatedFile) {
    TempDir tmp;
    std::string path = tmp / "stderr.txt";
    write_file(path, "old line\n");
    client::LogFollower log(path);
    // Without this step "old line", which stands for the log of an earlier run, would be handed
    // out as new.
    log.skip_to_end();
    FILE* f = fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    // The second line is left without its newline, so take_lines must hold "tw" back and join it
    // with the "o" written later. fflush is needed because the text would otherwise still sit in
    // the stream's buffer and not in the file.
    fputs("one\ntw", f);
    fflush(f);
    EXPECT_EQ(log.take_lines(), std::vector<std::string>{"one"});
    fputs("o\n", f);
    fclose(f);
    EXPECT_EQ(log.take_lines(), std::vector<std::string>{"two"});
    EXPECT_EQ(log.take_lines(), std::vector<std::string>{});
    // The follower had read 17 bytes (9 + 4 + 4) and the file now has 4. Being shorter than the
    // position reached is the sign that it was begun anew, so reading has to start from the top
    // again.
    write_file(path, "new\n");
    EXPECT_EQ(log.take_lines(), std::vector<std::string>{"new"});
    write_file(path, "1\n2\n3\n");
    EXPECT_EQ(client::last_lines(path, 2), (std::vector<std::string>{"2", "3"}));
}

// ---- exit statuses ---------------------------------------------------------------

TEST(ClientExitStatus, DistinctStatusForEachWayARunEnds) {
    using client::LastRequest;
    // Builds a wait status for a normal exit. The rows for signals use the bare signal number,
    // since wait() puts it in the low bits.
    auto exited = [](int code) { return code << 8; };
    struct {
        const char* label;
        int wait_status;
        bool finish, known;
        LastRequest request;
        int user_signal;
        bool killed;
        int status;
    } cases[] = {
        {"finished", exited(0), true, true, LastRequest::NONE, 0, false, 0},
        {"finished despite Ctrl-C", exited(0), true, true, LastRequest::QUIT, SIGINT, false, 0},
        {"quit", exited(0), false, true, LastRequest::QUIT, 0, false, 3},
        {"heartbeat lost", exited(0), false, true, LastRequest::HEARTBEAT_STOPPED, 0, false, 3},
        {"abort", exited(0), false, true, LastRequest::ABORT, 0, false, 4},
        {"no finish marker", exited(0), false, true, LastRequest::NONE, 0, false, 5},
        {"wait failed", exited(0), false, false, LastRequest::NONE, 0, false, 6},
        {"Ctrl-C", exited(0), false, true, LastRequest::QUIT, SIGINT, false, 130},
        {"SIGTERM", exited(0), false, true, LastRequest::QUIT, SIGTERM, false, 143},
        {"third Ctrl-C kills", SIGKILL, false, true, LastRequest::ABORT, SIGINT, true, 130},
        {"task failed", exited(195), false, true, LastRequest::NONE, 0, false, 195},
        {"failed despite Ctrl-C", exited(195), false, true, LastRequest::QUIT, SIGINT, false, 195},
        {"job error", exited(1), false, true, LastRequest::NONE, 0, false, 1},
        {"crashed", SIGSEGV, false, true, LastRequest::NONE, 0, false, 128 + SIGSEGV},
    };
    // The rows fix an order of precedence. A non-zero exit code is passed on even after Ctrl-C,
    // and a finished run gives 0 whatever was requested. After that a user's signal gives 128 plus
    // its number, 130 for SIGINT (2) and 143 for SIGTERM (15), ahead of the 3 and 4 that stand for
    // a plain quit or abort.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        client::RunOutcome o;
        o.wait_status = c.wait_status;
        o.finish_called = c.finish;
        o.status_known = c.known;
        o.request = c.request;
        EXPECT_EQ(client::run_exit_status(o, c.user_signal, c.killed), c.status);
    }
    // The table in --help and the README names each of them.
    std::string table = client::exit_status_table();
    // The blanks around the codes matter: a bare "3" or "0" would already be found inside "130".
    for (const char* code : {"  0 ", "  2 ", "  3 ", "  4 ", "  5 ", "  6 ", "  130 ", "other"}) {
        EXPECT_NE(table.find(code), std::string::npos) << code;
    }
    std::string readme = read_file(std::string(KALTO_SOURCE_DIR) + "/README.md");
    // The README must hold the table word for word, so a change to exit_status_table needs the
    // same change there.
    EXPECT_NE(readme.find(table), std::string::npos) << "README.md lacks the exit status table";
}

// ---- what is printed --------------------------------------------------------------

TEST(ClientPrint, NamesAsUtf8AndListingsCut) {
    // Each refused byte becomes one question mark, not each character: the overlong form gives
    // two, the surrogate three. The C1 control is well-formed UTF-8 and is replaced all the same,
    // as are the bell and the tab, because a terminal could act on them.
    struct {
        std::string in, out;
    } names[] = {
        {"r\xc3\xa9sultat.dat", "r\xc3\xa9sultat.dat"},  // é
        {"\xe2\x82\xac and \xf0\x9f\x98\x80", "\xe2\x82\xac and \xf0\x9f\x98\x80"},
        {"r\xe9sultat", "r?sultat"},  // Latin-1, not UTF-8
        {"\xc0\xaf", "??"},           // overlong "/"
        {"\xed\xa0\x80", "???"},      // a surrogate
        {"\xc2\x9b", "??"},           // C1 control
        {"bell\x07\ttab", "bell??tab"},
    };
    // The limit tried below counts bytes and leaves out the dots: "ab" takes 2 and the accented
    // letter 2 more, which passes 3, so the letter is dropped whole instead of being cut in half.
    for (const auto& n : names) EXPECT_EQ(client::printable(n.in), n.out) << n.in;
    // Cut at a character boundary.
    EXPECT_EQ(client::printable("ab\xc3\xa9", 3), "ab...");
    EXPECT_EQ(with_thousands(4983), "4,983");
    EXPECT_EQ(with_thousands(1234567), "1,234,567");
    EXPECT_EQ(with_thousands(999), "999");

    client::JobOutputs o;
    o.state = client::JobOutputs::ARCHIVE_LISTED;
    o.archive = "out.zip";
    // Far more files than are shown, and more than 999 so that the thousands separator appears in
    // the header and in the last line.
    for (int i = 0; i < 5003; ++i) o.files.push_back({"f" + std::to_string(i), 1});
    o.files[0].name = "r\xc3\xa9sultat";
    TempDir tmp;
    FILE* f = fopen((tmp / "listing").c_str(), "w");
    ASSERT_NE(f, nullptr);
    client::print_job_outputs(f, o);
    // Closing the stream writes out its buffer; reading the file before that could find it empty
    // or cut short.
    fclose(f);
    std::vector<std::string> lines = lines_of(read_file(tmp / "listing"));
    // One header, 20 files and one closing line make 22. The closing line counts what was left
    // out: 5,003 - 20 = 4,983.
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[0], "output archive out.zip (5,003 files):");
    EXPECT_NE(lines[1].find("r\xc3\xa9sultat"), std::string::npos);
    EXPECT_EQ(lines[21], "  ... and 4,983 more");
}

TEST(ClientPrint, LiveLineFitsEveryWidthAndKeepsTheState) {
    // Large times and a long state make the full line wide, so the narrower widths really force
    // parts to be dropped.
    client::ProgressState s;
    s.have_report = true;
    s.fraction = 0.4;
    s.cpu = 12345.25;
    s.checkpoint_cpu = 12000;
    s.elapsed = 400000;
    s.state = "suspended, no heartbeat";
    for (int columns : {200, 100, 80, 60, 40, 30, 20, 10}) {
        SCOPED_TRACE(columns);
        std::string line = client::fitted_progress_line(s, columns);
        // Strictly less than the width, so that the last column stays free; a line that fills it
        // can wrap on some terminals, and a live line that wraps can no longer be overwritten in
        // place.
        EXPECT_LT(line.size(), static_cast<size_t>(columns));
        // The state has 23 characters, so it cannot fit into 20 columns or fewer. From 30 on it
        // must survive, whatever else has to give way.
        if (columns >= 30) {
            EXPECT_NE(line.find(s.state), std::string::npos) << line;
        }
    }
    // With enough room nothing may be shortened: the fitted line is the plain one. At 80 columns
    // the bar still has to be there.
    EXPECT_EQ(client::fitted_progress_line(s, 200), client::progress_bar_line(s));
    EXPECT_NE(client::fitted_progress_line(s, 80).find("[###"), std::string::npos);
}

// ---- slot layout ----------------------------------------------------------------

class ClientLayout : public ::testing::Test {
  protected:
    // Lays out a job with each kind of entry the slot code treats in its own way: plain files at
    // the top, a subdirectory with a program, one nested deeper, and a symbolic link.
    void SetUp() override {
        job_ = tmp_ / "job";
        std::filesystem::create_directories(job_ + "/bin/deep");
        write_file(job_ + "/job.xml",
                   "<job_desc><task><application>run.sh</application></task></job_desc>\n");
        write_file(job_ + "/run.sh", "#!/bin/sh\nexit 0\n", true);
        write_file(job_ + "/bin/worker", "#!/bin/sh\nexit 0\n", true);
        write_file(job_ + "/bin/deep/data", "deep");
        // The target is relative, so the link still points to the worker beside it after the
        // directory has been copied elsewhere.
        std::filesystem::create_symlink("worker", job_ + "/bin/alias");
        // The project directory is left unset here; tests that want a given one set it, and the
        // others get the client's own choice.
        opt_.job_dir = job_;
        opt_.slot_dir = tmp_ / "slot";
    }

    TempDir tmp_;
    std::string job_;
    client::ClientOptions opt_;
};

TEST_F(ClientLayout, SubdirectoriesGoIntoTheProjectWithoutLogicalNames) {
    client::SlotLayout layout;
    std::string error;
    opt_.project_dir = tmp_ / "project";
    ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
    // Just the files at the top of the job get a name in the slot. A directory is copied to the
    // project as a whole and appears in copied_dirs instead.
    EXPECT_EQ(layout.linked, (std::vector<std::string>{"job.xml", "run.sh"}));
    EXPECT_EQ(layout.copied_dirs, std::vector<std::string>{"bin"});
    // The copy has to keep the execute permission, or a task could not start a program from a
    // subdirectory.
    EXPECT_EQ(access((layout.project_dir + "/bin/worker").c_str(), X_OK), 0);
    EXPECT_EQ(read_file(layout.project_dir + "/bin/deep/data"), "deep");
    EXPECT_TRUE(std::filesystem::is_symlink(layout.project_dir + "/bin/alias"));
    EXPECT_FALSE(exists(layout.slot_dir + "/bin"));
}

TEST_F(ClientLayout, FinishedSlotWithAChangedJobFileNeedsFresh) {
    client::SlotLayout layout;
    std::string error;
    opt_.project_dir = tmp_ / "project";
    ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
    // The init data in the slot names the project directory. The next call, made with no project
    // directory, has to find it there in order to reuse the slot.
    ASSERT_EQ(client::write_slot_init_data(layout, client::InitDataSettings(), error), 0);
    write_file(layout.slot_dir + "/wrapper_checkpoint.txt", "1 0.5\n");
    opt_.project_dir.clear();  // as a resumed run is started

    // Unchanged, or changed while unfinished: reused (with a note).
    ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
    EXPECT_TRUE(layout.reused);
    write_file(job_ + "/job.xml", "<job_desc></job_desc>\n");
    // The job changed, but there is no finish marker yet, so the run may go on and the change is
    // merely put into the notes.
    ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
    ASSERT_FALSE(layout.notes.empty());
    EXPECT_NE(layout.notes.back().find("has changed"), std::string::npos);

    // Finished: refused, and nothing touched.
    write_file(layout.slot_dir + "/kalto_finish_called", "0\n");
    EXPECT_NE(client::prepare_slot(opt_, true, layout, error), 0);
    EXPECT_NE(error.find("has changed since"), std::string::npos) << error;
    EXPECT_NE(error.find("--fresh"), std::string::npos) << error;
    // The checkpoint is the witness that the refusal came before anything in the slot was removed.
    EXPECT_TRUE(exists(opt_.slot_dir + "/wrapper_checkpoint.txt"));

    // With fresh set the same slot is accepted: the old checkpoint and finish marker go, so the
    // new run cannot take itself for finished, and the changed job.xml is what lands in the new
    // project directory.
    opt_.fresh = true;
    opt_.project_dir = tmp_ / "project2";
    ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
    EXPECT_FALSE(layout.reused);
    EXPECT_FALSE(exists(opt_.slot_dir + "/wrapper_checkpoint.txt"));
    EXPECT_FALSE(exists(opt_.slot_dir + "/kalto_finish_called"));
    EXPECT_EQ(read_file(layout.project_dir + "/job.xml"), "<job_desc></job_desc>\n");
}

// Any job file counts, not only job.xml, and so does a slot laid out again
// into a given project directory: its finish marker stays, so the wrapper
// would only repeat the old run.
TEST_F(ClientLayout, FinishedSlotRefusesAnyChangedJobFile) {
    // The edit gets the path of the job directory and changes it in place; named is the text
    // expected right after that path in the message, which for a deleted file includes
    // "(removed)".
    struct Case {
        const char* what;
        bool project_dir;  // the later runs give --project-dir
        std::function<void(const std::string& job)> edit;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"script, reused slot", false,
         [](const std::string& j) { write_file(j + "/run.sh", "#!/bin/sh\nexit 1\n", true); },
         "run.sh"},
        {"script, --project-dir", true,
         [](const std::string& j) { write_file(j + "/run.sh", "#!/bin/sh\nexit 1\n", true); },
         "run.sh"},
        {"job.xml, --project-dir", true,
         [](const std::string& j) { write_file(j + "/job.xml", "<job_desc/>\n"); }, "job.xml"},
        {"file in a subdirectory", false,
         [](const std::string& j) { write_file(j + "/bin/deep/data", "deeper"); }, "bin/deep/data"},
        {"file added", true, [](const std::string& j) { write_file(j + "/extra.txt", "new"); },
         "extra.txt"},
        {"file removed", false, [](const std::string& j) { unlink((j + "/run.sh").c_str()); },
         "run.sh (removed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case works on a copy of its own, because the edits alter or delete job files and
        // would otherwise leak into the next case. copy_symlinks keeps the alias a link, as in the
        // original job.
        TempDir tmp;
        std::filesystem::copy(job_, tmp / "job",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
        client::ClientOptions opt;
        opt.job_dir = tmp / "job";
        opt.slot_dir = tmp / "slot";
        if (c.project_dir) opt.project_dir = tmp / "project";
        client::SlotLayout layout;
        std::string error;
        ASSERT_EQ(client::prepare_slot(opt, true, layout, error), 0) << error;
        ASSERT_EQ(client::write_slot_init_data(layout, client::InitDataSettings(), error), 0);

        // Unchanged and unfinished, unchanged and finished: laid out again.
        ASSERT_EQ(client::prepare_slot(opt, true, layout, error), 0) << error;
        // A finish marker alone is no reason to refuse: with the job unchanged the slot is still
        // accepted, and no note may speak of a change. This makes the edit the only possible cause
        // of the refusal that follows.
        write_file(layout.slot_dir + "/kalto_finish_called", "0\n");
        ASSERT_EQ(client::prepare_slot(opt, true, layout, error), 0) << error;
        EXPECT_TRUE(layout.notes.empty() ||
                    layout.notes.back().find("changed") == std::string::npos);

        c.edit(opt.job_dir);
        EXPECT_EQ(client::prepare_slot(opt, true, layout, error), ERR_INVALID_PARAM);
        // The full path of the file is expected, so that the user sees which one differs; for the
        // nested case that is the job directory followed by "bin/deep/data".
        EXPECT_NE(error.find(opt.job_dir + "/" + c.named + " has changed since"), std::string::npos)
            << error;
        EXPECT_NE(error.find("--fresh"), std::string::npos) << error;

        // Unfinished: goes on, with a note naming the file.
        unlink((opt.slot_dir + "/kalto_finish_called").c_str());
        // The edit is still in place and just the marker is gone, so the same difference that was
        // an error a moment ago must now come back as a note.
        ASSERT_EQ(client::prepare_slot(opt, true, layout, error), 0) << error;
        std::string notes;
        // The notes are joined because the one looked for may stand at any place among them.
        for (const std::string& n : layout.notes) notes += n + "\n";
        EXPECT_NE(notes.find(opt.job_dir + "/" + c.named + " has changed since"), std::string::npos)
            << notes;
    }
}

// A --slot run without --project-dir keeps using the project directory its
// slot names; --fresh removes that one before it makes another; nothing
// else piles up in the temporary folder.
TEST_F(ClientLayout, SlotRunsLeaveOneProjectDirectoryInTheTemporaryFolder) {
    std::string temp = tmp_ / "temp";
    std::filesystem::create_directories(temp);
    const char* old = getenv("TMPDIR");
    // The value is copied at once, since the pointer from getenv need not stay valid after setenv.
    // The pointer is used again at the end only to tell whether the variable was set.
    std::string saved = old ? old : "";
    // Points the temporary folder at an empty directory, so that whatever prepare_slot creates
    // there can be listed and counted. The fixture's own directory was made earlier and is not
    // among the entries.
    setenv("TMPDIR", temp.c_str(), 1);
    auto entries = [&temp] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(temp)) {
            names.push_back(e.path().string());
        }
        return names;
    };
    client::SlotLayout first, layout;
    std::string error;
    ASSERT_EQ(client::prepare_slot(opt_, true, first, error), 0) << error;
    // Writing the init data is what lets the three later runs learn the project directory; without
    // it they would have nothing to reuse.
    ASSERT_EQ(client::write_slot_init_data(first, client::InitDataSettings(), error), 0);
    std::vector<std::string> made = entries();
    ASSERT_EQ(made.size(), 1u);
    // Checks that the project directory is the new entry itself or lies below it, by comparing
    // just the first part of the path.
    EXPECT_EQ(first.project_dir.compare(0, made[0].size(), made[0]), 0);

    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
        EXPECT_TRUE(layout.reused);
        EXPECT_EQ(layout.project_dir, first.project_dir);
    }
    EXPECT_EQ(entries(), made);

    opt_.fresh = true;
    ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
    EXPECT_FALSE(layout.reused);
    // The old directory is gone and one entry is left, so the fresh run replaced it and did not
    // add a second one.
    EXPECT_FALSE(exists(made[0]));
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_TRUE(exists(layout.project_dir + "/run.sh"));

    // A setup that fails leaves nothing there either.
    client::ClientOptions bad;
    bad.job_dir = job_;
    bad.slot_dir = job_;  // refused: the slot would be the job itself
    EXPECT_NE(client::prepare_slot(bad, true, layout, error), 0);
    // With no slot directory given, the client makes one for its data in the temporary folder
    // before it finds the project directory unusable, so here there is something to clean up after
    // the failure.
    client::ClientOptions no_slot;
    no_slot.job_dir = job_;
    no_slot.project_dir = job_;  // refused after the data directory is made
    EXPECT_NE(client::prepare_slot(no_slot, true, layout, error), 0);
    EXPECT_EQ(entries().size(), 1u);

    // The string alone cannot tell an unset variable from an empty one, hence the test of the
    // pointer. Later tests in the same process must find the environment as it was.
    if (old) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

// Fresh may delete only what belongs to a slot. A directory the user named by mistake has none of
// its marks, so its content has to survive while the setup there still succeeds.
TEST_F(ClientLayout, FreshLeavesADirectoryThatIsNoSlotAlone) {
    std::filesystem::create_directories(opt_.slot_dir);
    write_file(opt_.slot_dir + "/precious", "keep me");
    opt_.fresh = true;
    opt_.project_dir = tmp_ / "project";
    client::SlotLayout layout;
    std::string error;
    ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
    EXPECT_EQ(read_file(opt_.slot_dir + "/precious"), "keep me");
}

TEST_F(ClientLayout, UserNameWithoutTheNameService) {
    client::SlotLayout layout;
    std::string error;
    opt_.project_dir = tmp_ / "project";
    ASSERT_EQ(client::prepare_slot(opt_, true, layout, error), 0) << error;
    APP_INIT_DATA aid;
    // Fills the structure in memory from the layout, so the user name can be checked without
    // writing and parsing a file.
    client::build_init_data(layout, client::InitDataSettings(), aid);
    // The test itself may ask the name service.
    struct passwd* pw = getpwuid(getuid());
    // The test needs a passwd entry for the current user id; where there is none it fails here,
    // before the name is read through a null pointer.
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(aid.user_name, pw->pw_name);
}
}  // namespace
