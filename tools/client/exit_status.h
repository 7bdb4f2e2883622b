// What the end of an application run means, told the way a person trying a
// job wants to hear it: the exit status (or the signal), the slot's marker
// files and the last request the client had sent.
#ifndef KALTO_TOOLS_CLIENT_EXIT_STATUS_H
#define KALTO_TOOLS_CLIENT_EXIT_STATUS_H

#include <string>

namespace client {

// The last request the client made of the run.
enum class LAST_REQUEST { NONE, QUIT, ABORT, HEARTBEAT_STOPPED };

struct RUN_OUTCOME {
    int wait_status = 0;           // as waitpid() gives it
    bool finish_called = false;    // "kalto_finish_called" was written
    bool temporary_exit = false;   // "kalto_temporary_exit" was written
    int temporary_delay = 0;       // its first line
    std::string temporary_reason;  // its second line, if any
    LAST_REQUEST request = LAST_REQUEST::NONE;
};

enum class OUTCOME_KIND {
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
};

OUTCOME_KIND classify_outcome(const RUN_OUTCOME& o);

// One line: the meaning of the outcome, e.g. "a task failed (it ended with a
// non-zero status)" or "crashed with signal 11 (SIGSEGV)".
std::string describe_outcome(const RUN_OUTCOME& o);

// "exit status 195" or "killed by signal 9 (SIGKILL)".
std::string describe_wait_status(int wait_status);

// The exit status kalto_client passes on: the application's exit code, or
// 128 + the signal number.
int client_exit_code(int wait_status);

// Reads "kalto_temporary_exit" text (delay on line 1, optional reason on
// line 2) into `o`; false when line 1 holds no number.
bool parse_temporary_exit(const std::string& text, RUN_OUTCOME& o);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_EXIT_STATUS_H
