// Reading job.xml for "kalto_client --check": the wrapper's reading, element
// by element, with the place of everything it meets and a plain account of
// what the wrapper would make of it.
//
// The reading follows the wrapper's own job reader step for step: the same
// parser, the same element readers called in the same order on the same
// items (the wrapper's table of task elements, wrapper/task_elements.h),
// the same macro expansion. Where a reader does not take an element
// as written, the text is read again from the element's start to say why,
// and reading goes on exactly where the wrapper would go on. So the tasks,
// archives and patterns collected here are the ones the wrapper would run
// with, and every diagnostic names what the wrapper would do.
//
// Unlike the wrapper, reading never stops at the first fatal fault (a
// pattern that does not compile, a refused value): every problem is
// reported.

#ifndef KALTO_TOOLS_CLIENT_JOB_CHECK_READ_H
#define KALTO_TOOLS_CLIENT_JOB_CHECK_READ_H

#include <memory>
#include <string>
#include <vector>

#include "lib/parse.h"
#include "lib/proc_control.h"
#include "regexp/regexp.h"
#include "wrapper/task.h"

namespace client {

// One problem found, at a place of job.xml.
struct CheckDiag {
    int line = 0;
    int column = 0;
    bool error = true;  // false: a warning
    std::string text;
};

// The problems found so far.
struct CheckLog {
    std::vector<CheckDiag> diags;

    void error(const XmlPosition& at, const std::string& text);
    void warning(const XmlPosition& at, const std::string& text);
    int errors() const;
    int warnings() const;
};

// A value of job.xml and where its element starts.
struct PlacedName {
    std::string name;
    XmlPosition at;
};

struct PatternFree {
    void operator()(tag_regexp* re) const { re_free(re); }
};

// An output pattern as written, and compiled when it compiles.
struct CheckedPattern {
    std::string text;
    XmlPosition at;
    std::unique_ptr<tag_regexp, PatternFree> re;  // null when it does not compile
};

// One `task` element as the wrapper would keep it.
struct CheckedTask {
    int number = 0;  // 1-based, in document order over tasks and daemons
    XmlPosition at;
    wrapper::TASK task;
    bool has_application = false;
    XmlPosition application_at;
};

// What the wrapper would read from job.xml.
struct CheckedJob {
    // False when the wrapper could not read the file to its end
    // ("can't parse job file"): no task would run.
    bool readable = false;
    XmlPosition root_at;             // the job_desc start tag
    std::vector<CheckedTask> tasks;  // tasks and daemons, in document order
    std::vector<PlacedName> unzip_inputs;
    bool has_zip_output = false;  // a zipfilename was given
    PlacedName zip_output;        // the last zipfilename
    std::vector<CheckedPattern> patterns;
    XmlPosition zip_output_at;  // the first zip_output element
    // Seconds between SIGTERM and SIGKILL at the end of the job's
    // processes: the last `kill_grace` the wrapper takes, else the default.
    double kill_grace = KILL_GRACE_SECONDS;
    bool kill_grace_set = false;
    // Logical names used by the tasks, with the role each plays
    // ("stdin_filename", ...), for the duplicate check.
    std::vector<std::pair<std::string, PlacedName>> task_files;
};

// Reads `text` (the whole of job.xml) into `job`, reporting into `log`.
// Macros expand with wrapper::aid.project_dir and wrapper::nthreads, as in
// the wrapper; the caller sets them.
void read_job_for_check(const std::string& text, CheckedJob& job, CheckLog& log);

// The place of byte `offset` of `text`.
XmlPosition position_of(const std::string& text, size_t offset);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_JOB_CHECK_READ_H
