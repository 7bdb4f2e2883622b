#include "lib/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;

// Signals whose actions SetUp saves and TearDown restores. The index into this array is also the
// index into old_, and a test that changes the action of another signal in this process needs that
// signal added here.
const int kHandled[] = {SIGHUP, SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};

using test_util::read_file;
using test_util::write_file;

// Runs each test in a scratch directory with the process's standard streams
// and signal actions saved, and puts them all back afterwards, since
// diagnostics change them for the whole process.
class DiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.enter());
        // Text still buffered from before the test must reach the real streams now; after a
        // redirect it would land in the test's log and upset the exact content checks.
        fflush(stdout);
        fflush(stderr);
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        for (size_t i = 0; i < std::size(kHandled); ++i) sigaction(kHandled[i], nullptr, &old_[i]);
    }

    void TearDown() override {
        // Flush while the descriptors still point at the test's logs, or leftover text would come
        // out on the restored streams.
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        close(saved_out_);
        close(saved_err_);
        for (size_t i = 0; i < std::size(kHandled); ++i) sigaction(kHandled[i], &old_[i], nullptr);
        diagnostics_finish();
        // The exit code and the size limits are process-wide settings, so one test's values would
        // carry over to the next. The cycling test, for instance, lowers the output limit to 10
        // bytes.
        set_signal_exit_code(KALTO_DIAG_DEFAULT_SIGNAL_EXIT_CODE);
        diagnostics_set_max_file_sizes(static_cast<int>(KALTO_DIAG_DEFAULT_MAX_LOG_SIZE),
                                       static_cast<int>(KALTO_DIAG_DEFAULT_MAX_LOG_SIZE));
        scratch_.remove();
    }

    std::string file(const std::string& name) const { return read_file(dir_ + "/" + name); }
    bool exists(const std::string& name) const { return fs::exists(dir_ + "/" + name); }

    // Runs the crash helper in the scratch directory; returns its wait
    // status, or -1 when it had not ended after `timeout` seconds (it is
    // then killed). The sanitizer's own SIGSEGV handler is turned off for
    // it, so that the program's handler meets the fault.
    int run_helper(const std::vector<std::string>& args, int timeout = 60) const {
        std::string helper = std::string(KALTO_HELPER_DIR) + "/diag_crash_helper";
        // The child leaves through _exit on failure, so it neither flushes buffers copied from the
        // parent nor runs the test program's exit handlers. Codes 120 (no chdir) and 121 (no exec)
        // differ from the exit codes the tests expect, so a failed start can't pass for a result.
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(120);
            setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0", 1);
            // The pointers refer to strings owned by helper and args, which stay alive until execv
            // replaces the process. execv needs the closing null to find the end of the list.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(helper.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(helper.c_str(), argv.data());
            _exit(121);
        }
        int status = -1;
        // Polls every 20 ms, because a blocking waitpid could not time out. With a timeout of 10
        // the limit is 10000 ms, or 500 sleeps. If waitpid itself fails, the loop ends with status
        // still -1.
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 20) {
            if (waited >= timeout * 1000) {
                kill(pid, SIGKILL);
                // Reaps the killed child so that it does not stay behind as a zombie.
                waitpid(pid, nullptr, 0);
                return -1;
            }
            usleep(20000);
        }
        return status;
    }

    test_util::ScratchDir scratch_{"diagnostics_test"};
    // Initialised from scratch_, so it has to be declared after it: members are constructed in
    // order of declaration.
    std::string dir_ = scratch_.path();
    int saved_out_ = -1;
    int saved_err_ = -1;
    struct sigaction old_[std::size(kHandled)];
};

// Positions of `items` in `text`, each searched after the previous one;
// npos marks the first item missing or out of order.
void expect_in_order(const std::string& text, const std::vector<std::string>& items) {
    size_t pos = 0;
    for (const auto& item : items) {
        size_t at = text.find(item, pos);
        // A failure here returns from this function only; the calling test goes on with its next
        // statement.
        ASSERT_NE(at, std::string::npos) << "missing or out of order: \"" << item << "\"\n" << text;
        // Moving past the whole match keeps items from overlapping, and lets the same text be
        // listed twice to demand two occurrences.
        pos = at + item.size();
    }
}

