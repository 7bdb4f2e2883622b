// The runtime's start-up, exit, timer thread and control messages. The
// in-process tests drive the timer state directly; the others play the
// client for the test application in a temporary slot.

#include <errno.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "api/app_init_data.h"
#include "api/kalto_api.h"
#include "api/runtime_state.h"
#include "tests/api/runtime_client_fixture.h"

using namespace runtime_test;
using kalto_rt::aid;

namespace {

// ---- In-process: checkpoint protocol and timer state ---------------------------

class RuntimeCheckpointTest : public ::testing::Test {
  protected:
    // The timer state lives in globals that every test of the process shares, so each test starts
    // from no open section, no pending checkpoint and no application minimum. The two init data
    // fields are saved because these tests overwrite them.
    void SetUp() override {
        saved_period_ = aid.checkpoint_period;
        saved_wu_ = aid.wu_cpu_time;
        kalto_rt::in_critical_section = 0;
        kalto_rt::ready_to_checkpoint = false;
        kalto_rt::app_min_checkpoint_period = 0;
    }
    void TearDown() override {
        aid.checkpoint_period = saved_period_;
        aid.wu_cpu_time = saved_wu_;
        kalto_rt::in_critical_section = 0;
        kalto_rt::ready_to_checkpoint = false;
        kalto_rt::app_min_checkpoint_period = 0;
    }
    double saved_period_ = 0, saved_wu_ = 0;
};

TEST_F(RuntimeCheckpointTest, IntervalFromInitDataAndMinimum) {
    const double inf = std::numeric_limits<double>::infinity();
    // The period is cut to whole seconds first, so 60.9 gives 60, and 0.5 becomes 0 and falls back
    // to the default of 300 just as 0, negative values and NaN do. The larger of period and
    // application minimum wins: 60 with a minimum of 120 gives 120, while 600 with the same
    // minimum stays 600. Values too large for an int, infinity included, end at INT_MAX.
    struct {
        double period;
        int min;
        int expected;
    } cases[] = {
        {0, 0, 300},  {60, 0, 60},   {60.9, 0, 60},       {60, 120, 120},    {600, 120, 600},
        {-5, 0, 300}, {NAN, 0, 300}, {1e300, 0, INT_MAX}, {inf, 0, INT_MAX}, {0.5, 0, 300},
    };
    for (auto& c : cases) {
        aid.checkpoint_period = c.period;
        kalto_rt::app_min_checkpoint_period = c.min;
        EXPECT_EQ(kalto_rt::checkpoint_interval(), c.expected)
            << "period " << c.period << " min " << c.min;
    }
}

TEST_F(RuntimeCheckpointTest, TimeToCheckpointOpensOneSectionPerCall) {
    // With no checkpoint due the call answers 0 and must not open a section, since the application
    // then has no reason to close one.
    EXPECT_EQ(kalto_time_to_checkpoint(), 0);
    EXPECT_EQ(kalto_rt::in_critical_section.load(), 0);

    kalto_rt::ready_to_checkpoint = true;
    // An answer of 1 opens a critical section and leaves the ready flag set. Asking twice
    // therefore nests two sections, and each needs its own close.
    EXPECT_EQ(kalto_time_to_checkpoint(), 1);
    EXPECT_EQ(kalto_time_to_checkpoint(), 1);
    EXPECT_EQ(kalto_rt::in_critical_section.load(), 2);

    // A period of 0 makes the restarted countdown the default of 300, whatever the init data held
    // before. The CPU time of 100 stands for work done in earlier runs, on which this run's own
    // time is added.
    aid.checkpoint_period = 0;
    aid.wu_cpu_time = 100;
    // Completing a checkpoint closes one of the two open sections, clears the ready flag, restarts
    // the countdown and records the CPU time. That is why the next question gets 0 and the count
    // stays at 1 instead of rising again.
    kalto_checkpoint_completed();
    EXPECT_EQ(kalto_time_to_checkpoint(), 0);
    EXPECT_EQ(kalto_rt::in_critical_section.load(), 1);
    EXPECT_EQ(kalto_rt::time_until_checkpoint.load(), 300);
    double cpu = 0;
    kalto_wu_cpu_time(cpu);
    EXPECT_GE(cpu, 100);
    // Exact comparison of doubles is right here: the application is handed the very value stored
    // at the checkpoint, not a newly measured one.
    EXPECT_EQ(kalto_rt::last_checkpoint_cpu_time.load(), cpu);
}

TEST_F(RuntimeCheckpointTest, CriticalSectionCountNeverBelowZero) {
    // An end without a begin must leave the count at 0. Were it to drop to -1, the next begin
    // would only bring it back to 0 and that section would count as closed while the application
    // is still inside it.
    kalto_end_critical_section();
    EXPECT_EQ(kalto_rt::in_critical_section.load(), 0);
    // Completing a checkpoint also closes a section, so it needs the same lower bound when the
    // application calls it without having been told to checkpoint.
    kalto_checkpoint_completed();
    EXPECT_EQ(kalto_rt::in_critical_section.load(), 0);
    kalto_begin_critical_section();
    kalto_begin_critical_section();
    kalto_end_critical_section();
    EXPECT_EQ(kalto_rt::in_critical_section.load(), 1);
}

TEST_F(RuntimeCheckpointTest, MinimumPeriodOnlyRaisesTheCountdown) {
    // A countdown of 100 is below the new minimum and is lifted to 600. One of 700 already
    // satisfies the minimum and is left alone, so setting the minimum never brings a checkpoint
    // forward.
    kalto_rt::time_until_checkpoint = 100;
    kalto_set_min_checkpoint_period(600);
    EXPECT_EQ(kalto_rt::time_until_checkpoint.load(), 600);
    kalto_rt::time_until_checkpoint = 700;
    kalto_set_min_checkpoint_period(600);
    EXPECT_EQ(kalto_rt::time_until_checkpoint.load(), 700);
}

// ---- In-process: heartbeat messages and the client's death -----------------------

class RuntimeHeartbeatTest : public ::testing::Test {
  protected:
    // Points the runtime at a channel block inside the fixture, so messages can be handled without
    // a client or real shared memory. The block is zeroed because a channel counts as empty when
    // its first byte is 0. With the tick count at 0 and the deadline at 300, the client starts out
    // alive.
    void SetUp() override {
        memset(&block_, 0, sizeof(block_));
        holder_.segment = &block_;
        saved_shm_ = kalto_rt::app_client_shm;
        kalto_rt::app_client_shm = &holder_;
        saved_pid_ = aid.client_pid;
        kalto_rt::kalto_status.wss = 0;
        kalto_rt::kalto_status.max_wss = 0;
        kalto_rt::kalto_status.suspend_network = 0;
        kalto_rt::interrupt_count = 0;
        kalto_rt::heartbeat_giveup_count = 300;
    }
    // The global pointer has to be put back before the fixture goes away, as it refers to members
    // of this object. The report test further down also relies on finding it null.
    void TearDown() override {
        kalto_rt::app_client_shm = saved_shm_;
        aid.client_pid = saved_pid_;
        kalto_rt::kalto_status.wss = 0;
        kalto_rt::kalto_status.max_wss = 0;
        kalto_rt::kalto_status.suspend_network = 0;
        kalto_rt::interrupt_count = 0;
    }
    // Puts one heartbeat message in the channel and has it handled at once on this thread, so the
    // caller can check the results without waiting. Sending needs an empty channel, which the last
    // check guarantees for the following call. A failed assertion leaves only this helper, not the
    // calling test.
    void deliver(const char* msg) {
        ASSERT_TRUE(block_.heartbeat.send_msg(msg));
        kalto_rt::handle_heartbeat_msg();
        ASSERT_FALSE(block_.heartbeat.buf[0]) << "message not taken";
    }
    SHM_CHANNELS block_;
    APP_CLIENT_SHM holder_;
    APP_CLIENT_SHM* saved_shm_ = nullptr;
    int saved_pid_ = 0;
};

TEST_F(RuntimeHeartbeatTest, FiguresAndNetworkSuspension) {
    deliver("<heartbeat/><wss>1.5e6</wss><max_wss>2e9</max_wss><suspend_network/>");
    EXPECT_EQ(kalto_rt::kalto_status.wss.load(), 1.5e6);
    EXPECT_EQ(kalto_rt::kalto_status.max_wss.load(), 2e9);
    EXPECT_EQ(kalto_rt::kalto_status.suspend_network.load(), 1);

    // Values that are no finite number leave the old ones; a message
    // without suspend_network clears it.
    const char* bad[] = {"<wss>abc</wss><max_wss>nan</max_wss>", "<wss>1e999</wss><max_wss>inf",
                         "<wss>", "<max_wss>-", "<wss></wss><max_wss>   </max_wss>"};
    // Each text fails in its own way: letters, NaN, an overflow to infinity (1e999), a tag at the
    // very end of the message, a lone minus sign, and empty or blank content. The network flag is
    // set to 1 before each one so that its clearing is visible every time.
    for (const char* m : bad) {
        kalto_rt::kalto_status.suspend_network = 1;
        deliver(m);
        EXPECT_EQ(kalto_rt::kalto_status.wss.load(), 1.5e6) << m;
        EXPECT_EQ(kalto_rt::kalto_status.max_wss.load(), 2e9) << m;
        EXPECT_EQ(kalto_rt::kalto_status.suspend_network.load(), 0) << m;
    }
    // Any nonzero value is stored as 1, so 3 and the bare tag mean the same, while an explicit 0
    // clears the flag even though the tag is present.
    deliver("<suspend_network>3</suspend_network>");
    EXPECT_EQ(kalto_rt::kalto_status.suspend_network.load(), 1);
    deliver("<suspend_network>0</suspend_network>");
    EXPECT_EQ(kalto_rt::kalto_status.suspend_network.load(), 0);

    // A message filling the whole channel, ending in a bare tag.
    std::string big(1022 - 5, 'x');
    // 1017 filler characters and the 5 of the tag make 1022. The value would begin exactly at the
    // terminating null, so the parser must find nothing there and keep the old figure instead of
    // reading on past the text.
    big += "<wss>";
    deliver(big.c_str());
    EXPECT_EQ(kalto_rt::kalto_status.wss.load(), 1.5e6);
}

TEST_F(RuntimeHeartbeatTest, ClientDeadByHeartbeatDeadline) {
    // Without a process id only the heartbeat deadline decides. The comparison is strict: at tick
    // 300 with a deadline of 300 the client still counts as alive, and at 301 it is dead.
    aid.client_pid = 0;
    kalto_rt::interrupt_count = 300;
    EXPECT_FALSE(kalto_rt::client_dead());
    kalto_rt::interrupt_count = 301;
    EXPECT_TRUE(kalto_rt::client_dead());
    // A heartbeat moves the deadline to 300 ticks after the current one, here 301 + 300 = 601,
    // which brings the client back to life.
    deliver("<heartbeat/>");
    EXPECT_EQ(kalto_rt::heartbeat_giveup_count.load(), 601);
    EXPECT_FALSE(kalto_rt::client_dead());
    // A message without the heartbeat tag does not move the deadline.
    kalto_rt::interrupt_count = 500;
    // Had this message counted as a heartbeat, the deadline would now be 500 + 300 = 800.
    deliver("<wss>5</wss>");
    EXPECT_EQ(kalto_rt::heartbeat_giveup_count.load(), 601);
}

TEST_F(RuntimeHeartbeatTest, ClientDeadByProcessCheck) {
    // A process that has ended (and been reaped) is gone.
    pid_t gone = fork();
    // The child leaves by _exit so that it runs none of the test program's exit handlers and does
    // not flush its copies of the output buffers.
    if (gone == 0) _exit(0);
    // Without reaping, the child would remain as a zombie, whose process id still exists for a
    // signal check.
    waitpid(gone, nullptr, 0);

    // The tick has to be a multiple of 100 for the process check to take place. Being past the
    // deadline of 300 also shows that a living process outweighs missing heartbeats.
    kalto_rt::interrupt_count = 1000;  // far past the heartbeat deadline
    aid.client_pid = getppid();        // alive, and not our child
    EXPECT_FALSE(kalto_rt::client_dead());
    // A refusal to signal the process still proves that it exists, so only the answer that there
    // is no such process may count as death.
    aid.client_pid = 1;  // alive, not ours to signal (EPERM unless root)
    EXPECT_FALSE(kalto_rt::client_dead());
    aid.client_pid = gone;
    EXPECT_TRUE(kalto_rt::client_dead());
    // Between two process checks the answer is false even for a process that is gone and with the
    // heartbeat deadline long past. A dead client is thus noticed at the next multiple of 100.
    kalto_rt::interrupt_count = 1001;  // checked every 100 ticks only
    EXPECT_FALSE(kalto_rt::client_dead());

    // An id that names no single process falls back to the heartbeat.
    aid.client_pid = -1;
    // The tick is still 1001, past the deadline of 300, so the fallback says dead. At tick 100
    // below it says alive, although a usable id would have been checked at that very tick.
    EXPECT_TRUE(kalto_rt::client_dead());
    kalto_rt::interrupt_count = 100;
    EXPECT_FALSE(kalto_rt::client_dead());
}

TEST(RuntimeReportTest, StandaloneOrUnattachedSendsNothing) {
    // The test depends on no channel block being attached, which holds because the heartbeat
    // fixture restores the pointer. A report is then dropped and still returns 0, so an
    // application need not treat running alone as an error.
    ASSERT_EQ(kalto_rt::app_client_shm, nullptr);
    EXPECT_EQ(kalto_report_app_status(1, 2, 0.5), 0);
}

// ---- Playing the client ----------------------------------------------------------------

std::string helper_path() { return std::string(KALTO_HELPER_DIR) + "/api_test_app"; }

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// Sends `msg` on a client-to-program channel and waits until it is taken.
void deliver(MSG_CHANNEL& ch, const char* msg) {
    // Sending is tried again for up to 3 seconds, as it fails while an earlier message is still in
    // the channel. An empty channel afterwards shows that the program took the message, not that
    // it has finished acting on it, so callers still sleep or poll for the effect.
    ASSERT_TRUE(ClientSlot::wait_for([&] { return ch.send_msg(msg); }, 3));
    ASSERT_TRUE(ClientSlot::wait_for([&] { return ch.buf[0] == 0; }, 3)) << msg;
}

// Tells whether the application's main loop advances, by comparing its counter before and after a
// pause of `over` seconds. It takes the whole pause whatever the answer, so time limits around it
// must allow for that.
bool counter_grows(ClientSlot& slot, double over) {
    long c0 = slot.counter_value();
    usleep(static_cast<useconds_t>(over * 1e6));
    return slot.counter_value() > c0;
}

TEST(RuntimeStartupTest, StandaloneWithoutInitData) {
    // The marker file is expected only for a finish with status 0 in the first setup. A nonzero
    // status leaves it out, and so does the same finish run with -is_main_program.
    struct {
        std::vector<std::string> args;
        int status;
        bool marker;
    } cases[] = {
        {{"wrapper", "standalone", "finish:0"}, 0, true},
        {{"wrapper", "finish:3"}, 3, false},
        {{"wrapper", "-is_main_program", "finish:0"}, 0, false},
    };
    // Side by side: each case waits 2 s in kalto_finish.
    ClientSlot slots[3];
    // All three are started before any is waited for, so their 2 second waits overlap.
    for (int i = 0; i < 3; i++) slots[i].start(cases[i].args);
    for (int i = 0; i < 3; i++) {
        auto& c = cases[i];
        ClientSlot& slot = slots[i];
        int st = slot.wait_exit(20);
        EXPECT_TRUE(exited_with(st, c.status)) << c.args.back() << " status " << st;
        EXPECT_EQ(slot.exists("kalto_finish_called"), c.marker) << c.args.back();
        EXPECT_FALSE(slot.exists("kalto_lockfile"));
        std::string err = slot.read_file("stderr.txt");
        EXPECT_TRUE(contains(err, "Can't open init data file - running in standalone mode\n"));
        EXPECT_TRUE(contains(err, "called kalto_finish\n"));
        // Only the first case has the action that prints the standalone flag. The others show
        // standalone mode through the message on stderr alone.
        if (c.args[1] == "standalone") {
            EXPECT_TRUE(contains(slot.read_file("app_out.txt"), "standalone=1\n"));
        }
    }
}

TEST(RuntimeStartupTest, UnusableMappedFileGivesStandalone) {
    // No mapped file at all, and one too short to hold the channels.
    const int sizes[] = {-1, 100};
    ClientSlot slots[2];
    for (int i = 0; i < 2; i++) {
        slots[i].write_file("init_data.xml",
                            "<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n");
        if (sizes[i] > 0) slots[i].write_file("kalto_mmap_file", std::string(sizes[i], '\1'));
        slots[i].start({"wrapper", "standalone", "finish:0"});
    }
    for (int i = 0; i < 2; i++) {
        ClientSlot& slot = slots[i];
        EXPECT_TRUE(exited_with(slot.wait_exit(20), 0)) << sizes[i];
        EXPECT_TRUE(contains(slot.read_file("stderr.txt"),
                             "Can't set up shared mem: -1. Will run in standalone mode.\n"))
            << sizes[i];
        EXPECT_TRUE(contains(slot.read_file("app_out.txt"), "standalone=1\n")) << sizes[i];
    }
}

TEST(RuntimeStartupTest, VersionMarkerInExecutable) {
    // The executable is searched as raw bytes. A std::string keeps embedded nulls, so the search
    // covers the whole file, and it fails if the linker has dropped the marker as unreferenced.
    std::ifstream f(helper_path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_TRUE(contains(ss.str(), "API_VERSION_7.1.0"));
}

TEST(RuntimeExitTest, TemporaryExitWritesDelayAndReason) {
    struct {
        const char* action;
        const char* content;
    } cases[] = {
        {"temporary_exit:300", "300\n"},
        {"temporary_exit:300:disk is full", "300\ndisk is full\n"},
    };
    for (auto& c : cases) {
        ClientSlot slot;
        // The sleep must never be reached, because the temporary exit ends the process. If the
        // call returned, the application would outlast the 20 second wait and the exit check would
        // fail.
        slot.start({"wrapper", c.action, "sleep:30"});
        EXPECT_TRUE(exited_with(slot.wait_exit(20), 0)) << c.action;
        // The first line is the delay in seconds. The reason follows on a line of its own, and
        // without a reason no empty second line is written.
        EXPECT_EQ(slot.read_file("kalto_temporary_exit"), c.content);
        EXPECT_FALSE(slot.exists("kalto_lockfile"));
        EXPECT_FALSE(slot.exists("kalto_finish_called"));
    }
}

// The end a timer callback forces while the main thread is stuck inside a
// stream call: it must not wait for that stream.
TEST(RuntimeExitDeathTest, ExitOffTheMainThreadDoesNotWaitForHeldStreams) {
    // The threadsafe style runs the statement in a newly started test process, which suits a
    // statement that creates a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The main thread holds the lock of stdout with unwritten text in its buffer, then waits in
    // join. An ordinary exit from the other thread would try to flush that stream and block on the
    // lock, so both threads would wait forever. Status 7 can only come from an exit that skips the
    // flush.
    EXPECT_EXIT(
        {
            alarm(10);  // a hang ends with SIGALRM, not with the status
            fputs("buffered", stdout);
            flockfile(stdout);
            std::thread other([] { kalto_exit_off_main_thread(7); });
            other.join();
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(RuntimeExitTest, FatalSignalGivesReportAndStatus193) {
    // A stack overflow too: the handler has a stack of its own.
    for (const char* action : {"segv", "overflow"}) {
        SCOPED_TRACE(action);
        ClientSlot slot;
        slot.allow_unsafe_calls_in_crash_handler();
        slot.start({"wrapper", action});
        // The handler turns the signal into a regular exit with status 193, so the client sees an
        // exit code and not a death by signal.
        EXPECT_TRUE(exited_with(slot.wait_exit(20), 193));
        std::string err = slot.read_file("stderr.txt");
        // Running off the end of the stack also arrives as SIGSEGV, so both actions must give the
        // same report.
        EXPECT_TRUE(contains(err, "SIGSEGV: segmentation violation\n")) << err;
        EXPECT_TRUE(contains(err, "built using KALTO library version 7.1.0\n"));
        EXPECT_TRUE(contains(err, "\nExiting...\n"));
    }
}

// ---- Status reports, over both transports ------------------------------------------

class RuntimeReportTransportTest : public ::testing::TestWithParam<Transport> {};

TEST_P(RuntimeReportTransportTest, TimerReportMapsFractionOntoRange) {
    ClientSlot slot;
    // The channels and the init data must exist before the start, because the application attaches
    // to them while it initialises.
    SHM_CHANNELS* ch = slot.create_channels(GetParam());
    ASSERT_NE(ch, nullptr);
    // The application's own fraction is mapped onto the range given here: 0.5 + 0.5 * (0.75 - 0.5)
    // = 0.625, which is the 6.250000e-01 expected below. The 10 seconds of earlier CPU time are
    // the base for both time figures.
    slot.write_init_data(
        "<fraction_done_start>0.5</fraction_done_start>\n"
        "<fraction_done_end>0.75</fraction_done_end>\n<wu_cpu_time>10</wu_cpu_time>\n");
    slot.start({"init", "fraction:0.5", "sleep:2", "finish:0"});

    std::string msg;
    // Reports sent before the application has set a fraction lack that tag, so they are read and
    // thrown away until one carries it.
    ASSERT_TRUE(ClientSlot::wait_for(
        [&] {
            msg = ClientSlot::next_msg(ch->app_status, 0.5);
            return contains(msg, "<fraction_done>");
        },
        6));
    // The current time may be anything from 10 to just under 20 seconds, as this run adds a little
    // of its own. The checkpoint time is exactly 10 because no checkpoint has been made. The whole
    // message must match, so an additional field would fail the test.
    std::regex form(
        "<current_cpu_time>1\\.[0-9]{6}e\\+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1\\.000000e\\+01</checkpoint_cpu_time>\n"
        "<fraction_done>6\\.250000e-01</fraction_done>\n");
    EXPECT_TRUE(std::regex_match(msg, form)) << msg;
    EXPECT_TRUE(exited_with(slot.wait_exit(15), 0));
    EXPECT_TRUE(slot.exists("kalto_finish_called"));
}

TEST_P(RuntimeReportTransportTest, ApplicationReportSentAsGiven) {
    ClientSlot slot;
    SHM_CHANNELS* ch = slot.create_channels(GetParam());
    ASSERT_NE(ch, nullptr);
    // The range is set only to show that it is not applied: the application's 0.5 must arrive as
    // 0.5, not as 0.625.
    slot.write_init_data(
        "<fraction_done_start>0.5</fraction_done_start>\n"
        "<fraction_done_end>0.75</fraction_done_end>\n");
    // The second report finds the first still waiting.
    slot.start({"wrapper", "report:1.5,1,0.5", "report:2,1,0.6", "sleep:30"});
    // The channel holds one message, so the second report is refused with -103 for as long as
    // nobody reads the first. The test must not touch the channel before this line appears, or the
    // second report might succeed.
    ASSERT_TRUE(ClientSlot::wait_for(
        [&] { return contains(slot.read_file("app_out.txt"), "report=-103\n"); }, 10));
    EXPECT_EQ(slot.read_file("app_out.txt"), "init=0\nreport=0\nreport=-103\n");
    // The refused report must not have overwritten the waiting one, so the figures are those of
    // the first call.
    EXPECT_EQ(ClientSlot::next_msg(ch->app_status, 1),
              "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>1.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n");
    // The wrapper's settings send no reports of the timer's own.
    EXPECT_EQ(ClientSlot::next_msg(ch->app_status, 1.5), "");
}

// Two threads of the application write to one channel here. Each message read must be complete and
// well formed, which would fail if the two writers could mix their texts.
TEST(RuntimeReportTest, TimerAndApplicationReportsShareTheChannel) {
    ClientSlot slot;
    SHM_CHANNELS* ch =
        slot.start_attached(Transport::MMAP, {"init", "fraction:0.25", "reports:250", "finish:0"});
    ASSERT_NE(ch, nullptr);
    std::regex form(
        "<current_cpu_time>[0-9.e+-]+</current_cpu_time>\n"
        "<checkpoint_cpu_time>[0-9.e+-]+</checkpoint_cpu_time>\n"
        "<fraction_done>[0-9.e+-]+</fraction_done>\n");
    // The stored 0.25 cannot be mistaken for an application report: with 250 reports it would need
    // i = 62.5. Both counts must end above zero to show that neither sender shuts the other out.
    int timer_reports = 0, app_reports = 0;
    double end = dtime() + 20;
    char buf[MSG_CHANNEL_SIZE];
    while (slot.running() && dtime() < end) {
        // The channel is polled every 2 ms, so it is emptied quickly and both senders get many
        // chances to write.
        if (!ch->app_status.get_msg(buf)) {
            usleep(2000);
            continue;
        }
        std::string msg = buf;
        EXPECT_TRUE(std::regex_match(msg, form)) << msg;
        // The timer reports the stored fraction (1 once finishing), the
        // application i / N < 1.
        bool timer = contains(msg, "<fraction_done>2.500000e-01<") ||
                     contains(msg, "<fraction_done>1.000000e+00<");
        (timer ? timer_reports : app_reports)++;
    }
    EXPECT_TRUE(exited_with(slot.wait_exit(5), 0));
    EXPECT_GT(timer_reports, 0);
    // The bound is far below 250 because a report that finds the channel occupied is refused and
    // never seen here.
    EXPECT_GT(app_reports, 10);
}

INSTANTIATE_TEST_SUITE_P(Transports, RuntimeReportTransportTest,
                         ::testing::Values(Transport::SYSV, Transport::MMAP),
                         [](const auto& info) { return transport_name(info.param); });

// ---- Control messages ----------------------------------------------------------------

TEST(RuntimeControlTest, ActingSuspendResumeQuit) {
    ClientSlot slot;
    SHM_CHANNELS* ch =
        slot.start_attached(Transport::SYSV, {"init", "-send_status_reports", "watch:30"});
    ASSERT_NE(ch, nullptr);
    // A few counter steps show that initialisation is over and the main loop is running, so a
    // later standstill can be put down to the suspend.
    ASSERT_TRUE(ClientSlot::wait_for([&] { return slot.counter_value() > 3; }, 10));

    deliver(ch->control_request, "<suspend/>");
    // Taking the message and stopping the main thread are separate steps, so the counter is
    // compared only after a pause.
    usleep(300000);
    EXPECT_FALSE(counter_grows(slot, 1.2)) << "still running while suspended";
    EXPECT_TRUE(slot.running());
    // Read while the job is held, as the base for the comparison after the resume. The job is held
    // for at least 0.3 + 1.2 = 1.5 seconds, more than the 1.0 allowed there.
    double elapsed = atof(slot.status()["elapsed"].c_str());

    deliver(ch->control_request, "<resume/>");
    EXPECT_TRUE(ClientSlot::wait_for([&] { return counter_grows(slot, 0.3); }, 3));
    // Elapsed time did not grow while suspended.
    EXPECT_LT(atof(slot.status()["elapsed"].c_str()) - elapsed, 1.0);

    deliver(ch->control_request, "<quit/>");
    // A quit is a clean stop but not a finished job: status 0 and a released lock, yet no finish
    // marker.
    EXPECT_TRUE(exited_with(slot.wait_exit(3), 0));
    EXPECT_FALSE(slot.exists("kalto_lockfile"));
    EXPECT_FALSE(slot.exists("kalto_finish_called"));
}

TEST(RuntimeControlTest, ActingAbortPrintsBacktraceAndExits194) {
    ClientSlot slot;
    SHM_CHANNELS* ch = slot.start_attached(Transport::MMAP, {"init", "watch:30"});
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ClientSlot::wait_for([&] { return slot.counter_value() > 2; }, 10));
    deliver(ch->control_request, "<abort/>");
    EXPECT_TRUE(exited_with(slot.wait_exit(5), 194));
    // This line belongs to the crash report, which an abort prints when it can be carried out at
    // once. The deferred case below expects it to be missing.
    EXPECT_TRUE(
        contains(slot.read_file("stderr.txt"), "built using KALTO library version 7.1.0\n"));
}

TEST(RuntimeControlTest, ActingQuitWhileSuspendedEnds) {
    ClientSlot slot;
    SHM_CHANNELS* ch = slot.start_attached(Transport::MMAP, {"init", "watch:30"});
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ClientSlot::wait_for([&] { return slot.counter_value() > 2; }, 10));
    deliver(ch->control_request, "<suspend/>");
    usleep(300000);
    // The main thread is parked and cannot act on anything, so the quit has to be carried out
    // without its help. The job must end within 3 seconds, with no resume sent first.
    deliver(ch->control_request, "<quit/>");
    EXPECT_TRUE(exited_with(slot.wait_exit(3), 0));
}

TEST(RuntimeControlTest, ActingSuspendWaitsForCriticalSection) {
    ClientSlot slot;
    SHM_CHANNELS* ch =
        slot.start_attached(Transport::SYSV, {"init", "begin_cs", "watch:3", "end_cs", "watch:30"});
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ClientSlot::wait_for([&] { return slot.counter_value() > 2; }, 10));
    double t0 = dtime();
    deliver(ch->control_request, "<suspend/>");
    // The section stays open for about 3 seconds, during which the suspend is only pending and the
    // counter must go on.
    EXPECT_TRUE(counter_grows(slot, 0.5)) << "suspended inside a critical section";
    // Once the section closes the suspend takes effect.
    EXPECT_TRUE(ClientSlot::wait_for([&] { return !counter_grows(slot, 0.5); }, 6));
    // A suspend that ignored the section would show up after the two windows of 0.5 seconds, at
    // about 1.0. More than 1.5 seconds proves that it waited for the section to close.
    EXPECT_GT(dtime() - t0, 1.5);
    EXPECT_TRUE(slot.running());
    deliver(ch->control_request, "<resume/>");
    EXPECT_TRUE(ClientSlot::wait_for([&] { return counter_grows(slot, 0.3); }, 3));
}

TEST(RuntimeControlTest, ActingQuitWaitsForCriticalSection) {
    ClientSlot slot;
    SHM_CHANNELS* ch = slot.start_attached(Transport::MMAP,
                                           {"init", "begin_cs", "watch:2.5", "end_cs", "watch:30"});
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ClientSlot::wait_for([&] { return slot.counter_value() > 2; }, 10));
    deliver(ch->control_request, "<quit/>");
    usleep(800000);
    // After 0.8 seconds the section is still open, so the process must be alive with the request
    // only recorded. It then has to exit soon after the section closes, long before the second
    // watch of 30 seconds would end.
    EXPECT_TRUE(slot.running());
    EXPECT_EQ(slot.status()["quit_requested"], "1");
    EXPECT_TRUE(exited_with(slot.wait_exit(5), 0));
}

TEST(RuntimeControlTest, DeferredAbortEndsOnceTheSectionCloses) {
    ClientSlot slot;
    SHM_CHANNELS* ch =
        slot.start_attached(Transport::SYSV, {"init", "begin_cs", "watch:2", "end_cs", "watch:30"});
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ClientSlot::wait_for([&] { return slot.counter_value() > 2; }, 10));
    deliver(ch->control_request, "<abort/>");
    // The flag shows that the abort has arrived and is being held back. Without this check, a
    // process that is still running might merely not have read the message yet.
    EXPECT_TRUE(ClientSlot::wait_for([&] { return slot.status()["abort_requested"] == "1"; }, 3));
    EXPECT_TRUE(slot.running()) << "aborted inside a critical section";
    EXPECT_TRUE(exited_with(slot.wait_exit(10), 194));
    // Held back and carried out later, the abort prints no crash report.
    EXPECT_FALSE(contains(slot.read_file("stderr.txt"), "built using KALTO library version"));
    EXPECT_FALSE(slot.exists("kalto_finish_called"));
}

