/*
 * Reads computing preferences from XML into a GLOBAL_PREFS, answers whether a moment falls outside
 * the permitted hours, and writes the preferences back as XML. parse() and parse_file() reset the
 * object first and then run parse_override(), which lays the elements it finds over whatever the
 * object already holds. A GLOBAL_PREFS_MASK travels along and records which values the input
 * supplied, so that write_subset() can later write just those. Hour limits sit in a general window
 * plus optional weekday windows, which parse_day() fills, suspended() consults and
 * write_day_prefs() writes.
 */
#include "lib/prefs.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/util.h"
#include "lib/xml_util.h"

// ---------------------------------------------------------------- TIME_SPAN

bool TIME_SPAN::suspended(double hour) const {
    // Equal hours mean no limit, whatever their value, so the cleared state 0/0 never suspends and
    // neither does 8/8.
    if (start_hour == end_hour) return false;
    if (start_hour == 0 && end_hour == 24) return false;
    // 24 to 0 is the reserved spelling for an empty window: nothing is allowed at any hour.
    if (start_hour == 24 && end_hour == 0) return true;
    // A window within one day: with 9 to 17, hour 8.5 is suspended and hour 12 is not. For a
    // wrapping window such as 22 to 6, the test further down suspends hour 12 (12 >= 6 and 12 <
    // 22) but allows hour 23 and hour 3.
    if (start_hour < end_hour) {
        return hour < start_hour || hour > end_hour;
    }
    // The window wraps past midnight: allowed from start to 24 and 0 to end.
    return hour >= end_hour && hour < start_hour;
}

// Classifies the window by the same special cases as suspended(), so the two must be changed
// together. SPAN_BETWEEN covers plain and wrapping windows alike; telling those apart is left to
// suspended().
int TIME_SPAN::mode() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) return SPAN_ALWAYS;
    if (start_hour == 24 && end_hour == 0) return SPAN_NEVER;
    return SPAN_BETWEEN;
}

// ---------------------------------------------------------------- WEEK_PREFS

static bool valid_day(int day) { return day >= 0 && day <= 6; }

// Stores a window for one weekday and makes it take effect. A day outside 0 to 6 is ignored, which
// keeps the index inside the week. The hours are stored without a range check.
void WEEK_PREFS::set(int day, double start, double end) {
    if (!valid_day(day)) return;
    days[day].present = true;
    days[day].start_hour = start;
    days[day].end_hour = end;
}

// Copies the hours alone; the `present` flag of the given span is not consulted, and the day
// becomes present regardless. A null span leaves the day as it was rather than unsetting it.
void WEEK_PREFS::set(int day, TIME_SPAN* span) {
    if (!span) return;
    set(day, span->start_hour, span->end_hour);
}

// The old hours stay in place. Readers must therefore test `present` before they use a day's
// hours, as TIME_PREFS::suspended() and write_day_prefs() do.
void WEEK_PREFS::unset(int day) {
    if (!valid_day(day)) return;
    days[day].present = false;
}

// ---------------------------------------------------------------- TIME_PREFS

void TIME_PREFS::clear() {
    // 0/0 is the "no limit" window, and with no day present the general window governs the whole
    // week. A cleared object therefore suspends nothing.
    start_hour = 0;
    end_hour = 0;
    for (TIME_SPAN& d : week.days) {
        d.present = false;
        d.start_hour = 0;
        d.end_hour = 0;
    }
}

// Takes a time in seconds since the epoch and judges it by the local clock and the local weekday,
// so the answer depends on the time zone of the host. A moment that cannot be converted counts as
// not suspended.
bool TIME_PREFS::suspended(double t) const {
    // Converting a double that does not fit time_t is undefined, and
    // localtime_r fails for years it cannot represent; such moments are not
    // treated as outside the hours.
    if (!std::isfinite(t)) return false;
    double secs = std::trunc(t);
    constexpr double lo = static_cast<double>(std::numeric_limits<time_t>::min());
    // With a 64-bit time_t the maximum, 2^63 - 1, has no exact double and rounds up to 2^63, which
    // no longer fits. That is why the upper bound is tested with >= while the lower bound, which
    // is exact, uses <.
    constexpr double hi = static_cast<double>(std::numeric_limits<time_t>::max());
    if (secs < lo || secs >= hi) return false;
    time_t tt = static_cast<time_t>(secs);
    struct tm tm;
    if (!localtime_r(&tt, &tm)) return false;
    // Turns the clock time into a fractional hour, the unit the windows use: 13:30:00 gives (46800
    // + 1800) / 3600 = 13.5.
    double hour = (tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec) / 3600.0;
    // A weekday window replaces the general one for that day; the two are not combined. The day is
    // the calendar day of the moment itself, so a Monday window of 22 to 6 covers Monday 0 to 6
    // and Monday 22 to 24, while early Tuesday is judged by Tuesday's window or the general one.
    if (valid_day(tm.tm_wday) && week.days[tm.tm_wday].present) {
        return week.days[tm.tm_wday].suspended(hour);
    }
    // The qualification is needed: a plain suspended(hour) would find this same method again and
    // take the hour for a time in seconds.
    return TIME_SPAN::suspended(hour);
}

