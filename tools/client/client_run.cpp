/*
 * Starts one application in a slot directory as a child process, looks after it until it ends,
 * starts it again where the outcome allows, and sums up the result. run_client checks the job and
 * the application, prepares the slot and its channels, sets up signals and keys, and only then
 * hands over to ClientSession. The session loops over run_once, whose core is the polling loop in
 * supervise: interrupts, scheduled actions and keys become queued control messages, while status
 * messages, log lines and process samples flow into the run record. The signal handler shares just
 * two global variables with that loop. Much of the session's state outlives a single run, so
 * run_once resets only what belongs to one.
 */
#include "tools/client/client_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>

#include "api/filename.h"
#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/proc_control.h"
#include "lib/procinfo.h"
#include "lib/spawn.h"
#include "lib/xml_util.h"
#include "tools/client/channel_peer.h"
#include "tools/client/client_files.h"
#include "tools/client/confine_report.h"
#include "tools/client/exit_status.h"
#include "tools/client/job_outputs.h"
#include "tools/client/progress.h"
#include "tools/client/run_record.h"
#include "tools/client/run_report.h"
#include "tools/client/schedule.h"
#include "tools/client/slot_layout.h"
#include "tools/client/slot_lock.h"

namespace client {

namespace {

// A run that could not be set up: the message, and the report when one
// was asked for.
int setup_failed(const ClientOptions& opt, const std::string& message) {
    fprintf(stderr, "kalto_client: %s\n", message.c_str());
    if (!opt.report_path.empty()) {
        std::string error;
        // A report that can't be written only adds a second message; the exit status stays
        // CLIENT_SETUP_FAILED.
        if (write_setup_failure_report(opt.report_path, message, error) != 0) {
            fprintf(stderr, "kalto_client: %s\n", error.c_str());
        }
    }
    return CLIENT_SETUP_FAILED;
}

// Ctrl-C and SIGTERM arrivals; the loop turns them into requests.
volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_interrupt_signal = 0;  // the last one's number

// Touches nothing but the two sig_atomic_t variables, because it may interrupt the program at any
// point, in the middle of printf or an allocation too. The printing and sending happen later in
// take_interrupts.
void on_interrupt(int sig) {
    g_interrupts = g_interrupts + 1;
    g_interrupt_signal = sig;
}

// Time of day, used to stamp log lines and the begin and end of a run. It can jump when the system
// clock is set, so intervals are measured with now_seconds instead.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Monotonic time: only differences between two readings mean anything. Deadlines, heartbeats,
// sampling and the schedule depend on it not jumping.
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Installs the Ctrl-C / SIGTERM handler and ignores SIGPIPE (a closed
// output pipe must not end the client while the job runs); restores the
// old dispositions when it goes.
class SignalSetup {
  public:
    SignalSetup() {
        struct sigaction sa;
        // The zeroed sa_flags leave out SA_RESTART, so an interrupted blocking call can come back
        // with EINTR. That is why the waitpid calls in supervise and spawn_application test for
        // it.
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
        struct sigaction ign;
        memset(&ign, 0, sizeof ign);
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGPIPE, &ign, &old_pipe_);
    }
    ~SignalSetup() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGPIPE, &old_pipe_, nullptr);
    }
    SignalSetup(const SignalSetup&) = delete;
    SignalSetup& operator=(const SignalSetup&) = delete;

  private:
    struct sigaction old_int_, old_term_, old_pipe_;
};

// Single keys from a terminal on standard input: no line buffering, no
// echo; the terminal's settings come back when this goes. Does nothing
// unless standard input is a terminal whose foreground we are (changing a
// terminal from the background would stop us).
class TerminalKeys {
  public:
    TerminalKeys() {
        if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        struct termios raw = saved_;
        // Without ICANON a key can be read before Enter is pressed. ISIG is left alone, so Ctrl-C
        // still arrives as SIGINT and not as a character.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With VMIN and VTIME both zero a read returns at once with whatever is there, possibly
        // nothing; the waiting is done by poll in wait_keys.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        // active_ is set only once saved_ is filled and the new mode is in force, so the
        // destructor does not write back settings that were not read.
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) active_ = true;
    }
    ~TerminalKeys() {
        if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    TerminalKeys(const TerminalKeys&) = delete;
    TerminalKeys& operator=(const TerminalKeys&) = delete;

    bool active() const { return active_; }

    // Waits up to `timeout_ms` for keys and returns those typed (maybe none).
    std::string wait_keys(int timeout_ms) {
        std::string keys;
        // The loops in supervise and wait_before_restart take their pace from this call, so it has
        // to sleep even when there are no keys to read; returning at once would make them spin.
        // timeout_ms must stay below 1000, since the nanosecond field has to be under one second:
        // 100 gives 100000000.
        if (!active_) {
            struct timespec ts = {0, static_cast<long>(timeout_ms) * 1000000L};
            nanosleep(&ts, nullptr);
            return keys;
        }
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        // A timeout, or a signal that cuts poll short, gives an empty string. At most 64 bytes are
        // taken per call; further ones wait for the next.
        if (poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
            char buf[64];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) keys.assign(buf, static_cast<size_t>(n));
        }
        return keys;
    }

  private:
    struct termios saved_;
    bool active_ = false;
};

