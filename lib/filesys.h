// File-system utilities: existence and type tests, sizes, a stream open that
// survives interrupted calls, rename and delete that retry for a few seconds,
// a copy that carries ownership and mode over, directory creation and
// walking, recursive size and clean-out, whole-file reads, an advisory lock
// file and a wait for the client's lock file.
//
// Every path is a NUL-terminated byte string and may come from outside; a
// null path is treated as one that does not exist. Paths that a function
// builds itself ("dir/name") live in buffers of KALTO_PATH_MAX bytes; a
// joined path that would not fit is never cut into a different path: the
// entry is skipped or the call fails, as stated per function.
//
// Failures are returned as the negative codes of lib/error_numbers.h (or as
// a false truth value / null pointer); nothing here prints or throws.
//
// Threads: the functions keep no state between calls except
// `kalto_failed_file` (written without synchronisation, last writer wins)
// and the lock object of `wait_client_mutex`. `kalto_mkdir` sets the
// process-wide file-creation mask to 0 for the moment of the directory
// creation. `FILE_LOCK` excludes other processes, not other threads.

#ifndef KALTO_LIB_FILESYS_H
#define KALTO_LIB_FILESYS_H

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

// Size of every path buffer of this layer, terminator included.
constexpr int KALTO_PATH_MAX = 1024;

// The path of the last file that `kalto_delete_file` finally failed to
// delete, cut to KALTO_PATH_MAX - 1 bytes and terminated. Empty until then.
extern char kalto_failed_file[KALTO_PATH_MAX];

// ---- Existence and type tests --------------------------------------------
// Each returns 1 or 0. "Follow" tests look at what a symbolic link points
// to; the others look at the link itself. A failing status call gives 0.

// 1 when the path exists; a link counts only when its target exists.
int kalto_file_exists(const char* path);
// 1 when the path exists, a dangling symbolic link included.
int kalto_file_or_symlink_exists(const char* path);
// 1 for a regular file (a link to a file is not one).
int is_file(const char* path);
// 1 for a directory (a link to a directory is not one).
int is_dir(const char* path);
// 1 for a symbolic link.
int is_symlink(const char* path);
// 1 for a regular file or a link that leads to one.
int is_file_follow_symlinks(const char* path);
// 1 for a directory or a link that leads to one.
int is_dir_follow_symlinks(const char* path);

// ---- Sizes and locations ---------------------------------------------------

// Stores the byte size of what `path` names (links followed) in `size` and
// returns 0. Returns ERR_NOT_FOUND, with `size` unchanged, when there is
// nothing there.
int file_size(const char* path, double& size);

// Stores the size of the file system holding `path` in `total` and the
// space available to unprivileged users in `free`, both in bytes. Returns 0.
// When the file system can't be queried both are set to 0.
int get_filesystem_info(double& total, double& free, char* path);

// Writes the current working directory into `path`; an empty string when it
// can't be determined or does not fit.
// REQUIRES: `path` holds KALTO_PATH_MAX bytes.
void kalto_getcwd(char* path);

// Writes the current working directory into `path`, followed by "/" and
// `relname` when `relname` is not empty (an absolute `relname` is appended
// too). Returns 0. Returns ERR_BUFFER_OVERFLOW, leaving `path` empty, when
// the result would not fit in KALTO_PATH_MAX bytes or the working directory
// can't be determined.
// REQUIRES: `path` holds KALTO_PATH_MAX bytes.
int relative_to_absolute(const char* relname, char* path);

// ---- Whole-file operations ----------------------------------------------------

// Opens a standard stream like fopen. A read mode (any mode containing
// 'r') on a path that does not exist returns null at once. A failed open
// costs up to five random pauses of at most one second each, the open being
// repeated only after interrupted calls. The stream's descriptor is marked
// close-on-exec, so started programs do not inherit it. Returns the stream,
// owned by the caller (close with fclose), or null.
FILE* kalto_fopen(const char* path, const char* mode);

