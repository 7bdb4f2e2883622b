// Reading a job's <confine> element into the confinement policy.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/wrapper/jobtask_fixture.h"
#include "wrapper/globals.h"
#include "wrapper/job.h"

using jobtask_test::write_file;

namespace {

// Feeds job files with different <confine> elements to the wrapper's parser and checks the return
// code, the global policy and the messages on stderr. The body goes ahead of one fixed task, so a
// task count of 1 shows that parsing went on correctly past the element.
class ConfineJobFile : public jobtask_test::SlotTest {
  protected:
    int parse(const std::string& body) {
        write_file("job.xml", "<job_desc>\n" + body +
                                  "<task><application>w</application></task>\n</job_desc>\n");
        testing::internal::CaptureStderr();
        int r = wrapper::parse_job_file();
        err = testing::internal::GetCapturedStderr();
        return r;
    }
    const ConfinePolicy& policy() const { return wrapper::confinement.policy; }
    std::string err;
};

TEST_F(ConfineJobFile, AbsentEmptyAndFull) {
    ASSERT_EQ(parse(""), 0);
    EXPECT_FALSE(policy().enabled);

    // The policy and the task list are globals, so each further parse starts from a reset and
    // can't pass on leftovers.
    wrapper::reset_globals();
    ASSERT_EQ(parse("<confine/>\n"), 0);
    EXPECT_TRUE(policy().enabled);
    EXPECT_TRUE(policy().read.empty() && policy().write.empty());
    EXPECT_FALSE(policy().network || policy().required);
    EXPECT_EQ(wrapper::tasks.size(), 1u);

    wrapper::reset_globals();
    // Set after the reset and before the parse, which turns $PROJECT_DIR/lib into /p/lib.
    snprintf(wrapper::aid.project_dir, sizeof wrapper::aid.project_dir, "/p");
    ASSERT_EQ(parse("<confine>\n<read>$PROJECT_DIR/lib</read><read>/data</read>\n"
                    "<write>/scratch</write><network/><required/><odd>x</odd>\n</confine>\n"),
              0);
    EXPECT_EQ(policy().read, (std::vector<std::string>{"/p/lib", "/data"}));
    EXPECT_EQ(policy().write, (std::vector<std::string>{"/scratch"}));
    EXPECT_TRUE(policy().network && policy().required);
    EXPECT_NE(err.find("unexpected tag in job.xml: odd"), std::string::npos) << err;
    EXPECT_EQ(wrapper::tasks.size(), 1u);
}

TEST_F(ConfineJobFile, RefusedAndCutOff) {
    // 9000 characters exceed the 8191 limit: the job is refused and no shortened path enters the
    // policy.
    EXPECT_EQ(parse("<confine><read>" + std::string(9000, 'a') + "</read></confine>\n"),
              ERR_BUFFER_OVERFLOW);
    EXPECT_NE(err.find("<confine> path is over 8191 characters"), std::string::npos) << err;
    EXPECT_TRUE(policy().read.empty());

    wrapper::reset_globals();
    // Written directly because parse() would append the task and closing tags; here the input must
    // end inside <confine>, after a complete <read>.
    write_file("job.xml", "<job_desc>\n<confine><read>/x</read>");
    testing::internal::CaptureStderr();
    EXPECT_EQ(wrapper::parse_job_file(), ERR_XML_SYNTAX);
    testing::internal::GetCapturedStderr();
}

}  // namespace
