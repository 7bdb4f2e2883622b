// The queue of status reports in front of the client's channel.

#include "wrapper/reports.h"

#include "api/kalto_api.h"
#include "lib/util.h"
#include "wrapper/supervision.h"

namespace wrapper {

void Reports::send(double cpu, double checkpoint_cpu, double fraction, ReportKind kind) {
    Report r = {cpu, checkpoint_cpu, fraction};
    if (kind == ReportKind::ENDS_TASK) {
        if (line_.size() >= MAX_WAITING) line_.pop_front();
        line_.push_back(r);
        have_latest_ = false;
    } else {
        latest_ = r;
        have_latest_ = true;
    }
    deliver();
}

void Reports::deliver() {
    while (!line_.empty()) {
        const Report& r = line_.front();
        // A non-zero result keeps the report at the front for the next call; returning here also
        // holds latest_ back, so nothing overtakes the line.
        if (kalto_report_app_status(r.cpu, r.checkpoint_cpu, r.fraction) != 0) return;
        line_.pop_front();
    }
    // Reached only once line_ is empty. latest_ is newer than all that stood there, since queuing
    // an ENDS_TASK report clears it.
    if (have_latest_ &&
        kalto_report_app_status(latest_.cpu, latest_.checkpoint_cpu, latest_.fraction) == 0) {
        have_latest_ = false;
    }
}

void Reports::drain(double seconds) {
    double deadline = dtime() + seconds;
    // Delivery comes before the time check, so zero seconds still gives one try, and every wait is
    // followed by another.
    for (deliver(); waiting() && dtime() < deadline; deliver()) wait_for_event(RETRY_PERIOD);
}

}  // namespace wrapper
