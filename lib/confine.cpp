#include "lib/confine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <linux/unistd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "lib/error_numbers.h"
#include "lib/spawn.h"

extern char** environ;

namespace {

// The interface's constants, by version (the system headers may predate
// the later ones; the values are fixed by the kernel).
constexpr uint64_t FS_EXECUTE = 1ULL << 0;
constexpr uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr uint64_t FS_READ_FILE = 1ULL << 2;
constexpr uint64_t FS_READ_DIR = 1ULL << 3;
constexpr uint64_t FS_V1_ALL = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t FS_REFER = 1ULL << 13;         // version 2
constexpr uint64_t FS_TRUNCATE = 1ULL << 14;      // version 3
constexpr uint64_t NET_BIND_TCP = 1ULL << 0;      // version 4
constexpr uint64_t NET_CONNECT_TCP = 1ULL << 1;
constexpr uint64_t SCOPE_ABSTRACT_UNIX = 1ULL << 0;  // version 6
constexpr uint64_t SCOPE_SIGNAL = 1ULL << 1;
constexpr uint32_t CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

// Rights that apply to a file (not a folder).
constexpr uint64_t FS_FILE_RIGHTS = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE;
constexpr uint64_t FS_READ_EXEC = FS_EXECUTE | FS_READ_FILE | FS_READ_DIR;

struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

std::atomic<bool> pretend_none{false};

bool pretending() {
    if (pretend_none.load()) return true;
#ifdef KALTO_CONFINE_ENV_SEAM
    // Only in builds with the test suite: a shipped wrapper must not let
    // its environment turn confinement off.
    const char* e = getenv("KALTO_CONFINE_PRETEND_NONE");
    return e && strcmp(e, "1") == 0;
#else
    return false;
#endif
}

// ---- The socket filter ----

#if defined(__x86_64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_I386;
#else
#define KALTO_NO_SOCKET_FILTER 1
#endif

#ifndef KALTO_NO_SOCKET_FILTER
constexpr uint32_t ARG0_LOW = offsetof(seccomp_data, args[0])
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                              + 4
#endif
    ;
constexpr uint32_t DENY = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);

sock_filter stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    return BPF_JUMP(code, k, jt, jf);
}

#endif

// The filter: socket() of AF_INET or AF_INET6 fails with EACCES, on the
// native system-call interface and on the 32-bit one the host also runs;
// everything else is allowed. Empty when this build has no filter.
std::vector<sock_filter> socket_filter() {
    std::vector<sock_filter> f;
#ifndef KALTO_NO_SOCKET_FILTER
    // Layout: [0..] dispatch, then at `check` the domain check, then
    // allow/deny. The dispatch jumps forward to `check`, so it is built
    // with the check's index known in advance.
    const uint32_t nr_off = offsetof(seccomp_data, nr);
    const uint32_t arch_off = offsetof(seccomp_data, arch);
    std::vector<uint32_t> native_nrs = {__NR_socket};
#if defined(__x86_64__)
    native_nrs.push_back(__NR_socket | 0x40000000U);  // the x32 interface
    const uint32_t foreign_arch = AUDIT_ARCH_I386;
    const uint32_t foreign_socket = 359, foreign_socketcall = 102;
#elif defined(__aarch64__)
    const uint32_t foreign_arch = AUDIT_ARCH_ARM;
    const uint32_t foreign_socket = 281, foreign_socketcall = 0;
#else
    const uint32_t foreign_arch = 0;
    const uint32_t foreign_socket = 0, foreign_socketcall = 0;
#endif
#if defined(__NR_socketcall)
    const uint32_t native_socketcall = __NR_socketcall;
#else
    const uint32_t native_socketcall = 0;
#endif
    // Dispatch length: arch load, native arch test, nr load, native tests,
    // native socketcall test, jump to allow; foreign arch test, nr load,
    // foreign tests, jump to allow.
    size_t n = 1 + 1 + 1 + native_nrs.size() + (native_socketcall ? 1 : 0) + 1;
    if (foreign_arch)
        n += 1 + 1 + 1 + (foreign_socketcall ? 1 : 0) + 1;
    else
        n += 1;  // unknown arch: allow
    // check: ld arg0; jeq inet; jeq inet6; allow; call_check: ld arg0;
    // jeq SYS_SOCKET; deny; allow. Every jump goes forward.
    const size_t check = n, allow = check + 3, call_check = check + 4, deny = check + 6;
    auto to = [&](size_t target) {
        return static_cast<uint8_t>(target - f.size());
    };  // after the push

    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arch_off));
    // Not the native interface: skip the native part (its nr load, tests
    // and the jump to allow).
    size_t native_len = 1 + native_nrs.size() + (native_socketcall ? 1 : 0) + 1;
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 0, static_cast<uint8_t>(native_len)));
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, nr_off));
    for (uint32_t nr : native_nrs) {
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0));
        f.back().jt = to(check);
    }
    if (native_socketcall) {
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, native_socketcall, 0, 0));
        f.back().jt = to(call_check);
    }
    f.push_back(stmt(BPF_JMP | BPF_JA, 0));
    f.back().k = static_cast<uint32_t>(allow - f.size());
    if (foreign_arch) {
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, foreign_arch, 0, 0));
        f.back().jf = to(allow);
        f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, nr_off));
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, foreign_socket, 0, 0));
        f.back().jt = to(check);
        if (foreign_socketcall) {
            f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, foreign_socketcall, 0, 0));
            f.back().jt = to(call_check);
        }
        f.push_back(stmt(BPF_JMP | BPF_JA, 0));
        f.back().k = static_cast<uint32_t>(allow - f.size());
    } else {
        f.push_back(stmt(BPF_JMP | BPF_JA, 0));
        f.back().k = static_cast<uint32_t>(allow - f.size());
    }
    // check:
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, ARG0_LOW));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 0));
    f.back().jt = to(deny);
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 0));
    f.back().jt = to(deny);
    f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));  // allow
    // call_check: socketcall(SYS_SOCKET, ...) is refused as a whole, since
    // its arguments lie in memory the filter cannot read.
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, ARG0_LOW));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1));
    f.push_back(stmt(BPF_RET | BPF_K, DENY));  // deny
    f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
