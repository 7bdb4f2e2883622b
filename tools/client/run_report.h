// The --report file: one JSON object describing a whole kalto_client run,
// for scripts and for a person who wants the figures afterwards.
//
//   outcome        "finished", "quit", "aborted", "unfinished", "unknown",
//                  "interrupted" or "failed"
//   meaning        the outcome in words, as printed at the end of the run
//   exit_status    kalto_client's exit status (see exit_status.h)
//   application_exit_status / application_signal   of the last run, or null
//   wall_time, cpu_time   seconds (cpu_time null when no report came)
//   restarts, checkpoints_seen
//   tasks          [{index, run, program, command_line, start, end,
//                    wall_time, cpu_time, exit_status, signal, stopped}]
//                  index counts job.xml's task elements from 1; start and
//                  end are UTC times "YYYY-MM-DDTHH:MM:SS.mmmZ"; what is not
//                  known is null
//   causes         the wrapper's plain lines of the last run
//   confinement    what the wrapper enforced on the tasks ("tasks confined:
//                  files, network, signals", "tasks not confined: ..."), or
//                  null when the job asked for no confinement
//   output         {kind: "archive" or "slot_files", archive, state,
//                   total, files: [{name, size}]}, every member listed
//   slot, stderr, stdout, project_dir   paths; slot_removed says whether
//                  the temporary slot was removed at the end
#ifndef KALTO_TOOLS_CLIENT_RUN_REPORT_H
#define KALTO_TOOLS_CLIENT_RUN_REPORT_H

#include <string>

#include "tools/client/exit_status.h"
#include "tools/client/job_outputs.h"
#include "tools/client/run_record.h"

namespace client {

struct RunSummary {
    RunOutcome outcome;
    std::string meaning;
    int exit_status = 0;
    bool interrupted = false;  // the user stopped the run (Ctrl-C, SIGTERM)
    double wall_time = 0;
    int restarts = 0;
    const RunRecord* record = nullptr;
    JobOutputs outputs;
    std::string slot_dir, project_dir, stderr_path, stdout_path;
    bool slot_removed = false;
};

// The outcome word for kalto_client's exit status `exit_status`;
// `interrupted` when the user stopped the run and that status says so.
const char* outcome_word(int exit_status, bool interrupted);

// Writes the report to `path` (replacing it). Returns 0, or a negative
// ERR_ code with a one-line `error`.
int write_run_report(const std::string& path, const RunSummary& summary, std::string& error);

// The report of a run that could not be set up (exit status 2): the
// outcome, `message` and that nothing was started.
int write_setup_failure_report(const std::string& path, const std::string& message,
                               std::string& error);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_RUN_REPORT_H
