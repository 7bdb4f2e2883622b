/*
 * Drives the wrapper's archive steps: unpacking input archives, recording the entries a slot
 * starts with, and packing new files whose names match the output patterns. A test lays out files
 * in a scratch slot, sets the wrapper's globals, calls a step, and compares its return code, its
 * exact stderr text and what is left on disk. File names are mostly relative, so the fixture must
 * enter the slot before a test body runs. The globals and the working directory belong to the
 * whole process, which is why the fixture resets the globals both before and after a test.
 * Archives the packing step builds are read back through Python, so that a fault shared by the
 * packer and its own unpacker would still show.
 */
#include "wrapper/zip_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "regexp/regexp.h"
#include "tests/test_util.h"
#include "wrapper/globals.h"
#include "zip/kalto_zip.h"

namespace {

using test_util::exists;
using test_util::read_file;
using test_util::write_file;

// Lets results be compared whatever their order. A set hides repeated names, so callers that care
// about duplicates also check the size of the vector.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The member names of an archive, through Python's own reader.
std::set<std::string> members(const std::string& zip) {
    // The archive name reaches Python as sys.argv[1] inside single quotes, so it must not contain
    // a single quote itself.
    std::string cmd =
        "python3 -c 'import sys,zipfile; print(\"\\n\".join("
        "zipfile.ZipFile(sys.argv[1]).namelist()))' '" +
        zip + "'";
    std::set<std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    // A failed start gives an empty set, and so does a Python error, since its traceback goes to
    // stderr and not into the pipe. A comparison with a non-empty expected set then fails.
    if (!p) return out;
    char buf[512];
    // One read takes at most 511 bytes, so a longer member name would come back as several
    // entries. The names used here are far shorter.
    while (fgets(buf, sizeof buf, p)) {
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        // An archive without members still makes print write one blank line, which must not count
        // as a member with an empty name.
        if (!s.empty()) out.insert(s);
    }
    pclose(p);
    return out;
}

// A name as a one-line message shows it: at most 40 bytes, then "...".
std::string shown(const std::string& name) {
    // A name of exactly 40 bytes stays whole, while one of 41 becomes its first 40 bytes and three
    // dots.
    return name.size() <= 40 ? name : name.substr(0, 40) + "...";
}

// Fills two globals in step: the compiled expressions that select files and the texts that
// messages quote. An ASSERT here returns from this helper only, so after a pattern fails to
// compile the calling test runs on with the patterns added so far.
void add_patterns(const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) {
        tag_regexp* re = nullptr;
        ASSERT_EQ(re_comp_w(&re, p.c_str()), 0) << p;
        wrapper::zip_patterns.push_back(re);
        wrapper::zip_pattern_texts.push_back(p);
    }
}

// Each test runs in a fresh slot directory of its own (below `root`, so
// that writes outside the slot can be seen), with the globals reset.
class ZipStepsTest : public ::testing::Test {
  protected:
    test_util::ScratchDir scratch{"kalto_zip_steps_test"};
    // Members are initialised in the order they are declared: root needs scratch, and slot needs
    // root, so these must not be reordered.
    std::string root = scratch.path(), slot = root + "/slot";

    // A failed ASSERT here makes the framework skip the test body, so no test writes its files
    // into some other working directory.
    void SetUp() override {
        ASSERT_TRUE(scratch.made());
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
        ASSERT_TRUE(scratch.enter("slot"));
        wrapper::reset_globals();
    }
    void TearDown() override {
        wrapper::reset_globals();
        ASSERT_TRUE(scratch.remove());
    }
};

