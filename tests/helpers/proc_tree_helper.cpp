// A chain of processes for the process-tree tests.
//
//   proc_tree_helper LEVELS LEAF
//
// The process started is level 0; each level below LEVELS forks the next
// one, so LEVELS = 1 gives a process and its child. Every process writes
// one line "LEVEL PID PPID\n" to standard output once it is set up. The
// inner levels wait for their child (reaping it when it ends) and then
// sleep; the last level does what LEAF says:
//   sleep        sleep until a signal ends it
//   busy         use CPU without pause
//   ignore_term  ignore SIGTERM and sleep
// Every forked process dies with its parent, so nothing outlives a test
// that crashes.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void report(int level) {
    char line[64];
    int n = snprintf(line, sizeof line, "%d %d %d\n", level, static_cast<int>(getpid()),
                     static_cast<int>(getppid()));
    // One write per line, so that lines of different processes never mix.
    if (write(STDOUT_FILENO, line, static_cast<size_t>(n)) != n) _exit(3);
}

[[noreturn]] void sleep_forever() {
    for (;;) pause();
}

[[noreturn]] void leaf(int level, const char* mode) {
    if (!strcmp(mode, "ignore_term")) signal(SIGTERM, SIG_IGN);
    report(level);
    if (!strcmp(mode, "busy")) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
    }
    sleep_forever();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: proc_tree_helper LEVELS sleep|busy|ignore_term\n");
        return 2;
    }
    int levels = atoi(argv[1]);
    const char* mode = argv[2];
    for (int level = 0;; ++level) {
        if (level >= levels) leaf(level, mode);
        pid_t parent = getpid();
        pid_t child = fork();
        if (child < 0) return 4;
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(5);
            continue;
        }
        report(level);
        int status;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) break;
        }
        sleep_forever();
    }
}
