#include "lib/util.h"

#include <signal.h>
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
#include "lib/spawn.h"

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
    SpawnPlan plan;
    plan.path = file;
    for (char* const* a = argv; *a; ++a) plan.args.push_back(*a);
    if (dir) plan.directory = dir;
    // The caller may be a thread that holds signals back (the runtime's
    // timer thread holds SIGALRM): the program starts with none held.
    plan.default_signals = {SIGCHLD};
    plan.clear_signal_mask = true;
    plan.on_failure = SpawnFailureAction{"", false, 127};
    plan.on_exec_failure = SpawnFailureAction{"execv: ", true};
    plan.on_exec_failure->exit_with_error = true;
    // The program's fate shows in its exit status alone.
    plan.start_without_report = true;
    SpawnedChild child;
    SpawnReport failure;
    if (spawn(plan, child, failure) != 0) return ERR_FORK;
    child.report.reset();
    if (check != 0) {
        kalto_sleep(3);
        int status;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) return -1;
    }
    pid = static_cast<int>(child.pid);
    return 0;
}
