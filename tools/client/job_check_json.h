// "kalto_client --check --json": the check's findings and its summary of
// what would run, as one JSON object for scripts.

#ifndef KALTO_TOOLS_CLIENT_JOB_CHECK_JSON_H
#define KALTO_TOOLS_CLIENT_JOB_CHECK_JSON_H

#include <cstdio>
#include <string>

#include "tools/client/job_check_files.h"
#include "tools/client/job_check_read.h"

namespace client {

// Writes the object to `out`. `slot` is null, and `fatal` names the fault,
// when job.xml could not be read at all.
//
//   {"job_dir": ..., "errors": N, "warnings": N,
//    "findings": [{"file": "job.xml", "line": L, "column": C,
//                  "severity": "error"|"warning", "text": ...}],
//    "readable": bool,
//    "tasks": [{"number", "daemon", "program", "archive", "found",
//               "executable", "command_line", "wrapper_args", "weight",
//               "share"}],
//    "kill_grace": S, "kill_grace_set": bool,
//    "input_archives": [{"name", "present"}],
//    "output_archive": null | {"name", "patterns": [{"pattern",
//                              "compiles", "selects": [...]}]}}
void print_check_json(FILE* out, const CheckedJob& job, const JobDirView& dir, const SlotView* slot,
                      const CheckLog& log, const std::string& fatal);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_JOB_CHECK_JSON_H
