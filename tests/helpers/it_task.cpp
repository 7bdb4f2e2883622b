// The program that tests run as a task or a daemon, and that builds the
// process trees of the supervision tests. It is built twice, as it_task and
// as sup_tree (the name the supervision tests look for among the job's
// processes); both take the same steps. Its arguments are steps, done in
// order; words it does not know are passed over (so the wrapper's own
// arguments may be appended).
//
// Files:
//   --write FILE TEXT      rewrite FILE to hold TEXT
//   --write-line FILE TEXT rewrite FILE to hold TEXT and a newline
//   --frac FILE VALUE      rewrite FILE to hold VALUE and a newline
//   --touch FILE           create FILE or set its modification time to now
//   --age FILE SECS        create FILE and set its modification time SECS
//                          seconds back
//   --rm FILE              delete FILE
//   --pidfile FILE         append this process's id to FILE
//   --need FILE            exit with 3 unless FILE exists and is not empty
//   --wait-for FILE        wait until FILE exists (120 s at most, then exit 4)
//   --lock FILE            take an exclusive lock on FILE, held to the end;
//                          event "overlap NAME" when another process holds it
//                          (a second copy of the task is running)
//   --index I              event "rerun NAME" when wrapper_checkpoint.txt (in
//                          the working directory) already counts more than I
//                          finished tasks: the wrapper ran a task it had
//                          recorded as done
//   --fds FILE             write "FD TARGET" for every open descriptor but
//                          the one reading /proc/self/fd
//   --report FILE          write argc, each argument, the working directory,
//                          every environment entry and the nice value to
//                          FILE, one per line
//   --sparse FILE BYTES TEXT  make FILE a sparse file of BYTES bytes, ended
//                          by a newline, followed by a line holding TEXT
//
// Event lines (each one O_APPEND write, so lines of concurrent processes
// never mix):
//   --events FILE          where the events below go; from then on, after
//                          each step, the task checks that its parent is
//                          still the process that started it: if not (the
//                          wrapper died and the task lived on), it writes the
//                          event "orphan NAME" and exits with 3
//   --name NAME            the task's label in events
//   --start                event "start NAME PID"
//   --done                 event "done NAME"
//   --log FILE NAME        append "start NAME PID NS" to FILE now and "end
//                          NAME PID NS" when the steps are done or at --exit
//                          (NS: the monotonic clock in nanoseconds)
//
// Streams:
//   --cat-stdin            copy standard input to standard output
//   --say-stderr TEXT      write TEXT and a newline to standard error
//   --close-std            close standard input, output and error
//   --flood FD BYTES SECS  write BYTES of text to FD, spread over SECS
//
// Processes and time:
//   --sleep SECS           sleep (SECS may be "forever")
//   --busy SECS            burn SECS of CPU in user mode
//   --kernel SECS          burn SECS of CPU mostly in the kernel (reading
//                          /dev/zero into a large buffer)
//   --spin                 burn CPU for ever
//   --wait-cpu FILE SECS   wait until the process whose id is FILE's first
//                          line has used SECS of CPU (120 s at most, then
//                          exit 4): a sleeping task beside a busy daemon
//                          that lasts until the daemon's figure means
//                          something, however loaded the machine
//   --busy-child SECS      start a child that burns SECS of CPU, wait for it
//   --tickers N PREFIX     start N children; child k rewrites PREFIXk with a
//                          growing counter every 20 ms and appends its id to
//                          PREFIX.pids; they end with this process
//   --tick FILE            do the same on FILE from now on, for ever
//   --tree FILE            start a child that starts a grandchild; each
//                          appends its id to FILE and sleeps (60 s at most)
//   --fork-many N FILE     start N children that sleep until a signal ends
//                          them (SIGTERM does, whatever this process does
//                          with it); each appends its id to FILE; FILE.ready
//                          appears once all have done so
//   --workers N SECS       start N workers one after another, each burning
//                          SECS of CPU (SECS under a second); even ones are
//                          waited for, odd ones are left as orphans (started
//                          through a child that exits at once) and run
//                          beside the next ones; all have ended when the
//                          step is over
//   --orphans N FILE       start N processes that sleep for ever, each
//                          through a child that exits at once (so they are
//                          orphans), appending their ids to FILE
//   --children N FILE      start N children that sleep for ever, appending
//                          their ids to FILE
//   --detach               the steps after it run in a new session, in a
//                          grandchild (fork, setsid, fork); this process
//                          exits 0 once the first child has ended
//   --ignore-term          ignore SIGTERM from now on (inherited)
//   --until-term           sleep until SIGTERM, then go on with the steps
//   --on-term FILE TEXT    on SIGTERM: rewrite FILE to hold TEXT, exit 0
//   --exit CODE            exit with CODE
// Without --exit it exits with 0 after the last step.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file_guard.h"