// The processes of group `pgid` that still run (zombies, which only wait
// for a parent to reap them, do not count), read from /proc.
int live_group_members(pid_t pgid) {
    std::vector<std::string> files, entries;
    // An unreadable /proc gives 0, which a caller can't tell from a group with no live members.
    if (!list_directory("/proc", files, &entries)) return 0;
    int n = 0;
    for (const std::string& e : entries) {
        // Only names made of digits are process ids. The limit of nine digits keeps the value, at
        // most 999999999, within the range of a 32-bit pid_t.
        if (e.empty() || e.size() > 9 || e.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        pid_t id = static_cast<pid_t>(std::stol(e));
        // A process may vanish at any moment after the listing: getpgid then gives -1, which
        // matches no group, and a failed procinfo_read below is skipped in the same way.
        if (getpgid(id) != pgid) continue;
        PROCINFO pi;
        if (procinfo_read(static_cast<int>(id), pi) != 0) continue;
        if (pi.state != 'Z' && pi.state != 'X') ++n;
    }
    return n;
}

// Uses lstat, so a symbolic link counts as present even when its target does not exist.
bool file_present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// For display only: the arguments are joined with blanks and not quoted, so one that contains a
// blank looks like two.
std::string shown_command(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
        if (!s.empty()) s += " ";
        s += printable(a, 200);
    }
    return s;
}

// One run of the application, from start to its end, and the runs after
// it that the client makes on its own (restarts).
class ClientSession {
  public:
    // The session keeps references to opt, layout, peer and keys, so they must outlive it;
    // run_client declares its own ones before the session for that reason.
    ClientSession(const ClientOptions& opt, SlotLayout& layout, ChannelPeer& peer,
                  TerminalKeys& keys)
        : opt_(opt),
          layout_(layout),
          peer_(peer),
          keys_(keys),
          display_(stdout, isatty(STDOUT_FILENO) != 0, opt.progress_interval),
          schedule_(opt.schedule),
          record_(layout.archives.tasks),
          log_(join_path(layout.slot_dir, APP_STDERR_FILE)) {
        record_.set_slot_dir(layout.slot_dir);
        wu_cpu_time_ = opt.wu_cpu_time;
        // A reused slot goes on from the CPU time of its previous session, unless the options give
        // a figure explicitly.
        if (layout.reused && !opt.wu_cpu_time_given) wu_cpu_time_ = layout.previous_wu_cpu_time;
        // The schedule is searched ahead of time because the client pid goes into the init data,
        // which is written before the application starts and so before the heartbeats stop.
        for (const ScheduledAction& a : opt.schedule) {
            if (a.action == ControlAction::STOP_HEARTBEAT) heartbeat_test_ = true;
        }
    }

    int run(const std::string& app_path);

  private:
    void read_log();
    void sample_processes(pid_t app);
    void summarize(const RunOutcome& outcome, int status, int restarts);
    int run_once(const std::string& app_path, RunOutcome& outcome);
    void supervise(pid_t pid, int& wait_status, bool& known);
    void take_interrupts(pid_t pid);
    void take_keys(const std::string& keys);
    void request(ControlAction a, const char* source);
    void send_pending();
    void read_channels();
    void handle_trickle_up(const std::string& msg);
    void answer_upload_requests();
    ProgressState progress(double now) const;
    void end_leftovers(pid_t pgid);
    bool wait_before_restart(int seconds);

    const ClientOptions& opt_;
    SlotLayout& layout_;
    ChannelPeer& peer_;
    TerminalKeys& keys_;
    ProgressDisplay display_;
    Schedule schedule_;

    // Negative until an application has started for the first time, and kept over restarts:
    // elapsed time and scheduled actions count from the first start, not from the current run's.
    double first_start_ = -1;
    double wu_cpu_time_ = 0;
    bool heartbeat_test_ = false;  // heartbeats will stop: no client pid
    // Once false it stays false, in later runs of the session too.
    bool heartbeats_ = true;
    bool suspended_ = false;
    bool user_stop_ = false;  // Ctrl-C: no restart afterwards
    int interrupts_seen_ = 0;
    LastRequest last_request_ = LastRequest::NONE;
    // Requests the control channel has not accepted yet, oldest first; a restart discards them.
    std::deque<ControlAction> pending_;
    // Set when an upload request has been answered but the application has not been told. Several
    // answers share one notice.
    bool upload_status_pending_ = false;
    bool have_report_ = false;
    AppReport report_;
    RunRecord record_;
    ProcTreeReader tree_reader_;
    double last_sample_ = -1;
    LogFollower log_;
    bool killed_by_client_ = false;  // the third Ctrl-C's SIGKILL
    int user_signal_ = 0;            // the signal by which the user stopped the run
};

