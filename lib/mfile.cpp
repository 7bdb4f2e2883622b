/*
 * Gathers output in one heap block and passes it on in bulk. Each append asks grow() for a block
 * of the new size, stores it in data, copies the bytes behind the old ones, then advances length
 * and rewrites the NUL. flush() sends the held bytes to the stdio stream and syncs them, while
 * get_buf() gives the block itself away. After close() or get_buf() data is null, and the next
 * append starts afresh because realloc() of a null pointer allocates.
 */
#include "lib/mfile.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/filesys.h"

namespace {

const int INITIAL_SIZE = 65536;
// Longest text a single printf may append.
const int VPRINTF_BUFSIZE = 100000;
// Formatted texts shorter than this are formatted on the stack once; longer
// ones are formatted a second time straight into the grown buffer.
const int SMALL_FORMAT = 1024;

// The new size for appending n bytes, or 0 when length + n + 1 can't be held
// in the int length (treated like a failed reallocation).
size_t grown_size(int length, size_t n) {
    // Subtracting on the INT_MAX side keeps the test itself from overflowing. With length 10, n
    // may be at most INT_MAX - 11, which leaves one byte for the NUL.
    if (n > static_cast<size_t>(INT_MAX - 1 - length)) return 0;
    return static_cast<size_t>(length) + n + 1;
}

// The size is exact, with no spare room, so every append reallocates. On null the old block is
// still valid and still held by data, which is why callers assign data only after checking the
// result.
char* grow(char* data, int length, size_t n) {
    size_t size = grown_size(length, n);
    return size ? static_cast<char*>(realloc(data, size)) : nullptr;
}

}  // namespace

MFILE::MFILE() : data(static_cast<char*>(malloc(INITIAL_SIZE))), length(0), file(nullptr) {
    if (data) data[0] = 0;
}

MFILE::~MFILE() { free(data); }

int MFILE::open(const char* path, const char* mode) {
    file = kalto_fopen(path, mode);
    if (!file) return ERR_FOPEN;
    if (!data) {
        data = static_cast<char*>(malloc(INITIAL_SIZE));
        length = 0;
        if (data) data[0] = 0;
    }
    return 0;
}

int MFILE::puts(const char* text) {
    size_t n = strlen(text);
    char* p = grow(data, length, n);
    if (!p) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", length,
                static_cast<int>(n));
        exit(1);
    }
    data = p;
    memcpy(data + length, text, n);
    length += static_cast<int>(n);
    data[length] = 0;
    return static_cast<int>(n);
}

int MFILE::_putchar(char c) {
    char* p = grow(data, length, 1);
    if (!p) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", length);
        exit(1);
    }
    data = p;
    data[length++] = c;
    data[length] = 0;
    // The cast keeps bytes above 127 from coming back negative: 0xFF returns 255, not EOF.
    return static_cast<unsigned char>(c);
}

size_t MFILE::write(const void* ptr, size_t size, size_t nitems) {
    // An element count whose byte size overflows can't be held either.
    size_t n = (size && nitems > SIZE_MAX / size) ? SIZE_MAX : size * nitems;
    // A count of SIZE_MAX can't pass grown_size(), so an overflowing product ends in the error
    // branch instead of a short copy.
    char* p = grow(data, length, n);
    if (!p) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                length, static_cast<unsigned long>(size), static_cast<unsigned long>(nitems));
        exit(1);
    }
    data = p;
    if (n) memcpy(data + length, ptr, n);
    length += static_cast<int>(n);
    data[length] = 0;
    return nitems;
}

int MFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

int MFILE::vprintf(const char* format, va_list args) {
    char small[SMALL_FORMAT];
    va_list again;
    // The first vsnprintf() uses up args, so a second pass needs its own copy, and each way out
    // must release it with va_end().
    va_copy(again, args);
    int k = vsnprintf(small, sizeof(small), format, args);
    if (k < 0) {
        va_end(again);
        return -1;
    }
    if (k >= VPRINTF_BUFSIZE) {
        va_end(again);
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, VPRINTF_BUFSIZE);
        return -1;
    }
    char* p = grow(data, length, static_cast<size_t>(k));
    if (!p) {
        va_end(again);
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", length, k);
        exit(1);
    }
    data = p;
    // A text of 1023 characters fits in small with its NUL and is copied; at 1024 small holds a
    // cut text, so it is formatted again.
    if (k < SMALL_FORMAT) {
        memcpy(data + length, small, static_cast<size_t>(k) + 1);
    } else {
        vsnprintf(data + length, static_cast<size_t>(k) + 1, format, again);
    }
    va_end(again);
    length += k;
    data[length] = 0;
    return k;
}

int MFILE::flush() {
    if (!file) return ERR_NULL;
    int retval = 0;
    if (length > 0 && data) {
        size_t n = fwrite(data, 1, static_cast<size_t>(length), file);
        if (n != static_cast<size_t>(length)) retval = ERR_FWRITE;
    }
    // Emptied before the result is looked at, so a later flush() can't write the same bytes twice.
    length = 0;
    if (data) data[0] = 0;
    if (retval) return retval;
    if (fflush(file)) return ERR_FFLUSH;
    // A pipe or terminal has nothing to sync; that is not a failure.
    if (fsync(fileno(file)) < 0 && errno != EINVAL) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    if (file) {
        // Must come before fclose() and free(), as it needs both the stream and the buffer.
        flush();
        fclose(file);
        file = nullptr;
    }
    free(data);
    data = nullptr;
    length = 0;
    return 0;
}

long MFILE::tell() const { return file ? ftell(file) : -1; }

void MFILE::get_buf(char*& buf, int& len) {
    buf = data;
    len = length;
    // Dropping the pointer completes the handover; otherwise the destructor would free the
    // caller's block.
    data = nullptr;
    length = 0;
}
