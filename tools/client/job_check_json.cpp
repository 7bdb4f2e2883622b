// The job check as JSON (see job_check_json.h).

#include "tools/client/job_check_json.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "tools/client/job_check_slot.h"

namespace client {

namespace {

using nlohmann::json;

// Turns the outcome of the job check into one JSON object and prints it. The findings come from
// the log, sorted by their place; tasks, archives and patterns are described only when the job was
// readable and a slot was given, because they are looked up against the directory and that slot.
// The object is built in memory first and written with a single call at the end.
json findings_of(const CheckLog& log) {
    std::vector<CheckDiag> diags = log.diags;
    // The log is in the order of reporting, which can differ from the order of the file: an
    // unclosed element is reported at its start once the end is reached. The stable sort keeps
    // findings at the same line and column as they were logged.
    std::stable_sort(diags.begin(), diags.end(), [](const CheckDiag& a, const CheckDiag& b) {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    });
    json out = json::array();
    for (const CheckDiag& d : diags) {
        out.push_back({{"file", "job.xml"},
                       {"line", d.line},
                       {"column", d.column},
                       {"severity", d.error ? "error" : "warning"},
                       {"text", d.text}});
    }
    return out;
}

json tasks_of(const CheckedJob& job, const JobDirView& dir, const SlotView& slot) {
    double sum = 0;
    for (const CheckedTask& t : job.tasks) {
        // Daemons add nothing to the sum and get no weight or share. Tasks of weight 1 and 3
        // beside a daemon give a sum of 4 and shares of 0.25 and 0.75.
        if (!t.task.daemon) sum += t.task.weight;
    }
    json out = json::array();
    for (const CheckedTask& t : job.tasks) {
        const wrapper::TASK& task = t.task;
        ProgramLookup p = look_up_program(task.application, dir, slot);
        using W = ProgramLookup::Where;
        json j = {{"number", t.number},
                  {"daemon", task.daemon},
                  {"program", p.where == W::NONE ? json(nullptr) : json(p.path)},
                  {"archive", p.archive.empty() ? json(nullptr) : json(p.archive)},
                  {"found", p.where == W::DISK || p.where == W::MEMBER},
                  {"executable", p.executable || p.exec_unknown},
                  {"command_line", task.command_line},
                  {"wrapper_args", task.append_cmdline_args}};
        if (!task.daemon) {
            j["weight"] = std::isfinite(task.weight) ? json(task.weight) : json(nullptr);
            // A sum that is 0, negative, infinite or NaN gives no usable fraction, so the share is
            // null; NaN already fails the first comparison.
            j["share"] = sum > 0 && std::isfinite(sum) ? json(task.weight / sum) : json(nullptr);
        }
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

void print_check_json(FILE* out, const CheckedJob& job, const JobDirView& dir, const SlotView* slot,
                      const CheckLog& log, const std::string& fatal) {
    json j;
    j["job_dir"] = dir.path;
    json findings = findings_of(log);
    int errors = log.errors();
    if (!fatal.empty()) {
        findings.push_back({{"file", "job.xml"},
                            {"line", nullptr},
                            {"column", nullptr},
                            {"severity", "error"},
                            {"text", fatal}});
        // The fatal fault is not in `log`, so it has to be counted here.
        errors++;
    }
    j["errors"] = errors;
    j["warnings"] = log.warnings();
    j["findings"] = std::move(findings);
    j["readable"] = job.readable;
    // If either condition fails, the keys from tasks to output_archive are left out, not written
    // as null.
    if (slot && job.readable) {
        j["tasks"] = tasks_of(job, dir, *slot);
        j["kill_grace"] = job.kill_grace;
        j["kill_grace_set"] = job.kill_grace_set;
        json inputs = json::array();
        for (const SlotArchive& a : slot->archives) {
            inputs.push_back({{"name", a.name.name}, {"present", a.present}});
        }
        j["input_archives"] = std::move(inputs);
        if (job.has_zip_output || !job.patterns.empty()) {
            json patterns = json::array();
            for (const CheckedPattern& p : job.patterns) {
                json selects = json::array();
                for (const std::string& f : dir.files) {
                    regmatch m;
                    // A pattern that did not compile has a null `re` and selects nothing;
                    // `compiles` tells it from one that matches no file.
                    if (p.re && re_exec_w(p.re.get(), f.c_str(), 1, &m) == 1) selects.push_back(f);
                }
                patterns.push_back(
                    {{"pattern", p.text}, {"compiles", p.re != nullptr}, {"selects", selects}});
            }
            j["output_archive"] = {
                {"name", job.has_zip_output ? json(job.zip_output.name) : json(nullptr)},
                {"patterns", std::move(patterns)}};
        } else {
            j["output_archive"] = nullptr;
        }
    }
    // Names from the job may hold any bytes: those that are not UTF-8 are
    // replaced rather than refused.
    fprintf(out, "%s\n", j.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

}  // namespace client
