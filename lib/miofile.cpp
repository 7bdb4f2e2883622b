/*
 * Sends each read or write to whichever source is bound, testing the pointers in a fixed order.
 * The init_ calls reset the object by assigning a fresh one, then set their own pointer. Text
 * reads advance read_pos, while writes into a caller's buffer keep no position and find the end of
 * the text anew each time.
 */
#include "lib/miofile.h"

#include <cstring>

#include "lib/mfile.h"

MIOFILE::MIOFILE()
    : mfile(nullptr), write_buf(nullptr), write_len(0), read_pos(nullptr), file(nullptr) {}

// Each init_ call binds exactly one source, so that a MIOFILE reused for a
// second pass never reads or writes through a stale one.
void MIOFILE::init_file(FILE* f) {
    *this = MIOFILE();
    file = f;
}

void MIOFILE::init_mfile(MFILE* mf) {
    *this = MIOFILE();
    mfile = mf;
}

void MIOFILE::init_buf_read(const char* buf) {
    *this = MIOFILE();
    read_pos = buf;
}

void MIOFILE::init_buf_write(char* buf, int len) {
    *this = MIOFILE();
    write_buf = buf;
    write_len = len;
    // vprintf() appends at the first NUL, so the buffer has to start as an empty string.
    if (buf && len > 0) buf[0] = 0;
}

void MIOFILE::_ungetc(int c) {
    if (c == EOF) return;
    if (file) {
        ungetc(c, file);
    } else if (read_pos) {
        read_pos--;
    }
}

char* MIOFILE::fgets(char* buf, int len) {
    if (!buf || len < 1) return nullptr;
    if (file) return ::fgets(buf, len, file);
    if (!read_pos) return nullptr;
    const char* nl = strchr(read_pos, '\n');
    if (!nl) return nullptr;
    size_t n = static_cast<size_t>(nl - read_pos) + 1;
    size_t room = static_cast<size_t>(len) - 1;
    // With len 4 and the line "abcdef", buf receives "abc" and read_pos still moves past the
    // newline.
    if (n > room) n = room;
    memcpy(buf, read_pos, n);
    buf[n] = 0;
    read_pos = nl + 1;
    return buf;
}

int MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

int MIOFILE::vprintf(const char* format, va_list args) {
    if (mfile) return mfile->vprintf(format, args);
    if (file) return vfprintf(file, format, args);
    if (write_buf && write_len > 0) {
        size_t used = strnlen(write_buf, static_cast<size_t>(write_len));
        if (used >= static_cast<size_t>(write_len)) {
            // The caller's text lost its terminator; keep the buffer a string.
            write_buf[write_len - 1] = 0;
            return 0;
        }
        // The space passed includes the NUL: with write_len 10 and 6 used, at most 3 more
        // characters are stored.
        return vsnprintf(write_buf + used, static_cast<size_t>(write_len) - used, format, args);
    }
    return 0;
}

bool MIOFILE::eof() const {
    if (file) return feof(file) != 0;
    return true;
}
