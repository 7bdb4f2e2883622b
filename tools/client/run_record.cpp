#include "tools/client/run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "lib/file_guard.h"
#include "tools/client/client_files.h"
#include "tools/client/progress.h"

namespace client {

namespace {

// Bytes of a line past this length are dropped up to its newline, so a line without end can't fill
// the memory.
constexpr size_t MAX_LINE = 4096;
constexpr size_t MAX_CAUSES = 20;

bool all_digits(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// Reads a decimal number at `pos`; false when there is none.
bool number_at(const std::string& s, size_t& pos, int& out) {
    // Stops after nine digits, so the value fits an int; a tenth digit is left unread at `pos`.
    size_t start = pos;
    long v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 9) {
        v = v * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos == start) return false;
    out = static_cast<int>(v);
    return true;
}

double file_size_or(const std::string& path, double missing) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return missing;
    return static_cast<double>(st.st_size);
}

std::string basename_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string strip_log_prefix(const std::string& line) {
    // "[YYYY-MM-DD ]HH:MM:SS (PID): text"
    size_t open = line.find(" (");
    // A date and time, "YYYY-MM-DD HH:MM:SS", take 19 characters, so a " (" found much later
    // belongs to the message itself.
    if (open == std::string::npos || open > 20) return line;
    for (size_t i = 0; i < open; ++i) {
        char c = line[i];
        if (!((c >= '0' && c <= '9') || c == ':' || c == '-' || c == ' ')) return line;
    }
    // In "12:00:05 (431): wrapper: starting" `open` is 8 and `close` is 13, so the text starts at
    // 16. A line that doesn't match comes back whole, which lets unprefixed wrapper lines pass.
    size_t close = line.find("): ", open);
    if (close == std::string::npos || !all_digits(line, open + 2, close)) return line;
    return line.substr(close + 3);
}

bool is_plain_cause(const std::string& text) {
    if (text.compare(0, 9, "wrapper: ") != 0) return false;
    return text != "wrapper: starting" && text.compare(0, 17, "wrapper: running ") != 0;
}

bool parse_running_line(const std::string& text, std::string& program, std::string& args) {
    if (text.compare(0, 17, "wrapper: running ") != 0 || text.empty() || text.back() != ')') {
        return false;
    }
    // The first " (" ends the program and the final ")" ends the arguments, so those may hold
    // parentheses: "bin/burn (-n 5 (x))" gives "bin/burn" and "-n 5 (x)".
    size_t open = text.find(" (", 17);
    if (open == std::string::npos) return false;
    program = text.substr(17, open - 17);
    args = text.substr(open + 2, text.size() - open - 3);
    return true;
}

bool parse_task_end_line(const std::string& text, int& number, int& code, int& signal) {
    if (text.compare(0, 14, "wrapper: task ") != 0) return false;
    size_t pos = 14;
    if (!number_at(text, pos, number)) return false;
    // The task's name may hold anything; the outcome follows its last ") ".
    size_t close = text.rfind(") ");
    if (close == std::string::npos || close < pos) return false;
    std::string rest = text.substr(close + 2);
    size_t at = 0;
    if (rest.compare(0, 17, "exited with code ") == 0) {
        at = 17;
        if (!number_at(rest, at, code)) return false;
        signal = 0;
        return true;
    }
    if (rest.compare(0, 21, "was killed by signal ") == 0) {
        at = 21;
        if (!number_at(rest, at, signal)) return false;
        code = -1;
        return true;
    }
    return false;
}

bool parse_program_end_line(const std::string& text, ProgramEndLine& out) {
    out = ProgramEndLine();
    size_t pos;
    if (text.compare(0, 14, "wrapper: task ") == 0) {
        pos = 14;
    } else if (text.compare(0, 16, "wrapper: daemon ") == 0) {
        pos = 16;
        out.daemon = true;
    } else {
        return false;
    }
    if (!number_at(text, pos, out.number)) return false;
    if (text.compare(pos, 2, " (") != 0) return false;
    // The name may hold anything: the outcome follows the last ") " before
    // one of the known phrases.
    static const char* const phrases[] = {") exited with code ", ") was killed by signal ",
                                          ") could not "};
    for (const char* phrase : phrases) {
        size_t at = text.rfind(phrase);
        if (at == std::string::npos || at < pos + 2) continue;
        out.name = text.substr(pos + 2, at - pos - 2);
        size_t rest = at + strlen(phrase);
        if (phrase[2] == 'c') {
            out.reason = text.substr(at + 2);
            return true;
        }
        int value = 0;
        if (!number_at(text, rest, value)) return false;
        if (phrase[2] == 'e') {
            out.code = value;
        } else {
            out.signal = value;
        }
        return true;
    }
    return false;
}

void LogFollower::skip_to_end() {
    struct stat st;
    // A file that doesn't exist yet counts as empty, so what is written to it later is read from
    // its start.
    offset_ = stat(path_.c_str(), &st) == 0 ? st.st_size : 0;
    partial_.clear();
}

std::vector<std::string> LogFollower::take_lines() {
    std::vector<std::string> lines;
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO; the check on the open
    // descriptor then turns away anything but a regular file.
    FdGuard fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return lines;
    if (st.st_size < offset_) {
        offset_ = 0;
        partial_.clear();
    }
    char buf[65536];
    // Sixteen rounds of 65,536 bytes bound the work of one call. What is left over is read by the
    // next call, as offset_ remembers the place.
    for (int rounds = 0; rounds < 16; ++rounds) {
        ssize_t n = pread(fd.get(), buf, sizeof buf, offset_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Moves past an unfinished last line too; its start waits in partial_ until a later call
        // finds the newline.
        offset_ += n;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                lines.push_back(partial_);
                partial_.clear();
            } else if (partial_.size() < MAX_LINE) {
                partial_ += buf[i];
            }
        }
    }
    return lines;
}