// The order of the tests ranks the states: a request to abort or quit hides a suspension, so a
// suspended application that was sent a quit shows "quitting". A fraction of -1 stands for no
// report yet in this run.
ProgressState ClientSession::progress(double now) const {
    ProgressState s;
    s.have_report = have_report_;
    s.fraction = have_report_ ? report_.fraction_done : -1;
    s.cpu = report_.current_cpu_time;
    s.checkpoint_cpu = report_.checkpoint_cpu_time;
    s.elapsed = first_start_ < 0 ? 0 : now - first_start_;
    if (last_request_ == LastRequest::ABORT) {
        s.state = "aborting";
    } else if (last_request_ == LastRequest::QUIT) {
        s.state = "quitting";
    } else if (suspended_) {
        s.state = heartbeats_ ? "suspended" : "suspended, no heartbeat";
    } else if (!heartbeats_) {
        s.state = "no heartbeat";
    } else {
        s.state = have_report_ ? "running" : "starting";
    }
    return s;
}

void ClientSession::request(ControlAction a, const char* source) {
    // Stopping the heartbeats needs no message, so it takes effect here and does not enter
    // pending_.
    if (a == ControlAction::STOP_HEARTBEAT) {
        if (heartbeats_) {
            heartbeats_ = false;
            // Takes the place of NONE only, so a quit or abort already sent stays on record as the
            // last request.
            if (last_request_ == LastRequest::NONE) last_request_ = LastRequest::HEARTBEAT_STOPPED;
            display_.event(std::string("stopped sending heartbeats (") + source + ")");
        }
        return;
    }
    pending_.push_back(a);
    send_pending();
}

// The session's state changes only after send_control has accepted a message, so suspended_ and
// last_request_ tell what was sent, not what was merely asked for.
void ClientSession::send_pending() {
    // One message at a time: the next waits until the application has taken
    // the previous one off the control channel.
    while (!pending_.empty()) {
        ControlAction a = pending_.front();
        const char* msg = control_message(a);
        // The refused request stays at the front of the queue, and supervise tries again on its
        // next turn, so the order of requests is kept.
        if (!peer_.send_control(msg)) return;
        pending_.pop_front();
        switch (a) {
            case ControlAction::SUSPEND:
                suspended_ = true;
                break;
            case ControlAction::RESUME:
                suspended_ = false;
                break;
            case ControlAction::QUIT:
                // A quit sent after an abort does not weaken it: with abort sent first and then
                // quit, last_request_ remains ABORT.
                if (last_request_ != LastRequest::ABORT) last_request_ = LastRequest::QUIT;
                break;
            case ControlAction::ABORT:
                last_request_ = LastRequest::ABORT;
                break;
            case ControlAction::STOP_HEARTBEAT:
                break;
        }
        display_.event(std::string("sent ") + msg);
    }
}

// Handles each arrival as a step of its own, even when several came within one turn: with two new
// ones and none seen before, the quit and then the abort are both requested. Setting user_stop_
// here also rules out a restart afterwards.
void ClientSession::take_interrupts(pid_t pid) {
    int n = g_interrupts;
    while (interrupts_seen_ < n) {
        ++interrupts_seen_;
        user_stop_ = true;
        user_signal_ = g_interrupt_signal;
        if (interrupts_seen_ == 1) {
            display_.event("interrupted: asking the application to quit (again to abort)");
            request(ControlAction::QUIT, "interrupt");
        } else if (interrupts_seen_ == 2) {
            display_.event("interrupted again: asking the application to abort (again to kill)");
            request(ControlAction::ABORT, "interrupt");
        } else {
            // pid 0 means no application runs (between restarts); never
            // signal our own process group.
            if (pid > 0) {
                display_.event("interrupted a third time: killing the application");
                killed_by_client_ = true;
                // The negative pid addresses the whole process group, so the tasks die with the
                // application. It relies on spawn_application having put the child into a new
                // group, whose id is the child's pid.
                kill(-pid, SIGKILL);
            }
        }
    }
}

// Unlike Ctrl-C, the q and a keys leave user_stop_ alone, so a run ended by q can still be
// restarted when restart_after_quit is set. Other characters are ignored.
void ClientSession::take_keys(const std::string& keys) {
    for (char c : keys) {
        switch (c) {
            case 's':
                request(ControlAction::SUSPEND, "key");
                break;
            case 'r':
                request(ControlAction::RESUME, "key");
                break;
            case 'q':
                request(ControlAction::QUIT, "key");
                break;
            case 'a':
                request(ControlAction::ABORT, "key");
                break;
            case 'h':
            case '?':
                display_.event("keys: s suspend, r resume, q quit, a abort; Ctrl-C quit");
                break;
            default:
                break;
        }
    }
}

// Requests and answers are files in the slot: kalto_ufr_out.txt asks about out.txt and is answered
// by kalto_ufs_out.txt. read_channels later tells the application that an answer is there.
void ClientSession::answer_upload_requests() {
    std::vector<std::string> files;
    if (!list_directory(layout_.slot_dir, files)) return;
    for (const std::string& entry : files) {
        // The prefix is ten characters long; an entry of exactly that length names no file and is
        // skipped.
        if (entry.compare(0, 10, "kalto_ufr_") != 0 || entry.size() == 10) continue;
        std::string name = entry.substr(10);
        std::string physical;
        kalto_resolve_filename_s(join_path(layout_.slot_dir, name).c_str(), physical);
        // Nothing is uploaded here; the answer says whether the file is there
        // to be uploaded.
        int status = is_file_follow_symlinks(physical.c_str()) ? 0 : ERR_FILE_MISSING;
        std::string result = join_path(layout_.slot_dir, "kalto_ufs_" + name);
        if (write_file_safely(result, "<status>" + std::to_string(status) + "</status>\n") != 0) {
            display_.event("can't answer the upload request for " + printable(name));
            continue;
        }
        // The request goes only after its answer has been written; if the write fails, the request
        // stays and is looked at again on the next upload notice.
        unlink(join_path(layout_.slot_dir, entry).c_str());
        display_.event("upload request for " + printable(name) + ": answered with status " +
                       std::to_string(status) + " (nothing is uploaded)");
        upload_status_pending_ = true;
    }
}

