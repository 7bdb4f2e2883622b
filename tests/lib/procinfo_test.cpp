// Snapshot records and tree totals: the stat-line reader, maps built by
// hand, tree walks over a process table laid out in a scratch directory,
// and live snapshots of this process.

#include "lib/procinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/proc_control.h"
#include "tests/test_util.h"

namespace {

// A stat text with the given name and values in the places the reader uses.
std::string stat_line(int pid, const std::string& name, int ppid, long majflt, long utime,
                      long stime, int nice, unsigned long vsize, long rss, int threads = 1) {
    char buf[512];
    snprintf(buf, sizeof buf,
             " S %d %d %d 0 -1 4194560 1000 0 %ld 0 %ld %ld 0 0 20 %d %d 0 12345 %lu %ld "
             "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n",
             ppid, pid, pid, majflt, utime, stime, nice, threads, vsize, rss);
    return std::to_string(pid) + " (" + name + ")" + buf;
}

TEST(ProcInfoParseTest, ReadsFieldsAfterTheLastParenthesis) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    struct Case {
        std::string name;     // as in the stat text
        std::string command;  // as stored
    } cases[] = {
        {"worker", "worker"},
        {"a b) (c d)", "a b) (c d)"},  // blanks and parentheses inside the name
        {")", ")"},
        {"", ""},
        {std::string(300, 'x'), std::string(255, 'x')},  // cut to 255 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        PROCINFO pi;
        ASSERT_TRUE(procinfo_parse_stat(
            stat_line(4321, c.name, 77, 9, 250, 150, 0, 1 << 20, 10).c_str(), pi));
        EXPECT_EQ(pi.id, 4321);
        EXPECT_EQ(pi.parent_id, 77);
        EXPECT_EQ(pi.command, c.command);
        EXPECT_EQ(pi.page_ins, 9);
        EXPECT_EQ(pi.state, 'S');
        EXPECT_EQ(pi.start_time, 12345u);
        EXPECT_DOUBLE_EQ(pi.user_time, 250 / tick);
        EXPECT_DOUBLE_EQ(pi.kernel_time, 150 / tick);
        EXPECT_DOUBLE_EQ(pi.virtual_size, 1 << 20);
        EXPECT_DOUBLE_EQ(pi.resident_size, 10 * page);
        EXPECT_FALSE(pi.is_low_priority);
        EXPECT_FALSE(pi.is_kalto_process);
        EXPECT_FALSE(pi.visited);
        EXPECT_TRUE(pi.children.empty());
    }
}

TEST(ProcInfoParseTest, DerivesPriorityAndFrameworkMarks) {
    struct Case {
        std::string name;
        int pid, nice;
        bool low, kalto;
    } cases[] = {
        {"task", 4321, 19, true, false},  // the priority the wrapper gives tasks
        {"task", 4321, 10, false, false},
        {"task", 4321, -5, false, false},
        {"my_KaLtO_app", 4321, 0, false, true},
        {"task", static_cast<int>(getpid()), 0, false, true},  // the caller itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " nice " + std::to_string(c.nice));
        PROCINFO pi;
        ASSERT_TRUE(
            procinfo_parse_stat(stat_line(c.pid, c.name, 1, 0, 0, 0, c.nice, 0, 0).c_str(), pi));
        EXPECT_EQ(pi.is_low_priority, c.low);
        EXPECT_EQ(pi.is_kalto_process, c.kalto);
    }
}

TEST(ProcInfoParseTest, RefusesMalformedText) {
    std::string good = stat_line(12, "n", 1, 0, 0, 0, 0, 0, 0);
    const char* bad[] = {
        "",
        "12 (name",                                                        // no closing parenthesis
        "12 name) S 1",                                                    // no opening parenthesis
        "12 (n) S 1 12 12 0 -1 4194560 10",                                // too few fields
        "x (n) S 1 12 12 0 -1 4194560 1000 0 0 0 0 0 0 0 20 0 1 0 1 0 0",  // bad id
        "12 (n) S one 12 12 0 -1 4194560 1000 0 0 0 0 0 0 0 20 0 1 0 1 0 0",  // bad ppid
        "12 (n) S 1 12 12 0 -1 4194560 1000 0 0 0 99999999999999999999999 0 0 0 20 0 1 0 1 0 0",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        PROCINFO pi;
        pi.id = 5;
        EXPECT_FALSE(procinfo_parse_stat(text, pi));
        EXPECT_EQ(pi.id, 0);
        EXPECT_EQ(pi.command[0], 0);
    }
    // A line cut anywhere never reads past its end.
    for (size_t len = 0; len < good.size(); ++len) {
        std::string cut = good.substr(0, len);
        PROCINFO pi;
        procinfo_parse_stat(cut.c_str(), pi);
    }
}

