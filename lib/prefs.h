// GLOBAL_PREFS: the volunteer's computing preferences -- when to compute and
// when to use the network (a daily window with per-weekday overrides),
// activity and battery rules, limits on processors, disk, memory and
// transfer, and work-buffer sizes.
//
// The client hands them over inside the init data as a `global_preferences`
// element; they can also be read from a file of their own. A preferences
// document may carry named venues (alternative sets) of which the reader
// selects one by name. GLOBAL_PREFS_MASK records which preferences a read
// actually met, so that a subset can be written back.
//
// All records here are plain data: copying copies everything, nothing is
// owned, and none has thread-safety of its own.
#ifndef KALTO_LIB_PREFS_H
#define KALTO_LIB_PREFS_H

#include "lib/miofile.h"
#include "lib/parse.h"

// Results of TIME_SPAN::mode().
#define SPAN_ALWAYS 7000
#define SPAN_NEVER 7001
#define SPAN_BETWEEN 7002

// A daily window of fractional hours (0 to 24). A window whose start is later
// than its end wraps past midnight.
struct TIME_SPAN {
    bool present = false;  // meaningful in weekday entries only
    double start_hour = 0;
    double end_hour = 0;

    // True when `hour` lies outside the window. Equal start and end, or 0 to
    // 24, is never outside; 24 to 0 is always outside. For start < end both
    // bounds are inside; for a wrapping window the start is inside and the
    // end is outside.
    bool suspended(double hour) const;
    // SPAN_ALWAYS, SPAN_NEVER or SPAN_BETWEEN.
    int mode() const;
};

// Per-weekday overrides, indexed 0 = Sunday to 6 = Saturday; a day applies
// only when its entry is present.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    // Makes day's entry present with these hours. Days outside 0..6 are
    // ignored.
    void set(int day, double start, double end);
    // The same with span's hours; a null span is ignored.
    void set(int day, TIME_SPAN* span);
    // Makes day's entry absent. Days outside 0..6 are ignored.
    void unset(int day);
};

// A daily window (the TIME_SPAN part) with per-weekday overrides.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    // Daily window 0 to 0; every weekday entry absent with hours 0.
    void clear();
    // True when the moment t (seconds since the epoch, as dtime() gives it)
    // lies outside the allowed hours: its local weekday's entry decides when
    // present, otherwise the daily window. A moment that cannot be broken
    // down into local time (not finite, or out of range) is never outside.
    bool suspended(double t) const;
};

// One flag per preference that a read can report; true when that preference
// was read and accepted.
struct GLOBAL_PREFS_MASK {
    bool run_on_batteries;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool idle_time_to_run;
    bool suspend_if_no_recent_input;
    bool suspend_cpu_usage;
    bool start_hour;
    bool end_hour;
    bool net_start_hour;
    bool net_end_hour;
    bool leave_apps_in_memory;
    bool confirm_before_connecting;
    bool hangup_if_dialed;
    bool dont_verify_images;
    bool work_buf_min_days;
    bool work_buf_additional_days;
    bool max_ncpus_pct;
    bool max_cpus;
    bool cpu_scheduling_period_minutes;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool vm_max_used_pct;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool max_bytes_sec_up;
    bool max_bytes_sec_down;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool network_wifi_only;

    // All flags false.
    GLOBAL_PREFS_MASK();
    // All flags false.
    void clear();
    // Every flag true except suspend_cpu_usage, which becomes false.
    void set_all();
    // True when any flag is set.
    bool are_prefs_set() const;
    // True when any of start_hour, end_hour, net_start_hour, net_end_hour,
    // disk_max_used_gb, cpu_usage_limit, run_on_batteries,
    // run_if_user_active or idle_time_to_run is set.
    bool are_simple_prefs_set() const;
};

struct GLOBAL_PREFS {
    double mod_time;  // seconds since the epoch; never later than the time of reading
    bool run_on_batteries;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    double idle_time_to_run;
    double suspend_if_no_recent_input;
    double suspend_cpu_usage;
    bool leave_apps_in_memory;
    bool confirm_before_connecting;
    bool hangup_if_dialed;
    bool dont_verify_images;
    TIME_PREFS cpu_hours;
    TIME_PREFS net_hours;
    double work_buf_min_days;
    double work_buf_additional_days;
    double max_ncpus_pct;
    int max_cpus;
    double cpu_scheduling_period_minutes;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    double vm_max_used_fraction;        // exchanged as a percentage
    double ram_max_used_busy_fraction;  // exchanged as a percentage
    double ram_max_used_idle_fraction;  // exchanged as a percentage
    double max_bytes_sec_up;
    double max_bytes_sec_down;
    double cpu_usage_limit;
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    char source_project[256];
    char source_scheduler[256];  // read, never written
    bool host_specific;          // read, never written
    bool override_file_present;  // written, never read
    bool network_wifi_only;

    // Time windows zero with no weekday entries, then defaults(), then
    // init()'s fields; override_file_present false.
    GLOBAL_PREFS();

    // Sets every preference to its default, including both time windows
    // (0 to 0, no weekday entries). Leaves mod_time, source_project,
    // source_scheduler, host_specific and override_file_present alone.
    void defaults();
    // defaults(), then source_project and source_scheduler empty, mod_time 0
    // and host_specific false.
    void init();
    // run_on_batteries, run_if_user_active, leave_apps_in_memory,
    // confirm_before_connecting, hangup_if_dialed, dont_verify_images false;
    // network_wifi_only true. run_gpu_if_user_active is left alone.
    void clear_bools();

    // init(), clear_bools(), then parse_override().
    int parse(XML_PARSER& xp, const char* venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // Reads preference elements over the current values, up to
    // "</global_preferences>" (a start tag of that name is passed over), or,
    // when the venue named `venue` is met, up to that venue's end tag.
    // Meeting the selected venue resets the preferences to their defaults
    // first and sets found_venue. Out-of-range values are clamped or ignored;
    // unknown elements are skipped silently. `mask` is cleared and then
    // flags every preference read and accepted.
    // Returns 0, or ERR_XML_SYNTAX when the input ends first (what was read
    // until then stays in the record).
    // REQUIRES: venue is not null.
    int parse_override(XML_PARSER& xp, const char* venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // Reads one `day_prefs` element whose start tag was consumed and stores
    // the weekday entries it gives into cpu_hours.week and net_hours.week.
    // Unknown children are skipped with a message on standard error.
    // Returns 0; ERR_XML_SYNTAX when the input ends first or the day is
    // missing or outside 0..6 (nothing is stored then).
    int parse_day(XML_PARSER& xp);
    // Reads the preferences file `filename`: init(), clear_bools(), then
    // parse_override() with a mask of its own. Returns parse_override()'s
    // result, or ERR_FOPEN when the file cannot be opened (record untouched).
    int parse_file(const char* filename, const char* venue, bool& found_venue);

    // Writes the whole `global_preferences` element. Returns 0.
    int write(MIOFILE& out);
    // Writes a `global_preferences` element holding only the preferences
    // flagged in mask (plus the weekday entries); writes nothing at all when
    // no flag is set. Returns 0.
    int write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask);
    // Writes one `day_prefs` element per weekday that has a cpu_hours or
    // net_hours entry present.
    void write_day_prefs(MIOFILE& out);
};

#endif  // KALTO_LIB_PREFS_H
