/*
 * Sets up the directory a job runs in (the slot) and a project directory with copies of the job's
 * files, and writes the init data the application reads. prepare_slot comes first: it checks the
 * job directory, picks or creates the two directories, compares the job files with the digests an
 * earlier run recorded, then copies and links them. What it decided goes into SlotLayout, which
 * write_slot_init_data then turns into the init data file. Between runs the state lives in the
 * slot itself: readable init data marks it as laid out, the layout record holds the digests, and
 * the finish marker tells a finished run from an unfinished one.
 */
#include "tools/client/slot_layout.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "api/app_ipc.h"
#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/util.h"
#include "lib/xml_util.h"
#include "tools/client/client_files.h"

namespace client {

namespace {

// The first line of a link file is read into 512 bytes; the tags take 23 of
// them. A longer (escaped) path would be cut into a different one.
constexpr size_t MAX_LINK_PATH = 480;

// The project's directory name: the job directory's own name, with anything
// but letters, digits, ".", "_" and "-" turned into "_".
std::string job_name_of(const std::string& abs_job_dir) {
    // Trailing slashes go first, or the part after the last slash would be empty: "/home/u/my
    // job/" becomes "/home/u/my job", then "my job", then "my_job". A lone "/" is kept by the loop
    // and ends as an empty name.
    std::string base = abs_job_dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    std::string name;
    for (char c : base) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        // This works byte by byte, so a letter that takes two bytes in UTF-8 becomes two
        // underscores.
        name += ok ? c : '_';
    }
    // The name becomes a directory under "projects/", where "." or ".." would point at another
    // directory and an empty name at "projects/" itself.
    if (name.empty() || name == "." || name == "..") name = "job";
    return name;
}

// mkdir -p with mode 0770 for every directory it creates.
int make_dirs(const std::string& path) {
    if (path.empty()) return ERR_MKDIR;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Starting one past the last slash skips the root of an absolute path. "/a/b" gives the
        // prefixes "/a" and "/a/b", and the last one is reached when no slash is left and substr
        // takes the whole string.
        size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        if (mkdir(partial.c_str(), 0770) != 0 && errno != EEXIST) return ERR_MKDIR;
    }
    // EEXIST is also what mkdir reports when a plain file has the name, so the last component is
    // checked to be a directory. A link to a directory is accepted.
    return is_dir_follow_symlinks(path.c_str()) ? 0 : ERR_MKDIR;
}

// Returns the new directory's path, or "" with errno left by mkdtemp for the caller's message. An
// empty TMPDIR counts as unset. With the prefix "kalto_client" the result looks like
// "/tmp/kalto_client.a1B2c3", a form made_data_dir_of depends on.
std::string make_temp_dir(const char* prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

// The record a slot keeps of what it was laid out from, beside its init data.
constexpr const char* LAYOUT_RECORD_FILE = "kalto_client_layout.txt";

// A name in the record: "%", CR and LF are written as %25, %0D and %0A so
// that every name, however odd, stays on its line.
std::string encode_name(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '%') {
            // The percent sign has to be escaped as well, or a file really named "a%0A" would be
            // read back with a line feed in it.
            out += "%25";
        } else if (c == '\n') {
            out += "%0A";
        } else if (c == '\r') {
            out += "%0D";
        } else {
            out += c;
        }
    }
    return out;
}

// Undoes encode_name in one pass. A decoded "%" is not looked at again, so "a%250A" gives "a%0A"
// and not a line feed. A "%" without one of the three known codes after it is kept as it stands.
std::string decode_name(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            std::string code = text.substr(i + 1, 2);
            if (code == "25" || code == "0A" || code == "0D") {
                out += code == "25" ? '%' : code == "0A" ? '\n' : '\r';
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A 64-bit FNV-1a digest of a file's bytes, or of a link's target, as 16
// hex digits; "unreadable" when neither can be read.
std::string digest_of(const std::string& path) {
    // Digests are stored in the slot and compared as text by later runs. Changing the constants,
    // the mixing or the hex format would make the files of existing slots look changed.
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h ^= static_cast<unsigned char>(p[i]);
            h *= 1099511628211ULL;
        }
    };
    struct stat st;
    // lstat looks at a link itself, so a link is judged by where it points and not by the contents
    // of the file there.
    if (lstat(path.c_str(), &st) != 0) return "unreadable";
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0) return "unreadable";
        // The prefix keeps a link to "x" from having the same digest as a plain file that holds
        // just "x".
        mix("link:", 5);
        mix(target, static_cast<size_t>(n));
    } else {
        FilePtr f(kalto_fopen(path.c_str(), "rb"));
        if (!f) return "unreadable";
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) mix(buf, n);
        // fread returns 0 both at the end and on an error. Without this check a file that failed
        // halfway would get the digest of its first part.
        if (ferror(f.get())) return "unreadable";
    }
    char hex[17];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

