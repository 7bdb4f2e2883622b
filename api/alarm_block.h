// Holding back the runtime's SIGALRM on the calling thread.
//
// The SIGALRM handler may park the main thread for as long as the job is
// suspended. A lock that the timer thread also takes must therefore never be
// held by a thread the handler can park: the timer thread would wait on it
// for ever and never read the message that ends the suspension. Code that
// takes such a lock outside the timer thread holds an `AlarmBlock` around
// it; a SIGALRM that comes meanwhile stays pending and is handled, lock
// released, when the block ends. On the timer thread (which always blocks
// SIGALRM) it changes nothing. When the runtime acts on none of the
// client's requests itself (act_on_control_msgs off, as in the wrapper),
// the handler never parks nor ends anything, so there is nothing to hold
// back and the block makes no system call.

#ifndef KALTO_API_ALARM_BLOCK_H
#define KALTO_API_ALARM_BLOCK_H

#include <signal.h>

#include "api/runtime_state.h"

class AlarmBlock {
  public:
    AlarmBlock() : active_(kalto_rt::options.act_on_control_msgs != 0) {
        if (!active_) return;
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &saved_);
    }
    ~AlarmBlock() {
        if (active_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    AlarmBlock(const AlarmBlock&) = delete;
    AlarmBlock& operator=(const AlarmBlock&) = delete;

  private:
    bool active_;
    sigset_t saved_;
};

#endif  // KALTO_API_ALARM_BLOCK_H
