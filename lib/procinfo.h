// Process snapshots and process-tree accounting.
//
// A snapshot is a ProcMap: one PROCINFO per process of the host, keyed and
// ordered by process id, with each record's `children` holding the ids of
// the processes whose parent it is. Snapshots are read from the kernel's
// process table (/proc) and belong to the caller; nothing here keeps a
// snapshot between calls, so every query sees the processes of that moment.
// A process that ends while a snapshot is read is simply left out.
//
// Threads: any thread may take snapshots and walk them at the same time.
// The only process-wide state is the brand number, read once on the first
// snapshot (thread-safe). A walk marks records `visited`; a snapshot is
// meant for one walk.

#ifndef KALTO_LIB_PROCINFO_H
#define KALTO_LIB_PROCINFO_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The nice value tasks are run at when they must not compete with the
// host's own work; a process at this value or above counts as low priority.
constexpr int LOW_PRIORITY_NICE = 19;

// One process of a snapshot.
struct PROCINFO {
    int id;
    int parent_id;
    double virtual_size;   // bytes
    double resident_size;  // bytes
    long page_ins;         // major page faults
    double user_time;      // CPU seconds in user mode
    double kernel_time;    // CPU seconds in the kernel on the process's behalf
    // The process belongs to the framework: the caller itself, a process
    // whose name holds "kalto" in any letter case, the brand's manager, or a
    // process marked by a tree total.
    bool is_kalto_process;
    // The process runs at the weakest scheduling priority
    // (LOW_PRIORITY_NICE), the one the wrapper gives its tasks.
    bool is_low_priority;
    char command[256];          // executable name, NUL-terminated, at most 255 bytes
    bool visited;               // set by walks so that no process is taken twice
    std::vector<int> children;  // ids of the processes it is parent of, ascending
    // CPU seconds (user + kernel) of the ended children it has waited for,
    // and of theirs in turn; not part of the tree totals below.
    double reaped_children_time;
    // The state letter of the process ('R', 'S', 'Z' for one that has ended
    // and waits to be reaped, ...).
    char state;
    // When the process started, in clock ticks since the system booted. With
    // the id it names one process for good: an id the system hands out again
    // comes with a later start time.
    unsigned long long start_time;

    PROCINFO() { clear(); }
    // Resets every field to zero / empty.
    void clear();
};

// Process id -> record, ascending by id, one record per id.
typedef std::map<int, PROCINFO> ProcMap;

// Fills `pm` (cleared first) with every process of the host and links
// children to parents (find_children). Returns 0, or ERR_FOPEN (with `pm`
// empty) when the process table can't be read.
int procinfo_setup(ProcMap& pm);

// Fills `pm` (cleared first) with the process `pid` and all its descendants
// only, children linked. Walking that map with get_descendants_aux or
// procinfo_app from `pid` gives the same answer as walking a full snapshot
// (procinfo_setup), at a cost that depends on the size of the tree rather
// than on the number of processes of the host where the kernel lists
// children; elsewhere it takes a full snapshot. Returns 0 (an empty map
// when `pid` does not exist), or ERR_FOPEN when the process table can't be
// read.
int procinfo_setup_tree(int pid, ProcMap& pm);

// procinfo_setup_tree over a process table laid out like /proc at
// `proc_root` (the kernel's is "/proc"): "<pid>/stat", "<pid>/status" and
// "<pid>/task/<tid>/children"; children lists count as available when
// "thread-self/children" can be read there. The fallback reads every
// "<pid>/stat" of `proc_root`.
int procinfo_setup_tree_at(const char* proc_root, int pid, ProcMap& pm);

class ProcFiles;

// Reads the same process tree again and again (the wrapper's job, once a
// second) for less than procinfo_setup_tree does: the files of the table
// that a reading opens stay open for the next one, so each costs one read
// instead of a lookup, an open, a read and a close. A file stays open while
// its process is in the tree and always reads the process it was opened
// for: once that process has ended, its id is looked up afresh. The files
// kept take at most half of the process's soft limit on descriptors; a tree
// that needs more raises that limit towards the hard one (see
// procinfo_restore_descriptor_limit), and only past that are further files
// opened for each reading. The answers are those of procinfo_setup_tree.
// One reader per thread; it holds descriptors (close-on-exec) until
// destroyed.
class ProcTreeReader {
  public:
    explicit ProcTreeReader(const char* proc_root = "/proc");
    ~ProcTreeReader();
    ProcTreeReader(const ProcTreeReader&) = delete;
    ProcTreeReader& operator=(const ProcTreeReader&) = delete;

    // As procinfo_setup_tree_at(proc_root, pid, pm).
    int setup_tree(int pid, ProcMap& pm);
    // How many files are open between readings.
    size_t kept_files() const;
    // CPU seconds the calling thread spent in the last setup_tree; 0 before
    // the first, and 0 when the tree before it was small (a few dozen
    // kept files, whose reading costs microseconds and is not measured).
    double last_cost() const { return last_cost_; }

  private:
    std::string proc_root_;
    std::unique_ptr<ProcFiles> files_;
    double last_cost_ = 0;
};

// Puts the soft limit on open descriptors back where it was before a
// ProcTreeReader raised it; does nothing when none has. Made for a child
// between fork and exec, so that a program started by the caller sees the
// limit the caller was given: it makes system calls only.
void procinfo_restore_descriptor_limit();