// ---------------------------------------------------------------- GLOBAL_PREFS_MASK

GLOBAL_PREFS_MASK::GLOBAL_PREFS_MASK() { clear(); }

// A lowered flag means that the input gave no value for the preference; the value held in
// GLOBAL_PREFS is unaffected. parse_override() calls this at its start and again when it enters
// the selected venue.
void GLOBAL_PREFS_MASK::clear() {
    run_on_batteries = false;
    run_if_user_active = false;
    run_gpu_if_user_active = false;
    idle_time_to_run = false;
    suspend_if_no_recent_input = false;
    suspend_cpu_usage = false;
    start_hour = false;
    end_hour = false;
    net_start_hour = false;
    net_end_hour = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    work_buf_min_days = false;
    work_buf_additional_days = false;
    max_ncpus_pct = false;
    max_cpus = false;
    cpu_scheduling_period_minutes = false;
    disk_interval = false;
    disk_max_used_gb = false;
    disk_max_used_pct = false;
    disk_min_free_gb = false;
    vm_max_used_pct = false;
    ram_max_used_busy_pct = false;
    ram_max_used_idle_pct = false;
    max_bytes_sec_up = false;
    max_bytes_sec_down = false;
    cpu_usage_limit = false;
    daily_xfer_limit_mb = false;
    daily_xfer_period_days = false;
    network_wifi_only = false;
}

// Raises flags without any parsing, so that write_subset() writes the current values of those
// fields even if they came from defaults().
void GLOBAL_PREFS_MASK::set_all() {
    run_on_batteries = true;
    run_if_user_active = true;
    run_gpu_if_user_active = true;
    idle_time_to_run = true;
    suspend_if_no_recent_input = true;
    suspend_cpu_usage = false;
    start_hour = true;
    end_hour = true;
    net_start_hour = true;
    net_end_hour = true;
    leave_apps_in_memory = true;
    confirm_before_connecting = true;
    hangup_if_dialed = true;
    dont_verify_images = true;
    work_buf_min_days = true;
    work_buf_additional_days = true;
    max_ncpus_pct = true;
    max_cpus = true;
    cpu_scheduling_period_minutes = true;
    disk_interval = true;
    disk_max_used_gb = true;
    disk_max_used_pct = true;
    disk_min_free_gb = true;
    vm_max_used_pct = true;
    ram_max_used_busy_pct = true;
    ram_max_used_idle_pct = true;
    max_bytes_sec_up = true;
    max_bytes_sec_down = true;
    cpu_usage_limit = true;
    daily_xfer_limit_mb = true;
    daily_xfer_period_days = true;
    network_wifi_only = true;
}

// write_subset() writes nothing at all when this is false. A new flag must be added here too, or a
// mask holding just that flag would produce no output.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    return run_on_batteries || run_if_user_active || run_gpu_if_user_active || idle_time_to_run ||
           suspend_if_no_recent_input || suspend_cpu_usage || start_hour || end_hour ||
           net_start_hour || net_end_hour || leave_apps_in_memory || confirm_before_connecting ||
           hangup_if_dialed || dont_verify_images || work_buf_min_days ||
           work_buf_additional_days || max_ncpus_pct || max_cpus || cpu_scheduling_period_minutes ||
           disk_interval || disk_max_used_gb || disk_max_used_pct || disk_min_free_gb ||
           vm_max_used_pct || ram_max_used_busy_pct || ram_max_used_idle_pct || max_bytes_sec_up ||
           max_bytes_sec_down || cpu_usage_limit || daily_xfer_limit_mb || daily_xfer_period_days ||
           network_wifi_only;
}

