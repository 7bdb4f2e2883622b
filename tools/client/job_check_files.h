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

struct SlotView;  // job_check_slot.h

// The job directory as the check sees it.
struct JobDirView {
    std::string path;                // absolute; stands for $PROJECT_DIR
    std::vector<std::string> files;  // the plain files kalto_client links into the slot
};

// Adds to `log` what holds against the directory, the slot the wrapper
// will find (`slot`) and the job as a whole: programs missing, not
// executable or failing to start (a script's interpreter, CRLF line ends,
// a binary's machine and program interpreter), a standard input, directory
// or output folder that the slot will not hold when the program starts,
// tasks without a program, a job without tasks, input archives missing or
// unreadable, progress and checkpoint files that are inputs, output
// patterns without an archive name and the reverse, an output archive name
// that is a job file or lies in a folder that will not exist, names used
// in two roles.
void check_job_against_dir(const CheckedJob& job, const JobDirView& dir, const SlotView& slot,
                           CheckLog& log);

// Writes the summary of what would run to `out`.
void print_job_summary(FILE* out, const CheckedJob& job, const JobDirView& dir,
                       const SlotView& slot);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_JOB_CHECK_FILES_H
