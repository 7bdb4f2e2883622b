// Checks against the job directory and the summary (see job_check_files.h).

#include "tools/client/job_check_files.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "lib/confine.h"
#include "lib/filesys.h"
#include "tools/client/client_files.h"
#include "tools/client/job_check_slot.h"
#include "wrapper/globals.h"
#include "wrapper/zip_steps.h"

namespace client {

namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The tasks that run in turn carry the job's fractions.
double weight_sum(const CheckedJob& job) {
    // Daemons are left out, so the percentages in the summary are shares of the tasks that run in
    // turn.
    double sum = 0;
    for (const CheckedTask& t : job.tasks) {
        if (!t.task.daemon) sum += t.task.weight;
    }
    return sum;
}

// The folder a path names its file in: "" for a bare name, "/" for a file
// at the root.
std::string folder_of(const std::string& name) {
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// Whether a folder is there when the job starts: an absolute one on disk,
// a relative one in the slot (made by an input archive; the slot itself
// for "").
bool folder_in_place(const SlotView& slot, const std::string& folder) {
    if (!folder.empty() && folder[0] == '/') return is_dir_follow_symlinks(folder.c_str());
    std::string rel = slot_relative(folder);
    return rel.empty() || slot.has_folder(rel);
}

// Where an element of task `t` stands in the file: the first of `role`
// with that value after the task's start tag, else the task's own.
XmlPosition element_at(const CheckedJob& job, const CheckedTask& t, const std::string& role,
                       const std::string& value) {
    for (const auto& [r, placed] : job.task_files) {
        if (r == role && placed.name == value && placed.at.offset >= t.at.offset) return placed.at;
    }
    return t.at;
}

// Where the wrapper would find the program, for a message.
std::string program_text(const ProgramLookup& p) {
    if (p.where == ProgramLookup::Where::MEMBER) return p.path + " (from " + p.archive + ")";
    return p.path;
}

// Whether `path` lies beneath one of `roots` as the kernel's rules see
// them (links followed on both sides). True when `path` can't be resolved:
// the start fails then for another reason, told elsewhere.
bool beneath_any(const std::string& path, const std::vector<std::string>& roots) {
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return true;
    std::string p = real;
    for (const std::string& r : roots) {
        char root[PATH_MAX];
        if (!realpath(r.c_str(), root)) continue;
        std::string d = root;
        if (d == "/" || p == d || p.compare(0, d.size() + 1, d + "/") == 0) return true;
    }
    return false;
}

// Under a <confine> this host enforces, a program or a script's
// interpreter outside every path the rules let programs read and execute
// can't be started ("Permission denied"). Programs in the slot (archive
// members, relative names) are always inside it.
void check_confined_start(const ProgramLookup& p, const std::string& which, const JobDirView& dir,
                          const XmlPosition& at, CheckLog& log) {
    const ConfinePolicy& policy = wrapper::confinement.policy;
    if (!policy.enabled || p.where != ProgramLookup::Where::DISK) return;
    static const bool files_enforced = probe_confine_support().files;
    if (!files_enforced) return;
    std::vector<std::string> roots = confine_exec_paths(policy, dir.path);
    auto tell = [&](const std::string& what, const std::string& path) {
        std::string folder = folder_of(path);
        log.error(at, what +
                          " lies outside every path the job's <confine> lets its programs read "
                          "and execute (the system's folders, the project directory, the slot "
                          "and the <read> and <write> paths): the start fails (Permission "
                          "denied); add <read>" +
                          folder + "</read>");
    };
    if (!beneath_any(p.path, roots)) {
        tell("program " + p.path + " of " + which, p.path);
        return;
    }
    Shebang sb = parse_shebang(p.head);
    if (!sb.crlf && !sb.interpreter.empty() && sb.interpreter[0] == '/' &&
        !beneath_any(sb.interpreter, roots)) {
        tell("the interpreter " + sb.interpreter + " of the program " + p.path + " of " + which,
             sb.interpreter);
    }
}

void check_programs(const CheckedJob& job, const JobDirView& dir, const SlotView& slot,
                    CheckLog& log) {
    using W = ProgramLookup::Where;
    for (const CheckedTask& t : job.tasks) {
        std::string which = (t.task.daemon ? "daemon " : "task ") + std::to_string(t.number);
        if (!t.has_application) {
            log.error(t.at, which +
                                " has no <application>: the wrapper stops with \"application "
                                "missing\" when it comes to it");
            continue;
        }
        ProgramLookup p = look_up_program(t.task.application, dir, slot);
        if (p.where == W::MISSING) {
            const std::string& a = t.task.application;
            bool project = a.find("$PROJECT_DIR") != std::string::npos;
            std::string where =
                project || a[0] == '/'
                    ? "the wrapper looks for " + p.path
                    : "the wrapper looks for it in the slot, which holds a link to each file at "
                      "the top of the job directory and the members of the input archives";
            std::string fix =
                p.fix.empty() ? "" : "; write <application>" + p.fix + "</application>";
            if (project && !p.fix.empty()) {
                fix =
                    "; members of input archives land in the slot, not in the project "
                    "directory: write <application>" +
                    p.fix + "</application>";
            }
            log.error(t.application_at, "program " + a + " of " + which + " is not found (" +
                                            where + "): the wrapper stops with \"application " +
                                            p.path + " missing\"" + fix);
            continue;
        }
        if (p.is_dir) {
            log.error(t.application_at, "program " + program_text(p) + " of " + which +
                                            " is a folder: the start fails");
            continue;
        }
        if (!p.executable && !p.exec_unknown) {
            std::string how = p.where == W::MEMBER ? " (its mode bits in the archive lack x: "
                                                     "chmod +x before packing)"
                                                   : " (chmod +x)";
            log.error(t.application_at,
                      "program " + program_text(p) + " of " + which + " is not executable" + how);
            continue;
        }
        for (const StartFinding& f : check_program_start(p)) {
            std::string text = "program " + program_text(p) + " of " + which + ": " + f.text;
            if (f.error) {
                log.error(t.application_at, text);
            } else {
                log.warning(t.application_at, text);
            }
        }
        check_confined_start(p, which, dir, t.application_at, log);
    }
}

void check_archives(const CheckedJob& job, const JobDirView& dir, const SlotView& slot,
                    CheckLog& log) {
    for (const SlotArchive& a : slot.archives) {
        if (a.name.name.empty()) continue;
        if (!a.present) {
            log.warning(a.name.at, "input archive " + a.name.name +
                                       " is not in the job directory: the wrapper skips it and "
                                       "the tasks run without its files");
        } else if (a.code) {
            // A member the unpack refuses before writing is named in the reason.
            bool refused = a.reason.rfind("member \"", 0) == 0;
            log.error(a.name.at, "input archive " + a.name.name +
                                     (refused ? " can't be unpacked (" : " can't be read (") +
                                     a.reason +
                                     "): the wrapper can't unpack it and the job fails before "
                                     "the first task");
        }
    }
    if (!job.patterns.empty() && !job.has_zip_output) {
        log.error(job.patterns.front().at,
                  "output patterns without a <zipfilename> in <zip_output>: nothing is packed");
    }
    if (job.has_zip_output && job.patterns.empty()) {
        log.error(job.zip_output.at,
                  "<zipfilename> " + job.zip_output.name +
                      " without any <filename> pattern: the archive has nothing to pack and "
                      "the job fails at its end");
    }
    if (job.has_zip_output && has(dir.files, job.zip_output.name)) {
        log.error(job.zip_output.at,
                  "the output archive " + job.zip_output.name +
                      " is a file of the job directory: the wrapper takes it as packed by an "
                      "earlier run and packs nothing");
    }
    if (job.has_zip_output) {
        const std::string& name = job.zip_output.name;
        std::string folder = folder_of(name);
        if (!folder_in_place(slot, folder)) {
            log.error(job.zip_output.at,
                      "the output archive " + name + " goes into the folder " + folder +
                          ", which no input archive makes in the slot (folders of the job "
                          "directory are not there): unless a task makes it, all the work runs "
                          "and then the wrapper can't move temp.zip into place and the job "
                          "fails");
        }
    }
}

// A progress or checkpoint file of the same name as an input is lost: the
// wrapper deletes the progress file before the task starts, and the task's
// checkpoints write over the other.
void check_task_files(const CheckedJob& job, const JobDirView& dir, const SlotView& slot,
                      CheckLog& log) {
    for (const CheckedTask& t : job.tasks) {
        std::string which = (t.task.daemon ? "daemon " : "task ") + std::to_string(t.number);
        struct Use {
            const std::string& name;
            const char* element;
            const char* role;
            const char* fate;
        };
        const Use uses[] = {
            {t.task.fraction_done_filename, "fraction_done_filename", "progress file",
             "the wrapper deletes it before the task starts"},
            {t.task.checkpoint_filename, "checkpoint_filename", "checkpoint file",
             "the task's checkpoints write over it, and the wrapper takes any change of it for "
             "a checkpoint"},
        };
        for (const Use& u : uses) {
            std::string rel = slot_relative(u.name);
            if (rel.empty()) continue;
            std::string input;
            if (const SlotEntry* e = slot.find(rel); e && !e->is_dir) {
                input = "a member of the input archive " + e->archive;
            } else if (has(dir.files, rel)) {
                input = "a file of the job directory";
            }
            if (input.empty()) continue;
            log.error(element_at(job, t, u.element, u.name),
                      std::string("the ") + u.role + " " + u.name + " of " + which + " is also " +
                          input + ": " + u.fate);
        }
    }
}

// The places a program needs when it starts: its standard input (resolved
// in the slot as a logical name, so a job file at the top of the job
// directory is there through its link), its directory, and the folders its
// standard output and error are created in. The slot holds, before any
// program of the job has run, the job's links, the inputs' members and the
// wrapper's own files; so for the first program the wrapper starts (the
// first daemon, else the first task) a missing place fails the start for
// sure, and is an error. A later program may find what an earlier one
// made: a warning. Names holding a macro are passed over.
void check_start_places(const CheckedJob& job, const JobDirView& dir, const SlotView& slot,
                        CheckLog& log) {
    const CheckedTask* first = nullptr;
    for (const CheckedTask& t : job.tasks) {
        if (t.task.daemon && !first) first = &t;
    }
    for (const CheckedTask& t : job.tasks) {
        if (!t.task.daemon && !first) first = &t;
    }
    auto file_there = [&](const std::string& name) -> bool {
        if (name[0] == '/') return is_file_follow_symlinks(name.c_str());
        std::string rel = slot_relative(name);
        if (const SlotEntry* e = slot.find(rel)) return !e->is_dir;
        return has(dir.files, rel) ||
               std::find_if(wrapper::WRAPPER_FILE_NAMES.begin(), wrapper::WRAPPER_FILE_NAMES.end(),
                            [&rel](const char* w) { return rel == w; }) !=
                   wrapper::WRAPPER_FILE_NAMES.end();
    };
    for (const CheckedTask& t : job.tasks) {
        if (!t.has_application) continue;
        std::string which = (t.task.daemon ? "daemon " : "task ") + std::to_string(t.number);
        bool sure = &t == first;
        auto tell = [&](const std::string& role, const std::string& value,
                        const std::string& what) {
            XmlPosition at = element_at(job, t, role, value);
            if (sure) {
                log.error(at, what + ": the start of " + which + " fails");
            } else {
                log.warning(at, what + ": the start of " + which +
                                    " fails unless an earlier program of the job makes it");
            }
        };
        const wrapper::TASK& k = t.task;
        if (!k.stdin_filename.empty() && k.stdin_filename.find('$') == std::string::npos &&
            !file_there(k.stdin_filename)) {
            tell("stdin_filename", k.stdin_filename,
                 "the standard input " + k.stdin_filename + " of " + which +
                     " is neither a job file nor a member of an input archive");
        }
        if (!k.exec_dir.empty() && k.exec_dir.find('$') == std::string::npos &&
            !folder_in_place(slot, k.exec_dir)) {
            tell("exec_dir", k.exec_dir,
                 "the directory " + k.exec_dir + " of " + which +
                     " is not in the slot (no input archive makes it; folders of the job "
                     "directory are not there)");
        }
        for (const auto& [role, name] :
             {std::pair<const char*, const std::string&>{"stdout_filename", k.stdout_filename},
              {"stderr_filename", k.stderr_filename}}) {
            std::string folder = folder_of(name);
            if (folder.empty() || name.find('$') != std::string::npos ||
                folder_in_place(slot, folder))
                continue;
            tell(role, name,
                 std::string("the ") + (role[3] == 'o' ? "standard output " : "standard error ") +
                     name + " of " + which + " goes into the folder " + folder +
                     ", which is not in the slot");
        }
    }
}

// A name given two different roles is almost always a slip: one use
// overwrites or reads what the other writes.
void check_duplicate_names(const CheckedJob& job, CheckLog& log) {
    // Works on a copy, so the job stays as read. The order of this list (task files, input
    // archives, output archive) decides which of two equal names is reported as the repeated one.
    std::vector<std::pair<std::string, PlacedName>> uses = job.task_files;
    for (const PlacedName& z : job.unzip_inputs) uses.push_back({"input archive", z});
    if (job.has_zip_output) uses.push_back({"output archive", job.zip_output});
    // Standard output and standard error may share one file, in either order and also across
    // tasks, so that pair gives no warning.
    auto output_streams = [](const std::string& a, const std::string& b) {
        return (a == "stdout_filename" || a == "stderr_filename") &&
               (b == "stdout_filename" || b == "stderr_filename");
    };
    // Each use is compared only with those before it, so a pair is seen once. The break allows one
    // warning per use: a name in three different roles gives two warnings, unless the stream
    // exception applies.
    for (size_t i = 0; i < uses.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            const auto& a = uses[j];
            const auto& b = uses[i];
            if (a.second.name != b.second.name) continue;
            bool same_role = a.first == b.first;
            // Tasks may repeat a name in the same role, such as two tasks reading one
            // stdin_filename. An input archive listed twice is still reported.
            if (same_role && a.first != "input archive") continue;
            if (output_streams(a.first, b.first)) continue;
            log.warning(b.second.at, "the name " + b.second.name + " is used again (" + b.first +
                                         "), already used at line " +
                                         std::to_string(a.second.at.line) + " (" + a.first + ")");
            break;
        }
    }
}

}  // namespace

