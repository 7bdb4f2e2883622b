// What kalto_client learns about a job while it runs, for the summary at the
// end and the --report file: the tasks the wrapper started (from its
// "wrapper: running PROGRAM (ARGS)" lines in stderr.txt), their times and
// CPU (from the status reports), how each ended, the checkpoints, and the
// wrapper's plain lines that explain a failure.
//
// Everything here is read from files and messages the job writes, so it is
// outside input: lines are cut to a bounded length, nothing is trusted to
// be well formed, and a figure that cannot be known stays unknown (-1) and
// is never guessed.
#ifndef KALTO_TOOLS_CLIENT_RUN_RECORD_H
#define KALTO_TOOLS_CLIENT_RUN_RECORD_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tools/client/exit_status.h"
#include "tools/client/slot_layout.h"

namespace client {

// A line of stderr.txt without the "HH:MM:SS (pid): " prefix the runtime
// puts before its messages (a date before the time is also taken).
std::string strip_log_prefix(const std::string& line);

// True for the wrapper's plain lines that explain what went wrong: text that
// starts with "wrapper: " and is neither "wrapper: starting" nor a
// "wrapper: running ..." line.
bool is_plain_cause(const std::string& text);

// Splits "wrapper: running PROGRAM (ARGS)"; false for any other text.
bool parse_running_line(const std::string& text, std::string& program, std::string& args);

// Reads "wrapper: task N (NAME) exited with code C" and "wrapper: task N
// (NAME) was killed by signal S ...": the task number and either the code
// (signal 0) or the signal (code -1). False for any other text.
bool parse_task_end_line(const std::string& text, int& number, int& code, int& signal);

// Reads the wrapper's lines about a task or daemon that ended or never
// started: "wrapper: KIND N (NAME) exited with code C[ while the job
// ran]", "... was killed by signal S ...", and "... could not ..." (the
// program never started; `reason` is the text from "could not" on).
// `name` is NAME. False for any other text.
struct ProgramEndLine {
    bool daemon = false;
    int number = 0;
    std::string name;
    int code = -1;
    int signal = 0;
    std::string reason;  // not empty: it never started
};
bool parse_program_end_line(const std::string& text, ProgramEndLine& out);

// Reads the new complete lines of a file that another process appends to
// (stderr.txt). A file that got shorter (rotated) is read again from its
// start.
class LogFollower {
  public:
    explicit LogFollower(std::string path) : path_(std::move(path)) {}

    // Lines written before now are not handed out.
    void skip_to_end();

    // The complete lines appended since the last call, each cut to 4,096
    // bytes, at most about a megabyte's worth per call.
    std::vector<std::string> take_lines();

  private:
    std::string path_;
    off_t offset_ = 0;
    std::string partial_;
};

// The last `n` lines of the file at `path` (fewer when it is shorter);
// empty when it cannot be read.
std::vector<std::string> last_lines(const std::string& path, size_t n);

// One task the wrapper started, in one run of the application.
struct TaskRecord {
    int number = 0;  // its `task` element's place in job.xml, from 1; 0 unknown
    int run = 0;     // which start of the application, from 1
    std::string program;
    std::string command_line;
    double start = -1;              // seconds since the epoch
    double end = -1;                // -1: not seen
    double cpu_start = -1;          // the job's CPU seconds when it started; -1 unknown
    double cpu_end = -1;            // and when it was last reported
    int exit_code = -1;             // -1: unknown
    int signal = 0;                 // the signal that ended it, 0 if none known
    bool stopped = false;           // the run ended (quit, abort, kill) while it ran
    bool daemon = false;            // a daemon of the job, not one of its tasks
    bool started = true;            // false: the program never started (see not_started)
    std::string not_started;        // why it never started, as the wrapper says
    bool ended_by_wrapper = false;  // a daemon still running when the job ended
    bool ended_early = false;       // a daemon that ended before the job did
    double peak_memory = -1;        // bytes: the highest summed resident size of its
                                    // process tree the client sampled; -1 never sampled
    int pid = 0;                    // its process, once the client has seen it
    // Bytes it added to its stdout and stderr files (-1: it has none, or
    // unknown), and those files' paths and sizes when it started.
    double stdout_bytes = -1, stderr_bytes = -1;
    std::string stdout_path, stderr_path;
    double stdout_base = -1, stderr_base = -1;

