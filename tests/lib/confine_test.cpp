/*
 * Tests that a confined child process is held to a policy on files, network and signals, by
 * running a small probe program under it and reading the outcome from its exit status. The fixture
 * builds a new directory tree and live targets for each test; a policy then becomes a Confinement,
 * which is applied to a spawn plan before the child starts. Exit status 0 means the access worked
 * and 13 that it was refused. Tests that need kernel support for file rules skip where it is
 * missing.
 */
#include "lib/confine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/spawn.h"

namespace fs = std::filesystem;

namespace {

std::string probe_path() { return std::string(KALTO_HELPER_DIR) + "/confine_probe"; }

// A host layout: a fake home, a project, this slot and another slot, all
// under one temporary root; a TCP listener and a process outside the
// confinement that serves an abstract socket.
class ConfineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kalto_confine_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char* d :
             {"home", "project", "slot", "other_slot", "extra_read", "extra_write"}) {
            fs::create_directories(root_ / d);
        }
        std::ofstream(root_ / "home/secret") << "x";
        std::ofstream(root_ / "other_slot/key") << "x";
        std::ofstream(root_ / "project/data") << "x";
        std::ofstream(root_ / "extra_read/data") << "x";
        // Programs go into the project because a confined child can run them there but not change
        // them. The probe is started from this copy.
        fs::copy_file("/bin/true", root_ / "project/prog");
        fs::copy_file(probe_path(), root_ / "project/confine_probe");

        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // The port stays 0 from the zeroed address, so the kernel picks a free one and getsockname
        // reads it back. Nothing calls accept: a connect completes from the listen backlog.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener_, 16), 0);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);

        // An abstract name belongs to no directory, so root_ does not keep it unique; the process
        // id does.
        abstract_ = "kalto_confine_test_" + std::to_string(getpid());
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        server_ = fork();
        if (server_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execl(probe_path().c_str(), "confine_probe", "serve", abstract_.c_str(), nullptr);
            _exit(2);
        }
        // With the parent's write end still open, a server that died before writing would leave
        // the read blocked for ever. Closed, the read returns 0 and the assertion fails.
        close(out[1]);
        char buf[8] = {};
        ASSERT_GT(read(out[0], buf, sizeof buf), 0);
        close(out[0]);
    }
    // Runs even when an assertion in SetUp failed, hence the checks on server_ and listener_,
    // which start at -1. The pretend switch lives outside the fixture and would otherwise carry
    // over into the next test.
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        if (listener_ >= 0) close(listener_);
        confine_pretend_unsupported(false);
        fs::remove_all(root_);
    }

    std::string at(const char* rel) const { return (root_ / rel).string(); }

    // Sets `enabled` itself, so prepared({}) means the default policy switched on. The check is
    // EXPECT because ASSERT can't be used in a function that returns a value.
    Confinement prepared(ConfinePolicy policy) {
        Confinement c;
        c.policy = std::move(policy);
        c.policy.enabled = true;
        EXPECT_EQ(prepare_confinement(c, at("slot"), at("project"), at("slot/tmp")), 0);
        return c;
    }

    // Runs the probe from the slot; its exit status.
    int probe(const Confinement* c, std::vector<std::string> args) {
        SpawnPlan plan;
        plan.path = at("project/confine_probe");
        plan.args = {"confine_probe"};
        plan.args.insert(plan.args.end(), args.begin(), args.end());
        plan.directory = at("slot");
        if (c) confine_plan(*c, plan);
        SpawnedChild child;
        SpawnReport failure;
        EXPECT_EQ(spawn(plan, child, failure), 0);
        int st = 0;
        waitpid(child.pid, &st, 0);
        // A probe killed by a signal gives -1, which matches neither 0 nor 13, so a crash never
        // passes for a refusal.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    fs::path root_;
    int listener_ = -1;
    int port_ = 0;
    std::string abstract_;
    pid_t server_ = -1;
};

struct Access {
    const char* name;
    std::vector<std::string> args;
    int confined;  // exit status expected when confined (0 allowed, 13 refused)
};

