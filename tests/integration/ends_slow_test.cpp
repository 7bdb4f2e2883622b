// The wrapper ends when the client's heartbeat stops, with the real 30 s
// limit, while its main thread packs an output that takes minutes.

#include <gtest/gtest.h>

#include <string>

#include "tests/integration/ends_fixture.h"

namespace {

using namespace wrapper_it;

TEST_F(EndsIt, HeartbeatLossWhilePackingEndsTheWrapper) {
    // Channels but no client process named: only heartbeats, and none come.
    create_channels();
    write_init_data(0);
    // Still packing well after the heartbeat limit.
    write_job(packing_job(4 * kPackBytes));
    double started = mono();
    start_wrapper();
    ASSERT_TRUE(packing_started()) << logs();

    // 30 s without a heartbeat, the once-a-second check, then the forced end.
    double limit = 31 + kForcedEndLimit;
    int st = wait_wrapper(limit);
    ASSERT_NE(st, -1) << "still running " << limit << " s after the start\n" << logs();
    EXPECT_GT(mono() - started, 30);
    expect_ended_for_the_client(st);
    EXPECT_FALSE(has("result.zip")) << "the packing was not cut off";
    EXPECT_EQ(count_of(log(), kNoHeartbeat), 1u) << logs();
    EXPECT_EQ(count_of(log(), kForcedEndLine), 1u) << logs();
}

}  // namespace
