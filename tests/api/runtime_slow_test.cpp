// Runtime scenarios that need the real constants: the 30 s heartbeat limit
// and the 35 s lock retry. Each test runs its scenarios side by side.

#include <gtest/gtest.h>

#include "tests/api/runtime_client_fixture.h"

using namespace runtime_test;

namespace {

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

const char kNoHeartbeat[] = " No heartbeat from client for 30 sec - exiting\n";

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(RuntimeSlowTest, HeartbeatLoss) {
    // Recording only, no heartbeat; acting, no heartbeat; recording with a
    // heartbeat every 5 s. None of them names the client's process.
    ClientSlot record, act, fed;
    SHM_CHANNELS* fed_ch = nullptr;
    for (ClientSlot* s : {&record, &act, &fed}) {
        SHM_CHANNELS* ch = s->create_channels(s == &act ? Transport::MMAP : Transport::SYSV);
        ASSERT_NE(ch, nullptr);
        if (s == &fed) fed_ch = ch;
        s->write_init_data("", false);
    }
    double t0 = dtime();
    record.start({"wrapper", "watch:50"});
    act.start({"init", "-send_status_reports", "watch:50"});
    fed.start({"wrapper", "watch:50"});

    double lost_at = 0, act_ended_at = 0, last_beat = 0;
    int act_status = -1;
    while (dtime() - t0 < 40) {
        double now = dtime();
        if (now - last_beat >= 5 && fed_ch->heartbeat.send_msg("<heartbeat/>")) last_beat = now;
        if (!lost_at && record.status()["heartbeat_lost"] == "1") lost_at = now - t0;
        if (!act_ended_at && !act.running()) {
            act_ended_at = now - t0;
            act_status = act.wait_exit(0);
        }
        if (lost_at && act_ended_at && now - t0 > 36) break;
        usleep(50000);
    }
    EXPECT_GT(lost_at, 29);
    EXPECT_LT(lost_at, 34);
    EXPECT_TRUE(record.running()) << "recording only must not end the program";
    // Told once, though the client stays silent for the rest of the run.
    EXPECT_EQ(count_of(record.read_file("stderr.txt"), kNoHeartbeat), 1u);

    EXPECT_GT(act_ended_at, 29);
    EXPECT_LT(act_ended_at, 34);
    EXPECT_TRUE(exited_with(act_status, 0));
    EXPECT_TRUE(contains(act.read_file("stderr.txt"), kNoHeartbeat));
    EXPECT_FALSE(act.exists("kalto_finish_called"));

    EXPECT_EQ(fed.status()["heartbeat_lost"], "0");
    EXPECT_TRUE(fed.running());
    EXPECT_FALSE(contains(fed.read_file("stderr.txt"), kNoHeartbeat));
}

// A program suspended in the middle of a line on standard error still ends
// when the client's heartbeat stops: the timer thread's own line must not
// wait for the stream the parked main thread holds.
TEST(RuntimeSlowTest, HeartbeatLossWhileTheStderrStreamIsHeld) {
    ClientSlot slot;
    // No client process named: only the heartbeat tells the client is there.
    SHM_CHANNELS* ch = slot.create_channels(Transport::SYSV);
    ASSERT_NE(ch, nullptr);
    slot.write_init_data("", false);
    slot.start({"init", "stderr_locked:120"});
    usleep(500000);
    ASSERT_TRUE(
        ClientSlot::wait_for([&] { return ch->control_request.send_msg("<suspend/>"); }, 3));
    double t0 = dtime();
    int st = slot.wait_exit(45);
    EXPECT_TRUE(exited_with(st, 0)) << st;
    EXPECT_LT(dtime() - t0, 40);
    EXPECT_TRUE(contains(slot.read_file("stderr.txt"), kNoHeartbeat));
}

TEST(RuntimeSlowTest, SecondProgramInLockedSlot) {
    // In `stuck` the first program holds the lock beyond the retry; in
    // `freed` it finishes during the second program's wait.
    ClientSlot stuck, freed;
    ClientSlot stuck2(ClientSlot::SameSlot{}, stuck), freed2(ClientSlot::SameSlot{}, freed);
    stuck.start({"wrapper", "sleep:45", "finish:0"});
    freed.start({"wrapper", "sleep:8", "finish:0"});
    ASSERT_TRUE(ClientSlot::wait_for(
        [&] { return stuck.exists("kalto_lockfile") && freed.exists("kalto_lockfile"); }, 10));
    usleep(500000);
    double t0 = dtime();
    stuck2.start({"wrapper", "finish:0"}, "second_out.txt");
    freed2.start({"wrapper", "finish:0"}, "second_out.txt");

    int st = stuck2.wait_exit(45);
    double waited = dtime() - t0;
    EXPECT_TRUE(exited_with(st, 0)) << st;
    EXPECT_GT(waited, 34);
    EXPECT_EQ(stuck.read_file("kalto_temporary_exit"), "600\nWaiting to acquire lock\n");
    std::string err = stuck.read_file("stderr.txt");
    EXPECT_TRUE(contains(err, " Can't acquire lockfile (-154) - waiting 35s\n")) << err;
    EXPECT_TRUE(contains(err, " Can't acquire lockfile (-154) - exiting\n")) << err;
    // The lock of the first program is left alone.
    EXPECT_TRUE(stuck.running());
    EXPECT_TRUE(stuck.exists("kalto_lockfile"));
    EXPECT_FALSE(stuck.exists("kalto_finish_called"));

    // The second try succeeds once the first program has gone.
    EXPECT_TRUE(exited_with(freed.wait_exit(10), 0));
    EXPECT_TRUE(exited_with(freed2.wait_exit(10), 0));
    std::string ferr = freed.read_file("stderr.txt");
    EXPECT_TRUE(contains(ferr, " Can't acquire lockfile (-154) - waiting 35s\n"));
    EXPECT_FALSE(contains(ferr, " - exiting\n"));
    EXPECT_FALSE(freed.exists("kalto_temporary_exit"));
    EXPECT_TRUE(contains(freed.read_file("second_out.txt"), "init=0\n"));
    EXPECT_TRUE(freed.exists("kalto_finish_called"));
}

}  // namespace

namespace {

// The monitor checks the client's process every ten seconds: once the
// client is gone it ends the worker and exits 0.
TEST(RuntimeSlowTest, MonitorEndsWhenTheClientDies) {
    pid_t client = fork();
    if (client == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(client, 0);
    ClientSlot slot;
    ASSERT_NE(slot.create_channels(Transport::SYSV), nullptr);
    slot.write_init_data("<client_pid>" + std::to_string(client) + "</client_pid>\n", false);
    slot.start({"parallel", "watch:60", "finish:3"});
    ASSERT_TRUE(ClientSlot::wait_for([&] { return slot.counter_value() > 2; }, 10));
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    EXPECT_TRUE(exited_with(slot.wait_exit(25), 0));
    long counter = slot.counter_value();
    usleep(500000);
    EXPECT_EQ(slot.counter_value(), counter) << "worker outlived the monitor";
    EXPECT_FALSE(slot.exists("kalto_finish_called"));
}

}  // namespace
