/*
 * Checks that scheduling hours are applied to moments in time, that preferences are read from XML
 * with clamping, venue choice and damaged input, and that they are written back unchanged. Text
 * goes in and out through memory: parse_text() wraps a string in a MIOFILE and an XML_PARSER, and
 * write_with() hands a writer a buffer and returns what it left there. A GLOBAL_PREFS holds the
 * values while a GLOBAL_PREFS_MASK records which of them the input supplied, so the reading tests
 * check both. The writing tests start from fill(), whose values must stay in step with the fixture
 * file.
 */
#include "lib/prefs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tests/test_util.h"

namespace {

// Passes the error code, the venue result and the mask straight through from parse(). The reader
// is set up on text.c_str(), so the string has to stay alive and unmodified until parse() returns,
// which the reference parameter ensures here.
int parse_text(GLOBAL_PREFS& p, const std::string& text, const char* venue, bool& found,
               GLOBAL_PREFS_MASK& mask) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    return p.parse(xp, venue, found, mask);
}

// For tests that don't look at the venue result. It asks for the empty venue name, which passes
// over venues that have a name, and drops the found value.
int parse_text(GLOBAL_PREFS& p, const std::string& text, GLOBAL_PREFS_MASK& mask) {
    bool found;
    return parse_text(p, text, "", found, mask);
}

// Runs fn against a zero-filled buffer of 65536 bytes and returns its content up to the first NUL.
// A writer that emits nothing therefore gives an empty string, which WriteSubset relies on. Output
// plus its terminator has to fit in the buffer, so a much larger record would need a larger one.
std::string write_with(const std::function<void(MIOFILE&)>& fn) {
    std::vector<char> buf(1 << 16);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    fn(mf);
    return buf.data();
}

using test_util::read_file;

// KALTO_SOURCE_DIR has to be a macro that expands to a string literal, because the path is formed
// by joining adjacent literals.
const std::string kFixture = KALTO_SOURCE_DIR "/tests/fixtures/prefs/global_prefs.xml";

// A record with no field at its default.
void fill(GLOBAL_PREFS& p) {
    // The field holds 255 characters and a terminator, so a replacement literal has to stay within
    // that.
    strcpy(p.source_project, "https://proj.example/");
    // A quarter of a second is exact in binary, which lets the round trip compare with plain
    // equality. The moment must also lie in the past, since parse() replaces a future mod_time
    // with the current time.
    p.mod_time = 1700000000.25;
    p.run_on_batteries = false;
    p.run_if_user_active = false;
    p.run_gpu_if_user_active = true;
    p.idle_time_to_run = 5;
    p.suspend_if_no_recent_input = 15;
    p.suspend_cpu_usage = 50;
    p.leave_apps_in_memory = true;
    p.confirm_before_connecting = false;
    p.hangup_if_dialed = true;
    p.dont_verify_images = true;
    p.cpu_hours.start_hour = 8;
    p.cpu_hours.end_hour = 17;
    // Start after end makes a window that runs over midnight, so the record covers both a plain
    // and a wrapped daily window.
    p.net_hours.start_hour = 22;
    p.net_hours.end_hour = 6;
    // Days 0 and 3 each have one kind of hours and day 5 has both. The writers must therefore
    // produce elements with only the cpu pair, only the net pair, and the two merged. The expected
    // text in WriteSubset spells out these numbers.
    p.cpu_hours.week.set(0, 0, 24);
    p.net_hours.week.set(3, 1.5, 3.25);
    p.cpu_hours.week.set(5, 9, 12.5);
    p.net_hours.week.set(5, 0, 6);
    p.work_buf_min_days = 0.25;
    p.work_buf_additional_days = 1.5;
    p.max_ncpus_pct = 75;
    p.max_cpus = 4;
    p.cpu_scheduling_period_minutes = 30;
    p.disk_interval = 120;
    p.disk_max_used_gb = 20;
    p.disk_max_used_pct = 80;
    p.disk_min_free_gb = 2;
    // Held as a fraction but read and written as a percentage, so 0.8 travels as 80. That
    // conversion is why the round trip compares the three fractions with a tolerance.
    p.vm_max_used_fraction = 0.8;
    p.ram_max_used_busy_fraction = 0.25;
    p.ram_max_used_idle_fraction = 0.75;
    p.max_bytes_sec_up = 1000;
    p.max_bytes_sec_down = 2000;
    p.cpu_usage_limit = 90;
    p.daily_xfer_limit_mb = 500;
    p.daily_xfer_period_days = 7;
    p.network_wifi_only = true;
}

