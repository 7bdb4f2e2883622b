// Shared memory between the client and the program: System V segments named
// by an integer key, and memory-mapped files named by a path.
//
// The program only attaches blocks the client made; creating, destroying and
// querying serve the client's side (and tests). Segments and files created
// here are readable and writable by their owner and group only (0660): anyone
// who can write the block can send control messages to the job.
//
// Results are 0 or a negative error: ERR_SHMGET (-144), ERR_SHMCTL (-145),
// ERR_SHMAT (-146); detach functions return the system call's result. The
// System V functions report their failing system call with perror() on
// standard error; the mapped-file functions print nothing.
//
// Threads: safe to call from any thread; the functions keep no state.
#ifndef KALTO_API_SHMEM_H
#define KALTO_API_SHMEM_H

#include <cstddef>

// --- System V segments ---

// Gets the segment of `key`, creating it with `size` bytes when there is
// none, and attaches it; the address goes to *pp. A new segment is made with
// mode 0660 (0600 when that is refused). A non-zero `gid` becomes the
// segment's group. Returns 0; ERR_SHMGET when the segment cannot be got or
// its group cannot be set; attach_shmem()'s error otherwise. *pp is set
// only on success.
int create_shmem(int key, int size, unsigned int gid, void** pp);

// Creates a new segment of `size` bytes under `key` and attaches it, as
// create_shmem() does, but never takes one that exists already: two
// creators racing for one key cannot both get it. When a segment exists
// under `key` (whoever made it), returns ERR_SHMGET with `key_taken` set,
// prints nothing and touches nothing, so the caller can try another key.
// Otherwise `key_taken` is false and the result is create_shmem()'s; a
// segment made here and then not set up (group, attach) is removed again.
int create_shmem_excl(int key, int size, unsigned int gid, void** pp, bool& key_taken);

// Removes the segment of `key`; the memory goes once the last process has
// detached. Returns 0, also when there is no such segment; ERR_SHMCTL when
// its status cannot be read or it cannot be removed.
int destroy_shmem(int key);

// Attaches the existing segment of `key` at an address of the system's choice
// and stores it in *pp; when `size` is not null the segment's length in bytes
// goes to *size. Callers must not touch memory past that length. Returns 0;
// ERR_SHMGET when there is no such segment (or no access), ERR_SHMAT when it
// cannot be attached. Nothing is stored on failure.
int attach_shmem(int key, void** pp, size_t* size = nullptr);

// Detaches the segment attached at p. Returns shmdt()'s result (0 or -1).
int detach_shmem(void* p);

// Prints "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n" for the segment
// of `key` to standard error. Returns 0; ERR_SHMGET when there is no such
// segment; ERR_SHMCTL when its status cannot be read.
int print_shmem_info(int key);

// --- mapped files ---

// Opens or creates the file `path` (created with mode 0660), makes it at
// least `size` bytes long (a longer file is not shortened) and maps its first
// `size` bytes shared, readable and writable. The address goes to *pp. *pp is
// null first and stays null on failure. Returns 0; ERR_SHMGET for a size of
// 0 or any failure.
int create_shmem_mmap(const char* path, unsigned long size, void** pp);

// Maps the whole existing file `path` shared, readable and writable and
// stores the address in *pp; when `size` is not null the mapped length goes
// to *size (callers must not touch memory past it, nor past the file's end
// should the file shrink). *pp is null first and stays null on failure.
// Returns 0; ERR_SHMGET when the file cannot be opened or queried, is empty,
// or cannot be mapped.
int attach_shmem_mmap(const char* path, void** pp, size_t* size = nullptr);

// Unmaps `size` bytes at p. Returns munmap()'s result (0 or -1).
int detach_shmem_mmap(void* p, unsigned long size);

// Mapped files are removed as ordinary files; this does nothing and returns
// 0.
int destroy_shmem_mmap(int key);

#endif  // KALTO_API_SHMEM_H
