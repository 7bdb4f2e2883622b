// A program that starts diagnostics the way the runtime does and then meets
// a signal, for the diagnostics tests.
//
//   diag_crash_helper MODE [EXIT_CODE]
//
// Run in a scratch directory: standard error goes to "stderr.txt" there.
// It first prints "before the signal\n" to standard error; then MODE says:
//   segv          write to a page that allows no access (a real SIGSEGV)
//   abort         call abort()
//   pipe          write to a pipe whose reader is gone, then print
//                 "still running\n" and exit 0
//   ignored_pipe  the same with SIGPIPE ignored before diagnostics start
//   heap          with a second thread running (so the allocator locks its
//                 arena), corrupt the size of the heap's top chunk and
//                 allocate: the allocator aborts while it holds its lock
//   overflow      recurse until the stack is exhausted (SIGSEGV)
// With EXIT_CODE, set_signal_exit_code(EXIT_CODE) is called first.

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/diagnostics.h"
#include "tests/helpers/stack_overflow.h"

namespace diag_helper {

// Neither is inlined, so that the crash report shows both by name.
__attribute__((noinline)) void crash_in_named_function(volatile int* target) { *target = 1; }

[[noreturn]] __attribute__((noinline)) void segv() {
    void* page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) _exit(2);
    crash_in_named_function(static_cast<volatile int*>(page));
    _exit(3);  // not reached
}

// Kept apart from main so that the frames show in the report.
[[noreturn]] __attribute__((noinline)) void corrupt_heap() {
    // A second thread makes the allocator take its arena lock on every call.
    std::thread([] {
        for (;;) pause();
    }).detach();
    // Too large for any free list and too small for a mapping of its own,
    // so both blocks are cut from the top chunk.
    const size_t block = 100000;
    char* p = static_cast<char*>(malloc(block));
    if (!p) _exit(2);
    // The size field of the chunk after `p` (the top chunk) sits right
    // after p's usable bytes; a size larger than the arena is detected on
    // the next allocation from it.
    size_t huge = ~static_cast<size_t>(0xf);
    memcpy(p + malloc_usable_size(p), &huge, sizeof huge);
    void* q = malloc(block);
    fprintf(stderr, "allocation after the corruption returned %p\n", q);
    _exit(3);
}

int broken_pipe() {
    int fds[2];
    if (pipe(fds) != 0) return 2;
    close(fds[0]);
    ssize_t n = write(fds[1], "x", 1);
    close(fds[1]);
    if (n != -1) return 4;
    fprintf(stderr, "still running\n");
    return 0;
}

}  // namespace diag_helper

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* mode = argv[1];
    if (strcmp(mode, "ignored_pipe") == 0) signal(SIGPIPE, SIG_IGN);
    if (kalto_init_diagnostics(KALTO_DIAG_DEFAULTS) != 0) return 2;
    if (argc > 2) set_signal_exit_code(atoi(argv[2]));
    fprintf(stderr, "before the signal\n");

    if (strcmp(mode, "segv") == 0) diag_helper::segv();
    if (strcmp(mode, "abort") == 0) abort();
    if (strcmp(mode, "heap") == 0) diag_helper::corrupt_heap();
    if (strcmp(mode, "overflow") == 0) return stack_overflow::recurse(0);
    if (strcmp(mode, "pipe") == 0 || strcmp(mode, "ignored_pipe") == 0) {
        return diag_helper::broken_pipe();
    }
    return 2;
}
