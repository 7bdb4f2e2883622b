// Reading job.xml for "kalto_client --check": the wrapper's reading, element
// by element, with the place of everything it meets and a plain account of
// what the wrapper would make of it.
//
// The reading follows the wrapper's own job reader step for step: the same
// parser, the same element readers called in the same order on the same
// items, the same macro expansion. Where a reader does not take an element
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
#include "regexp/regexp.h"
#include "wrapper/task.h"

namespace client {

// One problem found, at a place of job.xml.
struct CHECK_DIAG {
    int line = 0;
    int column = 0;
    bool error = true;  // false: a warning
    std::string text;
};

// The problems found so far.
struct CHECK_LOG {
    std::vector<CHECK_DIAG> diags;

    void error(const XML_POSITION& at, const std::string& text);
    void warning(const XML_POSITION& at, const std::string& text);
    int errors() const;
    int warnings() const;
};

// A value of job.xml and where its element starts.
struct PLACED_NAME {
    std::string name;
    XML_POSITION at;
};

struct PATTERN_FREE {
    void operator()(tag_regexp* re) const { re_free(re); }
};

// An output pattern as written, and compiled when it compiles.
struct CHECKED_PATTERN {
    std::string text;
    XML_POSITION at;
    std::unique_ptr<tag_regexp, PATTERN_FREE> re;  // null when it does not compile
};

// One `task` element as the wrapper would keep it.
struct CHECKED_TASK {
    int number = 0;  // 1-based, in document order over tasks and daemons
    XML_POSITION at;
    wrapper::TASK task;
    bool has_application = false;
    XML_POSITION application_at;
};

// What the wrapper would read from job.xml.
struct CHECKED_JOB {
    // False when the wrapper could not read the file to its end
    // ("can't parse job file"): no task would run.
    bool readable = false;
    XML_POSITION root_at;             // the job_desc start tag
    std::vector<CHECKED_TASK> tasks;  // tasks and daemons, in document order
    std::vector<PLACED_NAME> unzip_inputs;
    bool has_zip_output = false;  // a zipfilename was given
    PLACED_NAME zip_output;       // the last zipfilename
    std::vector<CHECKED_PATTERN> patterns;
    XML_POSITION zip_output_at;  // the first zip_output element
    // Logical names used by the tasks, with the role each plays
    // ("stdin_filename", ...), for the duplicate check.
    std::vector<std::pair<std::string, PLACED_NAME>> task_files;
};

// Reads `text` (the whole of job.xml) into `job`, reporting into `log`.
// Macros expand with wrapper::aid.project_dir and wrapper::nthreads, as in
// the wrapper; the caller sets them.
void read_job_for_check(const std::string& text, CHECKED_JOB& job, CHECK_LOG& log);

// The place of byte `offset` of `text`.
XML_POSITION position_of(const std::string& text, size_t offset);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_JOB_CHECK_READ_H