TEST_F(DiagnosticsTest, DiagnosticsDefaultStartAppendsToLogAndTraces) {
    write_file("stderr.txt", std::string(1000, 'e'));
    ASSERT_EQ(kalto_init_diagnostics(KALTO_DIAG_DEFAULTS), 0);
    EXPECT_EQ(diagnostics_is_initialized(), 1);
    // The size starts from what the log already held, since the default start appends.
    EXPECT_EQ(diagnostics_get_stderr_file_size(), 1000);
    // The query returns the flag's own bit when set, not 1.
    EXPECT_EQ(diagnostics_is_flag_set(DIAG_READ_INIT_DATA), DIAG_READ_INIT_DATA);
    EXPECT_EQ(diagnostics_is_flag_set(DIAG_REDIRECT_STDOUT), 0);

    fprintf(stderr, "plain line\n");
    int n = kalto_trace("step %d of %s", 3, "five");
    // The tracked size grows by what kalto_trace returns and leaves out direct writes to stderr:
    // the 11 bytes of "plain line\n" are in the file but not in this figure.
    EXPECT_EQ(diagnostics_get_stderr_file_size(), 1000 + n);

    std::string log = file("stderr.txt");
    ASSERT_EQ(log.substr(0, 1000), std::string(1000, 'e'));
    std::string rest = log.substr(1000);
    ASSERT_EQ(rest.substr(0, 11), "plain line\n");
    std::string trace = rest.substr(11);
    EXPECT_EQ(static_cast<int>(trace.size()), n);
    // The time stamp has the layout of ctime, where a day below 10 is padded with a space, hence [
    // 1-3] for its first character. Seconds may begin with 6 to admit a leap second.
    EXPECT_TRUE(std::regex_match(
        trace,
        std::regex(R"(\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [ 1-3][0-9] )"
                   R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\] TRACE: step 3 of five\n)")))
        << trace;
    EXPECT_FALSE(exists("stderr.old"));
    EXPECT_FALSE(exists("stdout.txt"));

    // Initialised once only.
    EXPECT_EQ(kalto_init_diagnostics(KALTO_DIAG_DEFAULTS), ERR_INVALID_PARAM);
    kalto_finish_diag();
    EXPECT_EQ(diagnostics_is_initialized(), 0);
}

TEST_F(DiagnosticsTest, DiagnosticsArchiveAndOverwriteBothStreams) {
    write_file("stderr.txt", "previous errors\n");
    write_file("stdout.txt", "previous output\n");
    int flags = DIAG_ARCHIVE_STDERR | DIAG_ARCHIVE_STDOUT | DIAG_OVERWRITE_STDERR |
                DIAG_OVERWRITE_STDOUT | DIAG_TRACE_TO_STDOUT;
    ASSERT_EQ(diagnostics_init(flags, "out", "err"), 0);
    // Other base names: the runtime's files are untouched.
    EXPECT_EQ(file("stderr.txt"), "previous errors\n");
    // No err.txt existed before the start, so there was nothing to archive.
    EXPECT_FALSE(exists("err.old"));
    diagnostics_finish();

    ASSERT_EQ(diagnostics_init(flags, "stdout", "stderr"), 0);
    // Archiving has to come before overwriting; in the other order the .old files would be empty.
    EXPECT_EQ(file("stderr.old"), "previous errors\n");
    EXPECT_EQ(file("stdout.old"), "previous output\n");
    EXPECT_EQ(file("stderr.txt"), "");
    fprintf(stderr, "new error\n");
    int n = kalto_trace("to stdout");
    // Output to a file may still sit in stdout's buffer, and the test reads the file by name.
    fflush(stdout);
    EXPECT_EQ(file("stderr.txt"), "new error\n");
    std::string out = file("stdout.txt");
    // The size equals the trace alone, which shows that the earlier output is gone from the new
    // log.
    EXPECT_EQ(static_cast<int>(out.size()), n);
    EXPECT_NE(out.find("] TRACE: to stdout\n"), std::string::npos);
    EXPECT_EQ(diagnostics_get_stdout_file_size(), n);
}

TEST_F(DiagnosticsTest, DiagnosticsConflictingFlagsAreRefused) {
    // Redirecting appends to a log and overwriting empties it, so asking for both on one stream is
    // contradictory.
    const int cases[] = {DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT,
                         DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR};
    for (int flags : cases) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(diagnostics_init(flags, "stdout", "stderr"), ERR_INVALID_PARAM);
        // A refused start still counts as initialised. Even the harmless flags 0 are then refused
        // until diagnostics_finish() clears the state.
        EXPECT_EQ(diagnostics_is_initialized(), 1);
        EXPECT_EQ(diagnostics_init(0, "stdout", "stderr"), ERR_INVALID_PARAM);
        EXPECT_FALSE(exists("stdout.txt"));
        EXPECT_FALSE(exists("stderr.txt"));
        diagnostics_finish();
    }
    // Names that would be cut (log and archive could then be one file).
    std::string long_prefix(252, 'p');
    EXPECT_EQ(diagnostics_init(DIAG_REDIRECT_STDERR, "stdout", long_prefix.c_str()),
              ERR_INVALID_PARAM);
}

