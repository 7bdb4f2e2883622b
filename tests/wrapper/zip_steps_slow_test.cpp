// Failures of the renames that put the initial file list and the output
// archive in place (a rename is retried for five seconds before it counts
// as failed, so each case waits that long), and an output archive of
// 200,000 members.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "regexp/regexp.h"
#include "tests/wrapper/jobtask_fixture.h"
#include "wrapper/globals.h"
#include "wrapper/zip_steps.h"
#include "zip/kalto_zip.h"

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
    // The directory in the list's place is no list.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "wrapper: initial_file_list can't be read (it is not a regular file); taken as "
              "absent\nfailed to rename temp.zip: -109\n"
              "wrapper: the output archive missing_dir/res.zip was packed, but the folder "
              "missing_dir does not exist; temp.zip removed\n");
    EXPECT_FALSE(test_util::exists("temp.zip"));
    EXPECT_TRUE(test_util::exists("out.dat"));
}

TEST_F(ZipStepsSlowTest, OutputArchiveOfTwoHundredThousandMembers) {
    ASSERT_EQ(system("python3 -c \"[open('out_%06d' % i, 'w').write(str(i) * (i % 5)) "
                     "for i in range(200000)]\""),
              0);
    tag_regexp* re = nullptr;
    ASSERT_EQ(re_comp_w(&re, "^out_"), 0);
    wrapper::zip_patterns.push_back(re);
    wrapper::zip_filename = "res.zip";
    ASSERT_EQ(wrapper::do_zip_outputs(), 0);
    EXPECT_EQ(system("unzip -tq res.zip >/dev/null"), 0);
    ASSERT_EQ(kalto_zip(KALTO_ZIP_UNPACK, "res.zip", "unpacked"), 0);
    // Every member is there with its bytes, in the archive and unpacked.
    EXPECT_EQ(system("python3 -c \"\n"
                     "import zipfile\n"
                     "z = zipfile.ZipFile('res.zip')\n"
                     "assert len(z.namelist()) == 200000\n"
                     "for n in z.namelist():\n"
                     "    want = str(int(n[4:])) * (int(n[4:]) % 5)\n"
                     "    assert z.read(n).decode() == want, n\n"
                     "    assert open('unpacked/' + n).read() == want, n\n"
                     "\""),
              0);
}

}  // namespace