// ---------------------------------------------------------------- time windows

TEST(HostprefsTimeSpan, SuspendedAndMode) {
    struct Case {
        double start, end, hour;
        bool suspended;
        int mode;
    };
    // A plain window includes both ends: 8 to 17 allows 17 and suspends at 17.01. A wrapped one
    // includes its start but not its end: 22 to 6 allows 22 and suspends at 6. Equal ends, like 0
    // to 24, mean no restriction, while 24 to 0 means never. Comparisons that treat the two shapes
    // alike would fail at one of these ends.
    const Case cases[] = {
        {8, 17, 7.99, true, SPAN_BETWEEN},  {8, 17, 8, false, SPAN_BETWEEN},
        {8, 17, 17, false, SPAN_BETWEEN},   {8, 17, 17.01, true, SPAN_BETWEEN},
        {22, 6, 23.5, false, SPAN_BETWEEN}, {22, 6, 3, false, SPAN_BETWEEN},
        {22, 6, 6, true, SPAN_BETWEEN},     {22, 6, 12, true, SPAN_BETWEEN},
        {22, 6, 22, false, SPAN_BETWEEN},   {24, 0, 0, true, SPAN_NEVER},
        {24, 0, 12, true, SPAN_NEVER},      {0, 24, 12, false, SPAN_ALWAYS},
        {5, 5, 3, false, SPAN_ALWAYS},      {5, 5, 5, false, SPAN_ALWAYS},
        {9, 17, 12, false, SPAN_BETWEEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " at " << c.hour);
        // Only the two hours are assigned. The present field plays no part in this test, as it
        // matters to the week table that holds the spans.
        TIME_SPAN s;
        s.start_hour = c.start;
        s.end_hour = c.end;
        EXPECT_EQ(s.suspended(c.hour), c.suspended);
        EXPECT_EQ(s.mode(), c.mode);
    }
}

// A moment in local time, so the cases hold in any time zone.
double local_time(int year, int month, int day, int hour, int minute) {
    // Zeroing the structure also sets the seconds to 0, so each moment falls exactly on a minute.
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so January 2024 becomes 124 and 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative value asks mktime() to work out whether daylight saving applies. A fixed 0 could
    // shift the result by an hour in zones where it does.
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm));
}

