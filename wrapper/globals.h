// The wrapper's process-wide state: the job as read from job.xml, the
// archive settings and the driver's own copy of the init data.
//
// All of it lives in namespace `wrapper` (the client runtime has a global
// `aid` of its own, of the same type). It is filled once at start-up
// (nthreads from the command line, aid from the runtime, the rest by
// parse_job_file) and read afterwards, on the main thread only.
// reset_globals() puts everything back to the start state, for tests.

#ifndef KALTO_WRAPPER_GLOBALS_H
#define KALTO_WRAPPER_GLOBALS_H

#include <string>
#include <vector>

#include "api/app_init_data.h"
#include "lib/confine.h"
#include "regexp/regexp.h"
#include "wrapper/task.h"

namespace wrapper {

// Tasks of the job (`daemon` false), in job-file order; run one after another.
extern std::vector<TASK> tasks;
// Tasks marked `daemon`, in job-file order; started before the first task
// and ended after the last.
extern std::vector<TASK> daemons;
// Value of "--nthreads" on the wrapper's command line; 1 when not given.
// Substituted for $NTHREADS.
extern int nthreads;
// The driver's own copy of the init data; only `project_dir` is read here.
extern APP_INIT_DATA aid;
// Archives to unpack before the first task, in job-file order.
extern std::vector<std::string> unzip_filenames;
// Name of the output archive; empty when the job has none.
extern std::string zip_filename;
// Patterns selecting the files to pack, in job-file order. The expressions
// are owned by this list (released by reset_globals).
extern std::vector<tag_regexp*> zip_patterns;
// The patterns of zip_patterns as job.xml gives them (cut to 255
// characters), in the same order, for messages.
extern std::vector<std::string> zip_pattern_texts;

// Seconds the job's processes are given to end after SIGTERM before they
// get SIGKILL; KILL_GRACE_SECONDS (lib/proc_control.h) unless job.xml sets
// it with `kill_grace`.
extern double kill_grace;

// The job's confinement of its programs: the policy job.xml's `confine`
// asks for (disabled without one), prepared at start-up by the driver.
extern Confinement confinement;

// Empties the lists (releasing the compiled patterns), sets nthreads to 1,
// kill_grace to KILL_GRACE_SECONDS, clears aid and the confinement and starts the supervision's
// knowledge of the job afresh (reset_supervision).
void reset_globals();

}  // namespace wrapper

#endif  // KALTO_WRAPPER_GLOBALS_H
