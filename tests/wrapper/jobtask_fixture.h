// A fresh slot directory per test: the test runs inside it, with the
// wrapper's globals reset, and every process it started is ended and reaped
// afterwards, whether the test passed or not.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/proc_control.h"
#include "lib/util.h"
#include "tests/test_util.h"
#include "wrapper/globals.h"

namespace jobtask_test {

using test_util::read_file;
using test_util::write_file;

// Ends every descendant of this process (stopped ones too) and reaps the
// children. Grandchildren are signalled before their parents vanish.
inline void end_all_descendants() {
    std::vector<int> pids;
    get_descendants(getpid(), pids);
    for (int p : pids) {
        kill(p, SIGKILL);
        kill(p, SIGCONT);
    }
    double deadline = dtime() + 5;
    while (dtime() < deadline) {
        int st;
        pid_t r = waitpid(-1, &st, WNOHANG);
        if (r < 0) break;  // no children left
        if (r == 0) usleep(10000);
    }
}

class SlotTest : public ::testing::Test {
  protected:
    std::string dir;
    std::string old_cwd;

    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_cwd = cwd;
        char tmpl[] = "/tmp/jobtask_slot_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        wrapper::reset_globals();
    }

    void TearDown() override {
        end_all_descendants();
        wrapper::reset_globals();
        if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back failed";
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace jobtask_test