#endif
    return f;
}

// ---- File rules ----

uint64_t handled_fs(const ConfineSupport& s) {
    uint64_t h = FS_V1_ALL;
    if (s.refer) h |= FS_REFER;
    if (s.truncate) h |= FS_TRUNCATE;
    return h;
}

// Adds a rule granting `access` beneath `path`. A path that does not exist
// is noted in `c.skipped` and passed over.
void add_path(Confinement& c, const std::string& path, uint64_t access) {
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) c.skipped.push_back(path + ": " + strerror(errno));
        return;
    }
    FdGuard guard(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    access &= handled_fs(c.support);
    if (!S_ISDIR(st.st_mode)) access &= FS_FILE_RIGHTS;
    PathBeneathAttr attr{access, fd};
    if (syscall(__NR_landlock_add_rule, c.ruleset.get(), RULE_PATH_BENEATH, &attr, 0) != 0) {
        c.skipped.push_back(path + ": " + strerror(errno));
    }
}

}  // namespace

std::vector<std::string> confine_system_paths() {
    std::vector<std::string> out = {"/usr", "/bin",  "/sbin", "/etc",
                                    "/opt", "/proc", "/sys",  "/dev"};
    if (DIR* d = opendir("/")) {
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, "lib", 3) == 0) out.push_back(std::string("/") + e->d_name);
        }
        closedir(d);
    }
    return out;
}

std::vector<std::string> confine_exec_paths(const ConfinePolicy& policy,
                                            const std::string& project_dir) {
    std::vector<std::string> out = confine_system_paths();
    if (!project_dir.empty()) out.push_back(project_dir);
    out.insert(out.end(), policy.read.begin(), policy.read.end());
    out.insert(out.end(), policy.write.begin(), policy.write.end());
    return out;
}

namespace {

void add_system_paths(Confinement& c) {
    for (const std::string& p : confine_system_paths()) add_path(c, p, FS_READ_EXEC);
    for (const char* p : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"}) {
        add_path(c, p, FS_READ_EXEC | FS_WRITE_FILE | FS_TRUNCATE);
    }
    add_path(c, "/dev/shm", ~0ULL);
}

}  // namespace

void confine_pretend_unsupported(bool pretend) { pretend_none.store(pretend); }

