// Failures of the renames that put the initial file list and the output
// archive in place. A rename is retried for five seconds before it counts
// as failed, so each case waits that long.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "regexp/regexp.h"
#include "tests/wrapper/jobtask_fixture.h"
#include "wrapper/globals.h"
#include "wrapper/zip_steps.h"

namespace {

using jobtask_test::write_file;

// Each test runs in a fresh slot directory, with the globals reset.
using ZipStepsSlowTest = jobtask_test::SlotTest;

TEST_F(ZipStepsSlowTest, RenameFailuresEndTheJob) {
    // A non-empty directory in the way of the list: the rename can't
    // replace it.
    ASSERT_EQ(mkdir(wrapper::INITIAL_FILE_LIST, 0755), 0);
    write_file(std::string(wrapper::INITIAL_FILE_LIST) + "/x", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::get_initial_file_list(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kalto_rename() error: -109\n");

    // An output archive name in a directory that doesn't exist.
    write_file("out.dat", "o");
    tag_regexp* re = nullptr;
    ASSERT_EQ(re_comp_w(&re, "^out"), 0);
    wrapper::zip_patterns.push_back(re);
    wrapper::zip_filename = "missing_dir/res.zip";
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::do_zip_outputs(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to rename temp.zip: -109\n");
}

}  // namespace
