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
#include <string>
#include <vector>

#include "lib/util.h"
#include "tests/test_util.h"
#include "wrapper/globals.h"

namespace jobtask_test {

using test_util::end_all_descendants;
using test_util::read_file;
using test_util::write_file;

class SlotTest : public ::testing::Test {
  protected:
    test_util::ScratchDir scratch;
    std::string dir;

    void SetUp() override {
        scratch = test_util::ScratchDir("jobtask_slot");
        ASSERT_TRUE(scratch.made());
        dir = scratch.path();
        ASSERT_TRUE(scratch.enter());
        wrapper::reset_globals();
    }

    void TearDown() override {
        end_all_descendants(5);
        wrapper::reset_globals();
        if (!scratch.remove()) ADD_FAILURE() << "chdir back failed";
    }
};

}  // namespace jobtask_test
