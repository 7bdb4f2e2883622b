// The archive steps of the job: input unzip, initial file list, output zip.

#include "wrapper/zip_steps.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "api/kalto_api.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "regexp/regexp.h"
#include "wrapper/globals.h"
#include "wrapper/messages.h"
#include "zip/kalto_zip.h"

namespace wrapper {

int (*zip_steps_flush)(int fd) = fsync;

namespace {

// Directory entries are read into buffers of this size; the system's names
// are at most 255 bytes, so none is cut.
constexpr int NAME_BUF_LEN = 256;

// What a failed step returns: the job then ends with this status, without
// the finish marker.
constexpr int STEP_FAILED = 1;

// Every entry of the slot directory but "." and "..", in directory order.
// False when the directory can't be read.
bool scan_slot(std::vector<std::string>& names) {
    DirPtr dir(dir_open("."));
    if (!dir) return false;
    char name[NAME_BUF_LEN];
    while (dir_scan(name, dir.get(), sizeof name) == 0) names.emplace_back(name);
    return true;
}

// Forces a finished file's data to disk before it is renamed into place,
// so that after a crash of the host the final name never shows a file
// with missing data. 0, or the errno of a flush that failed: the data may
// never reach the disk (a file system that cannot flush at all counts as
// done, and so does a file that can't be opened again, whose rename then
// fails on its own).
int sync_file(const char* path) {
    FdGuard fd(open_slot_file_read(path));
    if (fd.get() < 0) return 0;
    if (zip_steps_flush(fd.get()) == 0) return 0;
    int err = errno;
    return err == EINVAL || err == EROFS || err == ENOTSUP ? 0 : err;
}

// Free space an unpack always leaves to the host: the smaller of 5 % of the
// file system and 100 MiB (so a small file system keeps a share, a large
// one no more than that); likewise for files, the smaller of 5 % of the
// file system's inodes and 10,000.
constexpr double RESERVE_SHARE = 0.05;
constexpr uint64_t RESERVE_BYTES_MAX = 100ULL << 20;
constexpr uint64_t RESERVE_FILES_MAX = 10000;

uint64_t reserve_of(uint64_t total, uint64_t cap) {
    return std::min<uint64_t>(static_cast<uint64_t>(static_cast<double>(total) * RESERVE_SHARE),
                              cap);
}

uint64_t less(uint64_t avail, uint64_t reserve) { return avail > reserve ? avail - reserve : 0; }

// The bounds of unpacking an input archive into the slot now: the bytes
// the job's disk bound leaves (less what the slot already holds) when the
// init data gives one, never more than the file system's free space less
// the reserve; the files the file system has room for, less its reserve.
UnpackLimits unpack_limits() {
    UnpackLimits lim;
    lim.reserved_names.assign(WRAPPER_FILE_NAMES.begin(), WRAPPER_FILE_NAMES.end());
    struct statvfs vs;
    if (statvfs(".", &vs) == 0) {
        uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
        uint64_t total = static_cast<uint64_t>(vs.f_blocks) * unit;
        uint64_t avail = static_cast<uint64_t>(vs.f_bavail) * unit;
        uint64_t reserve = reserve_of(total, RESERVE_BYTES_MAX);
        lim.max_bytes = less(avail, reserve);
        lim.why = "the file system's " + with_thousands(avail) + " free bytes less a reserve of " +
                  with_thousands(reserve);
        // Some file systems have no limit of files (they report none).
        if (vs.f_files > 0) {
            lim.max_members = less(vs.f_favail, reserve_of(vs.f_files, RESERVE_FILES_MAX));
        }
    }
    if (aid.rsc_disk_bound > 0) {
        double used = 0;
        dir_size(".", used, true);
        double left = aid.rsc_disk_bound - used;
        uint64_t bound = left > 0 ? static_cast<uint64_t>(left) : 0;
        if (bound < lim.max_bytes) {
            lim.max_bytes = bound;
            lim.why = "the job's disk bound of " +
                      with_thousands(static_cast<uint64_t>(aid.rsc_disk_bound)) +
                      " bytes less the " + with_thousands(static_cast<uint64_t>(used)) +
                      " the slot already holds";
        }
    }
    return lim;
}

// The plain cause of a failed unpack, after the code's own line.
void explain_unzip(const std::string& archive, int code, const ZipReport& report) {
    if (report.reason.empty()) return;
    std::string where = value_start(archive);
    if (report.culprit.empty()) {
        fprintf(stderr, "wrapper: input archive %s can't be unpacked: %s\n", where.c_str(),
                report.reason.c_str());
        return;
    }
    const char* verb = code == KALTO_ZIP_ERR_WRITE || code == KALTO_ZIP_ERR_RESOURCES
                           ? "could not be extracted"
                       : code == KALTO_ZIP_ERR_TOO_BIG ? "stopped"
                                                       : "refused";
    fprintf(stderr, "wrapper: input archive %s: member \"%s\" %s: %s\n", where.c_str(),
            value_start(report.culprit).c_str(), verb, report.reason.c_str());
}

// One line for each member not written for a name of the wrapper's own.
void note_not_written(const std::string& archive, const ZipReport& report) {
    std::string where = value_start(archive);
    for (const std::string& m : report.not_written) {
        fprintf(stderr,
                "wrapper: input archive %s: member \"%s\" not written: the name is the "
                "wrapper's own\n",
                where.c_str(), value_start(m).c_str());
    }
    if (report.not_written_count > report.not_written.size()) {
        fprintf(stderr,
                "wrapper: input archive %s: %s more members named like the wrapper's own files "
                "not written\n",
                where.c_str(),
                with_thousands(report.not_written_count - report.not_written.size()).c_str());
    }
}

// One line for each selected entry that packing left out.
void note_left_out(const ZipReport& report) {
    for (const ZipReport::LeftOut& l : report.left_out) {
        fprintf(stderr, "wrapper: \"%s\" left out of the output archive: %s\n",
                value_start(l.path).c_str(), l.reason.c_str());
    }
}

// The output patterns as job.xml gives them, for a one-line message: each
// one's start, ", " between them, the count of the rest after the first
// few.
std::string shown_patterns() {
    constexpr size_t SHOWN = 10;
    std::string out;
    for (size_t i = 0; i < zip_pattern_texts.size() && i < SHOWN; i++) {
        out += (i ? ", " : "") + value_start(zip_pattern_texts[i]);
    }
    if (zip_pattern_texts.size() > SHOWN) {
        out += " and " + std::to_string(zip_pattern_texts.size() - SHOWN) + " more";
    }
    return out;
}

// The plain cause of a failed packing, after the code's own line.
void explain_zip(int code, size_t selected, const ZipReport& report) {
    if (code == KALTO_ZIP_ERR_NOTHING_TO_PACK) {
        if (zip_patterns.empty()) {
            fprintf(stderr,
                    "wrapper: job.xml names the output archive but gives no output pattern "
                    "(<filename> in <zip_output>), so no file is packed\n");
        } else if (selected == 0) {
            std::string patterns = shown_patterns();
            fprintf(stderr,
                    "wrapper: no new file of the slot matched the output patterns%s%s (files "
                    "that were there before the first task are never packed)\n",
                    patterns.empty() ? "" : " ", patterns.c_str());
        } else {
            fprintf(stderr,
                    "wrapper: nothing to pack: every entry that matched the output patterns was "
                    "left out\n");
        }
    } else if (!report.culprit.empty()) {
        fprintf(stderr, "wrapper: output file \"%s\": %s\n", value_start(report.culprit).c_str(),
                report.reason.c_str());
    } else if (!report.reason.empty()) {
        fprintf(stderr, "wrapper: the output archive can't be built: %s\n", report.reason.c_str());
    }
}

}  // namespace

const std::array<const char*, 14> WRAPPER_FILE_NAMES = {"stderr.txt",
                                                        "stderr.old",
                                                        "wrapper_checkpoint.txt",
                                                        "wrapper_checkpoint_temp.txt",
                                                        INITIAL_FILE_LIST,
                                                        INITIAL_FILE_LIST_TEMP,
                                                        "init_data.xml",
                                                        "kalto_mmap_file",
                                                        "kalto_finish_called",
                                                        "kalto_lockfile",
                                                        ZIP_TEMP_FILE,
                                                        "job.xml",
                                                        "wrapper_processes.txt",
                                                        "wrapper_processes_temp.txt"};

namespace {

// The plain line after a failed move of temp.zip into place: which folder
// would not take it. temp.zip is removed.
void explain_rename(int err) {
    std::string folder = ".";
    size_t slash = zip_filename.rfind('/');
    if (slash != std::string::npos) folder = slash == 0 ? "/" : zip_filename.substr(0, slash);
    std::string shown =
        folder == "." ? "the slot directory" : "the folder " + printable(folder, 300);
    struct stat st;
    std::string why;
    if (stat(folder.c_str(), &st) != 0) {
        why = shown + " does not exist";
    } else if (!S_ISDIR(st.st_mode)) {
        why = shown + " is not a directory";
    } else {
        const char* text = err && err != EINTR ? strerror(err) : "the move failed";
        why = string_printf("it can't be put into %s: %s", shown.c_str(), text);
    }
    // A half-done step leaves nothing behind; a restart packs again anyway.
    unlink(ZIP_TEMP_FILE);
    fprintf(stderr, "wrapper: the output archive %s was packed, but %s; %s removed\n",
            printable(zip_filename, 300).c_str(), why.c_str(), ZIP_TEMP_FILE);
}

}  // namespace

bool in_vector(const std::string& name, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        if (n == name) return true;
    }
    return false;
}