// When to read a process tree again for a figure that is wanted often (the
// CPU time of a once-a-second report) but costs in proportion to the tree:
// after a reading that took `cost` CPU seconds, the next one is due
// cost / cpu_share seconds later, never later than `longest_wait`. A small
// tree is thus read at every ask; a big one only as often as keeps the
// reading's share of one core at `cpu_share`, until `longest_wait` caps the
// lag. Figures that must be exact (a task's start and end) read the tree
// regardless. Not thread-safe; one per figure.
class TreeSampleCadence {
  public:
    explicit TreeSampleCadence(double cpu_share = 0.001, double longest_wait = 10.0);

    // Whether a reading is due at `now` (seconds on any steady clock): true
    // before the first and after reset.
    bool due(double now) const;
    // A reading was taken at `now` and cost `cost` CPU seconds.
    void sampled(double now, double cost);
    // The next ask reads the tree.
    void reset();

  private:
    double cpu_share_;
    double longest_wait_;
    bool sampled_ = false;
    double next_ = 0;
};

// Fills `pi` (cleared first) from the text of a process's stat file in
// /proc ("pid (name) state ppid ..."; the name may hold blanks and
// parentheses): id, parent, sizes, major faults, CPU times, priority and the
// name cut to 255 bytes, with the framework and priority marks derived.
// Returns false, with `pi` cleared, when the text is malformed.
// REQUIRES: `text` is NUL-terminated.
bool procinfo_parse_stat(const char* text, PROCINFO& pi);

// Reads the stat file of the process `pid` from the process table at
// `proc_root` into `pi`, as procinfo_parse_stat does. Returns 0;
// ERR_NOT_FOUND when there is no such process, `pid` is <= 0 or its file
// does not parse; ERR_FOPEN when the table itself can't be read.
int procinfo_read(int pid, PROCINFO& pi, const char* proc_root = "/proc");

// Inserts a copy of `pi` under `pi.id`, unless `pm` already holds that id:
// the first record of an id stays.
void procinfo_insert(ProcMap& pm, const PROCINFO& pi);

// For every record, in ascending id order, appends its id to the `children`
// of its parent when the parent is in `pm`. A record that names itself as
// its parent ends up in its own list.
void find_children(ProcMap& pm);

// Walks the descendants of `root` (a record of `pm`) in pre-order along the
// `children` lists, and calls `visit` with the id and the record of every
// process it reaches that is not `visited` yet, after marking it `visited`.
// Ids missing from `pm` and records already `visited` are passed over, and
// so is what lies below them, while their siblings are still walked; so
// cycles end. `root` itself is neither marked nor visited: mark it first to
// keep it out of a walk that may lead back to it. The stack is kept on the
// heap, so a deep chain is no danger to a small thread stack.
// REQUIRES: `visit` neither removes records from `pm` nor changes any
// `children` list.
void procinfo_walk_descendants(ProcMap& pm, const PROCINFO& root,
                               const std::function<void(int, PROCINFO&)>& visit);

// Adds the descendants of the entry `it` to the totals in `pi`: CPU times
// summed; `virtual_size` and `resident_size` raised to those of the largest
// single descendant. Each descendant taken is marked `visited` and
// `is_kalto_process`; ids missing from `pm` and records already `visited`
// are passed over, so cycles end.
// REQUIRES: `it` is a valid iterator of `pm`.
void add_child_totals(PROCINFO& pi, ProcMap& pm, ProcMap::iterator it);

// Totals the process `pi.id`, every process listed in `other_pids` (may be
// null) and all their descendants into `pi`: CPU times summed over every
// process, the roots' memory sizes summed, then raised to the largest
// single descendant's. Every process is counted once, even when one root
// lies inside another's tree. Roots and descendants are marked
// `is_kalto_process` and `visited`; so is every record whose `command`
// equals `app_name` (may be null).
void procinfo_app(PROCINFO& pi, const std::vector<int>* other_pids, ProcMap& pm,
                  const char* app_name);

// Clears `pi`, then sums the CPU times and memory sizes of every process of
// `pm` that is neither a framework process, nor low priority, nor a
// virtual-machine service process.
void procinfo_non_kalto(PROCINFO& pi, ProcMap& pm);

// CPU seconds (user + kernel) used by `pid` and all its live descendants;
// 0 when the process table can't be read or `pid` does not exist.
double process_tree_cpu_time(int pid);

// CPU seconds (user + kernel) used by the descendants of `pid`, ended ones
// included: the own time of every live descendant (zombies too), plus the
// time of the ended children each of them and `pid` itself have waited for.
// `pid`'s own time is left out, so for the calling process it is what all
// the work it started has cost so far. A process that is reaped while the
// table is read may be missed once; a caller that needs a figure that never
// goes down keeps the highest one. 0 when the process table can't be read
// or `pid` does not exist.
double descendants_cpu_time(int pid);
// The same, read through `reader`.
double descendants_cpu_time(int pid, ProcTreeReader& reader);
// The same over `pm`, the tree below `pid` as just read (procinfo_setup_tree
// or ProcTreeReader::setup_tree). Marks the records it walks `visited`.
double descendants_cpu_time_in(ProcMap& pm, int pid);

// CPU seconds (user + system) of the calling process's ended children that
// it has waited for, and of theirs in turn (getrusage(RUSAGE_CHILDREN)).
// Needs no process table.
double reaped_children_cpu_time();

#endif  // KALTO_LIB_PROCINFO_H