    // CPU seconds of this task in this run, or -1 when unknown.
    double cpu() const { return cpu_start >= 0 && cpu_end >= cpu_start ? cpu_end - cpu_start : -1; }
};

class RunRecord {
  public:
    // `entries` are job.xml's task elements (daemons included) in file
    // order; the wrapper starts the daemons first, then the tasks.
    explicit RunRecord(std::vector<JobTaskEntry> entries);

    // The slot the job runs in: the tasks' stdout and stderr files are
    // found there. Without it their sizes stay unknown.
    void set_slot_dir(const std::string& slot_dir) { slot_dir_ = slot_dir; }

    // A new start of the application, at `now`, when the slot's checkpoint
    // names `ntasks_completed` finished tasks and `checkpoint_cpu` seconds.
    void begin_run(int ntasks_completed, double checkpoint_cpu, double now);

    // One line of stderr.txt written during the current run.
    void log_line(const std::string& line, double now);

    // A status report of the application.
    void report(double current_cpu, double checkpoint_cpu);

    // The application ended with `outcome`.
    void end_run(const RunOutcome& outcome, double now);

    // One sample of a process the application (the wrapper) started: its
    // id, the argument vector it runs with, and the summed resident size and
    // CPU seconds of its process tree. The process is matched to the task
    // or daemon of the current run whose program it runs, or else to the
    // only one not yet matched; `argv` is empty for a process that has not
    // yet started its program (it is passed over).
    // Returns whether it was matched.
    bool sample(int pid, const std::vector<std::string>& argv, double resident, double cpu);

    const std::vector<TaskRecord>& tasks() const { return tasks_; }
    // The daemons of every run, in the order they were started.
    const std::vector<TaskRecord>& daemons() const { return daemon_records_; }
    // The plain lines of the last run, oldest first (at most 20).
    const std::vector<std::string>& causes() const { return causes_; }
    // "task 2 (burn) exited with code 3" for the last task of the last run
    // that failed as far as the record knows (the wrapper's raw status
    // line included), or "".
    std::string known_end() const;
    // How often the reported checkpoint CPU time rose.
    int checkpoints_seen() const { return checkpoints_; }
    // The job's CPU time as last reported (or as its checkpoint says when a
    // run starts), or -1 before either.
    double cpu_time() const { return cpu_; }

  private:
    TaskRecord* current();
    void daemon_ended(const ProgramEndLine& end, double now);
    void note_output_files(TaskRecord& t, const JobTaskEntry* entry);
    void count_output_bytes(TaskRecord& t);
    std::string output_path(const std::string& name) const;
    std::string slot_dir_;
    // Where each stdout and stderr file of the current run was last
    // measured: a task's bytes are counted from there (the run's start, or
    // the end of the task before it that wrote to the same file).
    std::map<std::string, double> output_sizes_;

    std::vector<JobTaskEntry> entries_;
    std::vector<int> task_numbers_;  // element numbers of the non-daemons
    int daemons_ = 0;
    std::vector<TaskRecord> tasks_;
    std::vector<TaskRecord> daemon_records_;
    size_t run_first_daemon_ = 0;      // first daemon record of the current run
    std::vector<int> daemon_numbers_;  // element numbers of the daemons
    std::vector<std::string> causes_;
    int run_ = 0;
    int daemons_seen_ = 0;
    int next_task_ = 0;          // index into task_numbers_
    size_t run_first_ = 0;       // first record of the current run
    bool current_open_ = false;  // the last record is still running
    double cpu_ = -1;
    double last_checkpoint_ = -1;
    int checkpoints_ = 0;
};

// Reads the wrapper's checkpoint file text "N CPU" (missing or unreadable:
// 0 tasks, 0 s).
void read_wrapper_checkpoint(const std::string& slot_dir, int& ntasks_completed, double& cpu);

// The short table printed at the end of a run: program, wall time, CPU and
// how each task ended, then a row per daemon; nothing when neither was
// seen. A daemon that ended before its job did gets a warning line.
void print_task_table(FILE* out, const std::vector<TaskRecord>& tasks,
                      const std::vector<TaskRecord>& daemons = {});

// How a task or daemon ended, as the table shows it: "0", "signal 9",
// "ended by the wrapper", "not started: REASON", "stopped" or "-".
std::string how_it_ended(const TaskRecord& t);

// "'text'" quoted for a POSIX shell.
std::string shell_quote(const std::string& text);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_RUN_RECORD_H
