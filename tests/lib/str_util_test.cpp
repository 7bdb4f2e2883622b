/*
 * Pins down the exact results of small text helpers: splitting, trimming, replacing, and
 * formatting times, sizes and error codes. Most tests run a table of inputs or a few direct calls
 * and compare whole strings, so even spacing and trailing blanks count. Several use heap buffers
 * of the exact size needed, which lets the address sanitizer catch an access one byte too far.
 * Calendar texts depend on the process time zone, so their test runs in a fixture that switches it
 * to UTC and restores it.
 */
#include "lib/str_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/error_numbers.h"

namespace {

// Splits `text` in a heap buffer of exactly its size, with exactly as many
// word slots as expected plus the terminator, so that any read past the
// terminator or write past the slots is caught by the address sanitizer.
std::vector<std::string> split(const std::string& text, size_t slots) {
    std::unique_ptr<char[]> buf(new char[text.size() + 1]);
    memcpy(buf.get(), text.c_str(), text.size() + 1);
    std::unique_ptr<char*[]> argv(new char*[slots + 1]);
    parse_command_line(buf.get(), argv.get());
    std::vector<std::string> words;
    // The bound on i stops the loop at the last slot if no null entry was written. Words are
    // copied into strings because buf and argv are freed on return.
    for (size_t i = 0; i <= slots && argv[i]; i++) words.emplace_back(argv[i]);
    return words;
}

struct SplitCase {
    const char* text;
    std::vector<std::string> words;
};

TEST(StrutilParseCommandLine, SplitsWordsAndQuotes) {
    // A quote opens a quoted word only at the start of a word, so it's and x"y keep theirs. The
    // closing quote ends the word even without a space, which makes "ab"cd two words. A missing
    // closing quote lets the word run to the end of the text, and the other kind of quote inside
    // is plain text.
    const std::vector<SplitCase> cases = {
        {"a  b", {"a", "b"}},
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"'x'\"y\"", {"x", "y"}},
        {"\"\"", {""}},
        {"say \"hi", {"say", "hi"}},
        {"\"ab\"cd", {"ab", "cd"}},
        {"  lead  trail  ", {"lead", "trail"}},
        {"it's here", {"it's", "here"}},
        {"'a \"b' c", {"a \"b", "c"}},
        {"\"a 'b\" c", {"a 'b", "c"}},
        {"''''", {"", ""}},
        {"'", {""}},
        {"x\"y z\"", {"x\"y", "z\""}},
        {"\xc3\xa9t\xc3\xa9 x", {"\xc3\xa9t\xc3\xa9", "x"}},
        {"--in \"my file.txt\" -n 3", {"--in", "my file.txt", "-n", "3"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.text, c.words.size()), c.words) << "text: [" << c.text << "]";
    }
}

TEST(StrutilParseCommandLine, EmptyTextGivesNullFirstEntry) {
    char text[] = "";
    // Both entries start non-null, so a null first entry can only have come from the call.
    char* argv[2] = {text, text};
    parse_command_line(text, argv);
    EXPECT_EQ(argv[0], nullptr);
}

TEST(StrutilMsgPrefix, HasTimeAndPidShape) {
    char buf[64];
    EXPECT_EQ(kalto_msg_prefix(buf, sizeof(buf)), buf);
    std::cmatch m;
    // regex_match needs the whole text to fit the pattern, so nothing may follow the final colon.
    // Group 1 captures the process id.
    ASSERT_TRUE(std::regex_match(buf, m, std::regex(R"(\d\d:\d\d:\d\d \((\d+)\):)"))) << buf;
    EXPECT_EQ(std::stoi(m[1].str()), static_cast<int>(getpid()));
}

TEST(StrutilMsgPrefix, ShortBufferIsCutAndTerminated) {
    // Five bytes leave room for four characters, such as "12:3", and the terminator.
    std::unique_ptr<char[]> buf(new char[5]);
    kalto_msg_prefix(buf.get(), 5);
    EXPECT_EQ(strlen(buf.get()), 4u);
}

TEST(StrutilStripWhitespace, BothFormsTrimAsciiSpaceOnly) {
    // The byte 0xa0, a no-break space in Latin-1, must survive; treating it as a blank could
    // damage UTF-8 text, where it occurs inside longer characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a b \t\n", "a b"},      {"     ", ""}, {"", ""}, {"x", "x"}, {"\r\n\v\fx\f", "x"},
        {"\xa0x\xa0", "\xa0x\xa0"},
    };
    for (const auto& [in, want] : cases) {
        std::string s = in;
        strip_whitespace(s);
        EXPECT_EQ(s, want) << "[" << in << "]";
        std::unique_ptr<char[]> buf(new char[in.size() + 1]);
        memcpy(buf.get(), in.c_str(), in.size() + 1);
        strip_whitespace(buf.get());
        EXPECT_STREQ(buf.get(), want.c_str()) << "[" << in << "]";
    }
}

