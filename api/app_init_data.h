// APP_INIT_DATA: what the client tells the program about its job before
// starting it -- the job, user, team and host, the client's preferences and
// the key of the message channels -- and the file "init_data.xml" that
// carries it as one `app_init_data` element.
//
// The runtime reads the file once at start-up into a record of its own and
// hands out copies (kalto_get_init_data). Of the fields, the runtime itself
// uses shm_key, client_pid, wu_cpu_time, checkpoint_period,
// fraction_done_start and fraction_done_end, and the wrapper project_dir;
// the rest is carried for the application.
//
// The authenticator is the user's secret: it is part of the file format and
// of the record, but nothing here ever prints or logs it.
//
// Threads: a record has no locking of its own. The runtime's record is filled
// on the main thread during start-up and only read afterwards.
#ifndef KALTO_API_APP_INIT_DATA_H
#define KALTO_API_APP_INIT_DATA_H

#include <cstdio>

#include "lib/hostinfo.h"
#include "lib/prefs.h"
#include "lib/proxy_info.h"

// Name of the init data file in the slot directory.
#define INIT_DATA_FILE "init_data.xml"

struct APP_INIT_DATA {
    int major_version;  // client version
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The project's preferences as raw XML, start and end tags included; a
    // NUL-terminated heap text owned by the record (allocated with malloc),
    // or null when absent.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char kalto_dir[256];  // the client's data directory
    char wu_name[256];
    char result_name[256];
    char authenticator[256];  // secret: never printed or logged
    int slot;
    int client_pid;  // 0 when the client does not give it
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;  // seconds
    bool using_sandbox;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;  // reported fraction done is mapped onto
    double fraction_done_end;    // [fraction_done_start, fraction_done_end]
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // seconds; 0 means the default
    int shm_key;               // System V key of the channel block; -1: the mapped file
    double wu_cpu_time;        // seconds of CPU the job used in earlier runs

    // project_preferences null and the nested records constructed; the other
    // fields are NOT cleared (call clear() before use).
    APP_INIT_DATA();
    // Deep copies: every field, the nested records whole, and a copy of the
    // project preferences text of its own. Assigning a record to itself does
    // nothing.
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    // Releases the project preferences text.
    ~APP_INIT_DATA();

    // The same as assignment. Should memory for the preferences text run out,
    // the copy has none (null).
    void copy(const APP_INIT_DATA& other);

    // Numbers 0, texts empty, flags false, gpu_device_num and
    // gpu_opencl_dev_index -1; host_info cleared with its coprocessor set
    // emptied down to the CPU entry, proxy_info cleared, global_preferences
    // at their defaults. Releases the project preferences text (null
    // afterwards).
    void clear();
};

// Reads one `app_init_data` element from f (an optional "?xml" prolog
// first). When the first tag is not `app_init_data`, prints "no start tag in
// app init data\n" to standard error and returns ERR_XML_SYNTAX with the
// record untouched. Otherwise the record is cleared (fraction_done_end then
// 1.0) and filled from the element's children; unknown elements are skipped,
// stray text is reported on standard error and passed over, over-long texts
// are cut to their field, numbers that do not convert leave their field as
// it was. Returns 0 at "</app_init_data>"; ERR_XML_SYNTAX when the input
// ends first (after "parse_init_data_file: no end tag\n" on standard error);
// the error of the project preferences copy or of the global preferences
// reader when they fail. On failure what was read until then stays in the record.
// f stays open and is left positioned after the last character read.
// REQUIRES: f is open for reading.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Writes the record to f as one `app_init_data` element, in the layout the
// client writes. Returns 0 (write errors are the stream's).
// REQUIRES: f is open for writing.
int write_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Fills the runtime's own record (private to the runtime, so a program may
// have a variable `aid` of its own) from "init_data.xml" in the current directory: clears it first
// and sets checkpoint_period to 300. Returns 0; ERR_FOPEN (after "<prefix>
// Can't open init data file - running in standalone mode\n" on standard
// error) when the file is missing or cannot be opened; parse_init_data_file()'s
// error (after "<prefix> Can't parse init data file - running in standalone
// mode\n") when reading fails, with the fields read until then kept.
int kalto_parse_init_data_file();

// Copy the runtime's record into the caller's record and return 0;
// kalto_get_init_data_p returns ERR_NULL for a null pointer. Meaningful after
// the runtime has started.
int kalto_get_init_data(APP_INIT_DATA& out);
int kalto_get_init_data_p(APP_INIT_DATA* out);

#endif  // KALTO_API_APP_INIT_DATA_H
