#include "lib/filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/spawn.h"
#include "lib/util.h"

char kalto_failed_file[KALTO_PATH_MAX];

namespace {

// Entry names never exceed NAME_MAX (255) bytes.
constexpr int kNameMax = 256;

constexpr size_t kCopyBufferSize = 65536;

// Uniform in [0, scale], from the C library's generator (its seed is the
// application's business).
double random_pause(double scale) { return static_cast<double>(rand()) / 2147483647.0 * scale; }

bool follow_stat(const char* path, struct stat& sb) { return path && stat(path, &sb) == 0; }

bool nofollow_stat(const char* path, struct stat& sb) { return path && lstat(path, &sb) == 0; }

// Joins "dir/name" into `out`; false when the result would not fit, so the
// caller never works on a cut path that names something else.
bool join_path(char (&out)[KALTO_PATH_MAX], const char* dir, const char* name) {
    int n = snprintf(out, sizeof out, "%s/%s", dir, name);
    return n >= 0 && n < KALTO_PATH_MAX;
}

// Runs the move program on the two paths and waits for it. The paths go in
// as separate arguments after "--", so no path is ever read as an option;
// "-T" keeps a directory at `newf` from turning the rename into a move into
// that directory. The program's standard streams are the null device: it
// must neither print into our logs nor stop to ask a question.
int move_program(const char* oldf, const char* newf) {
    FdGuard devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    SpawnPlan plan;
    plan.args = {"mv", "-T", "--", oldf, newf};
    if (devnull.get() >= 0) {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            plan.redirects.push_back(SpawnRedirect::descriptor(fd, devnull.get()));
        }
    }
    plan.clear_signal_mask = false;
    // Where the program lives differs between systems.
    for (const char* program : {"/bin/mv", "/usr/bin/mv"}) {
        plan.path = program;
        SpawnedChild child;
        SpawnReport failure;
        if (spawn(plan, child, failure) != 0) return ERR_RENAME;
        SpawnOutcome outcome = spawn_wait_report(child.report, failure);
        int status = 0;
        while (waitpid(child.pid, &status, 0) < 0) {
            if (errno != EINTR) return ERR_RENAME;
        }
        if (outcome == SpawnOutcome::FAILED && failure.step == SpawnStep::EXEC) continue;
        return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : ERR_RENAME;
    }
    return ERR_RENAME;
}

int rename_attempt(const char* oldf, const char* newf) {
    if (rename(oldf, newf) == 0) return 0;
    return move_program(oldf, newf);
}

// Reads the file (or its bounded head or tail) into a new buffer; `nread`
// receives the number of bytes read.
int read_file_bytes(const char* path, char*& buf, size_t& nread, unsigned long max_len, bool tail) {
    double dsize = 0;
    int retval = file_size(path, dsize);
    if (retval) return retval;
    FilePtr f(kalto_fopen(path, "rb"));
    if (!f) return ERR_FOPEN;

    unsigned long long isize = dsize > 0 ? static_cast<unsigned long long>(dsize) : 0;
    unsigned long long len = isize;
    if (max_len && len > max_len) {
        len = max_len;
        if (tail && fseeko(f.get(), static_cast<off_t>(isize - len), SEEK_SET) != 0) {
            return ERR_FREAD;
        }
    }
    char* p = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (!p) return ERR_MALLOC;
    size_t n = fread(p, 1, static_cast<size_t>(len), f.get());
    if (ferror(f.get())) {
        free(p);
        return ERR_FREAD;
    }
    p[n] = 0;
    buf = p;
    nread = n;
    return 0;
}

}  // namespace

// ---- Existence and type tests ----------------------------------------------

int kalto_file_exists(const char* path) {
    struct stat sb;
    return follow_stat(path, sb) ? 1 : 0;
}

int kalto_file_or_symlink_exists(const char* path) {
    struct stat sb;
    return nofollow_stat(path, sb) ? 1 : 0;
}

int is_file(const char* path) {
    struct stat sb;
    return (nofollow_stat(path, sb) && S_ISREG(sb.st_mode)) ? 1 : 0;
}

int is_dir(const char* path) {
    struct stat sb;
    return (nofollow_stat(path, sb) && S_ISDIR(sb.st_mode)) ? 1 : 0;
}

int is_symlink(const char* path) {
    struct stat sb;
    return (nofollow_stat(path, sb) && S_ISLNK(sb.st_mode)) ? 1 : 0;
}

