// Status reports to the client: the application's own and the timer
// thread's once a second, and the fraction done they carry.

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "api/alarm_block.h"
#include "api/app_init_data.h"
#include "api/app_ipc.h"
#include "api/kalto_api.h"
#include "api/runtime_state.h"
#include "lib/error_numbers.h"

namespace kalto_rt {

std::atomic<double> fraction_done{-1};
std::atomic<double> initial_wu_cpu_time{0};
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};

}  // namespace kalto_rt

using namespace kalto_rt;

namespace {

// The timer thread's reports and the application's own both go out on the
// app_status channel; a channel takes one sender at a time.
std::mutex app_status_mutex;

bool send_app_status(const char* msg) {
    AlarmBlock no_alarm;
    std::lock_guard<std::mutex> lock(app_status_mutex);
    return app_client_shm->segment->app_status.send_msg(msg);
}

// Appends formatted text to a fixed buffer, never past its end (a text that
// does not fit is cut).
class MsgBuilder {
  public:
    MsgBuilder(char* buf, int len) : buf_(buf), len_(len), used_(0) { buf_[0] = 0; }
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (used_ >= len_ - 1) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + used_, len_ - used_, fmt, ap);
        va_end(ap);
        if (n < 0) return;
        used_ += n;
        if (used_ > len_ - 1) used_ = len_ - 1;
    }

  private:
    char* buf_;
    int len_;
    int used_;
};

}  // namespace

namespace kalto_rt {

void send_timer_status_report() {
    char buf[MSG_BUF_SIZE];
    MsgBuilder b(buf, sizeof(buf));
    b.add(
        "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
        last_wu_cpu_time.load(), last_checkpoint_cpu_time.load());
    if (want_network) b.add("<want_network>1</want_network>\n");
    double fd = fraction_done;
    if (fd >= 0) {
        double range = aid.fraction_done_end - aid.fraction_done_start;
        b.add("<fraction_done>%e</fraction_done>\n", fd * range + aid.fraction_done_start);
    }
    double sent = bytes_sent, received = bytes_received;
    if (sent != 0) b.add("<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) b.add("<bytes_received>%f</bytes_received>\n", received);
    send_app_status(buf);
}

}  // namespace kalto_rt

int kalto_fraction_done(double x) {
    fraction_done = x;
    return 0;
}

double kalto_get_fraction_done() { return fraction_done; }

int kalto_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return kalto_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int kalto_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fd,
                                int other_pid, double sent, double received) {
    if (standalone || !app_client_shm) return 0;
    char buf[MSG_BUF_SIZE];
    MsgBuilder b(buf, sizeof(buf));
    b.add(
        "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
        "<fraction_done>%e</fraction_done>\n",
        cpu_time, checkpoint_cpu_time, fd);
    if (other_pid) b.add("<other_pid>%d</other_pid>\n", other_pid);
    if (sent != 0) b.add("<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) b.add("<bytes_received>%f</bytes_received>\n", received);
    return send_app_status(buf) ? 0 : ERR_WRITE;
}