extern char** environ;

namespace {

std::string events_file;
std::string name = "task";
std::string log_file;
std::string log_name;
volatile sig_atomic_t got_term = 0;

long long mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void append_line(const std::string& file, const std::string& line) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, line.data(), line.size());
    close(fd);
}

void rewrite(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, text.data(), text.size());
    close(fd);
}

void event(const std::string& text) {
    if (!events_file.empty()) append_line(events_file, text + "\n");
}

void log_event(const char* what) {
    if (log_file.empty()) return;
    append_line(log_file, std::string(what) + " " + log_name + " " + std::to_string(getpid()) +
                              " " + std::to_string(mono_ns()) + "\n");
}

void append_pid(const std::string& file, pid_t pid = getpid()) {
    append_line(file, std::to_string(pid) + "\n");
}

// Returns at once for a time that is not positive (nanosleep would refuse
// it for good).
void sleep_for(double secs) {
    if (secs <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(secs);
    ts.tv_nsec = static_cast<long>((secs - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void burn(double secs) {
    volatile double x = 0;
    double start = cpu_seconds();
    while (cpu_seconds() - start < secs) {
        for (int i = 0; i < 100000; ++i) x = x + i * 0.5;
    }
}

// User and system seconds of `pid` from its stat line; -1 when unreadable.
double cpu_seconds_of(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[1024];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char* close_paren = ok ? strrchr(line, ')') : nullptr;
    unsigned long long utime = 0, stime = 0;
    if (!close_paren ||
        sscanf(close_paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
               &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void wait_for_cpu_of(const char* pidfile, double secs) {
    long long deadline = mono_ns() + 120LL * 1000000000LL;
    for (;;) {
        if (mono_ns() > deadline) exit(4);
        FILE* f = fopen(pidfile, "r");
        int pid = 0;
        if (f) {
            if (fscanf(f, "%d", &pid) != 1) pid = 0;
            fclose(f);
        }
        if (pid > 0 && cpu_seconds_of(pid) >= secs) return;
        sleep_for(0.05);
    }
}

void burn_kernel(double secs) {
    int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return burn(secs);
    std::vector<char> buf(1 << 20);
    double start = cpu_seconds();
    while (cpu_seconds() - start < secs) {
        ssize_t n = read(fd, buf.data(), buf.size());
        (void)n;
    }
    close(fd);
}

[[noreturn]] void spin() {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
}

[[noreturn]] void sleep_forever() {
    for (;;) pause();
}

// Starts `body` as an orphan: a child starts it and exits at once.
template <class F>
void start_orphan(F body) {
    pid_t mid = fork();
    if (mid == 0) {
        if (fork() == 0) {
            body();
            _exit(0);
        }
        _exit(0);
    }
    if (mid > 0) waitpid(mid, nullptr, 0);
}

// Burns in workers, half of them orphans; returns once every worker has
// ended, which it learns from the pipe each one holds open until then.
void workers(int n, double secs) {
    int fds[2];
    if (pipe(fds) != 0) return;
    for (int i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                burn(secs);
                _exit(0);
            }
            if (pid > 0) waitpid(pid, nullptr, 0);
        } else {
            start_orphan([&] {
                close(fds[0]);
                burn(secs);
            });
        }
    }
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) > 0) {
    }
    close(fds[0]);
}

// Children (or orphans) that sleep until a signal ends them.
void sleepers(int n, const std::string& file, bool as_orphans) {
    for (int k = 0; k < n; ++k) {
        if (as_orphans) {
            start_orphan([&file] {
                append_pid(file);
                sleep_forever();
            });
        } else {
            pid_t pid = fork();
            if (pid == 0) sleep_forever();
            if (pid > 0) append_pid(file, pid);
        }
    }
}

// Returns in the grandchild, in a new session; the first process exits 0
// once its child has ended.
void detach() {
    pid_t mid = fork();
    if (mid > 0) {
        waitpid(mid, nullptr, 0);
        exit(0);
    }
    if (mid == 0) {
        setsid();
        if (fork() != 0) _exit(0);
    }
}

void set_mtime(const char* path, double secs_back) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timeval tv[2] = {now, now};
    tv[0].tv_sec -= static_cast<time_t>(secs_back);
    tv[1].tv_sec -= static_cast<time_t>(secs_back);
    utimes(path, tv);
}

// The count is written in place at a fixed width, never truncated first:
// a reader sees the last count or the next, never an empty file, even when
// the process is stopped or preempted in the middle of a write.
[[noreturn]] void tick_forever(const std::string& file) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    for (long n = 1;; ++n) {
        char line[32];
        int len = snprintf(line, sizeof line, "%020ld\n", n);
        if (fd >= 0 && pwrite(fd, line, static_cast<size_t>(len), 0) != len) exit(7);
        sleep_for(0.02);
    }
}

void start_tickers(int n, const std::string& prefix) {
    pid_t parent = getpid();
    for (int k = 0; k < n; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            append_pid(prefix + ".pids");
            tick_forever(prefix + std::to_string(k));
        }
    }
}

