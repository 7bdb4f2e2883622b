// The archive steps of the job: input unzip, initial file list, output zip.

#include "wrapper/zip_steps.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "api/kalto_api.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "regexp/regexp.h"
#include "wrapper/globals.h"
#include "wrapper/messages.h"
#include "zip/kalto_zip.h"

namespace wrapper {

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
// with missing data.
void sync_file(const char* path) {
    FdGuard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0) fsync(fd.get());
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
                           : "refused";
    fprintf(stderr, "wrapper: input archive %s: member \"%s\" %s: %s\n", where.c_str(),
            value_start(report.culprit).c_str(), verb, report.reason.c_str());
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

bool in_vector(const std::string& name, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        if (n == name) return true;
    }
    return false;
}

int do_unzip_inputs() {
    for (const std::string& name : unzip_filenames) {
        if (!kalto_file_exists(name.c_str())) continue;
        // No target directory: members land in the slot with their stored
        // paths; the archive interface refuses any that would land outside.
        ZipReport report;
        int retval = kalto_zip(KALTO_ZIP_UNPACK, name, nullptr, report);
        if (retval) {
            fprintf(stderr, "kalto_unzip() error: %d\n", retval);
            explain_unzip(name, retval, report);
            return STEP_FAILED;
        }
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
        FilePtr f(kalto_fopen(INITIAL_FILE_LIST_TEMP, "w"));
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
    FilePtr f(kalto_fopen(INITIAL_FILE_LIST, "r"));
    if (!f) return;
    char buf[NAME_BUF_LEN];
    while (fgets(buf, sizeof buf, f.get())) {
        strip_whitespace(buf);
        names.emplace_back(buf);
    }
}

void get_zip_inputs(std::vector<std::string>& files) {
    std::vector<std::string> initial;
    read_initial_file_list(initial);
    std::vector<std::string> names;
    scan_slot(names);
    for (const std::string& name : names) {
        if (in_vector(name, initial)) continue;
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
    ZipReport report;
    int retval = kalto_zip(KALTO_ZIP_PACK, ZIP_TEMP_FILE, &files, report);
    if (retval) fprintf(stderr, "kalto_zip() failed: %d\n", retval);
    note_left_out(report);
    if (retval) {
        explain_zip(retval, files.size(), report);
        return STEP_FAILED;
    }
    sync_file(ZIP_TEMP_FILE);
    retval = kalto_rename(ZIP_TEMP_FILE, zip_filename.c_str());
    if (retval) {
        fprintf(stderr, "failed to rename temp.zip: %d\n", retval);
        return STEP_FAILED;
    }
    return 0;
}

}  // namespace wrapper
