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
#include "wrapper/task_elements.h"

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

// Reads the element `e` when `xp` is at it. Returns false when `xp` is not
// at that element or its value does not convert; true when the element was
// taken, or when a macro value was refused (`result` then holds the error).
bool read_element(XML_PARSER& xp, const TaskElement& e, TASK& task, int task_number, int& result) {
    switch (e.kind) {
        case TaskValueKind::STRING:
            return xp.parse_string(e.name, task.*e.text);
        case TaskValueKind::MACRO: {
            std::string value;
            if (!parse_macro_value(xp, e.name, task, task_number, value, result)) return false;
            if (result) return true;
            if (e.list) {
                (task.*e.list).push_back(value);
            } else {
                task.*e.text = value;
            }
            return true;
        }
        case TaskValueKind::NUMBER:
            return xp.parse_double(e.name, task.*e.number);
        case TaskValueKind::FLAG:
            return xp.parse_bool(e.name, task.*e.flag);
    }
    return false;
}

// The converted element (a number or a flag) that `xp` is at, or null.
const TaskElement* converted_element(const XML_PARSER& xp) {
    for (const TaskElement& e : task_elements()) {
        if (is_converted(e) && xp.match_tag(e.name)) return &e;
    }
    return nullptr;
}

// One warning line per value that did not convert, once the task is read
// whole (only then is it known to be a task or a daemon): the packager must
// hear that the field kept its value.
void warn_unconverted(const TASK& task, const std::vector<const TaskElement*>& elements) {
    for (const TaskElement* e : elements) {
        if (!show_job_file_line(JobFileLine::UNCONVERTED)) continue;
        // Formatted into a fixed buffer: the value is a number or a flag.
        char value[32];
        if (e->kind == TaskValueKind::NUMBER) {
            snprintf(value, sizeof value, "%g", task.*e->number);
        } else {
            snprintf(value, sizeof value, "%d", task.*e->flag ? 1 : 0);
        }
        fprintf(stderr, "wrapper: %s: the value of <%s> does not convert; using %s\n",
                task.label().c_str(), e->name, value);
    }
}

}  // namespace

int TASK::parse(XML_PARSER& xp, int task_number) {
    *this = TASK();
    number = task_number;
    std::vector<const TaskElement*> unconverted;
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

        // Every element is tried in turn, as a reader that is not at its
        // element takes nothing.
        bool taken = false;
        for (const TaskElement& e : task_elements()) {
            int result = 0;
            if (read_element(xp, e, *this, task_number, result)) {
                if (result) return result;
                taken = true;
                break;
            }
        }
        if (taken) continue;
        if (const TaskElement* e = converted_element(xp)) unconverted.push_back(e);
        // Anything else inside a task is passed over in silence.
    }
    return ERR_XML_SYNTAX;
}

}  // namespace wrapper
