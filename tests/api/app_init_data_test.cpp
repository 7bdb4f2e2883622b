/*
 * Checks that an app init data record survives the trip through its XML file form, and that
 * damaged or odd files lead to the expected values, messages and return codes. One group of tests
 * writes or parses records through unnamed temporary files, so each works on its own record. The
 * other writes init_data.xml into a scratch directory and calls the runtime's entry point, which
 * fills the process-wide record aid. Tests that touch aid clear it afterwards, since the next test
 * in the same process sees it. Standard error is captured around parsing because the messages are
 * part of what is checked.
 */
#include "api/app_init_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/file_guard.h"
#include "lib/miofile.h"
#include "tests/test_util.h"

namespace {

using kalto_rt::aid;

// Returns an open file positioned at its first byte, or a null pointer when tmpfile fails, which
// callers must test. The file has no name and disappears when the returned FilePtr closes it.
FilePtr temp_file_with(const std::string& text) {
    FilePtr f(tmpfile());
    if (f) {
        fwrite(text.data(), 1, text.size(), f.get());
        rewind(f.get());
    }
    // Without the rewind above, a reader would start behind the last byte written and see an empty
    // file.
    return f;
}

// Reads the whole stream whatever its current position. The rewind also makes it legal to read
// straight after writing, as C requires a positioning call or flush between the two. Embedded NUL
// bytes are kept because append takes the byte count from fread.
std::string file_text(FILE* f) {
    rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    return s;
}

// Reads `text` as an init data file; standard error goes to *err.
int parse_text(const std::string& text, APP_INIT_DATA& a, std::string* err = nullptr) {
    // A failed temporary file gives -1 and leaves *err as it was; the caller's check for 0 then
    // fails.
    FilePtr f = temp_file_with(text);
    if (!f) return -1;
    // Only one capture of standard error can be active at a time in googletest. It therefore
    // starts after the early return and ends before the result is handed back, whatever the parser
    // returned.
    testing::internal::CaptureStderr();
    int retval = parse_init_data_file(f.get(), a);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return retval;
}

// The nested records' own XML, for comparing them as a whole.
template <typename Writer>
std::string written(Writer w) {
    // The buffer starts zeroed, so a writer that emits nothing yields an empty string. The text
    // and its terminator must fit in 1 << 20 = 1,048,576 bytes. The return statement copies up to
    // the first NUL into a std::string before the vector is destroyed.
    std::vector<char> buf(1 << 20);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    w(mf);
    return buf.data();
}
// Both sides of a comparison must go through this helper, so that the same two flags apply and a
// difference can come only from the records.
std::string host_xml(APP_INIT_DATA& a) {
    return written([&](MIOFILE& m) { a.host_info.write(m, true, true); });
}
std::string proxy_xml(APP_INIT_DATA& a) {
    return written([&](MIOFILE& m) { a.proxy_info.write(m); });
}
std::string prefs_xml(APP_INIT_DATA& a) {
    return written([&](MIOFILE& m) { a.global_preferences.write(m); });
}

std::string read_fixture(const char* name) {
    // The source directory is compiled in, so the fixture is found from whatever directory the
    // tests run in. A file that cannot be opened gives an empty string and no error here; the
    // caller has to check for that.
    std::ifstream in(std::string(KALTO_SOURCE_DIR) + "/tests/fixtures/init_data/" + name,
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A record with every field set to a value that differs from its cleared
// state and survives the text form ("%f" keeps six decimals).
void fill_everything(APP_INIT_DATA& a) {
    // Starts from the cleared state, so a field not assigned below has a known value.
    a.clear();
    a.major_version = 7;
    a.minor_version = 2;
    a.release = 42;
    a.app_version = 710;
    strcpy(a.app_name, "uppercase");
    strcpy(a.symstore, "http://sym.example.org/store");
    strcpy(a.acct_mgr_url, "http://am.example.org/");
    // The record holds a plain pointer, so the text is put on the heap. The clear() above has left
    // that pointer null, so no earlier text is lost by the assignment.
    a.project_preferences = strdup("<colour>blue</colour>\n<size>3</size>\n");
    a.userid = 11;
    a.teamid = 12;
    a.hostid = 99;
    // The ampersand and angle brackets force the writer to escape and the reader to undo it; plain
    // letters would pass even if neither did. The vendor name and the proxy password below do the
    // same for the nested records.
    strcpy(a.user_name, "Ann & Bob <ab>");
    strcpy(a.team_name, "R&D");
    strcpy(a.project_dir, "/var/lib/client/projects/example.org");
    strcpy(a.kalto_dir, "/var/lib/client");
    strcpy(a.wu_name, "wu_1");
    strcpy(a.result_name, "wu_1_0");
    strcpy(a.authenticator, "0123456789abcdef");
    a.slot = 3;
    a.client_pid = 4242;
    a.user_total_credit = 1000.5;
    a.user_expavg_credit = 20.25;
    a.host_total_credit = 300;
    a.host_expavg_credit = 4.75;
    // Short decimals keep the later comparisons exact: 0.125 is written as 0.125000 and reads back
    // as the same double, whereas 0.0000001 would be written as 0.000000 and come back as 0.
    a.resource_share_fraction = 0.125;

    HOST_INFO& h = a.host_info;
    h.timezone = 3600;
    strcpy(h.domain_name, "host.example.org");
    strcpy(h.ip_addr, "192.0.2.7");
    strcpy(h.host_cpid, "cpid42");
    h.p_ncpus = 8;
    strcpy(h.p_vendor, "Vendor & Co");
    strcpy(h.p_model, "Model 9");
    strcpy(h.p_features, "fpu sse2");
    h.p_fpops = 3e9;
    h.p_iops = 4e9;
    h.p_membw = 5e9;
    h.p_calculated = 1600000000;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 16e9;
    h.m_cache = 8e6;
    h.m_swap = 2e9;
    h.d_total = 5e11;
    h.d_free = 1e11;
    strcpy(h.os_name, "Linux");
    strcpy(h.os_version, "6.1");
    strcpy(h.virtualbox_version, "7.0.10");
    // The entry is filled before it is passed to add(), and the last argument, 2, is the device
    // count the tests look for afterwards.
    h.coprocs.nvidia.fake(53000, 4e9, 3e9, 2);
    h.coprocs.add(h.coprocs.nvidia);

    PROXY_INFO& p = a.proxy_info;
    p.use_http_proxy = true;
    p.use_http_auth = true;
    p.use_socks_proxy = true;
    strcpy(p.http_server_name, "proxy.example.org");
    p.http_server_port = 8080;
    strcpy(p.http_user_name, "puser");
    strcpy(p.http_user_passwd, "p<w&d");
    strcpy(p.socks_server_name, "socks.example.org");
    p.socks_server_port = 1080;
    strcpy(p.socks5_user_name, "suser");
    strcpy(p.socks5_user_passwd, "spw");
    strcpy(p.no_proxy, "localhost");

    GLOBAL_PREFS& g = a.global_preferences;
    g.mod_time = 1600000000;
    g.run_on_batteries = true;
    g.run_if_user_active = true;
    g.max_cpus = 3;
    g.cpu_usage_limit = 50;
    g.disk_max_used_gb = 20;
    g.cpu_hours.start_hour = 1.5;
    g.cpu_hours.end_hour = 22;
    g.net_hours.start_hour = 2;
    g.net_hours.end_hour = 6;
    // The two schedules use different days, 2 and 4, so a reader that put one schedule's day into
    // the other would be noticed: day 4 must be absent from the CPU hours after reading.
    g.cpu_hours.week.set(2, 1.25, 3.5);
    g.net_hours.week.set(4, 2, 5);
    strcpy(g.source_project, "http://example.org/");

    a.starting_elapsed_time = 100.25;
    a.using_sandbox = true;
    a.rsc_fpops_est = 1e12;
    a.rsc_fpops_bound = 1e13;
    a.rsc_memory_bound = 536870912;
    a.rsc_disk_bound = 1073741824;
    a.computation_deadline = 1700000000.5;
    a.fraction_done_start = 0.25;
    a.fraction_done_end = 0.75;
    strcpy(a.gpu_type, "NVIDIA");
    a.gpu_device_num = 1;
    a.gpu_opencl_dev_index = 0;
    a.ncpus = 1.5;
    a.vbox_window = true;
    a.checkpoint_period = 60;
    a.shm_key = 0x1234;
    a.wu_cpu_time = 12.5;
}

// Writes a full record, rewinds the same stream and parses it into a second record. A new field
// needs a value in fill_everything and a check here, or its loss would go unnoticed.
TEST(ChannelsInitData, EveryFieldSurvivesWriteAndRead) {
    APP_INIT_DATA in;
    fill_everything(in);
    FilePtr f(tmpfile());
    ASSERT_TRUE(f);
    EXPECT_EQ(write_init_data_file(f.get(), in), 0);
    // Takes the stream from writing to reading and puts the parser at the first byte.
    rewind(f.get());

    APP_INIT_DATA out;
    // The target starts cleared, so the values found below must come from the file.
    out.clear();
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse_init_data_file(f.get(), out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(out.major_version, 7);
    EXPECT_EQ(out.minor_version, 2);
    EXPECT_EQ(out.release, 42);
    EXPECT_EQ(out.app_version, 710);
    EXPECT_STREQ(out.app_name, in.app_name);
    EXPECT_STREQ(out.symstore, in.symstore);
    EXPECT_STREQ(out.acct_mgr_url, in.acct_mgr_url);
    // The element comes back raw with its own tags; the rest of the start
    // tag's line is part of the copy.
    ASSERT_NE(out.project_preferences, nullptr);
    // The copy opens with the start tag and a newline. The writer ended the start tag's line right
    // there, so what remained of that line was one more newline, hence the empty line before the
    // first inner element.
    EXPECT_STREQ(out.project_preferences,
                 "<project_preferences>\n\n<colour>blue</colour>\n<size>3</size>\n"
                 "</project_preferences>\n");
    EXPECT_EQ(out.userid, 11);
    EXPECT_EQ(out.teamid, 12);
    EXPECT_EQ(out.hostid, 99);
    EXPECT_STREQ(out.user_name, "Ann & Bob <ab>");
    EXPECT_STREQ(out.team_name, "R&D");
    EXPECT_STREQ(out.project_dir, in.project_dir);
    EXPECT_STREQ(out.kalto_dir, in.kalto_dir);
    EXPECT_STREQ(out.wu_name, in.wu_name);
    EXPECT_STREQ(out.result_name, in.result_name);
    EXPECT_STREQ(out.authenticator, in.authenticator);
    EXPECT_EQ(out.slot, 3);
    EXPECT_EQ(out.client_pid, 4242);
    EXPECT_EQ(out.user_total_credit, 1000.5);
    EXPECT_EQ(out.user_expavg_credit, 20.25);
    EXPECT_EQ(out.host_total_credit, 300);
    EXPECT_EQ(out.host_expavg_credit, 4.75);
    EXPECT_EQ(out.resource_share_fraction, 0.125);
    EXPECT_EQ(out.starting_elapsed_time, 100.25);
    EXPECT_TRUE(out.using_sandbox);
    EXPECT_EQ(out.rsc_fpops_est, 1e12);
    EXPECT_EQ(out.rsc_fpops_bound, 1e13);
    EXPECT_EQ(out.rsc_memory_bound, 536870912);
    EXPECT_EQ(out.rsc_disk_bound, 1073741824);
    EXPECT_EQ(out.computation_deadline, 1700000000.5);
    EXPECT_EQ(out.fraction_done_start, 0.25);
    EXPECT_EQ(out.fraction_done_end, 0.75);
    EXPECT_STREQ(out.gpu_type, "NVIDIA");
    EXPECT_EQ(out.gpu_device_num, 1);
    EXPECT_EQ(out.gpu_opencl_dev_index, 0);
    EXPECT_EQ(out.ncpus, 1.5);
    EXPECT_TRUE(out.vbox_window);
    EXPECT_EQ(out.checkpoint_period, 60);
    EXPECT_EQ(out.shm_key, 0x1234);
    EXPECT_EQ(out.wu_cpu_time, 12.5);

    // Nested records: a few telling fields, then each as a whole through its
    // own writer.
    EXPECT_STREQ(out.host_info.p_vendor, "Vendor & Co");
    EXPECT_EQ(out.host_info.coprocs.nvidia.count, 2);
    // fill_everything does not set this flag, yet it must be true once proxy settings have been
    // read.
    EXPECT_TRUE(out.proxy_info.present);
    EXPECT_STREQ(out.proxy_info.http_user_passwd, "p<w&d");
    EXPECT_EQ(out.global_preferences.max_cpus, 3);
    EXPECT_TRUE(out.global_preferences.cpu_hours.week.days[2].present);
    EXPECT_EQ(out.global_preferences.cpu_hours.week.days[2].end_hour, 3.5);
    EXPECT_TRUE(out.global_preferences.net_hours.week.days[4].present);
    EXPECT_FALSE(out.global_preferences.cpu_hours.week.days[4].present);
    // Comparing the written XML covers every field the nested writers emit without listing them; a
    // field they do not emit needs a check of its own.
    EXPECT_EQ(host_xml(out), host_xml(in));
    EXPECT_EQ(proxy_xml(out), proxy_xml(in));
    EXPECT_EQ(prefs_xml(out), prefs_xml(in));
}

TEST(ChannelsInitData, CopiesOwnTheirPreferencesText) {
    APP_INIT_DATA a;
    fill_everything(a);
    APP_INIT_DATA b(a);
    ASSERT_NE(b.project_preferences, nullptr);
    // The pointers must differ while the texts agree. With a shared pointer, clearing one record
    // would take the text away from the other; the comparison of b and c after a.clear() relies on
    // this.
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.authenticator, a.authenticator);
    EXPECT_EQ(b.host_info.coprocs.nvidia.count, 2);
    EXPECT_EQ(b.global_preferences.max_cpus, 3);

    APP_INIT_DATA c;
    c.clear();
    c = a;
    c = c;  // self-assignment keeps everything
    ASSERT_NE(c.project_preferences, nullptr);
    EXPECT_STREQ(c.project_preferences, a.project_preferences);
    a.clear();
    EXPECT_EQ(a.project_preferences, nullptr);
    // A cleared record carries no coprocessors of an earlier fill.
    EXPECT_EQ(a.host_info.coprocs.nvidia.count, 0);
    // An empty coprocessor set still counts one resource, and the cleared device number is -1, not
    // 0.
    EXPECT_EQ(a.host_info.coprocs.resource_count, 1);
    EXPECT_EQ(a.gpu_device_num, -1);
    EXPECT_STREQ(b.project_preferences, c.project_preferences);

    // The runtime hands out copies.
    aid.clear();
    // aid is shared by the whole process, so it is cleared before use and again at the end of the
    // test. The value 5 then shows that the copy really comes from aid.
    aid.slot = 5;
    APP_INIT_DATA d;
    EXPECT_EQ(kalto_get_init_data(d), 0);
    EXPECT_EQ(d.slot, 5);
    EXPECT_EQ(kalto_get_init_data_p(&d), 0);
    // The pointer form must refuse null with an error code.
    EXPECT_EQ(kalto_get_init_data_p(nullptr), ERR_NULL);
    aid.clear();
}

// Compares the output byte for byte, so a changed order, number format or line break fails even if
// the reader would still accept it.
TEST(ChannelsInitData, WriterLayoutIsExact) {
    APP_INIT_DATA a;
    a.clear();
    // These values are spelled out in the fixture written_head.xml; changing one here means
    // changing the fixture too.
    a.major_version = 7;
    a.minor_version = 2;
    a.release = 42;
    a.app_version = 710;
    a.userid = 11;
    a.hostid = 99;
    strcpy(a.app_name, "uppercase");
    a.project_preferences = strdup("<colour>blue</colour>\n");
    strcpy(a.team_name, "R&D <lab>");
    strcpy(a.user_name, "Ann & Bob");
    strcpy(a.project_dir, "/var/lib/client/projects/example.org");
    strcpy(a.kalto_dir, "/var/lib/client");
    strcpy(a.authenticator, "abc123");
    strcpy(a.wu_name, "wu_1");
    a.shm_key = -1;
    a.slot = 3;
    a.client_pid = 4242;
    a.wu_cpu_time = 12.5;
    a.starting_elapsed_time = 100.25;
    a.using_sandbox = true;
    a.user_total_credit = 1000;
    a.user_expavg_credit = 20.5;
    a.host_total_credit = 300;
    a.host_expavg_credit = 4.75;
    a.resource_share_fraction = 0.25;
    a.checkpoint_period = 60;
    a.fraction_done_end = 1;
    a.ncpus = 2;
    a.rsc_fpops_est = 1e12;
    a.rsc_fpops_bound = 1e13;
    a.rsc_memory_bound = 536870912;
    a.rsc_disk_bound = 1073741824;
    a.computation_deadline = 1700000000.5;

    FilePtr f(tmpfile());
    ASSERT_TRUE(f);
    ASSERT_EQ(write_init_data_file(f.get(), a), 0);
    // The record's own lines are fixed here; the nested elements follow in
    // their own writers' layouts.
    std::string head = read_fixture("written_head.xml");
    // Stops at once when the fixture could not be read, before a comparison that would blame the
    // writer.
    ASSERT_FALSE(head.empty());
    // The order is part of the expectation: host, proxy, preferences, then the closing tag.
    std::string expected = head + host_xml(a) + proxy_xml(a) + prefs_xml(a) + "</app_init_data>\n";
    EXPECT_EQ(file_text(f.get()), expected);
}

// Each case reads a damaged or unusual file that must still read cleanly.
TEST(ChannelsInitData, TolerantReading) {
    struct Case {
        const char* name;
        std::string text;
        std::string err;  // expected standard error
        std::function<void(const APP_INIT_DATA&)> check;
    };
    // Longer than both text fields it is put into, so each has to be cut.
    const std::string long_text(5000, 'n');
    // In the case of unknown elements, an inner junk element sits inside the outer one. The reader
    // has to match end tags by depth: stopping at the first junk end tag would resume too early.
    // The slot of 9 inside must not count, so 4 is expected.
    const Case cases[] = {
        {"prolog, defaults for the fraction range",
         "<?xml version=\"1.0\"?>\n<app_init_data>\n<slot>2</slot>\n</app_init_data>\n", "",
         [](const APP_INIT_DATA& a) {
             EXPECT_EQ(a.slot, 2);
             EXPECT_EQ(a.fraction_done_start, 0);
             EXPECT_EQ(a.fraction_done_end, 1.0);
             EXPECT_EQ(a.gpu_device_num, -1);
             EXPECT_EQ(a.project_preferences, nullptr);
         }},
        {"stray text is reported and passed over",
         "<app_init_data>\nhello there\n<slot>2</slot>\n</app_init_data>\n",
         "unexpected text in init_data.xml: hello there\n",
         [](const APP_INIT_DATA& a) { EXPECT_EQ(a.slot, 2); }},
        {"unknown nested elements are skipped silently",
         "<app_init_data><junk><slot>9</slot><a><b/><junk>x</junk></a></junk>"
         "<slot>4</slot><x/></app_init_data>",
         "", [](const APP_INIT_DATA& a) { EXPECT_EQ(a.slot, 4); }},
        {"boolean forms",
         "<app_init_data><using_sandbox/><vbox_window>1</vbox_window></app_init_data>", "",
         [](const APP_INIT_DATA& a) {
             // An empty element and the value 1 both mean true.
             EXPECT_TRUE(a.using_sandbox);
             EXPECT_TRUE(a.vbox_window);
         }},
        {"over-long texts are cut to their fields",
         "<app_init_data><app_name>" + long_text + "</app_name><gpu_type>" + long_text +
             "</gpu_type><hostid>5</hostid></app_init_data>",
         "",
         [](const APP_INIT_DATA& a) {
             // 255 and 63 characters plus the terminator make 256 and 64 bytes. The host id after
             // them shows that the surplus text is consumed and not taken for further elements.
             EXPECT_EQ(strlen(a.app_name), 255u);
             EXPECT_EQ(strlen(a.gpu_type), 63u);
             EXPECT_EQ(a.hostid, 5);
         }},
        {"values that do not convert leave the field and reading goes on",
         "<app_init_data><slot>99999999999999999999</slot><client_pid>abc</client_pid>"
         "<wu_cpu_time>1e999</wu_cpu_time><hostid>5</hostid></app_init_data>",
         "",
         [](const APP_INIT_DATA& a) {
             // The slot has 20 digits and exceeds even an unsigned 64-bit integer, abc has no
             // digits, and 1e999 is beyond a double's range of about 1.8e308. Each field keeps its
             // cleared 0 and is not set to the nearest limit.
             EXPECT_EQ(a.slot, 0);
             EXPECT_EQ(a.client_pid, 0);
             EXPECT_EQ(a.wu_cpu_time, 0);
             EXPECT_EQ(a.hostid, 5);
         }},
        {"binary bytes in a value",
         std::string("<app_init_data><app_name>\x01\xff\xfe") + '\0' +
             "z</app_name><hostid>5</hostid></app_init_data>",
         "", [](const APP_INIT_DATA& a) { EXPECT_EQ(a.hostid, 5); }},
        {"escapes are undone, a repeated tag keeps its last value",
         "<app_init_data><user_name>A &amp; B</user_name><slot>1</slot><slot>8</slot>"
         "</app_init_data>",
         "",
         [](const APP_INIT_DATA& a) {
             EXPECT_STREQ(a.user_name, "A & B");
             EXPECT_EQ(a.slot, 8);
         }},
        {"named venues in the preferences are passed over",
         "<app_init_data>\n<global_preferences>\n<max_cpus>2</max_cpus>\n"
         "<venue name=\"home\">\n<max_cpus>7</max_cpus>\n</venue>\n</global_preferences>\n"
         "<slot>6</slot>\n</app_init_data>\n",
         "",
         [](const APP_INIT_DATA& a) {
             // The 7 inside the venue must not replace the 2 given outside it, and the slot of 6
             // shows that reading resumes after the preferences.
             EXPECT_EQ(a.global_preferences.max_cpus, 2);
             EXPECT_EQ(a.slot, 6);
         }},
        {"project preferences copied from the open file, reading continues after",
         "<app_init_data>\n<project_preferences><a>1</a>\n<b>2</b>\n"
         "</project_preferences>\n<slot>7</slot>\n</app_init_data>\n",
         "",
         [](const APP_INIT_DATA& a) {
             // A failed ASSERT leaves only this lambda, which must return void for it to compile.
             // It keeps the comparison below from running on a null pointer.
             ASSERT_NE(a.project_preferences, nullptr);
             // Here the first inner element shares the start tag's line, so the copy has a single
             // newline before it and no empty line.
             EXPECT_STREQ(a.project_preferences,
                          "<project_preferences>\n<a>1</a>\n<b>2</b>\n</project_preferences>\n");
             EXPECT_EQ(a.slot, 7);
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh, cleared record for each case keeps values of one case from satisfying the
        // checks of the next.
        APP_INIT_DATA a;
        a.clear();
        std::string err;
        EXPECT_EQ(parse_text(tc.text, a, &err), 0);
        EXPECT_EQ(err, tc.err);
        tc.check(a);
    }
}

// kalto_parse_init_data_file() in a slot directory of its own.
class ChannelsInitDataFile : public ::testing::Test {
  protected:
    // A fatal failure here makes googletest skip the test body, so no test writes init_data.xml
    // outside the scratch directory.
    void SetUp() override { ASSERT_TRUE(scratch_.enter()); }
    void TearDown() override {
        scratch_.remove();
        aid.clear();
    }
    test_util::ScratchDir scratch_{"kalto_init_data"};
};

TEST_F(ChannelsInitDataFile, MissingFileRunsStandalone) {
    // A leftover value planted on purpose: the slot must be 0 afterwards, which shows that the
    // record is reset even when the file cannot be opened.
    aid.slot = 9;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kalto_parse_init_data_file(), ERR_FOPEN);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" Can't open init data file - running in standalone mode\n"),
              std::string::npos);
    // The checkpoint period a standalone run gets, in place of the cleared value.
    EXPECT_EQ(aid.checkpoint_period, 300);
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.slot, 0);
}

TEST_F(ChannelsInitDataFile, DamagedFiles) {
    struct Case {
        const char* name;
        std::string text;
        const char* err;  // must occur in standard error
        double checkpoint_period;
        int slot;  // what was read before the damage stays
    };
    // Where the damage lies decides the outcome. Without the expected root element the record gets
    // the standalone defaults, period 300 and slot 0, as with a missing file. Once the root has
    // been seen, the slot of 3 stays and the period remains 0, since none of these files gives
    // one.
    const Case cases[] = {
        {"empty file", "", "no start tag in app init data\n", 300, 0},
        {"other root", "<foo><slot>3</slot></foo>", "no start tag in app init data\n", 300, 0},
        {"no end tag", "<app_init_data>\n<slot>3</slot>\n<authenticator>s3cret</authenticator>\n",
         "parse_init_data_file: no end tag\n", 0, 3},
        {"truncated inside a tag", "<app_init_data><slot>3</slot><wu_na",
         "parse_init_data_file: no end tag\n", 0, 3},
        {"value without end tag", "<app_init_data><slot>3</slot><app_name>abc",
         "parse_init_data_file: no end tag\n", 0, 3},
        {"unclosed project preferences",
         "<app_init_data>\n<slot>3</slot>\n<project_preferences>\n<x/>\n<y/>\n",
         " Can't parse init data file", 0, 3},
        {"unclosed global preferences",
         "<app_init_data>\n<slot>3</slot>\n<global_preferences>\n<max_cpus>2</max_cpus>\n",
         " Can't parse init data file", 0, 3},
        {"deeply nested junk",
         "<app_init_data><slot>3</slot>" +
             [] {
                 std::string s;
                 // Makes 60,000 bytes of start tags that are never closed. The depth of 20,000
                 // would strain a reader that calls itself once per level; the expected result is
                 // the ordinary message about a missing end tag.
                 for (int i = 0; i < 20000; i++) s += "<a>";
                 return s;
             }(),
         "parse_init_data_file: no end tag\n", 0, 3},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        {
            // The inner block closes the stream, so the text is on disk before the parser opens
            // the file. Opening for output truncates, so nothing of the previous, possibly longer,
            // case remains.
            std::ofstream out("init_data.xml", std::ios::binary);
            out << tc.text;
        }
        testing::internal::CaptureStderr();
        // All kinds of damage give the same code; only the first message on standard error tells
        // them apart.
        EXPECT_EQ(kalto_parse_init_data_file(), ERR_XML_SYNTAX);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(tc.err), std::string::npos) << err;
        EXPECT_NE(err.find(" Can't parse init data file - running in standalone mode\n"),
                  std::string::npos)
            << err;
        // The secret is kept but never shown.
        EXPECT_EQ(err.find("s3cret"), std::string::npos);
        EXPECT_EQ(aid.checkpoint_period, tc.checkpoint_period);
        EXPECT_EQ(aid.slot, tc.slot);
    }
}

// The success path: return value 0, nothing printed, and the values in aid. The period of 120 from
// the file must win over the standalone default of 300.
TEST_F(ChannelsInitDataFile, GoodFileFillsTheRuntimeRecord) {
    {
        std::ofstream out("init_data.xml");
        out << "<app_init_data>\n<shm_key>-1</shm_key>\n<client_pid>77</client_pid>\n"
               "<checkpoint_period>120</checkpoint_period>\n<authenticator>s3cret"
               "</authenticator>\n</app_init_data>\n";
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(kalto_parse_init_data_file(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.client_pid, 77);
    EXPECT_EQ(aid.checkpoint_period, 120);
    EXPECT_STREQ(aid.authenticator, "s3cret");
}

}  // namespace
