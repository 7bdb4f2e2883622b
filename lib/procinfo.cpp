// Process snapshots read from /proc, and the totals over process trees.

#include "lib/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"

namespace {

// The client's branding file; on most hosts it does not exist.
const char* const BRANDING_FILE = "/Library/Application Support/KALTO Data/Branding";

// Names of the manager programs of the two branded editions: those count as
// framework processes when the brand number selects them.
const char* const BRAND1_MANAGER = "EditionOneMgr";
const char* const BRAND2_MANAGER = "EditionTwoMgr";

// Brand number: -1 until the first snapshot, then read once per process.
std::atomic<long> iBrandID{-1};
std::once_flag brand_once;

long brand_id() {
    std::call_once(brand_once, [] {
        long brand = 0;
        FilePtr f(fopen(BRANDING_FILE, "re"));
        if (f) {
            if (fscanf(f.get(), "BrandId=%ld\n", &brand) != 1) brand = 0;
        }
        iBrandID.store(brand);
    });
    return iBrandID.load();
}

template <typename T>
bool to_number(const char* b, const char* e, T& v) {
    auto r = std::from_chars(b, e, v);
    return r.ec == std::errc() && r.ptr == e;
}

// Reads `fd` from its start into `buf` (at most `cap` - 1 bytes) and
// terminates it; with `line` it stops once a line is complete. Reads by
// position, so a descriptor kept open reads the file afresh. Returns the
// length, or -1 with errno set by the failing call.
ssize_t read_text_at_start(int fd, char* buf, size_t cap, bool line) {
    size_t len = 0;
    while (len + 1 < cap) {
        ssize_t n = pread(fd, buf + len, cap - 1 - len, static_cast<off_t>(len));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
        // The line is complete: spare the read that would only see the end.
        if (line && buf[len - 1] == '\n') break;
    }
    buf[len] = 0;
    return static_cast<ssize_t>(len);
}

// Reads all of `fd` from its start into `out`. Returns 0, or -1 with errno
// set by the failing call.
int read_all_at_start(int fd, std::string& out) {
    out.clear();
    char chunk[1024];
    for (;;) {
        ssize_t n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        out.append(chunk, static_cast<size_t>(n));
    }
}

// The soft descriptor limit the process started with, once a reader has
// raised it; -1 while it has not.
std::atomic<long long> limit_at_start{-1};
std::mutex limit_mutex;

// Makes the soft limit on open descriptors at least `want` where the hard
// limit allows (doubling, so a growing tree raises it rarely), and returns
// the soft limit now in force.
size_t raise_descriptor_limit(size_t want) {
    std::lock_guard<std::mutex> lock(limit_mutex);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur >= want || rl.rlim_cur >= rl.rlim_max) {
        return static_cast<size_t>(std::min<rlim_t>(rl.rlim_cur, SIZE_MAX));
    }
    rlim_t before = rl.rlim_cur;
    rlim_t target = std::max<rlim_t>(want, before * 2);
    rl.rlim_cur = std::min(target, rl.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return static_cast<size_t>(before);
    long long none = -1;
    limit_at_start.compare_exchange_strong(none, static_cast<long long>(before));
    return static_cast<size_t>(std::min<rlim_t>(rl.rlim_cur, SIZE_MAX));
}

}  // namespace

void procinfo_restore_descriptor_limit() {
    long long before = limit_at_start.load();
    if (before < 0) return;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rl.rlim_cur = static_cast<rlim_t>(before);
    setrlimit(RLIMIT_NOFILE, &rl);
}

// Where a walk reads the files of the process table: a process's stat
// file, its list of threads and each thread's list of children. A plain one
// opens, reads and closes each file. One that keeps its files (a
// ProcTreeReader's) leaves them open for the next reading, within a budget
// of descriptors that grows with the tree (kept_room), and closes what the
// last reading did not ask for.
//
// A kept file belongs to the process (or thread) it was opened for. Reading
// the stat file of a process that has ended fails, and then every file kept
// for that id is dropped and the id looked up afresh: it may name a new
// process by now. A thread's list of children reads empty once the thread
// has ended, so the threads are listed again at every reading; a new thread
// could only take over a kept list if thread ids went round between two
// readings.
class ProcFiles {
  public:
    explicit ProcFiles(bool keep) : keep_(keep) {}