// Renames `oldf` to `newf` (replacing an existing non-directory `newf`).
// Where the system rename fails (for example across file systems) the
// system's move program is run on the two paths, never through a shell.
// Failures are retried with random pauses of up to two seconds for five
// seconds (so the call can last about seven). Returns 0 or ERR_RENAME.
int kalto_rename(const char* oldf, const char* newf);

// Deletes a file or symbolic link. Nothing at `path` is success. Failures
// are retried with random pauses of up to two seconds for five seconds;
// then the path is stored in `kalto_failed_file` and ERR_UNLINK returned.
// A directory can't be deleted this way (see `kalto_rmdir`).
int kalto_delete_file(const char* path);

// Copies the contents of `src` to `dst` (created or truncated), then gives
// `dst` the owner, group and mode bits of the file `src` leads to (set-user
// and set-group bits only when the ownership could be carried over; these
// last steps are best effort). Returns 0; ERR_FOPEN when either file can't
// be opened or both name the same file (which is then left untouched);
// ERR_FREAD when `src` can't be read; ERR_FWRITE when `dst` can't be
// written; ERR_MALLOC. A partly written `dst` is left in place on failure.
int kalto_copy(const char* src, const char* dst);

// Truncates or extends the file to `size` bytes (fractions dropped).
// Returns 0, or ERR_TRUNCATE (also for a negative or unrepresentable size).
int kalto_truncate(const char* path, double size);

// Creates an empty file at `path` unless something exists there (links
// followed); an existing file keeps its time stamps. Returns 0, or -1 when
// the file can't be created.
int kalto_touch_file(const char* path);

// Changes the group of `path` to `gid`, leaving the owner as it is; a `gid`
// of 0 does nothing. Returns 0, or -223 ("chown() failed").
int kalto_chown(const char* path, gid_t gid);

// Removes an empty directory. Returns 0 or ERR_RMDIR.
int kalto_rmdir(const char* path);

// ---- Directories -------------------------------------------------------------

// Creates the directory `path` with mode 0771, regardless of the process's
// file-creation mask, unless `path` already is a directory (a symbolic link
// to one does not count, so that case fails). Returns 0 or ERR_MKDIR.
int kalto_mkdir(const char* path);

// Creates below `dirpath` every directory named by the components of the
// relative `filepath` except the last one (the file name itself), as
// `kalto_mkdir` does. A `filepath` without "/" creates nothing. Returns 0;
// ERR_BUFFER_OVERFLOW, creating nothing, when strlen(dirpath) +
// strlen(filepath) >= KALTO_PATH_MAX; ERR_INVALID_PARAM, creating nothing,
// when a component is ".." (which would lead out of `dirpath`); or the first
// error of `kalto_mkdir` (directories made before it stay); ERR_NULL for a
// null argument.
int kalto_make_dirs(const char* dirpath, const char* filepath);

// Opens a directory stream, owned by the caller until `dir_close`. Null on
// failure.
DIR* dir_open(const char* path);

// Reads the next entry of `dir` other than "." and "..", copies its name
// into `name` (at most `size` - 1 bytes and a terminator; nothing when
// `size` <= 0) and returns 0. `name` may be null to skip an entry. Names
// beginning with "." are reported. Returns ERR_READDIR when no entry is left
// (or `dir` is null).
int dir_scan(char* name, DIR* dir, int size);

// Closes a stream of `dir_open`; null is ignored.
void dir_close(DIR* dir);

// A walk over one directory that skips every name beginning with "." (hidden
// names as well as "." and ".."). The stream is opened by the constructor and
// closed by the destructor; a directory that can't be opened yields no
// entries. Not copyable.
class DirScanner {
  public:
    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;

    // Stores the next name in `name` and returns true; false at the end.
    bool scan(std::string& name);

  private:
    DIR* dirp;
};

// Stores in `size` the sum of the byte sizes of the regular files in `path`,
// and in its subdirectories when `recurse` is true. Symbolic links and
// special files count nothing and are never followed; a subdirectory that
// can't be read, or whose path would not fit, counts nothing. Returns 0, or
// ERR_OPENDIR (with `size` 0) when `path` can't be opened.
int dir_size(const char* path, double& size, bool recurse);