// The newest application status report on `ch` that the application itself
// sent (the timer's own reports carry no fraction done), draining the
// channel; "" when none came within `timeout` seconds.
std::string next_app_report(MSG_CHANNEL& ch, double timeout) {
    std::string found;
    // The inner loop reads until the channel is empty and each later report replaces the earlier
    // one. Messages without a fraction are dropped, so the timer's own reports cannot pass for a
    // sign of life from the main thread.
    ClientSlot::wait_for(
        [&] {
            for (std::string m; !(m = ClientSlot::next_msg(ch, 0)).empty();) {
                if (contains(m, "<fraction_done>")) found = m;
            }
            return !found.empty();
        },
        timeout);
    return found;
}

// The handler parks the main thread at any instruction while the job is
// suspended, also while it reports its status or sets a text the timer
// thread hands on. The timer thread, answering graphics and upload notices
// meanwhile, must never wait on the parked thread: each round has to resume
// and, at the end, quit. Several applications at once make the unlucky
// instant likely.
TEST(RuntimeControlTest, SuspendNeverStrandsTheTimerThread) {
    constexpr int kApps = 3;
    constexpr int kRounds = 4;
    // The slots are held by pointer so that the vector can grow without moving a slot that is
    // already in use.
    std::vector<std::unique_ptr<ClientSlot>> slots;
    std::vector<SHM_CHANNELS*> chs;
    for (int i = 0; i < kApps; i++) {
        slots.push_back(std::make_unique<ClientSlot>());
        ClientSlot& slot = *slots.back();
        // The transports alternate, so applications 0 and 2 use SYSV and application 1 uses MMAP.
        SHM_CHANNELS* ch = slot.create_channels(i % 2 ? Transport::MMAP : Transport::SYSV);
        ASSERT_NE(ch, nullptr);
        chs.push_back(ch);
        slot.write_init_data();
        // The graphics program entry and the upload status file give the timer thread real work
        // for the two notices sent in every round.
        slot.write_file("graphics_app", "<soft_link>" + std::string(KALTO_HELPER_DIR) +
                                            "/api_graphics_app</soft_link>\n");
        slot.write_file("kalto_ufs_f", "<status>0</status>\n");
        slot.start({"init", "report_loop:300"});
    }
    for (int i = 0; i < kApps; i++) {
        ASSERT_FALSE(next_app_report(chs[i]->app_status, 10).empty()) << "app " << i;
    }
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // All applications are suspended before the common pause, so one wait of 0.3 seconds
        // serves them all.
        for (auto* ch : chs) deliver(ch->control_request, "<suspend/>");
        usleep(300000);  // long enough for every main thread to be parked
        for (auto* ch : chs) {
            // The delivery succeeds only if the timer thread takes the message while the main
            // thread is parked, so a blocked timer thread is caught here. The upload notice is
            // sent without waiting, and its send fails if the notice of the round before is still
            // in the channel.
            deliver(ch->graphics_request, "<mode_hide_graphics/>");
            ASSERT_TRUE(ch->trickle_down.send_msg("<upload_file_status/>"));
        }
        usleep(300000);
        for (int i = 0; i < kApps; i++) {
            (void)ClientSlot::next_msg(chs[i]->graphics_reply, 0);
            deliver(chs[i]->control_request, "<resume/>");
            // Removes a report left over from before the suspend. Otherwise the check below could
            // be met by an old message although the main thread never woke up.
            next_app_report(chs[i]->app_status, 0);
        }
        for (int i = 0; i < kApps; i++) {
            ASSERT_FALSE(next_app_report(chs[i]->app_status, 10).empty())
                << "app " << i << " did not resume";
            (void)ClientSlot::next_msg(chs[i]->graphics_reply, 0);
        }
    }
    for (auto* ch : chs) deliver(ch->control_request, "<quit/>");
    for (int i = 0; i < kApps; i++) {
        EXPECT_TRUE(exited_with(slots[i]->wait_exit(10), 0)) << "app " << i;
    }
}