    // The table's directory; -1 until opened.
    int root() const { return root_.get(); }
    bool open_root(const char* proc_root) {
        if (root_.get() < 0 || !keep_) {
            root_.reset(open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        return root_.get() >= 0;
    }

    // One reading of the tree begins; what it does not ask for is closed
    // when it ends.
    void begin_reading() { ++reading_; }
    void end_reading() {
        kept_ = 0;
        for (auto it = procs_.begin(); it != procs_.end();) {
            Process& p = it->second;
            if (p.reading != reading_) {
                it = procs_.erase(it);
                continue;
            }
            std::erase_if(p.children,
                          [this](const auto& c) { return c.second.reading != reading_; });
            kept_ += p.files();
            ++it;
        }
    }

    // "<pid>/stat" into `buf`, as read_text_at_start (one line).
    ssize_t read_stat(int pid, char* buf, size_t cap) {
        char rel[32];
        snprintf(rel, sizeof rel, "%d/stat", pid);
        auto read = [&](int fd) { return read_text_at_start(fd, buf, cap, true); };
        if (!keep_) return read_fresh(rel, read, nullptr);
        Process& p = procs_[pid];
        p.reading = reading_;
        if (p.stat.get() >= 0) {
            ssize_t n = read(p.stat.get());
            if (n >= 0) return n;
            // That process is gone: nothing kept for its id is of use.
            p = Process();
            p.reading = reading_;
        }
        return read_fresh(rel, read, &p.stat);
    }

    // "<pid>/task/<tid>/children" into `out`, as read_all_at_start.
    int read_children(int pid, int tid, std::string& out) {
        char rel[64];
        snprintf(rel, sizeof rel, "%d/task/%d/children", pid, tid);
        auto read = [&](int fd) { return static_cast<ssize_t>(read_all_at_start(fd, out)); };
        if (!keep_) return static_cast<int>(read_fresh(rel, read, nullptr));
        Process& p = procs_[pid];
        p.reading = reading_;
        Kept& k = p.children[tid];
        k.reading = reading_;
        if (k.fd.get() >= 0) {
            if (read(k.fd.get()) >= 0) return 0;
            k.fd.reset();
        }
        return static_cast<int>(read_fresh(rel, read, &k.fd));
    }

    // The thread ids of `pid` into `tids`. False, with errno set, when the
    // list can't be read.
    bool list_threads(int pid, std::vector<int>& tids) {
        tids.clear();
        DirPtr fresh;
        DIR* dir = nullptr;
        Process* p = nullptr;
        if (keep_) {
            p = &procs_[pid];
            p->reading = reading_;
            if (p->task) {
                rewinddir(p->task.get());
                dir = p->task.get();
            }
        }
        if (!dir) {
            char rel[32];
            snprintf(rel, sizeof rel, "%d/task", pid);
            FdGuard fd(openat(root_.get(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd.get() < 0) return false;
            fresh.reset(fdopendir(fd.get()));
            if (!fresh) return false;
            fd.release();  // the stream owns the descriptor now
            dir = fresh.get();
        }
        errno = 0;
        while (dirent* de = readdir(dir)) {
            int tid;
            if (to_number(de->d_name, de->d_name + strlen(de->d_name), tid)) tids.push_back(tid);
        }
        if (errno != 0) return false;
        if (fresh && p && kept_room()) {
            p->task = std::move(fresh);
            ++kept_;
        }
        return true;
    }

    size_t kept() const { return kept_; }

  private:
    struct Kept {
        FdGuard fd;
        unsigned long reading = 0;
    };
    // What is kept for one process id.
    struct Process {
        FdGuard stat;
        DirPtr task;
        std::unordered_map<int, Kept> children;  // by thread id
        unsigned long reading = 0;
        size_t files() const {
            size_t n = (stat.get() >= 0 ? 1 : 0) + (task ? 1 : 0);
            for (const auto& [tid, k] : children) n += k.fd.get() >= 0 ? 1 : 0;
            return n;
        }
    };

    // Opens `rel`, reads it with `read` and keeps the descriptor in `keep`
    // (may be null) while there is room.
    template <typename Read>
    ssize_t read_fresh(const char* rel, Read read, FdGuard* keep) {
        FdGuard fd(openat(root_.get(), rel, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return -1;
        ssize_t n = read(fd.get());
        if (n >= 0 && keep && kept_room()) {
            *keep = std::move(fd);
            ++kept_;
        }
        return n;
    }

    // Whether one more descriptor may be kept. The budget is half of the
    // process's descriptor limit, so the rest of the program keeps at least
    // as many as it had; a tree that needs more raises the soft limit
    // towards the hard one (raise_descriptor_limit), so a big tree is not
    // sent back to open, read and close for every file.
    bool kept_room() {
        if (kept_ < budget_) return true;
        // The limit stands where it is: asked again at the next reading.
        if (full_at_ == reading_) return false;
        budget_ = std::max(MIN_KEPT_FILES, raise_descriptor_limit(2 * (kept_ + 1)) / 2);
        if (kept_ < budget_) return true;
        full_at_ = reading_;
        return false;
    }

    static constexpr size_t MIN_KEPT_FILES = 256;

    bool keep_;
    size_t budget_ = 0;
    unsigned long full_at_ = ~0UL;  // the reading that found no more room
    FdGuard root_;
    unsigned long reading_ = 0;
    // Descriptors held in procs_: counted afresh at the end of a reading;
    // within one it only grows, so the limit errs on the safe side.
    size_t kept_ = 0;
    std::unordered_map<int, Process> procs_;
};

namespace {

bool contains_nocase(const char* hay, const char* needle) {
    size_t n = strlen(needle);
    for (const char* p = hay; *p; ++p) {
        if (strncasecmp(p, needle, n) == 0) return true;
    }
    return false;
}

long page_size() {
    static const long ps = [] {
        long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? v : 4096L;
    }();
    return ps;
}

double clock_ticks() {
    static const double t = [] {
        long v = sysconf(_SC_CLK_TCK);
        return v > 0 ? static_cast<double>(v) : 100.0;
    }();
    return t;
}

// Fills `pi` from the text of a stat file. The name sits in parentheses
// and may itself hold blanks and parentheses, so the numeric fields are
// taken after the last ")". `self` is the caller's process id. Stores the
// thread count in `num_threads`. False when the text is malformed.
bool parse_stat(const char* text, int self, PROCINFO& pi, long& num_threads) {
    pi.clear();
    const char* lp = strchr(text, '(');
    const char* rp = strrchr(text, ')');
    if (!lp || !rp || rp < lp) return false;

    const char* b = text;
    while (*b == ' ') ++b;
    const char* e = lp;
    while (e > b && e[-1] == ' ') --e;
    if (!to_number(b, e, pi.id)) return false;

    size_t name_len = std::min<size_t>(static_cast<size_t>(rp - lp - 1), sizeof pi.command - 1);
    memcpy(pi.command, lp + 1, name_len);
    pi.command[name_len] = 0;
    if (char* nl = strchr(pi.command, '\n')) *nl = 0;

    // Fields 3 (state) to 24 (rss), counted as in proc(5).
    enum { FIRST = 3, LAST = 24 };
    const char* field_begin[LAST + 1] = {};
    const char* field_end[LAST + 1] = {};
    const char* p = rp + 1;
    for (int f = FIRST; f <= LAST; ++f) {
        while (*p == ' ') ++p;
        if (!*p || *p == '\n') return false;
        field_begin[f] = p;
        while (*p && *p != ' ' && *p != '\n') ++p;
        field_end[f] = p;
    }
    unsigned long long majflt, utime, stime, vsize, start;
    long long rss, nice, threads, cutime, cstime;
    if (field_end[3] - field_begin[3] != 1 ||
        !to_number(field_begin[4], field_end[4], pi.parent_id) ||
        !to_number(field_begin[12], field_end[12], majflt) ||
        !to_number(field_begin[14], field_end[14], utime) ||
        !to_number(field_begin[15], field_end[15], stime) ||
        !to_number(field_begin[16], field_end[16], cutime) ||
        !to_number(field_begin[17], field_end[17], cstime) ||
        !to_number(field_begin[19], field_end[19], nice) ||
        !to_number(field_begin[20], field_end[20], threads) ||
        !to_number(field_begin[22], field_end[22], start) ||
        !to_number(field_begin[23], field_end[23], vsize) ||
        !to_number(field_begin[24], field_end[24], rss)) {
        pi.clear();
        return false;
    }
    pi.state = *field_begin[3];
    pi.start_time = start;
    pi.page_ins = static_cast<long>(std::min<unsigned long long>(majflt, LONG_MAX));
    pi.user_time = static_cast<double>(utime) / clock_ticks();
    pi.kernel_time = static_cast<double>(stime) / clock_ticks();
    long long reaped = std::max(0LL, cutime) + std::max(0LL, cstime);
    pi.reaped_children_time = static_cast<double>(reaped) / clock_ticks();
    pi.virtual_size = static_cast<double>(vsize);
    pi.resident_size = static_cast<double>(rss < 0 ? 0 : rss) * static_cast<double>(page_size());
    pi.is_low_priority = nice >= LOW_PRIORITY_NICE;
    num_threads = static_cast<long>(threads);

    pi.is_kalto_process = pi.id == self || contains_nocase(pi.command, "kalto");
    long brand = brand_id();
    if ((brand == 1 && !strcmp(pi.command, BRAND1_MANAGER)) ||
        (brand == 2 && !strcmp(pi.command, BRAND2_MANAGER))) {
        pi.is_kalto_process = true;
    }
    return true;
}

// Reads and parses "<pid>/stat" of the table `files` reads. `buf` is
// scratch space. False when the process is gone or unreadable.
bool read_stat(ProcFiles& files, int pid, int self, std::vector<char>& buf, PROCINFO& pi,
               long& num_threads) {
    if (files.read_stat(pid, buf.data(), buf.size()) < 0) return false;
    return parse_stat(buf.data(), self, pi, num_threads) && pi.id == pid;
}

// Whether `pid` is a process (its id is its thread group's) rather than a
// further thread of one.
bool is_group_leader(int procfd, int pid, std::vector<char>& buf) {
    char rel[32];
    snprintf(rel, sizeof rel, "%d/status", pid);
    FdGuard fd(openat(procfd, rel, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    ssize_t n;
    do {
        n = read(fd.get(), buf.data(), buf.size() - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf[static_cast<size_t>(n)] = 0;
    // "Tgid:" is among the first lines, well inside the first read.
    const char* t = strstr(buf.data(), "\nTgid:");
    if (!t) return false;
    t += 7;
    while (*t == ' ' || *t == '\t') ++t;
    const char* e = t;
    while (*e >= '0' && *e <= '9') ++e;
    int tgid;
    return to_number(t, e, tgid) && tgid == pid;
}

// Parses a children list ("12 345 ") and appends the ids to `out`.
void parse_id_list(const std::string& text, std::vector<int>& out) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\n')) ++p;
        const char* b = p;
        while (p < end && *p != ' ' && *p != '\n') ++p;
        int id;
        if (p > b && to_number(b, p, id) && id > 0) out.push_back(id);
    }
}

constexpr const char* PROC_ROOT = "/proc";

// Whether the process table at `root` lists each thread's children. Asked
// once for the kernel's own table.
bool lists_children(const char* root) {
    if (strcmp(root, PROC_ROOT) == 0) {
        static const bool yes = access("/proc/thread-self/children", R_OK) == 0;
        return yes;
    }
    std::string probe = std::string(root) + "/thread-self/children";
    return access(probe.c_str(), R_OK) == 0;
}

enum ChildListResult { CHILDREN_OK, CHILDREN_UNREADABLE };

bool gone(int err) { return err == ENOENT || err == ESRCH; }

// Appends to `out` the children of every thread of `pid`. A process or
// thread that has ended contributes nothing. CHILDREN_UNREADABLE when a
// list exists but can't be read.
ChildListResult read_children(ProcFiles& files, int pid, long num_threads, std::string& scratch,
                              std::vector<int>& out) {
    std::vector<int> tids;
    if (num_threads == 1) {
        tids.push_back(pid);
    } else if (!files.list_threads(pid, tids)) {
        return gone(errno) ? CHILDREN_OK : CHILDREN_UNREADABLE;
    }
    for (int tid : tids) {
        if (files.read_children(pid, tid, scratch) < 0) {
            if (gone(errno)) continue;  // the thread ended
            return CHILDREN_UNREADABLE;
        }
        parse_id_list(scratch, out);
    }
    return CHILDREN_OK;
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

}  // namespace

void PROCINFO::clear() {
    id = 0;
    parent_id = 0;
    virtual_size = 0;
    resident_size = 0;
    page_ins = 0;
    user_time = 0;
    kernel_time = 0;
    is_kalto_process = false;
    is_low_priority = false;
    memset(command, 0, sizeof command);
    visited = false;
    children.clear();
    reaped_children_time = 0;
    state = 0;
    start_time = 0;
}

bool procinfo_parse_stat(const char* text, PROCINFO& pi) {
    long threads;
    if (parse_stat(text, getpid(), pi, threads)) return true;
    pi.clear();
    return false;
}

int procinfo_read(int pid, PROCINFO& pi, const char* proc_root) {
    pi.clear();
    if (pid <= 0) return ERR_NOT_FOUND;
    std::string path = std::string(proc_root) + "/" + std::to_string(pid) + "/stat";
    FdGuard fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // No such process, or no table at all?
    if (fd.get() < 0) return access(proc_root, X_OK) == 0 ? ERR_NOT_FOUND : ERR_FOPEN;
    char buf[4096];
    ssize_t n = read_text_at_start(fd.get(), buf, sizeof buf, true);
    if (n < 0) return ERR_NOT_FOUND;
    long threads;
    if (!parse_stat(buf, getpid(), pi, threads) || pi.id != pid) {
        pi.clear();
        return ERR_NOT_FOUND;
    }
    return 0;
}

namespace {

// procinfo_setup over the process table at `root`.
int setup_at(const char* root, ProcMap& pm) {
    pm.clear();
    int self = getpid();
    brand_id();
    ProcFiles files(false);
    DirPtr dir(opendir(root));
    if (!dir || !files.open_root(root)) return ERR_FOPEN;
    std::vector<char> buf(4096);
    PROCINFO pi;
    long threads;
    while (dirent* de = readdir(dir.get())) {
        if (!all_digits(de->d_name)) continue;
        int pid;
        if (!to_number(de->d_name, de->d_name + strlen(de->d_name), pid)) continue;
        // A process that ended since the directory was listed is left out.
        if (!read_stat(files, pid, self, buf, pi, threads)) continue;
        procinfo_insert(pm, pi);
    }
    find_children(pm);
    return 0;
}

}  // namespace

int procinfo_setup(ProcMap& pm) { return setup_at(PROC_ROOT, pm); }

int procinfo_setup_tree(int pid, ProcMap& pm) { return procinfo_setup_tree_at(PROC_ROOT, pid, pm); }

namespace {

// procinfo_setup_tree_at, reading through `files`.
int setup_tree_with(ProcFiles& files, const char* proc_root, int pid, ProcMap& pm) {
    pm.clear();
    if (!lists_children(proc_root)) return setup_at(proc_root, pm);
    int self = getpid();
    brand_id();
    if (!files.open_root(proc_root)) return ERR_FOPEN;
    if (pid <= 0) return 0;

    std::vector<char> buf(4096);
    std::string scratch;
    PROCINFO pi;
    long threads;
    // Only whole processes are listed in a full snapshot: an id that names
    // a thread of another process is not there either.
    // (The caller itself is a process; its status file is costly to make.)
    if (pid != self && !is_group_leader(files.root(), pid, buf)) return 0;
    if (!read_stat(files, pid, self, buf, pi, threads)) return 0;
    pm.emplace(pid, pi);

    // Breadth-first over the tree; each record's children are sorted, so
    // the map equals the part of a full snapshot below `pid`.
    std::vector<std::pair<int, long>> todo{{pid, threads}};
    std::vector<int> kids;
    for (size_t next = 0; next < todo.size(); ++next) {
        int parent = todo[next].first;
        kids.clear();
        if (read_children(files, parent, todo[next].second, scratch, kids) == CHILDREN_UNREADABLE) {
            return setup_at(proc_root, pm);
        }
        std::sort(kids.begin(), kids.end());
        kids.erase(std::unique(kids.begin(), kids.end()), kids.end());
        std::vector<int>& parent_children = pm[parent].children;
        for (int kid : kids) {
            if (pm.count(kid)) continue;
            if (!read_stat(files, kid, self, buf, pi, threads)) continue;
            // One that changed parent meanwhile is no longer in this tree.
            if (pi.parent_id != parent) continue;
            pm.emplace(kid, pi);
            parent_children.push_back(kid);
            todo.emplace_back(kid, threads);
        }
    }
    return 0;
}

}  // namespace

int procinfo_setup_tree_at(const char* proc_root, int pid, ProcMap& pm) {
    ProcFiles files(false);
    return setup_tree_with(files, proc_root, pid, pm);
}

ProcTreeReader::ProcTreeReader(const char* proc_root)
    : proc_root_(proc_root), files_(std::make_unique<ProcFiles>(true)) {}

ProcTreeReader::~ProcTreeReader() = default;

namespace {

// CPU seconds the calling thread has used.
double thread_cpu_seconds() {
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// A reading of a few kept files costs microseconds: too little to space
// out, and the two clock readings would cost a good part of it again. Only
// a tree that kept more files than this at its last reading has its cost
// measured; a smaller one counts as free.
constexpr size_t COST_MEASURED_ABOVE_FILES = 64;

int ProcTreeReader::setup_tree(int pid, ProcMap& pm) {
    bool measured = files_->kept() > COST_MEASURED_ABOVE_FILES;
    double cpu_before = measured ? thread_cpu_seconds() : 0;
    files_->begin_reading();
    int retval = setup_tree_with(*files_, proc_root_.c_str(), pid, pm);
    files_->end_reading();
    last_cost_ = measured ? std::max(0.0, thread_cpu_seconds() - cpu_before) : 0;
    return retval;
}

TreeSampleCadence::TreeSampleCadence(double cpu_share, double longest_wait)
    : cpu_share_(cpu_share > 0 ? cpu_share : 1), longest_wait_(std::max(0.0, longest_wait)) {}

bool TreeSampleCadence::due(double now) const { return !sampled_ || now >= next_; }

void TreeSampleCadence::sampled(double now, double cost) {
    sampled_ = true;
    double wait = std::min(longest_wait_, std::max(0.0, cost) / cpu_share_);
    next_ = now + wait;
}

void TreeSampleCadence::reset() { sampled_ = false; }

size_t ProcTreeReader::kept_files() const { return files_->kept(); }

void procinfo_insert(ProcMap& pm, const PROCINFO& pi) { pm.emplace(pi.id, pi); }

void find_children(ProcMap& pm) {
    for (auto& [id, pi] : pm) {
        auto parent = pm.find(pi.parent_id);
        if (parent != pm.end()) parent->second.children.push_back(id);
    }
}

void procinfo_walk_descendants(ProcMap& pm, const PROCINFO& root,
                               const std::function<void(int, PROCINFO&)>& visit) {
    // An explicit stack instead of recursion: a deep chain of processes must
    // not exhaust a small thread stack.
    struct Frame {
        const std::vector<int>* children;
        size_t next;
    };
    std::vector<Frame> stack{{&root.children, 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.children->size()) {
            stack.pop_back();
            continue;
        }
        int child_id = (*top.children)[top.next++];
        auto c = pm.find(child_id);
        if (c == pm.end()) continue;
        PROCINFO& child = c->second;
        // Taken already (a cycle, the root, or part of another root's tree):
        // skip only this one, so that its siblings are still reached.
        if (child.visited) continue;
        child.visited = true;
        visit(child_id, child);
        stack.push_back({&child.children, 0});
    }
}

void add_child_totals(PROCINFO& pi, ProcMap& pm, ProcMap::iterator it) {
    procinfo_walk_descendants(pm, it->second, [&pi](int, PROCINFO& child) {
        pi.kernel_time += child.kernel_time;
        pi.user_time += child.user_time;
        pi.virtual_size = std::max(pi.virtual_size, child.virtual_size);
        pi.resident_size = std::max(pi.resident_size, child.resident_size);
        child.is_kalto_process = true;
    });
}

void procinfo_app(PROCINFO& pi, const std::vector<int>* other_pids, ProcMap& pm,
                  const char* app_name) {
    for (auto it = pm.begin(); it != pm.end(); ++it) {
        PROCINFO& p = it->second;
        bool is_root = p.id == pi.id ||
                       (other_pids && std::find(other_pids->begin(), other_pids->end(), p.id) !=
                                          other_pids->end());
        // A root already taken inside an earlier root's tree is not counted
        // a second time.
        if (is_root && !p.visited) {
            pi.kernel_time += p.kernel_time;
            pi.user_time += p.user_time;
            pi.virtual_size += p.virtual_size;
            pi.resident_size += p.resident_size;
            p.is_kalto_process = true;
            p.visited = true;
            add_child_totals(pi, pm, it);
        }
        if (app_name && !strcmp(p.command, app_name)) p.is_kalto_process = true;
    }
}

void procinfo_non_kalto(PROCINFO& pi, ProcMap& pm) {
    pi.clear();
    for (auto& [id, p] : pm) {
        if (p.is_kalto_process || p.is_low_priority) continue;
        if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) continue;
        pi.kernel_time += p.kernel_time;
        pi.user_time += p.user_time;
        pi.virtual_size += p.virtual_size;
        pi.resident_size += p.resident_size;
    }
}

double process_tree_cpu_time(int pid) {
    ProcMap pm;
    if (procinfo_setup_tree(pid, pm)) return 0;
    PROCINFO pi;
    pi.id = pid;
    procinfo_app(pi, nullptr, pm, nullptr);
    return pi.user_time + pi.kernel_time;
}

double reaped_children_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_CHILDREN, &ru) != 0) return 0;
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double descendants_cpu_time_in(ProcMap& pm, int pid) {
    auto root = pm.find(pid);
    if (root == pm.end()) return 0;
    double total = root->second.reaped_children_time;
    // Our own account of reaped children is finer than clock ticks.
    if (pid == getpid()) total = reaped_children_cpu_time();
    root->second.visited = true;
    procinfo_walk_descendants(pm, root->second, [&total](int, PROCINFO& p) {
        total += p.user_time + p.kernel_time + p.reaped_children_time;
    });
    return total;
}

double descendants_cpu_time(int pid) {
    ProcMap pm;
    if (procinfo_setup_tree(pid, pm)) return 0;
    return descendants_cpu_time_in(pm, pid);
}

double descendants_cpu_time(int pid, ProcTreeReader& reader) {
    ProcMap pm;
    if (reader.setup_tree(pid, pm)) return 0;
    return descendants_cpu_time_in(pm, pid);
}
