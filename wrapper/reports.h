// The status reports on their way to the client.
//
// The channel holds one report, and the client takes it when it looks; a
// report sent while the last one is still there would be lost. Tasks follow
// each other at once, so the report that ends a task (its checkpoint
// figures) waits in line instead, and the once-a-second report keeps only
// its latest figures; both go out, in order, as soon as the channel is free.
//
// Threads: the main thread only.

#ifndef KALTO_WRAPPER_REPORTS_H
#define KALTO_WRAPPER_REPORTS_H

#include <cstddef>
#include <deque>

namespace wrapper {

// How a report queues behind those still waiting.
enum class ReportKind {
    ONCE_A_SECOND,  // replaces the previous once-a-second report still waiting
    ENDS_TASK,      // kept in line: a task's last figures must reach the client
};

class Reports {
  public:
    // Queues a report of the job's CPU seconds, its CPU seconds at the last
    // checkpoint and its fraction done, as `kind` says. Sends at once when
    // the channel is free. An ENDS_TASK report drops a ONCE_A_SECOND one
    // still waiting (it is older, and would make the figures go back); at
    // most MAX_WAITING of them wait, the oldest going first.
    void send(double cpu, double checkpoint_cpu, double fraction, ReportKind kind);

    // Hands the next waiting reports to the channel while it is free.
    void deliver();

    // True while a report waits for the channel.
    bool waiting() const { return !line_.empty() || have_latest_; }

    // Delivers what waits, for at most `seconds`, sleeping in
    // wait_for_event between tries.
    void drain(double seconds);

    // How soon a waiting report is offered again.
    static constexpr double RETRY_PERIOD = 0.02;

  private:
    struct Report {
        double cpu, checkpoint_cpu, fraction;
    };
    // A client that stopped reading must not make us grow.
    static constexpr size_t MAX_WAITING = 256;
    std::deque<Report> line_;
    Report latest_ = {};
    bool have_latest_ = false;
};

}  // namespace wrapper

#endif  // KALTO_WRAPPER_REPORTS_H
