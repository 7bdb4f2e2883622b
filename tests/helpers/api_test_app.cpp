// A small application of the client runtime, steered by its command line,
// for tests that play the client.
//
//   api_test_app PRESET [+FIELD|-FIELD ...] ACTION ...
//
// PRESET is "init", "parallel", "wrapper" or "none" (all options off);
// +FIELD / -FIELD turns one option on or off (field names as in
// KALTO_OPTIONS). The runtime is started with those options, then the
// actions run in order. Results are printed to standard output as
// "name=value" lines (standard error belongs to the runtime's log).
//
// Actions:
//   sleep:S                  sleep S seconds
//   watch:S                  for S seconds, every 0.1 s, rewrite "status.txt"
//                            with the status flags and a loop counter
//   fraction:F               kalto_fraction_done(F)
//   report:CPU,CKPT,FRAC     kalto_report_app_status
//   reports:N                N reports 10 ms apart (fraction = i / N), results
//                            not printed
//   begin_cs, end_cs         critical sections
//   time_to_checkpoint       print its result
//   checkpoint_completed
//   finish:N                 kalto_finish(N)
//   temporary_exit:D[:TEXT]  kalto_temporary_exit
//   trickle_up:VARIETY:TEXT  kalto_send_trickle_up, print its result
//   upload:NAME              kalto_upload_file, print its result
//   upload_status:NAME       kalto_upload_status, print its result
//   trickle_down             kalto_receive_trickle_down, print result and name
//   standalone               print kalto_is_standalone()
//   web_graphics_url:TEXT    kalto_web_graphics_url(TEXT)
//   report_loop:S            for S seconds, with no pause: report the status
//                            (fraction 0.5), set the web graphics address and
//                            look up the upload result of "f"
//   stderr_locked:S          for S seconds, hold the lock of the stderr stream
//                            (as a program in the middle of a line does)
//   segv                     raise SIGSEGV
//   overflow                 recurse until the stack is used up

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/kalto_api.h"
#include "lib/util.h"
#include "tests/helpers/stack_overflow.h"