TEST_F(DiagnosticsTest, DiagnosticsCycleLogsAtTheLimit) {
    // One byte over the limit: only the last 2 MiB are kept.
    const std::string big = "a" + std::string(2097152, 'b');
    write_file("stderr.txt", big);
    ASSERT_EQ(diagnostics_init(DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT | DIAG_TRACE_TO_STDOUT,
                               "stdout", "stderr"),
              0);
    EXPECT_EQ(diagnostics_get_stderr_file_size(), 2097153);

    // A descriptor inherited before the cycle (as a task's would be) keeps
    // appending; its lines must not be overwritten by ours afterwards.
    int inherited = dup(STDERR_FILENO);
    ASSERT_EQ(diagnostics_cycle_logs(), 0);
    EXPECT_EQ(file("stderr.old"), big.substr(1));
    EXPECT_EQ(file("stderr.txt"), "");
    EXPECT_EQ(diagnostics_get_stderr_file_size(), 0);
    ASSERT_EQ(write(inherited, "child line\n", 11), 11);
    close(inherited);
    fprintf(stderr, "after cycle\n");
    EXPECT_EQ(file("stderr.txt"), "child line\nafter cycle\n");

    // Under the limit nothing moves.
    ASSERT_EQ(diagnostics_cycle_logs(), 0);
    EXPECT_EQ(file("stderr.txt"), "child line\nafter cycle\n");
    EXPECT_EQ(file("stderr.old"), big.substr(1));

    // The output log with a small limit (the error log's limit kept).
    diagnostics_set_max_file_sizes(10, 0);
    kalto_trace("more than ten bytes");
    fflush(stdout);
    std::string out = file("stdout.txt");
    ASSERT_GT(out.size(), 10u);
    ASSERT_EQ(diagnostics_cycle_logs(), 0);
    EXPECT_EQ(file("stdout.old"), out.substr(out.size() - 10));
    EXPECT_EQ(file("stdout.txt"), "");
    EXPECT_EQ(diagnostics_get_stdout_file_size(), 0);
    EXPECT_EQ(file("stderr.txt"), "child line\nafter cycle\n");
}

// The flood's records: 16 bytes each, a sequence number, so that a copy of
// the log shows whether it is one piece of it and where that piece ends.
constexpr size_t kRecord = 16;

std::string records(long long first, long long count) {
    std::string s(static_cast<size_t>(count) * kRecord, '\n');
    for (long long i = 0; i < count; ++i) {
        long long v = first + i;
        char* r = &s[static_cast<size_t>(i) * kRecord];
        for (int d = 14; d >= 0; --d, v /= 10) r[d] = static_cast<char>('0' + v % 10);
    }
    return s;
}

// True when `text` is whole records whose numbers follow each other, lines
// of the writer on our own side (starting with "m") set aside.
bool consecutive_records(const std::string& text, long long& count) {
    count = 0;
    if (text.size() % kRecord != 0) return false;
    long long prev = -1;
    for (size_t at = 0; at < text.size(); at += kRecord) {
        std::string r = text.substr(at, kRecord);
        if (r[0] == 'm') continue;
        long long v = std::stoll(r);
        if (prev >= 0 && v != prev + 1) return false;
        prev = v;
        ++count;
    }
    return true;
}