// Hand-built snapshots.
class ProcInfoMapTest : public ::testing::Test {
  protected:
    void add(int id, int parent, double cpu, double rss = 0, double vsize = 0) {
        PROCINFO pi;
        pi.id = id;
        pi.parent_id = parent;
        pi.user_time = cpu;
        pi.kernel_time = cpu / 10;
        pi.resident_size = rss;
        pi.virtual_size = vsize;
        snprintf(pi.command, sizeof pi.command, "p%d", id);
        procinfo_insert(pm, pi);
    }
    double tree_cpu(int root) {
        PROCINFO pi;
        pi.id = root;
        procinfo_app(pi, nullptr, pm, nullptr);
        return pi.user_time + pi.kernel_time;
    }
    ProcMap pm;
};

TEST_F(ProcInfoMapTest, FirstRecordOfAnIdStays) {
    add(7, 1, 1.0);
    add(7, 2, 5.0);
    ASSERT_EQ(pm.size(), 1u);
    EXPECT_EQ(pm[7].parent_id, 1);
    EXPECT_DOUBLE_EQ(pm[7].user_time, 1.0);
}

TEST_F(ProcInfoMapTest, DescendantsArePreOrderWithAscendingSiblings) {
    add(10, 1, 0);
    add(12, 10, 0);
    add(11, 10, 0);
    add(20, 11, 0);
    add(13, 12, 0);
    add(30, 99, 0);  // parent not in the map
    find_children(pm);
    EXPECT_EQ(pm[10].children, (std::vector<int>{11, 12}));
    std::vector<int> pids;
    get_descendants_aux(pm, 10, pids);
    EXPECT_EQ(pids, (std::vector<int>{11, 20, 12, 13}));

    pids.clear();
    get_descendants_aux(pm, 555, pids);
    EXPECT_TRUE(pids.empty());
}

TEST_F(ProcInfoMapTest, OwnParentEndsWalksAndCountsOnce) {
    // 5 is its own parent and sits between its children 3 and 7.
    add(3, 5, 1.0);
    add(5, 5, 2.0);
    add(7, 5, 4.0);
    add(8, 7, 8.0);
    find_children(pm);
    EXPECT_EQ(pm[5].children, (std::vector<int>{3, 5, 7}));

    std::vector<int> pids;
    get_descendants_aux(pm, 5, pids);
    EXPECT_EQ(pids, (std::vector<int>{3, 7, 8}));  // never 5 itself

    for (auto& [id, p] : pm) p.visited = false;
    EXPECT_DOUBLE_EQ(tree_cpu(5), 15.0 * 1.1);
}

TEST_F(ProcInfoMapTest, CyclesAndMissingChildrenEndWalks) {
    add(1, 2, 1.0);
    add(2, 1, 2.0);
    find_children(pm);
    pm[2].children.push_back(404);  // a child that is not in the map
    std::vector<int> pids;
    get_descendants_aux(pm, 1, pids);
    EXPECT_EQ(pids, (std::vector<int>{2}));
    for (auto& [id, p] : pm) p.visited = false;
    EXPECT_DOUBLE_EQ(tree_cpu(1), 3.0 * 1.1);
}

TEST_F(ProcInfoMapTest, CpuIsSummedAndMemoryIsTheLargestDescendant) {
    add(100, 1, 1.0, 1000, 5000);
    add(101, 100, 2.0, 3000, 2000);
    add(102, 100, 3.0, 2000, 9000);
    add(103, 101, 4.0, 2500, 100);
    add(200, 1, 50.0, 90000, 90000);  // not in the tree
    find_children(pm);
    PROCINFO pi;
    pi.id = 100;
    procinfo_app(pi, nullptr, pm, nullptr);
    EXPECT_DOUBLE_EQ(pi.user_time, 10.0);
    EXPECT_DOUBLE_EQ(pi.kernel_time, 1.0);
    EXPECT_DOUBLE_EQ(pi.resident_size, 3000);  // largest child, not the sum
    EXPECT_DOUBLE_EQ(pi.virtual_size, 9000);
    for (int id : {100, 101, 102, 103}) EXPECT_TRUE(pm[id].is_kalto_process) << id;
    EXPECT_FALSE(pm[200].is_kalto_process);

    // A root bigger than every descendant keeps its own sizes.
    for (auto& [id, p] : pm) p.visited = false;
    pm[100].resident_size = 8000;
    PROCINFO big;
    big.id = 100;
    procinfo_app(big, nullptr, pm, nullptr);
    EXPECT_DOUBLE_EQ(big.resident_size, 8000);
}

