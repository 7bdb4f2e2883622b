// kalto_client: runs a job on this machine the way the volunteer client runs
// it in one slot (see tools/client/client_run.h).

#include <cstdio>
#include <cstring>

#include "kalto_version.h"
#include "tools/client/client_options.h"
#include "tools/client/client_run.h"
#include "tools/client/job_check.h"

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        fputs("kalto_client " KALTO_VERSION " (" KALTO_TARGET ")\n", stdout);
        return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
    }
    // Checking a job is a mode of its own: it runs nothing.
    if (client::asks_for_check(argc, argv)) return client::check_main(argc, argv);
    return client::client_main(argc, argv);
}
