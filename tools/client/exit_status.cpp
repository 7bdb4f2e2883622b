/*
 * Turns the raw facts of an application's end into one kind, and that kind into a sentence and an
 * exit status. parse_temporary_exit() fills the temporary-exit fields of a RunOutcome;
 * classify_outcome() then weighs wait status, marker files and last request. describe_outcome()
 * and run_exit_status() both start from that classification, so the text and the number agree on
 * what happened. A new kind needs a look at both switches.
 */
#include "tools/client/exit_status.h"

#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "tools/client/client_files.h"

namespace client {

namespace {

std::string signal_text(int sig) {
    // sigabbrev_np() gives null for a number it doesn't know; the bare number is then all that is
    // printed.
    const char* abbrev = sigabbrev_np(sig);
    std::string s = "signal " + std::to_string(sig);
    if (abbrev) s += std::string(" (SIG") + abbrev + ")";
    return s;
}

// The negative error code an exit status stands for, when it is one of the
// shared table's (the system keeps only the low 8 bits of -108, giving 148).
bool error_code_of(int code, int& err) {
    if (code < 100 || code > 255) return false;
    // Undoes the cut to 8 bits: 148 - 256 = -108. The range 100 to 255 thus covers codes -156 to
    // -1.
    int e = code - 256;
    const char* text = kaltoerror(e);
    // A text starting with "Error " is taken to mean that the table has no entry for this number.
    if (strncmp(text, "Error ", 6) == 0) return false;
    err = e;
    return true;
}

}  // namespace

OutcomeKind classify_outcome(const RunOutcome& o) {
    // Must come first: wait_status is 0 by default, which would otherwise read as a normal exit
    // with status 0.
    if (!o.status_known) return OutcomeKind::STATUS_UNKNOWN;
    if (WIFSIGNALED(o.wait_status)) return OutcomeKind::KILLED_BY_SIGNAL;
    if (!WIFEXITED(o.wait_status)) return OutcomeKind::OTHER;
    int code = WEXITSTATUS(o.wait_status);
    int err;
    switch (code) {
        case 0:
            // The order decides when several facts hold. The marker files outrank the request, so
            // a job that finishes just after a quit request still counts as FINISHED, and a
            // temporary exit outranks the finish marker.
            if (o.temporary_exit) return OutcomeKind::TEMPORARY_EXIT;
            if (o.finish_called) return OutcomeKind::FINISHED;
            if (o.request == LastRequest::QUIT) return OutcomeKind::QUIT;
            if (o.request == LastRequest::ABORT) return OutcomeKind::ABORTED;
            if (o.request == LastRequest::HEARTBEAT_STOPPED) return OutcomeKind::HEARTBEAT_LOST;
            return OutcomeKind::ENDED_WITHOUT_FINISH;
        case 1:
            return OutcomeKind::JOB_ERROR;
        case 193:
            return OutcomeKind::CRASHED;
        case 194:
            return OutcomeKind::RUNTIME_ABORT;
        case 195:
            return OutcomeKind::TASK_FAILED;
        default:
            // 1 and 193 to 195 have been taken above, so codes -63 to -61 are never looked up
            // here.
            return error_code_of(code, err) ? OutcomeKind::ERROR_CODE : OutcomeKind::OTHER;
    }
}

std::string describe_outcome(const RunOutcome& o) {
    int code = WIFEXITED(o.wait_status) ? WEXITSTATUS(o.wait_status) : -1;
    int err = 0;
    switch (classify_outcome(o)) {
        case OutcomeKind::FINISHED:
            return "finished";
        case OutcomeKind::TEMPORARY_EXIT: {
            std::string s = "asked for a restart in " + std::to_string(o.temporary_delay) + " s";
            if (!o.temporary_reason.empty()) s += " (" + printable(o.temporary_reason) + ")";
            return s;
        }
        case OutcomeKind::QUIT:
            return "quit on request (the client would start it again later)";
        case OutcomeKind::ABORTED:
            return "ended on the abort request";
        case OutcomeKind::HEARTBEAT_LOST:
            return "ended after losing the client's heartbeat";
        case OutcomeKind::ENDED_WITHOUT_FINISH:
            return "ended with status 0 without finishing (no kalto_finish_called)";
        case OutcomeKind::JOB_ERROR:
            return "the job could not run to its end: the wrapper stopped it with status 1";
        case OutcomeKind::CRASHED:
            return "crashed: the runtime caught a fatal signal";
        case OutcomeKind::RUNTIME_ABORT:
            return "aborted by the runtime";
        case OutcomeKind::TASK_FAILED:
            return "a task failed (it ended with a non-zero status or was killed)";
        case OutcomeKind::ERROR_CODE:
            // The result can be ignored: classify_outcome() chose this kind because the same
            // lookup succeeded. The call is repeated only to fill `err`.
            error_code_of(code, err);
            return "failed with error " + std::to_string(err) + " (" + kaltoerror(err) + ")";
        case OutcomeKind::KILLED_BY_SIGNAL:
            return "crashed with " + signal_text(WTERMSIG(o.wait_status));
        case OutcomeKind::STATUS_UNKNOWN:
            return "how the application ended is unknown (waiting for it failed)";
        case OutcomeKind::OTHER:
            break;
    }
    return "ended with " + describe_wait_status(o.wait_status);
}

std::string describe_wait_status(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return "killed by " + signal_text(WTERMSIG(wait_status));
    return "wait status " + std::to_string(wait_status);
}

int client_exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    // Neither exited nor killed: 1 keeps such an end from passing for success.
    return 1;
}