// One message may carry both notices, so the two tags are looked for independently.
void ClientSession::handle_trickle_up(const std::string& msg) {
    if (msg.find("<have_new_trickle_up/>") != std::string::npos) {
        std::string path = join_path(layout_.slot_dir, "trickle_up.xml"), text;
        if (read_small_file(path, text)) {
            char variety[256] = "";
            parse_str(text.c_str(), "<variety>", variety, sizeof variety);
            size_t body = text.find("</variety>");
            // The end tag </variety> has ten characters, so the body starts right behind it.
            // Without that tag the whole text is shown.
            std::string rest = body == std::string::npos ? text : text.substr(body + 10);
            if (!rest.empty() && rest[0] == '\n') rest.erase(0, 1);
            display_.event("trickle-up message, variety \"" + printable(variety) +
                           "\": " + printable(rest, 120));
            // The client takes the message away; a new one may follow.
            unlink(path.c_str());
        } else {
            display_.event("trickle-up notice, but no readable trickle_up.xml");
        }
    }
    if (msg.find("<have_new_upload_file/>") != std::string::npos) answer_upload_requests();
}

// Empties the three incoming channels. Only the newest status is kept for display, though each one
// that parses also goes to the record; one that does not parse leaves the previous report in
// force.
void ClientSession::read_channels() {
    std::string msg;
    while (peer_.take_status(msg)) {
        AppReport r;
        if (parse_app_status(msg.c_str(), r)) {
            report_ = r;
            have_report_ = true;
            record_.report(r.current_cpu_time, r.checkpoint_cpu_time);
        }
    }
    while (peer_.take_graphics_reply(msg)) {
        display_.event("graphics reply: " + printable(msg, 120));
    }
    while (peer_.take_trickle_up(msg)) handle_trickle_up(msg);
    // Comes after the trickle-up loop because that loop sets the flag. The flag is cleared only
    // when the notice was sent, so a refused send is repeated on the next call.
    if (upload_status_pending_ && peer_.send_trickle_down("<upload_file_status/>")) {
        upload_status_pending_ = false;
    }
}