// The source files lie beside the slot, not in it, so y.dat can appear in the slot only by being
// unpacked.
TEST_F(ZipStepsTest, UnzipExtractsEachArchiveAndDeletesIt) {
    ASSERT_EQ(mkdir((root + "/src").c_str(), 0755), 0);
    write_file(root + "/src/x.txt", "new x");
    write_file(root + "/src/y.dat", "y");
    std::vector<std::string> files = {root + "/src/x.txt", root + "/src/y.dat"};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, "a.zip", &files), 0);
    write_file("x.txt", "old x");

    // The missing name comes first to show that the step goes on to the archives after it.
    wrapper::unzip_filenames = {"missing.zip", "a.zip"};
    testing::internal::CaptureStderr();
    (void)wrapper::do_unzip_inputs();
    // A missing archive is skipped, with a line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "wrapper: input archive missing.zip does not exist; skipped\n");
    EXPECT_EQ(read_file("x.txt"), "new x");  // overwritten without a question
    EXPECT_EQ(read_file("y.dat"), "y");
    EXPECT_FALSE(exists("a.zip"));

    // A second start finds nothing left to unpack.
    write_file("x.txt", "changed by a task");
    // The list of archives still holds both names, and a.zip was deleted by the first call, so now
    // both are reported missing. This deletion is what keeps a restart from overwriting files that
    // tasks have changed.
    testing::internal::CaptureStderr();
    (void)wrapper::do_unzip_inputs();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "wrapper: input archive missing.zip does not exist; skipped\n"
              "wrapper: input archive a.zip does not exist; skipped\n");
    EXPECT_EQ(read_file("x.txt"), "changed by a task");
}

TEST_F(ZipStepsTest, ArchiveThatCantBeUnpackedEndsTheJob) {
    // The harmless ok.txt comes before the refused member, so an unpacker that checked names only
    // as it reached them would leave it behind.
    const std::string make_hostile =
        "python3 -c 'import zipfile; z = zipfile.ZipFile(\"in.zip\", \"w\"); "
        "z.writestr(\"ok.txt\", \"x\"); z.writestr(\"../evil.txt\", \"x\"); z.close()'";
    const std::string make_absolute =
        "python3 -c 'import zipfile; z = zipfile.ZipFile(\"in.zip\", \"w\"); "
        "z.writestr(\"" +
        root + "/abs.txt\", \"x\"); z.close()'";
    struct Case {
        const char* what;
        std::string make;  // shell command creating in.zip
        int code;
        std::string cause;  // the plain line after the code's
    } cases[] = {
        {"not an archive", "echo garbage > in.zip", KALTO_ZIP_ERR_BAD_ARCHIVE,
         "wrapper: input archive in.zip can't be unpacked: it is not a ZIP archive, or it is "
         "damaged"},
        {"member climbing out", make_hostile, KALTO_ZIP_ERR_UNSAFE_MEMBER,
         "wrapper: input archive in.zip: member \"../evil.txt\" refused: its path has a \"..\" "
         "component, so it could land outside the target directory"},
        // A name longer than 40 bytes is cut in the message.
        {"absolute member", make_absolute, KALTO_ZIP_ERR_UNSAFE_MEMBER,
         "wrapper: input archive in.zip: member \"" + shown(root + "/abs.txt") +
             "\" refused: its path is absolute, so it would land outside the target "
             "directory"},
    };
    // One setting serves all cases, as each command writes in.zip anew over the one the case
    // before left there.
    wrapper::unzip_filenames = {"in.zip"};
    for (const Case& c : cases) {
        ASSERT_EQ(system(c.make.c_str()), 0) << c.what;
        testing::internal::CaptureStderr();
        EXPECT_EQ(wrapper::do_unzip_inputs(), 1) << c.what;
        // The whole of stderr is compared, so a further line, or the two lines in the other order,
        // would fail the case as well.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kalto_unzip() error: " + std::to_string(c.code) + "\n" + c.cause + "\n")
            << c.what;
        // Refused before anything was written; the archive stays for a
        // look at it.
        EXPECT_FALSE(exists(root + "/evil.txt")) << c.what;
        EXPECT_FALSE(exists(root + "/abs.txt")) << c.what;
        EXPECT_FALSE(exists("ok.txt")) << c.what;
        EXPECT_TRUE(exists("in.zip")) << c.what;
    }
}

