// The crash report. It usually runs inside a signal handler after a real
// fault, when the heap or stdio may be in any state, so it writes with
// write(2) through a fixed line buffer, formats numbers itself, and reads
// only what the kernel hands out cheaply (uname, /proc/self/exe,
// /proc/self/maps). What needs the heap or a file parse (the unwinder's
// first load, the processor description, the executable's function symbols)
// is done once in backtrace_prepare, while the process is still healthy.

#include "lib/backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/file_guard.h"

namespace {

constexpr int MAX_FRAMES = 128;

std::atomic<int> out_fd{STDERR_FILENO};
std::atomic<bool> prepared{false};

// Each thread's own signal context: two threads may crash at once.
__attribute__((tls_model("initial-exec"))) thread_local void* crash_context = nullptr;

// Filled by backtrace_prepare, read-only afterwards; never freed, so a crash
// during process exit still finds them.
char cpu_model[128];
char exe_path[1024];

struct FuncSym {
    uintptr_t addr;  // link-time address
    uintptr_t size;
    uint32_t name;  // offset into sym_names
};
const FuncSym* syms = nullptr;
size_t nsyms = 0;
const char* sym_names = nullptr;
size_t sym_names_len = 0;
uintptr_t exe_bias = 0;  // load address minus link-time address

// A line buffer over a descriptor; numbers are formatted by hand because
// printf is not safe in a signal handler.
class Out {
  public:
    explicit Out(int fd) : fd_(fd) {}
    ~Out() { flush(); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    int fd() const { return fd_; }

    void put(const char* s) {
        for (; *s; ++s) put_char(*s);
    }
    void put_char(char c) {
        if (n_ == sizeof buf_) flush();
        buf_[n_++] = c;
        if (c == '\n') flush();
    }
    void hex(uintptr_t v, int min_digits = 1) {
        char d[2 * sizeof(uintptr_t)];
        int k = 0;
        do {
            d[k++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0 && k < static_cast<int>(sizeof d));
        for (int i = k; i < min_digits; ++i) put_char('0');
        while (k > 0) put_char(d[--k]);
    }
    void dec(long long v, int min_digits = 1, char pad = '0') {
        char d[24];
        int k = 0;
        unsigned long long u =
            v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            d[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0 && k < static_cast<int>(sizeof d));
        if (v < 0) put_char('-');
        for (int i = k; i < min_digits; ++i) put_char(pad);
        while (k > 0) put_char(d[--k]);
    }
    void flush() {
        write_all(fd_, buf_, n_);
        n_ = 0;
    }

  private:
    int fd_;
    char buf_[1024];
    size_t n_ = 0;
};

// ---- preparation (healthy process only) ---------------------------------------

void load_cpu_model() {
    FilePtr f(fopen("/proc/cpuinfo", "r"));
    if (!f) return;
    char line[512];
    while (fgets(line, sizeof line, f.get())) {
        if (strncmp(line, "model name", 10) != 0) continue;
        const char* colon = strchr(line, ':');
        if (!colon) continue;
        const char* v = colon + 1;
        while (*v == ' ' || *v == '\t') ++v;
        snprintf(cpu_model, sizeof cpu_model, "%s", v);
        size_t len = strlen(cpu_model);
        while (len > 0 && (cpu_model[len - 1] == '\n' || cpu_model[len - 1] == ' ')) {
            cpu_model[--len] = '\0';
        }
        return;
    }
}

bool read_at(int fd, void* buf, size_t len, uint64_t off) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

// True when [off, off + len) lies inside a file of `fsize` bytes.
bool in_file(uint64_t off, uint64_t len, uint64_t fsize) {
    return off <= fsize && len <= fsize - off;
}

int find_bias(struct dl_phdr_info* info, size_t, void* data) {
    // The first object reported is the main program.
    *static_cast<uintptr_t*>(data) = static_cast<uintptr_t>(info->dlpi_addr);
    return 1;
}

// Reads the function symbols of the running executable from its symbol
// table, so that frames of functions the dynamic linker does not know (the
// executable's own, not exported) still get a name. The file is treated as
// untrusted: every offset and count is checked against the file's size.
void load_exe_symbols() {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    FdGuard guard(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return;
    const uint64_t fsize = static_cast<uint64_t>(st.st_size);

    ElfW(Ehdr) eh;
    if (!read_at(fd, &eh, sizeof eh, 0)) return;
    const unsigned char native_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != native_class) return;
    if (eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shnum == 0) return;
    const uint64_t sh_bytes = static_cast<uint64_t>(eh.e_shnum) * sizeof(ElfW(Shdr));
    if (!in_file(eh.e_shoff, sh_bytes, fsize)) return;
    std::vector<ElfW(Shdr)> sh(eh.e_shnum);
    if (!read_at(fd, sh.data(), sh_bytes, eh.e_shoff)) return;

    const ElfW(Shdr)* symtab = nullptr;
    for (const auto& s : sh) {
        if (s.sh_type == SHT_SYMTAB) {
            symtab = &s;
            break;
        }
    }
    if (!symtab || symtab->sh_entsize != sizeof(ElfW(Sym)) || symtab->sh_link >= sh.size()) return;
    const ElfW(Shdr)& strtab = sh[symtab->sh_link];
    if (strtab.sh_type != SHT_STRTAB) return;
    if (!in_file(symtab->sh_offset, symtab->sh_size, fsize) ||
        !in_file(strtab.sh_offset, strtab.sh_size, fsize)) {
        return;
    }

    const size_t count = symtab->sh_size / sizeof(ElfW(Sym));
    std::vector<ElfW(Sym)> raw(count);
    if (count > 0 && !read_at(fd, raw.data(), count * sizeof(ElfW(Sym)), symtab->sh_offset)) return;
    const size_t names_len = strtab.sh_size;
    std::unique_ptr<char[]> names(new (std::nothrow) char[names_len + 1]);
    if (!names) return;
    if (names_len > 0 && !read_at(fd, names.get(), names_len, strtab.sh_offset)) return;
    names[names_len] = '\0';  // a table without a final terminator stays bounded

    std::vector<FuncSym> funcs;
    for (const auto& s : raw) {
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
        if (s.st_value == 0 || s.st_size == 0 || s.st_name >= names_len) continue;
        funcs.push_back({static_cast<uintptr_t>(s.st_value), static_cast<uintptr_t>(s.st_size),
                         static_cast<uint32_t>(s.st_name)});
    }
    if (funcs.empty()) return;
    std::sort(funcs.begin(), funcs.end(),
              [](const FuncSym& a, const FuncSym& b) { return a.addr < b.addr; });

    // The names are demangled here, once: the demangler allocates, and a
    // crash inside the allocator would leave the report waiting for a heap
    // lock that is never released.
    std::string table_names;
    for (auto& f : funcs) {
        const char* name = names.get() + f.name;
        const size_t at = table_names.size();
        if (at > UINT32_MAX) return;
        f.name = static_cast<uint32_t>(at);
        int status = -1;
        char* d = name[0] == '_' && name[1] == 'Z'
                      ? abi::__cxa_demangle(name, nullptr, nullptr, &status)
                      : nullptr;
        table_names += d && status == 0 ? d : name;
        table_names += '\0';
        free(d);
    }
    char* kept_names = new (std::nothrow) char[table_names.size()];
    FuncSym* table = new (std::nothrow) FuncSym[funcs.size()];
    if (!kept_names || !table) {
        delete[] kept_names;
        delete[] table;
        return;
    }
    memcpy(kept_names, table_names.data(), table_names.size());
    std::copy(funcs.begin(), funcs.end(), table);

    uintptr_t bias = 0;
    dl_iterate_phdr(find_bias, &bias);
    exe_bias = bias;
    sym_names = kept_names;
    sym_names_len = table_names.size();
    syms = table;
    nsyms = funcs.size();
}

// ---- report pieces (signal context) ----------------------------------------------

// The executable's function holding run-time address `a`.
bool exe_symbol(uintptr_t a, const char*& name, uintptr_t& start) {
    if (!syms || a < exe_bias) return false;
    const uintptr_t rel = a - exe_bias;
    size_t lo = 0, hi = nsyms;  // first symbol with addr > rel
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (syms[mid].addr <= rel) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) return false;
    const FuncSym& s = syms[lo - 1];
    if (rel - s.addr >= s.size || s.name >= sym_names_len) return false;
    name = sym_names + s.name;
    start = s.addr + exe_bias;
    return true;
}

void put_frame_line(Out& o, const char* object, const char* name, uintptr_t start, uintptr_t a) {
    o.put(object);
    o.put_char('(');
    o.put(name);
    o.put("+0x");
    o.hex(a - start);
    o.put(")[0x");
    o.hex(a);
    o.put("]\n");
}

// One frame in the system's textual form
// "object(function+0xoffset)[0xaddress]". The executable's own functions
// come from the table made at preparation, with their names demangled;
// other objects' functions keep the raw names the dynamic linker knows
// (demangling allocates, and the heap may be what crashed). Frames nothing
// can name are left to backtrace_symbols_fd, which allocates nothing.
void write_frame(Out& o, void* frame) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(frame);
    const char* name = nullptr;
    uintptr_t start = 0;
    // A return address may sit just past the end of a function that never
    // returns, so the byte before it is looked up first; the faulting
    // frame's address is the exact instruction, which may be a function's
    // first byte.
    if ((a > 0 && exe_symbol(a - 1, name, start)) || exe_symbol(a, name, start)) {
        put_frame_line(o, exe_path, name, start, a);
        return;
    }
    Dl_info info;
    if (dladdr(frame, &info) != 0 && info.dli_sname) {
        start = reinterpret_cast<uintptr_t>(info.dli_saddr);
        if (start <= a) {
            const char* object = info.dli_fname && info.dli_fname[0] ? info.dli_fname : exe_path;
            put_frame_line(o, object, info.dli_sname, start, a);
            return;
        }
    }
    o.flush();
    backtrace_symbols_fd(&frame, 1, o.fd());
}

void write_registers(Out& o) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(crash_context);
    if (!uc) return;
#if defined(__x86_64__)
    static const struct {
        const char* name;
        int idx;
    } regs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX},    {"rcx", REG_RCX}, {"rdx", REG_RDX},
                {"rsi", REG_RSI}, {"rdi", REG_RDI},    {"rbp", REG_RBP}, {"rsp", REG_RSP},
                {"r8", REG_R8},   {"r9", REG_R9},      {"r10", REG_R10}, {"r11", REG_R11},
                {"r12", REG_R12}, {"r13", REG_R13},    {"r14", REG_R14}, {"r15", REG_R15},
                {"rip", REG_RIP}, {"rflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
    o.put("Registers of the crashing thread (x86_64):\n");
    int col = 0;
    for (const auto& r : regs) {
        o.put("  ");
        o.put(r.name);
        o.put(": 0x");
        o.hex(static_cast<uintptr_t>(uc->uc_mcontext.gregs[r.idx]), 16);
        if (++col % 4 == 0) o.put_char('\n');
    }
    if (col % 4 != 0) o.put_char('\n');
    o.put_char('\n');
#elif defined(__aarch64__)
    o.put("Registers of the crashing thread (aarch64):\n");
    for (int i = 0; i < 31; ++i) {
        o.put("  x");
        o.dec(i, 2, '0');
        o.put(": 0x");
        o.hex(static_cast<uintptr_t>(uc->uc_mcontext.regs[i]), 16);
        if (i % 4 == 3) o.put_char('\n');
    }
    o.put("  sp: 0x");
    o.hex(static_cast<uintptr_t>(uc->uc_mcontext.sp), 16);
    o.put("  pc: 0x");
    o.hex(static_cast<uintptr_t>(uc->uc_mcontext.pc), 16);
    o.put("  pstate: 0x");
    o.hex(static_cast<uintptr_t>(uc->uc_mcontext.pstate), 16);
    o.put("\n\n");
#elif defined(__i386__)
    static const struct {
        const char* name;
        int idx;
    } regs[] = {{"eax", REG_EAX}, {"ebx", REG_EBX},    {"ecx", REG_ECX}, {"edx", REG_EDX},
                {"esi", REG_ESI}, {"edi", REG_EDI},    {"ebp", REG_EBP}, {"esp", REG_ESP},
                {"eip", REG_EIP}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
    o.put("Registers of the crashing thread (i686):\n");
    int col = 0;
    for (const auto& r : regs) {
        o.put("  ");
        o.put(r.name);
        o.put(": 0x");
        o.hex(static_cast<uintptr_t>(uc->uc_mcontext.gregs[r.idx]), 8);
        if (++col % 4 == 0) o.put_char('\n');
    }
    if (col % 4 != 0) o.put_char('\n');
    o.put_char('\n');
#elif defined(__arm__)
    const mcontext_t& m = uc->uc_mcontext;
    const struct {
        const char* name;
        unsigned long value;
    } regs[] = {{"r0", m.arm_r0}, {"r1", m.arm_r1},     {"r2", m.arm_r2},
                {"r3", m.arm_r3}, {"r4", m.arm_r4},     {"r5", m.arm_r5},
                {"r6", m.arm_r6}, {"r7", m.arm_r7},     {"r8", m.arm_r8},
                {"r9", m.arm_r9}, {"r10", m.arm_r10},   {"fp", m.arm_fp},
                {"ip", m.arm_ip}, {"sp", m.arm_sp},     {"lr", m.arm_lr},
                {"pc", m.arm_pc}, {"cpsr", m.arm_cpsr}, {"fault", m.fault_address}};
    o.put("Registers of the crashing thread (armhf):\n");
    int col = 0;
    for (const auto& r : regs) {
        o.put("  ");
        o.put(r.name);
        o.put(": 0x");
        o.hex(static_cast<uintptr_t>(r.value), 8);
        if (++col % 4 == 0) o.put_char('\n');
    }
    if (col % 4 != 0) o.put_char('\n');
    o.put_char('\n');
#else
    (void)o;
#endif
}

// Prints one mapping line when it is executable code of a named object.
void maybe_write_image(Out& o, const char* line) {
    const char* perms = strchr(line, ' ');
    if (!perms || strlen(perms) < 4 || perms[3] != 'x') return;
    const char* path = strchr(perms, '/');
    if (!path) path = strchr(perms, '[');
    if (!path) return;
    o.put("  ");
    o.put(line);
    o.put_char('\n');
}

// The loaded program images, from the kernel's map of this process.
void write_images(Out& o) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    FdGuard guard(fd);
    o.put("Loaded images:\n");
    char chunk[4096];
    char line[512];
    size_t len = 0;
    bool cut = false;  // the current line was longer than `line`
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = chunk[i];
            if (c == '\n') {
                line[len] = '\0';
                maybe_write_image(o, line);
                len = 0;
                cut = false;
            } else if (!cut) {
                if (len + 1 < sizeof line) {
                    line[len++] = c;
                } else {
                    cut = true;
                }
            }
        }
    }
    if (len > 0) {
        line[len] = '\0';
        maybe_write_image(o, line);
    }
    o.put_char('\n');
}

}  // namespace