TEST(StrutilStrcpyOverlap, CopiesFromTheRightInsideOwnText) {
    char buf[] = "abcdef";
    // Source and target overlap, which plain strcpy does not allow. Moving "cdef" two places left
    // needs a front-to-back copy or memmove.
    strcpy_overlap(buf, buf + 2);
    EXPECT_STREQ(buf, "cdef");
}

TEST(StrutilStringSubstitute, ReplacesEveryOccurrence) {
    char out[64];
    EXPECT_EQ(string_substitute("a$Xb$X", out, sizeof(out), "$X", "123"), 0);
    EXPECT_STREQ(out, "a123b123");
    EXPECT_EQ(string_substitute("$X$X", out, sizeof(out), "$X", ""), 0);
    EXPECT_STREQ(out, "");
}

TEST(StrutilStringSubstitute, EmptyOldTextCopiesUnchanged) {
    char out[64];
    // An empty search text would match everywhere without moving forward, so it counts as no
    // match.
    EXPECT_EQ(string_substitute("abc", out, sizeof(out), "", "zz"), 0);
    EXPECT_STREQ(out, "abc");
}

TEST(StrutilStringSubstitute, OverflowStopsInsideTheBuffer) {
    // The output keeps room for one more replacement before every step.
    std::unique_ptr<char[]> out(new char[8]);
    // After three replacements six characters are used; a fourth "bb" and the terminator would
    // need nine bytes, so the call fails and leaves a terminated prefix.
    EXPECT_EQ(string_substitute("aaaaaaaaaaaa", out.get(), 8, "a", "bb"), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(out.get(), "bbbbbb");
    std::unique_ptr<char[]> one(new char[1]);
    EXPECT_EQ(string_substitute("x", one.get(), 1, "q", ""), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(one.get(), "");
    // An empty input needs only the terminator, so one byte is enough here, though not for "x"
    // above.
    EXPECT_EQ(string_substitute("", one.get(), 1, "q", ""), 0);
}

TEST(StrutilStripTranslation, RemovesMarkers) {
    char buf[] = "_(\"Hello\") and _(\"bye\")!";
    strip_translation(buf);
    EXPECT_STREQ(buf, "Hello and bye!");
    // Without the double quote "_(" is not a marker and stays as it is.
    char edge[] = "_(";
    strip_translation(edge);
    EXPECT_STREQ(edge, "_(");
}

TEST(StrutilTimediffFormat, PicksFormBySize) {
    // The largest unit needed selects the form, and the smaller units follow even when zero.
    // Fractions are cut toward zero, so 59.9 gives 59, and a negative span carries its sign on
    // each part. For example, 86400 + 3661 is one day, one hour, one minute and one second.
    const std::vector<std::pair<double, std::string>> cases = {
        {59.9, "59 sec"},
        {-59, "-59 sec"},
        {61, "1 min 1 sec"},
        {3600, "1 hr 0 min 0 sec"},
        {86400 + 3661, "1 days 1 hr 1 min 1 sec"},
        {604800, "1 weeks 0 days 0 hrs 0 min 0 sec"},
        {-61, "-1 min -1 sec"},
    };
    for (const auto& [t, want] : cases) EXPECT_EQ(timediff_format(t), want) << t;
    // Far out of range: clamped, never undefined.
    EXPECT_FALSE(timediff_format(1e300).empty());
    EXPECT_EQ(timediff_format(NAN), "0 sec");
}

TEST(StrutilSecsToHmsf, FormatsHoursToHundredths) {
    char buf[32];
    // 3725.5 is 3600 + 2*60 + 5 + 0.5, hence 1h, 02m, 05s and 50 hundredths.
    secs_to_hmsf(3725.5, buf);
    EXPECT_STREQ(buf, "1h02m05s50");
    secs_to_hmsf(-5, buf);
    EXPECT_STREQ(buf, "0h00m00s00");
    // The function is given no buffer size, so even a huge value has to produce fewer than 32
    // characters.
    secs_to_hmsf(1e300, buf);
    EXPECT_LT(strlen(buf), 32u);
}

// TZ belongs to the whole process, so the old setting is put back after the test to keep later
// tests unaffected. tzset() follows each change to make the C library reread it.
class StrutilLocalTime : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // An unset TZ and an empty one mean different things, so a flag is kept beside the text.
        had_tz_ = tz != nullptr;
        if (tz) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(StrutilLocalTime, TimeTexts) {
    // 3723 seconds is 1 h 2 min 3 s, and the extra 86400 moves the date to the second of January.
    EXPECT_STREQ(time_to_string(86400 + 3723), "02-Jan-1970 01:02:03");
    EXPECT_STREQ(precision_time_to_string(1.25), "1970-01-01 00:00:01.2500");
    char buf[32];
    mysql_timestamp(86400 + 3723, buf);
    EXPECT_STREQ(buf, "19700102010203");
    // Unrepresentable times give empty texts rather than garbage.
    EXPECT_STREQ(time_to_string(INFINITY), "");
    EXPECT_STREQ(precision_time_to_string(NAN), "");
    mysql_timestamp(1e300, buf);
    EXPECT_STREQ(buf, "");
}

TEST(StrutilNbytesToString, UnitsWithAndWithoutTotal) {
    char buf[64];
    nbytes_to_string(1536, 0, buf, sizeof(buf));
    EXPECT_STREQ(buf, "1.50 KB");
    // The total picks the unit for both numbers: 2097152 is 2 MB, and 1536 bytes is about 0.0015
    // MB, shown as 0.00.
    nbytes_to_string(1536, 2097152, buf, sizeof(buf));
    EXPECT_STREQ(buf, "0.00/2.00 MB");
    nbytes_to_string(100, 0, buf, sizeof(buf));
    EXPECT_STREQ(buf, "100 bytes");
    nbytes_to_string(3.0 * 1099511627776.0, 0, buf, sizeof(buf));
    EXPECT_STREQ(buf, "3.00 TB");
    nbytes_to_string(1536, 0, buf, 4);
    EXPECT_STREQ(buf, "1.5");
}

TEST(StrutilNdaysToString, PartsDownToSmallestUnit) {
    char buf[256];
    // The second argument sets the smallest unit, 3 for days and 0 for seconds. A year counts as
    // 365.25 days, so 733.5 - 730.5 leaves 3.00 days. Larger units that come to zero are skipped,
    // while the smallest is printed with two decimals and a trailing space.
    EXPECT_EQ(ndays_to_string(733.5, 3, buf), 0);
    EXPECT_STREQ(buf, "2 yr 3.00 days ");
    EXPECT_EQ(ndays_to_string(1.5, 0, buf), 0);
    EXPECT_STREQ(buf, "1 days 12 hr 0.00 sec ");
    EXPECT_EQ(ndays_to_string(-1, 0, buf), ERR_NULL);
    EXPECT_EQ(ndays_to_string(NAN, 0, buf), ERR_NULL);
    EXPECT_EQ(ndays_to_string(1, 0, nullptr), ERR_NULL);
    // A huge span prints hundreds of digits; the text is cut to the buffer.
    char small[16];
    // Being cut is not an error here: the call still returns 0 with 15 characters and a
    // terminator.
    EXPECT_EQ(ndays_to_string(1e300, 4, small, sizeof(small)), 0);
    EXPECT_EQ(strlen(small), 15u);
}

TEST(StrutilKaltoerror, NamedHttpAndUnknownCodes) {
    EXPECT_STREQ(kaltoerror(0), "Success");
    EXPECT_STREQ(kaltoerror(ERR_FOPEN), "fopen() failed");
    EXPECT_STREQ(kaltoerror(-108), "fopen() failed");
    EXPECT_STREQ(kaltoerror(ERR_PROC_PARSE), "a /proc entry was not parsed correctly");
    EXPECT_STREQ(kaltoerror(-139), "gets()/fgets() failedj");
    EXPECT_STREQ(kaltoerror(503), "HTTP service unavailable");
    EXPECT_STREQ(kaltoerror(-126), "Error -126");
    EXPECT_STREQ(kaltoerror(200), "Error 200");
    // Written as a subtraction because 2147483648 does not fit in an int, so negating it directly
    // would not give an int constant.
    EXPECT_STREQ(kaltoerror(-2147483647 - 1), "Error -2147483648");
}

TEST(StrutilKaltoerror, EveryCodeInRangeHasAText) {
    // Counts the codes whose text differs from the "Error N" fallback, with 0 among them. Adding
    // or removing a message in this range means changing the expected count.
    int named = 0;
    for (int code = -300; code <= 600; code++) {
        std::string want = "Error " + std::to_string(code);
        if (want != kaltoerror(code)) named++;
    }
    EXPECT_EQ(named, 129);
}

}  // namespace
