// Reading job.xml into the task list, the daemon list and the archive
// settings, and the macro expansion of task values.

#include "wrapper/job.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "api/filename.h"
#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/str_util.h"
#include "wrapper/globals.h"
#include "wrapper/messages.h"

namespace wrapper {

namespace {

// The repeated lines of the job file being read: active only while
// parse_job_file runs.
struct JobFileLines {
    bool active = false;
    unsigned long long count[static_cast<int>(JobFileLine::COUNT)] = {};
};
JobFileLines job_file_lines;

// What the closing line of each kind calls the lines it stands for, one
// and more than one.
const char* const CUT_LINE_NAMES[][2] = {
    {"unexpected tag", "unexpected tags"},
    {"unexpected text", "unexpected texts"},
    {"unexpected text in a task", "unexpected texts in tasks"},
    {"value that does not convert", "values that do not convert"},
    {"refused <kill_grace> value", "refused <kill_grace> values"},
};
static_assert(sizeof CUT_LINE_NAMES / sizeof CUT_LINE_NAMES[0] ==
              static_cast<size_t>(JobFileLine::COUNT));

// Counts the repeated lines from its making to its end, then prints one
// line for each kind that was cut.
class JobFileLineScope {
  public:
    JobFileLineScope() { job_file_lines = JobFileLines{true, {}}; }
    ~JobFileLineScope() {
        for (int k = 0; k < static_cast<int>(JobFileLine::COUNT); ++k) {
            unsigned long long n = job_file_lines.count[k];
            if (n <= static_cast<unsigned long long>(JOB_FILE_LINES_SHOWN)) continue;
            unsigned long long cut = n - JOB_FILE_LINES_SHOWN;
            fprintf(stderr, "wrapper: ... and %s more %s\n", with_thousands(cut).c_str(),
                    CUT_LINE_NAMES[k][cut == 1 ? 0 : 1]);
        }
        job_file_lines = JobFileLines{};
    }
    JobFileLineScope(const JobFileLineScope&) = delete;
    JobFileLineScope& operator=(const JobFileLineScope&) = delete;
};

}  // namespace

bool show_job_file_line(JobFileLine kind) {
    if (!job_file_lines.active) return true;
    unsigned long long& n = job_file_lines.count[static_cast<int>(kind)];
    return ++n <= static_cast<unsigned long long>(JOB_FILE_LINES_SHOWN);
}

int str_replace_all(char* s, size_t size, const char* pattern, const char* replacement) {
    if (!s || !pattern || !replacement || !*pattern) return ERR_NULL;
    size_t plen = strlen(pattern);
    std::string result;
    const char* p = s;
    // Left to right, never looking into inserted text again: a replacement
    // that holds the pattern is inserted once and the loop ends.
    for (const char* hit; (hit = strstr(p, pattern)) != nullptr; p = hit + plen) {
        result.append(p, hit - p);
        result.append(replacement);
    }
    result.append(p);
    if (result.size() >= size) return ERR_BUFFER_OVERFLOW;
    memcpy(s, result.c_str(), result.size() + 1);
    return 0;
}

int macro_substitute(char* s) {
    if (!s) return ERR_NULL;
    char buf[MACRO_BUF_LEN];
    size_t len = strnlen(s, sizeof buf);
    if (len >= sizeof buf) return ERR_BUFFER_OVERFLOW;
    memcpy(buf, s, len + 1);

    // project_dir is a fixed buffer filled from outside; never read past it.
    size_t dir_len = strnlen(aid.project_dir, sizeof aid.project_dir);
    std::string project_dir = dir_len ? std::string(aid.project_dir, dir_len) : std::string(1, '.');
    int retval = str_replace_all(buf, sizeof buf, "$PROJECT_DIR", project_dir.c_str());
    if (retval) return retval;
    char nt[16];
    snprintf(nt, sizeof nt, "%d", nthreads);
    retval = str_replace_all(buf, sizeof buf, "$NTHREADS", nt);
    if (retval) return retval;
    memcpy(s, buf, strlen(buf) + 1);
    return 0;
}

int parse_unzip_input(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.item_is_tag && xp.match_tag("/unzip_input")) return 0;
        std::string name;
        if (xp.item_is_tag && xp.parse_string("zipfilename", name)) {
            unzip_filenames.push_back(name);
            continue;
        }
        if (show_job_file_line(JobFileLine::UNEXPECTED_TAG)) {
            fprintf(stderr, "%s unexpected tag in job.xml: %s\n", msg_prefix(), xp.item);
        }
    }
    return ERR_XML_SYNTAX;
}

