// A misbehaving task for the wrapper's fault scenarios. Its arguments are
// steps, done in order; words it does not know are passed over (so the
// wrapper's own arguments may be appended):
//   --log FILE NAME        append "start NAME PID NS" to FILE now and
//                          "end NAME PID NS" when the steps are done (NS: the
//                          monotonic clock in nanoseconds; one O_APPEND
//                          write per line, so lines of concurrent processes
//                          never mix)
//   --need FILE            exit with 3 unless FILE exists and is not empty
//   --write FILE TEXT      rewrite FILE to hold TEXT and a newline
//   --touch FILE           create FILE or set its modification time to now
//   --age FILE SECS        create FILE and set its modification time SECS
//                          seconds back
//   --rm FILE              delete FILE
//   --wait-for FILE        wait until FILE exists (120 s at most, then exit 4)
//   --sleep SECS           sleep
//   --until-term           sleep until SIGTERM, then log the end, exit 0
//   --ignore-term          ignore SIGTERM from now on
//   --fork-many N FILE     start N children that sleep until a signal ends
//                          them (SIGTERM does, whatever this process does
//                          with it); each appends its id to FILE; FILE.ready
//                          appears once all have done so
//   --fds FILE             write "FD TARGET" for every open descriptor but
//                          the one reading /proc/self/fd
//   --close-std            close standard input, output and error
//   --flood FD BYTES SECS  write BYTES of text to FD, spread over SECS
//   --sparse FILE BYTES TEXT  make FILE a sparse file of BYTES bytes, ended
//                          by a newline, followed by a line holding TEXT
//   --exit CODE            exit with CODE
// Without --exit it exits with 0 after the last step.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

namespace {

std::string log_file;
std::string log_name;
volatile sig_atomic_t got_term = 0;

long long mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool write_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void append_line(const std::string& file, const std::string& line) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, line.data(), line.size());
    close(fd);
}

void log_event(const char* what) {
    if (log_file.empty()) return;
    char line[512];
    snprintf(line, sizeof line, "%s %s %d %lld\n", what, log_name.c_str(), getpid(), mono_ns());
    append_line(log_file, line);
}

void sleep_for(double secs) {
    if (secs <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(secs);
    ts.tv_nsec = static_cast<long>((secs - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void rewrite(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, text.data(), text.size());
    close(fd);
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

void on_term(int) { got_term = 1; }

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
            char line[32];
            snprintf(line, sizeof line, "%d\n", getpid());
            append_line(file, line);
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
    rewrite((file + ".ready").c_str(), "");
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

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        int left = argc - i - 1;
        if (!strcmp(a, "--log") && left >= 2) {
            log_file = argv[i + 1];
            log_name = argv[i + 2];
            i += 2;
            log_event("start");
        } else if (!strcmp(a, "--need") && left >= 1) {
            struct stat st;
            if (stat(argv[++i], &st) != 0 || st.st_size == 0) {
                fprintf(stderr, "fault_task: input %s missing\n", argv[i]);
                exit(3);
            }
        } else if (!strcmp(a, "--write") && left >= 2) {
            rewrite(argv[i + 1], std::string(argv[i + 2]) + "\n");
            i += 2;
        } else if (!strcmp(a, "--touch") && left >= 1) {
            set_mtime(argv[++i], 0);
        } else if (!strcmp(a, "--age") && left >= 2) {
            set_mtime(argv[i + 1], atof(argv[i + 2]));
            i += 2;
        } else if (!strcmp(a, "--rm") && left >= 1) {
            unlink(argv[++i]);
        } else if (!strcmp(a, "--wait-for") && left >= 1) {
            const char* f = argv[++i];
            struct stat st;
            long long deadline = mono_ns() + 120LL * 1000000000LL;
            while (stat(f, &st) != 0) {
                if (mono_ns() > deadline) exit(4);
                sleep_for(0.02);
            }
        } else if (!strcmp(a, "--sleep") && left >= 1) {
            sleep_for(atof(argv[++i]));
        } else if (!strcmp(a, "--until-term")) {
            signal(SIGTERM, on_term);
            long long deadline = mono_ns() + 3600LL * 1000000000LL;
            while (!got_term && mono_ns() < deadline) sleep_for(0.02);
        } else if (!strcmp(a, "--ignore-term")) {
            signal(SIGTERM, SIG_IGN);
        } else if (!strcmp(a, "--fork-many") && left >= 2) {
            fork_many(atoi(argv[i + 1]), argv[i + 2]);
            i += 2;
        } else if (!strcmp(a, "--fds") && left >= 1) {
            list_fds(argv[++i]);
        } else if (!strcmp(a, "--close-std")) {
            close(0);
            close(1);
            close(2);
        } else if (!strcmp(a, "--flood") && left >= 3) {
            flood(atoi(argv[i + 1]), atoll(argv[i + 2]), atof(argv[i + 3]));
            i += 3;
        } else if (!strcmp(a, "--sparse") && left >= 3) {
            sparse(argv[i + 1], atoll(argv[i + 2]), argv[i + 3]);
            i += 3;
        } else if (!strcmp(a, "--exit") && left >= 1) {
            int code = atoi(argv[++i]);
            log_event("end");
            exit(code);
        }
    }
    log_event("end");
    return 0;
}
