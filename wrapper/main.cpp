// kalto_wrapper: runs the programs of job.xml as one application of the
// client.

#include <cstdio>
#include <cstring>

#include "kalto_version.h"
#include "wrapper/driver.h"

namespace {

const char usage[] =
    "usage: kalto_wrapper [--nthreads N] [ARGUMENT...]\n"
    "\n"
    "kalto_wrapper runs a job's ordinary programs as one application of the\n"
    "volunteer client. The client starts it in a slot directory, where it reads\n"
    "job.xml, unpacks the input archives, runs the tasks one after another (and\n"
    "the daemons beside them), reports their CPU time and progress, obeys\n"
    "suspend, resume, quit and abort, and packs the output archive.\n"
    "\n"
    "  --nthreads N   the number of threads the job may use; it replaces\n"
    "                 $NTHREADS in job.xml\n"
    "\n"
    "All arguments, --nthreads included, are also handed to the tasks that ask\n"
    "for them in job.xml. The format of job.xml is described in docs/job-file.md.\n"
    "To try a job on this machine the way the client runs it, use kalto_client.\n"
    "\n"
    "  kalto_wrapper --version   print the version and exit\n"
    "  kalto_wrapper --help      print this text and exit\n";

// Prints `text` on standard output; 0, or 1 when it could not be written.
int print(const char* text) {
    fputs(text, stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Asked only for the version or the usage, answer before the runtime
    // starts: nothing in the current directory is read or written.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        return print("kalto_wrapper " KALTO_VERSION " (" KALTO_TARGET ")\n");
    }
    if (argc == 2 && strcmp(argv[1], "--help") == 0) return print(usage);
    wrapper::run_wrapper(argc, argv);
}
