// Unpacking.
//
// The central directory is walked first on its own, refusing the whole
// archive before anything is written when a member's name or link target is
// unsafe, a member can't be read, members share or overlap their data, or
// the archive declares more bytes or members than the limits allow. The
// planning walk keeps nothing per member but its data's extent (24 bytes),
// so a directory of a million entries plans in about 24 MB.
//
// Then the members are extracted in order, every path component created
// relative to an open directory descriptor so that a symbolic link on the
// way is noticed and followed only when it stays inside the target. A
// journal of what was done (16 bytes a member: the entry's place in the
// directory, its index, what happened) lets a failure undo everything:
// files and links made are removed, directories made are removed, and an
// entry a member replaced, which was first moved aside under a hidden
// name, is moved back. On success the moved-aside entries are deleted.
//
// A deflated member that is not too big is read whole and inflated in one
// call into a buffer, its size and CRC checked, and only then written; the
// two buffers are kept from member to member, so a million small members
// cost no more allocations than a few. Bigger members, and members whose
// sizes could not come from a real stream, are inflated as a stream.
#include "zip/zip_unpack.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/file_guard.h"
#include "lib/str_util.h"
#include "zip/kalto_zip.h"
#include "zip/zip_format.h"

namespace zipimpl {

bool inflated_whole(unsigned method, uint64_t csize, uint64_t usize) {
    return method == Z_DEFLATED && csize <= WHOLE_MEMBER_MAX && usize <= WHOLE_MEMBER_MAX &&
           usize <= csize * MAX_DEFLATE_RATIO;
}

namespace {

// The longest link target a link member may carry.
constexpr size_t MAX_LINK_TARGET = 4095;

// Causes that several checks share.
constexpr char DAMAGED_DIRECTORY[] = "its directory is damaged";
constexpr char DAMAGED_DATA[] =
    "its data is damaged (it does not inflate, or its size or CRC is wrong)";
constexpr char LONG_LINK[] = "it is a symbolic link with a target longer than 4095 bytes";

// The name prefix of an entry moved aside while a member takes its place;
// the member's index follows.
constexpr char ASIDE_PREFIX[] = ".kalto_unpack_aside_";

// At most this many members named like reserved names are listed one by
// one in the report; the rest are counted.
constexpr size_t NOT_WRITTEN_LISTED = 20;

struct MemberPlan {
    Member member;
    bool reserved = false;           // its first component is a reserved name: not written
    std::vector<std::string> comps;  // path components, none empty, "." or ".."
    bool is_dir = false;
    bool is_link = false;
    std::string link_target;
    bool has_mode = false;
    mode_t mode = 0;
    time_t mtime = 0;
};

// Splits a stored name into components. Null, or why the name would land
// outside the target directory.
const char* split_member_name(const std::string& name, MemberPlan& plan) {
    if (name[0] == '/')
        return "its path is absolute, so it would land outside the target directory";
    std::string comp;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            if (comp == "..") {
                return "its path has a \"..\" component, so it could land outside the target "
                       "directory";
            }
            if (!comp.empty() && comp != ".") plan.comps.push_back(comp);
            comp.clear();
        } else {
            comp += name[i];
        }
    }
    plan.is_dir = name.back() == '/';
    return nullptr;
}

// How many ".." components a link target climbs before it goes down again,
// or -1 when it has a ".." after a name ("a/../b"): where that leads depends
// on whether "a" is itself a link, so it is never taken.
int climb_of(const std::string& t) {
    int climb = 0;
    bool down = false;
    size_t start = 0;
    while (start <= t.size()) {
        size_t end = t.find('/', start);
        if (end == std::string::npos) end = t.size();
        std::string_view comp(t.data() + start, end - start);
        if (comp == "..") {
            if (down) return -1;
            ++climb;
        } else if (!comp.empty() && comp != ".") {
            down = true;
        }
        start = end + 1;
    }
    return climb;
}

// Whether a link of target t, made in a folder `depth` levels below the
// target directory, stays inside it. Null, or why not.
const char* link_leaves(const std::string& t, size_t depth) {
    if (t.empty() || t.find('\0') != std::string::npos) {
        return "it is a symbolic link with an empty target or a NUL byte in it";
    }
    if (t[0] == '/')
        return "it is a symbolic link to an absolute path, outside the target directory";
    int climb = climb_of(t);
    if (climb < 0) {
        return "it is a symbolic link whose target climbs with \"..\" after a name, which is "
               "not followed";
    }
    if (static_cast<size_t>(climb) > depth) {
        return "it is a symbolic link that climbs out of the target directory";
    }
    return nullptr;
}

