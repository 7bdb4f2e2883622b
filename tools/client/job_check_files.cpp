// Checks against the job directory and the summary (see job_check_files.h).

#include "tools/client/job_check_files.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lib/filesys.h"
#include "tools/client/client_files.h"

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

void check_programs(const CheckedJob& job, const JobDirView& dir, CheckLog& log) {
    for (const CheckedTask& t : job.tasks) {
        std::string which = "task " + std::to_string(t.number);
        if (!t.has_application) {
            log.error(t.at, which +
                                " has no <application>: the wrapper stops with \"application "
                                "missing\" when it comes to it");
            // Without this, the same task would also be reported as having a missing program.
            continue;
        }
        // The path comes back even when nothing is there, so that the message can show where the
        // program was looked for.
        ResolvedProgram p = resolve_program(t.task.application, dir);
        if (!p.found) {
            log.error(t.application_at,
                      "program " + t.task.application + " of " + which +
                          " is neither a file of the job directory nor an existing absolute "
                          "path (the wrapper would look for " +
                          p.path + ")");
        } else if (!p.executable) {
            log.error(t.application_at,
                      "program " + p.path + " of " + which + " is not executable (chmod +x)");
        }
    }
}

// Compares the archive names with the directory listing and with the output patterns. Nothing is
// opened, so a damaged input archive goes unnoticed here.
void check_archives(const CheckedJob& job, const JobDirView& dir, CheckLog& log) {
    for (const PlacedName& z : job.unzip_inputs) {
        if (!z.name.empty() && !has(dir.files, z.name)) {
            log.error(z.at, "input archive " + z.name +
                                " is not in the job directory: the wrapper can't unpack it and "
                                "the job fails at start");
        }
    }
    // This test and the next are opposites, so at most one of them reports. Each points at the
    // half that is present: the first pattern here, the archive name below.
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

ResolvedProgram resolve_program(const std::string& application, const JobDirView& dir) {
    ResolvedProgram r;
    // An empty name returns an empty path with both flags false; the summary shows it as "(no
    // program)".
    if (application.empty()) return r;
    static const std::string macro = "$PROJECT_DIR";
    size_t m = application.find(macro);
    // With the job directory /jobs/a, the name "x$PROJECT_DIR/bin/run" becomes /jobs/a/bin/run.
    // The macro is tried first, so a listed file whose name contains it is not looked up as a
    // logical name.
    if (m != std::string::npos) {
        // As the wrapper does: text before the macro is dropped.
        r.path = dir.path + application.substr(m + macro.size());
    } else if (application[0] != '/' && has(dir.files, application)) {
        r.path = join_path(dir.path, application);
    } else {
        r.path = application;
    }
    // A relative path that matched no job file counts as not found, even if it exists below the
    // current directory; the answer must not depend on where the check was started.
    r.found = r.path[0] == '/' && is_file_follow_symlinks(r.path.c_str());
    // access() asks for the user running the check, so the result can differ for another user.
    r.executable = r.found && access(r.path.c_str(), X_OK) == 0;
    return r;
}

// The order of the checks hardly shows in the output: check_main sorts the messages by line and
// column with a stable sort, so it matters only for messages at the same position.
void check_job_against_dir(const CheckedJob& job, const JobDirView& dir, CheckLog& log) {
    if (!job.readable) return;
    // any_of is false for an empty list too, so one test covers both a job without tasks and a job
    // of daemons only. The checks below still run, since daemons name programs as well.
    bool any_task = std::any_of(job.tasks.begin(), job.tasks.end(),
                                [](const CheckedTask& t) { return !t.task.daemon; });
    if (!any_task) {
        log.warning(job.root_at, job.tasks.empty()
                                     ? "the job has no tasks: the wrapper finishes at once"
                                     : "the job has only daemons: the wrapper finishes at once");
    }
    check_programs(job, dir, log);
    check_archives(job, dir, log);
    check_duplicate_names(job, log);
}

// Resolves the programs again instead of reading the log, so it can be printed whether or not
// errors were found.
void print_job_summary(FILE* out, const CheckedJob& job, const JobDirView& dir) {
    if (!job.readable) {
        fprintf(out, "Nothing would run: the wrapper can't parse job.xml.\n");
        return;
    }
    fprintf(out, "What would run ($PROJECT_DIR stands for %s, $NTHREADS for 1):\n",
            dir.path.c_str());
    double sum = weight_sum(job);
    for (const CheckedTask& t : job.tasks) {
        const wrapper::TASK& task = t.task;
        ResolvedProgram p = resolve_program(task.application, dir);
        // An empty path gets no suffix, because "(no program)" already says it; otherwise the
        // suffix tells a file that can't be run from one that isn't there.
        fprintf(out, "  task %d%s: %s%s\n", t.number, task.daemon ? " (daemon)" : "",
                p.path.empty() ? "(no program)" : p.path.c_str(),
                p.path.empty() || (p.found && p.executable) ? ""
                : p.found                                   ? " (not executable)"
                                                            : " (missing)");
        fprintf(out, "    command line: %s%s\n",
                task.command_line.empty() ? "(none)" : task.command_line.c_str(),
                task.append_cmdline_args ? " + the wrapper's own arguments" : "");
        if (!task.daemon) {
            // Guards the division: with a zero, negative, infinite or NaN sum only the bare weight
            // is printed. Weights 1 and 3 give 25 % and 75 %.
            if (sum > 0 && std::isfinite(sum)) {
                fprintf(out, "    weight %g (%.0f %% of the job)\n", task.weight,
                        100 * task.weight / sum);
            } else {
                fprintf(out, "    weight %g\n", task.weight);
            }
        }
    }
    fprintf(out, "  grace before SIGKILL: %g s (%s)\n", job.kill_grace,
            job.kill_grace_set ? "set by <kill_grace>" : "the default");
    for (const PlacedName& z : job.unzip_inputs) {
        fprintf(out, "  unpacked before the first task: %s\n", z.name.c_str());
    }
    // Either half alone still prints the section, so a pattern without an archive shows up under
    // "(no archive name)".
    if (!job.has_zip_output && job.patterns.empty()) return;
    fprintf(out, "  packed after the last task into %s:\n",
            job.has_zip_output ? job.zip_output.name.c_str() : "(no archive name)");
    for (const CheckedPattern& p : job.patterns) {
        std::string matched;
        for (const std::string& f : dir.files) {
            regmatch m;
            // A pattern that did not compile has a null `re` and is skipped here; the line below
            // then says so. Only the result 1 counts as a match, and `m` is needed for the call
            // but not read.
            if (p.re && re_exec_w(p.re.get(), f.c_str(), 1, &m) == 1) {
                matched += (matched.empty() ? "" : ", ") + f;
            }
        }
        // The string built in the last branch is a temporary that lives until fprintf returns, so
        // its c_str() is valid for the call.
        fprintf(out, "    pattern \"%s\": %s\n", p.text.c_str(),
                !p.re ? "does not compile"
                : matched.empty()
                    ? "selects no file of the job directory today"
                    : ("selects " + matched + " today (files there at the start are never packed)")
                          .c_str());
    }
}

}  // namespace client