void start_tree(const std::string& file) {
    if (fork() == 0) {
        if (fork() == 0) {
            append_pid(file);
            sleep_for(60);
            _exit(0);
        }
        append_pid(file);
        sleep_for(60);
        _exit(0);
    }
}

void busy_child(double secs) {
    pid_t c = fork();
    if (c == 0) {
        burn(secs);
        _exit(0);
    }
    int st;
    waitpid(c, &st, 0);
}

// Children that only wait for a signal; an hour at most, so a broken test
// run cannot leave them for good.
void fork_many(int n, const std::string& file) {
    for (int i = 0; i < n; ++i) {
        pid_t c = fork();
        if (c < 0) {
            perror("fork");
            exit(5);
        }
        if (c == 0) {
            signal(SIGTERM, SIG_DFL);
            append_pid(file);
            sleep_for(3600);
            _exit(0);
        }
    }
    // The ids arrive in any order; the file is complete once it has n lines.
    for (;;) {
        FILE* f = fopen(file.c_str(), "r");
        int lines = 0;
        if (f) {
            int c;
            while ((c = fgetc(f)) != EOF) lines += c == '\n';
            fclose(f);
        }
        if (lines >= n) break;
        sleep_for(0.01);
    }
    rewrite(file + ".ready", "");
}

int finished_tasks_in_checkpoint() {
    FILE* f = fopen("wrapper_checkpoint.txt", "r");
    if (!f) return 0;
    int n = 0;
    double cpu = 0;
    if (fscanf(f, "%d %lf", &n, &cpu) != 2) n = 0;
    fclose(f);
    return n;
}

void list_fds(const char* file) {
    std::string out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) exit(6);
    int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd == own) continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = 0;
        out += std::to_string(fd) + " " + target + "\n";
    }
    closedir(d);
    rewrite(file, out);
}

void report(const char* file, int argc, char** argv) {
    FILE* f = fopen(file, "w");
    if (!f) exit(90);
    fprintf(f, "argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) fprintf(f, "arg=%s\n", argv[i]);
    char cwd[4096];
    fprintf(f, "cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (char** e = environ; *e; ++e) fprintf(f, "env=%s\n", *e);
    fprintf(f, "nice=%d\n", getpriority(PRIO_PROCESS, 0));
    fclose(f);
}

// Paced so that a wrapper looking at its logs once a second has the chance.
void flood(int fd, long long bytes, double secs) {
    static char chunk[64 * 1024];
    for (size_t i = 0; i < sizeof chunk; ++i) chunk[i] = (i % 64 == 63) ? '\n' : 'x';
    long long chunks = bytes / static_cast<long long>(sizeof chunk);
    if (chunks < 1) chunks = 1;
    double pause = secs / static_cast<double>(chunks);
    for (long long i = 0; i < chunks; ++i) {
        if (!write_all(fd, chunk, sizeof chunk)) return;
        sleep_for(pause);
    }
}

void sparse(const char* path, long long bytes, const char* text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) exit(7);
    if (ftruncate(fd, bytes) != 0) exit(7);
    std::string tail = "\n";
    tail += text;
    tail += '\n';
    if (pwrite(fd, tail.data(), tail.size(), bytes) != static_cast<ssize_t>(tail.size())) exit(7);
    close(fd);
}

void on_term(int) { got_term = 1; }

const char* term_file = nullptr;
const char* term_text = nullptr;

void write_and_exit_on_term(int) {
    int fd = open(term_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, term_text, strlen(term_text));
        (void)n;
        close(fd);
    }
    _exit(0);
}

void wait_for_term() {
    signal(SIGTERM, on_term);
    long long deadline = mono_ns() + 3600LL * 1000000000LL;
    while (!got_term && mono_ns() < deadline) sleep_for(0.02);
}

void wait_for_file(const char* file) {
    struct stat st;
    long long deadline = mono_ns() + 120LL * 1000000000LL;
    while (stat(file, &st) != 0) {
        if (mono_ns() > deadline) exit(4);
        sleep_for(0.02);
    }
}

