/*
 * Splits, trims, rewrites and formats text for the rest of the program. The in-place functions
 * move a write position that never passes the read position, so they need no second buffer. Times,
 * durations and spans arrive as double, and converting an out-of-range double to an integer is
 * undefined, so values are clamped or rejected before the cast. Byte counts and day spans are
 * built as a std::string of any length and cut only at the end by copy_cut. time_to_string and
 * precision_time_to_string each keep a static buffer, so a result must be copied before the same
 * function is called again and must not be shared between threads.
 */
#include "lib/str_util.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/error_numbers.h"

namespace {

// Converts to int without undefined behaviour for NaN or values out of range.
int clamp_to_int(double x) {
    // NaN compares false with everything, so it would pass both range tests below and reach the
    // cast.
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(x);
}

// Converts a time in seconds to time_t; false when it cannot be represented
// (or is so far away that the calendar conversion could not express it).
bool to_time_t(double t, time_t& out) {
    // The bound of 1e15 seconds is about 31.7 million years, which keeps the year to eight digits
    // and so bounds the text mysql_timestamp prints.
    if (!std::isfinite(t) || t > 1e15 || t < -1e15) return false;
    // The cast truncates toward zero, so -0.5 becomes 0; a caller that needs the second below must
    // floor first, as precision_time_to_string does.
    out = static_cast<time_t>(t);
    return true;
}

// Copies `s` into `buf` of `len` bytes, cut and NUL-terminated.
void copy_cut(const std::string& s, char* buf, int len) {
    // A length of zero or less must stop here: len - 1 is computed as size_t below and would wrap
    // to a huge count.
    if (!buf || len <= 0) return;
    size_t n = s.size() < static_cast<size_t>(len) - 1 ? s.size() : static_cast<size_t>(len) - 1;
    memcpy(buf, s.data(), n);
    buf[n] = 0;
}

}  // namespace

void parse_command_line(char* p, char** argv) {
    // One state per character: between words, inside either kind of quote, or inside a bare word.
    // Quotes matter only in BETWEEN, so a"b c" gives the words a"b and c", while "a"b gives a and
    // b because a closing quote ends its word at once.
    enum { BETWEEN, IN_DOUBLE, IN_SINGLE, IN_PLAIN } state = BETWEEN;
    int argc = 0;
    if (p) {
        while (*p) {
            switch (state) {
                case BETWEEN:
                    if (is_ascii_space(*p)) break;
                    if (*p == '"' || *p == '\'') {
                        state = (*p == '"') ? IN_DOUBLE : IN_SINGLE;
                        // The word starts after the quote, and that very
                        // character is the first one tested for the closing
                        // quote, so "" gives an empty word.
                        argv[argc++] = ++p;
                        // Skips the p++ at the end of the loop, since p already stands on the
                        // word's first character. If the quote was the last character, p is now at
                        // the NUL and the loop ends with an empty word.
                        continue;
                    }
                    argv[argc++] = p;
                    state = IN_PLAIN;
                    break;
                case IN_DOUBLE:
                    if (*p == '"') {
                        *p = 0;
                        state = BETWEEN;
                    }
                    break;
                case IN_SINGLE:
                    if (*p == '\'') {
                        *p = 0;
                        state = BETWEEN;
                    }
                    break;
                case IN_PLAIN:
                    if (is_ascii_space(*p)) {
                        *p = 0;
                        state = BETWEEN;
                    }
                    break;
            }
            p++;
        }
    }
    // A word still open here, bare or with an unclosed quote, is ended by the text's own NUL. A
    // null p comes straight here and gives an empty vector.
    argv[argc] = nullptr;
}

void strip_whitespace(char* str) {
    if (!str) return;
    char* start = str;
    while (is_ascii_space(*start)) start++;
    // For text that is all white space, start is at the NUL, so n is 0 and the result is the empty
    // string.
    size_t n = strlen(start);
    while (n > 0 && is_ascii_space(start[n - 1])) n--;
    // The two ranges overlap whenever blanks were skipped, so memcpy would not do. The n bytes
    // leave out the terminator, which is written separately.
    memmove(str, start, n);
    str[n] = 0;
}