std::vector<std::string> last_lines(const std::string& path, size_t n) {
    std::deque<std::string> tail;
    FilePtr f(fopen(path.c_str(), "r"));
    if (!f) return {};
    std::string line;
    for (int c; (c = fgetc(f.get())) != EOF;) {
        if (c == '\n') {
            tail.push_back(line);
            if (tail.size() > n) tail.pop_front();
            line.clear();
        } else if (line.size() < MAX_LINE) {
            line += static_cast<char>(c);
        }
    }
    // A last line without a newline counts as well, unlike in LogFollower::take_lines.
    if (!line.empty()) {
        tail.push_back(line);
        if (tail.size() > n) tail.pop_front();
    }
    return {tail.begin(), tail.end()};
}

RunRecord::RunRecord(std::vector<JobTaskEntry> entries) : entries_(std::move(entries)) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].daemon) {
            ++daemons_;
            daemon_numbers_.push_back(static_cast<int>(i) + 1);
        } else {
            task_numbers_.push_back(static_cast<int>(i) + 1);
        }
    }
}

// The pointer goes into tasks_, so it must not be used after a record is added.
TaskRecord* RunRecord::current() {
    if (!current_open_ || tasks_.empty()) return nullptr;
    return &tasks_.back();
}

void RunRecord::begin_run(int ntasks_completed, double checkpoint_cpu, double /*now*/) {
    ++run_;
    daemons_seen_ = 0;
    next_task_ = ntasks_completed < 0 ? 0 : ntasks_completed;
    run_first_ = tasks_.size();
    run_first_daemon_ = daemon_records_.size();
    // The programs may write before their start is read from the log: each
    // file is measured now, before any of them runs (a missing one is 0).
    output_sizes_.clear();
    for (const JobTaskEntry& e : entries_) {
        for (const std::string* name : {&e.stdout_filename, &e.stderr_filename}) {
            std::string path = output_path(*name);
            if (!path.empty()) output_sizes_[path] = file_size_or(path, 0);
        }
    }
    current_open_ = false;
    causes_.clear();
    if (checkpoint_cpu > last_checkpoint_) last_checkpoint_ = checkpoint_cpu;
    // A new run counts on from the checkpoint: the CPU time spent after it
    // in the run before was lost.
    cpu_ = checkpoint_cpu;
}