// Every job file the slot is laid out from, by its path in the job
// directory, with its digest: the plain files at the top and everything in
// the subdirectories that are copied into the project.
std::map<std::string, std::string> job_digests(const std::string& job_dir,
                                               const std::vector<std::string>& names,
                                               const std::vector<std::string>& subdirs) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const std::string& name : names) out[name] = digest_of(join_path(job_dir, name));
    for (const std::string& dir : subdirs) {
        std::error_code ec;
        fs::recursive_directory_iterator it(fs::path(job_dir) / dir, ec), end;
        // An error ends the walk of this subdirectory but keeps the entries found so far, and the
        // next subdirectory starts with a fresh error code.
        for (; !ec && it != end; it.increment(ec)) {
            // Directories have no digest of their own, since the iterator goes on to what they
            // hold. is_directory follows links, hence the second test: a link to a directory is
            // not descended into and gets a digest as a link.
            if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
            std::string rel = fs::relative(it->path(), job_dir, ec).string();
            if (!ec) out[rel] = digest_of(it->path().string());
        }
    }
    return out;
}

// The contents of the layout record. `present` tells a slot without a record from one whose record
// lists no files: changed_job_files falls back to job.xml for the first and reports every current
// file as new for the second.
struct LayoutRecord {
    bool present = false;
    std::string made_data_dir;  // a temporary data directory the client made for the project
    std::map<std::string, std::string> digests;
};

// Reads lines of the form "made DIR" and "file DIGEST NAME" and skips others. If the record can't
// be read, the result is empty with `present` false, which is not treated as an error.
LayoutRecord read_layout_record(const std::string& slot_dir) {
    LayoutRecord rec;
    std::string text;
    if (!read_small_file(join_path(slot_dir, LAYOUT_RECORD_FILE), text, 1 << 24)) return rec;
    rec.present = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.compare(0, 5, "made ") == 0) {
            rec.made_data_dir = decode_name(line.substr(5));
        } else if (line.compare(0, 5, "file ") == 0) {
            // A digest holds no space, so the first space after "file " ends it and the rest of
            // the line is the name. "file DIGEST my data.txt" therefore gives the name "my
            // data.txt".
            size_t space = line.find(' ', 5);
            if (space == std::string::npos) continue;
            rec.digests[decode_name(line.substr(space + 1))] = line.substr(5, space - 5);
        }
    }
    return rec;
}

// Writes the form read_layout_record expects; the two must change together. The digest stands
// before the name because names may contain spaces. The "made" line is left out when the client
// made no project directory for this slot.
int write_layout_record(const std::string& slot_dir, const LayoutRecord& rec, std::string& error) {
    std::string text;
    if (!rec.made_data_dir.empty()) text += "made " + encode_name(rec.made_data_dir) + "\n";
    for (const auto& [name, digest] : rec.digests) {
        text += "file " + digest + " " + encode_name(name) + "\n";
    }
    std::string path = join_path(slot_dir, LAYOUT_RECORD_FILE);
    int rc = write_file_safely(path, text);
    if (rc != 0) error = "can't write " + path + ": " + kaltoerror(rc);
    return rc;
}

// The job files added, removed or changed since the slot was laid out.
// A slot laid out before it kept a record is judged by job.xml alone.
std::vector<std::string> changed_job_files(const LayoutRecord& rec,
                                           const std::map<std::string, std::string>& now,
                                           const std::string& job_xml,
                                           const std::string& project_dir) {
    std::vector<std::string> changed;
    if (!rec.present) {
        std::string now_text, then_text;
        // With no project directory to compare with, or an unreadable job.xml, nothing is reported
        // as changed and the run may go on.
        if (project_dir.empty() || !read_small_file(job_xml, now_text, 1 << 22)) return changed;
        std::string copy = join_path(project_dir, "job.xml");
        if (!read_small_file(copy, then_text, 1 << 22) || then_text != now_text) {
            changed.push_back("job.xml");
        }
        return changed;
    }
    // With a record of a=1, b=2, d=5 and current digests a=1, b=3, c=4, the result is "b", "c" and
    // "d (removed)". A file that was "unreadable" both times counts as unchanged.
    for (const auto& [name, digest] : now) {
        auto it = rec.digests.find(name);
        if (it == rec.digests.end() || it->second != digest) changed.push_back(name);
    }
    for (const auto& [name, digest] : rec.digests) {
        if (!now.count(name)) changed.push_back(name + " (removed)");
    }
    return changed;
}

// "DIR/a has changed" or "DIR/a, DIR/b have changed" (a long list is cut).
std::string changed_files_text(const std::string& job_dir, const std::vector<std::string>& names) {
    std::string out;
    // With 12 names the text lists ten paths and ends in " and 2 more have changed".
    size_t shown = std::min<size_t>(names.size(), 10);
    for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + join_path(job_dir, names[i]);
    if (names.size() > shown) out += " and " + std::to_string(names.size() - shown) + " more";
    return out + (names.size() == 1 ? " has changed" : " have changed");
}

