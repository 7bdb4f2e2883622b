// Compiler and matcher of the regular-expression library.
//
// The compiler is a recursive-descent parser that runs twice over the
// expression: first to count the program's size without writing anything,
// then to write the program into a block of exactly that size. The matcher
// walks the program with an explicit backtracking record on the heap, so
// neither a long subject nor a deeply looping expression can exhaust the
// machine stack; the compiler's own recursion is bounded by the group limit,
// since every nesting level opens a group.

#include "regexp/regexp.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

using uchar = unsigned char;
using K = tag_regexp;

// Piece flags.
constexpr int WORST = 0;
constexpr int HAS_WIDTH = 1;      // can't match the empty string
constexpr int SIMPLE = 2;         // matches exactly one character
constexpr int STARTS_REPEAT = 4;  // is (or begins with) a * or + repetition

constexpr const char* META = "^$.[()|?+*\\";
constexpr const char* CLASS_LETTERS = "mabcdglpnsuxw";
constexpr int DIGIT_CLASS = 4;
constexpr int WORD_CLASS = 12;
constexpr uchar COMPLEMENT = 0x80;
constexpr int NODE_SIZE = 3;

bool is_mult(char c) { return c == '*' || c == '+' || c == '?'; }

// ---------------------------------------------------------------------------
// Program layout

template <typename P>
P* operand(P* node) {
    return node + NODE_SIZE;
}

int link_of(const uchar* node) { return ((node[1] & 0x7F) << 8) | node[2]; }

template <typename P>
P* next_node(P* node) {
    int offset = link_of(node);
    if (offset == 0) return nullptr;
    return node[0] == K::BACK ? node - offset : node + offset;
}

// ---------------------------------------------------------------------------
// Compiler

struct comp {
    const char* parse = nullptr;  // read cursor in the expression
    int next_group = 1;           // number the next group gets
    uchar* code = nullptr;        // write cursor; null while sizing
    uchar* code_end = nullptr;
    uchar standby[NODE_SIZE] = {K::NOTHING, 0, 0};  // write target while sizing
    size_t size = 0;                                // counted while sizing
    int err = 0;

    bool sizing() const { return code == nullptr; }
};

uchar* fail(comp& c, int code, const char* msg) {
    if (c.err == 0) {
        re_report(msg);
        c.err = code;
    }
    return nullptr;
}

// The writing pass writes exactly what the sizing pass counted; running out
// of room means the two passes disagree, which must not corrupt the heap.
bool room(comp& c, size_t n) {
    if (static_cast<size_t>(c.code_end - c.code) >= n) return true;
    fail(c, RE_ERR_INTERNAL, "internal error: program overrun");
    return false;
}

uchar* emit_node(comp& c, uchar kind) {
    if (c.err) return c.standby;
    if (c.sizing()) {
        c.size += NODE_SIZE;
        return c.standby;
    }
    if (!room(c, NODE_SIZE)) return c.standby;
    uchar* node = c.code;
    node[0] = kind;
    node[1] = 0;
    node[2] = 0;
    c.code += NODE_SIZE;
    return node;
}

void emit_byte(comp& c, uchar b) {
    if (c.err) return;
    if (c.sizing()) {
        c.size++;
        return;
    }
    if (room(c, 1)) *c.code++ = b;
}

void emit_bytes(comp& c, const char* bytes, size_t n) {
    if (c.err) return;
    if (c.sizing()) {
        c.size += n;
        return;
    }
    if (!room(c, n)) return;
    std::memcpy(c.code, bytes, n);
    c.code += n;
}

// Puts a node in front of already written code at `at`, moving that code up.
void insert_node(comp& c, uchar kind, uchar* at) {
    if (c.err) return;
    if (c.sizing()) {
        c.size += NODE_SIZE;
        return;
    }
    if (!room(c, NODE_SIZE)) return;
    std::memmove(at + NODE_SIZE, at, static_cast<size_t>(c.code - at));
    c.code += NODE_SIZE;
    at[0] = kind;
    at[1] = 0;
    at[2] = 0;
}

// Sets the link of the last node of the chain starting at `p` to `target`.
void set_tail(comp& c, uchar* p, const uchar* target) {
    if (c.err || c.sizing()) return;
    uchar* scan = p;
    for (uchar* t; (t = next_node(scan)) != nullptr;) scan = t;
    ptrdiff_t offset = scan[0] == K::BACK ? scan - target : target - scan;
    // The size check before the writing pass keeps every distance in range.
    if (offset <= 0 || offset >= tag_regexp::MAX_PROGRAM) {
        fail(c, RE_ERR_INTERNAL, "internal error: bad link");
        return;
    }
    scan[1] = static_cast<uchar>((offset >> 8) & 0x7F);
    scan[2] = static_cast<uchar>(offset & 0xFF);
}

// Links the tail of a BRANCH's operand; any other node is left alone.
void set_operand_tail(comp& c, uchar* p, const uchar* target) {
    if (c.err || c.sizing() || p == nullptr || p[0] != K::BRANCH) return;
    set_tail(c, operand(p), target);
}

uchar* parse_expr(comp& c, bool paren, int* flagp);