// A child floods the error log through the descriptor it inherited (as a
// task does) while another thread cycles the log, as the runtime's timer
// thread does, and this one writes to standard error meanwhile.
TEST_F(DiagnosticsTest, DiagnosticsLimitHoldsUnderAFloodFromAnInheritedDescriptor) {
    const long long limit = 1 << 20;
    const long long flood_records = (64LL << 20) / static_cast<long long>(kRecord);
    diagnostics_set_max_file_sizes(0, static_cast<int>(limit));
    ASSERT_EQ(diagnostics_init(DIAG_REDIRECT_STDERR, "stdout", "stderr"), 0);

    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        const long long per_write = 4096;  // 64 KiB
        for (long long first = 0; first < flood_records; first += per_write) {
            std::string chunk = records(first, per_write);
            if (write(STDERR_FILENO, chunk.data(), chunk.size()) !=
                static_cast<ssize_t>(chunk.size())) {
                _exit(1);
            }
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);

    std::atomic<bool> done{false};
    std::atomic<long long> largest_archive{0};
    std::atomic<int> failures{0};
    std::thread cycler([&] {
        while (!done.load()) {
            if (diagnostics_cycle_logs() != 0) failures.fetch_add(1);
            struct stat st;
            if (stat("stderr.old", &st) == 0 && st.st_size > largest_archive.load()) {
                largest_archive.store(st.st_size);
            }
            usleep(1000);
        }
    });
    int status = 0;
    for (int line = 0; waitpid(pid, &status, WNOHANG) == 0; ++line) {
        fprintf(stderr, "main line %05d\n", line % 100000);
        usleep(500);
    }
    done.store(true);
    cycler.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(failures.load(), 0);

    // The archive never held more than the limit, and it is one unbroken
    // piece of the log.
    EXPECT_GT(largest_archive.load(), 0);
    EXPECT_LE(largest_archive.load(), limit);
    long long n = 0;
    EXPECT_TRUE(consecutive_records(file("stderr.old"), n));
    ASSERT_EQ(diagnostics_cycle_logs(), 0);
    EXPECT_LE(static_cast<long long>(fs::file_size(dir_ + "/stderr.txt")), limit);

    // Past the limit once more: exactly the newest `limit` bytes are kept.
    std::string more = records(flood_records, limit / kRecord + 1);
    ASSERT_EQ(write(STDERR_FILENO, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ASSERT_EQ(diagnostics_cycle_logs(), 0);
    EXPECT_TRUE(file("stderr.old") == more.substr(kRecord)) << "not the log's tail";
    EXPECT_EQ(file("stderr.txt"), "");
}

// Whatever a program put at a log's or an archive's name, before start-up
// or between two cycles, the file it leads to is never written, and the
// log goes on in a file of its own.
TEST_F(DiagnosticsTest, DiagnosticsLogsNeverWriteThroughLinks) {
    enum When { kAtStart, kBeforeCycle };
    struct Case {
        const char* name;
        int flags;
        const char* planted;  // the name that holds the link
        When when;
        bool hard;         // a hard link, not a symbolic one
        const char* line;  // expected in stderr.txt, or null
    };
    const int err = DIAG_REDIRECT_STDERR;
    const Case cases[] = {
        {"error log a symbolic link", err, "stderr.txt", kAtStart, false,
         "stderr.txt was a symbolic link; a new log file was started in its place\n"},
        {"error log a hard link", err, "stderr.txt", kAtStart, true,
         "stderr.txt was a file with other links; a new log file was started in its place\n"},
        {"output log a symbolic link", err | DIAG_REDIRECT_STDOUT, "stdout.txt", kAtStart, false,
         "stdout.txt was a symbolic link; a new log file was started in its place\n"},
        {"archive a symbolic link at start-up", err | DIAG_ARCHIVE_STDERR, "stderr.old", kAtStart,
         false, nullptr},
        {"error log replaced by a link", err, "stderr.txt", kBeforeCycle, false, nullptr},
        {"archive a symbolic link at a cycle", err, "stderr.old", kBeforeCycle, false, nullptr},
    };
    const std::string outside = dir_ + "/elsewhere/victim.txt";
    ASSERT_TRUE(fs::create_directory(dir_ + "/elsewhere"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"stderr.txt", "stderr.old", "stdout.txt", "stdout.old"}) {
            fs::remove(dir_ + "/" + f);
        }
        write_file(outside, "precious\n");
        auto plant = [&] {
            std::string at = dir_ + "/" + c.planted;
            // Replaced in one step, as a task would do it.
            std::string tmp = at + ".new";
            if (c.hard) {
                ASSERT_EQ(link(outside.c_str(), tmp.c_str()), 0);
            } else {
                ASSERT_EQ(symlink(outside.c_str(), tmp.c_str()), 0);
            }
            ASSERT_EQ(rename(tmp.c_str(), at.c_str()), 0);
        };
        write_file("stderr.txt", "earlier run\n");
        if (c.when == kAtStart) plant();
        diagnostics_set_max_file_sizes(8, 8);
        ASSERT_EQ(diagnostics_init(c.flags, "stdout", "stderr"), 0);
        if (c.line) {
            EXPECT_NE(file("stderr.txt").find(c.line), std::string::npos) << file("stderr.txt");
        }
        if (c.when == kBeforeCycle) plant();
        int log_fd = dup(STDERR_FILENO);  // what a task inherits
        ASSERT_EQ(write(STDERR_FILENO, "past the limit\n", 15), 15);
        if (c.flags & DIAG_REDIRECT_STDOUT) {
            printf("output past the limit\n");
            fflush(stdout);
        }
        ASSERT_EQ(diagnostics_cycle_logs(), 0);
        ASSERT_EQ(write(log_fd, "after\n", 6), 6);
        close(log_fd);

        EXPECT_EQ(read_file(outside), "precious\n");
        // The tail went to an archive of its own, whatever held the names.
        struct stat st;
        ASSERT_EQ(lstat("stderr.old", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
        EXPECT_EQ(file("stderr.old"), "e limit\n");
        if (c.flags & DIAG_REDIRECT_STDOUT) {
            EXPECT_EQ(file("stdout.old"), "e limit\n");
        }
        if (c.when == kAtStart || strcmp(c.planted, "stderr.txt") != 0) {
            ASSERT_EQ(lstat("stderr.txt", &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1);
            EXPECT_EQ(file("stderr.txt"), "after\n");
        }
        diagnostics_finish();
    }
}

// A FIFO where the log should be, with or without a reader, is replaced by
// a log file of its own instead of holding start-up in open(2); a directory
// there is an error and stays.
TEST_F(DiagnosticsTest, DiagnosticsSpecialFilesAtTheLogDoNotBlockStartUp) {
    struct Case {
        const char* name;
        bool fifo;  // else a directory
        bool reader;
    };
    const Case cases[] = {
        {"FIFO without a reader", true, false},
        {"FIFO with a reader", true, true},
        {"directory", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ + "/stderr.txt");
        if (c.fifo) {
            ASSERT_EQ(mkfifo("stderr.txt", 0644), 0);
        } else {
            ASSERT_TRUE(fs::create_directory(dir_ + "/stderr.txt"));
        }
        int reader = c.reader ? open("stderr.txt", O_RDONLY | O_NONBLOCK) : -1;
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            int rc = kalto_init_diagnostics(KALTO_DIAG_DEFAULTS);
            if (rc == 0) fprintf(stderr, "started\n");
            _exit(rc == 0 ? 0 : rc == ERR_FOPEN ? 3 : 4);
        }
        int status = -1;
        for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
            if (waited > 10000) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                FAIL() << "start-up blocked on the log";
            }
            usleep(10000);
        }
        if (reader >= 0) close(reader);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        struct stat st;
        ASSERT_EQ(lstat("stderr.txt", &st), 0);
        if (c.fifo) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(file("stderr.txt"),
                      "stderr.txt was a FIFO; a new log file was started in its place\nstarted\n");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 3);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
    }
}

