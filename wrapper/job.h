// The job description, job.xml: reading it into the wrapper's task list,
// daemon list and archive settings (wrapper/globals.h), and the macros its
// values may hold.
//
// job.xml comes from outside. Reading it never writes past a buffer, never
// loops without progress, and never turns a value into a different program
// or command line: a value that does not fit its buffer is refused with a
// one-line message and an error result.
//
// Macros, expanded in `exec_dir`, `setenv` and `command_line` values only:
//   $PROJECT_DIR  the project directory of the init data (wrapper::aid), or
//                 "." when that is empty;
//   $NTHREADS     wrapper::nthreads in decimal.
// The inserted text is never searched again, so a replacement that holds
// the macro name is inserted once and the expansion ends.
//
// Threads: main thread only (the globals are not locked).

#ifndef KALTO_WRAPPER_JOB_H
#define KALTO_WRAPPER_JOB_H

#include <cstddef>
#include <string>

#include "lib/error_numbers.h"

class XML_PARSER;

namespace wrapper {

// Size of the buffer a macro value is expanded in: values hold at most
// 8,191 characters before and after expansion.
constexpr int MACRO_BUF_LEN = 8192;

// What parse_zip_output and parse_job_file return when an output pattern
// does not compile; the wrapper then ends with exit status 1.
constexpr int JOB_PATTERN_REFUSED = ERR_INVALID_PARAM;

// Where job.xml stopped being readable, for the line that follows "can't
// parse job file": its line and column, and what was expected there.
struct JobFileStop {
    int line = 0;  // 0: no place to show (the file could not be opened)
    int column = 0;
    std::string expected;
};

// The lines that job.xml's content can repeat without bound, one kind each.
enum class JobFileLine {
    UNEXPECTED_TAG,   // "unexpected tag in job.xml"
    UNEXPECTED_TEXT,  // "unexpected text in job.xml"
    TASK_TEXT,        // "TASK::parse(): unexpected text"
    UNCONVERTED,      // "the value of <...> does not convert"
    KILL_GRACE,       // "<kill_grace> must be a number of seconds ..."
    COUNT
};

// How many lines of one kind are printed while job.xml is read.
constexpr int JOB_FILE_LINES_SHOWN = 20;

// Whether a line of `kind` is to be printed now. While parse_job_file runs
// the first JOB_FILE_LINES_SHOWN lines of each kind are; the rest are only
// counted, and parse_job_file ends with one line per kind that was cut,
// such as "wrapper: ... and 12,499,980 more unexpected tags". Outside
// parse_job_file every line is printed. Call it before formatting the line,
// so that a line not printed costs nothing.
bool show_job_file_line(JobFileLine kind);

// The longest `kill_grace` job.xml may set, in seconds (a day).
constexpr double KILL_GRACE_MAX = 86400;

// Whether `seconds` is a `kill_grace` that job.xml may set: a number from 0
// to KILL_GRACE_MAX (not NaN). Any other value keeps the grace as it was.
constexpr bool kill_grace_in_range(double seconds) {
    return seconds >= 0 && seconds <= KILL_GRACE_MAX;
}

// The buffer an output pattern (`filename` in `zip_output`) is read into:
// a longer pattern is cut to ZIP_PATTERN_LEN - 1 characters.
constexpr int ZIP_PATTERN_LEN = 256;

// Reads the job description: resolves the logical name "job.xml", opens it
// (without blocking: a FIFO, a device or a directory there is refused like
// a missing file, with a line saying what it is) and appends its `task` elements to wrapper::tasks
// or wrapper::daemons and its archive elements to the archive settings. A `kill_grace` element
// directly inside `job_desc` sets wrapper::kill_grace (seconds, a number
// from 0 to KILL_GRACE_MAX; any other value prints "wrapper: job.xml:
// <kill_grace> must be a number of seconds from 0 to 86400; using <value>"
// and keeps it). Stray text and unknown tags
// directly inside `job_desc` print "<prefix> unexpected text in job.xml:
// <text>" / "<prefix> unexpected tag in job.xml: <tag>" and are passed over.
// Lines of these kinds (and the other kinds of JobFileLine) are cut after
// the first JOB_FILE_LINES_SHOWN of each, see show_job_file_line.
// Returns 0 at "</job_desc>";
//   ERR_FOPEN after "<prefix> can't open job file <path>" when it can't be
//     opened;
//   ERR_XML_SYNTAX when the first element is not `job_desc`, the file ends
//     before "</job_desc>" (a task cut off this way is dropped), or it holds
//     a NUL byte before that: reading stops at the NUL;
//   ERR_BUFFER_OVERFLOW when a task value is refused (see TASK::parse);
//     reading stops there.
//   JOB_PATTERN_REFUSED when an output pattern does not compile (see
//     parse_zip_output); reading stops there.
// What was read before a failure stays in the globals. On ERR_XML_SYNTAX
// and ERR_BUFFER_OVERFLOW, `stop` (when given) gets the place where reading
// stopped and what was expected there.
[[nodiscard]] int parse_job_file(JobFileStop* stop = nullptr);

// Reads the children of an `unzip_input` element (its start tag just read):
// each `zipfilename` is appended to wrapper::unzip_filenames; any other item
// prints "<prefix> unexpected tag in job.xml: <item>". Returns 0 at
// "</unzip_input>", ERR_XML_SYNTAX at end of input.
[[nodiscard]] int parse_unzip_input(XML_PARSER& xp);

// Reads the children of a `zip_output` element (its start tag just read):
// `zipfilename` sets wrapper::zip_filename (the last one wins); each
// `filename` (cut to ZIP_PATTERN_LEN - 1 characters) is compiled and appended to
// wrapper::zip_patterns, its text to wrapper::zip_pattern_texts; any other
// item prints "<prefix> unexpected tag in job.xml: <item>". Returns 0 at "</zip_output>",
// ERR_XML_SYNTAX at end of input, JOB_PATTERN_REFUSED after "re_comp_w() failed: <code>" when a
// pattern does not compile (reading stops at once).
[[nodiscard]] int parse_zip_output(XML_PARSER& xp);

// Reads the children of a `confine` element (its start tag just read; for
// `<confine/>` call it with nothing to read, `empty` true) into
// wrapper::confinement.policy, which it enables: each `read` and `write`
// (macros expanded) is appended to the further paths, `network` and
// `required` set their flags; any other item prints "<prefix> unexpected
// tag in job.xml: <item>". Returns 0 at "</confine>", ERR_XML_SYNTAX at end
// of input, ERR_BUFFER_OVERFLOW after a line when a path does not fit.
[[nodiscard]] int parse_confine(XML_PARSER& xp, bool empty = false);

// Expands $PROJECT_DIR, then $NTHREADS, in `s`, a NUL-terminated text in a
// buffer of MACRO_BUF_LEN bytes. Returns 0; ERR_BUFFER_OVERFLOW when the
// expansion would not fit, with `s` left as it was.
[[nodiscard]] int macro_substitute(char* s);

// Replaces every occurrence of `pattern` in the NUL-terminated `s` (a buffer
// of `size` bytes) by `replacement`, left to right; text inserted by a
// replacement is not searched again. Returns 0; ERR_BUFFER_OVERFLOW when the
// result would not fit in `size` bytes, with `s` left as it was; ERR_NULL for
// a null argument or an empty pattern (nothing changed).
[[nodiscard]] int str_replace_all(char* s, size_t size, const char* pattern,
                                  const char* replacement);

}  // namespace wrapper

#endif  // KALTO_WRAPPER_JOB_H