uchar* parse_bracket(comp& c, int* flagp) {
    uchar* ret;
    if (*c.parse == '^') {
        ret = emit_node(c, K::ANY_BUT);
        c.parse++;
    } else {
        ret = emit_node(c, K::ANY_OF);
    }
    if (*c.parse == ']' || *c.parse == '-') emit_byte(c, static_cast<uchar>(*c.parse++));
    while (*c.parse != '\0' && *c.parse != ']') {
        if (*c.parse != '-') {
            emit_byte(c, static_cast<uchar>(*c.parse++));
            continue;
        }
        c.parse++;
        if (*c.parse == ']' || *c.parse == '\0') {
            emit_byte(c, '-');
            continue;
        }
        // The range start was written just before the "-" and is already a
        // member, so the range adds the characters after it.
        int from = static_cast<uchar>(c.parse[-2]) + 1;
        int to = static_cast<uchar>(c.parse[0]);
        if (from > to + 1) return fail(c, RE_ERR_RANGE, "invalid [] range");
        for (; from <= to; from++) emit_byte(c, static_cast<uchar>(from));
        c.parse++;
    }
    emit_byte(c, 0);
    if (*c.parse != ']') return fail(c, RE_ERR_BRACKETS, "unmatched []");
    c.parse++;
    *flagp |= HAS_WIDTH | SIMPLE;
    return c.err ? nullptr : ret;
}

uchar* parse_escape(comp& c, int* flagp) {
    if (*c.parse == '\0') return fail(c, RE_ERR_ESCAPE, "trailing \\");
    uchar e = static_cast<uchar>(*c.parse++);
    const char* hit = std::strchr(CLASS_LETTERS, e);
    uchar complement = 0;
    // Only the ASCII capitals name complements, whatever the locale.
    if (hit == nullptr && e >= 'A' && e <= 'Z') {
        hit = std::strchr(CLASS_LETTERS, e - 'A' + 'a');
        complement = COMPLEMENT;
    }
    uchar* ret;
    if (hit != nullptr) {
        ret = emit_node(c, K::CLASS);
        emit_byte(c, static_cast<uchar>((hit - CLASS_LETTERS) | complement));
        *flagp |= HAS_WIDTH | SIMPLE;
    } else if (e == '<') {
        ret = emit_node(c, K::WORD_START);
    } else if (e == '>') {
        ret = emit_node(c, K::WORD_END);
    } else {
        ret = emit_node(c, K::EXACT);
        emit_byte(c, e);
        emit_byte(c, 0);
        *flagp |= HAS_WIDTH | SIMPLE;
    }
    return c.err ? nullptr : ret;
}

uchar* parse_literal(comp& c, int* flagp) {
    size_t len = std::strcspn(c.parse, META);
    if (len == 0) return fail(c, RE_ERR_INTERNAL, "internal error: strcspn 0");
    // A quantifier after a run applies to its last character alone.
    if (len > 1 && is_mult(c.parse[len])) len--;
    *flagp |= HAS_WIDTH;
    if (len == 1) *flagp |= SIMPLE;
    uchar* ret = emit_node(c, K::EXACT);
    emit_bytes(c, c.parse, len);
    emit_byte(c, 0);
    c.parse += len;
    return c.err ? nullptr : ret;
}

uchar* parse_atom(comp& c, int* flagp) {
    *flagp = WORST;
    char ch = *c.parse;
    switch (ch) {
        case '\0':
        case '|':
        case ')':
            return fail(c, RE_ERR_INTERNAL, "internal error: \\0|) unexpected");
        case '?':
        case '+':
        case '*':
            return fail(c, RE_ERR_QUANTIFIER, "?+* follows nothing");
        default:
            break;
    }
    if (std::strchr(META, ch) == nullptr) return parse_literal(c, flagp);
    c.parse++;
    uchar* ret = nullptr;
    switch (ch) {
        case '^':
            ret = emit_node(c, K::AT_START);
            break;
        case '$':
            ret = emit_node(c, K::AT_END);
            break;
        case '.':
            ret = emit_node(c, K::ANY);
            *flagp |= HAS_WIDTH | SIMPLE;
            break;
        case '[':
            return parse_bracket(c, flagp);
        case '(': {
            int flags;
            ret = parse_expr(c, true, &flags);
            if (ret == nullptr) return nullptr;
            *flagp |= flags & (HAS_WIDTH | STARTS_REPEAT);
            break;
        }
        case '\\':
            return parse_escape(c, flagp);
        default:
            return fail(c, RE_ERR_INTERNAL, "internal error: junk on end");
    }
    return c.err ? nullptr : ret;
}

uchar* parse_piece(comp& c, int* flagp) {
    int flags;
    uchar* ret = parse_atom(c, &flags);
    if (ret == nullptr) return nullptr;
    char q = *c.parse;
    if (!is_mult(q)) {
        *flagp = flags;
        return ret;
    }
    if (!(flags & HAS_WIDTH) && q != '?')
        return fail(c, RE_ERR_QUANTIFIER, "*+ operand could be empty");
    *flagp = q == '*' ? STARTS_REPEAT : q == '+' ? (HAS_WIDTH | STARTS_REPEAT) : WORST;

    if (q == '*' && (flags & SIMPLE)) {
        insert_node(c, K::STAR, ret);
    } else if (q == '*') {
        // x* : BRANCH (x BACK->BRANCH) BRANCH (NOTHING)
        insert_node(c, K::BRANCH, ret);
        set_operand_tail(c, ret, emit_node(c, K::BACK));
        set_operand_tail(c, ret, ret);
        set_tail(c, ret, emit_node(c, K::BRANCH));
        set_tail(c, ret, emit_node(c, K::NOTHING));
    } else if (q == '+' && (flags & SIMPLE)) {
        insert_node(c, K::PLUS, ret);
    } else if (q == '+') {
        // x+ : x BRANCH (BACK->x) BRANCH (NOTHING)
        uchar* loop = emit_node(c, K::BRANCH);
        set_tail(c, ret, loop);
        set_tail(c, emit_node(c, K::BACK), ret);
        set_tail(c, loop, emit_node(c, K::BRANCH));
        set_tail(c, ret, emit_node(c, K::NOTHING));
    } else {
        // x? : BRANCH (x) BRANCH (NOTHING), both leading to that NOTHING
        insert_node(c, K::BRANCH, ret);
        set_tail(c, ret, emit_node(c, K::BRANCH));
        uchar* after = emit_node(c, K::NOTHING);
        set_tail(c, ret, after);
        set_operand_tail(c, ret, after);
    }
    c.parse++;
    if (is_mult(*c.parse)) return fail(c, RE_ERR_QUANTIFIER, "nested *?+");
    return c.err ? nullptr : ret;
}

