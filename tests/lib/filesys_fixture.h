// What the file-system tests share: a scratch directory per test, a way to
// run a step in a child process, and a child that holds a file lock.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/filesys.h"
#include "tests/test_util.h"

namespace filesys_test {

// A fresh directory per test (`dir_`), removed afterwards.
class ScratchDirTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(scratch_.made()); }
    std::string path(const std::string& name) const { return scratch_ / name; }

    test_util::ScratchDir scratch_{"filesys_test"};
    const std::string dir_ = scratch_.path();
};

// Runs `fn` in a child process and returns its exit status.
template <typename Fn>
int in_child(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a child that takes the lock on `lockfile` and holds it until it is
// killed; `pid` is its id. Returns once the child holds the lock, and fails
// the test when it could not take it.
inline void start_lock_holder(const std::string& lockfile, pid_t& pid) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid = fork();
    if (pid == 0) {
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
}

}  // namespace filesys_test
