/*
 * Moves the job description between the client's XML file, the runtime's own record and the
 * callers' copies. At start-up the runtime's record is cleared and filled by the stream parser,
 * which matches each child element against special cases and then against tables of names and
 * field addresses; the getters then hand out deep copies. The writer produces the same element
 * from a record. A record owns one heap text, the project preferences, so copying, clearing,
 * parsing and destruction each have to release or replace it in step.
 */
#include "api/app_init_data.h"

#include <cstdlib>
#include <cstring>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/str_util.h"
#include "lib/xml_util.h"

namespace kalto_rt {

// The one record that kalto_parse_init_data_file() fills and the getters copy from. It has static
// storage, so its plain numbers and texts are zero even before the file is read, although the
// constructor sets just the pointer.
APP_INIT_DATA aid;

}  // namespace kalto_rt

using kalto_rt::aid;

namespace {

// A bounded copy between two fields of the same size.
template <size_t N>
void copy_field(char (&dst)[N], const char (&src)[N]) {
    // The scan stops at N - 1, which keeps a byte for the terminator and bounds the read when src
    // has none: a 64-byte field yields at most 63 characters. Bytes of dst beyond the new
    // terminator keep their old content.
    size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// strdup must not be given null, so an absent text stays absent. Its result comes from malloc,
// which is what the free() calls on project_preferences rely on; it is null when memory runs out.
char* dup_text(const char* s) { return s ? strdup(s) : nullptr; }

// True when the current item is the start tag (or empty element) `name`, so
// that the element belongs to that field whether or not its value converts.
bool is_element(const XML_PARSER& xp, const char* name) {
    // Stray text that happens to spell a field's name must not be taken for its element.
    if (!xp.item_is_tag) return false;
    size_t n = strlen(name);
    if (strncmp(xp.item, name, n)) return false;
    // The prefix test alone would accept longer names. For "slot", the items "slot" and "slot/"
    // pass, while "slots" fails on the "s" and "/slot" already failed above. Reading item[n + 1]
    // stays within the text because item[n] is then a slash, not the terminator.
    return xp.item[n] == 0 || (xp.item[n] == '/' && xp.item[n + 1] == 0);
}

}  // namespace

// The pointer must start as null because clear(), copy() and the destructor all pass it to free().
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {}

// copy() frees the target's old text before taking the new one, so the null has to be in place
// before it runs.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    copy(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    copy(other);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

// Works field by field because a plain struct copy would leave two records owning the same
// preferences text, which both would free. A field added to the struct needs a line here and in
// clear(), and one in the writer and the parser if the file carries it.
void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    // Without this test, self-assignment would free the preferences text below and then duplicate
    // the freed memory.
    if (this == &a) return;
    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    copy_field(app_name, a.app_name);
    copy_field(symstore, a.symstore);
    copy_field(acct_mgr_url, a.acct_mgr_url);
    free(project_preferences);
    project_preferences = dup_text(a.project_preferences);
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    copy_field(user_name, a.user_name);
    copy_field(team_name, a.team_name);
    copy_field(project_dir, a.project_dir);
    copy_field(kalto_dir, a.kalto_dir);
    copy_field(wu_name, a.wu_name);
    copy_field(result_name, a.result_name);
    copy_field(authenticator, a.authenticator);
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_preferences = a.global_preferences;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    copy_field(gpu_type, a.gpu_type);
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    free(project_preferences);
    // Null again at once, since the next clear(), copy() or the destructor frees this pointer once
    // more.
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    kalto_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    // The host record's own clear keeps its coprocessor set; a cleared init
    // record must not carry the coprocessors of an earlier read.
    host_info.coprocs.clear();
    proxy_info.clear();
    // Set to defaults, not zero, so a file without a global_preferences element leaves usable
    // settings in the record.
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    // The two device numbers are reset to -1, so an element missing from the file can be told from
    // one that gives device 0.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// Texts that are empty are mostly left out; the parser clears the record first, so a missing
// element reads back as the same empty text.
int write_init_data_file(FILE* f, APP_INIT_DATA& a) {
    MIOFILE mf;
    mf.init_file(f);
    mf.printf(
        "<app_init_data>\n"
        "<major_version>%d</major_version>\n"
        "<minor_version>%d</minor_version>\n"
        "<release>%d</release>\n"
        "<app_version>%d</app_version>\n"
        "<userid>%d</userid>\n"
        "<teamid>%d</teamid>\n"
        "<hostid>%d</hostid>\n",
        a.major_version, a.minor_version, a.release, a.app_version, a.userid, a.teamid, a.hostid);
    if (a.app_name[0]) mf.printf("<app_name>%s</app_name>\n", a.app_name);
    if (a.symstore[0]) mf.printf("<symstore>%s</symstore>\n", a.symstore);
    if (a.acct_mgr_url[0]) mf.printf("<acct_mgr_url>%s</acct_mgr_url>\n", a.acct_mgr_url);
    // The pointer is tested before its first character, as an absent text is null rather than
    // empty.
    if (a.project_preferences && a.project_preferences[0]) {
        mf.printf("<project_preferences>\n%s</project_preferences>\n", a.project_preferences);
    }
    // Shared by both names, each printed before the next overwrites it. A name has at most 255
    // characters, so there is room for eight output bytes per character (2040) and the terminator.
    char buf[2048];
    if (a.team_name[0]) {
        xml_escape(a.team_name, buf, sizeof(buf));
        mf.printf("<team_name>%s</team_name>\n", buf);
    }
    if (a.user_name[0]) {
        xml_escape(a.user_name, buf, sizeof(buf));
        mf.printf("<user_name>%s</user_name>\n", buf);
    }
    if (a.project_dir[0]) mf.printf("<project_dir>%s</project_dir>\n", a.project_dir);
    if (a.kalto_dir[0]) mf.printf("<kalto_dir>%s</kalto_dir>\n", a.kalto_dir);
    if (a.authenticator[0]) mf.printf("<authenticator>%s</authenticator>\n", a.authenticator);
    if (a.wu_name[0]) mf.printf("<wu_name>%s</wu_name>\n", a.wu_name);
    if (a.result_name[0]) mf.printf("<result_name>%s</result_name>\n", a.result_name);
    mf.printf("<shm_key>%d</shm_key>\n", a.shm_key);
    // The arguments below must keep the order and types of these conversions: an int passed for
    // %f, or the reverse, is undefined behaviour. %f keeps six decimals, so 0.1234567 is written
    // as 0.123457.
    mf.printf(
        "<slot>%d</slot>\n"
        "<client_pid>%d</client_pid>\n"
        "<wu_cpu_time>%f</wu_cpu_time>\n"
        "<starting_elapsed_time>%f</starting_elapsed_time>\n"
        "<using_sandbox>%d</using_sandbox>\n"
        "<user_total_credit>%f</user_total_credit>\n"
        "<user_expavg_credit>%f</user_expavg_credit>\n"
        "<host_total_credit>%f</host_total_credit>\n"
        "<host_expavg_credit>%f</host_expavg_credit>\n"
        "<resource_share_fraction>%f</resource_share_fraction>\n"
        "<checkpoint_period>%f</checkpoint_period>\n"
        "<fraction_done_start>%f</fraction_done_start>\n"
        "<fraction_done_end>%f</fraction_done_end>\n"
        "<gpu_type>%s</gpu_type>\n"
        "<gpu_device_num>%d</gpu_device_num>\n"
        "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
        "<ncpus>%f</ncpus>\n"
        "<rsc_fpops_est>%f</rsc_fpops_est>\n"
        "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
        "<rsc_memory_bound>%f</rsc_memory_bound>\n"
        "<rsc_disk_bound>%f</rsc_disk_bound>\n"
        "<computation_deadline>%f</computation_deadline>\n"
        "<vbox_window>%d</vbox_window>\n",
        a.slot, a.client_pid, a.wu_cpu_time, a.starting_elapsed_time, a.using_sandbox ? 1 : 0,
        a.user_total_credit, a.user_expavg_credit, a.host_total_credit, a.host_expavg_credit,
        a.resource_share_fraction, a.checkpoint_period, a.fraction_done_start, a.fraction_done_end,
        a.gpu_type, a.gpu_device_num, a.gpu_opencl_dev_index, a.ncpus, a.rsc_fpops_est,
        a.rsc_fpops_bound, a.rsc_memory_bound, a.rsc_disk_bound, a.computation_deadline,
        a.vbox_window ? 1 : 0);
    // The nested records write themselves here, ahead of the closing tag, because the parser
    // returns as soon as it meets that tag.
    a.host_info.write(mf, true, true);
    a.proxy_info.write(mf);
    a.global_preferences.write(mf);
    mf.printf("</app_init_data>\n");
    return 0;
}

// Reads one tag per turn of the loop. Elements with readers of their own are tried first, then the
// int, double, bool and text tables in turn, and whatever is left is skipped. Elements may come in
// any order, and for a repeated number the later value that converts wins.
int parse_init_data_file(FILE* f, APP_INIT_DATA& a) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // Checked before the record is cleared, so a file of another kind leaves it as it was.
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_SYNTAX;
    }
    a.clear();
    a.fraction_done_start = 0;
    // Replaces the 0 from clear(). With no fraction elements in the file the range is then [0, 1];
    // an end of 0 would map every reported fraction onto 0.
    a.fraction_done_end = 1.0;

    struct IntField {
        const char* name;
        int* field;
    };
    // The tables hold addresses inside the caller's record, so readers store straight into it. A
    // new plain field needs just a row in the table of its type.
    const IntField ints[] = {
        {"major_version", &a.major_version},
        {"minor_version", &a.minor_version},
        {"release", &a.release},
        {"app_version", &a.app_version},
        {"userid", &a.userid},
        {"teamid", &a.teamid},
        {"hostid", &a.hostid},
        {"slot", &a.slot},
        {"client_pid", &a.client_pid},
        {"gpu_device_num", &a.gpu_device_num},
        {"gpu_opencl_dev_index", &a.gpu_opencl_dev_index},
        {"shm_key", &a.shm_key},
    };
    struct DoubleField {
        const char* name;
        double* field;
    };
    const DoubleField doubles[] = {
        {"user_total_credit", &a.user_total_credit},
        {"user_expavg_credit", &a.user_expavg_credit},
        {"host_total_credit", &a.host_total_credit},
        {"host_expavg_credit", &a.host_expavg_credit},
        {"resource_share_fraction", &a.resource_share_fraction},
        {"starting_elapsed_time", &a.starting_elapsed_time},
        {"rsc_fpops_est", &a.rsc_fpops_est},
        {"rsc_fpops_bound", &a.rsc_fpops_bound},
        {"rsc_memory_bound", &a.rsc_memory_bound},
        {"rsc_disk_bound", &a.rsc_disk_bound},
        {"computation_deadline", &a.computation_deadline},
        {"fraction_done_start", &a.fraction_done_start},
        {"fraction_done_end", &a.fraction_done_end},
        {"ncpus", &a.ncpus},
        {"checkpoint_period", &a.checkpoint_period},
        {"wu_cpu_time", &a.wu_cpu_time},
    };
    struct BoolField {
        const char* name;
        bool* field;
    };
    const BoolField bools[] = {
        {"using_sandbox", &a.using_sandbox},
        {"vbox_window", &a.vbox_window},
    };
    struct TextField {
        const char* name;
        char* buf;
        // Carried in the row because a char pointer no longer knows its array's size. It counts
        // the terminator's byte, being the sizeof of the whole field.
        int len;
    };
    const TextField texts[] = {
        {"app_name", a.app_name, sizeof(a.app_name)},
        {"symstore", a.symstore, sizeof(a.symstore)},
        {"acct_mgr_url", a.acct_mgr_url, sizeof(a.acct_mgr_url)},
        {"user_name", a.user_name, sizeof(a.user_name)},
        {"team_name", a.team_name, sizeof(a.team_name)},
        {"project_dir", a.project_dir, sizeof(a.project_dir)},
        {"kalto_dir", a.kalto_dir, sizeof(a.kalto_dir)},
        {"wu_name", a.wu_name, sizeof(a.wu_name)},
        {"result_name", a.result_name, sizeof(a.result_name)},
        {"authenticator", a.authenticator, sizeof(a.authenticator)},
        {"gpu_type", a.gpu_type, sizeof(a.gpu_type)},
    };

    // get_tag() returns true at the end of the input, which leads to the missing end tag error
    // below.
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.item);
            continue;
        }
        if (xp.match_tag("/app_init_data")) return 0;
        if (xp.match_tag("project_preferences")) {
            // The element is copied raw, line by line, straight from the
            // file: the parser has consumed nothing past the start tag.
            char* text = nullptr;
            int retval = dup_element(f, "project_preferences", &text);
            // The record still holds its earlier text at this point, so an early return leaves
            // ownership intact.
            if (retval) return retval;
            // A repeated element replaces the earlier text, which would leak without this.
            free(a.project_preferences);
            a.project_preferences = text;
            continue;
        }
        if (xp.match_tag("global_preferences")) {
            GLOBAL_PREFS_MASK mask;
            bool found_venue = false;
            int retval = a.global_preferences.parse(xp, "", found_venue, mask);
            // An error here or from the project preferences copy ends the parse; what the other
            // readers return is not examined.
            if (retval) return retval;
            continue;
        }
        if (xp.match_tag("host_info")) {
            a.host_info.parse(xp, false);
            continue;
        }
        if (xp.match_tag("proxy_info")) {
            a.proxy_info.parse(xp);
            continue;
        }

        // A field's element is handed to its reader even when its value
        // turns out not to convert: the reader has then consumed the value,
        // and skipping the element as unknown would read on to the end.
        bool taken = false;
        for (const auto& t : ints) {
            if (is_element(xp, t.name)) {
                // The result is ignored on purpose of the match above: for a slot element holding
                // "abc", slot keeps the 0 from clear() and the element still counts as taken.
                xp.parse_int(t.name, *t.field);
                taken = true;
                break;
            }
        }
        if (!taken) {
            for (const auto& t : doubles) {
                if (is_element(xp, t.name)) {
                    xp.parse_double(t.name, *t.field);
                    taken = true;
                    break;
                }
            }
        }
        if (!taken) {
            for (const auto& t : bools) {
                if (is_element(xp, t.name)) {
                    xp.parse_bool(t.name, *t.field);
                    taken = true;
                    break;
                }
            }
        }
        if (!taken) {
            for (const auto& t : texts) {
                if (is_element(xp, t.name)) {
                    xp.parse_str(t.name, t.buf, t.len);
                    taken = true;
                    break;
                }
            }
        }
        if (!taken) xp.skip_unexpected(false, "parse_init_data_file");
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_SYNTAX;
}

// Returning an error does not leave the record unusable: it then holds the cleared values plus
// whatever was read, and the messages announce standalone mode.
int kalto_parse_init_data_file() {
    aid.clear();
    // Stands when the file cannot be opened or lacks its start tag. Past that tag the parser
    // clears the record again, so a file without a checkpoint_period gives 0, which
    // checkpoint_interval() turns into the default unless the application has set a minimum.
    aid.checkpoint_period = 300;
    char prefix[64];
    FilePtr f(kalto_fopen(INIT_DATA_FILE, "r"));
    if (!f.get()) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                kalto_msg_prefix(prefix, sizeof(prefix)));
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f.get(), aid);
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                kalto_msg_prefix(prefix, sizeof(prefix)));
        return retval;
    }
    return 0;
}

int kalto_get_init_data(APP_INIT_DATA& out) {
    // Assignment frees the text that out held and gives it one of its own, so out must be a
    // constructed record, and the caller may change or destroy it without touching the runtime's.
    out = aid;
    return 0;
}

int kalto_get_init_data_p(APP_INIT_DATA* out) {
    if (!out) return ERR_NULL;
    *out = aid;
    return 0;
}
