/*
 * Sorts its own copy of the actions by time and walks it with an index that only moves forward, so
 * each call resumes where the last stopped.
 */
#include "tools/client/schedule.h"

#include <algorithm>

namespace client {

Schedule::Schedule(const std::vector<ScheduledAction>& actions) : actions_(actions) {
    std::stable_sort(
        actions_.begin(), actions_.end(),
        [](const ScheduledAction& a, const ScheduledAction& b) { return a.at < b.at; });
}

void Schedule::take_due(double elapsed, std::vector<ControlAction>& due) {
    // With times 5, 5 and 9, a call at 6 hands out two actions.
    while (next_ < actions_.size() && actions_[next_].at <= elapsed) {
        due.push_back(actions_[next_].action);
        ++next_;
    }
}

}  // namespace client
