#include "tools/client/schedule.h"

#include <algorithm>

namespace client {

SCHEDULE::SCHEDULE(const std::vector<SCHEDULED_ACTION>& actions) : actions_(actions) {
    std::stable_sort(
        actions_.begin(), actions_.end(),
        [](const SCHEDULED_ACTION& a, const SCHEDULED_ACTION& b) { return a.at < b.at; });
}

void SCHEDULE::take_due(double elapsed, std::vector<CONTROL_ACTION>& due) {
    while (next_ < actions_.size() && actions_[next_].at <= elapsed) {
        due.push_back(actions_[next_].action);
        ++next_;
    }
}

}  // namespace client