// Looks at a chosen subset of the flags. A mask with nothing but max_cpus raised, for example,
// gives false here and true in are_prefs_set().
bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    return start_hour || end_hour || net_start_hour || net_end_hour || disk_max_used_gb ||
           cpu_usage_limit || run_on_batteries || run_if_user_active || idle_time_to_run;
}

// ---------------------------------------------------------------- GLOBAL_PREFS

GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_hours.clear();
    net_hours.clear();
    // Set here because init() leaves this field alone: re-reading the preferences does not forget
    // the state of the override file.
    override_file_present = false;
    init();
}

// Resets the preference values but not the facts about their origin: source_project,
// source_scheduler, mod_time and host_specific keep their values. parse_override() relies on this
// when a venue replaces the general preferences.
void GLOBAL_PREFS::defaults() {
    run_on_batteries = true;
    run_if_user_active = true;
    run_gpu_if_user_active = false;
    idle_time_to_run = 3;
    suspend_if_no_recent_input = 0;
    suspend_cpu_usage = 25;
    leave_apps_in_memory = false;
    confirm_before_connecting = true;
    hangup_if_dialed = false;
    dont_verify_images = false;
    // Drops the weekday windows as well as the general hours, leaving no time limits.
    cpu_hours.clear();
    net_hours.clear();
    work_buf_min_days = 0.1;
    work_buf_additional_days = 0.5;
    max_ncpus_pct = 0;
    max_cpus = 0;
    cpu_scheduling_period_minutes = 60;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    // Memory limits are held as fractions but read and written as percentages: the 0.75 here
    // appears as 75 in the XML.
    vm_max_used_fraction = 0.75;
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    max_bytes_sec_up = 0;
    max_bytes_sec_down = 0;
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    network_wifi_only = false;
}

// The full reset: defaults() plus the origin fields. parse() and parse_file() start with it so
// that nothing from an earlier read survives.
void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = '\0';
    source_scheduler[0] = '\0';
    mod_time = 0;
    host_specific = false;
}

// Sets what a missing yes/no element means in a full read, which differs from defaults(): a file
// without run_on_batteries yields false, not the default true. network_wifi_only goes the other
// way and is true when missing. Must run after defaults(), which would otherwise put its own
// values back.
void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// Reads a complete preference set, where missing elements get fixed values. parse_override()
// called directly instead keeps the object's current values for missing elements, unless it meets
// the selected venue.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    clear_bools();
    return parse_override(xp, venue, found_venue, mask);
}

// True when the tag in xp.item opens element `name`, as "<name>" or as
// "<name/>". The element readers accept both forms; matching on the name
// first lets a reader consume its element even when the value is refused.
static bool is_element(const XML_PARSER& xp, const char* name) {
    // The comparison covers the whole of `name`, so the item has at least n characters when it
    // succeeds and item[n] can be read. The last test rejects longer names: for "end_hour", the
    // item "end_hours" has an "s" at n and fails.
    size_t n = strlen(name);
    if (strncmp(xp.item, name, n) != 0) return false;
    return xp.item[n] == '\0' || (xp.item[n] == '/' && xp.item[n + 1] == '\0');
}

// Reads one day_prefs element whose start tag was just consumed. Values are collected in locals
// and stored at the end tag, so day_of_week may come after the hours, and input that ends early
// stores nothing.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    // An invalid day until day_of_week is read; if that element is missing or does not convert,
    // the end tag yields ERR_XML_SYNTAX and the hours are dropped.
    int day = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    // CPU and network windows are tracked apart, so a day that limits just one leaves the other
    // kind untouched. One of the two hours is enough to set a window and the other then stays 0: a
    // lone start_hour of 22 gives 22 to 0, which allows 22 to midnight.
    bool has_cpu = false, has_net = false;

    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/day_prefs")) {
            if (!valid_day(day)) return ERR_XML_SYNTAX;
            if (has_cpu) cpu_hours.week.set(day, start, end);
            if (has_net) net_hours.week.set(day, net_start, net_end);
            return 0;
        }
        // Each known tag is consumed here whether or not its value converts,
        // so a malformed number never reaches the skipper below.
        if (is_element(xp, "day_of_week")) {
            xp.parse_int("day_of_week", day);
        } else if (is_element(xp, "start_hour")) {
            if (xp.parse_double("start_hour", start)) has_cpu = true;
        } else if (is_element(xp, "end_hour")) {
            if (xp.parse_double("end_hour", end)) has_cpu = true;
        } else if (is_element(xp, "net_start_hour")) {
            if (xp.parse_double("net_start_hour", net_start)) has_net = true;
        } else if (is_element(xp, "net_end_hour")) {
            if (xp.parse_double("net_end_hour", net_end)) has_net = true;
        } else {
            xp.skip_unexpected(true, "GLOBAL_PREFS::parse_day");
        }
    }
    return ERR_XML_SYNTAX;
}