// The extent of a member's local header and data, for the overlap check.
struct Span {
    uint64_t start;
    uint64_t end;
    uint32_t index;
};

// A buffer that grows to what the largest member so far needed (never past
// WHOLE_MEMBER_MAX, which the callers ensure) and keeps its size.
class GrowingBuffer {
  public:
    GrowingBuffer() = default;
    ~GrowingBuffer() { release(); }
    GrowingBuffer(const GrowingBuffer&) = delete;
    GrowingBuffer& operator=(const GrowingBuffer&) = delete;

    // At least n bytes, or null when memory ran out (the buffer is then
    // empty).
    unsigned char* get(size_t n) {
        if (n > cap_) {
            // Doubling keeps the number of allocations to a few whatever
            // the number of members; the old buffer goes first so that
            // the two are never held together.
            size_t want = std::max({n, MIN_SIZE, std::min<size_t>(2 * cap_, WHOLE_MEMBER_MAX)});
            if (want >= HUGE_PAGE) want = (want + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
            release();
            void* p =
                ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return nullptr;
            // On huge pages a big member costs a few page faults instead of
            // thousands, which a busy host makes slow. Only a hint.
            if (want >= HUGE_PAGE) ::madvise(p, want, MADV_HUGEPAGE);
            p_ = static_cast<unsigned char*>(p);
            cap_ = want;
        }
        return p_;
    }

  private:
    static constexpr size_t MIN_SIZE = 64 * 1024;
    static constexpr size_t HUGE_PAGE = 2 * 1024 * 1024;
    unsigned char* p_ = nullptr;
    size_t cap_ = 0;

    void release() {
        if (p_) ::munmap(p_, cap_);
        p_ = nullptr;
        cap_ = 0;
    }
};

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Inflates deflated members in one call each, with buffers and a
// decompressor kept for the whole unpack.
class WholeInflater {
  public:
    // Inflates member m (inflated_whole() must hold for it) and checks its
    // size and CRC. 0 with `out` and `n` giving its bytes (valid until the
    // next call); KALTO_ZIP_ERR_BAD_ARCHIVE when its data is missing, does
    // not inflate, inflates to more or fewer bytes than declared, or has
    // another CRC; KALTO_ZIP_ERR_RESOURCES when memory ran out.
    int inflate(Archive& ar, const Member& m, const unsigned char*& out, size_t& n) {
        if (!dec_) {
            dec_.reset(libdeflate_alloc_decompressor());
            if (!dec_) return KALTO_ZIP_ERR_RESOURCES;
        }
        const size_t csize = static_cast<size_t>(m.csize);
        const size_t usize = static_cast<size_t>(m.usize);
        unsigned char* in = in_.get(csize);
        unsigned char* o = in ? out_.get(usize) : nullptr;
        if (!o) return KALTO_ZIP_ERR_RESOURCES;
        if (ar.read_stored(m, in)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        // The output room is exactly the declared size: a stream that
        // inflates to more stops with no room left, never written past.
        size_t used = 0, made = 0;
        libdeflate_result r =
            libdeflate_deflate_decompress_ex(dec_.get(), in, csize, o, usize, &used, &made);
        // The decompressor reads zeros past the end of its input; a stream
        // that needed them is cut short, as inflating it in pieces finds.
        if (r != LIBDEFLATE_SUCCESS || used > csize || made != usize ||
            libdeflate_crc32(0, o, made) != m.crc) {
            return KALTO_ZIP_ERR_BAD_ARCHIVE;
        }
        out = o;
        n = made;
        return 0;
    }

  private:
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> dec_;
    GrowingBuffer in_;
    GrowingBuffer out_;
};

// One step of the journal.
struct Undo {
    enum Kind : uint8_t { MADE_DIR, MADE_ENTRY, MADE_ENTRY_ASIDE };
    uint64_t where;  // MADE_DIR: index into made_dirs_; else the entry's directory offset
    uint32_t index;  // the member's index
    Kind kind;
};

class Unpacker {
  public:
    Unpacker(Archive& ar, const std::string& base, const UnpackLimits& limits, ZipReport& report)
        : ar_(ar), base_(base.empty() ? "." : base), limits_(limits), report_(report) {}

