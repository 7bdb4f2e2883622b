// String and time-text utilities: command-line splitting, white-space
// trimming, substitution, printf into a string, durations, time stamps, byte
// counts and the prefix of messages on standard error.
//
// All functions are safe on any NUL-terminated input: none reads past the
// terminator, writes past the buffer it is given or loops without progress.

#ifndef KALTO_LIB_STR_UTIL_H
#define KALTO_LIB_STR_UTIL_H

#include <string>

// Splits `p` in place into words and stores their starts in `argv`, followed
// by a null entry. Words are separated by ASCII white space; a word that
// starts with a double or single quote runs to the next quote of the same
// kind (which is overwritten with NUL) or to the end of the text. There are
// no escape characters.
// REQUIRES: `argv` has room for every word plus the terminating null (at most
// strlen(p) / 2 + 2 entries are ever needed).
void parse_command_line(char* p, char** argv);

// True for ASCII white space in the C locale: blank, \t, \n, \v, \f, \r.
// `c` may be a char, an unsigned char or the result of getc(3): bytes with
// the high bit set and EOF are never white space, so multi-byte characters
// at the edges of a text are kept whole. Inline, because the XML scanner
// tests every character with it.
inline bool is_ascii_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes leading and trailing ASCII white space (is_ascii_space) in place.
// The C form moves the remaining text to the start of `str`.
void strip_whitespace(char* str);
void strip_whitespace(std::string& str);

// Copies the NUL-terminated `src` to `dest` one character at a time, front to
// back, so `src` may lie inside `dest`'s own text to its right.
void strcpy_overlap(char* dest, const char* src);

// Copies `haystack` into `out` (of `out_len` bytes), replacing every
// occurrence of `needle` by `target`. Returns 0, or ERR_BUFFER_OVERFLOW when
// the output would not keep room for one more `target`; in that case `out`
// holds the NUL-terminated text produced so far. An empty `needle` matches
// nothing: the text is copied unchanged. `out` is always NUL-terminated when
// `out_len` > 0; with `out_len` <= 0 nothing is written.
int string_substitute(const char* haystack, char* out, int out_len, const char* needle,
                      const char* target);

// Deletes every translation marker _(" and ") from `p`, in place.
void strip_translation(char* p);

// The printf(3) text of `fmt` and its arguments, of any length ("" when the
// format cannot be converted).
std::string string_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// `n` in decimal with a comma between groups of three digits ("12,499,980").
std::string with_thousands(unsigned long long n);

// A duration as text, e.g. "1 hr 0 min 0 sec" or
// "1 weeks 0 days 0 hrs 0 min 0 sec". Seconds are truncated toward zero.
std::string timediff_format(double seconds);

// Writes `secs` as "<h>h<mm>m<ss>s<hundredths>" (e.g. "1h02m05s50").
// Negative or non-finite values are treated as 0.
// REQUIRES: `buf` holds at least 32 bytes.
void secs_to_hmsf(double secs, char* buf);

// Writes local time `t` as "YYYYMMDDhhmmss".
// REQUIRES: `buf` holds at least 32 bytes.
void mysql_timestamp(double t, char* buf);

// Local time `t` as "%d-%b-%Y %H:%M:%S". Returns a static buffer that the
// next call overwrites.
const char* time_to_string(double t);

// Local time `t` as "%Y-%m-%d %H:%M:%S.ffff" (ten-thousandths). Returns a
// static buffer that the next call overwrites.
const char* precision_time_to_string(double t);

// Writes the message prefix "HH:MM:SS (pid):" of the local time and process
// id into `buf` (bounded by `len`, always NUL-terminated) and returns `buf`.
// Callers print the prefix, a blank, then their text.
// REQUIRES: `len` >= 19 (a shorter buffer gets a cut prefix).
char* kalto_msg_prefix(char* buf, int len);

// Writes a byte count as text ("1.50 KB"), or with a non-zero `total_bytes`
// both counts in the total's unit ("0.00/2.00 MB"); cut to `len` bytes.
void nbytes_to_string(double nbytes, double total_bytes, char* str, int len);

// Writes a span of `x` days as text, down to `smallest_timescale`
// (4 years, 3 days, 2 hours, 1 minutes, 0 seconds), e.g. "2 yr 3.00 days " for 733.5 days down to
// days. Returns 0, or ERR_NULL for a negative or non-finite span or a null `buf` (nothing written
// then). The text is cut to `len` bytes.
int ndays_to_string(double x, int smallest_timescale, char* buf, int len = 256);

#endif  // KALTO_LIB_STR_UTIL_H
