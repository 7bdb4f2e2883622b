/*
 * Wraps POSIX file calls so that callers get complete results or a plain failure. Reading and
 * writing go through a descriptor held by a guard, which closes it on early returns, and both
 * loops carry on after short transfers and interrupted calls. Directory listing builds its paths
 * with join_path(), while printable() relies on utf8_length() to decide which bytes of a text may
 * be shown.
 */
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
    // An empty directory yields the bare name, a relative path; adding a slash would point at the
    // root directory.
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
        // A directory is refused here, before the removal step.
        if (S_ISDIR(st.st_mode)) return ERR_FOPEN;
        if (unlink(path.c_str()) != 0) return ERR_UNLINK;
    }
    // With O_EXCL the open fails if something has appeared at the path since the unlink. The umask
    // may take bits away from 0660.
    FdGuard fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (fd.get() < 0) return ERR_FOPEN;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as an error, since repeating it might loop forever. The part
        // already written stays on disk.
        if (n <= 0) return ERR_WRITE;
        done += static_cast<size_t>(n);
    }
    // release() takes the descriptor from the guard so that it isn't closed twice, and the result
    // is checked because some file systems report write errors at close.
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
    // readdir() returns entries in no defined order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    if (others) std::sort(others->begin(), others->end());
    return true;
}

bool read_small_file(const std::string& path, std::string& out, size_t max_bytes) {
    out.clear();
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the
    // S_ISREG test then rejects.
    FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[4096];
    while (out.size() < max_bytes) {
        // Caps the last read: with max_bytes 5000 the requests are for 4096 and then 904 bytes. A
        // longer file is cut without any sign to the caller.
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

namespace {

// The length of the valid UTF-8 character at `s[i]` (2 to 4 bytes, no
// overlong form, no surrogate, no C1 control), or 0.
size_t utf8_length(const std::string& s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Continuation bytes (0x80 to 0xbf) can't start a character, and 0xc0 and 0xc1 could start
    // only overlong forms, so they give 0.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (len == 0 || c > 0xf4 || i + len > s.size()) return 0;
    // The mask keeps the payload bits of the first byte: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes.
    // For C3 A9 this gives 3, and the loop makes it (3 << 6) | 0x29 = 0xe9.
    unsigned cp = c & (0xff >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;
    if ((cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp < 0xa0)) return 0;
    return len;
}

}  // namespace

std::string printable(const std::string& text, size_t max_len) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : utf8_length(text, i);
        // An invalid byte counts as 1 for its "?". The dots come on top of max_len, so the result
        // can be 3 bytes longer than that.
        if (out.size() + (len ? len : 1) > max_len) {
            out += "...";
            break;
        }
        if (len == 0 || (len == 1 && (c < 0x20 || c == 0x7f))) {
            out += '?';
            i += 1;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace client
