// The real kalto_wrapper explains, in plain lines after its own messages,
// a program it can't find, an input archive it skips and an output archive
// it can't move into place.

#include <gtest/gtest.h>

#include <string>

#include "tests/integration/wrapper_slot.h"

namespace wrapper_it {
namespace {

using ExplainedIt = WrapperSlot;

TEST_F(ExplainedIt, MissingProgramSaysWhereItWasLookedFor) {
    // Written by hand, not with task(), so that the application is a relative path; the test puts
    // no such file in the slot.
    write_job("<task>\n<application>bin/worker</application>\n</task>\n");
    EXPECT_EQ(run_wrapper(), 1) << logs();
    std::string text = log();
    size_t missing = text.find("application bin/worker missing\n");
    ASSERT_NE(missing, std::string::npos) << logs();
    // The search starts at the wrapper's own message, so an explanation logged before it would not
    // count. The closing newline makes the slot path end the line.
    EXPECT_NE(text.find("wrapper: task 1 (bin/worker): no program bin/worker in the directory " +
                            slot + "\n",
                        missing),
              std::string::npos)
        << logs();
}

TEST_F(ExplainedIt, SkippedArchiveAndUnplaceableOutputArchive) {
    // The test creates neither in.zip nor the folder results, so one job meets both failures, one
    // before its task and one after.
    write_job("<unzip_input>\n<zipfilename>in.zip</zipfilename>\n</unzip_input>\n" +
              task("--write out.dat done") +
              "<zip_output>\n<zipfilename>results/o.zip</zipfilename>\n<filename>out</filename>\n"
              "</zip_output>\n");
    // The missing input archive does not stop the job: out.dat below shows that the task ran, so
    // the status 1 goes with the failed move.
    EXPECT_EQ(run_wrapper(), 1) << logs();
    std::string text = log();
    EXPECT_EQ(count_lines(text, "wrapper: input archive in.zip does not exist; skipped"), 1)
        << logs();
    size_t failed = text.find("failed to rename temp.zip: -109\n");
    ASSERT_NE(failed, std::string::npos) << logs();
    EXPECT_NE(text.find("wrapper: the output archive results/o.zip was packed, but the folder "
                        "results does not exist; temp.zip removed\n",
                        failed),
              std::string::npos)
        << logs();
    EXPECT_FALSE(has("temp.zip"));
    EXPECT_EQ(read("out.dat"), "done");
}

}  // namespace
}  // namespace wrapper_it