// Reads the preference element whose start tag is in xp.item, if it is one.
// Returns false when the tag is no preference of ours; true when the element
// was consumed, whether or not its value was taken.
static bool parse_pref_element(XML_PARSER& xp, GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
    // These receive a value only when a reader returns true, so each use must stay behind a
    // successful parse call.
    double d;
    int n;
    bool b;

    // Tags whose value is stored as read, with their mask flag (null: none).
    struct BoolPref {
        const char* name;
        bool GLOBAL_PREFS::*field;
        bool GLOBAL_PREFS_MASK::*flag;
    };
    // Pointers to members let one loop serve all the yes/no elements; a new one needs just a row
    // here. A row with a null flag stores its value without leaving a trace in the mask.
    static const BoolPref bools[] = {
        {"run_on_batteries", &GLOBAL_PREFS::run_on_batteries, &GLOBAL_PREFS_MASK::run_on_batteries},
        {"run_if_user_active", &GLOBAL_PREFS::run_if_user_active,
         &GLOBAL_PREFS_MASK::run_if_user_active},
        {"run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active,
         &GLOBAL_PREFS_MASK::run_gpu_if_user_active},
        {"leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory,
         &GLOBAL_PREFS_MASK::leave_apps_in_memory},
        {"confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting,
         &GLOBAL_PREFS_MASK::confirm_before_connecting},
        {"hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed, &GLOBAL_PREFS_MASK::hangup_if_dialed},
        {"dont_verify_images", &GLOBAL_PREFS::dont_verify_images,
         &GLOBAL_PREFS_MASK::dont_verify_images},
        {"network_wifi_only", &GLOBAL_PREFS::network_wifi_only, nullptr},
        {"host_specific", &GLOBAL_PREFS::host_specific, nullptr},
    };
    // Unlike in BoolPref, the flag here must not be null: both loops over these rows write through
    // it without a test.
    struct DoublePref {
        const char* name;
        double GLOBAL_PREFS::*field;
        bool GLOBAL_PREFS_MASK::*flag;
    };
    static const DoublePref doubles[] = {
        {"idle_time_to_run", &GLOBAL_PREFS::idle_time_to_run, &GLOBAL_PREFS_MASK::idle_time_to_run},
        {"suspend_if_no_recent_input", &GLOBAL_PREFS::suspend_if_no_recent_input,
         &GLOBAL_PREFS_MASK::suspend_if_no_recent_input},
        {"suspend_cpu_usage", &GLOBAL_PREFS::suspend_cpu_usage,
         &GLOBAL_PREFS_MASK::suspend_cpu_usage},
        {"disk_max_used_gb", &GLOBAL_PREFS::disk_max_used_gb, &GLOBAL_PREFS_MASK::disk_max_used_gb},
        {"disk_max_used_pct", &GLOBAL_PREFS::disk_max_used_pct,
         &GLOBAL_PREFS_MASK::disk_max_used_pct},
        {"disk_min_free_gb", &GLOBAL_PREFS::disk_min_free_gb, &GLOBAL_PREFS_MASK::disk_min_free_gb},
    };
    // Tags whose negative values become 0.
    static const DoublePref non_negatives[] = {
        {"work_buf_min_days", &GLOBAL_PREFS::work_buf_min_days,
         &GLOBAL_PREFS_MASK::work_buf_min_days},
        {"work_buf_additional_days", &GLOBAL_PREFS::work_buf_additional_days,
         &GLOBAL_PREFS_MASK::work_buf_additional_days},
        {"disk_interval", &GLOBAL_PREFS::disk_interval, &GLOBAL_PREFS_MASK::disk_interval},
        {"max_bytes_sec_up", &GLOBAL_PREFS::max_bytes_sec_up, &GLOBAL_PREFS_MASK::max_bytes_sec_up},
        {"max_bytes_sec_down", &GLOBAL_PREFS::max_bytes_sec_down,
         &GLOBAL_PREFS_MASK::max_bytes_sec_down},
    };

    // The origin elements (source_project, source_scheduler, mod_time) have no mask flag, so
    // finding them does not make are_prefs_set() true.
    if (is_element(xp, "source_project")) {
        xp.parse_str("source_project", p.source_project, sizeof(p.source_project));
        return true;
    }
    if (is_element(xp, "source_scheduler")) {
        xp.parse_str("source_scheduler", p.source_scheduler, sizeof(p.source_scheduler));
        return true;
    }
    if (is_element(xp, "mod_time")) {
        if (xp.parse_double("mod_time", d)) {
            // A modification time in the future, as from a host whose clock runs ahead, is cut to
            // the present.
            double now = dtime();
            p.mod_time = d > now ? now : d;
        }
        return true;
    }
    for (const BoolPref& e : bools) {
        if (!is_element(xp, e.name)) continue;
        // A refused value leaves both field and flag as they were, yet the function still returns
        // true because the element has been read and must not be offered to the skipper.
        if (xp.parse_bool(e.name, b)) {
            p.*e.field = b;
            if (e.flag) mask.*e.flag = true;
        }
        return true;
    }
    for (const DoublePref& e : doubles) {
        if (!is_element(xp, e.name)) continue;
        if (xp.parse_double(e.name, d)) {
            p.*e.field = d;
            mask.*e.flag = true;
        }
        return true;
    }
    // Reached only for hours outside day_prefs, since parse_day() consumes the same tag names
    // inside it. Each hour is stored on its own: over a base window of 8 to 17, an override
    // holding just end_hour 20 gives 8 to 20.
    if (is_element(xp, "start_hour")) {
        if (xp.parse_double("start_hour", d)) {
            p.cpu_hours.start_hour = d;
            mask.start_hour = true;
        }
        return true;
    }
    if (is_element(xp, "end_hour")) {
        if (xp.parse_double("end_hour", d)) {
            p.cpu_hours.end_hour = d;
            mask.end_hour = true;
        }
        return true;
    }
    if (is_element(xp, "net_start_hour")) {
        if (xp.parse_double("net_start_hour", d)) {
            p.net_hours.start_hour = d;
            mask.net_start_hour = true;
        }
        return true;
    }
    if (is_element(xp, "net_end_hour")) {
        if (xp.parse_double("net_end_hour", d)) {
            p.net_hours.end_hour = d;
            mask.net_end_hour = true;
        }
        return true;
    }
    // Matched by exact name because parse_day() reads on until "/day_prefs", which a self-closing
    // day_prefs element does not have.
    if (xp.match_tag("day_prefs")) {
        // A bad weekday stores nothing and does not stop the rest.
        p.parse_day(xp);
        return true;
    }
    // A negative number counts as given: -2 is stored as 0 and the flag is raised.
    for (const DoublePref& e : non_negatives) {
        if (!is_element(xp, e.name)) continue;
        if (xp.parse_double(e.name, d)) {
            p.*e.field = d < 0 ? 0 : d;
            mask.*e.flag = true;
        }
        return true;
    }
    if (is_element(xp, "max_ncpus_pct")) {
        if (xp.parse_double("max_ncpus_pct", d)) {
            // Out-of-range percentages are pulled to the nearest bound, so 150 becomes 100.
            // cpu_usage_limit is stricter and refuses such a value.
            if (d < 0) d = 0;
            if (d > 100) d = 100;
            p.max_ncpus_pct = d;
            mask.max_ncpus_pct = true;
        }
        return true;
    }
    if (is_element(xp, "max_cpus")) {
        if (xp.parse_int("max_cpus", n)) {
            p.max_cpus = n < 0 ? 0 : n;
            mask.max_cpus = true;
        }
        return true;
    }
    if (is_element(xp, "cpu_scheduling_period_minutes")) {
        if (xp.parse_double("cpu_scheduling_period_minutes", d)) {
            // Zero, negative and tiny periods fall back to 60 minutes, the same value as in
            // defaults().
            p.cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
            mask.cpu_scheduling_period_minutes = true;
        }
        return true;
    }
    if (is_element(xp, "vm_max_used_pct")) {
        if (xp.parse_double("vm_max_used_pct", d)) {
            // Percent to fraction, so 75 is stored as 0.75; write() and write_subset() multiply by
            // 100 again. A 0 stays 0 here, unlike in the two RAM limits below.
            p.vm_max_used_fraction = d / 100;
            mask.vm_max_used_pct = true;
        }
        return true;
    }
    if (is_element(xp, "ram_max_used_busy_pct")) {
        if (xp.parse_double("ram_max_used_busy_pct", d)) {
            // For the RAM limits 0 stands for no limit: it becomes 100 and is stored as the
            // fraction 1.
            if (d == 0) d = 100;
            p.ram_max_used_busy_fraction = d / 100;
            mask.ram_max_used_busy_pct = true;
        }
        return true;
    }
    if (is_element(xp, "ram_max_used_idle_pct")) {
        if (xp.parse_double("ram_max_used_idle_pct", d)) {
            if (d == 0) d = 100;
            p.ram_max_used_idle_fraction = d / 100;
            mask.ram_max_used_idle_pct = true;
        }
        return true;
    }
    if (is_element(xp, "cpu_usage_limit")) {
        // Values outside the range above 0 up to 100 are ignored, not clamped: the earlier limit
        // stays and the flag is not raised. The two daily_xfer elements treat negative values in
        // the same way.
        if (xp.parse_double("cpu_usage_limit", d) && d > 0 && d <= 100) {
            p.cpu_usage_limit = d;
            mask.cpu_usage_limit = true;
        }
        return true;
    }
    if (is_element(xp, "daily_xfer_limit_mb")) {
        if (xp.parse_double("daily_xfer_limit_mb", d) && d >= 0) {
            p.daily_xfer_limit_mb = d;
            mask.daily_xfer_limit_mb = true;
        }
        return true;
    }
    if (is_element(xp, "daily_xfer_period_days")) {
        if (xp.parse_int("daily_xfer_period_days", n) && n >= 0) {
            p.daily_xfer_period_days = n;
            mask.daily_xfer_period_days = true;
        }
        return true;
    }
    // The caller then skips the element, including whatever is nested in it.
    return false;
}

// Overlays the elements found on the current values. General preferences apply as they are read,
// until the selected venue, if there is one, discards them and takes over. Returns 0 at the
// closing tag of the preferences or of the selected venue.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    char attrs[256];
    bool in_venue = false;
    bool in_selected_venue = false;
    // A null venue is treated like the empty name.
    if (!venue) venue = "";
    found_venue = false;
    // The mask describes this read alone; flags from an earlier read are dropped even though the
    // values it set remain.
    mask.clear();

    for (;;) {
        // Emptied for each tag so that parse_attr() below cannot pick up the attributes of an
        // earlier one.
        attrs[0] = '\0';
        if (xp.get_tag(attrs, sizeof(attrs))) break;
        if (!xp.item_is_tag) continue;
        // Passed over rather than required, so the caller may already have consumed this start
        // tag, for instance with parse_start().
        if (xp.match_tag("global_preferences")) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                // The selected venue has the last word, so reading stops here. The rest,
                // "/global_preferences" included, stays unread in the parser. After any other
                // venue reading goes on, and general preferences that follow it still apply.
                if (in_selected_venue) return 0;
                in_venue = false;
                continue;
            }
            // Inside a venue that was not asked for, every tag (nested ones
            // too) is passed over until its end tag.
            if (!in_selected_venue) continue;
        } else if (strstr(xp.item, "venue")) {
            char name[256];
            parse_attr(attrs, "name", name, sizeof(name));
            in_venue = true;
            in_selected_venue = false;
            // Names must match exactly, case included. defaults() is used and not init(), so a
            // source_project, mod_time or host_specific read before the venue survives the switch.
            if (!strcmp(name, venue)) {
                // The selected venue replaces whatever general preferences
                // came before it.
                defaults();
                // Needed after defaults(), so that a yes/no element missing from the venue means
                // the same as one missing from a full file.
                clear_bools();
                mask.clear();
                found_venue = true;
                in_selected_venue = true;
            }
            continue;
        }
        if (parse_pref_element(xp, *this, mask)) continue;
        xp.skip_unexpected(false, "GLOBAL_PREFS::parse_override");
    }
    // Reached only when the input ends before a closing tag that finishes the read. The values
    // taken up to then stay in the object and in the mask.
    return ERR_XML_SYNTAX;
}