TEST_F(ProcInfoMapTest, OtherRootsAndAppNames) {
    add(10, 1, 1.0, 100);
    add(11, 10, 2.0, 100);
    add(12, 1, 4.0, 300);
    add(13, 1, 8.0, 500);
    find_children(pm);
    // 11 is both a listed root and inside 10's tree: counted once.
    std::vector<int> others{12, 11};
    PROCINFO pi;
    pi.id = 10;
    procinfo_app(pi, &others, pm, "p13");
    EXPECT_DOUBLE_EQ(pi.user_time, 7.0);
    EXPECT_DOUBLE_EQ(pi.resident_size, 400);  // roots 10 and 12 summed, 11 taken as a child
    EXPECT_TRUE(pm[13].is_kalto_process);     // matched by name, not counted
    EXPECT_FALSE(pm[13].visited);
}

TEST_F(ProcInfoMapTest, NonKaltoTotalsSkipFrameworkLowPriorityAndVmServices) {
    add(1, 0, 1.0, 10, 100);
    add(2, 0, 2.0, 20, 200);
    add(3, 0, 4.0, 40, 400);
    add(4, 0, 8.0, 80, 800);
    add(5, 0, 16.0, 160, 1600);
    pm[2].is_kalto_process = true;
    pm[3].is_low_priority = true;
    snprintf(pm[4].command, sizeof pm[4].command, "VBoxSVC");
    snprintf(pm[5].command, sizeof pm[5].command, "x-VBoxXPCOMIPCD");
    PROCINFO pi;
    pi.user_time = 99;
    pi.children.push_back(3);
    procinfo_non_kalto(pi, pm);
    EXPECT_DOUBLE_EQ(pi.user_time, 1.0);
    EXPECT_DOUBLE_EQ(pi.kernel_time, 0.1);
    EXPECT_DOUBLE_EQ(pi.resident_size, 10);
    EXPECT_DOUBLE_EQ(pi.virtual_size, 100);
    EXPECT_TRUE(pi.children.empty());
}

// One process read by id: the same record a snapshot holds, a zombie seen
// as one, and the two failures told apart.
TEST(ProcInfoLiveTest, ReadingOneProcess) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    PROCINFO pi;
    ASSERT_TRUE(
        test_util::eventually([&] { return procinfo_read(child, pi) == 0 && pi.state == 'Z'; }, 5));
    EXPECT_EQ(pi.id, child);
    EXPECT_EQ(pi.parent_id, getpid());

    PROCINFO self;
    ASSERT_EQ(procinfo_read(getpid(), self), 0);
    ProcMap pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    EXPECT_EQ(self.start_time, pm[getpid()].start_time);
    EXPECT_GT(self.start_time, 0u);
    // A child starts after its parent, to the tick or later.
    EXPECT_GE(pi.start_time, self.start_time);

    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(procinfo_read(child, pi), ERR_NOT_FOUND);
    EXPECT_EQ(pi.id, 0);
    EXPECT_EQ(procinfo_read(0, pi), ERR_NOT_FOUND);
    EXPECT_EQ(procinfo_read(getpid(), pi, "/nonexistent/proc"), ERR_FOPEN);
}