int is_file_follow_symlinks(const char* path) {
    struct stat sb;
    return (follow_stat(path, sb) && S_ISREG(sb.st_mode)) ? 1 : 0;
}

int is_dir_follow_symlinks(const char* path) {
    struct stat sb;
    return (follow_stat(path, sb) && S_ISDIR(sb.st_mode)) ? 1 : 0;
}

// ---- Sizes and locations ----------------------------------------------------

int file_size(const char* path, double& size) {
    struct stat sb;
    if (!follow_stat(path, sb)) return ERR_NOT_FOUND;
    size = static_cast<double>(static_cast<int64_t>(sb.st_size));
    return 0;
}

int get_filesystem_info(double& total, double& free, char* path) {
    struct statvfs fs;
    if (!path || statvfs(path, &fs) != 0) {
        total = 0;
        free = 0;
        return 0;
    }
    // Block counts are in units of the fragment size.
    double unit = static_cast<double>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    total = static_cast<double>(fs.f_blocks) * unit;
    free = static_cast<double>(fs.f_bavail) * unit;
    return 0;
}

void kalto_getcwd(char* path) {
    if (!path) return;
    if (!getcwd(path, KALTO_PATH_MAX)) path[0] = 0;
}

int relative_to_absolute(const char* relname, char* path) {
    if (!path) return ERR_NULL;
    char cwd[KALTO_PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        path[0] = 0;
        return ERR_BUFFER_OVERFLOW;
    }
    int n = (relname && *relname) ? snprintf(path, KALTO_PATH_MAX, "%s/%s", cwd, relname)
                                  : snprintf(path, KALTO_PATH_MAX, "%s", cwd);
    if (n < 0 || n >= KALTO_PATH_MAX) {
        path[0] = 0;
        return ERR_BUFFER_OVERFLOW;
    }
    return 0;
}

// ---- Whole-file operations ------------------------------------------------------

FILE* kalto_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    // A missing input is common and not worth a pause.
    if (strchr(mode, 'r')) {
        struct stat sb;
        if (!follow_stat(path, sb)) return nullptr;
    }
    FILE* f = fopen(path, mode);
    if (!f) {
        int err = errno;  // the pause below may change errno
        for (int i = 0; i < 5; i++) {
            kalto_sleep(random_pause(1.0));
            if (err != EINTR) break;
            f = fopen(path, mode);
            if (f) break;
            err = errno;
        }
    }
    if (f) {
        (void)fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    }
    return f;
}

int kalto_rename(const char* oldf, const char* newf) {
    if (!oldf || !newf) return ERR_RENAME;
    if (rename_attempt(oldf, newf) == 0) return 0;
    double deadline = dtime() + 5;
    do {
        kalto_sleep(random_pause(2.0));
        if (rename_attempt(oldf, newf) == 0) return 0;
    } while (dtime() < deadline);
    return ERR_RENAME;
}

int kalto_delete_file(const char* path) {
    // The link itself is what gets deleted, so a dangling link is not
    // "nothing there".
    struct stat sb;
    if (!nofollow_stat(path, sb)) return 0;
    if (unlink(path) == 0) return 0;
    double deadline = dtime() + 5;
    do {
        kalto_sleep(random_pause(2.0));
        if (unlink(path) == 0) return 0;
    } while (dtime() < deadline);
    snprintf(kalto_failed_file, sizeof kalto_failed_file, "%s", path);
    return ERR_UNLINK;
}

