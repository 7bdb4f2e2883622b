// Confining the programs a job starts: what they may read, write and
// execute, whether they may use the network, and whom they may signal.
//
// The kernel's unprivileged access control does the work; nothing here
// needs privileges or a set-up step. A confinement is prepared once, before
// any program starts (prepare_confinement: the kernel's version is asked,
// the file rules are opened and gathered into one ruleset, the socket
// filter is assembled), and then applied in each started child right
// before exec (confine_child, a spawn hook: no_new_privs, the ruleset, the
// filter). The process that prepares it is never confined itself.
//
// The policy:
//   read and execute   the system folders (/usr, /bin, /sbin, /lib*, /etc,
//                      /opt), /proc, /sys, /dev, the project directory and
//                      each extra `read` path;
//   also write         /dev/null, /dev/zero, /dev/full, /dev/tty;
//   everything         /dev/shm, the slot directory and each extra `write`
//                      path (create, rename, remove included);
//   network            without `network`: TCP bind and connect refused where
//                      the kernel offers that, and sockets of the internet
//                      families refused by a system-call filter;
//   scoping            where the kernel offers it, signals and abstract
//                      sockets reach only processes of the same confinement.
// Nothing else is reachable. Paths that do not exist are passed over.
//
// Best effort: what the kernel lacks is not enforced, and the summary line
// says so. A test seam pretends the kernel lacks the interface.

#ifndef KALTO_LIB_CONFINE_H
#define KALTO_LIB_CONFINE_H

#include <linux/filter.h>

#include <string>
#include <vector>

#include "lib/file_guard.h"

struct SpawnPlan;

// What a job asks for.
struct ConfinePolicy {
    bool enabled = false;            // the job confines its programs at all
    std::vector<std::string> read;   // further paths to read and execute
    std::vector<std::string> write;  // further paths to read, write and execute
    bool network = false;            // the programs may use the network
    bool required = false;           // a host that cannot confine fails the job
};

// What the running kernel can enforce.
struct ConfineSupport {
    int abi = 0;            // the access-control interface's version; 0: none
    bool files = false;     // file rules (version 1)
    bool refer = false;     // renames and links across folders (version 2)
    bool truncate = false;  // truncation (version 3)
    bool tcp = false;       // TCP bind and connect (version 4)
    bool scoping = false;   // signals and abstract sockets (version 6)
    bool filter = false;    // the socket filter (system-call filtering)
};

// Asks the kernel (or the seam) what it can enforce.
ConfineSupport probe_confine_support();

// Test seam: with `pretend` true, probe_confine_support reports a kernel
// without the access-control interface (and without the filter). The
// environment variable KALTO_CONFINE_PRETEND_NONE=1 has the same effect,
// for tests that run the wrapper as a program, in builds with the test
// suite only (KALTO_BUILD_TESTS); the shipped binaries ignore it.
void confine_pretend_unsupported(bool pretend);

// A prepared confinement; kept alive while programs are started with it.
struct Confinement {
    ConfinePolicy policy;
    ConfineSupport support;
    bool active = false;               // the children get confined (something is enforced)
    FdGuard ruleset;                   // close-on-exec; none when file rules are unavailable
    std::vector<sock_filter> filter;   // empty: no socket filter
    std::string tmpdir;                // TMPDIR given to the programs; empty: unchanged
    std::string summary;               // "tasks confined: files, network, signals" or why not
    std::vector<std::string> skipped;  // paths passed over, with the reason
};

// Prepares `c` from `c.policy` (left as it is): probes the kernel, gathers
// the file rules for `slot_dir` (read-write), `project_dir` (read-only,
// when not empty) and the policy's paths, and assembles the socket filter.
// `tmpdir` becomes the programs' TMPDIR (the caller creates it). Sets
// `summary`. Returns 0; ERR_INVALID_PARAM when the policy is required and
// the host cannot confine at all (summary says why). A disabled policy
// prepares nothing and returns 0.
int prepare_confinement(Confinement& c, const std::string& slot_dir, const std::string& project_dir,
                        const std::string& tmpdir);

// The system's folders a confined program may read and execute beneath:
// /usr, /bin, /sbin, /etc, /opt, /proc, /sys, /dev and every /lib* of the
// root. The rules are built from this list.
std::vector<std::string> confine_system_paths();

// Every path beneath which a program confined by `policy` may read and
// execute, the slot aside: the system's folders, `project_dir` (when not
// empty) and the policy's read and write paths, as the rules grant them.
std::vector<std::string> confine_exec_paths(const ConfinePolicy& policy,
                                            const std::string& project_dir);

// The spawn hook: applies a prepared Confinement (the hook's context) in
// the child. Async-signal-safe. Returns 0 or an errno value.
int confine_child(void* context);

// Makes `plan` confine its child with `c` (hook, context, TMPDIR in the
// environment) when `c` is active; leaves it as it is otherwise.
void confine_plan(const Confinement& c, SpawnPlan& plan);

// The access rights as words, for messages: "files, network, signals".
std::string confine_enforced_words(const Confinement& c);

#endif  // KALTO_LIB_CONFINE_H