    // The planning walk alone: what run() would refuse before writing.
    int plan_only() { return plan_members(); }

    int run() {
        int r = plan_members();
        if (r) return r;
        r = open_base();
        if (r) return r;
        r = extract_members();
        if (r) {
            // The report keeps the failure, whatever undoing meets.
            std::string culprit = report_.culprit, reason = report_.reason;
            undo();
            report_.culprit = std::move(culprit);
            report_.reason = std::move(reason);
            return r;
        }
        // Before the modes: a directory made read-only could keep them.
        drop_asides();
        apply_dir_modes();
        return 0;
    }

  private:
    Archive& ar_;
    std::string base_;       // target directory as given ("." for the working directory)
    std::string real_base_;  // its canonical path
    FdGuard base_fd_;
    const UnpackLimits& limits_;
    ZipReport& report_;
    std::string why_;  // the cause of open_dir's last failure
    uint64_t inflated_ = 0;
    std::vector<Undo> journal_;
    std::vector<std::string> made_dirs_;                     // relative paths, in creation order
    std::vector<std::pair<std::string, mode_t>> dir_modes_;  // directory members with a mode
    WholeInflater whole_;

    // Notes what failed and returns its code.
    int fail(int code, const std::string& member, std::string reason) {
        report_.culprit = member;
        report_.reason = std::move(reason);
        return code;
    }

    std::string limits_why() const { return limits_.why.empty() ? "" : " (" + limits_.why + ")"; }

