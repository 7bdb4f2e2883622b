// The program's network needs: asking for the network, learning that it is
// there, and the byte counts it reports.

#include "api/kalto_api.h"
#include "api/runtime_state.h"

namespace kalto_rt {

std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::atomic<bool> want_network{false};
std::atomic<bool> have_network{false};

}  // namespace kalto_rt

using namespace kalto_rt;

void kalto_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}

void kalto_need_network() {
    want_network = true;
    have_network = true;
}

int kalto_network_poll() { return have_network ? 1 : 0; }

void kalto_network_done() { want_network = false; }
