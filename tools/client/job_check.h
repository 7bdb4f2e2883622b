// kalto_client --check: reads a job directory the way the wrapper would and
// reports the packager's mistakes before anything runs.

#ifndef KALTO_TOOLS_CLIENT_JOB_CHECK_H
#define KALTO_TOOLS_CLIENT_JOB_CHECK_H

namespace client {

// Entry point for "kalto_client --check JOB_DIR" (--check, or
// --check=JOB_DIR, anywhere among the options; --json for JSON). Prints one
// line per problem found and a summary of what would run. Returns 0 when
// there is no error, 1 when there is one, 2 on bad usage.
int check_main(int argc, char** argv);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_JOB_CHECK_H
