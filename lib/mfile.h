// MFILE: an output file kept in memory. Every write appends to one growing,
// always NUL-terminated buffer; the bytes reach a real file in one go on
// flush() or close(), or are handed to the caller with get_buf().
//
// Running out of memory is not survivable for the callers of this type: a
// failed reallocation prints one line on standard error and ends the process
// with status 1. An MFILE is not safe for concurrent use.
#ifndef KALTO_LIB_MFILE_H
#define KALTO_LIB_MFILE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

class MFILE {
  public:
    // Owned buffer; holds `length` bytes followed by a NUL. Null after
    // get_buf() or close().
    char* data;
    // Bytes held, not counting the NUL.
    int length;
    // Destination of flush(); owned while open, may be null.
    FILE* file;

    // Allocates a 65,536-byte buffer holding 0 bytes; no file.
    MFILE();
    // Frees the buffer. Neither flushes nor closes the file.
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens `path` with `mode` as the flush destination. Allocates a fresh
    // buffer if none is held. Returns 0, or ERR_FOPEN if the file can't be
    // opened.
    int open(const char* path, const char* mode);

    // Appends the string; returns the number of characters appended.
    int puts(const char* text);
    // Appends one character; returns it.
    int _putchar(char c);
    // Appends size * nitems raw bytes from ptr; returns nitems.
    size_t write(const void* ptr, size_t size, size_t nitems);
    // Appends formatted text; returns the number of characters appended, or
    // -1 (nothing appended, three lines on standard error) when the text has
    // 100,000 characters or more, or when the format can't be expanded.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // Writes the held bytes to the file in one call, then empties the buffer
    // whatever happened. Returns 0 once the bytes are written, flushed and
    // synced to disk; ERR_FWRITE on a short write, ERR_FFLUSH or ERR_FSYNC when
    // those steps fail. With no file bound nothing is written, the bytes stay
    // held and ERR_NULL is returned.
    int flush();
    // flush() (its result ignored), closes the file if one is open and frees
    // the buffer. Returns 0.
    int close();
    // The file's position, or -1 with no file. Bytes still buffered are not
    // counted.
    long tell() const;
    // Hands the buffer (NUL-terminated, may be null if nothing is held) and its
    // length to the caller, who frees it with free(). The MFILE then holds
    // nothing (data null, length 0); later writes start a new buffer.
    void get_buf(char*& buf, int& len);
};

#endif  // KALTO_LIB_MFILE_H
