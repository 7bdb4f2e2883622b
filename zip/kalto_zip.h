// Archive interface: packs files into ZIP archives and unpacks them, lists
// the files of a directory whose names hold given fragments, and reads one
// archive member into memory.
//
// Archives are ordinary ZIP files: every member is compressed with Deflate,
// members of 4 GiB and more carry the ZIP64 extensions,
// archives of 65,535 members or more and of 4 GiB or more the ZIP64 end
// records,
// and each member keeps the Unix permission bits and the modification time of
// its file. Any common ZIP tool reads what kalto_zip writes, and kalto_zip
// reads what those tools write (members that are stored or deflated, without
// encryption).
//
// Unpacking never writes outside its target directory: an archive that holds
// a member with an absolute name, a ".." component, a symbolic link that
// leads out of the target, or a name that would be written through such a
// link is refused with KALTO_ZIP_ERR_UNSAFE_MEMBER. A link member is made
// when its target, taken from the link's own folder, stays inside: a
// relative target whose ".." components all come first and climb no higher
// than the target directory ("../lib/tool" beside "bin/"). A ".." after a
// name ("a/../b") is refused, since where it leads depends on whether "a"
// is itself a link.
//
// Packing compresses on as many threads of its own as the job may use
// (kalto_zip_set_threads, else the host's processors), all ended before it
// returns, and holds at most about 256 MiB of files taken ahead in memory,
// plus a few 4 MiB chunks per thread of a file too large to take whole.
//
// None of these functions prints anything. They keep no state between calls
// except g_ucSort, and are safe to call from several threads at once as long
// as the calls work on different files.
#ifndef KALTO_ZIP_KALTO_ZIP_H
#define KALTO_ZIP_KALTO_ZIP_H

#include <atomic>
#include <string>
#include <vector>

// Modes of kalto_zip. Every mode other than KALTO_ZIP_PACK unpacks.
constexpr int KALTO_ZIP_UNPACK = 0;
constexpr int KALTO_ZIP_PACK = 1;

// Results of kalto_zip besides 0 (success). All are positive, so they never
// collide with the negative codes of lib/error_numbers.h.
//
// The archive to unpack does not exist (nothing was created).
constexpr int KALTO_ZIP_ERR_NO_ARCHIVE = 2;
// The file is not a ZIP archive, is damaged (bad header, truncated data, CRC
// mismatch) or uses what this interface does not read (encryption, a
// compression method other than Deflate or none).
constexpr int KALTO_ZIP_ERR_BAD_ARCHIVE = 3;
// The archive holds a member that would land outside the target directory.
constexpr int KALTO_ZIP_ERR_UNSAFE_MEMBER = 4;
// The pack list names no regular file (it is empty, or everything on it
// was left out); no archive is written.
constexpr int KALTO_ZIP_ERR_NOTHING_TO_PACK = 5;
// Two listed files have the same bare name; no archive is written.
constexpr int KALTO_ZIP_ERR_DUPLICATE_NAME = 6;
// A listed file cannot be read (no permission, an I/O error); no archive
// is left.
constexpr int KALTO_ZIP_ERR_READ = 7;
// The archive, an extracted file or a directory cannot be created or
// written (disk full, permissions, a file where a directory must go).
constexpr int KALTO_ZIP_ERR_WRITE = 8;
// The archive name to pack into is null or empty; also a null name to
// unpack.
constexpr int KALTO_ZIP_ERR_ARGS = 9;
// Memory or threads ran out.
constexpr int KALTO_ZIP_ERR_RESOURCES = 10;
// The archive to unpack declares more bytes or members than the limits of
// the call allow (refused before anything is written), or its data
// inflates past them (stopped there, and what was written is removed).
constexpr int KALTO_ZIP_ERR_TOO_BIG = 11;

// Bounds of an unpack (kalto_unzip), and names it never writes.
struct UnpackLimits {
    // Bytes the files of the archive may hold, as declared and as
    // inflated.
    unsigned long long max_bytes = ~0ULL;
    // Members (files, links and directories) the archive may hold.
    unsigned long long max_members = ~0ULL;
    // How the limits came about, added in brackets to a refusal.
    std::string why;
    // A member whose first path component is one of these is not written
    // (and nothing below it); the report lists it.
    std::vector<std::string> reserved_names;
};

// What a kalto_zip call can tell beyond its result, in plain words for a
// person reading the job's log. The texts never hold control characters of
// their own; `culprit` and `left_out` paths are given as they came (from
// the caller's list or the archive) and may hold anything.
struct ZipReport {
    // A listed path that packing left out because it did not name a regular
    // file when it was packed, and why ("it is a directory").
    struct LeftOut {
        std::string path;
        std::string reason;
    };
    // Packing: every path left out, in list order (also on success).
    std::vector<LeftOut> left_out;
    // On failure: the member (unpacking, its stored name) or the listed path
    // (packing) the failure concerns, empty when it concerns the archive as
    // a whole; and why, as a clause ("its path is absolute, so it would land
    // outside the target directory"), empty when nothing more is known.
    std::string culprit;
    std::string reason;
    // Unpacking: what the directory declares (file bytes, members), once
    // it has been read; the stored names of the members not written for a
    // reserved name (the first 20) and how many there were in all.
    unsigned long long declared_bytes = 0;
    unsigned long long members = 0;
    std::vector<std::string> not_written;
    unsigned long long not_written_count = 0;
};

