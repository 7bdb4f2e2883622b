// The child elements of a `task` element in job.xml: one table of their
// names, how each value is read, and the TASK field it sets.
//
// TASK::parse loops over this table, and "kalto_client --check" reads
// with it, offers its names for "did you mean" and takes its fields from
// it, so the two readers can't disagree about what an element is.
//
// The table is constant and may be read from any thread.

#ifndef KALTO_WRAPPER_TASK_ELEMENTS_H
#define KALTO_WRAPPER_TASK_ELEMENTS_H

#include <span>
#include <string>
#include <vector>

#include "wrapper/task.h"

namespace wrapper {

// How the task reader takes an element's value.
enum class TaskValueKind {
    STRING,  // a string, stored as written
    MACRO,   // a string with $PROJECT_DIR and $NTHREADS expanded (see job.h)
    NUMBER,  // a double; a value that does not convert leaves the field
    FLAG,    // a bool (<name/> is true); a value that does not convert leaves it
};

// One element of <task>. Exactly one field pointer is set, the one that
// fits `kind`: `text` for STRING and for a MACRO that replaces its field,
// `list` for a MACRO that appends (setenv), `number` for NUMBER, `flag`
// for FLAG.
struct TaskElement {
    const char* name;
    TaskValueKind kind;
    std::string TASK::*text = nullptr;
    std::vector<std::string> TASK::*list = nullptr;
    double TASK::*number = nullptr;
    bool TASK::*flag = nullptr;
};

// The elements of <task>, in the order the task reader tries them on each
// item.
std::span<const TaskElement> task_elements();

// Whether the element's value is converted (a number or a flag), so that
// a value which does not convert keeps the field as it was.
inline bool is_converted(const TaskElement& e) {
    return e.kind == TaskValueKind::NUMBER || e.kind == TaskValueKind::FLAG;
}

}  // namespace wrapper

#endif  // KALTO_WRAPPER_TASK_ELEMENTS_H