// Both ERR_FOPEN returns come before init(), so a file that cannot be opened leaves the object and
// found_venue unchanged.
int GLOBAL_PREFS::parse_file(const char* filename, const char* venue, bool& found_venue) {
    if (!filename) return ERR_FOPEN;
    // Declared before the MIOFILE and the parser so that it outlives them; both work on this same
    // FILE.
    FilePtr f(fopen(filename, "r"));
    if (!f) return ERR_FOPEN;
    // Needed by parse_override() but dropped on return: callers that want to know which values
    // were given must use parse() or parse_override().
    GLOBAL_PREFS_MASK mask;
    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    init();
    clear_bools();
    return parse_override(xp, venue, found_venue, mask);
}

// ---------------------------------------------------------------- writing

void GLOBAL_PREFS::write_day_prefs(MIOFILE& out) {
    // Writes one element per weekday that has a window of either kind, with both kinds together in
    // it. The index is the number that parse_day() expects in day_of_week.
    for (int i = 0; i < 7; i++) {
        const TIME_SPAN& cpu = cpu_hours.week.days[i];
        const TIME_SPAN& net = net_hours.week.days[i];
        if (!cpu.present && !net.present) continue;
        out.printf(
            "   <day_prefs>\n"
            "      <day_of_week>%d</day_of_week>\n",
            i);
        if (cpu.present) {
            // Two decimals, where the general hours get six: 7.3333 is written as 7.33, so a
            // weekday hour may change slightly when written and read back.
            out.printf(
                "      <start_hour>%.02f</start_hour>\n"
                "      <end_hour>%.02f</end_hour>\n",
                cpu.start_hour, cpu.end_hour);
        }
        if (net.present) {
            out.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}

int GLOBAL_PREFS::write(MIOFILE& out) {
    // The arguments must follow the order and types of the format exactly, since printf-style
    // calls match them by position. A new element needs its line and its argument at the same
    // place in both lists. override_file_present is written for information: parse_pref_element()
    // does not know it, so reading the output back leaves that field alone.
    out.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0,
        run_gpu_if_user_active ? 1 : 0, suspend_if_no_recent_input, suspend_cpu_usage,
        cpu_hours.start_hour, cpu_hours.end_hour, net_hours.start_hour, net_hours.end_hour,
        leave_apps_in_memory ? 1 : 0, confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0,
        dont_verify_images ? 1 : 0, work_buf_min_days, work_buf_additional_days, max_ncpus_pct,
        cpu_scheduling_period_minutes, disk_interval, disk_max_used_gb, disk_max_used_pct,
        disk_min_free_gb, vm_max_used_fraction * 100, ram_max_used_busy_fraction * 100,
        ram_max_used_idle_fraction * 100, idle_time_to_run, max_bytes_sec_up, max_bytes_sec_down,
        cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days, override_file_present ? 1 : 0,
        network_wifi_only ? 1 : 0);
    // Zero is left out; a later full read then gets 0 from defaults() all the same.
    if (max_cpus) {
        out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    }
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// Writes the flagged preferences in the form parse_override() reads, so the result can be laid
// over another set. With no flag raised there is no output, not even an empty global_preferences
// element.
int GLOBAL_PREFS::write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask) {
    if (!mask.are_prefs_set()) return 0;
    out.printf("<global_preferences>\n");
    auto b = [](bool v) { return v ? 1 : 0; };
    if (mask.run_on_batteries) {
        out.printf("   <run_on_batteries>%d</run_on_batteries>\n", b(run_on_batteries));
    }
    if (mask.run_if_user_active) {
        out.printf("   <run_if_user_active>%d</run_if_user_active>\n", b(run_if_user_active));
    }
    if (mask.run_gpu_if_user_active) {
        out.printf("   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n",
                   b(run_gpu_if_user_active));
    }
    if (mask.idle_time_to_run) {
        out.printf("   <idle_time_to_run>%f</idle_time_to_run>\n", idle_time_to_run);
    }
    if (mask.suspend_if_no_recent_input) {
        out.printf("   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n",
                   suspend_if_no_recent_input);
    }
    if (mask.suspend_cpu_usage) {
        out.printf("   <suspend_cpu_usage>%f</suspend_cpu_usage>\n", suspend_cpu_usage);
    }
    // The four hours have separate flags, so a window may be written with just one of its ends;
    // the reader then keeps the other end it already has.
    if (mask.start_hour) {
        out.printf("   <start_hour>%f</start_hour>\n", cpu_hours.start_hour);
    }
    if (mask.end_hour) {
        out.printf("   <end_hour>%f</end_hour>\n", cpu_hours.end_hour);
    }
    if (mask.net_start_hour) {
        out.printf("   <net_start_hour>%f</net_start_hour>\n", net_hours.start_hour);
    }
    if (mask.net_end_hour) {
        out.printf("   <net_end_hour>%f</net_end_hour>\n", net_hours.end_hour);
    }
    if (mask.leave_apps_in_memory) {
        out.printf("   <leave_apps_in_memory>%d</leave_apps_in_memory>\n", b(leave_apps_in_memory));
    }
    if (mask.confirm_before_connecting) {
        out.printf("   <confirm_before_connecting>%d</confirm_before_connecting>\n",
                   b(confirm_before_connecting));
    }
    if (mask.hangup_if_dialed) {
        out.printf("   <hangup_if_dialed>%d</hangup_if_dialed>\n", b(hangup_if_dialed));
    }
    if (mask.dont_verify_images) {
        out.printf("   <dont_verify_images>%d</dont_verify_images>\n", b(dont_verify_images));
    }
    if (mask.work_buf_min_days) {
        out.printf("   <work_buf_min_days>%f</work_buf_min_days>\n", work_buf_min_days);
    }
    if (mask.work_buf_additional_days) {
        out.printf("   <work_buf_additional_days>%f</work_buf_additional_days>\n",
                   work_buf_additional_days);
    }
    if (mask.max_ncpus_pct) {
        out.printf("   <max_ncpus_pct>%f</max_ncpus_pct>\n", max_ncpus_pct);
    }
    // Unlike write(), this writes an explicit 0, which an override needs in order to replace a
    // nonzero value beneath it.
    if (mask.max_cpus) {
        out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    }
    if (mask.cpu_scheduling_period_minutes) {
        out.printf("   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n",
                   cpu_scheduling_period_minutes);
    }
    if (mask.disk_interval) {
        out.printf("   <disk_interval>%f</disk_interval>\n", disk_interval);
    }
    if (mask.disk_max_used_gb) {
        out.printf("   <disk_max_used_gb>%f</disk_max_used_gb>\n", disk_max_used_gb);
    }
    if (mask.disk_max_used_pct) {
        out.printf("   <disk_max_used_pct>%f</disk_max_used_pct>\n", disk_max_used_pct);
    }
    if (mask.disk_min_free_gb) {
        out.printf("   <disk_min_free_gb>%f</disk_min_free_gb>\n", disk_min_free_gb);
    }
    // The flag carries the percentage name of the XML element while the field holds the fraction,
    // hence the factor: 0.75 is written as 75.
    if (mask.vm_max_used_pct) {
        out.printf("   <vm_max_used_pct>%f</vm_max_used_pct>\n", vm_max_used_fraction * 100);
    }
    if (mask.ram_max_used_busy_pct) {
        out.printf("   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n",
                   ram_max_used_busy_fraction * 100);
    }
    if (mask.ram_max_used_idle_pct) {
        out.printf("   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n",
                   ram_max_used_idle_fraction * 100);
    }
    if (mask.max_bytes_sec_up) {
        out.printf("   <max_bytes_sec_up>%f</max_bytes_sec_up>\n", max_bytes_sec_up);
    }
    if (mask.max_bytes_sec_down) {
        out.printf("   <max_bytes_sec_down>%f</max_bytes_sec_down>\n", max_bytes_sec_down);
    }
    if (mask.cpu_usage_limit) {
        out.printf("   <cpu_usage_limit>%f</cpu_usage_limit>\n", cpu_usage_limit);
    }
    if (mask.daily_xfer_limit_mb) {
        out.printf("   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n", daily_xfer_limit_mb);
    }
    if (mask.daily_xfer_period_days) {
        out.printf("   <daily_xfer_period_days>%d</daily_xfer_period_days>\n",
                   daily_xfer_period_days);
    }
    // Parsing stores this value without raising a flag, so the element appears only if the flag
    // was raised in another way, as set_all() does.
    if (mask.network_wifi_only) {
        out.printf("   <network_wifi_only>%d</network_wifi_only>\n", b(network_wifi_only));
    }
    // Weekday windows have no flags of their own: they are written whenever this point is reached,
    // that is, once some flag is raised.
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}
