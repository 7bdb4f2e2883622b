// A stand-in client in a process of its own, so that a test can make the
// client vanish by killing it. Usage: fault_peer MAPPED_FILE [--no-heartbeat]
// Attaches the channel block in MAPPED_FILE, sends "<heartbeat/>" every
// second (unless told not to), reads and drops the status reports, and
// writes "ready" to standard output once attached. Runs until killed (an
// hour at most).

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/app_ipc.h"
#include "api/shmem.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: fault_peer MAPPED_FILE [--no-heartbeat]\n");
        return 2;
    }
    bool heartbeat = !(argc > 2 && !strcmp(argv[2], "--no-heartbeat"));
    void* p = nullptr;
    size_t size = 0;
    if (attach_shmem_mmap(argv[1], &p, &size) != 0 || size < SHM_CHANNELS_SIZE) {
        fprintf(stderr, "fault_peer: can't attach %s\n", argv[1]);
        return 1;
    }
    SHM_CHANNELS* ch = static_cast<SHM_CHANNELS*>(p);
    printf("ready\n");
    fflush(stdout);
    char buf[MSG_CHANNEL_MAX_TEXT + 1];
    for (int tick = 0; tick < 36000; ++tick) {
        if (heartbeat && tick % 10 == 0) ch->heartbeat.send_msg("<heartbeat/>");
        ch->app_status.get_msg(buf);
        struct timespec ts = {0, 100000000};
        nanosleep(&ts, nullptr);
    }
    return 0;
}