// Packs or unpacks.
//
// mode KALTO_ZIP_PACK: writes a new archive `zipfile` holding the regular
// files of `files` (paths relative to the working directory or absolute,
// symbolic links followed), in list order, each under its bare file name.
// An existing file named `zipfile` is deleted first, whatever the outcome.
// An entry that does not name a regular file when it is packed (a
// directory, a pipe or other special file, a symbolic link that leads
// nowhere, a file that no longer exists) is left out and the rest is
// packed; directories are not descended into. On any failure no archive is
// left.
//
// any other mode: extracts every member of `zipfile` with its stored path,
// creating directories and replacing existing files (an existing file is
// moved aside before its replacement is written, so hard and symbolic links
// to it are never written through). When `files` holds exactly one
// non-empty entry, that entry is the target directory (created when
// missing); otherwise the target is the working directory. Unix permission
// bits are restored without the set-user and set-group bits; modification
// times are restored. The whole directory of the archive is checked before
// anything is written, so an archive refused for a member's name, a link
// member's target, encryption, an unknown compression method, or members
// that share or overlap their data leaves the target untouched. Failures
// found while writing (a member that leads through an existing symbolic
// link out of the target, damaged data, a full disk) stop the unpack
// there and undo it: what it wrote is removed and the entries it replaced
// are put back, so the target is as it was. ZIP64 archives and archives of
// any number of members are read.
//
// `files` may be null (an empty list). Returns 0 or one of the
// KALTO_ZIP_ERR_ codes above; unpacking an empty archive name gives
// KALTO_ZIP_ERR_NO_ARCHIVE, packing into one KALTO_ZIP_ERR_ARGS.
int kalto_zip(int mode, std::string zipfile, const std::vector<std::string>* files);
// The same, telling in `report` (emptied first) what was left out and what
// went wrong.
int kalto_zip(int mode, std::string zipfile, const std::vector<std::string>* files,
              ZipReport& report);
// Unpacks `zipfile` into `target` ("" for the working directory) as
// kalto_zip does, within `limits`: an archive that declares more is refused
// with KALTO_ZIP_ERR_TOO_BIG before anything is written, and one whose data
// inflates past max_bytes is stopped there and undone.
int kalto_unzip(const std::string& zipfile, const std::string& target, const UnpackLimits& limits,
                ZipReport& report);
// The same with the one-entry list {file}: with an unpack mode `file` is
// the target directory.
int kalto_zip(int mode, std::string zipfile, std::string file);
// The same for plain character strings; a null `file` counts as "".
// A null `zipfile` gives KALTO_ZIP_ERR_ARGS.
int kalto_zip(int mode, const char* zipfile, const char* file);

// Sort requests of kalto_filelist (bits of g_ucSort).
constexpr unsigned char SORT_ASCENDING = 0x01;
constexpr unsigned char SORT_DESCENDING = 0x02;
constexpr unsigned char SORT_BY_TIME = 0x10;
constexpr unsigned char SORT_BY_NAME = 0x20;

// The sort request of the last kalto_filelist call; read by
// StringVectorSort.
extern std::atomic<unsigned char> g_ucSort;

// True when path `a` must come before path `b` under the request in
// g_ucSort:
//   SORT_BY_NAME with SORT_ASCENDING  - a is byte-wise before b;
//   SORT_BY_NAME with SORT_DESCENDING - a is byte-wise after b;
//   otherwise SORT_BY_TIME            - with SORT_ASCENDING a was modified
//                                       earlier (whole seconds, links
//                                       followed), else later;
//   none of these                     - false.
// A path whose status cannot be read counts as modified at time 0.
bool StringVectorSort(const std::string& a, const std::string& b);

// Appends to `list` the regular files (symbolic links and directories left
// out) of `directory` whose names hold the fragments of `pattern`, then
// sorts the whole list under `sort` (see StringVectorSort; entries already
// in the list are sorted too, and with no sort bit the order is kept).
//
// `pattern` is a list of fragments separated by "|": a name matches when the
// first fragment occurs in it and each further fragment occurs at or after
// one past the position where the previous one was found. "", "*" and "*.*"
// match every name. Names beginning with "." are never listed.
//
// Each result is `directory` followed by the name, with a separator put in
// between unless `directory` already ends in "/" or "\" (the separator is
// "\" when `directory` holds one, else "/"). An empty `directory` lists the
// working directory and gives bare names.
//
// `list` is emptied first when `clear` is true. `sort` is stored in
// g_ucSort. Returns false only when `list` is null; a directory that cannot
// be opened adds nothing.
bool kalto_filelist(std::string directory, std::string pattern, std::vector<std::string>* list,
                    unsigned char sort, bool clear);

// Extracts the member named `member` (exact, case-sensitive match of the
// stored name) of archive `zipfile` into memory. On success sets `contents`
// to the member's bytes up to its first NUL byte and returns non-zero; on
// failure (no such archive or member, a damaged or encrypted member, memory
// exhausted) returns 0 and leaves `contents` unchanged. Null arguments give
// 0.
int kalto_UnzipToMemory(char* zipfile, char* member, std::string& contents);

// Members whose file is at least this many bytes are written with the ZIP64
// extensions. The default leaves room for deflate's small growth of data
// that does not compress, below the 4 GiB limit of the plain format. Tests
// lower it to check the ZIP64 path on small files; not for other use.
void kalto_zip_set_zip64_threshold(unsigned long long bytes);

// Packing uses at most `n` threads from now on: the processors the job may
// use (the init data's count). 0, the default, means the host's.
void kalto_zip_set_threads(unsigned n);

#endif  // KALTO_ZIP_KALTO_ZIP_H