void RunRecord::log_line(const std::string& line, double now) {
    std::string text = strip_log_prefix(line);
    std::string program, args;
    if (parse_running_line(text, program, args)) {
        if (daemons_seen_ < daemons_) {
            TaskRecord d;
            d.daemon = true;
            d.number = daemon_numbers_[static_cast<size_t>(daemons_seen_++)];
            d.run = run_;
            d.program = program;
            d.command_line = args;
            d.start = now;
            size_t e = static_cast<size_t>(d.number - 1);
            note_output_files(d, e < entries_.size() ? &entries_[e] : nullptr);
            daemon_records_.push_back(d);
            return;
        }
        double cpu_start = cpu_;
        if (TaskRecord* prev = current()) {
            // The wrapper starts the next task only after one ended with 0.
            prev->end = now;
            prev->exit_code = 0;
            count_output_bytes(*prev);
            if (prev->cpu_end >= 0) cpu_start = prev->cpu_end;
        }
        TaskRecord t;
        size_t k = static_cast<size_t>(next_task_++);
        t.number = k < task_numbers_.size() ? task_numbers_[k] : 0;
        t.run = run_;
        t.program = program;
        t.command_line = args;
        t.start = now;
        t.cpu_start = cpu_start;
        size_t e = static_cast<size_t>(t.number - 1);
        note_output_files(t, t.number > 0 && e < entries_.size() ? &entries_[e] : nullptr);
        tasks_.push_back(t);
        current_open_ = true;
        return;
    }
    TaskRecord* cur = current();
    unsigned status = 0;
    if (sscanf(text.c_str(), "app exit status: 0x%x", &status) == 1 && cur && cur->started) {
        // The Part's own message: the task's raw wait status.
        int st = static_cast<int>(status);
        if (WIFEXITED(st)) cur->exit_code = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) cur->signal = WTERMSIG(st);
        return;
    }
    if (!is_plain_cause(text)) return;
    causes_.push_back(text);
    if (causes_.size() > MAX_CAUSES) causes_.erase(causes_.begin());
    ProgramEndLine end;
    if (!parse_program_end_line(text, end)) return;
    if (end.daemon) {
        daemon_ended(end, now);
        return;
    }
    if (!end.reason.empty()) {
        if (!cur) {
            // It failed before it could be started, so it has no running line.
            TaskRecord t;
            size_t k = static_cast<size_t>(next_task_++);
            t.number = k < task_numbers_.size() ? task_numbers_[k] : 0;
            t.run = run_;
            t.program = end.name;
            t.start = now;
            tasks_.push_back(t);
            current_open_ = true;
            cur = current();
        }
        cur->started = false;
        cur->not_started = end.reason;
        cur->exit_code = -1;
        cur->signal = 0;
        return;
    }
    // Tasks run one at a time, so the task that ended is the running one,
    // whatever number the line gives it.
    if (cur && cur->started) {
        cur->exit_code = end.code;
        cur->signal = end.signal;
    }
}

void RunRecord::daemon_ended(const ProgramEndLine& end, double now) {
    TaskRecord* found = nullptr;
    for (size_t i = run_first_daemon_; i < daemon_records_.size(); ++i) {
        TaskRecord& d = daemon_records_[i];
        if (d.end >= 0) continue;
        size_t e = static_cast<size_t>(d.number - 1);
        bool same = e < entries_.size() && entries_[e].application == end.name;
        if (same) {
            found = &d;
            break;
        }
        if (!found) found = &d;
    }
    if (!found) return;
    found->end = now;
    count_output_bytes(*found);
    if (!end.reason.empty()) {
        found->started = false;
        found->not_started = end.reason;
        return;
    }
    found->exit_code = end.code;
    found->signal = end.signal;
    found->ended_early = true;
}

