// The slot as the wrapper will find it when its first task starts: a link
// file for every job file (leading to its copy in the project directory)
// and, unpacked over them, the members of the input archives that are
// there. Programs are looked up in it exactly as the wrapper looks them up.

#ifndef KALTO_TOOLS_CLIENT_JOB_CHECK_SLOT_H
#define KALTO_TOOLS_CLIENT_JOB_CHECK_SLOT_H

#include <map>
#include <string>
#include <vector>

#include "tools/client/job_check_files.h"
#include "tools/client/job_check_read.h"

namespace client {

// One entry of the slot, by its path there ("bin/tool").
struct SlotEntry {
    std::string archive;  // the input archive it comes from; "" for a job file
    bool is_dir = false;
    bool is_link = false;  // a link member: where it leads is not followed
    bool executable = false;
    std::string head;  // the first bytes of a file member (programs only)
};

// An input archive named by job.xml, as the check found it.
struct SlotArchive {
    PlacedName name;
    bool present = false;  // in the job directory
    int code = 0;          // of the listing; 0 when it reads
    std::string reason;    // why it does not read
};

struct SlotView {
    std::map<std::string, SlotEntry> entries;  // files and folders the members make
    std::vector<SlotArchive> archives;
    // The members' folders, and the folders above them.
    bool has_folder(const std::string& path) const;
    const SlotEntry* find(const std::string& path) const;
};

// The bytes of a program's start read to tell a binary from a script, and
// for a binary its machine and program interpreter (which a linker places
// within the first page).
constexpr size_t PROGRAM_HEAD_BYTES = 4096;

// `path` with "." and empty components left out ("./a//b" is "a/b").
std::string slot_relative(const std::string& path);

// Lists the job's input archives and lays the view out.
SlotView build_slot_view(const CheckedJob& job, const JobDirView& dir);

// What the wrapper starts for `application`.
struct ProgramLookup {
    enum class Where { NONE, DISK, MEMBER, MISSING };
    Where where = Where::NONE;
    std::string path;     // as the wrapper opens it
    std::string archive;  // for a member
    bool is_dir = false;
    bool executable = false;
    bool exec_unknown = false;  // a link member
    std::string head;           // the start of the file, when it could be read
    std::string fix;            // for MISSING: what to write instead, or ""
};

// Looks `application` up as the wrapper does: text from "$PROJECT_DIR" on
// names a file under the project directory, an absolute path stands as it
// is, and any other name is a path in the slot (a job file's link leads to
// its copy in the project directory).
ProgramLookup look_up_program(const std::string& application, const JobDirView& dir,
                              const SlotView& slot);

// Findings for the program's own start: a script's "#!" line (its
// interpreter, CRLF line ends), a binary for a machine this system does not
// run or whose program interpreter (dynamic loader) it lacks, a file that
// is neither a binary nor a script. Empty when it starts.
struct StartFinding {
    bool error = true;
    std::string text;
};
std::vector<StartFinding> check_program_start(const ProgramLookup& p);

// A script's "#!" line: the interpreter (its first word) and the rest,
// which the system hands to the interpreter as one argument (blanks around
// it removed); `crlf` when the line ends in CR LF (the CR is not part of
// either). All empty for a file that does not start with "#!".
struct Shebang {
    std::string interpreter;
    std::string argument;
    bool crlf = false;
};
Shebang parse_shebang(const std::string& head);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_JOB_CHECK_SLOT_H
