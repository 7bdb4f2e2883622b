/*
 * Checks the coprocessor records and the set that holds them: reading and writing XML, derived
 * figures, description lines and fake devices. Text goes into a record through parse_element and
 * comes out of a writer as a string through written, so the tests need no files except the
 * fixtures that the writers are compared with. filled_set builds one populated set for the fixture
 * comparison, the round trip and two of the description tests; a value changed there has to change
 * in coprocs_full.xml and in the literal texts too. The tests share no objects. Within a test a
 * record is often read into twice, which shows what a new read resets.
 */
#include "lib/coproc.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "lib/error_numbers.h"
#include "lib/mfile.h"
#include "lib/miofile.h"
#include "lib/parse.h"

namespace {

// Collects what the callback writes in a memory file and returns it as a string. get_buf hands
// over a buffer that has to be freed here, and a null buffer becomes an empty string. The string
// is built from the length, not up to a terminator, so a zero byte in the output would show up in
// a comparison.
std::string written(const std::function<void(MIOFILE&)>& write) {
    MFILE mf;
    MIOFILE out;
    out.init_mfile(&mf);
    write(out);
    char* buf = nullptr;
    int len = 0;
    mf.get_buf(buf, len);
    std::string s(buf ? buf : "", buf ? len : 0);
    free(buf);
    return s;
}

std::string fixture(const char* name) {
    // Opened as binary so that line ends reach the byte-for-byte comparison unchanged. A file that
    // can't be opened raises no error here: the result is an empty string, and the test fails at
    // its comparison.
    std::ifstream in(std::string(KALTO_SOURCE_DIR) + "/tests/fixtures/coproc/" + name,
                     std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Consumes the first tag of text (the element's start tag) and hands the
// parser to rec.parse(), as the readers' callers do.
template <class REC>
int parse_element(REC& rec, const std::string& text) {
    // The text is passed as a bare pointer without its length, so the parser sees nothing behind a
    // zero byte. The name of the first tag is not compared with anything: any start tag is
    // consumed, and rec.parse decides what to do with the children. The result 1 means that not
    // even a first tag was found.
    MIOFILE in;
    in.init_buf_read(text.c_str());
    XML_PARSER xp(&in);
    if (xp.get_tag()) return 1;
    return rec.parse(xp);
}

// The set the writer fixture coprocs_full.xml shows.
std::unique_ptr<COPROCS> filled_set() {
    auto s = std::make_unique<COPROCS>();
    COPROC_NVIDIA& n = s->nvidia;
    n.count = 2;
    strcpy(n.prop.name, "GeForce Test");
    // The half byte shows whether a fraction survives the trip through text, since the round trip
    // compares this field as a double.
    n.available_ram = 1073741824.5;
    n.have_cuda = true;
    n.have_opencl = true;
    // This agrees with what set_peak_flops would give for the properties set below: 1250000 * 1000
    // * 4 * 48 * 2 = 4.8e11.
    n.peak_flops = 4.8e11;
    n.cudaVersion = 4020;
    // This is 290 << 16, which a description would show as driver version 290.0.0; the summary
    // string shows the plain number.
    n.drvVersion = 19005440;
    n.prop.totalGlobalMem = 2147483648.0;
    n.prop.sharedMemPerBlock = 49152;
    n.prop.regsPerBlock = 32768;
    n.prop.warpSize = 32;
    n.prop.memPitch = 2147483647.0;
    n.prop.maxThreadsPerBlock = 1024;
    n.prop.maxThreadsDim[0] = 1024;
    n.prop.maxThreadsDim[1] = 1024;
    n.prop.maxThreadsDim[2] = 64;
    n.prop.maxGridSize[0] = n.prop.maxGridSize[1] = n.prop.maxGridSize[2] = 65535;
    n.prop.clockRate = 1250000;
    n.prop.totalConstMem = 65536;
    n.prop.major = 2;
    n.prop.minor = 1;
    n.prop.textureAlignment = 512;
    n.prop.deviceOverlap = 1;
    n.prop.multiProcessorCount = 4;
    OPENCL_DEVICE_PROP& no = n.opencl_prop;
    strcpy(no.name, "GeForce Test");
    strcpy(no.vendor, "Test Vendor");
    no.vendor_id = 4318;
    no.available = 1;
    // The largest 64-bit value: a reader or writer that took it through a double would change it.
    no.half_fp_config = ULLONG_MAX;
    no.single_fp_config = 63;
    no.double_fp_config = 63;
    no.endian_little = 1;
    no.execution_capabilities = 1;
    strcpy(no.extensions, "cl_khr_fp64 cl_khr_icd");
    no.global_mem_size = 2147483648ULL;
    no.local_mem_size = 49152;
    no.max_clock_frequency = 1250;
    no.max_compute_units = 4;
    strcpy(no.opencl_platform_version, "OpenCL 1.1 CUDA 4.2.1");
    strcpy(no.opencl_device_version, "OpenCL 1.1 CUDA");
    strcpy(no.opencl_driver_version, "295.41");
    // One location for each of the two instances; the round trip compares as many as count says.
    // The leading false does not keep a location out of the written text, as the numbers are
    // expected back.
    n.pci_infos[0] = {false, 1, 0, 0};
    n.pci_infos[1] = {false, 2, 3, 1};

    COPROC_ATI& a = s->ati;
    a.count = 1;
    strcpy(a.name, "Test Radeon");
    a.available_ram = 536870912.0;
    a.have_cal = true;
    a.have_opencl = true;
    // Agrees with the attributes below: 20 * 64 * 850 * 5 * 1e6 = 5.44e12.
    a.peak_flops = 5.44e12;
    strcpy(a.version, "1.4.1353");
    a.attribs.target = 8;
    a.attribs.localRAM = 512;
    a.attribs.uncachedRemoteRAM = 256;
    a.attribs.cachedRemoteRAM = 128;
    a.attribs.engineClock = 850;
    a.attribs.memoryClock = 1200;
    a.attribs.wavefrontSize = 64;
    a.attribs.numberOfSIMD = 20;
    a.attribs.doublePrecision = 1;
    a.attribs.pitch_alignment = 256;
    a.attribs.surface_alignment = 4096;
    a.info.maxResource1DWidth = 16384;
    a.info.maxResource2DWidth = 8192;
    a.info.maxResource2DHeight = 4096;
    a.atirt_detected = true;
    a.amdrt_detected = true;
    OPENCL_DEVICE_PROP& ao = a.opencl_prop;
    strcpy(ao.name, "Test Radeon CL");
    strcpy(ao.vendor, "Test Micro");
    ao.vendor_id = 4098;
    ao.available = 1;
    ao.single_fp_config = 62;
    ao.double_fp_config = 63;
    ao.endian_little = 1;
    ao.execution_capabilities = 1;
    strcpy(ao.extensions, "cl_khr_fp64");
    ao.global_mem_size = 8589934592ULL;
    ao.local_mem_size = 32768;
    ao.max_clock_frequency = 850;
    ao.max_compute_units = 20;
    strcpy(ao.opencl_platform_version, "OpenCL 1.2 TEST-APP");
    strcpy(ao.opencl_device_version, "OpenCL 1.2 TEST-APP");
    strcpy(ao.opencl_driver_version, "1084.4");

    COPROC_INTEL& i = s->intel;
    i.count = 1;
    strcpy(i.name, "Test Intel HD");
    i.available_ram = 1610612736.0;
    i.have_opencl = true;
    // Agrees with the OpenCL figures below: 16 * 1000 * 8 * 1e6 = 1.28e11.
    i.peak_flops = 1.28e11;
    strcpy(i.version, "1.2.3");
    OPENCL_DEVICE_PROP& io = i.opencl_prop;
    strcpy(io.name, "Test HD");
    strcpy(io.vendor, "Test Corp");
    io.vendor_id = 32902;
    io.available = 1;
    io.single_fp_config = 191;
    io.endian_little = 1;
    io.execution_capabilities = 1;
    strcpy(io.extensions, "cl_khr_icd");
    io.global_mem_size = 1610612736ULL;
    io.local_mem_size = 65536;
    io.max_clock_frequency = 1000;
    io.max_compute_units = 16;
    strcpy(io.opencl_platform_version, "OpenCL 1.2");
    strcpy(io.opencl_device_version, "OpenCL 1.2");
    strcpy(io.opencl_driver_version, "10.18");
    return s;
}

// Compares the OpenCL part of a written record w with its read-back r; the order matters because
// vendor_id is expected to be 0 in r. opencl_device_version_int is left out, as filled_set sets
// just the version text: the reader derives the number, and the round trip checks it separately.
void expect_opencl_read_back(const OPENCL_DEVICE_PROP& w, const OPENCL_DEVICE_PROP& r) {
    EXPECT_STREQ(w.name, r.name);
    EXPECT_STREQ(w.vendor, r.vendor);
    EXPECT_EQ(0u, r.vendor_id);  // written, never read
    EXPECT_EQ(w.available, r.available);
    EXPECT_EQ(w.half_fp_config, r.half_fp_config);
    EXPECT_EQ(w.single_fp_config, r.single_fp_config);
    EXPECT_EQ(w.double_fp_config, r.double_fp_config);
    EXPECT_EQ(w.endian_little, r.endian_little);
    EXPECT_EQ(w.execution_capabilities, r.execution_capabilities);
    EXPECT_STREQ(w.extensions, r.extensions);
    EXPECT_EQ(w.global_mem_size, r.global_mem_size);
    EXPECT_EQ(w.local_mem_size, r.local_mem_size);
    EXPECT_EQ(w.max_clock_frequency, r.max_clock_frequency);
    EXPECT_EQ(w.max_compute_units, r.max_compute_units);
    EXPECT_STREQ(w.opencl_platform_version, r.opencl_platform_version);
    EXPECT_STREQ(w.opencl_device_version, r.opencl_device_version);
    EXPECT_STREQ(w.opencl_driver_version, r.opencl_driver_version);
}

// Takes the base type, so the same checks serve the full GPU records and the entries of the set's
// table. Doubles are compared with a tolerance of a few units in the last place, as they have been
// through decimal text.
void expect_base_read_back(const COPROC& w, const COPROC& r) {
    EXPECT_STREQ(w.type, r.type);
    EXPECT_EQ(w.count, r.count);
    EXPECT_DOUBLE_EQ(w.peak_flops, r.peak_flops);
    EXPECT_EQ(w.have_cuda, r.have_cuda);
    EXPECT_EQ(w.have_cal, r.have_cal);
    EXPECT_EQ(w.have_opencl, r.have_opencl);
    EXPECT_DOUBLE_EQ(w.available_ram, r.available_ram);
    expect_opencl_read_back(w.opencl_prop, r.opencl_prop);
}

// ------------------------------------------------------------------ names

TEST(CoprocNames, TypeNumbersMapToBothNames) {
    // The XML name and the display name differ for the GPU types, so one can't stand in for the
    // other. 4 and -1 lie just outside the known range on either side and must give "unknown"
    // rather than index past a table.
    struct {
        int type;
        const char* xml;
        const char* display;
    } cases[] = {
        {0, "CPU", "CPU"},         {1, "NVIDIA", "NVIDIA GPU"},
        {2, "ATI", "AMD/ATI GPU"}, {3, "intel_gpu", "Intel GPU"},
        {4, "unknown", "unknown"}, {-1, "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.xml, proc_type_name_xml(c.type)) << c.type;
        EXPECT_STREQ(c.display, proc_type_name(c.type)) << c.type;
    }
    // The record types carry the XML names.
    EXPECT_STREQ("NVIDIA", COPROC_NVIDIA().type);
    EXPECT_STREQ("ATI", COPROC_ATI().type);
    EXPECT_STREQ("intel_gpu", COPROC_INTEL().type);
    EXPECT_DOUBLE_EQ(-1, COPROC_INTEL().estimated_delay);
    EXPECT_DOUBLE_EQ(0, COPROC().estimated_delay);
}

// ------------------------------------------------------------- peak FLOPS

TEST(CoprocPeakFlops, EstimatesAndDefaults) {
    // Holds the calculation as a function, so that it runs in the loop below and a failure is
    // reported with its label.
    struct Case {
        const char* what;
        std::function<double()> run;
        double expected;
    };
    // Returns a calculation that starts from a new record each time it runs. The inner lambda must
    // capture by value: the parameters are gone by the time the loop calls it. The last two
    // arguments set the OpenCL figures, which count when the clock is 0.
    auto nv = [](int clock, int major, int minor, int mp, unsigned cu, unsigned mhz) {
        return [=] {
            COPROC_NVIDIA c;
            c.prop.clockRate = clock;
            c.prop.major = major;
            c.prop.minor = minor;
            c.prop.multiProcessorCount = mp;
            c.opencl_prop.max_compute_units = cu;
            c.opencl_prop.max_clock_frequency = mhz;
            c.set_peak_flops();
            return c.peak_flops;
        };
    };
    // The first three arguments feed the SIMD estimate and the last two the OpenCL one, which is
    // expected when the SIMD count is 0.
    auto ati = [](int simd, int wave, unsigned clock, unsigned cu, unsigned mhz) {
        return [=] {
            COPROC_ATI c;
            c.attribs.numberOfSIMD = simd;
            c.attribs.wavefrontSize = wave;
            c.attribs.engineClock = clock;
            c.opencl_prop.max_compute_units = cu;
            c.opencl_prop.max_clock_frequency = mhz;
            c.set_peak_flops();
            return c.peak_flops;
        };
    };
    // This type has the OpenCL estimate alone, so the two OpenCL figures are enough.
    auto intel = [](unsigned cu, unsigned mhz) {
        return [=] {
            COPROC_INTEL c;
            c.opencl_prop.max_compute_units = cu;
            c.opencl_prop.max_clock_frequency = mhz;
            c.set_peak_flops();
            return c.peak_flops;
        };
    };
    // NVIDIA multiplies clock, 1000 and processors by 48 * 2 for version 2.1, 32 * 2 for 2.0, 8 *
    // 3 for 1.x and 192 * 2 for 3.x. Only a clock of 0 leads to the OpenCL estimate: clock -5
    // gives the default 5e10, though 10 units at 1000 would give 1.6e11. OpenCL and SIMD products
    // wrap at 32 bits, and a product of 0 gives the default. 65536 * 65536 is 2^32, so that ATI
    // case ends at 5e10 and doesn't go on to its OpenCL figures. Intel's default is 4.5e10.
    const Case cases[] = {
        {"nvidia 2.1", nv(1250000, 2, 1, 4, 0, 0), 1250000.0 * 1000 * 4 * 48 * 2},
        {"nvidia 2.0", nv(1000000, 2, 0, 2, 0, 0), 1e9 * 2 * 32 * 2},
        {"nvidia 1.x", nv(1000000, 1, 3, 2, 0, 0), 1e9 * 2 * 8 * 3},
        {"nvidia 3.x", nv(1000000, 3, 5, 2, 0, 0), 1e9 * 2 * 192 * 2},
        // The clock product is in doubles: no 32-bit wrap.
        {"nvidia big", nv(INT_MAX, 3, 0, 1000, 0, 0), 2147483647.0 * 1000 * 1000 * 192 * 2},
        {"nvidia clock 0, no opencl", nv(0, 2, 1, 4, 0, 0), 5e10},
        {"nvidia opencl", nv(0, 0, 0, 0, 10, 1000), 10 * 1000 * 16 * 1e6},
        // (0x10001 * 0x10000 * 16) mod 2^32 = 0x100000.
        {"nvidia opencl wraps", nv(0, 0, 0, 0, 0x10001, 0x10000), 1048576 * 1e6},
        {"nvidia opencl wraps to 0", nv(0, 0, 0, 0, 0x10000, 0x1000), 5e10},
        {"nvidia negative clock", nv(-5, 2, 1, 4, 10, 1000), 5e10},
        {"ati simd", ati(32, 32, 50, 0, 0), 2.56e11},
        {"ati simd wraps to 0", ati(65536, 65536, 50, 7, 7), 5e10},
        {"ati opencl", ati(0, 64, 850, 2, 1000), 2 * 1000 * 80 * 1e6},
        {"ati nothing", ati(0, 0, 0, 0, 0), 5e10},
        {"intel opencl", intel(16, 1000), 1.28e11},
        {"intel nothing", intel(0, 1000), 4.5e10},
        {"intel wraps to 0", intel(0x20000000, 2), 4.5e10},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.expected, c.run()) << c.what;
}

// ------------------------------------------------------------ conversions

TEST(CoprocConversions, DeviceVersionInt) {
    // The number is major * 100 + minor, so 3.10 gives 310 and 1.1 gives 101. Blanks between
    // "OpenCL" and the number may be missing or repeated, but a leading blank, another case or a
    // missing minor part is refused. 2147483647 still fits an int by itself; it is refused because
    // it no longer fits once multiplied by 100.
    struct {
        const char* text;
        int rc;
        int value;  // 7 = left unchanged
    } cases[] = {
        {"OpenCL 1.1 ", 0, 101},
        {"OpenCL 2.0 CUDA", 0, 200},
        {"OpenCL1.2", 0, 102},
        {"OpenCL  3.10", 0, 310},
        {"OpenCL C 1.2", ERR_NOT_FOUND, 7},
        {" OpenCL 1.2", ERR_NOT_FOUND, 7},
        {"opencl 1.2", ERR_NOT_FOUND, 7},
        {"OpenCL 1", ERR_NOT_FOUND, 7},
        {"OpenCL 1.", ERR_NOT_FOUND, 7},
        {"", ERR_NOT_FOUND, 7},
        {"OpenCL 99999999999.1", ERR_NOT_FOUND, 7},
        {"OpenCL 2147483647.0", ERR_NOT_FOUND, 7},
    };
    for (const auto& c : cases) {
        OPENCL_DEVICE_PROP p;
        strcpy(p.opencl_device_version, c.text);
        // No accepted text gives 7, so finding it afterwards proves that a refused text left the
        // field alone.
        p.opencl_device_version_int = 7;
        EXPECT_EQ(c.rc, p.get_device_version_int()) << c.text;
        EXPECT_EQ(c.value, p.opencl_device_version_int) << c.text;
    }
}

TEST(CoprocConversions, ThreeNumberTexts) {
    // The text is taken word by word: a missing number gives 0, and so does a word that is no
    // number, without losing the one behind it ("5 x 9" gives 5, 0, 9). A fourth number is
    // ignored.
    struct {
        const char* text;
        int v[3];
    } cases[] = {
        {"1024 512 64", {1024, 512, 64}},
        {"7", {7, 0, 0}},
        {"7 8", {7, 8, 0}},
        {"5 x 9", {5, 0, 9}},
        {"1 2 3 4", {1, 2, 3}},
        // Numbers beyond the int range are held at its limits.
        {"99999999999 -99999999999 -3", {INT_MAX, INT_MIN, -3}},
    };
    for (const auto& c : cases) {
        COPROC_NVIDIA n;
        // Both elements get the same text, so the two fields are held to the same rules.
        std::string x = std::string("<coproc_cuda><maxThreadsDim>") + c.text +
                        "</maxThreadsDim><maxGridSize>" + c.text + "</maxGridSize></coproc_cuda>";
        ASSERT_EQ(0, parse_element(n, x)) << c.text;
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(c.v[k], n.prop.maxThreadsDim[k]) << c.text << " #" << k;
            EXPECT_EQ(c.v[k], n.prop.maxGridSize[k]) << c.text << " #" << k;
        }
    }
}

TEST(CoprocConversions, CalVersionNumber) {
    // The number is major * 10000000 + minor * 10000 + release: 1.4.1353 gives 10000000 + 40000 +
    // 1353 = 10041353. All three parts are needed. 999.0.0 would give 9990000000, beyond an int,
    // and a result that doesn't fit is 0, not a cut-off number.
    struct {
        const char* text;
        int num;
    } cases[] = {
        {"1.4.1353", 10041353}, {"2.0.0", 20000000}, {"1.4", 0}, {"", 0},
        {"a.b.c", 0},           {"999.0.0", 0},  // does not fit an int
        {"1.4.99999999999", 0},
    };
    for (const auto& c : cases) {
        COPROC_ATI a;
        std::string x =
            std::string("<coproc_ati><CALVersion>") + c.text + "</CALVersion></coproc_ati>";
        ASSERT_EQ(0, parse_element(a, x)) << c.text;
        // The text is kept as it came, even where no number could be made from it.
        EXPECT_STREQ(c.text, a.version);
        EXPECT_EQ(c.num, a.version_num) << c.text;
    }
}

TEST(CoprocConversions, GenericElementAndRequest) {
    COPROC c;
    ASSERT_EQ(0, parse_element(c,
                               "<coproc><type>NVIDIA</type><count>3</count>"
                               "<peak_flops>1e12</peak_flops>"
                               "<device_nums>3   1</device_nums></coproc>"));
    EXPECT_STREQ("NVIDIA", c.type);
    EXPECT_EQ(3, c.count);
    EXPECT_DOUBLE_EQ(1e12, c.peak_flops);
    // Several blanks between two numbers count as one separator. Instances the text does not
    // mention keep their own index as their number, so 2 and 63 still map to themselves.
    EXPECT_EQ(3, c.device_nums[0]);
    EXPECT_EQ(1, c.device_nums[1]);
    EXPECT_EQ(2, c.device_nums[2]);
    EXPECT_EQ(63, c.device_nums[63]);

    // More numbers than instances: the first 64 are taken, nothing beyond.
    std::string many;
    // Instance i gets (i + 5) % 10, so the first is 5 and the last one taken, at index 63, is 68 %
    // 10 = 8. The remaining 16 numbers must not be written behind the array.
    for (int i = 0; i < 80; i++) many += std::to_string((i + 5) % 10) + " ";
    ASSERT_EQ(0, parse_element(
                     c, "<coproc><type>x</type><device_nums>" + many + "</device_nums></coproc>"));
    EXPECT_EQ(5, c.device_nums[0]);
    EXPECT_EQ(8, c.device_nums[63]);

    // The type is the child that can't be missing: without it a complete element is refused. An
    // element whose end tag never comes is refused as well, even with its type read.
    EXPECT_EQ(ERR_XML_SYNTAX, parse_element(c, "<coproc><count>3</count></coproc>"));
    EXPECT_EQ(ERR_XML_SYNTAX, parse_element(c, "<coproc><type>NVIDIA</type>"));

    // A request's count may be a fraction, unlike the whole number of instances in a device
    // record.
    COPROC_REQ r;
    ASSERT_EQ(0, parse_element(r, "<coproc><type>ATI</type><count>0.5</count></coproc>"));
    EXPECT_STREQ("ATI", r.type);
    EXPECT_DOUBLE_EQ(0.5, r.count);
    // The refused element has already replaced the earlier values: the ATI of the last read is
    // gone and the count is now 2. A caller has to go by the return value, not by what the fields
    // hold.
    EXPECT_EQ(ERR_XML_SYNTAX, parse_element(r, "<coproc><count>2</count></coproc>"));
    EXPECT_STREQ("", r.type);
    EXPECT_DOUBLE_EQ(2, r.count);
}

// ---------------------------------------------------------------- reading

TEST(CoprocParse, SetFillsTableAndDerivedValues) {
    COPROCS s;
    ASSERT_EQ(0, parse_element(s,
                               "<coprocs>\n"
                               "<coproc_cuda><count>2</count><name>N</name>"
                               "<clockRate>1250000</clockRate><major>2</major><minor>1</minor>"
                               "<multiProcessorCount>4</multiProcessorCount>"
                               "<totalGlobalMem>1e9</totalGlobalMem>"
                               "<junk><count>9</count></junk></coproc_cuda>\n"
                               "<unknown_gpu><count>4</count></unknown_gpu>\n"
                               "<coproc_ati><count>1</count><localRAM>512</localRAM>"
                               "<peak_flops>7</peak_flops><doublePrecision>5</doublePrecision>"
                               "<engineClock>-1</engineClock></coproc_ati>\n"
                               "<coproc_intel_gpu><count>1</count><coproc_opencl>"
                               "<max_compute_units>16</max_compute_units>"
                               "<max_clock_frequency>1000</max_clock_frequency>"
                               "<global_mem_size>123456789</global_mem_size>"
                               "<opencl_device_version>OpenCL 1.1 </opencl_device_version>"
                               "</coproc_opencl></coproc_intel_gpu>\n"
                               "</coprocs>"));
    // The CPU entry comes first without being in the text, then the three known GPU elements in
    // their order. unknown_gpu adds no entry.
    ASSERT_EQ(4, s.resource_count);
    EXPECT_STREQ("CPU", s.entries[0].type);
    EXPECT_STREQ("NVIDIA", s.entries[1].type);
    EXPECT_STREQ("ATI", s.entries[2].type);
    EXPECT_STREQ("intel_gpu", s.entries[3].type);

    // Unknown children are passed over one tag at a time, so a count nested
    // in junk is still seen.
    EXPECT_EQ(9, s.nvidia.count);
    EXPECT_EQ(9, s.entries[1].count);
    // Estimated from the clock, version and processor count, since the element gives no peak:
    // 1250000 * 1000 * 4 * 48 * 2. The table entry shows the same figure, so derived values have
    // to be worked out before the record is entered.
    EXPECT_DOUBLE_EQ(4.8e11, s.nvidia.peak_flops);
    EXPECT_DOUBLE_EQ(4.8e11, s.entries[1].peak_flops);
    // No available memory was given, so each record falls back on its total: totalGlobalMem here,
    // localRAM for ATI (512 * 1048576 = 536870912) and the OpenCL global_mem_size for Intel.
    EXPECT_DOUBLE_EQ(1e9, s.nvidia.available_ram);

    EXPECT_DOUBLE_EQ(7, s.ati.peak_flops);  // given, so not estimated
    EXPECT_DOUBLE_EQ(536870912.0, s.ati.available_ram);
    // A flag given as 5 is stored as 1, while the -1 given for the engine clock turns into the
    // largest unsigned value.
    EXPECT_EQ(1, s.ati.attribs.doublePrecision);
    EXPECT_EQ(UINT_MAX, s.ati.attribs.engineClock);

    // 16 units * 1000 MHz * 8 * 1e6 = 1.28e11, from the nested OpenCL block; the block's version
    // text also yields 101.
    EXPECT_DOUBLE_EQ(1.28e11, s.intel.peak_flops);
    EXPECT_DOUBLE_EQ(123456789.0, s.intel.available_ram);
    EXPECT_EQ(101, s.intel.opencl_prop.opencl_device_version_int);
}

// Separates what the set does with an element that breaks off from what a GPU reader does by
// itself. The set clears the record and enters nothing, so no half-read device is counted; the
// single reader leaves its fields as far as it got.
TEST(CoprocParse, CutOffOpenclBlockClearsItsRecord) {
    COPROCS s;
    EXPECT_EQ(ERR_XML_SYNTAX, parse_element(s,
                                            "<coprocs><coproc_cuda><count>2</count>"
                                            "<name>N</name><coproc_opencl><name>x</name>"));
    EXPECT_EQ(1, s.resource_count);
    EXPECT_EQ(0, s.nvidia.count);
    EXPECT_STREQ("", s.nvidia.prop.name);
    // Clearing a record must put its type name back, as the writer and the table depend on it.
    EXPECT_STREQ("NVIDIA", s.nvidia.type);
    // A record with a count of 0 writes no element, so just the outer tags are left.
    EXPECT_EQ("    <coprocs>\n    </coprocs>\n",
              written([&](MIOFILE& o) { s.write_xml(o, false); }));

    // The GPU reader alone keeps what it read and passes the error on.
    COPROC_NVIDIA n;
    EXPECT_EQ(ERR_XML_SYNTAX, parse_element(n,
                                            "<coproc_cuda><count>2</count><coproc_opencl>"
                                            "<vendor>v</vendor>"));
    EXPECT_EQ(2, n.count);
    EXPECT_STREQ("v", n.opencl_prop.vendor);

    // An element cut off before its end tag is dropped, earlier ones kept.
    EXPECT_EQ(ERR_XML_SYNTAX, parse_element(s,
                                            "<coprocs><coproc_ati><count>1</count></coproc_ati>"
                                            "<coproc_intel_gpu><count>1</count>"));
    // The CPU entry and the complete ATI element. The same set failed on the first text above, and
    // nothing of that read lingers.
    EXPECT_EQ(2, s.resource_count);
    EXPECT_EQ(1, s.ati.count);
    EXPECT_EQ(0, s.intel.count);
}

// Ten elements of one type are more than the table takes. Unlike add, the reader accepts a type it
// has already entered; the limit is the table's size. With the CPU at index 0 and g7 the last one
// entered, there is room for seven GPU elements, and the eighth ends the read with an error.
TEST(CoprocParse, FullTableRefusesFurtherElements) {
    std::string x = "<coprocs>";
    for (int i = 1; i <= 10; i++) {
        x += "<coproc_ati><count>" + std::to_string(i) + "</count><name>g" + std::to_string(i) +
             "</name></coproc_ati>";
    }
    x += "</coprocs>";
    COPROCS s;
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, parse_element(s, x));
    ASSERT_EQ(COPROCS_MAX_ENTRIES, s.resource_count);
    // Each entry has the count of its own element although all of them passed through the one ati
    // record, so an entry is a copy and not a reference to the record.
    for (int i = 1; i < COPROCS_MAX_ENTRIES; i++) EXPECT_EQ(i, s.entries[i].count);
    // The record keeps the last element that was entered.
    EXPECT_EQ(7, s.ati.count);
    EXPECT_STREQ("g7", s.ati.name);

    // A later read starts afresh.
    EXPECT_EQ(0, parse_element(s, "<coprocs></coprocs>"));
    EXPECT_EQ(1, s.resource_count);
    EXPECT_EQ(0, s.ati.count);
}

// add has two reasons to refuse, a type already in the table and a full table, and neither may
// change the set. Each is brought about here without the other.
TEST(CoprocSet, AddRefusesFullTableAndDuplicateType) {
    COPROCS s;
    COPROC c;
    strcpy(c.type, "CPU");
    EXPECT_EQ(0, s.add(c));  // the CPU entry itself is never compared
    strcpy(c.type, "NVIDIA");
    EXPECT_EQ(0, s.add(c));
    c.count = 5;
    EXPECT_EQ(-220, s.add(c));
    EXPECT_EQ(3, s.resource_count);
    // The refused record had a count of 5. The entry still has the 0 it was added with, so a
    // duplicate neither replaces nor updates the first one.
    EXPECT_EQ(0, s.entries[2].count);
    // A new name each time, so that the duplicate check can't stop the filling.
    for (int i = 0; s.resource_count < COPROCS_MAX_ENTRIES; i++) {
        snprintf(c.type, sizeof(c.type), "t%d", i);
        ASSERT_EQ(0, s.add(c));
    }
    // A name not used so far, so the refusal can come only from the full table.
    strcpy(c.type, "new");
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, s.add(c));
    EXPECT_EQ(COPROCS_MAX_ENTRIES, s.resource_count);

    s.clear();
    EXPECT_EQ(1, s.resource_count);
    EXPECT_STREQ("CPU", s.entries[0].type);
    EXPECT_STREQ("", s.entries[1].type);
}

// Feeds texts that are too long, out of range, badly nested or cut off. For all of them the loop
// asks for a known result, a table within its limits and terminated strings; exact values are then
// checked for the first three. Those are picked by index, so a new case belongs at the end of the
// list.
TEST(CoprocParse, HostileInputStaysInBounds) {
    const std::string long_text(5000, 'A');
    std::string pci;
    // More locations than the 64 instances a record has room for. Each bus number equals its
    // position, so the one stored at index 63 must be 63.
    for (int i = 0; i < 100; i++) {
        pci += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    std::string binary = "<coprocs><coproc_cuda><name>";
    // Starts at 1 because a zero byte would end the text for the parser. The run includes the
    // markup characters, so the name is broken up by a stray "<".
    for (int b = 1; b < 256; b++) binary += static_cast<char>(b);
    binary += "</name></coproc_cuda></coprocs>";
    // 2000 pairs of start tags that are never closed; the reader has to come to an end without
    // them.
    std::string deep = "<coprocs>";
    for (int i = 0; i < 2000; i++) deep += "<coproc_cuda><coproc_opencl>";
    // The last text is built with its length, 9 + 1 + 13 = 23 characters, as the constructor would
    // otherwise stop at the zero byte. parse_element passes a plain pointer, so the parser still
    // sees just the opening tag of the set.
    const std::string cases[] = {
        "<coprocs><coproc_cuda><name>" + long_text +
            "</name><count>1</count></coproc_cuda>"
            "<coproc_ati><CALVersion>" +
            long_text +
            "</CALVersion></coproc_ati>"
            "<coproc_intel_gpu><coproc_opencl><extensions>" +
            long_text + long_text + "</extensions><opencl_driver_version>" + long_text +
            "</opencl_driver_version></coproc_opencl><version>" + long_text +
            "</version></coproc_intel_gpu></coprocs>",
        "<coprocs><coproc_cuda><count>1</count>" + pci + "<count>2</count></coproc_cuda></coprocs>",
        "<coprocs><coproc_cuda><count>99999999999999999999</count><peak_flops>1e999</peak_flops>"
        "<clockRate>2147483647</clockRate><multiProcessorCount>2147483647</multiProcessorCount>"
        "<totalGlobalMem>1e308</totalGlobalMem><drvVersion>-2147483648</drvVersion>"
        "<maxThreadsDim>-99999999999999999999999 1e99 0x7fffffffffff</maxThreadsDim>"
        "</coproc_cuda><coproc_ati><numberOfSIMD>-1</numberOfSIMD><wavefrontSize>-1"
        "</wavefrontSize><engineClock>-1</engineClock><localRAM>-1</localRAM>"
        "<CALVersion>2147483647.2147483647.2147483647</CALVersion></coproc_ati></coprocs>",
        binary,
        deep,
        "<coprocs><coproc_cuda><count>1<count>2</coproc_cuda><coproc_ati><name>a<b>c</name>"
        "</coproc_ati><coproc_intel_gpu><coproc_opencl></coproc_intel_gpu></coprocs>",
        "<coprocs><coproc_cuda><pci_info><bus_id>3",
        "<coprocs><coproc_cuda><name><![CDATA[" + long_text,
        "<coprocs><coproc_opencl></coproc_opencl></coproc_cuda></coproc_ati><pci_info>"
        "</coprocs>",
        std::string("<coprocs>\0<coproc_cuda>", 23),
    };
    for (const std::string& x : cases) {
        COPROCS s;
        int rc = parse_element(s, x);
        EXPECT_TRUE(rc == 0 || rc == ERR_XML_SYNTAX || rc == ERR_BUFFER_OVERFLOW) << rc;
        EXPECT_GE(s.resource_count, 1);
        EXPECT_LE(s.resource_count, COPROCS_MAX_ENTRIES);
        // strnlen returns its limit when it finds no terminator, so a result below the field's
        // size proves that the string ends inside the field.
        EXPECT_LT(strnlen(s.nvidia.prop.name, 256), 256u);
        EXPECT_LT(strnlen(s.ati.version, 50), 50u);
        EXPECT_LT(strnlen(s.intel.opencl_prop.extensions, 1024), 1024u);
        EXPECT_LT(strnlen(s.intel.opencl_prop.opencl_driver_version, 32), 32u);
        // Whatever was read can be written and described.
        std::string out = written([&](MIOFILE& o) { s.write_xml(o, false); });
        EXPECT_EQ(0u, out.find("    <coprocs>\n"));
        char desc[COPROC_DESC_LEN];
        s.nvidia.description(desc);
        s.ati.description(desc);
        s.intel.opencl_prop.description(desc, "intel_gpu");
        s.summary_string(desc, sizeof(desc));
    }

    // One set serves all three reads below, which works because a read of the set starts afresh.
    // The texts of 5000 and 10000 characters are cut to one less than the field's size, leaving
    // room for the terminator.
    COPROCS s;
    EXPECT_EQ(0, parse_element(s, cases[0]));
    EXPECT_EQ(255u, strlen(s.nvidia.prop.name));
    EXPECT_EQ(49u, strlen(s.ati.version));
    EXPECT_EQ(1023u, strlen(s.intel.opencl_prop.extensions));

    // Locations beyond the instance limit are read and dropped; the element
    // goes on after them.
    EXPECT_EQ(0, parse_element(s, cases[1]));
    EXPECT_EQ(63, s.nvidia.pci_infos[63].bus_id);
    // The element has a count of 1 before the locations and 2 behind them. Getting 2 shows that
    // the reader went on past the dropped locations.
    EXPECT_EQ(2, s.nvidia.count);

    // Values that do not convert leave their fields; texts of out-of-range
    // numbers are held at the limits; products wrap, never overflow.
    EXPECT_EQ(0, parse_element(s, cases[2]));
    EXPECT_EQ(0, s.nvidia.count);
    // The given peak of 1e999 doesn't convert, so the figure is estimated from clock and
    // processors. It is worked out in doubles, as the product is far beyond any integer type.
    EXPECT_DOUBLE_EQ(2147483647.0 * 1000 * 2147483647.0 * 192 * 2, s.nvidia.peak_flops);
    EXPECT_EQ(INT_MIN, s.nvidia.prop.maxThreadsDim[0]);
    // "1e99" is read as a whole number, which ends at the "e" and gives 1; "0x7fffffffffff" ends
    // at the "x" and gives 0.
    EXPECT_EQ(1, s.nvidia.prop.maxThreadsDim[1]);
    EXPECT_EQ(0, s.nvidia.prop.maxThreadsDim[2]);
    // Each part fits an int, but the combined number does not.
    EXPECT_EQ(0, s.ati.version_num);
    // A localRAM of -1 counts as the unsigned 4294967295 megabytes when it is turned into bytes.
    EXPECT_DOUBLE_EQ(4294967295.0 * 1048576, s.ati.available_ram);
    EXPECT_DOUBLE_EQ(4294967291.0 * 1e6, s.ati.peak_flops);  // (-1)(-1)(2^32-1)5 mod 2^32
}

// ---------------------------------------------------------------- writing

TEST(CoprocWriters, MatchFixturesByteForByte) {
    auto s = filled_set();
    EXPECT_EQ(fixture("coprocs_full.xml"), written([&](MIOFILE& o) { s->write_xml(o, false); }));

    // The second argument asks for the request form, where the wanted seconds, instances and delay
    // matter. The location set below must be absent from the output.
    COPROCS r;
    r.nvidia.count = 1;
    strcpy(r.nvidia.prop.name, "GeForce Req");
    r.nvidia.req_secs = 3600.5;
    r.nvidia.req_instances = 1.25;
    r.nvidia.estimated_delay = 12;
    r.nvidia.pci_infos[0] = {false, 9, 9, 9};  // not written in a request
    EXPECT_EQ(fixture("coprocs_request.xml"), written([&](MIOFILE& o) { r.write_xml(o, true); }));

    // One fixture covers three writers whose output is joined in the order of the calls below, so
    // changing that order breaks the comparison.
    COPROC c;
    strcpy(c.type, "NVIDIA");
    c.count = 3;
    c.req_secs = 10;
    c.req_instances = 2;
    c.estimated_delay = 0.5;
    PCI_INFO p{true, 5, 6, 7};
    EXPECT_EQ(fixture("coproc_generic.xml"), written([&](MIOFILE& o) {
                  c.write_xml(o);
                  c.write_request(o);
                  p.write(o);
              }));
}

// Any value other than 0 must come out as 1, whatever its size or sign; 7 and -3 would otherwise
// appear as they are. The searched text includes the indent and the line end, so it has to be the
// complete line.
TEST(CoprocWriters, BooleanWordsAreWrittenAsOneOrZero) {
    OPENCL_DEVICE_PROP p;
    p.available = 7;
    p.endian_little = -3;
    std::string out = written([&](MIOFILE& o) { p.write_xml(o); });
    EXPECT_NE(std::string::npos, out.find("      <available>1</available>\n"));
    EXPECT_NE(std::string::npos, out.find("      <endian_little>1</endian_little>\n"));
}

// Writes the filled set, reads the text into a new one and compares three things: the table
// entries, the full records, and the text that the second set writes.
TEST(CoprocRoundTrip, FilledSetReadsBackFieldByField) {
    auto w = filled_set();
    std::string text = written([&](MIOFILE& o) { w->write_xml(o, false); });
    COPROCS r;
    ASSERT_EQ(0, parse_element(r, text));

    ASSERT_EQ(4, r.resource_count);
    // The entries are copies, so they are compared as well as the records. Their indexes follow
    // the order in which the writer puts out the GPUs, behind the CPU entry.
    expect_base_read_back(w->nvidia, r.entries[1]);
    expect_base_read_back(w->ati, r.entries[2]);
    expect_base_read_back(w->intel, r.entries[3]);

    const COPROC_NVIDIA &wn = w->nvidia, &rn = r.nvidia;
    expect_base_read_back(wn, rn);
    EXPECT_EQ(wn.cudaVersion, rn.cudaVersion);
    EXPECT_EQ(wn.drvVersion, rn.drvVersion);
    EXPECT_STREQ(wn.prop.name, rn.prop.name);
    EXPECT_DOUBLE_EQ(wn.prop.totalGlobalMem, rn.prop.totalGlobalMem);
    EXPECT_DOUBLE_EQ(wn.prop.sharedMemPerBlock, rn.prop.sharedMemPerBlock);
    EXPECT_EQ(wn.prop.regsPerBlock, rn.prop.regsPerBlock);
    EXPECT_EQ(wn.prop.warpSize, rn.prop.warpSize);
    EXPECT_DOUBLE_EQ(wn.prop.memPitch, rn.prop.memPitch);
    EXPECT_EQ(wn.prop.maxThreadsPerBlock, rn.prop.maxThreadsPerBlock);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(wn.prop.maxThreadsDim[k], rn.prop.maxThreadsDim[k]);
        EXPECT_EQ(wn.prop.maxGridSize[k], rn.prop.maxGridSize[k]);
    }
    EXPECT_EQ(wn.prop.clockRate, rn.prop.clockRate);
    EXPECT_DOUBLE_EQ(wn.prop.totalConstMem, rn.prop.totalConstMem);
    EXPECT_EQ(wn.prop.major, rn.prop.major);
    EXPECT_EQ(wn.prop.minor, rn.prop.minor);
    EXPECT_DOUBLE_EQ(wn.prop.textureAlignment, rn.prop.textureAlignment);
    EXPECT_EQ(wn.prop.deviceOverlap, rn.prop.deviceOverlap);
    EXPECT_EQ(wn.prop.multiProcessorCount, rn.prop.multiProcessorCount);
    // Only the first count locations carry data; those behind them are not part of the comparison.
    for (int k = 0; k < wn.count; k++) {
        EXPECT_EQ(wn.pci_infos[k].bus_id, rn.pci_infos[k].bus_id);
        EXPECT_EQ(wn.pci_infos[k].device_id, rn.pci_infos[k].device_id);
        EXPECT_EQ(wn.pci_infos[k].domain_id, rn.pci_infos[k].domain_id);
    }
    // Not in the written text but derived on reading, from "OpenCL 1.1 CUDA"; in the same way the
    // ATI record's version text yields 10041353.
    EXPECT_EQ(101, rn.opencl_prop.opencl_device_version_int);

    const COPROC_ATI &wa = w->ati, &ra = r.ati;
    expect_base_read_back(wa, ra);
    EXPECT_STREQ(wa.name, ra.name);
    EXPECT_STREQ(wa.version, ra.version);
    EXPECT_EQ(10041353, ra.version_num);
    EXPECT_EQ(wa.atirt_detected, ra.atirt_detected);
    EXPECT_EQ(wa.amdrt_detected, ra.amdrt_detected);
    EXPECT_EQ(wa.attribs.target, ra.attribs.target);
    EXPECT_EQ(wa.attribs.localRAM, ra.attribs.localRAM);
    EXPECT_EQ(wa.attribs.uncachedRemoteRAM, ra.attribs.uncachedRemoteRAM);
    EXPECT_EQ(wa.attribs.cachedRemoteRAM, ra.attribs.cachedRemoteRAM);
    EXPECT_EQ(wa.attribs.engineClock, ra.attribs.engineClock);
    EXPECT_EQ(wa.attribs.memoryClock, ra.attribs.memoryClock);
    EXPECT_EQ(wa.attribs.wavefrontSize, ra.attribs.wavefrontSize);
    EXPECT_EQ(wa.attribs.numberOfSIMD, ra.attribs.numberOfSIMD);
    EXPECT_EQ(wa.attribs.doublePrecision, ra.attribs.doublePrecision);
    EXPECT_EQ(wa.attribs.pitch_alignment, ra.attribs.pitch_alignment);
    EXPECT_EQ(wa.attribs.surface_alignment, ra.attribs.surface_alignment);
    EXPECT_EQ(wa.info.maxResource1DWidth, ra.info.maxResource1DWidth);
    EXPECT_EQ(wa.info.maxResource2DWidth, ra.info.maxResource2DWidth);
    EXPECT_EQ(wa.info.maxResource2DHeight, ra.info.maxResource2DHeight);
    EXPECT_EQ(102, ra.opencl_prop.opencl_device_version_int);

    expect_base_read_back(w->intel, r.intel);
    EXPECT_STREQ(w->intel.name, r.intel.name);
    EXPECT_STREQ(w->intel.version, r.intel.version);

    // Written again, the read-back set gives the same text (vendor_id aside,
    // which is not read).
    for (COPROC* c : {static_cast<COPROC*>(&r.nvidia), static_cast<COPROC*>(&r.ati),
                      static_cast<COPROC*>(&r.intel)}) {
        c->opencl_prop.vendor_id = 0;
    }
    for (COPROC* c : {static_cast<COPROC*>(&w->nvidia), static_cast<COPROC*>(&w->ati),
                      static_cast<COPROC*>(&w->intel)}) {
        c->opencl_prop.vendor_id = 0;
    }
    // Comparing the two texts also catches a written field that has no check of its own above. It
    // must stay last, because the vendor numbers of the original set have just been wiped.
    EXPECT_EQ(written([&](MIOFILE& o) { w->write_xml(o, false); }),
              written([&](MIOFILE& o) { r.write_xml(o, false); }));
}

// ----------------------------------------------------------- descriptions

TEST(CoprocDesc, DescriptionLines) {
    char buf[COPROC_DESC_LEN];
    COPROC_NVIDIA n;
    strcpy(n.prop.name, "GeForce Test");
    // The driver version is packed as major << 16, minor << 8 and patch, and is printed as
    // 290.10.5. The CUDA version 4020 is printed as 4.20, and bytes are divided by 1048576, so
    // 2147483648 gives 2048MB.
    n.drvVersion = (290 << 16) | (10 << 8) | 5;
    n.cudaVersion = 4020;
    n.prop.major = 2;
    n.prop.minor = 1;
    n.prop.totalGlobalMem = 2147483648.0;
    n.available_ram = 1073741824.5;
    n.peak_flops = 4.8e11;
    n.description(buf);
    EXPECT_STREQ(
        "GeForce Test (driver version 290.10.5, CUDA version 4.20, compute capability 2.1, "
        "2048MB, 1024MB available, 480 GFLOPS peak)",
        buf);
    // 0 stands for a version that is not known, for the driver and for CUDA.
    n.drvVersion = 0;
    n.cudaVersion = 0;
    n.description(buf);
    EXPECT_STREQ(
        "GeForce Test (driver version unknown, CUDA version unknown, compute capability 2.1, "
        "2048MB, 1024MB available, 480 GFLOPS peak)",
        buf);
    n.drvVersion = -1;  // the top part is shifted arithmetically
    n.description(buf);
    // The two lower parts are masked to eight bits and so are 255, while the top part keeps its
    // sign.
    EXPECT_NE(nullptr, strstr(buf, "(driver version -1.255.255, "));

    auto s = filled_set();
    s->ati.description(buf);
    EXPECT_STREQ("Test Radeon (CAL version 1.4.1353, 512MB, 512MB available, 5440 GFLOPS peak)",
                 buf);

    OPENCL_DEVICE_PROP p;
    strcpy(p.name, "GeForce Test");
    strcpy(p.opencl_driver_version, "295.41");
    // The blank at the end must not show up in the description, where a comma follows the version
    // directly.
    strcpy(p.opencl_device_version, "OpenCL 1.1 ");
    p.global_mem_size = 2147483648ULL;
    p.opencl_available_ram = 1048576.0 * 1000;
    p.device_peak_flops = 4.8e11;
    p.device_num = 1;
    const char* inner =
        "GeForce Test (driver version 295.41, device version OpenCL 1.1, 2048MB, 1000MB "
        "available, 480 GFLOPS peak)";
    // A usage of 2 adds no remark and 0 says the device is ignored by config. Any other value
    // counts as not used, so the unknown 7 reads like 1.
    struct {
        int usage;
        const char* prefix;
    } cases[] = {
        {2, "OpenCL: NVIDIA GPU 1: "},
        {0, "OpenCL: NVIDIA GPU 1 (ignored by config): "},
        {1, "OpenCL: NVIDIA GPU 1 (not used): "},
        {7, "OpenCL: NVIDIA GPU 1 (not used): "},
    };
    for (const auto& c : cases) {
        p.usage = c.usage;
        p.description(buf, "NVIDIA");
        EXPECT_EQ(std::string(c.prefix) + inner, buf) << c.usage;
    }
}

// Fills each field with what prints longest: INT_MIN takes 11 characters, and -DBL_MAX in fixed
// notation takes over 300 digits. A description that still ends in the expected words was not cut
// off. If COPROC_DESC_LEN or a format changes, this is the test that shows whether the two still
// match.
TEST(CoprocDesc, LongestDescriptionsFit) {
    char buf[COPROC_DESC_LEN];
    const std::string name(255, 'n');
    const char* tail = " GFLOPS peak)";
    COPROC_NVIDIA n;
    strcpy(n.prop.name, name.c_str());
    n.drvVersion = INT_MIN;
    n.cudaVersion = INT_MIN;
    n.prop.major = n.prop.minor = INT_MIN;
    n.prop.totalGlobalMem = n.available_ram = n.peak_flops = -DBL_MAX;
    n.description(buf);
    std::string d = buf;
    EXPECT_EQ(0u, d.find(name));
    // rfind gives npos when the ending is missing, which can't equal the expected position, so
    // this covers both a missing and a misplaced ending.
    EXPECT_EQ(d.size() - strlen(tail), d.rfind(tail));

    COPROC_ATI a;
    strcpy(a.name, name.c_str());
    // memset adds no terminator: the text ends because a new record has a zero byte behind the 49
    // characters. The two version texts of the OpenCL record below rely on the same.
    memset(a.version, 'v', 49);
    a.attribs.localRAM = INT_MIN;
    a.available_ram = a.peak_flops = -DBL_MAX;
    a.description(buf);
    d = buf;
    EXPECT_EQ(d.size() - strlen(tail), d.rfind(tail));

    OPENCL_DEVICE_PROP p;
    strcpy(p.name, name.c_str());
    memset(p.opencl_driver_version, 'd', 31);
    memset(p.opencl_device_version, 'x', 63);
    p.global_mem_size = ULLONG_MAX;
    p.opencl_available_ram = p.device_peak_flops = -DBL_MAX;
    p.device_num = INT_MIN;
    // Chosen because "(ignored by config)" is the longest of the possible remarks.
    p.usage = 0;
    p.description(buf, "intel_gpu");
    d = buf;
    EXPECT_EQ(d.size() - strlen(tail), d.rfind(tail));
}

TEST(CoprocDesc, SummaryString) {
    char buf[512];
    COPROCS cpu_only;
    // Old content in the buffer shows that a set without GPUs still writes its empty result
    // instead of leaving the buffer as it was.
    strcpy(buf, "old");
    cpu_only.summary_string(buf, sizeof(buf));
    EXPECT_STREQ("", buf);

    auto s = filled_set();
    // One bracket per GPU type with name, count, memory and version. NVIDIA's driver version stays
    // the packed number here, and Intel's memory is printed with six decimals where the other two
    // are whole.
    const char* full =
        "[CUDA|GeForce Test|2|2048MB|19005440][CAL|Test Radeon|1|512MB|1.4.1353]"
        "[INTEL|Test Intel HD|1|1536.000000MB|1.2.3]";
    s->summary_string(buf, sizeof(buf));
    EXPECT_STREQ(full, buf);
    // A length of len leaves len - 1 characters and the terminator; 1 leaves the terminator alone.
    // 10, 40 and 80 cut inside the first, second and third bracket, as these end after 37, 71 and
    // 114 characters or less. The byte at buf[len] has to keep its 'Z', so nothing is written past
    // the given length.
    for (int len : {1, 10, 40, 80}) {
        memset(buf, 'Z', sizeof(buf));
        s->summary_string(buf, len);
        EXPECT_EQ(std::string(full).substr(0, len - 1), buf) << len;
        EXPECT_EQ('Z', buf[len]) << len;
    }
    // Memory beyond the int range is held at its limit.
    s->nvidia.prop.totalGlobalMem = 1e300;
    s->summary_string(buf, sizeof(buf));
    EXPECT_EQ(0, strncmp(buf, "[CUDA|GeForce Test|2|2147483647MB|", 34));
}

// ------------------------------------------------------------------ fakes

TEST(CoprocFake, FixedTestValues) {
    COPROC_NVIDIA n;
    // Lies behind the two instances faked below, so it shows that fake numbers only the instances
    // it is asked for.
    n.device_nums[2] = 42;
    n.fake(19005440, 2147483648.0, 1e9, 2);
    EXPECT_STREQ("NVIDIA", n.type);
    EXPECT_EQ(2, n.count);
    EXPECT_EQ(0, n.device_nums[0]);
    EXPECT_EQ(1, n.device_nums[1]);
    EXPECT_EQ(42, n.device_nums[2]);
    EXPECT_STREQ("Fake NVIDIA GPU", n.prop.name);
    EXPECT_DOUBLE_EQ(4.2e11, n.peak_flops);
    EXPECT_DOUBLE_EQ(1e9, n.available_ram);
    EXPECT_DOUBLE_EQ(2147483648.0, n.prop.totalGlobalMem);
    EXPECT_EQ(2020, n.cudaVersion);
    EXPECT_EQ(19005440, n.drvVersion);
    EXPECT_TRUE(n.have_cuda);
    EXPECT_EQ(2, n.prop.maxThreadsDim[2]);
    EXPECT_EQ(10, n.prop.maxGridSize[0]);

    COPROC_ATI a;
    a.info.maxResource1DWidth = 5;
    // The 1000 bytes beyond 512 MB are dropped when the size is turned into whole megabytes. The
    // info width set just before must be 0 afterwards, so fake clears that structure.
    a.fake(512.0 * 1048576 + 1000, 3e8, 1);
    EXPECT_STREQ("ATI", a.type);
    EXPECT_STREQ("foobar", a.name);
    EXPECT_STREQ("1.4.3", a.version);
    EXPECT_EQ(512, a.attribs.localRAM);
    EXPECT_EQ(0, a.info.maxResource1DWidth);
    EXPECT_TRUE(a.have_cal);
    EXPECT_DOUBLE_EQ(2.56e11, a.peak_flops);
    EXPECT_DOUBLE_EQ(3e8, a.available_ram);

    COPROC_INTEL i;
    // With no compute units set, the peak is the default 4.5e10.
    i.fake(1e9, 5e8, 3);
    EXPECT_STREQ("intel_gpu", i.type);
    EXPECT_EQ(3, i.count);
    EXPECT_EQ(2, i.device_nums[2]);
    EXPECT_TRUE(i.have_opencl);
    EXPECT_DOUBLE_EQ(4.5e10, i.peak_flops);
    EXPECT_EQ(1000000000ULL, i.opencl_prop.global_mem_size);
    i.opencl_prop.max_compute_units = 16;
    i.opencl_prop.max_clock_frequency = 1000;
    // fake leaves the compute units and clock set just above in place, so this time the peak is
    // estimated: 16 * 1000 * 8 * 1e6 = 1.28e11. A negative memory size is stored as 0, as the
    // field is unsigned and would otherwise take on a huge value.
    i.fake(-1, 0, 1);
    EXPECT_DOUBLE_EQ(1.28e11, i.peak_flops);
    EXPECT_EQ(0ULL, i.opencl_prop.global_mem_size);
}

}  // namespace
