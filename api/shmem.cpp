/*
 * Provides memory blocks shared between processes in two kinds: System V segments found by an
 * integer key, and files mapped from a path. One process creates a block and another attaches to
 * it by the same key or path, after which both work on the same bytes. No state is kept here
 * between calls, so the caller holds the address for detaching, and for a mapped file its length
 * too. Detaching ends only the caller's own view; a segment lasts until `destroy_shmem`, and a
 * backing file stays on disk.
 */
#include "api/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"

namespace {

// Owner and group may read and write; nobody else. Whoever can write the
// block can suspend, quit or abort the job, so it is never world-accessible.
constexpr int SHMEM_MODE = 0660;
constexpr int SHMEM_MODE_FALLBACK = 0600;

// Gives the segment `id` the group `gid` (when not 0). False after the
// message.
bool set_segment_group(int id, unsigned int gid) {
    // Group 0 means "leave the group as shmget set it".
    if (!gid) return true;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf)) {
        perror("shmget: shmctl STAT");
        return false;
    }
    // IPC_SET writes owner, group and mode together, so the record read above carries the other
    // two through unchanged.
    buf.shm_perm.gid = gid;
    if (shmctl(id, IPC_SET, &buf)) {
        perror("shmget: shmctl IPC_SET");
        return false;
    }
    return true;
}

}  // namespace

// Without IPC_EXCL an existing segment under `key` is reused with its contents; shmget refuses it
// if it is smaller than `size`.
int create_shmem(int key, int size, unsigned int gid, void** pp) {
    int id = shmget(key, size, IPC_CREAT | SHMEM_MODE);
    if (id < 0) id = shmget(key, size, IPC_CREAT | SHMEM_MODE_FALLBACK);
    if (id < 0) {
        perror("shmget");
        return ERR_SHMGET;
    }
    if (!set_segment_group(id, gid)) return ERR_SHMGET;
    return attach_shmem(key, pp);
}

// Never joins an existing segment: `key_taken` true tells the caller that another key may work,
// while other failures leave it false.
int create_shmem_excl(int key, int size, unsigned int gid, void** pp, bool& key_taken) {
    key_taken = false;
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | SHMEM_MODE);
    // A taken key is not retried, as another mode can't free it.
    if (id < 0 && errno != EEXIST) {
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | SHMEM_MODE_FALLBACK);
    }
    if (id < 0) {
        if (errno == EEXIST) {
            key_taken = true;
            return ERR_SHMGET;
        }
        perror("shmget");
        return ERR_SHMGET;
    }
    // The segment is ours alone; attached by its id, not looked up again.
    int retval = 0;
    void* p = reinterpret_cast<void*>(-1);
    if (!set_segment_group(id, gid)) {
        retval = ERR_SHMGET;
    } else if ((p = shmat(id, nullptr, 0)) == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        retval = ERR_SHMAT;
    }
    if (retval) {
        // Removing the new segment keeps a failed call from leaving the key occupied.
        shmctl(id, IPC_RMID, nullptr);
        return retval;
    }
    *pp = p;
    return 0;
}

// A key without a segment counts as success. Processes still attached keep the memory until they
// detach.
int destroy_shmem(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return 0;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf)) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    if (shmctl(id, IPC_RMID, nullptr)) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int attach_shmem(int key, void** pp, size_t* size) {
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    size_t seg_size = 0;
    // The size is read before attaching, so a failure here leaves no attachment to undo.
    if (size) {
        struct shmid_ds buf;
        if (shmctl(id, IPC_STAT, &buf)) {
            perror("shmctl STAT");
            return ERR_SHMCTL;
        }
        seg_size = buf.shm_segsz;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    if (size) *size = seg_size;
    return 0;
}

int detach_shmem(void* p) { return shmdt(p); }

int print_shmem_info(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf)) return ERR_SHMCTL;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n",
            static_cast<unsigned int>(key), id, static_cast<int>(buf.shm_segsz),
            static_cast<int>(buf.shm_nattch));
    return 0;
}

int create_shmem_mmap(const char* path, unsigned long size, void** pp) {
    *pp = nullptr;
    if (size == 0) return ERR_SHMGET;
    // A larger size would turn negative in the cast to off_t below.
    if (size > static_cast<unsigned long>(std::numeric_limits<off_t>::max())) return ERR_SHMGET;
    FdGuard fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, SHMEM_MODE));
    if (fd.get() < 0) return ERR_SHMGET;
    struct stat sbuf;
    if (fstat(fd.get(), &sbuf)) return ERR_SHMGET;
    // With a 100-byte file and `size` 1024, byte 1023 is written and bytes 100 to 1022 read as
    // zero.
    if (static_cast<unsigned long>(sbuf.st_size) < size) {
        // Writing the last byte extends the file without touching what it
        // already holds; a longer file keeps its length.
        const char zero = 0;
        if (pwrite(fd.get(), &zero, 1, static_cast<off_t>(size - 1)) != 1) return ERR_SHMGET;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

// Maps the whole existing file, whatever its length; an empty one is an error because mmap refuses
// length 0.
int attach_shmem_mmap(const char* path, void** pp, size_t* size) {
    *pp = nullptr;
    FdGuard fd(open(path, O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) return ERR_SHMGET;
    struct stat sbuf;
    if (fstat(fd.get(), &sbuf)) return ERR_SHMGET;
    if (sbuf.st_size <= 0) return ERR_SHMGET;
    size_t len = static_cast<size_t>(sbuf.st_size);
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    if (size) *size = len;
    return 0;
}

// `size` is the length given at creation or reported by `attach_shmem_mmap`.
int detach_shmem_mmap(void* p, unsigned long size) { return munmap(p, size); }

int destroy_shmem_mmap(int) { return 0; }
