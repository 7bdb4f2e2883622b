// kalto_client's account of a run, read back from the --report file and its
// own output: finished, failed, quit then resumed, and aborted jobs; the
// live line on an 80-column terminal; an inherited "ignore SIGCHLD"; the
// temporary directory of a run without --slot; the application's own
// standard output.

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "tests/client/client_test_util.h"

using namespace client_test;
using nlohmann::json;

namespace {

std::string task(const std::string& command_line) {
    return "<task><application>it_task</application><command_line>" + command_line +
           "</command_line></task>\n";
}

json read_report(const std::string& path) {
    json j = json::parse(read_file(path), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << read_file(path);
    return j;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ClientReport, FinishedRun) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    make_job(job, task("--busy 0.3 --write out_a.dat A") + task("--write out_b.dat BB") +
                      "<zip_output><zipfilename>result.zip</zipfilename>"
                      "<filename>^out_</filename></zip_output>\n");
    ClientProcess p(
        {"--slot", slot, "--project-dir", tmp / "project", "--report", tmp / "r.json", job},
        tmp.path());
    ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
    json r = read_report(tmp / "r.json");
    EXPECT_EQ(r["outcome"], "finished");
    EXPECT_EQ(r["exit_status"], 0);
    EXPECT_EQ(r["application_exit_status"], 0);
    EXPECT_EQ(r["restarts"], 0);
    // The client sees a checkpoint as a new checkpoint CPU figure in the
    // once-a-second reports; two that come within one second (the second
    // task takes no time) read as one.
    EXPECT_GE(r["checkpoints_seen"].get<int>(), 1);
    EXPECT_GE(r["cpu_time"].get<double>(), 0.25);
    EXPECT_GT(r["wall_time"].get<double>(), 0);
    ASSERT_EQ(r["tasks"].size(), 2u) << r.dump(2);
    for (int i = 0; i < 2; ++i) {
        const json& t = r["tasks"][i];
        SCOPED_TRACE(t.dump());
        EXPECT_EQ(t["index"], i + 1);
        EXPECT_TRUE(ends_with(t["program"].get<std::string>(), "/it_task"));
        EXPECT_EQ(t["exit_status"], 0);
        EXPECT_EQ(t["stopped"], false);
        EXPECT_LE(t["start"].get<std::string>(), t["end"].get<std::string>());
    }
    EXPECT_EQ(r["tasks"][0]["command_line"], "--busy 0.3 --write out_a.dat A");
    EXPECT_GE(r["tasks"][0]["cpu_time"].get<double>(), 0.25);
    EXPECT_EQ(r["output"]["kind"], "archive");
    EXPECT_EQ(r["output"]["state"], "listed");
    ASSERT_EQ(r["output"]["files"].size(), 2u);
    EXPECT_EQ(r["output"]["files"][1]["name"], "out_b.dat");
    EXPECT_EQ(r["output"]["files"][1]["size"], 2);
    EXPECT_EQ(r["stderr"], r["slot"].get<std::string>() + "/stderr.txt");
    EXPECT_TRUE(exists(r["stderr"].get<std::string>()));
    EXPECT_EQ(r["slot_removed"], false);
    // The table at the end of the run.
    std::string out = p.out();
    EXPECT_NE(out.find("tasks:\n"), std::string::npos) << out;
    EXPECT_EQ(count_lines_with(out, " it_task "), 2) << out;
    EXPECT_EQ(out.find("why:"), std::string::npos) << out;
}

TEST(ClientReport, FailedRunKeepsTheStatusAndExplains) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    make_job(job, task("--write out_a.dat A") + task("--exit 3"));
    ClientProcess p(
        {"--slot", slot, "--project-dir", tmp / "project", "--report", tmp / "r.json", job},
        tmp.path());
    ASSERT_EQ(p.wait(60), 195) << p.out() << p.err();
    json r = read_report(tmp / "r.json");
    EXPECT_EQ(r["outcome"], "failed");
    EXPECT_EQ(r["exit_status"], 195);
    ASSERT_EQ(r["tasks"].size(), 2u) << r.dump(2);
    EXPECT_EQ(r["tasks"][0]["exit_status"], 0);
    EXPECT_EQ(r["tasks"][1]["exit_status"], 3);
    EXPECT_EQ(r["tasks"][1]["index"], 2);
    EXPECT_EQ(r["stdout"], slot + "/kalto_stdout.txt");
    // The summary: a cause naming the task, the end of stderr.txt, and the
    // file that holds the application's standard output.
    std::string out = p.out();
    size_t why = out.find("why: ");
    ASSERT_NE(why, std::string::npos) << out;
    std::string summary = out.substr(why);
    EXPECT_NE(summary.find("task 2 (it_task) exited with code 3"), std::string::npos) << summary;
    EXPECT_NE(summary.find("lines of " + slot + "/stderr.txt:"), std::string::npos) << summary;
    EXPECT_NE(summary.find("  app exit status: 0x300"), std::string::npos) << summary;
    EXPECT_NE(summary.find(slot + "/kalto_stdout.txt"), std::string::npos) << summary;
}