// Deletes everything inside the directory `path`, recursively, and leaves
// `path` itself. Symbolic links inside are deleted, never followed. A path
// that can't be opened as a directory is success. Stops at the first entry
// that can't be deleted and returns ERR_UNLINK (ERR_BUFFER_OVERFLOW when
// the entry's path would not fit), leaving the rest.
int clean_out_dir(const char* path);

// True when the directory holds no entry but "." and "..", and also when it
// can't be opened.
bool is_dir_empty(const char* path);

// ---- Whole files and locks -------------------------------------------------------

// Reads the file into a new NUL-terminated buffer stored in `buf` (owned by
// the caller, release with free). With a non-zero `max_len` and a larger
// file only `max_len` bytes are read: the first ones, or the last ones when
// `tail` is true. Returns 0; ERR_NOT_FOUND or ERR_FOPEN when the file is
// missing or can't be opened; ERR_MALLOC or ERR_FREAD. `buf` is set only on
// success.
int read_file_malloc(const char* path, char*& buf, unsigned long max_len = 0, bool tail = false);

// The same into `s`, which is cleared first.
int read_file_string(const char* path, std::string& s, unsigned long max_len = 0,
                     bool tail = false);

// An advisory exclusive lock on a whole file, held through an open
// descriptor. It keeps out other processes only; the lock goes with the
// descriptor, so a holder that dies leaves a file that can be locked again.
// Destruction closes the descriptor without deleting the file. Not copyable.
struct FILE_LOCK {
    int fd;       // descriptor of the open lock file; -1 when none is open
    bool locked;  // true between a successful lock and unlock

    FILE_LOCK();
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Opens `filename` (created with mode 0664 if needed) unless a
    // descriptor is already open, then takes the lock without waiting.
    // Returns 0 and sets `locked`; ERR_OPEN when the file can't be opened;
    // ERR_FCNTL when another process holds the lock (the descriptor stays
    // open and a later call asks again on it).
    int lock(const char* filename);

    // Closes the descriptor, deletes `filename` and clears `locked`.
    // Returns 0.
    int unlock(const char* filename);
};

// Waits until the file "lockfile" in `dir` can be locked, trying once a
// second, and keeps the lock for the life of the process. Returns 0 once
// locked (at once on later calls, whatever the directory);
// ERR_ALREADY_RUNNING when another process still held it after `timeout`
// seconds (a NaN timeout counts as 0); ERR_OPEN when the file can't be
// opened; ERR_BUFFER_OVERFLOW when the path would not fit; ERR_NULL for a
// null `dir`. Call from one thread at a time.
int wait_client_mutex(const char* dir, double timeout);

// ---- The slot's own files ---------------------------------------------------
// The wrapper's files in the slot share the directory with whatever the
// job's programs create there. A program may put a symbolic link, a hard
// link, a FIFO or a device where one of those files is expected; none of
// them may make the wrapper block in open(2) or write outside the slot. Each
// returns an open descriptor (close-on-exec, in blocking mode once open) or
// -1 with errno set: ELOOP for a symbolic link, EINVAL for anything that is
// not a regular file of one link only (a FIFO, a device, a directory, a hard
// link), or the error of open(2).

// Opens an existing regular file for reading, following links (job.xml may
// be a link into the project), without blocking on a FIFO or a device.
int open_slot_file_read(const char* path);

// Creates `path` afresh for writing: whatever held the name (a file, a
// link, a FIFO) is removed first and a new regular file is made with
// O_EXCL, so the bytes written land in that file and nowhere else.
int create_slot_file(const char* path, mode_t mode);

// Opens `path` for appending, creating it when missing; refuses a symbolic
// link, a hard link and anything not a regular file (EINVAL, ELOOP). With
// `truncate` the file is emptied once it is known to be the slot's own.
int open_slot_file_append(const char* path, mode_t mode, bool truncate);

#endif  // KALTO_LIB_FILESYS_H