    // Checks one member and fills its plan; the target of a link member is
    // read and checked.
    int make_plan(const Member& m, MemberPlan& plan) {
        plan.member = m;
        // An empty name or one with a NUL inside is no name at all.
        if (m.name.empty() || m.name.find('\0') != std::string::npos) {
            return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, m.name, "its name is empty or holds a NUL byte");
        }
        if (const char* why = split_member_name(m.name, plan)) {
            return fail(KALTO_ZIP_ERR_UNSAFE_MEMBER, m.name, why);
        }
        if (m.flag & FLAG_ENCRYPTED) {
            return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, m.name, "it is encrypted");
        }
        if (!readable(m)) {
            return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, m.name,
                        "it is compressed with method " + std::to_string(m.method) +
                            ", but only stored and deflated members are read");
        }
        if (!plan.comps.empty()) {
            for (const std::string& r : limits_.reserved_names) {
                if (plan.comps[0] == r) plan.reserved = true;
            }
        }
        mode_t unix_mode = static_cast<mode_t>((m.external_fa >> 16) & 0xFFFF);
        bool from_unix = ((m.version_made >> 8) & 0xFF) == HOST_UNIX;
        if (from_unix && S_ISLNK(unix_mode)) {
            if (plan.is_dir) {
                return fail(KALTO_ZIP_ERR_UNSAFE_MEMBER, m.name,
                            "it is marked both as a directory and as a symbolic link");
            }
            if (m.usize > MAX_LINK_TARGET) {
                return fail(KALTO_ZIP_ERR_UNSAFE_MEMBER, m.name, LONG_LINK);
            }
            plan.is_link = true;
            std::string& t = plan.link_target;
            int e = ar_.read(m, [&t](const unsigned char* p, size_t n) {
                t.append(reinterpret_cast<const char*>(p), n);
                return t.size() <= MAX_LINK_TARGET;
            });
            if (e == KALTO_ZIP_ERR_WRITE)
                return fail(KALTO_ZIP_ERR_UNSAFE_MEMBER, m.name, LONG_LINK);
            if (e) return fail(e, m.name, DAMAGED_DATA);
            // Checked against the folder as its name gives it; the folder
            // as it is on disk is checked again when the link is made.
            if (const char* why = link_leaves(t, plan.comps.empty() ? 0 : plan.comps.size() - 1)) {
                return fail(KALTO_ZIP_ERR_UNSAFE_MEMBER, m.name, why);
            }
        }
        if (from_unix && (unix_mode & 07777)) {
            plan.has_mode = true;
            // Set-user and set-group bits are never taken from an archive.
            plan.mode = unix_mode & 0777;
        }
        if (!extra_mtime(m.extra.data(), m.extra.size(), plan.mtime)) {
            plan.mtime = from_dos_date(m.dos_date);
        }
        return 0;
    }

    // The member whose entry is at directory offset `where`, read again.
    int entry_at(uint64_t where, MemberPlan& plan) {
        Member m;
        if (ar_.entry_at(where, m) != 1) {
            return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, "", DAMAGED_DIRECTORY);
        }
        return make_plan(m, plan);
    }

    // Walks the central directory and checks every member before anything
    // is written.
    int plan_members() {
        if (ar_.open_directory()) {
            return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, "", "it is not a ZIP archive, or it is damaged");
        }
        std::vector<Span> spans;
        spans.reserve(static_cast<size_t>(ar_.declared_entries()));
        uint64_t declared = 0;
        uint64_t members = 0;
        Member m;
        int k;
        while ((k = ar_.next(m)) == 1) {
            MemberPlan plan;
            int e = make_plan(m, plan);
            if (e) return e;
            uint64_t start, end;
            if (ar_.extent(m, start, end)) {
                return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, m.name,
                            "its local header is missing or its data runs into the directory");
            }
            if (members > UINT32_MAX) {
                return fail(KALTO_ZIP_ERR_TOO_BIG, "", "it holds more than 4,294,967,295 members");
            }
            spans.push_back({start, end, static_cast<uint32_t>(members)});
            ++members;
            if (plan.reserved) {
                if (report_.not_written.size() < NOT_WRITTEN_LISTED) {
                    report_.not_written.push_back(m.name);
                }
                ++report_.not_written_count;
                continue;
            }
            if (!plan.is_dir && !plan.comps.empty()) {
                declared = m.usize > UINT64_MAX - declared ? UINT64_MAX : declared + m.usize;
            }
        }
        if (k != 0) return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, "", DAMAGED_DIRECTORY);
        report_.declared_bytes = declared;
        report_.members = members;
        int r = check_spans(spans);
        if (r) return r;
        if (declared > limits_.max_bytes) {
            return fail(KALTO_ZIP_ERR_TOO_BIG, "",
                        "it declares " + with_thousands(declared) + " bytes in " +
                            with_thousands(members) + " members, more than the budget of " +
                            with_thousands(limits_.max_bytes) + " bytes" + limits_why());
        }
        if (members > limits_.max_members) {
            return fail(KALTO_ZIP_ERR_TOO_BIG, "",
                        "it holds " + with_thousands(members) + " members, more than the " +
                            with_thousands(limits_.max_members) + " new files allowed" +
                            limits_why());
        }
        return 0;
    }

    // Two members that share a local header, or whose data overlaps, would
    // inflate the same bytes more than once.
    int check_spans(std::vector<Span>& spans) {
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
            return a.start != b.start ? a.start < b.start : a.index < b.index;
        });
        for (size_t i = 1; i < spans.size(); ++i) {
            const Span& prev = spans[i - 1];
            const Span& cur = spans[i];
            if (cur.start >= prev.end) continue;
            uint32_t later = std::max(prev.index, cur.index);
            std::string name = name_of(later);
            return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, name,
                        cur.start == prev.start
                            ? "it shares its local header and data with another member"
                            : "its data overlaps that of another member");
        }
        return 0;
    }

    // The stored name of the member of this index (for a report).
    std::string name_of(uint32_t index) {
        ar_.rewind();
        Member m;
        for (uint64_t i = 0; ar_.next(m) == 1; ++i) {
            if (i == index) return m.name;
        }
        return "";
    }

    int open_base() {
        // Create the target directory (and its parents) when missing.
        for (size_t pos = 1; pos <= base_.size(); ++pos) {
            if (pos == base_.size() || base_[pos] == '/') {
                std::string part = base_.substr(0, pos);
                if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                    return fail(KALTO_ZIP_ERR_WRITE, "",
                                because("the target directory can't be created", errno));
                }
            }
        }
        base_fd_ = FdGuard(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (base_fd_.get() < 0) {
            return fail(KALTO_ZIP_ERR_WRITE, "",
                        because("the target directory can't be opened", errno));
        }
        char* rp = realpath(base_.c_str(), nullptr);
        if (!rp) {
            return fail(KALTO_ZIP_ERR_WRITE, "",
                        because("the target directory can't be opened", errno));
        }
        real_base_ = rp;
        free(rp);
        return 0;
    }

    // How many levels below the target directory `rel` (relative to it) is
    // on disk, links on the way resolved; -1 when it is outside or can't be
    // resolved.
    long depth_below_base(const std::string& rel) const {
        char* rp = realpath((base_ + "/" + rel).c_str(), nullptr);
        if (!rp) return -1;
        std::string p(rp);
        free(rp);
        size_t from;
        if (p == real_base_) return 0;
        if (real_base_ == "/") {
            from = 1;
        } else if (p.size() > real_base_.size() &&
                   p.compare(0, real_base_.size(), real_base_) == 0 &&
                   p[real_base_.size()] == '/') {
            from = real_base_.size() + 1;
        } else {
            return -1;
        }
        return 1 + static_cast<long>(std::count(p.begin() + static_cast<long>(from), p.end(), '/'));
    }

    bool inside_base(const std::string& rel) const { return depth_below_base(rel) >= 0; }

    // Opens the directory made of the first `count` components, creating
    // missing ones when `create` is set (each one made is journalled). A
    // symbolic link on the way is followed only when it leads to a
    // directory inside the target.
    int open_dir(const std::vector<std::string>& comps, size_t count, FdGuard& out, bool create) {
        FdGuard cur(::dup(base_fd_.get()));
        if (cur.get() < 0) {
            why_ = because("no descriptor is left", errno);
            return KALTO_ZIP_ERR_RESOURCES;
        }
        std::string rel;
        for (size_t i = 0; i < count; ++i) {
            const char* c = comps[i].c_str();
            if (!rel.empty()) rel += '/';
            rel += comps[i];
            const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
            int fd = ::openat(cur.get(), c, flags | O_NOFOLLOW);
            if (fd < 0 && errno == ENOENT && create) {
                if (::mkdirat(cur.get(), c, 0777) != 0) {
                    if (errno != EEXIST) {
                        why_ = because("a directory on its path can't be created", errno);
                        return KALTO_ZIP_ERR_WRITE;
                    }
                } else {
                    made_dirs_.push_back(rel);
                    journal_.push_back({made_dirs_.size() - 1, 0, Undo::MADE_DIR});
                }
                fd = ::openat(cur.get(), c, flags | O_NOFOLLOW);
            }
            if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
                struct stat st;
                if (::fstatat(cur.get(), c, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    why_ = because("a directory on its path can't be opened", errno);
                    return KALTO_ZIP_ERR_WRITE;
                }
                if (!S_ISLNK(st.st_mode)) {
                    why_ = "a file is in the way of a directory on its path";
                    return KALTO_ZIP_ERR_WRITE;
                }
                if (!inside_base(rel)) {
                    why_ = "its path leads through a symbolic link out of the target directory";
                    return KALTO_ZIP_ERR_UNSAFE_MEMBER;
                }
                fd = ::openat(cur.get(), c, flags);
            }
            if (fd < 0) {
                why_ = because("a directory on its path can't be opened", errno);
                return KALTO_ZIP_ERR_WRITE;
            }
            cur = FdGuard(fd);
        }
        out = std::move(cur);
        return 0;
    }

    // Renames `from` to `to` in dir, never over an entry of that name.
    static bool move_aside(int dir, const char* from, const char* to) {
        if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;
        // A file system without the no-replace rename: checked first.
        struct stat st;
        if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return false;
        }
        return errno == ENOENT && ::renameat(dir, from, dir, to) == 0;
    }

    static std::string aside_name(uint32_t index) { return ASIDE_PREFIX + std::to_string(index); }

    // Makes room for member `index` at its name in dir: an entry there
    // (not a directory) is moved aside so that a failure can put it back,
    // and the member is written to a fresh file, never through a link.
    // `aside` tells whether something was moved.
    int clear_place(int dir, const MemberPlan& plan, uint32_t index, bool& aside) {
        aside = false;
        const char* name = plan.comps.back().c_str();
        struct stat st;
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return 0;
            return fail(KALTO_ZIP_ERR_WRITE, plan.member.name,
                        because("what is at its place can't be read", errno));
        }
        if (S_ISDIR(st.st_mode)) {
            return fail(KALTO_ZIP_ERR_WRITE, plan.member.name, "a directory is in the way of it");
        }
        std::string a = aside_name(index);
        if (!move_aside(dir, name, a.c_str())) {
            return fail(KALTO_ZIP_ERR_WRITE, plan.member.name,
                        because("what is at its place can't be moved aside", errno));
        }
        aside = true;
        return 0;
    }

    // Writes a piece of a member's data to wfd, counting every byte
    // against the budget; false when the budget or the write refuses it.
    bool take(int wfd, const unsigned char* p, size_t n, int& write_err, bool& over) {
        if (n > limits_.max_bytes - std::min<uint64_t>(inflated_, limits_.max_bytes)) {
            over = true;
            return false;
        }
        inflated_ += n;
        if (write_all(wfd, p, n)) return true;
        write_err = errno ? errno : EIO;
        return false;
    }

    // Writes a member's data to wfd: inflated whole when it fits the
    // buffers, so that nothing of damaged data is written, else as it
    // inflates. 0 or the code of Archive::read.
    int write_member(int wfd, const MemberPlan& plan, int& write_err, bool& over) {
        const Member& m = plan.member;
        if (inflated_whole(m.method, m.csize, m.usize)) {
            const unsigned char* data = nullptr;
            size_t n = 0;
            int r = whole_.inflate(ar_, m, data, n);
            if (r == 0) return take(wfd, data, n, write_err, over) ? 0 : KALTO_ZIP_ERR_WRITE;
            // Without the memory for it whole, the member still streams.
            if (r != KALTO_ZIP_ERR_RESOURCES) return r;
        }
        return ar_.read(
            m, [&](const unsigned char* p, size_t n) { return take(wfd, p, n, write_err, over); });
    }

    int extract_file(int dir, const MemberPlan& plan) {
        const char* name = plan.comps.back().c_str();
        FdGuard fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            plan.has_mode ? 0600 : 0666));
        if (fd.get() < 0) {
            return fail(KALTO_ZIP_ERR_WRITE, plan.member.name,
                        because("it can't be created", errno));
        }
        int write_err = 0;
        bool over = false;
        int r = write_member(fd.get(), plan, write_err, over);
        if (!r) {
            if (plan.has_mode) fchmod(fd.get(), plan.mode);
            struct timespec ts[2];
            ts[0].tv_sec = plan.mtime;
            ts[0].tv_nsec = 0;
            ts[1] = ts[0];
            futimens(fd.get(), ts);
            if (!fd.close()) {
                write_err = errno;
                r = KALTO_ZIP_ERR_WRITE;
            }
        }
        if (r) {
            fd.reset();
            ::unlinkat(dir, name, 0);
            if (over) {
                return fail(KALTO_ZIP_ERR_TOO_BIG, plan.member.name,
                            "the archive's data inflates past the budget of " +
                                with_thousands(limits_.max_bytes) + " bytes" + limits_why());
            }
            if (r == KALTO_ZIP_ERR_WRITE) {
                return fail(r, plan.member.name, because("it can't be written", write_err));
            }
            return fail(r, plan.member.name,
                        r == KALTO_ZIP_ERR_RESOURCES ? "memory ran out" : DAMAGED_DATA);
        }
        return 0;
    }

    // Makes the link of a link member in dir, once the folder as it is on
    // disk (links on the way resolved) leaves room for the target's climb.
    int check_link_folder(const MemberPlan& plan, size_t parents) {
        std::string folder;
        for (size_t i = 0; i < parents; ++i) folder += (i ? "/" : "") + plan.comps[i];
        long depth = depth_below_base(folder.empty() ? "." : folder);
        if (depth < 0 ||
            static_cast<size_t>(climb_of(plan.link_target)) > static_cast<size_t>(depth)) {
            return fail(KALTO_ZIP_ERR_UNSAFE_MEMBER, plan.member.name,
                        "it is a symbolic link that climbs out of the target directory from the "
                        "folder it lands in");
        }
        return 0;
    }

    int extract_members() {
        ar_.rewind();
        Member m;
        uint32_t index = 0;
        int k;
        for (uint64_t where = ar_.position(); (k = ar_.next(m)) == 1;
             where = ar_.position(), ++index) {
            MemberPlan plan;
            int e = make_plan(m, plan);
            if (e) return e;
            if (plan.reserved || plan.comps.empty()) continue;
            size_t parents = plan.is_dir ? plan.comps.size() : plan.comps.size() - 1;
            FdGuard dir;
            e = open_dir(plan.comps, parents, dir, true);
            if (e) return fail(e, plan.member.name, why_);
            if (plan.is_dir) {
                if (plan.has_mode) dir_modes_.emplace_back(join(plan.comps), plan.mode);
                continue;
            }
            if (plan.is_link) {
                e = check_link_folder(plan, parents);
                if (e) return e;
            }
            bool aside = false;
            e = clear_place(dir.get(), plan, index, aside);
            if (e) return e;
            if (plan.is_link) {
                if (::symlinkat(plan.link_target.c_str(), dir.get(), plan.comps.back().c_str())) {
                    e = fail(KALTO_ZIP_ERR_WRITE, plan.member.name,
                             because("the link can't be made", errno));
                }
            } else {
                e = extract_file(dir.get(), plan);
            }
            if (e) {
                // Nothing of this member stays; what it displaced goes back.
                if (aside) {
                    ::renameat(dir.get(), aside_name(index).c_str(), dir.get(),
                               plan.comps.back().c_str());
                }
                return e;
            }
            journal_.push_back({where, index, aside ? Undo::MADE_ENTRY_ASIDE : Undo::MADE_ENTRY});
        }
        if (k != 0) return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, "", DAMAGED_DIRECTORY);
        return 0;
    }

    static std::string join(const std::vector<std::string>& comps) {
        std::string out;
        for (const std::string& c : comps) out += (out.empty() ? "" : "/") + c;
        return out;
    }

    // Takes back every step of the journal, the last one first.
    void undo() {
        for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
            if (it->kind == Undo::MADE_DIR) {
                ::unlinkat(base_fd_.get(), made_dirs_[it->where].c_str(), AT_REMOVEDIR);
                continue;
            }
            MemberPlan plan;
            FdGuard dir;
            if (entry_at(it->where, plan) ||
                open_dir(plan.comps, plan.comps.size() - 1, dir, false)) {
                continue;
            }
            const char* name = plan.comps.back().c_str();
            ::unlinkat(dir.get(), name, 0);
            if (it->kind == Undo::MADE_ENTRY_ASIDE) {
                ::renameat(dir.get(), aside_name(it->index).c_str(), dir.get(), name);
            }
        }
        journal_.clear();
    }

    // After success: the entries members replaced are deleted.
    void drop_asides() {
        for (const Undo& u : journal_) {
            if (u.kind != Undo::MADE_ENTRY_ASIDE) continue;
            MemberPlan plan;
            FdGuard dir;
            if (entry_at(u.where, plan) ||
                open_dir(plan.comps, plan.comps.size() - 1, dir, false)) {
                continue;
            }
            ::unlinkat(dir.get(), aside_name(u.index).c_str(), 0);
        }
    }

    // Directory modes go on last, deepest first, so that a directory the
    // archive marks read-only can still be filled.
    void apply_dir_modes() {
        for (auto it = dir_modes_.rbegin(); it != dir_modes_.rend(); ++it) {
            MemberPlan plan;
            split_member_name(it->first, plan);
            FdGuard dir;
            if (open_dir(plan.comps, plan.comps.size(), dir, false) == 0) {
                fchmod(dir.get(), it->second);
            }
        }
    }
};

}  // namespace

int unpack(const std::string& zipfile, const std::string& target, const UnpackLimits& limits,
           ZipReport& report) {
    struct stat st;
    if (::stat(zipfile.c_str(), &st) != 0) {
        report.reason = "it does not exist";
        return KALTO_ZIP_ERR_NO_ARCHIVE;
    }
    Archive ar(zipfile.c_str());
    if (!ar.ok()) {
        report.reason = errno == ENOMEM ? "memory ran out" : because("it can't be opened", errno);
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    return Unpacker(ar, target, limits, report).run();
}

int plan_unpack(const std::string& zipfile, ZipReport& report) {
    Archive ar(zipfile.c_str());
    if (!ar.ok()) {
        report.reason = errno == ENOMEM ? "memory ran out" : because("it can't be opened", errno);
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    UnpackLimits unlimited;
    return Unpacker(ar, "", unlimited, report).plan_only();
}

}  // namespace zipimpl
