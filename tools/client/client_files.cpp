#include "tools/client/client_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"

namespace client {

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string absolute_path(const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return "";
    return buf;
}

int write_file_safely(const std::string& path, const std::string& text) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ERR_FOPEN;
        if (unlink(path.c_str()) != 0) return ERR_UNLINK;
    }
    FdGuard fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (fd.get() < 0) return ERR_FOPEN;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ERR_WRITE;
        done += static_cast<size_t>(n);
    }
    if (close(fd.release()) != 0) return ERR_WRITE;
    return 0;
}

bool list_directory(const std::string& dir, std::vector<std::string>& files,
                    std::vector<std::string>* others) {
    files.clear();
    if (others) others->clear();
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, closedir);
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        if (is_file_follow_symlinks(join_path(dir, name).c_str())) {
            files.push_back(name);
        } else if (others) {
            others->push_back(name);
        }
    }
    std::sort(files.begin(), files.end());
    if (others) std::sort(others->begin(), others->end());
    return true;
}

bool read_small_file(const std::string& path, std::string& out, size_t max_bytes) {
    out.clear();
    FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[4096];
    while (out.size() < max_bytes) {
        size_t want = std::min(sizeof buf, max_bytes - out.size());
        ssize_t n = read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.clear();
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

std::string printable(const std::string& text, size_t max_len) {
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= max_len) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace client
