// A stand-in for the client in runtime tests: a temporary slot directory,
// its init data, the channel block (System V segment or mapped file) and a
// test application started in the slot.

#ifndef KALTO_TESTS_API_RUNTIME_CLIENT_FIXTURE_H
#define KALTO_TESTS_API_RUNTIME_CLIENT_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/app_ipc.h"
#include "api/shmem.h"
#include "lib/util.h"
#include "tests/test_util.h"

namespace runtime_test {

enum class Transport { NONE, SYSV, MMAP };

inline const char* transport_name(Transport t) {
    return t == Transport::SYSV ? "sysv" : t == Transport::MMAP ? "mmap" : "none";
}

class ClientSlot {
  public:
    ClientSlot() : scratch_("kalto_runtime"), dir_(scratch_.path()) {}
    // Another application in the slot of `owner`, which keeps owning the
    // directory and the channels.
    struct SameSlot {};
    ClientSlot(SameSlot, const ClientSlot& owner) : dir_(owner.dir_), owns_dir_(false) {}
    ~ClientSlot() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (segment_ && transport_ == Transport::SYSV) {
            shmdt(segment_);
            destroy_shmem(key_);
        }
        if (segment_ && transport_ == Transport::MMAP)
            detach_shmem_mmap(segment_, SHM_CHANNELS_SIZE);
        // A sanitizer report from the application fails the test, even when
        // the application was ended by the test.
        if (owns_dir_) {
            std::string report = sanitizer_report(read_file("stderr.txt"));
            if (!report.empty()) {
                ADD_FAILURE() << "sanitizer report in " << path("stderr.txt") << ":\n" << report;
            }
        }
    }
    ClientSlot(const ClientSlot&) = delete;
    ClientSlot& operator=(const ClientSlot&) = delete;

    const std::string& dir() const { return dir_; }

    // The crash report runs inside the fatal-signal handler and is allowed
    // to call functions that are not async-signal-safe there.
    void allow_unsafe_calls_in_crash_handler() { allow_crash_handler_calls_ = true; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Creates the channel block with the transport; returns it or null.
    SHM_CHANNELS* create_channels(Transport t) {
        transport_ = t;
        void* p = nullptr;
        if (t == Transport::SYSV) {
            // A key that no segment uses yet, so parallel runs never share.
            for (int i = 0; i < 1000 && !p; i++) {
                int key = 0x4b500000 + ((getpid() * 131 + i * 7919 + counter()++) & 0xfffff);
                if (shmget(key, 0, 0) >= 0) continue;
                if (create_shmem(key, SHM_CHANNELS_SIZE, 0, &p) == 0) key_ = key;
            }
        } else if (t == Transport::MMAP) {
            create_shmem_mmap(path(MMAPPED_FILE_NAME).c_str(), SHM_CHANNELS_SIZE, &p);
        }
        segment_ = static_cast<SHM_CHANNELS*>(p);
        if (segment_) memset(segment_, 0, SHM_CHANNELS_SIZE);
        return segment_;
    }

    // Channels with the transport, init data naming them, and the test
    // application started with `args`. Returns the channels, or null (and
    // starts nothing) when they could not be made.
    SHM_CHANNELS* start_attached(Transport t, const std::vector<std::string>& args) {
        SHM_CHANNELS* ch = create_channels(t);
        if (!ch) return nullptr;
        write_init_data();
        start(args);
        return ch;
    }

    // The shm_key the init data must name for the channels made.
    int shm_key() const { return transport_ == Transport::MMAP ? -1 : key_; }

    // Writes "init_data.xml" naming the channels (or `shm_key` when
    // given), with this process as the client, plus `extra` elements.
    void write_init_data(const std::string& extra = "", bool with_client_pid = true) {
        std::ofstream f(path("init_data.xml"));
        f << "<app_init_data>\n<shm_key>" << shm_key() << "</shm_key>\n";
        if (with_client_pid) f << "<client_pid>" << getpid() << "</client_pid>\n";
        f << extra << "</app_init_data>\n";
    }

    void write_file(const std::string& name, const std::string& text) {
        test_util::write_file(path(name), text);
    }
    std::string read_file(const std::string& name) const {
        return test_util::read_file(path(name));
    }
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }

    // Starts the test application in the slot with `args`, its standard
    // output going to `out`.
    pid_t start(const std::vector<std::string>& args, const std::string& out = "app_out.txt") {
        exit_status_ = -1;
        std::string exe = test_util::helper("api_test_app");
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str())) _exit(120);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) dup2(fd, 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(exe.c_str()));
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(121);
        }
        pid_ = pid;
        return pid;
    }

    pid_t pid() const { return pid_; }

    // Waits up to `timeout` seconds for the application to end. Returns its
    // wait status, or -1 when it still runs.
    int wait_exit(double timeout) {
        double end = dtime() + timeout;
        while (pid_ > 0) {
            if (reap()) break;
            if (dtime() > end) return -1;
            usleep(20000);
        }
        return exit_status_;
    }

    // True when the application is running and not yet ended.
    bool running() { return pid_ > 0 && !reap(); }

    // The fields of the application's "status.txt" (empty until written).
    std::map<std::string, std::string> status() const {
        std::map<std::string, std::string> m;
        std::istringstream in(read_file("status.txt"));
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return m;
    }
    long counter_value() const {
        auto m = status();
        return m.count("counter") ? atol(m["counter"].c_str()) : -1;
    }

    // Polls `pred` until it holds or `timeout` seconds have passed.
    static bool wait_for(const std::function<bool()>& pred, double timeout) {
        return test_util::eventually(pred, timeout);
    }

    // The next message on `ch` within `timeout` seconds, or "" when none.
    static std::string next_msg(MSG_CHANNEL& ch, double timeout) {
        char buf[MSG_CHANNEL_SIZE] = "";
        if (wait_for([&] { return ch.get_msg(buf); }, timeout)) return buf;
        return "";
    }

  private:
    // The sanitizer reports in `err`, or "" when there is none to complain of.
    std::string sanitizer_report(const std::string& err) const {
        const std::string tsan = "WARNING: ThreadSanitizer:";
        const std::string unsafe =
            "WARNING: ThreadSanitizer: signal-unsafe call inside of a signal";
        size_t reports = 0, excused = 0;
        for (size_t p = err.find(tsan); p != std::string::npos; p = err.find(tsan, p + 1)) {
            reports++;
            if (allow_crash_handler_calls_ && err.compare(p, unsafe.size(), unsafe) == 0) excused++;
        }
        bool other = err.find("AddressSanitizer") != std::string::npos ||
                     err.find("LeakSanitizer") != std::string::npos ||
                     err.find("runtime error:") != std::string::npos;
        return (reports > excused || other) ? err : "";
    }

    // Collects the application's exit status once it has ended.
    bool reap() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        exit_status_ = status;
        return true;
    }
    static int& counter() {
        static int c = 0;
        return c;
    }
    test_util::ScratchDir scratch_;  // the slot, unless it is another's
    std::string dir_;
    bool owns_dir_ = true;
    bool allow_crash_handler_calls_ = false;
    Transport transport_ = Transport::NONE;
    int key_ = 0;
    SHM_CHANNELS* segment_ = nullptr;
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

inline bool exited_with(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

}  // namespace runtime_test

#endif  // KALTO_TESTS_API_RUNTIME_CLIENT_FIXTURE_H
