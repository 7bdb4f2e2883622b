#include "regexp/regexp.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Slots = std::vector<std::pair<int, int>>;

// Owns one compiled expression for the length of a test.
struct Compiled {
    tag_regexp* re = nullptr;
    int rc = 0;
    explicit Compiled(const char* expr) { rc = re_comp_w(&re, expr); }
    explicit Compiled(const std::string& expr) : Compiled(expr.c_str()) {}
    ~Compiled() { re_free(re); }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
};

std::string program_bytes(const tag_regexp* re, size_t n) { return std::string(re->program, n); }

// ---------------------------------------------------------------------------
// Matching: the whole match and every group, with slots past the last group
// left at -1/-1.

struct MatchCase {
    const char* expr;
    const char* subject;
    int result;
    Slots slots;  // expected slots from 0 on; checked only on a match
};

const MatchCase kMatchCases[] = {
    // empty expression
    {"", "abc", 1, {{0, 0}}},
    {"", "", 1, {{0, 0}}},
    // literals, first-character shortcut
    {"abc", "xxabcx", 1, {{2, 5}}},
    {"abc", "ababd", 0, {}},
    {"a.c", "ac", 0, {}},
    {".", "", 0, {}},
    {"a{2}", "a{2}", 1, {{0, 4}}},
    {"\xe9+", "a\xe9\xe9", 1, {{1, 3}}},
    // a quantifier after a literal run takes its last character only
    {"ab*", "a", 1, {{0, 1}}},
    {"ab*", "abbbc", 1, {{0, 4}}},
    {"ab+", "a", 0, {}},
    {"ab?c", "ac", 1, {{0, 2}}},
    {"ab?c", "abbc", 0, {}},
    // groups, last repetition reported, groups that took no part
    {"(ab)*", "ababx", 1, {{0, 4}, {2, 4}}},
    {"(ab)+x", "zababx", 1, {{1, 6}, {3, 5}}},
    {"(a)|(b)", "b", 1, {{0, 1}, {-1, -1}, {0, 1}}},
    {"(a)?b", "b", 1, {{0, 1}, {-1, -1}}},
    {"((a)|b)+", "ab", 1, {{0, 2}, {1, 2}, {0, 1}}},
    {"(a|ab)(c|bcd)(d*)", "abcd", 1, {{0, 4}, {0, 1}, {1, 4}, {4, 4}}},
    {"(a|b)*abb", "ababb", 1, {{0, 5}, {1, 2}}},
    {"(a*)b", "aab", 1, {{0, 3}, {0, 2}}},
    {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)",
     "xabcdefghijk",
     1,
     {{1, 12},
      {1, 2},
      {2, 3},
      {3, 4},
      {4, 5},
      {5, 6},
      {6, 7},
      {7, 8},
      {8, 9},
      {9, 10},
      {10, 11},
      {11, 12}}},
    // alternation: the first alternative that succeeds, not the longest
    {"a|ab", "ab", 1, {{0, 1}}},
    {"ab|a", "ab", 1, {{0, 2}}},
    // greedy repetition that gives back characters
    {"x*", "aaa", 1, {{0, 0}}},
    {"a*ab", "aaab", 1, {{0, 4}}},
    {".*\\.dat$", "out_1.dat", 1, {{0, 9}}},
    {".*\\.dat$", "out_1.dat.txt", 0, {}},
    // must-contain text
    {"a*bcd", "aaabcd", 1, {{0, 6}}},
    {"a*bcd", "aaabc", 0, {}},
    {"x*bcd", "abcd", 1, {{1, 4}}},
    // starts skipped by the starting-character set or the leading .*
    {"(ab)*c", "xxabababc", 1, {{2, 9}, {6, 8}}},
    {"(a|)b", "xb", 1, {{1, 2}, {1, 1}}},
    {"[xy]+z|q", "xaq", 1, {{2, 3}}},
    {"a|", "b", 1, {{0, 0}}},
    {".*b", "aaa", 0, {}},
    {".*b$", "abab", 1, {{0, 4}}},
    {".+a", "a", 0, {}},
    {".+a", "ba", 1, {{0, 2}}},
    {".*", "", 1, {{0, 0}}},
    // anchors, also inside alternatives and groups
    {"^abc", "xabc", 0, {}},
    {"^abc", "abcd", 1, {{0, 3}}},
    {"abc$", "abcabc", 1, {{3, 6}}},
    {"b|^a", "ca", 0, {}},
    {"(^|,)a", "b,a", 1, {{1, 3}, {1, 2}}},
    {"(^|,)a", "ab", 1, {{0, 1}, {0, 0}}},
    // bracket expressions
    {"[]a]", "]", 1, {{0, 1}}},
    {"[a-]", "-", 1, {{0, 1}}},
    {"[^a-c]+", "abcxyz", 1, {{3, 6}}},
    {"[^]]", "]]a", 1, {{2, 3}}},
    {"[a-c-e]+", "x-dbe", 1, {{2, 5}}},
    {"[\\d]", "5", 0, {}},
    {"[\\d]", "d", 1, {{0, 1}}},
    {"[\xe0-\xef]", "z\xe5", 1, {{1, 2}}},
    {"[^a]", "a", 0, {}},
    // classes and escapes
    {"\\d+", "ab12c", 1, {{2, 4}}},
    {"\\D", "a", 1, {{0, 1}}},
    {"\\D", "5", 0, {}},
    {"\\n", "!", 1, {{0, 1}}},
    {"\\c", "", 0, {}},
    {"\\C", "", 0, {}},
    {"a\\C*", "a", 1, {{0, 1}}},
    {"\\.", "a.b", 1, {{1, 2}}},
    {"\\\\", "a\\b", 1, {{1, 2}}},
    {"\\t", "t", 1, {{0, 1}}},
    {"\\w+", "  foo_1 ", 1, {{2, 7}}},
    // word boundaries
    {"\\<ab", "x ab", 1, {{2, 4}}},
    {"\\<ab", "xab", 0, {}},
    {"\\>", "abc", 1, {{3, 3}}},
    {"b\\>", "ab bc", 1, {{1, 2}}},
};