int parse_confine(XML_PARSER& xp, bool empty) {
    ConfinePolicy& policy = confinement.policy;
    policy.enabled = true;
    if (empty) return 0;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/confine")) return 0;
        bool write = false;
        if (xp.match_tag("read") || (write = xp.match_tag("write"))) {
            std::string value;
            std::unique_ptr<char[]> path(new char[MACRO_BUF_LEN]);
            // A path cut short would name another place: it is refused.
            bool fits = xp.parse_string(write ? "write" : "read", value) &&
                        value.size() < static_cast<size_t>(MACRO_BUF_LEN);
            if (fits) {
                memcpy(path.get(), value.c_str(), value.size() + 1);
                fits = macro_substitute(path.get()) == 0;
            }
            if (!fits) {
                fprintf(stderr, "%s wrapper: job.xml: a <confine> path is over %d characters\n",
                        msg_prefix(), MACRO_BUF_LEN - 1);
                return ERR_BUFFER_OVERFLOW;
            }
            if (path[0]) (write ? policy.write : policy.read).emplace_back(path.get());
            continue;
        }
        if (xp.parse_bool("network", policy.network)) continue;
        if (xp.parse_bool("required", policy.required)) continue;
        if (show_job_file_line(JobFileLine::UNEXPECTED_TAG)) {
            fprintf(stderr, "%s unexpected tag in job.xml: %s\n", msg_prefix(), xp.item);
        }
        xp.skip_unexpected();
    }
    return ERR_XML_SYNTAX;
}

int parse_zip_output(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.item_is_tag && xp.match_tag("/zip_output")) return 0;
        if (xp.item_is_tag && xp.parse_string("zipfilename", zip_filename)) continue;
        char pattern[ZIP_PATTERN_LEN];
        if (xp.item_is_tag && xp.parse_str("filename", pattern, sizeof pattern)) {
            tag_regexp* re = nullptr;
            int retval = re_comp_w(&re, pattern);
            if (retval) {
                fprintf(stderr, "re_comp_w() failed: %d\n", retval);
                char why[256];
                re_error(retval, nullptr, why, sizeof why);
                fprintf(stderr, "wrapper: output pattern \"%s\" does not compile: %s\n",
                        printable(pattern, sizeof pattern).c_str(), why);
                return JOB_PATTERN_REFUSED;
            }
            zip_patterns.push_back(re);
            zip_pattern_texts.emplace_back(pattern);
            continue;
        }
        if (show_job_file_line(JobFileLine::UNEXPECTED_TAG)) {
            fprintf(stderr, "%s unexpected tag in job.xml: %s\n", msg_prefix(), xp.item);
        }
    }
    return ERR_XML_SYNTAX;
}