[[noreturn]] void end(int code) {
    log_event("end");
    fflush(stdout);
    exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    pid_t parent = getppid();
    for (int i = 1; i < argc; ++i) {
        if (!events_file.empty() && getppid() != parent) {
            event("orphan " + name);
            return 3;
        }
        const char* a = argv[i];
        int left = argc - i - 1;
        auto is = [&](const char* step, int args) { return !strcmp(a, step) && left >= args; };
        if (is("--write", 2)) {
            rewrite(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (is("--write-line", 2) || is("--frac", 2)) {
            rewrite(argv[i + 1], std::string(argv[i + 2]) + "\n");
            i += 2;
        } else if (is("--touch", 1)) {
            set_mtime(argv[++i], 0);
        } else if (is("--age", 2)) {
            set_mtime(argv[i + 1], atof(argv[i + 2]));
            i += 2;
        } else if (is("--rm", 1)) {
            unlink(argv[++i]);
        } else if (is("--pidfile", 1)) {
            append_pid(argv[++i]);
        } else if (is("--need", 1)) {
            struct stat st;
            if (stat(argv[++i], &st) != 0 || st.st_size == 0) {
                fprintf(stderr, "it_task: input %s missing\n", argv[i]);
                exit(3);
            }
        } else if (is("--wait-for", 1)) {
            wait_for_file(argv[++i]);
        } else if (is("--lock", 1)) {
            int fd = open(argv[++i], O_RDWR | O_CREAT, 0644);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) event("overlap " + name);
            // The descriptor stays open: the lock lasts as long as we do.
        } else if (is("--index", 1)) {
            if (finished_tasks_in_checkpoint() > atoi(argv[++i])) event("rerun " + name);
        } else if (is("--fds", 1)) {
            list_fds(argv[++i]);
        } else if (is("--report", 1)) {
            report(argv[++i], argc, argv);
        } else if (is("--sparse", 3)) {
            sparse(argv[i + 1], atoll(argv[i + 2]), argv[i + 3]);
            i += 3;
        } else if (is("--events", 1)) {
            events_file = argv[++i];
        } else if (is("--name", 1)) {
            name = argv[++i];
        } else if (is("--start", 0)) {
            event("start " + name + " " + std::to_string(getpid()));
        } else if (is("--done", 0)) {
            event("done " + name);
        } else if (is("--log", 2)) {
            log_file = argv[i + 1];
            log_name = argv[i + 2];
            i += 2;
            log_event("start");
        } else if (is("--cat-stdin", 0)) {
            int c;
            while ((c = getchar()) != EOF) putchar(c);
            fflush(stdout);
        } else if (is("--say-stderr", 1)) {
            fprintf(stderr, "%s\n", argv[++i]);
        } else if (is("--close-std", 0)) {
            close(0);
            close(1);
            close(2);
        } else if (is("--flood", 3)) {
            flood(atoi(argv[i + 1]), atoll(argv[i + 2]), atof(argv[i + 3]));
            i += 3;
        } else if (is("--sleep", 1)) {
            const char* secs = argv[++i];
            if (!strcmp(secs, "forever")) sleep_forever();
            sleep_for(atof(secs));
        } else if (is("--busy", 1)) {
            burn(atof(argv[++i]));
        } else if (is("--kernel", 1)) {
            burn_kernel(atof(argv[++i]));
        } else if (is("--spin", 0)) {
            spin();
        } else if (is("--wait-cpu", 2)) {
            wait_for_cpu_of(argv[i + 1], atof(argv[i + 2]));
            i += 2;
        } else if (is("--workers", 2)) {
            workers(atoi(argv[i + 1]), atof(argv[i + 2]));
            i += 2;
        } else if (is("--orphans", 2) || is("--children", 2)) {
            sleepers(atoi(argv[i + 1]), argv[i + 2], is("--orphans", 2));
            i += 2;
        } else if (is("--detach", 0)) {
            detach();
        } else if (is("--busy-child", 1)) {
            busy_child(atof(argv[++i]));
        } else if (is("--tickers", 2)) {
            start_tickers(atoi(argv[i + 1]), argv[i + 2]);
            i += 2;
        } else if (is("--tick", 1)) {
            tick_forever(argv[++i]);
        } else if (is("--tree", 1)) {
            start_tree(argv[++i]);
        } else if (is("--fork-many", 2)) {
            fork_many(atoi(argv[i + 1]), argv[i + 2]);
            i += 2;
        } else if (is("--ignore-term", 0)) {
            signal(SIGTERM, SIG_IGN);
        } else if (is("--until-term", 0)) {
            wait_for_term();
        } else if (is("--on-term", 2)) {
            term_file = argv[i + 1];
            term_text = argv[i + 2];
            signal(SIGTERM, write_and_exit_on_term);
            i += 2;
        } else if (is("--exit", 1)) {
            end(atoi(argv[++i]));
        }
    }
    end(0);
}