int kalto_copy(const char* src, const char* dst) {
    FilePtr in(kalto_fopen(src, "r"));
    if (!in) return ERR_FOPEN;
    // Opening `dst` for writing truncates it: when it is `src` itself the
    // contents would be gone before they were read.
    struct stat in_sb, out_sb;
    if (fstat(fileno(in.get()), &in_sb) == 0 && follow_stat(dst, out_sb) &&
        in_sb.st_dev == out_sb.st_dev && in_sb.st_ino == out_sb.st_ino) {
        return ERR_FOPEN;
    }
    FilePtr out(kalto_fopen(dst, "w"));
    if (!out) return ERR_FOPEN;

    // Heap, not stack: callers may run on threads with small stacks.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyBufferSize]);
    if (!buf) return ERR_MALLOC;

    int retval = 0;
    while (true) {
        size_t nread = fread(buf.get(), 1, kCopyBufferSize, in.get());
        if (nread == 0) {
            // End of file, or a read error that must not pass as a complete copy.
            if (ferror(in.get())) retval = ERR_FREAD;
            break;
        }
        if (fwrite(buf.get(), 1, nread, out.get()) < nread) {
            retval = ERR_FWRITE;
            break;
        }
    }

    // Ownership and mode of the file whose contents were copied (a link's own
    // mode would be 0777). Set-id bits are kept only when the ownership came
    // along, so no copy runs as its maker with another owner's privileges.
    struct stat sb;
    bool have_stat = fstat(fileno(in.get()), &sb) == 0;
    if (fclose(in.release()) != 0 && retval == 0) retval = ERR_FREAD;
    if (fflush(out.get()) != 0 && retval == 0) retval = ERR_FWRITE;
    if (have_stat) {
        mode_t mode = sb.st_mode & 07777;
        if (fchown(fileno(out.get()), sb.st_uid, sb.st_gid) != 0) {
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        }
        if (fchmod(fileno(out.get()), mode) != 0) {
            // best effort
        }
    }
    if (fclose(out.release()) != 0 && retval == 0) retval = ERR_FWRITE;
    return retval;
}

int kalto_truncate(const char* path, double size) {
    // Anything off_t can't hold would make the conversion undefined.
    if (!path || !(size >= 0 && size < 9.2e18)) return ERR_TRUNCATE;
    if (truncate(path, static_cast<off_t>(size)) != 0) return ERR_TRUNCATE;
    return 0;
}

int kalto_touch_file(const char* path) {
    if (!path) return -1;
    if (kalto_file_exists(path)) return 0;
    FilePtr f(fopen(path, "w"));
    return f ? 0 : -1;
}

int kalto_chown(const char* path, gid_t gid) {
    if (gid == 0) return 0;
    if (!path || chown(path, static_cast<uid_t>(-1), gid) != 0) return ERR_CHOWN;
    return 0;
}

int kalto_rmdir(const char* path) {
    if (!path || rmdir(path) != 0) return ERR_RMDIR;
    return 0;
}

// ---- Directories ----------------------------------------------------------------

int kalto_mkdir(const char* path) {
    if (!path) return ERR_MKDIR;
    if (is_dir(path)) return 0;
    // The mode is meant as given, so the creation mask is out of the way for
    // the moment of the call.
    mode_t old_mask = umask(0);
    int r = mkdir(path, 0771);
    umask(old_mask);
    return r == 0 ? 0 : ERR_MKDIR;
}

int kalto_make_dirs(const char* dirpath, const char* filepath) {
    if (!dirpath || !filepath) return ERR_NULL;
    if (strlen(dirpath) + strlen(filepath) >= KALTO_PATH_MAX) return ERR_BUFFER_OVERFLOW;

    // Refuse a ".." among the directory components before creating anything:
    // it would lead out of `dirpath`.
    for (const char* p = filepath; const char* slash = strchr(p, '/'); p = slash + 1) {
        if (slash - p == 2 && p[0] == '.' && p[1] == '.') return ERR_INVALID_PARAM;
    }

    char work[KALTO_PATH_MAX];
    char cur[KALTO_PATH_MAX];
    char next[KALTO_PATH_MAX];
    snprintf(work, sizeof work, "%s", filepath);
    snprintf(cur, sizeof cur, "%s", dirpath);
    char* p = work;
    while (*p) {
        char* slash = strchr(p, '/');
        if (!slash) break;
        *slash = 0;
        if (!join_path(next, cur, p)) return ERR_BUFFER_OVERFLOW;
        int retval = kalto_mkdir(next);
        if (retval) return retval;
        memcpy(cur, next, sizeof cur);
        p = slash + 1;
    }
    return 0;
}

DIR* dir_open(const char* path) { return path ? opendir(path) : nullptr; }

int dir_scan(char* name, DIR* dir, int size) {
    if (!dir) return ERR_READDIR;
    while (struct dirent* e = readdir(dir)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (name && size > 0) snprintf(name, static_cast<size_t>(size), "%s", e->d_name);
        return 0;
    }
    return ERR_READDIR;
}

void dir_close(DIR* dir) {
    if (dir) closedir(dir);
}

DirScanner::DirScanner(const std::string& path) : dirp(opendir(path.c_str())) {}

DirScanner::~DirScanner() {
    if (dirp) closedir(dirp);
}

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    while (struct dirent* e = readdir(dirp)) {
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
    return false;
}

