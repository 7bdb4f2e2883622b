/*
 * Defines the job's state as plain globals; parse_job_file appends to the lists without emptying
 * them, so reset_globals has to run between two parses.
 */
#include "wrapper/globals.h"

#include "lib/proc_control.h"
#include "wrapper/supervision.h"

namespace wrapper {

std::vector<TASK> tasks;
std::vector<TASK> daemons;
int nthreads = 1;
APP_INIT_DATA aid;
std::vector<std::string> unzip_filenames;
std::string zip_filename;
std::vector<tag_regexp*> zip_patterns;
std::vector<std::string> zip_pattern_texts;
double kill_grace = KILL_GRACE_SECONDS;

Confinement confinement;

void reset_globals() {
    tasks.clear();
    daemons.clear();
    nthreads = 1;
    aid.clear();
    unzip_filenames.clear();
    zip_filename.clear();
    // clear() drops only the raw pointers, so each compiled expression is freed first, while the
    // list still holds it.
    for (tag_regexp* re : zip_patterns) re_free(re);
    zip_patterns.clear();
    zip_pattern_texts.clear();
    kill_grace = KILL_GRACE_SECONDS;
    confinement = Confinement();
    reset_supervision();
}

}  // namespace wrapper
