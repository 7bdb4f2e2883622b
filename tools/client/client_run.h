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
#include "tools/client/exit_status.h"

namespace client {

// The whole program: parses argv, prints help or a one-line error (exit
// status 2), runs the job and returns the exit status of exit_status.h.
int client_main(int argc, char** argv);

// Runs the job as `opt` says and returns kalto_client's exit status.
int run_client(const ClientOptions& opt);

// "kalto_wrapper" in the directory of the running executable, or "" when
// that directory cannot be found.
std::string default_app_path();

// Starts `path` with `args` (args[0] is the program's own name) in `dir`,
// in a new process group, standard input from /dev/null, every other
// descriptor of ours closed, the default disposition for every signal we
// handle (SIGCHLD included) and no signal blocked. With a `stdout_path`,
// standard output is appended to that file (created with mode 0660, never
// through a link). Returns 0 and the process id in `pid`; on failure (no
// fork, no such directory, exec refused, output file refused) a negative
// ERR_ code with `error` set, and no child left behind.
int spawn_application(const std::string& path, const std::vector<std::string>& args,
                      const std::string& dir, pid_t& pid, std::string& error,
                      const std::string& stdout_path = "");

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_CLIENT_RUN_H
