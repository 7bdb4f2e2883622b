// kalto_client --check (see job_check.h).

#include "tools/client/job_check.h"

#include <cstdio>

namespace client {

int check_main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s --check JOB_DIR\n", argc > 0 ? argv[0] : "kalto_client");
        return 2;
    }
    fprintf(stderr, "kalto_client: --check is not available yet\n");
    return 2;
}

}  // namespace client
