// The command line of kalto_client: what the user asks the stand-in client
// to do with one job directory.
//
//   kalto_client [OPTIONS] JOB_DIR [-- EXTRA_ARGS...]
//
// Parsing is pure: it reads only its arguments, touches no file and prints
// nothing; the caller prints the one-line error it returns and the help
// text. Every value is checked completely (a number with trailing text, an
// infinite or negative time, a fraction outside [0, 1] are errors), so a
// typo never turns into a silently different run.
#ifndef KALTO_TOOLS_CLIENT_CLIENT_OPTIONS_H
#define KALTO_TOOLS_CLIENT_CLIENT_OPTIONS_H

#include <cstdio>
#include <string>
#include <vector>

namespace client {

// What the client sends, or stops sending, at a scheduled time.
enum class ControlAction { SUSPEND, RESUME, QUIT, ABORT, STOP_HEARTBEAT };

// One scheduled action: `at` seconds after the application was first
// started.
struct ScheduledAction {
    double at;
    ControlAction action;
};

struct ClientOptions {
    std::string job_dir;                // the job directory (holds job.xml)
    std::string slot_dir;               // empty: a fresh slot in a new data directory
    std::string project_dir;            // empty: beside the slot (see slot_layout.h)
    std::string app_path;               // empty: kalto_wrapper beside kalto_client
    std::vector<std::string> app_args;  // passed after "--nthreads N"
    int nthreads = 1;
    double checkpoint_period = 60;  // seconds, written into the init data
    double wu_cpu_time = 0;         // CPU seconds of earlier runs
    bool wu_cpu_time_given = false;
    double fraction_done_start = 0;
    double fraction_done_end = 1;
    bool sysv = false;  // a System V segment instead of "kalto_mmap_file"
    std::vector<ScheduledAction> schedule;
    double wss = -1;      // sent with every heartbeat when >= 0
    double max_wss = -1;  // likewise
    bool restart_after_quit = false;
    int max_restarts = 10;
    double progress_interval = 5;  // seconds between plain progress lines
    std::string report_path;       // --report: where the JSON run report goes
    bool keep = false;             // --keep: leave the temporary data directory
    bool fresh = false;            // --fresh: lay a reused slot out again from nothing
    bool show_help = false;
    bool check = false;  // --check: read the job and say what would run; run nothing
    bool json = false;   // --json (with --check): the findings as JSON
};

// Fills `opt` from argv[1..argc-1]. Returns true on success; on failure
// returns false and stores a one-line message (without a trailing newline
// and without the program name) in `error`. `--help` anywhere sets
// show_help and succeeds without requiring JOB_DIR.
bool parse_client_options(int argc, const char* const* argv, ClientOptions& opt,
                          std::string& error);

// Whether the command line asks for the job check (--check or --check=DIR
// among the options, before any "--").
bool asks_for_check(int argc, const char* const* argv);

// Writes the usage text, which names and explains every option, to `out`.
void print_client_help(FILE* out);

// The long names of every option the parser accepts ("--slot", ...), for
// tests that check the help text covers them all.
std::vector<std::string> client_option_names();

// The message text of a control action ("<suspend/>" ...); null for
// STOP_HEARTBEAT, which sends nothing.
const char* control_message(ControlAction action);

// A short word for an action ("suspend", "stop-heartbeat", ...).
const char* control_action_name(ControlAction action);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_CLIENT_OPTIONS_H
