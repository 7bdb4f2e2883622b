// Regular expressions: a small backtracking matcher over NUL-terminated byte
// strings, with group reporting and template substitution.
//
// An expression is compiled once into a byte-coded program held in one heap
// block (`tag_regexp`), then matched any number of times. The library keeps
// no global state: several threads may compile and match at the same time
// and may share one compiled expression for matching, each with its own
// match slots. A compiled expression is never changed after compilation.
//
// Syntax: branches separated by "|"; a branch is a sequence of pieces; a
// piece is an atom optionally followed by "*", "+" or "?". Atoms are
// "(" expression ")", "^" (subject start), "$" (subject end), ".", a bracket
// expression "[...]" or "[^...]", a backslash escape, or a literal. The
// escapes \m \a \b \c \d \g \l \p \n \s \u \x \w name the classes alnum,
// alpha, blank, cntrl, digit, graph, lower, print, punct, space, upper,
// xdigit and word (letters, digits, "_"); the upper-case letter names the
// complement; \< and \> are the word start and word end; any other escaped
// character stands for itself. No class or complement matches the
// terminating NUL.
//
// Failures are returned as negative codes (the RE_ERR_ constants below) and
// are also printed, as one line "REGEXP ERROR: <text>" on standard error,
// through `re_report`. `re_error` turns a code into its text.
//
// Limits: a program must stay below `tag_regexp::MAX_PROGRAM` bytes, and an
// expression may hold at most `tag_regexp::MAX_GROUPS` groups (group numbers
// travel in one byte); anything larger is refused at compile time. Matching
// backtracks; once a call has gone back a few hundred times it keeps a
// record of the (node, position) pairs it entered and never enters one
// twice, so a call takes time bounded by the program size times the
// subject length, nested repetitions such as (a|aa)*b included. Where that
// record would be too large (a long program on a long subject), the call
// may go back only a bounded number of times and ends with RE_ERR_MEMORY
// ("out of space") once they are spent, never with a wrong "no match".

#pragma once

#include <cstddef>

// Codes returned by the library. 0 is success.
constexpr int RE_ERR_ARGUMENT = -1;    // bad argument, or a damaged compiled expression
constexpr int RE_ERR_TOO_BIG = -2;     // the program would not fit the 15-bit links
constexpr int RE_ERR_MEMORY = -3;      // an allocation failed
constexpr int RE_ERR_PARENS = -4;      // unbalanced parentheses
constexpr int RE_ERR_RANGE = -5;       // a bracket range whose end is below its start
constexpr int RE_ERR_BRACKETS = -6;    // a bracket expression without "]"
constexpr int RE_ERR_QUANTIFIER = -7;  // a misplaced or nested "*", "+" or "?"
constexpr int RE_ERR_ESCAPE = -8;      // a backslash at the end of the expression
constexpr int RE_ERR_INTERNAL = -99;   // too many groups, a corrupted program, a bad match string

// One match slot: byte offsets from the start of the subject, `end`
// exclusive. Both are -1 when the group took no part in the match.
struct regmatch {
    int start;
    int end;
};

// A compiled expression: this header followed, in the same block, by the
// program bytes. Create with `re_comp_w`, release with `re_free`; never copy
// or build one by hand (`must_text` points into the block itself).
struct tag_regexp {
    // Program nodes: one kind byte, a two-byte link to the next node (high
    // byte first, 15 bits; BACK links count backwards; 0 means none), then
    // the operand if the kind has one.
    enum node_kind : unsigned char {
        END = 0,          // success
        AT_START = 1,     // empty, at the subject's first position only
        AT_END = 2,       // empty, at the terminating NUL only
        ANY = 3,          // any character but the terminator
        ANY_OF = 4,       // operand: NUL-terminated set; one character in it
        ANY_BUT = 5,      // operand: NUL-terminated set; one character not in it
        BRANCH = 6,       // operand: one alternative; the link leads to the next one
        BACK = 7,         // empty; the link leads back to the start of a loop
        EXACT = 8,        // operand: NUL-terminated literal
        NOTHING = 9,      // empty
        STAR = 10,        // operand: one simple node, repeated 0 or more times
        PLUS = 11,        // operand: one simple node, repeated 1 or more times
        CLASS = 12,       // operand: one byte, class index, high bit for the complement
        WORD_START = 13,  // empty, before a word character not preceded by one
        WORD_END = 14,    // empty, before a non-word character or the terminator
        OPEN = 20,        // operand: one byte, group number 10 or more
        OPEN_1 = 21,      // OPEN_n: start of group n, no operand
        OPEN_2 = 22,
        OPEN_3 = 23,
        OPEN_4 = 24,
        OPEN_5 = 25,
        OPEN_6 = 26,
        OPEN_7 = 27,
        OPEN_8 = 28,
        OPEN_9 = 29,
        CLOSE = 30,    // operand: one byte, group number 10 or more
        CLOSE_1 = 31,  // CLOSE_n: end of group n, no operand
        CLOSE_2 = 32,
        CLOSE_3 = 33,
        CLOSE_4 = 34,
        CLOSE_5 = 35,
        CLOSE_6 = 36,
        CLOSE_7 = 37,
        CLOSE_8 = 38,
        CLOSE_9 = 39,
    };

