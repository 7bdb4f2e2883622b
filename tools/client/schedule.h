// The control actions the user scheduled with --suspend-at and its siblings,
// handed out once each when their time has come.
#ifndef KALTO_TOOLS_CLIENT_SCHEDULE_H
#define KALTO_TOOLS_CLIENT_SCHEDULE_H

#include <vector>

#include "tools/client/client_options.h"

namespace client {

class Schedule {
  public:
    // Actions in time order; actions given for the same time keep the order
    // of the command line.
    explicit Schedule(const std::vector<ScheduledAction>& actions);

    // Appends to `due` every action not handed out before whose time is at
    // or before `elapsed` (seconds since the application was first
    // started), in time order.
    void take_due(double elapsed, std::vector<ControlAction>& due);

    // True when every action has been handed out.
    bool done() const { return next_ >= actions_.size(); }

  private:
    std::vector<ScheduledAction> actions_;
    size_t next_ = 0;
};

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_SCHEDULE_H