// The argument vector of process `pid` ("" entries and all), at most 64 KiB
// of it; empty when it cannot be read.
std::vector<std::string> process_argv(int pid) {
    std::string text;
    std::vector<std::string> argv;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/cmdline", text, 1 << 16)) return argv;
    size_t pos = 0;
    // Each argument in cmdline ends with a NUL, so "a", NUL, NUL, "b", NUL gives "a", "" and "b".
    // A last piece without its NUL, as when the text was cut, is taken up to the end.
    while (pos < text.size()) {
        size_t end = text.find('\0', pos);
        if (end == std::string::npos) end = text.size();
        argv.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return argv;
}

// Sums the resident size and CPU seconds of `pid` and its descendants in `pm`.
void tree_figures(ProcMap& pm, int pid, double& resident, double& cpu) {
    // Walks the tree with a stack of its own. The visited mark stays in pm, so a process is
    // counted once even if it is reached again, also by a later call with the same map. The
    // figures are added to resident and cpu, which the caller must set to zero first.
    std::vector<int> todo = {pid};
    while (!todo.empty()) {
        int id = todo.back();
        todo.pop_back();
        auto it = pm.find(id);
        if (it == pm.end() || it->second.visited) continue;
        it->second.visited = true;
        resident += it->second.resident_size;
        cpu += it->second.user_time + it->second.kernel_time + it->second.reaped_children_time;
        for (int c : it->second.children) todo.push_back(c);
    }
}

// The memory of each task and daemon: every process the application has
// started is one of them, with whatever that process started in turn.
void ClientSession::sample_processes(pid_t app) {
    ProcMap pm;
    // A failed reading just skips this sample; the next one comes about half a second later.
    if (tree_reader_.setup_tree(static_cast<int>(app), pm) != 0) return;
    auto root = pm.find(static_cast<int>(app));
    if (root == pm.end()) return;
    std::vector<int> children = root->second.children;
    std::vector<std::string> own = process_argv(static_cast<int>(app));
    // Only the direct children are recorded, each with the sum of its own subtree; the
    // application's own process is left out of the figures.
    for (int child : children) {
        double resident = 0, cpu = 0;
        tree_figures(pm, child, resident, cpu);
        std::vector<std::string> argv = process_argv(child);
        // Still the application's copy: it has not started its program yet.
        if (argv == own) argv.clear();
        record_.sample(child, argv, resident, cpu);
    }
}

// Lines picked up in one call share one time stamp, that of the reading, which may lie slightly
// after the writing.
void ClientSession::read_log() {
    double now = wall_seconds();
    for (const std::string& line : log_.take_lines()) record_.log_line(line, now);
}

// Returns once the application has been reaped or waiting for it has failed; known is false in the
// second case and wait_status then means nothing. first_start_ must be set before the call. A turn
// normally lasts about 100 ms, the time spent in wait_keys at its end.
void ClientSession::supervise(pid_t pid, int& wait_status, bool& known) {
    double last_heartbeat = -1;
    std::vector<ControlAction> due;
    known = true;
    for (;;) {
        // Zero means the application still runs, and an EINTR error is treated alike: both fall
        // through to the rest of the turn.
        pid_t r = waitpid(pid, &wait_status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            // Never read as a status: a failed wait says nothing of the end.
            fprintf(stderr, "kalto_client: waiting for the application failed: %s\n",
                    strerror(errno));
            known = false;
            wait_status = 0;
            break;
        }
        double now = now_seconds();
        take_interrupts(pid);
        due.clear();
        // Times count from the first start: an action set for 60 s, with a restart at 40 s, falls
        // due 20 s into the second run.
        schedule_.take_due(now - first_start_, due);
        for (ControlAction a : due) request(a, "scheduled");
        // Gives requests refused on an earlier turn another try, even when nothing new was asked
        // for.
        send_pending();
        // The starting value of -1 sends a heartbeat on the very first turn; after that there is
        // at least one second between two.
        if (heartbeats_ && (last_heartbeat < 0 || now - last_heartbeat >= 1.0)) {
            peer_.send_heartbeat(opt_.wss, opt_.max_wss);
            last_heartbeat = now;
        }
        read_channels();
        read_log();
        if (last_sample_ < 0 || now - last_sample_ >= 0.5) {
            sample_processes(pid);
            last_sample_ = now;
        }
        display_.update(progress(now), now);
        take_keys(keys_.wait_keys(100));
    }
    // The application may have written a last status or log line between the final turn and its
    // end. run_once needs that status, as it may carry the latest checkpoint time.
    read_channels();
    read_log();
    display_.update(progress(now_seconds()), now_seconds());
    display_.finish();
}

// Waits up to two seconds, looking every 100 ms, for the group to empty by itself, then kills what
// remains.
void ClientSession::end_leftovers(pid_t pgid) {
    // The job's processes share the application's process group; anything
    // of it still there shortly after the application ended was left
    // behind (daemons are sent their end signal just before the end).
    double deadline = now_seconds() + 2;
    while (live_group_members(pgid) > 0 && now_seconds() < deadline) {
        struct timespec ts = {0, 100000000L};
        nanosleep(&ts, nullptr);
    }
    // Counted again, because the loop ends both when the group is empty and when the time is up.
    int left = live_group_members(pgid);
    if (left > 0) {
        printf("the job left %d process%s running; ending %s\n", left, left == 1 ? "" : "es",
               left == 1 ? "it" : "them");
        kill(-pgid, SIGKILL);
    }
}

// Returns non-zero only when the application could not be started, and outcome is then not filled
// in. Old markers, channels and init data are dealt with before the spawn, since the new process
// may look at them as soon as it runs.
int ClientSession::run_once(const std::string& app_path, RunOutcome& outcome) {
    // Markers of an earlier run would be mistaken for this one's.
    unlink(join_path(layout_.slot_dir, "kalto_finish_called").c_str());
    unlink(join_path(layout_.slot_dir, "kalto_temporary_exit").c_str());
    peer_.reset();
    // A request still queued was meant for the run that ended; left here, it would reach the new
    // one.
    pending_.clear();
    suspended_ = false;
    // Heartbeats do not resume, so a run started after they were stopped begins with that as its
    // last request.
    last_request_ = heartbeats_ ? LastRequest::NONE : LastRequest::HEARTBEAT_STOPPED;
    have_report_ = false;

    InitDataSettings s;
    s.client_pid = heartbeat_test_ ? 0 : static_cast<int>(getpid());
    s.shm_key = peer_.shm_key();
    s.nthreads = opt_.nthreads;
    s.checkpoint_period = opt_.checkpoint_period;
    s.wu_cpu_time = wu_cpu_time_;
    s.fraction_done_start = opt_.fraction_done_start;
    s.fraction_done_end = opt_.fraction_done_end;
    std::string error;
    if (write_slot_init_data(layout_, s, error) != 0) return setup_failed(opt_, error);

    std::vector<std::string> args = {app_path, "--nthreads", std::to_string(opt_.nthreads)};
    args.insert(args.end(), opt_.app_args.begin(), opt_.app_args.end());
    int ntasks_completed = 0;
    double checkpoint_cpu = 0;
    // Read before the spawn, so that the record opens with the state this run starts from.
    read_wrapper_checkpoint(layout_.slot_dir, ntasks_completed, checkpoint_cpu);
    if (first_start_ < 0) log_.skip_to_end();  // earlier sessions' lines are not ours
    // On a restart this collects lines written since the last reading, before begin_run opens the
    // new run in the record.
    read_log();
    record_.begin_run(ntasks_completed, checkpoint_cpu, wall_seconds());
    pid_t pid = -1;
    if (spawn_application(app_path, args, layout_.slot_dir, pid, error,
                          join_path(layout_.slot_dir, APP_STDOUT_FILE)) != 0) {
        return setup_failed(opt_, error);
    }
    // Set only after a successful spawn, and only once per session.
    if (first_start_ < 0) first_start_ = now_seconds();
    display_.event("started " + shown_command(args) + " (pid " + std::to_string(pid) + ")");

    int wait_status = 0;
    bool known = true;
    supervise(pid, wait_status, known);
    // Comes before the marker files and the last log lines are read, so that the job's remaining
    // processes have ended or been sent SIGKILL by then.
    end_leftovers(pid);

    outcome = RunOutcome();
    outcome.wait_status = wait_status;
    outcome.status_known = known;
    outcome.request = last_request_;
    outcome.finish_called = file_present(join_path(layout_.slot_dir, "kalto_finish_called"));
    std::string temp_path = join_path(layout_.slot_dir, "kalto_temporary_exit"), text;
    if (read_small_file(temp_path, text, 4096)) {
        if (!parse_temporary_exit(text, outcome)) {
            printf("kalto_temporary_exit holds no delay: \"%s\"\n", printable(text).c_str());
        }
        // The client takes the request; the file is not left for the next run.
        unlink(temp_path.c_str());
    }
    // The next run is told the CPU time at the last checkpoint, not the latest figure. With 100 s
    // before, a checkpoint at 250 s and 280 s used, it starts from 250. The comparison keeps the
    // value from falling.
    if (have_report_ && report_.checkpoint_cpu_time > wu_cpu_time_) {
        wu_cpu_time_ = report_.checkpoint_cpu_time;
    }
    read_log();
    record_.end_run(outcome, wall_seconds());
    printf("application ended: %s: %s\n",
           known ? describe_wait_status(wait_status).c_str() : "status unknown",
           describe_outcome(outcome).c_str());
    printf("kalto_finish_called: %s\n", outcome.finish_called ? "written" : "not written");
    fflush(stdout);
    return 0;
}

// Returns false when an interrupt arrived. Keys typed meanwhile are read and dropped; wait_keys
// serves only as a sleep of up to 100 ms.
bool ClientSession::wait_before_restart(int seconds) {
    double until = now_seconds() + seconds;
    while (now_seconds() < until) {
        // No application runs now: an interrupt only cancels the restart.
        if (g_interrupts > interrupts_seen_) {
            // Takes over the whole count at once: with no application running, the steps from quit
            // to abort to kill have nothing to act on.
            interrupts_seen_ = g_interrupts;
            user_stop_ = true;
            user_signal_ = g_interrupt_signal;
            return false;
        }
        keys_.wait_keys(100);
    }
    return true;
}

// Repeats run_once until no restart is due; a negative delay stands for that. The exit status and
// summary describe the last run's outcome, while the record covers the earlier runs too.
int ClientSession::run(const std::string& app_path) {
    int restarts = 0;
    RunOutcome outcome;
    for (;;) {
        int rc = run_once(app_path, outcome);
        // Applies to a failed restart as well: its status is returned at once, without a summary.
        if (rc != 0) return rc;
        OutcomeKind kind = classify_outcome(outcome);
        int delay = -1;
        // Tested first, so that an interrupt wins over a temporary exit the application asked for.
        if (user_stop_) {
            delay = -1;
        } else if (kind == OutcomeKind::TEMPORARY_EXIT) {
            delay = outcome.temporary_delay;
        } else if (kind == OutcomeKind::QUIT && opt_.restart_after_quit) {
            delay = 1;
        }
        if (delay < 0) break;
        // Counts restarts, not runs: with max_restarts at 2 the application runs at most three
        // times.
        if (restarts >= opt_.max_restarts) {
            printf("not restarting: %d restart%s made already (--max-restarts)\n", restarts,
                   restarts == 1 ? "" : "s");
            break;
        }
        printf("restarting the application in %d s\n", delay);
        fflush(stdout);
        if (!wait_before_restart(delay)) {
            printf("interrupted: not restarting\n");
            break;
        }
        ++restarts;
    }
    int status = run_exit_status(outcome, user_signal_, killed_by_client_);
    summarize(outcome, status, restarts);
    return status;
}

// Prints the results, writes the report and, last of all, removes a temporary directory. The
// outputs and the tail of stderr.txt are read from that directory, so the removal can't move up.
void ClientSession::summarize(const RunOutcome& outcome, int status, int restarts) {
    std::string stderr_path = join_path(layout_.slot_dir, APP_STDERR_FILE);
    std::string stdout_path = join_path(layout_.slot_dir, APP_STDOUT_FILE);
    print_task_table(stdout, record_.tasks(), record_.daemons());
    JobOutputs outputs = collect_job_outputs(layout_);
    print_job_outputs(stdout, outputs);

    // An end by signal is expected as 128 plus its number, 130 for SIGINT and 143 for SIGTERM. If
    // run_exit_status settled on another status, the run does not count as interrupted here.
    bool interrupted = user_signal_ != 0 && status == 128 + user_signal_;
    bool resumable = status == CLIENT_QUIT || interrupted;
    // An aborted run is neither failed nor resumable, so it gets no explanation and no resume
    // command.
    bool failed = !resumable && status != CLIENT_FINISHED && status != CLIENT_ABORTED;
    // A run in a temporary directory of its own leaves nothing behind once
    // the job finished, unless asked to; any other end keeps the directory
    // (its stderr.txt and partial outputs, or what it can resume from).
    bool temporary = !layout_.data_dir.empty() && opt_.slot_dir.empty() && opt_.project_dir.empty();
    bool remove = temporary && !opt_.keep && status == CLIENT_FINISHED;

    if (failed) {
        printf("why: %s\n", describe_outcome(outcome).c_str());
        if (record_.causes().empty()) {
            std::string known = record_.known_end();
            if (!known.empty()) {
                printf("  %s (the wrapper wrote no explanation of its own)\n",
                       printable(known, 400).c_str());
            } else {
                printf("  (the wrapper wrote no explanation of its own)\n");
            }
        } else {
            // The most recent explanations matter; a long run of them is cut.
            const std::vector<std::string>& causes = record_.causes();
            // Keeps the last five: of eight causes, from is 3 and those at index 3 to 7 are
            // printed.
            size_t from = causes.size() > 5 ? causes.size() - 5 : 0;
            for (size_t i = from; i < causes.size(); ++i) {
                printf("  %s\n", printable(causes[i], 400).c_str());
            }
        }
        // A denied access reads as an ordinary failure in the task's own
        // messages; the summary says where to look.
        std::string confined = enforced_confinement(record_.causes());
        // The prefix is 16 characters long, which is what substr(16) below cuts off.
        if (confined.rfind("tasks confined: ", 0) == 0) {
            printf(
                "  the job's programs ran confined (%s): an access outside what <confine> "
                "allows fails with \"Permission denied\"; see \"Confining the tasks\" in "
                "docs/job-file.md\n",
                confined.substr(16).c_str());
        }
        std::vector<std::string> tail = last_lines(stderr_path, 20);
        printf("last %zu line%s of %s:\n", tail.size(), tail.size() == 1 ? "" : "s",
               stderr_path.c_str());
        for (const std::string& line : tail) printf("  %s\n", printable(line, 400).c_str());
        printf("the application's standard output: %s%s\n", stdout_path.c_str(),
               remove ? " (removed with the run's directory; --keep keeps it)" : "");
    }
    if (resumable) {
        // Without --project-dir the slot is taken as it is, its checkpoint
        // included; its init data names the project directory.
        printf("to resume the job where it stopped: kalto_client --slot %s %s\n",
               shell_quote(layout_.slot_dir).c_str(),
               shell_quote(absolute_path(opt_.job_dir)).c_str());
    }
    if (temporary && !remove) {
        printf("the run's directory is kept: %s\n", layout_.data_dir.c_str());
    }

    if (!opt_.report_path.empty()) {
        RunSummary summary;
        summary.outcome = outcome;
        summary.meaning = describe_outcome(outcome);
        summary.exit_status = status;
        summary.interrupted = interrupted;
        // Runs from the first start, so the waits between restarts are included.
        summary.wall_time = first_start_ < 0 ? 0 : now_seconds() - first_start_;
        summary.restarts = restarts;
        summary.record = &record_;
        summary.outputs = outputs;
        summary.slot_dir = layout_.slot_dir;
        summary.project_dir = layout_.project_dir;
        summary.stderr_path = stderr_path;
        summary.stdout_path = stdout_path;
        summary.slot_removed = remove;
        std::string error;
        if (write_run_report(opt_.report_path, summary, error) != 0) {
            fprintf(stderr, "kalto_client: %s\n", error.c_str());
        } else {
            printf("report: %s\n", opt_.report_path.c_str());
        }
    }
    if (remove) {
        std::error_code ec;
        // The error_code form reports a failure instead of throwing; such a failure is printed but
        // does not change the exit status.
        std::filesystem::remove_all(layout_.data_dir, ec);
        if (ec) {
            fprintf(stderr, "kalto_client: can't remove %s: %s\n", layout_.data_dir.c_str(),
                    ec.message().c_str());
        }
    }
    fflush(stdout);
}

}  // namespace

