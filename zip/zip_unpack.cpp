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

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "lib/file_guard.h"
#include "zip/kalto_zip.h"
#include "zip/zip_format.h"

namespace zipimpl {

namespace {

// The longest link target a link member may carry.
constexpr size_t MAX_LINK_TARGET = 4095;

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

// Splits a stored name into components. Fails for an absolute name or a
// ".." component.
bool split_member_name(const std::string& name, MemberPlan& plan) {
    if (name[0] == '/') return false;
    std::string comp;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            if (comp == "..") return false;
            if (!comp.empty() && comp != ".") plan.comps.push_back(comp);
            comp.clear();
        } else {
            comp += name[i];
        }
    }
    plan.is_dir = name.back() == '/';
    return true;
}

// A link made by unpacking may only point down into the tree beside it: a
// relative target without "..", so that it can never lead outside the
// target directory, whatever else the directory holds.
bool safe_link_target(const std::string& t) {
    if (t.empty() || t[0] == '/' || t.find('\0') != std::string::npos) return false;
    size_t start = 0;
    while (start <= t.size()) {
        size_t end = t.find('/', start);
        if (end == std::string::npos) end = t.size();
        if (end - start == 2 && t.compare(start, 2, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

class Unpacker {
  public:
    Unpacker(Archive& ar, const std::string& base) : ar_(ar), base_(base.empty() ? "." : base) {}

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

    // Reads the central directory and checks every member before anything
    // is written.
    int plan_members() {
        unz_global_info64 gi;
        if (unzGetGlobalInfo64(ar_.uf(), &gi) != UNZ_OK) return KALTO_ZIP_ERR_BAD_ARCHIVE;
        int r = unzGoToFirstFile(ar_.uf());
        while (r == UNZ_OK) {
            MemberPlan plan;
            int e = ar_.describe(plan.member);
            if (e) return e;
            const Member& m = plan.member;
            // An empty name or one with a NUL inside is no name at all.
            if (m.name.empty() || m.name.find('\0') != std::string::npos) {
                return KALTO_ZIP_ERR_BAD_ARCHIVE;
            }
            if (!split_member_name(m.name, plan)) return KALTO_ZIP_ERR_UNSAFE_MEMBER;
            if (!readable(m)) return KALTO_ZIP_ERR_BAD_ARCHIVE;
            mode_t unix_mode = static_cast<mode_t>((m.fi.external_fa >> 16) & 0xFFFF);
            bool from_unix = ((m.fi.version >> 8) & 0xFF) == HOST_UNIX;
            if (from_unix && S_ISLNK(unix_mode)) {
                if (plan.is_dir || m.usize > MAX_LINK_TARGET) return KALTO_ZIP_ERR_UNSAFE_MEMBER;
                plan.is_link = true;
                std::string& t = plan.link_target;
                e = ar_.read(m, [&t](const unsigned char* p, size_t n) {
                    t.append(reinterpret_cast<const char*>(p), n);
                    return t.size() <= MAX_LINK_TARGET;
                });
                if (e) return e == KALTO_ZIP_ERR_WRITE ? KALTO_ZIP_ERR_UNSAFE_MEMBER : e;
                if (!safe_link_target(t)) return KALTO_ZIP_ERR_UNSAFE_MEMBER;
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
        return r == UNZ_END_OF_LIST_OF_FILE ? 0 : KALTO_ZIP_ERR_BAD_ARCHIVE;
    }

    int open_base() {
        // Create the target directory (and its parents) when missing.
        for (size_t pos = 1; pos <= base_.size(); ++pos) {
            if (pos == base_.size() || base_[pos] == '/') {
                std::string part = base_.substr(0, pos);
                if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                    return KALTO_ZIP_ERR_WRITE;
                }
            }
        }
        base_fd_ = FdGuard(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (base_fd_.get() < 0) return KALTO_ZIP_ERR_WRITE;
        char* rp = realpath(base_.c_str(), nullptr);
        if (!rp) return KALTO_ZIP_ERR_WRITE;
        real_base_ = rp;
        free(rp);
        return 0;
    }

    bool inside_base(const std::string& rel) const {
        char* rp = realpath((base_ + "/" + rel).c_str(), nullptr);
        if (!rp) return false;
        std::string p(rp);
        free(rp);
        if (real_base_ == "/") return true;
        return p == real_base_ ||
               (p.size() > real_base_.size() && p.compare(0, real_base_.size(), real_base_) == 0 &&
                p[real_base_.size()] == '/');
    }

    // Opens (creating as needed) the directory made of the first `count`
    // components. A symbolic link on the way is followed only when it leads
    // to a directory inside the target.
    int open_dir(const std::vector<std::string>& comps, size_t count, FdGuard& out) {
        FdGuard cur(::dup(base_fd_.get()));
        if (cur.get() < 0) return KALTO_ZIP_ERR_RESOURCES;
        std::string rel;
        for (size_t i = 0; i < count; ++i) {
            const char* c = comps[i].c_str();
            if (!rel.empty()) rel += '/';
            rel += comps[i];
            const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
            int fd = ::openat(cur.get(), c, flags | O_NOFOLLOW);
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(cur.get(), c, 0777) != 0 && errno != EEXIST) {
                    return KALTO_ZIP_ERR_WRITE;
                }
                fd = ::openat(cur.get(), c, flags | O_NOFOLLOW);
            }
            if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
                struct stat st;
                if (::fstatat(cur.get(), c, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    return KALTO_ZIP_ERR_WRITE;
                }
                if (!S_ISLNK(st.st_mode)) return KALTO_ZIP_ERR_WRITE;  // a file in the way
                if (!inside_base(rel)) return KALTO_ZIP_ERR_UNSAFE_MEMBER;
                fd = ::openat(cur.get(), c, flags);
            }
            if (fd < 0) return KALTO_ZIP_ERR_WRITE;
            cur = FdGuard(fd);
        }
        out = std::move(cur);
        return 0;
    }

    // Removes whatever is at name in dir (not a directory) so that the
    // member is written to a fresh file and never through a link.
    static int clear_place(int dir, const char* name) {
        if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return 0;
        return KALTO_ZIP_ERR_WRITE;
    }

    int extract_file(int dir, const char* name, const MemberPlan& plan) {
        int r = clear_place(dir, name);
        if (r) return r;
        FdGuard fd(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            plan.has_mode ? 0600 : 0666));
        if (fd.get() < 0) return KALTO_ZIP_ERR_WRITE;
        int wfd = fd.get();
        r = ar_.read(plan.member,
                     [wfd](const unsigned char* p, size_t n) { return write_all(wfd, p, n); });
        if (!r) {
            if (plan.has_mode) fchmod(fd.get(), plan.mode);
            struct timespec ts[2];
            ts[0].tv_sec = plan.mtime;
            ts[0].tv_nsec = 0;
            ts[1] = ts[0];
            futimens(fd.get(), ts);
            if (!fd.close()) r = KALTO_ZIP_ERR_WRITE;
        }
        if (r) {
            fd.reset();
            ::unlinkat(dir, name, 0);
        }
        return r;
    }

    int extract_members() {
        int r = unzGoToFirstFile(ar_.uf());
        for (const MemberPlan& plan : plans_) {
            if (r != UNZ_OK) return KALTO_ZIP_ERR_BAD_ARCHIVE;
            if (!plan.comps.empty()) {
                size_t parents = plan.is_dir ? plan.comps.size() : plan.comps.size() - 1;
                FdGuard dir;
                int e = open_dir(plan.comps, parents, dir);
                if (e) return e;
                if (plan.is_link) {
                    const char* name = plan.comps.back().c_str();
                    e = clear_place(dir.get(), name);
                    if (!e && ::symlinkat(plan.link_target.c_str(), dir.get(), name) != 0) {
                        e = KALTO_ZIP_ERR_WRITE;
                    }
                } else if (!plan.is_dir) {
                    e = extract_file(dir.get(), plan.comps.back().c_str(), plan);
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

int unpack(const std::string& zipfile, const std::string& target) {
    struct stat st;
    if (::stat(zipfile.c_str(), &st) != 0) return KALTO_ZIP_ERR_NO_ARCHIVE;
    Archive ar(zipfile.c_str());
    if (!ar.ok()) return KALTO_ZIP_ERR_BAD_ARCHIVE;
    return Unpacker(ar, target).run();
}

}  // namespace zipimpl
