// The wrapper's archive steps: unpacking the job's input archives before
// the first task, recording which files the slot held before any task ran,
// and packing the new output files that match the job's patterns into one
// archive after the last task.
//
// Everything works in the slot directory (the working directory) with the
// names exactly as job.xml gives them (wrapper::unzip_filenames,
// wrapper::zip_filename, wrapper::zip_patterns). Files that must exist
// complete or not at all -- the initial file list and the output archive --
// are written under a temporary name and renamed into place.
//
// The steps that fail print one line on standard error and return the exit
// status the job must end with (1, without the runtime's finish: no finish
// marker); they return 0 on success. They never end the process themselves.
//
// Threads: main thread only (the globals are not locked).

#ifndef KALTO_WRAPPER_ZIP_STEPS_H
#define KALTO_WRAPPER_ZIP_STEPS_H

#include <array>
#include <string>
#include <vector>

namespace wrapper {

// The list of the slot's entries before the first task, and the names the
// list and the output archive are built under.
constexpr char INITIAL_FILE_LIST[] = "initial_file_list";
constexpr char INITIAL_FILE_LIST_TEMP[] = "initial_file_list_temp";
constexpr char ZIP_TEMP_FILE[] = "temp.zip";

// The names of the wrapper's own files in the slot. An input archive's
// member of one of these names (at the top of the slot) is not written.
extern const std::array<const char*, 14> WRAPPER_FILE_NAMES;

// For each archive of wrapper::unzip_filenames that exists: extracts every
// member into the slot (overwriting), then deletes the archive. A missing
// archive is skipped in silence. Members whose first path component is one
// of WRAPPER_FILE_NAMES are not written, each named by a line "wrapper:
// input archive <name>: member "<member>" not written: the name is the
// wrapper's own" (the first 20; then one line counts the rest).
//
// The unpack stays within a budget: the bytes the init data's
// rsc_disk_bound leaves once what the slot already holds is taken off (when
// it gives one), and never more than the file system's free space less a
// reserve of the smaller of 5 % of it and 100 MiB; the members, files the
// file system has room for less the smaller of 5 % of its files and
// 10,000. An archive that declares more is refused before anything is
// written; data that inflates past it is stopped there.
//
// An archive that can't be unpacked (not an archive, damaged, members
// that share or overlap their data, over the budget, or holding a member
// that would land outside the slot) prints "kalto_unzip() error: <code>",
// then a line "wrapper: input archive <name>: member "<member>"
// refused|stopped|could not be extracted: <why>" (or, when no member is to
// blame, "wrapper: input archive <name> can't be unpacked: <why>", which
// for the budget says what the archive declares, the budget and how it
// came about), and returns 1, the archive left in place and the slot as it
// was: what the unpack wrote is removed and the files it replaced are put
// back. A failed deletion prints "kalto_delete_file() error: <code>" and
// the step goes on (the archive is unpacked again at the next start).
[[nodiscard]] int do_unzip_inputs();

// Writes INITIAL_FILE_LIST: every entry of the slot except "." and ".."
// (hidden names included), one name a line, in directory order, into a
// fresh INITIAL_FILE_LIST_TEMP (whatever held that name, a link or a pipe,
// is removed first) that is then renamed. The list file itself is not on
// it. Returns 1 after one line when the slot can't
// be read, the list can't be written ("can't write initial_file_list_temp:
// <reason>") or moved into place ("kalto_rename() error: <code>"); 0 on
// success.
[[nodiscard]] int get_initial_file_list();

// Appends the names of INITIAL_FILE_LIST to `names`, each line with
// surrounding white space removed (a line longer than 255 bytes gives
// several names of at most 255 bytes). Adds nothing when there is no list;
// a symbolic link, a pipe or anything else that is not a regular file in
// its place adds nothing either, with a line "wrapper: initial_file_list
// ... taken as absent", and is never waited on.
void read_initial_file_list(std::vector<std::string>& names);

// Appends to `files` every slot entry that is not on the initial file list
// (exact comparison, through a hash set of the list: linear in the slot's
// size) and that one of wrapper::zip_patterns matches anywhere
// in its name (the first matching pattern selects it; a name is added once).
// Directories are selected like files (packing then leaves them out with a
// line). The step's own temporary archive
// ZIP_TEMP_FILE is never selected: a copy left by a run cut off while
// packing is replaced, not packed.
void get_zip_inputs(std::vector<std::string>& files);

// Builds the output archive: nothing when wrapper::zip_filename is empty or
// already exists (an earlier run got that far). Otherwise packs the files of
// get_zip_inputs into a fresh ZIP_TEMP_FILE (a link or a pipe in its place
// is removed, never written through) and renames it to zip_filename, so
// that the archive exists under its name only when complete. Each selected
// entry that is not a regular file when it is packed (a directory, a link
// that leads nowhere, a file gone since) is left out with a line
// "wrapper: "<name>" left out of the output archive: <why>", and the rest
// is packed. Failures print "kalto_zip() failed: <code>" (followed by the
// lines of left-out entries and one "wrapper: ..." line with the plain
// cause, e.g. that no new file matched the patterns, which the line names
// from wrapper::zip_pattern_texts, or that the archive can't be written
// with the system's reason, such as "No space left on device") or "failed
// to rename temp.zip: <code>" and return 1; 0 on success (also when there
// was nothing to do). A packed archive whose data the file system then
// fails to write to disk (an I/O error or no space at the flush) is not put
// in place: "wrapper: the output archive could not be written to disk:
// <reason>", ZIP_TEMP_FILE removed, 1. A file system that cannot flush at
// all (a flush it refuses as unsupported) does not fail the step.
[[nodiscard]] int do_zip_outputs();

// The call that flushes a file's data to disk (fsync); tests put one that
// fails in its place.
extern int (*zip_steps_flush)(int fd);

// True when `name` equals one of `names` exactly.
bool in_vector(const std::string& name, const std::vector<std::string>& names);

}  // namespace wrapper

#endif  // KALTO_WRAPPER_ZIP_STEPS_H