    static constexpr unsigned char MAGIC = 0x9C;  // first byte of every program
    static constexpr int MAX_PROGRAM = 32767;     // programs are strictly smaller
    static constexpr int MAX_GROUPS = 255;        // parenthesised groups per expression

    int subexp_count;       // groups plus one (slot 0 is the whole match)
    char first_char;        // when not 0, every match begins with this character
    char anchored;          // non-zero when every match begins at the subject's start
    const char* must_text;  // a literal every match contains, or null
    int must_len;           // length of `must_text`
    // Derived when compiling, to skip start positions where no match can
    // begin; they never change what a match finds.
    char start_chars[17];  // when not empty, every match begins with one of these
    char leading_any;      // non-zero when the program begins with .* or .+
    int program_size;      // bytes in `program`, MAGIC included
    char program[];        // MAGIC, then the nodes
};

// Compiles `expression`. On success stores a new expression in `*out`
// (owned by the caller, released with `re_free`) and returns 0. On failure
// returns a negative code, prints its message and leaves `*out` untouched.
// Null `out` or `expression` gives RE_ERR_ARGUMENT.
int re_comp_w(tag_regexp** out, const char* expression);

// Looks for the first match of `re` in `subject` (the leftmost position, and
// there the first alternative that leads to success, repetitions greedy).
// Returns 1 on a match, 0 when there is none, a negative code on error
// (null `re` or `subject`, a damaged program, or RE_ERR_MEMORY, printed as
// "out of space", when the backtracking record outgrows its bound on a huge
// subject, or when a call without room to record its visits has gone back
// too often).
// When `pmatch` is given, its first `nmatch` slots are set to -1/-1 once a
// match is tried; on a match slot 0 holds the whole match and slot n group n
// (for n below `nmatch`); a group inside a repetition reports its last
// repetition. Slots at or beyond `nmatch` are never touched.
// REQUIRES: `pmatch`, when given, holds at least `nmatch` slots.
int re_exec_w(const tag_regexp* re, const char* subject, int nmatch, regmatch* pmatch);

// Returns `re->subexp_count`, or -1 (with a message) for a null or damaged
// expression.
int re_nsubexp(const tag_regexp* re);

// Releases an expression made by `re_comp_w`. A null pointer is ignored.
void re_free(tag_regexp* re);

// Matches `re` against `subject` with 10 slots stored in `pmatch`. On a
// match returns the number of bytes the substitution of `templ` needs,
// terminator included; 0 when there is no match; negative on error.
// In a template "&" and "\0" stand for the whole match, "\1" ... "\9" for a
// group, "\\" for a backslash and "\&" for an ampersand; a group that took
// no part stands for nothing.
// REQUIRES: `pmatch` holds 10 slots.
int re_subcount_w(const tag_regexp* re, const char* subject, const char* templ, regmatch* pmatch);

// Writes the substitution of `templ` into `dest` from the 10 slots of
// `pmatch` over `subject`. Returns 1, or RE_ERR_INTERNAL (not printed) when
// a group reaches past the subject's terminator; nothing is ever read past
// that terminator. RE_ERR_ARGUMENT for a null argument.
// REQUIRES: `dest` holds the size `re_subcount_w` gave for these slots.
int re_dosub_w(const char* subject, const char* templ, const regmatch* pmatch, char* dest);

// Sets `*out` to null, then matches and, on a match, stores in `*out` a new
// string of exactly the needed size (owned by the caller, released with
// `re_cfree`) holding the substitution of `templ`, and returns 1. Returns 0
// when there is no match, a negative code on error; on anything but 1
// `*out` stays null.
int re_sub_w(const tag_regexp* re, const char* subject, const char* templ, char** out);

// Writes the text for `code` into `buffer`: at most `size` - 1 bytes and a
// terminator. `re` plays no part. Nothing is written when `buffer` is null
// or `size` is below 1.
void re_error(int code, const tag_regexp* re, char* buffer, int size);

// Prints "REGEXP ERROR: <msg>" and a newline on standard error. Returns 0.
int re_report(const char* msg);

// The library's only allocation and release points (the system allocator).
void* re_malloc(size_t size);
void re_cfree(void* block);