// A slot holding an earlier run: when the job files have changed since, a
// finished job would only repeat the old run, so it is refused unless
// --fresh; an unfinished one goes on, with a note naming them.
int check_changed_job_files(SlotLayout& layout, const std::string& job_dir,
                            const std::vector<std::string>& changed, bool reused,
                            std::string& error) {
    if (changed.empty()) return 0;
    std::string what = changed_files_text(job_dir, changed);
    // The application's finish marker in the slot decides between refusing and going on. A
    // finished slot whose job files are unchanged has already passed the test above and is not
    // refused here.
    if (is_file(join_path(layout.slot_dir, "kalto_finish_called").c_str())) {
        error = "the slot " + layout.slot_dir + " holds a finished run, and " + what +
                " since; give --fresh to run the job there again from the beginning";
        return ERR_INVALID_PARAM;
    }
    // `reused` must match what lay_out_slot does next: true when it keeps the earlier copies,
    // false when it goes on to copy the job files again.
    layout.notes.push_back(
        what + " since the slot was laid out; " +
        (reused ? "this run goes on with the slot's copy (--fresh starts again with the new one)"
                : "this run goes on in the slot with the new files (--fresh starts again)"));
    return 0;
}

// The temporary data directory "TMP/kalto_client.XXXXXX" a project
// directory "…/projects/NAME" was made in, or "" when it is not one.
std::string made_data_dir_of(const std::string& project_dir) {
    // Goes by the text of the path alone and looks at nothing on disk.
    // "/tmp/kalto_client.a1B2c3/projects/job" loses two components, and what is left has a last
    // component that starts with "kalto_client.", so it is returned. "/projects/job" runs out of
    // components and gives "".
    std::string p = project_dir;
    for (int i = 0; i < 2; ++i) {
        size_t slash = p.rfind('/');
        if (slash == std::string::npos || slash == 0) return "";
        p.resize(slash);
    }
    size_t slash = p.rfind('/');
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (base.compare(0, 13, "kalto_client.") != 0) return "";
    return p;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Copies one job file to `dst`, replacing whatever is there without writing
// through a link.
int copy_job_file(const std::string& src, const std::string& dst) {
    struct stat st;
    // lstat finds a link at `dst` even when its target is gone, and unlink then removes the link
    // and leaves the target alone. A directory there is refused rather than removed.
    if (lstat(dst.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ERR_FOPEN;
        if (unlink(dst.c_str()) != 0) return ERR_UNLINK;
    }
    return kalto_copy(src.c_str(), dst.c_str());
}

// A slot laid out by an earlier run: its init data names a project
// directory that still exists.
bool read_earlier_layout(const std::string& slot_dir, std::string& project_dir,
                         double& wu_cpu_time) {
    std::string path = join_path(slot_dir, INIT_DATA_FILE);
    if (!is_file(path.c_str())) return false;
    FilePtr f(kalto_fopen(path.c_str(), "r"));
    if (!f) return false;
    APP_INIT_DATA aid;
    aid.clear();
    if (parse_init_data_file(f.get(), aid) != 0) return false;
    // A project directory in the temporary folder may have been removed since the last run. The
    // slot then counts as not laid out, and lay_out_slot copies the files again. The two output
    // arguments are set only when the result is true.
    if (!aid.project_dir[0] || !is_dir(aid.project_dir)) return false;
    project_dir = aid.project_dir;
    wu_cpu_time = aid.wu_cpu_time;
    return true;
}

// Empties a slot laid out by an earlier run (its init data still reads).
// Anything else is left alone: --fresh must never wipe a directory the
// client did not make a slot of.
int empty_earlier_slot(const std::string& slot_dir, std::string& error) {
    std::string path = join_path(slot_dir, INIT_DATA_FILE);
    FilePtr f(kalto_fopen(path.c_str(), "r"));
    // Returning 0 does not mean the slot was emptied: a directory without readable init data gives
    // 0 too. lay_out_slot therefore looks for the layout record afterwards before it removes more.
    if (!f) return 0;
    APP_INIT_DATA aid;
    aid.clear();
    if (parse_init_data_file(f.get(), aid) != 0) return 0;
    f.reset();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(slot_dir, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
        if (ec) {
            error = "can't empty slot " + slot_dir + ": " + ec.message();
            return ERR_UNLINK;
        }
    }
    // When the directory can't be opened, the loop above runs zero times and the error shows up
    // only here.
    if (ec) {
        error = "can't read slot " + slot_dir + ": " + ec.message();
        return ERR_OPENDIR;
    }
    return 0;
}

// Copies the subdirectory `name` of the job directory, with all it holds,
// into the project directory. Links inside are copied as links.
int copy_job_subdir(const std::string& job_dir, const std::string& project_dir,
                    const std::string& name, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dst = fs::path(project_dir) / name;
    // A copy from an earlier run is replaced whole: copying over it fails
    // on links and would keep files the job directory no longer has.
    fs::remove_all(dst, ec);
    // One error code runs through all three steps, and each step is taken only if the one before
    // worked, so the message below names the first failure.
    if (!ec) fs::create_directories(dst, ec);
    if (!ec) {
        // As `dst` already exists, the contents of the source directory go straight into it and
        // not into a second level of the same name.
        fs::copy(fs::path(job_dir) / name, dst,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                     fs::copy_options::overwrite_existing,
                 ec);
    }
    if (ec) {
        error = "can't copy directory " + join_path(job_dir, name) + " into " + project_dir + ": " +
                ec.message();
        return ERR_WRITE;
    }
    return 0;
}

// The user's login name without the name service (which a fully static
// program cannot load): the entry of /etc/passwd for our uid, else $USER
// or $LOGNAME.
std::string login_name() {
    std::string passwd;
    std::string uid = std::to_string(getuid());
    if (read_small_file("/etc/passwd", passwd, 1 << 22)) {
        size_t pos = 0;
        while (pos < passwd.size()) {
            size_t end = passwd.find('\n', pos);
            if (end == std::string::npos) end = passwd.size();
            std::string line = passwd.substr(pos, end - pos);
            pos = end + 1;
            // name:password:uid:...
            size_t c1 = line.find(':');
            size_t c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
            size_t c3 = c2 == std::string::npos ? c2 : line.find(':', c2 + 1);
            // Skips lines with fewer than three colons or an empty name. In "user:x:1000:1000:"
            // the colons sit at 4, 6 and 11, so characters 7 to 10 are compared. The whole field
            // must match, which keeps uid 100 from matching 1000.
            if (c3 == std::string::npos || c1 == 0) continue;
            if (line.compare(c2 + 1, c3 - c2 - 1, uid) == 0) return line.substr(0, c1);
        }
    }
    for (const char* var : {"USER", "LOGNAME"}) {
        const char* v = getenv(var);
        if (v && *v) return v;
    }
    return "";
}

// Fills a fixed char field of the init data. Text that is too long is cut to size - 1 characters
// and is still terminated, so a caller that can't accept a cut value, such as a path, has to check
// the length first.
void copy_text(char* dst, size_t size, const std::string& src) {
    snprintf(dst, size, "%s", src.c_str());
}

// Value after "key<spaces>:" on a /proc/cpuinfo line, or false.
bool cpuinfo_value(const std::string& line, const char* key, std::string& value) {
    size_t klen = strlen(key);
    if (line.compare(0, klen, key) != 0) return false;
    size_t colon = line.find(':', klen);
    if (colon == std::string::npos) return false;
    // Only blanks may stand between key and colon, so the key "model" does not match the line
    // "model name : X". For "flags", the line "flags : fpu vme" gives "fpu vme". A line with
    // nothing after the colon is a match with an empty value.
    for (size_t i = klen; i < colon; ++i) {
        if (line[i] != ' ' && line[i] != '\t') return false;
    }
    size_t start = line.find_first_not_of(" \t", colon + 1);
    value = start == std::string::npos ? "" : line.substr(start);
    return true;
}

// A "Key:   N kB" figure of /proc/meminfo in bytes, or -1.
double meminfo_bytes(const std::string& meminfo, const char* key) {
    size_t pos = meminfo.find(key);
    if (pos == std::string::npos) return -1;
    const char* p = meminfo.c_str() + pos + strlen(key);
    char* end = nullptr;
    double kb = strtod(p, &end);
    // No number after the key gives -1, which keeps a missing figure apart from a true 0, such as
    // a host without swap. "MemTotal:  16384 kB" gives 16384 * 1024 = 16777216.
    if (end == p || kb < 0) return -1;
    return kb * 1024;
}

}  // namespace

// lay_out_slot gives each top-level job file an entry of the same name in the slot. A job file
// with one of these names would take the place of the slot's own state: one called
// "kalto_finish_called" would make the slot look finished.
bool is_reserved_slot_name(const std::string& name) {
    static const char* const reserved[] = {
        INIT_DATA_FILE,         MMAPPED_FILE_NAME, "kalto_lockfile",   "kalto_finish_called",
        "kalto_temporary_exit", APP_STDOUT_FILE,   LAYOUT_RECORD_FILE,
    };
    for (const char* r : reserved) {
        if (name == r) return true;
    }
    return name.compare(0, 10, "kalto_ufr_") == 0 || name.compare(0, 10, "kalto_ufs_") == 0;
}

// Picks out of job.xml what the client itself needs, in one pass that remembers which element it
// is inside. `out` is reset first, so after a failed open it is empty. Elements that are absent
// leave their fields at the defaults and are no error.
int read_job_archives(const std::string& path, JobArchives& out) {
    out = JobArchives();
    FilePtr f(kalto_fopen(path.c_str(), "r"));
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    enum { NONE, UNZIP, ZIP, TASK } where = NONE;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("task")) {
            where = TASK;
            // Each task element adds an entry, so `tasks` keeps the order of job.xml, and the tags
            // that follow fill the newest entry until "/task".
            out.tasks.emplace_back();
        } else if (xp.match_tag("/task")) {
            where = NONE;
        } else if (where == TASK) {
            bool flag = false;
            std::string app;
            if (xp.parse_string("application", app)) {
                out.tasks.back().application = app;
            } else if (xp.parse_string("stdout_filename", app)) {
                out.tasks.back().stdout_filename = app;
            } else if (xp.parse_string("stderr_filename", app)) {
                out.tasks.back().stderr_filename = app;
            } else if (xp.parse_bool("daemon", flag)) {
                out.tasks.back().daemon = flag;
            }
        } else if (xp.match_tag("unzip_input")) {
            where = UNZIP;
        } else if (xp.match_tag("zip_output")) {
            where = ZIP;
        } else if (xp.match_tag("/unzip_input") || xp.match_tag("/zip_output")) {
            where = NONE;
        } else if (where != NONE) {
            std::string name;
            if (xp.parse_string("zipfilename", name)) {
                // The inputs to unpack add up in a list, while a later output name replaces an
                // earlier one.
                if (where == UNZIP) {
                    out.unzip_inputs.push_back(name);
                } else {
                    out.zip_output = name;
                }
            }
        }
    }
    return 0;
}