TEST(ClientReport, QuitRunSaysHowToResumeAndTheResumedRunFinishes) {
    TempDir tmp;
    std::string job = tmp / "job", slot = tmp / "slot";
    make_job(job, task("--events ev --name a --start --done") +
                      task("--events ev --name b --start --sleep 6 --done") +
                      task("--events ev --name c --start --done"));
    ClientProcess first({"--slot", slot, "--quit-at", "3", "--report", tmp / "r1.json", job},
                        tmp.path());
    ASSERT_EQ(first.wait(60), 3) << first.out() << first.err();
    json r1 = read_report(tmp / "r1.json");
    EXPECT_EQ(r1["outcome"], "quit");
    ASSERT_EQ(r1["tasks"].size(), 2u) << r1.dump(2);
    EXPECT_EQ(r1["tasks"][1]["index"], 2);
    EXPECT_EQ(r1["tasks"][1]["stopped"], true);
    EXPECT_TRUE(r1["tasks"][1]["exit_status"].is_null());
    std::string hint = "to resume the job where it stopped: kalto_client --slot '" + slot + "' '";
    std::string out = first.out();
    size_t at = out.find(hint);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("why:"), std::string::npos) << out;

    // The command it names, run as given.
    ClientProcess second({"--slot", slot, "--report", tmp / "r2.json", job}, tmp.path());
    ASSERT_EQ(second.wait(60), 0) << second.out() << second.err();
    json r2 = read_report(tmp / "r2.json");
    EXPECT_EQ(r2["outcome"], "finished");
    ASSERT_EQ(r2["tasks"].size(), 2u) << r2.dump(2);
    EXPECT_EQ(r2["tasks"][0]["index"], 2);  // the interrupted task, run again
    EXPECT_EQ(r2["tasks"][1]["index"], 3);
    EXPECT_EQ(count_lines_with(read_file(slot + "/ev"), "start a"), 1);
}

TEST(ClientReport, AbortedRun) {
    TempDir tmp;
    std::string job = tmp / "job";
    make_job(job, task("--sleep 60"));
    ClientProcess p({"--slot", tmp / "slot", "--abort-at", "2", "--report", tmp / "r.json", job},
                    tmp.path());
    ASSERT_EQ(p.wait(60), 4) << p.out() << p.err();
    json r = read_report(tmp / "r.json");
    EXPECT_EQ(r["outcome"], "aborted");
    EXPECT_EQ(r["exit_status"], 4);
    ASSERT_EQ(r["tasks"].size(), 1u) << r.dump(2);
    EXPECT_EQ(r["tasks"][0]["stopped"], true);
    EXPECT_TRUE(r["tasks"][0]["exit_status"].is_null());
    EXPECT_EQ(p.out().find("to resume"), std::string::npos) << p.out();
}

