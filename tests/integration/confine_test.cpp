// Confined jobs run by the real wrapper: what their tasks and daemons may
// reach, the line naming what is enforced, TMPDIR inside the slot, and a
// host that cannot confine, with and without the job requiring it.

#include "lib/confine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/integration/wrapper_slot.h"

namespace {

using namespace wrapper_it;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ConfineIt : public WrapperSlot {
  protected:
    void SetUp() override {
        WrapperSlot::SetUp();
        write_file(in_base("secret"), "x");
        unsetenv("KALTO_CONFINE_PRETEND_NONE");
    }
    void TearDown() override {
        unsetenv("KALTO_CONFINE_PRETEND_NONE");
        WrapperSlot::TearDown();
    }

    // A shell script in the slot that records "<name> <status>" of each
    // probe into `out`, as a task (or daemon) element.
    std::string prober(const std::string& name, const std::string& out,
                       const std::string& extra = "") {
        std::string p = helper("confine_probe");
        std::string body = "P=" + p + "\n" +
                           "r() { n=$1; shift; $P \"$@\" 2>/dev/null; echo \"$n $?\" >> " + out +
                           "; }\n" + "r home read " + in_base("secret") + "\n" +
                           "r outside write " + in_base("outside") + "\n" + "r slot write " +
                           path("inside") + "\n" + "r tmpdir write \"$TMPDIR/t\"\n" +
                           "r udp udp\n" + "r tcp tcp_bind\n" + "echo done >> " + out + "\n";
        write_file(path(name), "#!/bin/sh\n" + body, true);
        return "<task><application>" + path(name) + "</application>" + extra + "</task>\n";
    }

    std::string confine(const std::string& inner) const {
        return "<confine><read>" + std::string(KALTO_HELPER_DIR) + "</read>" + inner +
               "</confine>\n";
    }
};

const char* const REFUSED = "home 13\noutside 13\nslot 0\ntmpdir 0\nudp 13\ntcp 13\ndone\n";

TEST_F(ConfineIt, TasksAndDaemonsAreConfinedAlike) {
    if (!probe_confine_support().files)
        GTEST_SKIP() << "this kernel offers no access control for files";
    // The task waits for the daemon's results, so both run confined at once.
    std::string wait = "while ! grep -q done daemon.txt 2>/dev/null; do sleep 0.02; done\n";
    write_file(path("wait.sh"), "#!/bin/sh\n" + wait, true);
    write_job(confine("") + prober("daemon.sh", "daemon.txt", "<daemon/>") +
              prober("task.sh", "task.txt") + "<task><application>" + path("wait.sh") +
              "</application></task>\n");
    ASSERT_EQ(run_wrapper(), 0) << logs();
    EXPECT_EQ(read("task.txt"), REFUSED);
    EXPECT_EQ(read("daemon.txt"), REFUSED);
    EXPECT_TRUE(contains(log(), "wrapper: tasks confined: files")) << log();
    // The programs' TMPDIR is the wrapper's, and it is gone after the job.
    EXPECT_FALSE(has("kalto_tmp"));
}

// A TMPDIR left by a run that was ended from the timer thread is emptied
// before the next run's programs see it, and removed at its end.
TEST_F(ConfineIt, LeftoverTmpdirStartsEmpty) {
    if (!probe_confine_support().files)
        GTEST_SKIP() << "this kernel offers no access control for files";
    ASSERT_EQ(0, mkdir(path("kalto_tmp").c_str(), 0700));
    write_file(path("kalto_tmp/stale"), "old");
    write_file(path("look.sh"), "#!/bin/sh\nls -A \"$TMPDIR\" > seen.txt\n", true);
    write_job(confine("") + "<task><application>" + path("look.sh") + "</application></task>\n");
    ASSERT_EQ(run_wrapper(), 0) << logs();
    EXPECT_EQ(read("seen.txt"), "");
    EXPECT_FALSE(has("kalto_tmp"));
}

TEST_F(ConfineIt, NetworkAndExtraWritePath) {
    if (!probe_confine_support().files)
        GTEST_SKIP() << "this kernel offers no access control for files";
    write_job(confine("<write>" + base + "</write><network/>") + prober("task.sh", "task.txt"));
    ASSERT_EQ(run_wrapper(), 0) << logs();
    EXPECT_EQ(read("task.txt"), "home 0\noutside 0\nslot 0\ntmpdir 0\nudp 0\ntcp 0\ndone\n");
    EXPECT_TRUE(contains(log(), "network allowed by the job")) << log();
}

TEST_F(ConfineIt, WithoutConfineNothingChanges) {
    write_job(prober("task.sh", "task.txt"));
    ASSERT_EQ(run_wrapper(), 0) << logs();
    // Without TMPDIR the shell writes "/t", which this account cannot.
    std::string text = read("task.txt");
    EXPECT_TRUE(contains(text, "home 0\noutside 0\nslot 0\n")) << text;
    EXPECT_TRUE(contains(text, "udp 0\ntcp 0\ndone\n")) << text;
    EXPECT_FALSE(contains(log(), "confined")) << log();
}

TEST_F(ConfineIt, HostThatCannotConfine) {
    setenv("KALTO_CONFINE_PRETEND_NONE", "1", 1);
    write_job(confine("") + prober("task.sh", "task.txt"));
    ASSERT_EQ(run_wrapper(), 0) << logs();
    EXPECT_TRUE(contains(read("task.txt"), "home 0\noutside 0\n"));
    EXPECT_FALSE(has("kalto_tmp"));
    EXPECT_TRUE(contains(
        log(), "wrapper: tasks not confined: this kernel offers no access control for files"))
        << log();

    ASSERT_EQ(unlink(path("task.txt").c_str()), 0);
    write_job(confine("<required/>") + prober("task.sh", "task.txt"));
    EXPECT_EQ(run_wrapper(), 196) << logs();
    EXPECT_FALSE(has("task.txt"));
    EXPECT_TRUE(contains(log(), "wrapper: the job requires confined tasks; ending with status 196"))
        << log();
}

}  // namespace