void RunRecord::report(double current_cpu, double checkpoint_cpu) {
    cpu_ = current_cpu > checkpoint_cpu ? current_cpu : checkpoint_cpu;
    // Without an earlier figure there is nothing to compare with, so the first one only sets the
    // base. From a base of 0, reports of 5, 5 and 9 count as two checkpoints.
    if (last_checkpoint_ >= 0 && checkpoint_cpu > last_checkpoint_) ++checkpoints_;
    if (checkpoint_cpu > last_checkpoint_) last_checkpoint_ = checkpoint_cpu;
    if (TaskRecord* t = current()) {
        double figure = current_cpu > checkpoint_cpu ? current_cpu : checkpoint_cpu;
        // Until a report comes, the task's CPU time is unknown, not zero.
        if (figure > t->cpu_end) t->cpu_end = figure;
        // A figure lower than the assumed start pulls the start down with it, so the task shows 0
        // seconds and not an unknown time.
        if (t->cpu_start > t->cpu_end) t->cpu_start = t->cpu_end;
    }
}

std::string RunRecord::output_path(const std::string& name) const {
    if (name.empty() || slot_dir_.empty()) return "";
    return name[0] == '/' ? name : join_path(slot_dir_, name);
}

void RunRecord::note_output_files(TaskRecord& t, const JobTaskEntry* entry) {
    if (!entry) return;
    t.stdout_path = output_path(entry->stdout_filename);
    t.stderr_path = output_path(entry->stderr_filename);
    auto base = [this](const std::string& path) {
        if (path.empty()) return -1.0;
        auto it = output_sizes_.find(path);
        return it != output_sizes_.end() ? it->second : file_size_or(path, 0);
    };
    t.stdout_base = base(t.stdout_path);
    t.stderr_base = base(t.stderr_path);
}

void RunRecord::count_output_bytes(TaskRecord& t) {
    auto grown = [this](const std::string& path, double base) {
        if (path.empty() || base < 0) return -1.0;
        double now = file_size_or(path, -1);
        if (now < 0) return -1.0;
        output_sizes_[path] = now;
        return now >= base ? now - base : now;
    };
    t.stdout_bytes = grown(t.stdout_path, t.stdout_base);
    t.stderr_bytes = grown(t.stderr_path, t.stderr_base);
}

bool RunRecord::sample(int pid, const std::vector<std::string>& argv, double resident, double cpu) {
    auto matches = [&argv](const TaskRecord& t) {
        // A program runs as argv[0]; a script as its interpreter's argument.
        for (size_t i = 0; i < argv.size() && i < 3; ++i) {
            if (argv[i] == t.program) return true;
        }
        return false;
    };
    TaskRecord* found = nullptr;
    for (size_t i = run_first_daemon_; i < daemon_records_.size() && !found; ++i) {
        if (daemon_records_[i].pid == pid) found = &daemon_records_[i];
    }
    for (size_t i = run_first_; i < tasks_.size() && !found; ++i) {
        if (tasks_[i].pid == pid) found = &tasks_[i];
    }
    if (!found) {
        for (size_t i = run_first_daemon_; i < daemon_records_.size() && !found; ++i) {
            TaskRecord& d = daemon_records_[i];
            if (d.pid == 0 && d.end < 0 && d.started && matches(d)) found = &d;
        }
        TaskRecord* cur = current();
        if (!found && cur && cur->pid == 0 && cur->started && matches(*cur)) found = cur;
        if (!found && !argv.empty()) {
            // A program that replaced itself (a script's "exec") no longer
            // shows its name: taken when it is the one waiting to be seen.
            std::vector<TaskRecord*> open;
            for (size_t i = run_first_daemon_; i < daemon_records_.size(); ++i) {
                TaskRecord& d = daemon_records_[i];
                if (d.pid == 0 && d.end < 0 && d.started) open.push_back(&d);
            }
            if (cur && cur->pid == 0 && cur->started) open.push_back(cur);
            if (open.size() == 1) found = open[0];
        }
        if (!found) return false;
        found->pid = pid;
    }
    if (resident > found->peak_memory) found->peak_memory = resident;
    if (found->daemon && cpu >= 0) {
        // A daemon's CPU time is its tree's, as sampled.
        found->cpu_start = 0;
        if (cpu > found->cpu_end) found->cpu_end = cpu;
    }
    return true;
}