int do_unzip_inputs() {
    for (const std::string& name : unzip_filenames) {
        if (!kalto_file_exists(name.c_str())) {
            // Skipped, as a restart after the archive was unpacked must;
            // the packager still hears that it was not there.
            fprintf(stderr, "wrapper: input archive %s does not exist; skipped\n",
                    printable(name, 300).c_str());
            continue;
        }
        // No target directory: members land in the slot with their stored
        // paths; the archive interface refuses any that would land outside.
        // Within what the disk leaves, and never over the wrapper's own
        // files. A refused or failed unpack leaves the slot as it was.
        ZipReport report;
        int retval = kalto_unzip(name, "", unpack_limits(), report);
        if (retval) {
            fprintf(stderr, "kalto_unzip() error: %d\n", retval);
            explain_unzip(name, retval, report);
            return STEP_FAILED;
        }
        note_not_written(name, report);
        // Deleted so that a restart does not unpack it over files the
        // tasks may have changed since.
        retval = kalto_delete_file(name.c_str());
        if (retval) fprintf(stderr, "kalto_delete_file() error: %d\n", retval);
    }
    return 0;
}

int get_initial_file_list() {
    std::vector<std::string> names;
    if (!scan_slot(names)) {
        // An empty list would let every input file be packed.
        fprintf(stderr, "can't read the slot directory: %s\n", strerror(errno));
        return STEP_FAILED;
    }
    {
        // A fresh file, never written through a link or into a pipe.
        int fd = create_slot_file(INITIAL_FILE_LIST_TEMP, 0666);
        FilePtr f(fd >= 0 ? fdopen(fd, "w") : nullptr);
        if (fd >= 0 && !f) close(fd);
        if (!f) {
            fprintf(stderr, "can't write %s: %s\n", INITIAL_FILE_LIST_TEMP, strerror(errno));
            return STEP_FAILED;
        }
        for (const std::string& n : names) fprintf(f.get(), "%s\n", n.c_str());
        // A short list would let input files be packed later; a full disk
        // must fail the step, not leave a list that is cut off.
        bool ok = fflush(f.get()) == 0 && !ferror(f.get()) && fsync(fileno(f.get())) == 0;
        FILE* raw = f.release();
        ok = fclose(raw) == 0 && ok;
        if (!ok) {
            fprintf(stderr, "can't write %s: %s\n", INITIAL_FILE_LIST_TEMP, strerror(errno));
            unlink(INITIAL_FILE_LIST_TEMP);
            return STEP_FAILED;
        }
    }
    int retval = kalto_rename(INITIAL_FILE_LIST_TEMP, INITIAL_FILE_LIST);
    if (retval) {
        fprintf(stderr, "kalto_rename() error: %d\n", retval);
        return STEP_FAILED;
    }
    return 0;
}