void strip_whitespace(std::string& str) {
    size_t b = 0;
    while (b < str.size() && is_ascii_space(str[b])) b++;
    size_t e = str.size();
    while (e > b && is_ascii_space(str[e - 1])) e--;
    str = str.substr(b, e - b);
}

void strcpy_overlap(char* dest, const char* src) {
    // Each byte is read before a later write can reach it, as long as src lies to the right of
    // dest. With src to the left inside the same text, the copy would overwrite the terminator it
    // is looking for.
    while ((*dest++ = *src++) != 0) {
    }
}

int string_substitute(const char* haystack, char* out, int out_len, const char* needle,
                      const char* target) {
    // The output is tested before the inputs, because the null-input case below writes a
    // terminator into it.
    if (!out || out_len <= 0) return ERR_BUFFER_OVERFLOW;
    if (!haystack || !needle || !target) {
        out[0] = 0;
        return ERR_NULL;
    }
    const size_t nlen = strlen(needle);
    const size_t tlen = strlen(target);
    // The last byte is set aside for the NUL, so at most out_len - 1 characters are stored.
    const size_t limit = static_cast<size_t>(out_len) - 1;
    size_t i = 0;
    const char* p = haystack;
    // Matches are taken left to right without overlap, and inserted text is not searched again:
    // replacing "aa" by "b" in "aaa" gives "ba". The room test applies to plain characters too:
    // with out_len 8 and a three-character target, limit is 7 and the copy stops with an error
    // once i is 4 and text remains.
    while (*p) {
        // Keep room for one more replacement before every step.
        if (i + tlen >= limit) {
            out[i] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        // An empty needle would match everywhere without advancing; it
        // matches nothing instead.
        if (nlen && strncmp(p, needle, nlen) == 0) {
            memcpy(out + i, target, tlen);
            i += tlen;
            p += nlen;
        } else {
            out[i++] = *p++;
        }
    }
    out[i] = 0;
    return 0;
}

void strip_translation(char* p) {
    if (!p) return;
    char* w = p;
    const char* r = p;
    // The opening and closing markers are removed independently, without pairing, so a lone
    // closing marker goes as well. The && tests stop at the first mismatch, so a marker cut off by
    // the end of the text is not read past its NUL.
    while (*r) {
        if (r[0] == '_' && r[1] == '(' && r[2] == '"') {
            r += 3;
        } else if (r[0] == '"' && r[1] == ')') {
            r += 2;
        } else {
            *w++ = *r++;
        }
    }
    *w = 0;
}

std::string string_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The first vsnprintf consumes ap, so the second pass needs its own copy of the arguments.
    va_copy(ap2, ap);
    // A measuring pass: with no buffer, vsnprintf returns the length without the NUL, or a
    // negative value on error, which leaves s empty.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s;
    if (n > 0) {
        // One byte more than the text, because vsnprintf also writes a NUL; the resize after it
        // drops that byte again.
        s.resize(static_cast<size_t>(n) + 1);
        vsnprintf(s.data(), s.size(), fmt, ap2);
        s.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return s;
}

std::string with_thousands(unsigned long long n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, itself included, are a multiple of
        // three. For 12499980 that is at i = 2 (six left) and i = 5 (three left), giving
        // 12,499,980.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string timediff_format(double seconds) {
    // The parts below come from / and %, which keep the sign of t, so -90 reads "-1 min -30 sec".
    // The range tests are two-sided for the same reason.
    const int t = clamp_to_int(seconds);
    const int sec = t % 60;
    const int min = (t / 60) % 60;
    const int hr = (t / 3600) % 24;
    const int days = (t / 86400) % 7;
    const int weeks = t / 604800;
    if (t > -60 && t < 60) return string_printf("%d sec", sec);
    if (t > -3600 && t < 3600) return string_printf("%d min %d sec", min, sec);
    if (t > -86400 && t < 86400) return string_printf("%d hr %d min %d sec", hr, min, sec);
    if (t > -604800 && t < 604800) {
        return string_printf("%d days %d hr %d min %d sec", days, hr, min, sec);
    }
    return string_printf("%d weeks %d days %d hrs %d min %d sec", weeks, days, hr, min, sec);
}

void secs_to_hmsf(double secs, char* buf) {
    if (!buf) return;
    if (!(secs > 0)) secs = 0;  // also NaN
    // Keeps the cast to unsigned defined. The largest text is then "1193046h28m15s00", well within
    // the 32 bytes.
    if (secs > static_cast<double>(UINT_MAX)) secs = static_cast<double>(UINT_MAX);
    const unsigned s = static_cast<unsigned>(secs);
    unsigned f = static_cast<unsigned>((secs - s) * 100);
    if (f > 99) f = 99;
    snprintf(buf, 32, "%uh%02um%02us%02u", s / 3600, (s % 3600) / 60, s % 60, f);
}

void mysql_timestamp(double t, char* buf) {
    if (!buf) return;
    buf[0] = 0;
    time_t tt;
    struct tm tm;
    // On failure the caller gets the empty string set above.
    if (!to_time_t(t, tt) || !localtime_r(&tt, &tm)) return;
    snprintf(buf, 32, "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* time_to_string(double t) {
    static char buf[100];
    buf[0] = 0;
    time_t tt;
    struct tm tm;
    if (to_time_t(t, tt) && localtime_r(&tt, &tm)) {
        // When strftime returns 0 the buffer's contents are unspecified, so it is emptied again.
        if (strftime(buf, 99, "%d-%b-%Y %H:%M:%S", &tm) == 0) buf[0] = 0;
    }
    return buf;
}

const char* precision_time_to_string(double t) {
    static char buf[100];
    buf[0] = 0;
    if (!std::isfinite(t)) return buf;
    // floor rather than truncation keeps the fraction non-negative for times
    // before the epoch; for later times both are the same.
    double whole = std::floor(t);
    // For -0.25, whole is -1 and the fraction 0.75, giving 7500 ten-thousandths after the second
    // before the epoch.
    int f = static_cast<int>((t - whole) * 10000);
    // A tiny negative time such as -1e-20 floors to -1, and the difference rounds to exactly 1.0.
    // Carrying it into the seconds avoids a five-digit fraction.
    if (f >= 10000) {
        whole += 1;
        f = 0;
    }
    if (f < 0) f = 0;
    time_t tt;
    struct tm tm;
    if (!to_time_t(whole, tt) || !localtime_r(&tt, &tm)) return buf;
    char date[64];
    if (strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm) == 0) return buf;
    snprintf(buf, 99, "%s.%04d", date, f);
    return buf;
}

char* kalto_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    const time_t x = time(nullptr);
    if (x == static_cast<time_t>(-1)) {
        // When a step fails, its message takes the place of the prefix, so the caller still has
        // text to print.
        snprintf(buf, len, "%s", "time() failed");
        return buf;
    }
    struct tm tm;
    if (!localtime_r(&x, &tm)) {
        snprintf(buf, len, "%s", "localtime() failed");
        return buf;
    }
    char scratch[256];
    if (strftime(scratch, sizeof(scratch) - 1, "%H:%M:%S", &tm) == 0) {
        snprintf(buf, len, "%s", "strftime() failed");
        return buf;
    }
    if (snprintf(buf, len, "%s (%d):", scratch, static_cast<int>(getpid())) < 0) {
        snprintf(buf, len, "%s", "sprintf() failed");
        return buf;
    }
    buf[len - 1] = 0;
    return buf;
}