// Can be called on its own before anything is created, as it only looks. Links are followed, so
// the job directory or its job.xml may be a link. The messages show the path as the user gave it.
int check_job_dir(const std::string& job_dir, bool need_job_xml, std::string& error) {
    std::string abs = absolute_path(job_dir);
    if (abs.empty() || !is_dir_follow_symlinks(abs.c_str())) {
        error = "job directory " + job_dir + " does not exist or is not a directory";
        return ERR_OPENDIR;
    }
    if (need_job_xml && !is_file_follow_symlinks(join_path(abs, "job.xml").c_str())) {
        error = "no job.xml in " + job_dir;
        return ERR_FILE_MISSING;
    }
    return 0;
}

namespace {

// Does the work of prepare_slot. The checks that can refuse the run against an existing slot come
// before job files are copied. On a failure it returns at once and leaves temporary directories in
// place, named in `data_dir` or `made_dir` so that prepare_slot can remove them.
int lay_out_slot(const ClientOptions& opt, bool need_job_xml, SlotLayout& layout,
                 std::string& error) {
    int rc = check_job_dir(opt.job_dir, need_job_xml, error);
    if (rc != 0) return rc;
    std::string job_dir = absolute_path(opt.job_dir);
    std::string job_xml = join_path(job_dir, "job.xml");
    layout.job_name = job_name_of(job_dir);
    if (is_file_follow_symlinks(job_xml.c_str())) read_job_archives(job_xml, layout.archives);

    std::vector<std::string> files, others;
    if (!list_directory(job_dir, files, &others)) {
        error = "can't read job directory " + opt.job_dir;
        return ERR_OPENDIR;
    }
    std::vector<std::string> subdirs;
    for (const std::string& o : others) {
        if (is_dir_follow_symlinks(join_path(job_dir, o).c_str())) {
            subdirs.push_back(o);
        } else {
            layout.notes.push_back("left out " + o + " (not a plain file)");
        }
    }
    std::vector<std::string> names;
    for (const std::string& f : files) {
        if (is_reserved_slot_name(f)) {
            layout.notes.push_back("left out " + f + " (a name the slot uses itself)");
        } else {
            names.push_back(f);
        }
    }

    // Where the slot and the project directory go.
    std::string slot_dir = opt.slot_dir, project_dir = opt.project_dir;
    // Without a slot from the user, one temporary directory holds both:
    // "/tmp/kalto_client.a1B2c3/slots/0" and, unless a project directory was given,
    // "/tmp/kalto_client.a1B2c3/projects/my_job".
    if (slot_dir.empty()) {
        layout.data_dir = make_temp_dir("kalto_client");
        if (layout.data_dir.empty()) {
            error = std::string("can't create a data directory: ") + strerror(errno);
            return ERR_MKDIR;
        }
        slot_dir = join_path(layout.data_dir, "slots/0");
        if (project_dir.empty()) {
            project_dir = join_path(layout.data_dir, "projects/" + layout.job_name);
        }
    }
    if (make_dirs(slot_dir) != 0) {
        error = "can't create slot directory " + slot_dir + ": " + strerror(errno);
        return ERR_MKDIR;
    }
    layout.slot_dir = absolute_path(slot_dir);
    if (layout.slot_dir.empty()) {
        error = "can't resolve slot directory " + slot_dir;
        return ERR_MKDIR;
    }
    if (layout.slot_dir == job_dir) {
        // Link files would replace the job's own files.
        error = "the slot must not be the job directory";
        return ERR_INVALID_PARAM;
    }
    // Has to be read before --fresh empties the slot, since the record is in there and names the
    // project directory to remove with it.
    LayoutRecord earlier = read_layout_record(layout.slot_dir);
    if (opt.fresh) {
        // The project directory an earlier run made for this slot in the
        // temporary folder goes with the slot.
        std::string made = earlier.made_data_dir;
        rc = empty_earlier_slot(layout.slot_dir, error);
        if (rc != 0) return rc;
        // Two conditions guard this removal. The recorded path must itself end in a
        // "kalto_client." directory; "projects/x" is added just so made_data_dir_of has two
        // components to strip, and a record saying "made /home/u" gives "" and removes nothing.
        // The record must also be gone, which shows that the slot really was emptied.
        if (!made.empty() && made == made_data_dir_of(join_path(made, "projects/x")) &&
            !is_file(join_path(layout.slot_dir, LAYOUT_RECORD_FILE).c_str())) {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        }
        earlier = LayoutRecord();
    }
    // Taken before the copying starts. A job file edited in between then differs from its recorded
    // digest on the next run instead of passing as unchanged.
    std::map<std::string, std::string> digests = job_digests(job_dir, names, subdirs);
    std::string earlier_project;
    bool laid_out_before =
        read_earlier_layout(layout.slot_dir, earlier_project, layout.previous_wu_cpu_time);
    // The slot can be used as it is. Nothing is copied and the record is not rewritten, so later
    // runs still compare with the files the slot was made from. A project directory given by the
    // user skips this branch and has the files copied again.
    if (project_dir.empty() && laid_out_before) {
        layout.project_dir = earlier_project;
        layout.reused = true;
        layout.linked = names;
        return check_changed_job_files(
            layout, job_dir, changed_job_files(earlier, digests, job_xml, layout.project_dir), true,
            error);
    }
    if (is_file(join_path(layout.slot_dir, INIT_DATA_FILE).c_str())) {
        // Laid out again, but the slot's run state (its finish marker,
        // checkpoint) stays.
        rc = check_changed_job_files(
            layout, job_dir,
            changed_job_files(earlier, digests, job_xml, laid_out_before ? earlier_project : ""),
            false, error);
        if (rc != 0) return rc;
    }
    LayoutRecord record;
    record.present = true;
    record.digests = digests;
    if (project_dir.empty()) {
        std::string data = make_temp_dir("kalto_client");
        if (data.empty()) {
            error = std::string("can't create a project directory: ") + strerror(errno);
            return ERR_MKDIR;
        }
        project_dir = join_path(data, "projects/" + layout.job_name);
        // Stored twice for two purposes: in the record so that a later --fresh can remove the
        // directory, and in `made_dir` so that prepare_slot can remove it if this layout fails.
        record.made_data_dir = data;
        layout.made_dir = data;
    } else {
        // Still the slot's to remove with --fresh.
        record.made_data_dir = earlier.made_data_dir;
    }
    if (make_dirs(project_dir) != 0) {
        error = "can't create project directory " + project_dir + ": " + strerror(errno);
        return ERR_MKDIR;
    }
    layout.project_dir = absolute_path(project_dir);
    if (layout.project_dir == layout.slot_dir || layout.project_dir == job_dir) {
        // Copying a file onto itself would first remove it.
        error = "the project directory must differ from the slot and the job directory";
        return ERR_INVALID_PARAM;
    }
    // The path goes into a fixed field of APP_INIT_DATA, where copy_text would silently cut a
    // longer one into a different path. The comparison is >= because the field also holds the
    // terminator.
    if (layout.project_dir.size() >= sizeof(APP_INIT_DATA::project_dir)) {
        error = "project directory path " + layout.project_dir + " is too long (over 255)";
        return ERR_BUFFER_OVERFLOW;
    }

    for (const std::string& dir : subdirs) {
        rc = copy_job_subdir(job_dir, layout.project_dir, dir, error);
        if (rc != 0) return rc;
        layout.copied_dirs.push_back(dir);
        layout.notes.push_back("copied directory " + dir +
                               " into the project directory (no logical name)");
    }
    // Each file is copied into the project directory, and the slot gets a small link file of the
    // same name. For "in.dat" the slot's file holds "<soft_link>PROJECT/in.dat</soft_link>", with
    // PROJECT the absolute project path.
    for (const std::string& name : names) {
        std::string src = join_path(job_dir, name);
        std::string in_project = join_path(layout.project_dir, name);
        std::string in_slot = join_path(layout.slot_dir, name);
        if (in_project.size() >= KALTO_PATH_MAX || in_slot.size() >= KALTO_PATH_MAX) {
            error = "path of job file " + name + " is too long";
            return ERR_BUFFER_OVERFLOW;
        }
        rc = copy_job_file(src, in_project);
        if (rc != 0) {
            error = "can't copy " + src + " to " + in_project + ": " + kaltoerror(rc);
            return rc;
        }
        if (contains(layout.archives.unzip_inputs, name)) {
            // The job runner unpacks these by their plain names, without
            // resolving links, so the slot needs the archive itself.
            rc = copy_job_file(src, in_slot);
            if (rc != 0) {
                error = "can't copy " + src + " into the slot: " + kaltoerror(rc);
                return rc;
            }
            layout.copied.push_back(name);
            continue;
        }
        char escaped[2048];
        xml_escape(in_project.c_str(), escaped, sizeof escaped);
        // The escaped length counts, since that is what stands in the link file. A path of 470
        // characters with three "&" grows by 4 for each "&amp;", to 482, and is refused.
        if (strlen(escaped) > MAX_LINK_PATH) {
            error = "path " + in_project + " is too long for a link file";
            return ERR_BUFFER_OVERFLOW;
        }
        rc = write_file_safely(in_slot, std::string("<soft_link>") + escaped + "</soft_link>\n");
        if (rc != 0) {
            error = "can't write link file " + in_slot + ": " + kaltoerror(rc);
            return rc;
        }
        layout.linked.push_back(name);
    }
    // Comes last, so that a copy failing above does not leave a record claiming the new digests.
    return write_layout_record(layout.slot_dir, record, error);
}

}  // namespace

