/*
 * Turns what the client knows about a job into one JSON object and writes it to the report path.
 * There are two entry points, one for a job that was run and one for a run that failed during
 * setup; both fill an object and pass it to the same writer, which returns 0 or an error number
 * with a message. Small helpers turn the record's -1 for unknown into null, so a reader can tell
 * an unknown figure from a real zero. No state is kept between calls.
 */
#include "tools/client/run_report.h"

#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "tools/client/confine_report.h"

namespace client {

namespace {

using nlohmann::json;

// Gives null for -1 and for non-finite values, which could not be cast to time_t. The fraction is
// cut, not rounded: 1.25 becomes "1970-01-01T00:00:01.250Z".
json utc_time(double t) {
    if (t < 0 || !std::isfinite(t)) return nullptr;
    time_t secs = static_cast<time_t>(t);
    struct tm tm;
    if (!gmtime_r(&secs, &tm)) return nullptr;
    char buf[96];
    int ms = static_cast<int>((t - static_cast<double>(secs)) * 1000);
    if (ms > 999) ms = 999;
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

// Declared ahead because the definition follows its first caller; both unnamed namespace blocks
// are the same namespace within this source file.
int write_report_text(const std::string& path, const json& j, std::string& error);

json seconds_or_null(double s) { return s >= 0 && std::isfinite(s) ? json(s) : json(nullptr); }

json task_json(const TaskRecord& t) {
    json j;
    j["index"] = t.number > 0 ? json(t.number) : json(nullptr);
    j["run"] = t.run;
    j["program"] = t.program;
    j["command_line"] = t.command_line;
    j["start"] = utc_time(t.start);
    j["end"] = utc_time(t.end);
    // The second test matters when both times are unknown: -1 >= -1 holds, and without it the
    // result would be 0 instead of null. With start 100 and end 130.5 it gives 30.5; with end
    // still -1 it gives null.
    j["wall_time"] = t.end >= t.start && t.start >= 0 ? json(t.end - t.start) : json(nullptr);
    j["cpu_time"] = seconds_or_null(t.cpu());
    j["started"] = t.started;
    j["peak_memory"] = t.peak_memory >= 0 ? json(t.peak_memory) : json(nullptr);
    j["stdout_bytes"] = t.stdout_bytes >= 0 ? json(t.stdout_bytes) : json(nullptr);
    j["stderr_bytes"] = t.stderr_bytes >= 0 ? json(t.stderr_bytes) : json(nullptr);
    // The keys differ by case: a reader has to look at "started" before expecting "exit_status"
    // and "signal", which are absent when the program never ran.
    if (t.started) {
        j["exit_status"] = t.exit_code >= 0 ? json(t.exit_code) : json(nullptr);
        j["signal"] = t.signal > 0 ? json(t.signal) : json(nullptr);
    } else {
        // A program that never ran returned no code.
        j["not_started"] = t.not_started;
    }
    j["stopped"] = t.stopped;
    if (t.daemon) {
        j["ended_by_wrapper"] = t.ended_by_wrapper;
        j["ended_before_the_job"] = t.ended_early;
    }
    return j;
}

json outputs_json(const JobOutputs& o) {
    // Indexed directly by o.state, so the order must match the enum's values, and a new state
    // needs its own entry or the lookup runs past the end.
    static const char* const states[] = {"listed", "listed", "not written", "outside the slot",
                                         "unreadable"};
    json j;
    j["kind"] = o.state == JobOutputs::SLOT_FILES ? "slot_files" : "archive";
    j["archive"] = o.archive.empty() ? json(nullptr) : json(o.archive);
    j["state"] = states[o.state];
    // The number of files listed, not their size in bytes.
    j["total"] = o.files.size();
    json files = json::array();
    for (const ListedFile& f : o.files) files.push_back({{"name", f.name}, {"size", f.size}});
    j["files"] = files;
    return j;
}

}  // namespace

// An interruption wins over whatever the exit status says, and a status without a case of its own
// reads as "failed".
const char* outcome_word(int exit_status, bool interrupted) {
    if (interrupted) return "interrupted";
    switch (exit_status) {
        case CLIENT_FINISHED:
            return "finished";
        case CLIENT_QUIT:
            return "quit";
        case CLIENT_ABORTED:
            return "aborted";
        case CLIENT_UNFINISHED:
            return "unfinished";
        case CLIENT_STATUS_UNKNOWN:
            return "unknown";
        default:
            return "failed";
    }
}

int write_run_report(const std::string& path, const RunSummary& s, std::string& error) {
    json j;
    j["outcome"] = outcome_word(s.exit_status, s.interrupted);
    j["meaning"] = s.meaning;
    j["exit_status"] = s.exit_status;
    // The wait status is decoded only when it is known. A process either exits or is killed by a
    // signal, so at most one of the two fields below is set, and both are null when the status is
    // unknown.
    bool exited = s.outcome.status_known && WIFEXITED(s.outcome.wait_status);
    bool signaled = s.outcome.status_known && WIFSIGNALED(s.outcome.wait_status);
    j["application_exit_status"] =
        exited ? json(WEXITSTATUS(s.outcome.wait_status)) : json(nullptr);
    j["application_signal"] = signaled ? json(WTERMSIG(s.outcome.wait_status)) : json(nullptr);
    j["wall_time"] = s.wall_time;
    j["cpu_time"] = s.record ? seconds_or_null(s.record->cpu_time()) : json(nullptr);
    j["restarts"] = s.restarts;
    j["checkpoints_seen"] = s.record ? s.record->checkpoints_seen() : 0;
    // What each CPU figure is: the top-level one is what the application
    // last told the client (a restart counts on from its checkpoint, so
    // work lost to a quit without a checkpoint is not in it); a task's is
    // what it used while it ran, lost work included.
    j["cpu_time_is"] =
        "the job's CPU time as the application last reported it to the client; a restart "
        "counts on from the checkpoint, so work after the last checkpoint of an earlier run "
        "is not in it";
    j["tasks_cpu_time_is"] =
        "the CPU time each task used while it ran, as the reports during it show; work lost "
        "to a restart is in it";
    // Created as arrays because a default json value is null: with no record or no tasks the
    // report then holds [] and a reader can loop over it without a check.
    json tasks = json::array(), causes = json::array(), daemons = json::array();
    if (s.record) {
        for (const TaskRecord& t : s.record->tasks()) tasks.push_back(task_json(t));
        for (const TaskRecord& d : s.record->daemons()) daemons.push_back(task_json(d));
        for (const std::string& c : s.record->causes()) causes.push_back(c);
    }
    j["tasks"] = tasks;
    j["daemons"] = daemons;
    j["causes"] = causes;
    j["confinement"] = confinement_json(s.record ? &s.record->causes() : nullptr);
    j["output"] = outputs_json(s.outputs);
    j["slot"] = s.slot_dir;
    j["project_dir"] = s.project_dir;
    j["stderr"] = s.stderr_path;
    j["stdout"] = s.stdout_path;
    j["slot_removed"] = s.slot_removed;
    // Names from the job may be any bytes: invalid UTF-8 is replaced, never
    // allowed to end the run with an exception.
    return write_report_text(path, j, error);
}

namespace {

// Opening with "w" empties an existing report first, so a failed write can leave a partial file
// behind. `error` is set only on failure.
int write_report_text(const std::string& path, const json& j, std::string& error) {
    std::string text = j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    FilePtr f(fopen(path.c_str(), "w"));
    if (!f) {
        error = "can't write the report " + path + ": " + strerror(errno);
        return ERR_FOPEN;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    // fclose comes before `ok` in the test so that the file is closed even after a short write.
    // Its result counts because buffered data may reach the disk only here, and release() keeps
    // FilePtr from closing the file a second time.
    ok = fclose(f.release()) == 0 && ok;
    if (!ok) {
        error = "can't write the report " + path + ": " + strerror(errno);
        return ERR_WRITE;
    }
    return 0;
}

}  // namespace

// Writes a much smaller object than a finished run does: fields such as "cpu_time" and "output"
// are absent, while "tasks" and "daemons" are present but empty.
int write_setup_failure_report(const std::string& path, const std::string& message,
                               std::string& error) {
    json j;
    j["outcome"] = outcome_word(CLIENT_SETUP_FAILED, false);
    j["meaning"] = "the run could not be set up: " + message;
    j["exit_status"] = CLIENT_SETUP_FAILED;
    j["setup_error"] = message;
    j["started"] = false;
    j["tasks"] = json::array();
    j["daemons"] = json::array();
    return write_report_text(path, j, error);
}

}  // namespace client