void nbytes_to_string(double nbytes, double total_bytes, char* str, int len) {
    if (!str || len <= 0) return;
    const double xTera = 1099511627776.0;
    const double xGiga = 1073741824.0;
    const double xMega = 1048576.0;
    const double xKilo = 1024.0;
    std::string s;
    // The total alone picks the unit for both numbers, so they can be compared: 524288 of 2097152
    // reads "0.50/2.00 MB". A total of 0 means there is none, and nbytes picks its own unit.
    if (total_bytes != 0) {
        if (total_bytes >= xTera) {
            s = string_printf("%0.2f/%0.2f TB", nbytes / xTera, total_bytes / xTera);
        } else if (total_bytes >= xGiga) {
            s = string_printf("%0.2f/%0.2f GB", nbytes / xGiga, total_bytes / xGiga);
        } else if (total_bytes >= xMega) {
            s = string_printf("%0.2f/%0.2f MB", nbytes / xMega, total_bytes / xMega);
        } else if (total_bytes >= xKilo) {
            s = string_printf("%0.2f/%0.2f KB", nbytes / xKilo, total_bytes / xKilo);
        } else {
            s = string_printf("%0.0f/%0.0f bytes", nbytes, total_bytes);
        }
    } else {
        if (nbytes >= xTera) {
            s = string_printf("%0.2f TB", nbytes / xTera);
        } else if (nbytes >= xGiga) {
            s = string_printf("%0.2f GB", nbytes / xGiga);
        } else if (nbytes >= xMega) {
            s = string_printf("%0.2f MB", nbytes / xMega);
        } else if (nbytes >= xKilo) {
            s = string_printf("%0.2f KB", nbytes / xKilo);
        } else {
            s = string_printf("%0.0f bytes", nbytes);
        }
    }
    copy_cut(s, str, len);
}