TEST_F(ZipStepsTest, InitialFileListHoldsEveryEntry) {
    write_file("a", "");
    write_file(".hidden", "");
    ASSERT_EQ(mkdir("d", 0755), 0);
    // The link's target doesn't exist. The list is about names in the slot, so the link has to be
    // recorded without being followed.
    ASSERT_EQ(symlink("nowhere", "l"), 0);
    (void)wrapper::get_initial_file_list();

    std::vector<std::string> names;
    wrapper::read_initial_file_list(names);
    // Neither the list nor its temporary file may appear among the names, though both are made in
    // the same directory.
    EXPECT_EQ(as_set(names), (std::set<std::string>{"a", ".hidden", "d", "l"}));
    EXPECT_EQ(names.size(), 4u);
    EXPECT_FALSE(exists(wrapper::INITIAL_FILE_LIST_TEMP));

    // Lines are trimmed; a line over 255 bytes comes back in pieces.
    write_file(wrapper::INITIAL_FILE_LIST, "  x  \n" + std::string(300, 'n') + "\n");
    // Reading appends to the vector, so the names from the first read have to be dropped.
    names.clear();
    wrapper::read_initial_file_list(names);
    // The line of 300 bytes gives 255 and then 45, and the spaces around x are gone.
    EXPECT_EQ(names, (std::vector<std::string>{"x", std::string(255, 'n'), std::string(45, 'n')}));

    // No list: nothing added.
    unlink(wrapper::INITIAL_FILE_LIST);
    names = {"kept"};
    wrapper::read_initial_file_list(names);
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

TEST_F(ZipStepsTest, ZipInputsAreNewFilesThatAPatternMatches) {
    // The names are chosen to test one rule each: old.dat matches "dat$" but is on the initial
    // list, xout has "out" away from its start, and temp.zip matches "zip" but is the step's own
    // file.
    for (const char* f : {"old.dat", "out.dat", "out2.dat", "a.log", "temp.zip", "xout"}) {
        write_file(f, "x");
    }
    ASSERT_EQ(mkdir("outdir", 0755), 0);
    write_file(wrapper::INITIAL_FILE_LIST, "old.dat\n");

    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> expected;
    } cases[] = {
        // Matches anywhere in the name; directories count like files.
        {{"out"}, {"out.dat", "out2.dat", "outdir", "xout"}},
        {{"^out$"}, {}},
        {{"^out"}, {"out.dat", "out2.dat", "outdir"}},
        // A name two patterns match is selected once.
        {{"out", "dat$"}, {"out.dat", "out2.dat", "outdir", "xout"}},
        {{"\\.log$"}, {"a.log"}},
        // The step's own temporary archive is never packed.
        {{"zip"}, {}},
        {{"initial"}, {wrapper::INITIAL_FILE_LIST}},
    };
    // Patterns pile up in the globals, so without the reset a case would also select what the
    // earlier cases' patterns match.
    for (const Case& c : cases) {
        wrapper::reset_globals();
        add_patterns(c.patterns);
        std::vector<std::string> files;
        wrapper::get_zip_inputs(files);
        // The size shows a name selected twice, which the sets below can't. With "out" and "dat$",
        // out.dat matches both patterns, yet the result must have four entries and not six.
        EXPECT_EQ(files.size(), c.expected.size()) << ::testing::PrintToString(c.patterns);
        EXPECT_EQ(as_set(files), as_set(c.expected)) << ::testing::PrintToString(c.patterns);
    }

    // Without an initial list nothing is excluded by it.
    unlink(wrapper::INITIAL_FILE_LIST);
    wrapper::reset_globals();
    add_patterns({"^old"});
    std::vector<std::string> files;
    wrapper::get_zip_inputs(files);
    EXPECT_EQ(files, std::vector<std::string>{"old.dat"});
}

// Follows one output archive through three calls: no archive name set, the first build, and a call
// after the archive exists.
TEST_F(ZipStepsTest, OutputArchiveIsBuiltOnceUnderItsName) {
    write_file("in.dat", "input");
    write_file(wrapper::INITIAL_FILE_LIST, "in.dat\n");
    write_file("out1", "1");
    write_file("out2", "2");

    // No output archive in the job: nothing happens.
    add_patterns({"out", "dat"});
    (void)wrapper::do_zip_outputs();
    EXPECT_FALSE(exists("temp.zip"));

    wrapper::zip_filename = "res.zip";
    (void)wrapper::do_zip_outputs();
    ASSERT_TRUE(exists("res.zip"));
    EXPECT_FALSE(exists("temp.zip"));
    // in.dat matches the pattern "dat" as well, and is kept out only because the initial list
    // names it.
    EXPECT_EQ(members("res.zip"), (std::set<std::string>{"out1", "out2"}));

    // Once it exists it is never built again.
    write_file("out3", "3");
    struct stat before, after;
    ASSERT_EQ(stat("res.zip", &before), 0);
    (void)wrapper::do_zip_outputs();
    ASSERT_EQ(stat("res.zip", &after), 0);
    // A rebuilt archive would be a new file renamed into place, with another inode number. The
    // same number therefore shows that the file was left alone, even if a rebuild had given equal
    // contents.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(members("res.zip"), (std::set<std::string>{"out1", "out2"}));
    EXPECT_FALSE(exists("temp.zip"));
}