TEST(RegexpMatch, Table) {
    constexpr int kSlots = 16;
    for (const MatchCase& c : kMatchCases) {
        SCOPED_TRACE(std::string("expr '") + c.expr + "' subject '" + c.subject + "'");
        Compiled re(c.expr);
        ASSERT_EQ(re.rc, 0);
        regmatch m[kSlots];
        for (auto& s : m) s = {-7, -7};
        EXPECT_EQ(re_exec_w(re.re, c.subject, kSlots, m), c.result);
        if (c.result != 1) continue;
        for (int i = 0; i < kSlots; i++) {
            std::pair<int, int> want =
                i < static_cast<int>(c.slots.size()) ? c.slots[i] : std::make_pair(-1, -1);
            EXPECT_EQ(std::make_pair(m[i].start, m[i].end), want) << "slot " << i;
        }
    }
}

// Each class letter selects its test, the capital its complement, and
// neither ever takes the terminator.
TEST(RegexpMatch, ClassesAndComplements) {
    const char* letters = "mabcdglpnsuxw";
    auto in_class = [](int i, int ch) -> bool {
        switch (i) {
            case 0:
                return std::isalnum(ch);
            case 1:
                return std::isalpha(ch);
            case 2:
                return std::isblank(ch);
            case 3:
                return std::iscntrl(ch);
            case 4:
                return std::isdigit(ch);
            case 5:
                return std::isgraph(ch);
            case 6:
                return std::islower(ch);
            case 7:
                return std::isprint(ch);
            case 8:
                return std::ispunct(ch);
            case 9:
                return std::isspace(ch);
            case 10:
                return std::isupper(ch);
            case 11:
                return std::isxdigit(ch);
            default:
                return std::isalnum(ch) || ch == '_';
        }
    };
    for (int i = 0; i < 13; i++) {
        char expr[3] = {'\\', letters[i], 0};
        char upper[3] = {'\\', static_cast<char>(std::toupper(letters[i])), 0};
        Compiled in(expr), out(upper);
        ASSERT_EQ(in.rc, 0);
        ASSERT_EQ(out.rc, 0);
        for (int ch = 1; ch < 256; ch++) {
            bool want = in_class(i, ch);
            char subject[2] = {static_cast<char>(ch), 0};
            EXPECT_EQ(re_exec_w(in.re, subject, 0, nullptr), want ? 1 : 0) << expr << " " << ch;
            EXPECT_EQ(re_exec_w(out.re, subject, 0, nullptr), want ? 0 : 1) << upper << " " << ch;
        }
        EXPECT_EQ(re_exec_w(in.re, "", 0, nullptr), 0);
        EXPECT_EQ(re_exec_w(out.re, "", 0, nullptr), 0);

        // A repetition takes the whole run of members and stops at any
        // other character.
        std::string members, others;
        for (int ch = 1; ch < 256; ch++)
            (in_class(i, ch) ? members : others) += static_cast<char>(ch);
        Compiled run_in(std::string(expr) + "+"), run_out(std::string(upper) + "+");
        for (char stop : others) {
            regmatch m[1];
            ASSERT_EQ(re_exec_w(run_in.re, (members + stop).c_str(), 1, m), 1) << expr;
            EXPECT_EQ(m[0].end - m[0].start, static_cast<int>(members.size()))
                << expr << " " << +stop;
        }
        for (char stop : members) {
            regmatch m[1];
            ASSERT_EQ(re_exec_w(run_out.re, (others + stop).c_str(), 1, m), 1) << upper;
            EXPECT_EQ(m[0].end - m[0].start, static_cast<int>(others.size()))
                << upper << " " << +stop;
        }
    }
}

