// The real kalto_wrapper in a fresh slot, with helper programs as tasks:
// standalone, and with this test as the client on the channels.

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/integration/wrapper_slot.h"
#include "zip/kalto_zip.h"

namespace wrapper_it {
namespace {

using DriverIt = WrapperSlot;

// ---- Progress reports ----

TEST_F(DriverIt, ReportsWeightedFractionsAndCpuTime) {
    struct Case {
        const char* what;
        std::vector<double> weights;
        // Fraction texts that must appear, in this order.
        std::vector<std::string> fractions;
    } cases[] = {
        // While the third task says 0.5: 0.5 + 2 * 0.5 / 4.
        {"weights 1 1 2", {1, 1, 2}, {"2.500000e-01", "5.000000e-01", "7.500000e-01"}},
        // Every weight 0: each task counts as an equal share.
        {"weights 0 0 0", {0, 0, 0}, {"3.333333e-01", "6.666667e-01", "8.333333e-01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        attach_client();
        std::string body;
        for (size_t i = 0; i < c.weights.size(); ++i) {
            std::string w = "<weight>" + std::to_string(c.weights[i]) + "</weight>\n";
            if (i == 0) {
                body += task("--busy 0.3", w);
            } else if (i + 1 < c.weights.size()) {
                body += task("--sleep 0.2", w);
            } else {
                body += task("--frac fd 0.5 --sleep 2.5",
                             w + "<fraction_done_filename>fd</fraction_done_filename>\n");
            }
        }
        write_job(body);
        ASSERT_EQ(run_wrapper(), 0) << log();
        EXPECT_TRUE(has("kalto_finish_called"));

        std::vector<Report> rs = reports();
        ASSERT_GE(rs.size(), 4u) << log();
        // In order, never going back.
        size_t next = 0;
        for (size_t i = 0; i < rs.size(); ++i) {
            if (next < c.fractions.size() &&
                rs[i].text.find("<fraction_done>" + c.fractions[next] + "</fraction_done>") !=
                    std::string::npos) {
                ++next;
            }
            if (i > 0) {
                EXPECT_GE(rs[i].fraction, rs[i - 1].fraction) << rs[i].text;
                EXPECT_GE(rs[i].cpu, rs[i - 1].cpu) << rs[i].text;
                EXPECT_GE(rs[i].checkpoint_cpu, rs[i - 1].checkpoint_cpu) << rs[i].text;
            }
            EXPECT_LE(rs[i].checkpoint_cpu, rs[i].cpu) << rs[i].text;
            EXPECT_GE(rs[i].fraction, 0);
            EXPECT_LE(rs[i].fraction, 1);
        }
        EXPECT_EQ(next, c.fractions.size()) << "missing fraction " << c.fractions[next];
        // The last task's end: the whole job, at the CPU time of the
        // checkpoint just written.
        const Report& last = rs.back();
        EXPECT_NE(last.text.find("<fraction_done>1.000000e+00</fraction_done>"), std::string::npos)
            << last.text;
        EXPECT_EQ(last.cpu, last.checkpoint_cpu);
        // The first task burnt CPU; the reaped child's figure counts.
        EXPECT_GE(last.cpu, 0.25);

        std::string ck = read("wrapper_checkpoint.txt");
        EXPECT_TRUE(std::regex_match(ck, std::regex("3 [0-9]+\\.[0-9]{6}\n"))) << ck;
        EXPECT_NEAR(std::stod(ck.substr(2)), last.cpu, 1e-5);
    }
}

TEST_F(DriverIt, RestartSkipsTheTasksOfTheCheckpoint) {
    attach_client();
    write("wrapper_checkpoint.txt", "2 10.5\n");
    write("fd0", "0.9\n");  // a skipped task's files are not touched
    std::string body;
    for (int i = 0; i < 3; ++i) {
        std::string n = std::to_string(i);
        body += task("--events ev --name t" + n + " --start --sleep 1.5",
                     "<fraction_done_filename>fd" + n + "</fraction_done_filename>\n");
    }
    write_job(body);
    ASSERT_EQ(run_wrapper(), 0) << log();

    EXPECT_EQ(read("ev").substr(0, 9), "start t2 ");
    EXPECT_EQ(count_lines(read("ev"), "start t0") + count_lines(read("ev"), "start t1"), 0);
    EXPECT_EQ(read("fd0"), "0.9\n");

    std::vector<Report> rs = reports();
    ASSERT_GE(rs.size(), 2u);
    const Report& first = rs.front();
    EXPECT_GE(first.cpu, 10.5) << first.text;
    EXPECT_LT(first.cpu, 11.5) << first.text;
    EXPECT_EQ(first.checkpoint_cpu, 10.5) << first.text;
    EXPECT_NE(first.text.find("<checkpoint_cpu_time>1.050000e+01</checkpoint_cpu_time>"),
              std::string::npos)
        << first.text;
    EXPECT_NE(first.text.find("<fraction_done>6.666667e-01</fraction_done>"), std::string::npos)
        << first.text;
    EXPECT_GE(rs.back().cpu, 10.5);
    EXPECT_EQ(read("wrapper_checkpoint.txt").substr(0, 2), "3 ");
}

// ---- Exit statuses ----

TEST_F(DriverIt, ExitStatuses) {
    struct Case {
        const char* what;
        const char* job;         // null: no job.xml
        const char* checkpoint;  // null: none
        int status;
        const char* message;  // in the log (whole lines end in a newline)
        bool finished;        // "kalto_finish_called" written
    } cases[] = {
        {"task exits with 3",
         "<task><application>IT</application>"
         "<command_line>--exit 3</command_line></task>",
         nullptr, 195, "app exit status: 0x300\n", false},
        {"task killed by a signal",
         "<task><application>/bin/sh</application>"
         "<command_line>-c 'kill -9 $$'</command_line></task>",
         nullptr, 195, "app exit status: 0x9\n", false},
        {"missing program", "<task><application>/nonexistent/prog</application></task>", nullptr, 1,
         "application /nonexistent/prog missing\n", false},
        {"daemon's program missing",
         "<task><application>/nonexistent/d</application><daemon/></task>", nullptr, 1,
         "application /nonexistent/d missing\n", false},
        {"no job file", nullptr, nullptr, 256 - 108, "can't parse job file: -108\n", false},
        {"job file cut short", "<task><application>IT</application>", nullptr, 256 - 112,
         "can't parse job file: -112\n", false},
        {"checkpoint beyond the job",
         "<task><application>IT</application></task><task><application>IT</application></task>",
         "5 1.0\n", 1, "Checkpoint file: ntasks_completed too large: 5 > 2\n", false},
        {"checkpoint naming every task",
         "<task><application>/nonexistent/prog</application></task>", "1 3.0\n", 0,
         "wrapper: starting\n", true},
        {"no tasks at all", "", nullptr, 0, "wrapper: starting\n", true},
        // Refused before anything starts: a name that does not fit its
        // buffer would be a different program.
        {"task that can't be started", "<task><application>LONG</application></task>", nullptr,
         256 - 118, "wrapper: task application name is 300 characters", false},
        {"daemon that can't be started",
         "<task><application>IT</application><daemon/></task>"
         "<task><application>LONG</application><daemon/></task>"
         "<task><application>IT</application></task>",
         nullptr, 256 - 118, "start_daemons(): -118\n", false},
        {"bad output pattern",
         "<zip_output><zipfilename>o.zip</zipfilename><filename>(</filename></zip_output>", nullptr,
         1, "re_comp_w() failed: -4\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.job) {
            std::string job = replace_all(c.job, "IT", helper("it_task"));
            write_job(replace_all(job, "LONG", "/" + std::string(299, 'x')));
        }
        if (c.checkpoint) write("wrapper_checkpoint.txt", c.checkpoint);
        EXPECT_EQ(run_wrapper(), c.status) << log() << console();
        std::string all = log() + console();
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
        EXPECT_EQ(has("kalto_finish_called"), c.finished);
    }
}

// The hexadecimal signal set of one "Sig...:" line of /proc/PID/status.
unsigned long long signal_set(int pid, const std::string& field) {
    for (const std::string& l : lines_of(read_file("/proc/" + std::to_string(pid) + "/status"))) {
        if (l.rfind(field + ":", 0) == 0)
            return std::stoull(l.substr(field.size() + 1), nullptr, 16);
    }
    return ~0ULL;
}

bool in_set(unsigned long long set, int sig) { return (set >> (sig - 1)) & 1; }

// A parent that ignores SIGCHLD or blocks signals hands that down through
// exec; the wrapper still learns how its tasks end.
TEST_F(DriverIt, InheritedSignalStateDoesNotBreakWaits) {
    struct Case {
        const char* what;
        bool ignore_chld, block_all;
        const char* exit;
        int status;
        const char* message;
    } cases[] = {
        {"SIGCHLD ignored, task succeeds", true, false, "0", 0, "wrapper: starting\n"},
        {"SIGCHLD ignored, task fails", true, false, "3", 195, "app exit status: 0x300\n"},
        {"signals blocked, task succeeds", false, true, "0", 0, "wrapper: starting\n"},
        {"signals blocked, task fails", false, true, "3", 195, "app exit status: 0x300\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        inherit_ignored_sigchld = c.ignore_chld;
        inherit_blocked_signals = c.block_all;
        write_job(task(std::string("--pidfile tpid --sleep 1.5 --exit ") + c.exit));
        start_wrapper();
        ASSERT_TRUE(eventually([&] { return !read("tpid").empty(); }, 20)) << log();
        unsigned long long ignored = signal_set(wrapper_pid, "SigIgn");
        unsigned long long blocked = signal_set(wrapper_pid, "SigBlk");
        int st = wait_wrapper(30);
        ASSERT_NE(st, -1) << log();
        EXPECT_FALSE(in_set(ignored, SIGCHLD));
        // (SIGALRM is held back on purpose while the driver sleeps.)
        for (int sig : {SIGCHLD, SIGTERM}) EXPECT_FALSE(in_set(blocked, sig)) << sig;
        EXPECT_EQ(exit_code(st), c.status) << log();
        EXPECT_NE(log().find(c.message), std::string::npos) << log();
        EXPECT_EQ(log().find("waitpid()"), std::string::npos) << log();
        EXPECT_EQ(has("kalto_finish_called"), c.status == 0);
    }
}

TEST_F(DriverIt, NthreadsReachesTheTasks) {
    struct Case {
        std::vector<std::string> args;
        const char* expanded;
        bool warned;
    } cases[] = {
        {{"--nthreads", "4"}, "4", false},
        {{"--nthreads"}, "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TearDown();
        SetUp();
        write_job(task("--events ev --name n$NTHREADS --start", "<append_cmdline_args/>\n"));
        ASSERT_EQ(run_wrapper(c.args), 0) << log();
        EXPECT_EQ(read("ev").substr(0, 8 + strlen(c.expanded)),
                  std::string("start n") + c.expanded + " ");
        int warnings = count_lines(log(), "wrapper: --nthreads has no value; using 1");
        EXPECT_EQ(warnings, c.warned ? 1 : 0) << log();
        // The wrapper's arguments are appended as they were given.
        std::string running = log().substr(log().find("wrapper: running"));
        running = running.substr(0, running.find('\n'));
        std::string tail = "--start";
        for (const std::string& a : c.args) tail += " " + a;
        EXPECT_NE(running.find(tail + ")"), std::string::npos) << running;
    }
}

// ---- The client's requests ----

// The wrapper's task, then its tickers: all must be gone.
void expect_tree_gone(const std::vector<int>& pids) {
    for (int p : pids) EXPECT_FALSE(process_alive(p)) << "process " << p << " still there";
}

TEST_F(DriverIt, QuitOrAbortEndsTheTaskTreeAndKeepsTheCheckpoint) {
    for (const char* request : {"<quit/>", "<abort/>"}) {
        SCOPED_TRACE(request);
        TearDown();
        SetUp();
        attach_client();
        write_job(task("--sleep 0.1") +
                  task("--events ev --start --pidfile tpid --tickers 2 tk --sleep 60"));
        start_wrapper();
        ASSERT_TRUE(eventually([&] { return pids_in(read("tk.pids")).size() == 2; }, 20)) << log();
        std::string checkpoint = read("wrapper_checkpoint.txt");
        EXPECT_EQ(checkpoint.substr(0, 2), "1 ");
        std::vector<int> tree = pids_in(read("tpid"));
        for (int p : pids_in(read("tk.pids"))) tree.push_back(p);

        ASSERT_TRUE(send_control(request));
        int st = wait_wrapper(20);
        ASSERT_NE(st, -1) << "still running:\n" << log();
        EXPECT_EQ(exit_code(st), 0) << log();
        EXPECT_FALSE(has("kalto_finish_called"));
        EXPECT_EQ(read("wrapper_checkpoint.txt"), checkpoint);
        // Nothing was left behind to be re-parented to us.
        EXPECT_TRUE(wait_no_children(2));
        expect_tree_gone(tree);
    }
}

// A tick file that changes shows a process that runs. Tasks run at the
// lowest priority, so on a busy host a running one may take a while to
// show it; a stopped one is recognised by its state, not by its silence.
bool ticks_within(const std::string& file, double timeout) {
    std::string a = read_file(file);
    return eventually([&] { return read_file(file) != a; }, timeout);
}

TEST_F(DriverIt, SuspendAndResumeReachTheTaskTree) {
    for (bool multi : {true, false}) {
        SCOPED_TRACE(multi ? "multi_process" : "single process");
        TearDown();
        SetUp();
        attach_client();
        write_job(
            task("--pidfile dpid --tick dtick", "<daemon/>\n") +
            task("--pidfile tpid --tickers 2 tk --tick ttick", multi ? "<multi_process/>\n" : ""));
        start_wrapper();
        ASSERT_TRUE(eventually(
            [&] { return pids_in(read("tk.pids")).size() == 2 && has("ttick") && has("dtick"); },
            20))
            << log();
        int task_pid = pids_in(read("tpid")).at(0);
        std::vector<int> tickers = pids_in(read("tk.pids"));
        int daemon_pid = pids_in(read("dpid")).at(0);
        // Every process of the job, with its tick file.
        struct Ticking {
            int pid;
            std::string tick;
            bool stops_alone;  // stopped also without multi_process
        };
        std::vector<Ticking> procs = {{task_pid, path("ttick"), true},
                                      {tickers.at(0), path("tk0"), true},
                                      {tickers.at(1), path("tk1"), true},
                                      {daemon_pid, path("dtick"), false}};

        ASSERT_TRUE(send_control("<suspend/>"));
        ASSERT_TRUE(eventually([&] { return proc_state(task_pid) == 'T'; }, 5)) << log();
        for (const Ticking& p : procs) {
            // The daemons stop only with multi_process.
            bool stopped = multi || p.stops_alone;
            EXPECT_EQ(eventually([&] { return proc_state(p.pid) == 'T'; }, stopped ? 5 : 0.5),
                      stopped)
                << p.tick;
            EXPECT_EQ(ticks_within(p.tick, stopped ? 0.5 : 10), !stopped) << p.tick;
        }

        ASSERT_TRUE(send_control("<resume/>"));
        for (const Ticking& p : procs) {
            EXPECT_TRUE(eventually([&] { return proc_state(p.pid) != 'T'; }, 5)) << p.tick;
            EXPECT_TRUE(ticks_within(p.tick, 10)) << p.tick;
        }

        // A quit while suspended still ends everything: a stopped process
        // would keep the end signal pending for good.
        ASSERT_TRUE(send_control("<suspend/>"));
        ASSERT_TRUE(eventually([&] { return proc_state(task_pid) == 'T'; }, 5)) << log();
        double quit_at = dtime();
        ASSERT_TRUE(send_control("<quit/>"));
        int st = wait_wrapper(20);
        ASSERT_NE(st, -1) << "still running:\n" << log();
        EXPECT_EQ(exit_code(st), 0);
        // The end signal acts at once: the task was continued first, so
        // the wrapper did not wait out its grace period on a stopped tree.
        EXPECT_LT(dtime() - quit_at, 8);
        EXPECT_TRUE(wait_no_children(2));
        std::vector<int> tree = tickers;
        tree.push_back(task_pid);
        tree.push_back(daemon_pid);
        expect_tree_gone(tree);
    }
}

// ---- Archives ----

TEST_F(DriverIt, InputArchiveIsUnpackedThenGone) {
    std::string src = base + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    write_file(src + "/in1.dat", "one");
    write_file(src + "/in2.dat", "two");
    std::vector<std::string> files = {src + "/in1.dat", src + "/in2.dat"};
    ASSERT_EQ(kalto_zip(KALTO_ZIP_PACK, path("in.zip"), &files), 0);
    write_job(
        "<unzip_input><zipfilename>in.zip</zipfilename>"
        "<zipfilename>absent.zip</zipfilename></unzip_input>\n" +
        task("--events ev --start"));
    ASSERT_EQ(run_wrapper(), 0) << log();
    EXPECT_EQ(read("in1.dat"), "one");
    EXPECT_EQ(read("in2.dat"), "two");
    EXPECT_FALSE(has("in.zip"));
    EXPECT_EQ(count_lines(log(), "kalto_unzip() error: 2"), 0) << log();
}

TEST_F(DriverIt, BadInputArchiveStopsTheJobBeforeAnyTask) {
    struct Case {
        const char* what;
        std::string member;  // a member name for Python's writer; empty: not an archive
        int code;
    } cases[] = {
        {"member climbing out", "../evil.txt", KALTO_ZIP_ERR_UNSAFE_MEMBER},
        {"not an archive", "", KALTO_ZIP_ERR_BAD_ARCHIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.member.empty()) {
            write("in.zip", "not an archive");
        } else {
            shell("cd '" + slot +
                  "' && python3 -c 'import zipfile; z = zipfile.ZipFile(\"in.zip\", \"w\"); "
                  "z.writestr(\"ok.txt\", \"x\"); z.writestr(\"" +
                  c.member + "\", \"x\"); z.close()'");
        }
        write_job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
                  task("--events ev --start"));
        EXPECT_EQ(run_wrapper(), 1);
        EXPECT_NE(log().find("kalto_unzip() error: " + std::to_string(c.code) + "\n"),
                  std::string::npos)
            << log();
        EXPECT_FALSE(has("ev"));  // no task ran
        EXPECT_FALSE(exists(base + "/evil.txt"));
        EXPECT_FALSE(has("ok.txt"));
        EXPECT_TRUE(has("in.zip"));
        EXPECT_FALSE(has("kalto_finish_called"));
    }
}

const char* const kZipOutput =
    "<zip_output><zipfilename>out.zip</zipfilename>"
    "<filename>^out_</filename><filename>dat$</filename></zip_output>\n";

TEST_F(DriverIt, OutputArchiveHoldsOnlyNewMatchingFilesAndIsBuiltOnce) {
    write("out_pre.dat", "there before");
    write("notes.txt", "x");
    write_job(std::string(kZipOutput) +
              task("--write out_a.dat A --write x.dat X --write other.log L") +
              task("--write out_b B"));
    ASSERT_EQ(run_wrapper(), 0) << log();
    EXPECT_EQ(archive_members(path("out.zip")),
              (std::vector<std::string>{"out_a.dat", "out_b", "x.dat"}));
    EXPECT_EQ(archive_member(path("out.zip"), "out_a.dat"), "A");
    EXPECT_FALSE(has("temp.zip"));
    std::vector<std::string> initial = lines_of(read("initial_file_list"));
    for (const char* f : {"out_pre.dat", "notes.txt", "job.xml", "wrapper_checkpoint.txt"}) {
        EXPECT_NE(std::find(initial.begin(), initial.end(), f), initial.end()) << f;
    }

    // A restart after the archive was moved into place leaves it alone.
    struct stat before, after;
    ASSERT_EQ(stat(path("out.zip").c_str(), &before), 0);
    write("out_c.dat", "new");
    unlink(path("kalto_finish_called").c_str());
    ASSERT_EQ(run_wrapper(), 0) << log();
    ASSERT_EQ(stat(path("out.zip").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(archive_members(path("out.zip")),
              (std::vector<std::string>{"out_a.dat", "out_b", "x.dat"}));
}

TEST_F(DriverIt, OutputArchiveAfterARunCutShort) {
    struct Case {
        const char* what;
        const char* checkpoint;
        bool initial_list;   // the first run's list is there
        bool leftover_temp;  // a partial temp.zip is there
    } cases[] = {
        // Cut off between the zero checkpoint and the initial list: no task
        // has run, so the list is taken now and input files stay out.
        {"before the initial list", "0 0.000000\n", false, false},
        // Cut off while packing: the leftover is replaced, not packed.
        {"while packing", "2 1.000000\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        write("out_pre.dat", "input");
        write("wrapper_checkpoint.txt", c.checkpoint);
        if (c.initial_list) {
            write("initial_file_list", "out_pre.dat\njob.xml\nwrapper_checkpoint.txt\n");
            write("out_a.dat", "A");  // the first run's outputs
            write("out_b.dat", "B");
        }
        if (c.leftover_temp) write("temp.zip", "PK cut short");
        write_job(
            "<zip_output><zipfilename>out.zip</zipfilename>"
            "<filename>^out_</filename><filename>zip$</filename></zip_output>\n" +
            task("--write out_a.dat A") + task("--write out_b.dat B"));
        ASSERT_EQ(run_wrapper(), 0) << log();
        EXPECT_EQ(archive_members(path("out.zip")),
                  (std::vector<std::string>{"out_a.dat", "out_b.dat"}));
        EXPECT_FALSE(has("temp.zip"));
        EXPECT_TRUE(has("initial_file_list"));
    }
}

// ---- The shipped binary ----

TEST_F(DriverIt, ReleaseLinkIsSelfContained) {
    // The development build: only the C library is left dynamic.
    std::string out = shell("ldd '" + helper("kalto_wrapper") + "' 2>&1");
    ASSERT_NE(out.find("libc.so"), std::string::npos) << out;
    if (out.find("libasan") == std::string::npos && out.find("libtsan") == std::string::npos) {
        for (const char* lib : {"libstdc++", "libgcc_s", "libz.so", "libminizip"}) {
            EXPECT_EQ(out.find(lib), std::string::npos) << lib << " linked dynamically:\n" << out;
        }
    }  // else: sanitizer runtimes bring their own dependencies

    // The shipped builds: no program interpreter and no dynamic section, so
    // nothing is loaded or looked up when they start. KALTO_DIST_BUILDS
    // (build trees separated by ':') makes their presence required;
    // otherwise the trees of the dist presets are checked when they exist.
    const char* given = getenv("KALTO_DIST_BUILDS");
    std::string builds = given ? given
                               : std::string(KALTO_SOURCE_DIR) + "/build/dist:" + KALTO_SOURCE_DIR +
                                     "/build/dist-aarch64";
    // The types of the program headers of a 64-bit ELF file; empty when it
    // is not one.
    auto segment_types = [](const std::string& file) {
        std::vector<uint32_t> types;
        std::string bytes = read_file(file);
        Elf64_Ehdr eh;
        if (bytes.size() < sizeof eh) return types;
        memcpy(&eh, bytes.data(), sizeof eh);
        if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
            eh.e_phentsize != sizeof(Elf64_Phdr)) {
            return types;
        }
        for (size_t i = 0; i < eh.e_phnum; ++i) {
            size_t at = eh.e_phoff + i * sizeof(Elf64_Phdr);
            if (at + sizeof(Elf64_Phdr) > bytes.size()) return std::vector<uint32_t>{};
            Elf64_Phdr ph;
            memcpy(&ph, bytes.data() + at, sizeof ph);
            types.push_back(ph.p_type);
        }
        return types;
    };
    int checked = 0;
    size_t from = 0;
    while (from <= builds.size()) {
        size_t to = builds.find(':', from);
        if (to == std::string::npos) to = builds.size();
        std::string dir = builds.substr(from, to - from);
        from = to + 1;
        if (dir.empty()) continue;
        for (const char* prog : {"kalto_wrapper", "kalto_client"}) {
            std::string file = dir + "/bin/" + prog;
            if (!exists(file)) {
                if (given) ADD_FAILURE() << file << " is missing";
                continue;
            }
            std::vector<uint32_t> types = segment_types(file);
            EXPECT_NE(std::find(types.begin(), types.end(), uint32_t{PT_LOAD}), types.end())
                << file << " is not a 64-bit ELF program";
            EXPECT_EQ(std::find(types.begin(), types.end(), uint32_t{PT_INTERP}), types.end())
                << file << " names a program interpreter";
            EXPECT_EQ(std::find(types.begin(), types.end(), uint32_t{PT_DYNAMIC}), types.end())
                << file << " is linked dynamically";
            ++checked;
        }
    }
    if (checked == 0) GTEST_SKIP() << "no dist build to check (scripts/release builds them)";
}

}  // namespace
}  // namespace wrapper_it
