// MIOFILE: one small stream type that lets the same reading and writing code
// work over a stdio stream, an in-memory growable file (MFILE) or a plain
// character buffer.
//
// At most one source is bound at a time. Readers (the XML parser above all)
// read only through _getc(), _ungetc() and fgets(), and these go straight to
// the bound source's own position: nothing is read ahead or buffered here, so
// after any number of reads a caller may continue on the same FILE* (or text
// position) exactly at the next unread character.
//
// A MIOFILE owns nothing; the caller keeps the stream, the MFILE or the buffer
// alive for as long as the MIOFILE is used, and closes it afterwards. A
// MIOFILE is not safe for concurrent use from several threads.
#ifndef KALTO_LIB_MIOFILE_H
#define KALTO_LIB_MIOFILE_H

#include <cstdarg>
#include <cstdio>

class MFILE;

class MIOFILE {
  public:
    // Written to by printf() when set.
    MFILE* mfile;
    // Caller's buffer written to by printf() when no MFILE and no stream is set.
    char* write_buf;
    // Size of write_buf in bytes.
    int write_len;
    // Read position in a caller's NUL-terminated text.
    const char* read_pos;
    // Read from and written to when set.
    FILE* file;

    // A new MIOFILE has nothing bound.
    MIOFILE();

    // Read from and write to this stream. The stream stays the caller's.
    void init_file(FILE* f);
    // Write to this MFILE. The MFILE stays the caller's.
    void init_mfile(MFILE* mf);
    // Read from this NUL-terminated text, which must outlive the reading.
    void init_buf_read(const char* buf);
    // Write into this buffer of len bytes (len >= 1); buf is set to "".
    void init_buf_write(char* buf, int len);

    // Next byte as an unsigned char value, or EOF (-1) at end of input.
    // Text: -1 at the terminating NUL, and the position does not move past it.
    // With nothing bound: -1.
    inline int _getc() {
        if (file) return getc_unlocked(file);
        if (read_pos) {
            if (*read_pos) return static_cast<unsigned char>(*read_pos++);
            return EOF;
        }
        return EOF;
    }

    // Pushes c back. Stream: as the standard ungetc (one character of push-back
    // is guaranteed). Text: moves the position back one character; the text is
    // not written, so c must be the character just read. Pushing back EOF does
    // nothing.
    void _ungetc(int c);

    // Stream: as the standard fgets. Text: if no newline follows the position,
    // returns null (even when text remains) and does not move; otherwise copies
    // the line including its newline, cut to len - 1 characters, terminates it,
    // moves past the newline (the rest of an over-long line is skipped) and
    // returns buf. Returns null when len < 1 or nothing readable is bound.
    char* fgets(char* buf, int len);

    // Formatted write to mfile if set, else to file if set, else appended to
    // the text in write_buf, cut to fit write_len bytes (always terminated).
    // Returns the number of characters the formatted text has (as vprintf),
    // or a negative value on an output error; 0 with nothing bound.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // Stream: the stream's end-of-file indicator. With no stream bound: true.
    bool eof() const;
};

#endif  // KALTO_LIB_MIOFILE_H
