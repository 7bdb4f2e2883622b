// What the end of an application run means, told the way a person trying a
// job wants to hear it: the exit status (or the signal), the slot's marker
// files and the last request the client had sent.
#ifndef KALTO_TOOLS_CLIENT_EXIT_STATUS_H
#define KALTO_TOOLS_CLIENT_EXIT_STATUS_H

#include <string>

namespace client {

// The last request the client made of the run.
enum class LastRequest { NONE, QUIT, ABORT, HEARTBEAT_STOPPED };

// kalto_client's own exit statuses. A job that failed passes on the
// application's status instead (its exit code, or 128 + N after signal N).
constexpr int CLIENT_FINISHED = 0;
constexpr int CLIENT_SETUP_FAILED = 2;    // bad options, no job.xml, no slot, a slot in use, no program
constexpr int CLIENT_QUIT = 3;            // stopped before its end and can be resumed
constexpr int CLIENT_ABORTED = 4;         // ended on an abort request
constexpr int CLIENT_UNFINISHED = 5;      // status 0 without the finish marker
constexpr int CLIENT_STATUS_UNKNOWN = 6;  // how the application ended could not be read
constexpr int CLIENT_INTERRUPTED = 130;   // Ctrl-C (128 + SIGINT); SIGTERM gives 143

struct RunOutcome {
    int wait_status = 0;           // as waitpid() gives it
    bool status_known = true;      // false: waiting for the application failed
    bool finish_called = false;    // "kalto_finish_called" was written
    bool temporary_exit = false;   // "kalto_temporary_exit" was written
    int temporary_delay = 0;       // its first line
    std::string temporary_reason;  // its second line, if any
    LastRequest request = LastRequest::NONE;
};

enum class OutcomeKind {
    FINISHED,              // status 0 and the finish marker
    TEMPORARY_EXIT,        // status 0 and a temporary-exit file: restart later
    QUIT,                  // status 0 after a quit request
    ABORTED,               // status 0 after an abort request (handled by the wrapper)
    HEARTBEAT_LOST,        // status 0 after the heartbeats stopped
    ENDED_WITHOUT_FINISH,  // status 0, nothing of the above
    JOB_ERROR,             // 1: missing program, bad checkpoint, pattern or archive step
    CRASHED,               // 193: the runtime caught a fatal signal
    RUNTIME_ABORT,         // 194: an abort carried out by the runtime itself
    TASK_FAILED,           // 195: a task ended with a non-zero status
    ERROR_CODE,            // a negative error code taken modulo 256
    KILLED_BY_SIGNAL,      // the process itself died of a signal
    OTHER,                 // any other status
    STATUS_UNKNOWN,        // the wait failed: nothing is known of the end
};

OutcomeKind classify_outcome(const RunOutcome& o);

// One line: the meaning of the outcome, e.g. "a task failed (it ended with a
// non-zero status)" or "crashed with signal 11 (SIGSEGV)".
std::string describe_outcome(const RunOutcome& o);

// "exit status 195" or "killed by signal 9 (SIGKILL)".
std::string describe_wait_status(int wait_status);

// The exit status kalto_client passes on: the application's exit code, or
// 128 + the signal number.
int client_exit_code(int wait_status);

// kalto_client's exit status for the last run of a job: CLIENT_FINISHED,
// CLIENT_QUIT (quit, temporary exit or heartbeat loss, not restarted),
// CLIENT_ABORTED, CLIENT_UNFINISHED, CLIENT_STATUS_UNKNOWN, or the
// application's own status when it failed. `user_signal` is the signal
// (SIGINT, SIGTERM) by which the user stopped the run, 0 if none: a run
// so stopped that did not finish or fail on its own gives 128 + it.
// `killed_by_client` says the client itself sent the application's SIGKILL.
int run_exit_status(const RunOutcome& o, int user_signal, bool killed_by_client = false);

// The table of kalto_client's exit statuses, for --help and the README:
// one "  CODE  meaning" line each, ending in a newline.
std::string exit_status_table();

// Reads "kalto_temporary_exit" text (delay on line 1, optional reason on
// line 2) into `o`; false when line 1 holds no number.
bool parse_temporary_exit(const std::string& text, RunOutcome& o);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_EXIT_STATUS_H
