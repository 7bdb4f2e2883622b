// The slot the wrapper will find (see job_check_slot.h).

#include "tools/client/job_check_slot.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "lib/filesys.h"
#include "tools/client/client_files.h"
#include "zip/kalto_zip.h"
#include "zip/zip_list.h"

namespace client {

namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::string base_name(const std::string& p) {
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string slot_relative(const std::string& path) {
    std::string out, comp;
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            if (!comp.empty() && comp != ".") out += (out.empty() ? "" : "/") + comp;
            comp.clear();
        } else {
            comp += path[i];
        }
    }
    return out;
}

bool SlotView::has_folder(const std::string& path) const {
    auto it = entries.lower_bound(path + "/");
    if (it != entries.end() && it->first.compare(0, path.size() + 1, path + "/") == 0) return true;
    const SlotEntry* e = find(path);
    return e && e->is_dir;
}

const SlotEntry* SlotView::find(const std::string& path) const {
    auto it = entries.find(path);
    return it == entries.end() ? nullptr : &it->second;
}

SlotView build_slot_view(const CheckedJob& job, const JobDirView& dir) {
    SlotView v;
    // The relative names the tasks start, whose first bytes are wanted.
    std::vector<std::string> programs;
    for (const CheckedTask& t : job.tasks) {
        const std::string& a = t.task.application;
        if (!a.empty() && a[0] != '/' && a.find("$PROJECT_DIR") == std::string::npos) {
            programs.push_back(slot_relative(a));
        }
    }
    for (const PlacedName& z : job.unzip_inputs) {
        SlotArchive a;
        a.name = z;
        a.present = !z.name.empty() && has(dir.files, z.name);
        if (a.present) {
            std::string path = join_path(dir.path, z.name);
            std::vector<ZipListEntry> members;
            a.code = kalto_zip_list(path, members, {}, 0, a.reason);
            std::vector<std::string> heads;
            for (const ZipListEntry& m : members) {
                if (has(programs, slot_relative(m.name))) heads.push_back(m.name);
            }
            if (a.code == 0 && !heads.empty()) {
                a.code = kalto_zip_list(path, members, heads, PROGRAM_HEAD_BYTES, a.reason);
            }
            if (a.code == 0) {
                for (const ZipListEntry& m : members) {
                    std::string rel = slot_relative(m.name);
                    if (rel.empty()) continue;
                    SlotEntry& e = v.entries[rel];
                    e = SlotEntry();
                    e.archive = z.name;
                    e.is_dir = m.is_dir;
                    e.is_link = m.is_link;
                    // A member without mode bits is created with the default
                    // mode, which is never executable.
                    e.executable = m.has_mode && (m.mode & 0100);
                    e.head = m.head;
                }
            }
        }
        v.archives.push_back(std::move(a));
    }
    return v;
}

ProgramLookup look_up_program(const std::string& application, const JobDirView& dir,
                              const SlotView& slot) {
    using W = ProgramLookup::Where;
    ProgramLookup r;
    if (application.empty()) return r;
    static const std::string macro = "$PROJECT_DIR";
    size_t m = application.find(macro);
    std::string rel;
    if (m != std::string::npos) {
        // As the wrapper does: text before the macro is dropped.
        r.path = dir.path + application.substr(m + macro.size());
    } else if (application[0] == '/') {
        r.path = application;
    } else {
        rel = slot_relative(application);
        if (const SlotEntry* e = slot.find(rel)) {
            // Members are unpacked over the job files' links.
            r.where = W::MEMBER;
            r.path = application;
            r.archive = e->archive;
            r.is_dir = e->is_dir;
            r.executable = e->executable;
            r.exec_unknown = e->is_link;
            r.head = e->head;
            return r;
        }
        bool archive_gone = false;
        for (const SlotArchive& a : slot.archives) archive_gone |= a.present && a.name.name == rel;
        if (!rel.empty() && rel.find('/') == std::string::npos && has(dir.files, rel) &&
            !archive_gone) {
            r.path = join_path(dir.path, rel);
        } else {
            r.where = W::MISSING;
            r.path = application;
            if (!rel.empty() && is_file_follow_symlinks(join_path(dir.path, rel).c_str())) {
                r.fix = "$PROJECT_DIR/" + rel;
            } else {
                std::string base = base_name(rel);
                if (!base.empty() && base != rel && has(dir.files, base)) r.fix = base;
                for (const auto& [path, e] : slot.entries) {
                    if (r.fix.empty() && !e.is_dir && base_name(path) == base) r.fix = path;
                }
            }
            return r;
        }
    }
    if (!is_file_follow_symlinks(r.path.c_str())) {
        r.where = W::MISSING;
        if (m != std::string::npos) {
            // A member lands in the slot, not in the project directory.
            std::string under = slot_relative(application.substr(m + macro.size()));
            const SlotEntry* e = slot.find(under);
            if (e && !e->is_dir) r.fix = under;
        }
        return r;
    }
    r.where = W::DISK;
    r.executable = access(r.path.c_str(), X_OK) == 0;
    read_small_file(r.path, r.head, PROGRAM_HEAD_BYTES);
    return r;
}