TEST_F(ZipStepsTest, LeftoverTemporaryArchiveIsReplaced) {
    // A run cut off while packing left a partial temp.zip behind.
    write_file("temp.zip", "PK partial");
    write_file("out.dat", "o");
    // This pattern matches every name, the stale temp.zip included, so the member check below also
    // shows that the leftover was not packed.
    add_patterns({".*"});
    wrapper::zip_filename = "res.zip";
    (void)wrapper::do_zip_outputs();
    ASSERT_TRUE(exists("res.zip"));
    EXPECT_FALSE(exists("temp.zip"));
    EXPECT_EQ(members("res.zip"), (std::set<std::string>{"out.dat"}));
}

TEST_F(ZipStepsTest, EmptySelectionFailsThePacking) {
    // The line names the patterns as job.xml gives them, each cut and with
    // control characters shown as '?', or says that there are none.
    const std::string matched = "wrapper: no new file of the slot matched the output patterns";
    const std::string never = " (files that were there before the first task are never packed)";
    // Worked cases: the tab in the second list is shown as '?', its 50 letters are cut to 40 and
    // three dots, and of the twelve patterns in the third list ten are named and the other two
    // only counted.
    struct Case {
        std::vector<std::string> patterns;
        std::string line;
    } cases[] = {
        {{"^out_", "zip$"}, matched + " ^out_, zip$" + never},
        {{"^a\tb", std::string(50, 'x')},
         matched + " ^a?b, " + std::string(40, 'x') + "..." + never},
        {{"^p0", "^p1", "^p2", "^p3", "^p4", "^p5", "^p6", "^p7", "^p8", "^p9", "^pa", "^pb"},
         matched + " ^p0, ^p1, ^p2, ^p3, ^p4, ^p5, ^p6, ^p7, ^p8, ^p9 and 2 more" + never},
        {{},
         "wrapper: job.xml names the output archive but gives no output pattern (<filename> in "
         "<zip_output>), so no file is packed"},
    };
    // Matches none of the patterns below, so the selection is empty because of the patterns and
    // not because the slot is.
    write_file("other", "x");
    for (const Case& c : cases) {
        wrapper::reset_globals();
        add_patterns(c.patterns);
        wrapper::zip_filename = "res.zip";
        testing::internal::CaptureStderr();
        EXPECT_EQ(wrapper::do_zip_outputs(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kalto_zip() failed: " + std::to_string(KALTO_ZIP_ERR_NOTHING_TO_PACK) + "\n" +
                      c.line + "\n");
        EXPECT_FALSE(exists("res.zip"));
        EXPECT_FALSE(exists("temp.zip"));
    }
}

// An archive the file system fails to flush is not put in place, and the
// step fails with the reason; a file system that can't flush at all
// (EINVAL, as for a special file system) does not fail it.
TEST_F(ZipStepsTest, ArchiveThatDoesNotReachTheDiskIsNotPutInPlace) {
    // Static, because the lambda below captures nothing: it can still reach a static variable, and
    // the test can change the error after the hook is installed.
    static int flush_errno = 0;
    // Puts the real fsync back on every way out of the test, an early return from a failed ASSERT
    // included. Otherwise later tests in the same process would go on failing to flush.
    struct Restore {
        ~Restore() { wrapper::zip_steps_flush = fsync; }
    } restore;
    // Fails as fsync does, with -1 and the reason in errno, because the step builds its message
    // from errno.
    wrapper::zip_steps_flush = [](int) {
        errno = flush_errno;
        return -1;
    };
    write_file("out.dat", "o");
    add_patterns({"^out"});
    wrapper::zip_filename = "res.zip";
    for (int err : {EIO, ENOSPC}) {
        SCOPED_TRACE(strerror(err));
        flush_errno = err;
        testing::internal::CaptureStderr();
        EXPECT_EQ(wrapper::do_zip_outputs(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("wrapper: the output archive could not be written to disk: ") +
                      strerror(err) + "\n");
        // The flush comes before the rename, so after a failure neither the final nor the
        // temporary name may exist, while the packed file itself stays for another try.
        EXPECT_FALSE(exists("res.zip"));
        EXPECT_FALSE(exists("temp.zip"));
        EXPECT_TRUE(exists("out.dat"));
    }
    // The hook still returns -1 here, and only the error number differs from the cases above. The
    // same slot now gives a finished archive.
    flush_errno = EINVAL;
    EXPECT_EQ(wrapper::do_zip_outputs(), 0);
    EXPECT_EQ(members("res.zip"), std::set<std::string>{"out.dat"});
}

TEST_F(ZipStepsTest, EntriesThatAreNoFilesAreLeftOutWithALine) {
    write_file("out.dat", "o");
    ASSERT_EQ(mkdir("outdir", 0755), 0);
    ASSERT_EQ(symlink("nowhere", "out_link"), 0);
    add_patterns({"^out"});
    wrapper::zip_filename = "res.zip";
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::do_zip_outputs(), 0);
    std::vector<std::string> lines = test_util::lines_of(testing::internal::GetCapturedStderr());
    // The two lines may come in either order, so they are compared as a set, and the count after
    // it catches a line given twice.
    EXPECT_EQ(as_set(lines), (std::set<std::string>{
                                 "wrapper: \"outdir\" left out of the output archive: it is a "
                                 "directory (only files are packed)",
                                 "wrapper: \"out_link\" left out of the output archive: it is a "
                                 "symbolic link that leads nowhere",
                             }));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(members("res.zip"), std::set<std::string>{"out.dat"});

    // When nothing is left, the archive fails, and the lines say why.
    unlink("out.dat");
    // With res.zip still there the step would take the output as already built and return without
    // packing anything.
    unlink("res.zip");
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::do_zip_outputs(), 1);
    lines = test_util::lines_of(testing::internal::GetCapturedStderr());
    // The code comes first, then one line for each entry left out, then the summary. Only the
    // first and last are compared, since the middle two have no fixed order.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "kalto_zip() failed: " + std::to_string(KALTO_ZIP_ERR_NOTHING_TO_PACK));
    EXPECT_EQ(lines[3],
              "wrapper: nothing to pack: every entry that matched the output patterns was left "
              "out");
    EXPECT_FALSE(exists("res.zip"));
}

