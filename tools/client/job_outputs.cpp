#include "tools/client/job_outputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "api/app_ipc.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "tools/client/client_files.h"
#include "zip/kalto_zip.h"

namespace client {

namespace fs = std::filesystem;

int list_archive(const std::string& zip_path, std::vector<ListedFile>& members) {
    members.clear();
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kalto_listing.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a NUL.
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return ERR_MKDIR;
    std::string dir = buf.data();
    int rc = kalto_zip(KALTO_ZIP_UNPACK, zip_path, dir);
    // When unpacking fails, `members` stays empty, even if some files had already been written.
    if (rc == 0) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code ec2;
            // is_regular_file follows links, so a link to a regular file needs the second test to
            // be left out. Directories are walked but get no entry of their own.
            if (!it->is_regular_file(ec2) || it->is_symlink(ec2)) continue;
            ListedFile f;
            f.name = fs::relative(it->path(), dir, ec2).string();
            f.size = it->file_size(ec2);
            members.push_back(f);
        }
    }
    std::error_code ec;
    // Done whether or not unpacking worked. The overload with an error code doesn't throw, so a
    // failed removal leaves the result as it is.
    fs::remove_all(dir, ec);
    std::sort(members.begin(), members.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.name < b.name; });
    return rc;
}

std::vector<ListedFile> slot_files_of_job(const SlotLayout& layout) {
    std::vector<std::string> files, others;
    std::vector<ListedFile> out;
    if (!list_directory(layout.slot_dir, files, &others)) return out;
    // Both kinds are merged before sorting so that they share one order. The "/" added to
    // directories below comes after the sort and doesn't affect it.
    files.insert(files.end(), others.begin(), others.end());
    std::sort(files.begin(), files.end());
    for (const std::string& name : files) {
        if (name == INIT_DATA_FILE || name == MMAPPED_FILE_NAME || name == APP_STDOUT_FILE)
            continue;
        if (std::find(layout.linked.begin(), layout.linked.end(), name) != layout.linked.end()) {
            continue;
        }
        if (std::find(layout.copied.begin(), layout.copied.end(), name) != layout.copied.end()) {
            continue;
        }
        ListedFile f;
        f.name = name;
        struct stat st;
        // lstat doesn't follow links, so a symbolic link is listed with size 0 and not with its
        // target's size. An entry that can't be examined is still listed, also with size 0.
        if (lstat(join_path(layout.slot_dir, name).c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode)) {
                f.size = static_cast<uint64_t>(st.st_size);
            } else if (S_ISDIR(st.st_mode)) {
                f.name += "/";
            }
        }
        out.push_back(f);
    }
    return out;
}

// Checks the text one component at a time: "a/../b" fails at its second part. An empty part fails
// too, which rules out "a//b" and the trailing slash of "a/".
bool stays_inside(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t next = name.find('/', pos);
        if (next == std::string::npos) next = name.size();
        std::string part = name.substr(pos, next - pos);
        if (part.empty() || part == "." || part == "..") return false;
        pos = next + 1;
    }
    return true;
}

JobOutputs collect_job_outputs(const SlotLayout& layout) {
    JobOutputs o;
    const std::string& zip = layout.archives.zip_output;
    if (zip.empty()) {
        o.files = slot_files_of_job(layout);
        return o;
    }
    // Set before the checks, since the messages for the failing states print the name too.
    o.archive = zip;
    if (!stays_inside(zip)) {
        o.state = JobOutputs::ARCHIVE_OUTSIDE;
        return o;
    }
    std::string path = join_path(layout.slot_dir, zip);
    if (!is_file(path.c_str())) {
        o.state = JobOutputs::ARCHIVE_NOT_WRITTEN;
        return o;
    }
    o.error = list_archive(path, o.files);
    o.state = o.error == 0 ? JobOutputs::ARCHIVE_LISTED : JobOutputs::ARCHIVE_UNREADABLE;
    return o;
}

void print_job_outputs(FILE* out, const JobOutputs& o) {
    std::string shown = printable(o.archive, 400);
    switch (o.state) {
        case JobOutputs::ARCHIVE_OUTSIDE:
            fprintf(out, "output archive %s: not listed (its name leads out of the slot)\n",
                    shown.c_str());
            return;
        case JobOutputs::ARCHIVE_NOT_WRITTEN:
            fprintf(out, "output archive %s: not written\n", shown.c_str());
            return;
        case JobOutputs::ARCHIVE_UNREADABLE:
            fprintf(out, "output archive %s: can't be read (error %d)\n", shown.c_str(), o.error);
            return;
        case JobOutputs::ARCHIVE_LISTED:
            fprintf(out, "output archive %s (%s file%s):\n", shown.c_str(),
                    with_thousands(o.files.size()).c_str(), o.files.size() == 1 ? "" : "s");
            break;
        case JobOutputs::SLOT_FILES:
            fprintf(out, "files in the slot (%s):\n", with_thousands(o.files.size()).c_str());
            break;
    }
    // Reached only by the two states that have a listing. With 25 files, 20 are printed and the
    // line after the loop says "... and 5 more".
    for (size_t i = 0; i < o.files.size() && i < LISTING_LIMIT; ++i) {
        fprintf(out, "  %10llu  %s\n", static_cast<unsigned long long>(o.files[i].size),
                printable(o.files[i].name, 400).c_str());
    }
    if (o.files.size() > LISTING_LIMIT) {
        fprintf(out, "  ... and %s more\n", with_thousands(o.files.size() - LISTING_LIMIT).c_str());
    }
}

}  // namespace client