TEST(HostprefsTimePrefs, WeekdayEntryOverridesDailyWindow) {
    TIME_PREFS t;
    // Gives an unrestricted window and an empty week, so the hours and day entries that follow are
    // the only ones in force.
    t.clear();
    t.start_hour = 8;
    t.end_hour = 17;
    t.week.set(0, 0, 24);   // Sunday: all day
    t.week.set(2, 22, 6);   // Tuesday: overnight
    t.week.set(7, 24, 0);   // not a day: ignored
    t.week.set(-1, 24, 0);  // not a day: ignored
    struct Case {
        int day;  // of January 2024; the 7th is a Sunday
        int hour, minute;
        bool suspended;
    };
    // The 7th and 9th use their own entries, so Sunday 18:00 is allowed though the daily window
    // closed at 17, and Tuesday noon is suspended though the daily window is open. The 8th, 10th
    // and 13th have no entry and fall back to 8 to 17. Saturday the 13th would also show a change
    // if the refused day numbers 7 or -1 had landed on a neighbouring slot.
    const Case cases[] = {
        {7, 3, 0, false}, {7, 18, 0, false}, {8, 18, 0, true},   {8, 12, 0, false},
        {8, 7, 59, true}, {13, 18, 0, true}, {9, 23, 30, false}, {9, 12, 0, true},
        {9, 6, 0, true},  {9, 22, 0, false}, {10, 17, 0, false}, {10, 17, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Jan " << c.day << " " << c.hour << ":" << c.minute);
        // The added 0.9 seconds must not count. On the 10th at 17:00 the window's last allowed
        // moment is exactly hour 17, and treating 17:00:00.9 as later than that would turn the
        // expected result round.
        EXPECT_EQ(t.suspended(local_time(2024, 1, c.day, c.hour, c.minute) + 0.9), c.suspended);
    }

    // Removing the entry hands Sunday back to the daily window, so 18:00, allowed in the table
    // above, is now suspended.
    t.week.unset(0);
    EXPECT_TRUE(t.suspended(local_time(2024, 1, 7, 18, 0)));
    t.week.unset(9);  // ignored

    // Moments that cannot be broken down are not outside the hours.
    EXPECT_FALSE(t.suspended(std::nan("")));
    EXPECT_FALSE(t.suspended(std::numeric_limits<double>::infinity()));
    // Finite, yet far outside what a time_t can hold. A check for NaN and infinity alone would let
    // this through to a conversion that C++ leaves undefined.
    EXPECT_FALSE(t.suspended(1e300));
    EXPECT_FALSE(t.suspended(-1e300));

    // Tuesday's entry and the 8 to 17 window are still set at this point, so the checks below show
    // that clear() drops both.
    t.clear();
    EXPECT_EQ(t.mode(), SPAN_ALWAYS);
    for (const TIME_SPAN& d : t.week.days) EXPECT_FALSE(d.present);
}

// ---------------------------------------------------------------- reading

TEST(HostprefsGlobalPrefs, ClampsAndRefusals) {
    // One row of input and its expected outcome. The field function returns double so that integer
    // and floating-point preferences fit one table, and flag is a pointer to the mask member that
    // belongs to the element.
    struct Case {
        const char* xml;
        std::function<double(const GLOBAL_PREFS&)> field;
        double value;
        bool GLOBAL_PREFS_MASK::*flag;
        bool flagged;
    };
    // The value and the flag are separate outcomes. A max_ncpus_pct of 150 is cut to 100 and still
    // flagged, whereas a cpu_usage_limit of 150 also gives 100 but no flag. For
    // daily_xfer_period_days both -3 and 0 end as 0, and only the 0 is flagged. Zero can also be
    // replaced rather than kept: ram_max_used_busy_pct turns into the full fraction 1 and the
    // scheduling period into 60.
    const Case cases[] = {
        {"<max_ncpus_pct>-5</max_ncpus_pct>", [](auto& p) { return p.max_ncpus_pct; }, 0,
         &GLOBAL_PREFS_MASK::max_ncpus_pct, true},
        {"<max_ncpus_pct>150</max_ncpus_pct>", [](auto& p) { return p.max_ncpus_pct; }, 100,
         &GLOBAL_PREFS_MASK::max_ncpus_pct, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         [](auto& p) { return p.cpu_scheduling_period_minutes; }, 60,
         &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes, true},
        {"<max_cpus>-2</max_cpus>", [](auto& p) { return p.max_cpus; }, 0,
         &GLOBAL_PREFS_MASK::max_cpus, true},
        {"<cpu_usage_limit>0</cpu_usage_limit>", [](auto& p) { return p.cpu_usage_limit; }, 100,
         &GLOBAL_PREFS_MASK::cpu_usage_limit, false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", [](auto& p) { return p.cpu_usage_limit; }, 100,
         &GLOBAL_PREFS_MASK::cpu_usage_limit, false},
        {"<cpu_usage_limit>50</cpu_usage_limit>", [](auto& p) { return p.cpu_usage_limit; }, 50,
         &GLOBAL_PREFS_MASK::cpu_usage_limit, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>",
         [](auto& p) { return p.ram_max_used_busy_fraction; }, 1,
         &GLOBAL_PREFS_MASK::ram_max_used_busy_pct, true},
        {"<ram_max_used_idle_pct>40</ram_max_used_idle_pct>",
         [](auto& p) { return p.ram_max_used_idle_fraction; }, 0.4,
         &GLOBAL_PREFS_MASK::ram_max_used_idle_pct, true},
        {"<vm_max_used_pct>80</vm_max_used_pct>", [](auto& p) { return p.vm_max_used_fraction; },
         0.8, &GLOBAL_PREFS_MASK::vm_max_used_pct, true},
        {"<work_buf_min_days>-1</work_buf_min_days>", [](auto& p) { return p.work_buf_min_days; },
         0, &GLOBAL_PREFS_MASK::work_buf_min_days, true},
        {"<disk_interval>-1</disk_interval>", [](auto& p) { return p.disk_interval; }, 0,
         &GLOBAL_PREFS_MASK::disk_interval, true},
        {"<max_bytes_sec_down>-9</max_bytes_sec_down>",
         [](auto& p) { return p.max_bytes_sec_down; }, 0, &GLOBAL_PREFS_MASK::max_bytes_sec_down,
         true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>",
         [](auto& p) { return p.daily_xfer_limit_mb; }, 0, &GLOBAL_PREFS_MASK::daily_xfer_limit_mb,
         false},
        {"<daily_xfer_period_days>-3</daily_xfer_period_days>",
         [](auto& p) { return p.daily_xfer_period_days; }, 0,
         &GLOBAL_PREFS_MASK::daily_xfer_period_days, false},
        {"<daily_xfer_period_days>0</daily_xfer_period_days>",
         [](auto& p) { return p.daily_xfer_period_days; }, 0,
         &GLOBAL_PREFS_MASK::daily_xfer_period_days, true},
        // Values that do not convert leave the default and no flag.
        {"<idle_time_to_run>abc</idle_time_to_run>", [](auto& p) { return p.idle_time_to_run; }, 3,
         &GLOBAL_PREFS_MASK::idle_time_to_run, false},
        {"<disk_max_used_gb>1e999</disk_max_used_gb>", [](auto& p) { return p.disk_max_used_gb; },
         0, &GLOBAL_PREFS_MASK::disk_max_used_gb, false},
        {"<max_cpus>99999999999</max_cpus>", [](auto& p) { return p.max_cpus; }, 0,
         &GLOBAL_PREFS_MASK::max_cpus, false},
        {"<start_hour/>", [](auto& p) { return p.cpu_hours.start_hour; }, 0,
         &GLOBAL_PREFS_MASK::start_hour, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // Both objects are new for each row. A leftover value or flag from an earlier row could
        // otherwise pass for the result of this one, above all in the rows that expect a default
        // and no flag.
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        // Each element is followed by another, which must still be read.
        ASSERT_EQ(parse_text(p,
                             std::string("<global_preferences>") + c.xml +
                                 "<suspend_cpu_usage>7</suspend_cpu_usage></global_preferences>",
                             mask),
                  0);
        EXPECT_DOUBLE_EQ(c.field(p), c.value);
        // The dot in c.flag binds tighter than the member-pointer operator, so this reads the mask
        // member that the row names.
        EXPECT_EQ(mask.*c.flag, c.flagged);
        EXPECT_EQ(p.suspend_cpu_usage, 7);
    }
}

TEST(HostprefsGlobalPrefs, ResetsAndUnflaggedFields) {
    GLOBAL_PREFS p;
    EXPECT_FALSE(p.network_wifi_only);
    GLOBAL_PREFS_MASK mask;
    // A million seconds is about eleven and a half days ahead, far enough that it can't be
    // confused with clock movement during the test.
    std::string future = std::to_string(dtime() + 1e6);
    ASSERT_EQ(parse_text(p,
                         "<global_preferences><mod_time>" + future +
                             "</mod_time><source_scheduler>s</source_scheduler>"
                             "<host_specific/><run_gpu_if_user_active>1</run_gpu_if_user_active>"
                             "</global_preferences>",
                         mask),
              0);
    // The future time must have become the current one. The lower bound of a minute ago tells that
    // apart from a reset to 0.
    EXPECT_LE(p.mod_time, dtime());
    EXPECT_GT(p.mod_time, dtime() - 60);
    EXPECT_STREQ(p.source_scheduler, "s");
    EXPECT_TRUE(p.host_specific);
    // parse() clears the booleans first: absent ones read as false, except
    // network_wifi_only, which reads as true.
    EXPECT_TRUE(p.network_wifi_only);
    // The default is true, as the check after defaults() shows, so a false here comes from the
    // clearing in parse() and not from construction.
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_TRUE(p.run_gpu_if_user_active);
    EXPECT_TRUE(mask.run_gpu_if_user_active);
    // The value true came from the reset and not from an element, so it must not count as supplied
    // by the input.
    EXPECT_FALSE(mask.network_wifi_only);

    // defaults() restores the preferences but keeps where they came from. init() goes further and
    // also empties source_scheduler, mod_time and host_specific.
    p.defaults();
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_TRUE(p.run_on_batteries);
    EXPECT_STREQ(p.source_scheduler, "s");  // defaults() leaves it
    p.init();
    EXPECT_STREQ(p.source_scheduler, "");
    EXPECT_EQ(p.mod_time, 0);
    EXPECT_FALSE(p.host_specific);
}

TEST(HostprefsGlobalPrefs, VenueSelection) {
    // The order of elements matters. Venue B comes before A, so choosing A means skipping a named
    // venue with nested content, and idle_time_to_run comes last so that its value reveals whether
    // reading went on after the venue.
    const std::string doc =
        "<global_preferences>"
        "<suspend_cpu_usage>50</suspend_cpu_usage>"
        "<source_project>p</source_project>"
        "<venue name=\"B\"><cpu_usage_limit>30</cpu_usage_limit>"
        "<inner><venue_like>1</venue_like></inner></venue>"
        "<venue name=\"A\"><cpu_usage_limit>60</cpu_usage_limit></venue>"
        "<idle_time_to_run>9</idle_time_to_run>"
        "</global_preferences>";
    {
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        bool found = false;
        // Built by hand instead of through parse_text(), because the parser is used again after
        // parse() returns.
        MIOFILE mf;
        mf.init_buf_read(doc.c_str());
        XML_PARSER xp(&mf);
        ASSERT_EQ(p.parse(xp, "A", found, mask), 0);
        EXPECT_TRUE(found);
        // Entering the chosen venue discards the general preferences read so far: the 50 is gone
        // and the default 25 is back. The source_project read before the venue survives, and
        // run_on_batteries is false because the booleans are cleared again.
        EXPECT_EQ(p.suspend_cpu_usage, 25);
        EXPECT_EQ(p.cpu_usage_limit, 60);
        EXPECT_FALSE(p.run_on_batteries);
        EXPECT_STREQ(p.source_project, "p");
        EXPECT_EQ(p.idle_time_to_run, 3);
        // Comparing the whole mask shows that the flag set by the general suspend_cpu_usage was
        // cleared too, leaving just the one from venue A.
        GLOBAL_PREFS_MASK only;
        only.cpu_usage_limit = true;
        EXPECT_EQ(memcmp(&mask, &only, sizeof(mask)), 0);
        // Reading stopped at venue A's end tag.
        ASSERT_FALSE(xp.get_tag());
        EXPECT_STREQ(xp.item, "idle_time_to_run");
    }
    {
        // The empty venue name passes named venues over entirely.
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        // Starts at the opposite of the expected result, so the check below fails unless parse()
        // assigns it.
        bool found = true;
        ASSERT_EQ(parse_text(p, doc, "", found, mask), 0);
        EXPECT_FALSE(found);
        EXPECT_EQ(p.suspend_cpu_usage, 50);
        // The default, and neither the 30 nor the 60 given inside the skipped venues. With no
        // venue chosen, reading continues to the end and picks up the 9 that follows them.
        EXPECT_EQ(p.cpu_usage_limit, 100);
        EXPECT_EQ(p.idle_time_to_run, 9);
        EXPECT_TRUE(mask.suspend_cpu_usage);
        EXPECT_FALSE(mask.cpu_usage_limit);
    }
    {
        // ... while a venue without a name is selected by it.
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        bool found = false;
        // The text has no closing global_preferences tag, yet the result is success, because
        // reading finishes at the end tag of the chosen venue.
        ASSERT_EQ(parse_text(p,
                             "<global_preferences><suspend_cpu_usage>50</suspend_cpu_usage>"
                             "<venue><cpu_usage_limit>40</cpu_usage_limit></venue>",
                             "", found, mask),
                  0);
        EXPECT_TRUE(found);
        EXPECT_EQ(p.suspend_cpu_usage, 25);
        EXPECT_EQ(p.cpu_usage_limit, 40);
    }
}

TEST(HostprefsGlobalPrefs, DayPrefs) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    // Unknown elements inside day_prefs are reported on stderr. Capturing it lets the report be
    // checked and keeps it out of the test output.
    testing::internal::CaptureStderr();
    // Of the six entries only days 3 and 1 may take effect. The others have a day of 7, of -1,
    // none at all, and one too large for an int. The trailing suspend_cpu_usage shows that
    // dropping them doesn't end the parse.
    ASSERT_EQ(parse_text(p,
                         "<global_preferences>"
                         "<day_prefs><day_of_week>3</day_of_week>"
                         "<net_start_hour>1</net_start_hour></day_prefs>"
                         "<day_prefs><day_of_week>1</day_of_week><start_hour>9</start_hour>"
                         "<odd><x>1</x></odd><end_hour>bad</end_hour></day_prefs>"
                         "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour>"
                         "</day_prefs>"
                         "<day_prefs><day_of_week>-1</day_of_week><start_hour>1</start_hour>"
                         "</day_prefs>"
                         "<day_prefs><start_hour>1</start_hour></day_prefs>"
                         "<day_prefs><day_of_week>99999999999</day_of_week></day_prefs>"
                         "<suspend_cpu_usage>7</suspend_cpu_usage>"
                         "</global_preferences>",
                         mask),
              0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unrecognized XML in GLOBAL_PREFS::parse_day: odd\n"), std::string::npos);

    EXPECT_TRUE(p.net_hours.week.days[3].present);
    EXPECT_EQ(p.net_hours.week.days[3].start_hour, 1);
    // An hour that is missing, or doesn't convert like the "bad" for day 1, counts as 0. A single
    // valid hour is enough to make the day present.
    EXPECT_EQ(p.net_hours.week.days[3].end_hour, 0);
    // An entry fills only the window whose hours it names, so one with net hours alone leaves the
    // cpu hours of that day on the daily window.
    EXPECT_FALSE(p.cpu_hours.week.days[3].present);
    EXPECT_TRUE(p.cpu_hours.week.days[1].present);
    EXPECT_EQ(p.cpu_hours.week.days[1].start_hour, 9);
    EXPECT_EQ(p.cpu_hours.week.days[1].end_hour, 0);
    // Day 0 is in the list because an entry without a day number must be dropped and not taken for
    // Sunday.
    for (int d : {0, 2, 4, 5, 6}) {
        EXPECT_FALSE(p.cpu_hours.week.days[d].present) << d;
        EXPECT_FALSE(p.net_hours.week.days[d].present) << d;
    }
    EXPECT_EQ(p.suspend_cpu_usage, 7);
    // This flag stands for the daily window. A start_hour inside day_prefs must not set it.
    EXPECT_FALSE(mask.start_hour);

    // Days come out in numeric order although 3 was read before 1. Each element holds only the
    // pair that is present, with both hours, so the end hour that was never given is written as
    // 0.00.
    EXPECT_EQ(write_with([&](MIOFILE& m) { p.write_day_prefs(m); }),
              "   <day_prefs>\n"
              "      <day_of_week>1</day_of_week>\n"
              "      <start_hour>9.00</start_hour>\n"
              "      <end_hour>0.00</end_hour>\n"
              "   </day_prefs>\n"
              "   <day_prefs>\n"
              "      <day_of_week>3</day_of_week>\n"
              "      <net_start_hour>1.00</net_start_hour>\n"
              "      <net_end_hour>0.00</net_end_hour>\n"
              "   </day_prefs>\n");
}

TEST(HostprefsGlobalPrefs, DamagedInputKeepsWhatWasRead) {
    struct Case {
        const char* name;
        std::string text;
        const char* venue;
    };
    // Far longer than the 255 characters that source_project can hold.
    const std::string long_text(5000, 'y');
    // Each text sets suspend_cpu_usage to 7 before the damage, so one set of checks serves them.
    // In the venue case a 1 stands outside and the 7 inside, which shows that the values of an
    // unclosed venue are kept as well.
    const Case cases[] = {
        {"no end tag", "<global_preferences><suspend_cpu_usage>7</suspend_cpu_usage>", ""},
        {"no start or end tag", "<suspend_cpu_usage>7</suspend_cpu_usage>", ""},
        {"cut inside an element", "<suspend_cpu_usage>7</suspend_cpu_usage><disk_interval>4", ""},
        {"selected venue not closed",
         "<suspend_cpu_usage>1</suspend_cpu_usage><venue name=\"v\">"
         "<suspend_cpu_usage>7</suspend_cpu_usage>",
         "v"},
        {"day_prefs not closed",
         "<suspend_cpu_usage>7</suspend_cpu_usage><day_prefs><day_of_week>2</day_of_week>"
         "</global_preferences>",
         ""},
        {"unknown element not closed",
         "<suspend_cpu_usage>7</suspend_cpu_usage><junk><a><b><c></global_preferences>", ""},
        {"deep nesting",
         "<suspend_cpu_usage>7</suspend_cpu_usage>" +
             [] {
                 // Twenty thousand start tags without an end tag. Skipping them must end in an
                 // error code and not in an exhausted stack, which is a risk for code that
                 // recurses per level.
                 std::string s;
                 for (int i = 0; i < 20000; i++) s += "<n>";
                 return s;
             }(),
         ""},
        {"binary bytes",
         std::string("<suspend_cpu_usage>7</suspend_cpu_usage><source_project>\x01\xff") +
             long_text + "</source_project><\x80\x81 name=\"\xfe\">",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        bool found;
        // A cut day_prefs element reports what it met instead of its end tag.
        testing::internal::CaptureStderr();
        // EXPECT rather than ASSERT, so that a mismatch still reaches the end of the capture and
        // the checks on what was kept.
        EXPECT_EQ(parse_text(p, c.text, c.venue, found, mask), ERR_XML_SYNTAX);
        // The text is discarded, but the call is needed: googletest allows one stderr capture at a
        // time, and the next round starts another.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.suspend_cpu_usage, 7);
        EXPECT_TRUE(mask.suspend_cpu_usage);
        // A terminator lies within the array even when the long text was cut to fit.
        EXPECT_LT(strlen(p.source_project), sizeof(p.source_project));
    }
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    EXPECT_EQ(parse_text(p, "", mask), ERR_XML_SYNTAX);
    EXPECT_EQ(parse_text(p,
                         "<global_preferences><source_project>" + long_text +
                             "</source_project></global_preferences>",
                         mask),
              0);
    // An overlong value is shortened and not refused: the parse succeeds with 255 of the 5000
    // characters.
    EXPECT_EQ(std::string(p.source_project), std::string(255, 'y'));
}

// ---------------------------------------------------------------- writing

TEST(HostprefsGlobalPrefs, WriteMatchesFixture) {
    GLOBAL_PREFS p;
    fill(p);
    // The comparison is exact to the byte, so a change in element order, spacing or number format
    // also needs a new fixture.
    EXPECT_EQ(write_with([&](MIOFILE& m) { EXPECT_EQ(p.write(m), 0); }), read_file(kFixture));

    // A full write leaves out max_cpus when it is 0. write_subset() differs: it writes the 0 if
    // the mask asks for it.
    p.max_cpus = 0;
    EXPECT_EQ(write_with([&](MIOFILE& m) { p.write(m); }).find("max_cpus"), std::string::npos);
}

TEST(HostprefsGlobalPrefs, WriteThenParseKeepsEveryField) {
    GLOBAL_PREFS a;
    fill(a);
    std::string xml = write_with([&](MIOFILE& m) { a.write(m); });
    GLOBAL_PREFS b;
    GLOBAL_PREFS_MASK mask;
    ASSERT_EQ(parse_text(b, xml, mask), 0);

    EXPECT_STREQ(b.source_project, a.source_project);
    EXPECT_EQ(b.mod_time, a.mod_time);
    EXPECT_EQ(b.run_on_batteries, a.run_on_batteries);
    EXPECT_EQ(b.run_if_user_active, a.run_if_user_active);
    EXPECT_EQ(b.run_gpu_if_user_active, a.run_gpu_if_user_active);
    EXPECT_EQ(b.idle_time_to_run, a.idle_time_to_run);
    EXPECT_EQ(b.suspend_if_no_recent_input, a.suspend_if_no_recent_input);
    EXPECT_EQ(b.suspend_cpu_usage, a.suspend_cpu_usage);
    EXPECT_EQ(b.leave_apps_in_memory, a.leave_apps_in_memory);
    EXPECT_EQ(b.confirm_before_connecting, a.confirm_before_connecting);
    EXPECT_EQ(b.hangup_if_dialed, a.hangup_if_dialed);
    EXPECT_EQ(b.dont_verify_images, a.dont_verify_images);
    // Runs the same checks on both windows through a pointer to member. Days without an entry are
    // compared too, so reading must not leave stray hours in them.
    for (TIME_PREFS GLOBAL_PREFS::*hours : {&GLOBAL_PREFS::cpu_hours, &GLOBAL_PREFS::net_hours}) {
        const TIME_PREFS& x = a.*hours;
        const TIME_PREFS& y = b.*hours;
        EXPECT_EQ(y.start_hour, x.start_hour);
        EXPECT_EQ(y.end_hour, x.end_hour);
        for (int d = 0; d < 7; d++) {
            SCOPED_TRACE(d);
            EXPECT_EQ(y.week.days[d].present, x.week.days[d].present);
            EXPECT_EQ(y.week.days[d].start_hour, x.week.days[d].start_hour);
            EXPECT_EQ(y.week.days[d].end_hour, x.week.days[d].end_hour);
        }
    }
    EXPECT_EQ(b.work_buf_min_days, a.work_buf_min_days);
    EXPECT_EQ(b.work_buf_additional_days, a.work_buf_additional_days);
    EXPECT_EQ(b.max_ncpus_pct, a.max_ncpus_pct);
    EXPECT_EQ(b.max_cpus, a.max_cpus);
    EXPECT_EQ(b.cpu_scheduling_period_minutes, a.cpu_scheduling_period_minutes);
    EXPECT_EQ(b.disk_interval, a.disk_interval);
    EXPECT_EQ(b.disk_max_used_gb, a.disk_max_used_gb);
    EXPECT_EQ(b.disk_max_used_pct, a.disk_max_used_pct);
    EXPECT_EQ(b.disk_min_free_gb, a.disk_min_free_gb);
    EXPECT_DOUBLE_EQ(b.vm_max_used_fraction, a.vm_max_used_fraction);
    EXPECT_DOUBLE_EQ(b.ram_max_used_busy_fraction, a.ram_max_used_busy_fraction);
    EXPECT_DOUBLE_EQ(b.ram_max_used_idle_fraction, a.ram_max_used_idle_fraction);
    EXPECT_EQ(b.max_bytes_sec_up, a.max_bytes_sec_up);
    EXPECT_EQ(b.max_bytes_sec_down, a.max_bytes_sec_down);
    EXPECT_EQ(b.cpu_usage_limit, a.cpu_usage_limit);
    EXPECT_EQ(b.daily_xfer_limit_mb, a.daily_xfer_limit_mb);
    EXPECT_EQ(b.daily_xfer_period_days, a.daily_xfer_period_days);
    EXPECT_EQ(b.network_wifi_only, a.network_wifi_only);

    // Everything written is flagged, except the fields without a flag and the
    // one preference whose reading sets none.
    GLOBAL_PREFS_MASK all;
    all.set_all();
    // set_all() sets this flag, but reading the element doesn't, so it has to be taken out of the
    // expectation.
    all.network_wifi_only = false;
    // The reverse case: set_all() leaves this flag off although reading the element sets it.
    all.suspend_cpu_usage = true;
    EXPECT_EQ(memcmp(&mask, &all, sizeof(mask)), 0);

    // The file form reads the same.
    GLOBAL_PREFS c;
    bool found = true;
    ASSERT_EQ(c.parse_file(kFixture.c_str(), "", found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(c.max_cpus, 4);
    EXPECT_TRUE(c.net_hours.week.days[5].present);
    // A file that can't be opened leaves the record as it was. The 4 from the fixture remains,
    // where a reset would have brought back 0.
    EXPECT_EQ(c.parse_file("/nonexistent/prefs.xml", "", found), ERR_FOPEN);
    EXPECT_EQ(c.max_cpus, 4);
}

TEST(HostprefsGlobalPrefs, WriteSubset) {
    GLOBAL_PREFS p;
    fill(p);
    GLOBAL_PREFS_MASK mask;
    EXPECT_FALSE(mask.are_prefs_set());
    // With nothing flagged the call succeeds and writes nothing, not even an empty outer element.
    EXPECT_EQ(write_with([&](MIOFILE& m) { EXPECT_EQ(p.write_subset(m, mask), 0); }), "");

    p.max_cpus = 0;
    mask.run_on_batteries = true;
    mask.max_cpus = true;
    mask.ram_max_used_busy_pct = true;
    mask.network_wifi_only = true;
    // The fraction 0.25 is written as 25.000000 per cent. The day entries appear although no flag
    // was set for them, and day 5 merges its cpu and net hours in one element.
    EXPECT_EQ(write_with([&](MIOFILE& m) { p.write_subset(m, mask); }),
              "<global_preferences>\n"
              "   <run_on_batteries>0</run_on_batteries>\n"
              "   <max_cpus>0</max_cpus>\n"
              "   <ram_max_used_busy_pct>25.000000</ram_max_used_busy_pct>\n"
              "   <network_wifi_only>1</network_wifi_only>\n"
              "   <day_prefs>\n"
              "      <day_of_week>0</day_of_week>\n"
              "      <start_hour>0.00</start_hour>\n"
              "      <end_hour>24.00</end_hour>\n"
              "   </day_prefs>\n"
              "   <day_prefs>\n"
              "      <day_of_week>3</day_of_week>\n"
              "      <net_start_hour>1.50</net_start_hour>\n"
              "      <net_end_hour>3.25</net_end_hour>\n"
              "   </day_prefs>\n"
              "   <day_prefs>\n"
              "      <day_of_week>5</day_of_week>\n"
              "      <start_hour>9.00</start_hour>\n"
              "      <end_hour>12.50</end_hour>\n"
              "      <net_start_hour>0.00</net_start_hour>\n"
              "      <net_end_hour>6.00</net_end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");

    // Holds with several flags set, but a mask with max_cpus alone counts as set and not as
    // simple, as the lines below show. Callers can't use one query in place of the other.
    EXPECT_TRUE(mask.are_simple_prefs_set());
    mask.clear();
    mask.max_cpus = true;
    EXPECT_TRUE(mask.are_prefs_set());
    EXPECT_FALSE(mask.are_simple_prefs_set());
    mask.set_all();
    // The round trip test corrects for exactly these two results, so a change to set_all() has to
    // be carried over there.
    EXPECT_FALSE(mask.suspend_cpu_usage);
    EXPECT_TRUE(mask.network_wifi_only);
}

}  // namespace