void RunRecord::end_run(const RunOutcome& outcome, double now) {
    // Daemons still running when the job ended were ended with it.
    for (size_t i = run_first_daemon_; i < daemon_records_.size(); ++i) {
        TaskRecord& d = daemon_records_[i];
        if (d.end >= 0) continue;
        d.end = now;
        d.ended_by_wrapper = true;
        count_output_bytes(d);
    }
    TaskRecord* t = current();
    current_open_ = false;
    if (!t) return;
    t->end = now;
    count_output_bytes(*t);
    OutcomeKind kind = classify_outcome(outcome);
    if (t->exit_code >= 0 || t->signal != 0 || !t->started) return;
    if (kind == OutcomeKind::FINISHED) {
        // The job finishes only after its last task ended with 0.
        t->exit_code = 0;
    } else if (kind != OutcomeKind::TASK_FAILED && kind != OutcomeKind::JOB_ERROR) {
        t->stopped = true;
    }
}

std::string RunRecord::known_end() const {
    // Goes backwards to find the latest failure. The index is compared before it is decreased, so
    // the loop ends properly even when run_first_ is 0.
    for (size_t i = tasks_.size(); i-- > run_first_;) {
        const TaskRecord& t = tasks_[i];
        std::string who = "task " + (t.number > 0 ? std::to_string(t.number) : std::string("?")) +
                          " (" + basename_of(t.program) + ")";
        if (t.exit_code > 0) return who + " exited with code " + std::to_string(t.exit_code);
        if (t.signal > 0) return who + " was killed by signal " + std::to_string(t.signal);
    }
    return "";
}

void read_wrapper_checkpoint(const std::string& slot_dir, int& ntasks_completed, double& cpu) {
    ntasks_completed = 0;
    cpu = 0;
    std::string text;
    if (!read_small_file(join_path(slot_dir, "wrapper_checkpoint.txt"), text, 4096)) return;
    int n = 0;
    double c = 0;
    // Both values are taken or neither. The range tests also reject the "nan" and "inf" that %lf
    // accepts.
    if (sscanf(text.c_str(), "%d %lf", &n, &c) == 2 && n >= 0 && c >= 0 && c < 1e12) {
        ntasks_completed = n;
        cpu = c;
    }
}

std::string how_it_ended(const TaskRecord& t) {
    if (!t.started) return "not started: " + t.not_started;
    if (t.exit_code >= 0) return std::to_string(t.exit_code);
    if (t.signal > 0) return "signal " + std::to_string(t.signal);
    if (t.ended_by_wrapper) return "ended by the wrapper";
    if (t.stopped) return "stopped";
    return "-";
}

void print_task_table(FILE* out, const std::vector<TaskRecord>& tasks,
                      const std::vector<TaskRecord>& daemons) {
    if (tasks.empty() && daemons.empty()) return;
    fprintf(out, "tasks:\n  %-4s %-24s %9s %11s %11s  %s\n", "#", "program", "wall", "cpu",
            "memory", "exit");
    auto row = [out](const TaskRecord& t) {
        std::string number = t.number > 0 ? std::to_string(t.number) : "?";
        std::string wall = t.end >= t.start && t.start >= 0 ? format_elapsed(t.end - t.start) : "-";
        char cpu[32] = "-";
        if (t.cpu() >= 0) snprintf(cpu, sizeof cpu, "%.2f s", t.cpu());
        std::string program = printable(basename_of(t.program), t.daemon ? 17 : 24);
        if (t.daemon) program = "daemon " + program;
        char memory[32] = "-";
        if (t.peak_memory >= 0)
            snprintf(memory, sizeof memory, "%.1f MiB", t.peak_memory / 1048576);
        fprintf(out, "  %-4s %-24s %9s %11s %11s  %s\n", number.c_str(), program.c_str(),
                wall.c_str(), cpu, memory, printable(how_it_ended(t), 200).c_str());
    };
    for (const TaskRecord& t : tasks) row(t);
    for (const TaskRecord& d : daemons) row(d);
    for (const TaskRecord& d : daemons) {
        if (!d.ended_early) continue;
        fprintf(out, "warning: daemon %d (%s) ended before the job did (%s)\n", d.number,
                printable(basename_of(d.program), 60).c_str(), how_it_ended(d).c_str());
    }
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote is added and the quoting is opened again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace client