void check_job_against_dir(const CheckedJob& job, const JobDirView& dir, const SlotView& slot,
                           CheckLog& log) {
    if (!job.readable) return;
    bool any_task = std::any_of(job.tasks.begin(), job.tasks.end(),
                                [](const CheckedTask& t) { return !t.task.daemon; });
    if (!any_task) {
        log.warning(job.root_at, job.tasks.empty()
                                     ? "the job has no tasks: the wrapper finishes at once"
                                     : "the job has only daemons: the wrapper finishes at once");
    }
    check_programs(job, dir, slot, log);
    check_archives(job, dir, slot, log);
    check_task_files(job, dir, slot, log);
    check_start_places(job, dir, slot, log);
    check_duplicate_names(job, log);
}

void print_job_summary(FILE* out, const CheckedJob& job, const JobDirView& dir,
                       const SlotView& slot) {
    if (!job.readable) {
        fprintf(out, "Nothing would run: the wrapper can't parse job.xml.\n");
        return;
    }
    fprintf(out, "What would run ($PROJECT_DIR stands for %s, $NTHREADS for 1):\n",
            dir.path.c_str());
    double sum = weight_sum(job);
    for (const CheckedTask& t : job.tasks) {
        const wrapper::TASK& task = t.task;
        ProgramLookup p = look_up_program(task.application, dir, slot);
        using W = ProgramLookup::Where;
        fprintf(out, "  task %d%s: %s%s\n", t.number, task.daemon ? " (daemon)" : "",
                p.where == W::NONE ? "(no program)" : program_text(p).c_str(),
                p.where == W::MISSING                                  ? " (missing)"
                : p.where == W::NONE || p.executable || p.exec_unknown ? ""
                                                                       : " (not executable)");
        fprintf(out, "    command line: %s%s\n",
                task.command_line.empty() ? "(none)" : task.command_line.c_str(),
                task.append_cmdline_args ? " + the wrapper's own arguments" : "");
        if (!task.daemon) {
            if (sum > 0 && std::isfinite(sum)) {
                fprintf(out, "    weight %g (%.0f %% of the job)\n", task.weight,
                        100 * task.weight / sum);
            } else {
                fprintf(out, "    weight %g\n", task.weight);
            }
            // The wrapper applies a limit only when it is a positive number.
            if (task.max_wall_time > 0 && std::isfinite(task.max_wall_time)) {
                fprintf(out, "    wall-time limit %g s (time suspended does not count)\n",
                        task.max_wall_time);
            }
        }
    }
    fprintf(out, "  grace before SIGKILL: %g s (%s)\n", job.kill_grace,
            job.kill_grace_set ? "set by <kill_grace>" : "the default");
    for (const SlotArchive& a : slot.archives) {
        fprintf(out, "  unpacked before the first task: %s%s\n", a.name.name.c_str(),
                a.present ? "" : " (missing: skipped)");
    }
    if (!job.has_zip_output && job.patterns.empty()) return;
    fprintf(out, "  packed after the last task into %s:\n",
            job.has_zip_output ? job.zip_output.name.c_str() : "(no archive name)");
    for (const CheckedPattern& p : job.patterns) {
        std::string matched;
        for (const std::string& f : dir.files) {
            regmatch m;
            if (p.re && re_exec_w(p.re.get(), f.c_str(), 1, &m) == 1) {
                matched += (matched.empty() ? "" : ", ") + f;
            }
        }
        fprintf(out, "    pattern \"%s\": %s\n", p.text.c_str(),
                !p.re ? "does not compile"
                : matched.empty()
                    ? "selects no file of the job directory today"
                    : ("selects " + matched + " today (files there at the start are never packed)")
                          .c_str());
    }
}

}  // namespace client