TEST_F(DiagnosticsTest, DiagnosticsTraceOffAndInfoPrintNothing) {
    ASSERT_EQ(diagnostics_init(DIAG_REDIRECT_STDERR, "stdout", "stderr"), 0);
    // No trace flag was given at the start, so nothing is written and the returned length is 0.
    EXPECT_EQ(kalto_trace("hidden %d", 1), 0);
    kalto_info("hidden %d", 2);
    EXPECT_EQ(file("stderr.txt"), "");
    EXPECT_EQ(diagnostics_get_stderr_file_size(), 0);
    // Cycling a stream that was never redirected does nothing.
    diagnostics_finish();
    ASSERT_EQ(diagnostics_init(0, "stdout", "stderr"), 0);
    EXPECT_EQ(diagnostics_cycle_logs(), 0);
}

// One init data file and the values expected from it. A null kalto_dir means that the exact
// directory and symbol store are left open, and just their length is checked.
struct PeekCase {
    const char* name;
    std::string xml;
    const char* kalto_dir;
    const char* symstore;
    int proxy_enabled;
    const char* proxy;
};

TEST_F(DiagnosticsTest, DiagnosticsInitDataPeek) {
    const std::string long_value(9000, 'A');
    // Some expected values need a word. Neither "abc" nor a number too large for an int gives a
    // port, so it is 0. Of "bob:s3cret@proxy" the part up to the @ is dropped, leaving
    // "proxy:8080". The last text begins with a NUL, so its length is passed explicitly: 3 odd
    // bytes, 11 for the tag and the closing NUL make 15.
    const PeekCase cases[] = {
        {"full",
         "<app_init_data>\n<symstore>http://sym.example.org/</symstore>\n"
         "<kalto_dir>/var/lib/client</kalto_dir>\n<proxy_info>\n    <use_http_proxy/>\n"
         "    <http_server_name>proxy.example.org</http_server_name>\n"
         "    <http_server_port>3128</http_server_port>\n"
         "    <http_user_name>bob</http_user_name>\n"
         "    <http_user_passwd>s3cret</http_user_passwd>\n</proxy_info>\n</app_init_data>\n",
         "/var/lib/client", "http://sym.example.org/", 1, "proxy.example.org:3128"},
        {"stops at the end tag",
         "<app_init_data>\n</app_init_data>\n<kalto_dir>/late</kalto_dir>\n<use_http_proxy/>\n", "",
         "", 0, ""},
        {"proxy named but not used",
         "<http_server_name>p</http_server_name>\n<http_server_port>80</http_server_port>\n", "",
         "", 0, ""},
        {"bad and overflowing ports",
         "<use_http_proxy/>\n<http_server_name>h</http_server_name>\n"
         "<http_server_port>abc</http_server_port>\n"
         "<http_server_port>99999999999999999999</http_server_port>\n",
         "", "", 1, "h:0"},
        {"credentials in the host field",
         "<use_http_proxy/>\n<http_server_name>bob:s3cret@proxy</http_server_name>\n"
         "<http_server_port>8080</http_server_port>\n",
         "", "", 1, "proxy:8080"},
        {"hostile lines",
         "<kalto_dir>" + long_value + "\n<symstore>" + long_value + "</symstore>\n" +
             std::string("\0\x01\xff<kalto_dir>", 15) + "\n",
         nullptr, nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file("init_data.xml", c.xml);
        ASSERT_EQ(diagnostics_init(DIAG_READ_INIT_DATA, "stdout", "stderr"), 0);
        if (c.kalto_dir) {
            EXPECT_STREQ(diagnostics_get_kalto_dir(), c.kalto_dir);
            EXPECT_STREQ(diagnostics_get_symstore(), c.symstore);
        } else {
            // The 9000-character values must be cut to fit, whatever else is made of such lines.
            EXPECT_LE(strlen(diagnostics_get_kalto_dir()), 255u);
            EXPECT_LE(strlen(diagnostics_get_symstore()), 255u);
        }
        EXPECT_EQ(diagnostics_is_proxy_enabled(), c.proxy_enabled);
        EXPECT_STREQ(diagnostics_get_proxy(), c.proxy);
        // The password occurs in two of the inputs, as a field of its own and inside the host
        // name, and must not show up in the proxy text.
        EXPECT_EQ(strstr(diagnostics_get_proxy(), "s3cret"), nullptr);
        EXPECT_STREQ(diagnostics_get_kalto_install_dir(), "");
        diagnostics_finish();
    }

    // The symbol store from the init data wins over a later setter.
    write_file("init_data.xml", cases[0].xml);
    ASSERT_EQ(diagnostics_init(DIAG_READ_INIT_DATA, "stdout", "stderr"), 0);
    // The setter reports success even though the value from the init data is kept.
    EXPECT_EQ(diagnostics_set_symstore("http://other/"), 0);
    EXPECT_STREQ(diagnostics_get_symstore(), "http://sym.example.org/");
    diagnostics_finish();
    // Without init data the setter stores its text, cut to 255 characters.
    fs::remove(dir_ + "/init_data.xml");
    // A missing init data file is no error, and the empty directory below shows that nothing is
    // left from the previous start.
    ASSERT_EQ(diagnostics_init(DIAG_READ_INIT_DATA, "stdout", "stderr"), 0);
    EXPECT_STREQ(diagnostics_get_kalto_dir(), "");
    diagnostics_set_symstore(long_value.c_str());
    EXPECT_EQ(std::string(diagnostics_get_symstore()), long_value.substr(0, 255));
}

TEST_F(DiagnosticsTest, DiagnosticsCatchSignalTable) {
    struct Case {
        int sig;
        std::string text;
        bool fatal;
    };
    // The fatal flag tells whether the handler ends the process or returns. SIGUSR1 stands for
    // signals without a text of their own; its number differs between platforms, so the expected
    // line is built from the constant.
    const Case cases[] = {
        {SIGHUP, "SIGHUP: terminal line hangup\n", false},
        {SIGINT, "SIGINT: interrupt program\n", true},
        {SIGILL, "SIGILL: illegal instruction\n", true},
        {SIGABRT, "SIGABRT: abort called\n", true},
        {SIGBUS, "SIGBUS: bus error\n", true},
        {SIGSEGV, "SIGSEGV: segmentation violation\n", true},
        {SIGSYS, "SIGSYS: system call given invalid argument\n", true},
        {SIGPIPE, "SIGPIPE: write on a pipe with no reader\n", false},
        {SIGUSR1, "unknown signal " + std::to_string(SIGUSR1) + "\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The fork copies unflushed stream buffers, and the child could then write the parent's
        // pending text a second time.
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open("signal.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(120);
            // The handler is called directly, with no signal raised. A fatal one exits with 193
            // and never reaches the _exit(42) below, so the exit code tells the two outcomes
            // apart.
            kalto_catch_signal(c.sig);
            _exit(42);  // the handler returned: the process goes on
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        std::string out = file("signal.txt");
        if (c.fatal) {
            EXPECT_EQ(WEXITSTATUS(status), 193);
            // rfind from position 0 can match only at the start, so this checks that the report
            // begins with the signal's line.
            EXPECT_EQ(out.rfind(c.text, 0), 0u) << out;
            expect_in_order(out, {"built using KALTO library version 7.1.0\n"});
            // "\nExiting...\n" is 12 characters long. On a shorter text the subtraction would wrap
            // round and substr would throw.
            ASSERT_GE(out.size(), 12u);
            EXPECT_EQ(out.substr(out.size() - 12), "\nExiting...\n");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 42);
            // A signal that is not fatal leaves its one line and no report.
            EXPECT_EQ(out, c.text);
        }
    }
}

TEST_F(DiagnosticsTest, DiagnosticsIgnoredSignalsStayIgnored) {
    // Sets up one ignored and one default action, as installing the handlers must leave the first
    // alone and replace the second. Both signals are in kHandled, so TearDown undoes this.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGBUS, SIG_DFL);
    EXPECT_EQ(kalto_install_signal_handlers(), 0);
    struct sigaction sa;
    // With a null new action, sigaction only reads the current one.
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    sigaction(SIGBUS, nullptr, &sa);
    EXPECT_NE(sa.sa_handler, SIG_IGN);
    EXPECT_NE(sa.sa_handler, SIG_DFL);

    // A plain handler replaces the ignored action only when forced.
    auto handler = [](int) {};
    kalto_set_signal_handler(SIGPIPE, handler);
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    EXPECT_EQ(kalto_set_signal_handler_force(SIGPIPE, handler), 0);
    sigaction(SIGPIPE, nullptr, &sa);
    // The cast turns the lambda into the function pointer that sigaction stores; the lambda object
    // itself is of another type.
    EXPECT_EQ(sa.sa_handler, static_cast<kalto_signal_handler>(handler));
    // Without SA_SIGINFO the system calls the handler with the signal number alone, which is the
    // form this lambda has.
    EXPECT_EQ(sa.sa_flags & SA_SIGINFO, 0);
}

TEST_F(DiagnosticsTest, DiagnosticsRealCrashWritesReportAndExits193) {
    int status = run_helper({"segv"});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 193);

    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    // The word size as the report prints it: 8-byte pointers times 8 bits give "64-bit".
    const std::string bits = std::to_string(sizeof(void*) * CHAR_BIT);
    std::string log = file("stderr.txt");
    expect_in_order(log, {
                             "before the signal\n",
                             "SIGSEGV: segmentation violation\n",
                             "\nCrashed executable name: ",
                             "/diag_crash_helper\n",
                             "built using KALTO library version 7.1.0\n",
                             std::string("Machine type ") + u.machine,
                             " (" + bits + "-bit executable)\n",
                             std::string("System version: ") + u.sysname + " " + u.release,
                             "\n",
                             // the backtrace, innermost first, demangled
                             "PrintBacktrace",
                             "diag_helper::crash_in_named_function(int volatile*)",
                             "diag_helper::segv()",
                             "main",
                             "\n\n",
                         });
    // The report's time stands on a line of its own, followed by an empty line.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] )"
                                                  R"([0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n\n)")))
        << log;