uchar* parse_branch(comp& c, int* flagp) {
    *flagp = WORST;
    uchar* ret = emit_node(c, K::BRANCH);
    uchar* chain = nullptr;
    while (*c.parse != '\0' && *c.parse != '|' && *c.parse != ')') {
        int flags;
        uchar* latest = parse_piece(c, &flags);
        if (latest == nullptr) return nullptr;
        *flagp |= flags & HAS_WIDTH;
        if (chain == nullptr)
            *flagp |= flags & STARTS_REPEAT;
        else
            set_tail(c, chain, latest);
        chain = latest;
    }
    if (chain == nullptr) emit_node(c, K::NOTHING);
    return c.err ? nullptr : ret;
}

void emit_group_node(comp& c, uchar first_kind, uchar wide_kind, int group) {
    if (group < 10) {
        emit_node(c, static_cast<uchar>(first_kind + group - 1));
    } else {
        emit_node(c, wide_kind);
        emit_byte(c, static_cast<uchar>(group));
    }
}

uchar* parse_expr(comp& c, bool paren, int* flagp) {
    *flagp = HAS_WIDTH;
    uchar* ret = nullptr;
    int group = 0;
    if (paren) {
        // Group numbers travel in one operand byte; refusing more groups
        // than it can tell apart also bounds the parser's nesting depth.
        if (c.next_group > tag_regexp::MAX_GROUPS) return fail(c, RE_ERR_INTERNAL, "Too many ()");
        group = c.next_group++;
        uchar* open_at = c.sizing() ? c.standby : c.code;
        emit_group_node(c, K::OPEN_1, K::OPEN, group);
        if (c.err) return nullptr;
        ret = open_at;
    }

    int flags;
    uchar* br = parse_branch(c, &flags);
    if (br == nullptr) return nullptr;
    if (ret != nullptr)
        set_tail(c, ret, br);
    else
        ret = br;
    if (!(flags & HAS_WIDTH)) *flagp &= ~HAS_WIDTH;
    *flagp |= flags & STARTS_REPEAT;
    while (*c.parse == '|') {
        c.parse++;
        br = parse_branch(c, &flags);
        if (br == nullptr) return nullptr;
        set_tail(c, ret, br);
        if (!(flags & HAS_WIDTH)) *flagp &= ~HAS_WIDTH;
        *flagp |= flags & STARTS_REPEAT;
    }

    uchar* ender = c.sizing() ? c.standby : c.code;
    if (paren)
        emit_group_node(c, K::CLOSE_1, K::CLOSE, group);
    else
        emit_node(c, K::END);
    if (c.err) return nullptr;
    set_tail(c, ret, ender);
    if (!c.sizing()) {
        for (uchar* b = ret; b != nullptr; b = next_node(b)) set_operand_tail(c, b, ender);
    }
    if (c.err) return nullptr;

    if (paren) {
        if (*c.parse != ')') return fail(c, RE_ERR_PARENS, "unterminated ()");
        c.parse++;
    } else if (*c.parse != '\0') {
        if (*c.parse == ')') return fail(c, RE_ERR_PARENS, "unmatched ()");
        return fail(c, RE_ERR_INTERNAL, "internal error: junk on end");
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Matcher

bool class_test(uchar code, uchar ch) {
    bool in;
    switch (code & ~COMPLEMENT) {
        case 0:
            in = std::isalnum(ch);
            break;
        case 1:
            in = std::isalpha(ch);
            break;
        case 2:
            in = std::isblank(ch);
            break;
        case 3:
            in = std::iscntrl(ch);
            break;
        case DIGIT_CLASS:
            in = std::isdigit(ch);
            break;
        case 5:
            in = std::isgraph(ch);
            break;
        case 6:
            in = std::islower(ch);
            break;
        case 7:
            in = std::isprint(ch);
            break;
        case 8:
            in = std::ispunct(ch);
            break;
        case 9:
            in = std::isspace(ch);
            break;
        case 10:
            in = std::isupper(ch);
            break;
        case 11:
            in = std::isxdigit(ch);
            break;
        case WORD_CLASS:
            in = std::isalnum(ch) || ch == '_';
            break;
        default:
            return false;
    }
    return (code & COMPLEMENT) ? !in : in;
}

// How many characters from `in` on are in the class `code`. Digits, the
// class that file names use most, are counted without a call per character.
[[gnu::noinline]] size_t class_run(uchar code, const char* in) {
    const char* p = in;
    if (code == DIGIT_CLASS) {
        while (std::isdigit(static_cast<uchar>(*p))) p++;
    } else {
        while (*p != '\0' && class_test(code, static_cast<uchar>(*p))) p++;
    }
    return static_cast<size_t>(p - in);
}

bool is_word(char ch) {
    uchar u = static_cast<uchar>(ch);
    return std::isalnum(u) || u == '_';
}

// A point to come back to: the next alternative of a BRANCH, or a STAR or
// PLUS that can give back characters.
struct choice {
    const uchar* node;  // the BRANCH to try next, or the repetition node
    const char* pos;    // input position when the choice was made
    size_t count;       // repetitions in use (repetitions only)
    size_t run;         // repetitions available at `pos` (repetitions only)
    size_t marks;       // group marks on the path when the choice was made
};

// A group boundary passed on the current path.
struct mark {
    const char* pos;
    int group;
    bool close;
};

// Bounds the backtracking record so that a huge subject fails with
// RE_ERR_MEMORY instead of taking the machine's memory.
constexpr size_t MAX_RECORD = size_t{1} << 21;

// A stack that starts in place and moves to the heap when it grows.
template <typename T, size_t N>
class record {
  public:
    record() = default;
    record(const record&) = delete;
    record& operator=(const record&) = delete;
    ~record() {
        if (data_ != local_) re_cfree(data_);
    }

    size_t size() const { return len_; }
    void resize_down(size_t n) { len_ = n; }
    T& top() { return data_[len_ - 1]; }
    void pop() { len_--; }
    const T& operator[](size_t i) const { return data_[i]; }

    bool push(const T& v) {
        if (len_ == cap_ && !grow()) return false;
        data_[len_++] = v;
        return true;
    }

  private:
    bool grow() {
        if (cap_ >= MAX_RECORD) return false;
        size_t cap = cap_ * 2;
        T* data = static_cast<T*>(re_malloc(cap * sizeof(T)));
        if (data == nullptr) return false;
        std::memcpy(static_cast<void*>(data), data_, len_ * sizeof(T));
        if (data_ != local_) re_cfree(data_);
        data_ = data;
        cap_ = cap;
        return true;
    }

    T local_[N];
    T* data_ = local_;
    size_t cap_ = N;
    size_t len_ = 0;
};

// Bounding the matching time.
//
// Nothing in the syntax refers back to what a group matched, so whether the
// rest of the program succeeds from a node at a subject position depends on
// that pair alone: not on the path that led there, nor on the start
// position of the try. A depth-first search that comes back to a pair it
// entered before therefore comes back to one that has already failed (no
// loop can return to a pair without consuming input, since a repeated
// operand must have width). Remembering the pairs entered makes every pair
// run at most once per call, which bounds a call by the program size times
// the subject length however the repetitions nest.
//
// Most calls end after a few failed paths; the record is only set up once a
// call has gone back MEMO_AFTER_FAILURES times, so short matches pay
// nothing. When the record would be too large (a long program on a long
// subject), the number of failed paths is limited instead, and running out
// of them is reported like running out of room: never as "no match".
constexpr unsigned long long MEMO_AFTER_FAILURES = 256;
constexpr size_t MAX_MEMO_BITS = size_t{1} << 25;
constexpr unsigned long long MIN_FAILURE_BUDGET = 1ull << 22;
constexpr unsigned long long FAILURES_PER_POSITION = 16;
constexpr size_t NO_POSITION = SIZE_MAX;

// For one repetition node: the starts lo..hi lie in one run of characters
// the repeated node matches, ending at hi, and every count tried from any of
// them failed. A start in there fails at once; a start before lo in the same
// run only needs the counts that end before lo + least.
struct run_note {
    size_t lo = NO_POSITION;
    size_t hi = NO_POSITION;
};

// The pairs (program offset, subject offset) entered during one call, and
// one run note per program offset, in one block made by memo_create.
struct memo {
    size_t nodes;
    size_t width;
    run_note* notes;  // `nodes` of them, after the bits
    uint64_t bits[];  // nodes * width bits

    // Whether (node, pos) was entered before; marks it entered.
    bool seen(size_t node, size_t pos) {
        size_t i = node * width + pos;
        uint64_t bit = uint64_t{1} << (i % 64);
        bool was = (bits[i / 64] & bit) != 0;
        bits[i / 64] |= bit;
        return was;
    }

    bool holds(size_t node, size_t pos) const { return node < nodes && pos < width; }
};

// An empty record for `nodes` program offsets and `width` subject offsets;
// null when it would be too large or can't be had. Released with re_cfree.
memo* memo_create(size_t nodes, size_t width) {
    if (nodes == 0 || width > MAX_MEMO_BITS / nodes) return nullptr;
    size_t words = (nodes * width + 63) / 64;
    size_t bits_size = words * sizeof(uint64_t);
    void* block = re_malloc(sizeof(memo) + bits_size + nodes * sizeof(run_note));
    if (block == nullptr) return nullptr;
    auto* m = static_cast<memo*>(block);
    m->nodes = nodes;
    m->width = width;
    std::memset(m->bits, 0, bits_size);
    m->notes = reinterpret_cast<run_note*>(reinterpret_cast<char*>(m->bits) + bits_size);
    std::memset(static_cast<void*>(m->notes), 0xFF, nodes * sizeof(run_note));  // NO_POSITION
    return m;
}

struct exec {
    const char* bol = nullptr;  // the subject's first position
    regmatch* pmatch = nullptr;
    int nmatch = 0;
    bool record_groups = false;  // some group slot is wanted
    bool slots_reset = false;
    // Failed paths this call may still go back from before the record is
    // set up, or, where none can be kept, before it ends in "out of space".
    unsigned long long failures_left = MEMO_AFTER_FAILURES;
    record<choice, 32> choices;
    record<mark, 32> marks;
};

int out_of_space() {
    re_report("out of space");
    return RE_ERR_MEMORY;
}

// Whether (scan, in) was entered before in this call, which means it has
// failed; marks it entered.
bool failed_before(memo* entered, const exec& ex, const uchar* program, const uchar* scan,
                   const char* in) {
    if (scan == nullptr) return false;
    size_t node = static_cast<size_t>(scan - program);
    size_t pos = static_cast<size_t>(in - ex.bol);
    return entered->holds(node, pos) && entered->seen(node, pos);
}

// What a run without the record returns when the call's failed paths reach
// their limit; never seen outside this file.
constexpr int LIMIT_REACHED = 2;

// The run note of the repetition `rep`.
inline run_note* note_of(memo* entered, const uchar* program, const uchar* rep) {
    size_t node = static_cast<size_t>(rep - program);
    return entered->holds(node, 0) ? &entered->notes[node] : nullptr;
}

// Records that every count of the repetition started at `start`, whose run
// ends at `end`, has failed.
void note_failed(run_note* note, size_t start, size_t end) {
    if (note == nullptr) return;
    if (note->hi == end && note->lo != NO_POSITION) {
        if (start < note->lo) note->lo = start;
    } else {
        note->lo = start;
        note->hi = end;
    }
}

// Whether the alternative held by `branch` can start at `in`; alternatives
// that begin with a literal are told apart without a choice point.
bool may_start(const uchar* branch, const char* in) {
    const uchar* first = operand(branch);
    if (first[0] != K::EXACT) return true;
    const char* lit = reinterpret_cast<const char*>(operand(first));
    while (*lit != '\0' && *lit == *in) {
        lit++;
        in++;
    }
    return *lit == '\0';
}

// The first alternative from `alt` on that may start at `in`, or null.
const uchar* viable(const uchar* alt, const char* in) {
    for (; alt != nullptr && alt[0] == K::BRANCH; alt = next_node(alt)) {
        if (may_start(alt, in)) return alt;
    }
    return nullptr;
}

// How many times the simple node `node` matches in a row at `in`; -1 for a
// node that is not simple.
[[gnu::always_inline]] inline ptrdiff_t repeat_count(const uchar* node, const char* in) {
    const char* p = in;
    const char* opnd = reinterpret_cast<const char*>(operand(node));
    switch (node[0]) {
        case K::ANY:
            return static_cast<ptrdiff_t>(std::strlen(in));
        case K::EXACT:
            while (*p != '\0' && *p == opnd[0]) p++;
            return p - in;
        case K::ANY_OF:
            return static_cast<ptrdiff_t>(std::strspn(in, opnd));
        case K::ANY_BUT:
            return static_cast<ptrdiff_t>(std::strcspn(in, opnd));
        case K::CLASS:
            return static_cast<ptrdiff_t>(class_run(operand(node)[0], in));
        default:
            return -1;
    }
}

// Whether the simple node `node` matches the character `ch` (not NUL).
bool one_matches(const uchar* node, char ch) {
    const char* opnd = reinterpret_cast<const char*>(operand(node));
    switch (node[0]) {
        case K::ANY:
            return true;
        case K::EXACT:
            return ch == opnd[0];
        case K::ANY_OF:
            return std::strchr(opnd, ch) != nullptr;
        case K::ANY_BUT:
            return std::strchr(opnd, ch) == nullptr;
        case K::CLASS:
            return class_test(operand(node)[0], static_cast<uchar>(ch));
        default:
            return false;
    }
}

// repeat_count, but counting no further than `limit`.
ptrdiff_t repeat_count_upto(const uchar* node, const char* in, size_t limit) {
    switch (node[0]) {
        case K::ANY:
        case K::EXACT:
        case K::ANY_OF:
        case K::ANY_BUT:
        case K::CLASS:
            break;
        default:
            return -1;  // not a simple node
    }
    size_t n = 0;
    while (n < limit && in[n] != '\0' && one_matches(node, in[n])) n++;
    return static_cast<ptrdiff_t>(n);
}

int next_char_after(const uchar* rep) {
    const uchar* after = next_node(rep);
    return after != nullptr && after[0] == K::EXACT ? operand(after)[0] : 0;
}

void commit_groups(exec& ex) {
    // The last time a boundary was passed is the one reported, so a group
    // inside a repetition gives its last repetition.
    for (size_t i = ex.marks.size(); i-- > 0;) {
        const mark& m = ex.marks[i];
        regmatch& slot = ex.pmatch[m.group];
        int offset = static_cast<int>(m.pos - ex.bol);
        if (m.close) {
            if (slot.end == -1) slot.end = offset;
        } else {
            if (slot.start == -1) slot.start = offset;
        }
    }
}

// Runs the program from `at`. Returns 1 and stores the end of the match in
// `*end`, 0 when no path succeeds, or a negative code. With `Recording`
// it enters no (node, position) pair that `entered` holds already; without
// it (`entered` is null) it returns LIMIT_REACHED once the call's failed
// paths reach their limit. A try may always start again, since nothing of
// a failed or abandoned run is kept but the record. It starts on a cache
// line, as re_exec_w does: otherwise their speed shifts by several per cent
// with where the linker happens to place them.
template <bool Recording>
[[gnu::aligned(64)]] int run(exec& ex, memo* entered, const uchar* program, const char* at,
                             const char** end) {
    ex.choices.resize_down(0);
    ex.marks.resize_down(0);
    const uchar* scan = program + 1;
    const char* in = at;
    // Set once the path has entered a choice (several alternatives or a
    // repetition): from then on a damaged node only fails its own path.
    bool nested = false;
    constexpr bool recording = Recording;
    for (;;) {
        bool ok = true;
        bool damaged = false;
        int group = 0;
        bool close = false;
        const uchar* next = nullptr;
        if (recording && failed_before(entered, ex, program, scan, in)) {
            ok = false;  // failed from here before
        } else if (scan == nullptr) {
            re_report("corrupted pointers");
            damaged = true;
        } else {
            next = next_node(scan);
            const uchar* opnd = operand(scan);
            switch (scan[0]) {
                case K::END:
                    if (ex.record_groups) commit_groups(ex);
                    *end = in;
                    return 1;
                case K::AT_START:
                    ok = in == ex.bol;
                    break;
                case K::AT_END:
                    ok = *in == '\0';
                    break;
                case K::ANY:
                    if ((ok = *in != '\0')) in++;
                    break;
                case K::EXACT: {
                    const char* lit = reinterpret_cast<const char*>(opnd);
                    const char* p = in;
                    while (*lit != '\0' && *lit == *p) {
                        lit++;
                        p++;
                    }
                    if ((ok = *lit == '\0')) in = p;
                    break;
                }
                case K::ANY_OF:
                    ok = *in != '\0' && std::strchr(reinterpret_cast<const char*>(opnd), *in);
                    if (ok) in++;
                    break;
                case K::ANY_BUT:
                    ok = *in != '\0' && !std::strchr(reinterpret_cast<const char*>(opnd), *in);
                    if (ok) in++;
                    break;
                case K::CLASS:
                    ok = *in != '\0' && class_test(opnd[0], static_cast<uchar>(*in));
                    if (ok) in++;
                    break;
                case K::WORD_START:
                    ok = is_word(*in) && (in == ex.bol || !is_word(in[-1]));
                    break;
                case K::WORD_END:
                    ok = !is_word(*in);
                    break;
                case K::NOTHING:
                case K::BACK:
                    break;
                case K::BRANCH: {
                    if (next == nullptr || next[0] != K::BRANCH) {
                        next = opnd;  // a single alternative
                        break;
                    }
                    nested = true;
                    const uchar* alt = viable(scan, in);
                    if (alt == nullptr) {
                        ok = false;
                        break;
                    }
                    const uchar* rest = viable(next_node(alt), in);
                    if (rest != nullptr && !ex.choices.push({rest, in, 0, 0, ex.marks.size()}))
                        return out_of_space();
                    next = operand(alt);
                    break;
                }
                case K::STAR:
                case K::PLUS: {
                    size_t least = scan[0] == K::PLUS ? 1 : 0;
                    nested = true;
                    run_note* note = recording ? note_of(entered, program, scan) : nullptr;
                    size_t at = static_cast<size_t>(in - ex.bol);
                    if (note != nullptr && note->lo <= at && at <= note->hi) {
                        ok = false;  // every count from here failed already
                        break;
                    }
                    // Before a noted run, counting stops where the run was
                    // seen: the counts from there on have failed.
                    bool before_run = note != nullptr && note->lo != NO_POSITION && at < note->lo;
                    ptrdiff_t counted = before_run ? repeat_count_upto(opnd, in, note->lo - at)
                                                   : repeat_count(opnd, in);
                    if (counted < 0) {
                        re_report("regexp corruption");
                        damaged = true;
                        break;
                    }
                    size_t n = static_cast<size_t>(counted);
                    size_t run = n;
                    if (before_run && at + n == note->lo) {
                        run = note->hi - at;
                        n = note->lo + least - 1 - at;
                    }
                    int nextch = next_char_after(scan);
                    ok = n >= least;
                    // Skip counts after which the following literal can't start.
                    while (ok && nextch != 0 && static_cast<uchar>(in[n]) != nextch) {
                        if (n == least)
                            ok = false;
                        else
                            n--;
                    }
                    if (!ok) {
                        if (note != nullptr) note_failed(note, at, at + run);
                        break;
                    }
                    // While pairs are recorded, the choice stays until its
                    // last count has failed, so that the run gets its note.
                    if ((n > least || note != nullptr) &&
                        !ex.choices.push({scan, in, n, run, ex.marks.size()}))
                        return out_of_space();
                    in += n;
                    break;
                }
                case K::OPEN:
                    group = opnd[0];
                    break;
                case K::CLOSE:
                    group = opnd[0];
                    close = true;
                    break;
                default:
                    if (scan[0] >= K::OPEN_1 && scan[0] <= K::OPEN_9) {
                        group = scan[0] - K::OPEN_1 + 1;
                    } else if (scan[0] >= K::CLOSE_1 && scan[0] <= K::CLOSE_9) {
                        group = scan[0] - K::CLOSE_1 + 1;
                        close = true;
                    } else {
                        re_report("regexp corruption");
                        damaged = true;
                    }
                    break;
            }
        }
        if (damaged) {
            if (!nested) return RE_ERR_INTERNAL;
            ok = false;
            group = 0;
        }
        if (group != 0 && ex.record_groups && group < ex.nmatch) {
            if (!ex.marks.push({in, group, close})) return out_of_space();
        }
        if (ok) {
            scan = next;
            continue;
        }
        if constexpr (!Recording) {
            if (--ex.failures_left == 0) return LIMIT_REACHED;
        }

        // Back to the most recent choice that still has something to offer.
        for (;;) {
            if (ex.choices.size() == 0) return 0;
            choice& c = ex.choices.top();
            ex.marks.resize_down(c.marks);
            if (c.node[0] == K::BRANCH) {
                const uchar* alt = c.node;
                in = c.pos;
                const uchar* rest = viable(next_node(alt), in);
                if (rest != nullptr)
                    c.node = rest;
                else
                    ex.choices.pop();
                scan = operand(alt);
                break;
            }
            size_t least = c.node[0] == K::PLUS ? 1 : 0;
            int nextch = next_char_after(c.node);
            size_t n = c.count;
            bool found = false;
            while (n > least) {
                n--;
                if (nextch == 0 || static_cast<uchar>(c.pos[n]) == nextch) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                if constexpr (Recording) {
                    size_t at = static_cast<size_t>(c.pos - ex.bol);
                    note_failed(note_of(entered, program, c.node), at, at + c.run);
                }
                ex.choices.pop();
                continue;
            }
            in = c.pos + n;
            scan = next_node(c.node);
            if (n > least || recording)
                c.count = n;
            else
                ex.choices.pop();
            break;
        }
    }
}

void reset_slots(exec& ex) {
    if (ex.slots_reset || ex.pmatch == nullptr) return;
    for (int i = 0; i < ex.nmatch; i++) ex.pmatch[i] = {-1, -1};
    ex.slots_reset = true;
}

// One try at `at`; with `Bounded`, on the record `entered`, or on the
// failure budget where it is null. Slots are written only when a try
// succeeds, so clearing them before the first try leaves them as clear as
// before every try.
template <bool Bounded>
[[gnu::always_inline]] inline int try_at(exec& ex, memo* entered, const uchar* program,
                                         const char* at) {
    reset_slots(ex);
    const char* end = nullptr;
    int r;
    if (!Bounded) {
        r = run<false>(ex, nullptr, program, at, &end);
    } else if (entered != nullptr) {
        r = run<true>(ex, entered, program, at, &end);
    } else {
        r = run<false>(ex, nullptr, program, at, &end);
        if (r == LIMIT_REACHED) r = out_of_space();
    }
    if (r <= 0) return r;  // the common case comes first
    if (r == 1 && ex.pmatch != nullptr && ex.nmatch >= 1) {
        ex.pmatch[0].start = static_cast<int>(at - ex.bol);
        ex.pmatch[0].end = static_cast<int>(end - ex.bol);
    }
    return r;
}

const uchar* program_of(const tag_regexp* re) {
    return reinterpret_cast<const uchar*>(re->program);
}

int tries_bounded(exec& ex, const tag_regexp* re, const char* s);

// A call that makes a single try, at `s`.
template <bool Bounded>
[[gnu::always_inline]] inline int only_try(exec& ex, const tag_regexp* re, memo* entered,
                                           const char* s) {
    int r = try_at<Bounded>(ex, entered, program_of(re), s);
    if (!Bounded && r == LIMIT_REACHED) return tries_bounded(ex, re, s);
    return r;
}

// The tries of a call from `s` on. A try that reaches the failure limit is
// taken again, with the rest of the call, by tries_bounded; `Bounded` is
// that second part. Positions where no try can succeed are skipped; the
// slots then read as the failing tries there leave them.
template <bool Bounded>
[[gnu::always_inline]] inline int tries_from(exec& ex, const tag_regexp* re, memo* entered,
                                             const char* s) {
    const uchar* program = program_of(re);
    if (re->anchored) return only_try<Bounded>(ex, re, entered, s);

    if (re->first_char != 0) {
        // Errors of a single try count as no match here, except running out
        // of room, which would otherwise pass for a clean "no".
        if (*s != re->first_char) {
            reset_slots(ex);
            s = std::strchr(s, re->first_char);
        }
        for (; s != nullptr; s = std::strchr(s + 1, re->first_char)) {
            int r = try_at<Bounded>(ex, entered, program, s);
            if (r == 0) continue;
            if (!Bounded && r == LIMIT_REACHED) return tries_bounded(ex, re, s);
            if (r == 1 || r == RE_ERR_MEMORY) return r;
        }
        return 0;
    }

    if (re->leading_any) return only_try<Bounded>(ex, re, entered, s);

    if (re->start_chars[0] != '\0') {
        // Positions holding none of the starting characters (the terminator
        // among them) fail at once; they are skipped, not tried.
        reset_slots(ex);
        for (s = std::strpbrk(s, re->start_chars); s != nullptr;
             s = std::strpbrk(s + 1, re->start_chars)) {
            int r = try_at<Bounded>(ex, entered, program, s);
            if (r == 0) continue;
            if (!Bounded && r == LIMIT_REACHED) return tries_bounded(ex, re, s);
            return r;
        }
        return 0;
    }

    for (;; s++) {
        int r = try_at<Bounded>(ex, entered, program, s);
        if (r != 0) {
            if (!Bounded && r == LIMIT_REACHED) return tries_bounded(ex, re, s);
            return r;
        }
        if (*s == '\0') return 0;
    }
}

struct memo_release {
    void operator()(memo* m) const { re_cfree(m); }
};

// The rest of a call whose failed paths reached MEMO_AFTER_FAILURES during
// the try at `s`: that try and the ones after it run on the record, or on
// the failure budget where the record can't be had. Kept apart, so that
// the calls that never get here carry none of it.
[[gnu::cold, gnu::noinline]] int tries_bounded(exec& ex, const tag_regexp* re, const char* s) {
    size_t width = std::strlen(ex.bol) + 1;
    std::unique_ptr<memo, memo_release> entered(
        memo_create(static_cast<size_t>(re->program_size), width));
    if (entered == nullptr) {
        unsigned long long scaled = FAILURES_PER_POSITION * width;
        ex.failures_left = scaled > MIN_FAILURE_BUDGET ? scaled : MIN_FAILURE_BUDGET;
    }
    return tries_from<true>(ex, re, entered.get(), s);
}

// Characters that can begin a match, gathered for skipping positions where
// no try can succeed. Only ever an over-approximation of what the matcher
// would find: any doubt (a node that may match the empty string, a class,
// too many alternatives) gives up and every position is tried.
struct start_set {
    static constexpr size_t CAP = sizeof(tag_regexp::start_chars) - 1;
    char chars[CAP + 1] = {};  // NUL-terminated
    size_t len = 0;
    int steps = 0;

    bool add(char ch) {
        if (std::memchr(chars, ch, len) != nullptr) return true;
        if (len == CAP) return false;
        chars[len++] = ch;
        return true;
    }
    bool add_all(const char* set) {
        for (; *set != '\0'; set++) {
            if (!add(*set)) return false;
        }
        return true;
    }
};

bool gather_start(start_set& ss, const uchar* node, int depth) {
    if (depth > 4) return false;
    while (node != nullptr) {
        if (++ss.steps > 64) return false;
        const uchar kind = node[0];
        const char* opnd = reinterpret_cast<const char*>(operand(node));
        if (kind == K::NOTHING || kind == K::OPEN || kind == K::CLOSE ||
            (kind >= K::OPEN_1 && kind <= K::OPEN_9) ||
            (kind >= K::CLOSE_1 && kind <= K::CLOSE_9)) {
            node = next_node(node);  // empty: what follows decides
            continue;
        }
        switch (kind) {
            case K::EXACT:
                return ss.add(opnd[0]);
            case K::ANY_OF:
                return ss.add_all(opnd);
            case K::PLUS: {
                const uchar* item = operand(node);
                const char* item_opnd = reinterpret_cast<const char*>(operand(item));
                if (item[0] == K::EXACT) return ss.add(item_opnd[0]);
                if (item[0] == K::ANY_OF) return ss.add_all(item_opnd);
                return false;
            }
            case K::BRANCH: {
                const uchar* nx = next_node(node);
                if (nx == nullptr || nx[0] != K::BRANCH) {
                    node = operand(node);
                    continue;
                }
                for (const uchar* alt = node; alt != nullptr && alt[0] == K::BRANCH;
                     alt = next_node(alt)) {
                    if (!gather_start(ss, operand(alt), depth + 1)) return false;
                }
                return true;
            }
            default:
                return false;
        }
    }
    return false;
}

// The first node of the program's only top-level alternative, or null.
const uchar* single_alternative(const uchar* program) {
    const uchar* top = program + 1;
    const uchar* after = next_node(top);
    return after != nullptr && after[0] == K::END ? operand(top) : nullptr;
}

}  // namespace

int re_comp_w(tag_regexp** out, const char* expression) {
    if (out == nullptr) {
        re_report("Invalid out regexp pointer");
        return RE_ERR_ARGUMENT;
    }
    if (expression == nullptr) {
        re_report("Invalid expression");
        return RE_ERR_ARGUMENT;
    }

    comp sizing;
    sizing.parse = expression;
    emit_byte(sizing, tag_regexp::MAGIC);
    int flags;
    if (parse_expr(sizing, false, &flags) == nullptr) return sizing.err;
    if (sizing.size >= static_cast<size_t>(tag_regexp::MAX_PROGRAM)) {
        re_report("regexp too big");
        return RE_ERR_TOO_BIG;
    }

    auto* re = static_cast<tag_regexp*>(re_malloc(sizeof(tag_regexp) + sizing.size));
    if (re == nullptr) {
        re_report("out of space");
        return RE_ERR_MEMORY;
    }
    comp writing;
    writing.parse = expression;
    writing.code = reinterpret_cast<uchar*>(re->program);
    writing.code_end = writing.code + sizing.size;
    emit_byte(writing, tag_regexp::MAGIC);
    if (parse_expr(writing, false, &flags) == nullptr) {
        re_cfree(re);
        return writing.err;
    }

    re->subexp_count = writing.next_group;
    re->program_size = static_cast<int>(sizing.size);
    re->first_char = 0;
    re->anchored = 0;
    re->must_text = nullptr;
    re->must_len = 0;
    const uchar* first = single_alternative(program_of(re));
    if (first != nullptr) {
        // One top-level alternative: its first node and literals tell what
        // every match must look like.
        const uchar* scan = first;
        if (scan[0] == K::EXACT)
            re->first_char = static_cast<char>(operand(scan)[0]);
        else if (scan[0] == K::AT_START)
            re->anchored = 1;
        if (flags & STARTS_REPEAT) {
            const char* longest = nullptr;
            size_t len = 0;
            for (; scan != nullptr; scan = next_node(scan)) {
                if (scan[0] != K::EXACT) continue;
                const char* lit = reinterpret_cast<const char*>(operand(scan));
                size_t l = std::strlen(lit);
                if (l >= len) {
                    longest = lit;
                    len = l;
                }
            }
            re->must_text = longest;
            re->must_len = static_cast<int>(len);
        }
    }

    // An expression that begins with .* or .+ can only fail everywhere if it
    // fails at offset 0: a later start offers the rest of the program a
    // subset of the positions the first try offered it.
    re->leading_any = first != nullptr && (first[0] == K::STAR || first[0] == K::PLUS) &&
                      operand(first)[0] == K::ANY;
    start_set ss;
    std::memset(re->start_chars, 0, sizeof re->start_chars);
    if (gather_start(ss, program_of(re) + 1, 0))
        std::memcpy(re->start_chars, ss.chars, sizeof re->start_chars);

    *out = re;
    return 0;
}

[[gnu::aligned(64)]] int re_exec_w(const tag_regexp* re, const char* subject, int nmatch,
                                   regmatch* pmatch) {
    if (re == nullptr || subject == nullptr) {
        re_report("NULL argument to regexec");
        return RE_ERR_ARGUMENT;
    }
    const uchar* program = program_of(re);
    if (program[0] != tag_regexp::MAGIC) {
        re_report("corrupted regexp");
        return RE_ERR_ARGUMENT;
    }
    if (re->must_text != nullptr && std::strstr(subject, re->must_text) == nullptr) return 0;

    exec ex;
    ex.bol = subject;
    ex.pmatch = pmatch;
    ex.nmatch = nmatch < 0 ? 0 : nmatch;
    ex.record_groups = pmatch != nullptr && ex.nmatch > 1;
    return tries_from<false>(ex, re, nullptr, subject);
}

int re_nsubexp(const tag_regexp* re) {
    if (re == nullptr) {
        re_report("NULL argument to re_nsubexp");
        return -1;
    }
    if (program_of(re)[0] != tag_regexp::MAGIC) {
        re_report("corrupted regexp");
        return -1;
    }
    return re->subexp_count;
}

void re_free(tag_regexp* re) {
    if (re != nullptr) re_cfree(re);
}