// Kinds that break out of the switch are ends short of finishing that aren't failures; only for
// them, and for a SIGKILL the client sent, does the user's signal set the status.
int run_exit_status(const RunOutcome& o, int user_signal, bool killed_by_client) {
    OutcomeKind kind = classify_outcome(o);
    switch (kind) {
        case OutcomeKind::FINISHED:
            return CLIENT_FINISHED;
        case OutcomeKind::STATUS_UNKNOWN:
            return CLIENT_STATUS_UNKNOWN;
        case OutcomeKind::QUIT:
        case OutcomeKind::TEMPORARY_EXIT:
        case OutcomeKind::HEARTBEAT_LOST:
        case OutcomeKind::ABORTED:
        case OutcomeKind::ENDED_WITHOUT_FINISH:
            break;
        case OutcomeKind::KILLED_BY_SIGNAL:
            // The SIGKILL of a third Ctrl-C is the user's doing, not a crash.
            if (killed_by_client && user_signal != 0) return 128 + user_signal;
            return client_exit_code(o.wait_status);
        default:
            // A failure keeps its own status even after Ctrl-C: a task failure still gives 195,
            // not 130.
            return client_exit_code(o.wait_status);
    }
    // Tested before the kinds below, so an abort that follows SIGINT (2) gives 130 rather than
    // CLIENT_ABORTED.
    if (user_signal != 0) return 128 + user_signal;
    if (kind == OutcomeKind::ABORTED) return CLIENT_ABORTED;
    if (kind == OutcomeKind::ENDED_WITHOUT_FINISH) return CLIENT_UNFINISHED;
    // Left here are QUIT, TEMPORARY_EXIT and HEARTBEAT_LOST.
    return CLIENT_QUIT;
}

std::string exit_status_table() {
    // The numbers are typed out, not built from the CLIENT_ constants, so a change to one must be
    // made in the other.
    return "  0      the job finished\n"
           "  2      the run could not be set up (bad options, no job.xml, no slot, no\n"
           "         program), or the slot is in use by a running application\n"
           "  3      the application quit (on request, after a temporary exit or a lost\n"
           "         heartbeat) and was not started again: the slot can be resumed\n"
           "  4      the application ended on an abort request\n"
           "  5      the application exited with status 0 without finishing\n"
           "  6      how the application ended could not be learned\n"
           "  130    interrupted by Ctrl-C (143 by SIGTERM) before the job finished\n"
           "  other  the job failed: the application's own status (1, 193, 194, 195, ...),\n"
           "         128 + N when it died of signal N\n";
}

bool parse_temporary_exit(const std::string& text, RunOutcome& o) {
    const char* s = text.c_str();
    char* end = nullptr;
    // strtol() sets errno only on failure, so an old value left in place could reject a good
    // number.
    errno = 0;
    long delay = strtol(s, &end, 10);
    // No digits, or a number too big for a long, leaves `o` untouched. Text after the digits is
    // accepted: "30 s" gives 30.
    if (end == s || errno != 0) return false;
    if (delay < 0) delay = 0;
    // Matters where long is wider than int; the cast below would otherwise change the value.
    if (delay > INT_MAX) delay = INT_MAX;
    o.temporary_exit = true;
    o.temporary_delay = static_cast<int>(delay);
    o.temporary_reason.clear();
    size_t nl = text.find('\n');
    if (nl != std::string::npos) {
        // The reason stops at the next newline or the end of the text: "30\nlow disk\nmore" gives
        // a delay of 30 and the reason "low disk".
        size_t end2 = text.find('\n', nl + 1);
        o.temporary_reason =
            text.substr(nl + 1, end2 == std::string::npos ? std::string::npos : end2 - nl - 1);
    }
    return true;
}

}  // namespace client
