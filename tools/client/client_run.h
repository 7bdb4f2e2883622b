// kalto_client's life: set up the slot and the channels, start the
// application, play the client's side while it runs, and behave as the
// client when it ends (restart after a quit or a temporary exit, report
// what happened).
//
// The application is started with fork and exec and an argument vector,
// never through a shell, in a process group of its own (so that Ctrl-C on
// the terminal reaches kalto_client, which turns it into a quit request,
// and not the job), with standard input from /dev/null and no descriptor of
// ours but the standard ones.
#ifndef KALTO_TOOLS_CLIENT_CLIENT_RUN_H
#define KALTO_TOOLS_CLIENT_CLIENT_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/client/client_options.h"

namespace client {

// The exit status of kalto_client when it cannot set the run up (bad
// options, no job.xml, a slot that cannot be made, a program that cannot be
// started).
constexpr int CLIENT_SETUP_FAILED = 2;

// The whole program: parses argv, prints help or a one-line error (exit
// status 2), runs the job and returns the application's exit status.
int client_main(int argc, char** argv);

// Runs the job as `opt` says and returns kalto_client's exit status.
int run_client(const CLIENT_OPTIONS& opt);

// "kalto_wrapper" in the directory of the running executable, or "" when
// that directory cannot be found.
std::string default_app_path();

// Starts `path` with `args` (args[0] is the program's own name) in `dir`,
// in a new process group, standard input from /dev/null, every other
// descriptor of ours closed. Returns 0 and the process id in `pid`; on
// failure (no fork, no such directory, exec refused) a negative ERR_ code
// with `error` set, and no child left behind.
int spawn_application(const std::string& path, const std::vector<std::string>& args,
                      const std::string& dir, pid_t& pid, std::string& error);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_CLIENT_RUN_H
