// The wrapper driver: start-up, the task loop and its checkpoint, and the
// client's requests. Each function below is one step of the life of the
// job; run_wrapper() strings them together in order.

#include "wrapper/driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "api/kalto_api.h"
#include "lib/diagnostics.h"
#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/proc_control.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "wrapper/checkpoint.h"
#include "wrapper/globals.h"
#include "wrapper/job.h"
#include "wrapper/reports.h"
#include "wrapper/supervision.h"
#include "wrapper/task.h"
#include "wrapper/zip_steps.h"

namespace wrapper {

namespace {

// ---- The end when the main thread can't act ----
//
// The client's quit, abort and heartbeat loss are acted on by the main
// thread when it next looks at the status flags, within a second while a
// task runs. During a step that does not look (parsing, unpacking, the
// initial file list, packing) or that blocks, the timer thread ends the job
// itself: once a second it looks whether such an end is recorded and
// whether the main thread has taken it in hand; FORCED_END_DELAY seconds
// after it first saw the end untaken, it claims the end, ends every
// descendant of the wrapper and ends the process with status 0, without
// the finish marker and without touching the checkpoint file.

// Who ends the process. Whoever claims first keeps it: the other side never
// ends the process, nor touches the job's processes for the end.
enum EndOwner : int { NOBODY = 0, MAIN_THREAD = 1, TIMER_THREAD = 2 };
std::atomic<int> end_owner{NOBODY};

// True while the main thread starts a task or the daemons: the timer thread
// holds its last look for processes until then, so that no process forked
// at that moment is missed and outlives the wrapper.
std::atomic<bool> starting_processes{false};

// The job's kill_grace, for the timer thread (which must not read the
// job-file settings while the main thread may be writing them).
std::atomic<double> job_kill_grace{KILL_GRACE_SECONDS};

// How long an end the main thread has not taken in hand waits for it.
constexpr double FORCED_END_DELAY = 3.0;
// The grace of a forced end: the job's kill_grace, but at most this.
constexpr double FORCED_END_MAX_GRACE = KILL_GRACE_SECONDS;
// How long a forced end waits for processes that got SIGKILL.
constexpr double FORCED_END_KILL_WAIT = 5.0;
// How long the timer thread waits for a start of processes to be over.
constexpr double FORCED_END_START_WAIT = 2.0;
// How often a forced end looks at the processes left.
constexpr double FORCED_END_LOOK = 0.1;

// A line on standard error from the timer thread, written with one
// write(2) and never through the stdio stream, whose lock the main thread
// may hold where it is stuck. Lines are cut at 511 bytes.
void timer_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void timer_log(const char* fmt, ...) {
    char line[512];
    char prefix[64];
    int p = snprintf(line, sizeof line, "%s ", kalto_msg_prefix(prefix, sizeof prefix));
    if (p < 0 || static_cast<size_t>(p) >= sizeof line) p = 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + p, sizeof line - static_cast<size_t>(p), fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = std::min(static_cast<size_t>(p) + static_cast<size_t>(n), sizeof line - 1);
    (void)write_all(STDERR_FILENO, line, len);
}

// The end the client's flags ask for, in the order the driver tests them.
EndReason client_end(const KALTO_STATUS& status) {
    return status.heartbeat_lost    ? EndReason::HEARTBEAT_LOST
           : status.quit_requested  ? EndReason::QUIT
           : status.abort_requested ? EndReason::ABORT
                                    : EndReason::GO_ON;
}

const char* end_name(EndReason why) {
    switch (why) {
        case EndReason::HEARTBEAT_LOST:
            return "the loss of the client's heartbeat";
        case EndReason::QUIT:
            return "the client's quit request";
        case EndReason::ABORT:
            return "the client's abort request";
        default:
            return "the end";
    }
}

// The main thread's claim on the end. When the timer thread has the end
// already, the main thread must neither end the process nor start or end
// processes: it waits here until the timer thread ends the process.
void take_end_in_hand() {
    int expected = NOBODY;
    if (end_owner.compare_exchange_strong(expected, MAIN_THREAD) || expected == MAIN_THREAD) return;
    for (;;) pause();
}

// Waits for the end when the timer thread has taken it, so that the main
// thread neither records what the end cut off (a checkpoint) nor begins
// work (packing) that only the end would cut off.
void give_way_to_forced_end() {
    if (end_owner.load() != TIMER_THREAD) return;
    for (;;) pause();
}

// Brackets a start of the job's processes on the main thread; a start the
// timer thread's end has overtaken is never made.
class ProcessStart {
  public:
    ProcessStart() {
        starting_processes.store(true);
        if (end_owner.load() == TIMER_THREAD) {
            starting_processes.store(false);
            for (;;) pause();
        }
    }
    ~ProcessStart() { starting_processes.store(false); }
    ProcessStart(const ProcessStart&) = delete;
    ProcessStart& operator=(const ProcessStart&) = delete;
};

// Ends every descendant of the wrapper from the timer thread: SIGTERM and
// SIGCONT to each (and to any that appears meanwhile), `grace` seconds for
// all to end, then SIGKILL until none is left or FORCED_END_KILL_WAIT has
// passed. Reaps whatever ends (the statuses are of no use any more). Each
// look is a fresh walk of /proc whose state lives on the heap, so the
// timer thread's small stack is no limit. True when nothing is left.
bool end_descendants_off_main(double grace) {
    std::set<int> signalled;
    std::vector<int> pids;
    double kill_from = dtime() + grace;
    bool killing = false;
    double give_up = 0;
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        get_descendants(getpid(), pids);
        if (pids.empty()) return true;
        double now = dtime();
        if (!killing && now >= kill_from) {
            killing = true;
            give_up = now + FORCED_END_KILL_WAIT;
            timer_log("wrapper: %zu processes of the job still there after %.0f s; SIGKILL\n",
                      pids.size(), grace);
        }
        for (int pid : pids) {
            if (killing) {
                kill(pid, SIGKILL);
            } else if (signalled.insert(pid).second) {
                kill(pid, SIGTERM);
                // A stopped process acts on SIGTERM only once continued.
                kill(pid, SIGCONT);
            }
        }
        if (killing && now >= give_up) {
            timer_log("wrapper: processes of the job are still there after SIGKILL\n");
            return false;
        }
        kalto_sleep(FORCED_END_LOOK);
    }
}

// The end from the timer thread, once claimed. Never returns.
[[noreturn]] void force_end(EndReason why) {
    timer_log(
        "wrapper: %s was not acted on within %.0f s (the wrapper is busy or blocked); ending the "
        "job's processes and the wrapper\n",
        end_name(why), FORCED_END_DELAY);
    // A start under way finishes first, so that its process is seen below.
    double until = dtime() + FORCED_END_START_WAIT;
    while (starting_processes.load() && dtime() < until) kalto_sleep(FORCED_END_LOOK / 10);
    double grace = std::min(job_kill_grace.load(), FORCED_END_MAX_GRACE);
    end_descendants_off_main(grace);
    timer_log("wrapper: ended from the timer thread, exit status 0\n");
    kalto_exit_off_main_thread(0);
}

// Called by the runtime's timer thread once a second.
void on_timer_second() {
    // Keeps the log within its limit while the main thread parses, unpacks
    // or packs, and while tasks without redirections write straight into it
    // through the descriptor they inherited.
    diagnostics_cycle_logs();

    // When the timer thread first saw the end untaken; 0 for not yet.
    // Only this thread uses it.
    static double end_seen_at = 0;
    if (end_owner.load() != NOBODY) return;
    KALTO_STATUS status;
    kalto_get_status(&status);
    EndReason why = client_end(status);
    if (why == EndReason::GO_ON) return;
    double now = dtime();
    if (end_seen_at == 0) end_seen_at = now;
    if (now - end_seen_at < FORCED_END_DELAY) return;
    int expected = NOBODY;
    if (!end_owner.compare_exchange_strong(expected, TIMER_THREAD)) return;
    force_end(why);
}

// The driver's state for the life of the job. Times are CPU seconds.
struct DriverState {
    int ntasks_completed = 0;        // tasks finished, from the checkpoint file
    double checkpoint_cpu_time = 0;  // the job's CPU time at the last checkpoint
    double weight_completed = 0;     // counted weight of the tasks before the current one
    double task_cpu_time = 0;        // last sample of the current task's CPU time
    Reports reports;                 // status reports not yet taken by the client
};

// Seconds between two status reports. Between them the driver sleeps until
// something happens (a child ends, the client asks for something).
constexpr double POLL_PERIOD = 1.0;

// How long the end of a job waits for the client to take the reports that
// are still on their way.
constexpr double FINAL_REPORT_SECONDS = 3.0;

// How long a quit or abort waits for the client to take the last report
// (a client looks about once a second).
constexpr double KILL_REPORT_SECONDS = 1.2;

// The wait status of a task that ended abnormally makes the whole job fail
// with this status.
constexpr int TASK_FAILED_STATUS = 195;

// ---- Start-up ----

// Whoever started us may have ignored SIGCHLD or blocked signals, and both
// survive exec. With SIGCHLD ignored the kernel reaps the tasks itself and
// every wait for them fails; with signals blocked the runtime's interval
// timer never reaches us. Then the wrapper becomes the parent of whatever
// the job leaves behind and learns of ended children at once
// (start_supervision). Done before the runtime starts its thread, which
// inherits the mask.
void reset_signals_and_start_supervision() {
    reset_inherited_signals();
    start_supervision();
}

// The runtime only records the client's requests; the driver acts on them
// and sends its own status reports, because only it knows the task's CPU
// time and progress.
void start_runtime(bool nthreads_has_value) {
    KALTO_OPTIONS options = KALTO_OPTIONS_WRAPPER;
    int retval = kalto_init_options(&options);
    // The runtime acts on none of the client's requests itself here, so its
    // SIGALRM handler never has work: held back, the interval timer's signal
    // interrupts nothing and costs nothing.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    fprintf(stderr, "wrapper: starting\n");
    // The tasks can still run without the runtime's help; the client just
    // hears less from us.
    if (retval) fprintf(stderr, "wrapper: kalto_init_options() failed: %d\n", retval);
    // Printed only now so that it lands in the slot's error log.
    if (!nthreads_has_value) {
        fprintf(stderr, "wrapper: --nthreads has no value; using %d\n", nthreads);
    }
    kalto_get_init_data(wrapper::aid);
    // From now on the end the client asks for comes even while the main
    // thread is busy or blocked.
    kalto_register_timer_callback(on_timer_second);
}

JobEnd read_job_description() {
    JobFileStop stop;
    int retval = parse_job_file(&stop);
    job_kill_grace.store(kill_grace);
    // The pattern's own line is printed; the job file as such was readable.
    if (retval == JOB_PATTERN_REFUSED) return JobEnd::failed_at_once(1);
    if (retval) {
        fprintf(stderr, "can't parse job file: %d\n", retval);
        if (stop.line > 0) {
            fprintf(stderr, "wrapper: job.xml:%d:%d: expected %s\n", stop.line, stop.column,
                    stop.expected.c_str());
        }
        return JobEnd::failed(retval);
    }
    return JobEnd::go_on();
}

// The status a job ends with when it requires confinement this host
// cannot give.
constexpr int CONFINE_UNAVAILABLE_STATUS = 196;
// The programs' TMPDIR inside the slot, made when they are confined.
constexpr const char* CONFINED_TMPDIR = "kalto_tmp";

// Prepares the confinement the job asks for and says in one line what is
// enforced. The wrapper itself stays unconfined.
JobEnd start_confinement() {
    if (!confinement.policy.enabled) return JobEnd::go_on();
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    std::string slot = cwd[0] ? cwd : ".";
    std::string tmpdir = slot + "/" + CONFINED_TMPDIR;
    struct stat st;
    if (lstat(tmpdir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(tmpdir.c_str());
    // What a run ended from the timer thread left there (that end does not
    // walk folders on its small stack) goes now: each run starts it empty.
    if (lstat(tmpdir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) clean_out_dir(tmpdir.c_str());
    mkdir(tmpdir.c_str(), 0700);
    int retval = prepare_confinement(confinement, slot, aid.project_dir, tmpdir);
    // Unconfined programs keep the TMPDIR they had.
    if (!confinement.active) rmdir(tmpdir.c_str());
    fprintf(stderr, "wrapper: %s\n", confinement.summary.c_str());
    for (const std::string& p : confinement.skipped) {
        fprintf(stderr, "wrapper: confinement passes over %s\n", p.c_str());
    }
    if (retval) {
        fprintf(stderr, "wrapper: the job requires confined tasks; ending with status %d\n",
                CONFINE_UNAVAILABLE_STATUS);
        return JobEnd::failed(CONFINE_UNAVAILABLE_STATUS);
    }
    return JobEnd::go_on();
}

// Removes the programs' TMPDIR (links inside are removed, never followed).
void remove_confined_tmpdir() {
    if (confinement.tmpdir.empty()) return;
    clean_out_dir(confinement.tmpdir.c_str());
    rmdir(confinement.tmpdir.c_str());
}

JobEnd unpack_inputs() {
    int status = do_unzip_inputs();
    return status ? JobEnd::failed_at_once(status) : JobEnd::go_on();
}

// True when the first run was cut off between writing its zero checkpoint
// and moving the initial file list into place: no task can have run yet,
// so the list can still be taken. Without it every input file that matches
// an output pattern would be packed.
bool initial_list_missing(int ntasks_completed, double cpu, bool converted) {
    return converted && ntasks_completed == 0 && cpu == 0 &&
           !kalto_file_or_symlink_exists(INITIAL_FILE_LIST);
}

// Finds out how many tasks earlier runs finished. A first run of a job
// with an output archive records which files were there before any task,
// so that they are never packed.
JobEnd recover_checkpoint(DriverState& s) {
    bool converted = false;
    int retval = read_checkpoint(s.ntasks_completed, s.checkpoint_cpu_time, converted);
    if (!zip_filename.empty()) {
        int status = 0;
        if (retval) {
            // The zero checkpoint comes first so that it is on the list.
            write_checkpoint(0, 0.0);
            status = get_initial_file_list();
        } else if (initial_list_missing(s.ntasks_completed, s.checkpoint_cpu_time, converted)) {
            status = get_initial_file_list();
        }
        if (status) return JobEnd::failed_at_once(status);
    }
    if (s.ntasks_completed > static_cast<int>(tasks.size())) {
        fprintf(stderr, "Checkpoint file: ntasks_completed too large: %d > %d\n",
                s.ntasks_completed, static_cast<int>(tasks.size()));
        return JobEnd::failed(1);
    }
    return JobEnd::go_on();
}

// The end of a job whose task or daemon could not be started. A missing
// program has had its own line, and ends the wrapper with 1.
JobEnd start_failure(int retval) {
    if (retval == TASK_PROGRAM_MISSING) return JobEnd::failed_at_once(1);
    return JobEnd::failed(retval);
}

JobEnd start_job_daemons(int argc, char** argv) {
    int retval;
    {
        ProcessStart starting;
        retval = start_daemons(argc, argv);
    }
    if (retval == TASK_PROGRAM_MISSING) return start_failure(retval);
    if (retval) {
        // The daemons started before it are ended with the rest of the job.
        fprintf(stderr, "start_daemons(): %d\n", retval);
        return start_failure(retval);
    }
    return JobEnd::go_on();
}

// ---- One task ----

JobEnd start_task(TASK& task, DriverState& s, int argc, char** argv) {
    s.task_cpu_time = 0;
    // The job's CPU time before this task, carried across restarts by the
    // checkpoint file.
    task.starting_cpu = s.checkpoint_cpu_time;
    int retval;
    {
        ProcessStart starting;
        retval = task.run(argc, argv);
    }
    if (retval) return start_failure(retval);
    // What it leaves when it ends is known as its own.
    note_task_started(task.pid);
    return JobEnd::go_on();
}

// The once-a-second step of a running task: its CPU time and progress to
// the client, and a checkpoint when the task has made one.
void report_task(TASK& task, int index, DriverState& s, const JobShares& shares) {
    report_daemon_ends();
    double f = task.fraction_done();
    s.task_cpu_time = task.sampled_cpu_time();
    s.reports.send(task.starting_cpu + s.task_cpu_time, s.checkpoint_cpu_time,
                   shares.fraction(s.weight_completed, shares.weight_of(task), f),
                   ReportKind::ONCE_A_SECOND);
    if (task.has_checkpointed()) {
        // The checkpoint's figure is read exactly, whatever the tree's size.
        s.task_cpu_time = task.cpu_time();
        s.checkpoint_cpu_time = task.starting_cpu + s.task_cpu_time;
        // The running task's index: a restart runs it again, and the task
        // resumes from its own checkpoint.
        write_checkpoint(index, s.checkpoint_cpu_time);
    }
}

// A client that asked for the quit or abort still hears what the job used
// up to its end, the kill grace included; the checkpoint figure stays that
// of the last checkpoint. A lost client hears nothing, so nothing waits.
void report_after_kill(TASK& task, const JobEnd& end, DriverState& s, const JobShares& shares) {
    if (end.reason == EndReason::HEARTBEAT_LOST) return;
    s.reports.send(
        task.starting_cpu + task.current_cpu_time, s.checkpoint_cpu_time,
        shares.fraction(s.weight_completed, shares.weight_of(task), task.fraction_done()),
        ReportKind::ENDS_TASK);
    s.reports.drain(KILL_REPORT_SECONDS);
}

// The wait status a task ended for its wall-time limit counts with when it
// exited with 0 on the end signal: that of the end signal, so that it fails.
constexpr int WALL_TIME_END_STATUS = SIGTERM;

// Ends the running task that has used up its max_wall_time, and with it
// the rest of the job (the job fails with the task): SIGTERM, the grace,
// SIGKILL. Its wait status is then waiting for TASK::poll.
void end_for_wall_time(TASK& task) {
    fprintf(stderr, "wrapper: %s ran past its wall-time limit of %g s\n", task.label().c_str(),
            task.max_wall_time);
    task.ended_for_wall_time = true;
    end_job(kill_grace);
    // What the job used during the grace is the task's too.
    task.cpu_time();
}

// Watches the task until it ends (go_on, its wait status in `status`) or
// the client ends the job (the reason; nothing of the job runs any more).
// It reports once a second and in between sleeps until a child ends or the
// client's requests change, so both are acted on at once. A task that runs
// past its max_wall_time (while not suspended) is ended.
JobEnd supervise_task(TASK& task, int index, DriverState& s, const JobShares& shares, int& status) {
    double next_report = dtime();
    for (;;) {
        // Orphans and daemons too; an ended task is recorded for poll().
        reap_job_children();
        if (task.poll(status)) return JobEnd::go_on();
        JobEnd end = poll_kalto_messages(task);
        if (!end.goes_on()) {
            report_after_kill(task, end, s, shares);
            return end;
        }
        double left = task.wall_time_left();
        if (left == 0 && !task.suspended && !task.ended_for_wall_time) {
            end_for_wall_time(task);
            continue;
        }
        double now = dtime();
        if (now >= next_report) {
            report_task(task, index, s, shares);
            next_report = now + POLL_PERIOD;
        }
        double wait = next_report - dtime();
        // The limit is acted on when it is reached, not at the next report.
        if (left >= 0 && !task.suspended && left < wait) wait = left;
        if (s.reports.waiting()) {
            s.reports.deliver();
            if (s.reports.waiting() && wait > Reports::RETRY_PERIOD) wait = Reports::RETRY_PERIOD;
        }
        wait_for_event(wait);
    }
}

// Seconds after which the client is asked to start the wrapper again when
// a task was ended from outside while suspended.
constexpr int RESTART_DELAY = 60;

JobEnd account_task_end(TASK& task, int index, int status, DriverState& s,
                        const JobShares& shares) {
    // A stopped task can't end itself: one that a signal ended while the
    // job was suspended was ended from outside. The kernel does that when
    // the wrapper's process group loses its last parent outside the group
    // while a member is stopped (SIGHUP, then SIGCONT), as when the program
    // that started the wrapper in a group of its own dies. That is no
    // failure of the task's: the job stops for now and runs the task again
    // from the checkpoint.
    if (task.suspended && !task.ended_for_wall_time && WIFSIGNALED(status)) {
        fprintf(stderr,
                "%s while the job was suspended; that is no failure of its own: the job stops "
                "here and runs it again from the checkpoint in %d s\n",
                task.explain_end(status).c_str(), RESTART_DELAY);
        return JobEnd::restart();
    }
    if (status || task.ended_for_wall_time) {
        // What the task left behind and the daemons end with the job. A task
        // ended for its wall-time limit fails even when it exited with 0 on
        // the end signal; its own line has told why.
        bool exited_clean = status == 0;
        if (exited_clean) status = WALL_TIME_END_STATUS;
        fprintf(stderr, "app exit status: 0x%x\n", static_cast<unsigned>(status));
        if (!exited_clean) fprintf(stderr, "%s\n", task.explain_end(status).c_str());
        return JobEnd::failed(TASK_FAILED_STATUS);
    }
    double weight = shares.weight_of(task);
    // Taken after the task was reaped: its whole tree is in it.
    s.checkpoint_cpu_time = task.starting_cpu + task.final_cpu_time;
    s.reports.send(s.checkpoint_cpu_time, s.checkpoint_cpu_time,
                   shares.fraction(s.weight_completed, weight, 1.0), ReportKind::ENDS_TASK);
    write_checkpoint(index + 1, s.checkpoint_cpu_time);
    s.weight_completed += weight;
    return JobEnd::go_on();
}

JobEnd run_task(int index, DriverState& s, const JobShares& shares, int argc, char** argv) {
    TASK& task = tasks[static_cast<size_t>(index)];
    JobEnd end = start_task(task, s, argc, argv);
    if (!end.goes_on()) return end;
    int status = 0;
    end = supervise_task(task, index, s, shares, status);
    if (!end.goes_on()) return end;
    return account_task_end(task, index, status, s, shares);
}

// Every task not finished by an earlier run, in order.
JobEnd run_tasks(DriverState& s, const JobShares& shares, int argc, char** argv) {
    for (int i = 0; i < static_cast<int>(tasks.size()); ++i) {
        if (i < s.ntasks_completed) {
            // Finished by an earlier run: never started again.
            s.weight_completed += shares.weight_of(tasks[static_cast<size_t>(i)]);
            continue;
        }
        JobEnd end = run_task(i, s, shares, argc, argv);
        if (!end.goes_on()) return end;
    }
    return JobEnd::go_on();
}

// ---- The end ----

// Ends the daemons (and whatever else of the job still runs) and waits for
// them, so that what they write on their way out is packed.
JobEnd finish_job(DriverState& s) {
    // A daemon that ended by itself since the last look is told of first.
    reap_job_children();
    report_daemon_ends();
    end_job(kill_grace);
    if (!daemons.empty() && !tasks.empty() && tasks.back().pid > 0) {
        // The daemons' last work belongs to the job's total too: counted
        // from the start of the last task, as its own figure was.
        const TASK& last = tasks.back();
        double total = last.starting_cpu + (job_cpu_time() - last.child_cpu_at_start);
        if (total > s.checkpoint_cpu_time) {
            s.checkpoint_cpu_time = total;
            s.reports.send(total, total, 1.0, ReportKind::ENDS_TASK);
            write_checkpoint(static_cast<int>(tasks.size()), total);
        }
    }
    give_way_to_forced_end();
    int status = do_zip_outputs();
    if (status) return JobEnd::failed_at_once(status);
    // The last figures of the job must reach the client.
    s.reports.drain(FINAL_REPORT_SECONDS);
    return JobEnd::done();
}

// The job from start-up to its end, step by step; the first step that does
// not go on decides how it ends.
JobEnd run_job(int argc, char** argv) {
    reset_signals_and_start_supervision();
    bool nthreads_has_value = read_wrapper_args(argc, argv);
    start_runtime(nthreads_has_value);
    end_earlier_run_processes(kill_grace);
    JobEnd end = read_job_description();
    if (end.goes_on()) end = start_confinement();
    if (end.goes_on()) end = unpack_inputs();
    DriverState s;
    if (end.goes_on()) end = recover_checkpoint(s);
    if (!end.goes_on()) {
        remove_confined_tmpdir();
        return end;
    }

    JobShares shares(tasks);
    end = start_job_daemons(argc, argv);
    if (end.goes_on()) end = run_tasks(s, shares, argc, argv);
    if (end.goes_on()) end = finish_job(s);
    // The end is ours from here on: a quit that comes now is not carried
    // out a second time from the timer thread.
    take_end_in_hand();
    // However the job ends, nothing of it runs on after the wrapper.
    end_job(kill_grace);
    remove_confined_tmpdir();
    // A task that flooded the log just before it ended is cut back too; the
    // timer thread's once-a-second look may not come again.
    diagnostics_cycle_logs();
    return end;
}

}  // namespace

void write_checkpoint(int ntasks_completed, double cpu) {
    // Once the timer thread ends the job, a task that ends under its signals
    // (with status 0, say) must never be recorded as finished.
    give_way_to_forced_end();
    // The runtime holds back quit, abort and heartbeat loss meanwhile.
    kalto_begin_critical_section();
    if (replace_checkpoint(ntasks_completed, cpu)) {
        kalto_checkpoint_completed();
    } else {
        // A section left open would keep those actions off for the rest of
        // the run.
        kalto_end_critical_section();
    }
}

JobEnd poll_kalto_messages(TASK& task) {
    KALTO_STATUS status;
    kalto_get_status(&status);
    EndReason why = client_end(status);
    if (why != EndReason::GO_ON) {
        // Ours to carry out, unless the timer thread has begun already.
        take_end_in_hand();
        // A stopped process keeps an end signal pending until it is
        // continued; a suspended task would outlive the wrapper (and its
        // stopped children would stay behind for good).
        if (task.suspended) task.resume();
        task.kill();
        // The checkpoint stays as it was: a restart runs this task again.
        return JobEnd::client(why);
    }
    if (status.suspended_flag) {
        if (!task.suspended) task.stop();
    } else if (task.suspended) {
        task.resume();
    }
    return JobEnd::go_on();
}

bool read_wrapper_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--nthreads") continue;
        if (i + 1 >= argc) return false;
        ++i;
        // atoi's reading, without its undefined result for huge numbers.
        long long n = strtoll(argv[i], nullptr, 10);
        if (n > INT_MAX) n = INT_MAX;
        if (n < INT_MIN) n = INT_MIN;
        nthreads = static_cast<int>(n);
    }
    return true;
}

JobShares::JobShares(const std::vector<TASK>& tasks) : total_weight_(0) {
    for (const TASK& t : tasks) total_weight_ += t.weight;
    equal_shares_ = !(total_weight_ > 0) || !std::isfinite(total_weight_);
    counted_total_ = equal_shares_ ? static_cast<double>(tasks.size()) : total_weight_;
}

double JobShares::weight_of(const TASK& task) const { return equal_shares_ ? 1.0 : task.weight; }

double JobShares::fraction(double weight_completed, double weight, double task_fraction) const {
    if (!(counted_total_ > 0)) return 0;
    double x = (weight_completed + weight * task_fraction) / counted_total_;
    // Odd weights (negative ones, say) must not make the client see a
    // fraction outside [0, 1]; NaN reads as nothing done.
    if (!(x >= 0)) return 0;
    if (x > 1) return 1;
    return x;
}

void run_wrapper(int argc, char** argv) {
    JobEnd end = run_job(argc, argv);
    take_end_in_hand();
    if (end.through_finish()) kalto_finish(end.status);
    if (end.reason == EndReason::RESTART) {
        // Returns only when its file can't be written: the end is then an
        // exit without it, the checkpoint left as it was all the same.
        (void)kalto_temporary_exit(RESTART_DELAY, "a task was ended while the job was suspended");
    }
    kalto_exit(end.status);
}

}  // namespace wrapper