void read_initial_file_list(std::vector<std::string>& names) {
    struct stat st;
    if (lstat(INITIAL_FILE_LIST, &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
        fprintf(stderr, "wrapper: %s is a symbolic link, not the wrapper's list; taken as absent\n",
                INITIAL_FILE_LIST);
        return;
    }
    int fd = open_slot_file_read(INITIAL_FILE_LIST);
    FilePtr f(fd >= 0 ? fdopen(fd, "r") : nullptr);
    if (!f) {
        int err = errno;
        if (fd >= 0) close(fd);
        fprintf(stderr, "wrapper: %s can't be read (%s); taken as absent\n", INITIAL_FILE_LIST,
                err == EINVAL ? "it is not a regular file" : strerror(err));
        return;
    }
    char buf[NAME_BUF_LEN];
    while (fgets(buf, sizeof buf, f.get())) {
        strip_whitespace(buf);
        names.emplace_back(buf);
    }
}

void get_zip_inputs(std::vector<std::string>& files) {
    std::vector<std::string> listed;
    read_initial_file_list(listed);
    const std::unordered_set<std::string> initial(std::make_move_iterator(listed.begin()),
                                                  std::make_move_iterator(listed.end()));
    listed = std::vector<std::string>();
    std::vector<std::string> names;
    scan_slot(names);
    for (const std::string& name : names) {
        if (initial.count(name)) continue;
        if (name == ZIP_TEMP_FILE) continue;
        for (const tag_regexp* re : zip_patterns) {
            regmatch m;
            if (re_exec_w(re, name.c_str(), 1, &m) == 1) {
                files.push_back(name);
                break;
            }
        }
    }
}

int do_zip_outputs() {
    if (zip_filename.empty()) return 0;
    // The archive exists under its name only once complete: the step has
    // been done by an earlier run.
    if (kalto_file_exists(zip_filename.c_str())) return 0;
    std::vector<std::string> files;
    get_zip_inputs(files);
    // Packing uses the processors the client gave the job, when it says.
    if (aid.ncpus >= 1 && aid.ncpus < 4096) kalto_zip_set_threads(static_cast<unsigned>(aid.ncpus));
    ZipReport report;
    int retval = kalto_zip(KALTO_ZIP_PACK, ZIP_TEMP_FILE, &files, report);
    if (retval) fprintf(stderr, "kalto_zip() failed: %d\n", retval);
    note_left_out(report);
    if (retval) {
        explain_zip(retval, files.size(), report);
        return STEP_FAILED;
    }
    if (int err = sync_file(ZIP_TEMP_FILE)) {
        fprintf(stderr, "wrapper: the output archive could not be written to disk: %s\n",
                strerror(err));
        unlink(ZIP_TEMP_FILE);
        return STEP_FAILED;
    }
    retval = kalto_rename(ZIP_TEMP_FILE, zip_filename.c_str());
    if (retval) {
        int err = errno;
        fprintf(stderr, "failed to rename temp.zip: %d\n", retval);
        explain_rename(err);
        return STEP_FAILED;
    }
    return 0;
}

}  // namespace wrapper
