/*
 * Checks how a HOST_INFO is written as XML and read back, and what its fields hold after partial,
 * damaged or refused input. Small helpers bind a MIOFILE to memory, so parse and write work on
 * plain strings, while the complete output is compared with a fixture file. The writing tests and
 * the round trip share one record built by fill, so a changed value there also changes what the
 * fixture has to contain. The benchmark tests go through a temporary stdio stream instead, which
 * must be rewound between writing and reading.
 */
#include "lib/hostinfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/file_guard.h"

namespace {

// Parses the children of a host_info element given as text (the start tag
// already consumed, as the init data reader leaves it).
int parse_text(HOST_INFO& h, const std::string& text, bool benchmarks_only = false) {
    // xp is given the address of mf, so mf has to be declared first and stay alive for the whole
    // parse.
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // The text must contain its own closing host_info tag, or parse reports ERR_XML_SYNTAX even
    // though it keeps the fields read so far.
    return h.parse(xp, benchmarks_only);
}

std::string write_text(HOST_INFO& h, bool net, bool coprocs) {
    // 65536 zeroed bytes. A memory MIOFILE cuts what does not fit, so a record that outgrows this
    // would fail the comparisons rather than overrun the buffer.
    std::vector<char> buf(1 << 16);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    // EXPECT and not ASSERT, because ASSERT macros can only be used in functions that return void.
    EXPECT_EQ(h.write(mf, net, coprocs), 0);
    return buf.data();
}

std::string read_file(const std::string& path) {
    // Binary mode keeps line ends byte for byte. A file that cannot be opened gives an empty
    // string, so a missing fixture shows up as a failed comparison.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Sets non-default values that the tests can recognise. The fractions are halves and quarters,
// which a double holds exactly, so the round trip may compare them with EXPECT_EQ. Keep to such
// values when adding a number.
void fill(HOST_INFO& h) {
    h.timezone = -3600;
    strcpy(h.domain_name, "lab.example");
    strcpy(h.ip_addr, "192.0.2.7");
    strcpy(h.host_cpid, "0123456789abcdef0123456789abcdef");
    h.p_ncpus = 16;
    // This vendor and the model below contain &, < and >, so that the escaping is exercised in
    // both directions.
    strcpy(h.p_vendor, "Acme & Sons");
    strcpy(h.p_model, "Model <9> 3.2GHz");
    strcpy(h.p_features, "fpu sse2 avx2");
    h.p_fpops = 4123456789.5;
    h.p_iops = 9876543210.25;
    h.p_membw = 1000000.75;
    h.p_calculated = 1700000000.5;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 34359738368;
    h.m_cache = 1048576;
    // 2147483648 is one more than a 32-bit int can hold, so a narrowing conversion would be
    // noticed.
    h.m_swap = 2147483648;
    h.d_total = 500107862016;
    h.d_free = 123456789012;
    strcpy(h.os_name, "Linux");
    strcpy(h.os_version, "6.1.0 #1 SMP");
    strcpy(h.virtualbox_version, "7.0.10");
}

TEST(HostprefsHostInfo, WriteMatchesFixture) {
    HOST_INFO h;
    fill(h);
    // Compares the complete text, so the order of the lines, their indentation and the number
    // formats are all fixed by the fixture.
    EXPECT_EQ(write_text(h, true, true),
              read_file(KALTO_SOURCE_DIR "/tests/fixtures/hostinfo/host_info.xml"));
}

TEST(HostprefsHostInfo, WriteSwitchesAndOptionalLines) {
    HOST_INFO h;
    fill(h);
    std::string all = write_text(h, true, true);
    EXPECT_NE(all.find("<domain_name>lab.example</domain_name>"), std::string::npos);
    EXPECT_NE(all.find("<coprocs>"), std::string::npos);

    std::string bare = write_text(h, false, false);
    // The bare names are searched for without brackets, so a stray start or end tag would be found
    // as well.
    EXPECT_EQ(bare.find("domain_name"), std::string::npos);
    EXPECT_EQ(bare.find("ip_addr"), std::string::npos);
    EXPECT_EQ(bare.find("coprocs"), std::string::npos);
    // This line depends on neither switch, only on the text being non-empty, as the next step
    // shows.
    EXPECT_NE(bare.find("    <virtualbox_version>7.0.10</virtualbox_version>\n"),
              std::string::npos);

    h.virtualbox_version[0] = '\0';
    EXPECT_EQ(write_text(h, true, true).find("virtualbox_version"), std::string::npos);
    EXPECT_EQ(write_text(h, false, false).find("virtualbox_version"), std::string::npos);

    // The network identity is written as stored; processor texts are escaped.
    strcpy(h.domain_name, "a&b");
    all = write_text(h, true, false);
    EXPECT_NE(all.find("<domain_name>a&b</domain_name>"), std::string::npos);
    EXPECT_NE(all.find("<p_vendor>Acme &amp; Sons</p_vendor>"), std::string::npos);
}

TEST(HostprefsHostInfo, EscapedTextsAreCutAtTheirBufferSize) {
    HOST_INFO h;
    // 255 ampersands escape to 1275 characters; each buffer cuts them at its
    // own size, the vendor's being larger than the model's.
    memset(h.p_vendor, '&', 255);
    // memset adds no terminator, so the test relies on the byte after the 255th being zero
    // already.
    memset(h.p_model, '&', 255);
    std::string out = write_text(h, false, false);
    auto content = [&](const std::string& tag) {
        // Skips the name and its two brackets: for p_vendor that is 8 + 2 = 10 characters. The tag
        // must be present, since a failed find is not checked.
        size_t a = out.find("<" + tag + ">") + tag.size() + 2;
        size_t b = out.find("</" + tag + ">");
        return out.substr(a, b - a);
    };
    std::string vendor = content("p_vendor"), model = content("p_model");
    // Only bounds are tested, which leaves open where inside an "&amp;" the cut falls.
    EXPECT_LT(vendor.size(), 265u);
    EXPECT_LT(model.size(), 256u);
    EXPECT_GT(vendor.size(), model.size());
    EXPECT_EQ(vendor.substr(0, 5), "&amp;");
}

TEST(HostprefsHostInfo, RoundTripKeepsEveryField) {
    HOST_INFO a;
    fill(a);
    // fill leaves the coprocessors alone, so one kind is added here for the round trip to carry.
    a.coprocs.intel.count = 2;
    strcpy(a.coprocs.intel.name, "Intel HD 530");
    std::string xml = write_text(a, true, true);

    HOST_INFO b;
    MIOFILE mf;
    mf.init_buf_read(xml.c_str());
    XML_PARSER xp(&mf);
    // get_tag returns false when it found an item. The start tag has to be consumed here because
    // parse begins with the children of host_info.
    ASSERT_FALSE(xp.get_tag());
    ASSERT_TRUE(xp.match_tag("host_info"));
    ASSERT_EQ(b.parse(xp, false), 0);

    EXPECT_EQ(b.timezone, a.timezone);
    EXPECT_STREQ(b.domain_name, a.domain_name);
    // fill does not set this field, so it shows that reading leaves an unmentioned text empty.
    EXPECT_STREQ(b.spare_text, "");
    EXPECT_STREQ(b.ip_addr, a.ip_addr);
    EXPECT_STREQ(b.host_cpid, a.host_cpid);
    EXPECT_EQ(b.p_ncpus, a.p_ncpus);
    EXPECT_STREQ(b.p_vendor, a.p_vendor);
    EXPECT_STREQ(b.p_model, a.p_model);
    EXPECT_STREQ(b.p_features, a.p_features);
    EXPECT_EQ(b.p_fpops, a.p_fpops);
    EXPECT_EQ(b.p_iops, a.p_iops);
    EXPECT_EQ(b.p_membw, a.p_membw);
    EXPECT_EQ(b.p_calculated, a.p_calculated);
    EXPECT_EQ(b.p_vm_extensions_disabled, a.p_vm_extensions_disabled);
    EXPECT_EQ(b.m_nbytes, a.m_nbytes);
    EXPECT_EQ(b.m_cache, a.m_cache);
    EXPECT_EQ(b.m_swap, a.m_swap);
    EXPECT_EQ(b.d_total, a.d_total);
    EXPECT_EQ(b.d_free, a.d_free);
    EXPECT_STREQ(b.os_name, a.os_name);
    EXPECT_STREQ(b.os_version, a.os_version);
    EXPECT_STREQ(b.virtualbox_version, a.virtualbox_version);
    EXPECT_EQ(b.coprocs.intel.count, 2);
    EXPECT_STREQ(b.coprocs.intel.name, "Intel HD 530");
    // The test sets no resource_count on a, so the 2 is what reading back one kind of coprocessor
    // arrives at.
    EXPECT_EQ(b.coprocs.resource_count, 2);
}

TEST(HostprefsHostInfo, ParseRules) {
    HOST_INFO h;
    ASSERT_EQ(parse_text(h,
                         "<p_fpops>-3.5</p_fpops><p_iops>-2</p_iops><p_membw>7</p_membw>"
                         "<p_calculated>-100</p_calculated>"
                         "<p_features>FPU SSE4_2 AVX</p_features>"
                         "<unknown><timezone>60</timezone><x>1</x></unknown>"
                         "<p_ncpus>zz</p_ncpus><m_swap>1e400</m_swap>"
                         "<p_vm_extensions_disabled/>"
                         "</host_info>"),
              0);
    // The three speeds lose their sign, so -3.5 is stored as 3.5 and -2 as 2, while p_calculated
    // below keeps its minus.
    EXPECT_EQ(h.p_fpops, 3.5);
    EXPECT_EQ(h.p_iops, 2);
    EXPECT_EQ(h.p_membw, 7);
    EXPECT_EQ(h.p_calculated, -100);
    EXPECT_STREQ(h.p_features, "fpu sse4_2 avx");
    // Children of an unknown element are looked at one by one.
    EXPECT_EQ(h.timezone, 60);
    // Values that do not convert leave the field as it was.
    EXPECT_EQ(h.p_ncpus, 0);
    // 1e400 is beyond the range of a double and is refused, just like the letters given for
    // p_ncpus.
    EXPECT_EQ(h.m_swap, 0);
    EXPECT_TRUE(h.p_vm_extensions_disabled);

    // A refused feature list is neither taken nor lower-cased.
    HOST_INFO kept;
    strcpy(kept.p_features, "FPU SSE2");
    // The nested tag makes the text reader fail, since it wants the end tag straight after the
    // text. parse still returns 0 because one refused child does not end its loop.
    ASSERT_EQ(parse_text(kept, "<p_features>AVX<b/></p_features></host_info>"), 0);
    EXPECT_STREQ(kept.p_features, "FPU SSE2");
}

TEST(HostprefsHostInfo, BenchmarksOnlyTakesOnlyBenchmarks) {
    HOST_INFO h;
    // Preset so that the empty coprocs element in the input would be noticed if it were read: it
    // would disturb these counts.
    h.coprocs.intel.count = 1;
    h.coprocs.resource_count = 2;
    strcpy(h.os_name, "before");
    ASSERT_EQ(parse_text(h,
                         "<timezone>5</timezone><os_name>Other</os_name>"
                         "<p_fpops>1</p_fpops><p_iops>2</p_iops><p_membw>3</p_membw>"
                         "<p_calculated>4</p_calculated>"
                         "<p_vm_extensions_disabled>1</p_vm_extensions_disabled>"
                         "<coprocs></coprocs></host_info>",
                         true),
              0);
    // Skipped although the element is well formed; with benchmarks_only false the same kind of
    // element is taken.
    EXPECT_EQ(h.timezone, 0);
    EXPECT_STREQ(h.os_name, "before");
    EXPECT_EQ(h.p_fpops, 1);
    EXPECT_EQ(h.p_iops, 2);
    EXPECT_EQ(h.p_membw, 3);
    EXPECT_EQ(h.p_calculated, 4);
    // This flag is taken along with the four benchmark numbers.
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_EQ(h.coprocs.intel.count, 1);
    EXPECT_EQ(h.coprocs.resource_count, 2);

    // Clearing leaves the coprocessor set alone.
    h.clear_host_info();
    EXPECT_EQ(h.p_fpops, 0);
    EXPECT_STREQ(h.os_name, "");
    EXPECT_EQ(h.coprocs.intel.count, 1);
}

TEST(HostprefsHostInfo, DamagedInputKeepsWhatWasRead) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Longer than the 4095 characters an XML_PARSER item can hold, and longer than the fields it
    // is aimed at.
    const std::string long_text(5000, 'x');
    const Case cases[] = {
        {"empty", ""},
        {"no end tag", "<timezone>7</timezone><os_name>Linux</os_name>"},
        {"cut inside an element", "<timezone>7</timezone><os_name>Lin"},
        {"end tag only as text", "<timezone>7</timezone><x>/host_info</x>"},
        {"cut inside coprocs", "<timezone>7</timezone><coprocs><coproc_cuda><count>2"},
        {"over-long texts", "<timezone>7</timezone><host_cpid>" + long_text +
                                "</host_cpid><p_features>" + long_text + "</p_features>"},
        {"binary bytes",
         std::string("<timezone>7</timezone><os_name>\x01\xff\x80<</os_name>") + "<\xfe\xfd>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HOST_INFO h;
        // None of these texts contains a real closing host_info tag, so parse runs into the end of
        // input. In the fourth case the name occurs only as text, which does not count.
        EXPECT_EQ(parse_text(h, c.text), ERR_XML_SYNTAX);
        if (c.text.empty()) continue;
        // The timezone comes first in the remaining cases, so 7 proves that values read before the
        // damage are kept.
        EXPECT_EQ(h.timezone, 7);
        // A length below the field size means that the terminator lies inside the field, even
        // after a cut.
        EXPECT_LT(strlen(h.host_cpid), sizeof(h.host_cpid));
        EXPECT_LT(strlen(h.p_features), sizeof(h.p_features));
        EXPECT_LT(strlen(h.os_name), sizeof(h.os_name));
    }
    HOST_INFO h;
    parse_text(h, "<host_cpid>" + long_text + "</host_cpid>");
    // 63 characters and a terminator remain of the 5000. The field is filled although parse fails
    // for want of the closing tag.
    EXPECT_EQ(std::string(h.host_cpid), std::string(63, 'x'));
}

// A temporary stream holding `text`, rewound for reading.
FilePtr stream_with(const std::string& text) {
    // tmpfile gives null on failure. The null is passed on, so the caller can assert on it.
    FilePtr f(tmpfile());
    if (f) {
        fputs(text.c_str(), f.get());
        rewind(f.get());
    }
    return f;
}

TEST(HostprefsCpuBenchmarks, WriteThenRead) {
    HOST_INFO a;
    a.p_fpops = 1.5;
    a.p_iops = 2.25;
    a.p_membw = 3;
    a.p_calculated = 1700000000;
    a.m_cache = 65536;
    auto f = stream_with("");
    ASSERT_TRUE(f);
    ASSERT_EQ(a.write_cpu_benchmarks(f.get()), 0);
    // C requires a repositioning call between writing to a stream and reading from it; it also
    // brings the reader back to the first line.
    rewind(f.get());
    char text[512] = {};
    // Reading one byte less than the zeroed array keeps a terminator behind the text for the
    // comparison.
    ASSERT_GT(fread(text, 1, sizeof(text) - 1, f.get()), 0u);
    EXPECT_STREQ(text,
                 "<cpu_benchmarks>\n"
                 "    <p_fpops>1.500000</p_fpops>\n"
                 "    <p_iops>2.250000</p_iops>\n"
                 "    <p_membw>3.000000</p_membw>\n"
                 "    <p_calculated>1700000000.000000</p_calculated>\n"
                 "    <m_cache>65536.000000</m_cache>\n"
                 "</cpu_benchmarks>\n");

    rewind(f.get());
    HOST_INFO b;
    EXPECT_EQ(b.parse_cpu_benchmarks(f.get()), 0);
    // 1.5 and 2.25 survive six decimals without rounding, so exact comparison is right here.
    EXPECT_EQ(b.p_fpops, 1.5);
    EXPECT_EQ(b.p_iops, 2.25);
    EXPECT_EQ(b.p_membw, 3);
    EXPECT_EQ(b.p_calculated, 1700000000);
    EXPECT_EQ(b.m_cache, 65536);
}

TEST(HostprefsCpuBenchmarks, RefusedValuesLeaveFields) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"start line only", "<cpu_benchmarks>\n"},
        {"empty stream", ""},
        {"infinite", "<cpu_benchmarks>\n<m_cache>1e999</m_cache>\n</cpu_benchmarks>\n"},
        {"not a number", "<cpu_benchmarks>\n<p_fpops>abc</p_fpops>\n"},
        {"nan", "<cpu_benchmarks>\n<p_iops>nan</p_iops>\n"},
        {"after the end line", "<cpu_benchmarks>\n</cpu_benchmarks>\n<p_fpops>5</p_fpops>\n"},
        {"long line", "<cpu_benchmarks>\n" + std::string(1000, ' ') + "<p_fpops>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = stream_with(c.text);
        ASSERT_TRUE(f);
        HOST_INFO h;
        // 9 is a marker that occurs in none of the inputs, so a changed field gives away a value
        // that should have been refused.
        h.p_fpops = h.p_iops = h.m_cache = 9;
        // The result is 0 even for an empty stream, so a caller cannot tell from it whether a
        // value was found.
        EXPECT_EQ(h.parse_cpu_benchmarks(f.get()), 0);
        EXPECT_EQ(h.p_fpops, 9);
        EXPECT_EQ(h.p_iops, 9);
        EXPECT_EQ(h.m_cache, 9);
    }
    // A refused tag lets a later tag on the same line be tried.
    auto f = stream_with("<cpu_benchmarks>\n<p_fpops>x <m_cache>12\n");
    HOST_INFO h;
    h.parse_cpu_benchmarks(f.get());
    EXPECT_EQ(h.p_fpops, 0);
    // Here 12 is taken without an end tag, so the benchmark reader is looser than the XML_PARSER
    // readers, which insist on one.
    EXPECT_EQ(h.m_cache, 12);
}

}  // namespace