// With SIGCHLD ignored every wait fails; the client must undo that before
// it starts the job, and must never read a failed wait as status 0.
TEST(ClientReport, InheritedIgnoredSigchldDoesNotHideAFailure) {
    TempDir tmp;
    std::string job = tmp / "job";
    make_job(job, task("--exit 3"));
    ClientProcess p({"--slot", tmp / "slot", job}, tmp.path(), [] { signal(SIGCHLD, SIG_IGN); });
    ASSERT_EQ(p.wait(60), 195) << p.out() << p.err();
    EXPECT_NE(p.out().find("application ended: exit status 195"), std::string::npos) << p.out();
}

// A run without --slot and --project-dir leaves nothing in the temporary
// folder, unless --keep; the application's standard output goes to a file
// of the slot, not to the client's output.
TEST(ClientReport, TemporaryDirectoryIsRemovedUnlessKept) {
    TempDir tmp;
    std::string job = tmp / "job", scratch = tmp / "scratch";
    std::filesystem::create_directories(job);
    std::filesystem::create_directories(scratch);
    write_file(job + "/job.xml",
               "<job_desc><task><application>say.sh</application></task></job_desc>\n");
    write_file(job + "/say.sh", "#!/bin/sh\necho said-on-stdout\n", true);
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(scratch)) {
            names.push_back(e.path().string());
        }
        return names;
    };
    {
        ClientProcess p({job}, tmp.path(), nullptr, {"TMPDIR=" + scratch});
        ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
        EXPECT_EQ(p.out().find("said-on-stdout"), std::string::npos) << p.out();
        EXPECT_EQ(entries(), std::vector<std::string>{}) << p.out();
    }
    ClientProcess p({"--keep", job}, tmp.path(), nullptr, {"TMPDIR=" + scratch});
    ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
    std::vector<std::string> kept = entries();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(p.out().find("the run's directory is kept: " + kept[0]), std::string::npos)
        << p.out();
    EXPECT_EQ(read_file(kept[0] + "/slots/0/kalto_stdout.txt"), "said-on-stdout\n");
    std::filesystem::remove_all(kept[0]);

    // A failed run keeps its directory, with the evidence, and says where.
    write_file(job + "/say.sh", "#!/bin/sh\necho said-on-stdout\nexit 1\n", true);
    ClientProcess failed({job}, tmp.path(), nullptr, {"TMPDIR=" + scratch});
    ASSERT_EQ(failed.wait(60), 195) << failed.out() << failed.err();
    kept = entries();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(failed.out().find("the run's directory is kept: " + kept[0]), std::string::npos)
        << failed.out();
    EXPECT_TRUE(exists(kept[0] + "/slots/0/stderr.txt"));
}

// Rerunning a finished slot after its script changed is refused with exit
// status 2 and runs nothing; --fresh runs the new script. The temporary
// folder holds the one project directory of the slot throughout.
TEST(ClientReport, FinishedSlotWithAnEditedScriptIsRefusedUntilFresh) {
    TempDir tmp;
    std::string job = tmp / "job", scratch = tmp / "scratch", slot = tmp / "slot";
    std::filesystem::create_directories(job);
    std::filesystem::create_directories(scratch);
    write_file(job + "/job.xml",
               "<job_desc><task><application>say.sh</application></task></job_desc>\n");
    write_file(job + "/say.sh", "#!/bin/sh\necho one >> ../ran.txt\n", true);
    auto count = [&] {
        return std::distance(std::filesystem::directory_iterator(scratch),
                             std::filesystem::directory_iterator());
    };
    {
        ClientProcess p({"--slot", slot, job}, tmp.path(), nullptr, {"TMPDIR=" + scratch});
        ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
    }
    EXPECT_EQ(count(), 1);
    write_file(job + "/say.sh", "#!/bin/sh\necho two >> ../ran.txt\n", true);
    {
        ClientProcess p({"--slot", slot, job}, tmp.path(), nullptr, {"TMPDIR=" + scratch});
        ASSERT_EQ(p.wait(60), 2) << p.out() << p.err();
        EXPECT_NE(p.err().find(job + "/say.sh has changed since"), std::string::npos) << p.err();
    }
    {
        ClientProcess p({"--slot", slot, "--fresh", job}, tmp.path(), nullptr,
                        {"TMPDIR=" + scratch});
        ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
    }
    EXPECT_EQ(read_file(tmp / "ran.txt"), "one\ntwo\n");
    EXPECT_EQ(count(), 1);
}