// Looks for kalto_wrapper beside the client's own executable: /opt/bin/client gives
// /opt/bin/kalto_wrapper. Returns "" when the link can't be read, which run_client reports as an
// application not found.
std::string default_app_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    // readlink writes no terminating NUL, which is why one byte of the buffer was held back.
    buf[n] = '\0';
    std::string self = buf;
    size_t slash = self.rfind('/');
    if (slash == std::string::npos) return "";
    return self.substr(0, slash + 1) + "kalto_wrapper";
}

// On success returns 0 and sets pid; on failure returns an error code, fills error and leaves pid
// as it was. The caller must reap the child it gets.
int spawn_application(const std::string& path, const std::vector<std::string>& args,
                      const std::string& dir, pid_t& pid, std::string& error,
                      const std::string& stdout_path) {
    FdGuard out_file;
    if (!stdout_path.empty()) {
        // The application may have left a link of this name in the slot.
        out_file.reset(open(stdout_path.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0660));
        if (out_file.get() < 0) {
            error =
                "can't open " + stdout_path + " for the application's output: " + strerror(errno);
            return ERR_FOPEN;
        }
    }
    // Without a null device the application keeps our standard input.
    FdGuard null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    SpawnPlan plan;
    plan.path = path;
    plan.args = args;
    plan.directory = dir;
    // The client signals and counts the job by this group. A Ctrl-C at the terminal also reaches
    // only the client's group, so the application gets a quit request and not the signal itself.
    plan.new_process_group = true;
    // An ignored signal stays ignored across exec, so without this the application would inherit
    // the client's ignored SIGPIPE.
    plan.default_signals = {SIGINT, SIGTERM, SIGPIPE, SIGCHLD};
    if (null_in.get() >= 0) {
        plan.redirects.push_back(SpawnRedirect::descriptor(STDIN_FILENO, null_in.get()));
    }
    if (out_file.get() >= 0) {
        plan.redirects.push_back(SpawnRedirect::descriptor(STDOUT_FILENO, out_file.get()));
    }
    plan.close_other_descriptors = true;
    // Text still in the stdio buffers would be copied into a forked child and could come out
    // twice.
    fflush(stdout);
    fflush(stderr);
    SpawnedChild child;
    SpawnReport failure;
    if (spawn(plan, child, failure) != 0) {
        error = std::string("can't start ") + path + ": " +
                (failure.step == SpawnStep::FORK ? "fork: " : "") + strerror(failure.error);
        return ERR_FORK;
    }
    // The fork worked but a later step in the child failed. The caller gets no pid in that case,
    // so the child is reaped here, or it would stay a zombie.
    if (spawn_wait_report(child.report, failure) == SpawnOutcome::FAILED) {
        int status;
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        bool no_dir = failure.step == SpawnStep::DIRECTORY;
        error = std::string("can't start ") + path + ": " +
                (no_dir ? "can't enter " + dir + ": " : std::string()) + strerror(failure.error);
        return no_dir ? ERR_FOPEN : ERR_EXEC;
    }
    pid = child.pid;
    return 0;
}

