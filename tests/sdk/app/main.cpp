// A small native application of another project, built against the unpacked
// runtime kit: it counts through a few steps, reports the fraction done,
// checkpoints whenever the runtime says one is due and finishes.
//
// Usage: counter [--steps N] (the client adds "--nthreads N" of its own)
//
// Its checkpoint is "counter_state.txt": the next step to do.

#include <kalto/api/kalto_api.h>
#include <kalto/lib/util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/app_init_data.h"
#include "lib/util.h"

namespace {

int read_state() {
    int step = 0;
    if (FILE* f = std::fopen("counter_state.txt", "r")) {
        if (std::fscanf(f, "%d", &step) != 1) step = 0;
        std::fclose(f);
    }
    return step;
}

void write_state(int step) {
    if (FILE* f = std::fopen("counter_state.tmp", "w")) {
        std::fprintf(f, "%d\n", step);
        if (std::fclose(f) == 0) std::rename("counter_state.tmp", "counter_state.txt");
    }
}

}  // namespace

int main(int argc, char** argv) {
    counter::AppInitData own;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--steps")) own.steps = std::atoi(argv[++i]);
    }
    if (kalto_init()) return 1;
    APP_INIT_DATA aid;
    kalto_get_init_data(aid);
    std::fprintf(stderr, "counter: slot %d, %s\n", aid.slot, counter::util_origin());

    for (int step = read_state(); step < own.steps; ++step) {
        double start = dtime();
        while (dtime() - start < 0.3) {
        }
        kalto_fraction_done(double(step + 1) / own.steps);
        if (kalto_time_to_checkpoint()) {
            write_state(step + 1);
            kalto_checkpoint_completed();
        }
    }
    std::fprintf(stderr, "counter: done\n");
    kalto_finish(0);
}