namespace {

bool set_field(KALTO_OPTIONS& o, const std::string& name, int value) {
    struct {
        const char* name;
        int KALTO_OPTIONS::*field;
    } fields[] = {
        {"is_main_program", &KALTO_OPTIONS::is_main_program},
        {"watch_heartbeat", &KALTO_OPTIONS::watch_heartbeat},
        {"handle_trickle_up_msgs", &KALTO_OPTIONS::handle_trickle_up_msgs},
        {"handle_trickle_down_msgs", &KALTO_OPTIONS::handle_trickle_down_msgs},
        {"handle_control_msgs", &KALTO_OPTIONS::handle_control_msgs},
        {"send_status_reports", &KALTO_OPTIONS::send_status_reports},
        {"act_on_control_msgs", &KALTO_OPTIONS::act_on_control_msgs},
        {"fork_worker_process", &KALTO_OPTIONS::fork_worker_process},
        {"control_descendants", &KALTO_OPTIONS::control_descendants},
    };
    for (auto& f : fields) {
        if (name == f.name) {
            o.*(f.field) = value;
            return true;
        }
    }
    return false;
}

void write_status(long counter) {
    KALTO_STATUS s;
    kalto_get_status(&s);
    FILE* f = fopen("status.tmp", "w");
    if (!f) return;
    fprintf(f,
            "counter=%ld\nheartbeat_lost=%d\nsuspended_flag=%d\nquit_requested=%d\n"
            "reread_requested=%d\nabort_requested=%d\nwss=%g\nmax_wss=%g\n"
            "suspend_network=%d\nelapsed=%.1f\nstandalone=%d\n",
            counter, s.heartbeat_lost, s.suspended_flag, s.quit_requested, s.reread_requested,
            s.abort_requested, s.wss, s.max_wss, s.suspend_network, kalto_elapsed_time(),
            kalto_is_standalone());
    fclose(f);
    rename("status.tmp", "status.txt");
}

void out(const char* name, const std::string& value) {
    printf("%s=%s\n", name, value.c_str());
    fflush(stdout);
}

// The text after "name:" in `action`, or null when `action` is not that.
const char* arg_of(const std::string& action, const char* name) {
    size_t n = strlen(name);
    if (action.compare(0, n, name) == 0 && action.size() > n && action[n] == ':') {
        return action.c_str() + n + 1;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: api_test_app PRESET [+FIELD|-FIELD ...] ACTION ...\n");
        return 2;
    }
    KALTO_OPTIONS o = {};
    std::string preset = argv[1];
    if (preset == "init") {
        o = KALTO_OPTIONS_INIT;
    } else if (preset == "parallel") {
        o = KALTO_OPTIONS_PARALLEL;
    } else if (preset == "wrapper") {
        o = KALTO_OPTIONS_WRAPPER;
    } else if (preset != "none") {
        fprintf(stderr, "unknown preset %s\n", argv[1]);
        return 2;
    }
    int i = 2;
    for (; i < argc && (argv[i][0] == '+' || argv[i][0] == '-'); i++) {
        if (!set_field(o, argv[i] + 1, argv[i][0] == '+')) {
            fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }

    int retval = kalto_init_options(&o);
    out("init", std::to_string(retval));
    if (retval) return 3;

    for (; i < argc; i++) {
        std::string a = argv[i];
        const char* p;
        if ((p = arg_of(a, "sleep"))) {
            kalto_sleep(atof(p));
        } else if ((p = arg_of(a, "watch"))) {
            double end = dtime() + atof(p);
            long counter = 0;
            while (dtime() < end) {
                write_status(counter++);
                kalto_sleep(0.1);
            }
            write_status(counter);
        } else if ((p = arg_of(a, "fraction"))) {
            kalto_fraction_done(atof(p));
        } else if ((p = arg_of(a, "report"))) {
            double cpu = 0, ckpt = 0, frac = 0;
            sscanf(p, "%lf,%lf,%lf", &cpu, &ckpt, &frac);
            out("report", std::to_string(kalto_report_app_status(cpu, ckpt, frac)));
        } else if ((p = arg_of(a, "reports"))) {
            int n = atoi(p);
            for (int k = 0; k < n; k++) {
                kalto_report_app_status(k, k, static_cast<double>(k) / n);
                kalto_sleep(0.01);
            }
        } else if (a == "begin_cs") {
            kalto_begin_critical_section();
        } else if (a == "end_cs") {
            kalto_end_critical_section();
        } else if (a == "time_to_checkpoint") {
            out("time_to_checkpoint", std::to_string(kalto_time_to_checkpoint()));
        } else if (a == "checkpoint_completed") {
            kalto_checkpoint_completed();
        } else if ((p = arg_of(a, "finish"))) {
            kalto_finish(atoi(p));
        } else if ((p = arg_of(a, "temporary_exit"))) {
            const char* reason = strchr(p, ':');
            int r = kalto_temporary_exit(atoi(p), reason ? reason + 1 : nullptr);
            out("temporary_exit", std::to_string(r));
        } else if ((p = arg_of(a, "trickle_up"))) {
            std::string v = p;
            size_t colon = v.find(':');
            std::string text = colon == std::string::npos ? "" : v.substr(colon + 1);
            v = v.substr(0, colon);
            out("trickle_up", std::to_string(kalto_send_trickle_up(v.c_str(), text.c_str())));
        } else if ((p = arg_of(a, "upload_status"))) {
            out("upload_status", std::to_string(kalto_upload_status(p)));
        } else if ((p = arg_of(a, "upload"))) {
            out("upload", std::to_string(kalto_upload_file(p)));
        } else if (a == "trickle_down") {
            char buf[256] = "";
            int r = kalto_receive_trickle_down(buf, sizeof(buf));
            out("trickle_down", std::to_string(r) + " " + buf);
        } else if ((p = arg_of(a, "web_graphics_url"))) {
            kalto_web_graphics_url(p);
        } else if (a == "standalone") {
            out("standalone", std::to_string(kalto_is_standalone()));
        } else if ((p = arg_of(a, "report_loop"))) {
            double end = dtime() + atof(p);
            for (long k = 0; dtime() < end; k++) {
                kalto_report_app_status(static_cast<double>(k), 0, 0.5);
                kalto_web_graphics_url("http://localhost/");
                (void)kalto_upload_status("f");
            }
        } else if ((p = arg_of(a, "stderr_locked"))) {
            double end = dtime() + atof(p);
            flockfile(stderr);
            while (dtime() < end) {
            }
            funlockfile(stderr);
        } else if (a == "segv") {
            raise(SIGSEGV);
        } else if (a == "overflow") {
            return stack_overflow::recurse(0);
        } else {
            fprintf(stderr, "unknown action %s\n", a.c_str());
            return 2;
        }
    }
    return 0;
}