// Reads everything the pseudo-terminal's other end writes until `done`.
std::string drain_pty(int master, ClientProcess& p, int& code) {
    std::string all;
    double deadline = now() + 60;
    code = -1;
    for (;;) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            all.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (code >= 0 || now() > deadline) break;
        code = p.poll();
        if (code < 0) sleep_for(0.05);
    }
    return all;
}

TEST(ClientReport, LiveLineFitsAnEightyColumnTerminal) {
    TempDir tmp;
    std::string job = tmp / "job";
    make_job(job, task("--frac progress.txt 0.5 --sleep 4"));
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave_name = ptsname(master);
    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &ws), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    ClientProcess p({"--slot", tmp / "slot", job}, tmp.path(), [slave] { dup2(slave, 1); });
    close(slave);
    int code = -1;
    std::string all = drain_pty(master, p, code);
    close(master);
    ASSERT_EQ(code, 0) << all;
    // Every redraw starts with "\r\033[K"; what follows up to the next
    // carriage return or newline is the live line.
    int redraws = 0;
    for (size_t at = all.find("\r\033[K"); at != std::string::npos;
         at = all.find("\r\033[K", at + 1)) {
        size_t from = at + 4, to = all.find_first_of("\r\n", from);
        std::string line =
            all.substr(from, to == std::string::npos ? std::string::npos : to - from);
        if (line.empty() || line[0] != '[') continue;  // an event line, not the live one
        ++redraws;
        EXPECT_LT(line.size(), 80u) << line;
        bool state =
            line.find("running") != std::string::npos || line.find("starting") != std::string::npos;
        EXPECT_TRUE(state) << line;
    }
    EXPECT_GE(redraws, 3) << all;
}

}  // namespace