TEST(RegexpMatch, SlotCountLimitsWhatIsWritten) {
    Compiled re("(a)(b)");
    ASSERT_EQ(re.rc, 0);
    regmatch m[3] = {{-7, -7}, {-7, -7}, {-7, -7}};
    EXPECT_EQ(re_exec_w(re.re, "xab", 1, m), 1);
    EXPECT_EQ(m[0].start, 1);
    EXPECT_EQ(m[0].end, 3);
    EXPECT_EQ(m[1].start, -7);  // beyond nmatch: never touched
    EXPECT_EQ(m[2].end, -7);

    EXPECT_EQ(re_exec_w(re.re, "xab", 0, m), 1);
    EXPECT_EQ(re_exec_w(re.re, "xab", 3, nullptr), 1);
    EXPECT_EQ(re_exec_w(re.re, "xba", 3, nullptr), 0);
}

// The three shortcuts are computed from the program's single top-level
// alternative.
TEST(RegexpMatch, ShortcutFields) {
    struct {
        const char* expr;
        char first_char;
        bool anchored;
        const char* must;
    } cases[] = {
        {"abc", 'a', false, nullptr}, {"^ab", 0, true, nullptr},   {"ab|cd", 0, false, nullptr},
        {"a*bcd", 0, false, "bcd"},   {"x*ab*cd", 0, false, "cd"}, {"a*xy.zw", 0, false, "zw"},
        {"(a*)b", 0, false, "b"},     {"^a*b", 0, true, nullptr},  {"a*", 0, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        Compiled re(c.expr);
        ASSERT_EQ(re.rc, 0);
        EXPECT_EQ(re.re->first_char, c.first_char);
        EXPECT_EQ(re.re->anchored != 0, c.anchored);
        if (c.must == nullptr) {
            EXPECT_EQ(re.re->must_text, nullptr);
        } else {
            ASSERT_NE(re.re->must_text, nullptr);
            EXPECT_STREQ(re.re->must_text, c.must);
            EXPECT_EQ(re.re->must_len, static_cast<int>(std::strlen(c.must)));
        }
    }
}

// The starting characters only ever leave out positions where no match can
// begin; any doubt leaves the set empty.
TEST(RegexpMatch, StartingCharacters) {
    struct {
        const char* expr;
        const char* chars;
        bool leading_any;
    } cases[] = {
        {"stderr|stdout|init_data", "si", false},
        {"(ab)*c", "ac", false},
        {"(a|b)*c", "abc", false},
        {"(a|)b", "ab", false},
        {"a?b", "ab", false},
        {"[0-3]x", "0123", false},
        {"[a-p]", "abcdefghijklmnop", false},
        {"[a-q]", "", false},
        {"a|", "", false},
        {"\\dx", "", false},
        {"x*y", "", false},
        {"(^|,)a", "", false},
        {".*x", "", true},
        {".+", "", true},
        {"(.*)x", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        Compiled re(c.expr);
        ASSERT_EQ(re.rc, 0);
        EXPECT_STREQ(re.re->start_chars, c.chars);
        EXPECT_EQ(re.re->leading_any != 0, c.leading_any);
    }
}

// On the syntax both understand, this library and the C library's extended
// expressions agree on whether a subject matches and where the match starts
// (the leftmost start; the ends differ, first alternative against longest).
// Anchors stay outside groups, where the two are known to agree.
TEST(RegexpMatch, AgreesWithCLibraryOnMatchStart) {
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* atoms[] = {"a", "b", "c", ".", "[ab]", "[^a]", "[a-c]", "ab", "ba", "a"};
    std::function<std::string(int)> gen = [&](int depth) {
        std::string s;
        for (int i = 0, pieces = 1 + pick(4); i < pieces; i++) {
            if (depth < 3 && pick(5) == 0)
                s += "(" + gen(depth + 1) + ")";
            else if (depth == 0 && pick(6) == 0)
                s += pick(2) ? "^" : "$";
            else
                s += atoms[pick(10)];
            int q = pick(6);
            if (q < 3) s += "*+?"[q];
        }
        if (pick(4) == 0) s += "|" + gen(depth + 1);
        return s;
    };
    int compared = 0;
    for (int i = 0; i < 4000; i++) {
        std::string expr = gen(0);
        testing::internal::CaptureStderr();
        Compiled re(expr);
        testing::internal::GetCapturedStderr();
        if (re.rc != 0) continue;  // e.g. a quantified group that can be empty
        regex_t posix;
        if (regcomp(&posix, expr.c_str(), REG_EXTENDED) != 0) continue;
        // Short subjects, and long ones on which a search runs long enough
        // to record the states it has visited.
        for (int k = 0; k < 8; k++) {
            std::string subject;
            int len = k < 6 ? pick(9) : 200 + pick(800);
            for (int j = 0; j < len; j++) subject += "abcx"[pick(k < 6 ? 4 : 3)];
            regmatch m[1];
            regmatch_t pm[1];
            int ours = re_exec_w(re.re, subject.c_str(), 1, m);
            int theirs = regexec(&posix, subject.c_str(), 1, pm, 0) == 0 ? 1 : 0;
            ASSERT_EQ(ours, theirs) << "/" << expr << "/ on '" << subject << "'";
            if (ours == 1) {
                ASSERT_EQ(m[0].start, pm[0].rm_so) << "/" << expr << "/ on '" << subject << "'";
            }
            compared++;
        }
        regfree(&posix);
    }
    EXPECT_GT(compared, 14000);
}

// Nested and repeated repetitions on subjects that almost match: each call
// ends (the ctest time-out catches one that would take exponential or
// quadratic time) and finds what a plain backtracking search finds.
TEST(RegexpMatch, RepetitionsOnNearMissesEnd) {
    const std::string as(3000, 'a');
    std::string abs;
    for (int i = 0; i < 50000; i++) abs += "ab";
    const struct {
        const char* expr;
        std::string subject;
        int result;
        Slots slots;
    } cases[] = {
        {"(a|aa)*b", as, 0, {}},
        {"(a|aa)*b", as + "b", 1, {{0, 3001}, {2999, 3000}}},
        {"(a|a)*c", as, 0, {}},
        {"(a+)+b", as, 0, {}},
        {"(a+)+b", as + "b", 1, {{0, 3001}, {0, 3000}}},
        {"x(a|aa)*(a|aa)*y", "x" + as, 0, {}},
        {"(aa|a)*a(b|c)", "c" + as + "c", 1, {{1, 3002}, {2999, 3000}, {3001, 3002}}},
        {"(.*a)(.*a)(.*a)(.*a)x", as, 0, {}},
        {"[ab]*[cd]", abs, 0, {}},
        {"[ab]+[cd]", abs, 0, {}},
        {"a*a[bc]", as, 0, {}},
        {"a*a[bc]", as + "c", 1, {{0, 3001}}},
        {"(a*a[bc]|b)", as, 0, {}},
        {"((ab)*b)*c", abs, 0, {}},
        // The record set up during one try serves the tries after it.
        {"x(a|aa)*y", "x" + as + "x" + as + "y", 1, {{3001, 6003}, {6001, 6002}}},
        {"(a+)+b", as + "cab", 1, {{3001, 3003}, {3001, 3002}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        Compiled re(c.expr);
        ASSERT_EQ(re.rc, 0);
        regmatch m[4];
        ASSERT_EQ(re_exec_w(re.re, c.subject.c_str(), 4, m), c.result);
        for (size_t i = 0; i < c.slots.size(); i++) {
            EXPECT_EQ(m[i].start, c.slots[i].first) << "slot " << i;
            EXPECT_EQ(m[i].end, c.slots[i].second) << "slot " << i;
        }
        // The wrapper's own use, one slot, gives the same answer.
        regmatch one;
        EXPECT_EQ(re_exec_w(re.re, c.subject.c_str(), 1, &one), c.result);
    }
}

// Where the record of visited states would be too large (a long program on
// a long subject), a hopeless search ends in "out of space", never in a
// silent "no match".
TEST(RegexpMatch, StepLimitEndsInOutOfSpace) {
    Compiled re("(a|aa)*b|" + std::string(16000, 'x'));
    ASSERT_EQ(re.rc, 0);
    const std::string as(2500, 'a');
    regmatch m[1];
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_exec_w(re.re, as.c_str(), 1, m), RE_ERR_MEMORY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: out of space\n");
    // The same program still matches where a match is quickly found.
    EXPECT_EQ(re_exec_w(re.re, (as + "b").c_str(), 1, m), 1);
    EXPECT_EQ(m[0].start, 0);
    EXPECT_EQ(m[0].end, 2501);
}

// Arbitrary bytes as expressions and subjects: every call ends with one of
// the library's codes, and the sanitizers see no stray access.
TEST(RegexpCompile, GarbageNeverMisbehaves) {
    std::mt19937 rng(7);
    const char alphabet[] = "^$.[]()|?+*\\-abAB<>dD&\x01\xff";
    const std::vector<int> codes = {0,
                                    RE_ERR_TOO_BIG,
                                    RE_ERR_PARENS,
                                    RE_ERR_RANGE,
                                    RE_ERR_BRACKETS,
                                    RE_ERR_QUANTIFIER,
                                    RE_ERR_ESCAPE,
                                    RE_ERR_INTERNAL};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20000; i++) {
        std::string expr, subject;
        for (int j = 0, n = static_cast<int>(rng() % 24); j < n; j++)
            expr += alphabet[rng() % (sizeof alphabet - 1)];
        for (int j = 0, n = static_cast<int>(rng() % 24); j < n; j++)
            subject += alphabet[rng() % (sizeof alphabet - 1)];
        Compiled re(expr);
        ASSERT_NE(std::find(codes.begin(), codes.end(), re.rc), codes.end()) << expr;
        if (re.rc != 0) {
            EXPECT_EQ(re.re, nullptr);
            continue;
        }
        regmatch m[12];
        int r = re_exec_w(re.re, subject.c_str(), 12, m);
        ASSERT_TRUE(r == 0 || r == 1) << expr;
        if (r == 1) {
            EXPECT_LE(m[0].start, m[0].end);
            EXPECT_LE(m[0].end, static_cast<int>(subject.size()));
        }
        char* out = nullptr;
        if (re_sub_w(re.re, subject.c_str(), "<&\\1\\2>", &out) == 1) re_cfree(out);
    }
    testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------
// Program layout: magic byte, node codes, big-endian 15-bit links, BACK
// counting backwards, the STAR form of a simple piece.

TEST(RegexpProgram, Layout) {
    {
        Compiled re("ab*");
        ASSERT_EQ(re.rc, 0);
        const char want[] =
            "\x9c"
            "\x06\x00\x10"  // BRANCH -> END
            "\x08\x00\x05"
            "a\0"           // EXACT "a" -> STAR
            "\x0a\x00\x08"  // STAR -> END
            "\x08\x00\x00"
            "b\0"            // operand: EXACT "b"
            "\x00\x00\x00";  // END
        EXPECT_EQ(program_bytes(re.re, sizeof want - 1), std::string(want, sizeof want - 1));
        EXPECT_EQ(re_nsubexp(re.re), 1);
    }
    {
        Compiled re("(a)*");
        ASSERT_EQ(re.rc, 0);
        const char want[] =
            "\x9c"
            "\x06\x00\x1d"  // 1: BRANCH -> END
            "\x06\x00\x14"  // 4: loop BRANCH -> exit BRANCH
            "\x15\x00\x03"  // 7: OPEN_1
            "\x06\x00\x08"  // 10: BRANCH -> CLOSE_1
            "\x08\x00\x05"
            "a\0"            // 13: EXACT "a"
            "\x1f\x00\x03"   // 18: CLOSE_1 -> BACK
            "\x07\x00\x11"   // 21: BACK, 17 back to the loop BRANCH
            "\x06\x00\x03"   // 24: exit BRANCH
            "\x09\x00\x03"   // 27: NOTHING -> END
            "\x00\x00\x00";  // 30: END
        EXPECT_EQ(program_bytes(re.re, sizeof want - 1), std::string(want, sizeof want - 1));
        EXPECT_EQ(re_nsubexp(re.re), 2);
    }
    {
        Compiled re("\\D");
        ASSERT_EQ(re.rc, 0);
        const char want[] = "\x9c\x06\x00\x07\x0c\x00\x04\x84\x00\x00\x00";
        EXPECT_EQ(program_bytes(re.re, sizeof want - 1), std::string(want, sizeof want - 1));
    }
}

// Groups from 10 on use OPEN and CLOSE with the number in the operand.
TEST(RegexpProgram, WideGroupNodes) {
    Compiled re("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)");
    ASSERT_EQ(re.rc, 0);
    EXPECT_EQ(re_nsubexp(re.re), 12);
    std::string kinds;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(re.re->program) + 4;
    while (p != nullptr) {
        kinds += std::to_string(p[0]);
        if (p[0] == tag_regexp::OPEN || p[0] == tag_regexp::CLOSE)
            kinds += ":" + std::to_string(p[3]);
        kinds += " ";
        int off = ((p[1] & 0x7f) << 8) | p[2];
        p = off ? p + off : nullptr;
    }
    std::string want;
    for (int g = 1; g <= 9; g++)
        want += std::to_string(20 + g) + " 6 " + std::to_string(30 + g) + " ";
    want += "20:10 6 30:10 20:11 6 30:11 0 ";
    EXPECT_EQ(kinds, want);
}

// Links near the 15-bit limit, and the size check right at it.
TEST(RegexpProgram, SizeLimit) {
    // 1 magic + BRANCH 3 + EXACT 3 + literal + NUL + END 3 = literal + 11
    std::string biggest(32755, 'q');
    {
        Compiled re(biggest);
        ASSERT_EQ(re.rc, 0);
        std::string subject = "x" + biggest;
        regmatch m[1];
        EXPECT_EQ(re_exec_w(re.re, subject.c_str(), 1, m), 1);
        EXPECT_EQ(m[0].start, 1);
        EXPECT_EQ(m[0].end, 32756);
    }
    testing::internal::CaptureStderr();
    Compiled too_big(biggest + "q");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: regexp too big\n");
    EXPECT_EQ(too_big.rc, RE_ERR_TOO_BIG);
    EXPECT_EQ(too_big.re, nullptr);

    // Thousands of alternatives: long link chains that still fit.
    std::string alts;
    for (int i = 0; i < 3000; i++) alts += "a|";
    alts += "b";
    Compiled many(alts);
    ASSERT_EQ(many.rc, 0);
    regmatch m[1];
    EXPECT_EQ(re_exec_w(many.re, "xb", 1, m), 1);
    EXPECT_EQ(m[0].start, 1);
}

// ---------------------------------------------------------------------------
// Compile errors: code, printed text, and *out left alone.

struct ErrorCase {
    const char* expr;
    int code;
    const char* message;
};

const ErrorCase kErrorCases[] = {
    {"a**", RE_ERR_QUANTIFIER, "nested *?+"},
    {"a+?", RE_ERR_QUANTIFIER, "nested *?+"},
    {"*a", RE_ERR_QUANTIFIER, "?+* follows nothing"},
    {"a|+", RE_ERR_QUANTIFIER, "?+* follows nothing"},
    {"(*)", RE_ERR_QUANTIFIER, "?+* follows nothing"},
    {"^*", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"\\<*", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"$+", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"(a*)+", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"(a|)*", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"()*", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"(a", RE_ERR_PARENS, "unterminated ()"},
    {"(a|b", RE_ERR_PARENS, "unterminated ()"},
    {"((a)", RE_ERR_PARENS, "unterminated ()"},
    {"a)", RE_ERR_PARENS, "unmatched ()"},
    {"a\\", RE_ERR_ESCAPE, "trailing \\"},
    {"[z-a]", RE_ERR_RANGE, "invalid [] range"},
    {"[abc", RE_ERR_BRACKETS, "unmatched []"},
    {"[", RE_ERR_BRACKETS, "unmatched []"},
    {"[]", RE_ERR_BRACKETS, "unmatched []"},
    {"[^]", RE_ERR_BRACKETS, "unmatched []"},
    {"[a-", RE_ERR_BRACKETS, "unmatched []"},
};

void expect_compile_error(const std::string& expr, int code, const char* message) {
    tag_regexp* sentinel = reinterpret_cast<tag_regexp*>(0x1234);
    tag_regexp* re = sentinel;
    testing::internal::CaptureStderr();
    int rc = re_comp_w(&re, expr.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, code);
    EXPECT_EQ(err, std::string("REGEXP ERROR: ") + message + "\n");
    EXPECT_EQ(re, sentinel);
}

TEST(RegexpCompile, ErrorTable) {
    for (const ErrorCase& c : kErrorCases) {
        SCOPED_TRACE(c.expr);
        expect_compile_error(c.expr, c.code, c.message);
    }
}

TEST(RegexpCompile, NullArguments) {
    tag_regexp* re = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_comp_w(nullptr, "a"), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_comp_w(&re, nullptr), RE_ERR_ARGUMENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: Invalid out regexp pointer\nREGEXP ERROR: Invalid expression\n");
    EXPECT_EQ(re, nullptr);
}

// Groups up to the limit work, including numbers above 127 in the operand
// byte; one more is refused, and so is hostile nesting, without recursing
// deeper than the limit.
TEST(RegexpCompile, GroupLimit) {
    const int max = tag_regexp::MAX_GROUPS;
    std::string seq;
    for (int i = 0; i < max; i++) seq += "(a)";
    std::string subject(max, 'a');
    {
        Compiled re(seq);
        ASSERT_EQ(re.rc, 0);
        EXPECT_EQ(re_nsubexp(re.re), max + 1);
        std::vector<regmatch> m(max + 1);
        EXPECT_EQ(re_exec_w(re.re, subject.c_str(), max + 1, m.data()), 1);
        EXPECT_EQ(m[200].start, 199);
        EXPECT_EQ(m[200].end, 200);
        EXPECT_EQ(m[max].start, max - 1);
        // Fewer slots than groups: the others are simply not recorded.
        regmatch few[12];
        EXPECT_EQ(re_exec_w(re.re, subject.c_str(), 12, few), 1);
        EXPECT_EQ(few[11].start, 10);
    }
    {
        std::string nested = std::string(max, '(') + "a" + std::string(max, ')');
        Compiled re(nested);
        ASSERT_EQ(re.rc, 0);
        std::vector<regmatch> m(max + 1);
        EXPECT_EQ(re_exec_w(re.re, "xa", max + 1, m.data()), 1);
        EXPECT_EQ(m[max].start, 1);
        EXPECT_EQ(m[max].end, 2);
    }
    expect_compile_error(seq + "(a)", RE_ERR_INTERNAL, "Too many ()");
    expect_compile_error(std::string(1000000, '('), RE_ERR_INTERNAL, "Too many ()");
}

TEST(RegexpCompile, HugeExpressions) {
    expect_compile_error(std::string(1000000, 'a'), RE_ERR_TOO_BIG, "regexp too big");
    expect_compile_error(std::string(200000, '.'), RE_ERR_TOO_BIG, "regexp too big");
    // A syntax error anywhere wins over the size.
    expect_compile_error("[" + std::string(1000000, 'b'), RE_ERR_BRACKETS, "unmatched []");
    expect_compile_error("[\x01-\xff]" + std::string(40000, 'b'), RE_ERR_TOO_BIG, "regexp too big");
}

// ---------------------------------------------------------------------------
// Matching errors and hostile subjects.

TEST(RegexpExec, BadArgumentsAndDamage) {
    Compiled re("a|b");
    ASSERT_EQ(re.rc, 0);
    regmatch m[10];
    char* out = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_exec_w(nullptr, "a", 1, m), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_exec_w(re.re, nullptr, 1, m), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_nsubexp(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: NULL argument to regexec\n"
              "REGEXP ERROR: NULL argument to regexec\n"
              "REGEXP ERROR: NULL argument to re_nsubexp\n");

    re.re->program[0] = 0;  // magic byte gone
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_exec_w(re.re, "a", 1, m), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_nsubexp(re.re), -1);
    EXPECT_EQ(re_subcount_w(re.re, "a", "&", m), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_sub_w(re.re, "a", "&", &out), RE_ERR_ARGUMENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: corrupted regexp\n"
              "REGEXP ERROR: corrupted regexp\n"
              "REGEXP ERROR: damaged regexp\n"
              "REGEXP ERROR: damaged regexp\n");
    EXPECT_EQ(out, nullptr);

    re.re->program[0] = static_cast<char>(tag_regexp::MAGIC);
    re.re->program[1] = 77;  // not a node kind
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_exec_w(re.re, "a", 1, m), RE_ERR_INTERNAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: regexp corruption\n");
    re.re->program[1] = tag_regexp::BRANCH;

    // Inside an alternative, a damaged node fails that alternative only.
    re.re->program[4] = 77;  // the EXACT "a" of the first alternative
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_exec_w(re.re, "b", 1, m), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: regexp corruption\n");
    re.re->program[4] = tag_regexp::EXACT;
}

// Long loops backtrack on the heap, not the machine stack; past the bound
// the match fails with a code instead of taking all memory.
TEST(RegexpExec, LongSubjects) {
    Compiled re("(ab)*$");
    ASSERT_EQ(re.rc, 0);
    std::string subject;
    for (int i = 0; i < 200000; i++) subject += "ab";
    regmatch m[2];
    EXPECT_EQ(re_exec_w(re.re, subject.c_str(), 2, m), 1);
    EXPECT_EQ(m[0].start, 0);
    EXPECT_EQ(m[0].end, 400000);
    EXPECT_EQ(m[1].start, 399998);
    EXPECT_EQ(m[1].end, 400000);

    Compiled star("a*a*a*$");
    ASSERT_EQ(star.rc, 0);
    std::string as(1000000, 'a');
    EXPECT_EQ(re_exec_w(star.re, as.c_str(), 1, m), 1);
    EXPECT_EQ(m[0].end, 1000000);

    std::string huge;
    for (int i = 0; i < 2200000; i++) huge += "ab";
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_exec_w(re.re, huge.c_str(), 1, m), RE_ERR_MEMORY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: out of space\n");
    // Also where other errors of a single try count as no match.
    Compiled first("x(ab)*$");
    ASSERT_EQ(first.rc, 0);
    ASSERT_EQ(first.re->first_char, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_exec_w(first.re, ("x" + huge).c_str(), 1, m), RE_ERR_MEMORY);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: out of space\n");
}

TEST(RegexpExec, SharedBetweenThreads) {
    Compiled re("^result_(\\d+)\\.txt$");
    ASSERT_EQ(re.rc, 0);
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                std::string name = "result_" + std::to_string(i * (t + 1)) + ".txt";
                regmatch m[2];
                if (re_exec_w(re.re, name.c_str(), 2, m) == 1 && m[1].start == 7 &&
                    m[1].end == static_cast<int>(name.size()) - 4)
                    ok[t]++;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; t++) EXPECT_EQ(ok[t], 2000);
}

// ---------------------------------------------------------------------------
// Substitution

TEST(RegexpSub, Table) {
    struct {
        const char* expr;
        const char* subject;
        const char* templ;
        int result;
        const char* out;
    } cases[] = {
        {"b", "abc", "<&>", 1, "<b>"},
        {"b", "abc", "\\\\&", 1, "\\b"},
        {"b", "abc", "\\&", 1, "&"},
        {"(a)(b)(c)", "xabcx", "\\3\\2\\1-\\0", 1, "cba-abc"},
        {"(a)|(b)", "b", "[\\1|\\2]", 1, "[|b]"},
        {"(x*)b", "abc", "[\\1]", 1, "[]"},
        {"b", "abc", "a\\xz", 1, "a\\xz"},
        {"b", "abc", "end\\", 1, "end\\"},
        {"b", "abc", "", 1, ""},
        {"z", "abc", "&", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expr) + " / " + c.templ);
        Compiled re(c.expr);
        ASSERT_EQ(re.rc, 0);
        char* out = reinterpret_cast<char*>(0x1);
        EXPECT_EQ(re_sub_w(re.re, c.subject, c.templ, &out), c.result);
        regmatch m[10];
        int count = re_subcount_w(re.re, c.subject, c.templ, m);
        if (c.out == nullptr) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(count, 0);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(count, static_cast<int>(std::strlen(c.out)) + 1);
        re_cfree(out);
    }
}

// Slots handed in by a caller never make the copy read past the subject.
TEST(RegexpSub, SlotsOutsideTheSubject) {
    regmatch m[10];
    for (auto& s : m) s = {-1, -1};
    m[0] = {1, 50};
    m[1] = {-1, 2};
    char dest[64];
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_dosub_w("abc", "[\\1]", m, dest), 1);
    EXPECT_STREQ(dest, "[]");
    EXPECT_EQ(re_dosub_w("abc", "&", m, dest), RE_ERR_INTERNAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RegexpSub, NullParameters) {
    Compiled re("a");
    ASSERT_EQ(re.rc, 0);
    regmatch m[10];
    char dest[8];
    char* out = reinterpret_cast<char*>(0x1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_subcount_w(nullptr, "a", "&", m), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_subcount_w(re.re, "a", nullptr, m), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_dosub_w("a", "&", nullptr, dest), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_sub_w(re.re, nullptr, "&", &out), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_sub_w(re.re, "a", "&", nullptr), RE_ERR_ARGUMENT);
    std::string err = testing::internal::GetCapturedStderr();
    std::string want;
    for (int i = 0; i < 5; i++) want += "REGEXP ERROR: NULL parameter to regsub\n";
    EXPECT_EQ(err, want);
    EXPECT_EQ(out, nullptr);
}

// ---------------------------------------------------------------------------
// Messages

TEST(RegexpError, Texts) {
    struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "no errors detected"},
        {7, "no errors detected"},
        {-1, "invalid argument"},
        {-2, "regular expression too big"},
        {-3, "out of memory"},
        {-4, "parenteses () not balanced"},
        {-5, "invalid character range"},
        {-6, "brackets [] not balanced"},
        {-7, "quantifier operator invalid"},
        {-8, "invalid escape \\ sequence"},
        {-99, "internal error!"},
        {-42, "unknown error code (0x2a)!"},
        {-9, "unknown error code (0x9)!"},
        {INT_MIN, "unknown error code (0x80000000)!"},
    };
    for (const auto& c : cases) {
        char buf[64];
        re_error(c.code, nullptr, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << c.code;
    }
    char small[5] = "zzzz";
    re_error(-1, nullptr, small, 5);
    EXPECT_STREQ(small, "inva");
    re_error(-1, nullptr, small, 1);
    EXPECT_STREQ(small, "");
    small[0] = 'z';
    re_error(-1, nullptr, small, 0);
    EXPECT_EQ(small[0], 'z');
}

TEST(RegexpError, ReportFormat) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_report("some text"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: some text\n");
}

}  // namespace