void backtrace_prepare() {
    if (prepared.exchange(true)) return;
    // The first backtrace() loads the unwinder library, which allocates; do
    // it now rather than after a crash.
    void* frame[1];
    (void)backtrace(frame, 1);
    tzset();
    ssize_t n = readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
    exe_path[n > 0 ? n : 0] = '\0';
    load_cpu_model();
    load_exe_symbols();
}

void backtrace_set_output_fd(int fd) {
    if (fd >= 0) out_fd.store(fd);
}

int backtrace_output_fd() { return out_fd.load(); }

void backtrace_set_context(void* ucontext) { crash_context = ucontext; }

void diag_time_text(time_t t, char* out) {
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        strcpy(out, "???");
        return;
    }
    char* p = out;
    auto two = [&p](int v, char pad) {
        *p++ = v >= 10 ? static_cast<char>('0' + (v / 10) % 10) : pad;
        *p++ = static_cast<char>('0' + v % 10);
    };
    memcpy(p, days[tm.tm_wday], 3);
    p += 3;
    *p++ = ' ';
    memcpy(p, months[tm.tm_mon], 3);
    p += 3;
    *p++ = ' ';
    two(tm.tm_mday, ' ');
    *p++ = ' ';
    two(tm.tm_hour, '0');
    *p++ = ':';
    two(tm.tm_min, '0');
    *p++ = ':';
    two(tm.tm_sec, '0');
    *p++ = ' ';
    long long year = static_cast<long long>(tm.tm_year) + 1900;
    char digits[24];
    int k = 0;
    unsigned long long u = year < 0 ? 0ull - static_cast<unsigned long long>(year)
                                    : static_cast<unsigned long long>(year);
    do {
        digits[k++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 && k < 11);
    if (year < 0) *p++ = '-';
    while (k > 0) *p++ = digits[--k];
    *p = '\0';
}