namespace {

// Daemons get rows of their own: one that ends while the job runs (and a
// warning), one the wrapper ends with the job, and one that never starts
// (no exit code for it, in the table or the report).
TEST(ClientReport, DaemonRowsSayHowEachEnded) {
    TempDir tmp;
    std::string job = tmp / "job";
    std::filesystem::create_directories(job);
    write_file(job + "/job.xml",
               "<job_desc>\n"
               "<task><application>early.sh</application><daemon/>"
               "<stdout_filename>early.out</stdout_filename></task>\n"
               "<task><application>stay.sh</application><daemon/></task>\n"
               "<task><application>broken.sh</application><daemon/></task>\n"
               "<task><application>work.sh</application></task>\n"
               "</job_desc>\n");
    write_file(job + "/early.sh", "#!/bin/sh\necho 12345\nexit 3\n", true);
    write_file(job + "/stay.sh", "#!/bin/sh\nexec sleep 60\n", true);
    write_file(job + "/broken.sh", "#!/no/such/interpreter\nexit 0\n", true);
    write_file(job + "/work.sh", "#!/bin/sh\nsleep 2.5\n", true);
    std::string report = tmp / "report.json";
    ClientProcess p({"--report", report, job}, tmp.path());
    ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
    std::string out = p.out();
    EXPECT_EQ(count_lines_with(out, "daemon early.sh"), 1) << out;
    EXPECT_NE(out.find("warning: daemon 1 (early.sh) ended before the job did (3)"),
              std::string::npos)
        << out;
    std::vector<std::string> lines = lines_of(out);
    auto row = [&lines](const std::string& program) {
        for (const std::string& l : lines) {
            if (l.find("daemon " + program) != std::string::npos) return l;
        }
        return std::string();
    };
    EXPECT_NE(row("stay.sh").find("ended by the wrapper"), std::string::npos) << out;
    EXPECT_NE(row("broken.sh").find("not started: could not be executed"), std::string::npos)
        << out;

    nlohmann::json j = nlohmann::json::parse(read_file(report));
    ASSERT_EQ(j["daemons"].size(), 3u) << j.dump(2);
    const nlohmann::json& early = j["daemons"][0];
    EXPECT_EQ(early["index"], 1);
    EXPECT_EQ(early["exit_status"], 3);
    EXPECT_EQ(early["ended_before_the_job"], true);
    EXPECT_EQ(early["stdout_bytes"], 6);
    EXPECT_TRUE(early["stderr_bytes"].is_null());
    EXPECT_EQ(j["daemons"][1]["ended_by_wrapper"], true);
    const nlohmann::json& broken = j["daemons"][2];
    EXPECT_EQ(broken["started"], false);
    EXPECT_FALSE(broken.contains("exit_status")) << broken.dump();
    EXPECT_NE(broken["not_started"].get<std::string>().find("could not be executed"),
              std::string::npos);
    ASSERT_EQ(j["tasks"].size(), 1u);
    EXPECT_EQ(j["tasks"][0]["index"], 4);
    EXPECT_EQ(j["tasks"][0]["exit_status"], 0);
    EXPECT_TRUE(j.contains("cpu_time_is"));
}

// A run that cannot be set up still leaves its report, saying why.
TEST(ClientReport, WrittenWhenSetupFails) {
    TempDir tmp;
    std::string job = tmp / "job", report = tmp / "report.json";
    std::filesystem::create_directories(job);  // no job.xml
    ClientProcess p({"--report", report, job}, tmp.path());
    ASSERT_EQ(p.wait(60), 2) << p.out() << p.err();
    nlohmann::json j = nlohmann::json::parse(read_file(report));
    EXPECT_EQ(j["exit_status"], 2);
    EXPECT_EQ(j["outcome"], "failed");
    EXPECT_NE(j["setup_error"].get<std::string>().find("no job.xml"), std::string::npos) << j;
    EXPECT_EQ(j["started"], false);
}

// The peak memory of a task is its process tree's resident size at its
// highest, as sampled: a task holding 200 MiB shows that within 10 %.
TEST(ClientReport, PeakMemoryOfATask) {
    TempDir tmp;
    std::string job = tmp / "job", report = tmp / "report.json";
    std::filesystem::create_directories(job);
    write_file(job + "/job.xml",
               "<job_desc><task><application>hold.sh</application></task></job_desc>\n");
    write_file(job + "/hold.sh",
               "#!/bin/sh\nexec python3 -c 'import time\nb = b\"x\" * (200 << 20)\n"
               "time.sleep(2.5)'\n",
               true);
    ClientProcess p({"--report", report, job}, tmp.path());
    ASSERT_EQ(p.wait(60), 0) << p.out() << p.err();
    nlohmann::json j = nlohmann::json::parse(read_file(report));
    ASSERT_EQ(j["tasks"].size(), 1u) << j.dump(2);
    ASSERT_TRUE(j["tasks"][0]["peak_memory"].is_number()) << j.dump(2);
    double mib = j["tasks"][0]["peak_memory"].get<double>() / 1048576;
    EXPECT_NEAR(mib, 200, 20) << j.dump(2);
    EXPECT_NE(p.out().find(" MiB"), std::string::npos) << p.out();
}

// A confined task that fails on a denied access: the summary says where to
// look, since the task itself only says "Permission denied".
TEST(ClientReport, FailedConfinedTaskPointsAtTheConfinement) {
    TempDir tmp;
    std::string job = tmp / "job";
    std::filesystem::create_directories(job);
    write_file(job + "/job.xml",
               "<job_desc>\n<confine/>\n"
               "<task><application>outside.sh</application></task>\n"
               "</job_desc>\n");
    std::string outside = tmp / "outside.txt";
    write_file(job + "/outside.sh", "#!/bin/sh\necho no > " + outside + "\n", true);
    ClientProcess p({job}, tmp.path());
    int st = p.wait(60);
    std::string out = p.out();
    if (out.find("tasks not confined") != std::string::npos) GTEST_SKIP() << out;
    ASSERT_EQ(st, 195) << out << p.err();
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_NE(out.find("the job's programs ran confined ("), std::string::npos) << out;
    EXPECT_NE(out.find("see \"Confining the tasks\" in docs/job-file.md"), std::string::npos)
        << out;
}

}  // namespace
