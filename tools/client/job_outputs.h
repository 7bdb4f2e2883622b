// What a job left behind: the members of its output archive and the files
// in its slot, for the report kalto_client prints after a run.
#ifndef KALTO_TOOLS_CLIENT_JOB_OUTPUTS_H
#define KALTO_TOOLS_CLIENT_JOB_OUTPUTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/client/slot_layout.h"

namespace client {

struct LISTED_FILE {
    std::string name;
    uint64_t size = 0;
};

// The members of the ZIP archive `zip_path` with their sizes, sorted by
// name. The archive is read through the archive interface, by unpacking it
// into a temporary directory that is removed again (unpacking refuses
// members that would land outside it). Returns 0, or the archive
// interface's non-zero code / a negative ERR_ code.
int list_archive(const std::string& zip_path, std::vector<LISTED_FILE>& members);

// The slot's entries that the client did not put there itself (link files,
// copied archives, init_data.xml, the mapped file), sorted by name, with
// the sizes of regular files.
std::vector<LISTED_FILE> slot_files_of_job(const SLOT_LAYOUT& layout);

// True when `name` is a relative path without "." or ".." components: a name
// that stays inside the directory it is taken relative to.
bool stays_inside(const std::string& name);

// Prints the output archive's listing (when job.xml names one) or else the
// slot's files of the job, each line indented by two blanks.
void print_job_outputs(FILE* out, const SLOT_LAYOUT& layout);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_JOB_OUTPUTS_H