TEST(ProcInfoLiveTest, SnapshotHoldsThisProcess) {
    ProcMap pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    ASSERT_TRUE(pm.count(getpid()));
    const PROCINFO& self = pm[getpid()];
    EXPECT_EQ(self.parent_id, getppid());
    EXPECT_TRUE(self.is_kalto_process);
    EXPECT_GT(self.resident_size, 0);
    EXPECT_GT(self.virtual_size, self.resident_size);

    char comm[64] = {};
    FILE* f = fopen("/proc/self/comm", "r");
    ASSERT_TRUE(f);
    ASSERT_TRUE(fgets(comm, sizeof comm, f));
    fclose(f);
    comm[strcspn(comm, "\n")] = 0;
    EXPECT_STREQ(self.command, comm);

    // Every child is linked under its parent, in ascending order.
    for (const auto& [id, p] : pm) {
        EXPECT_EQ(p.id, id);
        EXPECT_TRUE(std::is_sorted(p.children.begin(), p.children.end()));
        for (int c : p.children) EXPECT_EQ(pm[c].parent_id, id);
    }
    ASSERT_TRUE(pm.count(getppid()));
    const auto& siblings = pm[getppid()].children;
    EXPECT_NE(std::find(siblings.begin(), siblings.end(), getpid()), siblings.end());
}

TEST(ProcInfoLiveTest, TreeCpuTimeOfMissingIdsIsZero) {
    int missing = 0;
    FILE* f = fopen("/proc/sys/kernel/pid_max", "r");
    ASSERT_TRUE(f);
    ASSERT_EQ(fscanf(f, "%d", &missing), 1);  // ids stay below pid_max
    fclose(f);
    for (int pid : {missing, 0, -1}) {
        EXPECT_EQ(process_tree_cpu_time(pid), 0.0) << pid;
        ProcMap pm;
        EXPECT_EQ(procinfo_setup_tree(pid, pm), 0);
        EXPECT_TRUE(pm.empty());
    }
    // A fresh test process may not have used a whole clock tick yet.
    volatile unsigned long spin = 0;
    while (linux_cpu_time(getpid()) < 0.02) spin = spin + 1;
    EXPECT_GE(process_tree_cpu_time(getpid()), 0.02);
}

TEST(ProcInfoLiveTest, ThreadIdsAreNotProcesses) {
    // /proc answers for a thread's id too, but a snapshot lists processes.
    std::atomic<int> tid{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        tid = gettid();
        while (!stop) usleep(1000);
    });
    while (!tid) usleep(1000);
    ProcMap full, tree;
    EXPECT_EQ(procinfo_setup(full), 0);
    EXPECT_FALSE(full.count(tid));
    EXPECT_EQ(procinfo_setup_tree(tid, tree), 0);
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(process_tree_cpu_time(tid), 0.0);
    stop = true;
    t.join();
}

// A process table in a scratch directory, laid out like /proc.
class FakeProcTable {
  public:
    FakeProcTable() {
        char dir[] = "/tmp/kalto_proc_XXXXXX";
        if (mkdtemp(dir) != nullptr) root_ = dir;
        lists_children(true);
    }
    ~FakeProcTable() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    FakeProcTable(const FakeProcTable&) = delete;
    FakeProcTable& operator=(const FakeProcTable&) = delete;

    const char* root() const { return root_.c_str(); }
    bool ok() const { return !root_.empty(); }

    // A process with one children list per thread id.
    void process(int pid, int ppid, const std::map<int, std::string>& threads) {
        std::string dir = root_ + "/" + std::to_string(pid);
        std::string name = "p" + std::to_string(pid);
        std::filesystem::create_directories(dir);
        test_util::write_file(dir + "/stat", stat_line(pid, name, ppid, 0, 10, 10, 0, 4096, 1,
                                                       static_cast<int>(threads.size())));
        test_util::write_file(dir + "/status", "Name:\t" + name + "\nTgid:\t" +
                                                   std::to_string(pid) + "\nPid:\t" +
                                                   std::to_string(pid) + "\n");
        for (const auto& [tid, children] : threads) {
            std::string task = dir + "/task/" + std::to_string(tid);
            std::filesystem::create_directories(task);
            test_util::write_file(task + "/children", children);
        }
    }

    // A children list that exists but can't be read.
    void unreadable_children(int pid, int tid) {
        std::string list =
            root_ + "/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children";
        std::filesystem::remove(list);
        std::filesystem::create_directory(list);  // reading a directory fails
    }

    // Whether the table says it lists each thread's children.
    void lists_children(bool yes) {
        std::string probe = root_ + "/thread-self";
        std::filesystem::create_directories(probe);
        if (yes)
            test_util::write_file(probe + "/children", "");
        else
            std::filesystem::remove(probe + "/children");
    }

