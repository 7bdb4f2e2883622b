// kalto_client stops sending heartbeats; the real kalto_wrapper must notice
// within its 30 s limit, end its task and exit.

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/app_init_data.h"
#include "lib/filesys.h"
#include "tests/client/client_test_util.h"

using namespace client_test;

namespace {

TEST(ClientE2ESlow, HeartbeatLossEndsTheWrapper) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    make_job(job,
             "<task><application>it_task</application>"
             "<command_line>--pidfile task.pid --sleep 120</command_line></task>\n");
    ClientProcess p(
        {"--slot", slot, "--project-dir", tmp / "project", "--stop-heartbeat-at", "1", job},
        tmp.path());
    ASSERT_EQ(p.wait(90), 3) << p.out() << p.err();  // resumable
    // 30 s without a heartbeat, checked once a second, plus the task's end.
    EXPECT_GT(p.seconds(), 29);
    EXPECT_LT(p.seconds(), 60);
    std::string out = p.out();
    EXPECT_NE(out.find("stopped sending heartbeats (scheduled)"), std::string::npos) << out;
    EXPECT_NE(out.find("exit status 0: ended after losing the client's heartbeat"),
              std::string::npos)
        << out;
    EXPECT_NE(
        read_file(slot + "/stderr.txt").find(" No heartbeat from client for 30 sec - exiting"),
        std::string::npos);
    // Without a client process id the application had only heartbeats to go by.
    FILE* f = fopen((slot + "/init_data.xml").c_str(), "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA aid;
    aid.clear();
    EXPECT_EQ(parse_init_data_file(f, aid), 0);
    fclose(f);
    EXPECT_EQ(aid.client_pid, 0);
    int pid = atoi(read_file(slot + "/task.pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_alive(pid));
}

// Another program holds the slot's lock: the application waits its 35 s
// for it, then asks for a restart later with a temporary exit, and the
// client reports that (here it is told not to restart).
// A slot whose lock another process holds is refused before the
// application is started: it would only wait out the runtime's lock retry
// and ask to be started again later.
TEST(ClientE2ESlow, LockedSlotIsRefusedWithoutTheLockWait) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    std::filesystem::create_directories(job);
    std::filesystem::create_directories(slot);
    FILE_LOCK holder;
    ASSERT_EQ(holder.lock((slot + "/kalto_lockfile").c_str()), 0);
    ClientProcess p({"--slot", slot, "--project-dir", tmp / "project", "--app", bin("native_app"),
                     "--max-restarts", "0", job, "--", "--steps", "2"},
                    tmp.path());
    ASSERT_EQ(p.wait(120), 2) << p.out() << p.err();
    EXPECT_LT(p.seconds(), 10);
    EXPECT_NE(p.err().find("is in use"), std::string::npos) << p.err();
    EXPECT_FALSE(std::filesystem::exists(slot + "/native_app_state.txt"));  // never started
    EXPECT_FALSE(std::filesystem::exists(slot + "/kalto_temporary_exit"));
}

}  // namespace