TEST_F(ZipStepsTest, UnreadableOutputFileIsNamed) {
    // A file the packing can't read: its name and the system's reason.
    ASSERT_EQ(symlink("/proc/self/mem", "out.mem"), 0);
    // The link leads to a regular file, so the entry is not left out as the ones in the test above
    // are. Reading fails only once packing starts, because nothing is mapped at address 0 of the
    // process. The message gives the name in the slot, not the link's target.
    add_patterns({"^out"});
    wrapper::zip_filename = "res.zip";
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::do_zip_outputs(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kalto_zip() failed: " + std::to_string(KALTO_ZIP_ERR_READ) +
                  "\n"
                  "wrapper: output file \"out.mem\": it can't be read: Input/output error\n");
}

TEST_F(ZipStepsTest, InputArchiveOverTheDiskBoundIsRefused) {
    // One letter repeated 1,048,576 times deflates to very little, so the archive file is far
    // below the bound, and it is the declared size that goes over it.
    write_file(root + "/big", std::string(1 << 20, 'b'));
    std::vector<std::string> files = {root + "/big"};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, "in.zip", &files), 0);
    write_file("keep", "k");
    wrapper::unzip_filenames = {"in.zip"};
    wrapper::aid.rsc_disk_bound = 500000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::do_unzip_inputs(), 1);
    std::vector<std::string> lines = test_util::lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "kalto_unzip() error: " + std::to_string(KALTO_ZIP_ERR_TOO_BIG));
    // The text stops before the budget's figure, which depends on what is subtracted from the
    // bound. The check after it picks up again behind that figure.
    const std::string start =
        "wrapper: input archive in.zip can't be unpacked: it declares 1,048,576 bytes in 1 "
        "members, more than the budget of ";
    EXPECT_EQ(lines[1].substr(0, start.size()), start);
    EXPECT_NE(lines[1].find(" bytes (the job's disk bound of 500,000 bytes less the "),
              std::string::npos)
        << lines[1];
    EXPECT_FALSE(exists("big"));
    EXPECT_TRUE(exists("in.zip"));

    // Within the bound it is unpacked.
    wrapper::aid.rsc_disk_bound = 100e6;
    testing::internal::CaptureStderr();
    // The refused archive was left in place, so the same call works again once the bound is
    // raised.
    EXPECT_EQ(wrapper::do_unzip_inputs(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file("big"), std::string(1 << 20, 'b'));
}

