/*
 * Runs the file-system layer against real files and checks both the returned codes and what is
 * left on disk. A test lays out its files, links and fifos under `dir_` through write_file() and
 * direct system calls, calls the library, then looks at the result with stat() or the library's
 * own predicates. Steps that need a second process run in a forked child, whose exit status
 * carries the verdict back. The umask, the working directory and kalto_failed_file belong to the
 * whole process, so a test that changes the umask or the directory puts it back before going on.
 */
#include "lib/filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/util.h"
#include "tests/lib/filesys_fixture.h"

namespace {

namespace fs = std::filesystem;

using filesys_test::in_child;

// A fresh directory per test, removed afterwards.
class FilesysTest : public filesys_test::ScratchDirTest {
  protected:
    // Takes a name relative to the scratch directory; callers make any subdirectory in it first.
    void write_file(const std::string& name, const std::string& contents) const {
        test_util::write_file(path(name), contents);
    }
    // Takes a full path, unlike write_file(), so that files outside the test's own directory can
    // be read too.
    static std::string read_all(const std::string& p) { return test_util::read_file(p); }

    // Fills n bytes so that a lost, repeated or swapped block shows. The product alone repeats
    // every 256 bytes; the i / 251 term shifts it as i grows. Byte 0 is 0, but byte 65536 is (0 +
    // 261) & 0xff = 5, so the second 64 KiB differs from the first.
    static std::string pattern(size_t n) {
        std::string s(n, 0);
        for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
        return s;
    }
};

TEST_F(FilesysTest, TypePredicatesFollowOrNotAsDocumented) {
    write_file("file", "x");
    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0755));
    ASSERT_EQ(0, symlink(path("file").c_str(), path("link_file").c_str()));
    ASSERT_EQ(0, symlink(path("dir").c_str(), path("link_dir").c_str()));
    ASSERT_EQ(0, symlink(path("nowhere").c_str(), path("dangling").c_str()));

    // The seven expected results stand in the order of the calls in the loop below.
    struct Case {
        const char* name;
        int exists, or_symlink, file, dir, symlink, file_follow, dir_follow;
    };
    // A link never counts as a file or directory itself; only the two following predicates look at
    // its target. The dangling link therefore answers 1 to just the two questions that look at the
    // link.
    const Case cases[] = {
        {"file", 1, 1, 1, 0, 0, 1, 0},      {"dir", 1, 1, 0, 1, 0, 0, 1},
        {"link_file", 1, 1, 0, 0, 1, 1, 0}, {"link_dir", 1, 1, 0, 0, 1, 0, 1},
        {"dangling", 0, 1, 0, 0, 1, 0, 0},  {"missing", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path(c.name);
        EXPECT_EQ(c.exists, kalto_file_exists(p.c_str()));
        EXPECT_EQ(c.or_symlink, kalto_file_or_symlink_exists(p.c_str()));
        EXPECT_EQ(c.file, is_file(p.c_str()));
        EXPECT_EQ(c.dir, is_dir(p.c_str()));
        EXPECT_EQ(c.symlink, is_symlink(p.c_str()));
        EXPECT_EQ(c.file_follow, is_file_follow_symlinks(p.c_str()));
        EXPECT_EQ(c.dir_follow, is_dir_follow_symlinks(p.c_str()));
    }
    // A null path is answered as "does not exist".
    EXPECT_EQ(0, kalto_file_exists(nullptr));
}