TEST(RuntimeControlTest, RecordingOnlyChangesFlags) {
    ClientSlot slot;
    SHM_CHANNELS* ch = slot.start_attached(Transport::SYSV, {"wrapper", "watch:60"});
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ClientSlot::wait_for([&] { return slot.counter_value() > 2; }, 10));

    // The application publishes its flags in a status text, which lags behind the message, so the
    // value is polled for up to 3 seconds.
    auto flag_is = [&](const char* name, const char* value) {
        return ClientSlot::wait_for([&] { return slot.status()[name] == value; }, 3);
    };
    deliver(ch->control_request, "<suspend/>");
    EXPECT_TRUE(flag_is("suspended_flag", "1"));
    // With the wrapper's settings a suspend is only recorded. The counter must keep growing, since
    // acting on the flag is left to the application.
    EXPECT_TRUE(counter_grows(slot, 0.5));
    deliver(ch->control_request, "<resume/>");
    EXPECT_TRUE(flag_is("suspended_flag", "0"));
    // Both tags in one message leave the flag at 0. As it was 0 before, there is no change to poll
    // for, and a fixed pause is used instead.
    deliver(ch->control_request, "<suspend/><resume/>");
    usleep(300000);
    EXPECT_EQ(slot.status()["suspended_flag"], "0");

    deliver(ch->control_request, "<quit/>");
    EXPECT_TRUE(flag_is("quit_requested", "1"));
    // One message can carry several requests, and both must be recorded. The earlier quit flag
    // stays set, so requests add up and do not replace each other.
    deliver(ch->control_request, "<abort/><reread_app_info/>");
    EXPECT_TRUE(flag_is("abort_requested", "1"));
    EXPECT_TRUE(flag_is("reread_requested", "1"));
    EXPECT_EQ(slot.status()["quit_requested"], "1");

    deliver(ch->heartbeat, "<heartbeat/><wss>123.5</wss><max_wss>1e9</max_wss><suspend_network/>");
    // The flag is waited for first; the two figures arrived in the same message and can then be
    // compared directly. They are compared as printed text, hence 1e+09 for the 1e9 that was sent.
    EXPECT_TRUE(flag_is("suspend_network", "1"));
    EXPECT_EQ(slot.status()["wss"], "123.5");
    EXPECT_EQ(slot.status()["max_wss"], "1e+09");
    deliver(ch->heartbeat, "<heartbeat/>");
    EXPECT_TRUE(flag_is("suspend_network", "0"));

    // Hostile control texts change nothing else and crash nothing.
    std::string junk(1022, '<');
    deliver(ch->control_request, junk.c_str());
    // The tag lacks its closing bracket, so it must not be taken for a suspend request.
    deliver(ch->control_request, "<suspend");
    usleep(300000);
    EXPECT_EQ(slot.status()["suspended_flag"], "0");
    EXPECT_TRUE(counter_grows(slot, 0.3));
    EXPECT_TRUE(slot.running());
    EXPECT_FALSE(slot.exists("kalto_finish_called"));
}

