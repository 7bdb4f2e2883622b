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

struct ListedFile {
    std::string name;
    uint64_t size = 0;
};

// The members of the ZIP archive `zip_path` with their sizes, sorted by
// name. The archive is read through the archive interface, by unpacking it
// into a temporary directory that is removed again (unpacking refuses
// members that would land outside it). Returns 0, or the archive
// interface's non-zero code / a negative ERR_ code.
int list_archive(const std::string& zip_path, std::vector<ListedFile>& members);

// The slot's entries that the client did not put there itself (link files,
// copied archives, init_data.xml, the mapped file, the application's
// standard output), sorted by name, with
// the sizes of regular files.
std::vector<ListedFile> slot_files_of_job(const SlotLayout& layout);

// True when `name` is a relative path without "." or ".." components: a name
// that stays inside the directory it is taken relative to.
bool stays_inside(const std::string& name);

// What the job left: its output archive (when job.xml names one) or else
// the slot's files of the job.
struct JobOutputs {
    enum State {
        SLOT_FILES,
        ARCHIVE_LISTED,
        ARCHIVE_NOT_WRITTEN,
        ARCHIVE_OUTSIDE,
        ARCHIVE_UNREADABLE
    };
    State state = SLOT_FILES;
    std::string archive;  // the archive's name in job.xml
    int error = 0;        // with ARCHIVE_UNREADABLE
    std::vector<ListedFile> files;
};

JobOutputs collect_job_outputs(const SlotLayout& layout);

// The most members or files a listing shows; the rest is counted.
constexpr size_t LISTING_LIMIT = 20;

// Prints `outputs`, each file on a line indented by two blanks, cut after
// LISTING_LIMIT ("  ... and 4,983 more").
void print_job_outputs(FILE* out, const JobOutputs& outputs);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_JOB_OUTPUTS_H