#if defined(__x86_64__) || defined(__aarch64__)
    // This search starts again from the top of the log. The register dump and the image list must
    // follow the backtrace, and are looked for on these two architectures only.
    expect_in_order(log, {"diag_helper::segv()", "Registers of the crashing thread",
                          "Loaded images:\n", "diag_crash_helper\n", "\nExiting...\n"});
#endif
    ASSERT_GE(log.size(), 12u);
    EXPECT_EQ(log.substr(log.size() - 12), "\nExiting...\n");
}

// Runs the helper once per outcome: a second argument of 77 replaces the exit code 193, an abort
// is fatal too, and a broken pipe is either reported and survived or, when ignored beforehand, not
// mentioned at all.
TEST_F(DiagnosticsTest, DiagnosticsSignalOutcomesInHelper) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* text;  // expected in stderr.txt, or null
        const char* absent;
    };
    const Case cases[] = {
        {{"segv", "77"}, 77, "SIGSEGV: segmentation violation\n", nullptr},
        {{"abort"}, 193, "SIGABRT: abort called\n", nullptr},
        {{"pipe"}, 0, "SIGPIPE: write on a pipe with no reader\nstill running\n", "Exiting"},
        {{"ignored_pipe"}, 0, "before the signal\nstill running\n", "SIGPIPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Removes the previous case's log, whose text could otherwise satisfy or spoil the
        // searches below.
        fs::remove(dir_ + "/stderr.txt");
        int status = run_helper(c.args);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        std::string log = file("stderr.txt");
        EXPECT_NE(log.find(c.text), std::string::npos) << log;
        if (c.absent) {
            EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
        }
    }
}