// The program a "#!/usr/bin/env ARG" line runs: the system hands
// everything after the interpreter to it as one argument, which env runs
// as a program found on PATH. `arg` is that argument (the line's rest,
// blanks around it removed). A finding when the start is sure to fail;
// none when the argument is an option or an assignment (env's own syntax,
// which the check does not follow) or a path.
std::vector<StartFinding> check_env_program(const std::string& env, const std::string& arg) {
    std::vector<StartFinding> out;
    if (arg.empty() || arg[0] == '-' || arg.find('=') != std::string::npos ||
        arg.find('/') != std::string::npos)
        return out;
    if (arg.find_first_of(" \t") != std::string::npos) {
        out.push_back({true, "its #! line runs " + quoted(arg) + " through " + env +
                                 " as one program name (the system passes everything after the "
                                 "interpreter as one argument): the start fails; write \"#!" +
                                 env + " -S " + arg + "\" or name the interpreter's full path"});
        return out;
    }
    // env looks the name up as execvp does: PATH, or the system's default
    // search path when there is none.
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    size_t from = 0;
    for (;;) {
        size_t colon = dirs.find(':', from);
        std::string dir =
            dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        // An empty entry means the current folder: the task's, which the
        // check does not know; a name found there or not cannot be judged.
        if (dir.empty()) return out;
        std::string candidate = dir + "/" + arg;
        if (is_file_follow_symlinks(candidate.c_str()) && access(candidate.c_str(), X_OK) == 0)
            return out;
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    out.push_back({true, "its #! line runs " + quoted(arg) + " through " + env + ", and no " +
                             quoted(arg) + " is on the PATH (" + dirs + "): the start fails"});
    return out;
}

std::vector<StartFinding> check_program_start(const ProgramLookup& p) {
    std::vector<StartFinding> out;
    const std::string& h = p.head;
    if (p.exec_unknown || h.rfind("\x7f"
                                  "ELF",
                                  0) == 0)
        return out;
    if (h.rfind("#!", 0) != 0) {
        out.push_back({true,
                       "it is neither a program this system runs nor a script starting "
                       "with #!: the start fails (execv() failed: Exec format error)"});
        return out;
    }
    size_t eol = h.find('\n');
    std::string line = h.substr(2, eol == std::string::npos ? std::string::npos : eol - 2);
    bool crlf_first = !line.empty() && line.back() == '\r';
    if (crlf_first) line.pop_back();
    size_t from = line.find_first_not_of(" \t");
    std::string interp;
    if (from != std::string::npos) {
        size_t to = line.find_first_of(" \t", from);
        interp = line.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
    if (crlf_first) {
        out.push_back({true,
                       "it has CRLF (Windows) line ends: the system looks for the "
                       "interpreter " +
                           quoted(interp + "\\r") +
                           " and the start fails; save it with LF line ends"});
        return out;
    }
    if (h.find("\r\n") != std::string::npos) {
        out.push_back({false,
                       "it has CRLF (Windows) line ends: the interpreter sees a \"\\r\" "
                       "at the end of each line; save it with LF line ends"});
    }
    if (interp.empty()) {
        out.push_back({true, "its #! line names no interpreter: the start fails"});
    } else if (interp[0] != '/') {
        out.push_back({false, "its #! line names the interpreter " + quoted(interp) +
                                  " without a full path: it is looked for from the task's "
                                  "folder"});
    } else if (!is_file_follow_symlinks(interp.c_str())) {
        out.push_back({true, "the interpreter " + interp +
                                 " named by its #! line does not exist: the start fails"});
    } else if (access(interp.c_str(), X_OK) != 0) {
        out.push_back({true, "the interpreter " + interp +
                                 " named by its #! line is not executable: the start fails"});
    } else if (interp.size() >= 4 && interp.compare(interp.size() - 4, 4, "/env") == 0) {
        size_t a = line.find_first_not_of(" \t", from + interp.size());
        size_t b = line.find_last_not_of(" \t");
        std::string arg = a == std::string::npos ? "" : line.substr(a, b - a + 1);
        for (StartFinding& f : check_env_program(interp, arg)) out.push_back(std::move(f));
    }
    return out;
}

}  // namespace client
