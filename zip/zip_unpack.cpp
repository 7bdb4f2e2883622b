// Unpacking over minizip.
//
// The archive is walked twice: first over the central directory only,
// refusing the whole archive before anything is written when a member's
// name or link target is unsafe or the member can't be read; then member by
// member, creating every path component relative to an open directory
// descriptor so that a symbolic link on the way is noticed and followed
// only when it stays inside the target.
#include "zip/zip_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "lib/file_guard.h"
#include "zip/kalto_zip.h"
#include "zip/zip_format.h"

namespace zipimpl {

namespace {

// The longest link target a link member may carry.
constexpr size_t MAX_LINK_TARGET = 4095;

// Causes that several checks share.
constexpr char DAMAGED_DIRECTORY[] = "its directory is damaged";
constexpr char DAMAGED_DATA[] =
    "its data is damaged (it does not inflate, or its size or CRC is wrong)";
constexpr char LONG_LINK[] = "it is a symbolic link with a target longer than 4095 bytes";

struct MemberPlan {
    Member member;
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

class Unpacker {
  public:
    Unpacker(Archive& ar, const std::string& base, ZipReport& report)
        : ar_(ar), base_(base.empty() ? "." : base), report_(report) {}

    int run() {
        int r = plan_members();
        if (r) return r;
        r = open_base();
        if (r) return r;
        r = extract_members();
        apply_dir_modes();
        return r;
    }

  private:
    Archive& ar_;
    std::string base_;       // target directory as given ("." for the working directory)
    std::string real_base_;  // its canonical path
    FdGuard base_fd_;
    std::vector<MemberPlan> plans_;
    ZipReport& report_;
    std::string why_;  // the cause of open_dir's last failure

    // Notes what failed and returns its code.
    int fail(int code, const std::string& member, std::string reason) {
        report_.culprit = member;
        report_.reason = std::move(reason);
        return code;
    }

