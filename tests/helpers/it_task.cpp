// A task program for the wrapper's integration tests. Its arguments are
// steps, done in order; unknown words are passed over (so the wrapper's own
// arguments may be appended):
//   --events FILE         where the event lines below go (appended, one
//                         write per line)
//   --name NAME           the task's label in event lines
//   --start               event "start NAME PID"
//   --index I             event "rerun NAME" when wrapper_checkpoint.txt (in
//                         the working directory) already counts more than I
//                         finished tasks: the wrapper ran a task it had
//                         recorded as done
//   --lock FILE           takes an exclusive lock on FILE, held to the end;
//                         event "overlap NAME" when another process holds it
//                         (a second copy of the task is running)
//   --frac FILE VALUE     rewrites FILE to hold VALUE and a newline
//   --touch FILE          rewrites FILE (a new modification time)
//   --write FILE TEXT     rewrites FILE to hold TEXT
//   --pidfile FILE        appends this process's id to FILE
//   --tickers N PREFIX    starts N children; child k rewrites PREFIXk with a
//                         growing counter every 20 ms and appends its id to
//                         PREFIX.pids; they end with this process
//   --tick FILE           this process does the same on FILE from now on,
//                         for ever
//   --sleep SECS          sleeps
//   --busy SECS           burns SECS of CPU
//   --done                event "done NAME"
//   --exit CODE           exits with CODE
// Without --exit it exits with 0 after the last step.
//
// After each step it checks that its parent is still the process that
// started it; if not (the wrapper died and the task lived on), it writes the
// event "orphan NAME" and exits with 3.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string events_file;
std::string name = "task";

void write_file(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, text.data(), text.size());
    (void)w;
    close(fd);
}

void event(const std::string& text) {
    if (events_file.empty()) return;
    std::string line = text + "\n";
    int fd = open(events_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

void sleep_for(double secs) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(secs);
    ts.tv_nsec = static_cast<long>((secs - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0) {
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

[[noreturn]] void tick_forever(const std::string& file) {
    for (long n = 1;; ++n) {
        write_file(file.c_str(), std::to_string(n) + "\n");
        sleep_for(0.02);
    }
}

void append_pid(const std::string& file) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    std::string line = std::to_string(getpid()) + "\n";
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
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

int finished_tasks_in_checkpoint() {
    FILE* f = fopen("wrapper_checkpoint.txt", "r");
    if (!f) return 0;
    int n = 0;
    double cpu = 0;
    if (fscanf(f, "%d %lf", &n, &cpu) != 2) n = 0;
    fclose(f);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    pid_t parent = getppid();
    for (int i = 1; i < argc; ++i) {
        if (getppid() != parent) {
            event("orphan " + name);
            return 3;
        }
        std::string a = argv[i];
        bool has1 = i + 1 < argc, has2 = i + 2 < argc;
        if (a == "--events" && has1) {
            events_file = argv[++i];
        } else if (a == "--name" && has1) {
            name = argv[++i];
        } else if (a == "--start") {
            event("start " + name + " " + std::to_string(getpid()));
        } else if (a == "--index" && has1) {
            int index = atoi(argv[++i]);
            if (finished_tasks_in_checkpoint() > index) event("rerun " + name);
        } else if (a == "--lock" && has1) {
            int fd = open(argv[++i], O_RDWR | O_CREAT, 0644);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) event("overlap " + name);
            // The descriptor stays open: the lock lasts as long as we do.
        } else if (a == "--frac" && has2) {
            write_file(argv[i + 1], std::string(argv[i + 2]) + "\n");
            i += 2;
        } else if (a == "--touch" && has1) {
            write_file(argv[++i], std::to_string(getpid()) + "\n");
        } else if (a == "--write" && has2) {
            write_file(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (a == "--pidfile" && has1) {
            append_pid(argv[++i]);
        } else if (a == "--tickers" && has2) {
            start_tickers(atoi(argv[i + 1]), argv[i + 2]);
            i += 2;
        } else if (a == "--tick" && has1) {
            tick_forever(argv[++i]);
        } else if (a == "--sleep" && has1) {
            sleep_for(atof(argv[++i]));
        } else if (a == "--busy" && has1) {
            burn(atof(argv[++i]));
        } else if (a == "--done") {
            event("done " + name);
        } else if (a == "--exit" && has1) {
            return atoi(argv[++i]);
        }
    }
    return 0;
}