TEST_F(FilesysTest, MissingPathsGiveTheirErrorCodes) {
    std::string missing = path("missing");
    const char* m = missing.c_str();
    std::string in_missing_dir = path("missing/file");

    // The start value shows who writes on failure: file_size() leaves the 42 alone, while
    // dir_size() has already set its result to 0.
    double size = 42;
    EXPECT_EQ(ERR_NOT_FOUND, file_size(m, size));
    EXPECT_EQ(42, size);
    EXPECT_EQ(ERR_OPENDIR, dir_size(m, size, true));
    EXPECT_EQ(0, size);
    EXPECT_EQ(ERR_FOPEN, kalto_copy(m, path("dst").c_str()));
    // A copy that could not open its source must not leave an empty destination behind.
    EXPECT_FALSE(kalto_file_exists(path("dst").c_str()));
    EXPECT_EQ(ERR_TRUNCATE, kalto_truncate(m, 10));
    EXPECT_EQ(ERR_RMDIR, kalto_rmdir(m));
    EXPECT_EQ(-223, kalto_chown(m, 12345));
    EXPECT_EQ(ERR_MKDIR, kalto_mkdir(in_missing_dir.c_str()));
    // A missing directory counts as already empty, both for cleaning and for the emptiness test.
    EXPECT_EQ(0, clean_out_dir(m));
    EXPECT_TRUE(is_dir_empty(m));
    EXPECT_EQ(nullptr, dir_open(m));
    char* buf = nullptr;
    EXPECT_EQ(ERR_NOT_FOUND, read_file_malloc(m, buf));
    // The pointer stays null on failure, so the caller has nothing to free.
    EXPECT_EQ(nullptr, buf);
    FILE_LOCK fl;
    // When the lock file cannot even be opened, fd stays -1. A refused lock is different: it gives
    // ERR_FCNTL and keeps the descriptor open.
    EXPECT_EQ(ERR_OPEN, fl.lock(in_missing_dir.c_str()));
    EXPECT_EQ(-1, fl.fd);
    EXPECT_FALSE(fl.locked);

    std::string name;
    // Constructing a scanner on a missing directory reports nothing; the failure shows as a first
    // scan() that finds no entry.
    DirScanner scanner(missing);
    EXPECT_FALSE(scanner.scan(name));

    // A missing input is reported at once, without the retry pause.
    double start = dtime();
    EXPECT_EQ(nullptr, kalto_fopen(m, "r"));
    // "r+" allows writing but does not create the file, so a missing one is treated like any
    // missing input.
    EXPECT_EQ(nullptr, kalto_fopen(m, "r+"));
    EXPECT_LT(dtime() - start, 0.5);

    // Nothing to delete is success and records no failure.
    snprintf(kalto_failed_file, sizeof kalto_failed_file, "%s", "before");
    EXPECT_EQ(0, kalto_delete_file(m));
    // The earlier text must survive, since a caller may still want the path of a real failure.
    EXPECT_STREQ("before", kalto_failed_file);
}

TEST_F(FilesysTest, SizesOfFilesDirectoriesAndFileSystem) {
    write_file("a", std::string(70000, 'a'));
    write_file(".hidden", std::string(30, 'h'));
    ASSERT_EQ(0, mkdir(path("sub").c_str(), 0755));
    write_file("sub/b", std::string(500, 'b'));
    ASSERT_EQ(0, mkdir(path("sub/deeper").c_str(), 0755));
    write_file("sub/deeper/c", std::string(7, 'c'));
    // Links never count, whether to a file or to a directory.
    ASSERT_EQ(0, symlink(path("a").c_str(), path("link_a").c_str()));
    // This link points back to a directory above it; a walk that followed it would go round and
    // count the same files again.
    ASSERT_EQ(0, symlink(path("sub").c_str(), path("sub/deeper/loop").c_str()));
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));

    double size = -1;
    ASSERT_EQ(0, file_size(path("a").c_str(), size));
    EXPECT_EQ(70000, size);
    // Asked about a link directly, file_size() gives the size of the target, unlike dir_size(),
    // which leaves links out.
    ASSERT_EQ(0, file_size(path("link_a").c_str(), size));
    EXPECT_EQ(70000, size);

    // Without recursion the sum is 70000 + 30 = 70030: the hidden file counts, the fifo and the
    // link add nothing. Recursion adds 500 from sub and 7 from sub/deeper, giving 70537.
    ASSERT_EQ(0, dir_size(dir_.c_str(), size, false));
    EXPECT_EQ(70030, size);
    ASSERT_EQ(0, dir_size(dir_.c_str(), size, true));
    EXPECT_EQ(70537, size);

    double total = -1, avail = -1;
    // A writable copy of the path; a vector adds no terminator of its own, hence the pushed 0.
    std::vector<char> p(dir_.begin(), dir_.end());
    p.push_back(0);
    EXPECT_EQ(0, get_filesystem_info(total, avail, p.data()));
    struct statvfs sv;
    ASSERT_EQ(0, statvfs(dir_.c_str(), &sv));
    // statvfs counts f_blocks in units of f_frsize, not f_bsize. The free space can change between
    // the two calls, so it is only held within bounds.
    EXPECT_EQ(static_cast<double>(sv.f_blocks) * static_cast<double>(sv.f_frsize), total);
    EXPECT_GT(total, 0);
    EXPECT_GE(avail, 0);
    EXPECT_LE(avail, total);
}

