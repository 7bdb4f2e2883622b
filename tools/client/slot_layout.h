// The slot the client prepares for one job, and the init data it writes.
//
// A job directory holds job.xml and the files the job needs. The client lays
// it out as the volunteer client does:
//
//   DATA_DIR/projects/NAME/   the project directory: a copy of every file of
//                             the job directory
//   DATA_DIR/slots/0/         the slot: for every file a link file of the
//                             same (logical) name holding
//                             "<soft_link>/abs/project/file</soft_link>",
//                             except the input archives named in job.xml's
//                             unzip_input, which the job runner opens by
//                             their plain names and which are therefore
//                             copied into the slot itself
//
// plus "init_data.xml" in the slot. The logical names are the plain files at
// the top of the job directory; subdirectories are copied into the project
// directory with everything in them (so that "$PROJECT_DIR/bin/tool"
// works) but get no link file. Names beginning with "." and names that the
// client or the runtime write in the slot themselves are left out (with a
// note). Names are taken from the directory listing, so no name can
// lead out of the slot or the project directory; a name from job.xml is
// used only when it is one of those listed files.
//
// The slot keeps a record of what it was laid out from ("kalto_client_layout.txt":
// a digest of every job file, subdirectories included, and the temporary
// directory the client made for the project, if it made one).
//
// A slot that already holds an init_data.xml whose project directory still
// exists was laid out by an earlier run: without --project-dir it is reused
// as it is (its files, the job's checkpoint included, stay, and so does the
// project directory it names), and only init_data.xml is written again.
// With --fresh such a slot is emptied, the project directory the client
// made for it removed, and it is laid out anew. A slot whose job finished
// is not run again when any job file has changed since (that would only
// repeat the old job), with or without --project-dir, unless --fresh is
// given; an unfinished one goes on with a note naming the changed files.
// A setup that fails removes the temporary directories it made.
#ifndef KALTO_TOOLS_CLIENT_SLOT_LAYOUT_H
#define KALTO_TOOLS_CLIENT_SLOT_LAYOUT_H

#include <string>
#include <vector>

#include "api/app_init_data.h"
#include "tools/client/client_options.h"

namespace client {

// Names the client and the runtime write in the slot themselves: a job file
// of such a name is not linked.
bool is_reserved_slot_name(const std::string& name);

// The file in the slot that receives the application's standard output.
constexpr const char* APP_STDOUT_FILE = "kalto_stdout.txt";

// The file in the slot the runtime writes the application's log lines to.
constexpr const char* APP_STDERR_FILE = "stderr.txt";

// One `task` element of job.xml, as far as the client needs it.
struct JobTaskEntry {
    std::string application;
    bool daemon = false;
    std::string stdout_filename;  // "" when it has none
    std::string stderr_filename;
};

// What job.xml says about archives, and its task elements in file order.
struct JobArchives {
    std::vector<std::string> unzip_inputs;  // `zipfilename`s of every unzip_input
    std::string zip_output;                 // the last `zipfilename` of zip_output
    std::vector<JobTaskEntry> tasks;        // every `task` element, daemons included
};

// Reads the archive names from the job file at `path`. Reading is lenient:
// anything it does not understand is passed over (the job runner reports
// real faults itself). Returns 0, or ERR_FOPEN when the file cannot be
// opened.
int read_job_archives(const std::string& path, JobArchives& out);

struct SlotLayout {
    std::string data_dir;     // the data directory made for this run; "" with --slot
    std::string slot_dir;     // absolute
    std::string project_dir;  // absolute
    std::string job_name;     // the project's directory name
    JobArchives archives;
    std::vector<std::string> linked;       // logical names given a link file
    std::vector<std::string> copied;       // names copied into the slot itself
    std::vector<std::string> notes;        // entries left out or copied whole, and why
    std::vector<std::string> copied_dirs;  // subdirectories copied into the project
    bool reused = false;                   // an earlier run's slot, kept as it was
    double previous_wu_cpu_time = 0;       // from a reused slot's init data
    std::string made_dir;                  // a temporary directory made for the project
                                           // of a --slot run ("" when none was made)
};

// Checks that `job_dir` is a directory and, with `need_job_xml`, that it
// holds job.xml. Returns 0, or a negative ERR_ code with a one-line `error`.
int check_job_dir(const std::string& job_dir, bool need_job_xml, std::string& error);

// Lays out the slot for `opt` (see above). With `need_job_xml`, a job
// directory without job.xml is an error. Returns 0, or a negative ERR_ code
// with a one-line `error` (no trailing newline); ERR_INVALID_PARAM when the
// slot holds a finished run of a job.xml that has changed since and
// opt.fresh is not set.
int prepare_slot(const ClientOptions& opt, bool need_job_xml, SlotLayout& layout,
                 std::string& error);

// The values the client puts into init_data.xml besides the host facts.
struct InitDataSettings {
    int client_pid = 0;  // 0: the application relies on heartbeats alone
    int shm_key = -1;    // -1: the mapped file "kalto_mmap_file"
    int nthreads = 1;
    double checkpoint_period = 60;
    double wu_cpu_time = 0;
    double fraction_done_start = 0;
    double fraction_done_end = 1;
};

// This machine's facts, as far as they are known: processors (count,
// vendor, model, feature flags), memory and swap, the size and free space
// of the file system holding `disk_path`, the operating system's name and
// release, the host name and the time zone offset. Unknown facts stay as
// they were.
void fill_host_info(HOST_INFO& host, const std::string& disk_path);

// The init data record for `layout` and `settings`: project and data
// directories, job names, the user's login name, the settings above, host
// facts, default preferences. No secret (authenticator) is set.
void build_init_data(const SlotLayout& layout, const InitDataSettings& settings,
                     APP_INIT_DATA& aid);

// Writes "init_data.xml" into the slot with write_init_data_file, under a
// temporary name first and then renamed, so an application never reads half
// a file. Returns 0 or a negative ERR_ code with `error` set.
int write_slot_init_data(const SlotLayout& layout, const InitDataSettings& settings,
                         std::string& error);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_SLOT_LAYOUT_H