// Each check returns before the application is started. The wrapper flag, true when no application
// was named, goes to check_job_dir and prepare_slot as well as into the message.
int run_client(const ClientOptions& opt) {
    std::string app = opt.app_path.empty() ? default_app_path() : opt.app_path;
    bool wrapper = opt.app_path.empty();
    std::string error;
    if (check_job_dir(opt.job_dir, wrapper, error) != 0) {
        return setup_failed(opt, error);
    }
    if (app.empty() || access(app.c_str(), X_OK) != 0 || !is_file_follow_symlinks(app.c_str())) {
        return setup_failed(opt, "application " +
                                     (app.empty() ? std::string("kalto_wrapper") : app) +
                                     " not found or not executable" +
                                     (wrapper ? " (build kalto_wrapper, or give --app)" : ""));
    }
    // The child enters the slot directory before it runs the program, so a relative path such as
    // ./app would be looked up there. If no absolute path can be had, the given one is kept.
    std::string abs_app = absolute_path(app);
    if (!abs_app.empty()) app = abs_app;

    // A second application in a slot whose first one still runs would only
    // wait for the lock and then ask for a restart much later; and laying
    // the slot out again would change files under the running job.
    pid_t holder = 0;
    if (!opt.slot_dir.empty() && slot_lock_holder(opt.slot_dir, holder)) {
        return setup_failed(opt, "the slot " + opt.slot_dir + " is in use: process " +
                                     std::to_string(holder) +
                                     " holds its kalto_lockfile (an application is running "
                                     "there); nothing was started or changed");
    }
    SlotLayout layout;
    if (prepare_slot(opt, wrapper, layout, error) != 0) {
        return setup_failed(opt, error);
    }
    // Line buffering lets each line appear as it is printed even when standard output is a pipe or
    // a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("slot: %s%s\n", layout.slot_dir.c_str(), layout.reused ? " (reused)" : "");
    printf("project directory: %s\n", layout.project_dir.c_str());
    if (!layout.reused) {
        printf("job files: %zu linked, %zu copied into the slot\n", layout.linked.size(),
               layout.copied.size());
    }
    for (const std::string& note : layout.notes) printf("note: %s\n", printable(note).c_str());

    ChannelPeer peer;
    if (peer.create(layout.slot_dir, opt.sysv, error) != 0) {
        return setup_failed(opt, error);
    }
    if (opt.sysv) printf("channels: System V segment, key 0x%x\n", peer.shm_key());
    // Set up before TerminalKeys and destroyed after it, so Ctrl-C or SIGTERM can't end the client
    // while the terminal is in its changed mode.
    SignalSetup signals;
    // The count must start level with the session's interrupts_seen_, which begins at zero.
    g_interrupts = 0;
    TerminalKeys keys;
    if (keys.active()) printf("keys: s suspend, r resume, q quit, a abort, h help\n");
    ClientSession session(opt, layout, peer, keys);
    return session.run(app);
}

int client_main(int argc, char** argv) {
    reset_inherited_signals();
    ClientOptions opt;
    std::string error;
    if (!parse_client_options(argc, argv, opt, error)) {
        fprintf(stderr, "kalto_client: %s (see --help)\n", error.c_str());
        // A bad command line is reported on standard error only; no report file is written, unlike
        // the failures that pass through setup_failed.
        return CLIENT_SETUP_FAILED;
    }
    if (opt.show_help) {
        print_client_help(stdout);
        return 0;
    }
    return run_client(opt);
}

}  // namespace client
