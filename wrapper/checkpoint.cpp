// Reading and replacing the checkpoint file.

#include "wrapper/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"

namespace wrapper {

namespace {

// The count and CPU time of "%d %lf", read from `text`. Returns true only
// when both fields convert; a count beyond int is taken as the nearest int
// (the conversion itself must never overflow).
bool parse_checkpoint_line(const char* text, int& ntasks, double& cpu) {
    char* end = nullptr;
    long long n = strtoll(text, &end, 10);
    if (end == text) return false;
    const char* p = end;
    double x = strtod(p, &end);
    if (end == p) return false;
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    ntasks = static_cast<int>(n);
    cpu = x;
    return true;
}

}  // namespace

// Only a missing file counts as absent. Anything else at the name that
// can't be read (a FIFO, a device, a directory; a file we may not read)
// reads as a file whose content does not convert, after a line. Opening
// never blocks, so a FIFO put there does not stall the start.
int read_checkpoint(int& ntasks_completed, double& cpu, bool& converted) {
    ntasks_completed = 0;
    cpu = 0;
    converted = false;
    FdGuard fd(open_slot_file_read(CHECKPOINT_FILE));
    if (fd.get() < 0) {
        if (errno == ENOENT) return ERR_FOPEN;
        if (errno == EINVAL) {
            fprintf(stderr,
                    "wrapper: %s is not a regular file; read as an unreadable checkpoint, "
                    "starting from the first task\n",
                    CHECKPOINT_FILE);
        } else {
            fprintf(stderr,
                    "wrapper: %s can't be read (%s); read as an unreadable checkpoint, "
                    "starting from the first task\n",
                    CHECKPOINT_FILE, strerror(errno));
        }
        return 0;
    }
    // The line is short; a longer file is ours no more and only its start
    // is looked at.
    char buf[1024];
    size_t n = 0;
    while (n < sizeof buf - 1) {
        ssize_t r = read(fd.get(), buf + n, sizeof buf - 1 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    buf[n] = 0;
    int count;
    double x;
    if (parse_checkpoint_line(buf, count, x)) {
        ntasks_completed = count;
        cpu = x;
        converted = true;
    }
    return 0;
}

int read_checkpoint(int& ntasks_completed, double& cpu) {
    bool converted;
    return read_checkpoint(ntasks_completed, cpu, converted);
}

// A crash before the rename leaves the old checkpoint; after it, the new
// one. The temporary is made afresh: a link or a FIFO a task put at its
// name is removed, never written through or waited on.
bool replace_checkpoint(int ntasks_completed, double cpu) {
    char line[512];  // "%f" of the largest double needs some 320 characters
    int len = snprintf(line, sizeof line, "%d %f\n", ntasks_completed, cpu);
    if (len < 0 || static_cast<size_t>(len) >= sizeof line) return false;

    FdGuard fd(create_slot_file(CHECKPOINT_TEMP_FILE, 0666));
    if (fd.get() < 0) return false;
    bool ok = write_all(fd.get(), line, static_cast<size_t>(len)) && fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    if (!ok || kalto_rename(CHECKPOINT_TEMP_FILE, CHECKPOINT_FILE) != 0) {
        unlink(CHECKPOINT_TEMP_FILE);
        return false;
    }
    // The rename itself reaches the disk with the directory.
    FdGuard dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
    return true;
}

}  // namespace wrapper
