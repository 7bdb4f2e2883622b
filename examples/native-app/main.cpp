// A minimal science program that uses the kalto runtime directly instead of
// running under the wrapper: it starts the runtime, reports progress,
// checkpoints when the runtime allows it, and finishes.
//
// Usage: native_app [--steps N] [other arguments, ignored]
//        (default 20 steps of about half a second; the client adds
//        "--nthreads N" of its own)
//
// Its state is one line in "native_app_state.txt": the next step to do, so a
// restart after a quit continues where the last checkpoint left it.

#include <kalto/api/kalto_api.h>
#include <kalto/lib/util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The program's own copy of what the client told it; programs commonly keep
// it under this name.
APP_INIT_DATA aid;

namespace {

const char* const kStateFile = "native_app_state.txt";

int read_state() {
    int step = 0;
    if (FILE* f = std::fopen(kStateFile, "r")) {
        if (std::fscanf(f, "%d", &step) != 1) step = 0;
        std::fclose(f);
    }
    return step;
}

// Writes the state under a temporary name first, so a kill never leaves a
// half-written state file behind.
bool write_state(int step) {
    FILE* f = std::fopen("native_app_state.tmp", "w");
    if (!f) return false;
    bool ok = std::fprintf(f, "%d\n", step) > 0;
    ok = (std::fclose(f) == 0) && ok;
    return ok && std::rename("native_app_state.tmp", kStateFile) == 0;
}

// Stands in for real work: half a second of arithmetic.
double work_a_little(double x) {
    double start = dtime();
    while (dtime() - start < 0.5) x = x * 1.0000001 + 1e-9;
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    int steps = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--steps")) steps = std::atoi(argv[++i]);
    }
    if (steps <= 0) steps = 20;

    int rc = kalto_init();
    if (rc) {
        std::fprintf(stderr, "native_app: kalto_init() failed: %d\n", rc);
        return 1;
    }

    kalto_get_init_data(aid);
    int first = read_state();
    std::fprintf(stderr, "native_app: starting at step %d of %d (slot %d)\n", first, steps,
                 aid.slot);
    double x = 1.0;
    for (int step = first; step < steps; ++step) {
        x = work_a_little(x);
        kalto_fraction_done(double(step + 1) / steps);

        // The runtime says when a checkpoint is due; between the two calls
        // it holds back quit and suspend so the state is never half written.
        if (kalto_time_to_checkpoint()) {
            if (!write_state(step + 1)) std::fprintf(stderr, "native_app: can't save state\n");
            kalto_checkpoint_completed();
        }
    }
    // The last steps may have come after the last checkpoint: a restart
    // after the finish must find the work done, not redo it.
    if (!write_state(steps)) std::fprintf(stderr, "native_app: can't save state\n");
    std::fprintf(stderr, "native_app: done (%g)\n", x);
    kalto_finish(0);
}
