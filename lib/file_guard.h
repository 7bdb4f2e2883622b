// Owners of an open stream, directory stream or file descriptor: `FilePtr`
// closes its FILE*, `DirPtr` its DIR* and `FdGuard` its descriptor when
// they go out of scope, on every path out of the function that opened them.
// Beside them, `write_all` writes a whole buffer to a descriptor.
//
// All are header-only and call nothing but fclose(3), closedir(3), close(2)
// and write(2). No `FdGuard` operation and no `write_all` allocates, locks
// or touches stdio, so they may be used in a signal handler (the crash report)
// and in a forked child before exec. A close interrupted by a signal is not
// retried: on Linux the descriptor is gone even then, and a second close
// could hit one that another thread has just been given.

#ifndef KALTO_LIB_FILE_GUARD_H
#define KALTO_LIB_FILE_GUARD_H

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>

// Closes a stream with fclose(3); a null stream is left alone.
struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};

// An owned stream; null when the open failed. release() hands the stream
// back unclosed, e.g. to check the result of fclose(3) itself.
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Closes a directory stream with closedir(3); a null stream is left alone.
struct DirCloser {
    void operator()(DIR* d) const {
        if (d) closedir(d);
    }
};

// An owned directory stream; null when the open failed.
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Owns one descriptor and closes it in its destructor. A negative value
// means none is held (so the result of open(2) can be taken as it comes).
// Not copyable; moving hands the descriptor over and leaves the source
// holding none.
class FdGuard {
  public:
    explicit FdGuard(int fd = -1) noexcept : fd_(fd) {}
    ~FdGuard() { reset(); }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    FdGuard(FdGuard&& other) noexcept : fd_(other.release()) {}
    FdGuard& operator=(FdGuard&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    // The held descriptor, or a negative value when none is held.
    int get() const noexcept { return fd_; }

    // Gives the descriptor up without closing it; the caller owns it then
    // and the guard holds none.
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the held descriptor (if any) and holds `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

    // Closes the held descriptor now and reports whether close(2)
    // succeeded: some file systems report a late write error only there.
    // True when none was held. The guard holds none afterwards.
    bool close() noexcept {
        int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Writes all `n` bytes of `buf` to `fd`, taking up again after partial
// writes and after write(2) calls interrupted by a signal. Returns true once
// every byte is written; false on the first other error (errno tells it),
// with an unknown part of the buffer written. Async-signal-safe: it calls
// write(2) only and never allocates.
inline bool write_all(int fd, const void* buf, size_t n) noexcept {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

#endif  // KALTO_LIB_FILE_GUARD_H
