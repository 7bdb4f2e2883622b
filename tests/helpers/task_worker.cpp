// A program that tests run as a task. Its arguments are steps, done in
// order; anything it does not know is passed over (so the wrapper's own
// arguments may be appended):
//   --report FILE       write argc, each argument, the working directory and
//                       every environment entry to FILE, one per line
//   --cat-stdin         copy standard input to standard output
//   --say-stderr TEXT   write TEXT and a newline to standard error
//   --frac FILE VALUE   rewrite FILE to hold VALUE and a newline
//   --touch FILE        create FILE or set its modification time to now
//   --pidfile FILE      append this process's id to FILE
//   --tree FILE         start a child that starts a grandchild; each appends
//                       its id to FILE and sleeps (60 s at most)
//   --busy-child SECS   start a child that burns SECS of CPU, wait for it
//   --busy SECS         burn SECS of CPU
//   --ignore-term       ignore SIGTERM from now on
//   --sleep SECS        sleep
//   --exit CODE         exit with CODE
// Without --exit it exits with 0 after the last step.

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

double cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

void burn(double secs) {
    volatile double x = 0;
    double start = cpu_seconds();
    while (cpu_seconds() - start < secs) {
        for (int i = 0; i < 100000; ++i) x = x + i * 0.5;
    }
}

void sleep_for(double secs) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(secs);
    ts.tv_nsec = static_cast<long>((secs - ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void append_pid(const char* file) {
    FILE* f = fopen(file, "a");
    if (!f) return;
    fprintf(f, "%d\n", getpid());
    fclose(f);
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

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        bool has1 = i + 1 < argc;
        if (!strcmp(a, "--report") && has1) {
            report(argv[++i], argc, argv);
        } else if (!strcmp(a, "--cat-stdin")) {
            int c;
            while ((c = getchar()) != EOF) putchar(c);
            fflush(stdout);
        } else if (!strcmp(a, "--say-stderr") && has1) {
            fprintf(stderr, "%s\n", argv[++i]);
        } else if (!strcmp(a, "--frac") && i + 2 < argc) {
            FILE* f = fopen(argv[i + 1], "w");
            if (f) {
                fprintf(f, "%s\n", argv[i + 2]);
                fclose(f);
            }
            i += 2;
        } else if (!strcmp(a, "--touch") && has1) {
            FILE* f = fopen(argv[++i], "a");
            if (f) fclose(f);
            utimes(argv[i], nullptr);
        } else if (!strcmp(a, "--pidfile") && has1) {
            append_pid(argv[++i]);
        } else if (!strcmp(a, "--tree") && has1) {
            const char* file = argv[++i];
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
        } else if (!strcmp(a, "--busy-child") && has1) {
            double secs = atof(argv[++i]);
            pid_t c = fork();
            if (c == 0) {
                burn(secs);
                _exit(0);
            }
            int st;
            waitpid(c, &st, 0);
        } else if (!strcmp(a, "--busy") && has1) {
            burn(atof(argv[++i]));
        } else if (!strcmp(a, "--ignore-term")) {
            signal(SIGTERM, SIG_IGN);
        } else if (!strcmp(a, "--sleep") && has1) {
            sleep_for(atof(argv[++i]));
        } else if (!strcmp(a, "--exit") && has1) {
            fflush(stdout);
            exit(atoi(argv[++i]));
        }
    }
    return 0;
}