  private:
    std::string root_;
};

std::vector<int> ids_of(const ProcMap& pm) {
    std::vector<int> ids;
    for (const auto& entry : pm) ids.push_back(entry.first);
    return ids;
}

// 100 has two threads; 101 is the child of its second thread only; 102 is
// listed by the first thread but has a new parent by the time its own stat
// is read; 200 is no relative at all.
void fill_family(FakeProcTable& t) {
    t.process(100, 1, {{100, "102 "}, {105, "101\n"}});
    t.process(101, 100, {{101, ""}});
    t.process(102, 1, {{102, ""}});
    t.process(200, 1, {{200, ""}});
}

TEST(ProcInfoTreeWalkTest, FollowsEveryThreadAndDropsReparentedChildren) {
    FakeProcTable table;
    ASSERT_TRUE(table.ok());
    fill_family(table);
    ProcMap pm;
    ASSERT_EQ(procinfo_setup_tree_at(table.root(), 100, pm), 0);
    EXPECT_EQ(ids_of(pm), (std::vector<int>{100, 101}));
    EXPECT_EQ(pm[100].children, std::vector<int>{101});
    EXPECT_EQ(pm[101].parent_id, 100);
}

// Without children lists, or with one that can't be read, the walk takes
// the whole table instead, linked by each process's own parent.
TEST(ProcInfoTreeWalkTest, FallsBackToTheWholeTable) {
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "unreadable list" : "no lists");
        FakeProcTable table;
        ASSERT_TRUE(table.ok());
        fill_family(table);
        if (unreadable)
            table.unreadable_children(101, 101);
        else
            table.lists_children(false);
        ProcMap pm;
        ASSERT_EQ(procinfo_setup_tree_at(table.root(), 100, pm), 0);
        EXPECT_EQ(ids_of(pm), (std::vector<int>{100, 101, 102, 200}));
        EXPECT_EQ(pm[100].children, std::vector<int>{101});
        EXPECT_TRUE(pm[102].children.empty());
    }
}

// The kernel lists a child under the thread that started it: a child
// started by a second thread of this process is found by the tree walk.
TEST(ProcInfoLiveTest, ChildOfASecondThreadIsADescendant) {
    if (access("/proc/thread-self/children", R_OK) != 0)
        GTEST_SKIP() << "this kernel does not list children per thread";
    std::atomic<int> child{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the thread that started it
            for (;;) pause();
        }
        child = pid;
        // The thread stays until the test is done: its children would
        // otherwise move to another thread's list.
        while (!stop) usleep(1000);
    });
    while (child == 0) usleep(1000);

    std::vector<int> pids;
    ProcMap tree;
    int tree_rc = -1;
    if (child > 0) {
        get_descendants(getpid(), pids);
        tree_rc = procinfo_setup_tree(getpid(), tree);
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);
    }
    stop = true;
    t.join();

    ASSERT_GT(child.load(), 0);
    EXPECT_NE(std::find(pids.begin(), pids.end(), child.load()), pids.end());
    ASSERT_EQ(tree_rc, 0);
    EXPECT_TRUE(tree.count(child));
    const auto& kids = tree[getpid()].children;
    EXPECT_NE(std::find(kids.begin(), kids.end(), child.load()), kids.end());
}

}  // namespace

