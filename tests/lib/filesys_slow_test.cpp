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
#include "tests/lib/filesys_fixture.h"

namespace {

namespace fs = std::filesystem;

using filesys_test::in_child;
using FilesysSlowTest = filesys_test::ScratchDirTest;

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

// The waits run in child processes: the process keeps its client lock for
// good once taken, which would hide later cases.
TEST_F(FilesysSlowTest, WaitClientMutexWaitsForTheHolder) {
    std::string lockfile = path("lockfile");
    pid_t holder = -1;
    ASSERT_NO_FATAL_FAILURE(filesys_test::start_lock_holder(lockfile, holder));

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