// Crashes where the process is in no shape for ordinary code: inside the
// allocator with its lock held (the report must not allocate) and with the
// stack used up (the report needs a stack of its own).
TEST_F(DiagnosticsTest, DiagnosticsReportSurvivesBrokenHeapAndStack) {
    struct Case {
        const char* mode;
        const char* signal_text;
        const char* frame;  // a frame of the helper's own, demangled
    };
    const Case cases[] = {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A sanitizer brings its own allocator, which this corruption misses.
        {"heap", "SIGABRT: abort called\n", "diag_helper::corrupt_heap()"},
#endif
        {"overflow", "SIGSEGV: segmentation violation\n", "stack_overflow::recurse(int)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(dir_ + "/stderr.txt");
        // Ten seconds instead of the default 60: a handler that waits for the allocator's lock
        // would hang for good, and run_helper turns that into -1.
        int status = run_helper({c.mode}, 10);
        // Has to come before WIFEXITED, since -1 is not a wait status but the sign of a timeout.
        ASSERT_NE(status, -1) << "no end within 10 s:\n" << file("stderr.txt");
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 193);
        // Reaching "Exiting..." shows that the report ran to its end, and the helper's own frame
        // that the backtrace got beyond the handler to the code that failed.
        expect_in_order(file("stderr.txt"),
                        {"before the signal\n", c.signal_text, "built using KALTO library version",
                         "PrintBacktrace()", c.frame, "\nExiting...\n"});
    }
}

}  // namespace
