// The files that tasks write and the wrapper reads back: a task's
// fraction-done file (TASK::fraction_done) and the wrapper's checkpoint file
// (read_checkpoint), which a task or a damaged disk may leave in any state.
//
// Input: one byte choosing the file, then its content.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_util.h"
#include "lib/error_numbers.h"
#include "wrapper/driver.h"
#include "wrapper/task.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_scratch_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1) {
        fuzz::write_file(wrapper::CHECKPOINT_FILE, data + 1, size - 1);
        int n = -1;
        double cpu = -1;
        if (wrapper::read_checkpoint(n, cpu) != 0) abort();
    } else {
        fuzz::write_file("fraction_done.txt", data + 1, size - 1);
        wrapper::TASK task;
        task.fraction_done_filename = "fraction_done.txt";
        double f = task.fraction_done();
        if (!(f >= 0 && f <= 1)) abort();
    }
    return 0;
}