// ---- Graphics program --------------------------------------------------------------

bool process_gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Waits for the file the graphics program writes on its start, checks the arguments on its first
// line and returns the process id from the second. It returns 0 when no file appears. Callers must
// rule that out before using the id, since signalling process 0 addresses the caller's whole
// process group.
int started_pid(ClientSlot& slot, const std::string& file, const std::string& args) {
    std::string text;
    if (!ClientSlot::wait_for(
            [&] {
                text = slot.read_file(file);
                return !text.empty();
            },
            5)) {
        return 0;
    }
    EXPECT_EQ(text.substr(0, text.find('\n')), args);
    return atoi(text.substr(text.find('\n') + 1).c_str());
}

TEST(RuntimeGraphicsTest, ModesStartAndEndTheGraphicsProgram) {
    ClientSlot slot;
    SHM_CHANNELS* ch = slot.create_channels(Transport::MMAP);
    ASSERT_NE(ch, nullptr);
    slot.write_init_data();
    slot.write_file("graphics_app", "<soft_link>" + std::string(KALTO_HELPER_DIR) +
                                        "/api_graphics_app</soft_link>\n");
    std::string url(300, 'u');
    slot.start({"wrapper", "web_graphics_url:" + url, "watch:30"});

    // The first message after the start announces the hidden mode, and the URL follows once that
    // has been read. The URL of 300 characters is cut to 255, which leaves the closing tag intact.
    EXPECT_EQ(ClientSlot::next_msg(ch->graphics_reply, 5), "<mode_hide_graphics/>");
    EXPECT_EQ(ClientSlot::next_msg(ch->graphics_reply, 3),
              "<web_graphics_url>" + url.substr(0, 255) + "</web_graphics_url>");

    deliver(ch->graphics_request, "<mode_window/>");
    EXPECT_EQ(ClientSlot::next_msg(ch->graphics_reply, 3), "<mode_window/>");
    int win = started_pid(slot, "graphics_window.txt", "graphics_app ");
    ASSERT_GT(win, 0);

    // The highest mode of a message wins.
    deliver(ch->graphics_request, "<mode_window/><mode_fullscreen/><display>:0</display>");
    EXPECT_EQ(ClientSlot::next_msg(ch->graphics_reply, 3), "<mode_fullscreen/>");
    // The window program is not ended by the switch to full screen, so two graphics processes run
    // from here on.
    int full = started_pid(slot, "graphics_fullscreen.txt", "graphics_app --fullscreen ");
    ASSERT_GT(full, 0);

    // Blanking the screen ends only the full screen program; the window stays until the hide
    // request below.
    deliver(ch->graphics_request, "<mode_blankscreen/>");
    EXPECT_EQ(ClientSlot::next_msg(ch->graphics_reply, 3), "<mode_blankscreen/>");
    EXPECT_TRUE(ClientSlot::wait_for([&] { return process_gone(full); }, 3));
    EXPECT_FALSE(process_gone(win));

    deliver(ch->graphics_request, "<mode_hide_graphics/>");
    EXPECT_EQ(ClientSlot::next_msg(ch->graphics_reply, 3), "<mode_hide_graphics/>");
    EXPECT_TRUE(ClientSlot::wait_for([&] { return process_gone(win); }, 3));

    // A message without a known mode is still answered, so the client is not left waiting for a
    // reply.
    deliver(ch->graphics_request, "<nothing/>");
    EXPECT_EQ(ClientSlot::next_msg(ch->graphics_reply, 3), "<mode_unsupported/>");
}

