// The wrapper's line after "can't parse job file": where job.xml stopped
// being readable and what it still owed there.

#include <gtest/gtest.h>

#include <string>

#include "tests/integration/wrapper_slot.h"

namespace {

using namespace wrapper_it;

class JobPositionIt : public WrapperSlot {};

TEST_F(JobPositionIt, UnreadableJobFileNamesThePlace) {
    write("job.xml", "<job_desc>\n<task>\n  <application>a</application>\n");
    EXPECT_EQ(run_wrapper(), 256 - 112) << log();
    EXPECT_NE(log().find("can't parse job file: -112\n"
                         "wrapper: job.xml:4:1: expected </task>\n"),
              std::string::npos)
        << log();
}

}  // namespace