    // Reads the central directory and checks every member before anything
    // is written.
    int plan_members() {
        unz_global_info64 gi;
        if (unzGetGlobalInfo64(ar_.uf(), &gi) != UNZ_OK) {
            return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, "", DAMAGED_DIRECTORY);
        }
        int r = unzGoToFirstFile(ar_.uf());
        while (r == UNZ_OK) {
            MemberPlan plan;
            int e = ar_.describe(plan.member);
            if (e) return fail(e, "", "the directory entry of a member is damaged");
            const Member& m = plan.member;
            // An empty name or one with a NUL inside is no name at all.
            if (m.name.empty() || m.name.find('\0') != std::string::npos) {
                return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, m.name,
                            "its name is empty or holds a NUL byte");
            }
            if (const char* why = split_member_name(m.name, plan)) {
                return fail(KALTO_ZIP_ERR_UNSAFE_MEMBER, m.name, why);
            }
            if (m.fi.flag & FLAG_ENCRYPTED) {
                return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, m.name, "it is encrypted");
            }
            if (!readable(m)) {
                return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, m.name,
                            "it is compressed with method " +
                                std::to_string(m.fi.compression_method) +
                                ", but only stored and deflated members are read");
            }
            mode_t unix_mode = static_cast<mode_t>((m.fi.external_fa >> 16) & 0xFFFF);
            bool from_unix = ((m.fi.version >> 8) & 0xFF) == HOST_UNIX;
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
                e = ar_.read(m, [&t](const unsigned char* p, size_t n) {
                    t.append(reinterpret_cast<const char*>(p), n);
                    return t.size() <= MAX_LINK_TARGET;
                });
                if (e == KALTO_ZIP_ERR_WRITE)
                    return fail(KALTO_ZIP_ERR_UNSAFE_MEMBER, m.name, LONG_LINK);
                if (e) return fail(e, m.name, DAMAGED_DATA);
                // Checked against the folder as its name gives it; the folder
                // as it is on disk is checked again when the link is made.
                if (const char* why =
                        link_leaves(t, plan.comps.empty() ? 0 : plan.comps.size() - 1)) {
                    return fail(KALTO_ZIP_ERR_UNSAFE_MEMBER, m.name, why);
                }
            }
            if (from_unix && (unix_mode & 07777)) {
                plan.has_mode = true;
                // Set-user and set-group bits are never taken from an archive.
                plan.mode = unix_mode & 0777;
            }
            if (!extra_mtime(m.extra.data(), m.extra.size(), plan.mtime)) {
                plan.mtime = from_dos_date(m.fi.dosDate);
            }
            // A name of no components ("./") stays as a plan that does
            // nothing, so that plans and members stay in step.
            plans_.push_back(std::move(plan));
            r = unzGoToNextFile(ar_.uf());
        }
        if (r != UNZ_END_OF_LIST_OF_FILE)
            return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, "", DAMAGED_DIRECTORY);
        return 0;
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

    // Opens (creating as needed) the directory made of the first `count`
    // components. A symbolic link on the way is followed only when it leads
    // to a directory inside the target.
    int open_dir(const std::vector<std::string>& comps, size_t count, FdGuard& out) {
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
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(cur.get(), c, 0777) != 0 && errno != EEXIST) {
                    why_ = because("a directory on its path can't be created", errno);
                    return KALTO_ZIP_ERR_WRITE;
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

    // Removes whatever is at name in dir (not a directory) so that the
    // member is written to a fresh file and never through a link.
    int clear_place(int dir, const MemberPlan& plan) {
        if (::unlinkat(dir, plan.comps.back().c_str(), 0) == 0 || errno == ENOENT) return 0;
        return fail(KALTO_ZIP_ERR_WRITE, plan.member.name,
                    because("what is at its place can't be removed", errno));
    }

    int extract_file(int dir, const MemberPlan& plan) {
        const char* name = plan.comps.back().c_str();
        int r = clear_place(dir, plan);
        if (r) return r;
        FdGuard fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            plan.has_mode ? 0600 : 0666));
        if (fd.get() < 0) {
            return fail(KALTO_ZIP_ERR_WRITE, plan.member.name,
                        because("it can't be created", errno));
        }
        int wfd = fd.get();
        int write_err = 0;
        r = ar_.read(plan.member, [wfd, &write_err](const unsigned char* p, size_t n) {
            if (write_all(wfd, p, n)) return true;
            write_err = errno ? errno : EIO;
            return false;
        });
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
    int make_link(int dir, const MemberPlan& plan, size_t parents) {
        std::string folder;
        for (size_t i = 0; i < parents; ++i) folder += (i ? "/" : "") + plan.comps[i];
        long depth = depth_below_base(folder.empty() ? "." : folder);
        if (depth < 0 ||
            static_cast<size_t>(climb_of(plan.link_target)) > static_cast<size_t>(depth)) {
            return fail(KALTO_ZIP_ERR_UNSAFE_MEMBER, plan.member.name,
                        "it is a symbolic link that climbs out of the target directory from the "
                        "folder it lands in");
        }
        int r = clear_place(dir, plan);
        if (r) return r;
        if (::symlinkat(plan.link_target.c_str(), dir, plan.comps.back().c_str()) != 0) {
            return fail(KALTO_ZIP_ERR_WRITE, plan.member.name,
                        because("the link can't be made", errno));
        }
        return 0;
    }

    int extract_members() {
        int r = unzGoToFirstFile(ar_.uf());
        for (const MemberPlan& plan : plans_) {
            if (r != UNZ_OK) return fail(KALTO_ZIP_ERR_BAD_ARCHIVE, "", DAMAGED_DIRECTORY);
            if (!plan.comps.empty()) {
                size_t parents = plan.is_dir ? plan.comps.size() : plan.comps.size() - 1;
                FdGuard dir;
                int e = open_dir(plan.comps, parents, dir);
                if (e) return fail(e, plan.member.name, why_);
                if (plan.is_link) {
                    e = make_link(dir.get(), plan, parents);
                } else if (!plan.is_dir) {
                    e = extract_file(dir.get(), plan);
                }
                if (e) return e;
            }
            r = unzGoToNextFile(ar_.uf());
        }
        return 0;
    }

    // Directory modes go on last, deepest first, so that a directory the
    // archive marks read-only can still be filled.
    void apply_dir_modes() {
        if (base_fd_.get() < 0) return;
        for (auto it = plans_.rbegin(); it != plans_.rend(); ++it) {
            if (!it->is_dir || !it->has_mode || it->comps.empty()) continue;
            FdGuard dir;
            if (open_dir(it->comps, it->comps.size(), dir) == 0) fchmod(dir.get(), it->mode);
        }
    }
};

}  // namespace

int unpack(const std::string& zipfile, const std::string& target, ZipReport& report) {
    struct stat st;
    if (::stat(zipfile.c_str(), &st) != 0) {
        report.reason = "it does not exist";
        return KALTO_ZIP_ERR_NO_ARCHIVE;
    }
    Archive ar(zipfile.c_str());
    if (!ar.ok()) {
        report.reason = "it is not a ZIP archive, or it is damaged";
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    return Unpacker(ar, target, report).run();
}

}  // namespace zipimpl
