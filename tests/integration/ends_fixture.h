// A slot for runs of the wrapper that the client ends while the wrapper's
// main thread is busy: a job whose output packing takes minutes (one large
// sparse file, cheap to make, slow to deflate), and what must hold after
// such an end.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/proc_control.h"
#include "tests/integration/wrapper_slot.h"

namespace wrapper_it {

// The wrapper's line when its timer thread ends the job.
inline const char kForcedEndLine[] = "was not acted on within 3 s";
inline const char kNoHeartbeat[] = " No heartbeat from client for 30 sec - exiting\n";

// How long after a quit or abort the wrapper may still be there when its
// main thread does not look: the 3 s delay, the once-a-second look that
// notices it, and a margin for a loaded machine.
constexpr double kForcedEndLimit = 8;

// Bytes of the sparse output file: some minutes of deflating.
constexpr long long kPackBytes = 16LL << 30;

inline size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

class EndsIt : public WrapperSlot {
  protected:
    // One task that leaves a sparse file of `bytes` bytes matching the
    // output pattern.
    static std::string packing_job(long long bytes) {
        return task("--sparse out_big " + std::to_string(bytes) + " end") +
               "<zip_output><zipfilename>result.zip</zipfilename>"
               "<filename>^out_</filename></zip_output>\n";
    }

    // Waits until the output is being packed.
    bool packing_started(double timeout = 30) {
        return eventually([&] { return has("temp.zip"); }, timeout);
    }

    // What an end for the client leaves: status 0, no finish marker, the
    // checkpoint of the finished task, nothing of the job running.
    void expect_ended_for_the_client(int wait_status) {
        EXPECT_EQ(exit_code(wait_status), 0) << logs();
        EXPECT_FALSE(has("kalto_finish_called"));
        EXPECT_EQ(checkpoint_count(), 1);
        std::vector<int> left;
        get_descendants(getpid(), left);
        EXPECT_TRUE(left.empty()) << left.size() << " processes left\n" << logs();
    }
};

}  // namespace wrapper_it
