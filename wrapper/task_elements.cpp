// The table of <task> elements (see task_elements.h).

#include "wrapper/task_elements.h"

namespace wrapper {

namespace {

using K = TaskValueKind;

// A row names only the pointer its kind needs; the others stay null from the defaults in
// TaskElement, and designators must keep that struct's member order to compile. `setenv` is the
// one row with `list`, so two `setenv` elements give two entries in `env_vars`.
const TaskElement TASK_ELEMENTS[] = {
    {.name = "application", .kind = K::STRING, .text = &TASK::application},
    {.name = "exec_dir", .kind = K::MACRO, .text = &TASK::exec_dir},
    {.name = "setenv", .kind = K::MACRO, .list = &TASK::env_vars},
    {.name = "stdin_filename", .kind = K::STRING, .text = &TASK::stdin_filename},
    {.name = "stdout_filename", .kind = K::STRING, .text = &TASK::stdout_filename},
    {.name = "stderr_filename", .kind = K::STRING, .text = &TASK::stderr_filename},
    {.name = "command_line", .kind = K::MACRO, .text = &TASK::command_line},
    {.name = "checkpoint_filename", .kind = K::STRING, .text = &TASK::checkpoint_filename},
    {.name = "fraction_done_filename", .kind = K::STRING, .text = &TASK::fraction_done_filename},
    {.name = "weight", .kind = K::NUMBER, .number = &TASK::weight},
    {.name = "daemon", .kind = K::FLAG, .flag = &TASK::daemon},
    {.name = "multi_process", .kind = K::FLAG, .flag = &TASK::multi_process},
    {.name = "append_cmdline_args", .kind = K::FLAG, .flag = &TASK::append_cmdline_args},
    {.name = "max_wall_time", .kind = K::NUMBER, .number = &TASK::max_wall_time},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed here, and it stays
// valid after return because the table has static storage.
std::span<const TaskElement> task_elements() { return TASK_ELEMENTS; }

}  // namespace wrapper
