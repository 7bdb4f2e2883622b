// A task that floods the standard error it inherited from the wrapper (the
// wrapper's own log): the log is cut back at every check, and the previous
// copy never holds more than the log's tail.

#include <algorithm>
#include <string>

#include "tests/integration/wrapper_slot.h"

namespace wrapper_it {
namespace {

using LogFloodIt = WrapperSlot;

TEST_F(LogFloodIt, AFloodOnTheInheritedErrorStreamLeavesTheLogsBounded) {
    constexpr long long kLimit = 2LL << 20;
    constexpr long long kFlood = 256LL << 20;
    // 128 MiB a second: a check a second leaves at most about that much,
    // twice over when a check comes late on a loaded machine. (The gigabyte
    // is in the diagnostics benchmark.)
    constexpr long long kBetweenChecks = 256LL << 20;
    attach_client();
    write_job(task("--flood 2 " + std::to_string(kFlood) + " 2 --say-stderr flood-done"));
    start_wrapper();

    long long peak_log = 0, peak_old = 0;
    int st = -1;
    double deadline = mono() + 60;
    while ((st = wait_wrapper(0.01)) == -1 && mono() < deadline) {
        peak_log = std::max(peak_log, file_size(path("stderr.txt")));
        peak_old = std::max(peak_old, file_size(path("stderr.old")));
    }
    ASSERT_NE(st, -1) << "still running\n" << logs();
    EXPECT_EQ(exit_code(st), 0) << logs();
    EXPECT_TRUE(has("kalto_finish_called"));

    RecordProperty("peak_log_bytes", std::to_string(peak_log));
    RecordProperty("peak_old_bytes", std::to_string(peak_old));
    // The log was cut back while the task wrote, never copied whole.
    EXPECT_GT(peak_old, 0) << "the log was never cycled";
    EXPECT_LE(peak_old, kLimit);
    EXPECT_LE(file_size(path("stderr.old")), kLimit);
    EXPECT_LE(peak_log, kLimit + kBetweenChecks);
    EXPECT_LE(file_size(path("stderr.txt")), kLimit + kBetweenChecks);
    // The task's descriptor still led into the log the wrapper keeps (its
    // last line is in the log, or in the tail cut off last).
    EXPECT_NE((read("stderr.old") + log()).find("flood-done\n"), std::string::npos) << logs();
}

}  // namespace
}  // namespace wrapper_it