TEST(RuntimeGraphicsTest, NoGraphicsProgramNoGraphicsMessages) {
    ClientSlot slot;
    SHM_CHANNELS* ch = slot.create_channels(Transport::SYSV);
    ASSERT_NE(ch, nullptr);
    slot.write_init_data();
    // The request is in place before the start, so the application has the chance to read it from
    // its first tick on.
    ASSERT_TRUE(ch->graphics_request.send_msg("<mode_window/>"));
    slot.start({"wrapper", "watch:30"});
    // More than 15 counter steps give the timer thread time to look at the channel. Only then does
    // an untouched request mean that it is being ignored on purpose.
    ASSERT_TRUE(ClientSlot::wait_for([&] { return slot.counter_value() > 15; }, 10));
    EXPECT_NE(ch->graphics_request.buf[0], 0) << "request was read";
    EXPECT_EQ(ch->graphics_reply.buf[0], 0) << "reply was sent";
}

// ---- Side channels through the timer thread -----------------------------------------

TEST(RuntimeSideChannelTest, TrickleUpNoticeAndUploadResults) {
    ClientSlot slot;
    SHM_CHANNELS* ch = slot.create_channels(Transport::MMAP);
    ASSERT_NE(ch, nullptr);
    slot.write_init_data();
    // The status is parsed with its base prefix, so 0x10 is reported as 16. Unparsable text and a
    // name without a status file both give -161.
    slot.write_file("kalto_ufs_out.dat", "<status>0x10</status>\n");
    slot.write_file("kalto_ufs_bad.dat", "<status>abc</status>\n");
    slot.write_file("msg_trickle_down_1", "<hello/>");
    // This notice makes the application read the upload status files, so it is sent before the
    // start and the results are ready for the queries after the sleep.
    ASSERT_TRUE(ch->trickle_down.send_msg("<upload_file_status/>"));

    slot.start({"init", "-send_status_reports", "trickle_up:kind:hello there", "upload:out.dat",
                "sleep:1", "upload_status:out.dat", "upload_status:bad.dat", "upload_status:none",
                "trickle_down", "sleep:2", "finish:0"});
    std::string notices;
    // The notices are collected until the process ends, and a read that times out adds nothing.
    // The exact comparison afterwards thus also proves that each notice was sent once and not
    // repeated on later ticks.
    ClientSlot::wait_for(
        [&] {
            notices += ClientSlot::next_msg(ch->trickle_up, 0.2);
            return !slot.running();
        },
        15);
    EXPECT_EQ(notices, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_TRUE(exited_with(slot.wait_exit(10), 0));
    EXPECT_EQ(slot.read_file("trickle_up.xml"), "<variety>kind</variety>\nhello there");
    EXPECT_TRUE(slot.exists("kalto_ufr_out.dat"));
    EXPECT_EQ(slot.read_file("app_out.txt"),
              "init=0\ntrickle_up=0\nupload=0\nupload_status=16\nupload_status=-161\n"
              "upload_status=-161\ntrickle_down=1 msg_trickle_down_1\n");
    EXPECT_TRUE(contains(slot.read_file("stderr.txt"),
                         " handle_upload_file_status: can't parse <status>abc</status>\n\n"));
}

// ---- Monitor and worker ---------------------------------------------------------------

TEST(RuntimeMonitorTest, MonitorFollowsWorkerAndClient) {
    {
        // The worker finishes: the monitor finishes with its code and, as the
        // main program, writes the marker and releases the lock.
        ClientSlot slot;
        // In the parallel setup a worker process does the job while the monitor keeps contact with
        // the client. The exit status seen here is the monitor's.
        ASSERT_NE(slot.start_attached(Transport::MMAP, {"parallel", "sleep:0.5", "finish:0"}),
                  nullptr);
        EXPECT_TRUE(exited_with(slot.wait_exit(15), 0));
        EXPECT_TRUE(slot.exists("kalto_finish_called"));
        EXPECT_FALSE(slot.exists("kalto_lockfile"));
    }
    {
        ClientSlot slot;
        SHM_CHANNELS* ch =
            slot.start_attached(Transport::SYSV, {"parallel", "sleep:30", "finish:0"});
        ASSERT_NE(ch, nullptr);
        // The abort is sent only after initialisation, so that it meets a monitor with its worker
        // already set up.
        ASSERT_TRUE(ClientSlot::wait_for(
            [&] { return contains(slot.read_file("app_out.txt"), "init=0"); }, 10));
        deliver(ch->control_request, "<abort/>");
        EXPECT_TRUE(exited_with(slot.wait_exit(5), 194));
        EXPECT_FALSE(slot.exists("kalto_finish_called"));
    }
}

TEST(RuntimeMonitorTest, MonitorSuspendsResumesAndQuitsTheWorker) {
    ClientSlot slot;
    // The worker would finish with 3, so an exit status of 0 later on can only come from the quit.
    SHM_CHANNELS* ch = slot.start_attached(Transport::MMAP, {"parallel", "watch:60", "finish:3"});
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ClientSlot::wait_for([&] { return slot.counter_value() > 2; }, 10));

    deliver(ch->control_request, "<suspend/>");
    usleep(300000);
    // The counter belongs to the worker while the message goes to the monitor, so a standstill
    // shows that the suspend was passed on.
    EXPECT_FALSE(counter_grows(slot, 1.0)) << "worker still runs while suspended";
    EXPECT_TRUE(slot.running());
    deliver(ch->control_request, "<resume/>");
    EXPECT_TRUE(ClientSlot::wait_for([&] { return counter_grows(slot, 0.3); }, 3));

    // Quit ends the worker with the monitor, which exits 0 (not with the
    // worker's code, and without the finish marker).
    long counter = slot.counter_value();
    deliver(ch->control_request, "<quit/>");
    EXPECT_TRUE(exited_with(slot.wait_exit(5), 0));
    usleep(300000);
    // The 5 steps allow for what the worker counts between the reading above and the moment the
    // quit takes effect.
    EXPECT_LE(slot.counter_value(), counter + 5) << "worker outlived the monitor";
    EXPECT_FALSE(slot.exists("kalto_finish_called"));
}

}  // namespace