// On success `layout` describes a slot whose files are in place but whose init data
// write_slot_init_data has yet to write. On failure it may name directories that are already
// removed and must not be used.
int prepare_slot(const ClientOptions& opt, bool need_job_xml, SlotLayout& layout,
                 std::string& error) {
    layout = SlotLayout();
    int rc = lay_out_slot(opt, need_job_xml, layout, error);
    if (rc != 0) {
        // A run that could not be set up leaves nothing in the temporary folder.
        std::error_code ec;
        // Only directories this call made in the temporary folder are removed. A slot or project
        // directory the user named stays, along with whatever was already copied into it. The
        // removal's own error is dropped so that the first one is reported.
        if (!layout.data_dir.empty()) std::filesystem::remove_all(layout.data_dir, ec);
        if (!layout.made_dir.empty()) std::filesystem::remove_all(layout.made_dir, ec);
    }
    return rc;
}

// Each figure comes from its own source, and one that can't be read leaves its field as it was.
// `host` should therefore hold defaults on entry, as it does after the clear() in build_init_data.
void fill_host_info(HOST_INFO& host, const std::string& disk_path) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) host.p_ncpus = static_cast<int>(n);

    std::string cpuinfo;
    if (read_small_file("/proc/cpuinfo", cpuinfo, 1 << 20)) {
        size_t pos = 0;
        bool vendor = false, model = false, features = false;
        // /proc/cpuinfo repeats its block for each processor. The first value of each kind is
        // taken, and the loop stops once all three are found. The second name in each pair is the
        // one ARM kernels print.
        while (pos < cpuinfo.size() && !(vendor && model && features)) {
            size_t end = cpuinfo.find('\n', pos);
            if (end == std::string::npos) end = cpuinfo.size();
            std::string line = cpuinfo.substr(pos, end - pos), v;
            pos = end + 1;
            if (!vendor && (cpuinfo_value(line, "vendor_id", v) ||
                            cpuinfo_value(line, "CPU implementer", v))) {
                copy_text(host.p_vendor, sizeof host.p_vendor, v);
                vendor = true;
            } else if (!model &&
                       (cpuinfo_value(line, "model name", v) || cpuinfo_value(line, "Model", v))) {
                copy_text(host.p_model, sizeof host.p_model, v);
                model = true;
            } else if (!features &&
                       (cpuinfo_value(line, "flags", v) || cpuinfo_value(line, "Features", v))) {
                copy_text(host.p_features, sizeof host.p_features, v);
                features = true;
            }
        }
    }

    std::string meminfo;
    if (read_small_file("/proc/meminfo", meminfo)) {
        double mem = meminfo_bytes(meminfo, "MemTotal:");
        double swap = meminfo_bytes(meminfo, "SwapTotal:");
        if (mem > 0) host.m_nbytes = mem;
        // Zero is a valid amount of swap, unlike zero memory above, so only the -1 for "not found"
        // is left out.
        if (swap >= 0) host.m_swap = swap;
    }

    double total = 0, free_bytes = 0;
    std::vector<char> path(disk_path.begin(), disk_path.end());
    path.push_back('\0');
    get_filesystem_info(total, free_bytes, path.data());
    if (total > 0) {
        host.d_total = total;
        host.d_free = free_bytes;
    }

    struct utsname u;
    if (uname(&u) == 0) {
        copy_text(host.os_name, sizeof host.os_name, u.sysname);
        copy_text(host.os_version, sizeof host.os_version, u.release);
    }
    char hostname[256] = {0};
    // gethostname need not terminate a name it had to cut. The buffer starts zeroed and its last
    // byte is held back, so the text ends in any case.
    if (gethostname(hostname, sizeof hostname - 1) == 0) {
        copy_text(host.domain_name, sizeof host.domain_name, hostname);
    }
    time_t now = time(nullptr);
    struct tm lt;
    // The offset is in seconds east of UTC, with summer time included when it applies now: one
    // hour ahead gives 3600.
    if (localtime_r(&now, &lt)) host.timezone = static_cast<int>(lt.tm_gmtoff);
}

