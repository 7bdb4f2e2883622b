#include "lib/util.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/error_numbers.h"
#include "lib/proc_control.h"

namespace {

// One sleep of `x` seconds: the whole seconds when there is at least one,
// otherwise the fraction. A signal may end it early; callers loop.
void sleep_once(double x) {
    struct timespec ts;
    if (x >= 1) {
        ts.tv_sec = static_cast<time_t>(std::min(x, 1e9));
        ts.tv_nsec = 0;
    } else {
        ts.tv_sec = 0;
        ts.tv_nsec = static_cast<long>(std::fmod(x * 1e6, 1e6)) * 1000;
    }
    nanosleep(&ts, nullptr);
}

// Writes "execv: <reason>" with plain write(): the child of a fork in a
// threaded program must not touch stdio locks another thread may hold.
void report_exec_failure(int err) {
    const char* reason = strerror(err);
    const char prefix[] = "execv: ";
    ssize_t ignored = write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
    ignored = write(STDERR_FILENO, reason, strlen(reason));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
}

}  // namespace

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double dday() {
    double now = dtime();
    return now - std::fmod(now, 86400);
}

void kalto_sleep(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return;
    const double end = dtime() + seconds - 0.01;
    sleep_once(seconds);
    for (;;) {
        double left = end - dtime();
        if (left <= 0) break;
        sleep_once(left);
    }
}

double rand_normal() {
    static bool have_cached = false;
    static double cached;
    if (have_cached) {
        have_cached = false;
        return cached;
    }
    // A first draw of 0 would make the logarithm infinite; draw again.
    int r1;
    do {
        r1 = rand();
    } while (r1 == 0);
    const int r2 = rand();
    const double u1 = r1 / 2147483647.0;
    const double u2 = r2 / 2147483647.0;
    const double rho = std::sqrt(-2 * std::log(u1));
    const double theta = 6.2831852 * u2;
    cached = rho * std::sin(theta);
    have_cached = true;
    return rho * std::cos(theta);
}

bool kalto_is_finite(double x) { return std::isfinite(x); }

void kalto_crash() { abort(); }

int kalto_calling_thread_cpu_time(double& cpu) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return ERR_GETRUSAGE;
    cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
          ru.ru_stime.tv_usec / 1e6;
    return 0;
}

void update_average(double now, double work_start_time, double work, double half_life, double& avg,
                    double& avg_time) {
    const double ln2 = 0.6931471805599453;
    if (avg_time != 0) {
        const double diff = std::max(0.0, now - avg_time);
        const double weight = std::exp(-diff * ln2 / half_life);
        avg *= weight;
        if (1 - weight > 1e-6) {
            avg += (1 - weight) * work / (diff / 86400);
        } else {
            // The limit of the line above for a very short interval.
            avg += work * ln2 * 86400 / half_life;
        }
    } else if (work != 0) {
        avg = work / ((now - work_start_time) / 86400);
    }
    avg_time = now;
}

void push_unique(const std::string& s, std::vector<std::string>& v) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

int run_program(const char* dir, const char* file, int /*argc*/, char* const argv[], double check,
                int& pid) {
    const pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        // The caller may be a thread that holds signals back (the runtime's
        // timer thread holds SIGALRM): the program starts with none held.
        reset_inherited_signals();
        if (dir && chdir(dir) != 0) _exit(127);
        execv(file, argv);
        const int err = errno;
        report_exec_failure(err);
        _exit(err);
    }
    if (check != 0) {
        kalto_sleep(3);
        int status;
        if (waitpid(child, &status, WNOHANG) == child) return -1;
    }
    pid = static_cast<int>(child);
    return 0;
}
