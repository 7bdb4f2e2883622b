// Log redirection and cycling, trace lines, the init-data peek and the
// fatal-signal handlers. The crash report itself lives in lib/backtrace.cpp.

#include "lib/diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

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

FILE* stdout_file = nullptr;
FILE* stderr_file = nullptr;

std::atomic<double> stdout_file_size{0};
std::atomic<double> stderr_file_size{0};
std::atomic<double> max_stdout_file_size{KALTO_DIAG_DEFAULT_MAX_LOG_SIZE};
std::atomic<double> max_stderr_file_size{KALTO_DIAG_DEFAULT_MAX_LOG_SIZE};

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

// Reopens `stream` on `path` with `mode` and keeps later writes appending
// even when the log was opened from empty: programs started earlier still
// append to the same file through descriptors they inherited, and our own
// writes must not land on top of theirs.
bool reopen_stream(const char* path, const char* mode, FILE* stream) {
    if (!freopen(path, mode, stream)) return false;
    int fd = fileno(stream);
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_APPEND);
    return true;
}

bool reopen_stderr(const char* mode) {
    if (!reopen_stream(stderr_log, mode, stderr)) return false;
    setvbuf(stderr, nullptr, _IONBF, 0);
    stderr_file = stderr;
    backtrace_set_output_fd(fileno(stderr));
    return true;
}

bool reopen_stdout(const char* mode) {
    if (!reopen_stream(stdout_log, mode, stdout)) return false;
    stdout_file = stdout;
    return true;
}

double current_size(const char* path) {
    double size = 0;
    if (file_size(path, size) != 0) size = 0;
    return size;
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

    // A missing log is no error, so the copy's result is of no interest.
    if (in_flags & DIAG_ARCHIVE_STDERR) (void)kalto_copy(stderr_log, stderr_archive);
    if (in_flags & DIAG_ARCHIVE_STDOUT) (void)kalto_copy(stdout_log, stdout_archive);

    if (in_flags & DIAG_REDIRECT_STDERR) {
        stderr_file_size.store(current_size(stderr_log));
        if (!reopen_stderr("a")) return ERR_FOPEN;
    }
    if (in_flags & DIAG_OVERWRITE_STDERR) {
        stderr_file_size.store(0);
        if (!reopen_stderr("w")) return ERR_FOPEN;
    }
    if (in_flags & DIAG_REDIRECT_STDOUT) {
        stdout_file_size.store(current_size(stdout_log));
        if (!reopen_stdout("a")) return ERR_FOPEN;
    }
    if (in_flags & DIAG_OVERWRITE_STDOUT) {
        stdout_file_size.store(0);
        if (!reopen_stdout("w")) return ERR_FOPEN;
    }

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

// Raises the size count to the log's real size: other processes (tasks
// started with our standard streams) write to the log without passing
// through the trace function, and only the file itself knows about them.
void count_outside_writes(FILE* log, std::atomic<double>& counted) {
    struct stat sb;
    if (!log || fstat(fileno(log), &sb) != 0) return;
    double real = static_cast<double>(sb.st_size);
    if (real > counted.load()) counted.store(real);
}

}  // namespace

int diagnostics_cycle_logs() {
    int f = flags.load();
    if (f & DIAG_REDIRECT_STDERR) count_outside_writes(stderr_file, stderr_file_size);
    if (f & DIAG_REDIRECT_STDOUT) count_outside_writes(stdout_file, stdout_file_size);
    if ((f & DIAG_REDIRECT_STDERR) && stderr_file_size.load() > max_stderr_file_size.load()) {
        if (!stderr_file) return ERR_FOPEN;
        // The stream stays open until freopen replaces it, so standard error
        // is never a closed stream that another thread could write to.
        fflush(stderr_file);
        (void)kalto_copy(stderr_log, stderr_archive);
        stderr_file_size.store(0);
        if (!reopen_stderr("w")) {
            stderr_file = nullptr;
            return ERR_FOPEN;
        }
    }
    if ((f & DIAG_REDIRECT_STDOUT) && stdout_file_size.load() > max_stdout_file_size.load()) {
        if (!stdout_file) return ERR_FOPEN;
        fflush(stdout_file);
        (void)kalto_copy(stdout_log, stdout_archive);
        stdout_file_size.store(0);
        if (!reopen_stdout("w")) {
            stdout_file = nullptr;
            return ERR_FOPEN;
        }
    }
    return 0;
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