int dir_size(const char* path, double& size, bool recurse) {
    size = 0;
    DirPtr dir(dir_open(path));
    if (!dir) return ERR_OPENDIR;
    char name[kNameMax];
    char sub[KALTO_PATH_MAX];
    while (dir_scan(name, dir.get(), sizeof name) == 0) {
        if (!join_path(sub, path, name)) continue;
        struct stat sb;
        if (lstat(sub, &sb) != 0) continue;
        if (S_ISDIR(sb.st_mode)) {
            if (recurse) {
                double subsize = 0;
                if (dir_size(sub, subsize, true) == 0) size += subsize;
            }
        } else if (S_ISREG(sb.st_mode)) {
            size += static_cast<double>(static_cast<int64_t>(sb.st_size));
        }
    }
    return 0;
}

int clean_out_dir(const char* path) {
    DirPtr dir(dir_open(path));
    if (!dir) return 0;
    char name[kNameMax];
    char sub[KALTO_PATH_MAX];
    while (dir_scan(name, dir.get(), sizeof name) == 0) {
        if (!join_path(sub, path, name)) return ERR_BUFFER_OVERFLOW;
        // Only real directories are descended into: a link to a directory
        // elsewhere is removed as a link, its target left alone.
        if (is_dir(sub)) clean_out_dir(sub);
        (void)rmdir(sub);
        int retval = kalto_delete_file(sub);
        if (retval) return retval;
    }
    return 0;
}

bool is_dir_empty(const char* path) {
    DirPtr dir(dir_open(path));
    if (!dir) return true;
    return dir_scan(nullptr, dir.get(), 0) != 0;
}

// ---- Whole files and locks -----------------------------------------------------------

int read_file_malloc(const char* path, char*& buf, unsigned long max_len, bool tail) {
    size_t n = 0;
    return read_file_bytes(path, buf, n, max_len, tail);
}

int read_file_string(const char* path, std::string& s, unsigned long max_len, bool tail) {
    s.clear();
    char* buf = nullptr;
    size_t n = 0;
    int retval = read_file_bytes(path, buf, n, max_len, tail);
    if (retval) return retval;
    std::unique_ptr<char, decltype(&free)> owner(buf, &free);
    try {
        s.assign(buf, n);
    } catch (const std::bad_alloc&) {
        return ERR_MALLOC;
    }
    return 0;
}

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* filename) {
    if (fd < 0) {
        if (!filename) return ERR_OPEN;
        // Close-on-exec: programs we start must not hold our lock file open.
        fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) == -1) return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* filename) {
    if (fd >= 0) close(fd);
    fd = -1;
    if (filename) kalto_delete_file(filename);
    locked = false;
    return 0;
}

int wait_client_mutex(const char* dir, double timeout) {
    if (!dir) return ERR_NULL;
    char path[KALTO_PATH_MAX];
    if (!join_path(path, dir, "lockfile")) return ERR_BUFFER_OVERFLOW;
    if (std::isnan(timeout)) timeout = 0;  // NaN would never compare as passed

    static FILE_LOCK client_lock;
    // A descriptor left open by an earlier refused wait may belong to
    // another directory's lock file; this wait must lock its own.
    if (!client_lock.locked && client_lock.fd >= 0) {
        close(client_lock.fd);
        client_lock.fd = -1;
    }
    double start = dtime();
    while (true) {
        int retval = client_lock.lock(path);
        if (retval == 0) return 0;
        if (retval == ERR_FCNTL) retval = ERR_ALREADY_RUNNING;
        kalto_sleep(1);
        if (dtime() - start > timeout) return retval;
    }
}

namespace {

// Back to blocking mode once the descriptor is known to be a regular file's.
// Returns `fd`, or -1 (closed, errno set) when it names anything else.
int keep_if_own_regular_file(int fd, bool single_link) {
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (single_link && st.st_nlink > 1)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int open_slot_file_read(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return keep_if_own_regular_file(
        open_retrying(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0), false);
}

int create_slot_file(const char* path, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // A directory of that name is not ours to remove; the open then fails.
    if (unlink(path) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) return -1;
    return keep_if_own_regular_file(
        open_retrying(path,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                      mode),
        true);
}

int open_slot_file_append(const char* path, mode_t mode, bool truncate) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = keep_if_own_regular_file(
        open_retrying(
            path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
            mode),
        true);
    if (fd >= 0 && truncate && ftruncate(fd, 0) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}