// Fills `aid` from scratch and writes nothing to disk. The CPU time of earlier runs is taken from
// the settings: layout.previous_wu_cpu_time is not read here, so a caller that continues a run has
// to pass it on.
void build_init_data(const SlotLayout& layout, const InitDataSettings& s, APP_INIT_DATA& aid) {
    aid.clear();
    // The runtime this client is built with.
    aid.major_version = 7;
    aid.minor_version = 1;
    aid.release = 0;
    copy_text(aid.app_name, sizeof aid.app_name, layout.job_name);
    copy_text(aid.project_dir, sizeof aid.project_dir, layout.project_dir);
    std::string kalto_dir = layout.data_dir;
    // For a slot the user named, its parent directory is used: "/data/run/slot" gives "/data/run".
    // A slot directly under the root, such as "/slot", keeps its own path, since cutting there
    // would leave an empty string.
    if (kalto_dir.empty()) {
        kalto_dir = layout.slot_dir;
        size_t slash = kalto_dir.rfind('/');
        if (slash != std::string::npos && slash > 0) kalto_dir.resize(slash);
    }
    copy_text(aid.kalto_dir, sizeof aid.kalto_dir, kalto_dir);
    copy_text(aid.wu_name, sizeof aid.wu_name, layout.job_name + "_wu");
    copy_text(aid.result_name, sizeof aid.result_name, layout.job_name + "_0");
    copy_text(aid.user_name, sizeof aid.user_name, login_name());
    aid.slot = 0;
    aid.client_pid = s.client_pid;
    aid.shm_key = s.shm_key;
    aid.checkpoint_period = s.checkpoint_period;
    aid.wu_cpu_time = s.wu_cpu_time;
    aid.fraction_done_start = s.fraction_done_start;
    aid.fraction_done_end = s.fraction_done_end;
    aid.ncpus = s.nthreads;
    aid.resource_share_fraction = 1;
    // Seven days from now, 604800 seconds, counted afresh each time the init data is built.
    aid.computation_deadline = dtime() + 7 * 86400.0;
    aid.gpu_device_num = -1;
    aid.gpu_opencl_dev_index = -1;
    fill_host_info(aid.host_info, layout.slot_dir);
}

