// The wrapper's checkpoint file in the slot: how many tasks of the job are
// finished, and the job's CPU time at that moment.
//
// "wrapper_checkpoint.txt" holds one line "%d %f\n": the number of finished
// tasks and the job's CPU seconds. It is always replaced whole, so a wrapper
// killed at any instant leaves either the old line or the new one, never a
// truncated file that would read as zero finished tasks and run finished
// tasks again.
//
// Threads: the main thread only.

#ifndef KALTO_WRAPPER_CHECKPOINT_H
#define KALTO_WRAPPER_CHECKPOINT_H

namespace wrapper {

// The checkpoint file, and the name its replacement is written under.
constexpr char CHECKPOINT_FILE[] = "wrapper_checkpoint.txt";
constexpr char CHECKPOINT_TEMP_FILE[] = "wrapper_checkpoint_temp.txt";

// Reads the checkpoint file. Both outputs are set to 0 first; they take the
// file's values only when both fields convert ("%d %lf": a count, white
// space, a number; a count outside the range of int is taken as the nearest
// int). Returns ERR_FOPEN when the file does not exist; otherwise 0, also
// when the content does not convert and when something that can't be read
// holds the name (a FIFO, a device, a directory: one "wrapper: ..." line
// says so, and both outputs stay 0). Never blocks in the open.
[[nodiscard]] int read_checkpoint(int& ntasks_completed, double& cpu);

// read_checkpoint, also telling in `converted` whether the content
// converted. Anything at the name that can't be read reads as a file whose
// content does not convert: the job then starts from its first task, but it
// is not a first run, and the next checkpoint replaces whatever is there.
[[nodiscard]] int read_checkpoint(int& ntasks_completed, double& cpu, bool& converted);

// Writes the line "%d %f\n" to CHECKPOINT_TEMP_FILE (made afresh: a link or
// a FIFO at that name is removed, never written through or waited on),
// forces it to disk and renames it over the checkpoint file, the directory
// then flushed too. True on success; on any failure false, the old
// checkpoint file left as it was and the temporary file removed. Prints
// nothing.
[[nodiscard]] bool replace_checkpoint(int ntasks_completed, double cpu);

}  // namespace wrapper

#endif  // KALTO_WRAPPER_CHECKPOINT_H