void PrintBacktrace() {
    Out o(out_fd.load());

    char path[1024];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        o.put("\nCrashed executable name: ");
        o.put(path);
        o.put_char('\n');
    }

    o.put("built using KALTO library version " KALTO_DIAG_LIB_VERSION "\n");

    struct utsname u;
    const bool have_uname = uname(&u) == 0;
    if (have_uname) {
        o.put("Machine type ");
        o.put(u.machine);
        if (cpu_model[0]) {
            o.put_char(' ');
            o.put(cpu_model);
        }
        o.put(" (");
        o.dec(static_cast<long long>(sizeof(void*) * CHAR_BIT));
        o.put("-bit executable)\n");

        o.put("System version: ");
        o.put(u.sysname);
        o.put_char(' ');
        o.put(u.release);
        if (u.version[0]) {
            o.put(" build ");
            o.put(u.version);
        }
        o.put_char('\n');
    }

    char when[32];
    diag_time_text(time(nullptr), when);
    o.put(when);
    o.put("\n\n");

    void* frames[MAX_FRAMES];
    int nframes = backtrace(frames, MAX_FRAMES);
    for (int i = 0; i < nframes; ++i) write_frame(o, frames[i]);
    o.put_char('\n');

    // Standard error is unbuffered and the report never goes through stdio,
    // so there is nothing to flush; locking the stream here could hang when
    // the crash happened inside stdio.
    write_registers(o);
    write_images(o);
    o.flush();
}