namespace {

// A child whose own child burned `secs` of CPU and was waited for; the
// child then stays until killed. Returns its id once the burn is over.
pid_t child_that_reaped_a_burner(double secs) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        pid_t burner = fork();
        if (burner == 0) {
            volatile unsigned long spin = 0;
            while (linux_cpu_time(getpid()) < secs) spin = spin + 1;
            _exit(0);
        }
        waitpid(burner, nullptr, 0);
        char c = 1;
        if (write(fds[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(fds[1]);
    char c;
    if (pid < 0 || read(fds[0], &c, 1) != 1) pid = -1;
    close(fds[0]);
    return pid;
}

}  // namespace

// Descendants that have ended still count, whether their parent or this
// process reaped them; the live tree alone no longer holds them.
TEST(ProcInfoLiveTest, DescendantsCpuCountsEndedDescendants) {
    double base = descendants_cpu_time(getpid());
    pid_t child = child_that_reaped_a_burner(0.3);
    ASSERT_GT(child, 0);
    EXPECT_LT(process_tree_cpu_time(child), 0.1);
    EXPECT_GE(descendants_cpu_time(getpid()) - base, 0.29);
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_GE(descendants_cpu_time(getpid()) - base, 0.29);
    EXPECT_EQ(descendants_cpu_time(-1), 0.0);
}

namespace {

// A child that waits until killed.
pid_t idle_child() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

// Who is whose parent in a tree: id -> (parent, children).
std::map<int, std::pair<int, std::vector<int>>> shape_of(const ProcMap& pm) {
    std::map<int, std::pair<int, std::vector<int>>> shape;
    for (const auto& [id, p] : pm) shape[id] = {p.parent_id, p.children};
    return shape;
}

}  // namespace

// A reader that keeps its files answers as a fresh walk does, reading after
// reading, while the tree changes under it: a child added, a thread that
// started a child ends (its child moves to another thread) while a new
// thread starts one (so the number of threads stays), a child ended.
TEST(ProcTreeReaderTest, RereadingFollowsTheChangingTree) {
    if (access("/proc/thread-self/children", R_OK) != 0)
        GTEST_SKIP() << "this kernel does not list children per thread";
    ProcTreeReader reader;
    std::vector<pid_t> kids;
    auto same_as_fresh = [&reader](const char* when) {
        ProcMap kept, fresh;
        ASSERT_EQ(reader.setup_tree(getpid(), kept), 0) << when;
        ASSERT_EQ(procinfo_setup_tree(getpid(), fresh), 0) << when;
        EXPECT_EQ(shape_of(kept), shape_of(fresh)) << when;
    };
    auto in_tree = [&reader](pid_t pid) {
        ProcMap pm;
        return reader.setup_tree(getpid(), pm) == 0 && pm.count(pid) == 1;
    };

    kids.push_back(idle_child());
    same_as_fresh("one child");
    EXPECT_TRUE(in_tree(kids[0]));
    size_t kept_with_one = reader.kept_files();
    EXPECT_GT(kept_with_one, 0u);

    std::atomic<bool> stop{false};
    std::atomic<pid_t> from_first{0}, from_second{0};
    std::thread first([&] {
        from_first = idle_child();
        while (!stop) usleep(1000);
    });
    while (from_first == 0) usleep(1000);
    same_as_fresh("a child of a second thread");
    EXPECT_TRUE(in_tree(from_first));

    stop = true;
    first.join();
    stop = false;
    std::thread second([&] {
        from_second = idle_child();
        while (!stop) usleep(1000);
    });
    while (from_second == 0) usleep(1000);
    same_as_fresh("that thread gone, another in its place");
    EXPECT_TRUE(in_tree(from_first));
    EXPECT_TRUE(in_tree(from_second));

    for (pid_t pid : {kids[0], from_first.load(), from_second.load()}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    stop = true;
    second.join();
    same_as_fresh("the children ended");
    EXPECT_FALSE(in_tree(kids[0]));
    EXPECT_LT(reader.kept_files(), kept_with_one);
}

// Descriptors this process has open.
size_t open_descriptors() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n - 1;  // the listing's own
}

// A tree of 200 children is kept whole: every later reading is one read per
// file, the answers stay those of a fresh walk, and the reader's count of
// what it keeps is what it holds open, while threads and processes come and
// go.
TEST(ProcTreeReaderTest, LargeTreesAreKeptWhole) {
    if (access("/proc/thread-self/children", R_OK) != 0)
        GTEST_SKIP() << "this kernel does not list children per thread";
    size_t before = open_descriptors();
    ProcTreeReader reader;
    auto read_as_fresh = [&reader, before](const char* when) {
        ProcMap kept, fresh;
        ASSERT_EQ(reader.setup_tree(getpid(), kept), 0) << when;
        ASSERT_EQ(procinfo_setup_tree(getpid(), fresh), 0) << when;
        EXPECT_EQ(shape_of(kept), shape_of(fresh)) << when;
        // The table's own directory beside the kept files.
        EXPECT_EQ(open_descriptors() - before, reader.kept_files() + 1) << when;
    };
    std::vector<pid_t> kids;
    for (int i = 0; i < 200; ++i) {
        pid_t pid = idle_child();
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }
    read_as_fresh("200 children");
    read_as_fresh("200 children, again");
    // Each child's stat file and its children list, beside this process's.
    EXPECT_GE(reader.kept_files(), 400u);
    std::atomic<bool> stop{false}, started{false};
    std::thread t([&] {
        started = true;
        while (!stop) usleep(1000);
    });
    while (!started) usleep(1000);
    read_as_fresh("with one more thread");
    stop = true;
    t.join();
    read_as_fresh("that thread gone");
    for (pid_t pid : kids) kill(pid, SIGKILL);
    for (pid_t pid : kids) waitpid(pid, nullptr, 0);
    read_as_fresh("the children ended");
    EXPECT_LE(reader.kept_files(), 8u);
}

// A root with 2,000 children in a scratch table, as a test fixture.
void fill_wide_tree(FakeProcTable& t, int root, int n) {
    std::string list;
    for (int i = 1; i <= n; ++i) list += std::to_string(root + i) + " ";
    t.process(root, 1, {{root, list}});
    for (int i = 1; i <= n; ++i) t.process(root + i, root, {{root + i, ""}});
}

// Over a table of 2,000 processes the reader keeps a file per process and
// list (more than the old fixed cap), and answers as a fresh walk.
TEST(ProcTreeReaderTest, ScratchTableOfTwoThousand) {
    FakeProcTable table;
    ASSERT_TRUE(table.ok());
    fill_wide_tree(table, 10000, 2000);
    ProcTreeReader reader(table.root());
    for (int round = 0; round < 2; ++round) {
        ProcMap kept, fresh;
        ASSERT_EQ(reader.setup_tree(10000, kept), 0);
        ASSERT_EQ(procinfo_setup_tree_at(table.root(), 10000, fresh), 0);
        EXPECT_EQ(kept.size(), 2001u);
        EXPECT_EQ(shape_of(kept), shape_of(fresh));
    }
    EXPECT_EQ(reader.kept_files(), 4002u);
    // A tree this big has the cost of its reading measured; a small one not.
    EXPECT_GT(reader.last_cost(), 0.0);
    ProcTreeReader small(table.root());
    ProcMap one;
    for (int round = 0; round < 2; ++round) ASSERT_EQ(small.setup_tree(10001, one), 0);
    EXPECT_EQ(small.last_cost(), 0.0);
}

// With a soft descriptor limit too small for the tree, the reader raises it
// towards the hard limit and keeps the whole tree; a child restores the
// limit it was given. Run in a child process, whose limit is its own.
TEST(ProcTreeReaderTest, RaisesTheDescriptorLimitForABigTree) {
    FakeProcTable table;
    ASSERT_TRUE(table.ok());
    fill_wide_tree(table, 20000, 2000);
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 8192)
        GTEST_SKIP() << "the hard descriptor limit is too low to show this";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit low = rl;
        low.rlim_cur = 1024;
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
        ProcTreeReader reader(table.root());
        ProcMap kept, fresh;
        if (reader.setup_tree(20000, kept) != 0) _exit(11);
        if (procinfo_setup_tree_at(table.root(), 20000, fresh) != 0) _exit(12);
        if (kept.size() != 2001 || shape_of(kept) != shape_of(fresh)) _exit(13);
        if (reader.kept_files() != 4002) _exit(14);
        struct rlimit now;
        if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur <= 1024) _exit(15);
        procinfo_restore_descriptor_limit();
        if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != 1024) _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A reading is due at once for a cheap tree; a costly one waits in
// proportion to its cost, up to the longest wait; reset asks again.
TEST(TreeSampleCadenceTest, WaitsInProportionToTheCost) {
    TreeSampleCadence c(0.001, 10.0);
    EXPECT_TRUE(c.due(100.0));
    struct Case {
        double cost, ask, due;
    } cases[] = {
        {50e-6, 100.0 + 1.0, true},  // 50 ms wait: the next poll reads
        {6e-3, 100.0 + 1.0, false},  // 6 s wait
        {6e-3, 100.0 + 6.0, true},   //
        {1.0, 100.0 + 9.9, false},   // capped at 10 s
        {1.0, 100.0 + 10.0, true},   //
        {-1.0, 100.0, true},         // a clock that went back costs nothing
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cost);
        c.sampled(100.0, k.cost);
        EXPECT_EQ(c.due(k.ask), k.due);
    }
    c.sampled(100.0, 1.0);
    c.reset();
    EXPECT_TRUE(c.due(100.0));
}