TEST_F(FilesysTest, CopyKeepsContentsAndModeBits) {
    // Larger than one 64 KiB chunk, not a multiple of it.
    const std::string data = pattern(200001);
    for (mode_t mode : {0600, 0640, 0751, 0444}) {
        SCOPED_TRACE(mode);
        write_file("src", data);
        ASSERT_EQ(0, chmod(path("src").c_str(), mode));
        write_file("dst", "old and longer contents to be replaced entirely");
        ASSERT_EQ(0, kalto_copy(path("src").c_str(), path("dst").c_str()));
        EXPECT_EQ(data, read_all(path("dst")));
        struct stat sb;
        ASSERT_EQ(0, stat(path("dst").c_str(), &sb));
        EXPECT_EQ(mode, sb.st_mode & 07777);
        // Mode 0444 leaves both files read-only; owner write is restored so that write_file() can
        // open them again whatever the order of the modes.
        chmod(path("dst").c_str(), 0600);
        chmod(path("src").c_str(), 0600);
    }

    // Through a link the copy gets the target's mode, not the link's 0777.
    write_file("target", "t");
    ASSERT_EQ(0, chmod(path("target").c_str(), 0640));
    ASSERT_EQ(0, symlink(path("target").c_str(), path("link").c_str()));
    ASSERT_EQ(0, kalto_copy(path("link").c_str(), path("from_link").c_str()));
    struct stat sb;
    ASSERT_EQ(0, stat(path("from_link").c_str(), &sb));
    EXPECT_EQ(0640u, sb.st_mode & 07777);

    // Copying a file onto itself must not destroy it.
    EXPECT_EQ(ERR_FOPEN, kalto_copy(path("target").c_str(), path("link").c_str()));
    // The two names differ but lead to one file, so comparing paths would not catch this. Opening
    // the destination for writing first would already have emptied the source.
    EXPECT_EQ("t", read_all(path("target")));

    // A directory can be opened but not read: not a successful empty copy.
    ASSERT_EQ(0, mkdir(path("d").c_str(), 0755));
    EXPECT_EQ(ERR_FREAD, kalto_copy(path("d").c_str(), path("from_dir").c_str()));
}

TEST_F(FilesysTest, DirectoryScanningAndDotNames) {
    write_file("alpha", "");
    write_file(".hidden", "");
    ASSERT_EQ(0, mkdir(path("sub").c_str(), 0755));

    // A set, because the order in which a directory gives its entries is not defined.
    std::set<std::string> seen;
    DIR* d = dir_open(dir_.c_str());
    ASSERT_NE(nullptr, d);
    char name[256];
    while (dir_scan(name, d, sizeof name) == 0) seen.insert(name);
    // The loop has already met the end once; asking again must give the same answer.
    EXPECT_EQ(ERR_READDIR, dir_scan(name, d, sizeof name));
    dir_close(d);
    // "." and ".." are left out, but other names that begin with a dot are returned.
    EXPECT_EQ((std::set<std::string>{"alpha", ".hidden", "sub"}), seen);

    seen.clear();
    DirScanner scanner(dir_);
    std::string s;
    while (scanner.scan(s)) seen.insert(s);
    // DirScanner also drops ".hidden", so it cannot be swapped for dir_scan() where hidden files
    // matter.
    EXPECT_EQ((std::set<std::string>{"alpha", "sub"}), seen);

    // Names are cut to the buffer; a null name skips an entry.
    d = dir_open(dir_.c_str());
    ASSERT_NE(nullptr, d);
    // Filled without a terminator, so the strlen() below relies on dir_scan() writing one: at most
    // 3 characters and the NUL.
    char small[4] = {'x', 'x', 'x', 'x'};
    ASSERT_EQ(0, dir_scan(small, d, sizeof small));
    EXPECT_LE(strlen(small), 3u);
    // The directory holds three entries: the first went into `small`, this call passes over the
    // second, the next takes the third, and then the end is reached.
    EXPECT_EQ(0, dir_scan(nullptr, d, 0));
    EXPECT_EQ(0, dir_scan(name, d, sizeof name));
    EXPECT_EQ(ERR_READDIR, dir_scan(name, d, sizeof name));
    dir_close(d);
    dir_close(nullptr);
    // A null stream can be closed without effect, and scanning it looks like the end of a
    // directory.
    EXPECT_EQ(ERR_READDIR, dir_scan(name, nullptr, sizeof name));

    EXPECT_FALSE(is_dir_empty(dir_.c_str()));
    ASSERT_EQ(0, mkdir(path("empty").c_str(), 0755));
    EXPECT_TRUE(is_dir_empty(path("empty").c_str()));
}

