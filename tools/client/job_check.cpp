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
#include "tools/client/client_options.h"
#include "tools/client/confine_report.h"
#include "tools/client/job_check_files.h"
#include "tools/client/job_check_json.h"
#include "tools/client/job_check_read.h"
#include "tools/client/job_check_slot.h"
#include "tools/client/slot_layout.h"
#include "wrapper/globals.h"

namespace client {

namespace {

// Large enough for any job file a person writes; a bigger one is no job
// file.
const size_t MAX_JOB_FILE = 64 * 1024 * 1024;

int usage(const char* prog, const std::string& error) {
    fprintf(stderr, "%s: %s\nusage: %s --check [--json] JOB_DIR (see --help)\n", prog,
            error.c_str(), prog);
    return 2;
}

std::vector<CheckDiag> in_file_order(std::vector<CheckDiag> diags) {
    std::stable_sort(diags.begin(), diags.end(), [](const CheckDiag& a, const CheckDiag& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    return diags;
}

void print_diags(FILE* out, const std::vector<CheckDiag>& diags) {
    for (const CheckDiag& d : in_file_order(diags)) {
        fprintf(out, "job.xml:%d:%d: %s: %s\n", d.line, d.column, d.error ? "error" : "warning",
                printable(d.text, 400).c_str());
    }
}

}  // namespace

int check_main(int argc, char** argv) {
    const char* prog = argc > 0 ? argv[0] : "kalto_client";
    ClientOptions opt;
    std::string error;
    if (!parse_client_options(argc, argv, opt, error)) return usage(prog, error);
    if (opt.show_help) {
        print_client_help(stdout);
        return 0;
    }
    if (!opt.app_args.empty()) return usage(prog, "--check takes no application arguments");
    if (check_job_dir(opt.job_dir, false, error) != 0) {
        fprintf(stderr, "kalto_client: %s\n", error.c_str());
        return 2;
    }
    JobDirView dir;
    dir.path = absolute_path(opt.job_dir);
    std::vector<std::string> listed;
    CheckedJob job;
    CheckLog log;
    std::string fatal;  // a fault that stops the check before job.xml is read
    std::string text;
    std::string job_xml = join_path(dir.path, "job.xml");
    if (!list_directory(dir.path, listed)) {
        fprintf(stderr, "kalto_client: can't read job directory %s\n", opt.job_dir.c_str());
        return 1;
    }
    for (const std::string& f : listed) {
        if (!is_reserved_slot_name(f)) dir.files.push_back(f);
    }
    if (!read_small_file(job_xml, text, MAX_JOB_FILE)) {
        fatal = "can't read " + job_xml;
    } else if (text.size() >= MAX_JOB_FILE) {
        fatal = "over " + std::to_string(MAX_JOB_FILE) + " bytes, not a job file";
    }
    if (!fatal.empty()) {
        if (opt.json) {
            print_check_json(stdout, job, dir, nullptr, log, fatal);
        } else {
            printf("job.xml: error: %s\n", fatal.c_str());
        }
        return 1;
    }

    // Macros expand as in a run, with the job directory standing for the
    // project directory (kalto_client copies the job's files there).
    wrapper::reset_globals();
    snprintf(wrapper::aid.project_dir, sizeof wrapper::aid.project_dir, "%s", dir.path.c_str());

    read_job_for_check(text, job, log);
    SlotView slot = build_slot_view(job, dir);
    check_job_against_dir(job, dir, slot, log);

    if (opt.json) {
        print_check_json(stdout, job, dir, &slot, log, "");
    } else {
        print_diags(stdout, log.diags);
        int errors = log.errors(), warnings = log.warnings();
        printf("job.xml: %d error%s, %d warning%s\n", errors, errors == 1 ? "" : "s", warnings,
               warnings == 1 ? "" : "s");
        print_job_summary(stdout, job, dir, slot);
        print_confine_check(stdout, wrapper::confinement.policy);
    }
    fflush(stdout);
    wrapper::reset_globals();
    return log.errors() ? 1 : 0;
}

}  // namespace client