ConfineSupport probe_confine_support() {
    ConfineSupport s;
    if (pretending()) return s;
    long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    s.abi = abi > 0 ? static_cast<int>(abi) : 0;
    s.files = s.abi >= 1;
    s.refer = s.abi >= 2;
    s.truncate = s.abi >= 3;
    s.tcp = s.abi >= 4;
    s.scoping = s.abi >= 6;
#ifndef KALTO_NO_SOCKET_FILTER
    s.filter = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
#endif
    return s;
}

std::string confine_enforced_words(const Confinement& c) {
    std::string w;
    auto add = [&w](const char* word) {
        if (!w.empty()) w += ", ";
        w += word;
    };
    if (c.support.files) add("files");
    if (!c.policy.network && (c.support.tcp || c.support.filter)) add("network");
    if (c.support.scoping) add("signals");
    return w;
}

int prepare_confinement(Confinement& c, const std::string& slot_dir, const std::string& project_dir,
                        const std::string& tmpdir) {
    c.active = false;
    c.ruleset.reset();
    c.filter.clear();
    c.skipped.clear();
    c.summary.clear();
    if (!c.policy.enabled) return 0;
    c.support = probe_confine_support();
    if (!c.support.files) {
        c.summary = "tasks not confined: this kernel offers no access control for files";
        return c.policy.required ? ERR_INVALID_PARAM : 0;
    }
    RulesetAttr attr{handled_fs(c.support), 0, 0};
    if (c.support.tcp && !c.policy.network)
        attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
    if (c.support.scoping) attr.scoped = SCOPE_ABSTRACT_UNIX | SCOPE_SIGNAL;
    // An older kernel knows a shorter record; its tail is zero then.
    size_t size = c.support.scoping ? sizeof attr : c.support.tcp ? 16 : 8;
    long fd = syscall(__NR_landlock_create_ruleset, &attr, size, 0);
    if (fd < 0) {
        c.summary =
            std::string("tasks not confined: the kernel refused the rules: ") + strerror(errno);
        return c.policy.required ? ERR_INVALID_PARAM : 0;
    }
    c.ruleset.reset(static_cast<int>(fd));
    add_system_paths(c);
    if (!project_dir.empty()) add_path(c, project_dir, FS_READ_EXEC);
    for (const std::string& p : c.policy.read) add_path(c, p, FS_READ_EXEC);
    for (const std::string& p : c.policy.write) add_path(c, p, ~0ULL);
    add_path(c, slot_dir, ~0ULL);
    if (!c.policy.network && c.support.filter) {
        c.filter = socket_filter();
    }
    c.tmpdir = tmpdir;
    c.active = true;
    c.summary = "tasks confined: " + confine_enforced_words(c);
    if (c.policy.network) {
        c.summary += "; network allowed by the job";
    } else if (!c.support.tcp && !c.support.filter) {
        c.summary += "; this kernel cannot restrict TCP; network not restricted";
    } else if (!c.support.tcp) {
        c.summary += "; this kernel cannot restrict TCP; internet sockets refused";
    }
    if (!c.support.scoping)
        c.summary += "; this kernel cannot scope signals; signals not restricted";
    return 0;
}

int confine_child(void* context) {
    const Confinement* c = static_cast<const Confinement*>(context);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (c->ruleset.get() >= 0 && syscall(__NR_landlock_restrict_self, c->ruleset.get(), 0) != 0) {
        return errno;
    }
    if (!c->filter.empty()) {
        sock_fprog program{static_cast<unsigned short>(c->filter.size()),
                           const_cast<sock_filter*>(c->filter.data())};
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) return errno;
    }
    return 0;
}

void confine_plan(const Confinement& c, SpawnPlan& plan) {
    if (!c.active) return;
    plan.hook = confine_child;
    plan.hook_context = const_cast<Confinement*>(&c);
    plan.on_restriction_failure =
        SpawnFailureAction{"the confinement could not be applied: ", true, 1};
    if (c.tmpdir.empty()) return;
    if (!plan.environment) {
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
        plan.environment = std::move(env);
    }
    std::string entry = "TMPDIR=" + c.tmpdir;
    for (std::string& e : *plan.environment) {
        if (e.compare(0, 7, "TMPDIR=") == 0) {
            e = entry;
            return;
        }
    }
    plan.environment->push_back(entry);
}