TEST_F(FilesysTest, CleanOutDirEmptiesTreeWithoutFollowingLinks) {
    test_util::ScratchDir outside_dir("filesys_test");
    std::string outside = outside_dir.path();
    // With an empty path the next line would write "/keep" in the root directory.
    ASSERT_FALSE(outside.empty());
    std::ofstream(outside + "/keep") << "keep";

    ASSERT_EQ(0, mkdir(path("top").c_str(), 0755));
    write_file("top/f", "1");
    write_file("top/.dot", "2");
    ASSERT_EQ(0, mkdir(path("top/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir(path("top/a/b").c_str(), 0755));
    write_file("top/a/b/g", "3");
    // If cleaning went through this link, it would delete "keep" in the other directory.
    ASSERT_EQ(0, symlink(outside.c_str(), path("top/to_outside").c_str()));
    // An existence check that follows links would see nothing here and leave the link behind, so
    // `top` would not end up empty.
    ASSERT_EQ(0, symlink(path("nowhere").c_str(), path("top/dangling").c_str()));

    EXPECT_EQ(0, clean_out_dir(path("top").c_str()));
    EXPECT_TRUE(is_dir(path("top").c_str()));
    EXPECT_TRUE(is_dir_empty(path("top").c_str()));
    EXPECT_EQ("keep", read_all(outside + "/keep"));

    // A plain file is not a directory to clean.
    write_file("plain", "p");
    EXPECT_EQ(0, clean_out_dir(path("plain").c_str()));
    EXPECT_EQ("p", read_all(path("plain")));
}

TEST_F(FilesysTest, MakeDirsCreatesOnlyTheDirectoryComponents) {
    ASSERT_EQ(0, mkdir(path("base").c_str(), 0755));
    std::string base = path("base");

    // The last component is taken as a file name: "a" and "a/b" are made, "c.txt" is not.
    EXPECT_EQ(0, kalto_make_dirs(base.c_str(), "a/b/c.txt"));
    EXPECT_TRUE(is_dir(path("base/a").c_str()));
    EXPECT_TRUE(is_dir(path("base/a/b").c_str()));
    EXPECT_FALSE(kalto_file_or_symlink_exists(path("base/a/b/c.txt").c_str()));
    EXPECT_EQ(0, kalto_make_dirs(base.c_str(), "a/b/c.txt"));  // again: all exist

    EXPECT_EQ(0, kalto_make_dirs(base.c_str(), "c.txt"));
    EXPECT_FALSE(kalto_file_or_symlink_exists(path("base/c.txt").c_str()));

    // Nothing is created when the path leads out or is too long.
    EXPECT_EQ(ERR_INVALID_PARAM, kalto_make_dirs(base.c_str(), "x/../../escape/f"));
    // "x" comes before the "..", so its absence shows that the whole path is checked before the
    // first directory is made.
    EXPECT_FALSE(kalto_file_or_symlink_exists(path("base/x").c_str()));
    EXPECT_FALSE(kalto_file_or_symlink_exists(path("escape").c_str()));
    // The base and the run of n alone make 1024 characters, before the separator and "/f". With a
    // base of 30 characters that is 994 n. The base must be shorter than 1024, or the unsigned
    // subtraction wraps.
    std::string longpath = std::string(1024 - base.size(), 'n') + "/f";
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, kalto_make_dirs(base.c_str(), longpath.c_str()));
    EXPECT_TRUE(is_dir_empty(path("base/a/b").c_str()));

    // A plain file in the way stops the walk.
    write_file("base/file", "");
    EXPECT_EQ(ERR_MKDIR, kalto_make_dirs(base.c_str(), "file/sub/x"));
}

TEST_F(FilesysTest, MkdirIgnoresMaskAndRefusesLinkToDirectory) {
    // This mask would cut 0771 down to 0700 if kalto_mkdir() left the mode to mkdir(). It is put
    // back before the first ASSERT, which could leave the test early.
    mode_t old_mask = umask(077);
    EXPECT_EQ(0, kalto_mkdir(path("new").c_str()));
    umask(old_mask);
    struct stat sb;
    ASSERT_EQ(0, stat(path("new").c_str(), &sb));
    EXPECT_EQ(0771u, sb.st_mode & 07777);

    // An existing directory is success, but a link to one is not, although it leads to a
    // directory.
    EXPECT_EQ(0, kalto_mkdir(path("new").c_str()));
    ASSERT_EQ(0, symlink(path("new").c_str(), path("link").c_str()));
    EXPECT_EQ(ERR_MKDIR, kalto_mkdir(path("link").c_str()));

    EXPECT_EQ(0, kalto_rmdir(path("new").c_str()));
    EXPECT_FALSE(kalto_file_exists(path("new").c_str()));
}

TEST_F(FilesysTest, FileLockExcludesAnotherProcess) {
    std::string lockfile = path("lockfile");
    FILE_LOCK fl;
    ASSERT_EQ(0, fl.lock(lockfile.c_str()));
    EXPECT_TRUE(fl.locked);
    EXPECT_GE(fl.fd, 0);
    struct stat sb;
    ASSERT_EQ(0, stat(lockfile.c_str(), &sb));
    // umask() can be read only by setting it, so it is set to 0 and restored at once. With a mask
    // of 022 the expected mode is 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0664u & ~mask, sb.st_mode & 0777);

    // Another process is refused; the same process may lock again.
    int child = in_child([&] {
        FILE_LOCK other;
        int r = other.lock(lockfile.c_str());
        // A failed EXPECT in the child would not reach the parent, so the three conditions are
        // folded into the exit status. A refused lock keeps its descriptor but is not marked as
        // locked.
        return (r == ERR_FCNTL && other.fd >= 0 && !other.locked) ? 0 : 1;
    });
    EXPECT_EQ(0, child);
    EXPECT_EQ(0, fl.lock(lockfile.c_str()));

    // Unlocking also closes the descriptor and removes the lock file.
    EXPECT_EQ(0, fl.unlock(lockfile.c_str()));
    EXPECT_EQ(-1, fl.fd);
    EXPECT_FALSE(fl.locked);
    EXPECT_FALSE(kalto_file_exists(lockfile.c_str()));

    // The lock is free for the other process once released.
    child = in_child([&] {
        FILE_LOCK other;
        return other.lock(lockfile.c_str()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, child);
}

TEST_F(FilesysTest, FileLockFreedWhenHolderDies) {
    std::string lockfile = path("lockfile");
    pid_t pid = -1;
    // An ASSERT inside the helper returns only from the helper; this wrapper makes its failure end
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(filesys_test::start_lock_holder(lockfile, pid));

    FILE_LOCK fl;
    EXPECT_EQ(ERR_FCNTL, fl.lock(lockfile.c_str()));
    EXPECT_FALSE(fl.locked);
    // Kept to show further down that a second attempt uses this descriptor and does not open, and
    // leak, another.
    int fd = fl.fd;
    EXPECT_GE(fd, 0);

    kill(pid, SIGKILL);
    // kill() only sends the signal; waiting ensures that the holder is gone, and its lock with it,
    // before the next attempt.
    waitpid(pid, nullptr, 0);
    // The lock file is left behind, but free; the open descriptor is reused.
    EXPECT_TRUE(kalto_file_exists(lockfile.c_str()));
    EXPECT_EQ(0, fl.lock(lockfile.c_str()));
    EXPECT_EQ(fd, fl.fd);
    EXPECT_TRUE(fl.locked);
}

TEST_F(FilesysTest, FopenMarksCloseOnExec) {
    write_file("f", "data");
    for (const char* mode : {"r", "w", "a+"}) {
        SCOPED_TRACE(mode);
        FILE* f = kalto_fopen(path("f").c_str(), mode);
        ASSERT_NE(nullptr, f);
        // Without this flag the descriptor would stay open in programs started through exec.
        EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
        fclose(f);
    }
    EXPECT_EQ(nullptr, kalto_fopen(nullptr, "r"));
}

TEST_F(FilesysTest, DeleteFileRemovesFilesAndLinksOnly) {
    write_file("target", "t");
    ASSERT_EQ(0, symlink(path("target").c_str(), path("link").c_str()));
    ASSERT_EQ(0, symlink(path("nowhere").c_str(), path("dangling").c_str()));

    EXPECT_EQ(0, kalto_delete_file(path("link").c_str()));
    EXPECT_FALSE(kalto_file_or_symlink_exists(path("link").c_str()));
    EXPECT_TRUE(kalto_file_exists(path("target").c_str()));
    // A dangling link must not be mistaken for "nothing to delete", which is reported as success
    // too; the next line checks that it is really gone.
    EXPECT_EQ(0, kalto_delete_file(path("dangling").c_str()));
    EXPECT_FALSE(kalto_file_or_symlink_exists(path("dangling").c_str()));
    EXPECT_EQ(0, kalto_delete_file(path("target").c_str()));
    EXPECT_FALSE(kalto_file_or_symlink_exists(path("target").c_str()));
}

TEST_F(FilesysTest, RenameReplacesAndCrossesFileSystems) {
    write_file("a", "A");
    write_file("b", "B");
    ASSERT_EQ(0, kalto_rename(path("a").c_str(), path("b").c_str()));
    EXPECT_EQ("A", read_all(path("b")));
    EXPECT_FALSE(kalto_file_exists(path("a").c_str()));

    // Across file systems the system rename fails and the move program
    // takes over; a name that looks like an option is still just a name.
    test_util::ScratchDir other_dir("filesys_test", "/dev/shm");
    std::string other = other_dir.path();
    // A skip returns at once, so the checks above have run in either case.
    if (other.empty()) GTEST_SKIP() << "no second file system";
    struct stat s1, s2;
    ASSERT_EQ(0, stat(other.c_str(), &s1));
    ASSERT_EQ(0, stat(dir_.c_str(), &s2));
    // On one file system a plain rename would succeed and the second route would go untested.
    if (s1.st_dev == s2.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
    std::ofstream(other + "/-v") << "moved";
    char cwd[KALTO_PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // Only a relative name can begin with the dash, hence the change of directory. The result is
    // checked after going back, so that a failure does not strand later tests in the other
    // directory.
    ASSERT_EQ(0, chdir(other.c_str()));
    int r = kalto_rename("-v", path("moved").c_str());
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(0, r);
    EXPECT_EQ("moved", read_all(path("moved")));
    EXPECT_FALSE(kalto_file_or_symlink_exists((other + "/-v").c_str()));
}

TEST_F(FilesysTest, ReadFileWholeHeadAndTail) {
    // 10 digits, a NUL and 4 letters make 15 bytes. The NUL in the middle shows that lengths come
    // from the file and not from strlen().
    std::string data = std::string("0123456789") + '\0' + "tail";
    write_file("f", data);
    struct Case {
        unsigned long max_len;
        bool tail;
        std::string expect;
    };
    // A limit of 0 means the whole file, and a limit beyond the 15 bytes gives what there is. With
    // a limit of 4, `tail` chooses between the first and the last four bytes.
    const Case cases[] = {
        {0, false, data},   {0, true, data},   {100, true, data},
        {4, false, "0123"}, {4, true, "tail"}, {15, false, data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_len);
        std::string s = "stale";
        ASSERT_EQ(0, read_file_string(path("f").c_str(), s, c.max_len, c.tail));
        EXPECT_EQ(c.expect, s);
        char* buf = nullptr;
        ASSERT_EQ(0, read_file_malloc(path("f").c_str(), buf, c.max_len, c.tail));
        // memcmp() goes on past the embedded NUL, where a string comparison would stop. The byte
        // after the contents must be a terminator, and the caller frees the buffer.
        EXPECT_EQ(0, memcmp(buf, c.expect.data(), c.expect.size()));
        EXPECT_EQ(0, buf[c.expect.size()]);
        free(buf);
    }
    write_file("empty", "");
    std::string s = "stale";
    ASSERT_EQ(0, read_file_string(path("empty").c_str(), s));
    EXPECT_EQ("", s);
}

TEST_F(FilesysTest, TouchTruncateAndAbsolutePaths) {
    // Touch creates a missing file but leaves an existing one's times alone.
    ASSERT_EQ(0, kalto_touch_file(path("new").c_str()));
    EXPECT_TRUE(is_file(path("new").c_str()));
    write_file("old", "keep");
    // A time far in the past, so any update by kalto_touch_file() would show.
    struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimes(path("old").c_str(), times));
    ASSERT_EQ(0, kalto_touch_file(path("old").c_str()));
    struct stat sb;
    ASSERT_EQ(0, stat(path("old").c_str(), &sb));
    EXPECT_EQ(1000000000, sb.st_mtime);
    EXPECT_EQ("keep", read_all(path("old")));
    EXPECT_EQ(-1, kalto_touch_file(path("missing/x").c_str()));

    double size = 0;
    // The fraction is dropped: 2.9 leaves 2 bytes. The later 10000 shows that truncation can also
    // lengthen a file.
    ASSERT_EQ(0, kalto_truncate(path("old").c_str(), 2.9));
    ASSERT_EQ(0, file_size(path("old").c_str(), size));
    EXPECT_EQ(2, size);
    ASSERT_EQ(0, kalto_truncate(path("old").c_str(), 10000));
    ASSERT_EQ(0, file_size(path("old").c_str(), size));
    EXPECT_EQ(10000, size);
    // None of these fits a file length. NaN compares false with everything, so a plain "less than
    // zero" test would let it through.
    for (double bad : {-1.0, 1e300, std::nan("")}) {
        EXPECT_EQ(ERR_TRUNCATE, kalto_truncate(path("old").c_str(), bad));
    }

    char cwd[KALTO_PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    char buf[KALTO_PATH_MAX];
    kalto_getcwd(buf);
    EXPECT_STREQ(cwd, buf);
    ASSERT_EQ(0, relative_to_absolute("", buf));
    EXPECT_STREQ(cwd, buf);
    ASSERT_EQ(0, relative_to_absolute("x/y", buf));
    EXPECT_EQ(std::string(cwd) + "/x/y", buf);
    ASSERT_EQ(0, relative_to_absolute("/abs", buf));
    // A leading slash is not treated specially: the argument is joined to the working directory
    // all the same, which gives the double slash.
    EXPECT_EQ(std::string(cwd) + "//abs", buf);
    std::string huge(KALTO_PATH_MAX, 'z');
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, relative_to_absolute(huge.c_str(), buf));
    // On overflow the buffer is emptied, so it does not keep the path from the call before.
    EXPECT_STREQ("", buf);

    EXPECT_EQ(0, kalto_chown(path("old").c_str(), 0));
    // An owner may give a file to their own group without privilege. Where that group is 0,
    // already used above, 1 stands in to give a non-zero value.
    EXPECT_EQ(0, kalto_chown(path("old").c_str(), getgid() ? getgid() : 1));
}

}  // namespace

// What a job's program may put where the wrapper keeps its own files: none
// of it may block an open or let a write land outside the slot.
TEST_F(FilesysTest, SlotFilesRefuseLinksFifosAndHardLinks) {
    std::string outside = path("outside");
    write_file("outside", "precious");
    write_file("plain", "mine");
    ASSERT_EQ(0, symlink(outside.c_str(), path("soft").c_str()));
    ASSERT_EQ(0, link(outside.c_str(), path("hard").c_str()));
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));

    struct Case {
        const char* name;
        bool read_ok;    // open_slot_file_read
        bool append_ok;  // open_slot_file_append
    };
    // Reading may go through either kind of link, but appending may not, since the write would
    // land in `outside`. A missing file is created by the append.
    const Case cases[] = {
        {"plain", true, true},  {"soft", true, false},    {"hard", true, false},
        {"fifo", false, false}, {"missing", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path(c.name);
        // The read comes first because the append creates "missing", which would then open.
        int fd = open_slot_file_read(p.c_str());
        EXPECT_EQ(c.read_ok, fd >= 0);
        if (fd >= 0) {
            // Opening a fifo for reading waits for a writer unless O_NONBLOCK is set; the
            // descriptor handed back must not carry that flag.
            EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
            close(fd);
        }
        fd = open_slot_file_append(p.c_str(), 0644, true);
        EXPECT_EQ(c.append_ok, fd >= 0);
        if (fd >= 0) {
            EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
            close(fd);
        }
    }
    // A refused append must not have emptied the file before it was refused.
    EXPECT_EQ("precious", read_all(outside));
    // "mine" is gone: with `true` as the last argument the append starts from an empty file.
    EXPECT_EQ("", read_all(path("plain")));

    // A fresh file replaces whatever held the name, never writing through it.
    for (const char* name : {"soft", "hard", "fifo"}) {
        SCOPED_TRACE(name);
        int fd = create_slot_file(path(name).c_str(), 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, "new", 3));
        close(fd);
        // is_file() does not follow links, so this shows that the name now holds a regular file of
        // its own.
        EXPECT_TRUE(is_file(path(name).c_str()));
        EXPECT_EQ("new", read_all(path(name)));
    }
    EXPECT_EQ("precious", read_all(outside));
}