int ndays_to_string(double x, int smallest_timescale, char* buf, int len) {
    // Written as !(x >= 0) so that NaN is refused along with negative spans.
    if (!buf || len <= 0 || !(x >= 0) || !std::isfinite(x)) return ERR_NULL;
    const double years = x / 365.25;
    // Each part is what remains after the next larger unit, with a year of 365.25 days. For 733.5
    // days, two years take 730.5 and leave 3.
    const double days = std::fmod(x, 365.25);
    const double hours = std::fmod(x * 24, 24);
    const double minutes = std::fmod(x * 1440, 60);
    const double seconds = std::fmod(x * 86400, 60);
    const char* plural = days > 1 ? "s" : "";

    std::string year_s, day_s, hour_s, min_s, sec_s;
    // The unit equal to smallest_timescale is printed with decimals and carries the remainder;
    // larger units are cut to whole numbers and smaller ones left out. At scale 2, 3.25 days gives
    // "3 days 6.00 hr ". A negative scale prints whole seconds too.
    if (smallest_timescale == 4) {
        year_s = string_printf("%.3f yr ", years);
    } else if (years > 1 && smallest_timescale < 4) {
        year_s = string_printf("%d yr ", clamp_to_int(years));
    }
    if (smallest_timescale == 3) {
        day_s = string_printf("%.2f day%s ", days, plural);
    } else if (days > 1 && smallest_timescale < 3) {
        day_s = string_printf("%d day%s ", clamp_to_int(days), plural);
    }
    if (smallest_timescale == 2) {
        hour_s = string_printf("%.2f hr ", hours);
    } else if (hours > 1 && smallest_timescale < 2) {
        hour_s = string_printf("%d hr ", clamp_to_int(hours));
    }
    if (smallest_timescale == 1) {
        min_s = string_printf("%.2f min ", minutes);
    } else if (minutes > 1 && smallest_timescale < 1) {
        min_s = string_printf("%d min ", clamp_to_int(minutes));
    }
    if (smallest_timescale == 0) {
        sec_s = string_printf("%.2f sec ", seconds);
    } else if (seconds > 1 && smallest_timescale < 0) {
        sec_s = string_printf("%d sec ", clamp_to_int(seconds));
    }
    copy_cut(year_s + day_s + hour_s + min_s + sec_s, buf, len);
    return 0;
}
