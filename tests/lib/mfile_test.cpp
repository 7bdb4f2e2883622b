// Tests of the in-memory output file.
#include "lib/mfile.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/error_numbers.h"
#include "lib/miofile.h"

namespace {

// The process id keeps test runs at the same time apart, and the tag keeps files within one run
// apart.
std::string temp_path(const char* tag) {
    return std::string(testing::TempDir()) + "mfile_test_" + tag + "_" + std::to_string(getpid());
}

std::string file_contents(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    // Lets a comparison tell a file that was not created from one that is empty.
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

TEST(XmlMfile, WritesAppendAndGetBufHandsOver) {
    MFILE mf;
    EXPECT_EQ(mf.length, 0);
    EXPECT_EQ(mf.puts("a"), 1);
    EXPECT_EQ(mf.printf("%d", 5), 1);
    EXPECT_EQ(mf._putchar('b'), 'b');
    // The count is explicit, so the embedded NUL is stored like any byte: 1 + 1 + 1 + 2 gives the
    // length of 5.
    EXPECT_EQ(mf.write("\0z", 1, 2), 2u);
    EXPECT_EQ(mf.length, 5);
    EXPECT_EQ(std::string(mf.data, 5), std::string("a5b\0z", 5));
    // A terminator is kept behind the counted bytes, which lets data be used as a C string.
    EXPECT_EQ(mf.data[5], 0);

    char* buf = nullptr;
    int len = -1;
    mf.get_buf(buf, len);
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(buf, "a5b");
    // After get_buf the caller owns the memory and must release it with free.
    free(buf);
    EXPECT_EQ(mf.data, nullptr);
    EXPECT_EQ(mf.length, 0);

    // Writing after the hand-over starts a new buffer.
    mf.puts("again");
    EXPECT_STREQ(mf.data, "again");
}

// The buffer is reallocated to exactly what it holds on every write, so a
// small file does not keep its first 64 KiB.
TEST(XmlMfile, GrowsToExactSize) {
    MFILE mf;
    EXPECT_GE(malloc_usable_size(mf.data), 65536u);
    mf.puts("x");
    // A loose bound, because the allocator rounds small requests up.
    EXPECT_LT(malloc_usable_size(mf.data), 64u);
    std::string big(50000, 'y');
    EXPECT_EQ(mf.printf("%s", big.c_str()), 50000);  // longer than one pass formats
    EXPECT_EQ(mf.length, 50001);
    EXPECT_EQ(std::string(mf.data + 1), big);
    EXPECT_LT(malloc_usable_size(mf.data), 50100u);
}

TEST(XmlMfile, VprintfRefusesHugeTexts) {
    MFILE mf;
    mf.puts("keep");
    std::string big(100000, 'z');
    testing::internal::CaptureStderr();
    // 100000 letters and two brackets make the 100002 in the message. The refused text must leave
    // the earlier "keep" untouched.
    EXPECT_EQ(mf.printf("<%s>", big.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: <%s>\n"
              "ERROR: k=100002, BUFSIZE=100000\n");
    EXPECT_STREQ(mf.data, "keep");
    EXPECT_EQ(mf.length, 4);

    std::string fits(99999, 'z');
    // The longest text that passes: 99999 characters and a terminator fill the 100000 bytes
    // exactly.
    EXPECT_EQ(mf.printf("%s", fits.c_str()), 99999);
    EXPECT_EQ(mf.length, 4 + 99999);
}

#if !defined(__SANITIZE_ADDRESS__)
// Asks for 2^62 bytes, which is the number in the message. Left out under AddressSanitizer, which
// handles oversized requests itself.
TEST(XmlMfileDeathTest, AllocationFailureEndsProcess) {
    EXPECT_EXIT(
        {
            MFILE mf;
            char c = 0;
            mf.write(&c, 1, static_cast<size_t>(1) << 62);
        },
        testing::ExitedWithCode(1),
        "ERROR: realloc\\(\\) failed in MFILE::write\\(\\); len 0 size 1 nitems "
        "4611686018427387904");
}
#endif

TEST(XmlMfile, FlushWritesAndEmpties) {
    std::string path = temp_path("flush");
    MFILE mf;
    // With no file open there is no position to report.
    EXPECT_EQ(mf.tell(), -1);
    EXPECT_EQ(mf.flush(), ERR_NULL);  // nowhere to write: the bytes stay
    ASSERT_EQ(mf.open(path.c_str(), "w"), 0);
    mf.printf("<a>%d</a>\n", 1);
    EXPECT_EQ(mf.tell(), 0);  // still buffered
    EXPECT_EQ(mf.flush(), 0);
    EXPECT_EQ(mf.length, 0);
    EXPECT_EQ(file_contents(path), "<a>1</a>\n");
    // The line is 3 + 1 + 4 characters and a newline, so 9 bytes have reached the file.
    EXPECT_EQ(mf.tell(), 9);
    // An emptied buffer may be flushed again without repeating its bytes.
    EXPECT_EQ(mf.flush(), 0);
    EXPECT_EQ(file_contents(path), "<a>1</a>\n");
    mf.puts("tail");
    // close writes what is still buffered before it releases the buffer, so no flush is needed
    // first.
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(mf.data, nullptr);
    EXPECT_EQ(file_contents(path), "<a>1</a>\ntail");
    unlink(path.c_str());

    MFILE bad;
    EXPECT_EQ(bad.open("/nonexistent-dir/x/y", "w"), ERR_FOPEN);
}

// Writers of records go through a MIOFILE bound to an MFILE.
TEST(XmlMfile, ThroughMiofile) {
    MFILE mf;
    MIOFILE out;
    out.init_mfile(&mf);
    out.printf("<x>%s</x>\n", "v");
    // The text is in the MFILE at once, since the MIOFILE passes it on without a flush.
    EXPECT_STREQ(mf.data, "<x>v</x>\n");
}

}  // namespace
