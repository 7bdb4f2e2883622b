// The slot the wrapper will find (see job_check_slot.h).

#include "tools/client/job_check_slot.h"

#include <dirent.h>
#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// The machines this system's kernel runs programs of without an emulator,
// its own first.
#if defined(__x86_64__)
constexpr uint16_t HOST_MACHINES[] = {EM_X86_64, EM_386};
#elif defined(__i386__)
constexpr uint16_t HOST_MACHINES[] = {EM_386};
#elif defined(__aarch64__)
constexpr uint16_t HOST_MACHINES[] = {EM_AARCH64, EM_ARM};
#elif defined(__arm__)
constexpr uint16_t HOST_MACHINES[] = {EM_ARM};
#else
#define KALTO_CHECK_NO_MACHINE 1
#endif

std::string machine_name(uint16_t m) {
    switch (m) {
        case EM_X86_64:
            return "x86-64";
        case EM_386:
            return "i386";
        case EM_AARCH64:
            return "arm64";
        case EM_ARM:
            return "32-bit ARM";
        case EM_RISCV:
            return "RISC-V";
        case EM_PPC64:
            return "64-bit PowerPC";
        case EM_S390:
            return "s390";
        default:
            return "machine " + std::to_string(m);
    }
}

// Whether the kernel may start programs of other machines through an
// emulator: any handler registered with binfmt_misc could be one.
bool emulators_registered() {
    DIR* d = opendir("/proc/sys/fs/binfmt_misc");
    if (!d) return false;
    bool any = false;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "register" && n != "status") any = true;
    }
    closedir(d);
    std::string status;
    read_small_file("/proc/sys/fs/binfmt_misc/status", status, 64);
    return any && status.rfind("disabled", 0) != 0;
}

// Reads an unsigned field of `size` bytes at `off` of `h` in the file's
// byte order; false when it lies outside the bytes read.
bool elf_field(const std::string& h, uint64_t off, unsigned size, bool big, uint64_t& v) {
    if (off > h.size() || size > h.size() - off) return false;
    v = 0;
    for (unsigned i = 0; i < size; ++i) {
        unsigned char b = static_cast<unsigned char>(h[off + (big ? i : size - 1 - i)]);
        v = v << 8 | b;
    }
    return true;
}

// A binary's machine and program interpreter, from its first bytes:
// a foreign machine fails the start unless an emulator may be registered;
// a program interpreter this system lacks always does (the kernel reports
// "No such file or directory" for the program itself). Bytes that do not
// hold a whole header are passed over.
std::vector<StartFinding> check_binary_start(const std::string& h) {
    std::vector<StartFinding> out;
#ifndef KALTO_CHECK_NO_MACHINE
    if (h.size() < EI_NIDENT) return out;
    unsigned cls = static_cast<unsigned char>(h[EI_CLASS]);
    unsigned data = static_cast<unsigned char>(h[EI_DATA]);
    if ((cls != ELFCLASS32 && cls != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB))
        return out;
    bool big = data == ELFDATA2MSB, wide = cls == ELFCLASS64;
    uint64_t machine = 0;
    if (!elf_field(h, 18, 2, big, machine)) return out;
    bool native = false;
    for (uint16_t m : HOST_MACHINES) native = native || m == machine;
    if (!native) {
        std::string what = "it is a program for " + machine_name(static_cast<uint16_t>(machine)) +
                           " and this system runs " + machine_name(HOST_MACHINES[0]) + " programs";
        if (emulators_registered()) {
            out.push_back({false, what + ": it starts here only through an emulator"});
        } else {
            out.push_back({true, what + ": the start fails (execv() failed: Exec format error)"});
        }
        return out;
    }
    uint64_t phoff = 0, phentsize = 0, phnum = 0;
    if (!elf_field(h, wide ? 32 : 28, wide ? 8 : 4, big, phoff) ||
        !elf_field(h, wide ? 54 : 42, 2, big, phentsize) ||
        !elf_field(h, wide ? 56 : 44, 2, big, phnum))
        return out;
    // Program headers past the bytes read are not looked at (no sum below
    // can wrap: every term is under the head's size).
    if (phoff >= h.size() || phentsize < (wide ? 56u : 32u)) return out;
    for (uint64_t i = 0; i < phnum; ++i) {
        uint64_t ph = phoff + i * phentsize, type = 0, off = 0, size = 0;
        if (!elf_field(h, ph, 4, big, type)) return out;
        if (type != PT_INTERP) continue;
        if (!elf_field(h, ph + (wide ? 8 : 4), wide ? 8 : 4, big, off) ||
            !elf_field(h, ph + (wide ? 32 : 16), wide ? 8 : 4, big, size) || off > h.size() ||
            size > h.size() - off)
            return out;
        std::string interp = h.substr(off, size);
        interp = interp.substr(0, interp.find('\0'));
        if (interp.empty() || interp[0] != '/') return out;
        if (!is_file_follow_symlinks(interp.c_str())) {
            out.push_back({true, "it is linked against the program interpreter " + interp +
                                     ", which this system does not have: the start fails "
                                     "(execv() failed: No such file or directory); link it "
                                     "statically or for this system's C library"});
        }
        return out;
    }
#else
    (void)h;
#endif
    return out;
}

Shebang parse_shebang(const std::string& head) {
    Shebang sb;
    if (head.rfind("#!", 0) != 0) return sb;
    size_t eol = head.find('\n');
    std::string line = head.substr(2, eol == std::string::npos ? std::string::npos : eol - 2);
    sb.crlf = !line.empty() && line.back() == '\r';
    if (sb.crlf) line.pop_back();
    size_t from = line.find_first_not_of(" \t");
    if (from == std::string::npos) return sb;
    size_t to = line.find_first_of(" \t", from);
    sb.interpreter = line.substr(from, to == std::string::npos ? std::string::npos : to - from);
    size_t a = line.find_first_not_of(" \t", from + sb.interpreter.size());
    size_t b = line.find_last_not_of(" \t");
    if (a != std::string::npos) sb.argument = line.substr(a, b - a + 1);
    return sb;
}

std::vector<StartFinding> check_program_start(const ProgramLookup& p) {
    std::vector<StartFinding> out;
    const std::string& h = p.head;
    if (p.exec_unknown) return out;
    if (h.rfind("\x7f"
                "ELF",
                0) == 0)
        return check_binary_start(h);
    if (h.rfind("#!", 0) != 0) {
        out.push_back({true,
                       "it is neither a program this system runs nor a script starting "
                       "with #!: the start fails (execv() failed: Exec format error)"});
        return out;
    }
    Shebang sb = parse_shebang(h);
    const std::string& interp = sb.interpreter;
    if (sb.crlf) {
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
        for (StartFinding& f : check_env_program(interp, sb.argument)) out.push_back(std::move(f));
    }
    return out;
}

}  // namespace client
