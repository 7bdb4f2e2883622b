// A program for the supervision tests: it builds process trees that burn
// CPU in various ways, leave orphans behind, ignore SIGTERM or write a last
// word on it. Its arguments are steps, done in order:
//   --pidfile FILE         appends this process's id to FILE
//   --busy SECS            burns SECS of CPU in user mode
//   --kernel SECS          burns SECS of CPU mostly in the kernel (reading
//                          /dev/zero into a large buffer)
//   --workers N SECS       starts N workers one after another, each burning
//                          SECS of CPU (SECS under a second); even ones are
//                          waited for, odd ones are left as orphans (started
//                          through a child that exits at once) and run
//                          beside the next ones; all have ended when the
//                          step is over
//   --ignore-term          SIGTERM is ignored from now on (inherited)
//   --orphans N FILE       starts N processes that sleep for ever, each
//                          through a child that exits at once (so they are
//                          orphans), appending their ids to FILE
//   --children N FILE      starts N children that sleep for ever, appending
//                          their ids to FILE
//   --on-term FILE TEXT    on SIGTERM: rewrites FILE to hold TEXT, exits 0
//   --detach               the steps after it run in a new session, in a
//                          grandchild (fork, setsid, fork); this process
//                          exits 0 once the first child has ended
//   --spin                 burns CPU for ever
//   --sleep SECS           sleeps (SECS may be "forever")
//   --exit CODE            exits with CODE
// Exits with 0 after the last step.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double cpu_now() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void append_pid(const char* file, pid_t pid) {
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    std::string line = std::to_string(pid) + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

volatile unsigned long sink;

void burn_user(double secs) {
    double end = cpu_now() + secs;
    while (cpu_now() < end) {
        for (int i = 0; i < 100000; ++i) sink = sink + static_cast<unsigned long>(i);
    }
}

void burn_kernel(double secs) {
    int fd = open("/dev/zero", O_RDONLY);
    if (fd < 0) return burn_user(secs);
    std::vector<char> buf(1 << 20);
    double end = cpu_now() + secs;
    while (cpu_now() < end) {
        ssize_t n = read(fd, buf.data(), buf.size());
        (void)n;
    }
    close(fd);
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

// Waits until no process is left that reads from the pipe `fds` (each
// orphan worker holds its write end until it ends).
void wait_pipe_closed(int read_fd) {
    char c;
    while (read(read_fd, &c, 1) > 0) {
    }
}

void workers(int n, double secs) {
    int fds[2];
    if (pipe(fds) != 0) return;
    for (int i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                burn_user(secs);
                _exit(0);
            }
            if (pid > 0) waitpid(pid, nullptr, 0);
        } else {
            start_orphan([&] {
                close(fds[0]);
                burn_user(secs);
            });
        }
    }
    close(fds[1]);
    wait_pipe_closed(fds[0]);
    close(fds[0]);
}

const char* term_file = nullptr;
const char* term_text = nullptr;

void on_term(int) {
    int fd = open(term_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, term_text, strlen(term_text));
        (void)n;
        close(fd);
    }
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool has1 = i + 1 < argc, has2 = i + 2 < argc;
        if (a == "--pidfile" && has1) {
            append_pid(argv[++i], getpid());
        } else if (a == "--busy" && has1) {
            burn_user(atof(argv[++i]));
        } else if (a == "--kernel" && has1) {
            burn_kernel(atof(argv[++i]));
        } else if (a == "--workers" && has2) {
            int n = atoi(argv[++i]);
            workers(n, atof(argv[++i]));
        } else if (a == "--ignore-term") {
            signal(SIGTERM, SIG_IGN);
        } else if ((a == "--orphans" || a == "--children") && has2) {
            int n = atoi(argv[++i]);
            const char* file = argv[++i];
            for (int k = 0; k < n; ++k) {
                if (a == "--children") {
                    pid_t pid = fork();
                    if (pid == 0) sleep_forever();
                    if (pid > 0) append_pid(file, pid);
                } else {
                    start_orphan([file] {
                        append_pid(file, getpid());
                        sleep_forever();
                    });
                }
            }
        } else if (a == "--on-term" && has2) {
            term_file = argv[++i];
            term_text = argv[++i];
            signal(SIGTERM, on_term);
        } else if (a == "--detach") {
            pid_t mid = fork();
            if (mid > 0) {
                waitpid(mid, nullptr, 0);
                return 0;
            }
            if (mid == 0) {
                setsid();
                if (fork() != 0) _exit(0);
            }
        } else if (a == "--spin") {
            for (;;) sink = sink + 1;
        } else if (a == "--exit" && has1) {
            return atoi(argv[++i]);
        } else if (a == "--sleep" && has1) {
            std::string v = argv[++i];
            if (v == "forever") sleep_forever();
            double s = atof(v.c_str());
            struct timespec ts = {static_cast<time_t>(s),
                                  static_cast<long>((s - static_cast<long>(s)) * 1e9)};
            while (nanosleep(&ts, &ts) != 0) {
            }
        }
    }
    return 0;
}
