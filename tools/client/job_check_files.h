// The job check's second half: what job.xml names, held against the job
// directory the way kalto_client lays it out for the wrapper, and the
// summary of what would run.

#ifndef KALTO_TOOLS_CLIENT_JOB_CHECK_FILES_H
#define KALTO_TOOLS_CLIENT_JOB_CHECK_FILES_H

#include <cstdio>
#include <string>
#include <vector>

#include "tools/client/job_check_read.h"

namespace client {

// The job directory as the check sees it.
struct JobDirView {
    std::string path;                // absolute; stands for $PROJECT_DIR
    std::vector<std::string> files;  // the plain files kalto_client links into the slot
};

// The program a task would start: the path the wrapper would find, and
// whether it is there. "" when the task names no program.
struct ResolvedProgram {
    std::string path;
    bool found = false;
    bool executable = false;
};

// Resolves `application` the way the wrapper does when it starts the task:
// text from "$PROJECT_DIR" on names a file under the project directory; any
// other name is a logical name, linked to the job directory's file of that
// name, or else a path as it stands.
ResolvedProgram resolve_program(const std::string& application, const JobDirView& dir);

// Adds to `log` what holds against the directory and the job as a whole:
// programs missing or not executable, tasks without a program, a job
// without tasks, input archives not in the directory, output patterns
// without an archive name and the reverse, an output archive name that is
// a job file, names used in two roles.
void check_job_against_dir(const CheckedJob& job, const JobDirView& dir, CheckLog& log);

// Writes the summary of what would run to `out`.
void print_job_summary(FILE* out, const CheckedJob& job, const JobDirView& dir);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_JOB_CHECK_FILES_H
