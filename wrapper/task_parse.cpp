// Reading one `task` element of job.xml into a TASK.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/str_util.h"
#include "wrapper/job.h"
#include "wrapper/messages.h"
#include "wrapper/task.h"

namespace wrapper {

namespace {

// Reads a macro-bearing element (`exec_dir`, `setenv`, `command_line`) into
// `out`, expanded. Returns false when `xp` is not at that element. A value
// that is too long, before or after expansion, is refused: `result` gets
// ERR_BUFFER_OVERFLOW after one line naming the task.
bool parse_macro_value(XML_PARSER& xp, const char* name, const TASK& task, int task_number,
                       std::string& out, int& result) {
    std::string raw;
    if (!xp.parse_string(name, raw)) return false;
    char buf[MACRO_BUF_LEN];
    bool fits = raw.size() < sizeof buf;
    if (fits) {
        memcpy(buf, raw.c_str(), raw.size() + 1);
        fits = macro_substitute(buf) == 0;
    }
    if (!fits) {
        // Cutting the value would run a different directory, environment
        // or command line than the job names.
        fprintf(stderr,
                "%s TASK::parse(): task %d%s%s%s: %s over %d characters after macro expansion, "
                "refused: %s\n",
                msg_prefix(), task_number, task.application.empty() ? "" : " (",
                value_start(task.application).c_str(), task.application.empty() ? "" : ")", name,
                MACRO_BUF_LEN - 1, value_start(raw).c_str());
        result = ERR_BUFFER_OVERFLOW;
        return true;
    }
    out = buf;
    return true;
}

}  // namespace

// The elements whose values convert (numbers and flags): a value that does
// not convert leaves the field as it was, which the packager must hear of.
const char* const CONVERTED_ELEMENTS[] = {"weight", "daemon", "multi_process",
                                          "append_cmdline_args"};

// The element of CONVERTED_ELEMENTS that `xp` is at, or null.
const char* converted_element(const XML_PARSER& xp) {
    for (const char* name : CONVERTED_ELEMENTS) {
        if (xp.match_tag(name)) return name;
    }
    return nullptr;
}

// One warning line per value that did not convert, once the task is read
// whole (only then is it known to be a task or a daemon).
void warn_unconverted(const TASK& task, const std::vector<const char*>& elements) {
    for (const char* name : elements) {
        if (!show_job_file_line(JobFileLine::UNCONVERTED)) continue;
        // Formatted into a fixed buffer: the value is a number or a flag.
        char value[32];
        if (!strcmp(name, "weight")) {
            snprintf(value, sizeof value, "%g", task.weight);
        } else {
            bool flag = !strcmp(name, "daemon")          ? task.daemon
                        : !strcmp(name, "multi_process") ? task.multi_process
                                                         : task.append_cmdline_args;
            snprintf(value, sizeof value, "%d", flag ? 1 : 0);
        }
        fprintf(stderr, "wrapper: %s: the value of <%s> does not convert; using %s\n",
                task.label().c_str(), name, value);
    }
}

int TASK::parse(XML_PARSER& xp, int task_number) {
    *this = TASK();
    number = task_number;
    std::vector<const char*> unconverted;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            if (show_job_file_line(JobFileLine::TASK_TEXT)) {
                fprintf(stderr, "%s TASK::parse(): unexpected text %s\n", msg_prefix(), xp.item);
            }
            continue;
        }
        if (xp.match_tag("/task")) {
            warn_unconverted(*this, unconverted);
            return 0;
        }

        int result = 0;
        std::string value;
        if (xp.parse_string("application", application)) continue;
        if (parse_macro_value(xp, "exec_dir", *this, task_number, value, result)) {
            if (result) return result;
            exec_dir = value;
            continue;
        }
        if (parse_macro_value(xp, "setenv", *this, task_number, value, result)) {
            if (result) return result;
            env_vars.push_back(value);
            continue;
        }
        if (xp.parse_string("stdin_filename", stdin_filename)) continue;
        if (xp.parse_string("stdout_filename", stdout_filename)) continue;
        if (xp.parse_string("stderr_filename", stderr_filename)) continue;
        if (parse_macro_value(xp, "command_line", *this, task_number, value, result)) {
            if (result) return result;
            command_line = value;
            continue;
        }
        if (xp.parse_string("checkpoint_filename", checkpoint_filename)) continue;
        if (xp.parse_string("fraction_done_filename", fraction_done_filename)) continue;
        if (xp.parse_double("weight", weight)) continue;
        if (xp.parse_bool("daemon", daemon)) continue;
        if (xp.parse_bool("multi_process", multi_process)) continue;
        if (xp.parse_bool("append_cmdline_args", append_cmdline_args)) continue;
        if (const char* name = converted_element(xp)) unconverted.push_back(name);
        // Anything else inside a task is passed over in silence.
    }
    return ERR_XML_SYNTAX;
}

}  // namespace wrapper