// Needs a layout filled by a successful prepare_slot. The data is written to a ".new" file beside
// the final one and then renamed over it, so a reader finds the old file or the complete new one,
// not half of one.
int write_slot_init_data(const SlotLayout& layout, const InitDataSettings& settings,
                         std::string& error) {
    APP_INIT_DATA aid;
    build_init_data(layout, settings, aid);
    std::string final_path = join_path(layout.slot_dir, INIT_DATA_FILE);
    std::string temp_path = final_path + ".new";
    int rc = write_file_safely(temp_path, "");
    if (rc == 0) {
        FilePtr f(fopen(temp_path.c_str(), "w"));
        if (!f) {
            rc = ERR_FOPEN;
        } else {
            write_init_data_file(f.get(), aid);
            // Buffered data may fail to reach the disk only at the flush or the close, for example
            // when it is full, so both are checked before the rename. release() hands the file
            // over to fclose, which keeps FilePtr from closing it a second time.
            if (fflush(f.get()) != 0 || ferror(f.get())) rc = ERR_WRITE;
            if (fclose(f.release()) != 0) rc = ERR_WRITE;
        }
    }
    if (rc == 0 && rename(temp_path.c_str(), final_path.c_str()) != 0) rc = ERR_RENAME;
    if (rc != 0) {
        // The unfinished file is removed, and init data from an earlier run stays under the final
        // name.
        unlink(temp_path.c_str());
        error = "can't write " + final_path + ": " + kaltoerror(rc);
    }
    return rc;
}

}  // namespace client