TEST_F(ZipStepsTest, MembersNamedLikeTheWrappersFilesAreNotWritten) {
    // ok.txt stands between reserved names to show that passing one over doesn't stop the rest.
    // The last member has the reserved name only as its first folder, which counts too.
    ASSERT_EQ(system("python3 -c 'import zipfile; z = zipfile.ZipFile(\"in.zip\", \"w\"); "
                     "z.writestr(\"stderr.txt\", \"x\"); z.writestr(\"ok.txt\", \"fine\"); "
                     "z.writestr(\"wrapper_checkpoint.txt\", \"1 0.0\"); "
                     "z.writestr(\"temp.zip/a\", \"a\"); z.close()'"),
              0);
    write_file("stderr.txt", "the log");
    wrapper::unzip_filenames = {"in.zip"};
    testing::internal::CaptureStderr();
    // Reserved members are passed over with a line each, in archive order, and are no failure, so
    // the job goes on.
    EXPECT_EQ(wrapper::do_unzip_inputs(), 0);
    const std::string line = "wrapper: input archive in.zip: member \"";
    const std::string own = "\" not written: the name is the wrapper's own\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + "stderr.txt" + own + line +
                                                          "wrapper_checkpoint.txt" + own + line +
                                                          "temp.zip/a" + own);
    EXPECT_EQ(read_file("stderr.txt"), "the log");
    EXPECT_EQ(read_file("ok.txt"), "fine");
    EXPECT_FALSE(exists("wrapper_checkpoint.txt"));
    EXPECT_FALSE(exists("temp.zip"));
}

TEST_F(ZipStepsTest, LinksAndPipesAtTheStepsFiles) {
    // Links at the files the steps write lead outside the slot: what they
    // point at stays as it was.
    write_file(root + "/outside", "outside");
    // The target is relative to the slot, so it means the file just written in root. Opening the
    // temporary name for writing without removing the link would overwrite that file.
    ASSERT_EQ(symlink("../outside", wrapper::INITIAL_FILE_LIST_TEMP), 0);
    ASSERT_EQ(wrapper::get_initial_file_list(), 0);
    EXPECT_EQ(read_file(root + "/outside"), "outside");
    std::vector<std::string> names;
    wrapper::read_initial_file_list(names);
    // The link was the slot's only entry when the step began, so its name is the one thing on the
    // list.
    EXPECT_EQ(as_set(names), std::set<std::string>{wrapper::INITIAL_FILE_LIST_TEMP});

    write_file("out.dat", "o");
    add_patterns({"^out"});
    wrapper::zip_filename = "res.zip";
    // The same trap for the packing step: temp.zip must be made as a new file and not written
    // through the link.
    ASSERT_EQ(symlink("../outside", wrapper::ZIP_TEMP_FILE), 0);
    EXPECT_EQ(wrapper::do_zip_outputs(), 0);
    EXPECT_EQ(read_file(root + "/outside"), "outside");
    EXPECT_EQ(members("res.zip"), std::set<std::string>{"out.dat"});

    // A pipe or a link where the list is read: taken as absent with a
    // line, and never waited on.
    struct Case {
        const char* what;
        int (*make)(const char*);
        std::string line;
    } cases[] = {
        {"pipe", [](const char* p) { return mkfifo(p, 0644); },
         "wrapper: initial_file_list can't be read (it is not a regular file); taken as absent"},
        {"link", [](const char* p) { return symlink("../outside", p); },
         "wrapper: initial_file_list is a symbolic link, not the wrapper's list; taken as absent"},
    };
    for (const Case& c : cases) {
        // mkfifo and symlink both fail when the name is taken, so what the step or the case before
        // left there is removed first.
        unlink(wrapper::INITIAL_FILE_LIST);
        ASSERT_EQ(c.make(wrapper::INITIAL_FILE_LIST), 0) << c.what;
        names.clear();
        testing::internal::CaptureStderr();
        // Opening a pipe for reading normally blocks until a writer comes, and none ever does
        // here, so a plain open would hang the test.
        wrapper::read_initial_file_list(names);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line + "\n") << c.what;
        // Following the link would have read the line "outside" from the file behind it and
        // returned that as a name.
        EXPECT_TRUE(names.empty()) << c.what;
    }
}

}  // namespace
