// Logical file names resolved through link files.

#include "api/filename.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/error_numbers.h"
#include "tests/test_util.h"

namespace {

// Gives each test its own scratch directory, in which write() creates a file and returns its path,
// ready to hand to resolve(). Since resolve() runs the buffer form and the string form on the same
// name and compares them, a test that goes through it covers both with one expectation.
class ProcFilenameTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test writes to a directory that
    // was not made.
    void SetUp() override { ASSERT_TRUE(scratch_.made()); }
    std::string path(const char* name) const { return scratch_ / name; }
    // Mode "w" truncates, so a test may reuse one name for several contents. A failed open is
    // recorded as a failure, but the path is still returned.
    std::string write(const char* name, const std::string& content) const {
        std::string p = path(name);
        FILE* f = fopen(p.c_str(), "w");
        EXPECT_TRUE(f);
        if (f) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        return p;
    }
    // Both forms must agree; returns the buffer form's answer.
    std::string resolve(const std::string& name) const {
        char buf[1024];
        // With no zero byte in the buffer beforehand, the result is terminated only if the call
        // writes the terminator itself.
        memset(buf, 'z', sizeof buf);
        EXPECT_EQ(kalto_resolve_filename(name.c_str(), buf, sizeof buf), 0);
        // The old text must be replaced, not appended to, even when the answer is empty.
        std::string s = "old";
        EXPECT_EQ(kalto_resolve_filename_s(name.c_str(), s), 0);
        EXPECT_EQ(s, buf);
        return buf;
    }
    test_util::ScratchDir scratch_{"kalto_filename"};
};

TEST_F(ProcFilenameTest, LinkFilesGiveTheirTarget) {
    const std::string long_path(400, 'p');
    struct Case {
        const char* content;
        std::string expected;
    } cases[] = {
        {"<soft_link>../../projects/p/in_1</soft_link>\n", "../../projects/p/in_1"},
        {"<soft_link>   ../p/x \t </soft_link>\nmore\n", "../p/x"},
        {"<soft_link>a&amp;b&lt;c</soft_link>", "a&b<c"},
        {"  <soft_link>/abs/target</soft_link>  trailing\n", "/abs/target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(resolve(write("in", c.content)), c.expected);
    }
    // The line is 11 + 400 + 12 = 423 characters with its tags, so it still fits in the 511 that
    // are looked at.
    std::string lp = write("long", "<soft_link>" + long_path + "</soft_link>\n");
    EXPECT_EQ(resolve(lp), long_path);
}

TEST_F(ProcFilenameTest, EverythingElseResolvesToItself) {
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"data", "just data\n<soft_link>elsewhere</soft_link>\n"},  // not on the first line
        {"empty", ""},
        {"unclosed", "<soft_link>no end tag"},
        // Only 511 characters of the first line are looked at.
        {"toolong", "<soft_link>" + std::string(600, 'a') + "</soft_link>\n"},
    };
    // In "toolong" the first 511 characters hold the start tag and 500 letters but no end tag, so
    // it resolves like "unclosed".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = write(c.name, c.content);
        EXPECT_EQ(resolve(p), p);
    }
    // No file; a directory; a FIFO (which must not block the call).
    EXPECT_EQ(resolve(path("missing")), path("missing"));
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    EXPECT_EQ(resolve(path("sub")), path("sub"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(resolve(path("fifo")), path("fifo"));
    EXPECT_EQ(resolve(""), "");
}

TEST_F(ProcFilenameTest, SymbolicLinksAreLeftToTheSystem) {
    // The target is itself a valid link file, so following the symbolic link would give
    // "../target" instead of the link's own path.
    std::string target = write("real_link_file", "<soft_link>../target</soft_link>\n");
    ASSERT_EQ(symlink(target.c_str(), path("in").c_str()), 0);
    EXPECT_EQ(resolve(path("in")), path("in"));
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    EXPECT_EQ(resolve(path("dangling")), path("dangling"));
}

TEST_F(ProcFilenameTest, ResultsAreCutToTheBuffer) {
    std::string link = write("in", "<soft_link>abcdefgh</soft_link>\n");
    // Six bytes hold five characters and the terminator; cutting still returns 0.
    char buf[6];
    ASSERT_EQ(kalto_resolve_filename(link.c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abcde");
    ASSERT_EQ(kalto_resolve_filename("/no/such/file/here", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/no/s");
    char one[1] = {'x'};
    ASSERT_EQ(kalto_resolve_filename(link.c_str(), one, 1), 0);
    EXPECT_EQ(one[0], 0);

    // The same buffer may hold the logical name and receive the result.
    char same[1024];
    snprintf(same, sizeof same, "%s", link.c_str());
    // The name must be used to open the file before the result overwrites it.
    ASSERT_EQ(kalto_resolve_filename(same, same, sizeof same), 0);
    EXPECT_STREQ(same, "abcdefgh");
}

TEST_F(ProcFilenameTest, BadArgumentsAreRefused) {
    // The preset text shows that a refused call leaves its output untouched.
    char buf[16] = "keep";
    std::string s = "keep";
    EXPECT_EQ(kalto_resolve_filename(nullptr, buf, sizeof buf), ERR_NULL);
    EXPECT_EQ(kalto_resolve_filename_s(nullptr, s), ERR_NULL);
    EXPECT_EQ(kalto_resolve_filename("x", nullptr, 16), ERR_NULL);
    EXPECT_EQ(kalto_resolve_filename("x", buf, 0), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(s, "keep");
}

}  // namespace