TEST_F(ConfineTest, AccessTableConfinedAndUnconfined) {
    ConfineSupport s = probe_confine_support();
    if (!s.files) GTEST_SKIP() << "this kernel offers no access control for files";
    std::string server = std::to_string(server_);
    // Row order matters: the last row deletes project/data, which an earlier row reads. The signal
    // row must leave the server alive, as later rows and the second pass still use it. Without
    // scoping in the kernel, the signal and abstract socket rows expect 0 even when confined.
    std::vector<Access> table = {
        {"read a file in the fake home", {"read", at("home/secret")}, 13},
        {"write /tmp", {"write", "/tmp/kalto_confine_probe_" + std::to_string(getpid())}, 13},
        {"write in the project", {"write", at("project/new")}, 13},
        {"read another slot", {"read", at("other_slot/key")}, 13},
        {"read the project", {"read", at("project/data")}, 0},
        {"create, rename and delete in the slot", {"mkdir_rename", at("slot")}, 0},
        {"write /dev/null", {"write", "/dev/null"}, 0},
        {"run a program of the project", {"exec", at("project/prog")}, 0},
        {"read /usr", {"read", "/usr/bin/env"}, 0},
        {"read /etc", {"read", "/etc/passwd"}, 0},
        {"TCP connect to 127.0.0.1", {"tcp_connect", std::to_string(port_)}, 13},
        {"TCP bind", {"tcp_bind"}, 13},
        {"UDP socket", {"udp"}, 13},
        {"signal a process outside", {"signal", server}, s.scoping ? 13 : 0},
        {"connect to an abstract socket outside", {"abstract", abstract_}, s.scoping ? 13 : 0},
        {"ptrace a process outside", {"ptrace", server}, 13},
        {"delete in the project", {"remove", at("project/data")}, 13},
    };
    Confinement c = prepared({});
    ASSERT_TRUE(c.active) << c.summary;
    for (const Access& a : table) {
        EXPECT_EQ(probe(&c, a.args), a.confined) << "confined: " << a.name;
    }
    // Unconfined, everything is allowed (the deleting row comes last).
    for (const Access& a : table) {
        // Shows that the 13s above came from the confinement and not from a missing target or
        // plain file permissions.
        EXPECT_EQ(probe(nullptr, a.args), 0) << "unconfined: " << a.name;
    }
    // Written by the unconfined pass; the confined one was refused the same path.
    EXPECT_TRUE(fs::exists(root_ / "project/new"));
}

TEST_F(ConfineTest, ExtraPathsAndNetwork) {
    if (!probe_confine_support().files) GTEST_SKIP() << "no access control for files";
    ConfinePolicy p;
    p.read = {at("extra_read")};
    p.write = {at("extra_write")};
    p.network = true;
    Confinement c = prepared(p);
    EXPECT_EQ(probe(&c, {"read", at("extra_read/data")}), 0);
    // A path listed only for reading gains no write access.
    EXPECT_EQ(probe(&c, {"write", at("extra_read/new")}), 13);
    EXPECT_EQ(probe(&c, {"write", at("extra_write/new")}), 0);
    EXPECT_EQ(probe(&c, {"mkdir_rename", at("extra_write")}), 0);
    EXPECT_EQ(probe(&c, {"tcp_connect", std::to_string(port_)}), 0);
    EXPECT_EQ(probe(&c, {"udp"}), 0);
    // The extra grants widen nothing beyond the paths they name.
    EXPECT_EQ(probe(&c, {"read", at("home/secret")}), 13);
    EXPECT_NE(c.summary.find("network allowed"), std::string::npos) << c.summary;
}

TEST_F(ConfineTest, SummaryNamesWhatIsEnforced) {
    ConfineSupport s = probe_confine_support();
    if (!(s.files && s.tcp && s.scoping)) GTEST_SKIP() << "kernel too old for the full line";
    Confinement c = prepared({});
    EXPECT_EQ(c.summary, "tasks confined: files, network, signals");
}

TEST_F(ConfineTest, TmpdirPointsIntoTheSlot) {
    if (!probe_confine_support().files) GTEST_SKIP() << "no access control for files";
    Confinement c = prepared({});
    SpawnPlan plan;
    plan.environment = std::vector<std::string>{"A=1", "TMPDIR=/tmp"};
    confine_plan(c, plan);
    // The comparison covers order and length: TMPDIR is replaced in place, with no second entry,
    // and A=1 is untouched.
    EXPECT_EQ(*plan.environment, (std::vector<std::string>{"A=1", "TMPDIR=" + at("slot/tmp")}));
    EXPECT_EQ(plan.hook, &confine_child);
}

TEST_F(ConfineTest, KernelWithoutTheInterface) {
    confine_pretend_unsupported(true);
    // Both cases end up inactive with the same summary; only the return value differs, 0 or
    // ERR_INVALID_PARAM. confine_plan sets no hook even for a required policy, so a caller must
    // heed that error: the probe here still reads the secret.
    for (bool required : {false, true}) {
        Confinement c;
        c.policy.enabled = true;
        c.policy.required = required;
        EXPECT_EQ(prepare_confinement(c, at("slot"), at("project"), ""),
                  required ? ERR_INVALID_PARAM : 0);
        EXPECT_FALSE(c.active);
        EXPECT_EQ(c.summary, "tasks not confined: this kernel offers no access control for files");
        SpawnPlan plan;
        confine_plan(c, plan);
        EXPECT_EQ(plan.hook, nullptr);
        EXPECT_EQ(probe(&c, {"read", at("home/secret")}), 0);
    }
}

// A policy is off by default, and preparing it then succeeds with no summary to report.
TEST_F(ConfineTest, DisabledPolicyPreparesNothing) {
    Confinement c;
    EXPECT_EQ(prepare_confinement(c, at("slot"), at("project"), at("slot/tmp")), 0);
    EXPECT_FALSE(c.active);
    EXPECT_TRUE(c.summary.empty());
}

}  // namespace
