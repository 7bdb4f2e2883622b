// Retry timing of the file-system layer: these wait real seconds.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"

namespace {

namespace fs = std::filesystem;

class FilesysSlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/filesys_slow_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// Retries last five seconds, plus at most one pause of two seconds begun
// just before the deadline.
constexpr double kRetryMin = 5.0;
constexpr double kRetryMax = 7.5;

TEST_F(FilesysSlowTest, RenameOfMissingSourceRetriesFiveSeconds) {
    double start = dtime();
    EXPECT_EQ(ERR_RENAME, kalto_rename(path("missing").c_str(), path("new").c_str()));
    double elapsed = dtime() - start;
    EXPECT_GE(elapsed, kRetryMin);
    EXPECT_LT(elapsed, kRetryMax);
}

TEST_F(FilesysSlowTest, RenameSucceedsWhenSourceAppearsDuringRetries) {
    std::thread creator([&] {
        kalto_sleep(1.0);
        std::ofstream(path("late")) << "late";
    });
    double start = dtime();
    int r = kalto_rename(path("late").c_str(), path("new").c_str());
    double elapsed = dtime() - start;
    creator.join();
    EXPECT_EQ(0, r);
    EXPECT_LT(elapsed, 3.5);
    EXPECT_TRUE(is_file(path("new").c_str()));
}

TEST_F(FilesysSlowTest, RenameOntoDirectoryFailsRatherThanMovingIntoIt) {
    std::ofstream(path("file")) << "f";
    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0755));
    std::ofstream(path("dir/inside")) << "i";
    EXPECT_EQ(ERR_RENAME, kalto_rename(path("file").c_str(), path("dir").c_str()));
    EXPECT_TRUE(is_file(path("file").c_str()));
    EXPECT_FALSE(kalto_file_exists(path("dir/file").c_str()));
}

TEST_F(FilesysSlowTest, DeleteRetriesFiveSecondsThenRecordsPath) {
    // A directory exists but can never be unlinked, even by root.
    std::string d = path("undeletable");
    ASSERT_EQ(0, mkdir(d.c_str(), 0755));
    kalto_failed_file[0] = 0;
    double start = dtime();
    EXPECT_EQ(ERR_UNLINK, kalto_delete_file(d.c_str()));
    double elapsed = dtime() - start;
    EXPECT_GE(elapsed, kRetryMin);
    EXPECT_LT(elapsed, kRetryMax);
    EXPECT_EQ(d, kalto_failed_file);
    EXPECT_TRUE(is_dir(d.c_str()));
}

TEST_F(FilesysSlowTest, FopenForWritingIntoMissingDirectoryPausesOnce) {
    double start = dtime();
    EXPECT_EQ(nullptr, kalto_fopen(path("missing/f").c_str(), "w"));
    EXPECT_LT(dtime() - start, 1.5);
}

// Runs `fn` in a child process and returns its exit status.
template <typename Fn>
int in_child(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The waits run in child processes: the process keeps its client lock for
// good once taken, which would hide later cases.
TEST_F(FilesysSlowTest, WaitClientMutexWaitsForTheHolder) {
    std::string lockfile = path("lockfile");
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    if (holder == 0) {
        FILE_LOCK held;
        char c = held.lock(lockfile.c_str()) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    ASSERT_EQ('y', c);

    // Refused: reported as already running once the timeout has passed.
    for (double timeout : {0.0, 1.5, std::nan("")}) {
        SCOPED_TRACE(timeout);
        double start = dtime();
        EXPECT_EQ(-ERR_ALREADY_RUNNING,
                  in_child([&] { return -wait_client_mutex(dir_.c_str(), timeout); }));
        double elapsed = dtime() - start;
        EXPECT_GE(elapsed, std::isnan(timeout) ? 0.9 : timeout);
        EXPECT_LT(elapsed, (std::isnan(timeout) ? 0 : timeout) + 2.5);
    }

    // The holder goes away during the wait: the waiter gets the lock.
    std::thread killer([&] {
        kalto_sleep(1.5);
        kill(holder, SIGKILL);
    });
    int status = in_child([&] { return -wait_client_mutex(dir_.c_str(), 10); });
    killer.join();
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(0, status);

    EXPECT_EQ(-ERR_BUFFER_OVERFLOW, in_child([] {
        std::string huge(KALTO_PATH_MAX, 'd');
        return -wait_client_mutex(huge.c_str(), 0);
    }));
}

}  // namespace
