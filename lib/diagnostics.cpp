// Log redirection and cycling, trace lines, the init-data peek and the
// fatal-signal handlers. The crash report itself lives in lib/backtrace.cpp.

#include "lib/diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "lib/backtrace.h"
#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/xml_util.h"

namespace {

constexpr int NAME_LEN = 256;

// Room for the crash report on a thread's alternate signal stack: its line
// buffers, the frame list and the unwinder's own frames.
constexpr size_t SIGNAL_STACK_SIZE = 128 * 1024;

// Set up once by diagnostics_init before other threads exist; the flags, the
// sizes and the exit code are read (and the sizes added to) from any thread,
// so those are atomic.
std::atomic<bool> diagnostics_initialized{false};
std::atomic<int> flags{0};

char stdout_log[NAME_LEN];
char stdout_archive[NAME_LEN];
char stderr_log[NAME_LEN];
char stderr_archive[NAME_LEN];

// Our own descriptors on the redirected logs (close-on-exec, above the
// standard three), through which they are measured, copied and cut back;
// -1 while a stream is not redirected. The standard streams themselves
// write through descriptors 1 and 2, which share the open file with the
// programs we start.
std::atomic<int> stdout_log_fd{-1};
std::atomic<int> stderr_log_fd{-1};

std::atomic<double> stdout_file_size{0};
std::atomic<double> stderr_file_size{0};
std::atomic<double> max_stdout_file_size{KALTO_DIAG_DEFAULT_MAX_LOG_SIZE};
std::atomic<double> max_stderr_file_size{KALTO_DIAG_DEFAULT_MAX_LOG_SIZE};

// Held while a log is set up or cut back, so that two threads never cycle
// one log at once; also owns the copy buffer (not on the caller's stack:
// the runtime's timer thread has a small one).
std::mutex log_mutex;
constexpr size_t COPY_CHUNK = 64 * 1024;
char copy_buffer[COPY_CHUNK];

std::atomic<int> signal_exit_code{KALTO_DIAG_DEFAULT_SIGNAL_EXIT_CODE};

char kalto_dir[NAME_LEN];
char kalto_install_dir[NAME_LEN];
char symstore[NAME_LEN];
bool kalto_proxy_enabled = false;
char kalto_proxy[NAME_LEN];

std::atomic<bool> aborted_via_gui{false};

// Builds "<prefix><suffix>" into a name buffer. False when it does not fit:
// a cut name could equal its partner (log and archive would then be the same
// file, and cycling would wipe the log).
bool build_name(char* out, const char* prefix, const char* suffix) {
    int n = snprintf(out, NAME_LEN, "%s%s", prefix ? prefix : "", suffix);
    return n >= 0 && n < NAME_LEN;
}

// Adds `n` to an atomic byte count.
void add_size(std::atomic<double>& size, int n) {
    if (n > 0) size.fetch_add(static_cast<double>(n));
}

// What a name that could not be opened as the log holds instead, or null
// when it is nothing that may be removed (nothing at all, a directory, or a
// regular file of its own that simply can't be opened).
const char* foreign_kind(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return "a file with other links";
    return nullptr;
}

bool same_file(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Moves `fd` above the standard three (close-on-exec), so that a later
// redirection onto 1 or 2 can't close it. Returns the new descriptor or -1.
int above_standard(int fd) {
    if (fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// Points `std_fd` (the descriptor of `stream`) at the log `path`, appending,
// from empty with `truncate`, and stores in `log_fd` a descriptor of our own
// on the same file. The log is opened without following a link and without
// blocking; a link, FIFO, device or hard link at `path` is replaced by a
// fresh file rather than written through (`replaced` then names what was
// there). Writes to the log always append: programs started earlier append
// through descriptors they inherited, and our lines must not land on theirs.
// On failure the stream is left as it was and false is returned.
bool redirect_stream(const char* path, bool truncate, FILE* stream, int std_fd,
                     std::atomic<int>& log_fd, const char*& replaced) {
    replaced = nullptr;
    FdGuard w(open_slot_file_append(path, 0666, truncate));
    if (w.get() < 0) {
        replaced = foreign_kind(path);
        if (!replaced) return false;
        w.reset(create_slot_file(path, 0666));
        if (w.get() < 0) return false;
        // A fresh file is opened for writing only; it must append like the
        // log it replaces, or writes after a cut would leave a hole.
        int fl = fcntl(w.get(), F_GETFL);
        if (fl < 0 || fcntl(w.get(), F_SETFL, fl | O_APPEND) != 0) return false;
    }
    // Reading needs a descriptor of its own (the append one is write-only);
    // it is taken by name, so it is kept only when it is the very file just
    // checked. Without one the log is still measured and cut back through a
    // copy of the append descriptor, only its tail can't be kept.
    FdGuard rw(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (rw.get() < 0 || !same_file(rw.get(), w.get())) {
        rw.reset(fcntl(w.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (rw.get() < 0) return false;
    }
    rw.reset(above_standard(rw.release()));
    if (rw.get() < 0) return false;

    fflush(stream);
    if (w.get() == std_fd) {
        // The standard descriptor was closed and the open took its number:
        // it must reach the programs we start.
        (void)fcntl(std_fd, F_SETFD, 0);
        (void)w.release();
    } else if (dup2(w.get(), std_fd) < 0) {
        return false;
    }
    clearerr(stream);
    int old = log_fd.exchange(rw.release());
    if (old >= 0) close(old);
    return true;
}

// Tells on standard error (once the log is open) that `path` held something
// else than the log, which was replaced.
void report_replaced(const char* path, const char* kind) {
    if (kind) fprintf(stderr, "%s was %s; a new log file was started in its place\n", path, kind);
}

// Copies bytes [from, to) of `in` to the end of `out`. False on a read or
// write error; a file that turns out shorter ends the copy early.
bool copy_range(int in, int out, off_t from, off_t to) {
    while (from < to) {
        size_t want = static_cast<size_t>(std::min<off_t>(to - from, COPY_CHUNK));
        ssize_t n = pread(in, copy_buffer, want, from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(out, copy_buffer, static_cast<size_t>(n))) return false;
        from += n;
    }
    return true;
}

// Copies the log's tail, its last `limit` bytes, into a fresh `archive`.
// When more was appended while that was copied, the copy is made again of
// the new tail (a few times at most), so that a line written during the
// cycle is not lost when the log is cut; only a flood that outruns the copy
// loses what it wrote in that moment. The archive is created anew, never
// written through a link, and never holds more than `limit` bytes. False
// when it could not be written.
bool archive_tail(int log_fd, const char* archive, off_t size, off_t limit) {
    FdGuard out(create_slot_file(archive, 0666));
    if (out.get() < 0) return false;
    for (int round = 0;; ++round) {
        if (round > 0 && (ftruncate(out.get(), 0) != 0 || lseek(out.get(), 0, SEEK_SET) != 0)) {
            return false;
        }
        if (!copy_range(log_fd, out.get(), size > limit ? size - limit : 0, size)) return false;
        struct stat st;
        if (round == 3 || fstat(log_fd, &st) != 0 || st.st_size <= size) return true;
        size = st.st_size;
    }
}

// Copies the log `path` whole into a fresh `archive` before it is
// redirected. A missing log, or one that is not a regular file of its own,
// leaves the archive alone: nothing is read through a link.
void archive_log(const char* path, const char* archive) {
    FdGuard in(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        return;
    }
    std::lock_guard<std::mutex> lock(log_mutex);
    FdGuard out(create_slot_file(archive, 0666));
    if (out.get() < 0) return;
    while (true) {
        ssize_t n = read(in.get(), copy_buffer, COPY_CHUNK);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !write_all(out.get(), copy_buffer, static_cast<size_t>(n))) return;
    }
}

// Size of the open log, or -1 when it can't be measured.
double log_size(int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return -1;
    return static_cast<double>(st.st_size);
}

// Reads the port after `tag` in `line`: a decimal int, taken only when at
// least one digit converts without overflow.
bool read_port(const char* line, const char* tag, int& port) {
    const char* p = strstr(line, tag);
    if (!p) return false;
    p += strlen(tag);
    errno = 0;
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (errno != 0 || end == p || v < INT_MIN || v > INT_MAX) return true;
    port = static_cast<int>(v);
    return true;
}

// Takes the client's data directory, the symbol store and the HTTP proxy
// from "init_data.xml" without the full init-data reader: this runs before
// the runtime has read the file. Lines are read in pieces of at most 255
// characters; every extraction is bounded by its buffer.
void read_init_data_settings() {
    FilePtr f(kalto_fopen("init_data.xml", "r"));
    if (!f) return;
    char line[NAME_LEN];
    char proxy_host[NAME_LEN] = "";
    int proxy_port = 0;
    while (fgets(line, sizeof line, f.get())) {
        if (strstr(line, "</app_init_data>")) break;
        if (parse_str(line, "<kalto_dir>", kalto_dir, NAME_LEN)) continue;
        if (parse_str(line, "<symstore>", symstore, NAME_LEN)) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            kalto_proxy_enabled = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", proxy_host, NAME_LEN)) continue;
        read_port(line, "<http_server_port>", proxy_port);
    }
    if (kalto_proxy_enabled) {
        // The proxy text is host:port only; credentials written into the
        // host field ("user:password@host") are not carried into it.
        const char* host = strrchr(proxy_host, '@');
        host = host ? host + 1 : proxy_host;
        // Cut to 255 characters when the host is that long.
        if (snprintf(kalto_proxy, NAME_LEN, "%s:%d", host, proxy_port) < 0) kalto_proxy[0] = '\0';
    }
}

// Writes a fixed text to the report descriptor, resuming after interruptions.
void write_text(const char* s) { write_all(backtrace_output_fd(), s, strlen(s)); }

// Writes "unknown signal <sig>\n" without stdio (we may be in a handler).
void write_unknown_signal(int sig) {
    char buf[48] = "unknown signal ";
    char digits[16];
    int n = 0;
    unsigned int u = sig < 0 ? 0u - static_cast<unsigned int>(sig) : static_cast<unsigned int>(sig);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u > 0 && n < 15);
    size_t pos = strlen(buf);
    if (sig < 0) buf[pos++] = '-';
    while (n > 0) buf[pos++] = digits[--n];
    buf[pos++] = '\n';
    buf[pos] = '\0';
    write_text(buf);
}

// SA_SIGINFO entry for kalto_catch_signal: hands the crashing thread's
// machine context to the report, then runs the ordinary handler.
void catch_signal_with_context(int sig, siginfo_t*, void* ucontext) {
    backtrace_set_context(ucontext);
    kalto_catch_signal(sig);
    backtrace_set_context(nullptr);
}

int install_handler(int sig, kalto_signal_handler handler, const struct sigaction& old) {
    struct sigaction sa = old;  // keeps the old mask and flags
    if (handler == kalto_catch_signal) {
        sa.sa_sigaction = catch_signal_with_context;
        // On the thread's alternate stack when it has one: after a stack
        // overflow the ordinary stack has no room left for the report.
        sa.sa_flags |= SA_SIGINFO | SA_ONSTACK;
    } else {
        // A plain handler must not be entered as a three-argument one.
        sa.sa_handler = handler;
        sa.sa_flags &= ~SA_SIGINFO;
    }
    return sigaction(sig, &sa, nullptr);
}

}  // namespace

int diagnostics_init(int in_flags, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized.load()) return ERR_INVALID_PARAM;
    diagnostics_initialized.store(true);
    flags.store(in_flags);

    bool names_ok = build_name(stdout_log, stdout_prefix, ".txt") &&
                    build_name(stdout_archive, stdout_prefix, ".old") &&
                    build_name(stderr_log, stderr_prefix, ".txt") &&
                    build_name(stderr_archive, stderr_prefix, ".old");

    kalto_dir[0] = '\0';
    kalto_install_dir[0] = '\0';
    kalto_proxy_enabled = false;
    kalto_proxy[0] = '\0';
    symstore[0] = '\0';

    if (!names_ok) return ERR_INVALID_PARAM;
    if ((in_flags & DIAG_REDIRECT_STDERR) && (in_flags & DIAG_OVERWRITE_STDERR)) {
        return ERR_INVALID_PARAM;
    }
    if ((in_flags & DIAG_REDIRECT_STDOUT) && (in_flags & DIAG_OVERWRITE_STDOUT)) {
        return ERR_INVALID_PARAM;
    }

    // A missing log is no error.
    if (in_flags & DIAG_ARCHIVE_STDERR) archive_log(stderr_log, stderr_archive);
    if (in_flags & DIAG_ARCHIVE_STDOUT) archive_log(stdout_log, stdout_archive);

    {
        std::lock_guard<std::mutex> lock(log_mutex);
        // A log of an earlier initialisation is not ours to measure any more.
        for (std::atomic<int>* fd : {&stderr_log_fd, &stdout_log_fd}) {
            int old = fd->exchange(-1);
            if (old >= 0) close(old);
        }
    }
    const char* replaced = nullptr;
    if (in_flags & (DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR)) {
        bool truncate = (in_flags & DIAG_OVERWRITE_STDERR) != 0;
        std::lock_guard<std::mutex> lock(log_mutex);
        if (!redirect_stream(stderr_log, truncate, stderr, STDERR_FILENO, stderr_log_fd,
                             replaced)) {
            return ERR_FOPEN;
        }
        setvbuf(stderr, nullptr, _IONBF, 0);
        backtrace_set_output_fd(STDERR_FILENO);
        stderr_file_size.store(std::max(0.0, log_size(stderr_log_fd.load())));
    }
    report_replaced(stderr_log, replaced);
    replaced = nullptr;
    if (in_flags & (DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT)) {
        bool truncate = (in_flags & DIAG_OVERWRITE_STDOUT) != 0;
        std::lock_guard<std::mutex> lock(log_mutex);
        if (!redirect_stream(stdout_log, truncate, stdout, STDOUT_FILENO, stdout_log_fd,
                             replaced)) {
            return ERR_FOPEN;
        }
        stdout_file_size.store(std::max(0.0, log_size(stdout_log_fd.load())));
    }
    report_replaced(stdout_log, replaced);

    kalto_install_signal_handlers();

    if (in_flags & DIAG_READ_INIT_DATA) read_init_data_settings();
    return 0;
}

int kalto_init_diagnostics(int in_flags) {
    return diagnostics_init(in_flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int kalto_init_graphics_diagnostics(int in_flags) {
    return diagnostics_init(in_flags | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

int diagnostics_finish() {
    diagnostics_initialized.store(false);
    return 0;
}

int kalto_finish_diag() {
    diagnostics_initialized.store(false);
    return 0;
}

int diagnostics_is_initialized() { return diagnostics_initialized.load() ? 1 : 0; }

int diagnostics_is_flag_set(int flag) { return flags.load() & flag; }

const char* diagnostics_get_kalto_dir() { return kalto_dir; }
const char* diagnostics_get_kalto_install_dir() { return kalto_install_dir; }
const char* diagnostics_get_symstore() { return symstore; }
const char* diagnostics_get_proxy() { return kalto_proxy; }

int diagnostics_is_proxy_enabled() { return kalto_proxy_enabled ? 1 : 0; }

int diagnostics_set_symstore(const char* s) {
    if (symstore[0] == '\0' && s) snprintf(symstore, NAME_LEN, "%s", s);
    return 0;
}

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui.store(true);
    return 0;
}

int diagnostics_is_aborted_via_gui() { return aborted_via_gui.load() ? 1 : 0; }

void set_signal_exit_code(int code) { signal_exit_code.store(code); }

int diagnostics_get_signal_exit_code() { return signal_exit_code.load(); }

void diagnostics_set_max_file_sizes(int max_stdout, int max_stderr) {
    if (max_stdout) max_stdout_file_size.store(max_stdout);
    if (max_stderr) max_stderr_file_size.store(max_stderr);
}

double diagnostics_get_stderr_file_size() { return stderr_file_size.load(); }
double diagnostics_get_stdout_file_size() { return stdout_file_size.load(); }

namespace {

// One step of the cycle for one redirected log. The size that decides is
// the file's own (tasks write into it through the descriptor they
// inherited, without our counting); the count follows it. Over the
// limit, the tail goes to the archive and the log is cut back to empty
// through our descriptor: the open file stays the same, so every holder of
// the log's descriptor goes on appending into the real log, and whatever
// now holds the log's name (a link a task put there) is never touched.
// REQUIRES: log_mutex held.
int cycle_log(std::atomic<int>& log_fd, const char* archive, std::atomic<double>& counted,
              const std::atomic<double>& max) {
    int fd = log_fd.load();
    double size = log_size(fd);
    if (size >= 0) {
        counted.store(size);
    } else {
        size = counted.load();
    }
    double limit = max.load();
    if (size <= limit) return 0;
    if (fd < 0) return ERR_FOPEN;
    // A failed archive copy does not keep the log from being cut: the bound
    // on the slot's disk use comes first.
    (void)archive_tail(fd, archive, static_cast<off_t>(size), static_cast<off_t>(limit));
    if (ftruncate(fd, 0) != 0) return ERR_FOPEN;
    counted.store(0);
    return 0;
}

}  // namespace

int diagnostics_cycle_logs() {
    int f = flags.load();
    if (!(f & (DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT))) return 0;
    std::lock_guard<std::mutex> lock(log_mutex);
    int retval = 0;
    if (f & DIAG_REDIRECT_STDERR) {
        retval = cycle_log(stderr_log_fd, stderr_archive, stderr_file_size, max_stderr_file_size);
        if (retval) return retval;
    }
    if (f & DIAG_REDIRECT_STDOUT) {
        retval = cycle_log(stdout_log_fd, stdout_archive, stdout_file_size, max_stdout_file_size);
    }
    return retval;
}

int kalto_trace(const char* format, ...) {
    int f = flags.load();
    if (!(f & (DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT))) return 0;

    char when[32];
    diag_time_text(time(nullptr), when);

    // One buffer per call: callers on different threads never share it.
    char msg[4096];
    va_list ap;
    va_start(ap, format);
    int m = vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (m < 0) msg[0] = '\0';

    int n = 0;
    if (f & DIAG_TRACE_TO_STDERR) {
        n = fprintf(stderr, "[%s] TRACE: %s\n", when, msg);
        add_size(stderr_file_size, n);
    }
    if (f & DIAG_TRACE_TO_STDOUT) {
        n = fprintf(stdout, "[%s] TRACE: %s\n", when, msg);
        add_size(stdout_file_size, n);
    }
    return n;
}

void kalto_info(const char*, ...) {}

void kalto_catch_signal(int sig) {
    switch (sig) {
        case SIGHUP:
            write_text("SIGHUP: terminal line hangup\n");
            return;
        case SIGINT:
            write_text("SIGINT: interrupt program\n");
            break;
        case SIGILL:
            write_text("SIGILL: illegal instruction\n");
            break;
        case SIGABRT:
            write_text("SIGABRT: abort called\n");
            break;
        case SIGBUS:
            write_text("SIGBUS: bus error\n");
            break;
        case SIGSEGV:
            write_text("SIGSEGV: segmentation violation\n");
            break;
        case SIGSYS:
            write_text("SIGSYS: system call given invalid argument\n");
            break;
        case SIGPIPE:
            write_text("SIGPIPE: write on a pipe with no reader\n");
            return;
        default:
            write_unknown_signal(sig);
            break;
    }
    PrintBacktrace();
    write_text("\nExiting...\n");
    _exit(signal_exit_code.load());
}

void kalto_set_signal_handler(int sig, kalto_signal_handler handler) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return;
    if (old.sa_handler == SIG_IGN) return;
    install_handler(sig, handler, old);
}

int kalto_set_signal_handler_force(int sig, kalto_signal_handler handler) {
    struct sigaction old;
    int rc = sigaction(sig, nullptr, &old);
    if (rc != 0) return rc;
    return install_handler(sig, handler, old);
}

int diagnostics_prepare_thread_signal_stack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return 0;
    long min = sysconf(_SC_SIGSTKSZ);
    size_t size = SIGNAL_STACK_SIZE;
    if (min > 0 && static_cast<size_t>(min) > size) size = static_cast<size_t>(min);
    // Kept for the life of the thread and beyond: a thread may crash while
    // it ends, and the stack costs nothing until it is touched.
    void* p =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return -1;
    stack_t ss = {};
    ss.ss_sp = p;
    ss.ss_size = size;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(p, size);
        return -1;
    }
    return 0;
}

int kalto_install_signal_handlers() {
    backtrace_prepare();
    (void)diagnostics_prepare_thread_signal_stack();
    kalto_set_signal_handler(SIGILL, kalto_catch_signal);
    kalto_set_signal_handler(SIGABRT, kalto_catch_signal);
    kalto_set_signal_handler(SIGBUS, kalto_catch_signal);
    kalto_set_signal_handler(SIGSEGV, kalto_catch_signal);
    kalto_set_signal_handler(SIGSYS, kalto_catch_signal);
    kalto_set_signal_handler(SIGPIPE, kalto_catch_signal);
    return 0;
}
