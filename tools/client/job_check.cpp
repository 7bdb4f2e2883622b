// kalto_client --check (see job_check.h): reads job.xml the way the wrapper
// would (job_check_read), holds it against the job directory
// (job_check_files), and prints the problems in file order, then what
// would run.

#include "tools/client/job_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/client/client_files.h"
#include "tools/client/confine_report.h"
#include "tools/client/job_check_files.h"
#include "tools/client/job_check_read.h"
#include "tools/client/slot_layout.h"
#include "wrapper/globals.h"

namespace client {

namespace {

// Large enough for any job file a person writes; a bigger one is no job
// file.
const size_t MAX_JOB_FILE = 64 * 1024 * 1024;

int usage(const char* prog) {
    fprintf(stderr, "usage: %s --check JOB_DIR\n", prog);
    return 2;
}

void print_diags(FILE* out, std::vector<CheckDiag> diags) {
    std::stable_sort(diags.begin(), diags.end(), [](const CheckDiag& a, const CheckDiag& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    for (const CheckDiag& d : diags) {
        fprintf(out, "job.xml:%d:%d: %s: %s\n", d.line, d.column, d.error ? "error" : "warning",
                printable(d.text, 400).c_str());
    }
}

}  // namespace

int check_main(int argc, char** argv) {
    const char* prog = argc > 0 ? argv[0] : "kalto_client";
    if (argc != 3 || argv[2][0] == '-') return usage(prog);
    std::string error;
    if (check_job_dir(argv[2], false, error) != 0) {
        fprintf(stderr, "kalto_client: %s\n", error.c_str());
        return 2;
    }
    JobDirView dir;
    dir.path = absolute_path(argv[2]);
    std::vector<std::string> listed;
    if (!list_directory(dir.path, listed)) {
        fprintf(stderr, "kalto_client: can't read job directory %s\n", argv[2]);
        return 1;
    }
    for (const std::string& f : listed) {
        if (!is_reserved_slot_name(f)) dir.files.push_back(f);
    }
    std::string text;
    std::string job_xml = join_path(dir.path, "job.xml");
    if (!read_small_file(job_xml, text, MAX_JOB_FILE)) {
        printf("job.xml: error: can't read %s\n", job_xml.c_str());
        return 1;
    }
    if (text.size() >= MAX_JOB_FILE) {
        printf("job.xml: error: over %zu bytes, not a job file\n", MAX_JOB_FILE);
        return 1;
    }

    // Macros expand as in a run, with the job directory standing for the
    // project directory (kalto_client copies the job's files there).
    wrapper::reset_globals();
    snprintf(wrapper::aid.project_dir, sizeof wrapper::aid.project_dir, "%s", dir.path.c_str());

    CheckedJob job;
    CheckLog log;
    read_job_for_check(text, job, log);
    check_job_against_dir(job, dir, log);

    print_diags(stdout, log.diags);
    int errors = log.errors(), warnings = log.warnings();
    printf("job.xml: %d error%s, %d warning%s\n", errors, errors == 1 ? "" : "s", warnings,
           warnings == 1 ? "" : "s");
    print_job_summary(stdout, job, dir);
    print_confine_check(stdout, wrapper::confinement.policy);
    fflush(stdout);
    wrapper::reset_globals();
    return errors ? 1 : 0;
}

}  // namespace client
