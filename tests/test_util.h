// Small helpers that several test fixtures share: the path of a helper
// program, whole-file reads and writes, line splitting, and the state of a
// process as /proc shows it. Fixtures pull what they need into their own
// namespace with using-declarations.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_util {

// A program built for the tests, in KALTO_HELPER_DIR.
inline std::string helper(const std::string& name) {
    return std::string(KALTO_HELPER_DIR) + "/" + name;
}

// The whole file, or "" when it can't be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's contents; with `executable`, makes it mode 0755.
inline void write_file(const std::string& path, const std::string& text, bool executable = false) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    if (executable) chmod(path.c_str(), 0755);
}

// True when something is at `path`; a dangling link counts.
inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The process state letter from /proc (R, S, T, Z, ...), or 0 when gone.
inline char proc_state(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

inline bool process_alive(int pid) {
    char s = proc_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

// Exit code of a wait status, or -1 when the process did not exit normally
// (or the status is the -1 of a wait that timed out).
inline int exit_code(int st) { return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

}  // namespace test_util