namespace {

// Records in `stop` (when given) the place `at` and what was expected.
int stopped(JobFileStop* stop, const XmlPosition& at, const char* expected, int retval) {
    if (stop) {
        stop->line = at.line;
        stop->column = at.column();
        stop->expected = expected;
    }
    return retval;
}

// Reads the `kill_grace` element the parser is at into wrapper::kill_grace.
void parse_kill_grace(XML_PARSER& xp) {
    double v = 0;
    if (xp.parse_double("kill_grace", v) && kill_grace_in_range(v)) {
        kill_grace = v;
        return;
    }
    if (!show_job_file_line(JobFileLine::KILL_GRACE)) return;
    fprintf(stderr,
            "wrapper: job.xml: <kill_grace> must be a number of seconds from 0 to %.0f; "
            "using %g\n",
            KILL_GRACE_MAX, kill_grace);
}

// Opens the job file for reading without blocking. Returns the stream, or
// null after the line that says why.
FILE* open_job_file(const char* path) {
    int fd = open_slot_file_read(path);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f) return f;
    int err = errno;
    if (fd >= 0) close(fd);
    fprintf(stderr, "%s can't open job file %s\n", msg_prefix(), path);
    // A FIFO would block the open, a device could be read forever.
    if (err == EINVAL) {
        // Through a link file the name read is not job.xml itself.
        std::string via = strcmp(path, "job.xml") ? " (" + printable(path, 200) + ")" : "";
        fprintf(stderr,
                "wrapper: job.xml%s is not a regular file (a FIFO, a device or a directory); "
                "it is not read\n",
                via.c_str());
    }
    return nullptr;
}

}  // namespace

int parse_job_file(JobFileStop* stop) {
    JobFileLineScope lines;
    // The slot may hold a link file in place of the real job.xml.
    char path[1024];
    kalto_resolve_filename("job.xml", path, sizeof path);
    FilePtr f(open_job_file(path));
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    // Nothing after a NUL byte is read: the file is not text.
    xp.stop_at_nul = true;
    // The input ended early: at a NUL byte, or where `open` was still due.
    auto ended = [&](const XmlPosition& at, const char* open) {
        if (xp.nul_seen) {
            return stopped(stop, xp.nul_position, "text, found a NUL byte", ERR_XML_SYNTAX);
        }
        return stopped(stop, at, open, ERR_XML_SYNTAX);
    };
    if (!xp.parse_start("job_desc")) {
        return ended(xp.item_position, "<job_desc> as the first element");
    }

    int task_number = 0;
    // The end tag the input must still bring when it ends early.
    const char* open = "</job_desc>";
    while (!xp.get_tag()) {
        open = "</job_desc>";
        if (!xp.item_is_tag) {
            if (show_job_file_line(JobFileLine::UNEXPECTED_TEXT)) {
                fprintf(stderr, "%s unexpected text in job.xml: %s\n", msg_prefix(), xp.item);
            }
            continue;
        }
        if (xp.match_tag("/job_desc")) return 0;
        if (xp.match_tag("task")) {
            TASK task;
            int retval = task.parse(xp, ++task_number);
            if (retval == 0) {
                (task.daemon ? daemons : tasks).push_back(std::move(task));
            } else if (retval == ERR_XML_SYNTAX) {
                open = "</task>";
            } else {
                // A refused value fails the whole job, not just this task.
                return stopped(stop, xp.item_position, "a value of at most 8191 characters",
                               retval);
            }
            continue;
        }
        if (xp.match_tag("unzip_input")) {
            if (parse_unzip_input(xp)) open = "</unzip_input>";
            continue;
        }
        if (xp.match_tag("zip_output")) {
            int retval = parse_zip_output(xp);
            if (retval == JOB_PATTERN_REFUSED) return JOB_PATTERN_REFUSED;
            if (retval) open = "</zip_output>";
            continue;
        }
        if (xp.match_tag("confine") || xp.match_tag("confine/")) {
            int retval = parse_confine(xp, xp.match_tag("confine/"));
            if (retval == ERR_BUFFER_OVERFLOW)
                return stopped(stop, xp.item_position, "a shorter path", retval);
            if (retval) open = "</confine>";
            continue;
        }
        if (xp.match_tag("kill_grace")) {
            parse_kill_grace(xp);
            continue;
        }
        if (show_job_file_line(JobFileLine::UNEXPECTED_TAG)) {
            fprintf(stderr, "%s unexpected tag in job.xml: %s\n", msg_prefix(), xp.item);
        }
    }
    return ended(xp.item_position, open);
}

}  // namespace wrapper
