// Listing an archive's members (see zip_list.h).

#include "zip/zip_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "zip/kalto_zip.h"
#include "zip/zip_format.h"
#include "zip/zip_unpack.h"

// Walks the archive's directory once to build the list, then has the unpack planner judge the
// whole archive, and only after that reads the requested heads. Each early return sets `reason`;
// one after the walk has begun can leave entries in `out`, so only a return of 0 makes the list
// complete.
int kalto_zip_list(const std::string& zipfile, std::vector<ZipListEntry>& out,
                   const std::vector<std::string>& heads, size_t head_bytes, std::string& reason) {
    using namespace zipimpl;
    out.clear();
    struct stat st;
    if (::stat(zipfile.c_str(), &st) != 0) {
        reason = "it does not exist";
        return KALTO_ZIP_ERR_NO_ARCHIVE;
    }
    Archive ar(zipfile.c_str());
    if (!ar.ok()) {
        reason = because("it can't be opened", errno);
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    if (ar.open_directory()) {
        reason = "it is not a ZIP archive, or it is damaged";
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    std::vector<Member> wanted;
    Member m;
    int k;
    while ((k = ar.next(m)) == 1) {
        ZipListEntry e;
        e.name = m.name;
        e.size = m.usize;
        e.is_dir = !m.name.empty() && m.name.back() == '/';
        mode_t unix_mode = static_cast<mode_t>((m.external_fa >> 16) & 0xFFFF);
        // The upper half of the attributes is a Unix mode only when the host byte says so; from
        // any other host its bits must not be read as permissions or a link.
        bool from_unix = ((m.version_made >> 8) & 0xFF) == HOST_UNIX;
        e.is_link = from_unix && S_ISLNK(unix_mode) && !e.is_dir;
        // Upper attributes of 0x89ED are mode 0104755: the set-user bit is dropped and 0755 is
        // kept. With all twelve bits zero, has_mode stays false.
        if (from_unix && (unix_mode & 07777)) {
            e.has_mode = true;
            e.mode = unix_mode & 0777;
        }
        if (!e.is_dir && !e.is_link && head_bytes > 0 &&
            std::find(heads.begin(), heads.end(), m.name) != heads.end()) {
            // Copied because the walk reuses `m`, and read only once the plan has passed.
            wanted.push_back(m);
        }
        out.push_back(std::move(e));
    }
    if (k != 0) {
        reason = "its directory is damaged";
        return KALTO_ZIP_ERR_BAD_ARCHIVE;
    }
    // What the unpack refuses before it writes, it refuses here too.
    ZipReport plan;
    if (int r = plan_unpack(zipfile, plan)) {
        reason = plan.culprit.empty() ? plan.reason
                                      : "member \"" + plan.culprit + "\" refused: " + plan.reason;
        return r;
    }
    for (const Member& w : wanted) {
        std::string head;
        // A short read is all that is wanted: the sink stops it.
        (void)ar.read(w, [&head, head_bytes](const unsigned char* p, size_t n) {
            // With head_bytes 10 and pieces of 8 bytes, this takes 8, then 2, and stops; the
            // subtraction can't wrap, since no piece follows a full head.
            head.append(reinterpret_cast<const char*>(p), std::min(n, head_bytes - head.size()));
            return head.size() < head_bytes;
        });
        for (ZipListEntry& e : out) {
            if (e.name == w.name && e.head.empty()) e.head = head;
        }
    }
    return 0;
}
